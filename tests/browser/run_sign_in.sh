#!/usr/bin/env bash
# Installs the built console into a temporary folder, starts it on a free
# loopback port with throw-away certificates and one registered host, and
# runs the browser check against it. Usage: run_sign_in.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/install" >/dev/null
console="$work/install/zovserver"
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key \
    -out server.csr 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext
  openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -extfile server.ext -out server.pem 2>/dev/null
  openssl pkey -in server.key -aes256 -passout pass:browserkey -out server.enc.key
)
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
cat > "$console/conf/zovserver.conf" <<CONF
[general]
listener_address=127.0.0.1
listener_port=$port
cert=$work/server.pem
ca=$work/ca.pem
prikey=$work/server.enc.key
certkey=browserkey
CONF
password=$(openssl rand -hex 12)
"$console/zovserver" -x "$password" >/dev/null
sqlite3 "$console/conf/zovserver.db" \
  "INSERT INTO agents (host, port, os, passphrase) VALUES ('127.0.0.1', '7891', 'linux', 'x')"

(cd "$console" && exec ./zovserver -i -d start) > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out"; exit 1; }
  sleep 0.1
done

node "$here/sign_in.js" "https://localhost:$port/" "$password"
