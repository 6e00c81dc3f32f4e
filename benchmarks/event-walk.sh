#!/usr/bin/env bash
# What the agent does for ONE new small file, from its inotify event until the service holds it
# and its row is settled: the installed agent on a bus of its own, logged in to the local test
# service, a memory volume with one folder selected (benchmarks/agent_session.py); once the first
# backup has ended, one file is written into the folder, and counted for it:
#   - by `strace -f -y` on the agent, the calls that name the file's path or a descriptor of it:
#     metadata reads (stat, lstat, fstat, newfstatat, statx), opens, reads, and any other call;
#   - by uprobes on the agent's functions (perf probe finds them, inlined copies included, in
#     the agent's debug information), the calls of the functions in the table below;
# each split into before the file's row exists in the file table (the first call of the "row"
# function after the file was written) and after. Before the file, the same counts over an idle
# window of the same tracing show what the agent does on its own (it should be nothing).
# Prints one line per count: what | before its row | after | all, under a line with the time from
# the file's writing to its row settled and the load average then.
#
#   bash benchmarks/event-walk.sh [--install-tools]
#
# Needs root (the memory volume, the uprobes), strace, perf and addr2line, and a build with
# debug information (scripts/build's default; STOVARI_BUILD_DIR picks the build). With
# --install-tools, a missing strace, perf or addr2line is installed with apt-get first. Not run by
# scripts/benchmark (the file is not executable): its figures are counts, not times.
#
# The counted functions, one row a kind: conversion (between a path's disk form and its database
# form), normalisation (a path text made standard, or parsed into a path value), split (a path
# taken apart, put together or compared by its parts), walk (the file table walked by path
# component), other (any other function of the path value), row (the file's row stored: the
# first call after the file was written marks "its row exists"). The functions of a row: a
# regular expression on the agent's demangled function names (without arguments and
# "[abi:cxx11]"); every function that matches is counted on a line of its own, under the first
# row it matches. A kind's total counts the outermost calls only: a call made while another
# function of the same kind runs on that thread (a wrapper calling the function it wraps) is
# part of that call. Functions that the agent only has inlined, with no copy of their own, are
# not found.
counted='
conversion     ^MountPoints::(stringByCuttingMountPoint|stringByAddingMountPoint)$
conversion     ^STVFileTester::(createFSPathForDBPath|createDBPathForFSPath)$
conversion     ^(STVFileWatcher|STVFileEventGenerator)::fsPathOf$
conversion     (^|::)(toLocal|fromLocal)$
normalisation  ^MountPoints::standardizedPath$
normalisation  ^\(anonymous namespace\)::standardizedPath$
normalisation  ^DatabasePaths::collapsedPath$
normalisation  ^VolumePath::parse[A-Za-z]*$
normalisation  (^|::)plainLocalPath$
split          ^DatabasePaths::(components|joinedPath)$
split          ^watch_paths::
split          ^VolumePath::(parent|name|child|descendant|components|isInside|movedTo)$
walk           ^STVDBFileTableHandler::(walkPath|fullFilePathForFile)$
other          ^(VolumePath|MountedVolume)::
row            ^STVDBFileTableHandler::addFiles$
'
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${STOVARI_BUILD_DIR:-$top/build}

missing=()
command -v strace >/dev/null || missing+=(strace)
command -v perf >/dev/null || missing+=(linux-perf)
command -v addr2line >/dev/null || missing+=(binutils)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "${1:-}" != --install-tools ]; then
        echo "event-walk: missing ${missing[*]} (run with --install-tools to install them)" >&2
        exit 1
    fi
    apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "event-walk: needs root (the memory volume and the uprobes)" >&2
    exit 1
fi

cmake --build "$build" --target StovariAgent stovari-testservice -j"${STOVARI_BUILD_JOBS:-4}" \
    >/dev/null
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/stovari-event-walk.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
DESTDIR="$sandbox/root" cmake --install "$build" --prefix /usr >/dev/null

python3 - "$sandbox" "$top" "$build" "$counted" <<'PY'
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

sandbox, top, build, counted = sys.argv[1:5]
sys.path.insert(0, os.path.join(top, "benchmarks"))
import agent_session as session  # noqa: E402
from figure_lines import load_average  # noqa: E402

