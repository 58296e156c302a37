# A real one-machine Slurm cluster (Debian's slurmctld, slurmd and munge) for tests and
# benchmarks, sourced by them. Everything it starts runs inside a private network namespace, so
# nothing listens beyond it, and every file it writes stays in the given folder:
#
#   startCluster DIR      starts munged, slurmctld and slurmd, and waits until the node takes jobs
#   inCluster CMD...      runs a client command (sbatch, squeue, scancel...) against it
#   stopCluster           cancels its jobs and stops its daemons, by their process IDs
#
# slurmctld listens on every address whatever it is told, hence the namespace, entered with
# nsenter: `ip netns exec` remounts /sys and slurmd then finds no cgroup file system.

clusterDir=""
clusterNamespace=""
clusterPids=()

inCluster()
{
    SLURM_CONF="$clusterDir/slurm.conf" nsenter --net="/run/netns/$clusterNamespace" "$@"
}

# Starts a daemon in the namespace; nsenter execs it, so $! is the daemon itself.
startDaemon()
{
    local log="$1"
    shift
    SLURM_CONF="$clusterDir/slurm.conf" nsenter --net="/run/netns/$clusterNamespace" "$@" > "$log" 2>&1 &
    clusterPids+=($!)
}

startCluster()
{
    clusterDir="$1"
    clusterNamespace="ombrix-slurm-$$"
    rm -rf "$clusterDir"
    mkdir -p "$clusterDir"/{state,spool,log,run}
    local host
    host="$(hostname -s)"

    ip netns add "$clusterNamespace"
    ip -n "$clusterNamespace" link set lo up
    # With 127.0.0.1 as the only IPv4 address, getaddrinfo with AI_ADDRCONFIG finds nothing.
    ip -n "$clusterNamespace" addr add 127.0.0.2/8 dev lo

    # munged checks its folders: the socket's 0755, the key's 0700 with a key only munge reads.
    install -d -m 0755 "$clusterDir/munge-socket"
    install -d -m 0700 -o munge -g munge "$clusterDir/munge-key"
    mungekey --create --keyfile="$clusterDir/munge-key/munge.key" 2>/dev/null
    chown munge:munge "$clusterDir/munge-key/munge.key"
    chmod 0400 "$clusterDir/munge-key/munge.key"
    startDaemon "$clusterDir/log/munged.log" munged --foreground --force \
        --socket="$clusterDir/munge-socket/munge.socket" --key-file="$clusterDir/munge-key/munge.key" \
        --pid-file="$clusterDir/run/munged.pid" --seed-file="$clusterDir/run/munged.seed" \
        --log-file="$clusterDir/log/munged-file.log"

    # cred_expire=5, the least: a requeued task waits that long plus a second, not 121 s. The
    # scheduler runs every second rather than every minute. A task that exits 75 is requeued.
    cat > "$clusterDir/slurm.conf" <<CONF
ClusterName=ombrix-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$clusterDir/munge-socket/munge.socket,cred_expire=5
CommunicationParameters=NoInAddrAny
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
RequeueExit=75
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/filetxt
JobCompLoc=$clusterDir/log/jobcomp.txt
SchedulerParameters=batch_sched_delay=0,sched_interval=1,bf_interval=1
StateSaveLocation=$clusterDir/state
SlurmdSpoolDir=$clusterDir/spool
SlurmctldPidFile=$clusterDir/run/slurmctld.pid
SlurmdPidFile=$clusterDir/run/slurmd.pid
SlurmctldLogFile=$clusterDir/log/slurmctld.log
SlurmdLogFile=$clusterDir/log/slurmd.log
$(slurmd -C | head -n 1) NodeAddr=127.0.0.1
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF

    local i
    for i in $(seq 100); do
        [ -S "$clusterDir/munge-socket/munge.socket" ] && break
        sleep 0.1
    done

    startDaemon "$clusterDir/log/slurmctld.out" slurmctld -D -i
    startDaemon "$clusterDir/log/slurmd.out" slurmd -D

    for i in $(seq 300); do
        [ "$(inCluster sinfo -h -o %T 2>/dev/null)" = idle ] && return 0
        sleep 0.1
    done
    echo "the Slurm node did not come up; logs in $clusterDir/log" >&2
    tail -n 20 "$clusterDir"/log/*.log "$clusterDir"/log/*.out >&2
    return 1
}

# Waits until the job has left the queue, requeued tasks included.
waitForJob()
{
    local job="$1" i
    for i in $(seq "${2:-3000}"); do
        [ -z "$(inCluster squeue -h -j "$job" -o %i 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    echo "job $job still queued or running" >&2
    return 1
}

# Stops what startCluster started and says whether anything outlived it. Jobs first: slurmd
# leaves running jobs alive when it stops.
stopCluster()
{
    [ -n "$clusterNamespace" ] || return 0
    local pid alive=0 i
    inCluster scancel --full --signal=KILL --user=root > /dev/null 2>&1 || true
    for i in $(seq 50); do
        [ -z "$(inCluster squeue -h -o %i 2>/dev/null)" ] && break
        sleep 0.1
    done
    for ((i = ${#clusterPids[@]} - 1; i >= 0; --i)); do
        kill -TERM "${clusterPids[i]}" 2>/dev/null || true
        wait "${clusterPids[i]}" 2>/dev/null || true
    done
    for pid in "${clusterPids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then
            echo "daemon $pid is still running" >&2
            alive=1
        fi
    done
    # Whatever still runs in the namespace came from a job.
    for pid in $(ip netns pids "$clusterNamespace" 2>/dev/null); do
        echo "process $pid ($(tr '\0' ' ' < "/proc/$pid/cmdline")) is still running" >&2
        kill -KILL "$pid" 2>/dev/null || true
        alive=1
    done
    ip netns delete "$clusterNamespace"
    clusterNamespace=""
    clusterPids=()
    return "$alive"
}
