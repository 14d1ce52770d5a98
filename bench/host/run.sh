#!/bin/bash
# Throughput of kxhost on /safe/check (the signing path) against the RSA sign
# rate of the same cores, measured in one run. Each answer costs two
# private-key blocks, so a host that spends all its time signing would reach
# half the sign rate: ratio = req/s / (sign/s / 2), goal >= 0.9.
#
# Beside kxhost (its key in the plug-in's signer process) the same run
# measures kxhost signing in its own process (KXSAFECHECK_SIGNER=0) and
# bench_host_peer, a minimal OpenSSL server doing the same two signatures
# per request: the first difference is the signer's cost per request (in
# microseconds of the cores used), the second what HTTP and the plug-in cost
# above the bare signing.
#
# Every server, wrk and `openssl speed` are pinned with taskset: the servers
# (the signer processes with them) and openssl to the same host cores (one
# for --threads 1, four for --threads 4), wrk to cores of its own. Then, at 4
# threads, 1,000 idle connections are held open while wrk runs again: the
# throughput should stay within 10 % of without.
#
# Each row's sign rate is measured just before and just after its own run
# (their mean is used), so that the machine's drift weighs on both sides.
#
# usage: bench/host/run.sh [SECONDS]     (default 10)
# Settings (environment): BUILD (default "build"), HOST_CORES_1 (default 2),
# HOST_CORES_4 (default 2-5), WRK_CORES (default 8-9), IDLE (default 1000),
# PEER (default BUILD/bin/bench_host_peer), BASE_BUILD (a second build folder,
# e.g. of an older commit, whose kxhost and plug-in get a row of their own, "kxhost (BASE_BUILD)":
# a before-and-after in one run).
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${1:-10}
cores1=${HOST_CORES_1:-2}
cores4=${HOST_CORES_4:-2-5}
wrk_cores=${WRK_CORES:-8-9}
idle=${IDLE:-1000}

for tool in openssl wrk curl taskset; do
  command -v $tool >/dev/null || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
