#!/usr/bin/env bash
# Runs the Windows test suite (build/windows, made by scripts/build-windows.sh)
# under Wine, in a Wine prefix of its own under build/wineprefix. Extra
# arguments go to ctest, e.g. -R 'WindowsFs' or -j 2.
#
# One wineserver is kept running for the whole run (`wineserver -p`):
# without it every test would start Wine afresh (about 3 s each).
#
# A failed test runs once more before it counts as failed: now and then
# Wine fails to start a test program at all (it ends within 0.03 s with no
# output). ctest's log shows each such second try.
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEPREFIX=$PWD/build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wine winecfg -v win10 >/dev/null 2>&1
fi
wineserver -p 2>/dev/null || true # already running is fine
# Wine's own services (winedevice, explorer) start with the first program
# and keep its standard output open: let that be one whose output nobody
# waits for, not the first test.
wineboot >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
ctest --test-dir build/windows --output-on-failure --repeat until-pass:2 "$@"
