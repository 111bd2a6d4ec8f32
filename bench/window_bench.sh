#!/usr/bin/env bash
# Figures for the launcher window, measured with the release build of
# launcher_probe (the launcher with its server taken from the command line)
# on a virtual screen (Xvfb, Mesa llvmpipe, no window manager). It prints
# figures and the goals beside them; it passes or fails nothing.
#
#   1. Start-up: wall-clock time from just before the process starts to the
#      log line "first frame drawn" (goal: under 300 ms); RUNS runs (default
#      5), each listed, and their median.
#   2. Idle: CPU time (user + system, all threads) of the open window over
#      10 s with nothing happening and the pointer off the window (goal: under
#      1 % of one core); Xvfb's CPU over the same time for reference.
#   3. Memory: VmRSS and VmHWM of the launcher when idle and at the end of a
#      check that downloaded a file (goal: under 120 MiB).
#   4. CPU over 10 s while a check runs and the progress bar slides (goal:
#      under 25 % of one core), with Xvfb's CPU beside it:
#        a. the UI alone: the manifest address is a loopback port where a
#           listener accepts connections and never answers, so the launcher
#           stays in "Connecting" (it gives up only after 30 s);
#        b. a real download: nginx over HTTPS on 127.0.0.1 serves one 48 MiB
#           file at 3 MiB/s, so "Updating ..." lasts about 16 s.
#   5. Frames while events pour in: a Full Check that downloads a client of
#      2,000 small files from the same nginx, so the patch worker sends
#      thousands of events in a few seconds. Frames drawn per second over
#      the check (the window draws at most 60; goal: no more), counted from
#      the launcher's trace line per frame, and the CPU of the launcher and
#      of its user-interface thread alone over the same time.
#
# CPU figures come from /proc/PID/stat and are in % of one core; the clock
# tick is 10 ms, so over 10 s they resolve 0.1 %. Load averages are printed
# at the start and the end: other work shares the machine.
#
#   bench/window_bench.sh            RUNS=9 bench/window_bench.sh
#   SECTIONS="idle files" bench/window_bench.sh    # only some of: startup idle connecting download files
#
# The build lives in build/bench-window/, the benchmark CA and the logs of
# the last run in build/bench-window/run/; everything else (homes, game
# folders, the served client) in a temporary folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

RUNS=${RUNS:-5}
SECTIONS=" ${SECTIONS:-startup idle connecting download files} "
SMALL_FILES=2000
SMALL_FILE_BYTES=2048
MEASURE_SECONDS=10
DOWNLOAD_MIB=48
RATE_LIMIT=3m

echo "== building launcher_probe and korvane-manifest (Release, in build/bench-window)"
cmake -S . -B build/bench-window -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_BENCH=OFF >/dev/null
cmake --build build/bench-window --target launcher_probe korvane-manifest >/dev/null
BIN=$PWD/build/bench-window
RUN=$BIN/run
LOGS=$RUN/logs
rm -rf "$LOGS"
mkdir -p "$LOGS"
TMP=$(mktemp -d "${TMPDIR:-/tmp}/window-bench.XXXXXX")

source scripts/lib/nginx.sh
source scripts/lib/xvfb.sh
XVFB_PID= LAUNCHER_PID= LISTENER_PID=
# stop_pid PID: ends a background job of this shell, if it runs, and reaps it.
stop_pid() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
stop_launcher() {
  stop_pid "$LAUNCHER_PID"
  LAUNCHER_PID=
}
cleanup() {
  stop_launcher
  stop_pid "$LISTENER_PID"
  nginx_stop
  stop_pid "$XVFB_PID"
  rm -rf "$TMP"
}
trap cleanup EXIT

LOAD_START=$(uptime)

# ---- helpers ---------------------------------------------------------------------

# Float arithmetic and formatting: calc FORMAT EXPRESSION.
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# The median of the numbers given (the lower middle for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
goal() { awk "BEGIN { exit !($1) }" && echo "met" || echo "NOT met"; }

