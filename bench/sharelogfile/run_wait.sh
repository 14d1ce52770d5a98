#!/bin/bash
# A statement paced at one per 50 us while "kxlog monitor" waits (its p50 and
# the FUTEX_WAKE calls the writer makes, counted with strace), and the
# statement-to-file latency at 1,000 lines/s, in a private world; monitor
# and writer pinned to cores of their own. Several build folders are run one
# after the other in this one run, for before/after figures.
#
#   bench/sharelogfile/run_wait.sh [--help] [build dir ...]
#
# Settings (environment): KX_BENCH_CPU_MONITOR (default 4), KX_BENCH_CPU_WRITER
# (default 6), KX_BENCH_PACED (statements, 20000), KX_BENCH_LATENCY_S (10).
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
CPU_MON=${KX_BENCH_CPU_MONITOR:-4}
CPU_W=${KX_BENCH_CPU_WRITER:-6}
PACED=${KX_BENCH_PACED:-20000}
LAT_S=${KX_BENCH_LATENCY_S:-10}
[ $# -gt 0 ] || set -- build
command -v strace >/dev/null || { echo "run_wait.sh: strace is needed" >&2; exit 1; }

for BUILD in "$@"; do
    BIN=$BUILD/bin
    [ -x "$BIN/kxlog" ] && [ -x "$BIN/bench_monitor_wait" ] || { echo "run_wait.sh: $BIN lacks kxlog or bench_monitor_wait" >&2; exit 1; }
    ROOT=$(mktemp -d /tmp/kxwait-bench-XXXXXX)
    mkdir -p "$ROOT/objects" "$ROOT/tmp" "$ROOT/product" "$ROOT/logs"
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=%s\n' "$ROOT/product" >"$ROOT/registry.ini"
    printf '[Default]\nSavePath=%s\n[Local]\nLogLevel=4\nFileSize=1048576\n' "$ROOT/logs" >"$ROOT/product/KXLogEx.ini"
    export KXLOG_OBJECT_ROOT=$ROOT/objects TMPDIR=$ROOT/tmp KX_REGISTRY_FILE=$ROOT/registry.ini
    taskset -c "$CPU_MON" "$BIN/kxlog" monitor >"$ROOT/monitor.out" 2>&1 &
    MON=$!
    for _ in $(seq 100); do grep -q "monitor started" "$ROOT/monitor.out" 2>/dev/null && break; sleep 0.05; done
    echo "== $BUILD"
    taskset -c "$CPU_W" "$BIN/bench_monitor_wait" paced "$PACED" 50
    strace -f -e trace=futex -o "$ROOT/futex.txt" taskset -c "$CPU_W" "$BIN/bench_monitor_wait" paced "$PACED" 50 >/dev/null
    echo "futex_wake=$(grep -c FUTEX_WAKE "$ROOT/futex.txt" || true) (strace, $PACED statements)"
    strace -f -c -e trace=futex -o "$ROOT/futex-c.txt" taskset -c "$CPU_W" "$BIN/bench_monitor_wait" paced "$PACED" 50 >/dev/null
    sed -n '3,4p' "$ROOT/futex-c.txt"
    # Sparse statements, one every 100 ms: each finds the monitor asleep.
    strace -f -e trace=futex -o "$ROOT/futex-sparse.txt" taskset -c "$CPU_W" "$BIN/bench_monitor_wait" paced 30 100000
    echo "futex_wake=$(grep -c FUTEX_WAKE "$ROOT/futex-sparse.txt" || true) (strace, 30 sparse statements)"
    taskset -c "$CPU_W" "$BIN/bench_monitor_wait" latency 1000 "$LAT_S" "$ROOT/logs"
    kill -TERM "$MON"
    wait "$MON" || true
    rm -rf "$ROOT"
done
