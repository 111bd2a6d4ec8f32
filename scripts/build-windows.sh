#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 on Debian 12:
# build/windows/{korvane-launcher,korvane-patch,korvane-manifest,launcher_tests}.exe,
# linked static, so that they import nothing but system DLLs.
#
# The libraries come from Debian's own source packages (the versions the
# Linux build uses: glfw3, imgui, libstb, curl, fmtlib, spdlog,
# nlohmann-json3, libsodium, libzstd, and openssl for the tests' HTTPS servers), fetched with
# `apt-get source` and cross-built static into
# build/windows-deps/<package>-<version>/. A package is built again only
# when its source version changes; nothing of them is committed. Installs
# the tools it needs (scripts/deps.sh windows) and, when the system has no
# source entries, adds deb-src twins of its Debian entries.
#
# The tests then run under Wine with scripts/test-windows.sh.
#
#   scripts/build-windows.sh [extra cmake arguments for the project]
#
# Environment: JOBS (default: the number of processors); WINDOWS_BUILD_DIR
# (default: build/windows) and WINDOWS_TARGETS (default: all) for a second
# build with other options, as scripts/smoke-windows.sh makes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DEPS=$ROOT/build/windows-deps
OUT=$ROOT/${WINDOWS_BUILD_DIR:-build/windows}
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
JOBS=${JOBS:-$(nproc)}
NICE=(nice -n 10)

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)

scripts/deps.sh windows

