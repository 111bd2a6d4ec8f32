#!/usr/bin/env bash
# The launcher's main job on a built-in demo:
#   1. builds the tools (release preset),
#   2. makes a sample client and publishes it with korvane-manifest,
#   3. serves it with nginx over HTTPS (HTTP/2) on 127.0.0.1, with a
#      certificate authority made for the demo,
#   4. runs `korvane-patch --full` into an empty game folder, then again
#      (the second run finds nothing to download),
#   5. opens the launcher window against the same server (built with its
#      address and the demo CA); without a DISPLAY it runs under Xvfb, presses
#      "Check", saves build/demo/window.png and closes the window.
# Everything it writes stays under build/demo/, but for the game folder
# DEMO_GAME_DIR names.
#
# Environment: DEMO_PORT (default 18443); DEMO_GAME_DIR, the game folder
# (default build/demo/game, emptied on each run). A folder named here is
# made when missing and never emptied: the first Full Check brings it up to
# date. The README's picture is build/demo/window.png from
# DEMO_GAME_DIR=/home/player/Games/korvane.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake --preset release >/dev/null
cmake --build --preset release --target korvane-manifest korvane-patch
BIN=build/release
DEMO=$PWD/build/demo
mkdir -p "$DEMO"

# A certificate authority and a server certificate for 127.0.0.1, made once.
source scripts/lib/nginx.sh
source scripts/lib/xvfb.sh
CA=$DEMO/ca
make_ca "$CA"

# The sample client: a stand-in game program and some data files.
WWW=$DEMO/www
rm -rf "$WWW"
mkdir -p "$WWW/client/system" "$WWW/client/data/maps"
if [ -n "${DEMO_GAME_DIR:-}" ]; then
  mkdir -p "$DEMO_GAME_DIR"
  GAME=$(cd "$DEMO_GAME_DIR" && pwd)
else
  GAME=$DEMO/game
  rm -rf "$GAME"
  mkdir -p "$GAME"
fi
cat >"$WWW/client/system/vexa.exe" <<'GAME'
#!/bin/sh
echo "vexa (demo client) started in $(pwd) with: $*"
GAME
printf 'language=en\n' >"$WWW/client/system/settings.ini"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$WWW/client/data/world.pak"
for i in $(seq 1 40); do
  head -c $((RANDOM * 4)) /dev/urandom >"$WWW/client/data/maps/map$i.dat"
done
# The publisher's key pair, made on the first run and kept with the CA. The
# private key never leaves build/demo/keys.
KEYS=$DEMO/keys
[ -e "$KEYS/manifest-key.pem" ] || "$BIN/korvane-manifest" keygen "$KEYS"
PUBLIC_KEY=$(grep -v -- ----- "$KEYS/manifest-key.pub.pem" | tr -d '\n')
# Signed, with a serial that grows from one demo run to the next.
"$BIN/korvane-manifest" --version "demo-$(date +%Y%m%d)" --serial "$(date +%s)" \
  --sign "$KEYS/manifest-key.pem" --signature-out "$DEMO/manifest.json.sig" "$WWW/client" >"$DEMO/manifest.json"
mv "$DEMO/manifest.json" "$DEMO/manifest.json.sig" "$WWW/client/"
# A copy changed after signing, beside its (now wrong) signature.
sed 's/demo-/dem0-/' "$WWW/client/manifest.json" >"$WWW/client/changed.json"
cp "$WWW/client/manifest.json.sig" "$WWW/client/changed.json.sig"

# The launcher's own settings folder for the demo (korvane-patch keeps the
# manifest serials there too), pointing at the demo game folder.
LHOME=$DEMO/launcher-home
rm -rf "$LHOME"
mkdir -p "$LHOME/config/korvane/config"
printf '{\n  "install_dir": "%s"\n}\n' "$GAME" >"$LHOME/config/korvane/config/launcher.json"
LAUNCHER_ENV=(HOME="$LHOME" XDG_CONFIG_HOME="$LHOME/config" XDG_DATA_HOME="$LHOME/data")

# nginx on a loopback port, in the foreground of a background job: the fixed
# demo port when it is free (the launcher has the address built in, so a
# stable port spares rebuilds), else a random one.
trap nginx_stop EXIT
NGINX_PORT=${DEMO_PORT:-18443}
nginx_start "$WWW/client" "$DEMO/nginx" "$CA"

URL=https://127.0.0.1:$PORT/client/manifest.json
echo
echo "== distribution server: $URL"
PATCH=(env "${LAUNCHER_ENV[@]}" "$BIN/korvane-patch" --ca-file "$CA/ca.pem" --public-key "$KEYS/manifest-key.pub.pem")
echo "== first Full Check into the game folder $GAME"
"${PATCH[@]}" --full --manifest-url "$URL" "$GAME"
echo
echo "== second Full Check: the client is current"
"${PATCH[@]}" --full --manifest-url "$URL" "$GAME"
echo
echo "== a manifest changed after signing is refused"
if "${PATCH[@]}" --full --manifest-url "${URL%/manifest.json}/changed.json" "$GAME"; then
  echo "the changed manifest was accepted" >&2
  exit 1
fi
echo
echo "== the installed game:"
"$GAME/system/vexa.exe" "IP=127.0.0.1"

# The window, built with the demo server's address, CA and public key.
echo
echo "== the launcher window against $URL"
cmake -S . -B build/demo-launcher -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF \
  -DLAUNCHER_BUILD_BENCH=OFF "-DLAUNCHER_MANIFEST_URL=$URL" "-DLAUNCHER_CA_BUNDLE=$CA/ca.pem" \
  "-DLAUNCHER_MANIFEST_PUBLIC_KEY=$PUBLIC_KEY" >/dev/null
cmake --build build/demo-launcher --target korvane-launcher

if [ -n "${DISPLAY:-}" ]; then
  env "${LAUNCHER_ENV[@]}" build/demo-launcher/korvane-launcher
else
  # A virtual screen on a free display number.
  xvfb_start 90
  LAUNCHER_PID=
  stop_window() {
    [ -n "$LAUNCHER_PID" ] && kill "$LAUNCHER_PID" 2>/dev/null && wait "$LAUNCHER_PID" 2>/dev/null
    kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
    nginx_stop
  }
  trap stop_window EXIT
  env "${LAUNCHER_ENV[@]}" build/demo-launcher/korvane-launcher >"$DEMO/launcher.log" &
  LAUNCHER_PID=$!
  timeout 20 xdotool search --sync --onlyvisible --name "korvane Launcher" >/dev/null
  sleep 1
  # "Check" sits at (275, 347) in the window, which opens at the screen's
  # top-left corner.
  xdotool mousemove 275 347 click 1
  sleep 4
  xdotool mousemove 1270 1020
  sleep 0.5
  import -window root -crop 900x520+0+0 "$DEMO/window.png"
  echo "window screenshot: $DEMO/window.png (log: $DEMO/launcher.log)"
  kill "$LAUNCHER_PID"
  wait "$LAUNCHER_PID" 2>/dev/null || true
  LAUNCHER_PID=
fi
