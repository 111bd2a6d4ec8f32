#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the
# benchmarks need, when any of them is missing: the one list for a fresh
# Debian 12 machine. Uses sudo when not run as root. (`time` is GNU time,
# which bench/patch_bench.sh reads peak memory from.)
#
#   scripts/deps.sh           the Linux build, tests, demo and benchmarks
#   scripts/deps.sh windows   the Windows cross-build and its tests under Wine
#                             (scripts/build-windows.sh)
#   scripts/deps.sh bench     the other delta tools bench/delta_compare.sh
#                             measures beside ours (nothing else uses them)
set -euo pipefail

LINUX_PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libfmt-dev libspdlog-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates curl
  libsodium-dev # Ed25519: signed manifests
  libzstd-dev zstd # compressed chunks of delta updates; the zstd tool for the benchmarks
  rsync # the delta benchmark's reference
  clang-16 libclang-rt-16-dev
  nginx
  time
  iproute2 # ss: the rate benchmark's bytes on the client's connections
  libimgui-dev libglfw3-dev libstb-dev libgl-dev fonts-noto-core
  libxrandr-dev # GLFW's native-access header includes X11/extensions/Xrandr.h
  xvfb xauth xdotool x11-apps x11-utils imagemagick libgl1-mesa-dri xcompmgr twm
  xfonts-base xfonts-75dpi # twm opens "variable" (base) and a 75 dpi Helvetica; without them it exits
  yad # message box and folder picker on Linux, lighter than zenity
  dosfstools fusefat # a FAT game folder (no hard links) for the tests: mkfs.vfat, and FUSE's FAT where the kernel has none
)

# The Windows programs are cross-built from Debian's source packages of their
# libraries (scripts/build-windows.sh fetches those), so this list holds
# only tools.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix # the posix-thread flavour: its libstdc++ has std::thread
  binutils-mingw-w64-x86-64 # windres for the resource script
  cmake ninja-build make perl # make and perl build OpenSSL for the test servers
  dpkg-dev # dpkg-source unpacks the source packages
  autoconf automake libtool # libsodium's source package carries no configure script
  googletest # /usr/src/googletest, built for Windows with the tests
  ca-certificates # the Mozilla roots compiled into the programs
  fonts-noto-core # the fonts compiled into the window
  wine wine64 # runs the tests
)

# Benchmark-only: the delta tools bench/delta_compare.sh compares the
# launcher's updates with, on the same data. Neither the build, the tests
# nor the demo need them.
BENCH_PACKAGES=(
  zsync # zsyncmake and zsync: rsync's rolling checksum over plain HTTP
  zchunk # zck, zckdl and zck_delta_size: chunked zstd files fetched as byte ranges
  casync # content-defined chunk stores
)

case "${1:-linux}" in
  linux) PACKAGES=("${LINUX_PACKAGES[@]}") ;;
  windows) PACKAGES=("${WINDOWS_PACKAGES[@]}") ;;
  bench) PACKAGES=("${BENCH_PACKAGES[@]}") ;;
  *) echo "usage: scripts/deps.sh [linux|windows|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
