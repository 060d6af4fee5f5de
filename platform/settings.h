#pragma once
// Values the program fixes (servers, keys, digests, switches): each is listed once, here, with
// its default, and the environment variable named beside it overrides it (tests point the
// program at their own servers and keys this way). No secret is ever a default.
#include <string>
#include <string_view>

namespace platform {

struct Setting {
  std::string_view env;       // the overriding variable; set (even to "") means it wins
  std::string_view fallback;  // the default
};

// The setting's value: the variable's when it is set, else the default.
std::string setting(const Setting& s);

namespace settings {
// Subsystems add their rows here, grouped under a line naming the subsystem.

// Updates and signed lists: the maker's servers (HTTPS origins, no trailing "/"), the Ed25519
// public key that signs the update list and the decoder list (standard base64; the maker keeps
// the private half), and how this copy is updated ("none", "windows", "mac", "tarball",
// "system" or "android"; this build has no package identity, so "none": nothing is asked of
// the download server unless this setting says otherwise).
inline constexpr Setting download_server{"VORN_DOWNLOAD_SERVER", "https://download.brevak.com/vorn-viewer"};
inline constexpr Setting decoder_server{"VORN_DECODER_SERVER", "https://decoders.brevak.com/vorn-viewer"};
inline constexpr Setting list_key{"VORN_LIST_KEY", "Mgbxc4VTVwFFNmeBajGcG2reQ4l8Zd0NdehYtYV/Sgc="};
inline constexpr Setting install_way{"VORN_INSTALL_WAY", "none"};

// Downloads: a PEM file of one more certificate authority that the HTTPS client trusts beside
// the system's. Only tests set it, for their own loopback servers.
inline constexpr Setting test_ca{"VORN_TEST_CA", ""};

// OpenH264: Cisco's binary server, the file name of its Linux 64-bit build of release 2.6.0
// (fetched as that name with ".bz2" appended) and the SHA-256 of that library unpacked, as 64
// lower-case hexadecimal characters: 1,731,128 bytes whose MD5 is the one Cisco signs for the
// file. An empty or malformed digest matches nothing, so nothing is installed or loaded.
inline constexpr Setting openh264_server{"VORN_OPENH264_SERVER", "https://ciscobinary.openh264.org"};
inline constexpr Setting openh264_file{"VORN_OPENH264_FILE", "libopenh264-2.6.0-linux64.8.so"};
inline constexpr Setting openh264_sha256{"VORN_OPENH264_SHA256",
                                         "2f0cde7c6a6abcf5cae76942894ea42897fa677bce4ed6c91a24dd1b041d5f04"};

// Accelerated tile launch: the token of the feature's unlock, which belongs to the maker's
// publisher id. The maker's is not ours to ship; the stand-in here does not look at it.
inline constexpr Setting tile_launch_token{"VORN_TILE_LAUNCH_TOKEN", ""};
}  // namespace settings

}  // namespace platform
