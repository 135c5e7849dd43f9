#!/usr/bin/env bash
# The main job: installs the dependencies, builds, installs the programs into
# install/ (or $PREFIX), sets the console and two agents up once, and runs
# them: the agents zovagent (ports 7891 and 7892, one registered as
# 127.0.0.1, the other as localhost, each with a stand-in tool state and
# host name of its own, so that a configuration can join the two) in the
# background, the console zovserver in the foreground on
# https://localhost:4433. Ctrl-C stops all three. It builds only what the
# demo runs (the four programs, the stand-in tool and the web archive); the
# test command builds everything.
#
# Set-up made on the first run and reused afterwards:
#   - a throw-away CA and a server certificate for localhost/127.0.0.1, whose
#     private key is encrypted under a random password; both are packed into
#     zovserver/conf/certs.archive (mode 0600); the CA private key is not
#     kept; the CA certificate is left in zovserver/conf/ca.pem for clients;
#   - zovserver/conf/zovserver.conf (mode 0600) holding the key password;
#   - the repository with an admin account whose random password is printed
#     once (reset it any time with: zovserver/zovserver -a NEW_PASSWORD);
#   - each agent (zovagent/ and zovagent2/): a copy of the certificate
#     archive, and conf/zovagent.conf (mode 0600) with the key password and
#     a random passphrase; it runs the stand-in tool standby/zovctl with the
#     state folder state1/ or state2/ (also its download root, so what the
#     tool writes there, a support package, can be downloaded) and the QCF
#     folder shared/ that the two hosts share;
#   - the agents registered in the console through the JSON API (on the run
#     that creates the repository, the only one that knows the admin
#     password).
#
# Environment: PREFIX (install folder), LISTEN_ADDRESS (default 127.0.0.1),
# PORT (default 4433), AGENT_PORT (default 7891; the second agent uses the
# next port). The console's address and port are kept in its configuration:
# a later run without LISTEN_ADDRESS or PORT uses what is there, one with
# them moves the console there. SKIP_BUILD=1 uses what BUILD_DIR holds as it
# is (no dependencies installed, nothing built).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
prefix=${PREFIX:-$root/install}
# The last value of key in the console's configuration of an earlier run.
configured() {
  local file="$prefix/zovserver/conf/zovserver.conf"
  [ ! -s "$file" ] || sed -n "s/^$1=//p" "$file" | tail -n 1
}
listen=${LISTEN_ADDRESS:-$(configured listener_address)}
listen=${listen:-127.0.0.1}
port=${PORT:-$(configured listener_port)}
port=${port:-4433}
agent_port=${AGENT_PORT:-7891}
[[ $agent_port =~ ^[0-9]{1,5}$ ]] && agent_port2=$((agent_port + 1)) || agent_port2=""
# They end up in configuration files, URLs and a repository query.
[[ $listen =~ ^[0-9A-Za-z.:-]+$ ]] || { echo "LISTEN_ADDRESS: not an address: $listen" >&2; exit 1; }
for p in "$port" "$agent_port" "$agent_port2"; do
  [[ $p =~ ^[0-9]{1,5}$ ]] || { echo "PORT/AGENT_PORT: not a port: $p" >&2; exit 1; }
done

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  BUILD_DIR=$build ZOV_DEPS=demo BUILD_TARGETS="zovserver zovagent zovnet zovsmgr zovctl packarchive" \
    bash "$root/scripts/build.sh"
fi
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

# The console listens where this run says (a set-up of an earlier run with
# another address or port moves).
for setting in "listener_address=$listen" "listener_port=$port"; do
  if grep -q "^${setting%%=*}=" "$config"; then
    sed -i "s/^${setting%%=*}=.*/$setting/" "$config"
  else
    echo "$setting" >> "$config"
  fi
done
chmod 600 "$config"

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

# The agents: same certificate archive and key password as the console, each
# its own passphrase (kept from run to run), the stand-in tool beside them.
# They listen where the console can reach them and push back to: the
# console's requests come from that address, and the agents answer there.
# The second is registered under the name localhost, so that the two hosts
# have names of their own on one machine.
agent_host=$listen
[ "$listen" != "0.0.0.0" ] || agent_host=127.0.0.1
agent_host2=$agent_host
[ "$agent_host" != "127.0.0.1" ] || agent_host2=localhost
agent_dirs=("$prefix/zovagent" "$prefix/zovagent2")
agent_hosts=("$agent_host" "$agent_host2")
agent_ports=("$agent_port" "$agent_port2")
passphrases=()
for i in 0 1; do
  agent=${agent_dirs[$i]}
  agent_config="$agent/conf/zovagent.conf"
  state="$prefix/state$((i + 1))"
  mkdir -p "$agent/conf" "$agent/log" "$agent/tmp" "$state" "$prefix/shared"
  [ "$i" = 0 ] || install -m 755 "$prefix/zovagent/zovagent" "$agent/zovagent"
  install -m 600 "$archive" "$agent/conf/certs.archive"
  passphrase=""
  [ ! -s "$agent_config" ] || passphrase=$(sed -n 's/^passphrase=//p' "$agent_config")
  [ -n "$passphrase" ] || passphrase=$(openssl rand -hex 16)
  passphrases+=("$passphrase")
  (
    umask 077
    {
      echo "[general]"
      echo "listener_address=$agent_host"
      echo "listener_port=${agent_ports[$i]}"
      echo "cert=internal"
      echo "ca=internal"
      echo "prikey=internal"
      sed -n 's/^certkey=/certkey=/p' "$config"
      echo "passphrase=$passphrase"
      echo "workdir=../standby"
      echo "download_root=$state"
    } > "$agent_config.new"
  )
  mv "$agent_config.new" "$agent_config"
