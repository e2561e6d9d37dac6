#!/usr/bin/env python3
"""The real tarvel-gateway against hostile HTTP clients, on loopback only, one group per run:

    attack_test.py CASE GATEWAY SIM TARVEL WORKDIR

requests  malformed and oversized requests: the right 4xx each, the gateway's peak memory
          grows by less than 10 MB; requests sent too slowly end with 408
forgery   a forged log line, a DNS-rebinding PUT, a foreign Origin, %2F in a path and a NUL
          after the token are refused; [gateway] hosts names the gateway
pipeline  requests sent together on one connection are all answered, in order
limits    connections per client address and in all: the oldest waiting one makes room, and
          when none waits the newcomer is answered 503 at once
slow      with 2,000 slow clients (a header byte now and then) a normal client is answered
          within a second, and the slow ones are cut off
idle      3,000 idle connections (opened again when closed) cost under 5 % of a core
stop      SIGTERM with idle keep-alive clients, an event stream and a silent converter
          mid-exchange: a clean exit within a second or two, every request answered

Each case has loopback addresses of its own (127.0.5.x for the gateways, 127.5.x.x for the
attackers' source addresses). Exit 0 passed, 1 failed."""
import json
import os
import re
import resource
import select
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwlib import (Env, Events, Fail, check, gateway_config, get_json, metric,  # noqa: E402
                   request, run_case)

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def raise_open_files():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def parse_responses(data):
    """Every whole response in `data`: [(status, headers, body)]."""
    out = []
    while True:
        i = data.find(b"\r\n\r\n")
        if i < 0:
            return out
        lines = data[:i].decode("latin1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in
                   (line.partition(":") for line in lines[1:])}
        n = int(headers.get("content-length", "0"))
        if len(data) < i + 4 + n:
            return out
        out.append((int(lines[0].split()[1]), headers, data[i + 4:i + 4 + n]))
        data = data[i + 4 + n:]


