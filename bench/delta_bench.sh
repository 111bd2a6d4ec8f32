#!/usr/bin/env bash
# Figures for delta updates, measured with the release build of the tools
# against a local nginx (HTTPS, HTTP/2, 127.0.0.1). It prints figures and the
# goals beside them; it passes or fails nothing.
#
# The client: the game program, data/world.pak, a 1 GiB pack-like file
# (bench/pack_data.cpp: incompressible assets and compressible ones, half
# and half), and data/music.pak, another 1 GiB one that does not change.
# Release 2 changes world.pak by eight 64 KiB edits scattered through it, a
# 100 KiB insertion near the start and a 1 MiB deletion.
#
#   publish  `korvane-manifest publish` of release 1 into an empty site and
#            of release 2 into the same one: time, CPU, peak memory, what it
#            wrote (goal for the second: only the new chunks).
#   update   release 1 installed, release 2 published: `korvane-patch
#            --full` (delta) against `--full --whole-files` (the whole file,
#            as a launcher without chunks fetches it), alternating, from the
#            same start each time. Bytes the server sent (nginx's log; goals:
#            at most 1.5 × rsync's literal data for the same change, and 3 %
#            of the file), time (goal: at most 0.3 × the whole download) and
#            peak memory (goal: under 64 MiB). rsync is `rsync --no-W
#            --stats` of release 2's file onto release 1's.
#   scan     reading the old file for its digest and its chunks against
#            hashing it alone (bench/scan_bench.cpp; goal: at least 0.8).
#   first    the first install of a compressible client (a 512 MiB pack of
#            compressible assets only, and 200 small text files) into an
#            empty folder: bytes sent against `zstd -19` of each file
#            (goal: at most 1.05).
#   line     the update of "update" once more, delta and whole file, with
#            nginx sending at most LINE_RATE a second (default 50m: 50 MB/s,
#            a fast home line): on a local server the disk sets the pace of
#            both, since each writes the new 1 GiB file in full; a line shows
#            what the player waits for. Not run by default.
#
# Every time counts the fastest of RUNS runs (default 3); each run is listed.
# Times are wall-clock; CPU times are shown beside them, as other work may
# share the machine. Compare figures only within one run.
#
#   bench/delta_bench.sh       RUNS=5 SECTIONS="update scan" bench/delta_bench.sh
#
# Everything lives under build/bench/delta/: the data sets (about 8 GiB) are
# made once and reused; the game folders are made anew for each run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

RUNS=${RUNS:-3}
SECTIONS=${SECTIONS:-publish update scan first}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

echo "== building the tools and the data generator (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target korvane-manifest korvane-patch pack_data scan_bench >/dev/null
BIN=$PWD/build/release
BENCH=$PWD/build/bench/delta
LOGS=$BENCH/logs
mkdir -p "$BENCH" "$LOGS"
source scripts/lib/bench.sh
source scripts/lib/nginx.sh
source bench/lib.sh # access_lines, bytes_sent_since, requests_since
cleanup() {
  nginx_stop
  rm -rf "$BENCH/game"
}
trap cleanup EXIT
LOAD_START=$(uptime)

# ---- data sets, made once ---------------------------------------------------------

R1=$BENCH/release1 R2=$BENCH/release2 COMP=$BENCH/compressible
if [ ! -f "$BENCH/data.ready" ]; then
  echo "== making the releases in $BENCH"
  need_space 10
  rm -rf "$R1" "$R2" "$COMP"
  write_game_program "$R1"
  mkdir -p "$R1/data"
  "$BIN/bench/pack_data" release1 1G 1 "$R1/data/world.pak"
  "$BIN/bench/pack_data" release1 1G 2 "$R1/data/music.pak"
  cp -a "$R1" "$R2"
  "$BIN/bench/pack_data" release2 "$R1/data/world.pak" 3 "$R2/data/world.pak"
  write_game_program "$COMP"
  mkdir -p "$COMP/data/text"
  "$BIN/bench/pack_data" release1 512M 4 "$COMP/data/assets.pak" 0
  for i in $(seq 1 200); do
    # Text files of 2 to 40 KiB, as readmes, scripts and configuration are.
    head -c $((2048 + i * 190)) "$COMP/data/assets.pak" | tail -c 1500 | base64 >"$COMP/data/text/notes$i.txt"
    seq 1 $((i * 20)) | sed 's/^/setting_/' >>"$COMP/data/text/notes$i.txt"
  done
  touch "$BENCH/data.ready"
