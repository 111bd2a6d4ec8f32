#!/usr/bin/env bash
# The Windows launcher end to end under Wine on a virtual screen: a sample
# client (its game is tests/probes/game_probe_win32, which writes down the
# folder it runs in and its arguments) published with korvane-manifest.exe
# and served by nginx over HTTPS on localhost; korvane-launcher.exe, built
# with that address and the server's certificate authority, clicked through
# "Full Check" and then "Start" with xdotool. Fails unless the client lands
# whole and the game starts in its folder with IP=<server address>. Saves
# the window after the check as build/windows-smoke-run/window.png.
#
#   scripts/smoke-windows.sh
#
# Builds into build/windows-smoke (the libraries come from
# scripts/build-windows.sh's cache). Environment: SMOKE_PORT (default 18444;
# the address is built into the launcher, so a stable port spares rebuilds);
# SMOKE_GAME_DIR, the game folder as Windows names it (default
# Z:<build/windows-smoke-run/game>). A folder on the C: drive of the smoke's
# own Wine prefix (build/wineprefix-smoke) is removed first; one elsewhere
# must not exist yet. The README's picture is
# build/windows-smoke-run/window.png from SMOKE_GAME_DIR='C:\Games\Korvane'.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUN=$ROOT/build/windows-smoke-run
CA=$ROOT/build/windows-smoke-ca
BIN=$ROOT/build/windows-smoke
PORT=${SMOKE_PORT:-18444}
URL=https://localhost:$PORT/client/manifest.json
GAME_SERVER=203.0.113.7:7101

scripts/deps.sh linux >/dev/null # nginx, Xvfb, xdotool, ImageMagick
source scripts/lib/nginx.sh
source scripts/lib/xvfb.sh
source scripts/lib/wine.sh
make_ca "$CA" "korvane smoke CA" rsa

WINDOWS_BUILD_DIR=build/windows-smoke WINDOWS_TARGETS="korvane-launcher korvane-manifest game_probe" \
  scripts/build-windows.sh "-DLAUNCHER_MANIFEST_URL=$URL" "-DLAUNCHER_CA_BUNDLE=$CA/ca.pem" \
  "-DLAUNCHER_GAME_SERVER_ADDRESS=$GAME_SERVER" -DLAUNCHER_MANIFEST_PUBLIC_KEY=

rm -rf "$RUN"
mkdir -p "$RUN/www/client/system" "$RUN/www/client/data"

# A virtual screen on a free display number; Wine needs it from the start.
xvfb_start 91
LAUNCHER_PID=
stop_all() {
  local status=$?
  if [ -n "$LAUNCHER_PID" ]; then kill "$LAUNCHER_PID" 2>/dev/null || true; wait "$LAUNCHER_PID" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
  nginx_stop
  exit "$status"
}
trap stop_all EXIT
wine_start "$ROOT/build/wineprefix-smoke"

# The client, published by the Windows tool.
cp "$BIN/tests/game_probe.exe" "$RUN/www/client/system/vexa.exe"
head -c 3000000 /dev/urandom >"$RUN/www/client/data/world.pak"
head -c 200000 /dev/urandom >"$RUN/www/client/system/engine.dll"
wine "$BIN/korvane-manifest.exe" --version smoke "Z:$RUN/www/client" >"$RUN/manifest.json"
mv "$RUN/manifest.json" "$RUN/www/client/"
WANTED_PORT=$PORT
NGINX_PORT=$PORT nginx_start "$RUN/www/client" "$RUN/nginx" "$CA"
[ "$PORT" = "$WANTED_PORT" ] || { echo "smoke: port $WANTED_PORT is taken (set SMOKE_PORT)" >&2; exit 1; }

# The game folder, as Windows names it (GAME_WIN) and as this script
# reaches it (GAME). It does not exist before the check: the check makes it.
GAME=$RUN/game
GAME_WIN="Z:${GAME//\//\\}"
if [ -n "${SMOKE_GAME_DIR:-}" ]; then
  GAME_WIN=$SMOKE_GAME_DIR
  GAME=$(winepath -u "$GAME_WIN" 2>/dev/null) && [ -n "$GAME" ] ||
    { echo "smoke: Wine has no Unix path for $GAME_WIN" >&2; exit 1; }
  GAME=$(realpath -m "$GAME")
  case $GAME in
    "$(realpath "$WINEPREFIX")"/drive_c/?*) rm -rf "$GAME" ;;
    *) [ ! -e "$GAME" ] || { echo "smoke: $GAME_WIN ($GAME) exists already: name a new folder" >&2; exit 1; } ;;
  esac
fi

# The launcher's settings in the Wine user's roaming AppData: the game folder.
settings=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming | head -n 1)/korvane/config
mkdir -p "$settings"
printf '{\n  "install_dir": "%s"\n}\n' "${GAME_WIN//\\/\\\\}" >"$settings/launcher.json"
rm -f "$settings"/launcher*.log # the log file of an earlier smoke

wine "$BIN/korvane-launcher.exe" >"$RUN/launcher.log" 2>&1 &
LAUNCHER_PID=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name "korvane Launcher" | head -n 1)
# The pointer comes from elsewhere each time: a press without a move over
# the button first is not a click to it.
click() {
  xdotool mousemove --window "$window" 450 500 sleep 0.2 mousemove --window "$window" "$1" "$2" sleep 0.2 click 1
}

# "Full Check", then wait until the client is on disk and the check is over.
# The window shows before its first frame is drawn (seconds under a loaded
# Wine), and a click before that is lost: click until the check starts; a
# click while it runs does nothing.
for _ in $(seq 1 30); do
  click 425 347
  sleep 2
  [ -d "$GAME" ] && break
done
for _ in $(seq 1 600); do
  cmp -s "$GAME/data/world.pak" "$RUN/www/client/data/world.pak" && [ ! -d "$GAME/.launcher-patch" ] && break
  sleep 0.1
done
sleep 1
xdotool mousemove 1270 1020
sleep 0.5
import -window root -crop 900x520+0+0 "$RUN/window.png"
for f in system/vexa.exe system/engine.dll data/world.pak; do
  cmp "$GAME/$f" "$RUN/www/client/$f" || { echo "smoke: $f did not arrive whole (see $RUN/window.png)" >&2; exit 1; }
done

# "Start": the game runs in its folder with the server address.
click 600 347
record=$GAME/system/record.txt
for _ in $(seq 1 200); do [ -f "$record" ] && break; sleep 0.1; done
[ -f "$record" ] || { echo "smoke: the game did not start" >&2; exit 1; }
cat "$record"
grep -qx "arg:\[IP=$GAME_SERVER\]" "$record" || { echo "smoke: the game got other arguments" >&2; exit 1; }
grep -qi "^cwd:${GAME_WIN//\\/\\\\}" "$record" || { echo "smoke: the game ran in another folder" >&2; exit 1; }
# The log a player can send, beside the settings: the check's last line.
grep -q "patch complete" "$settings/launcher.log" ||
  { echo "smoke: $settings/launcher.log does not hold the check's log" >&2; exit 1; }
echo "smoke: Full Check installed the client, Start ran the game, the log file holds the check; window: $RUN/window.png"
