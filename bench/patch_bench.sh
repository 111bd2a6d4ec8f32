#!/usr/bin/env bash
# Figures for the patch engine, measured with the release build of
# korvane-patch against a local nginx (HTTPS, HTTP/2, 127.0.0.1). It prints
# figures and the goals beside them; it passes or fails nothing.
#
#   1. Download: one 1 GiB file of random bytes into an empty game folder
#      with `korvane-patch --full`, and the same file with
#      `curl --http2 -o FILE` to the same disk, round robin; throughput of
#      each, and korvane's time against curl followed by `sync -d` of the
#      file (goal: at most 0.75), since korvane-patch has the file on disk
#      before it installs it. The ratio korvane/curl is shown for reference,
#      and the disk's own time for the same bytes (dd with conv=fdatasync),
#      which bounds any download that ends with its file on disk.
#   2. Peak resident memory of korvane-patch during that download, from GNU
#      time (goal: under 32 MiB).
#   3. Full check of an up-to-date client of 2,000 files, about 2 GiB, warm
#      in the page cache: the time of `korvane-patch --full` against the time
#      hashing alone needs on one core at the in-memory SHA-256 speed
#      `openssl speed` reports (goal: ratio at most 0.65, hashing on every
#      core). For reference: the same speed by wall clock under the run's
#      load (`openssl speed -elapsed`), and `openssl dgst -sha256` over the
#      same files.
#   4. One warm 1 GiB file (beside the tiny system/vexa.exe every published
#      client needs) hashed by the whole `korvane-manifest` process:
#      efficiency = (1 GiB / that in-memory speed) / its time (goal: at
#      least 0.85), beside `openssl dgst -sha256` on the same file.
#
#   5. Many files at once: a first install of 40 files of 8 MiB from the
#      local nginx, its time and peak resident memory (the transfers in
#      flight hold a bounded amount of buffers, whatever their number).
#
#   6. Latency: a first install of 1,000 and of 5,000 files of 16 KiB
#      through bench/delay_relay.cpp, which delays every chunk by 25 ms each
#      way in front of nginx, against `curl --parallel --parallel-max 32`
#      over HTTP/2 through the same relay (goal: at most 0.5 times curl,
#      keeping as many requests in flight as nginx allows on a connection,
#      128). Beside them, for reference: `curl --parallel-max 128`, the
#      number of connections and the most requests korvane-patch had in
#      flight (sent, and waiting for a stream), from its debug log and
#      nginx's access log. With the section "windows" (not run by default), also
#      korvane-patch.exe from build/windows under Wine: Schannel there speaks
#      HTTP/1.1 only, so its pool of connections is what hides the latency;
#      beside it `curl --http1.1 --parallel-max 6`, as many connections as
#      the pool has. The server then has an RSA certificate, as Wine's
#      Schannel now and then rejects a good ECDSA one.
#
# Every time counts the fastest of RUNS runs (default 3); each run is listed.
# Times are wall-clock; CPU times (user + system) are shown beside them,
# since other work shares the machine. Load averages are printed at the start
# and the end: compare figures only within one run.
#
#   bench/patch_bench.sh            RUNS=5 bench/patch_bench.sh
#   SECTIONS="latency windows" LATENCY_SETS=1000 bench/patch_bench.sh
#   KORVANE_PATCH=/path/to/an/older/korvane-patch SECTIONS=latency bench/patch_bench.sh
#
# Everything lives under build/bench/: the data sets (about 3 GiB of client
# files and a 2 GiB game folder) are made once and reused; the downloads
# (up to 2 GiB) are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

RUNS=${RUNS:-3}
# Sections to run, any of: download check one wide latency windows flaky.
SECTIONS=${SECTIONS:-download check one wide latency}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }
read -r -a LATENCY_SETS <<<"${LATENCY_SETS:-1000 5000}"
DL_BYTES=$((1024 * 1024 * 1024))
CHECK_FILES=2000

echo "== building korvane-manifest and korvane-patch (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target korvane-manifest korvane-patch delay_relay >/dev/null
BIN=$PWD/build/release
# The program measured: this tree's release build, or another one given.
KORVANE_PATCH=${KORVANE_PATCH:-$BIN/korvane-patch}
BENCH=$PWD/build/bench
WWW=$BENCH/www
GAME=$BENCH/game-check
OUT=$BENCH/out
LOGS=$BENCH/logs
mkdir -p "$BENCH" "$LOGS"
rm -rf "$OUT"

