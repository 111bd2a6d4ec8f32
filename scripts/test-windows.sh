#!/usr/bin/env bash
# Runs the Windows test suite (build/windows, made by scripts/build-windows.sh)
# under Wine, in a Wine prefix of its own under build/wineprefix. Extra
# arguments go to ctest, e.g. -R 'WindowsFs' or -j 2.
#
# A failed test runs once more before it counts as failed: now and then
# Wine fails to start a test program at all (it ends within 0.03 s with no
# output). ctest's log shows each such second try.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/wine.sh
unset DISPLAY WAYLAND_DISPLAY
# One wineserver for the whole run (see wine_start).
wine_start "$PWD/build/wineprefix"
trap 'wineserver -k 2>/dev/null || true' EXIT
ctest --test-dir build/windows --output-on-failure --repeat until-pass:2 "$@"
