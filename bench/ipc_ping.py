#!/usr/bin/env python3
"""Ping round trips on one pipe connection; prints p50 and p99 in microseconds.

  ipc_ping.py SOCKET COUNT       against the service's pipe
  ipc_ping.py --floor COUNT      against a forked echo of the same framing:
                                 the cost of this client and the socket alone
"""
import json, os, socket, struct, sys, tempfile, time

def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise SystemExit("connection closed")
        buf += chunk
    return buf

def echo_server(listener):
    conn, _ = listener.accept()
    conn.sendall(b"\x01")
    answer = b'{"success":true}'
    reply = struct.pack("<I", len(answer)) + answer
    try:
        while True:
            (n,) = struct.unpack("<I", recv_exact(conn, 4))
            recv_exact(conn, n)
            conn.sendall(reply)
    except SystemExit:
        pass

def measure(path, count):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(2.0)
    sock.connect(path)
    if recv_exact(sock, 1) != b"\x01":
        raise SystemExit("no ready byte")
    payload = json.dumps({"version": 1, "command": {"type": "Ping"}}, separators=(",", ":")).encode()
    frame = struct.pack("<I", len(payload)) + payload
    samples = []
    for i in range(count + 50):
        t0 = time.perf_counter_ns()
        sock.sendall(frame)
        (n,) = struct.unpack("<I", recv_exact(sock, 4))
        answer = recv_exact(sock, n)
        t1 = time.perf_counter_ns()
        if i == 0 and json.loads(answer) != {"success": True}:
            raise SystemExit("unexpected answer: %r" % answer)
        if i >= 50:  # warm-up excluded
            samples.append((t1 - t0) / 1000.0)
    sock.close()
    samples.sort()
    p = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
    print("%.1f %.1f" % (p(0.50), p(0.99)))

def main():
    if sys.argv[1] != "--floor":
        return measure(sys.argv[1], int(sys.argv[2]))
    folder = tempfile.mkdtemp(prefix="corvane-bench-echo-")
    path = os.path.join(folder, "echo")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    child = os.fork()
    if child == 0:
        try:
            echo_server(listener)
        finally:
            os._exit(0)
    listener.close()
    try:
        measure(path, int(sys.argv[2]))
    finally:
        os.waitpid(child, 0)
        os.unlink(path)
        os.rmdir(folder)

if __name__ == "__main__":
    main()
