#!/usr/bin/env bash
# Runs window scenarios of the driver built against the local test site while that site runs:
# starts site_server.py on the fixed port with a fresh test CA, puts the CA where the driver
# reads it, runs the scenarios, and checks what the site was asked for.
# run_site_test.sh <python> <port> <ca file> <run_window_test.sh> <driver> <screenshot> <scenario>...
# VELMORA_VERSION (set by the build) is the product version the user agent carries.
set -uo pipefail
python=$1 port=$2 ca=$3
version=${VELMORA_VERSION:?VELMORA_VERSION must be set to the product version}
shift 3
here=$(cd "$(dirname "$0")" && pwd)
site=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$site" "$ca"
}
trap cleanup EXIT
# The feed request honours the proxy variables; the test site is reached directly.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

: >"$site/requests.log"
"$python" "$here/site_server.py" "$site" "$port" >"$site/server.out" 2>&1 &
server=$!
for _ in $(seq 700); do
  grep -q '^ready$' "$site/server.out" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ready$' "$site/server.out" 2>/dev/null || {
  echo "the test site did not start on port $port:"; cat "$site/server.out"; exit 1; }
mkdir -p "$(dirname "$ca")" && cp "$site/ca.pem" "$ca"

"$@" || exit 1

echo "requests to the site:"
cat "$site/requests.log"
# At start and after the option was turned on again; nothing but the feed.
n=$(grep -cxF "GET /update.json VELMORA/$version" "$site/requests.log")
[ "$n" -ge 2 ] || { echo "FAIL: expected two feed requests with the user agent VELMORA/$version"; exit 1; }
if grep -v '^GET /update.json ' "$site/requests.log"; then
  echo "FAIL: requests for anything else"; exit 1
fi
echo "ok: $n feed requests"
