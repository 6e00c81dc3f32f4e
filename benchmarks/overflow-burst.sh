#!/usr/bin/env bash
# The agent's memory in the first minute after the kernel's inotify event queue overflowed, alone
# (benchmarks/backup.sh measures it too, with the backup of every file, which takes far longer):
# the installed agent on a bus of its own, logged in to the local test service, a memory volume
# with one folder selected (benchmarks/agent_session.py); once 20 files of its own are held by the
# service, the agent is stopped (SIGSTOP), STOVARI_OVERFLOW_FILES files (default 300,000) of 512
# bytes in folders of 100 are copied into the folder with `cp -r`, and the agent continues
# (SIGCONT). Its resident memory (VmRSS, and RssAnon beside it) is read every half second for
# STOVARI_BURST_SECONDS (default 60): the figures are its peak (VmHWM, goal under 75 MiB, the
# goal at 300,000 files), the highest reading and when it came, and the last reading. The
# readings go to standard error, one a second.
#
#   bash benchmarks/overflow-burst.sh
#
# The tree copied in is made in the sandbox for each run (some 2 minutes at 300,000 files), unless
# STOVARI_OVERFLOW_TEMPLATE names a folder to copy instead. Needs the right to mount (the memory
# volume); without it the script prints why it skipped and exits 0. Not run by scripts/benchmark
# (the file is not executable): backup.sh carries the same case. Fails when the goal is missed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${STOVARI_BUILD_DIR:-$top/build}

cmake --build "$build" --target StovariAgent stovari-testservice -j"${STOVARI_BUILD_JOBS:-4}" \
    >/dev/null
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/stovari-burst.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
DESTDIR="$sandbox/root" cmake --install "$build" --prefix /usr >/dev/null

python3 - "$sandbox" "$top" "$build" <<'PY'
import os
import signal
import subprocess
import sys
import time

sandbox, top, build = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(top, "benchmarks"))
import agent_session as session  # noqa: E402
from agent_session import memory_mib  # noqa: E402
from figure_lines import figure_line, load_average  # noqa: E402

demo = session.load_demo(os.path.join(top, "scripts", "agent-demo.py"))
Failure = demo.Failure
FILES = int(os.environ.get("STOVARI_OVERFLOW_FILES", "300000"))
TEMPLATE = os.environ.get("STOVARI_OVERFLOW_TEMPLATE")
SECONDS = float(os.environ.get("STOVARI_BURST_SECONDS", "60"))
FILE_BYTES, PER_FOLDER, FIRST_FILES = 512, 100, 20
PEAK_GOAL_MIB = 75.0
root = os.path.join(sandbox, "root")
programs = os.path.join(root, "usr/lib/stovari")
home = os.path.join(sandbox, "home")


def log(text):
    print(f"overflow-burst: {text}", file=sys.stderr, flush=True)


def make_tree():
    """The tree to copy in and its number of files."""
    if TEMPLATE:
        return TEMPLATE, sum(len(names) for _, _, names in os.walk(TEMPLATE))
    tree = os.path.join(sandbox, "source", "Overflow")
    for index in range(FILES):
        folder = os.path.join(tree, f"folder-{index // PER_FOLDER:04d}")
        if index % PER_FOLDER == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, f"file-{index:06d}.bin"), "wb") as f:
            f.write(os.urandom(FILE_BYTES))
    return tree, FILES


def main():
    log("making the tree")
    tree, files = make_tree()
    os.makedirs(home)
    # A memory file system gives every file a page; the database takes about 2 KiB a file.
    volume = session.Volume(home, sandbox, files * (4096 + 2048) // (1 << 20) + 256)
    if volume.mount_point is None:
        print(figure_line("overflow burst", f"skipped: {volume.why}"))
        return 0
    env, bus_pid = session.start_bus_environment(root, home)
    service = agent = None
    try:
        service = session.Service(sandbox, build, env, Failure)
        service.write_preferences(home)
        agent = session.start_agent(programs, env)
        _, client_id = session.log_in_and_enable(demo, agent, service, volume)
        first = os.path.join(volume.selected, "First")
        os.makedirs(first)
        wanted = {}
        for index in range(FIRST_FILES):
            path = os.path.join(first, f"file-{index}.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(FILE_BYTES))
            wanted[volume.path_at_service(path)] = FILE_BYTES
        session.wait(lambda: service.held(client_id, wanted) == len(wanted), 120,
                     "the first files at the service", Failure)
        before = memory_mib(agent.pid)
        os.kill(agent.pid, signal.SIGSTOP)
        try:
            subprocess.run(["cp", "-r", tree, os.path.join(volume.selected, "Overflow")],
                           check=True)
        finally:
            os.kill(agent.pid, signal.SIGCONT)
        start = time.monotonic()
        readings, loads = [], []
        while time.monotonic() - start < SECONDS:
            readings.append((time.monotonic() - start, memory_mib(agent.pid),
                             memory_mib(agent.pid, "RssAnon")))
            loads.append(load_average())
            time.sleep(0.5)
        peak = memory_mib(agent.pid, "VmHWM")
    finally:
        if agent:
            session.stop(agent)
        if service:
            service.stop()
        os.kill(bus_pid, signal.SIGTERM)
        volume.close()
    log("VmRSS/RssAnon (MiB) a second after SIGCONT: " +
        " ".join(f"{t:.0f}:{rss:.0f}/{anon:.0f}" for t, rss, anon in readings[::2]))
    load = sum(loads) / len(loads)
    when, highest, _ = max(readings, key=lambda reading: reading[1])
    copied = f"{files:,} files copied in with the agent stopped"
    met = peak < PEAK_GOAL_MIB
    print(figure_line(f"{copied}: peak resident memory (VmHWM) within {SECONDS:.0f} s",
                      f"{peak:.1f} MiB", f"{before:.1f} MiB (before the copy)", "",
                      f"< {PEAK_GOAL_MIB:g} MiB {'met' if met else 'MISSED'}", load))
    print(figure_line(f"{copied}: highest reading (VmRSS)", f"{highest:.1f} MiB at {when:.1f} s",
                      load=load))
    print(figure_line(f"{copied}: resident memory {readings[-1][0]:.0f} s after it continued",
                      f"{readings[-1][1]:.1f} MiB", load=loads[-1]))
    return 0 if met else 1


try:
    sys.exit(main())
except (Failure, subprocess.CalledProcessError, OSError) as error:
    print(f"overflow-burst: {error}", file=sys.stderr)
    sys.exit(1)
PY
