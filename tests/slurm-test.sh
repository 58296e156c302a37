#!/usr/bin/env bash
# A real Slurm cluster on this machine cleans an archive with the shipped batch script
# (examples/slurm/clean-archive.sbatch): two array tasks, one of them stopped mid-file with
# SIGTERM and run again by Slurm. The cleaned tree must equal a one-machine run of the same list
# bit for bit, with no temporary file left; the tasks' reports must name every input once, as
# cleaned or failed, the two damaged files failed with their reasons; and no daemon, job or
# process the test started may outlive it.
#
#   slurm-test.sh SOURCE_DIR OMBRIX_RENDER WORK_DIR
set -euo pipefail

source="$1" tool="$2" work="$3"

# A network namespace and munge's key owned by the munge user need root.
if [ "$(id -u)" != 0 ]; then
    echo "skipped: the cluster needs root (a network namespace, munge's key)"
    exit 77
fi
# A compute node has no display.
unset DISPLAY

# shellcheck source=tests/slurm-cluster.sh
source "$source/tests/slurm-cluster.sh"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work/logs"
cd "$work"
trap 'stopCluster || { echo "FAIL: something the test started outlived it" >&2; exit 1; }' EXIT

# 42 recordings of 1.5 s, the first of 60 s so that a task can be stopped in the middle of it,
# and two damaged files, cut from tests/data (see tests/data/SOURCES.md).
mapfile -t damaged < <(python3 "$source/tests/make-archive.py" "$source/tests/data" archive 42 1.5 60)
find "$work/archive" -type f | sort > list.txt
longFile="2019/ep01/voice.wav"
echo "archive: $(wc -l < list.txt) files"

# The same list on one machine, in one run.
status=0
"$tool" --from list.txt --root archive -o reference --report reference.jsonl --quiet --jobs 2 2> reference.err || status=$?
[ "$status" = 1 ] || fail "the one-machine run exited with $status, not 1 for the damaged files: $(cat reference.err)"

startCluster "$work/cluster"

job=$(OMBRIX_RENDER="$tool" inCluster sbatch --parsable --array=0-1 \
          "$source/examples/slurm/clean-archive.sbatch" list.txt archive cleaned)
echo "job $job submitted"

# Stop the task that cleans the long file while its output is half written.
partial="cleaned/$(dirname "$longFile")/.$(basename "$longFile").partial"
for i in $(seq 600); do
    [ -f "$partial" ] && break
    sleep 0.05
done
[ -f "$partial" ] || { fail "the long file was never being written; the tasks' logs: $(tail -n 5 logs/*)"; exit 1; }

holder=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "$work/$partial" 2>/dev/null | head -n 1 || true)
[ -n "$holder" ] || { fail "no task holds $partial"; exit 1; }
pid="${holder#/proc/}"
task=$(tr '\0' '\n' < "/proc/${pid%%/*}/cmdline" | sed -n 's|^\([0-9]*\)/2$|\1|p')
inCluster scancel --batch --signal=TERM "${job}_$task"
echo "stopped task $task in the middle of $longFile"

waitForJob "$job"

# The stopped task ran twice; the other once.
log="logs/ombrix-clean-${job}_$task.log"
grep -q "attempt 2" "$log" || fail "task $task was not run again: $(cat "$log")"
grep -q "ombrix-render: interrupted with" "$log" || fail "task $task did not say it was interrupted: $(cat "$log")"
[ "$(grep -c "ArrayTaskId=$task .*ExitCode=75:0" cluster/log/jobcomp.txt)" = 1 ] \
    || fail "task $task did not end once with status 75: $(cat cluster/log/jobcomp.txt)"
[ "$(grep -c "ArrayTaskId=$((1 - task)) " cluster/log/jobcomp.txt)" = 1 ] || fail "the other task did not run once"

# The cluster's tree is the one machine's, bit for bit, and holds no temporary file.
diff -r reference cleaned > tree.diff || fail "the cleaned tree differs from the one-machine run: $(head -n 20 tree.diff)"
leftovers=$(find cleaned reports -name '.*')
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"

# Each input is in the shares' reports once, cleaned or failed; the damaged files failed.
cat reports/*.jsonl > archive-record.jsonl
python3 - list.txt archive-record.jsonl reference.jsonl "$work/archive" "${damaged[@]}" <<'PY' || fail "the reports are wrong"
import json, os, sys
listed = [line.strip() for line in open(sys.argv[1]) if line.strip()]
record = [json.loads(line) for line in open(sys.argv[2])]
reference = {r["input"]: r for r in map(json.loads, open(sys.argv[3]))}
root = sys.argv[4]
damaged = {os.path.join(root, d) for d in sys.argv[5:]}
ok = True
def check(condition, message):
    global ok
    if not condition:
        print(message, file=sys.stderr)
        ok = False
inputs = [r["input"] for r in record]
check(sorted(inputs) == sorted(listed), "the reports do not name every input exactly once: %d lines for %d inputs" % (len(inputs), len(listed)))
for r in record:
    check(r["status"] in ("cleaned", "failed"), "%s: %s" % (r["input"], r["status"]))
    check(r["status"] == reference[r["input"]]["status"], "%s: %s on the cluster, %s on one machine" % (r["input"], r["status"], reference[r["input"]]["status"]))
    if r["status"] == "cleaned":
        check(r["audio_seconds"] > 1.4 and r["seconds_taken"] > 0 and 0 <= r["frames_passed"] <= 1, "figures of %s: %s" % (r["input"], r))
        check(r["output"] == r["input"].replace(root, os.path.join(os.path.dirname(root), "cleaned")), "output of %s: %s" % (r["input"], r["output"]))
failed = {r["input"]: r["reason"] for r in record if r["status"] == "failed"}
check(set(failed) == damaged, "failed: %s, damaged: %s" % (sorted(failed), sorted(damaged)))
for path, reason in failed.items():
    expected = "not a readable audio file" if path.endswith("notes.wav") else "truncated: the audio ends after"
    check(expected in (reason or ""), "%s failed for another reason: %s" % (path, reason))
sys.exit(0 if ok else 1)
PY

stopCluster || fail "something the test started outlived it"
trap - EXIT

[ "$failures" = 0 ] || { echo "$failures check(s) failed; files in $work" >&2; exit 1; }
echo "the cluster cleaned $(wc -l < list.txt) files, one task stopped and rerun, as one machine does"