demo = session.load_demo(os.path.join(top, "scripts", "agent-demo.py"))
Failure = demo.Failure
root = os.path.join(sandbox, "root")
programs = os.path.join(root, "usr/lib/stovari")
agent_program = os.path.join(programs, "StovariAgent")
home = os.path.join(sandbox, "home")
TRACING = next((p for p in ("/sys/kernel/tracing", "/sys/kernel/debug/tracing")
                if os.path.exists(os.path.join(p, "uprobe_events"))), None)
GROUP = f"eventwalk_{os.getpid()}"
IDLE_SECONDS = 5
WAIT_SECONDS = 120
FILE_NAME = "event-walk.txt"
CONTENT = b"one small file, walked once\n"
KINDS = ("conversion", "normalisation", "split", "walk", "other")
METADATA = {"stat", "lstat", "fstat", "newfstatat", "statx"}
OPENS = {"open", "openat", "openat2", "creat"}
READS = {"read", "pread64", "readv", "preadv", "preadv2", "mmap", "sendfile", "copy_file_range"}


def log(text):
    print(f"event-walk: {text}", file=sys.stderr, flush=True)


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


class Row:
    def __init__(self, line):
        self.kind, self.pattern = line.split(None, 1)
        self.expression = re.compile(self.pattern)


class Point:
    """A place where a counted function starts: its own entry (where its return is probed too)
    or an inlined copy."""

    def __init__(self, row, name, offset, own):
        self.row, self.name, self.offset, self.own = row, name, offset, own


def plain_name(demangled):
    """'A::f[abi:cxx11](std::string const&) const' -> 'A::f'"""
    text = demangled.replace("(anonymous namespace)", "\0").replace("[abi:cxx11]", "")
    return text.split("(", 1)[0].replace("\0", "(anonymous namespace)").strip()


def address_of(offset):
    """The address of a file offset of the agent, by its loaded segments."""
    for line in run("readelf", "-lW", agent_program).stdout.splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            start, address, size = int(fields[1], 16), int(fields[2], 16), int(fields[4], 16)
            if start <= offset < start + size:
                return offset - start + address
    return offset


def inline_chains(offsets):
    """Offset -> the functions at it, innermost first (an inlined copy, then what holds it)."""
    addresses = {offset: address_of(offset) for offset in offsets}
    out = run("addr2line", "-a", "-f", "-C", "-i", "-e", agent_program,
              *[hex(a) for a in addresses.values()]).stdout.splitlines()
    chains, current, function_line = {}, None, False
    for line in out:
        if re.fullmatch(r"0x[0-9a-f]+", line):
            current = chains.setdefault(int(line, 16), [])
            function_line = True
        elif current is not None:
            if function_line:
                current.append(plain_name(line))
            function_line = not function_line
    return {offset: chains.get(address, []) for offset, address in addresses.items()}


def probe_points(rows):
    """Every place where a counted function starts, each function under the first row that
    matches it."""
    listed = run("perf", "probe", "-x", agent_program, "-F", "--filter", "*").stdout
    rows_of = {}
    for name in sorted({plain_name(n) for n in listed.splitlines()}):
        row = next((row for row in rows if row.expression.search(name)), None)
        if row and re.fullmatch(r"\w+", name.rsplit("::", 1)[-1]):
            rows_of[name] = row
    # perf finds a function by the last part of its name, inlined copies included; the places
    # kept are those where the function itself begins.
    candidates = []
    for name in rows_of:
        out = run("perf", "probe", "-x", agent_program, "-D",
                  "walk=" + name.rsplit("::", 1)[-1]).stdout
        candidates += [(name, int(o, 16)) for o in re.findall(r":0x([0-9a-f]+)", out)]
    chains = inline_chains({offset for _, offset in candidates})
    return [Point(rows_of[name], name, offset, chains[offset][-1:] == [name])
            for name, offset in sorted(set(candidates)) if name in chains[offset]]


