# Helpers the benchmark scripts share. Source it from bash after setting
# BENCH (the folder for GNU time's output):
#
#   source scripts/lib/bench.sh
#   timed "$LOGS/run.log" some-command args   # sets WALL, CPU, RSS_KIB

# Float arithmetic and formatting: calc FORMAT EXPRESSION.
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# The smallest of the numbers given.
best() { printf '%s\n' "$@" | sort -g | head -n1; }
# The median of the numbers given (the lower middle for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# timed LOG CMD...: runs CMD under GNU time with its output in LOG; sets
# WALL (seconds, from the nanosecond clock), CPU (user + system seconds) and
# RSS_KIB (peak resident set size). Fails when CMD fails.
timed() {
  local log=$1 stats=$BENCH/time.out t0 t1 user sys
  shift
  t0=$(date +%s%N)
  if ! /usr/bin/time -f '%U %S %M' -o "$stats" "$@" >"$log" 2>&1; then
    echo "failed: $* (see $log)" >&2
    tail -n 5 "$log" >&2
    return 1
  fi
  t1=$(date +%s%N)
  WALL=$(calc '%.3f' "($t1 - $t0) / 1e9")
  read -r user sys RSS_KIB < <(tail -n 1 "$stats")
  CPU=$(calc '%.2f' "$user + $sys")
}

# need_space GIB: stops the script unless BENCH's file system has GIB free.
need_space() {
  local want_gib=$1 avail_kib
  avail_kib=$(df --output=avail -k "$BENCH" | tail -n 1)
  if ((avail_kib < want_gib * 1024 * 1024)); then
    echo "need ${want_gib} GiB free under $BENCH, have $((avail_kib / 1024 / 1024)) GiB (df -h $BENCH)" >&2
    exit 1
  fi
}

write_game_program() {
  mkdir -p "$1/system"
  printf '#!/bin/sh\necho "vexa (benchmark client)"\n' >"$1/system/vexa.exe"
}
