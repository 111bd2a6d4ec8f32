#!/usr/bin/env bash
# The measurements behind the chunk limits of delta updates: for each pair
# of seeds, a pack-like release 1 of SIZE bytes and its release 2
# (bench/pack_data), rsync's delta for the same change (release 1 copied,
# then release 2 sent onto it with whole-file off: "Literal data", "Matched
# data", and "Total bytes sent" with and without -z), then bench/chunk_bench
# on the pair, given rsync's literal data. Prints figures; judges nothing.
#
#   bench/chunk_bench.sh                       one 1 GiB pair, seeds 1 and 2, full
#   QUICK=1 SIZE=256M PAIRS="1:2 3:4 5:6" bench/chunk_bench.sh
#   PARAMS=64K:256K:1M,256K:1M:4M bench/chunk_bench.sh
#   NOISE=0 SIZE=256M bench/chunk_bench.sh     a compressible client (no noise assets)
#
# QUICK=1 leaves out level 19 over release 1 and the zstd tool (minutes a
# GiB). The data lives under build/bench/chunks/ (three files of SIZE) and is
# removed at the end unless KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE=${SIZE:-1G}
PAIRS=${PAIRS:-1:2}
QUICK=${QUICK:-0}
NOISE=${NOISE:-50}
THREADS=${THREADS:-6}
BUILD=${BUILD:-build/dev}
DATA=build/bench/chunks

for tool in pack_data chunk_bench; do
  [[ -x $BUILD/bench/$tool ]] || { echo "missing $BUILD/bench/$tool: build first (cmake --build --preset dev)" >&2; exit 1; }
done
mkdir -p "$DATA"
[[ ${KEEP:-0} == 1 ]] || trap 'rm -rf "$DATA"' EXIT

for pair in $PAIRS; do
  seed1=${pair%%:*} seed2=${pair##*:}
  echo "=== pair $seed1:$seed2, $SIZE, $NOISE % noise"
  "$BUILD/bench/pack_data" release1 "$SIZE" "$seed1" "$DATA/r1.pak" "$NOISE"
  "$BUILD/bench/pack_data" release2 "$DATA/r1.pak" "$seed2" "$DATA/r2.pak"

  literal=
  for z in "" -z; do
    cp "$DATA/r1.pak" "$DATA/dest.pak"
    stats=$(rsync --no-whole-file $z --stats "$DATA/r2.pak" "$DATA/dest.pak")
    cmp -s "$DATA/r2.pak" "$DATA/dest.pak" || { echo "rsync did not reproduce release 2" >&2; exit 1; }
    echo "rsync --no-whole-file ${z:-(no -z)}:"
    grep -E "^(Literal data|Matched data|Total bytes sent|Total bytes received):" <<<"$stats" | sed 's/^/  /'
    [[ -n $literal ]] || literal=$(sed -n 's/^Literal data: \([0-9,]*\) bytes.*/\1/p' <<<"$stats" | tr -d ,)
  done
  rm -f "$DATA/dest.pak"

  args=(--threads "$THREADS" --rsync-literal "$literal")
  [[ $QUICK == 1 ]] && args+=(--quick)
  [[ -n ${PARAMS:-} ]] && args+=(--params "$PARAMS")
  nice "$BUILD/bench/chunk_bench" "${args[@]}" "$DATA/r1.pak" "$DATA/r2.pak"
done
