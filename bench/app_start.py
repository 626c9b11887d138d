#!/usr/bin/env python3
"""Starts the desktop app on a fresh temporary user a few times (inside a
session bus and an X server the caller provides) and prints, per run, the
time from spawn to the window being shown by the painted page, and the idle
RSS of the app with every process below it (the web-view processes)."""
import json, os, shutil, signal, socket, subprocess, sys, tempfile, time

def hook_request(path, message, timeout):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(path)
        sock.sendall((json.dumps(message) + "\n").encode())
        data = b""
        while b"\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return json.loads(data.split(b"\n", 1)[0]) if data else None
    finally:
        sock.close()

def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out

def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def wait_shown(app, hook):
    """Waits (30 s at most) until the app's hook reports its window shown."""
    deadline = time.monotonic() + 30
    answer = None
    while time.monotonic() < deadline and app.poll() is None:
        if os.path.exists(hook):
            try:
                answer = hook_request(hook, {"op": "wait", "event": "shown", "timeout_ms": 20000}, 25)
                break
            except OSError:
                pass
        time.sleep(0.002)
    if not answer or not answer.get("ok"):
        raise SystemExit("app did not show its window: %r" % (answer,))


def one_run(program, idle_seconds, parent):
    root = tempfile.mkdtemp(prefix="corvane-bench-app-", dir=parent)
    app = None
    try:
        home, run, host, pd = (os.path.join(root, d) for d in ("home", "run", "host", "pd"))
        for d in (home, run, host, os.path.join(pd, "Corvane", "control")):
            os.makedirs(d)
        os.chmod(run, 0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, CORVANE_HOST_ROOT=host, ProgramData=pd)
        for name in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "CORVANE_LOG"):
            env.pop(name, None)
        hook = os.path.join(home, "corvane-test-hook.sock")
        out = open(os.path.join(root, "app.out"), "wb")
        err = open(os.path.join(root, "app.err"), "wb")
        t0 = time.monotonic()
        app = subprocess.Popen([program], cwd=home, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        wait_shown(app, hook)
        t_shown = time.monotonic()
        time.sleep(idle_seconds)
        pids = descendants(app.pid)
        rss = sum(rss_kb(p) for p in pids)
        pss = sum(pss_kb(p) for p in pids)
        return (t_shown - t0) * 1000.0, rss / 1024.0, pss / 1024.0, len(pids)
    finally:
        if app is not None:
            pids = descendants(app.pid)
            if app.poll() is None:
                app.terminate()
                try:
                    app.wait(10)
                except subprocess.TimeoutExpired:
                    app.kill()
                    app.wait()
            for pid in pids[1:]:  # web-view processes left behind, if any
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            for pid in pids[1:]:  # bounded wait for them to be gone
                for _ in range(100):
                    if not os.path.exists("/proc/%d" % pid):
                        break
                    time.sleep(0.02)
        shutil.rmtree(root, ignore_errors=True)

def main():
    program, runs, idle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    parent = sys.argv[4] if len(sys.argv) > 4 else None
    # A stop request still ends the app and removes its folders.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    for _ in range(runs):
        ms, rss, pss, n = one_run(program, idle, parent)
        print("%.0f %.1f %.1f %d" % (ms, rss, pss, n), flush=True)

if __name__ == "__main__":
    main()
