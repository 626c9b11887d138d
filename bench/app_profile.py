#!/usr/bin/env python3
"""Where one start of the desktop app spends its time and memory. Run like
app_start.py, inside a session bus and an X server the caller provides:

    app_profile.py PROGRAM RUNS IDLE_SECONDS [PARENT_DIR]

Per run it prints, in ms from spawning the program, when each process below
it started (from /proc, in clock ticks after the program's own start), the window's events as the test hook
timed them, the page's navigation, resource and paint times (the page's own
clock, placed on the same time line through performance.timeOrigin), then,
after IDLE_SECONDS, RSS and PSS of each process split by kind of mapping.
Needs a test build (the hook)."""
import json, os, re, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_start import descendants, hook_request, wait_shown  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def start_ticks(pid):
    """The process's start in clock ticks since boot."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def name_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def kind_of(path):
    if not path:
        return "anonymous"
    if path == "[heap]":
        return "heap (brk)"
    if path.startswith("[stack"):
        return "stacks"
    if path.startswith("["):
        return "kernel"
    if path.startswith("/memfd:") or path.startswith("memfd:"):
        return "memfd (shared buffers)"
    if path.startswith("/dev/"):
        return "device"
    if "libwebkit2gtk" in path or "libjavascriptcoregtk" in path:
        return "WebKit/JSC libraries"
    if "dri" in path and path.endswith(".so") or "libLLVM" in path or "libgallium" in path:
        return "Mesa/LLVM libraries"
    if ".so" in path:
        return "other libraries"
    if "/fonts/" in path or path.endswith((".ttf", ".otf", ".pcf.gz")):
        return "fonts"
    if "/corvane" in path or path.endswith("/corvane"):
        return "program"
    return "other files"


def smaps(pid):
    """(kind, path) -> [rss_kb, pss_kb, private_kb]."""
    out = {}
    key = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    parts = line.split(None, 5)
                    path = parts[5].strip() if len(parts) > 5 else ""
                    path = re.sub(r" \(deleted\)$", "", path)
                    key = (kind_of(path), path)
                    out.setdefault(key, [0, 0, 0])
                elif key and line.startswith("Rss:"):
                    out[key][0] += int(line.split()[1])
                elif key and line.startswith("Pss:"):
                    out[key][1] += int(line.split()[1])
                elif key and line.startswith("Private_"):
                    out[key][2] += int(line.split()[1])
    except OSError:
        pass
    return out


def page_times(hook):
    script = r"""
        const nav = performance.getEntriesByType('navigation')[0];
        const pick = (e, keys) => Object.fromEntries(keys.map((k) => [k, e[k]]));
        return {
            origin: performance.timeOrigin,
            now: performance.now(),
            nav: nav ? pick(nav, ['fetchStart', 'responseStart', 'responseEnd', 'domInteractive',
                                  'domContentLoadedEventEnd', 'loadEventEnd']) : null,
            resources: performance.getEntriesByType('resource').map((e) =>
                ({ name: e.name.replace(/^.*\//, ''), start: e.startTime, end: e.responseEnd, size: e.decodedBodySize })),
            paint: performance.getEntriesByType('paint').map((e) => ({ name: e.name, at: e.startTime })),
            marks: performance.getEntriesByType('mark').map((e) => ({ name: e.name, at: e.startTime })),
            fonts: [...document.fonts].filter((f) => f.status === 'loaded').length,
        };
    """
    answer = hook_request(hook, {"op": "eval", "script": script}, 10)
    return answer.get("value") if answer and answer.get("ok") else None


def one_run(program, idle, parent):
    root = tempfile.mkdtemp(prefix="corvane-profile-", dir=parent)
    home, run, host, pd = (os.path.join(root, d) for d in ("home", "run", "host", "pd"))
    for d in (home, run, host, os.path.join(pd, "Corvane", "control")):
        os.makedirs(d)
    os.chmod(run, 0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, CORVANE_HOST_ROOT=host, ProgramData=pd)
    for name in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "CORVANE_LOG"):
        env.pop(name, None)
    hook = os.path.join(home, "corvane-test-hook.sock")
    t0 = time.time()
    app = subprocess.Popen([program], cwd=home, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "app.err"), "wb"))
    try:
        wait_shown(app, hook)
        t_shown = time.time()
        ms = lambda epoch: round((epoch - t0) * 1000.0)
        lines = ["spawn -> shown (client side): %d ms" % ms(t_shown)]
        app_ticks = start_ticks(app.pid)
        for pid in descendants(app.pid)[1:]:
            lines.append("  process %-22s started at %5d ms" % (name_of(pid), (start_ticks(pid) - app_ticks) * 1000 // TICKS))
        timeline = hook_request(hook, {"op": "timeline"}, 5)
        for event, at_us in (timeline or {}).get("value", []):
            lines.append("  window event %-30s at %5d ms" % (event, ms(at_us / 1e6)))
        page = page_times(hook)
        if page:
            origin = page["origin"] / 1000.0
            at = lambda rel: ms(origin + rel / 1000.0)
            lines.append("  page time origin (navigation start)      at %5d ms" % ms(origin))
            for key, value in (page["nav"] or {}).items():
                lines.append("  page %-36s at %5d ms" % (key, at(value)))
            for r in page["resources"]:
                lines.append("  resource %-32s %5d -> %5d ms  %7d bytes" % (r["name"][:32], at(r["start"]), at(r["end"]), r["size"]))
            for p in page["paint"] + page["marks"]:
                lines.append("  page %-36s at %5d ms" % (p["name"], at(p["at"])))
            lines.append("  fonts loaded: %d" % page["fonts"])
        time.sleep(idle)
        for pid in descendants(app.pid):
            maps = smaps(pid)
            kinds = {}
            for (kind, _), values in maps.items():
                k = kinds.setdefault(kind, [0, 0, 0])
                for i in range(3):
                    k[i] += values[i]
            total = [sum(v[i] for v in kinds.values()) / 1024 for i in range(3)]
            lines.append("  memory %s (pid %d): RSS %.1f MB, PSS %.1f MB, private %.1f MB" % ((name_of(pid), pid) + tuple(total)))
            for kind, (rss, pss, private) in sorted(kinds.items(), key=lambda kv: -kv[1][0]):
                if rss >= 512:
                    lines.append("    %-28s RSS %7.1f  PSS %7.1f  private %7.1f MB" % (kind, rss / 1024, pss / 1024, private / 1024))
            for (kind, path), (rss, pss, private) in sorted(maps.items(), key=lambda kv: -kv[1][0])[:8]:
                lines.append("      %-60s RSS %6.1f MB" % ((path or "[anon]")[-60:], rss / 1024))
        return "\n".join(lines)
    finally:
        pids = descendants(app.pid)
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        for pid in pids[1:]:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        subprocess.run(["rm", "-rf", root])


def main():
    program, runs, idle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    parent = sys.argv[4] if len(sys.argv) > 4 else None
    for i in range(runs):
        print("run %d" % (i + 1))
        print(one_run(program, idle, parent), flush=True)


if __name__ == "__main__":
    main()
