#!/usr/bin/env bash
# Delta updates against other delta tools, side by side in one run, on the
# same data: the release build of the launcher's tools against a local nginx
# (HTTPS, HTTP/2, 127.0.0.1), beside rsync, zsync, zchunk and casync. Every
# byte figure is what the server sent, from nginx's access log (rsync's is
# its own "Literal data"): whatever a client asks for (a manifest, its
# signature, lists, chunks, whole files, byte ranges), it is counted, so the
# figures stay comparable when the form of the site changes. It prints
# figures; it passes or fails nothing.
#
# The client (bench/pack_data): system/ (the game program and two
# libraries of 24 and 6 MiB), data/world.pak, a pack of PACK_SIZE (default
# 1 GiB; half incompressible assets, half compressible ones), and
# data/assets/, FILES small files (default 20,000, of 4 to 256 KiB, about
# 1.2 GiB): about 2.2 GiB. Release 2 is one of four patterns:
#   1. 24 overwrites of 4 KiB scattered through world.pak
#   2. the same, plus 1 MiB inserted at 10 % and 3 MiB cut from the end
#   3. world.pak's assets in another order, each at a multiple of 64 KiB (a
#      re-packed, aligned archive)
#   4. of the small files, 1 % changed (4 KiB overwritten), 1 % removed,
#      1 % added
# Each site is signed (korvane-manifest publish --sign; release 1 serial 1,
# release 2 serial 2) and korvane-patch checks it with the key.
#
# Sections (SECTIONS, default all four):
#   patterns  for each pattern, release 1 installed: the bytes of
#             `korvane-patch --full` (signature and all) against rsync's
#             literal data for the same change (`rsync -a --checksum --no-W
#             --stats` of release 2's tree onto release 1's), beside zsync
#             (zsyncmake and zsync over plain HTTP), zchunk (zck, and zckdl
#             with the old file's .zck as its source) and casync (a chunk
#             store over plain HTTP, the old file or folder as its seed) on
#             the same change;
#             each tool's time, and korvane-patch's against `--whole-files`
#             (the whole files, as a launcher without delta updates fetches
#             them). zsync and zchunk work a file at a time: they are given
#             the files that differ (no manifest of theirs is counted);
#             casync takes world.pak (1-3) or the folder of small files (4).
#   first     the first install of release 1 into an empty folder:
#             korvane-patch's bytes against `tar | zstd -19` of the client
#             (-T JOBS, whose output is a little larger than one thread's),
#             requests per GiB, and its time against `--whole-files`.
#   check     "Check" (korvane-patch without --full) of an installed,
#             current client: the bytes it fetched (metadata: nothing else
#             is to fetch), requests, time and peak memory (GNU time), for
#             the 2.2 GiB client above and for CHECK_CASES, each GIB:FILES
#             (default "20:20000 120:20000 12:200000 120:200000"), made up
#             by bench/synthetic_site.cpp: its system/ files are real, every
#             other one is a sparse file of its size in the game folder and a
#             made-up entry in the site (what "Check" reads of those is the
#             manifest alone), FILES small files and 1 GiB packs up to GIB.
#             Each case is checked once unmeasured first, so that the
#             launcher holds what an installed one would.
#   line      each pattern's update again, delta and whole files,
#             through bench/delay_relay as a line of LINE_RATE bytes a
#             second (default 50000000: 50 MB/s) shared by every connection;
#             on the local server the disk and the CPU set the pace.
#
# Every time counts the fastest of RUNS runs (default 3); each run is
# listed. Compare figures only within one run.
#
#   bench/delta_compare.sh
#   PACK_SIZE=128M FILES=2000 CHECK_CASES="4:2000" RUNS=1 bench/delta_compare.sh    # a few minutes
#
# The default run takes about 25 minutes once its data are made (the first
# one about 20 more: publishing, zck, and zstd -19 of the client).
#   SECTIONS="patterns" PATTERNS="1 3" TOOLS="zsync" bench/delta_compare.sh
#   KORVANE_PATCH=/path/to/another/korvane-patch KORVANE_MANIFEST=... bench/delta_compare.sh
#
# TOOLS (default "zsync zchunk casync") picks the other tools; rsync always
# runs. JOBS (default 8) bounds the CPUs publishing and compressing use.
# Everything lives under build/bench/compare/, a folder for each PACK_SIZE
# and FILES: the data sets and the other tools' files (about 11 GiB at the
# default sizes) are made once and reused; the sites (about 8 GiB) are
# published again when korvane-manifest changes; the game folders and the
# made-up clients are removed at the end. Needs about 25 GiB free the first
# time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/deps.sh bench

