#!/bin/bash
# One run of bench_logger for the README: 1 thread (with and without a
# reader draining the ring), 8 threads and 8 processes, pinned with taskset,
# each case repeated and its median taken; the first statement of a process
# (time and system calls, bench_first_statement); then a table of ns per
# statement and the ratios ours / peer, all from this one run. With a second
# build folder ("before") the same cases of that build run in the same run,
# right after these, and the table shows both.
#
#   bench/logger/run.sh [--help] [build dir] [output dir] [before build dir]
#
# Settings (environment): KX_BENCH_CPUS1 (default 2,3: the thread and
# spdlog's async worker or the ring's reader), KX_BENCH_CPUS8 (default 2-9),
# KX_BENCH_REPS (5), KX_BENCH_STATEMENTS (statements per process, 200000).
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
if [ "${1:-}" = "--version" ]; then
    echo "bench/logger/run.sh 2"
    exit 0
fi

BUILD=${1:-build}
OUT=${2:-$BUILD/bench-logger}
BEFORE=${3:-}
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

# Each repetition runs every build's cases once, the builds one after the
# other, so that both see the same moments of a busy machine; within a
# build's run the cases are interleaved at random.
common=(--benchmark_enable_random_interleaving=true --benchmark_out_format=json)
builds=("$BUILD/bin:$OUT")
if [ -n "$BEFORE" ]; then
    [ -x "$BEFORE/bin/bench_logger" ] || { echo "run.sh: $BEFORE/bin/bench_logger not found" >&2; exit 1; }
    builds+=("$BEFORE/bin:$OUT/before")
