#!/usr/bin/env bash
# Start-up of the agent, each figure against its own baseline measured in the same run:
#   start -> the agent's name on the session bus, against a program that only takes a name;
#   start -> logged in against the local test service (the login called as soon as the name is
#   there, over a bus connection opened beforehand, as the settings window's is), against the
#   least a login is: that program, curl's call of the login's certificate request, then curl's
#   account-information request with a client certificate on a connection of its own beside
#   three small files written and synced (the identity, the client record, the preferences).
# Each is the median of STOVARI_STARTUP_RUNS starts (default 15), agent and baseline taking
# turns, every agent start with a fresh home. Prints one line per figure in scripts/benchmark's
# form: figure | value | baseline | ratio | goal | load (the load average once the starts ended).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${STOVARI_BUILD_DIR:-$top/build}
runs=${STOVARI_STARTUP_RUNS:-15}

cmake --build "$build" --target StovariAgent stovari-testservice stovari_trivial_name_owner \
  stovari_bus_caller \
  -j"${STOVARI_BUILD_JOBS:-4}" >/dev/null
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/stovari-startup.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
DESTDIR="$sandbox/root" cmake --install "$build" --prefix /usr >/dev/null

python3 - "$sandbox" "$build/benchmarks" "$runs" "$top/benchmarks" <<'PY'
import base64
import json
import os
import plistlib
import queue
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

sandbox, helpers, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from figure_lines import figure_line, load_average  # noqa: E402

owner_program = os.path.join(helpers, "stovari_trivial_name_owner")
root = os.path.join(sandbox, "root")
programs = os.path.join(root, "usr/lib/stovari")
PREFIX = "com.Stovari.client.connection."
INTERFACE = "com.Stovari.client.connection"
STATUS_CHANGED = "kIDaemonConnectionConnectionStatusChangedNotification"
LOGIN_ERROR = "kIDaemonConnectionLoginErrorNotification"
EMAIL, PASSWORD = "user@stovari.test", "stovari-password"
WAIT_SECONDS = 30


class Failure(Exception):
    pass


def start_bus():
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                          "--print-pid=1"], capture_output=True, text=True, check=True)
    address, pid = out.stdout.split("\n")[:2]
    return address.strip(), int(pid)