RUNS=${RUNS:-3}
SECTIONS=${SECTIONS:-patterns first check line}
PATTERNS=${PATTERNS:-1 2 3 4}
TOOLS=${TOOLS:-zsync zchunk casync}
PACK_SIZE=${PACK_SIZE:-1G}
FILES=${FILES:-20000}
CHECK_CASES=${CHECK_CASES:-20:20000 120:20000 12:200000 120:200000}
LINE_RATE=${LINE_RATE:-50000000}
JOBS=${JOBS:-8}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }
tool() { [[ " $TOOLS " == *" $1 "* ]]; }

echo "== building the tools (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$JOBS" \
  --target korvane-manifest korvane-patch pack_data delay_relay synthetic_site >/dev/null
BIN=$PWD/build/release
KORVANE_PATCH=${KORVANE_PATCH:-$BIN/korvane-patch}
KORVANE_MANIFEST=${KORVANE_MANIFEST:-$BIN/korvane-manifest}
BENCH=$PWD/build/bench/compare
LOGS=$BENCH/logs
mkdir -p "$BENCH" "$LOGS"
source scripts/lib/bench.sh
source scripts/lib/nginx.sh
source bench/lib.sh
GAME=$BENCH/game
OUT=$BENCH/out
SYNTHETIC=$BENCH/synthetic
cleanup() {
  line_stop
  nginx_stop
  rm -rf "$GAME" "$OUT" "$SYNTHETIC" "$BENCH/check-game" "$BENCH/config"
}
trap cleanup EXIT
LOAD_START=$(uptime)
# The publisher and the other tools' compressors on JOBS CPUs.
ON_JOBS=(taskset -c "0-$((JOBS - 1))")
on_jobs() { "${ON_JOBS[@]}" "$@"; }
size_of() { stat -c %s "$1"; }
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }'; }
mb() { calc '%.2f' "$1 / 1e6"; }
# ratio A B: A ÷ B, or "-" when A was not measured.
ratio() { if [ -n "$1" ] && [ "${2:-0}" -gt 0 ]; then calc '%.2f' "$1 / $2"; else echo "-"; fi; }

# ---- data sets, made once ---------------------------------------------------------

DATA=$BENCH/data-$PACK_SIZE-$FILES
R1=$DATA/release1
PDATA() { echo "$DATA/p$1"; }
if [ ! -f "$DATA/data.ready" ]; then
  echo "== making release 1 and the four patterns' release 2 in $DATA"
  need_space 25
  rm -rf "$DATA"
  write_game_program "$R1"
  mkdir -p "$R1/data"
  "$BIN/bench/pack_data" release1 24M 21 "$R1/system/engine.dll" 2>/dev/null
  "$BIN/bench/pack_data" release1 6M 22 "$R1/system/render.dll" 2>/dev/null
  "$BIN/bench/pack_data" release1 "$PACK_SIZE" 1 "$R1/data/world.pak"
  "$BIN/bench/pack_data" files "$FILES" 2 "$R1/data/assets"
  # Release 2 shares release 1's unchanged files by hard links: every tool
  # replaces a file by a new one, never in place.
  for p in 1 2 3 4; do cp -al "$R1" "$(PDATA $p)"; done
  for p in 1 2 3; do rm "$(PDATA $p)/data/world.pak"; done
  "$BIN/bench/pack_data" edit "$R1/data/world.pak" 3 "$(PDATA 1)/data/world.pak" --overwrite 24x4K
  "$BIN/bench/pack_data" edit "$R1/data/world.pak" 3 "$(PDATA 2)/data/world.pak" --overwrite 24x4K \
    --insert 1M@10 --truncate 3M
  "$BIN/bench/pack_data" repack "$R1/data/world.pak" 4 "$(PDATA 3)/data/world.pak" 64K
  "$BIN/bench/pack_data" files-change "$(PDATA 4)/data/assets" 5 1 | sed 's|^\([a-z]*\) |\1 data/assets/|' \
    >"$DATA/p4.changes"
  touch "$DATA/data.ready"
fi
# The files of release 2 that differ from release 1 (for the tools that
# work a file at a time, and to check what each tool put together).
changed_files() { # PATTERN: "changed PATH" and "added PATH" lines
  if [ "$1" = 4 ]; then grep -E '^(changed|added) ' "$DATA/p4.changes"; else echo "changed data/world.pak"; fi
}
CLIENT_BYTES=$(tree_bytes "$R1")
CLIENT_FILES=$(find "$R1" -type f | wc -l)
PATTERN_NAME=(
  ""
  "24 scattered 4 KiB edits in the pack"
  "the same + 1 MiB inserted at 10 %, 3 MiB cut at the end"
  "the pack's assets re-ordered, 64 KiB-aligned"
  "$FILES small files: 1 % changed, added, removed"
)