CLK_TCK=$(getconf CLK_TCK)
# cpu_ticks PID: user + system time of the whole process (every thread, live
# or ended) in clock ticks. The fields after the command name, which may hold
# spaces, start with the state: utime and stime are the 12th and 13th.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# thread_ticks PID: the same for the process's first thread alone, which in
# the launcher is the user-interface thread.
thread_ticks() { sed 's/.*) //' "/proc/$1/task/$1/stat" | awk '{ print $12 + $13 }'; }

# wants SECTION: whether SECTIONS names it.
wants() { [[ $SECTIONS == *" $1 "* ]]; }

# cpu_over PID...: CPU use of each PID over MEASURE_SECONDS of wall clock, in
# % of one core; sets CPU_PCT to the list, in the order given.
cpu_over() {
  local before=() pid t0 t1 i=0
  for pid in "$@"; do before+=("$(cpu_ticks "$pid")"); done
  t0=$EPOCHREALTIME
  sleep "$MEASURE_SECONDS"
  t1=$EPOCHREALTIME
  CPU_PCT=()
  for pid in "$@"; do
    CPU_PCT+=("$(calc '%.1f' "($(cpu_ticks "$pid") - ${before[i]}) / $CLK_TCK / ($t1 - $t0) * 100")")
    i=$((i + 1))
  done
}

# mem_kib PID FIELD: a "Vm..." line of /proc/PID/status, in KiB.
mem_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
mib() { calc '%.1f' "$1 / 1024"; }

# A throw-away home for one launcher: its settings point at an empty game
# folder. new_home NAME sets HOME_DIR and LAUNCHER_ENV.
new_home() {
  HOME_DIR=$TMP/$1
  rm -rf "$HOME_DIR"
  mkdir -p "$HOME_DIR/config/korvane/config" "$HOME_DIR/game"
  printf '{\n  "install_dir": "%s"\n}\n' "$HOME_DIR/game" >"$HOME_DIR/config/korvane/config/launcher.json"
  LAUNCHER_ENV=(HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/config" XDG_DATA_HOME="$HOME_DIR/data"
    XDG_CACHE_HOME="$HOME_DIR/cache" SPDLOG_LEVEL=launcher=debug NO_COLOR=1)
}

# start_launcher LOG URL: starts a copy of launcher_probe (after a good check
# the launcher moves its own file into the game folder) with the current home,
# logging to LOG; sets LAUNCHER_PID and START_TIME (epoch seconds, taken just
# before the start).
start_launcher() {
  local log=$1 url=$2
  mkdir -p "$HOME_DIR/bin"
  cp "$BIN/tests/launcher_probe" "$HOME_DIR/bin/launcher_probe"
  : >"$log"
  START_TIME=$EPOCHREALTIME
  env "${LAUNCHER_ENV[@]}" "$HOME_DIR/bin/launcher_probe" --manifest-url "$url" --ca-file "$CA" >"$log" 2>&1 &
  LAUNCHER_PID=$!
}

# wait_for_log LOG TEXT SECONDS: waits until LOG has a line with TEXT; fails
# with the log's end when it does not come in time or the launcher ends.
wait_for_log() {
  local log=$1 text=$2 tries=$(($3 * 100))
  while ! grep -q -- "$text" "$log"; do
    tries=$((tries - 1))
    if ((tries <= 0)) || ! kill -0 "$LAUNCHER_PID" 2>/dev/null; then
      echo "no \"$text\" in $log:" >&2
      tail -n 5 "$log" >&2
      exit 1
    fi
    sleep 0.01
  done
}

# log_epoch LOG TEXT: the UTC time stamp that starts LOG's first line with
# TEXT (2026-12-16T18:30:24.123456Z), as epoch seconds.
log_epoch() { date -u -d "$(grep -m1 -- "$2" "$1" | cut -d' ' -f1)" +%s.%N; }