done
peer=${PEER:-$build/bin/bench_host_peer}
for f in "$build/bin/kxhost" "$build/lib/libKXSafeCheck.so" "$build/bin/kxverify" "$peer"; do
  [ -e "$f" ] || { echo "bench: $f is missing (make build)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/kx_bench_host.XXXXXX)
host_pid=
idle_pid=
stop_host() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  host_pid=
}
cleanup() {
  if [ -n "$idle_pid" ]; then kill "$idle_pid" 2>/dev/null || true; wait "$idle_pid" 2>/dev/null || true; fi
  stop_host
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

data=$tmp/appdata/Halvarn/ReduDiriro
mkdir -p "$data" "$tmp/objects"
(umask 077 && openssl genrsa -traditional -out "$tmp/private.pem" 1024 2>/dev/null)
openssl rsa -in "$tmp/private.pem" -pubout -out "$tmp/public.pem" 2>/dev/null
printf '[enterprise]\nmid=0123456789ABCDEF0123456789ABCDEF\n' > "$data/Enterprise_GlobalMgr.db"
printf '[SafeStatus]\nUnFixed=0\nScanTime=1579419692\n' > "$data/KXNetworkMgr.ini"
# Data files that changed within the last seconds are read on every request;
# a deployment's change rarely.
touch -d '-1 hour' "$data/Enterprise_GlobalMgr.db" "$data/KXNetworkMgr.ini" "$tmp/private.pem"

count_cores() { taskset -c "$1" nproc; }

# sign/s of openssl on the given cores, one process per core.
sign_rate() {
  local n
  n=$(count_cores "$1")
  taskset -c "$1" openssl speed -seconds 3 -multi "$n" rsa1024 2>/dev/null |
    awk '/^rsa +1024 bits/ { v = $(NF-1) } END { print v }'
}

base=${BASE_BUILD:-}
if [ -n "$base" ]; then
  case $base in /*) ;; *) base=$root/$base ;; esac
  for f in "$base/bin/kxhost" "$base/lib/libKXSafeCheck.so"; do
    [ -e "$f" ] || { echo "bench: $f is missing" >&2; exit 1; }
  done
fi

start_host() {  # cores threads [signer|here|peer|base]
  case ${3:-signer} in
    base) KX_COMMON_APPDATA=$tmp/appdata KXSAFECHECK_PRIVATE_KEY_FILE=$tmp/private.pem KXLOG_OBJECT_ROOT=$tmp/objects \
      taskset -c "$1" "$base/bin/kxhost" --listen 127.0.0.1:0 --threads "$2" --idle-timeout 600 \
      --plugin "$base/lib/libKXSafeCheck.so" > "$tmp/host.out" 2> "$tmp/host.err" & ;;
    peer) taskset -c "$1" "$peer" "$tmp/private.pem" "$2" > "$tmp/host.out" 2> "$tmp/host.err" & ;;
    here) KXSAFECHECK_SIGNER=0 KX_COMMON_APPDATA=$tmp/appdata KXSAFECHECK_PRIVATE_KEY_FILE=$tmp/private.pem \
      KXLOG_OBJECT_ROOT=$tmp/objects taskset -c "$1" "$build/bin/kxhost" --listen 127.0.0.1:0 --threads "$2" \
      --idle-timeout 600 --plugin "$build/lib/libKXSafeCheck.so" > "$tmp/host.out" 2> "$tmp/host.err" & ;;
    *) KX_COMMON_APPDATA=$tmp/appdata KXSAFECHECK_PRIVATE_KEY_FILE=$tmp/private.pem KXLOG_OBJECT_ROOT=$tmp/objects \
      taskset -c "$1" "$build/bin/kxhost" --listen 127.0.0.1:0 --threads "$2" --idle-timeout 600 \
      --plugin "$build/lib/libKXSafeCheck.so" > "$tmp/host.out" 2> "$tmp/host.err" & ;;
  esac
  host_pid=$!
  url=
  local i=0
  while [ $i -lt 600 ]; do
    url=$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$tmp/host.out" | head -n 1)
    [ -n "$url" ] && break
    kill -0 "$host_pid" 2>/dev/null || { echo "bench: kxhost ended:" >&2; cat "$tmp/host.err" >&2; exit 1; }
    sleep 0.1
    i=$((i + 1))
  done
  [ -n "$url" ] || { echo "bench: kxhost did not report its address" >&2; exit 1; }
  check="$url/safe/check?rand=12345&callback=cb"
  # Measure the signing path only: an error answer would be far cheaper.
  curl -s "$check" > "$tmp/answer.js"
  "$build/bin/kxverify" --public-key "$tmp/public.pem" --rand 12345 "$tmp/answer.js" > /dev/null ||
    { echo "bench: the host does not answer with a signed report" >&2; exit 1; }
}

# CPU ticks (user + system) of the server and its children (the signers).
cpu_ticks() {
  local total=0 p t
  for p in "$host_pid" $(pgrep -P "$host_pid" 2>/dev/null); do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null) || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# req/s of wrk against the host; warns about errors.
run_wrk() {  # connections
  local wt
  wt=$(count_cores "$wrk_cores")
  ticks_before=$(cpu_ticks)
  taskset -c "$wrk_cores" wrk -t"$wt" -c"$1" -d"${seconds}s" "$check" > "$tmp/wrk.out"
  ticks_after=$(cpu_ticks)
  requests=$(awk '/requests in/ { print $1 }' "$tmp/wrk.out")
  local bad errs
  bad=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$tmp/wrk.out")
  errs=$(awk '/Socket errors:/ { print }' "$tmp/wrk.out")
  [ -z "$bad" ] || echo "WARNING: $bad non-2xx answers" >&2
  [ -z "$errs" ] || echo "WARNING: $errs" >&2
  printf '%s\n%s\n%s\n' "$ticks_before" "$ticks_after" "$requests" > "$tmp/ticks"
  awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out"
}

hold_idle() {  # count: connections that never send a byte, held by one shell
  port=${url##*:}
  bash -c 'for i in $(seq '"$1"'); do exec {fd}<>/dev/tcp/127.0.0.1/'"$port"' || exit 1; done; echo held; exec sleep 3600' \
    > "$tmp/idle.out" &
  idle_pid=$!
  local i=0
  until grep -q held "$tmp/idle.out" 2>/dev/null; do
    kill -0 "$idle_pid" 2>/dev/null || { echo "bench: could not hold $1 idle connections" >&2; exit 1; }
    sleep 0.1
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "bench: idle connections took too long" >&2; exit 1; }
  done
}

# One row: a server on the cores with the threads, its req/s and the sign
# rate around its run; sets row_rps and row_sign. openssl speed counts its
# signatures per second of CPU time, so the row also gives the requests per
# second of the CPU time the server (and its signers) used: the ratio that
# other work on a shared machine does not skew ("cpu ratio").
measure() {  # name mode cores threads
  local before after
  before=$(sign_rate "$3")
  start_host "$3" "$4" "$2"
  run_wrk $(($4 * 4)) > "$tmp/rps"
  row_rps=$(cat "$tmp/rps")
  ticks_before=$(sed -n 1p "$tmp/ticks" 2>/dev/null); ticks_after=$(sed -n 2p "$tmp/ticks" 2>/dev/null); requests=$(sed -n 3p "$tmp/ticks" 2>/dev/null)
  stop_host
  after=$(sign_rate "$3")
  [ -n "$before" ] && [ -n "$after" ] || { echo "bench: could not read the sign rate" >&2; exit 1; }
  row_sign=$(awk -v a="$before" -v b="$after" 'BEGIN { print (a + b) / 2 }')
  local hz cpu_rps
  hz=$(getconf CLK_TCK)
  cpu_rps=$(awk -v n="$requests" -v a="$ticks_before" -v b="$ticks_after" -v hz="$hz" 'BEGIN { print (b > a) ? n / ((b - a) / hz) : 0 }')
  row_cpu_rps=$cpu_rps
  printf '%-26s %-8s %-6s %12.1f %12.1f %8.2f %10.2f   (sign/s before %s, after %s)\n' "$1" "$4" "$3" "$row_rps" \
    "$row_sign" "$(awk -v r="$row_rps" -v s="$row_sign" 'BEGIN { print r / (s / 2) }')" \
    "$(awk -v r="$cpu_rps" -v s="$row_sign" -v n="$(count_cores "$3")" 'BEGIN { print r / (s / n / 2) }')" "$before" "$after"
}

# CPU microseconds per request (from the server's own CPU time) less the
# two signatures at the sign rate s of n cores: what the server spends
# besides signing.
overhead() { awk -v r="$row_cpu_rps" -v s="$2" -v n="$3" 'BEGIN { printf "%.1f", (r > 0 ? 1e6 / r : 0) - 2 * n * 1e6 / s }'; }

echo "== /safe/check vs openssl speed rsa1024 on the same cores (wrk on $wrk_cores, ${seconds}s each)"
printf '%-26s %-8s %-6s %12s %12s %8s %10s\n' server threads cores "req/s" "sign/s" ratio "cpu ratio"
for threads in 1 4; do
  if [ $threads = 1 ]; then cores=$cores1; else cores=$cores4; fi
  ncores=$(count_cores "$cores")
  measure "kxhost (signer process)" signer "$cores" "$threads"
  rps=$row_rps; o_signer=$(overhead "$row_rps" "$row_sign" "$ncores")
  measure "kxhost (key in its heap)" here "$cores" "$threads"
  o_here=$(overhead "$row_rps" "$row_sign" "$ncores")
  o_base=
  if [ -n "$base" ]; then
    measure "kxhost ($BASE_BUILD)" base "$cores" "$threads"
    o_base=$(overhead "$row_rps" "$row_sign" "$ncores")
  fi
  measure "openssl peer" peer "$cores" "$threads"
  o_peer=$(overhead "$row_rps" "$row_sign" "$ncores")
  echo "   CPU-us per request besides the two signatures: signer process $o_signer, key in its heap $o_here,${o_base:+ $BASE_BUILD $o_base,} peer $o_peer"
  awk -v a="$o_signer" -v b="$o_here" 'BEGIN { printf "   the signer process costs %+.1f CPU-us per request\n", a - b }'
  if [ $threads = 4 ]; then
    # Without, with, without again: the machine's own drift shows in the two
    # runs without, and the change is taken against their mean.
    start_host "$cores" "$threads" signer
    rps=$(run_wrk $((threads * 4)))
    hold_idle "$idle"
    with=$(run_wrk $((threads * 4)))
    kill "$idle_pid" 2>/dev/null || true
    wait "$idle_pid" 2>/dev/null || true
    idle_pid=
    again=$(run_wrk $((threads * 4)))
    stop_host
    echo "== $idle idle connections held while wrk runs (kxhost, 4 threads on $cores)"
    awk -v a="$rps" -v b="$with" -v c="$again" -v n="$idle" 'BEGIN {
      m = (a + c) / 2
      printf "req/s without: %.1f and %.1f   with %d idle: %.1f   change: %+.1f %% (goal within 10 %%)\n", a, c, n, b, (b - m) / m * 100 }'
  fi
done