fi
WORLD=$((1024 * 1024 * 1024))

# ---- server --------------------------------------------------------------------------

SITE=$BENCH/site SITE_C=$BENCH/site-compressible
mkdir -p "$SITE" "$SITE_C"
make_ca "$BENCH/ca" "korvane benchmark CA"
CA=$BENCH/ca/ca.pem
WWW=$BENCH/www
mkdir -p "$WWW"
ln -sfn "$SITE" "$WWW/delta"
ln -sfn "$SITE_C" "$WWW/first"
nginx_start "$WWW" "$BENCH/nginx" "$BENCH/ca"
BASE=https://127.0.0.1:$PORT/client
ACCESS_LOG=$BENCH/nginx/access.log
echo "== nginx on $BASE/ ($(/usr/sbin/nginx -v 2>&1 | sed 's/.*: //'))"
echo "== load: $LOAD_START"

publish_release() { # CLIENT SITE LOG
  timed "$3" "$BIN/korvane-manifest" publish --version bench "$1" "$2"
}

# ---- publish ---------------------------------------------------------------------------
if want publish || [ ! -f "$SITE/manifest.json" ]; then
  echo
  echo "== publishing: release 1 into an empty site, then release 2 into the same site"
  rm -rf "${SITE:?}"/* "${SITE_C:?}"/*
  publish_release "$R1" "$SITE" "$LOGS/publish-1.log"
  P1_WALL=$WALL P1_CPU=$CPU P1_RSS=$RSS_KIB
  SITE_BYTES_1=$(du -sb "$SITE" | cut -f1)
  CHUNK_BYTES_1=$(du -sb "$SITE/chunks" | cut -f1)
  printf '  release 1 (2 GiB): %7.2f s  cpu %6.1f s  peak RSS %5.1f MiB  site %s bytes (chunks %s)\n' \
    "$P1_WALL" "$P1_CPU" "$(calc '%.1f' "$P1_RSS / 1024")" "$SITE_BYTES_1" "$CHUNK_BYTES_1"
  sed 's/^/    /' "$LOGS/publish-1.log"
  publish_release "$R2" "$SITE" "$LOGS/publish-2.log"
  P2_WALL=$WALL P2_CPU=$CPU
  SITE_BYTES_2=$(du -sb "$SITE" | cut -f1)
  printf '  release 2:         %7.2f s  cpu %6.1f s  the site grew by %s bytes\n' \
    "$P2_WALL" "$P2_CPU" "$((SITE_BYTES_2 - SITE_BYTES_1))"
  sed 's/^/    /' "$LOGS/publish-2.log"
  publish_release "$COMP" "$SITE_C" "$LOGS/publish-compressible.log"
fi

# ---- update ------------------------------------------------------------------------------
if want update; then
  echo
  echo "== update of world.pak from release 1 to 2, $RUNS rounds (delta, whole file)"
  GAME=$BENCH/game
  fresh_game() {
    rm -rf "$GAME"
    cp -a "$R1" "$GAME"
    sync
  }
  check_release_2() {
    cmp -s "$GAME/data/world.pak" "$R2/data/world.pak" || { echo "$1: world.pak is not release 2's" >&2; exit 1; }
  }
  D_WALL=() D_CPU=() D_RSS=() W_WALL=() W_CPU=()
  for run in $(seq 1 "$RUNS"); do
    fresh_game
    mark=$(access_lines)
    timed "$LOGS/update-delta-$run.log" \
      "$BIN/korvane-patch" --full --manifest-url "$BASE/delta/manifest.json" --ca-file "$CA" "$GAME"
    check_release_2 delta
    D_WALL+=("$WALL") D_CPU+=("$CPU") D_RSS+=("$RSS_KIB")
    D_SENT=$(bytes_sent_since "$mark") D_REQUESTS=$(requests_since "$mark")
    printf '  delta        run %d: %7.3f s  cpu %5.2f s  peak RSS %5.1f MiB  sent %10s bytes in %d requests\n' \
      "$run" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$D_SENT" "$D_REQUESTS"

    fresh_game
    mark=$(access_lines)
    timed "$LOGS/update-whole-$run.log" \
      "$BIN/korvane-patch" --full --whole-files --manifest-url "$BASE/delta/manifest.json" --ca-file "$CA" "$GAME"
    check_release_2 "whole file"
    W_WALL+=("$WALL") W_CPU+=("$CPU")
    W_SENT=$(bytes_sent_since "$mark")
    printf '  whole file   run %d: %7.3f s  cpu %5.2f s  peak RSS %5.1f MiB  sent %10s bytes\n' \
      "$run" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$W_SENT"
  done
  grep -h "patch complete" "$LOGS/update-delta-$RUNS.log" | sed 's/^.*launcher::patch: /  delta: /'
  D_BEST=$(best "${D_WALL[@]}") W_BEST=$(best "${W_WALL[@]}")
  D_RSS_MAX=$(printf '%s\n' "${D_RSS[@]}" | sort -n | tail -n1)

  echo
  echo "== rsync --no-W --stats of release 2's world.pak onto release 1's"
  mkdir -p "$BENCH/rsync"
  cp "$R1/data/world.pak" "$BENCH/rsync/world.pak"
  rsync --no-W --stats "$R2/data/world.pak" "$BENCH/rsync/world.pak" >"$LOGS/rsync.log"
  RSYNC_LITERAL=$(sed -n 's/^Literal data: \([0-9,]*\) bytes.*/\1/p' "$LOGS/rsync.log" | tr -d ,)
  RSYNC_MATCHED=$(sed -n 's/^Matched data: \([0-9,]*\) bytes.*/\1/p' "$LOGS/rsync.log" | tr -d ,)
  rm -rf "$BENCH/rsync"
  echo "  literal data $RSYNC_LITERAL bytes, matched data $RSYNC_MATCHED bytes"
