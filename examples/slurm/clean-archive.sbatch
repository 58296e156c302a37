#!/bin/bash
# Cleans an archive of recordings on a Slurm cluster: a job array, one task per share of a list.
#
#   find /data/archive -type f \( -name '*.wav' -o -name '*.flac' \) > archive.txt
#   mkdir -p logs reports
#   sbatch --array=0-15 clean-archive.sbatch archive.txt /data/archive /data/cleaned [options]
#
# Task K of an array of N cleans share K/N of the list (ombrix-render --shard K/N) into the
# cleaned folder, which mirrors the archive's folders. Further arguments go to ombrix-render
# (--clean 40, --mono off...). Each task writes its log to logs/ and its record, one JSON line
# per file, to reports/share-K-of-N.jsonl; `cat reports/*.jsonl` is the archive's record.
#
# Stopped by SIGTERM (preemption, scancel --signal=TERM --batch, or the warning that --signal
# below asks for before the time limit), ombrix-render removes its half-written output and
# exits with 75; with RequeueExit=75 in slurm.conf, Slurm then runs the task again, and it goes
# on where it stopped. Without it, requeue by hand (scontrol requeue JOB_K) or submit the same
# command again: outputs already there are skipped. Keep N when rerunning only some tasks:
#   OMBRIX_SHARES=16 sbatch --array=3,7 clean-archive.sbatch ...
#
#SBATCH --job-name=ombrix-clean
#SBATCH --cpus-per-task=1
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=logs/ombrix-clean-%A_%a.log
#SBATCH --signal=B:TERM@120
set -euo pipefail

if [ $# -lt 3 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "usage: sbatch --array=0-(N-1) $0 LIST ROOT OUTDIR [ombrix-render options]" >&2
    exit 2
fi

list="$1" root="$2" out="$3"
shift 3
share="$SLURM_ARRAY_TASK_ID"
shares="${OMBRIX_SHARES:-$((SLURM_ARRAY_TASK_MAX + 1))}"
reports="${OMBRIX_REPORTS:-reports}"
mkdir -p "$reports"

echo "share $share/$shares on $(hostname), attempt $((${SLURM_RESTART_COUNT:-0} + 1)), $(date -Is)"

# exec: the signals Slurm sends to the batch step reach ombrix-render itself, and its exit
# status is the task's.
exec "${OMBRIX_RENDER:-ombrix-render}" --from "$list" --root "$root" -o "$out" --shard "$share/$shares" \
     --jobs "${SLURM_CPUS_PER_TASK:-1}" --report "$reports/share-$share-of-$shares.jsonl" "$@"
