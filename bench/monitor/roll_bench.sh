#!/bin/bash
# The real monitor (kxlog monitor) draining writer processes into a series
# of rolling files, next to dd writing 32 KiB blocks into the same folder.
#
#   roll_bench.sh BUILD_DIR [FILESIZE_KIB ...]
#
# For each FileSize (KiB; default 1024 and 102400):
#  1. drain: 7 loss_writer processes (WRITER_THREADS threads each, default 1)
#     log as fast as they can for SECONDS_RUN (default 5); the rate is what the monitor's totals (kxlog status) say
#     reached the files per second, against dd's rate into the same folder;
#     lost is what the monitor had to skip because the writers overtook it.
#  2. paced: 8 processes offer 80 % of that drain rate for PACED_SECONDS
#     (default 30); lost must be 0.
# RING_KIB sets [Default] ShareLogSize (KiB of the shared ring; default the
# library's 2048).
# The monitor runs on CPU MONITOR_CPU (default 0) with dd; the writers on
# WRITER_CPUS (default 1-8). Everything lives in a private world under
# BENCH_TMP (default /tmp): object root, temporary folder, registry file.
set -u
BUILD=${1:?usage: roll_bench.sh BUILD_DIR [FILESIZE_KIB ...]}
shift
SIZES=("$@")
[ ${#SIZES[@]} -eq 0 ] && SIZES=(1024 102400)
BUILD=$(cd "$BUILD" && pwd)
KXLOG=$BUILD/bin/kxlog
WRITER=$BUILD/bin/loss_writer
SECONDS_RUN=${SECONDS_RUN:-5}
PACED_SECONDS=${PACED_SECONDS:-30}
MONITOR_CPU=${MONITOR_CPU:-0}
WRITER_CPUS=${WRITER_CPUS:-1-8}
DD_MIB=${DD_MIB:-4096}
WRITER_THREADS=${WRITER_THREADS:-1}

TOP=$(mktemp -d "${BENCH_TMP:-/tmp}/kxroll-XXXXXX")
# The worlds stay until the end (KEEP_WORLDS=1: beyond it), so no later
# world's folders take the numbers of an earlier one's.
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; [ -n "${KEEP_WORLDS:-}" ] || rm -rf "$TOP"' EXIT
# A world of its own for each series size: object root, folders, registry.
new_world() {
    ROOT=$TOP/$1
    mkdir -p "$ROOT/objects" "$ROOT/tmp" "$ROOT/product" "$ROOT/logs"
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=%s\n' "$ROOT/product" >"$ROOT/registry.ini"
    export KXLOG_OBJECT_ROOT=$ROOT/objects TMPDIR=$ROOT/tmp KX_REGISTRY_FILE=$ROOT/registry.ini
}

now() { date +%s.%N; }
# A number from kxlog status --json's monitor object (retried while the
# monitor's facts cannot be read). Further names are the same counter's
# names in older builds of kxlog, so that one run can measure both.
status_field() {
    local v i name json
    for i in 1 2 3 4 5 6 7 8 9 10; do
        json=$("$KXLOG" status --json 2>/dev/null)
        for name in "$@"; do
            v=$(sed -n "s/.*\"$name\" : \([0-9]*\).*/\1/p" <<<"$json" | head -1)
            [ -n "$v" ] && { echo "$v"; return; }
        done
        sleep 0.05
    done
    echo 0
}
written() { status_field bytesDrained bytesWritten; }
lost() { status_field bytesSkipped bytesLost; }
rate() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.0f", b / t / 1e6 }'; }

dd_rate() {
    local t0 t1
    t0=$(now)
    taskset -c "$MONITOR_CPU" dd if=/dev/zero of="$ROOT/logs/dd.out" bs=32K count=$((DD_MIB * 32)) status=none
    t1=$(now)
    rm -f "$ROOT/logs/dd.out"
    awk -v b=$((DD_MIB * 1048576)) -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.0f", b / (t1 - t0) }'
}

# Starts n writers (threads each, default 1) at rate lines/s each thread (0:
# full speed).
start_writers() {
    local n=$1 rate=$2 i
    WRITER_PIDS=()
    for ((i = 1; i <= n; i++)); do
        taskset -c "$WRITER_CPUS" "$WRITER" "$i" "${3:-1}" 0 "$rate" >/dev/null &
        WRITER_PIDS+=($!)
    done
}
stop_writers() {
    kill -TERM "${WRITER_PIDS[@]}" 2>/dev/null
    wait "${WRITER_PIDS[@]}" 2>/dev/null
}

# One measurement window: bytes written and lost per second while writers run.
window() {
    local seconds=$1 w0 l0 a0 t0 w1 l1 a1 t1
    w0=$(written); l0=$(lost); a0=$(status_field bytesAbandoned); t0=$(now)
    sleep "$seconds"
    w1=$(written); l1=$(lost); a1=$(status_field bytesAbandoned); t1=$(now)
    WIN_BYTES=$((w1 - w0))
    WIN_LOST=$((l1 - l0 + a1 - a0))
    WIN_RATE=$(awk -v b=$WIN_BYTES -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.0f", b / (t1 - t0) }')
}

echo "roll_bench: $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null) build $BUILD, monitor+dd on CPU $MONITOR_CPU, writers on $WRITER_CPUS"
for size in "${SIZES[@]}"; do
    new_world "$size"
    printf '[Default]\nSavePath=%s\n%s[Local]\nFileSize=%s\n' "$ROOT/logs" \
        "${RING_KIB:+ShareLogSize=$RING_KIB
}" "$size" >"$ROOT/product/KXLogEx.ini"
    taskset -c "$MONITOR_CPU" "$KXLOG" monitor >"$ROOT/monitor.out" 2>&1 &
    MON=$!
    # Left alone while it maps the ring: a status query mapping it at the
    # same moment can make the monitor's own creation fail.
    sleep 1
    for _ in $(seq 100); do "$KXLOG" status --json 2>/dev/null | grep -Eq '"bytes(Drained|Written)" : [0-9]' && break; sleep 0.05; done
    start_writers 7 0 "$WRITER_THREADS"
    sleep 1
    window "$SECONDS_RUN"
    stop_writers
    drain=$WIN_RATE
    lost_pct=$(awk -v l=$WIN_LOST -v w=$WIN_BYTES 'BEGIN { printf "%.1f", (l + w) ? 100 * l / (l + w) : 0 }')
    files=$(status_field filesWritten)
    sleep 1
    dd=$(dd_rate)
    ratio=$(awk -v a="$drain" -v b="$dd" 'BEGIN { printf "%.2f", a / b }')
    echo "FileSize=$size KiB: drain $(rate "$drain" 1) MB/s, dd bs=32K $(rate "$dd" 1) MB/s, ratio $ratio, lost $lost_pct % of bytes offered, $files files"

    # 80 % of the drain rate, offered by 8 processes, in lines per second.
    line_bytes=$(awk 'length > 20 && /LW p/ { n++; b += length + 1 } END { if (n) printf "%.0f", b / n; else print 100 }' \
        "$(ls -t "$ROOT/logs"/*.log 2>/dev/null | sed -n 2p)" 2>/dev/null)
    [ -z "$line_bytes" ] && line_bytes=100
    per_writer=$(awk -v d="$drain" -v l="$line_bytes" 'BEGIN { printf "%.0f", 0.8 * d / l / 8 }')
    start_writers 8 "$per_writer"
    sleep 1
    window "$PACED_SECONDS"
    stop_writers
    echo "FileSize=$size KiB: paced 8 x $per_writer lines/s ($line_bytes bytes a line, $(rate "$((per_writer * 8 * line_bytes))" 1) MB/s offered) for ${PACED_SECONDS}s: $(rate "$WIN_RATE" 1) MB/s written, lost $WIN_LOST bytes"
    if ! kill -TERM "$MON" 2>/dev/null; then
        echo "the monitor had ended:"
        tail -5 "$ROOT/monitor.out"
    fi
    wait "$MON" 2>/dev/null
    rm -rf "$ROOT/logs"
done
