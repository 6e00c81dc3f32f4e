#!/usr/bin/env bash
# The backup pipeline end to end, with the installed agent on a bus of its own, logged in to the
# local test service, one volume enabled with one folder selected:
#   - STOVARI_BACKUP_FILES files of STOVARI_BACKUP_FILE_BYTES bytes (defaults 5,000 and 512, in
#     folders of 100) and, where STOVARI_BACKUP_LARGE_MIB is set above 0 (default 0), one file of
#     that many MiB, copied with `cp -r` into the selected folder:
#     the time until the service holds every one of them (sizes, read from the service's state),
#     and the agent's CPU time meanwhile, against the same `cp -r` into a plain folder standing
#     for the service's store (its time and its CPU time); and the agent's fdatasync and fsync
#     calls meanwhile, a file, where `perf stat` can count them; with small files alone, the
#     same time and CPU time also against the least their backup takes (the agent's two
#     requests a file sent by curl on one connection, and the rows the files must leave written
#     by a plain program beside the agent's database; goals) and, for scale, against curl's
#     writeFile requests alone (no goal: no floor), those measured STOVARI_BACKUP_ROUNDS times
#     (default 3, 1 above 10,000 files), agent and baselines taking turns, each figure the
#     median round's;
#     and the agent's CPU time a file over the stretches that end at 5,000, 50,000 and 100,000
#     files held (as far as the backup goes), with the load average meanwhile, against the first;
#   - STOVARI_OVERFLOW_FILES files more (default 20,000; 0 leaves it out), copied in while the
#     agent is stopped (SIGSTOP, then SIGCONT), so that the kernel's event queue overflows and
#     the agent compares the whole tree with its rows: the time until the service holds them
#     (beside `cp -r` of the same data, no goal), and the agent's peak resident memory meanwhile
#     and its resident memory once they are held (goals);
#   - then the agent idle (backup finished, still logged in, the device enabled): its CPU share,
#     its wake-ups (voluntary and involuntary context switches of all its threads) and its
#     resident memory over STOVARI_IDLE_SECONDS (default 60); and the same once more with the
#     agent stopped and started again, so idle with the files backed up and no backup behind it
#     (what a user's agent is after a restart).
# The volume is a memory file system mounted in the agent's home, which needs the right to
# mount. Without it, a folder on the root volume is used when the agent can keep its database
# there (a "/.stovari" folder the user may write); else the script prints why it skipped and
# exits 0. Prints one line per figure in scripts/benchmark's form: figure | value | baseline |
# ratio | goal | load (the load average over the backup, read every look at the service, or
# where a figure is measured at once, when it ended; and its baseline's beside it). Fails when a goal is missed or the service does not get every file within
# STOVARI_BACKUP_WAIT seconds (default 3600).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${STOVARI_BUILD_DIR:-$top/build}

cmake --build "$build" --target StovariAgent stovari-testservice stovari_benchmarks \
    -j"${STOVARI_BUILD_JOBS:-4}" >/dev/null
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/stovari-backup.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
DESTDIR="$sandbox/root" cmake --install "$build" --prefix /usr >/dev/null

python3 - "$sandbox" "$top" "$build" <<'PY'
import datetime
import glob
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time

sandbox, top, build = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(top, "benchmarks"))
import agent_session as session  # noqa: E402
from agent_session import memory_mib  # noqa: E402
from figure_lines import figure_line, load_average  # noqa: E402

demo = session.load_demo(os.path.join(top, "scripts", "agent-demo.py"))

