# A virtual screen for scripts that open windows. Source it from bash:
#
#   source scripts/lib/xvfb.sh
#   xvfb_start 90 "$work/xvfb.log"   # sets XVFB_PID, exports DISPLAY
#   trap 'kill "$XVFB_PID"' EXIT      # or in the script's own clean-up
#
# xvfb_start FIRST [LOG]: starts Xvfb (1280x1024, 24-bit) in a background job
# on the first free display number from FIRST, with its output in LOG when
# given, and returns once the display's socket exists (or after 5 s); a
# display whose server ends at once (another holds it) gives way to the
# next. Sets XVFB_PID and exports DISPLAY. With XVFB_COOKIE (32
# hexadecimal digits) and XVFB_AUTH (a file) set, the server lets on only
# clients that show that cookie: XVFB_AUTH is written to hold it, and
# XAUTHORITY is exported naming it.
xvfb_start() {
  local n=$1 tries
  for tries in $(seq 1 20); do
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    local auth=()
    if [ -n "${XVFB_COOKIE:-}" ] && [ -n "${XVFB_AUTH:-}" ]; then
      rm -f "$XVFB_AUTH"
      xauth -q -f "$XVFB_AUTH" add ":$n" . "$XVFB_COOKIE" 2>/dev/null
      auth=(-auth "$XVFB_AUTH")
      export XAUTHORITY=$XVFB_AUTH
    fi
    if [ -n "${2:-}" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -br "${auth[@]}" >"$2" 2>&1 &
    else
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -br "${auth[@]}" &
    fi
    XVFB_PID=$!
    for _ in $(seq 1 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.05
    done
    # A server of another file system's /tmp (a container, a chroot) may
    # hold the display's abstract socket: this one then ends at once, and
    # clients would reach that one. The next number is tried.
    if kill -0 "$XVFB_PID" 2>/dev/null; then
      export DISPLAY=:$n
      return 0
    fi
    wait "$XVFB_PID" 2>/dev/null || true
    n=$((n + 1))
  done
  echo "xvfb: no display could be started" >&2
  return 1
}
