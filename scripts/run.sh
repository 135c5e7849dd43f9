#!/usr/bin/env bash
# The main job: installs the dependencies, builds, installs the programs into
# install/ (or $PREFIX), sets the console and one agent up once, and runs
# them: the agent zovagent in the background, the console zovserver in the
# foreground on https://localhost:4433. Ctrl-C stops both.
#
# Set-up made on the first run and reused afterwards:
#   - a throw-away CA and a server certificate for localhost/127.0.0.1, whose
#     private key is encrypted under a random password; both are packed into
#     zovserver/conf/certs.archive (mode 0600); the CA private key is not
#     kept; the CA certificate is left in zovserver/conf/ca.pem for clients;
#   - zovserver/conf/zovserver.conf (mode 0600) holding the key password;
#   - the repository with an admin account whose random password is printed
#     once (reset it any time with: zovserver/zovserver -a NEW_PASSWORD);
#   - the agent: a copy of the certificate archive, and
#     zovagent/conf/zovagent.conf (mode 0600) with the key password and a
#     random passphrase; it runs the stand-in tool standby/zovctl;
#   - the agent registered in the console through the JSON API (on the run
#     that creates the repository, the only one that knows the admin
#     password).
#
# Environment: PREFIX (install folder), LISTEN_ADDRESS (default 127.0.0.1),
# PORT (default 4433), AGENT_PORT (default 7891).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
prefix=${PREFIX:-$root/install}
listen=${LISTEN_ADDRESS:-127.0.0.1}
port=${PORT:-4433}
agent_port=${AGENT_PORT:-7891}
# They end up in configuration files, URLs and a repository query.
[[ $listen =~ ^[0-9A-Za-z.:-]+$ ]] || { echo "LISTEN_ADDRESS: not an address: $listen" >&2; exit 1; }
for p in "$port" "$agent_port"; do
  [[ $p =~ ^[0-9]{1,5}$ ]] || { echo "PORT/AGENT_PORT: not a port: $p" >&2; exit 1; }
done

BUILD_DIR=$build bash "$root/scripts/build.sh"
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
cmake --install "$build" --prefix "$prefix" >/dev/null

console="$prefix/zovserver"
conf="$console/conf"
archive="$conf/certs.archive"
config="$conf/zovserver.conf"
mkdir -p "$conf" "$console/log"

# Certificates and the matching configuration are made together, so that the
# key password in the file always opens the key in the archive.
if [ ! -s "$archive" ] || [ ! -s "$config" ]; then
  echo "Creating a throw-away CA and a certificate for localhost..."
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (
    umask 077
    cd "$work"
    openssl rand -hex 24 > key.pass
    openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=zov demo CA" \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc \
      -pass file:key.pass -out server.key 2>/dev/null
    openssl req -new -key server.key -passin file:key.pass -subj "/CN=localhost" \
      -out server.csr 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 \
      -extfile server.ext -out server.pem 2>/dev/null
    "$build/tools/packarchive" "$archive" \
      --entry /ca=ca.pem --entry /cert=server.pem --entry /prikey=server.key
    cp ca.pem "$conf/ca.pem"
    {
      echo "[general]"
      echo "listener_address=$listen"
      echo "listener_port=$port"
      echo "cert=internal"
      echo "ca=internal"
      echo "prikey=internal"
      echo "certkey=$(cat key.pass)"
    } > "$config"
  )
  chmod 600 "$archive" "$config"
  chmod 644 "$conf/ca.pem"
  rm -rf "$work"
  trap - EXIT
fi

repo="$conf/zovserver.db"
has_schema=$( [ -s "$repo" ] && sqlite3 "$repo" \
  "SELECT 1 FROM sqlite_master WHERE type='table' AND name='users'" 2>/dev/null || true)
admin_password=""
if [ "$has_schema" != "1" ]; then
  admin_password=$(openssl rand -hex 12)
  "$console/zovserver" -x "$admin_password" >/dev/null
  echo
  echo "Repository created. Log in as admin with the password (shown only now):"
  echo "    $admin_password"
else
  echo
  echo "Reusing the repository; the admin password was shown on the first run."
  echo "To set a new one: $console/zovserver -a NEW_PASSWORD"
fi