# ---- the launcher's sites ------------------------------------------------------------
# Published again whenever the publisher changes: its output is what is measured.

SITES=$DATA/sites
KEYS=$BENCH/keys
[ -f "$KEYS/manifest-key.pem" ] || "$KORVANE_MANIFEST" keygen "$KEYS" >/dev/null
PUBLISHER_ID="$(sha256sum "$KORVANE_MANIFEST" | cut -c1-16) $(sha256sum "$KEYS/manifest-key.pem" | cut -c1-16)"
if [ "$(cat "$SITES/sites.ready" 2>/dev/null)" != "$PUBLISHER_ID" ]; then
  echo "== publishing release 1, and each pattern's release 2 into a copy of its site, in $SITES"
  need_space 12
  rm -rf "$SITES" && mkdir -p "$SITES"
  publish_into() { # CLIENT SITE SERIAL LOG
    timed "$4" "${ON_JOBS[@]}" "$KORVANE_MANIFEST" publish --version bench --serial "$3" --sign "$KEYS/manifest-key.pem" "$1" "$2"
    printf '  %-10s %7.1f s  cpu %6.1f s  peak RSS %6.1f MiB  site %s bytes\n' "$(basename "$2")" "$WALL" "$CPU" \
      "$(calc '%.1f' "$RSS_KIB / 1024")" "$(du -sb "$2" | cut -f1)"
    sed 's/^/      /' "$4" | grep -v '^ *korvane-manifest: compressing' || true
  }
  publish_into "$R1" "$SITES/r1" 1 "$LOGS/publish-r1.log"
  for p in 1 2 3 4; do
    # A release into the site of the one before, as an operator publishes it;
    # the copy shares release 1's objects by hard links, which the publisher
    # only reads (it writes every file anew under a temporary name).
    cp -al "$SITES/r1" "$SITES/p$p"
    publish_into "$(PDATA $p)" "$SITES/p$p" 2 "$LOGS/publish-p$p.log"
  done
  echo "$PUBLISHER_ID" >"$SITES/sites.ready"
fi

# ---- the other tools' files, made once with the data ----------------------------------

TOOLDIR=$DATA/tools
if tool zsync && [ ! -f "$TOOLDIR/zsync.ready" ]; then
  echo "== zsyncmake of each release 2's files that differ"
  rm -rf "$TOOLDIR/zsync"
  for p in 1 2 3 4; do
    changed_files $p | while read -r _ path; do
      mkdir -p "$(dirname "$TOOLDIR/zsync/p$p/$path")"
      ln -s "$(PDATA $p)/$path" "$TOOLDIR/zsync/p$p/$path"
      echo "cd '$(dirname "$TOOLDIR/zsync/p$p/$path")' && zsyncmake -u '$(basename "$path")' -o '$(basename "$path").zsync' '$(PDATA $p)/$path'"
    done
  done | on_jobs xargs -P "$JOBS" -I{} sh -c '{}' >/dev/null 2>&1
  touch "$TOOLDIR/zsync.ready"
fi
if tool zchunk && [ ! -f "$TOOLDIR/zchunk.ready" ]; then
  echo "== zck of release 1's and each release 2's files that differ (zck's own compression level)"
  rm -rf "$TOOLDIR/zchunk"
  for p in 1 2 3 4; do
    changed_files $p | while read -r what path; do
      for side in r1 "p$p"; do
        [ "$side" = r1 ] && [ "$what" = added ] && continue
        src=$R1/$path
        [ "$side" = r1 ] || src=$(PDATA $p)/$path
        out=$TOOLDIR/zchunk/$side/$path.zck
        [ -f "$out" ] && [ "$side" = r1 ] && continue
        mkdir -p "$(dirname "$out")"
        echo "zck -o '$out' '$src'"
      done
    done
  done | sort -u | on_jobs xargs -P "$JOBS" -I{} sh -c '{}' >/dev/null
  touch "$TOOLDIR/zchunk.ready"
fi
if tool casync && [ ! -f "$TOOLDIR/casync.ready" ]; then
  echo "== casync make of each release 2 (world.pak, or the folder of small files) into one store"
  rm -rf "$TOOLDIR/casync" && mkdir -p "$TOOLDIR/casync"
  for p in 1 2 3; do
    on_jobs casync make --store="$TOOLDIR/casync/store" --compression=zstd "$TOOLDIR/casync/p$p.caibx" \
      "$(PDATA $p)/data/world.pak" >/dev/null
  done
  on_jobs casync make --store="$TOOLDIR/casync/store" --compression=zstd --without=privileged \
    "$TOOLDIR/casync/p4.caidx" "$(PDATA 4)/data/assets" >/dev/null
  touch "$TOOLDIR/casync.ready"
