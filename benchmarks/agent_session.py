"""The installed agent on a bus of its own, logged in to the local test service, with one volume
enabled and one folder selected, for the benchmark scripts (benchmarks/*.sh).

The volume is a memory file system mounted in the agent's home, which needs the right to mount.
Without it, a folder on the root volume is used when the agent can keep its database there (a
"/.stovari" folder the user may write); else Volume.why says why there is none.
"""
import ctypes
import glob
import importlib.util
import json
import os
import plistlib
import shlex
import signal
import subprocess
import time

ACCOUNT = "account-benchmark"
EMAIL, PASSWORD = "benchmark@stovari.test", "stovari-password"


def load_demo(path):
    """scripts/agent-demo.py as a module: the agent's bus calls."""
    source = importlib.util.spec_from_file_location("agent_demo", path)
    module = importlib.util.module_from_spec(source)
    source.loader.exec_module(module)
    return module


class Volume:
    """Where the selected folder lies: a memory file system of `megabytes` in the home, else the
    root volume; mount_point is None (and why says why) when neither can be had."""

    def __init__(self, home, sandbox, megabytes):
        self.mounted = False
        self.database_folder = None
        mount_point = os.path.join(home, "Backup Disk")
        os.makedirs(mount_point)
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.mount(b"stovari-benchmark", mount_point.encode(), b"tmpfs", 0,
                      f"size={megabytes}m".encode()) == 0:
            self.mounted = True
            self.mount_point = mount_point
            os.makedirs(os.path.join(mount_point, ".stovari"))
            self.selected = os.path.join(mount_point, "Selected")
        elif (os.path.isdir("/.stovari") and os.access("/.stovari", os.W_OK)
              and os.stat(sandbox).st_dev == os.stat("/").st_dev):
            self.mount_point = "/"
            self.database_folder = "/.stovari"
            self.selected = os.path.join(sandbox, "Selected")
        else:
            self.mount_point = None
            self.why = (f"a memory file system cannot be mounted here "
                        f"({os.strerror(ctypes.get_errno())}), and the root volume has no "
                        f"\"/.stovari\" folder this user may write")
            return
        os.makedirs(self.selected)

    def path_at_service(self, path):
        return "/" + os.path.relpath(path, self.mount_point)

    def database(self):
        """The agent's database of the volume."""
        folder = self.database_folder or os.path.join(self.mount_point, ".stovari")
        return os.path.join(folder, f"Stovari-Account-{ACCOUNT}.db")

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.mount_point], check=False)
        if self.database_folder:
            for leftover in glob.glob(f"{self.database_folder}/Stovari-Account-{ACCOUNT}.db*"):
                os.remove(leftover)


