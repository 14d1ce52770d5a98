#!/bin/sh
# Throughput of kxhost on /safe/check (the signing path) against the RSA sign
# rate of one core. Each answer costs two private-key blocks, so a host that
# spends all its time signing would reach half the sign rate per core.
#
# usage: bench/host/run.sh [SECONDS]     (default 10)
# Settings (environment): BUILD (default "build"), HOST_THREADS (default
# nproc), WRK_THREADS (default nproc/4, at least 1), WRK_CONNECTIONS
# (default one per host thread: the host gives each open connection a worker
# for its keep-alive life, so more connections only wait in its queue).
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${1:-10}
cores=$(nproc)
host_threads=${HOST_THREADS:-$cores}
wrk_threads=${WRK_THREADS:-$((cores / 4))}
[ "$wrk_threads" -ge 1 ] || wrk_threads=1
connections=${WRK_CONNECTIONS:-$host_threads}
[ "$connections" -ge "$wrk_threads" ] || connections=$wrk_threads

for tool in openssl wrk curl; do
  command -v $tool >/dev/null || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
done
for f in "$build/bin/kxhost" "$build/lib/libKXSafeCheck.so" "$build/bin/kxverify"; do
  [ -e "$f" ] || { echo "bench: $f is missing (make build)" >&2; exit 1; }
done

echo "== openssl speed -seconds 3 rsa1024 (one core)"
sign_rate=$(openssl speed -seconds 3 rsa1024 2>/dev/null | awk '/^rsa +1024 bits/ { print $(NF-1) }')
[ -n "$sign_rate" ] || { echo "bench: could not read the sign rate" >&2; exit 1; }
echo "sign/s: $sign_rate"

tmp=$(mktemp -d /tmp/kx_bench_host.XXXXXX)
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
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

KX_COMMON_APPDATA=$tmp/appdata KXSAFECHECK_PRIVATE_KEY_FILE=$tmp/private.pem KXLOG_OBJECT_ROOT=$tmp/objects \
  "$build/bin/kxhost" --listen 127.0.0.1:0 --threads "$host_threads" --plugin "$build/lib/libKXSafeCheck.so" \
  > "$tmp/host.out" 2> "$tmp/host.err" &
host_pid=$!
url=
i=0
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
if ! "$build/bin/kxverify" --public-key "$tmp/public.pem" --rand 12345 "$tmp/answer.js" > /dev/null; then
  echo "bench: the host does not answer with a signed report" >&2
  exit 1
fi

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$host_pid/stat"; }
ticks_per_s=$(getconf CLK_TCK)

echo "== wrk -t$wrk_threads -c$connections -d${seconds}s on $check (kxhost --threads $host_threads)"
before=$(cpu_ticks)
wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" "$check" | tee "$tmp/wrk.out"
after=$(cpu_ticks)

rps=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out")
bad=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$tmp/wrk.out")
errors=$(awk '/Socket errors:/ { print }' "$tmp/wrk.out")
[ -n "$rps" ] || { echo "bench: could not read wrk's requests/s" >&2; exit 1; }

awk -v rps="$rps" -v sign="$sign_rate" -v cores="$cores" -v ht="$host_threads" -v wt="$wrk_threads" \
    -v ticks=$((after - before)) -v hz="$ticks_per_s" -v secs="$seconds" -v bad="${bad:-0}" -v errs="$errors" '
BEGIN {
  per_core = rps / cores
  ratio = per_core / (sign / 2)
  host_cores = ticks / hz / secs
  printf "== result\n"
  printf "requests/s:            %.1f\n", rps
  printf "cores:                 %d (nproc); kxhost threads %d, wrk threads %d\n", cores, ht, wt
  printf "kxhost busy cores:     %.2f (CPU time / wall time)\n", host_cores
  printf "sign/s on one core:    %.1f (an answer needs 2 blocks: %.1f answers/s per core)\n", sign, sign / 2
  printf "requests/s per core:   %.1f\n", per_core
  printf "ratio:                 %.2f (goal >= 0.8)\n", ratio
  if (host_cores > 0)
    printf "ratio per busy core:   %.2f (requests/s per kxhost busy core over half the sign rate)\n", rps / host_cores / (sign / 2)
  if (bad + 0 > 0) printf "WARNING: %d non-2xx answers\n", bad
  if (errs != "") printf "WARNING: %s\n", errs
}'
