#!/usr/bin/env python3
"""A long kill-switch list beside a short one, for bench/run.

  kill_switch_list.py BUILD_DIR WORK COUNT

Run as root inside a network namespace of its own (the filters act on its
traffic only). With COUNT distinct bypass addresses, prints one line:
"enable_ms ping_ms enable_rss_mb transition_ms again_ms tool_rss_mb
rearm_ms rearm_rss_mb": EnableKillSwitch over the pipe with no tunnel (the
request stored), a Ping right after it, the service's peak memory; the
transition set of a connect and the same again over it, timed by
bench-tools/kill_switch_apply, and its peak memory; a service start on the
saved state it left, spawn to the first Ping answered, and that service's
peak memory.
"""
import json, os, signal, socket, struct, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_figures import Pipe  # noqa: E402

START_LIMIT_S = 60.0
STOP_LIMIT_S = 30.0


def addresses(count):
    if count <= 250:
        return ["203.0.113.%d" % (i + 1) for i in range(count)]
    base = 0x64400000  # 100.64.0.0, as kill_switch_apply counts them
    return ["%d.%d.%d.%d" % ((a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255)
            for a in (base + i + 1 for i in range(count))]


def peak_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Service:
    def __init__(self, build, work, env):
        self.pipe = os.path.join(work, "host", "pipe", "corvane")
        self.token_file = os.path.join(work, "pd", "Corvane", "ipc_token")
        self.err = open(os.path.join(work, "err.%d" % time.monotonic_ns()), "w")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([os.path.join(build, "bin", "corvane-service"), "--console"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)

    def first_ping_ms(self):
        """Spawn to the first Ping answered, polled without pause."""
        deadline = time.monotonic() + START_LIMIT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("the service ended")
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(START_LIMIT_S)
                s.connect(self.pipe)
                if s.recv(1) == b"\x01":
                    payload = b'{"version":1,"command":{"type":"Ping"}}'
                    s.sendall(struct.pack("<I", len(payload)) + payload)
                    if len(s.recv(4)) == 4:
                        s.close()
                        return (time.perf_counter() - self.started) * 1000
                s.close()
            except OSError:
                pass
            time.sleep(0.002)
        raise SystemExit("the service did not answer in time")

    def token(self):
        with open(self.token_file) as f:
            return f.read().strip()

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def main():
    build, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for d in ("host", "pd"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    env = dict(os.environ, CORVANE_HOST_ROOT=os.path.join(work, "host"), ProgramData=os.path.join(work, "pd"))

    service = Service(build, work, env)
    service.first_ping_ms()
    pipe = Pipe(service.pipe, service.token())
    answer, enable_ms = pipe.request({"type": "EnableKillSwitch", "server_ip": "", "server_port": 0,
                                      "tunnel_interface": "", "bypass_ips": addresses(count),
                                      "allow_split_tunnel": False})
    if answer != {"success": True}:
        raise SystemExit("EnableKillSwitch: %s" % answer)
    _, ping_ms = pipe.request({"type": "Ping"})
    pipe.close()
    enable_rss = peak_mb(service.proc.pid)
    service.stop()

    state = os.path.join(work, "pd", "Corvane", "kill_switch.json")
    tool = subprocess.run([os.path.join(build, "bin", "bench-tools", "kill_switch_apply"), "1", str(count), state],
                          env=env, check=True, capture_output=True, text=True).stdout.split("\n")
    fresh, again = tool[0].split()[:2]
    tool_rss = float(tool[1])

    service = Service(build, work, env)
    rearm_ms = service.first_ping_ms()
    rearm_rss = peak_mb(service.proc.pid)
    service.stop()
    print("%.1f %.2f %.1f %s %s %.1f %.1f %.1f" % (enable_ms, ping_ms, enable_rss, fresh, again, tool_rss, rearm_ms,
                                                 rearm_rss))


if __name__ == "__main__":
    main()
