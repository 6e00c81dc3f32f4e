#!/usr/bin/env bash
# Enabling backup of a folder that already holds many files, with the installed agent on a bus of
# its own, logged in to the local test service: STOVARI_ENABLE_FILES files (default 100,000) of
# 512 bytes, in folders of 100, are written into a folder of a memory volume before the agent
# starts; then the volume is enabled with that folder selected. The figure is the agent's peak
# resident memory (VmHWM) from its start until every folder has been scanned and at least
# STOVARI_ENABLE_SECONDS (default 10) have passed since the enabling (the scan's first paths wait
# 3 s for the file manager's badges, and go in one notification), against its resident memory
# just before the enabling; goal under 75 MiB. Measured in STOVARI_ENABLE_ROUNDS rounds (default
# 3), each with a fresh agent, service, bus and volume; the figure is the median round's, each
# round's peak beside it, and when the peak came (the resident memory is read every 20 ms).
# The volume needs the right to mount; without it the script prints why it skipped and exits 0.
# Prints its lines in scripts/benchmark's form: figure | value | baseline | ratio | goal | load
# (the load average when the median round's peak was read). Fails when the goal is missed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${STOVARI_BUILD_DIR:-$top/build}

cmake --build "$build" --target StovariAgent stovari-testservice -j"${STOVARI_BUILD_JOBS:-4}" \
    >/dev/null
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/stovari-enable.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
DESTDIR="$sandbox/root" cmake --install "$build" --prefix /usr >/dev/null

python3 - "$sandbox" "$top" "$build" <<'PY'
import os
import signal
import sqlite3
import sys
import threading
import time

sandbox, top, build = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(top, "benchmarks"))
import agent_session as session  # noqa: E402
from agent_session import memory_mib  # noqa: E402
from figure_lines import figure_line, load_average  # noqa: E402

demo = session.load_demo(os.path.join(top, "scripts", "agent-demo.py"))
Failure = demo.Failure

FILES = int(os.environ.get("STOVARI_ENABLE_FILES", "100000"))
ROUNDS = int(os.environ.get("STOVARI_ENABLE_ROUNDS", "3"))
SECONDS_AFTER = float(os.environ.get("STOVARI_ENABLE_SECONDS", "10"))
WAIT_SECONDS = float(os.environ.get("STOVARI_ENABLE_WAIT", "600"))
FILE_BYTES, PER_FOLDER = 512, 100
PEAK_GOAL_MIB = 75.0
SAMPLE_SECONDS = 0.02
root = os.path.join(sandbox, "root")
programs = os.path.join(root, "usr/lib/stovari")


def log(text):
    print(f"enable: {text}", file=sys.stderr, flush=True)


def make_files(folder):
    """The files in folders of PER_FOLDER, under one folder in the selected one (as a user's
    documents are): the scan's first batch is that one folder."""
    for index in range(FILES):
        subfolder = os.path.join(folder, "Data", f"folder-{index // PER_FOLDER:04d}")
        if index % PER_FOLDER == 0:
            os.makedirs(subfolder, exist_ok=True)
        with open(os.path.join(subfolder, f"file-{index:06d}.bin"), "wb") as f:
            f.write(os.urandom(FILE_BYTES))


def scanned(volume):
    """Whether the device's database holds every file and every folder has been scanned."""
    try:
        with sqlite3.connect(f"file:{volume.database()}?mode=ro", uri=True, timeout=5) as db:
            files = db.execute("SELECT COUNT(*) FROM file WHERE is_folder=0").fetchone()[0]
            waiting = db.execute("SELECT COUNT(*) FROM file WHERE is_folder=1 "
                                 "AND scanned IS NULL AND name_long IS NOT NULL").fetchone()[0]
            return files >= FILES and waiting == 0
    except sqlite3.Error:
        return False


class Sampler:
    """The agent's resident memory read every SAMPLE_SECONDS on a thread: the highest reading and
    when it came."""

    def __init__(self, pid, start):
        self.pid, self.start = pid, start
        self.highest, self.at = 0.0, 0.0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(SAMPLE_SECONDS):
            try:
                rss = memory_mib(self.pid, "VmRSS")
            except OSError:
                return
            if rss > self.highest:
                self.highest, self.at = rss, time.monotonic() - self.start

    def stop(self):
        self.stopped.set()
        self.thread.join()


def one_round(number):
    """(resident memory before the enabling, peak, seconds from the enabling to the highest
    reading, load average then), or the reason it was skipped."""
    folder = os.path.join(sandbox, f"round-{number}")
    home = os.path.join(folder, "home")
    os.makedirs(home)
    megabytes = FILES * (4096 + 2048) // (1 << 20) + 128
    volume = session.Volume(home, folder, megabytes)
    if volume.mount_point is None:
        return volume.why
    env, bus_pid = session.start_bus_environment(root, home)
    service = agent = None
    try:
        service = session.Service(folder, build, env, Failure)
        service.write_preferences(home)
        log(f"round {number}: writing {FILES:,} files")
        make_files(volume.selected)
        agent = session.start_agent(programs, env)
        name, _ = session.log_in(demo, agent, service)
        session.wait(lambda: session.device_entry(demo, name, volume.mount_point), 30,
                     "the volume in the list", Failure)
        time.sleep(2)
        before = memory_mib(agent.pid, "VmRSS")
        log(f"round {number}: enabling ({before:.1f} MiB resident)")
        start = time.monotonic()
        sampler = Sampler(agent.pid, start)
        try:
            session.enable(demo, name, volume)
            session.wait(lambda: scanned(volume), WAIT_SECONDS, "the scan of every folder",
                         Failure)
            log(f"round {number}: every folder scanned after {time.monotonic() - start:.1f} s")
            time.sleep(max(0.0, start + SECONDS_AFTER - time.monotonic()))
        finally:
            sampler.stop()
        peak = memory_mib(agent.pid, "VmHWM")
        log(f"round {number}: peak {peak:.1f} MiB, the highest reading {sampler.highest:.1f} "
            f"MiB {sampler.at:.1f} s after the enabling")
        return before, peak, sampler.at, load_average()
    finally:
        if agent:
            session.stop(agent)
        if service:
            service.stop()
        os.kill(bus_pid, signal.SIGTERM)
        volume.close()


def main():
    rounds = []
    for number in range(1, ROUNDS + 1):
        result = one_round(number)
        if isinstance(result, str):
            print(figure_line("enabling a folder of many files", f"skipped: {result}"))
            return 0
        rounds.append(result)
    ordered = sorted(rounds, key=lambda r: r[1])
    before, peak, at, load = ordered[len(ordered) // 2]
    figure = (f"enabling a folder holding {FILES:,} files of {FILE_BYTES} bytes: peak resident "
              f"memory (VmHWM) until every folder is scanned")
    if len(rounds) > 1:
        figure += (f" (median of {len(rounds)} rounds: " +
                   ", ".join(f"{r[1]:.1f} MiB at {r[2]:.1f} s" for r in rounds) + ")")
    else:
        figure += f" (at {at:.1f} s)"
    met = peak < PEAK_GOAL_MIB
    print(figure_line(figure, f"{peak:.1f} MiB",
                      f"{before:.1f} MiB (resident just before the enabling)",
                      f"{peak / before:.2f} times",
                      f"< {PEAK_GOAL_MIB:g} MiB {'met' if met else 'MISSED'}", load))
    return 0 if met else 1


try:
    sys.exit(main())
except (Failure, OSError) as error:
    print(f"enable: {error}", file=sys.stderr)
    sys.exit(1)
PY