fi

# ---- server ---------------------------------------------------------------------------

make_ca "$BENCH/ca" "korvane benchmark CA"
CA=$BENCH/ca/ca.pem
WWW=$BENCH/www
mkdir -p "$WWW" "$SYNTHETIC"
ln -sfn "$SITES" "$WWW/sites"
ln -sfn "$TOOLDIR" "$WWW/tools"
ln -sfn "$SYNTHETIC" "$WWW/synthetic"
HTTP_PORT=$(free_port)
nginx_template_with_http "$BENCH/nginx.conf.in" "$HTTP_PORT"
NGINX_CONF_TEMPLATE=$BENCH/nginx.conf.in
nginx_start "$WWW" "$BENCH/nginx" "$BENCH/ca"
BASE=https://127.0.0.1:$PORT/client
HBASE=http://127.0.0.1:$HTTP_PORT/client
ACCESS_LOG=$BENCH/nginx/access.log
echo "== nginx on $BASE/ and $HBASE/ ($(/usr/sbin/nginx -v 2>&1 | sed 's/.*: //'))"
echo "== korvane-patch: $KORVANE_PATCH ($("$KORVANE_PATCH" --version)); korvane-manifest: $KORVANE_MANIFEST"
echo "== the client: $CLIENT_FILES files, $CLIENT_BYTES bytes; load: $LOAD_START"

# What korvane-patch asked for that is not file data: the manifest, the top
# document and their signatures, and the lists and indexes of a site that
# has them.
METADATA_URIS='/manifest[^/]*|\.sig|/objects/(index|list|group)/[^"]*'

# korvane NAME URL DIR [ARGS...]: korvane-patch on DIR with the site's key and
# a settings folder of its own ($BENCH/config/NAME, kept between calls of
# the same NAME); sets the timed_status figures, SENT, META and REQUESTS.
korvane() {
  local name=$1 url=$2 dir=$3 mark
  shift 3
  mkdir -p "$BENCH/config/$name"
  mark=$(access_lines)
  timed_status "$LOGS/$name.log" env XDG_CONFIG_HOME="$BENCH/config/$name" "$KORVANE_PATCH" "$@" \
    --manifest-url "$url" --ca-file "$CA" --public-key "$KEYS/manifest-key.pub.pem" "$dir"
  SENT=$(bytes_sent_since "$mark") META=$(bytes_sent_since "$mark" "$METADATA_URIS") REQUESTS=$(requests_since "$mark")
}
# fresh_game: GAME as release 1 installed, with no settings. A folder left
# by the run before is brought back by rsync (what a run changed has another
# size or time), which takes a few seconds where copying and removing the
# whole client takes twenty.
fresh_game() {
  rm -rf "$BENCH/config"
  if [ -d "$GAME/system" ]; then
    rsync -a --delete "$R1/" "$GAME/"
  else
    rm -rf "$GAME" && cp -a "$R1" "$GAME"
  fi
  sync
}
# same_files PATTERN DIR: whether DIR holds release 2's files that differ
# from release 1 (those of a tool's output, or of a game folder).
same_files() {
  local path
  while read -r _ path; do
    cmp -s "$2/$path" "$(PDATA "$1")/$path" || { echo "pattern $1: $2/$path is not release 2's" >&2; return 1; }
  done < <(changed_files "$1")
}
line_of() { printf "  %-24s %8.3f s  cpu %6.2f s  peak RSS %6.1f MiB  sent %11s bytes in %6d requests%s\n" "$@"; }
tool_line() { printf "  %-24s %8.3f s  %37s sent %11s bytes in %6d requests%s\n" "$1" "$2" "" "$3" "$4" "$5"; }

# ---- patterns ---------------------------------------------------------------------------

declare -A K_SENT K_META K_REQ K_WALL K_WHOLE K_RSS RSYNC ZSYNC ZSYNC_REQ ZSYNC_WALL ZCK ZCK_REQ ZCK_WALL ZCK_DELTA \
  CAS CAS_REQ CAS_WALL
