#!/usr/bin/env bash
# Throughput of the shipped Slurm job array script (examples/slurm/clean-archive.sbatch) on a
# real one-machine cluster (tests/slurm-cluster.sh): an archive of noisy speech cleaned by one
# task, then by two tasks on this machine's two cores, alternating for ROUNDS rounds. Prints
# files and hours of audio cleaned per hour of wall time (from submitting the array to its last
# task's end, as a user waits for it), the two-task to one-task ratio measured in the same run,
# the peak memory of each task, and what that projects to for a node: the hash splits a short
# list unevenly, so the rate of one task among two is its share's audio over the wall time. Not a test: the machine is
# shared, so read the ratio and the spread between rounds rather than one figure.
#
#   bash scripts/slurm-throughput-benchmark.sh [BUILD_DIR] [ROUNDS] [FILES] [SECONDS_EACH]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
rounds="${2:-2}" files="${3:-40}" seconds="${4:-30}"
tool="$build/tools/ombrix-render"
work="$build/slurm-benchmark"
unset DISPLAY

# shellcheck source=tests/slurm-cluster.sh
source "$root/tests/slurm-cluster.sh"

rm -rf "$work"
mkdir -p "$work/logs"
cd "$work"
trap stopCluster EXIT

# Every file counts: the damaged ones are left out.
python3 "$root/tests/make-archive.py" "$root/tests/data" archive "$files" "$seconds" | sed 's|^|archive/|' | xargs rm
find "$work/archive" -type f | sort > list.txt

# Each task's peak resident memory, through GNU time.
cat > measured-render <<WRAPPER
#!/bin/sh
exec /usr/bin/time -a -o "$work/peak-memory.txt" -f "%M" "$tool" "\$@"
WRAPPER
chmod +x measured-render

startCluster "$work/cluster"

results="$work/results.txt"
: > "$results"

for round in $(seq "$rounds"); do
    for tasks in 1 2; do
        rm -rf cleaned reports peak-memory.txt
        started=$(date +%s.%N)
        job=$(OMBRIX_RENDER="$work/measured-render" inCluster sbatch --parsable --array=0-$((tasks - 1)) \
                  "$root/examples/slurm/clean-archive.sbatch" list.txt archive cleaned --quiet)
        waitForJob "$job"
        ended=$(date +%s.%N)
        python3 - "$tasks" "$started" "$ended" peak-memory.txt "$(wc -l < list.txt)" reports/*.jsonl >> "$results" <<'PY'
import json, sys
tasks, started, ended, memory, listed = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], int(sys.argv[5])
shares = [[json.loads(l) for l in open(report)] for report in sys.argv[6:]]
lines = [l for share in shares for l in share]
if len(lines) != listed or any(l["status"] != "cleaned" for l in lines):
    sys.exit("%d of %d files cleaned: see the logs in logs/" % (sum(l["status"] == "cleaned" for l in lines), listed))
peaks = [int(l) for l in open(memory) if l.strip().isdigit()]
largest = max(sum(l["audio_seconds"] for l in share) for share in shares)
print(tasks, len(lines), sum(l["audio_seconds"] for l in lines), ended - started, max(peaks) / 1024, largest)
PY
        tail -n 1 "$results" | awk '{ printf "%d task(s): %d files, %.0f s of audio in %.1f s, peak %.1f MB per task\n", $1, $2, $3, $4, $5 }'
    done
done

python3 - "$results" "$(nproc)" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
cores = int(sys.argv[2])
def rates(tasks):
    runs = [(int(r[1]), float(r[2]), float(r[3]), float(r[4])) for r in rows if int(r[0]) == tasks]
    return [(f / s * 3600, a / s, m) for f, a, s, m in runs]
print()
print("files per hour, hours of audio per hour (median of the rounds, wall time from sbatch to the last task's end):")
medians = {}
for tasks in (1, 2):
    r = rates(tasks)
    medians[tasks] = (statistics.median(x[0] for x in r), statistics.median(x[1] for x in r))
    print("  %d task(s) on %d cores: %.0f files/h, %.1f h of audio/h (rounds: %s); peak memory per task %.1f MB"
          % (tasks, cores, medians[tasks][0], medians[tasks][1], ", ".join("%.1f" % x[1] for x in r), max(x[2] for x in r)))
ratios = [b[1] / a[1] for a, b in zip(rates(1), rates(2))]
print("  two tasks / one task, per round: %s (the larger share holds %s of the files' audio)"
      % (", ".join("%.2f" % x for x in ratios), ", ".join("%.0f %%" % (100 * float(r[5]) / float(r[2])) for r in rows if int(r[0]) == 2)))
perTask = statistics.median(float(r[5]) / float(r[3]) for r in rows if int(r[0]) == 2)
print("one task among two on %d cores: %.1f h of audio/h; projected, one task per core: a 32-core node %.0f h/h (%.0f h a day), a 64-core node %.0f h/h"
      % (cores, perTask, 32 * perTask, 32 * 24 * perTask, 64 * perTask))
PY