source scripts/lib/nginx.sh
cleanup() {
  nginx_stop
  rm -rf "$OUT"
}
trap cleanup EXIT

LOAD_START=$(uptime)

# ---- helpers -----------------------------------------------------------------

source scripts/lib/bench.sh # calc, best, median, timed, need_space, write_game_program

# in_flight LOG: what korvane-patch's debug log says of its batch: "at most
# N in flight, M of them sent".
in_flight() { grep -o 'at most [0-9]* in flight, [0-9]* of them sent' "$1" | tail -n1 || true; }

# The requests nginx logged since line FROM of its access log: "R requests
# on C connections".
ACCESS_LOG=$BENCH/nginx/access.log
access_lines() { wc -l <"$ACCESS_LOG"; }
connections_since() {
  tail -n +"$(($1 + 1))" "$ACCESS_LOG" | grep -o '"connection":[0-9]*' | sort | uniq -c |
    awk '{ r += $1; c++ } END { printf "%d requests on %d connections", r, c }'
}

# publish DIR: writes DIR/manifest.json for the files below DIR.
publish() {
  rm -f "$1/manifest.json"
  "$BIN/korvane-manifest" --version bench "$1" >"$BENCH/manifest.tmp"
  mv "$BENCH/manifest.tmp" "$1/manifest.json"
}

# `openssl speed` prints "The 'numbers' are in 1000s of bytes per second
# processed." and ends with a line like "sha256   1538484.46k": that figure
# times 1000 is bytes per second, by user CPU time (without -elapsed).
# With -elapsed it divides by wall-clock time instead, which on a busy
# machine shows what the same load leaves of that speed.
speed_bps() {
  openssl speed "$@" -bytes 1048576 -seconds 3 -evp sha256 2>/dev/null | tail -n 1 |
    awk '{ v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 }'
}

# ---- data sets, made once --------------------------------------------------------

# The download client: the game program and one 1 GiB file of random bytes.
DL=$WWW/download
if [ "$(cat "$BENCH/download.ready" 2>/dev/null)" != "$DL_BYTES" ]; then
  echo "== making the download client ($DL_BYTES bytes of random data) in $DL"
  need_space 5
  rm -rf "$DL" "$BENCH/download.ready"
  write_game_program "$DL"
  mkdir -p "$DL/data"
  head -c "$DL_BYTES" /dev/urandom >"$DL/data/big.pak"
  publish "$DL"
  echo "$DL_BYTES" >"$BENCH/download.ready"
fi

# The check client: 2,000 files, about 2 GiB. Four 256 MiB archives, 28 of
# 16 MiB, 367 between 512 KiB and 2.5 MiB and 1,600 small ones up to 32 KiB,
# spread over folders of 100; sizes come from a fixed seed. The game folder
# is a copy of it, so a check finds every file current.
CHK=$WWW/check
if [ "$(cat "$BENCH/check.ready" 2>/dev/null)" != "$CHECK_FILES" ]; then
  echo "== making the check client ($CHECK_FILES files, about 2 GiB) in $CHK and its copy $GAME"
  need_space 9
  rm -rf "$CHK" "$GAME" "$BENCH/check.ready"
  write_game_program "$CHK"
  awk -v n="$CHECK_FILES" 'BEGIN {
      srand(20240611); MiB = 1048576
      for (i = 0; i < 4; i++)   printf "%d data/archives/a%02d.pak\n", 256 * MiB, i
      for (i = 0; i < 28; i++)  printf "%d data/packs/p%02d.pak\n", 16 * MiB, i
      for (i = 0; i < 367; i++) printf "%d data/textures/t%d/tex%03d.dds\n", int(MiB / 2 + rand() * 2 * MiB), int(i / 100), i
      for (i = 0; i < n - 400; i++) printf "%d data/maps/m%02d/cell%04d.dat\n", 1 + int(rand() * 32768), int(i / 100), i
    }' >"$BENCH/check.list"
  awk '{ sub(/\/[^\/]*$/, "", $2); print $2 }' "$BENCH/check.list" | sort -u | (cd "$CHK" && xargs mkdir -p)
  while read -r size path; do
    head -c "$size" /dev/urandom >"$CHK/$path"
  done <"$BENCH/check.list"
  publish "$CHK"
  cp -a "$CHK" "$GAME"
  rm "$GAME/manifest.json"
  echo "$CHECK_FILES" >"$BENCH/check.ready"