if want patterns; then
  for p in $PATTERNS; do
    echo
    echo "== pattern $p: ${PATTERN_NAME[$p]}"
    # rsync: release 2's tree onto a copy of release 1's (hard links; rsync
    # writes each file it changes anew and renames it), files compared by
    # content (--checksum), not by the time they were written.
    rm -rf "$OUT" && mkdir -p "$OUT" && cp -al "$R1" "$OUT/rsync"
    timed "$LOGS/rsync-p$p.log" rsync -a --checksum --no-W --stats --delete "$(PDATA $p)/" "$OUT/rsync/"
    RSYNC[$p]=$(sed -n 's/^Literal data: \([0-9,]*\) bytes.*/\1/p' "$LOGS/rsync-p$p.log" | tr -d ,)
    same_files "$p" "$OUT/rsync"
    printf '  %-22s %8.3f s  literal data %s bytes, matched %s\n' "rsync --no-W" "$WALL" "${RSYNC[$p]}" \
      "$(sed -n 's/^Matched data: \([0-9,]*\) bytes.*/\1/p' "$LOGS/rsync-p$p.log" | tr -d ,)"
    rm -rf "$OUT/rsync"

    D_WALL=() W_WALL=() D_RSS=()
    for run in $(seq 1 "$RUNS"); do
      fresh_game
      korvane "p$p-delta-$run" "$BASE/sites/p$p/manifest.json" "$GAME" --full
      [ "$STATUS" = 0 ] || { tail -n 3 "$LOGS/p$p-delta-$run.log" >&2; exit 1; }
      same_files "$p" "$GAME"
      D_WALL+=("$WALL") D_RSS+=("$RSS_KIB")
      K_SENT[$p]=$SENT K_META[$p]=$META K_REQ[$p]=$REQUESTS
      line_of "korvane-patch run $run" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$SENT" "$REQUESTS" \
        " (metadata $META)"
      fresh_game
      korvane "p$p-whole-$run" "$BASE/sites/p$p/manifest.json" "$GAME" --full --whole-files
      [ "$STATUS" = 0 ] || { tail -n 3 "$LOGS/p$p-whole-$run.log" >&2; exit 1; }
      same_files "$p" "$GAME"
      W_WALL+=("$WALL")
      line_of "  --whole-files" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$SENT" "$REQUESTS" ""
    done
    K_WALL[$p]=$(best "${D_WALL[@]}") K_WHOLE[$p]=$(best "${W_WALL[@]}")
    K_RSS[$p]=$(printf '%s\n' "${D_RSS[@]}" | sort -n | tail -n1)
    grep -h "patch complete" "$LOGS/p$p-delta-$RUNS.log" | sed 's/^.*launcher::patch: /  korvane-patch: /' || true

    if tool zsync; then
      rm -rf "$OUT" && mkdir -p "$OUT/zsync"
      mark=$(access_lines)
      t0=$(date +%s%N)
      while read -r what path; do
        mkdir -p "$(dirname "$OUT/zsync/$path")"
        seed=()
        [ "$what" = changed ] && seed=(-i "$R1/$path")
        (cd "$(dirname "$OUT/zsync/$path")" &&
          zsync -q "${seed[@]}" -o "$OUT/zsync/$path" "$HBASE/tools/zsync/p$p/$path.zsync") >>"$LOGS/zsync-p$p.log" 2>&1
      done < <(changed_files "$p")
      ZSYNC_WALL[$p]=$(calc '%.3f' "($(date +%s%N) - $t0) / 1e9")
      same_files "$p" "$OUT/zsync"
      ZSYNC[$p]=$(bytes_sent_since "$mark") ZSYNC_REQ[$p]=$(requests_since "$mark")
      tool_line "zsync" "${ZSYNC_WALL[$p]}" "${ZSYNC[$p]}" "${ZSYNC_REQ[$p]}" " (HTTP/1.1, a connection a file)"
    fi
    if tool zchunk; then
      rm -rf "$OUT" && mkdir -p "$OUT/zchunk"
      mark=$(access_lines)
      t0=$(date +%s%N)
      while read -r what path; do
        mkdir -p "$(dirname "$OUT/zchunk/$path")"
        source_zck=()
        [ "$what" = changed ] && source_zck=(-s "$TOOLDIR/zchunk/r1/$path.zck")
        (cd "$(dirname "$OUT/zchunk/$path")" &&
          zckdl -q "${source_zck[@]}" "$HBASE/tools/zchunk/p$p/$path.zck") >>"$LOGS/zchunk-p$p.log" 2>&1
      done < <(changed_files "$p")
      ZCK_WALL[$p]=$(calc '%.3f' "($(date +%s%N) - $t0) / 1e9")
      while read -r _ path; do
        cmp -s "$OUT/zchunk/$path.zck" "$TOOLDIR/zchunk/p$p/$path.zck" ||
          { echo "pattern $p: zckdl's $path.zck is not the published one" >&2; exit 1; }
      done < <(changed_files "$p")
      ZCK[$p]=$(bytes_sent_since "$mark") ZCK_REQ[$p]=$(requests_since "$mark")
      # zchunk's own estimate, for the changed files (the added ones it
      # fetches whole): what it would download.
      ZCK_DELTA[$p]=$(while read -r what path; do
          if [ "$what" = changed ]; then
            zck_delta_size "$TOOLDIR/zchunk/r1/$path.zck" "$TOOLDIR/zchunk/p$p/$path.zck" |
              sed -n 's/^Would download \([0-9]*\) of.*/\1/p'
          else
            size_of "$TOOLDIR/zchunk/p$p/$path.zck"
          fi
        done < <(changed_files "$p") | awk '{ s += $1 } END { printf "%.0f", s }')
      tool_line "zchunk (zckdl)" "${ZCK_WALL[$p]}" "${ZCK[$p]}" "${ZCK_REQ[$p]}" \
        " (zck_delta_size: ${ZCK_DELTA[$p]} bytes)"
    fi
    if tool casync; then
      rm -rf "$OUT" && mkdir -p "$OUT"
      mark=$(access_lines)
      mkdir -p "$OUT/casync/data"
      if [ "$p" = 4 ]; then
        timed "$LOGS/casync-p$p.log" casync extract --store="$HBASE/tools/casync/store" --seed="$R1/data/assets" \
          --without=privileged "$HBASE/tools/casync/p4.caidx" "$OUT/casync/data/assets"
      else
        timed "$LOGS/casync-p$p.log" casync extract --store="$HBASE/tools/casync/store" --seed="$R1/data/world.pak" \
          "$HBASE/tools/casync/p$p.caibx" "$OUT/casync/data/world.pak"
      fi
      same_files "$p" "$OUT/casync"
      CAS[$p]=$(bytes_sent_since "$mark") CAS_REQ[$p]=$(requests_since "$mark") CAS_WALL[$p]=$WALL
      line_of "casync" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "${CAS[$p]}" "${CAS_REQ[$p]}" ""
    fi
    rm -rf "$OUT"
  done