FILES = int(os.environ.get("STOVARI_BACKUP_FILES", "5000"))
LARGE_MIB = int(os.environ.get("STOVARI_BACKUP_LARGE_MIB", "0"))
IDLE_SECONDS = float(os.environ.get("STOVARI_IDLE_SECONDS", "60"))
WAIT_SECONDS = float(os.environ.get("STOVARI_BACKUP_WAIT", "3600"))
SMALL_BYTES = int(os.environ.get("STOVARI_BACKUP_FILE_BYTES", "512"))
# Copied in while the agent is stopped: each file is three events (made, written, closed), so
# 20,000 files are 60,000, far beyond the kernel's usual queue of 16,384.
OVERFLOW_FILES = int(os.environ.get("STOVARI_OVERFLOW_FILES", "20000"))
PER_FOLDER = 100
# The agent's CPU time a file is measured over the stretches of the backup that end when the
# service holds this many files: flat means the per-file cost does not grow with the table.
STRETCHES = (5000, 50000, 100000)
TICK = os.sysconf("SC_CLK_TCK")
CPU_GOAL, RSS_GOAL_MIB = 1.0, 50.0
# What the agent may hold beyond its resting memory while it works, whatever the number of files.
RSS_MARGIN_MIB = 25.0
# rclone takes some 20 ms a small file over WebDAV: larger runs leave it out.
RCLONE_MOST_FILES = 10000
# The small files against their floor and curl move with the machine's load from one minute to
# the next: the agent's backup and the baselines are measured this many times, taking turns
# (each later round a new copy of the files, backed up by the agent started again), and those
# figures are the median round's. Larger runs take one round by default.
ROUNDS = int(os.environ.get("STOVARI_BACKUP_ROUNDS", "3" if FILES <= 10000 else "1"))
# What the agent waits by design before a new file may go, which the floor does not: the file
# watcher holds each event 1 s (to order them), and a new journal row rests 5 s (a file still
# being written goes once it has settled). The goal against the floor is for the time after it.
BUILT_IN_WAIT_SECONDS = 1 + 5
root = os.path.join(sandbox, "root")
programs = os.path.join(root, "usr/lib/stovari")
home = os.path.join(sandbox, "home")
Failure = demo.Failure


