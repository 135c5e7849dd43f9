#!/usr/bin/env bash
# scripts/run.sh as a user runs it, on a fresh install folder with the
# programs of BUILD_DIR: a first run on one port, a second with PORT set to
# another, a third without PORT. Each run's console answers at the address
# it prints, the login it prints works, and no printed command line holds
# the admin password.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?BUILD_DIR must name the build folder}
work=$(mktemp -d)
pid=""

stop_run() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}
trap 'stop_run; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- output of the run:"
  cat "$work/out" 2>/dev/null || true
  exit 1
}

# The first of n consecutive loopback ports that nothing answers on.
free_ports() {
  local n=$1 first i taken
  for _ in $(seq 1 200); do
    first=$((20000 + RANDOM % 40000))
    taken=0
    for ((i = 0; i < n; i++)); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$((first + i))") 2>/dev/null; then taken=1; fi
    done
    [ "$taken" = 1 ] || { echo "$first"; return 0; }
  done
  return 1
}

# Tries the check every 100 ms for up to 30 s while the run goes on.
wait_for() {
  for _ in $(seq 1 300); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

ca="$work/install/zovserver/conf/ca.pem"
answers_on() {
  curl -sS --max-time 5 --cacert "$ca" -o /dev/null "https://localhost:$1/api/get-version" 2>/dev/null
}
registered_twice() {
  [ "$(grep -c 'registered in the console' "$work/out")" -ge 2 ]
}

# One run with the given environment, in the background.
start_run() {
  env "$@" PREFIX="$work/install" BUILD_DIR="$build" SKIP_BUILD=1 \
    bash "$root/scripts/run.sh" > "$work/out" 2>&1 < /dev/null &
  pid=$!
}

# The run's printed address and curl lines name this port, and only it.
expect_printed_port() {
  grep -qF "Console: https://localhost:$1/ " "$work/out" || fail "no console address with port $1"
  grep -qF "https://localhost:$1/api/login" "$work/out" || fail "no login line with port $1"
  grep -qF "https://localhost:$1/api/run/standby-version" "$work/out" || fail "no command line with port $1"
  if grep -E "https://localhost:[0-9]+" "$work/out" | grep -vqF "localhost:$1/"; then
    fail "a printed line names another port than $1"
  fi
}

first_port=$(free_ports 1)
agent_port=$(free_ports 2)
start_run PORT="$first_port" AGENT_PORT="$agent_port"
wait_for answers_on "$first_port" || fail "the first run's console does not answer on $first_port"
wait_for registered_twice || fail "the agents were not registered"
expect_printed_port "$first_port"
admin_password=$(grep -A1 'Log in as admin with the password' "$work/out" | tail -n 1 | tr -d ' ')
[ -n "$admin_password" ] || fail "no admin password printed"
if grep -F curl "$work/out" | grep -qF "$admin_password"; then
  fail "a printed curl line holds the admin password"
fi
stop_run

second_port=$(free_ports 1)
while [ "$second_port" = "$first_port" ]; do second_port=$(free_ports 1); done
for env_port in "PORT=$second_port" "UNUSED=1"; do
  start_run "$env_port" AGENT_PORT="$agent_port"
  wait_for answers_on "$second_port" || fail "($env_port) the console does not answer on $second_port"
  expect_printed_port "$second_port"
  ! answers_on "$first_port" || fail "($env_port) the console still answers on $first_port"
  # The printed login, with the password on standard input.
  reply=$(printf '%s' "$admin_password" | curl -sS --max-time 10 --cacert "$ca" -c "$work/cookies" \
    --data-urlencode login=admin --data-urlencode password@- "https://localhost:$second_port/api/login")
  [[ $reply =~ \"success\":\ ?true ]] || fail "($env_port) the printed login was refused: $reply"
  stop_run
done
echo "run.sh answers where it says, also after a change of port"