fi

# ---- first install ---------------------------------------------------------------------
if want first; then
  echo
  echo "== first install of release 1 ($CLIENT_BYTES bytes, $CLIENT_FILES files) into an empty folder"
  F_WALL=() FW_WALL=() F_RSS=()
  for run in $(seq 1 "$RUNS"); do
    for mode in delta whole; do
      rm -rf "$GAME" "$BENCH/config" && mkdir -p "$GAME" && sync
      extra=()
      [ "$mode" = whole ] && extra=(--whole-files)
      korvane "first-$mode-$run" "$BASE/sites/r1/manifest.json" "$GAME" --full "${extra[@]}"
      [ "$STATUS" = 0 ] || { tail -n 3 "$LOGS/first-$mode-$run.log" >&2; exit 1; }
      cmp -s "$GAME/data/world.pak" "$R1/data/world.pak" && [ "$(tree_bytes "$GAME")" -ge "$CLIENT_BYTES" ] ||
        { echo "first install ($mode): not release 1" >&2; exit 1; }
      if [ "$mode" = delta ]; then
        F_WALL+=("$WALL") F_RSS+=("$RSS_KIB") F_SENT=$SENT F_REQ=$REQUESTS F_META=$META
        line_of "korvane-patch run $run" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$SENT" "$REQUESTS" ""
      else
        FW_WALL+=("$WALL") FW_SENT=$SENT FW_REQ=$REQUESTS
        line_of "  --whole-files" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$SENT" "$REQUESTS" ""
      fi
    done
  done
  rm -rf "$GAME"
  if [ ! -f "$DATA/tar-zstd19-T$JOBS.size" ]; then
    echo "  tar | zstd -19 -T$JOBS of release 1 (once; slow)"
    tar -C "$R1" -cf - . | on_jobs zstd -19 -T"$JOBS" -q -c | wc -c >"$DATA/tar-zstd19-T$JOBS.size"
  fi
  TAR_ZSTD=$(cat "$DATA/tar-zstd19-T$JOBS.size")
  echo "  tar | zstd -19 -T$JOBS: $TAR_ZSTD bytes"
fi