fi

# ---- server ---------------------------------------------------------------------------

CA_DIR=$BENCH/ca
if want windows; then
  CA_DIR=$BENCH/ca-rsa
  make_ca "$CA_DIR" "korvane benchmark CA (RSA)" rsa
else
  make_ca "$CA_DIR" "korvane benchmark CA"
fi
CA=$CA_DIR/ca.pem
nginx_start "$WWW" "$BENCH/nginx" "$CA_DIR"
BASE=https://127.0.0.1:$PORT/client
echo "== nginx on $BASE/ ($(/usr/sbin/nginx -v 2>&1 | sed 's/.*: //'), $(curl --version | head -n1 | cut -d' ' -f1-2))"
echo "== load: $LOAD_START"

# ---- 1 and 2: download ----------------------------------------------------------
if want download; then

echo
echo "== download of one 1 GiB file, $RUNS rounds (korvane, curl, curl + sync -d), output in $OUT"
mkdir -p "$OUT"
# Warm the server's side: nginx reads the file from the page cache in every run.
cat "$DL/data/big.pak" >/dev/null
K_WALL=() C_WALL=() S_WALL=() DD_WALL=() K_RSS=() K_CPU=() C_CPU=()
rate() { calc '%.3f GB/s  %5.0f MB/s' "$DL_BYTES / $1 / 1e9, $DL_BYTES / $1 / 1e6"; }
for run in $(seq 1 "$RUNS"); do
  # Each run starts with the dirty pages of the previous one on disk, so it
  # does not pay for their write-back.
  rm -rf "$OUT/game" "$OUT/curl.pak" && sync
  mkdir "$OUT/game"
  timed "$LOGS/download-korvane-$run.log" \
    "$KORVANE_PATCH" --full --manifest-url "$BASE/download/manifest.json" --ca-file "$CA" "$OUT/game"
  cmp -s "$OUT/game/data/big.pak" "$DL/data/big.pak" || { echo "korvane-patch: wrong content" >&2; exit 1; }
  K_WALL+=("$WALL") K_RSS+=("$RSS_KIB") K_CPU+=("$CPU")
  printf '  korvane-patch   run %d: %7.3f s  %s  cpu %5.2f s  peak RSS %5.1f MiB\n' \
    "$run" "$WALL" "$(rate "$WALL")" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")"

  rm -rf "$OUT/game" && sync
  timed "$LOGS/download-curl-$run.log" \
    curl -sS --http2 --cacert "$CA" -o "$OUT/curl.pak" "$BASE/download/data/big.pak"
  [ "$(stat -c %s "$OUT/curl.pak")" = "$DL_BYTES" ] || { echo "curl: wrong size" >&2; exit 1; }
  C_WALL+=("$WALL") C_CPU+=("$CPU")
  printf '  curl            run %d: %7.3f s  %s  cpu %5.2f s\n' "$run" "$WALL" "$(rate "$WALL")" "$CPU"

  rm -f "$OUT/curl.pak" && sync
  timed "$LOGS/download-curl-sync-$run.log" sh -c \
    'curl -sS --http2 --cacert "$1" -o "$2" "$3" && sync -d "$2"' sh "$CA" "$OUT/curl.pak" "$BASE/download/data/big.pak"
  S_WALL+=("$WALL")
  printf '  curl + sync -d  run %d: %7.3f s  %s\n' "$run" "$WALL" "$(rate "$WALL")"

  # The disk alone: the same bytes from the page cache to a file on disk.
  # This machine's disk speed may swing from one minute to the next, and a
  # download that ends with its file on disk cannot beat it.
  rm -f "$OUT/curl.pak" && sync
  timed "$LOGS/download-dd-$run.log" dd if="$DL/data/big.pak" of="$OUT/dd.pak" bs=1M conv=fdatasync
  rm -f "$OUT/dd.pak"
  DD_WALL+=("$WALL")
  printf '  disk alone (dd) run %d: %7.3f s  %s\n' "$run" "$WALL" "$(rate "$WALL")"
