// What the places and network commands read from the desktop: user-dirs.dirs, GTK bookmarks,
// gvfs mount names and the SMB client's share listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/mounts.h"
#include "platform/smb_shares.h"
#include "platform/user_folders.h"
#include "unit/support.h"

namespace platform {
namespace {

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<NamedFolder>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : v) out.emplace_back(f.label, f.path);
  return out;
}

TEST(UserFolders, ReadsUserDirsAsXdgWritesThem) {
  const std::string text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
      "  XDG_DOWNLOAD_DIR = \"$HOME/T\\\"el\\\"echargements/\"\n"
      "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
      "XDG_PICTURES_DIR=\"$HOME/\"\n"          // switched off
      "XDG_MUSIC_DIR=\"relative/music\"\n"     // not a path: the default stands
      "XDG_VIDEOS_DIR=\"$HOMEWORK/videos\"\n"  // not $HOME: the default stands
      "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\n";
  EXPECT_EQ(pairs(parse_user_dirs(text, "/home/ann")),
            (std::vector<std::pair<std::string, std::string>>{{"Bureau", "/home/ann/Bureau"},
                                                              {"T\"el\"echargements", "/home/ann/T\"el\"echargements"},
                                                              {"docs", "/data/docs"},
                                                              {"Music", "/home/ann/Music"},
                                                              {"Videos", "/home/ann/Videos"}}));
}

TEST(UserFolders, BookmarksOfLocalFolders) {
  const std::string text =
      "file:///home/ann/Work%20Files Work\n"
      "file:///srv/data/\n"
      "sftp://host/home/ann remote\n"
      "file:///\n"
      "\n"
      "not a uri\r\n";
  EXPECT_EQ(pairs(parse_gtk_bookmarks(text)),
            (std::vector<std::pair<std::string, std::string>>{
                {"Work", "/home/ann/Work Files"}, {"data", "/srv/data"}, {"/", "/"}}));
}

TEST(Mounts, GvfsNames) {
  EXPECT_EQ(gvfs_mount_name("smb-share:server=nas.local,share=my%20docs"), "my docs on nas.local");
  EXPECT_EQ(gvfs_mount_name("sftp:host=example.org,user=ann"), "example.org");
  EXPECT_EQ(gvfs_mount_name("mtp:device=x"), "mtp:device=x");
}

TEST(SmbShares, FolderSharesOfTheListing) {
  const std::string listing =
      "Disk|Public Files|Things for everyone\n"
      "Disk|music|\n"
      "Disk|print$|Printer Drivers\n"
      "Printer|laser|Office printer\n"
      "IPC|IPC$|IPC Service (Samba)\n"
      "Disk|a|b|c\r\n"
      "Disk||empty name\n"
      "Disk|bad\x01name|\n"
      "Workgroup|VORNTEST|PEER\n"
      "Disk|last|\n";
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : parse_share_list(listing)) got.emplace_back(s.name, s.comment);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Public Files", "Things for everyone"}, {"music", ""}, {"a", "b|c"}, {"last", ""}}));
}

TEST(SmbShares, ALastLineWithoutItsEndWasCutAndIsLeftOut) {
  struct Case {
    const char* listing;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Disk|a|\nDisk|b|x\n", {"a", "b"}},
      {"Disk|a|\nDisk|bo", {"a"}},
      {"Disk|a|\nDisk|b|x", {"a"}},
      {"Disk|a|\r\nDisk|b|\r", {"a"}},
      {"Disk|a|", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& s : parse_share_list(c.listing)) names.push_back(s.name);
    EXPECT_EQ(names, c.names) << c.listing;
  }
}

// The SMB client's own road, with a stand-in on PATH that prints a listing in the client's shape:
// one longer than what is read comes back cut at a line's end and says so.
TEST(SmbShares, AListingLongerThanTheCapIsCutAtALineEnd) {
  testing_support::TempDir dir;
  const std::string bin = dir.path("bin");
  std::filesystem::create_directories(bin);
  const std::string client = dir.write("bin/smbclient",
                                       "#!/bin/sh\n"
                                       "awk -v n=\"$VORN_TEST_SHARES\" 'BEGIN { for (i = 0; i < n; i++)"
                                       " printf \"Disk|share%06d|comment of share %d\\n\", i, i;"
                                       " print \"IPC|IPC$|IPC Service\" }'\n");
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  const char* path_before = getenv("PATH");
  testing_support::EnvVar path("PATH", bin + ":" + (path_before ? path_before : "/usr/bin:/bin"));
  struct Case {
    const char* shares;
    bool cut;
  };
  for (const Case& c : {Case{"3", false}, Case{"40000", true}}) {
    testing_support::EnvVar count("VORN_TEST_SHARES", c.shares);
    SmbShareList list = list_smb_shares("nas", std::nullopt, std::chrono::seconds(300));
    ASSERT_EQ(list.outcome, SmbShareList::Outcome::done) << c.shares;
    EXPECT_EQ(list.cut, c.cut) << c.shares;
    ASSERT_FALSE(list.shares.empty());
    if (!c.cut) EXPECT_EQ(list.shares.size(), 3u);
    else EXPECT_LT(list.shares.size(), 40000u);
    // Every share read is whole, in order: the cut never leaves half a name.
    for (std::size_t i = 0; i < list.shares.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "share%06zu", i);
      ASSERT_EQ(list.shares[i].name, name);
      ASSERT_EQ(list.shares[i].comment, "comment of share " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace platform