class Uprobes:
    """The points as uprobe events of a group of our own (an entry event each, and a return
    event where the function has its own copy), removed again by close()."""

    def __init__(self):
        self.path = os.path.join(TRACING, "uprobe_events")
        self.points = []
        self.events = {}  # event -> (point, True for a return)

    def install(self, points):
        for index, point in enumerate(points):
            self.points.append(point)
            self.add(f"p{index}", "p", point, False)
            if point.own:
                self.add(f"r{index}", "r", point, True)

    def add(self, event, kind, point, is_return):
        self.write(f"{kind}:{GROUP}/{event} {agent_program}:0x{point.offset:x}")
        self.events[event] = (point, is_return)

    def write(self, definition):
        # Appended without a seek, which the tracing file system refuses.
        descriptor = os.open(self.path, os.O_WRONLY | os.O_APPEND)
        try:
            os.write(descriptor, (definition + "\n").encode())
        finally:
            os.close(descriptor)

    def close(self):
        for event in self.events:
            try:
                self.write(f"-:{GROUP}/{event}")
            except OSError as error:
                log(f"could not remove the uprobe {GROUP}/{event}: {error}")


class Tracers:
    """strace and perf record on every thread of the agent: strace stamps the wall clock, perf
    the monotonic clock (the kernel takes no other for it), put on the wall clock here."""

    def __init__(self, pid):
        self.strace_file = os.path.join(sandbox, "strace.txt")
        self.perf_file = os.path.join(sandbox, "probes.data")
        self.perf = subprocess.Popen(
            ["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-e", f"{GROUP}:*", "-p", str(pid),
             "-o", self.perf_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.strace = subprocess.Popen(
            ["strace", "-f", "-y", "-ttt", "-qq", "-s", "256", "-p", str(pid),
             "-o", self.strace_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)  # both attached
        self.wall_minus_monotonic = time.time() - time.monotonic()

    def stop(self):
        for process in (self.strace, self.perf):
            process.send_signal(signal.SIGINT)
            process.wait(timeout=60)

    def calls(self, path):
        """(time, system call) of every call naming the file's path or a descriptor of it."""
        folder, name = os.path.split(path)
        found = []
        with open(self.strace_file, errors="replace") as f:
            for line in f:
                match = re.match(r"\s*\d+\s+(\d+\.\d+)\s+(\w+)\((.*)", line)
                if not match:
                    continue  # a call resumed: counted where it began
                stamp, call, rest = match.groups()
                if (f'"{path}"' in rest or f"<{path}>" in rest
                        or (f"<{folder}>" in rest and f'"{name}"' in rest)):
                    found.append((float(stamp), call))
        return found

    def probe_hits(self, uprobes):
        """(time, thread, point, True for a return) of every uprobe hit, in time order."""
        out = run("perf", "script", "-i", self.perf_file, "-F", "tid,time,event", "--ns").stdout
        hits = []
        for line in out.splitlines():
            match = re.match(r"\s*(\d+)\s+(\d+\.\d+):\s+" + GROUP + r":(\w+)", line)
            if match:
                point, is_return = uprobes.events[match.group(3)]
                stamp = float(match.group(2)) + self.wall_minus_monotonic
                hits.append((stamp, int(match.group(1)), point, is_return))
        return sorted(hits, key=lambda hit: hit[0])


def outermost_calls(hits, kind):
    """The times of the calls of the kind's functions made while no other of them ran on the
    same thread."""
    depth, times = {}, []
    for stamp, thread, point, is_return in hits:
        if point.row.kind != kind:
            continue
        if is_return:
            depth[thread] = max(depth.get(thread, 0) - 1, 0)
            continue
        if depth.get(thread, 0) == 0:
            times.append(stamp)
        if point.own:
            depth[thread] = depth.get(thread, 0) + 1
    return times


def query(volume, sql, arguments=()):
    """The first row of a read of the agent's database, None when it cannot be read now."""
    try:
        database = sqlite3.connect(f"file:{volume.database()}?mode=ro", uri=True, timeout=5)
        try:
            return database.execute(sql, arguments).fetchone()
        finally:
            database.close()
    except sqlite3.Error:
        return None


def nothing_waiting(volume):
    return query(volume, "SELECT COUNT(*) FROM eventjournal") == (0,)


def settled(volume):
    """Whether the file's row says it is backed up and no journal row waits."""
    row = query(volume, "SELECT synchronized FROM file WHERE name_long = ?", (FILE_NAME,))
    return row is not None and row[0] is not None and nothing_waiting(volume)


def walk(volume, service, client_id, agent):
    """The file written and followed until its row is settled, under the tracers, after an idle
    window: the tracers, the file's path, and the times of the window, the writing and the end
    with the load average at the end."""
    tracers = Tracers(agent.pid)
    try:
        idle_start = time.time()
        time.sleep(IDLE_SECONDS)
        start = time.time()
        path = os.path.join(volume.selected, FILE_NAME)
        with open(path, "wb") as f:
            f.write(CONTENT)
        wanted = {volume.path_at_service(path): len(CONTENT)}
        session.wait(lambda: service.held(client_id, wanted), WAIT_SECONDS,
                     "the file at the service", Failure)
        session.wait(lambda: settled(volume), WAIT_SECONDS, "the file's row settled", Failure)
        end = time.time()
        load = load_average()
    finally:
        tracers.stop()
    return tracers, path, (idle_start, start, end, load)


def report(tracers, path, times, uprobes):
    idle_start, start, end, load = times
    calls = [c for c in tracers.calls(path) if start <= c[0] <= end]
    hits = tracers.probe_hits(uprobes)
    walked = [hit for hit in hits if start <= hit[0] <= end]
    stored = [hit[0] for hit in walked if hit[2].row.kind == "row" and not hit[3]]
    if not stored:
        raise Failure("no row was stored between the file's writing and its settling")
    row_time = stored[0]

    def line(what, stamps):
        before = sum(1 for t in stamps if t < row_time)
        print(f"{what} | {before} | {len(stamps) - before} | {len(stamps)}")

    print(f"one new file of {len(CONTENT)} bytes, {end - start:.1f} s from its writing to its "
          f"row settled (load {load:.1f})")
    print("what | before its row | after | all")
    line("metadata reads of the file (stat, lstat, fstat, newfstatat, statx)",
         [t for t, call in calls if call in METADATA])
    line("opens of the file", [t for t, call in calls if call in OPENS])
    line("reads of the file", [t for t, call in calls if call in READS])
    for other in sorted({call for _, call in calls} - METADATA - OPENS - READS):
        line(f"other calls naming the file: {other}", [t for t, c in calls if c == other])
    for kind in KINDS:
        line(f"{kind}s (outermost calls)", outermost_calls(walked, kind))
        for name in sorted({point.name for point in uprobes.points if point.row.kind == kind}):
            line(f"  {name}", [h[0] for h in walked if h[2].name == name and not h[3]])
    idle = [hit for hit in hits if idle_start <= hit[0] < start and not hit[3]]
    print(f"counted functions called in {IDLE_SECONDS} s idle before the file | {len(idle)} | | ")


def main():
    if TRACING is None:
        raise Failure("no tracing file system with uprobe_events")
    if ".debug_info" not in run("readelf", "-SW", agent_program).stdout:
        raise Failure("the agent has no debug information (build with STOVARI_DEBUG_INFO=1)")
    rows = [Row(line) for line in counted.strip().splitlines() if line.strip()]
    points = probe_points(rows)
    for row in rows:
        if not any(point.row is row for point in points):
            log(f"no function of the agent matches {row.pattern}")
    os.makedirs(home)
    volume = session.Volume(home, sandbox, 64)
    if volume.mount_point is None:
        raise Failure(volume.why)
    env, bus_pid = session.start_bus_environment(root, home)
    service = agent = None
    uprobes = Uprobes()
    try:
        service = session.Service(sandbox, build, env, Failure)
        service.write_preferences(home)
        agent = session.start_agent(programs, env)
        _, client_id = session.log_in_and_enable(demo, agent, service, volume)
        session.wait(lambda: nothing_waiting(volume), WAIT_SECONDS, "the first backup to end",
                     Failure)
        uprobes.install(points)
        tracers, path, times = walk(volume, service, client_id, agent)
        report(tracers, path, times, uprobes)
    finally:
        if agent:
            session.stop(agent)
        uprobes.close()
        if service:
            service.stop()
        os.kill(bus_pid, signal.SIGTERM)
        volume.close()
    return 0


try:
    sys.exit(main())
except (Failure, subprocess.CalledProcessError, OSError, KeyError) as error:
    print(f"event-walk: {error}", file=sys.stderr)
    sys.exit(1)
PY
