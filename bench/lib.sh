# Helpers the delta benchmarks share (bench/delta_bench.sh,
# bench/delta_compare.sh), beside scripts/lib/bench.sh (timing, arithmetic)
# and scripts/lib/nginx.sh (the CA, the server). Source it from bash after
# those two:
#
#   ACCESS_LOG=$work/nginx/access.log
#   mark=$(access_lines)
#   ...a client runs...
#   bytes_sent_since "$mark"      # body bytes nginx sent since, whatever was asked for
#
# The figures come from what the server sent, so they hold for any client
# and any form of site: a manifest, its signature, chunks, whole files,
# byte ranges, other tools' files alike.

# ---- nginx's access log (scripts/nginx.conf.in: one JSON object a line) ----

# The number of lines of ACCESS_LOG so far: a mark to count from.
access_lines() { wc -l <"$ACCESS_LOG"; }

# The body bytes nginx sent in the requests logged after line MARK; with
# URI_REGEX (grep -E), only in those whose address ends with a match of it.
# (Summed with "%.0f": Debian's awk, mawk, caps "%d" at 2^31 - 1.)
bytes_sent_since() {
  tail -n +"$(($1 + 1))" "$ACCESS_LOG" | { if [ -n "${2:-}" ]; then uri_matches "$2"; else cat; fi; } |
    sed 's/.*"body_bytes_sent":\([0-9]*\).*/\1/' | awk '{ s += $1 } END { printf "%.0f", s }'
}

# The requests logged after line MARK; with URI_REGEX, only those whose
# address ends with a match of it.
requests_since() {
  tail -n +"$(($1 + 1))" "$ACCESS_LOG" | { if [ -n "${2:-}" ]; then uri_matches "$2"; else cat; fi; } | wc -l
}

# The log lines (standard input) whose "uri" ends with a match of the
# extended regular expression given; none is an answer too.
uri_matches() { grep -E "\"uri\":\"[^\"]*($1)\"" || true; }

# ---- the server -----------------------------------------------------------

# free_port: a port no socket listens on at 127.0.0.1 now.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 30000))
    ss -Hltn "sport = :$port" 2>/dev/null | grep -q . || { echo "$port"; return 0; }
  done
  echo "no free port found" >&2
  return 1
}

# nginx_template_with_http OUT HTTP_PORT: scripts/nginx.conf.in with the same
# server also listening on plain HTTP at 127.0.0.1:HTTP_PORT, for tools that
# speak no TLS (zsync). Use it as NGINX_CONF_TEMPLATE for nginx_start; both
# ports log to the same access log.
nginx_template_with_http() {
  sed "s|^\( *\)listen 127.0.0.1:@PORT@ ssl http2;|&\n\1listen 127.0.0.1:$2;|" \
    "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/nginx.conf.in" >"$1"
  grep -q "listen 127.0.0.1:$2;" "$1" || { echo "nginx_template_with_http: no listen line to extend" >&2; return 1; }
}

# ---- a line of limited rate ------------------------------------------------

# line_start RELAY TARGET_PORT RATE LOG: bench/delay_relay (RELAY) in front of
# 127.0.0.1:TARGET_PORT as a line of RATE bytes a second towards the client,
# shared by all its connections. Sets LINE_PORT and LINE_PID.
line_start() {
  "$1" "$2" 0 --rate "$3" >"$4" &
  LINE_PID=$!
  for _ in $(seq 1 50); do [ -s "$4" ] && break; sleep 0.05; done
  LINE_PORT=$(head -n1 "$4")
  [ -n "$LINE_PORT" ] || { echo "the relay did not start (see $4)" >&2; return 1; }
}

# line_stop: stops the relay line_start started, if any.
line_stop() {
  if [ -n "${LINE_PID:-}" ]; then
    kill "$LINE_PID" 2>/dev/null || true
    wait "$LINE_PID" 2>/dev/null || true
    LINE_PID=
  fi
  return 0
}

# ---- timing -------------------------------------------------------------------

# timed_status LOG CMD...: as `timed` (scripts/lib/bench.sh), for a command
# whose failure is a figure too (a check refused): sets STATUS to its exit
# status besides WALL, CPU and RSS_KIB, and never fails itself.
timed_status() {
  local log=$1 stats=$BENCH/time.out t0 t1 user sys
  shift
  t0=$(date +%s%N)
  STATUS=0
  /usr/bin/time -f '%U %S %M' -o "$stats" "$@" >"$log" 2>&1 || STATUS=$?
  t1=$(date +%s%N)
  WALL=$(calc '%.3f' "($t1 - $t0) / 1e9")
  read -r user sys RSS_KIB < <(tail -n 1 "$stats" | grep -E '^[0-9.]+ [0-9.]+ [0-9]+$' || echo "0 0 0")
  CPU=$(calc '%.2f' "$user + $sys")
}
