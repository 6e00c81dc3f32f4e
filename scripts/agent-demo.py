#!/usr/bin/env python3
"""Talks to the agent over the session bus with busctl, for scripts/run.

  agent-demo.py taken
      Prints the user's agent name that has an owner on the session bus (exit 0); exit 1 when
      none has, 2 when the bus does not answer.
  agent-demo.py show PID [EMAIL PASSWORD]
      Waits for the agent of process PID on the bus, logs it in with the e-mail and password
      when they are given, and prints its connection status, account information and device
      list. Exit 1, with the reason on standard error, when any of that fails.
"""
import datetime
import json
import os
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
    """One part of a port name as a bus name part (README, "Where the agent is")."""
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
    except Failure as failure:
        print(f"run: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