# ---- check ---------------------------------------------------------------------------------
C_NAMES=()
declare -A C_LABEL C_SENT C_REQ C_WALL C_RSS C_STATUS C_FIRST
if want check; then
  echo
  echo "== \"Check\" of an installed, current client (korvane-patch without --full)"
  cases=("real")
  read -r -a extra_cases <<<"$CHECK_CASES"
  cases+=("${extra_cases[@]}")
  for c in "${cases[@]}"; do
    if [ "$c" = real ]; then
      site_url=$BASE/sites/r1/manifest.json
      # Hard links: a check of system/ reads them, and would replace, not
      # rewrite, a file it found to differ.
      rm -rf "$BENCH/check-game" && cp -al "$R1" "$BENCH/check-game"
      dir=$BENCH/check-game
      C_LABEL[$c]="$(calc '%.1f' "$CLIENT_BYTES / 2^30") GiB, $CLIENT_FILES files (real)"
    else
      gib=${c%%:*} files=${c##*:}
      "$BIN/bench/synthetic_site" --sign "$KEYS/manifest-key.pem" --chunks-from "$R1/data/world.pak" \
        "$SITES/r1" "$gib" "$files" 7 "$SYNTHETIC/site-$gib-$files" "$SYNTHETIC/game-$gib-$files" \
        >"$LOGS/synthetic-$gib-$files.log"
      sed 's/^/  /' "$LOGS/synthetic-$gib-$files.log"
      site_url=$BASE/synthetic/site-$gib-$files/manifest.json
      dir=$SYNTHETIC/game-$gib-$files
      C_LABEL[$c]="$gib GiB, $files small files (synthetic)"
    fi
    C_NAMES+=("$c")
    rm -rf "$BENCH/config/check-$c"
    korvane "check-$c" "$site_url" "$dir"
    C_FIRST[$c]=$SENT
    printf '  %-40s first check: %s bytes, status %s\n' "${C_LABEL[$c]}" "$SENT" "$STATUS"
    walls=() rss=()
    for run in $(seq 1 "$RUNS"); do
      korvane "check-$c" "$site_url" "$dir"
      walls+=("$WALL") rss+=("$RSS_KIB")
      C_SENT[$c]=$SENT C_REQ[$c]=$REQUESTS C_STATUS[$c]=$STATUS
      [ "$STATUS" = 0 ] || C_STATUS[$c]="refused: $(tail -n 1 "$LOGS/check-$c.log")"
      printf '    run %d: %7.3f s  cpu %5.2f s  peak RSS %6.1f MiB  sent %s bytes in %d requests%s\n' "$run" "$WALL" \
        "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$SENT" "$REQUESTS" \
        "$([ "$STATUS" = 0 ] || echo "  ${C_STATUS[$c]}")"
    done
    C_WALL[$c]=$(best "${walls[@]}")
    C_RSS[$c]=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n1)
    [ "$c" = real ] || rm -rf "$SYNTHETIC/site-$gib-$files" "$SYNTHETIC/game-$gib-$files"
  done
  rm -rf "$BENCH/check-game"
fi

# ---- line ------------------------------------------------------------------------------------
declare -A L_DELTA L_WHOLE
if want line; then
  echo
  echo "== each pattern's update through a line of $LINE_RATE bytes a second (bench/delay_relay --rate)"
  line_start "$BIN/bench/delay_relay" "$PORT" "$LINE_RATE" "$BENCH/relay.out"
  LBASE=https://127.0.0.1:$LINE_PORT/client
  for p in $PATTERNS; do
    LD=() LW=()
    for run in $(seq 1 "$RUNS"); do
      for mode in delta whole; do
        fresh_game
        extra=()
        [ "$mode" = whole ] && extra=(--whole-files)
        korvane "line-p$p-$mode-$run" "$LBASE/sites/p$p/manifest.json" "$GAME" --full "${extra[@]}"
        [ "$STATUS" = 0 ] || { tail -n 3 "$LOGS/line-p$p-$mode-$run.log" >&2; exit 1; }
        same_files "$p" "$GAME"
        line_of "pattern $p, $mode, run $run" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$SENT" "$REQUESTS" \
          " ($(calc '%.1f' "$SENT / $WALL / 1e6") MB/s over the run)"
        if [ "$mode" = delta ]; then LD+=("$WALL"); else LW+=("$WALL"); fi
      done
    done
    L_DELTA[$p]=$(best "${LD[@]}") L_WHOLE[$p]=$(best "${LW[@]}")
  done
  line_stop
  rm -rf "$GAME"
fi

# ---- summary -----------------------------------------------------------------------------------

echo
echo "== load at the end: $(uptime)"
echo "================ delta updates side by side (bytes the server sent; MB = 10^6 bytes) ================"
echo "client: $CLIENT_FILES files, $(calc '%.2f' "$CLIENT_BYTES / 2^30") GiB; pack $PACK_SIZE; $("$KORVANE_PATCH" --version)" \
  "(tree $(git describe --always --dirty 2>/dev/null || echo unknown)), $(date -u +%Y-%m-%d)"
