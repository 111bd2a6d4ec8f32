#!/usr/bin/env bash
# Screenshots of what a player reads, under Xvfb against a local server:
# the hint of an empty folder and of a button, the title while one large
# file arrives among small ones, a download paused at half, each kind of failure
# (server down, a missing file deep in the tree, no space, a manifest that
# does not match its signature, a game file that cannot be replaced).
# Writes build/screenshots/*.png. Needs root for the small disk (a tmpfs)
# and for the file that cannot be replaced (chattr +i); those two are left
# out otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake --preset dev >/dev/null
cmake --build --preset dev --target launcher_probe korvane-manifest
BIN=build/dev
OUT=$PWD/build/screenshots
WORK=$OUT/work
rm -rf "$WORK" "$OUT"/*.png
mkdir -p "$WORK"

source scripts/lib/nginx.sh
source scripts/lib/xvfb.sh
CA=$WORK/ca
make_ca "$CA"

# The client: the game program, a large pack and small maps; beside it, in
# "broken", a manifest naming a file deep in the tree that the server lacks.
WWW=$WORK/www
mkdir -p "$WWW/client/system" "$WWW/client/data/maps"
printf '#!/bin/sh\necho started\n' >"$WWW/client/system/vexa.exe"
head -c $((200 * 1000 * 1000)) /dev/urandom >"$WWW/client/data/world.pak"
for i in $(seq 1 12); do head -c $((20000 + i * 1000)) /dev/urandom >"$WWW/client/data/maps/map$i.dat"; done
"$BIN/korvane-manifest" "$WWW/client" >"$WORK/manifest.json"
mv "$WORK/manifest.json" "$WWW/client/"
DEEP=data/maps/northern-reaches/gatehouse/inner-court/walls-and-towers/east-wing/upper-battlements/north-tower/guard-room/gatehouse-walls-east.dat
mkdir -p "$WORK/broken/system" "$WORK/broken/$(dirname $DEEP)"
cp "$WWW/client/system/vexa.exe" "$WORK/broken/system/"
printf 'walls' >"$WORK/broken/$DEEP"
mkdir -p "$WWW/client/broken"
"$BIN/korvane-manifest" "$WORK/broken" >"$WWW/client/broken/manifest.json"
mkdir -p "$WWW/client/broken/system" && cp "$WWW/client/system/vexa.exe" "$WWW/client/broken/system/"
# A publisher's key, and a signature made for other bytes.
"$BIN/korvane-manifest" keygen "$WORK/keys" >/dev/null
"$BIN/korvane-manifest" --sign "$WORK/keys/manifest-key.pem" --signature-out "$WWW/client/manifest.json.sig" \
  "$WORK/broken" >/dev/null

# A slow line (20 MiB/s), so that a download can be watched and paused.
sed 's|alias "@CLIENT_DIR@/";|alias "@CLIENT_DIR@/"; limit_rate 20m;|' scripts/nginx.conf.in >"$WORK/nginx.conf.in"
NGINX_CONF_TEMPLATE=$WORK/nginx.conf.in
nginx_start "$WWW/client" "$WORK/nginx" "$CA"
URL=https://127.0.0.1:$PORT/client/manifest.json
xvfb_start 95 "$WORK/xvfb.log"
PROBE_PID=
cleanup() {
  [ -n "$PROBE_PID" ] && kill "$PROBE_PID" 2>/dev/null
  chattr -i "$WORK"/game-*/system 2>/dev/null || true
  mountpoint -q "$WORK/game-space" && umount "$WORK/game-space"
  kill "$XVFB_PID" 2>/dev/null
  nginx_stop
}
trap cleanup EXIT

