#!/usr/bin/env bash
# Runs every test: the check that every include keeps to its floor (and
# its self-test), the suite in the normal build, the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the patch engine's tests
# under ThreadSanitizer, each fuzz target for FUZZ_SECONDS (default 60), then
# the Windows programs: cross-built, their suite under Wine and the window's
# smoke test (WINDOWS=0 leaves them out).
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

passed=0
failed=0
run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  local log=build/ctest-$preset.log rc=0
  ctest --preset "$preset" 2>&1 | tee "$log" || rc=$?
  tally "$log"
  return $rc
}

# Adds the counts of a ctest log to the totals.
tally() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -1 || true)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    failed=$((failed + 1))
  fi
}

run_windows() {
  scripts/build-windows.sh || { failed=$((failed + 1)); return 1; }
  local log=build/ctest-windows.log rc=0
  scripts/test-windows.sh -j 2 2>&1 | tee "$log" || rc=$?
  tally "$log"
  if scripts/smoke-windows.sh; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    rc=1
  fi
  return $rc
}

status=0
for check in "" --self-test; do
  if scripts/check-layers.sh $check; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    status=1
  fi
done
run_suite dev || status=1
run_suite asan || status=1
run_suite tsan || status=1
scripts/fuzz.sh "${FUZZ_SECONDS:-60}" || { status=1; failed=$((failed + 1)); }
if [ "${WINDOWS:-1}" = 1 ]; then
  run_windows || status=1
fi

echo "tests: $passed passed, $failed failed"
exit $status
