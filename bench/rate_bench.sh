#!/usr/bin/env bash
# The download limit, measured with the release build of korvane-patch
# against a local nginx (HTTPS, HTTP/2, 127.0.0.1). It prints figures and
# the goals beside them; it passes or fails nothing.
#
#   A first install of 1 GiB in 32 files of 32 MiB with
#   `korvane-patch --limit-rate LIMIT` (default 20000000: 20 MB/s): its time
#   (goal 51-56 s at 20 MB/s, 1 GiB / 20 MB/s being 53.7 s) and the worst
#   5 s window of what it took in against the limit (goal: within 5 %
#   over). The bytes are sampled every SAMPLE_MS (default 100 ms) on the
#   client's side with `ss`: what its TCP connections received, which is
#   what crossed the line, and what of that the process read (received
#   less the receive queue); both are TLS records, a little more than the
#   bodies, and include the manifest. The transfers in flight come from
#   its debug log. Beside them, the same 1 GiB in 2,048 files of 512 KiB,
#   which keeps more transfers in flight (a 32 MiB file takes a 1 MiB
#   write buffer, so the batch's 16 MiB of buffers hold about 15 of them
#   at once; at 20 MB/s the limit lets 50 small ones start), and, for
#   reference, curl fetching the 32 files at once, each with a limit of
#   its own of LIMIT / 32 (curl --parallel --parallel-max 32 --limit-rate):
#   the share a limit per transfer would give each.
#
#   bench/rate_bench.sh            LIMIT=50000000 bench/rate_bench.sh
#   SETS="32" CURL=0 bench/rate_bench.sh
#
# Everything lives under build/bench-rate/: the data sets (2 GiB) are made
# once and reused; the downloads are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

LIMIT=${LIMIT:-20000000}
SAMPLE_MS=${SAMPLE_MS:-100}
WINDOW_S=5
read -r -a SETS <<<"${SETS:-32 2048}"
CURL=${CURL:-1}
TOTAL=$((1024 * 1024 * 1024))

echo "== building korvane-manifest and korvane-patch (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target korvane-manifest korvane-patch >/dev/null
BIN=$PWD/build/release
KORVANE_PATCH=${KORVANE_PATCH:-$BIN/korvane-patch}
BENCH=$PWD/build/bench-rate
WWW=$BENCH/www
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
source scripts/lib/bench.sh # calc, timed, need_space, write_game_program
LOAD_START=$(uptime)

# ---- helpers -----------------------------------------------------------------

publish() {
  rm -f "$1/manifest.json"
  "$BIN/korvane-manifest" --version bench "$1" >"$BENCH/manifest.tmp"
  mv "$BENCH/manifest.tmp" "$1/manifest.json"
}

# sample PID PORT FILE: every SAMPLE_MS until PID ends, a line "SECONDS
# READ RECEIVED" in FILE: the time, and over the TCP connections to PORT
# (the client's, as nothing else talks to the server meanwhile) the bytes
# they received and what of them the client has read (received less the
# receive queue). A connection that closes drops out of the sums: the
# transfers measured here share one HTTP/2 connection.
sample() {
  local pid=$1 port=$2 file=$3
  : >"$file"
  while kill -0 "$pid" 2>/dev/null; do
    ss -tinH state established "( dport = :$port )" 2>/dev/null | awk -v t="$EPOCHREALTIME" '
      /^[0-9]/ { queued += $1 }
      match($0, /bytes_received:[0-9]+/) { received += substr($0, RSTART + 15, RLENGTH - 15) }
      END { printf "%s %d %d\n", t, received - queued, received }' >>"$file"
    sleep "$(calc '%.3f' "$SAMPLE_MS / 1000")"
  done
}

# window FILE COLUMN: the highest rate over any WINDOW_S seconds of the
# samples' COLUMN (2: read, 3: received), in bytes a second: for each sample,
# up to the first sample at least WINDOW_S later, divided by the time
# between them.
window() {
  awk -v col="$2" -v w="$WINDOW_S" '
    { t[NR] = $1; b[NR] = $col } 
    END {
      best = 0; j = 1
      for (i = 1; i <= NR; i++) {
        if (j < i) j = i
        while (j <= NR && t[j] - t[i] < w) j++
        if (j > NR) break
        r = (b[j] - b[i]) / (t[j] - t[i])
        if (r > best) best = r
      }
      printf "%.0f", best
    }' "$1"
}