# click_check [X]: presses "Check", at (275, 347) in the window, or the
# button at X on that row ("Full Check" at 425), then moves the pointer off
# the window so hovering draws nothing.
click_check() {
  local WINDOW X Y
  WINDOW=$(timeout 20 xdotool search --sync --onlyvisible --name "korvane Launcher" | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
  xdotool mousemove $((X + ${1:-275})) $((Y + 347))
  sleep 0.2
  xdotool click 1
  sleep 0.2
  xdotool mousemove 1270 1020
}

# ---- the screen, the server and the clients --------------------------------------

# A virtual screen on a free display number.
xvfb_start 90 "$LOGS/xvfb.log"
# The pointer starts off the window, which opens at the top-left corner.
xdotool mousemove 1270 1020

make_ca "$RUN/ca" "korvane benchmark CA"
CA=$RUN/ca/ca.pem

# The download client: the game program and one big file, both under
# system/, which is what "Check" looks at.
WWW=$TMP/www
mkdir -p "$WWW/system"
printf '#!/bin/sh\necho "vexa (benchmark client)"\n' >"$WWW/system/vexa.exe"
head -c $((DOWNLOAD_MIB * 1024 * 1024)) /dev/urandom >"$WWW/system/big.pak"
"$BIN/korvane-manifest" --version bench "$WWW" >"$TMP/manifest.json"
mv "$TMP/manifest.json" "$WWW/manifest.json"

# The client of many small files, served beside it (under many/, which the
# first manifest does not list): the game program and SMALL_FILES files of
# SMALL_FILE_BYTES random bytes in 20 folders.
if wants files; then
  mkdir -p "$WWW/many/system"
  cp "$WWW/system/vexa.exe" "$WWW/many/system/vexa.exe"
  python3 - "$WWW/many" "$SMALL_FILES" "$SMALL_FILE_BYTES" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(root, "data", f"d{i % 20:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(size))
PY
  "$BIN/korvane-manifest" --version bench "$WWW/many" >"$TMP/manifest.json"
  mv "$TMP/manifest.json" "$WWW/many/manifest.json"
fi

# nginx with the house configuration plus a rate limit on the client
# location, so the download outlasts the measurement.
sed "s|^\( *\)alias \(.*\)$|&\n\1limit_rate $RATE_LIMIT;|" scripts/nginx.conf.in >"$TMP/nginx.conf.in"
grep -q "limit_rate $RATE_LIMIT;" "$TMP/nginx.conf.in" || { echo "could not add limit_rate to the nginx configuration" >&2; exit 1; }
NGINX_CONF_TEMPLATE=$TMP/nginx.conf.in
nginx_start "$WWW" "$TMP/nginx" "$RUN/ca"
DOWNLOAD_URL=https://127.0.0.1:$PORT/client/manifest.json
MANY_URL=https://127.0.0.1:$PORT/client/many/manifest.json

# A listener that accepts connections on a loopback port and never answers.
# It writes its port, then a line per connection.
python3 -u -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1])
held = []
while True:
    held.append(s.accept()[0])
    print("accepted")
' >"$TMP/listener.out" &
LISTENER_PID=$!
for _ in $(seq 1 100); do [ -s "$TMP/listener.out" ] && break; sleep 0.05; done
SILENT_URL=https://127.0.0.1:$(head -n1 "$TMP/listener.out")/client/manifest.json

echo "== Xvfb on $DISPLAY, nginx on $DOWNLOAD_URL (limit_rate $RATE_LIMIT), silent listener on $SILENT_URL"
echo "== load: $LOAD_START"

# ---- 1: time to the first frame ---------------------------------------------------

if wants startup; then
echo
echo "== time from process start to the first frame, $RUNS runs"
# One home for every run: from the second on, Mesa's shader cache in it is
# warm, as it is on a user's machine after the first start.
new_home startup
FIRST=()
for run in $(seq 1 "$RUNS"); do
  log=$LOGS/startup-$run.log
  start_launcher "$log" "$SILENT_URL"
  wait_for_log "$log" "first frame drawn" 20
  ms=$(calc '%.0f' "($(log_epoch "$log" "first frame drawn") - $START_TIME) * 1000")
  FIRST+=("$ms")
  printf '  run %d: %4d ms\n' "$run" "$ms"
  stop_launcher
done
FIRST_MEDIAN=$(median "${FIRST[@]}")
fi

# ---- 2 and 3: idle ------------------------------------------------------------------

