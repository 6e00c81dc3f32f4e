#!/usr/bin/env python3
"""Talks to the agent over the session bus with busctl, for scripts/run.

  agent-demo.py taken
      Prints the user's agent name that has an owner on the session bus (exit 0); exit 1 when
      none has, 2 when the bus does not answer.
  agent-demo.py show PID [EMAIL PASSWORD]
      Waits for the agent of process PID on the bus, logs it in with the e-mail and password
      when they are given, and prints its connection status, account information and device
      list. Exit 1, with the reason on standard error, when any of that fails.
  agent-demo.py settings SERVICE PREFERENCES
      Points the programs' service settings in the preferences file PREFERENCES (made when
      missing, other settings kept) at the test service that SERVICE (its service.json)
      describes: its addresses, its web site, its authority file and its host map.
  agent-demo.py backup PID VOLUME CONTROL REPLIES
      With the agent of process PID logged in: writes sample files into VOLUME/Documents,
      enables backup of the volume with that folder selected (as the settings window does),
      waits until the test service holds every file as it is on the volume, prints them and the
      agent's totals, then edits one file (sent as a delta), renames one and deletes one, and
      shows the service following. The test service is asked through its control channel:
      commands written to CONTROL, answers read from REPLIES.
"""
import base64
import datetime
import json
import os
import plistlib
import pwd
import re
import subprocess
import sys
import threading
import time

PREFIX = "com.Stovari.client.connection"
OBJECT_PATH = "/com/Stovari/client/connection"
INTERFACE = "com.Stovari.client.connection"
SEEDS = 30
APPEAR_SECONDS = 30
LOGIN_SECONDS = 60
DEVICE_LIST_SECONDS = 10
DEVICE_LIST_QUIET_SECONDS = 1
STATUS_NAMES = {0: "logged out", 1: "logging in", 2: "logged in"}
REFERENCE_DATE = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)


class Failure(Exception):
    pass


def escaped(part):
    """One part of a port name as a bus name part (docs/dbus.md, "Where the agent is")."""
    if not part:
        return "_"
    out = ""
    for i, byte in enumerate(part.encode()):
        c = chr(byte)
        if c.isascii() and (c.isalpha() or (i > 0 and (c.isdigit() or c == "-"))):
            out += c
        else:
            out += "_%02X" % byte
    return out


def agent_names():
    """The bus names of the user's 30 port names, in the order clients try them."""
    user = pwd.getpwuid(os.getuid()).pw_name
    return [".".join(escaped(p) for p in f"{PREFIX}.{user}.{seed}".split("."))
            for seed in range(SEEDS)]


