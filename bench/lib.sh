# Pieces shared by the benchmark scripts; source it.

# Throw-away TLS material in dir: a CA (ca.pem, ca.key) and a certificate
# for 127.0.0.1 and localhost signed by it (server.pem, server.key).
make_bench_certs() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/san.ext" -out "$dir/server.pem" 2>/dev/null
}

# A daemon's settings file: listening on 127.0.0.1 with a port the system
# picks, the certificate of make_bench_certs in dir, then each further
# argument as a line of its own ("key=value").
write_bench_conf() {
  local file=$1 dir=$2
  shift 2
  printf '%s\n' "[general]" "listener_address=127.0.0.1" "listener_port=0" "cert=$dir/server.pem" \
    "prikey=$dir/server.key" "ca=$dir/ca.pem" "$@" >"$file"
}

# Told port 0, a daemon logs the address it bound: the port, from log $1
# ("" when it has not listened within 30 s).
bound_port() {
  local found=""
  for _ in $(seq 300); do
    found=$(sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" 2>/dev/null | head -1 || true)
    [ -n "$found" ] && break
    sleep 0.1
  done
  echo "$found"
}

# Builds the installed programs (RelWithDebInfo) in build and installs them
# under work/inst, beside the TLS material of make_bench_certs in work.
install_bench_programs() {
  local root=$1 build=$2 work=$3
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target zovserver zovagent zovnet zovsmgr zovctl >/dev/null
  make_bench_certs "$work"
  cmake --install "$build" --prefix "$work/inst" >/dev/null
}

# Starts the console whose program is in dir in the background: its settings
# (write_bench_conf with the certificate in certs, then each further
# argument), admin's password, the run mode with its output in out. Sets
# console_pid and console_port; ends the script when it does not listen.
start_bench_console() {
  local dir=$1 certs=$2 password=$3 out=$4
  shift 4
  mkdir -p "$dir/conf" "$dir/log"
  write_bench_conf "$dir/conf/zovserver.conf" "$certs" "$@"
  (cd "$dir" && ./zovserver -x "$password" >/dev/null)
  (cd "$dir" && exec ./zovserver -d start -i >"$out" 2>&1) &
  console_pid=$!
  console_port=$(bound_port "$dir/log/zovserver.log")
  [ -n "$console_port" ] || {
    echo "zovserver did not start:"; cat "$out"
    kill "$console_pid" 2>/dev/null && wait "$console_pid" 2>/dev/null
    exit 1
  }
}