fi

# ---- scan ------------------------------------------------------------------------------------
if want scan; then
  echo
  echo "== reading the old world.pak for its digest and chunks, against hashing it alone (warm)"
  cat "$R1/data/world.pak" >/dev/null
  "$BIN/bench/scan_bench" "$R1/data/world.pak" "$((RUNS + 2))" | tee "$LOGS/scan.log"
  SCAN_RATIO=$(sed -n 's/.*digest and chunks:.* \([0-9.]*\) of hashing alone.*/\1/p' "$LOGS/scan.log")
fi

# ---- first install of a compressible client ----------------------------------------------------
if want first; then
  echo
  echo "== first install of a compressible client into an empty folder"
  [ -f "$SITE_C/manifest.json" ] || publish_release "$COMP" "$SITE_C" "$LOGS/publish-compressible.log"
  F_WALL=()
  for run in $(seq 1 "$RUNS"); do
    rm -rf "$BENCH/game" && mkdir -p "$BENCH/game"
    mark=$(access_lines)
    timed "$LOGS/first-$run.log" \
      "$BIN/korvane-patch" --full --manifest-url "$BASE/first/manifest.json" --ca-file "$CA" "$BENCH/game"
    F_WALL+=("$WALL")
    F_SENT=$(bytes_sent_since "$mark")
    printf '  run %d: %7.3f s  cpu %5.2f s  peak RSS %5.1f MiB  sent %s bytes\n' \
      "$run" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$F_SENT"
  done
  COMP_BYTES=$(find "$COMP" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }')
  if [ ! -f "$BENCH/zstd19.size" ]; then
    echo "  zstd -19 of each file (once; slow)"
    find "$COMP" -type f -print0 | xargs -0 -P "$(nproc)" -I{} sh -c 'zstd -19 -q -c "$1" | wc -c' sh {} |
      awk '{ s += $1 } END { printf "%d", s }' >"$BENCH/zstd19.size"
  fi
  ZSTD19=$(cat "$BENCH/zstd19.size")
  echo "  the client: $COMP_BYTES bytes; zstd -19 of each file: $ZSTD19 bytes"