fi
for entry in "${builds[@]}"; do
    out=${entry#*:}
    mkdir -p "$out"
    rm -f "$out"/threads1.*.json "$out"/threads8.*.json
    : > "$out/processes.txt"
done
for rep in $(seq "$REPS"); do
    for entry in "${builds[@]}"; do
        bin=${entry%%:*} out=${entry#*:}
        echo "== repetition $rep, $bin: 1 thread (cpus $CPUS1), 8 threads and 8 processes (cpus $CPUS8)"
        taskset -c "$CPUS1" "$bin/bench_logger" --benchmark_filter='threads:1$' "${common[@]}" --benchmark_out="$out/threads1.$rep.json" > /dev/null
        taskset -c "$CPUS8" "$bin/bench_logger" --benchmark_filter='threads:8$' "${common[@]}" --benchmark_out="$out/threads8.$rep.json" > /dev/null
        taskset -c "$CPUS8" "$bin/bench_logger" --processes=8 --statements="$STATEMENTS" | tee -a "$out/processes.txt"
    done
done
for entry in "${builds[@]}"; do
    bin=${entry%%:*} out=${entry#*:}
    echo "== $bin: first statement (cpus $CPUS1)"
    : > "$out/first.txt"
    if [ -x "$bin/bench_first_statement" ]; then
        taskset -c "$CPUS1" "$bin/bench_first_statement" --runs=11 | tee "$out/first.txt"
    fi
done

python3 - "$OUT" "$CPUS1" "$CPUS8" "$REPS" <<'PY'
import json, statistics, sys, re, os
out, cpus1, cpus8, reps = sys.argv[1:5]
import glob
def load(folder, kind):
    # The median over the repetitions (one file each).
    runs = {}
    for path in sorted(glob.glob(os.path.join(folder, kind + ".*.json"))):
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred") or b.get("run_type") != "iteration":
                    continue
                base = re.sub(r"/real_time/threads:\d+$", "", b["name"])
                runs.setdefault(base, []).append(b["real_time"])
    return {base: statistics.median(values) for base, values in runs.items()}
def procs(folder):
    found = {}
    with open(os.path.join(folder, "processes.txt")) as f:
        for line in f:
            m = re.match(r"(BM_Procs_\S+)/processes:\d+\s+([\d.]+) ns", line)
            if m: found.setdefault(m.group(1).replace("BM_Procs_", "BM_"), []).append(float(m.group(2)))
    return {k: statistics.median(v) for k, v in found.items()}
def first(folder):
    found = {}
    path = os.path.join(folder, "first.txt")
    if os.path.exists(path):
        for line in open(path):
            m = re.match(r"(BM_FirstStatement_\w+)\s+first ([\d.-]+) us\s+second ([\d.-]+) us\s+calls (-?\d+)", line)
            if m: found[m.group(1)] = (float(m.group(2)), float(m.group(3)), int(m.group(4)))
    return found
def build(folder):
    return {"t1": load(folder, "threads1"), "t8": load(folder, "threads8"), "p8": procs(folder), "first": first(folder)}
after = build(out)
before = build(os.path.join(out, "before")) if os.path.isdir(os.path.join(out, "before")) else None
fmt = lambda v: "%.1f" % v if v is not None else "—"
names = sorted(set(after["t1"]) | set(after["t8"]) | set(after["p8"]), key=lambda n: (not n.startswith("BM_Ours"), n))
lines = []
if before:
    lines += ["| case | before: 1 thread, ns | after | before: 8 threads, ns | after | before: 8 processes, ns | after |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for n in names:
        lines.append("| `%s` | %s | %s | %s | %s | %s | %s |" % (n, fmt(before["t1"].get(n)), fmt(after["t1"].get(n)),
                     fmt(before["t8"].get(n)), fmt(after["t8"].get(n)), fmt(before["p8"].get(n)), fmt(after["p8"].get(n))))
else:
    lines += ["| case | 1 thread, ns | 8 threads, ns | 8 processes, ns |", "|---|---:|---:|---:|"]
    for n in names:
        lines.append("| `%s` | %s | %s | %s |" % (n, fmt(after["t1"].get(n)), fmt(after["t8"].get(n)), fmt(after["p8"].get(n))))
def ratio(a, b, table):
    return "%.2f" % (table[a] / table[b]) if a in table and b in table else "—"
goals = [
    ("wanted `%d %s` / spdlog `basic_file_sink_st`, default pattern, 1 thread (goal ≤ 0.8)", "BM_Ours_Wanted", "BM_Spdlog_St_Default", "t1"),
    ("wanted, reader draining / spdlog `basic_file_sink_st`, default pattern, 1 thread", "BM_Ours_WantedDrained", "BM_Spdlog_St_Default", "t1"),
    ("wanted, the monitor draining into files / spdlog `basic_file_sink_st`, default pattern, 1 thread", "BM_Ours_WantedMonitor", "BM_Spdlog_St_Default", "t1"),
    ("wanted / spdlog `basic_file_sink_st`, our header's pattern, 1 thread", "BM_Ours_Wanted", "BM_Spdlog_St_Header", "t1"),
    ("wanted, 150-character `%s` / spdlog `basic_file_sink_st`, default pattern, same argument, 1 thread", "BM_Ours_Wanted150", "BM_Spdlog_St_Default150", "t1"),
    ("wanted / spdlog `basic_file_sink_mt`, default pattern, 8 threads", "BM_Ours_Wanted", "BM_Spdlog_Mt_Default", "t8"),
    ("wanted / spdlog `basic_file_sink_mt`, our header's pattern, 8 threads", "BM_Ours_Wanted", "BM_Spdlog_Mt_Header", "t8"),
    ("wanted / spdlog async, default pattern, 8 threads", "BM_Ours_Wanted", "BM_Spdlog_Async_Default", "t8"),
    ("wanted / glog, 1 thread", "BM_Ours_Wanted", "BM_Glog", "t1"),
    ("wanted / glog, 8 threads", "BM_Ours_Wanted", "BM_Glog", "t8"),
    ("wanted / snprintf + write(2) O_APPEND, 1 thread", "BM_Ours_Wanted", "BM_AppendWrite", "t1"),
    ("wanted / snprintf + write(2) O_APPEND, 8 processes", "BM_Ours_Wanted", "BM_AppendWrite", "p8"),
    ("wanted / syslog(3), 1 thread", "BM_Ours_Wanted", "BM_Syslog", "t1"),
    ("unwanted / spdlog unwanted, 1 thread", "BM_Ours_Unwanted", "BM_Spdlog_Unwanted", "t1"),
]
if before:
    lines += ["", "| ratio ours / peer | before | after |", "|---|---:|---:|"]
    for text, a, b, t in goals:
        lines.append("| %s | %s | %s |" % (text, ratio(a, b, before[t]), ratio(a, b, after[t])))
else:
    lines += ["", "| ratio ours / peer | value |", "|---|---:|"]
    for text, a, b, t in goals:
        lines.append("| %s | %s |" % (text, ratio(a, b, after[t])))
kinds = sorted(set(after["first"]) | set(before["first"] if before else []))
if kinds:
    lines += ["", "| first statement of a process | %sfirst, µs | second, µs | system calls |" % ("before: first, µs | before: second, µs | before: system calls | " if before else ""),
              "|---|%s---:|---:|---:|" % ("---:|---:|---:|" if before else "")]
    for k in kinds:
        a = after["first"].get(k, (None, None, None))
        row = "| `%s` | " % k
        if before:
            b = before["first"].get(k, (None, None, None))
            row += "%s | %s | %s | " % (fmt(b[0]), fmt(b[1]), b[2] if b[2] is not None else "—")
        row += "%s | %s | %s |" % (fmt(a[0]), fmt(a[1]), a[2] if a[2] is not None else "—")
        lines.append(row)
lines += ["", "Medians of %s repetitions, each running both builds one after the other; 1 thread and the first statement pinned to cpus %s, 8 threads and 8 processes to cpus %s." % (reps, cpus1, cpus8)]
text = "\n".join(lines) + "\n"
open(os.path.join(out, "summary.md"), "w").write(text)
print(text)
PY