# The agent: same certificate archive and key password as the console, its
# own passphrase (kept from run to run), the stand-in tool beside it. It
# listens where the console can reach it and push back to: the console's
# requests come from that address, and the agent answers them there.
agent="$prefix/zovagent"
agent_config="$agent/conf/zovagent.conf"
agent_host=$listen
[ "$listen" != "0.0.0.0" ] || agent_host=127.0.0.1
mkdir -p "$agent/conf" "$agent/log" "$agent/tmp"
install -m 600 "$archive" "$agent/conf/certs.archive"
passphrase=""
[ ! -s "$agent_config" ] || passphrase=$(sed -n 's/^passphrase=//p' "$agent_config")
[ -n "$passphrase" ] || passphrase=$(openssl rand -hex 16)
(
  umask 077
  {
    echo "[general]"
    echo "listener_address=$agent_host"
    echo "listener_port=$agent_port"
    echo "cert=internal"
    echo "ca=internal"
    echo "prikey=internal"
    sed -n 's/^certkey=/certkey=/p' "$config"
    echo "passphrase=$passphrase"
    echo "workdir=../standby"
  } > "$agent_config.new"
)
mv "$agent_config.new" "$agent_config"

url_host=localhost
[ "$listen" = "127.0.0.1" ] || [ "$listen" = "0.0.0.0" ] || url_host=$listen
# Clients check the certificate against "localhost" whatever address the
# console listens on.
connect_host=$listen
[ "$listen" != "0.0.0.0" ] || connect_host=127.0.0.1
api() {
  local route=$1
  shift
  curl -sS --max-time 30 --cacert "$conf/ca.pem" \
    --connect-to "localhost:$port:$connect_host:$port" "$@" "https://localhost:$port/api/$route"
}

registered=$(sqlite3 "$repo" "SELECT count(*) FROM agents WHERE host='$agent_host' AND port='$agent_port'" \
  2>/dev/null || echo 0)

# Registers the agent through the console's API once it listens. The admin
# password and the passphrase go to curl through files, never on a command
# line that other users could read.
register_agent() {
  local secrets
  secrets=$(mktemp -d)
  (
    umask 077
    printf '%s' "$admin_password" > "$secrets/password"
    printf '%s' "$passphrase" > "$secrets/passphrase"
    for _ in $(seq 1 150); do
      api get-version -o /dev/null 2>/dev/null && break
      sleep 0.2
    done
    api login -c "$secrets/cookies" --data-urlencode login=admin \
      --data-urlencode "password@$secrets/password" -o /dev/null &&
    api agent -b "$secrets/cookies" --data-urlencode operation=new \
      --data-urlencode "host=$agent_host" --data-urlencode "port=$agent_port" \
      --data-urlencode os=linux --data-urlencode "passphrase@$secrets/passphrase" \
      --data-urlencode userids= -o "$secrets/reply" &&
    grep -q '"success":true' "$secrets/reply"
  ) && echo "Agent $agent_host:$agent_port registered in the console." ||
    echo "Could not register the agent $agent_host:$agent_port; add it on the console." >&2
  rm -rf "$secrets"
}

agent_pid=""
stop_agent() {
  if [ -n "$agent_pid" ]; then
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=""
  fi
}
trap stop_agent EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo
echo "Starting zovagent in the background on $agent_host:$agent_port (log: $agent/log)..."
(cd "$agent" && exec ./zovagent -i -d start) &
agent_pid=$!

if [ "${registered:-0}" != "0" ]; then
  echo "Agent $agent_host:$agent_port is registered in the console."
elif [ -n "$admin_password" ]; then
  register_agent &
else
  echo "The agent $agent_host:$agent_port is not registered in the console (the repository"
  echo "predates it): log in as admin and add it with its passphrase from"
  echo "$agent_config."
fi

echo
echo "Console: https://$url_host:$port/ (certificate issued by $conf/ca.pem)"
echo "Log in from a shell:"
echo "    curl --cacert $conf/ca.pem -c cookies.txt \\"
echo "         --data-urlencode login=admin --data-urlencode password=PASSWORD \\"
echo "         https://localhost:$port/api/login"
echo "Run a command on the agent (agent id 1 on a fresh repository):"
echo "    curl --cacert $conf/ca.pem -b cookies.txt -d agentid=1 \\"
echo "         https://localhost:$port/api/run/standby-version"
echo "Starting zovserver in the foreground (Ctrl-C stops it and the agent)..."
cd "$console"
./zovserver -i -d start
