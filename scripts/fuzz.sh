#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 60), starting
# from the committed seed corpus and the kept regression inputs. A crash, a
# hang or a sanitizer report fails the script and leaves the input in
# build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p build/fuzz/artifacts
status=0
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  seeds=("$work")
  [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
  echo "fuzzing $name for ${SECONDS_EACH}s"
  if ! "$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix=build/fuzz/artifacts/"$name"- -print_final_stats=1 "${seeds[@]}" \
       >build/fuzz/"$name".log 2>&1; then
    tail -40 build/fuzz/"$name".log
    echo "fuzz target $name failed; inputs in build/fuzz/artifacts/" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' build/fuzz/"$name".log || true
  fi
done
exit $status
