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
# Then an update that cannot start: the launcher runs with an X authority
# file of its own, which is changed to a wrong cookie once its window is
# up, so the new launcher it starts cannot open its window (the window
# system refuses it) while the old one goes on. The old one must put its
# own .exe back, show its window again and log why, the new one's reason
# must be in the log file, and the launcher started again from the game
# folder must be the old version.
#
# Then the launcher updates itself: the manifest, signed with the key the
# launcher is built with, names a launcher one version up (the same source
# built with LAUNCHER_VERSION_OVERRIDE into build/windows-smoke-next); a
# second "Full Check" must end with that .exe in place of the old one in the
# game folder, the old one's set-aside file removed by the new one, and the
# new one's window up, saying in the log that it updated
# (build/windows-smoke-run/window-updated.png).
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

# The publisher's key, kept between runs so the builds stay current.
KEYS=$ROOT/build/windows-smoke-keys
if [ ! -f "$KEYS/manifest-key.pem" ]; then
  mkdir -p "$KEYS"
  openssl genpkey -algorithm ed25519 -out "$KEYS/manifest-key.pem.new"
  mv "$KEYS/manifest-key.pem.new" "$KEYS/manifest-key.pem"
fi
PUBLIC_KEY=$(openssl pkey -in "$KEYS/manifest-key.pem" -pubout -outform DER | base64 -w0)
# The launcher's version, and the one above it that the update brings.
VERSION=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor _ <<<"$VERSION"
NEXT=$major.$((${minor:-0} + 1))
NEXT_BIN=$ROOT/build/windows-smoke-next

WINDOWS_BUILD_DIR=build/windows-smoke WINDOWS_TARGETS="korvane-launcher korvane-manifest game_probe" \
  scripts/build-windows.sh "-DLAUNCHER_MANIFEST_URL=$URL" "-DLAUNCHER_CA_BUNDLE=$CA/ca.pem" \
  "-DLAUNCHER_GAME_SERVER_ADDRESS=$GAME_SERVER" "-DLAUNCHER_MANIFEST_PUBLIC_KEY=$PUBLIC_KEY" \
  -DLAUNCHER_VERSION_OVERRIDE=
WINDOWS_BUILD_DIR=build/windows-smoke-next WINDOWS_TARGETS="korvane-launcher" \
  scripts/build-windows.sh "-DLAUNCHER_MANIFEST_URL=$URL" "-DLAUNCHER_CA_BUNDLE=$CA/ca.pem" \
  "-DLAUNCHER_GAME_SERVER_ADDRESS=$GAME_SERVER" "-DLAUNCHER_MANIFEST_PUBLIC_KEY=$PUBLIC_KEY" \
  "-DLAUNCHER_VERSION_OVERRIDE=$NEXT"

rm -rf "$RUN"
mkdir -p "$RUN/www/client/system" "$RUN/www/client/data"

# A virtual screen on a free display number; Wine needs it from the start.
# Only clients with its cookie get on it.
COOKIE=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
XVFB_COOKIE=$COOKIE XVFB_AUTH=$RUN/Xauthority xvfb_start 91
# The launcher's own copy of it, which the update phase spoils.
LAUNCHER_AUTH=$RUN/launcher.Xauthority
cp "$XAUTHORITY" "$LAUNCHER_AUTH"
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
# publish SERIAL [ARGS...]: the client's manifest, signed, in place of the
# one served.
publish() {
  local serial=$1
  shift
  rm -f "$RUN/www/client/manifest.json" "$RUN/www/client/manifest.json.sig"
  wine "$BIN/korvane-manifest.exe" --version "smoke-$serial" --serial "$serial" "$@" \
    --sign "Z:$KEYS/manifest-key.pem" --signature-out "Z:$RUN/manifest.json.sig" "Z:$RUN/www/client" \
    >"$RUN/manifest.json"
  mv "$RUN/manifest.json.sig" "$RUN/manifest.json" "$RUN/www/client/"
}
publish 1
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
rm -f "$settings/manifest-serials.json" # and the serials it installed
rm -rf "$settings/installed-files" # and the files it recorded

# A copy of the launcher as built: the running one moves into the game folder.
cp "$BIN/korvane-launcher.exe" "$RUN/korvane-launcher-$VERSION.exe"
XAUTHORITY=$LAUNCHER_AUTH wine "$BIN/korvane-launcher.exe" >"$RUN/launcher.log" 2>&1 &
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

# The launcher one version up, published beside the client: the next Full
# Check brings it. First it cannot open its window here: the launcher's X
# authority no longer holds the screen's cookie.
publish 2 --launcher "windows-x86_64=Z:$NEXT_BIN/korvane-launcher.exe"
sha=$(sha256sum "$NEXT_BIN/korvane-launcher.exe" | cut -d' ' -f1)
mkdir -p "$RUN/www/client/launcher/windows-x86_64/$sha"
cp "$NEXT_BIN/korvane-launcher.exe" "$RUN/www/client/launcher/windows-x86_64/$sha/"
xauth -q -f "$LAUNCHER_AUTH" add "$DISPLAY" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
click 425 347
for _ in $(seq 1 1200); do grep -q "putting the old launcher back" "$settings/launcher.log" && break; sleep 0.1; done
fail_update() { echo "smoke: $1" >&2; tail -n 30 "$settings/launcher.log" >&2; exit 1; }
grep -q "ERROR launcher::app: launcher $NEXT\(\.0\)* ended before its window drew a frame; putting the old launcher back" \
  "$settings/launcher.log" || fail_update "the old launcher did not put itself back when $NEXT could not start"