done
rm -rf "$OUT"
K_BEST=$(best "${K_WALL[@]}") C_BEST=$(best "${C_WALL[@]}") S_BEST=$(best "${S_WALL[@]}") DD_BEST=$(best "${DD_WALL[@]}")
K_RSS_MAX=$(printf '%s\n' "${K_RSS[@]}" | sort -n | tail -n1)
fi

# ---- 3: full check of a current client ------------------------------------------
if want check; then

echo
echo "== full check of a current client: $CHECK_FILES files in $GAME"
CHECK_BYTES=$(awk '{ s += $1 } END { printf "%d", s }' "$BENCH/check.list")
CHECK_BYTES=$((CHECK_BYTES + $(stat -c %s "$GAME/system/vexa.exe")))
echo "  warming the page cache ($(calc '%.2f' "$CHECK_BYTES / 2^30") GiB)"
find "$GAME" -type f -print0 | xargs -0 cat >/dev/null

SHA_BPS=$(speed_bps)
SHA_BPS_WALL=$(speed_bps -elapsed)
HASH_TIME=$(calc '%.3f' "$CHECK_BYTES / $SHA_BPS")
HASH_TIME_WALL=$(calc '%.3f' "$CHECK_BYTES / $SHA_BPS_WALL")
echo "  openssl speed: $(calc '%.3f' "$SHA_BPS / 1e9") GB/s in memory by CPU time," \
  "$(calc '%.3f' "$SHA_BPS_WALL / 1e9") GB/s by wall clock (-elapsed)"
echo "  hash alone: $CHECK_BYTES bytes at those speeds = $HASH_TIME s, $HASH_TIME_WALL s"

V_WALL=() V_CPU=() D_WALL=() D_CPU=()
for run in $(seq 1 "$RUNS"); do
  timed "$LOGS/check-korvane-$run.log" \
    "$KORVANE_PATCH" --full --manifest-url "$BASE/check/manifest.json" --ca-file "$CA" "$GAME"
  grep -q "$CHECK_FILES files checked, 0 downloaded" "$LOGS/check-korvane-$run.log" || {
    echo "korvane-patch downloaded files: the game folder was not current (see $LOGS/check-korvane-$run.log)" >&2
    exit 1
  }
  V_WALL+=("$WALL") V_CPU+=("$CPU")
  printf '  korvane-patch        run %d: %7.3f s  cpu %5.2f s  peak RSS %5.1f MiB\n' \
    "$run" "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")"
  timed "$LOGS/check-dgst-$run.log" sh -c \
    'find "$1" -type f -print0 | xargs -0 openssl dgst -sha256' sh "$GAME"
  D_WALL+=("$WALL") D_CPU+=("$CPU")
  printf '  openssl dgst -sha256 run %d: %7.3f s  cpu %5.2f s\n' "$run" "$WALL" "$CPU"
done
V_BEST=$(best "${V_WALL[@]}") D_BEST=$(best "${D_WALL[@]}")
V_CPU_BEST=$(best "${V_CPU[@]}")
fi

# ---- 4: one warm 1 GiB file ------------------------------------------------------
if want one; then

echo
echo "== hashing one warm 1 GiB file: korvane-manifest and openssl dgst -sha256"
ONE=$BENCH/hash-one
mkdir -p "$ONE"
write_game_program "$ONE" # korvane-manifest refuses a client without it
ln -f "$DL/data/big.pak" "$ONE/big.pak" 2>/dev/null || cp "$DL/data/big.pak" "$ONE/big.pak"
cat "$ONE/big.pak" >/dev/null
[ -n "${SHA_BPS:-}" ] || SHA_BPS=$(speed_bps)
ONE_TIME=$(calc '%.3f' "$DL_BYTES / $SHA_BPS")
M_WALL=() O_WALL=()
for run in $(seq 1 "$RUNS"); do
  timed "$LOGS/one-manifest-$run.log" "$BIN/korvane-manifest" "$ONE"
  M_WALL+=("$WALL")
  printf '  korvane-manifest     run %d: %7.3f s  cpu %5.2f s\n' "$run" "$WALL" "$CPU"
  timed "$LOGS/one-dgst-$run.log" openssl dgst -sha256 "$ONE/big.pak"
  O_WALL+=("$WALL")
  printf '  openssl dgst -sha256 run %d: %7.3f s  cpu %5.2f s\n' "$run" "$WALL" "$CPU"
done
M_BEST=$(best "${M_WALL[@]}") O_BEST=$(best "${O_WALL[@]}")
fi

