#!/usr/bin/env python3
"""Timed tunnel commands for bench/run; one line of milliseconds per run.

  tunnel_figures.py connect SOCKET TOKEN_FILE CONFIG_FILE RUNS [ENGINE_COMMAND...]
      ConnectWireGuard then Disconnect, each on its own connection, RUNS
      times (spaced out to respect the one-connect-per-5-s rule); prints
      "connect_ms disconnect_ms" per run. With an engine command (one that
      prints an engine line, below), it runs before each connect and its
      line follows, so both figures of a run see the same machine load.
  tunnel_figures.py killswitch SOCKET TOKEN_FILE CONFIG_FILE ROUNDS BYPASS
      one connect, then ROUNDS rounds of EnableKillSwitch (BYPASS bypass
      addresses) on a tunnel that is up, the same again while it is on (the
      set replaced), and DisableKillSwitch; prints "enable_ms replace_ms
      disable_ms" per round, then "idle_ms" for an enable with no tunnel
      (which only stores the request).
  tunnel_figures.py engine WIREGUARD_TOOL WG CONF RUNS
      the engine's own readiness, without the service: the tunnel service
      installed from CONF, then `wg show` polled without pause until a
      handshake; prints "ready_ms install_ms" per run, the tunnel removed
      after each.

Connect and engine runs must happen in a network namespace with a peer,
which bench/run sets up.
"""
import json, os, socket, struct, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipc_ping import recv_exact  # noqa: E402

ANSWER_LIMIT_S = 90.0
LISTEN_LIMIT_S = 5.0
CONNECT_WINDOW_S = 5.0
RATE_RETRIES = 10
READY_LIMIT_S = 30.0


class Pipe:
    def __init__(self, path, token):
        self.token = token
        # The service listens again only once the previous client is done.
        deadline = time.monotonic() + LISTEN_LIMIT_S
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(ANSWER_LIMIT_S)
            try:
                self.sock.connect(path)
                break
            except (ConnectionRefusedError, FileNotFoundError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.005)
        if recv_exact(self.sock, 1) != b"\x01":
            raise SystemExit("no ready byte")

    def request(self, command):
        """The answer and its round trip in milliseconds."""
        payload = json.dumps({"version": 1, "token": self.token, "command": command},
                             separators=(",", ":")).encode()
        frame = struct.pack("<I", len(payload)) + payload
        t0 = time.perf_counter_ns()
        self.sock.sendall(frame)
        (n,) = struct.unpack("<I", recv_exact(self.sock, 4))
        answer = recv_exact(self.sock, n)
        t1 = time.perf_counter_ns()
        return json.loads(answer), (t1 - t0) / 1e6

    def close(self):
        self.sock.close()


def one_request(path, token, command):
    pipe = Pipe(path, token)
    try:
        return pipe.request(command)
    finally:
        pipe.close()


def expect_state(answer, state, what):
    if not answer.get("success") or answer.get("status", {}).get("state") != state:
        raise SystemExit("%s: unexpected answer %r" % (what, answer))


class Connector:
    """Connects, waiting out the connect window between attempts."""

    def __init__(self, path, token, config):
        self.path, self.token = path, token
        self.command = {"type": "ConnectWireGuard", "config": config}
        self.last = None

    def connect(self):
        for _ in range(RATE_RETRIES):
            if self.last is not None:
                left = self.last + CONNECT_WINDOW_S + 0.2 - time.monotonic()
                if left > 0:
                    time.sleep(left)
            self.last = time.monotonic()
            answer, ms = one_request(self.path, self.token, self.command)
            if not answer.get("success") and answer.get("error", "").startswith("Rate limited"):
                time.sleep(1.0)
                continue
            expect_state(answer, "connected", "ConnectWireGuard")
            return ms
        raise SystemExit("ConnectWireGuard stayed rate limited")

    def disconnect(self):
        answer, ms = one_request(self.path, self.token, {"type": "Disconnect"})
        expect_state(answer, "disconnected", "Disconnect")
        return ms


def connect_runs(path, token, config, runs, engine_command):
    connector = Connector(path, token, config)
    for _ in range(runs):
        engine = ""
        if engine_command:
            run = subprocess.run(engine_command, capture_output=True, text=True)
            if run.returncode != 0:
                raise SystemExit("engine run failed: " + run.stderr.strip())
            engine = " " + run.stdout.strip()
        up = connector.connect()
        down = connector.disconnect()
        print("%.1f %.1f%s" % (up, down, engine), flush=True)


def kill_switch_command(count):
    bypass = ["203.0.113.%d" % (i + 1) for i in range(count)]
    return {"type": "EnableKillSwitch", "server_ip": "", "server_port": 0, "tunnel_interface": "corvane0",
            "bypass_ips": bypass, "allow_split_tunnel": False}


def plain(answer, what):
    if answer != {"success": True}:
        raise SystemExit("%s: unexpected answer %r" % (what, answer))


def kill_switch_rounds(path, token, config, rounds, count):
    enable = kill_switch_command(count)
    connector = Connector(path, token, config)
    connector.connect()
    pipe = Pipe(path, token)
    try:
        for _ in range(rounds):
            answer, on_ms = pipe.request(enable)
            plain(answer, "EnableKillSwitch")
            answer, again_ms = pipe.request(enable)
            plain(answer, "EnableKillSwitch again")
            answer, off_ms = pipe.request({"type": "DisableKillSwitch"})
            plain(answer, "DisableKillSwitch")
            print("%.2f %.2f %.2f" % (on_ms, again_ms, off_ms), flush=True)
    finally:
        pipe.close()
    connector.disconnect()
    answer, idle_ms = one_request(path, token, enable)
    plain(answer, "EnableKillSwitch without a tunnel")
    answer, _ = one_request(path, token, {"type": "DisableKillSwitch"})
    plain(answer, "DisableKillSwitch without a tunnel")
    print("%.2f" % idle_ms, flush=True)


def handshake_done(wg):
    run = subprocess.run([wg, "show", "corvane0", "latest-handshakes"], capture_output=True, text=True)
    if run.returncode != 0:
        return False
    return any(len(f) >= 2 and f[1] != "0" for f in (line.split() for line in run.stdout.splitlines()))


def engine_runs(tool, wg, conf, runs):
    for _ in range(runs):
        t0 = time.perf_counter_ns()
        install = subprocess.run([tool, "/installtunnelservice", conf], capture_output=True, text=True)
        t1 = time.perf_counter_ns()
        try:
            if install.returncode != 0:
                raise SystemExit("install failed: " + install.stderr.strip())
            deadline = time.monotonic() + READY_LIMIT_S
            while not handshake_done(wg):
                if time.monotonic() > deadline:
                    raise SystemExit("no handshake within %d s" % READY_LIMIT_S)
            t2 = time.perf_counter_ns()
        finally:
            subprocess.run([tool, "/uninstalltunnelservice", "corvane0"], capture_output=True)
        print("%.1f %.1f" % ((t2 - t0) / 1e6, (t1 - t0) / 1e6), flush=True)


def main():
    args = sys.argv[1:]
    mode = args[0] if args else ""
    if mode in ("connect", "killswitch"):
        path = args[1]
        with open(args[2]) as f:
            token = f.read().strip()
        with open(args[3]) as f:
            config = f.read()
        if mode == "connect":
            return connect_runs(path, token, config, int(args[4]), args[5:])
        return kill_switch_rounds(path, token, config, int(args[4]), int(args[5]))
    if mode == "engine":
        return engine_runs(args[1], args[2], args[3], int(args[4]))
    raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