kill -0 "$LAUNCHER_PID" 2>/dev/null || fail_update "the old launcher ended"
sed -n "/korvane Launcher $NEXT starting/,\$p" "$settings/launcher.log" | grep -q "ERROR launcher::app: cannot start the window system" ||
  fail_update "the log file does not say why $NEXT could not start"
cmp -s "$GAME/korvane-launcher.exe" "$RUN/korvane-launcher-$VERSION.exe" || fail_update "the old .exe is not back in the game folder"
[ ! -e "$GAME/korvane-launcher.old.exe" ] || fail_update "the set-aside file is left"
for _ in $(seq 1 100); do xdotool search --onlyvisible --name "korvane Launcher" >/dev/null && break; sleep 0.1; done
[ "$(xdotool search --onlyvisible --name "korvane Launcher" | head -n 1)" = "$window" ] ||
  fail_update "the old launcher's window is not shown again"
sleep 1
xdotool mousemove 1270 1020
sleep 0.5
import -window root -crop 900x520+0+0 "$RUN/window-restored.png"
# Closed, and started again from the game folder: the old version runs.
click 870 19
wait "$LAUNCHER_PID" || fail_update "the old launcher failed as it closed"
cp "$XAUTHORITY" "$LAUNCHER_AUTH"
XAUTHORITY=$LAUNCHER_AUTH wine "$GAME/korvane-launcher.exe" >"$RUN/launcher-again.log" 2>&1 &
LAUNCHER_PID=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name "korvane Launcher" | head -n 1)
for _ in $(seq 1 100); do [ "$(grep -c "korvane Launcher $VERSION starting" "$settings/launcher.log")" -ge 2 ] && break; sleep 0.1; done
[ "$(sed -n "/korvane Launcher $NEXT starting/,\$p" "$settings/launcher.log" | grep -c "korvane Launcher $VERSION starting")" -ge 1 ] ||
  fail_update "the launcher started again after the failed update is not $VERSION"
echo "smoke: launcher $NEXT could not open its window; $VERSION put itself back, showed its window again and starts again; window: $RUN/window-restored.png"

# Now it can: the next Full Check brings it, and it takes the old one's place.
old_window=$window
placed=$(grep -c "launcher $NEXT\(\.0\)* is in place" "$settings/launcher.log")
for _ in $(seq 1 30); do
  click 425 347
  sleep 2
  [ "$(grep -c "launcher $NEXT\(\.0\)* is in place" "$settings/launcher.log")" -gt "$placed" ] && break
done
for _ in $(seq 1 1200); do kill -0 "$LAUNCHER_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$LAUNCHER_PID" 2>/dev/null; then
  echo "smoke: the old launcher did not hand over to $NEXT" >&2
  tail -n 20 "$settings/launcher.log" >&2
  exit 1
fi
wait "$LAUNCHER_PID" || { echo "smoke: the old launcher failed as it handed over" >&2; exit 1; }
LAUNCHER_PID=
cmp "$GAME/korvane-launcher.exe" "$NEXT_BIN/korvane-launcher.exe" ||
  { echo "smoke: the game folder does not hold launcher $NEXT" >&2; exit 1; }
for _ in $(seq 1 300); do [ ! -e "$GAME/korvane-launcher.old.exe" ] && break; sleep 0.1; done
[ ! -e "$GAME/korvane-launcher.old.exe" ] || { echo "smoke: the new launcher left the old one's file" >&2; exit 1; }
window=$(timeout 60 xdotool search --sync --onlyvisible --name "korvane Launcher" | head -n 1)
[ -n "$window" ] && [ "$window" != "$old_window" ] || { echo "smoke: the new launcher's window did not come" >&2; exit 1; }
for _ in $(seq 1 100); do grep -q "launcher updated to $NEXT" "$settings/launcher.log" && break; sleep 0.1; done
grep -q "korvane Launcher $NEXT starting" "$settings/launcher.log" && grep -q "launcher updated to $NEXT" "$settings/launcher.log" ||
  { echo "smoke: the log does not say that launcher $NEXT took over" >&2; tail -n 20 "$settings/launcher.log" >&2; exit 1; }
sleep 1
xdotool mousemove 1270 1020
sleep 0.5
import -window root -crop 900x520+0+0 "$RUN/window-updated.png"
# "×" closes it as any launcher.
click 870 19
for _ in $(seq 1 100); do xdotool search --onlyvisible --name "korvane Launcher" >/dev/null || break; sleep 0.1; done
echo "smoke: the launcher updated itself to $NEXT: the new .exe replaced the old one, removed its file and started; window: $RUN/window-updated.png"
