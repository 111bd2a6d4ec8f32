# A local distribution server for scripts: a certificate authority made with
# the openssl command line, and nginx serving a client folder at /client/
# over HTTPS with HTTP/2 on a free 127.0.0.1 port (scripts/nginx.conf.in).
# Source it from bash:
#
#   source scripts/lib/nginx.sh
#   make_ca "$work/ca"                              # once; kept across runs
#   nginx_start "$client" "$work/nginx" "$work/ca"  # sets PORT and NGINX_PID
#   trap nginx_stop EXIT
#
# The CA file clients must trust is CA_DIR/ca.pem. One server per shell.

NGINX_CONF_TEMPLATE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/nginx.conf.in"

# make_ca DIR [NAME [KEYS]]: a CA (DIR/ca.pem, ca.key) and a certificate for
# 127.0.0.1 and localhost signed by it (DIR/server.pem, server.key), with
# EC P-256 keys, or RSA ones when KEYS is "rsa" (Wine's Schannel now and then
# rejects a good ECDSA signature). Does nothing when DIR/server.pem exists
# already.
make_ca() {
  local dir=$1 name=${2:-korvane demo CA}
  local -a key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
  [ "${3:-ec}" = rsa ] && key=(-newkey rsa:2048)
  [ -f "$dir/server.pem" ] && return 0
  mkdir -p "$dir"
  openssl req -x509 "${key[@]}" -nodes -days 3650 \
    -subj "/CN=$name" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req "${key[@]}" -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 3650 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null
}

# nginx_start CLIENT_DIR WORK_DIR CA_DIR: starts nginx in a background job
# serving CLIENT_DIR at https://127.0.0.1:$PORT/client/ with CA_DIR's server
# certificate, keeping its configuration, logs and temporary files in
# WORK_DIR. Returns once the server answers over TLS; tries NGINX_PORT first
# when it is set, then up to 20 random ports. Sets PORT and NGINX_PID; on
# failure returns 1 with a message.
nginx_start() {
  local client work ca attempt
  client=$(cd "$1" && pwd) && work=$(mkdir -p "$2" && cd "$2" && pwd) && ca=$(cd "$3" && pwd) || return 1
  mkdir -p "$work/temp"
  NGINX_PID=
  for attempt in $(seq 0 20); do
    if [ "$attempt" -eq 0 ]; then
      [ -n "${NGINX_PORT:-}" ] || continue
      PORT=$NGINX_PORT
    else
      PORT=$((20000 + RANDOM % 30000))
    fi
    sed -e "s|@WORK_DIR@|$work|g" -e "s|@PORT@|$PORT|g" -e "s|@CERT_FILE@|$ca/server.pem|g" \
        -e "s|@KEY_FILE@|$ca/server.key|g" -e "s|@CLIENT_DIR@|$client|g" \
        "$NGINX_CONF_TEMPLATE" >"$work/nginx.conf"
    /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
    NGINX_PID=$!
    for _ in $(seq 1 50); do
      # Any HTTP answer will do (no -f): it comes from our server, since the
      # certificate checks out against our CA.
      curl -s --cacert "$ca/ca.pem" -o /dev/null "https://127.0.0.1:$PORT/client/" && return 0
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    nginx_stop
  done
  echo "could not start nginx; see $work/error.log" >&2
  return 1
}

# nginx_stop: stops the server nginx_start started, if any, and reaps it.
nginx_stop() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
  return 0
}