if wants idle; then
echo
echo "== idle window, ${MEASURE_SECONDS} s"
new_home idle
start_launcher "$LOGS/idle.log" "$SILENT_URL"
wait_for_log "$LOGS/idle.log" "first frame drawn" 20
xdotool mousemove 1270 1020
sleep 1
cpu_over "$LAUNCHER_PID" "$XVFB_PID"
IDLE_CPU=${CPU_PCT[0]} IDLE_XVFB=${CPU_PCT[1]}
IDLE_RSS=$(mem_kib "$LAUNCHER_PID" VmRSS) IDLE_HWM=$(mem_kib "$LAUNCHER_PID" VmHWM)
printf '  launcher %5.1f %%   Xvfb %5.1f %%   VmRSS %s MiB   VmHWM %s MiB\n' \
  "$IDLE_CPU" "$IDLE_XVFB" "$(mib "$IDLE_RSS")" "$(mib "$IDLE_HWM")"
stop_launcher
fi

# ---- 4a: connecting to a server that never answers ----------------------------------

if wants connecting; then
echo
echo "== check against a server that never answers (\"Connecting\"), ${MEASURE_SECONDS} s"
new_home connecting
start_launcher "$LOGS/connecting.log" "$SILENT_URL"
wait_for_log "$LOGS/connecting.log" "first frame drawn" 20
click_check
sleep 1
cpu_over "$LAUNCHER_PID" "$XVFB_PID"
CONN_CPU=${CPU_PCT[0]} CONN_XVFB=${CPU_PCT[1]}
# The click must have started a check, and it must still be waiting: an end
# would have stopped the bar.
if ! grep -q accepted "$TMP/listener.out" || grep -q "patch complete\|patch cancelled\|patch failed" "$LOGS/connecting.log"; then
  echo "the launcher was not connecting all along (see $LOGS/connecting.log)" >&2
  exit 1
fi
printf '  launcher %5.1f %%   Xvfb %5.1f %%\n' "$CONN_CPU" "$CONN_XVFB"
stop_launcher
fi

# ---- 4b and 3: a throttled download ---------------------------------------------------

if wants download; then
echo
echo "== check that downloads system/big.pak ($DOWNLOAD_MIB MiB at $RATE_LIMIT/s), ${MEASURE_SECONDS} s"
new_home download
start_launcher "$LOGS/download.log" "$DOWNLOAD_URL"
wait_for_log "$LOGS/download.log" "first frame drawn" 20
click_check
wait_for_log "$LOGS/download.log" "downloading system/big.pak" 20
sleep 1
cpu_over "$LAUNCHER_PID" "$XVFB_PID"
DL_CPU=${CPU_PCT[0]} DL_XVFB=${CPU_PCT[1]}
# nginx logs a request when it ends: the download must still be running.
if grep -q 'big.pak' "$TMP/nginx/access.log"; then
  echo "the download ended before the measurement did (see $TMP/nginx/access.log)" >&2
  exit 1
fi
printf '  launcher %5.1f %%   Xvfb %5.1f %%\n' "$DL_CPU" "$DL_XVFB"
echo "  waiting for the check to end"
wait_for_log "$LOGS/download.log" "patch complete" 120
sleep 1
END_RSS=$(mem_kib "$LAUNCHER_PID" VmRSS) END_HWM=$(mem_kib "$LAUNCHER_PID" VmHWM)
printf '  after the check: VmRSS %s MiB   VmHWM %s MiB\n' "$(mib "$END_RSS")" "$(mib "$END_HWM")"
stop_launcher
fi

# ---- 5: a Full Check of many small files ------------------------------------------

