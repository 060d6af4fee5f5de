#!/bin/sh
# Installs every Debian package the build, the viewer and the tests need. Safe to run again.
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
PKGS="
  build-essential cmake ninja-build pkg-config g++
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libbrotli-dev brotli libbz2-dev
  libopenh264-dev libcups2-dev libjs-pdf
  googletest libgtest-dev libgmock-dev libbenchmark-dev locales
  xvfb xauth xdotool x11-apps x11-utils openbox dbus-x11 python3 procps curl iproute2 util-linux openssl fuse3 libfuse3-dev bzip2 ffmpeg
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl
  gstreamer1.0-tools
  nodejs
  gmediarender rygel rygel-playbin avahi-daemon dbus-daemon clang-14 libclang-rt-14-dev
  libavahi-client-dev avahi-daemon smbclient samba dbus-daemon python3-gi gir1.2-glib-2.0 xdg-utils shared-mime-info
  cups cups-client cups-daemon cups-filters qpdf poppler-utils mupdf-tools
  libx11-dev libxfixes-dev imagemagick
"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# Some Node.js builds bring npm with them; Debian's comes as a package of its own.
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
fi