# ---- data sets, made once --------------------------------------------------------

declare -A SET_SIZE
for n in "${SETS[@]}"; do
  SET_SIZE[$n]=$((TOTAL / n))
  dir=$WWW/rate-$n
  if [ "$(cat "$BENCH/rate-$n.ready" 2>/dev/null)" != "$n" ]; then
    echo "== making the client of $n files of ${SET_SIZE[$n]} bytes in $dir"
    need_space 2
    rm -rf "$dir" "$BENCH/rate-$n.ready"
    write_game_program "$dir"
    mkdir -p "$dir/data"
    for i in $(seq 1 "$n"); do head -c "${SET_SIZE[$n]}" /dev/urandom >"$dir/data/f$i.pak"; done
    publish "$dir"
    echo "$n" >"$BENCH/rate-$n.ready"
  fi
done

# ---- server ---------------------------------------------------------------------------

make_ca "$BENCH/ca" "korvane benchmark CA"
CA=$BENCH/ca/ca.pem
nginx_start "$WWW" "$BENCH/nginx" "$BENCH/ca"
BASE=https://127.0.0.1:$PORT/client
echo "== nginx on $BASE/ ($(/usr/sbin/nginx -v 2>&1 | sed 's/.*: //'), $(curl --version | head -n1 | cut -d' ' -f1-2))"
echo "== load: $LOAD_START"
IDEAL=$(calc '%.2f' "$TOTAL / $LIMIT")
echo "== limit $LIMIT bytes a second ($(calc '%.2f' "$LIMIT / 1e6") MB/s): 1 GiB takes $IDEAL s at exactly the limit"

# ---- korvane-patch --------------------------------------------------------------

# measure NAME CMD...: runs CMD in the background with its bytes sampled;
# sets WALL (seconds), READ and WIRE (the worst WINDOW_S seconds, bytes a
# second, of what it read and of what its connections received). Fails
# when CMD fails.
measure() {
  local name=$1 samples=$LOGS/$1.samples pid sampler t0 t1 status=0
  shift
  t0=$EPOCHREALTIME
  "$@" >"$LOGS/$name.log" 2>&1 &
  pid=$!
  sample "$pid" "$PORT" "$samples" &
  sampler=$!
  wait "$pid" || status=$?
  t1=$EPOCHREALTIME
  wait "$sampler" || true
  if [ "$status" -ne 0 ]; then
    echo "failed: $* (see $LOGS/$name.log)" >&2
    tail -n 5 "$LOGS/$name.log" >&2
    return 1
  fi
  WALL=$(calc '%.2f' "$t1 - $t0")
  READ=$(window "$samples" 2)
  WIRE=$(window "$samples" 3)
}
mbps() { calc '%.2f MB/s' "$1 / 1e6"; }