# launch NAME GAME_DIR [PROBE OPTIONS...]: a launcher with a home of its own
# whose settings name GAME_DIR, waiting until its window shows.
launch() {
  local name=$1 game=$2
  shift 2
  local home=$WORK/home-$name
  mkdir -p "$home/config/korvane/config" "$game"
  printf '{"install_dir": "%s"}\n' "$game" >"$home/config/korvane/config/launcher.json"
  cp "$BIN/tests/launcher_probe" "$home/launcher_probe"
  env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" NO_COLOR=1 \
    "$home/launcher_probe" --ca-file "$CA/ca.pem" "$@" >"$WORK/$name.log" 2>&1 &
  PROBE_PID=$!
  timeout 20 xdotool search --sync --onlyvisible --name "korvane Launcher" >/dev/null
  sleep 0.5
}
shot() {
  xdotool mousemove 1270 1020
  sleep 0.4
  import -window root -crop 900x520+0+0 "$OUT/$1.png"
  echo "$OUT/$1.png"
}
close() {
  kill "$PROBE_PID" 2>/dev/null && wait "$PROBE_PID" 2>/dev/null || true
  PROBE_PID=
}
wait_log() { # wait_log NAME TEXT
  for _ in $(seq 1 300); do grep -q "$2" "$WORK/$1.log" && return 0; sleep 0.1; done
  echo "no '$2' in $WORK/$1.log" >&2
  return 1
}
click() { xdotool mousemove "$1" "$2" click 1; }
# wait_staged GAME_DIR BYTES: waits until a staging file of the check in
# GAME_DIR holds BYTES or more.
wait_staged() {
  local size
  for _ in $(seq 1 1000); do
    size=$(find "$1/.launcher-patch" -name '*.part' -printf '%s\n' 2>/dev/null | sort -n | tail -n 1)
    [ "${size:-0}" -ge "$2" ] && return 0
    sleep 0.02
  done
  echo "no staging file of $2 bytes in $1" >&2
  return 1
}
CHECK=(275 347) FULL=(425 347) CANCEL=(450 347)

launch empty "$WORK/game-empty" --manifest-url "$URL"
shot empty-folder
# What "Check" does, on hover.
xdotool mousemove "${CHECK[@]}"
sleep 1
import -window root -crop 900x520+0+0 "$OUT/hint-check.png"
echo "$OUT/hint-check.png"
# The title while world.pak arrives among the small maps, then a pause at
# half of its 200 MB.
click "${FULL[@]}"
wait_staged "$WORK/game-empty" $((60 * 1000 * 1000))
shot title-large-file
wait_staged "$WORK/game-empty" $((100 * 1000 * 1000))
click "${CANCEL[@]}"
wait_log empty "check paused"
shot paused
close

launch down "$WORK/game-down" --manifest-url "https://127.0.0.1:1/client/manifest.json"
click "${CHECK[@]}"
wait_log down "patch failed"
shot server-down
close

launch missing "$WORK/game-missing" --manifest-url "https://127.0.0.1:$PORT/client/broken/manifest.json"
click "${FULL[@]}"
wait_log missing "patch failed"
shot http-404-long-path
# Hovering the notice shows the whole chain.
xdotool mousemove 450 430
sleep 1
import -window root -crop 900x520+0+0 "$OUT/http-404-hover.png"
echo "$OUT/http-404-hover.png"
close

launch signature "$WORK/game-signature" --manifest-url "$URL" --public-key "$WORK/keys/manifest-key.pub.pem"
click "${CHECK[@]}"
wait_log signature "patch failed"
shot bad-signature
close

if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$WORK/game-space"
  mount -t tmpfs -o size=60m tmpfs "$WORK/game-space"
  launch space "$WORK/game-space" --manifest-url "$URL"
  click "${FULL[@]}"
  wait_log space "patch failed"
  shot no-space
  close
  umount "$WORK/game-space"

  # A game whose program cannot be replaced: the system folder is immutable.
  GAME=$WORK/game-in-use
  mkdir -p "$GAME/system"
  printf 'an older game\n' >"$GAME/system/vexa.exe"
  if chattr +i "$GAME/system" 2>/dev/null; then
    launch inuse "$GAME" --manifest-url "$URL"
    click "${CHECK[@]}"
    wait_log inuse "patch failed"
    shot file-in-use
    close
    chattr -i "$GAME/system"
  fi
fi
