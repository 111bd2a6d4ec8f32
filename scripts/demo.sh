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
CA=$DEMO/ca
if [ ! -f "$CA/server.pem" ]; then
  mkdir -p "$CA"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=korvane demo CA" -keyout "$CA/ca.key" -out "$CA/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$CA/server.key" -out "$CA/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$CA/ext.cnf"
  openssl x509 -req -in "$CA/server.csr" -CA "$CA/ca.pem" -CAkey "$CA/ca.key" -CAcreateserial \
    -days 3650 -extfile "$CA/ext.cnf" -out "$CA/server.pem" 2>/dev/null
fi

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
NGINX=$DEMO/nginx
mkdir -p "$NGINX/temp"
cleanup() { [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true; }
trap cleanup EXIT
for attempt in $(seq 1 20); do
  PORT=$((20000 + RANDOM % 30000))
  sed -e "s|@WORK_DIR@|$NGINX|g" -e "s|@PORT@|$PORT|g" -e "s|@CERT_FILE@|$CA/server.pem|g" \
      -e "s|@KEY_FILE@|$CA/server.key|g" -e "s|@CLIENT_DIR@|$WWW/client|g" \
      scripts/nginx.conf.in >"$NGINX/nginx.conf"
  /usr/sbin/nginx -p "$NGINX" -c "$NGINX/nginx.conf" -e "$NGINX/error.log" &
  NGINX_PID=$!
  for _ in $(seq 1 50); do
    curl -sf --cacert "$CA/ca.pem" -o /dev/null "https://127.0.0.1:$PORT/client/manifest.json" && break 2
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.1
  done
  cleanup
  NGINX_PID=
done
[ -n "${NGINX_PID:-}" ] || { echo "could not start nginx; see $NGINX/error.log" >&2; exit 1; }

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
