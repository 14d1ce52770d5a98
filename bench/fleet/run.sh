#!/bin/bash
# Fleet benchmark: WRITERS fleet_writer processes -> kxlog monitor -> log
# files -> endpoint rsyslogd (imfile, mmnormalize, omrelp) -> central
# rsyslogd (imrelp, JSON lines), all on 127.0.0.1 with daemons of its own in
# a temporary folder. Reports lines per second and the delay from the
# statement to the central rsyslog (p50, p99), for
#   burst  every writer logs LINES lines as fast as it can
#   paced  every writer logs PACED lines, 10 every PAUSE_US (default 20 ms:
#          at most 500 lines/s each)
# and the same for a plain syslog-style file written by the same number of
# processes and read by the same pair of daemons (no log library, no
# header parsing), so that the difference is ours rather than rsyslog's.
#
#   bench/fleet/run.sh            (after make build; BUILD=folder to choose)
#   WRITERS=8 LINES=20000 PACED=2000 PAUSE_US=20000 bench/fleet/run.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${BUILD:-build}
[[ $build = /* ]] || build=$src/$build
bin=$build/bin
WRITERS=${WRITERS:-8}
LINES=${LINES:-20000}
PACED=${PACED:-2000}
PAUSE_US=${PAUSE_US:-20000}
shipped=$src/packaging/rsyslog

for f in "$bin/kxlog" "$bin/fleet_writer" "$bin/fleet_stats"; do
    [[ -x $f ]] || { echo "missing $f: run make build first" >&2; exit 2; }
done
[[ -x /usr/sbin/rsyslogd ]] || { echo "rsyslogd missing: make deps installs rsyslog and rsyslog-relp" >&2; exit 2; }

work=$(mktemp -d /tmp/kxfleet-bench-XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 30000))
        (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
    done
}

# start_rsyslog DIR: runs rsyslogd in the foreground with DIR/rsyslog.conf.
start_rsyslog() {
    rsyslogd -n -f "$1/rsyslog.conf" -i "$1/rsyslogd.pid" >"$1/rsyslogd.out" 2>&1 &
    pids+=($!)
}

# setup NAME LOGDIR: central and endpoint for one run in $work/NAME.
setup() {
    local d=$work/$1 logs=$2 port
    port=$(free_port)
    mkdir -p "$d/central/work" "$d/endpoint/work" "$d/out" "$logs"
    sed "s|/var/log/wendrix-fleet/|$d/out/|" "$shipped/kxlog-central.conf" >"$d/central/kxlog-central.conf"
    sed "s|port=\"2514\"|port=\"$port\"|" "$shipped/kxlog-central-relp.conf" >"$d/central/kxlog-central-relp.conf"
    printf 'global(workDirectory="%s")\ninclude(file="%s")\ninclude(file="%s")\n' "$d/central/work" \
        "$d/central/kxlog-central.conf" "$d/central/kxlog-central-relp.conf" >"$d/central/rsyslog.conf"
    sed -e "s|/var/log/wendrix/|$logs/|" -e "s|/usr/share/wendrix/rsyslog/kxlog.rulebase|$shipped/kxlog.rulebase|" \
        "$shipped/kxlog-endpoint.conf" >"$d/endpoint/kxlog-endpoint.conf"
    sed "s|target=\"central.example.net\" port=\"2514\"|target=\"127.0.0.1\" port=\"$port\"|" \
        "$shipped/kxlog-forward.conf" >"$d/endpoint/kxlog-forward.conf"
    printf 'global(workDirectory="%s")\ninclude(file="%s")\ninclude(file="%s")\n' "$d/endpoint/work" \
        "$d/endpoint/kxlog-endpoint.conf" "$d/endpoint/kxlog-forward.conf" >"$d/endpoint/rsyslog.conf"
    start_rsyslog "$d/central"
    for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
    start_rsyslog "$d/endpoint"
}

# report NAME TOTAL: waits for the central output and prints the figures.
report() {
    local stats
    stats=$("$bin/fleet_stats" --expect "$2" --idle 10 "$work/$1/out" || true)
    printf '%-14s %s\n' "$1" "$(echo "$stats" | tr '\n' ' ')"
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    pids=()
}

# ours NAME COUNT PAUSE_US: the log library and the monitor in front.
ours() {
    local name=$1 count=$2 pause=$3 d=$work/$1
    mkdir -p "$d/product" "$d/objects" "$d/tmp"
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=%s\n' "$d/product" >"$d/registry.ini"
    printf '[Default]\nSavePath=%s/\n[Local]\nFileSize=1048576\nLogLevel=5\n' "$d/logs" >"$d/product/KXLogEx.ini"
    export KXLOG_OBJECT_ROOT=$d/objects TMPDIR=$d/tmp KX_REGISTRY_FILE=$d/registry.ini
    setup "$name" "$d/logs"
    "$bin/kxlog" monitor >"$d/monitor.out" 2>&1 &
    local monitor=$!
    pids+=("$monitor")
    for _ in $(seq 100); do grep -q "monitor started" "$d/monitor.out" && break; sleep 0.1; done
    local w ws=()
    for w in $(seq "$WRITERS"); do "$bin/fleet_writer" "$w" "$count" "$pause" & ws+=($!); done
    wait "${ws[@]}"
    report "$name" $((WRITERS * count))
    # Lines that reached the monitor's files at all: the rest were lost
    # before the forwarding chain (the ring overran while the writers
    # outpaced the monitor).
    printf '%-14s in_files=%s\n' "" "$(cat "$d"/logs/*.log | grep -a -c -E '\]: +fleet ')"
    unset KXLOG_OBJECT_ROOT TMPDIR KX_REGISTRY_FILE
}

# plain NAME COUNT PAUSE_US: the same lines appended to a plain file.
plain() {
    local name=$1 count=$2 pause=$3 d=$work/$1
    setup "$name" "$d/logs"
    sleep 1  # imfile watches the folder before the file appears
    local w ws=()
    for w in $(seq "$WRITERS"); do
        "$bin/fleet_writer" --plain "$d/logs/WendrixEnterprise_plain.log" "$w" "$count" "$pause" & ws+=($!)
    done
    wait "${ws[@]}"
    report "$name" $((WRITERS * count))
}

echo "fleet benchmark: $WRITERS writers, burst $LINES lines each, paced $PACED lines each ($(nproc) CPUs)"
ours ours-burst "$LINES" 0
plain plain-burst "$LINES" 0
ours ours-paced "$PACED" "$PAUSE_US"
plain plain-paced "$PACED" "$PAUSE_US"
