#!/usr/bin/env bash
# The launcher's main job on a built-in demo:
#   1. builds the tools (release preset),
#   2. makes a sample client and publishes it with korvane-manifest,
#   3. serves it with nginx over HTTPS (HTTP/2) on 127.0.0.1, with a
#      certificate authority made for the demo,
#   4. runs `korvane-patch --full` into an empty game folder, then again
#      (the second run finds nothing to download).
# Everything it writes stays under build/demo/.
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
CA=$DEMO/ca
make_ca "$CA"

# The sample client: a stand-in game program and some data files.
WWW=$DEMO/www
rm -rf "$WWW" "$DEMO/game"
mkdir -p "$WWW/client/system" "$WWW/client/data/maps" "$DEMO/game"
cat >"$WWW/client/system/vexa.exe" <<'GAME'
#!/bin/sh
echo "vexa (demo client) started in $(pwd) with: $*"
GAME
printf 'language=en\n' >"$WWW/client/system/settings.ini"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$WWW/client/data/world.pak"
for i in $(seq 1 40); do
  head -c $((RANDOM * 4)) /dev/urandom >"$WWW/client/data/maps/map$i.dat"
done
"$BIN/korvane-manifest" --version "demo-$(date +%Y%m%d)" "$WWW/client" >"$DEMO/manifest.json"
mv "$DEMO/manifest.json" "$WWW/client/manifest.json"

# nginx on a free loopback port, in the foreground of a background job.
trap nginx_stop EXIT
nginx_start "$WWW/client" "$DEMO/nginx" "$CA"

URL=https://127.0.0.1:$PORT/client/manifest.json
echo
echo "== distribution server: $URL"
echo "== first Full Check into the empty folder $DEMO/game"
NO_COLOR=${NO_COLOR:-} "$BIN/korvane-patch" --full --manifest-url "$URL" --ca-file "$CA/ca.pem" "$DEMO/game"
echo
echo "== second Full Check: the client is current"
"$BIN/korvane-patch" --full --manifest-url "$URL" --ca-file "$CA/ca.pem" "$DEMO/game"
echo
echo "== the installed game:"
"$DEMO/game/system/vexa.exe" "IP=127.0.0.1"