if wants files; then
echo
echo "== Full Check that downloads $SMALL_FILES files of $SMALL_FILE_BYTES bytes"
new_home files
# One trace line per frame drawn, from launcher::app only.
LAUNCHER_ENV+=(SPDLOG_LEVEL=launcher=debug,launcher::app=trace)
log=$LOGS/files.log
start_launcher "$log" "$MANY_URL"
wait_for_log "$log" "first frame drawn" 20
sleep 1
click_check 425
frames_drawn() { grep -c 'TRACE launcher::app: frame drawn' "$log" || true; }
FRAMES0=$(frames_drawn) TICKS0=$(cpu_ticks "$LAUNCHER_PID") UI_TICKS0=$(thread_ticks "$LAUNCHER_PID")
T0=$EPOCHREALTIME
wait_for_log "$log" "patch complete" 300
T1=$EPOCHREALTIME
FRAMES1=$(frames_drawn) TICKS1=$(cpu_ticks "$LAUNCHER_PID") UI_TICKS1=$(thread_ticks "$LAUNCHER_PID")
FILES_SECONDS=$(calc '%.2f' "$T1 - $T0")
FILES_FRAMES=$((FRAMES1 - FRAMES0))
FILES_FPS=$(calc '%.1f' "$FILES_FRAMES / ($T1 - $T0)")
FILES_CPU=$(calc '%.1f' "($TICKS1 - $TICKS0) / $CLK_TCK / ($T1 - $T0) * 100")
FILES_UI_CPU=$(calc '%.1f' "($UI_TICKS1 - $UI_TICKS0) / $CLK_TCK / ($T1 - $T0) * 100")
if ! grep -q "patch complete: $((SMALL_FILES + 1)) files checked, $((SMALL_FILES + 1)) downloaded" "$log"; then
  echo "the check did not download the whole client (see $log)" >&2
  exit 1
fi
printf '  %d frames in %s s: %5.1f frames/s   launcher %5.1f %%   its UI thread %5.1f %%\n' \
  "$FILES_FRAMES" "$FILES_SECONDS" "$FILES_FPS" "$FILES_CPU" "$FILES_UI_CPU"
stop_launcher
fi

LOAD_END=$(uptime)

# ---- summary -----------------------------------------------------------------------------

echo
echo "================ launcher window benchmark (Xvfb, llvmpipe; CPU in % of one core) ================"
if wants startup; then
printf 'first frame      median %d ms of %d runs (%s ms)   (goal < 300 ms: %s)\n' \
  "$FIRST_MEDIAN" "$RUNS" "$(IFS=,; echo "${FIRST[*]}" | sed 's/,/, /g')" "$(goal "$FIRST_MEDIAN < 300")"
fi
if wants idle; then
printf 'idle CPU         launcher %5.1f %%   (goal < 1 %%: %s)   Xvfb %.1f %% (reference)\n' \
  "$IDLE_CPU" "$(goal "$IDLE_CPU < 1")" "$IDLE_XVFB"
fi
if wants idle && wants download; then
MAX_MEM=$(printf '%s\n' "$IDLE_RSS" "$IDLE_HWM" "$END_RSS" "$END_HWM" | sort -n | tail -n1)
printf 'memory           idle: VmRSS %s MiB, VmHWM %s MiB; after a check: VmRSS %s MiB, VmHWM %s MiB   (goal < 120 MiB: %s)\n' \
  "$(mib "$IDLE_RSS")" "$(mib "$IDLE_HWM")" "$(mib "$END_RSS")" "$(mib "$END_HWM")" "$(goal "$MAX_MEM < 120 * 1024")"
fi
if wants connecting || wants download; then
printf 'check, bar slides\n'
fi
if wants connecting; then
printf '  connecting     launcher %5.1f %%   (goal < 25 %%: %s)   Xvfb %.1f %% (reference)\n' \
  "$CONN_CPU" "$(goal "$CONN_CPU < 25")" "$CONN_XVFB"
fi
if wants download; then
printf '  downloading    launcher %5.1f %%   (goal < 25 %%: %s)   Xvfb %.1f %% (reference)\n' \
  "$DL_CPU" "$(goal "$DL_CPU < 25")" "$DL_XVFB"
fi
if wants files; then
printf 'full check, %d small files, %s s\n' "$SMALL_FILES" "$FILES_SECONDS"
printf '  frames         %d, %5.1f per second   (goal <= 60: %s)\n' "$FILES_FRAMES" "$FILES_FPS" "$(goal "$FILES_FPS <= 60")"
printf '  CPU            launcher %5.1f %%, its UI thread %5.1f %%\n' "$FILES_CPU" "$FILES_UI_CPU"
fi
echo "load at start:   $LOAD_START"
echo "load at end:     $LOAD_END"
echo "logs:            $LOGS"