# ---- 5: many files at once ------------------------------------------------------------
WIDE_FILES=40
if want wide; then
WIDE=$WWW/wide
if [ "$(cat "$BENCH/wide.ready" 2>/dev/null)" != "$WIDE_FILES" ]; then
  echo "== making the wide client ($WIDE_FILES files of 8 MiB) in $WIDE"
  need_space 1
  rm -rf "$WIDE" && write_game_program "$WIDE" && mkdir -p "$WIDE/data"
  for i in $(seq 1 "$WIDE_FILES"); do head -c $((8 * 1024 * 1024)) /dev/urandom >"$WIDE/data/w$i.pak"; done
  publish "$WIDE"
  echo "$WIDE_FILES" >"$BENCH/wide.ready"
fi
echo
echo "== first install of $WIDE_FILES files of 8 MiB from the local server"
cat "$WIDE"/data/* >/dev/null
W_WALL=() W_RSS=()
for run in $(seq 1 "$RUNS"); do
  rm -rf "$OUT" && mkdir -p "$OUT/game" && sync
  SPDLOG_LEVEL=launcher::patch=debug timed "$LOGS/wide-korvane-$run.log" \
    "$KORVANE_PATCH" --full --manifest-url "$BASE/wide/manifest.json" --ca-file "$CA" "$OUT/game"
  W_WALL+=("$WALL") W_RSS+=("$RSS_KIB")
  printf '  korvane-patch   run %d: %7.3f s  cpu %5.2f s  peak RSS %5.1f MiB  (%s)\n' "$run" "$WALL" "$CPU" \
    "$(calc '%.1f' "$RSS_KIB / 1024")" "$(in_flight "$LOGS/wide-korvane-$run.log")"
done
rm -rf "$OUT"
W_BEST=$(best "${W_WALL[@]}")
W_RSS_MAX=$(printf '%s\n' "${W_RSS[@]}" | sort -n | tail -n1)
fi

# ---- 6: latency -------------------------------------------------------------------------

declare -A L_KORVANE L_CURL L_CURL128 L_SEEN L_WINE L_CURL11
if want windows; then
  WINBIN=$PWD/build/windows
  [ -f "$WINBIN/korvane-patch.exe" ] || { echo "no $WINBIN/korvane-patch.exe: run scripts/build-windows.sh" >&2; exit 1; }
  source scripts/lib/wine.sh
  wine_start "$PWD/build/wineprefix"
fi
if want latency; then
  RELAY_LOG=$BENCH/relay.out
  "$BIN/bench/delay_relay" "$PORT" 25 >"$RELAY_LOG" &
  RELAY_PID=$!
  trap 'kill $RELAY_PID 2>/dev/null; if want windows; then wineserver -k 2>/dev/null || true; fi; cleanup' EXIT
  for _ in $(seq 1 50); do [ -s "$RELAY_LOG" ] && break; sleep 0.05; done
  RELAYED=https://127.0.0.1:$(head -n1 "$RELAY_LOG")/client
  for n in "${LATENCY_SETS[@]}"; do
    echo
    echo "== first install of $n files of 16 KiB through a relay adding 25 ms each way ($RELAYED)"
    LAT=$WWW/latency-$n
    if [ "$(cat "$BENCH/latency-$n.ready" 2>/dev/null)" != "$n" ]; then
      rm -rf "$LAT" && write_game_program "$LAT" && mkdir -p "$LAT/data"
      for i in $(seq 1 "$n"); do head -c 16384 /dev/urandom >"$LAT/data/f$i.dat"; done
      publish "$LAT"
      echo "$n" >"$BENCH/latency-$n.ready"
    fi
    # The same files for curl, written to a folder like korvane-patch does.
    { for f in system/vexa.exe $(cd "$LAT" && ls data | sed 's|^|data/|'); do
        printf 'url = "%s/latency-%s/%s"\noutput = "%s/curl/%s"\n' "$RELAYED" "$n" "$f" "$OUT" "$f"
      done; } >"$BENCH/latency-$n.curl"
    KW=() CW=() WW=() C11=() C128=()
    for run in $(seq 1 "$RUNS"); do
      rm -rf "$OUT" && mkdir -p "$OUT/game" "$OUT/curl/data" "$OUT/curl/system"
      from=$(access_lines)
      SPDLOG_LEVEL=launcher::patch=debug timed "$LOGS/latency-$n-korvane-$run.log" \
        "$KORVANE_PATCH" --full --manifest-url "$RELAYED/latency-$n/manifest.json" --ca-file "$CA" "$OUT/game"
      KW+=("$WALL")
      printf '  korvane-patch               run %d: %7.3f s  cpu %5.2f s  peak RSS %5.1f MiB  %s, %s\n' "$run" \
        "$WALL" "$CPU" "$(calc '%.1f' "$RSS_KIB / 1024")" "$(in_flight "$LOGS/latency-$n-korvane-$run.log")" \
        "$(connections_since "$from")"
      L_SEEN[$n]="$(in_flight "$LOGS/latency-$n-korvane-$run.log"), $(connections_since "$from")"
      from=$(access_lines)
      timed "$LOGS/latency-$n-curl-$run.log" \
        curl -sS --http2 --cacert "$CA" --parallel --parallel-max 32 -K "$BENCH/latency-$n.curl"
      CW+=("$WALL")
      printf '  curl --parallel-max 32      run %d: %7.3f s  cpu %5.2f s  %s\n' "$run" "$WALL" "$CPU" \
        "$(connections_since "$from")"
      rm -rf "$OUT/curl" && mkdir -p "$OUT/curl/data" "$OUT/curl/system"
      from=$(access_lines)
      timed "$LOGS/latency-$n-curl128-$run.log" \
        curl -sS --http2 --cacert "$CA" --parallel --parallel-max 128 -K "$BENCH/latency-$n.curl"
      C128+=("$WALL")
      printf '  curl --parallel-max 128     run %d: %7.3f s  cpu %5.2f s  %s\n' "$run" "$WALL" "$CPU" \
        "$(connections_since "$from")"
      if want windows; then
        # Schannel does not match IP addresses in certificates: by name.
        # A failed run is shown and left out, so the other figures still come.
        if timed "$LOGS/latency-$n-wine-$run.log" \
          wine "$WINBIN/korvane-patch.exe" --full --manifest-url "${RELAYED/127.0.0.1/localhost}/latency-$n/manifest.json" \
          --ca-file "$(winepath -w "$CA")" "$(winepath -w "$OUT/game-wine")"; then
          WW+=("$WALL")
          printf '  korvane-patch.exe (Wine)    run %d: %7.3f s\n' "$run" "$WALL"
        else
          printf '  korvane-patch.exe (Wine)    run %d: failed (above)\n' "$run"
        fi
        rm -rf "$OUT/curl" && mkdir -p "$OUT/curl/data" "$OUT/curl/system"
        timed "$LOGS/latency-$n-curl11-$run.log" \
          curl -sS --http1.1 --cacert "$CA" --parallel --parallel-max 6 -K "$BENCH/latency-$n.curl"
        C11+=("$WALL")
        printf '  curl --http1.1 --parallel-max 6 run %d: %7.3f s  cpu %5.2f s\n' "$run" "$WALL" "$CPU"
      fi
    done
    rm -rf "$OUT"
    L_KORVANE[$n]=$(best "${KW[@]}") L_CURL[$n]=$(best "${CW[@]}") L_CURL128[$n]=$(best "${C128[@]}")
    if want windows; then
      L_WINE[$n]=none L_CURL11[$n]=$(best "${C11[@]}")
      [ "${#WW[@]}" -eq 0 ] || L_WINE[$n]=$(best "${WW[@]}")
    fi
  done
fi

# ---- 7: a line that drops ------------------------------------------------------------------

if want flaky; then
  FLAKY_PERCENT=${FLAKY_PERCENT:-2}
  n=1000
  LAT=$WWW/latency-$n
  if [ "$(cat "$BENCH/latency-$n.ready" 2>/dev/null)" != "$n" ]; then
    rm -rf "$LAT" && write_game_program "$LAT" && mkdir -p "$LAT/data"
    for i in $(seq 1 "$n"); do head -c 16384 /dev/urandom >"$LAT/data/f$i.dat"; done
    publish "$LAT"
    echo "$n" >"$BENCH/latency-$n.ready"
  fi
  start_relay() { # LOG [RESET_PERCENT]: the port of a new relay in front of nginx
    "$BIN/bench/delay_relay" "$PORT" 25 ${2:+"$2"} >"$1" &
    RELAY_PIDS+=("$!")
    for _ in $(seq 1 50); do [ -s "$1" ] && break; sleep 0.05; done
    head -n1 "$1"
  }
  RELAY_PIDS=()
  trap 'kill "${RELAY_PIDS[@]}" 2>/dev/null; cleanup' EXIT
  CLEAN=https://127.0.0.1:$(start_relay "$BENCH/relay-clean.out")/client
  FLAKY=https://127.0.0.1:$(start_relay "$BENCH/relay-flaky.out" "$FLAKY_PERCENT")/client
  echo
  # Over HTTP/2 a run needs one connection, so a small share of connections
  # cut is a cut now and then: FLAKY_PERCENT=30 cuts most runs, once or twice.
  echo "== first install of $n files of 16 KiB through the 25 ms relay, clean and cutting" \
    "$FLAKY_PERCENT % of the connections mid-body"
  FC=() FF=() F_FAILED=0
  for run in $(seq 1 "$RUNS"); do
    for line in clean flaky; do
      base=$CLEAN
      [ "$line" = flaky ] && base=$FLAKY
      rm -rf "$OUT" && mkdir -p "$OUT/game"
      if timed "$LOGS/flaky-$line-$run.log" \
        "$KORVANE_PATCH" --full --manifest-url "$base/latency-$n/manifest.json" --ca-file "$CA" "$OUT/game"; then
        [ "$line" = clean ] && FC+=("$WALL") || FF+=("$WALL")
        printf '  %-5s run %d: %7.3f s  cpu %5.2f s  %d retries\n' "$line" "$run" "$WALL" "$CPU" \
          "$(grep -c 'launcher::patch: retrying ' "$LOGS/flaky-$line-$run.log" || true)"
      else
        F_FAILED=$((F_FAILED + 1))
        printf '  %-5s run %d: failed: %s\n' "$line" "$run" "$(tail -n1 "$LOGS/flaky-$line-$run.log")"
      fi
    done
  done
  rm -rf "$OUT"
  kill "${RELAY_PIDS[@]}" 2>/dev/null || true
fi

LOAD_END=$(uptime)

# ---- summary ---------------------------------------------------------------------------

goal() { awk "BEGIN { exit !($1) }" && echo "goal met" || echo "goal NOT met"; }
echo
echo "================ patch engine benchmark (best of $RUNS; GB = 10^9 bytes, MB = 10^6) ================"
if want download; then
K_RATIO=$(calc '%.2f' "$C_BEST / $K_BEST")
printf 'download 1 GiB   korvane-patch  %7.3f s  %s   (median %.3f s)\n' "$K_BEST" "$(rate "$K_BEST")" "$(median "${K_WALL[@]}")"
printf '                 curl           %7.3f s  %s   (median %.3f s)\n' "$C_BEST" "$(rate "$C_BEST")" "$(median "${C_WALL[@]}")"
printf '                 curl + sync -d %7.3f s  %s   (median %.3f s)\n' "$S_BEST" "$(rate "$S_BEST")" "$(median "${S_WALL[@]}")"
# Both of ours end with the file on disk, so the fair reference is curl
# followed by a flush of what it wrote.
S_RATIO=$(calc '%.2f' "$K_BEST / $S_BEST")
printf '                 korvane time / (curl + sync -d) %s   (goal <= 0.75: %s)\n' "$S_RATIO" "$(goal "$S_RATIO <= 0.75")"
printf '                 korvane/curl throughput ratio %s   (reference)\n' "$K_RATIO"
printf '                 disk alone     %7.3f s  %s   (dd conv=fdatasync; median %.3f s, reference)\n' \
  "$DD_BEST" "$(rate "$DD_BEST")" "$(median "${DD_WALL[@]}")"
printf 'peak RSS         korvane-patch  %.1f MiB (largest of %d runs)   (goal < 32 MiB: %s)\n' \
  "$(calc '%.1f' "$K_RSS_MAX / 1024")" "$RUNS" "$(goal "$K_RSS_MAX < 32 * 1024")"
fi
if want check; then
V_RATIO=$(calc '%.2f' "$V_BEST / $HASH_TIME")
V_CPU_RATIO=$(calc '%.2f' "$V_CPU_BEST / $HASH_TIME")
D_RATIO=$(calc '%.2f' "$D_BEST / $HASH_TIME")
printf 'full check       %d files, %.2f GiB, warm cache\n' "$CHECK_FILES" "$(calc '%.4f' "$CHECK_BYTES / 2^30")"
printf '                 korvane-patch  %7.3f s   (cpu %.2f s)\n' "$V_BEST" "$V_CPU_BEST"
printf '                 hash alone     %7.3f s   (%s GB/s, openssl speed, by CPU time)\n' "$HASH_TIME" "$(calc '%.3f' "$SHA_BPS / 1e9")"
printf '                 ratio          %7s     (goal <= 0.65 hashing on every core: %s; by cpu time %s)\n' \
  "$V_RATIO" "$(goal "$V_RATIO <= 0.65")" "$V_CPU_RATIO"
printf '                 hash alone by wall clock at this load %.3f s: ratio %s (reference)\n' \
  "$HASH_TIME_WALL" "$(calc '%.2f' "$V_BEST / $HASH_TIME_WALL")"
printf '                 openssl dgst   %7.3f s   ratio %s (reference)\n' "$D_BEST" "$D_RATIO"
fi
if want one; then
M_EFF=$(calc '%.2f' "$ONE_TIME / $M_BEST")
printf 'one warm 1 GiB   hash alone     %7.3f s   (openssl speed, by CPU time)\n' "$ONE_TIME"
printf '                 korvane-manifest %5.3f s   efficiency %s (goal >= 0.85: %s)\n' "$M_BEST" "$M_EFF" "$(goal "$M_EFF >= 0.85")"
printf '                 openssl dgst   %7.3f s   efficiency %s (reference)\n' "$O_BEST" "$(calc '%.2f' "$ONE_TIME / $O_BEST")"
fi
if want wide; then
printf 'many at once     %d × 8 MiB, local server: korvane-patch %7.3f s  peak RSS %.1f MiB (largest of %d runs)\n' \
  "$WIDE_FILES" "$W_BEST" "$(calc '%.1f' "$W_RSS_MAX / 1024")" "$RUNS"
fi
if want latency; then
  for n in "${LATENCY_SETS[@]}"; do
    ratio=$(calc '%.2f' "${L_KORVANE[$n]} / ${L_CURL[$n]}")
    printf 'latency %5d × 16 KiB through a 25 ms each-way relay, first install\n' "$n"
    printf '                 korvane-patch  %7.3f s\n' "${L_KORVANE[$n]}"
    printf '                 curl --parallel --parallel-max 32 (HTTP/2) %7.3f s\n' "${L_CURL[$n]}"
    printf '                 korvane / curl --parallel-max 32 %s   (goal <= 0.5: %s)\n' "$ratio" "$(goal "$ratio <= 0.5")"
    printf '                 curl --parallel --parallel-max 128 (HTTP/2) %7.3f s   (reference)\n' "${L_CURL128[$n]}"
    printf '                 korvane-patch, last run: %s\n' "${L_SEEN[$n]}"
    if want windows; then
      if [ "${L_WINE[$n]}" = none ]; then
        printf '                 korvane-patch.exe under Wine: every run failed\n'
      else
        printf '                 korvane-patch.exe under Wine (Schannel, HTTP/1.1, a pool of 6) %7.3f s\n' "${L_WINE[$n]}"
      fi
      printf '                 curl --http1.1 --parallel-max 6 %7.3f s' "${L_CURL11[$n]}"
      [ "${L_WINE[$n]}" = none ] || printf '   (ratio %s, reference)' "$(calc '%.2f' "${L_WINE[$n]} / ${L_CURL11[$n]}")"
      echo
    fi
  done
fi
if want flaky && [ "${#FC[@]}" -gt 0 ] && [ "${#FF[@]}" -gt 0 ]; then
  FLAKY_RATIO=$(calc '%.2f' "$(best "${FF[@]}") / $(best "${FC[@]}")")
  printf 'a line that drops (%s %%): %.3f s against %.3f s clean: %s × (goal: every run completes, at most 1.3 ×: %s); %d runs failed\n' \
    "$FLAKY_PERCENT" "$(best "${FF[@]}")" "$(best "${FC[@]}")" "$FLAKY_RATIO" "$(goal "$FLAKY_RATIO <= 1.3 && $F_FAILED == 0")" \
    "$F_FAILED"
fi
echo "load at start:   $LOAD_START"
echo "load at end:     $LOAD_END"
echo "logs:            $LOGS"