def log(text):
    print(f"backup: {text}", file=sys.stderr, flush=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def context_switches(pid):
    """Thread name and id -> voluntary plus involuntary context switches."""
    switches = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except FileNotFoundError:
            continue
        switches[(fields["Name"].strip(), os.path.basename(task))] = (
            int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"]))
    return switches


def copy(source, target):
    """Wall time, CPU time of `cp -r source target`, and the load average at its end."""
    return timed(["cp", "-r", source, target])


def make_source(files=FILES, name="source"):
    source = os.path.join(sandbox, name, "Data")
    os.makedirs(source)
    for index in range(files):
        folder = os.path.join(source, f"folder-{index // PER_FOLDER:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file-{index:05d}.bin"), "wb") as f:
            f.write(os.urandom(SMALL_BYTES))
    if LARGE_MIB and name == "source":
        with open(os.path.join(source, "large.bin"), "wb") as f:
            for _ in range(LARGE_MIB):
                f.write(os.urandom(1 << 20))
    sizes = {}
    for folder, _, names in os.walk(source):
        for file in names:
            path = os.path.join(folder, file)
            sizes[os.path.relpath(path, os.path.dirname(source))] = os.path.getsize(path)
    return source, sizes


class SyncCounter:
    """The agent's fdatasync and fsync calls, counted by `perf stat` on their trace points
    (None where perf cannot count them: not installed, or not allowed to trace)."""

    EVENTS = ("syscalls:sys_enter_fdatasync", "syscalls:sys_enter_fsync")

    def __init__(self, pid):
        self.output = os.path.join(sandbox, "syncs.csv")
        try:
            self.process = subprocess.Popen(
                ["perf", "stat", "-x", ",", "-o", self.output, "-e", ",".join(self.EVENTS),
                 "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            self.process = None

    def stop(self):
        if not self.process:
            return None
        self.process.send_signal(signal.SIGINT)
        self.process.wait()
        counts = {}
        try:
            with open(self.output) as f:
                for line in f:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[2] in self.EVENTS:
                        counts[fields[2]] = fields[0]
        except OSError:
            return None
        if len(counts) != len(self.EVENTS) or not all(c.isdigit() for c in counts.values()):
            return None
        return sum(int(c) for c in counts.values())


def back_up(name, agent, service, client_id, volume, source, sizes, copied_as, stopped=False):
    """Wall time, CPU time and syncs of the backup of the source copied into the selected folder
    under the name copied_as (with the agent stopped meanwhile where `stopped`, so that the
    kernel's event queue overflows), the CPU time a file over each stretch of STRETCHES the backup
    reached: (first, last files held, CPU a file, load average), the agent's resident memory
    once the service holds every file and its peak until then, and the load average over the
    backup and at its end."""
    target = os.path.join(volume.selected, copied_as)
    wanted = {volume.path_at_service(os.path.join(
                  target, os.path.relpath(path, os.path.basename(source)))): size
              for path, size in sizes.items()}
    # Followed by the service's totals, which cost it next to nothing to count; each file
    # checked by its path and size once the totals say all are there.
    files_before, bytes_before = service.file_totals(client_id)
    wanted_bytes = sum(wanted.values())
    syncs = SyncCounter(agent.pid)
    cpu_before = cpu_seconds(agent.pid)
    start = time.monotonic()
    if stopped:
        os.kill(agent.pid, signal.SIGSTOP)
    try:
        copy(source, target)
    finally:
        if stopped:
            os.kill(agent.pid, signal.SIGCONT)
    last_report = start
    marks = [m for m in STRETCHES if m <= len(wanted)]
    stretches, stretch_start, loads, all_loads = [], (0, cpu_before), [], []
    first_held = None
    while True:
        files, bytes_held = service.file_totals(client_id)
        count = min(files - files_before, len(wanted))
        if count == len(wanted) and (bytes_held - bytes_before != wanted_bytes or
                                     service.held(client_id, wanted) != len(wanted)):
            count -= 1
        now = time.monotonic()
        loads.append(load_average())
        all_loads.append(loads[-1])
        if count and first_held is None:
            first_held = now - start
        if marks and count >= marks[0]:
            cpu_now = cpu_seconds(agent.pid)
            held, cpu_then = stretch_start
            stretches.append((held, count, (cpu_now - cpu_then) / max(count - held, 1),
                              sum(loads) / len(loads)))
            stretch_start, loads = (count, cpu_now), []
            while marks and count >= marks[0]:
                marks.pop(0)
        if count == len(wanted):
            log(f"the service held the first file after {first_held:.2f} s, all "
                f"{count:,} after {now - start:.2f} s")
            break
        if now - start > WAIT_SECONDS:
            raise Failure(f"the service holds {count} of {len(wanted)} files after "
                          f"{WAIT_SECONDS:.0f} s")
        if now - last_report >= 30:
            log(f"{now - start:.0f} s: the service holds {count} of {len(wanted)} files")
            last_report = now
        # Each look costs the service a walk over the files it holds, under its lock: looked
        # at seldom while many files are still to come, and every 20 ms near the end, which
        # the figure is the time of.
        held_for = now - start - first_held if first_held is not None else 0
        pace = count / held_for if held_for > 0 else 0  # files a second since the first
        time.sleep(min(0.25, max(0.02, (len(wanted) - count) / pace / 2)) if pace else 0.25)
    return (now - start, cpu_seconds(agent.pid) - cpu_before, syncs.stop(), stretches,
            (memory_mib(agent.pid), memory_mib(agent.pid, "VmHWM")),
            (sum(all_loads) / len(all_loads), all_loads[-1]))


def idle(name, agent):
    # Backed up is not yet finished: the journal rows are settled after the uploads.
    def finished():
        info = demo.call(name, "commonInfo")[0] or {}
        return info.get("kRemainingKey") == 0 and info.get("kRemainingSizeKey", 0) == 0
    try:
        session.wait(finished, 120, "the agent to report nothing remaining", Failure)
    except Failure as failure:
        log(f"{failure}; measuring anyway")
    time.sleep(5)
    cpu_before, switches_before = cpu_seconds(agent.pid), context_switches(agent.pid)
    start = time.monotonic()
    time.sleep(IDLE_SECONDS)
    seconds = time.monotonic() - start
    cpu, switches_after = cpu_seconds(agent.pid) - cpu_before, context_switches(agent.pid)
    per_thread = {key: count - switches_before.get(key, 0)
                  for key, count in switches_after.items()}
    busiest = sorted(per_thread.items(), key=lambda item: -item[1])[:6]
    log("idle wake-ups by thread: " +
        ", ".join(f"{thread} {tid}: {count}" for (thread, tid), count in busiest))
    return seconds, cpu, sum(per_thread.values()), memory_mib(agent.pid), load_average()


def timed(command, **kwargs):
    """Wall time and CPU time (its own and its children's) of a command, and the load average at
    its end."""
    start = time.monotonic()
    process = subprocess.Popen(command, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise Failure(f"{command[0]} failed")
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, load_average()


def folders_not_compared_since(volume, since):
    """The device's folders not compared with the disk since `since` (a UTC date in the rows'
    text form), or None while the database cannot be read."""
    try:
        with sqlite3.connect(f"file:{volume.database()}?mode=ro", uri=True, timeout=5) as db:
            return db.execute("SELECT COUNT(*) FROM file WHERE is_folder=1 "
                              "AND (scanned IS NULL OR scanned < ?) "
                              "AND name_long IS NOT NULL", (since,)).fetchone()[0]
    except sqlite3.Error:
        return None


def restart(programs, env, volume):
    """The agent started over the tree it has backed up, nothing changed: wall and CPU time from
    its start until every folder was compared with its rows (each folder's row then has a
    comparison date after the start: a start marks them all unscanned, and a comparison quicker
    than one look at the database must not go unseen), its resident memory then, and the load
    average."""
    since = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f")
    start = time.monotonic()
    agent = session.start_agent(programs, env)
    while True:
        left = folders_not_compared_since(volume, since)
        if left == 0:
            return (agent, time.monotonic() - start, cpu_seconds(agent.pid),
                    memory_mib(agent.pid), load_average())
        if time.monotonic() - start > WAIT_SECONDS:
            raise Failure(f"{left} folders still not compared after {WAIT_SECONDS:.0f} s")
        time.sleep(0.05)


def restic(tree):
    """restic's first and second backup of the tree (the second finds its parent snapshot and
    reads nothing again): (wall, CPU, load average) of each, or None where restic is not
    installed."""
    if not shutil.which("restic"):
        return None
    env = dict(os.environ, RESTIC_REPOSITORY=os.path.join(sandbox, "restic"),
               RESTIC_PASSWORD="benchmark", RESTIC_CACHE_DIR=os.path.join(sandbox, "restic-cache"))
    quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    timed(["restic", "init"], **quiet)
    return [timed(["restic", "backup", "--quiet", tree], **quiet) for _ in range(2)]


def rclone(tree):
    """rclone copying the tree to `rclone serve webdav` over HTTPS on the loopback (a
    certificate made for the run): (wall, CPU, load average), or None where rclone or openssl is
    missing."""
    if not (shutil.which("rclone") and shutil.which("openssl")):
        return None
    folder = os.path.join(sandbox, "webdav")
    os.makedirs(os.path.join(folder, "store"))
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(["rclone", "serve", "webdav", os.path.join(folder, "store"),
                               "--addr", f"127.0.0.1:{port}", "--cert", cert, "--key", key],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def listening():
            with socket.socket() as client:
                return client.connect_ex(("127.0.0.1", port)) == 0
        session.wait(listening, 30, "rclone serve webdav", Failure)
        return timed(["rclone", "copy", tree, ":webdav:Data", "--webdav-url",
                      f"https://127.0.0.1:{port}", "--no-check-certificate"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        session.stop(server)


def baselines(volume):
    """Wall and CPU time of curl sending the same number of writeFile requests of the same size
    on one connection to a test service of its own (BM_SmallFilesByCurl), and of the least a
    backup of the files takes (BM_SmallFilesFloor: the agent's two requests a file by curl, plus
    the rows the files must leave, in a database beside the agent's), by the benchmark program,
    each with the load average it ended at."""
    env = dict(os.environ, STOVARI_BUILD_DIR=build, STOVARI_CURL_FILES=str(FILES),
               STOVARI_CURL_FILE_BYTES=str(SMALL_BYTES),
               STOVARI_FLOOR_FOLDER=volume.database_folder or
               os.path.join(volume.mount_point, ".stovari"))
    out = subprocess.run([os.path.join(build, "benchmarks", "stovari_benchmarks"),
                          "--benchmark_filter=BM_SmallFilesByCurl|BM_SmallFilesFloor",
                          "--benchmark_format=json"],
                         env=env, capture_output=True, text=True, check=True)
    figures = {}
    for run in json.loads(out.stdout)["benchmarks"]:
        if run.get("error_occurred"):
            raise Failure(f"{run['name']} failed: {run.get('error_message')}")
        seconds = run["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[
            run["time_unit"]]
        figures[run["name"].split("/")[0]] = (seconds, run["cpu_seconds"], run.get("load"))
    return figures["BM_SmallFilesByCurl"], figures["BM_SmallFilesFloor"]


def volume_megabytes():
    """A memory file system gives every file whole pages; the device database takes about 2 KiB
    a file (its row, its journal row and their indexes)."""
    pages = -(-SMALL_BYTES // 4096) or 1
    rounds = 1 if LARGE_MIB else max(ROUNDS, 1)
    return (LARGE_MIB + (rounds * FILES + OVERFLOW_FILES) * (pages * 4096 + 2048) // (1 << 20) +
            128)


def queued_events_most():
    """How many events the kernel queues for an inotify instance before it lets the rest go."""
    try:
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 16384


def main():
    os.makedirs(home)
    volume = session.Volume(home, sandbox, volume_megabytes())
    if volume.mount_point is None:
        print(figure_line("backup pipeline", f"skipped: {volume.why}"))
        return 0
    env, bus_pid = session.start_bus_environment(root, home)
    service = agent = None
    rounds = rclone_figures = overflow = None
    try:
        service = session.Service(sandbox, build, env, Failure)
        service.write_preferences(home)
        log("making the data")
        source, sizes = make_source()
        baseline_seconds, baseline_cpu, baseline_load = copy(
            source, os.path.join(sandbox, "service", "store"))
        agent = session.start_agent(programs, env)
        name, client_id = session.log_in_and_enable(demo, agent, service, volume)
        log(f"backing up {len(sizes)} files")
        seconds, cpu, syncs, stretches, memory, loads = back_up(
            name, agent, service, client_id, volume, source, sizes, os.path.basename(source))
        log(f"idle for {IDLE_SECONDS:g} s")
        idle_figures = idle(name, agent)
        log("the agent started again over the same files")
        session.stop(agent)
        agent, *restarted_figures = restart(programs, env, volume)
        restarted_figures.append(memory_mib(agent.pid, "VmHWM"))
        log(f"idle for {IDLE_SECONDS:g} s")
        name = demo.wait_for_agent(agent.pid)
        restarted = idle(name, agent)
        session.stop(agent)
        agent = None
        log("restic's first and second backup of the same tree")
        restic_figures = restic(volume.selected)
        if not LARGE_MIB and FILES <= RCLONE_MOST_FILES:
            log("rclone copying the same files to rclone serve webdav over HTTPS")
            rclone_figures = rclone(volume.selected)
        if not LARGE_MIB:
            log("the same requests by curl, and the least the backup of the files takes")
            rounds = [dict(zip(("agent", "curl", "floor"),
                               ((seconds, cpu, loads[0]), *baselines(volume))))]
            for number in range(2, ROUNDS + 1):
                log(f"round {number} of {ROUNDS}: a new copy backed up, then the baselines")
                agent = restart(programs, env, volume)[0]
                name = demo.wait_for_agent(agent.pid)
                # A copy beside the first, its paths as deep.
                round_seconds, round_cpu, *_, round_loads = back_up(
                    name, agent, service, client_id, volume, source, sizes,
                    f"{os.path.basename(source)}-{number}")
                session.stop(agent)
                agent = None
                rounds.append(dict(zip(("agent", "curl", "floor"),
                                       ((round_seconds, round_cpu, round_loads[0]),
                                        *baselines(volume)))))
        if OVERFLOW_FILES:
            log(f"{OVERFLOW_FILES:,} files more copied in while the agent is stopped")
            overflow_source, overflow_sizes = make_source(OVERFLOW_FILES, "overflow-source")
            overflow_copy = copy(overflow_source,
                                 os.path.join(sandbox, "service", "store-overflow"))
            agent = restart(programs, env, volume)[0]
            name = demo.wait_for_agent(agent.pid)
            overflow_seconds, _, _, _, overflow_memory, overflow_loads = back_up(
                name, agent, service, client_id, volume, overflow_source, overflow_sizes,
                "Overflow", stopped=True)
            overflow = (overflow_seconds, overflow_memory, overflow_loads, overflow_copy)
            session.stop(agent)
            agent = None
    finally:
        if agent:
            session.stop(agent)
        if service:
            service.stop()
        os.kill(bus_pid, signal.SIGTERM)
        volume.close()

    size = f"{SMALL_BYTES // 1024} KiB" if SMALL_BYTES % 1024 == 0 else f"{SMALL_BYTES} bytes"
    what = f"{FILES:,} files of {size}" + (f" and one of {LARGE_MIB} MiB" if LARGE_MIB else "")
    # The load average over the backup, and once the service held every file.
    backup_load, held_load = loads
    idle_met = True
    print(figure_line(f"{what}: written -> all held by the service", f"{seconds:.1f} s",
                      f"{baseline_seconds:.2f} s (cp -r of the same data)",
                      f"{seconds / baseline_seconds:.0f} time", "", backup_load, baseline_load))
    print(figure_line("the agent's CPU time for them", f"{cpu:.1f} s",
                      f"{baseline_cpu:.2f} s (cp -r's CPU time)",
                      f"{cpu / max(baseline_cpu, 1e-3):.0f} time", "", backup_load,
                      baseline_load))
    # The first stretch is the baseline of the later ones: a file should cost as much CPU at
    # 100,000 files as at 5,000.
    for index, (first, last, per_file, load) in enumerate(stretches):
        ratio = per_file / stretches[0][2] if stretches[0][2] else 0
        print(figure_line(f"the agent's CPU a file, files {first:,} to {last:,} held "
                          f"(load {load:.0f})", f"{per_file * 1000:.2f} ms",
                          f"{stretches[0][2] * 1000:.2f} ms (files up to {stretches[0][1]:,})",
                          f"{ratio:.2f} time", "", load, stretches[0][3] if index else None))
    # Each durable commit (journal mode PERSIST, synchronous FULL) is five of them.
    print(figure_line("the agent's durable syncs (fdatasync, fsync) a file",
                      f"{syncs / len(sizes):.1f} ({syncs} for {len(sizes):,} files)"
                      if syncs is not None else "not counted (perf cannot trace here)",
                      load=backup_load))
    goals_met = True
    if rounds:
        # Small files alone: against the least their backup takes, and against the same
        # writeFile requests sent by curl. The time against the floor is printed whole (no
        # goal) and after the built-in wait (the goal): the floor neither holds events nor
        # lets rows rest. curl's requests alone are no floor (half the requests, no rows, no
        # commits, no wait): shown for scale, with no goal. Each figure is its median round's,
        # the rounds' ratios beside it (a round: "agent", "curl" and "floor", each wall time,
        # CPU time and load average).
        floor_unit = "the agent's requests by curl, and the files' rows by a plain program"
        curl_unit = ("the same writeFile requests by curl, one connection; no signature "
                     "requests, rows, commits or wait")
        WALL, CPU = 0, 1
        for figure, measure, wait, against, unit, goal in (
                (f"{what}: written -> all held by the service", WALL, 0, "floor", floor_unit,
                 None),
                (f"{what}: written -> all held by the service, less the built-in wait "
                 f"({BUILT_IN_WAIT_SECONDS} s: events held 1 s, a new row rests 5 s)", WALL,
                 BUILT_IN_WAIT_SECONDS, "floor", floor_unit, 1.3),
                ("the agent's CPU time for them", CPU, 0, "floor",
                 "curl's and the plain program's CPU time", 1.5),
                (f"{what}: written -> all held by the service", WALL, 0, "curl", curl_unit,
                 None),
                ("the agent's CPU time for them", CPU, 0, "curl",
                 "curl's CPU time for those requests alone", None)):
            ratios = sorted(((one["agent"][measure] - wait) / max(one[against][measure], 1e-3),
                             index) for index, one in enumerate(rounds))
            ratio, index = ratios[len(ratios) // 2]
            median = rounds[index]
            if len(rounds) > 1:
                figure += (f" (median of {len(rounds)} rounds: " +
                           ", ".join(f"{r:.2f}" for r, _ in ratios) + ")")
            verdict = f"<= {goal:g} {'met' if ratio <= goal else 'MISSED'}" if goal else ""
            goals_met = goals_met and (not goal or ratio <= goal)
            print(figure_line(figure, f"{median['agent'][measure] - wait:.1f} s",
                              f"{median[against][measure]:.2f} s ({unit})", f"{ratio:.2f} time",
                              verdict, median["agent"][2], median[against][2]))
    restart_seconds, restart_cpu, restart_rss, restart_load, restart_peak = restarted_figures
    peers = [(f"{what}: written -> all held by the service", seconds, "s", backup_load,
              restic_figures, 0, "restic's first backup of the same tree", None),
             ("the agent's CPU time for them", cpu, "s", backup_load, restic_figures, 0,
              "restic's first backup's CPU time", None),
             (f"{what}: the agent started again over them unchanged -> every folder compared",
              restart_seconds, "s", restart_load, restic_figures, 1,
              "restic's second backup of the same tree", 0.4),
             ("the agent's CPU time for it", restart_cpu, "s", restart_load, restic_figures, 1,
              "restic's second backup's CPU time", None),
             (f"{what}: written -> all held by the service", seconds, "s", backup_load,
              rclone_figures, None, "rclone copy to rclone serve webdav, HTTPS on the loopback",
              None),
             ("the agent's CPU time for them", cpu, "s", backup_load, rclone_figures, None,
              "rclone's CPU time (the copy alone)", None)]
    for figure, value, unit, load, peer, index, named, goal in peers:
        if peer is None:
            why = (f"not in runs of more than {RCLONE_MOST_FILES:,} files"
                   if "rclone" in named and shutil.which("rclone") else "not installed")
            print(figure_line(figure, f"{value:.1f} {unit}", f"({named}: {why})", load=load))
            continue
        wall, peer_cpu, peer_load = peer[index] if index is not None else peer
        baseline = peer_cpu if "CPU" in figure else wall
        ratio = value / max(baseline, 1e-3)
        verdict = f"<= {goal:g} {'met' if ratio <= goal else 'MISSED'}" if goal else ""
        goals_met = goals_met and (not goal or ratio <= goal)
        print(figure_line(figure, f"{value:.1f} {unit}", f"{baseline:.2f} {unit} ({named})",
                          f"{ratio:.2f} time", verdict, load, peer_load))
    rss_after, rss_peak = memory
    memory_figures = []
    if overflow:
        # Each file copied in is three events: made, written, closed.
        overflow_seconds, (overflow_rss, overflow_peak), overflow_loads, overflow_copy = overflow
        events, most = 3 * OVERFLOW_FILES, queued_events_most()
        copied = (f"{OVERFLOW_FILES:,} files more copied in with the agent stopped (some "
                  f"{events:,} events for a queue of {most:,}: "
                  f"{'overflowed' if events > most else 'no overflow'})")
        print(figure_line(f"{copied}: written -> all held by the service",
                          f"{overflow_seconds:.1f} s",
                          f"{overflow_copy[0]:.2f} s (cp -r of the same data)",
                          f"{overflow_seconds / overflow_copy[0]:.0f} time", "",
                          overflow_loads[0], overflow_copy[2]))
        memory_figures = [
            (f"{copied}: peak resident memory (VmHWM, the restart before it included)",
             overflow_peak, RSS_GOAL_MIB + RSS_MARGIN_MIB, overflow_loads[0]),
            (f"{copied}: resident memory once the service held them", overflow_rss,
             RSS_GOAL_MIB, overflow_loads[1])]
    memory_figures = [(f"{what}: {figure}", value, goal, load) for figure, value, goal, load in (
            ("resident memory once the service held every file", rss_after, RSS_GOAL_MIB,
             held_load),
            ("peak resident memory during the backup (VmHWM)", rss_peak,
             RSS_GOAL_MIB + RSS_MARGIN_MIB, backup_load),
            ("resident memory once the restart compared every folder", restart_rss, RSS_GOAL_MIB,
             restart_load),
            ("peak resident memory of the restart (VmHWM)", restart_peak,
             RSS_GOAL_MIB + RSS_MARGIN_MIB, restart_load))] + memory_figures
    for figure, value, goal, load in memory_figures:
        held = value < goal
        idle_met = idle_met and held
        print(figure_line(figure, f"{value:.1f} MiB", "", "",
                          f"< {goal:g} MiB {'met' if held else 'MISSED'}", load))
    for what_idle, (idle_seconds, idle_cpu, wakeups, rss, load) in (
            ("idle agent", idle_figures), ("idle agent started again", restarted)):
        share = 100 * idle_cpu / idle_seconds
        cpu_met, rss_met = share < CPU_GOAL, rss < RSS_GOAL_MIB
        idle_met = idle_met and cpu_met and rss_met
        print(figure_line(f"{what_idle}, one device enabled: CPU over {idle_seconds:.0f} s",
                          f"{share:.2f} % ({idle_cpu:.2f} s)", "", "",
                          f"< {CPU_GOAL:g} % {'met' if cpu_met else 'MISSED'}", load))
        print(figure_line(f"{what_idle}: wake-ups (context switches, all threads)",
                          f"{wakeups} ({wakeups / idle_seconds:.1f} a second)", load=load))
        print(figure_line(f"{what_idle}: resident memory", f"{rss:.1f} MiB", "", "",
                          f"< {RSS_GOAL_MIB:g} MiB {'met' if rss_met else 'MISSED'}", load))
    return 0 if idle_met and goals_met else 1


try:
    sys.exit(main())
except (Failure, subprocess.CalledProcessError, OSError, KeyError) as error:
    print(f"backup: {error}", file=sys.stderr)
    sys.exit(1)
PY