fi

# ---- line ------------------------------------------------------------------------------------
if want line; then
  LINE_RATE=${LINE_RATE:-50m}
  echo
  echo "== the update through a line of $LINE_RATE bytes a second (nginx limit_rate)"
  nginx_stop
  sed "s|alias \"@CLIENT_DIR@/\";|alias \"@CLIENT_DIR@/\"; limit_rate $LINE_RATE;|" scripts/nginx.conf.in \
    >"$BENCH/nginx-line.conf.in"
  NGINX_CONF_TEMPLATE=$BENCH/nginx-line.conf.in
  nginx_start "$WWW" "$BENCH/nginx-line" "$BENCH/ca"
  LINE_BASE=https://127.0.0.1:$PORT/client
  for mode in delta whole; do
    rm -rf "$BENCH/game" && cp -a "$R1" "$BENCH/game" && sync
    extra=()
    [ "$mode" = whole ] && extra=(--whole-files)
    timed "$LOGS/line-$mode.log" \
      "$BIN/korvane-patch" --full "${extra[@]}" --manifest-url "$LINE_BASE/delta/manifest.json" --ca-file "$CA" \
      "$BENCH/game"
    cmp -s "$BENCH/game/data/world.pak" "$R2/data/world.pak" || { echo "$mode: world.pak is not release 2's" >&2; exit 1; }
    printf '  %-6s %8.3f s  cpu %5.2f s\n' "$mode" "$WALL" "$CPU"
    [ "$mode" = delta ] && L_DELTA=$WALL || L_WHOLE=$WALL
  done
fi

# ---- summary -----------------------------------------------------------------------------------
echo
echo "== load at the end: $(uptime)"
echo "== summary"
if want publish && [ -n "${P1_WALL:-}" ]; then
  printf '  publish of 2 GiB:            %.1f s, site %s bytes; release 2 into the same site: %.1f s, %s bytes more\n' \
    "$P1_WALL" "$SITE_BYTES_1" "$P2_WALL" "$((SITE_BYTES_2 - SITE_BYTES_1))"
fi
if want update; then
  printf '  bytes sent for the update:   %s (%.2f %% of world.pak; goal at most 3 %%)\n' \
    "$D_SENT" "$(calc '%.6f' "$D_SENT * 100 / $WORLD")"
  printf '                               %.2f × rsync literal data (%s bytes; goal at most 1.5)\n' \
    "$(calc '%.6f' "$D_SENT / $RSYNC_LITERAL")" "$RSYNC_LITERAL"
  printf '  update time:                 delta %.3f s, whole file %.3f s: %.2f (goal at most 0.3)\n' \
    "$D_BEST" "$W_BEST" "$(calc '%.6f' "$D_BEST / $W_BEST")"
  printf '  peak memory of the update:   %.1f MiB (goal under 64)\n' "$(calc '%.1f' "$D_RSS_MAX / 1024")"
fi
if want line; then
  printf '  update through the line:     delta %.3f s, whole file %.3f s: %.2f\n' \
    "$L_DELTA" "$L_WHOLE" "$(calc '%.6f' "$L_DELTA / $L_WHOLE")"
fi
if want scan; then
  printf '  reading and chunking:        %s of hashing alone (goal at least 0.8)\n' "$SCAN_RATIO"
fi
if want first; then
  printf '  first install, compressible: %s bytes sent, %.3f × zstd -19 of the client (goal at most 1.05)\n' \
    "$F_SENT" "$(calc '%.6f' "$F_SENT / $ZSTD19")"
fi