def busctl(*args):
    done = subprocess.run(["busctl", "--user", "--json=short", *args],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(done.stderr.strip() or f"busctl {args[0]} failed")
    return json.loads(done.stdout) if done.stdout.strip() else {"type": "", "data": []}


def bus_call(member, *args):
    return busctl("call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus", member, *args)["data"]


def call(name, member, signature="", *args):
    """The results of one method of the agent, as plain values."""
    reply = busctl("call", name, OBJECT_PATH, INTERFACE, member,
                   *([signature, *args] if signature else []))
    return plain_results(reply["type"], reply["data"])


def split_signature(signature):
    """'sa{sv}(sd)' -> ['s', 'a{sv}', '(sd)']"""
    types, i = [], 0
    while i < len(signature):
        start = i
        while signature[i] == "a":
            i += 1
        if signature[i] in "({":
            depth = 0
            while True:
                depth += signature[i] in "({"
                depth -= signature[i] in ")}"
                i += 1
                if depth == 0:
                    break
        else:
            i += 1
        types.append(signature[start:i])
    return types


def plain_results(signature, data):
    return [plain(t, d) for t, d in zip(split_signature(signature), data)]


def plain(signature, data):
    """A value as busctl's JSON gives it, in the agent's own terms (null, date, dictionary)."""
    if signature == "v":
        return plain(data["type"], data["data"])
    if signature == "(s)" and data == ["null"]:
        return None
    if signature == "(sd)" and data[0] == "date":
        return REFERENCE_DATE + datetime.timedelta(seconds=data[1])
    if signature == "(say)" and data[0] == "packed":
        return "(packed value)"
    if signature.startswith("a{"):
        value_type = split_signature(signature[2:-1])[1]
        return {key: plain(value_type, value) for key, value in data.items()}
    if signature.startswith("a") and signature != "ay":
        return [plain(signature[1:], item) for item in data]
    return data


# The account profile's id field holds the account's id, whatever its key says.
LABELS = {"kClientIDKey": "Account ID"}


def label(key):
    """'kPlanSizeGBKey' -> 'Plan size GB'"""
    if key in LABELS:
        return LABELS[key]
    words = re.findall(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|\d+", re.sub(r"^k(?=[A-Z])|Key$", "", key))
    if not words:
        return key
    words = [w if w.isupper() else w.lower() for w in words]
    return " ".join(words)[0].upper() + " ".join(words)[1:]


def text(value):
    if value is None:
        return "none"
    if value == {}:
        return "(empty)"
    if value == []:
        return "(none)"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%d %H:%M:%S UTC")
    return str(value)


def lines(value, indent):
    """Readable lines of a value: a dictionary as 'Label: value', an array as '- item'."""
    pad = " " * indent
    if isinstance(value, dict):
        if not value:
            return [pad + "(empty)"]
        out = []
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                out += [f"{pad}{label(key)}:"] + lines(item, indent + 2)
            else:
                out.append(f"{pad}{label(key)}: {text(item)}")
        return out
    if isinstance(value, list):
        if not value:
            return [pad + "(none)"]
        out = []
        for item in value:
            sub = lines(item, indent + 2)
            out += [pad + "- " + sub[0][indent + 2:]] + sub[1:]
        return out
    return [pad + text(value)]


def process_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def wait_for_agent(pid):
    """The agent's bus name, once the process owns one of the user's names."""
    names = agent_names()
    deadline = time.monotonic() + APPEAR_SECONDS
    while time.monotonic() < deadline:
        if process_ended(pid):
            raise Failure("the agent ended before it appeared on the bus")
        owned = set(bus_call("ListNames")[0])
        for name in names:
            if name in owned and bus_call("GetConnectionUnixProcessID", "s", name)[0] == pid:
                return name
        time.sleep(0.2)
    raise Failure(f"the agent did not take any of the names {names[0][:-3]}… "
                  f"within {APPEAR_SECONDS} s")


class Notifications:
    """Follows the agent's notifications with `busctl monitor`: login errors, and when the
    device list last changed."""

    def __init__(self, name):
        self.login_errors = []
        self.device_list_changed = None
        self.seen_traffic = threading.Event()
        self.monitor = subprocess.Popen(
            ["stdbuf", "-oL", "busctl", "--user", "--json=short", "monitor", name],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.monitor.stdout:
            self.seen_traffic.set()
            try:
                message = json.loads(line)
            except ValueError:
                continue
            member = message.get("member")
            if member == "kIDaemonConnectionLoginErrorNotification":
                payload = message["payload"]
                self.login_errors.append(plain_results(payload["type"], payload["data"])[1])
            elif member == "kIDaemonConnectionDeviceListChangedNotification":
                self.device_list_changed = time.monotonic()

    def wait_until_watching(self, name):
        # The monitor sees the calls to the agent too: once one shows up, it is watching.
        for _ in range(20):
            call(name, "connectionStatus")
            if self.seen_traffic.wait(0.25):
                return

    def wait_for_device_list(self):
        # After a login the agent lists the volumes and the account's devices, changing the
        # list several times in quick succession; it is read once the changes have stopped.
        deadline = time.monotonic() + DEVICE_LIST_SECONDS
        while time.monotonic() < deadline:
            changed = self.device_list_changed
            if changed is not None and time.monotonic() - changed >= DEVICE_LIST_QUIET_SECONDS:
                return
            time.sleep(0.1)

    def stop(self):
        self.monitor.terminate()
        self.monitor.wait()


def log_in(name, email, password, notifications):
    call(name, "loginWithEmail", "ss", email, password)
    deadline = time.monotonic() + LOGIN_SECONDS
    logging_in_seen = False
    status = None
    while time.monotonic() < deadline:
        status = call(name, "connectionStatus")[0]
        if status == 2:
            return
        logging_in_seen = logging_in_seen or status == 1
        if notifications.login_errors or (logging_in_seen and status == 0):
            time.sleep(0.5)  # the notification may follow the status
            details = notifications.login_errors[:1]
            raise Failure("the agent could not log in" +
                          "".join("\n" + "\n".join(lines(e, 2)) for e in details if e))
        time.sleep(0.25)
    raise Failure(f"the agent was not logged in after {LOGIN_SECONDS} s "
                  f"(connection status {status})")


def show(pid, email=None, password=None):
    print("run: waiting for the agent on the session bus", flush=True)
    name = wait_for_agent(pid)
    print(f"run: the agent is {name}", flush=True)
    if email is not None:
        notifications = Notifications(name)
        try:
            notifications.wait_until_watching(name)
            print(f"run: logging in as {email} with loginWithEmail", flush=True)
            log_in(name, email, password, notifications)
            print("run: logged in; waiting for the device list to settle", flush=True)
            notifications.wait_for_device_list()
        finally:
            notifications.stop()
    status = call(name, "connectionStatus")[0]
    account = call(name, "accountInfo")[0]
    devices = call(name, "deviceList")[0]
    print()
    print(f"Connection status: {status} ({STATUS_NAMES.get(status, 'unknown')})")
    print()
    print("Account information:")
    print("\n".join(lines(account, 2)))
    print()
    print(f"Devices ({len(devices)}):")
    print("\n".join(lines(devices, 2)))
    print(flush=True)


BACKUP_SECONDS = 60


class TestService:
    """The test service's control channel: one JSON line written, one JSON line answered."""

    def __init__(self, control, replies):
        self.control = control
        self.replies = open(replies)
        self.replies.seek(0, os.SEEK_END)

    def command(self, **request):
        with open(self.control, "w") as channel:
            channel.write(json.dumps(request) + "\n")
        deadline = time.monotonic() + 10
        line = ""
        while time.monotonic() < deadline:
            line += self.replies.readline()
            if not line.endswith("\n"):
                time.sleep(0.02)  # the rest of the line is still being written
                continue
            if line.startswith("{"):
                return json.loads(line)
            line = ""
        raise Failure(f"the test service did not answer {request['command']}")

    def client_id(self):
        for entry in self.command(command="requests")["requests"]:
            if entry.get("clientId"):
                return entry["clientId"]
        raise Failure("the test service has seen no request of a logged-in client")

    def files(self, client, device):
        return self.command(command="state", clientId=client)["devices"].get(device, {}).get(
            "files", {})

    def contents(self, client, device, path):
        answer = self.command(command="file", clientId=client, deviceId=device, path=path)
        return base64.b64decode(answer["data"]) if answer.get("exists") else None

    def requests_since(self, count, operation):
        return [r for r in self.command(command="requests")["requests"][count:]
                if r.get("operation") == operation]

    def request_count(self):
        return len(self.command(command="requests")["requests"])


def folder_node(path, node_type, selected=False, children=()):
    """A folder tree node as the bus carries it: a{sv} entries, busctl's argument form."""
    entries = [("FolderPathKey", "s", [path]), ("NodeTypeKey", "x", [str(node_type)]),
               ("UserSelectedFolderKey", "s", ["Yes" if selected else "No"])]
    if children:
        items = []
        for child in children:
            items += ["a{sv}", *child]
        entries.append(("SelectedFoldersKey", "av", [str(len(children)), *items]))
    out = [str(len(entries))]
    for key, kind, value in entries:
        out += [key, kind, *value]
    return out


def volume_entry(name, volume, condition=lambda entry: True, seconds=DEVICE_LIST_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for entry in call(name, "deviceList")[0]:
            device = entry.get("kDeviceKey", {})
            if device.get("kMountPointKey") == volume and condition(entry):
                return entry
        time.sleep(0.25)
    return None


def wait_for_service(service, client, device, volume, present, absent=()):
    """Until the service holds each file of `present` as the volume has it, and none of
    `absent`; paths in the volume."""
    deadline = time.monotonic() + BACKUP_SECONDS
    while time.monotonic() < deadline:
        files = service.files(client, device)
        if all(path in files and files[path]["size"] == os.path.getsize(volume + path)
               for path in present) and not any(path in files for path in absent):
            if all(service.contents(client, device, path) == open(volume + path, "rb").read()
                   for path in present):
                return files
        time.sleep(0.5)
    raise Failure(f"the test service did not follow within {BACKUP_SECONDS} s: "
                  f"waiting for {', '.join(present) or 'nothing'}"
                  f"{' and the removal of ' + ', '.join(absent) if absent else ''}")


def back_up(pid, volume, control, replies):
    name = wait_for_agent(pid)
    service = TestService(control, replies)
    entry = volume_entry(name, volume)
    if entry is None:
        raise Failure(f"the agent does not list the volume {volume}")
    local_id = entry["kDeviceKey"]["kLocalIDKey"]

    folder = volume + "/Documents"
    os.makedirs(folder, exist_ok=True)
    samples = {"/Documents/notes.txt": b"Shopping: bread, tea, apples.\n",
               "/Documents/report.txt": b"Quarterly report\n" * 200,
               "/Documents/photo.raw": os.urandom(2 * 1024 * 1024)}
    for path, data in samples.items():
        with open(volume + path, "wb") as f:
            f.write(data)
    print(f"run: wrote {len(samples)} sample files into {folder}", flush=True)

    tree = folder_node(volume, 2, children=[folder_node(folder, 0, selected=True)])
    call(name, "enableBackupForDevicesWithIDs", "asasa{sv}", "1", local_id, "0", "1", local_id,
         "a{sv}", *tree)
    print(f"run: enableBackupForDevicesWithIDs: {volume}, folder Documents selected", flush=True)
    entry = volume_entry(name, volume, lambda e: e.get("kBackupEnabledKey") and
                         e["kDeviceKey"].get("kLocalIDKey", "").startswith("device-"), 30)
    if entry is None:
        raise Failure("the agent did not register the volume at the service")
    device = entry["kDeviceKey"]["kLocalIDKey"]
    client = service.client_id()

    started = time.monotonic()
    files = wait_for_service(service, client, device, volume, list(samples))
    print(f"run: the service holds every file ({time.monotonic() - started:.0f} s):")
    for path in samples:
        print(f"  {path}  {files[path]['size']} bytes, the same as on the volume")
    # The agent's counters follow a moment after the service's answer.
    deadline = time.monotonic() + 10
    common = call(name, "commonInfo")[0]
    while common.get("kRemainingKey") != 0 and time.monotonic() < deadline:
        time.sleep(0.5)
        common = call(name, "commonInfo")[0]
    totals = {key: common.get(key) for key in
              ("kTotalToBackupKey", "kTotalToBackupSizeKey", "kRemainingKey")}
    print("run: the agent's totals: " + ", ".join(f"{label(k)} {text(v)}"
                                                  for k, v in totals.items()), flush=True)

    count = service.request_count()
    with open(volume + "/Documents/photo.raw", "r+b") as f:
        f.seek(1024 * 1024)
        f.write(b"an edit in the middle")
    wait_for_service(service, client, device, volume, ["/Documents/photo.raw"])
    sent = sum(r.get("bodyBytes", 0) for r in service.requests_since(count, "writeTransaction"))
    print(f"run: edited photo.raw: sent as a delta, {sent} bytes for a file of "
          f"{len(samples['/Documents/photo.raw'])}", flush=True)

    os.rename(volume + "/Documents/report.txt", volume + "/Documents/summary.txt")
    wait_for_service(service, client, device, volume, ["/Documents/summary.txt"],
                     ["/Documents/report.txt"])
    print("run: renamed report.txt to summary.txt: the service followed", flush=True)
    os.remove(volume + "/Documents/notes.txt")
    wait_for_service(service, client, device, volume, [], ["/Documents/notes.txt"])
    print("run: deleted notes.txt: the service followed", flush=True)


def write_settings(service_file, path):
    with open(service_file) as f:
        service = json.load(f)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    settings = {}
    if os.path.exists(path):
        with open(path, "rb") as f:
            settings = plistlib.load(f)
    # The addresses are settings of the same names; the pages' address is the tests' alone.
    settings.update({key: url for key, url in service["urls"].items() if key != "pages"})
    settings["ServiceCAFile"] = service["ca"]
    settings["ServiceConnectTo"] = service["connectTo"]
    with open(path, "wb") as f:
        plistlib.dump(settings, f)


def main(args):
    try:
        if args[:1] == ["taken"] and len(args) == 1:
            try:
                owned = set(bus_call("ListNames")[0])
            except Failure:
                return 2
            taken = [name for name in agent_names() if name in owned]
            if taken:
                print(taken[0])
            return 0 if taken else 1
        if args[:1] == ["show"] and len(args) in (2, 4):
            show(int(args[1]), *args[2:])
            return 0
        if args[:1] == ["settings"] and len(args) == 3:
            write_settings(*args[1:])
            return 0
        if args[:1] == ["backup"] and len(args) == 5:
            back_up(int(args[1]), *args[2:])
            return 0
    except Failure as failure:
        print(f"run: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