class Service:
    """The local test service, steered through its control commands on its standard input."""

    def __init__(self, sandbox, build, env, failure):
        state = os.path.join(sandbox, "service")
        os.makedirs(state)
        accounts = os.path.join(sandbox, "accounts.json")
        with open(accounts, "w") as f:
            json.dump([{"email": EMAIL, "password": PASSWORD, "accountId": ACCOUNT,
                        "firstName": "Bench", "lastName": "Mark", "planSizeGB": 500}], f)
        self.process = subprocess.Popen(
            [os.path.join(build, "testservice", "stovari-testservice"), "--state-folder", state,
             "--accounts", accounts], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, bufsize=1)
        ready = self.process.stdout.readline()
        if not ready.startswith("ready "):
            raise failure("the test service did not start")
        self.description = json.loads(ready[len("ready "):])

    def command(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def client_id(self):
        """The id of the agent's client, from its first request made as that client."""
        for entry in self.command({"command": "requests"})["requests"]:
            if entry.get("clientId"):
                return entry["clientId"]
        return None

    def files(self, client_id):
        """Path -> size of every file of the account's devices (sizes only: cheap to ask)."""
        devices = self.command({"command": "state", "clientId": client_id})["devices"]
        return {path: file["size"] for device in devices.values()
                for path, file in device["files"].items() if not file["folder"]}

    def file_totals(self, client_id):
        """How many files the service holds for the client, and their bytes: no reply to write
        out, but still a walk over the service's files under its lock, which holds its answers
        up the more the more files it holds: not to be asked every few milliseconds."""
        totals = self.command({"command": "fileTotals", "clientId": client_id})
        return totals["files"], totals["bytes"]

    def held(self, client_id, wanted):
        """How many of the wanted files (path -> size) the service holds at that size."""
        files = self.files(client_id)
        return sum(1 for path, size in wanted.items() if files.get(path) == size)

    def write_preferences(self, home):
        """The agent's preferences in the home, pointing it at this service."""
        config = os.path.join(home, ".config", "Stovari")
        os.makedirs(config, mode=0o700)
        preferences = {k: v for k, v in self.description["urls"].items() if k != "pages"}
        preferences["ServiceCAFile"] = self.description["ca"]
        preferences["ServiceConnectTo"] = self.description["connectTo"]
        with open(os.path.join(config, "com.stovari.StovariAgent.plist"), "wb") as f:
            plistlib.dump(preferences, f)

    def stop(self):
        stop(self.process)


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def memory_mib(pid, field="VmRSS"):
    """A process's resident memory (VmRSS) or its peak since its start (VmHWM), in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def start_bus():
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                          "--print-pid=1"], capture_output=True, text=True, check=True)
    address, pid = out.stdout.split("\n")[:2]
    return address.strip(), int(pid)


def start_bus_environment(root, home):
    """A session bus of our own, made this process's bus too, and the environment of the
    programs of the system installed at root with the home: the environment and the bus's
    process id."""
    address, bus_pid = start_bus()
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(DBUS_SESSION_BUS_ADDRESS=address, STOVARI_ROOT=root, HOME=home)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    return env, bus_pid


def start_agent(programs, env):
    # STOVARI_AGENT_WRAPPER runs the agent under a tool, to count where its CPU goes whatever
    # the load ("valgrind --tool=callgrind --callgrind-out-file=/tmp/agent.%p").
    wrapper = shlex.split(os.environ.get("STOVARI_AGENT_WRAPPER", ""))
    return subprocess.Popen([*wrapper, os.path.join(programs, "StovariAgent")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait(condition, seconds, what, failure):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise failure(f"timed out waiting for {what}")


def tree_arguments(volume):
    """The folder tree with the one selected folder, as busctl writes an a{sv} in a variant."""
    def node(path, node_type, selected, children):
        entries = ["FolderPathKey", "s", path, "NodeTypeKey", "x", str(node_type),
                   "UserSelectedFolderKey", "s", "Yes" if selected else "No",
                   "UserExcludedFolderKey", "s", "No", "SelectedFoldersKey", "av",
                   str(len(children))]
        for child in children:
            entries += ["a{sv}", *child]
        return ["5", *entries]
    return node(volume.mount_point, 2, False, [node(volume.selected, 0, True, [])])


def device_entry(demo, name, mount_point):
    for entry in demo.call(name, "deviceList")[0]:
        device = entry.get("kDeviceKey") or {}
        if device.get("kMountPointKey") == mount_point:
            return entry
    return None


def enable(demo, name, volume):
    """Backup enabled for the volume, with its one folder selected."""
    entry = wait(lambda: device_entry(demo, name, volume.mount_point), 30,
                 "the volume in the list", demo.Failure)
    local_id = entry["kDeviceKey"]["kLocalIDKey"]
    demo.call(name, "enableBackupForDevicesWithIDs", "asasa{sv}", "1", local_id, "0", "1",
              local_id, "a{sv}", *tree_arguments(volume))

    def enabled():
        entry = device_entry(demo, name, volume.mount_point)
        return entry and entry.get("kBackupEnabledKey") and str(
            entry["kDeviceKey"].get("kLocalIDKey", "")).startswith("device-")
    wait(enabled, 60, "the volume to be enabled", demo.Failure)


def log_in(demo, agent, service):
    """The agent's bus name and its client's id at the service, once the agent is logged in and
    its client has made a first request."""
    name = demo.wait_for_agent(agent.pid)
    notifications = demo.Notifications(name)
    try:
        notifications.wait_until_watching(name)
        demo.log_in(name, EMAIL, PASSWORD, notifications)
    finally:
        notifications.stop()
    # The status says "logged in" once the certificate is stored; the client's first request
    # (its account information) follows.
    client_id = wait(service.client_id, 30, "a request of the agent's client at the service",
                     demo.Failure)
    return name, client_id


def log_in_and_enable(demo, agent, service, volume):
    """The agent's bus name and its client's id at the service, once the agent is logged in, the
    volume enabled and a first file has gone through (from then on the folder is watched)."""
    name, client_id = log_in(demo, agent, service)
    enable(demo, name, volume)
    probe = os.path.join(volume.selected, "probe.txt")
    with open(probe, "w") as f:
        f.write("probe\n")
    wait(lambda: service.held(client_id, {volume.path_at_service(probe): 6}), 120,
         "the first file at the service", demo.Failure)
    return name, client_id