if want patterns; then
  echo
  echo "update pattern                                           rsync literal | korvane ÷ rsync (metadata + data MB) |  zsync | zchunk | casync"
  for p in $PATTERNS; do
    printf '%d. %-53s %9s MB | %5s (%7s + %7s)            | %6s | %6s | %6s\n' "$p" "${PATTERN_NAME[$p]}" \
      "$(mb "${RSYNC[$p]}")" "$(ratio "${K_SENT[$p]}" "${RSYNC[$p]}")" "$(mb "${K_META[$p]}")" \
      "$(mb "$((K_SENT[$p] - K_META[$p]))")" "$(ratio "${ZSYNC[$p]:-}" "${RSYNC[$p]}")" \
      "$(ratio "${ZCK[$p]:-}" "${RSYNC[$p]}")" "$(ratio "${CAS[$p]:-}" "${RSYNC[$p]}")"
  done
  echo "  (zsync, zchunk, casync also as ÷ rsync literal; their requests: zsync ${ZSYNC_REQ[*]:-}, zchunk ${ZCK_REQ[*]:-}," \
    "casync ${CAS_REQ[*]:-}; korvane-patch ${K_REQ[*]:-})"
  echo
  echo "update time, local server (best of $RUNS)        korvane delta | --whole-files | delta ÷ whole | peak RSS"
  for p in $PATTERNS; do
    printf '  pattern %d                                      %9.3f s  | %9.3f s   | %5s         | %5.1f MiB\n' "$p" \
      "${K_WALL[$p]}" "${K_WHOLE[$p]}" "$(calc '%.2f' "${K_WALL[$p]} / ${K_WHOLE[$p]}")" \
      "$(calc '%.1f' "${K_RSS[$p]} / 1024")"
  done
fi
if want line; then
  echo
  echo "update time through a $(calc '%.0f' "$LINE_RATE / 1e6") MB/s line (best of $RUNS)    korvane delta | --whole-files | delta ÷ whole"
  for p in $PATTERNS; do
    printf '  pattern %d                                      %9.3f s  | %9.3f s   | %5s\n' "$p" "${L_DELTA[$p]}" \
      "${L_WHOLE[$p]}" "$(calc '%.2f' "${L_DELTA[$p]} / ${L_WHOLE[$p]}")"
  done
fi
if want first; then
  echo
  F_BEST=$(best "${F_WALL[@]}") FW_BEST=$(best "${FW_WALL[@]}")
  printf 'first install of %.2f GiB: %s bytes, %s × tar | zstd -19 (%s bytes); %s requests, %.0f per GiB\n' \
    "$(calc '%.4f' "$CLIENT_BYTES / 2^30")" "$F_SENT" "$(calc '%.3f' "$F_SENT / $TAR_ZSTD")" "$TAR_ZSTD" "$F_REQ" \
    "$(calc '%.1f' "$F_REQ / ($CLIENT_BYTES / 2^30)")"
  printf '                          --whole-files: %s bytes, %s requests (%.0f per GiB)\n' "$FW_SENT" "$FW_REQ" \
    "$(calc '%.1f' "$FW_REQ / ($CLIENT_BYTES / 2^30)")"
  printf '                          time %.3f s against --whole-files %.3f s: %s ×; peak RSS %.1f MiB\n' "$F_BEST" \
    "$FW_BEST" "$(calc '%.2f' "$F_BEST / $FW_BEST")" "$(calc '%.1f' "$(printf '%s\n' "${F_RSS[@]}" | sort -n | tail -n1) / 1024")"
fi
if want check; then
  echo
  echo "\"Check\" of an installed client                      metadata fetched | requests | time (÷ real) | peak RSS"
  for c in "${C_NAMES[@]}"; do
    printf '  %-48s %10s bytes | %8d | %7.3f s (%5s) | %6.1f MiB%s\n' "${C_LABEL[$c]}" "${C_SENT[$c]}" "${C_REQ[$c]}" \
      "${C_WALL[$c]}" "$(calc '%.1f' "${C_WALL[$c]} / ${C_WALL[real]}")" "$(calc '%.1f' "${C_RSS[$c]} / 1024")" \
      "$([ "${C_STATUS[$c]}" = 0 ] || echo "  ${C_STATUS[$c]}")"
  done
  echo "  synthetic: the system/ files are real (those of the client above); every other file is a sparse file of its"
  echo "  size in the game folder, and its entry (digest, chunks) is made up to the publisher's form by bench/synthetic_site"
fi
echo "logs: $LOGS"