# Source entries twinning the system's own binary ones (same addresses,
# suites, components and keyrings), unless source packages are already
# reachable. Security updates come with their sources too.
ensure_deb_src() {
  if apt-get source --print-uris curl >/dev/null 2>&1; then
    return
  fi
  local dir=/etc/apt/sources.list.d file
  local deb822=$dir/debian-src.sources oneline=$dir/debian-src.list
  local twins822="" twins=""
  # deb822 files (Debian 12's own, or one a bootstrap tool wrote).
  for file in "$dir"/*.sources; do
    [ -f "$file" ] && [ "$file" != "$deb822" ] || continue
    twins822+=$(sed -e '/^#/d' -e 's/^Types:.*/Types: deb-src/' "$file")$'\n\n'
  done
  # One-line lists.
  for file in /etc/apt/sources.list "$dir"/*.list; do
    [ -f "$file" ] && [ "$file" != "$oneline" ] || continue
    twins+=$(sed -n 's/^deb /deb-src /p' "$file")$'\n'
  done
  if [ -n "${twins822//[[:space:]]/}" ]; then
    echo "adding $deb822 (source twins of the system's entries)" >&2
    printf '%s' "$twins822" | "${SUDO[@]}" tee "$deb822" >/dev/null
  fi
  if [ -n "${twins//[[:space:]]/}" ]; then
    echo "adding $oneline (source twins of the system's entries)" >&2
    printf '%s' "$twins" | "${SUDO[@]}" tee "$oneline" >/dev/null
  fi
  "${SUDO[@]}" apt-get update -q
}

# The versions of a source package that apt knows, newest first, with their
# epochs ("1:1.10.0+ds-0.4").
source_versions() {
  local -a v
  mapfile -t v < <(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u)
  local i j t
  for ((i = 0; i < ${#v[@]}; i++)); do
    for ((j = i + 1; j < ${#v[@]}; j++)); do
      if dpkg --compare-versions "${v[j]}" gt "${v[i]}"; then
        t=${v[i]} v[i]=${v[j]} v[j]=$t
      fi
    done
  done
  printf '%s\n' "${v[@]}"
}

# Fetches source package $1 at version $2 and unpacks it into $3, Debian's
# patches applied. Fails when the archive no longer has its files.
fetch_source() {
  local package=$1 version=$2 dir=$3 downloads=$DEPS/downloads
  mkdir -p "$downloads"
  (cd "$downloads" && apt-get source --download-only -q "$package=$version" >/dev/null) || return 1
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  dpkg-source --no-check -x "$downloads/${package}_${version#*:}.dsc" "$dir" >/dev/null
}

cmake_cross() {
  "${NICE[@]}" cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF "$@"
}

build_glfw3() { # src prefix
  cmake_cross -S "$1" -B "$1/_build" -DCMAKE_INSTALL_PREFIX="$2" \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
  "${NICE[@]}" cmake --build "$1/_build" -j "$JOBS" --target install
}

# ImGui has no build of its own: cmake/windows-deps/imgui builds the core
# with the GLFW and OpenGL 3 back ends, as Debian's libimgui-dev does.
build_imgui() {
  cmake_cross -S "$ROOT/cmake/windows-deps/imgui" -B "$1/_build" -DCMAKE_INSTALL_PREFIX="$2" \
    -DIMGUI_SOURCE_DIR="$1" -DCMAKE_PREFIX_PATH="$(prefix_of glfw3)"
  "${NICE[@]}" cmake --build "$1/_build" -j "$JOBS" --target install
}

# stb_image, which Debian ships compiled in libstb; only the decoder the
# window uses.
build_libstb() {
  cmake_cross -S "$ROOT/cmake/windows-deps/stb" -B "$1/_build" -DCMAKE_INSTALL_PREFIX="$2" -DSTB_SOURCE_DIR="$1"
  "${NICE[@]}" cmake --build "$1/_build" -j "$JOBS" --target install
}

# libcurl over Schannel, the system's TLS: no OpenSSL in the programs.
build_curl() {
  cmake_cross -S "$1" -B "$1/_build" -DCMAKE_INSTALL_PREFIX="$2" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON
  "${NICE[@]}" cmake --build "$1/_build" -j "$JOBS" --target install
}

build_fmtlib() {
  cmake_cross -S "$1" -B "$1/_build" -DCMAKE_INSTALL_PREFIX="$2" -DFMT_DOC=OFF -DFMT_TEST=OFF
  "${NICE[@]}" cmake --build "$1/_build" -j "$JOBS" --target install
}

# Debian builds spdlog against the system's fmt; so does this.
build_spdlog() {
  cmake_cross -S "$1" -B "$1/_build" -DCMAKE_INSTALL_PREFIX="$2" -DCMAKE_PREFIX_PATH="$(prefix_of fmtlib)" \
    -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF
  "${NICE[@]}" cmake --build "$1/_build" -j "$JOBS" --target install
}

build_nlohmann-json3() {
  cmake_cross -S "$1" -B "$1/_build" -DCMAKE_INSTALL_PREFIX="$2" -DJSON_BuildTests=OFF
  "${NICE[@]}" cmake --build "$1/_build" -j "$JOBS" --target install
}

# libsodium (Ed25519 for signed manifests), with its own autotools build;
# the source package has no configure script until autoreconf makes one.
build_libsodium() {
  (cd "$1" && autoreconf -fi >/dev/null 2>&1 && "${NICE[@]}" ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
    --prefix="$2" --disable-shared --enable-static >/dev/null)
  "${NICE[@]}" make -C "$1" -j "$JOBS" >/dev/null
  "${NICE[@]}" make -C "$1" install >/dev/null
}

# zstd (the compressed chunks of delta updates), with the CMake build it
# carries under build/cmake: the library alone, without threads of its own.
build_libzstd() {
  cmake_cross -S "$1/build/cmake" -B "$1/_build" -DCMAKE_INSTALL_PREFIX="$2" \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
  "${NICE[@]}" cmake --build "$1/_build" -j "$JOBS" --target install
}

# OpenSSL only for the tests: their HTTPS servers and certificate authority.
# The programs themselves use Schannel through libcurl.
build_openssl() {
  (cd "$1" && "${NICE[@]}" ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$2" --libdir=lib no-shared no-tests no-module no-legacy no-engine no-dso \
    no-dtls no-srp no-ts no-cms no-ocsp no-ct no-idea no-camellia no-seed no-rc2 no-rc4 no-md4 no-mdc2 \
    no-whirlpool no-aria no-sm2 no-sm3 no-sm4 >/dev/null)
  "${NICE[@]}" make -C "$1" -j "$JOBS" build_libs >/dev/null
  "${NICE[@]}" make -C "$1" install_dev >/dev/null
}

# Source package → build/windows-deps/<package>-<version>/prefix.
declare -A PREFIX
prefix_of() { echo "${PREFIX[$1]}"; }

# Builds source package $1 into build/windows-deps/<package>-<version>/prefix
# unless that is there already. The newest version apt knows is wanted;
# when the archive has dropped its files (a security update replaced
# between index and pool), the next older one is taken.
build_dependency() {
  local package=$1 version dir
  local -a versions
  mapfile -t versions < <(source_versions "$package")
  [ ${#versions[@]} -gt 0 ] || { echo "no source package $package" >&2; return 1; }
  for version in "${versions[@]}"; do
    dir=$DEPS/$package-${version#*:}
    PREFIX[$package]=$dir/prefix
    [ -f "$dir/.built" ] && return
    echo "building $package $version for Windows" >&2
    if ! fetch_source "$package" "$version" "$dir/src"; then
      echo "cannot fetch the source of $package $version; trying an older version" >&2
      rm -rf "$dir"
      continue
    fi
    local started=$SECONDS
    "build_$package" "$dir/src" "$dir/prefix"
    rm -rf "$dir/src" # the prefix is all later builds need
    touch "$dir/.built"
    echo "built $package $version in $((SECONDS - started)) s" >&2
    return
  done
  echo "no version of $package could be fetched" >&2
  return 1
}

ensure_deb_src
# In dependency order: ImGui needs GLFW, spdlog needs fmt.
for package in glfw3 imgui libstb curl fmtlib spdlog nlohmann-json3 libsodium libzstd openssl; do
  build_dependency "$package"
done

prefixes=""
for package in "${!PREFIX[@]}"; do
  prefixes+="${prefixes:+;}${PREFIX[$package]}"
done
cmake_cross -S "$ROOT" -B "$OUT" -DCMAKE_PREFIX_PATH="$prefixes" -DGTEST_SOURCE_DIR=/usr/src/googletest \
  -DLAUNCHER_BUILD_BENCH=OFF "$@"
read -ra targets <<<"${WINDOWS_TARGETS:-all}"
"${NICE[@]}" cmake --build "$OUT" -j "$JOBS" --target "${targets[@]}"
echo "Windows programs in $OUT:" >&2
ls -1 "$OUT"/*.exe "$OUT"/tests/*.exe >&2 2>/dev/null || true