done

# Both hosts know each configuration that joins them: the stand-in keeps the
# QCFs in one folder that they share. QCFs that an earlier run kept per host
# move there once.
mkdir -p "$prefix/shared/qcf"
for old in "$prefix"/state1/qcf/*.json "$prefix"/state2/qcf/*.json; do
  if [ -e "$old" ] && [ ! -e "$prefix/shared/qcf/${old##*/}" ]; then
    mv "$old" "$prefix/shared/qcf/"
  fi
done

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

# Whether an agent is registered in the console already.
is_registered() {
  sqlite3 "$repo" "SELECT count(*) FROM agents WHERE host='$1' AND port='$2'" 2>/dev/null || echo 0
}

# Registers the agents through the console's API once it listens. The admin
# password and the passphrases go to curl through files, never on a command
# line that other users could read.
register_agents() {
  local secrets i
  secrets=$(mktemp -d)
  (
    umask 077
    printf '%s' "$admin_password" > "$secrets/password"
    for _ in $(seq 1 150); do
      api get-version -o /dev/null 2>/dev/null && break
      sleep 0.2
    done
    api login -c "$secrets/cookies" --data-urlencode login=admin \
      --data-urlencode "password@$secrets/password" -o /dev/null
  )
  for i in 0 1; do
    (
      umask 077
      printf '%s' "${passphrases[$i]}" > "$secrets/passphrase"
      api agent -b "$secrets/cookies" --data-urlencode operation=new \
        --data-urlencode "host=${agent_hosts[$i]}" --data-urlencode "port=${agent_ports[$i]}" \
        --data-urlencode os=linux --data-urlencode "passphrase@$secrets/passphrase" \
        --data-urlencode userids= -o "$secrets/reply" &&
      grep -q '"success":true' "$secrets/reply"
    ) && echo "Agent ${agent_hosts[$i]}:${agent_ports[$i]} registered in the console." ||
      echo "Could not register the agent ${agent_hosts[$i]}:${agent_ports[$i]}; add it on the console." >&2
  done
  rm -rf "$secrets"
}

# The programs this script started (agents, then the console); each ends on
# SIGTERM and on SIGINT, even though a background start ignores SIGINT.
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo
unregistered=0
for i in 0 1; do
  echo "Starting zovagent in the background, listening on $agent_host:${agent_ports[$i]}," \
    "registered in the console as ${agent_hosts[$i]}:${agent_ports[$i]} (log: ${agent_dirs[$i]}/log)..."
  (cd "${agent_dirs[$i]}" && ZOVCTL_STATE_DIR="$prefix/state$((i + 1))" ZOVCTL_SHARED_DIR="$prefix/shared" \
     ZOVCTL_HOSTNAME="${agent_hosts[$i]}" exec ./zovagent -i -d start) &
  pids+=($!)
  if [ "$(is_registered "${agent_hosts[$i]}" "${agent_ports[$i]}")" != "0" ]; then
    echo "Agent ${agent_hosts[$i]}:${agent_ports[$i]} is registered in the console."
  else
    unregistered=1
  fi
done

if [ "$unregistered" = 1 ] && [ -n "$admin_password" ]; then
  register_agents &
elif [ "$unregistered" = 1 ]; then
  echo "An agent is not registered in the console (the repository predates it): log in"
  echo "as admin and add it (Hosts, Add host) with its passphrase from its conf/zovagent.conf"
  echo "under $prefix."
fi

# What curl needs to reach the console under the certificate's name.
curl_to="--cacert $conf/ca.pem"
[ "$connect_host" = 127.0.0.1 ] || curl_to+=" --connect-to localhost:$port:$connect_host:$port"
echo
echo "Console: https://$url_host:$port/ (certificate issued by $conf/ca.pem)"
echo "To move it to another address or port, run this again with LISTEN_ADDRESS or PORT."
echo "Log in from a shell (the password is read from the terminal and reaches curl"
echo "on its standard input, never on a command line that other users can read):"
echo "    read -rsp 'admin password: ' password; echo"
echo "    printf '%s' \"\$password\" | curl $curl_to -c cookies.txt \\"
echo "         --data-urlencode login=admin --data-urlencode password@- \\"
echo "         https://localhost:$port/api/login"
echo "Run a command on the agent (agent id 1 on a fresh repository):"
echo "    curl $curl_to -b cookies.txt -d agentid=1 \\"
echo "         https://localhost:$port/api/run/standby-version"
echo "Starting zovserver in the foreground (Ctrl-C stops it and the agents)..."
cd "$console"
# In the background with a wait, so that a SIGTERM to this script is handled
# at once (a foreground child would hold the trap until it ends).
./zovserver -i -d start &
pids+=($!)
wait "${pids[-1]}"
