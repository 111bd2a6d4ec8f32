#!/usr/bin/env bash
# Serves a client folder as a local distribution server: nginx over HTTPS
# with HTTP/2 on 127.0.0.1, the folder at /client/, with a fresh throw-away
# CA. The same configuration as the tests' NginxServer (scripts/nginx.conf.in).
#
#   scripts/serve-client.sh CLIENT_DIR [PORT]
#
# Prints the manifest address and the CA file a client must trust, then runs
# nginx in the foreground until Ctrl-C; the work folder (certificates, logs,
# access.log with one JSON line per request) is removed afterwards.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || ! -d $1 ]]; then
  echo "usage: $0 CLIENT_DIR [PORT]" >&2
  exit 2
fi
client_dir=$(cd "$1" && pwd)
port=${2:-8443}
template="$(cd "$(dirname "$0")" && pwd)/nginx.conf.in"
work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-nginx-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/temp"

# A CA and a server certificate for 127.0.0.1 and localhost, as the tests make.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/O=korvane launcher tests/CN=korvane test CA" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/O=korvane launcher tests/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 7 \
    -extfile server.ext -out server.pem 2>/dev/null
)

sed -e "s|@WORK_DIR@|$work|g" -e "s|@CLIENT_DIR@|$client_dir|g" -e "s|@PORT@|$port|g" \
  -e "s|@CERT_FILE@|$work/server.pem|g" -e "s|@KEY_FILE@|$work/server.key|g" \
  "$template" >"$work/nginx.conf"

echo "manifest: https://127.0.0.1:$port/client/manifest.json"
echo "CA file:  $work/ca.pem"
echo "logs:     $work/access.log, $work/error.log"
/usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log"