def exchange(host, port, parts, timeout=20, source=None, answers=1):
    """Sends the byte strings of `parts` (a list or a generator) while the gateway reads them,
    and stops sending once it has answered or closed. Returns (responses, seconds, closed)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.settimeout(10)
    s.connect((host, port))
    s.setblocking(False)
    t0 = time.monotonic()
    got, pending, sending, closed = b"", b"", True, False
    parts = iter(parts)
    try:
        while time.monotonic() - t0 < timeout:
            if sending and not pending:
                pending = next(parts, None)
                if pending is None:
                    sending, pending = False, b""
            r, w, _ = select.select([s], [s] if sending and pending else [], [], 0.5)
            if r:
                try:
                    d = s.recv(65536)
                except OSError:
                    d = b""
                if not d:
                    closed = True
                    break
                got += d
                sending = False  # answered: what is left of the request is not sent
                if len(parse_responses(got)) >= answers:
                    break
            if w:
                try:
                    pending = pending[s.send(pending):]
                except (BrokenPipeError, ConnectionResetError):
                    sending = False
    finally:
        s.close()
    return parse_responses(got), time.monotonic() - t0, closed


def chunks(total, piece=65536):
    for _ in range(total // piece):
        yield b"%x\r\n" % piece + b"x" * piece + b"\r\n"
    yield b"0\r\n\r\n"


def repeat(block, times):
    for _ in range(times):
        yield block


def slowly(parts, pause):
    for p in parts:
        yield p
        time.sleep(pause)


def yard(env, ip, converters=(), extra=""):
    sim = env.start_sim("sim", "--ip", ip, "--a", "5817:weight=1000,dec=0", "--io", "--verbose")
    gw = env.start_gateway("gw", gateway_config("y", ip + ":18080", [("truck", "5817", ip + ":A")],
                                                [("io", ip)] + list(converters), extra=extra))
    return sim, gw


# ---- requests ------------------------------------------------------------------------------

MB = 1024 * 1024
PUT = b"PUT /api/converters/io/outputs/1 HTTP/1.1\r\nHost: %s\r\n"


@case
def requests(env):
    ip = "127.0.5.1"
    sim, gw = yard(env, ip, extra='token = "s3cret-token-of-the-yard"')
    put = PUT % (ip + ":18080").encode()
    auth = b"Authorization: Bearer s3cret-token-of-the-yard\r\n"
    cases = [
        ("a chunked body of 200 MB, no token", lambda: concat(
            [put + b"Transfer-Encoding: chunked\r\n\r\n"], chunks(200 * MB)), 413),
        ("a chunked body of 10 MB with the token", lambda: concat(
            [put + auth + b"Transfer-Encoding: chunked\r\n\r\n"], chunks(10 * MB)), 413),
        ("a body of 10 MB by its length", lambda: concat(
            [put + auth + b"Content-Length: %d\r\n\r\n" % (10 * MB)],
            repeat(b"x" * 65536, 160)), 413),
        ("one header line of 200 MB", lambda: concat(
            [b"GET /api/scales HTTP/1.1\r\nHost: x\r\nX-Long: "], repeat(b"a" * 65536, 3200)),
         431),
        ("a header line of 9 KiB", lambda: [b"GET /api/scales HTTP/1.1\r\nX: " + b"a" * 9216 +
                                            b"\r\n\r\n"], 431),
        ("4,000,000 small headers", lambda: concat(
            [b"GET /api/scales HTTP/1.1\r\nHost: x\r\n"],
            (b"".join(b"X-%d: y\r\n" % (i * 1000 + k) for k in range(1000))
             for i in range(4000))), 431),
        ("a request line of 10 KiB", lambda: [b"GET /" + b"a" * 10240 + b" HTTP/1.1\r\n\r\n"],
         414),
        ("a request line of 100 MB", lambda: concat([b"GET /"], repeat(b"a" * 65536, 1600)),
         414),
        ("not HTTP", lambda: [b"HELLO\r\n\r\n"], 400),
        ("binary noise", lambda: [b"\x00\xff" * 3000], 400),
        ("an unknown version", lambda: [b"GET /healthz HTTP/2.0\r\n\r\n"], 400),
        ("a control byte in a header", lambda: [
            b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n"], 400),
        ("a broken chunk size", lambda: [put + auth + b"Transfer-Encoding: chunked\r\n\r\n"
                                         b"zz\r\nab\r\n0\r\n\r\n"], 400),
    ]
    # Well formed as HTTP, refused by the router: the connection may serve on.
    routed = [
        ("an escape that decodes to a control byte", lambda: [
            b"GET /api/scales/tr%00uck HTTP/1.1\r\nHost: x\r\n\r\n"], 400),
        ("a target that is no path", lambda: [b"GET * HTTP/1.1\r\nHost: x\r\n\r\n"], 400),
    ]
    get_json(gw, "/healthz")
    before = peak_rss_kb(gw.p.pid)
    for what, parts, want in cases + routed:
        got, took, _ = exchange(gw.host, gw.port, parts())
        check(got, "%s: no answer within %.1f s" % (what, took))
        st, hd, body = got[0]
        check(st == want, "%s: %d, expected %d: %r" % (what, st, want, body[:200]))
        check(hd.get("content-type") == "application/json" and "error" in json.loads(body),
              "%s: no JSON error: %r" % (what, body[:200]))
        check(hd.get("connection") == "close" or (what, parts, want) in routed,
              "%s: the connection stays open" % what)
        check(took < 5, "%s: answered after %.1f s" % (what, took))
    grew = peak_rss_kb(gw.p.pid) - before
    print("peak RSS grew by %d kB over %d requests" % (grew, len(cases)))
    check(grew < 10 * 1024, "the peak RSS grew by %d kB" % grew)
    check("OB11" not in sim.err(), "an output was switched")

    # Sent too slowly: a head at a byte a second, a body at a byte every 2 s, nothing at all.
    results = {}

    def slow(key, parts):
        results[key] = exchange(gw.host, gw.port, parts, timeout=15)

    body_put = put + auth + b"Transfer-Encoding: chunked\r\n\r\n"
    threads = [threading.Thread(target=slow, args=a) for a in (
        ("head", slowly([bytes([c]) for c in b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"], 1)),
        ("body", concat([body_put], slowly([b"1\r\nx\r\n"] * 20, 2))),
        ("nothing", iter(())))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for key in ("head", "body"):
        got, took, _ = results[key]
        check(got and got[0][0] == 408 and took < 9,
              "a %s sent slowly: %s after %.1f s" % (key, got[:1], took))
    got, took, closed = results["nothing"]
    check(not got and closed and took < 9, "an idle connection: closed %s after %.1f s" %
          (closed, took))
    check(get_json(gw, "/healthz")["status"] == "ok", "alive after it all")


def concat(*iterables):
    for it in iterables:
        yield from it


# ---- forgery -------------------------------------------------------------------------------

@case
def forgery(env):
    ip = "127.0.5.2"
    sim, gw = yard(env, ip, extra='hosts = ["yard-gw.example", "localhost"]')
    me = ip + ":18080"

    def put(path, body="on", headers=None):
        h = {"Host": me}
        h.update(headers or {})
        return request(gw.host, gw.port, "PUT", path, body=body, headers=h)

    # A path that, decoded, would write a line of its own into the log.
    forged = ("/api/converters/io%0A2026-12-07T00:00:00.000Z%20tarvel-gateway:%20io:%20output"
              "%203%20on%20(127.0.0.1):%20done/outputs/3")
    st, _, _ = put(forged)
    check(st in (400, 404), "the forged path: %d" % st)
    st, _, _ = put("/api/converters/nope/outputs/3", headers={"Host": "\u2028evil.example"
                                                               .encode().decode("latin1")})
    check(st == 403, "a Host beyond ASCII: %d" % st)
    st, _, _ = put("/api/converters/io/outputs/3" + "/x" * 3000)
    check(st == 404, "a long path: %d" % st)
    st, _, _ = put("/api/converters/io/outputs/3", headers={"Host": "x" * 6000})
    check(st == 403, "a long Host: %d" % st)
    log = gw.err()
    check(not re.search(r"^\S+ tarvel-gateway: io: output 3 on", log, re.M),
          "a forged line in the log:\n" + log)
    check("\\xE2\\x80\\xA8evil.example" in log, "the Host's bytes not escaped:\n" + log)
    check(max(len(line) for line in log.splitlines()) < 1200, "a log line is not capped")

    # DNS rebinding: a page of attacker.example whose name now points at this machine.
    for headers in ({"Host": "attacker.example:18080"},
                    {"Host": "attacker.example:18080", "Origin": "http://attacker.example:18080"},
                    {"Origin": "http://attacker.example"}, {"Host": ""}):
        st, _, body = put("/api/converters/io/outputs/2", headers=headers)
        check(st == 403 and "error" in json.loads(body), "%s: %d %s" % (headers, st, body))
    check("refused PUT /api/converters/io/outputs/2 from" in gw.err(), "refusals logged")
    # Names of the gateway: its address, its own origin, and the names of `hosts`.
    for headers in ({}, {"Host": "yard-gw.example:18080"}, {"Host": "LOCALHOST"},
                    {"Origin": "http://" + me}):
        st, _, body = put("/api/converters/io/outputs/2", headers=headers)
        check(st == 200, "%s: %d %s" % (headers, st, body))
    st, _, _ = put("/api/converters/io/outputs/2", headers={"Host": "127.0.5.99:18080"})
    check(st == 403, "another address as Host: %d" % st)

    # An encoded slash is no separator.
    for method, path in (("PUT", "/api/converters/io%2Foutputs%2F4"),
                         ("PUT", "/api/converters/io/outputs%2F4"),
                         ("GET", "/api/scales%2Ftruck"), ("GET", "/api%2Fscales")):
        st, _, _ = request(gw.host, gw.port, method, path, body="on" if method == "PUT" else None,
                           headers={"Host": me})
        check(st in (400, 404), "%s %s: %d" % (method, path, st))
    time.sleep(0.3)
    check("OB13" not in sim.err() and "OB14" not in sim.err(),
          "an output was switched:\n" + sim.err())
    check("OB12" in sim.err(), "the allowed writes reached the converter")

    # The token, compared whole; a control byte in a header is refused before it is read.
    env.procs.remove(gw)
    gw.stop()
    tgw = env.start_gateway("gw2", gateway_config(
        "y", ip + ":18081", [], [("io", ip)], extra='token = "s3cret-token-of-the-yard"'))
    path = b"/api/converters/io/outputs/5"
    for token, want in ((b"s3cret-token-of-the-yard\x00anything", 400),
                        (b"s3cret-token-of-the-yard\x00", 400),
                        (b"s3cret-token-of-the-yardX", 403), (b"s3cret-token-of-the-yar", 403),
                        (b"s3cret-token-of-the-yard", 200)):
        raw = (b"PUT %s HTTP/1.1\r\nHost: %s:18081\r\nAuthorization: Bearer %s\r\n"
               b"Content-Length: 2\r\n\r\non" % (path, ip.encode(), token))
        got, _, _ = exchange(tgw.host, tgw.port, [raw])
        check(got and got[0][0] == want, "token %r: %s, expected %d" % (token, got[:1], want))


# ---- pipelining ----------------------------------------------------------------------------

@case
def pipeline(env):
    ip = "127.0.5.3"
    sim, gw = yard(env, ip)
    host = b"Host: " + (ip + ":18080").encode() + b"\r\n"

    def get(path, more=b""):
        return b"GET " + path + b" HTTP/1.1\r\n" + host + more + b"\r\n"

    put = b"PUT /api/converters/io/outputs/6 HTTP/1.1\r\n" + host + b"Content-Length: 2\r\n\r\non"
    together = get(b"/healthz") + put + get(b"/api/scales/truck") + get(b"/nothing")
    got, _, _ = exchange(gw.host, gw.port, [together], answers=4)
    check([r[0] for r in got] == [200, 200, 200, 404], "in one segment: %s" % got)
    check(json.loads(got[1][2]) == {"converter": "io", "result": 0} and
          json.loads(got[2][2])["scale"] == "truck", "in order: %s" % got)
    # In pieces that cut requests in two.
    got, _, _ = exchange(gw.host, gw.port, [together[:30], together[30:90], together[90:]],
                         answers=4)
    check([r[0] for r in got] == [200, 200, 200, 404], "in pieces: %s" % got)
    # After "Connection: close" the rest is not read: the connection closes after the answer.
    got, _, closed = exchange(gw.host, gw.port, [get(b"/healthz", b"Connection: close\r\n") +
                                                 get(b"/healthz")], answers=2)
    check(len(got) == 1 and closed and got[0][1].get("connection") == "close",
          "after Connection: close: %s" % got)
    # 150 at once: 100 answered, the last of them says it closes.
    got, _, closed = exchange(gw.host, gw.port, [get(b"/healthz") * 150], answers=150)
    check(len(got) == 100 and closed and got[-1][1].get("connection") == "close" and
          all(r[0] == 200 for r in got), "150 at once: %d answers" % len(got))


# ---- connection limits ---------------------------------------------------------------------

def open_idle(host, port, sources, per_source):
    socks = []
    for src in sources:
        for _ in range(per_source):
            s = socket.socket()
            s.bind((src, 0))
            s.connect((host, port))
            socks.append(s)
    return socks


def still_open(socks, wait=0.0):
    """The sockets the gateway has not closed (those it closed are closed here too)."""
    alive = []
    if wait:
        time.sleep(wait)
    p = select.poll()
    for s in socks:
        p.register(s, select.POLLIN)
    ready = {fd for fd, _ in p.poll(0)}
    for s in socks:
        if s.fileno() in ready:
            try:
                data = s.recv(4096, socket.MSG_DONTWAIT)
            except OSError:
                data = b""
            if not data or data.startswith(b"HTTP/1.1 503"):
                s.close()
                continue
        alive.append(s)
    return alive


@case
def limits(env):
    raise_open_files()
    ip = "127.0.5.4"
    silent = ["127.0.5.%d" % i for i in range(10, 17)]  # converters that never answer
    listeners = []
    for a in silent:
        s = socket.socket()
        s.bind((a, 8880))
        s.listen(64)
        listeners.append(s)
    # One event stream at most: 65 connections per address, 4097 in all.
    sim, gw = yard(env, ip, [("mute%d" % i, a) for i, a in enumerate(silent)],
                   extra="sse_max_clients = 1")
    per_address, total = 65, 4097
    check(metric(gw, "tarvel_gateway_http_connections_max") == total, "connections_max")

    # One address opens 100: the oldest idle ones make room for the newer.
    socks = open_idle(gw.host, gw.port, ["127.5.4.1"], 100)
    alive, wait = still_open(socks), time.monotonic() + 3
    while len(alive) > per_address and time.monotonic() < wait:
        time.sleep(0.1)
        alive = still_open(alive)
    check(len(alive) == per_address, "%d open from one address" % len(alive))
    check(alive == socks[-per_address:], "the newest stay")
    check(metric(gw, "tarvel_gateway_http_connections_dropped_total") >= 35, "dropped counted")
    for s in alive:
        s.close()

    # In all: 4,200 from 70 addresses; the gateway holds 4,097 at most.
    socks = open_idle(gw.host, gw.port, ["127.5.4.%d" % i for i in range(10, 80)], 60)
    time.sleep(1)
    alive = still_open(socks, 0.5)
    n = metric(gw, "tarvel_gateway_http_connections")
    check(n <= total and len(alive) <= total, "open in all: %d (%d here)" % (n, len(alive)))
    check(len(alive) > total - 200, "only %d kept" % len(alive))
    for s in alive:
        s.close()

    # When every connection of an address is busy, the next one is answered 503 at once.
    src = "127.5.4.2"
    busy = []

    def hold(method, path):
        try:
            c = socket.socket()
            c.bind((src, 0))
            c.settimeout(30)
            c.connect((gw.host, gw.port))
            c.sendall(("%s %s HTTP/1.1\r\nHost: %s:18080\r\n\r\n" % (method, path, ip)).encode())
            busy.append(c)
        except OSError:
            pass

    hold("GET", "/api/scales/truck/events")
    for i in range(32):  # stable reads of a weight that never settles in time? truck is still:
        hold("GET", "/api/scales/truck?stable=true&count=100&timeout_ms=30000")
    for i in range(32):
        hold("GET", "/api/converters/mute%d/inputs" % (i % len(silent)))
    # Time for a loaded machine (sanitizers) to read every one of those requests: one still
    # unread would be closed to make room. The stable reads need 100 frames (5 s) to end.
    time.sleep(2.5)
    got, took, _ = exchange(gw.host, gw.port, [b"GET /healthz HTTP/1.1\r\n\r\n"], source=src)
    check(got and got[0][0] == 503 and took < 2, "beyond the limit: %s after %.1f s" % (got, took))
    check(metric(gw, "tarvel_gateway_http_connections_refused_total") >= 1, "refused counted")
    check(get_json(gw, "/healthz")["status"] == "ok", "other addresses are served")
    for c in busy:
        c.close()
    for s in listeners:
        s.close()


# ---- slow clients and idle connections -----------------------------------------------------

class Crowd:
    """Many connections from many source addresses that a thread keeps open: each sends
    `first` when it opens and then `drip` every `every` seconds (nothing when empty); one that
    the gateway closes is opened again."""

    def __init__(self, host, port, sources, per_source, first=b"", drip=b"", every=1.0):
        self.host, self.port, self.first, self.drip, self.every = host, port, first, drip, every
        self.slots = [src for src in sources for _ in range(per_source)]
        self.socks = [None] * len(self.slots)
        self.reopened = 0
        self.lifetimes = []
        self.stop = False
        self.poll = select.poll()
        self.index = {}
        for i in range(len(self.slots)):
            self.open(i)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, i):
        s = socket.socket()
        s.bind((self.slots[i], 0))
        s.setblocking(False)
        try:
            s.connect((self.host, self.port))
        except BlockingIOError:
            pass
        self.socks[i] = (s, time.monotonic(), False)
        self.index[s.fileno()] = i
        self.poll.register(s, select.POLLIN)

    def reopen(self, i):
        s, opened, _ = self.socks[i]
        self.poll.unregister(s)
        del self.index[s.fileno()]
        s.close()
        self.lifetimes.append(time.monotonic() - opened)
        self.reopened += 1
        self.open(i)

    def run(self):
        next_drip = time.monotonic() + self.every
        while not self.stop:
            for fd, _ in self.poll.poll(100):
                i = self.index.get(fd)
                if i is None:
                    continue
                try:
                    data = self.socks[i][0].recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.reopen(i)
            now = time.monotonic()
            for i, (s, opened, sent) in enumerate(self.socks):
                try:
                    if not sent and self.first:
                        s.send(self.first)
                        self.socks[i] = (s, opened, True)
                    elif sent and self.drip and now >= next_drip:
                        s.send(self.drip)
                except OSError:
                    pass
            if now >= next_drip:
                next_drip = now + self.every

    def close(self):
        self.stop = True
        self.thread.join()
        for s, _, _ in self.socks:
            s.close()


@case
def slow(env):
    raise_open_files()
    ip = "127.0.5.5"
    sim, gw = yard(env, ip)
    crowd = Crowd(gw.host, gw.port, ["127.5.5.%d" % i for i in range(1, 21)], 100,
                  first=b"GET /api/scales HTTP/1.1\r\nHost: x\r\n", drip=b"X: y\r\n", every=1.0)
    try:
        time.sleep(2)
        times, most = [], 0
        end = time.monotonic() + 10
        while time.monotonic() < end:
            _, took = timed_get(gw, "/api/scales")
            times.append(took)
            most = max(most, metric(gw, "tarvel_gateway_http_connections"))
            time.sleep(0.5)
        times.sort()
        print("2000 slow clients: %d answers, median %.1f ms, max %.1f ms; up to %d open, %d cut "
              "off" % (len(times), 1000 * times[len(times) // 2], 1000 * times[-1], most,
                       crowd.reopened))
        check(most >= 1500, "the slow clients are not all there: %d" % most)
        # A sanitizer's build is several times slower at everything.
        bound = 3.0 if instrumented(env.gateway) else 1.0
        check(times[-1] < bound, "a normal client waited %.2f s" % times[-1])
        check(crowd.reopened >= 1000 and max(crowd.lifetimes) < 8,
              "slow clients not cut off: %d, longest %.1f s" % (
                  crowd.reopened, max(crowd.lifetimes or [0])))
    finally:
        crowd.close()


def instrumented(program):
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def timed_get(gw, path):
    t = time.monotonic()
    r = get_json(gw, path, timeout=10)
    return r, time.monotonic() - t


@case
def idle(env):
    raise_open_files()
    ip = "127.0.5.6"
    sim, gw = yard(env, ip)
    crowd = Crowd(gw.host, gw.port, ["127.5.6.%d" % i for i in range(1, 31)], 100)
    try:
        time.sleep(2)
        cpu0, t0 = cpu_seconds(gw.p.pid), time.monotonic()
        time.sleep(10)
        cpu = 100 * (cpu_seconds(gw.p.pid) - cpu0) / (time.monotonic() - t0)
        open_now = metric(gw, "tarvel_gateway_http_connections")
        print("3000 idle connections: gateway CPU %.2f %% of a core; %d open, %d reopened" % (
            cpu, open_now, crowd.reopened))
        check(open_now >= 2900, "the idle connections are not there: %d" % open_now)
        # A sanitizer's build does several times the work for each system call it wraps.
        bound = 15 if instrumented(env.gateway) else 5
        check(cpu < bound, "3000 idle connections cost %.1f %% of a core" % cpu)
        _, took = timed_get(gw, "/api/scales")
        check(took < 1, "a normal client waited %.2f s" % took)
    finally:
        crowd.close()


# ---- stop ----------------------------------------------------------------------------------

@case
def stop(env):
    ip, silent = "127.0.5.7", "127.0.5.8"
    env.start_sim("mute", "--ip", silent, "--io", "--io-mode", "silent")
    sim, gw = yard(env, ip, [("mute", silent)])
    keep = []
    for _ in range(5):  # idle between two requests
        c = socket.create_connection((gw.host, gw.port))
        c.sendall(("GET /healthz HTTP/1.1\r\nHost: %s:18080\r\n\r\n" % ip).encode())
        c.recv(4096)
        keep.append(c)
    ev = Events(gw.host, gw.port, "/api/events")
    check(ev.events(5), "the stream")
    result = {}

    def waiting():
        result["in"] = request(gw.host, gw.port, "GET", "/api/converters/mute/inputs", timeout=30)

    t = threading.Thread(target=waiting)
    t.start()
    time.sleep(0.5)
    t0 = time.monotonic()
    rc = gw.stop(signal.SIGTERM)
    took = time.monotonic() - t0
    t.join(5)
    check(rc == 0 and took < 2, "SIGTERM: exit %s after %.2f s" % (rc, took))
    check(result.get("in", (0,))[0] == 503, "the waiting request: %s" % (result.get("in"),))
    while not ev.closed:
        ev.events(1)
    check(ev.closed, "the stream ended")
    for c in keep:
        c.settimeout(2)
        check(c.recv(10) == b"", "an idle connection is closed")
    check(gw.err().rstrip().endswith("stopped"), "the log's last line: " + gw.err()[-200:])


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in CASES:
        print(__doc__ + "\ncases: " + " ".join(CASES), file=sys.stderr)
        return 2
    name, gateway, sim, tarvel, work = sys.argv[1:6]
    env = Env(gateway, sim, tarvel, os.path.join(work, "attack_" + name))
    return run_case(env, CASES[name], name)


if __name__ == "__main__":
    sys.exit(main())