class Monitor:
    """Names that get an owner and the agent's signals, each with the moment it was read."""

    def __init__(self, env):
        rules = ["type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
                 f"type='signal',interface='{INTERFACE}'"]
        self.process = subprocess.Popen(["dbus-monitor", "--session", *rules], env=env,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        member, texts = None, []
        for line in self.process.stdout:
            now = time.monotonic()
            if line.startswith("signal "):
                member = line.rsplit("member=", 1)[-1].strip()
                texts = []
                if member != "NameOwnerChanged":
                    self.events.put(("signal", member, now))
            elif member == "NameOwnerChanged" and line.lstrip().startswith("string "):
                texts.append(line.strip()[len("string "):].strip('"'))
                if len(texts) == 3 and texts[2]:
                    self.events.put(("owner", texts[0], now))

    def next(self, wanted):
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            try:
                event = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure("timed out waiting on the bus")
            if wanted(event):
                return event

    def stop(self):
        self.process.terminate()
        self.process.wait()


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Caller:
    """The agent's calls, over one bus connection opened before any start (as the settings
    window has one): a process started for each call would add its own start to the figure."""

    def __init__(self, env):
        self.process = subprocess.Popen([os.path.join(helpers, "stovari_bus_caller")], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)

    def call(self, *words):
        self.process.stdin.write(" ".join(words) + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().strip()
        if not reply or reply.startswith("error"):
            raise Failure(reply or "the bus caller stopped")
        return reply

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    address, bus_pid = start_bus()
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(DBUS_SESSION_BUS_ADDRESS=address, STOVARI_ROOT=root)
    state = os.path.join(sandbox, "service")
    os.makedirs(state)
    # The test service is no part of the product: it runs from the build.
    service = subprocess.Popen([os.path.join(helpers, "..", "testservice", "stovari-testservice"),
                                "--state-folder", state], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    monitor = caller = None
    try:
        described = os.path.join(state, "service.json")
        for _ in range(300):
            if os.path.exists(described) and os.path.getsize(described) > 0:
                break
            time.sleep(0.05)
        settings = json.load(open(described))
        monitor = Monitor(env)
        caller = Caller(env)
        # The monitor's and the caller's own names show first; every later name is ours.
        time.sleep(0.5)
        figures = measure(env, settings, monitor, caller)
        load = load_average()
    finally:
        if caller:
            caller.stop()
        if monitor:
            monitor.stop()
        stop(service)
        os.kill(bus_pid, signal.SIGTERM)
    goals = {"name": 3.0, "login": 1.5}
    labels = {"name": "start -> agent's name on the bus",
              "login": "start -> logged in (test service)"}
    baselines = {"name": "a program that only takes a name",
                 "login": "that program, curl's login and account-information calls, and "
                          "three durable writes"}
    # The agent and its baselines took turns: one load for both.
    for key in ("name", "login"):
        value = statistics.median(figures[key])
        baseline = statistics.median(figures["baseline " + key])
        ratio = value / baseline
        verdict = "met" if ratio <= goals[key] else "MISSED"
        print(figure_line(labels[key], f"{value * 1000:.1f} ms",
                          f"{baseline * 1000:.1f} ms ({baselines[key]})", f"{ratio:.2f} time",
                          f"<= {goals[key]:g} {verdict}", load))


def durable_writes(folder):
    """What the login writes durably, by the least means: the identity, the client record and the
    preferences, each a small file written and synced, and the folder synced."""
    os.makedirs(folder, exist_ok=True)
    for name, size in (("identity", 4096), ("client", 512), ("preferences", 512)):
        fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.write(fd, b"x" * size)
            os.fsync(fd)
        finally:
            os.close(fd)
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def client_identity(curl, settings):
    """A client certificate and key (PEM) from one login by curl, made before any start, and the
    client's id: the account-information exchange of the baseline offers it as the agent offers
    its own, to the host name that carries the id."""
    reply = json.loads(subprocess.run(curl[:3] + curl[5:], capture_output=True, text=True,
                                      check=True).stdout)
    container = os.path.join(sandbox, "baseline.p12")
    with open(container, "wb") as f:
        f.write(base64.b64decode(reply["result"]["pkcs12"]))
    pem = os.path.join(sandbox, "baseline.pem")
    subprocess.run(["openssl", "pkcs12", "-in", container, "-passin", "pass:baseline", "-nodes",
                    "-out", pem], check=True, capture_output=True)
    return pem, reply["result"]["clientId"]


def measure(env, settings, monitor, caller):
    urls = settings["urls"]
    sms = urls["SMSServerURL"]
    host = urllib.parse.urlsplit(sms).hostname
    query = urllib.parse.urlencode({"userEmail": EMAIL, "userPass": PASSWORD,
                                    "clientName": "baseline", "certPass": "baseline"})
    curl = ["curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", settings["ca"],
            "--connect-to", f"{host}::{settings['connectTo'][host]}",
            f"{sms}/sms/v1/json/user.php?mode=cert&{query}"]
    # The login's second exchange: the account information, asked with the client certificate
    # on a connection of its own, as the agent asks it.
    tsms_host = urllib.parse.urlsplit(urls["TSMSServerURL"]).hostname
    identity, client_id = client_identity(curl, settings)
    envelope = ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV='
                '"http://schemas.xmlsoap.org/soap/envelope/" xmlns:ns1="http://'
                f'{urllib.parse.urlsplit(sms).netloc}/sms/v1_1"><SOAP-ENV:Body>'
                '<ns1:getAccountInfo><ns1:foo></ns1:foo></ns1:getAccountInfo>'
                '</SOAP-ENV:Body></SOAP-ENV:Envelope>')
    account_info = ["curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", settings["ca"],
                    "--connect-to",
                    f"{client_id}.{tsms_host}::{settings['connectTo'][tsms_host]}",
                    "--cert", identity, "-X", "POST",
                    "-H", "Content-Type: text/xml; charset=utf-8",
                    "-H", f"Soapaction: {urls['TSMSServerURL']}/sms/v1_1/getAccountInfo",
                    "--data-binary", envelope,
                    f"https://{client_id}.{tsms_host}/sms/v1/soap/external-v1_1.php"]
    preferences = dict((k, v) for k, v in urls.items() if k != "pages")
    preferences["ServiceCAFile"] = settings["ca"]
    preferences["ServiceConnectTo"] = settings["connectTo"]

    figures = {"name": [], "login": [], "baseline name": [], "baseline login": []}
    for run in range(runs):
        # The baseline: a name, then the login's one request.
        name = f"org.stovari.StartupBaseline.run{run}"
        start = time.monotonic()
        owner = subprocess.Popen([owner_program, name], env=env)
        _, _, named = monitor.next(lambda e: e[0] == "owner" and e[1] == name)
        subprocess.run(curl, env=env, check=True)
        # The account information and the durable writes, side by side as the agent has them.
        second = subprocess.Popen(account_info, env=env)
        durable_writes(os.path.join(sandbox, "baseline", str(run)))
        if second.wait() != 0:
            raise Failure("the baseline's account-information request failed")
        figures["baseline name"].append(named - start)
        figures["baseline login"].append(time.monotonic() - start)
        stop(owner)

        # The agent, in a fresh home: its name, then a login called as soon as it is there.
        home = os.path.join(sandbox, "home", str(run))
        config = os.path.join(home, ".config", "Stovari")
        os.makedirs(config, mode=0o700)
        with open(os.path.join(config, "com.stovari.StovariAgent.plist"), "wb") as f:
            plistlib.dump(preferences, f)
        start = time.monotonic()
        agent = subprocess.Popen([os.path.join(programs, "StovariAgent")],
                                 env=dict(env, HOME=home), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            _, agent_name, named = monitor.next(
                lambda e: e[0] == "owner" and e[1].startswith(PREFIX))
            caller.call("login", agent_name, EMAIL, PASSWORD)
            while True:
                _, member, moment = monitor.next(
                    lambda e: e[0] == "signal" and e[1] in (STATUS_CHANGED, LOGIN_ERROR))
                if member == LOGIN_ERROR:
                    raise Failure("the agent's login failed")
                if caller.call("status", agent_name) == "2":
                    break
            figures["name"].append(named - start)
            figures["login"].append(moment - start)
        finally:
            stop(agent)
    return figures


try:
    main()
except (Failure, subprocess.CalledProcessError, OSError, KeyError) as error:
    print(f"startup: {error}", file=sys.stderr)
    sys.exit(1)
PY