declare -A K_WALL K_READ K_WIRE K_FLIGHT K_RSS K_CPU
for n in "${SETS[@]}"; do
  echo
  echo "== first install of $n files of ${SET_SIZE[$n]} bytes at --limit-rate $LIMIT"
  cat "$WWW/rate-$n"/data/* >/dev/null
  rm -rf "$OUT" && mkdir -p "$OUT/game" && sync
  SPDLOG_LEVEL=launcher::patch=debug measure "rate-$n-korvane" /usr/bin/time -f '%U %S %M' -o "$BENCH/time.out" \
    "$KORVANE_PATCH" --full --limit-rate "$LIMIT" --manifest-url "$BASE/rate-$n/manifest.json" --ca-file "$CA" \
    "$OUT/game"
  read -r user sys rss <"$BENCH/time.out"
  K_WALL[$n]=$WALL K_READ[$n]=$READ K_WIRE[$n]=$WIRE
  K_CPU[$n]=$(calc '%.2f' "$user + $sys")
  K_RSS[$n]=$(calc '%.1f' "$rss / 1024")
  K_FLIGHT[$n]=$(grep -o 'at most [0-9]* in flight, [0-9]* of them sent.*' "$LOGS/rate-$n-korvane.log" | tail -n1 || true)
  printf '  korvane-patch: %s s  cpu %s s  peak RSS %s MiB  worst %d s: %s read, %s received\n' "$WALL" \
    "${K_CPU[$n]}" "${K_RSS[$n]}" "$WINDOW_S" "$(mbps "$READ")" "$(mbps "$WIRE")"
  echo "  ${K_FLIGHT[$n]}"
  for f in "$WWW/rate-$n"/data/f1.pak "$WWW/rate-$n/data/f$n.pak"; do
    cmp -s "$f" "$OUT/game/data/$(basename "$f")" || { echo "wrong content: $f" >&2; exit 1; }
  done
done

# ---- curl, a limit per transfer --------------------------------------------------

if [ "$CURL" = 1 ]; then
  SHARE=$((LIMIT / 32))
  echo
  echo "== reference: curl, the 32 files at once, --limit-rate $SHARE each (LIMIT / 32)"
  rm -rf "$OUT" && mkdir -p "$OUT/curl" && sync
  { for i in $(seq 1 32); do
      printf 'url = "%s/rate-32/data/f%d.pak"\noutput = "%s/curl/f%d.pak"\n' "$BASE" "$i" "$OUT" "$i"
    done; } >"$BENCH/rate-32.curl"
  measure rate-32-curl curl -sS --http2 --cacert "$CA" --parallel --parallel-max 32 --limit-rate "$SHARE" \
    -K "$BENCH/rate-32.curl"
  C_WALL=$WALL C_READ=$READ C_WIRE=$WIRE
  printf '  curl: %s s  worst %d s: %s read, %s received\n' "$WALL" "$WINDOW_S" "$(mbps "$READ")" "$(mbps "$WIRE")"
fi

LOAD_END=$(uptime)

# ---- summary ---------------------------------------------------------------------------

goal() { awk "BEGIN { exit !($1) }" && echo "goal met" || echo "goal NOT met"; }
over() { calc '%+.1f %%' "($1 / $LIMIT - 1) * 100"; }
echo
echo "================ download limit benchmark (MB = 10^6 bytes) ================"
printf 'limit            %d bytes a second; 1 GiB at exactly the limit: %s s\n' "$LIMIT" "$IDEAL"
for n in "${SETS[@]}"; do
  printf '%-5d files      korvane-patch %7.2f s   (goal %s-%s s: %s)\n' "$n" "${K_WALL[$n]}" \
    "$(calc '%.0f' "$IDEAL * 0.95")" "$(calc '%.0f' "$IDEAL * 1.043")" \
    "$(goal "${K_WALL[$n]} >= $IDEAL * 0.95 && ${K_WALL[$n]} <= $IDEAL * 1.043")"
  printf '                 worst %d s, read by the client: %s, %s of the limit (goal within +5 %%: %s)\n' \
    "$WINDOW_S" "$(mbps "${K_READ[$n]}")" "$(over "${K_READ[$n]}")" "$(goal "${K_READ[$n]} <= $LIMIT * 1.05")"
  printf '                 worst %d s, received by its connections: %s, %s (reference)\n' \
    "$WINDOW_S" "$(mbps "${K_WIRE[$n]}")" "$(over "${K_WIRE[$n]}")"
  printf '                 cpu %s s, peak RSS %s MiB; %s\n' "${K_CPU[$n]}" "${K_RSS[$n]}" "${K_FLIGHT[$n]}"
done
if [ "$CURL" = 1 ]; then
  printf 'reference        curl, 32 at once, --limit-rate %d each: %7.2f s, worst %d s read %s (%s), received %s (%s)\n' \
    "$SHARE" "$C_WALL" "$WINDOW_S" "$(mbps "$C_READ")" "$(over "$C_READ")" "$(mbps "$C_WIRE")" "$(over "$C_WIRE")"
fi
echo "load at start:   $LOAD_START"
echo "load at end:     $LOAD_END"
echo "logs:            $LOGS"
