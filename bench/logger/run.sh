#!/bin/bash
# One run of bench_logger for the README: 1 thread, 8 threads and 8 processes,
# pinned with taskset, each case repeated and its median taken, then a table
# of ns per statement and the ratios ours / peer, all from this one run.
#
#   bench/logger/run.sh [--help] [build dir] [output dir]
#
# Settings (environment): KX_BENCH_CPUS1 (default 2,3: the thread and
# spdlog's async worker), KX_BENCH_CPUS8 (default 2-9), KX_BENCH_REPS (5),
# KX_BENCH_STATEMENTS (statements per process, 200000).
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
if [ "${1:-}" = "--version" ]; then
    echo "bench/logger/run.sh 1"
    exit 0
fi

BUILD=${1:-build}
OUT=${2:-$BUILD/bench-logger}
BIN=$BUILD/bin/bench_logger
CPUS1=${KX_BENCH_CPUS1:-2,3}
CPUS8=${KX_BENCH_CPUS8:-2-9}
REPS=${KX_BENCH_REPS:-5}
STATEMENTS=${KX_BENCH_STATEMENTS:-200000}

if [ ! -x "$BIN" ]; then
    echo "run.sh: $BIN not found; build first (make build)" >&2
    exit 1
fi
command -v taskset >/dev/null || { echo "run.sh: taskset (util-linux) is needed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "run.sh: python3 is needed for the table" >&2; exit 1; }
mkdir -p "$OUT"

common=(--benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true --benchmark_out_format=json)
echo "== 1 thread (cpus $CPUS1)"
taskset -c "$CPUS1" "$BIN" --benchmark_filter='threads:1$' "${common[@]}" --benchmark_out="$OUT/threads1.json"
echo "== 8 threads (cpus $CPUS8)"
taskset -c "$CPUS8" "$BIN" --benchmark_filter='threads:8$' "${common[@]}" --benchmark_out="$OUT/threads8.json"
echo "== 8 processes (cpus $CPUS8)"
: > "$OUT/processes.txt"
for _ in $(seq "$REPS"); do
    taskset -c "$CPUS8" "$BIN" --processes=8 --statements="$STATEMENTS" | tee -a "$OUT/processes.txt"
done

python3 - "$OUT" "$CPUS1" "$CPUS8" "$REPS" <<'PY'
import json, statistics, sys, re, os
out, cpus1, cpus8, reps = sys.argv[1:5]
def load(name):
    # The median aggregate, or the median of the single runs when there is
    # none (one repetition).
    medians, runs = {}, {}
    with open(os.path.join(out, name)) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("error_occurred"):
                continue
            base = re.sub(r"/real_time/threads:\d+(_median)?$", "", b["name"])
            if b.get("aggregate_name") == "median":
                medians[base] = b["real_time"]
            elif b.get("run_type") == "iteration":
                runs.setdefault(base, []).append(b["real_time"])
    for base, values in runs.items():
        medians.setdefault(base, statistics.median(values))
    return medians
t1, t8 = load("threads1.json"), load("threads8.json")
procs = {}
with open(os.path.join(out, "processes.txt")) as f:
    for line in f:
        m = re.match(r"(BM_Procs_\S+)/processes:\d+\s+([\d.]+) ns", line)
        if m: procs.setdefault(m.group(1).replace("BM_Procs_", "BM_"), []).append(float(m.group(2)))
p8 = {k: statistics.median(v) for k, v in procs.items()}
names = sorted(set(t1) | set(t8) | set(p8), key=lambda n: (not n.startswith("BM_Ours"), n))
fmt = lambda v: "%.1f" % v if v is not None else "—"
lines = ["| case | 1 thread, ns | 8 threads, ns | 8 processes, ns |", "|---|---:|---:|---:|"]
for n in names:
    lines.append("| `%s` | %s | %s | %s |" % (n, fmt(t1.get(n)), fmt(t8.get(n)), fmt(p8.get(n))))
def ratio(a, b, table):
    return "%.2f" % (table[a] / table[b]) if a in table and b in table else "—"
goals = [
    ("wanted `%d %s` / spdlog `basic_file_sink_st`, default pattern, 1 thread (goal ≤ 1.0)", "BM_Ours_Wanted", "BM_Spdlog_St_Default", t1),
    ("wanted / spdlog `basic_file_sink_st`, our header's pattern, 1 thread", "BM_Ours_Wanted", "BM_Spdlog_St_Header", t1),
    ("wanted, 150-character `%s` / spdlog `basic_file_sink_st`, default pattern, same argument, 1 thread", "BM_Ours_Wanted150", "BM_Spdlog_St_Default150", t1),
    ("wanted / spdlog `basic_file_sink_mt`, default pattern, 8 threads (goal ≤ 0.5)", "BM_Ours_Wanted", "BM_Spdlog_Mt_Default", t8),
    ("wanted / spdlog `basic_file_sink_mt`, our header's pattern, 8 threads", "BM_Ours_Wanted", "BM_Spdlog_Mt_Header", t8),
    ("wanted / spdlog async, default pattern, 8 threads", "BM_Ours_Wanted", "BM_Spdlog_Async_Default", t8),
    ("wanted / glog, 1 thread", "BM_Ours_Wanted", "BM_Glog", t1),
    ("wanted / glog, 8 threads", "BM_Ours_Wanted", "BM_Glog", t8),
    ("wanted / snprintf + write(2) O_APPEND, 1 thread", "BM_Ours_Wanted", "BM_AppendWrite", t1),
    ("wanted / snprintf + write(2) O_APPEND, 8 processes (goal ≤ 0.25)", "BM_Ours_Wanted", "BM_AppendWrite", p8),
    ("wanted / syslog(3), 1 thread", "BM_Ours_Wanted", "BM_Syslog", t1),
    ("unwanted / spdlog unwanted, 1 thread", "BM_Ours_Unwanted", "BM_Spdlog_Unwanted", t1),
]
lines += ["", "| ratio ours / peer | value |", "|---|---:|"]
for text, a, b, table in goals:
    lines.append("| %s | %s |" % (text, ratio(a, b, table)))
lines += ["", "Medians of %s repetitions; 1 thread pinned to cpus %s, 8 threads and 8 processes to cpus %s." % (reps, cpus1, cpus8)]
text = "\n".join(lines) + "\n"
open(os.path.join(out, "summary.md"), "w").write(text)
print(text)
PY
