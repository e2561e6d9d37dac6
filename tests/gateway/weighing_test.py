#!/usr/bin/env python3
"""The register of weighings through the real tarvel-gateway, against the real tarvel-sim (and
a real mosquitto for MQTT), one group of cases per run:

    weighing_test.py CASE GATEWAY SIM TARVEL WORKDIR

Each CASE has loopback addresses of its own (127.0.8.x). Exit 0 passed, 1 failed."""
import hashlib
import hmac
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gwlib import (Env, Events, Fail, check, gateway_config, get_json, metric,  # noqa: E402
                   request, run_case, wait_for)
from gateway_test import start_broker  # noqa: E402

CASES = {}
TOKEN = "k3y-0123456789abcdef"
AUTH = {"Authorization": "Bearer " + TOKEN}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def register_table(env, name, capacity=None):
    db = os.path.join(env.work, name + ".db")
    t = '[register]\ndatabase = "%s"\n' % db
    if capacity:
        t += "capacity = %d\n" % capacity
    return t, db


def post(gw, scale, body=None, headers=AUTH, timeout=30):
    data = json.dumps(body) if isinstance(body, dict) else body
    st, h, b = request(gw.host, gw.port, "POST", "/api/scales/%s/weighings" % scale, body=data,
                       headers=dict(headers or {}, **({"Content-Type": "application/json"}
                                                      if data else {})), timeout=timeout)
    try:
        j = json.loads(b)
    except ValueError:
        j = None
    return st, h, j


def seal_ok(rec, key_file):
    """The recipe of docs/gateway.md: the record's hash from its canonical text, its mac from the key."""
    body = {k: v for k, v in rec.items() if k not in ("hash", "mac", "check")}
    text = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
    key = bytes.fromhex(open(key_file).read().strip())
    return (hashlib.sha256(text.encode()).hexdigest() == rec["hash"] and
            hmac.new(key, bytes.fromhex(rec["hash"]), "sha256").hexdigest() == rec["mac"])


def sqlite(db, sql):
    out = subprocess.run(["sqlite3", db, sql], capture_output=True, text=True, timeout=30)
    check(out.returncode == 0, "sqlite3 %s: %s" % (sql, out.stderr))
    return out.stdout


@case
def post_cases(env):
    """Every answer of POST /api/scales/NAME/weighings, as a table."""
    ip = "127.0.8.1"
    env.start_sim("sim", "--ip", ip, "--a", "5817:weight=12345,tare=500,dec=4",
                  "--b", "krt:mode=oscillate,weight=3000,amp=50",
                  "--c", "5817:mode=over,weight=100",
                  "--d", "msi3360:gross=12.50,net=12.50,tare=0.00")
    reg, db = register_table(env, "w")
    scales = [("still", "5817", ip + ":A"), ("moving", "krt", ip + ":B"),
              ("over", "5817", ip + ":C"), ("msi", "msi3360", ip + ":D"),
              ("gone", "5817", "127.0.8.99:A")]
    gw = env.start_gateway("gw", gateway_config("yard", ip + ":18080", scales,
                                                extra='token = "%s"' % TOKEN) + reg)
    wait_for("the scales ok", lambda: all(
        get_json(gw, "/api/scales/" + s)["status"] == "ok" for s in ("still", "moving", "over",
                                                                      "msi")))
    wait_for("the overload seen", lambda: get_json(gw, "/api/scales/over")["overload"] is True)
    long_ref = "x" * 257
    # (what, scale, body, headers, status, words of the error)
    table = [
        ("no token", "still", None, {}, 401, "Bearer"),
        ("wrong token", "still", None, {"Authorization": "Bearer nope-0123456789abcdef"}, 403,
         "wrong token"),
        ("unknown scale", "nosuch", None, AUTH, 404, "no scale"),
        ("body not JSON", "still", "truck 1", AUTH, 400, "body must be"),
        ("body an array", "still", "[1]", AUTH, 400, "body must be"),
        ("unknown key", "still", {"ref": "x"}, AUTH, 400, "body must be"),
        ("count 0", "still", {"count": 0}, AUTH, 400, "body must be"),
        ("count not whole", "still", {"count": 2.5}, AUTH, 400, "body must be"),
        ("timeout too long", "still", {"timeout_ms": 60001}, AUTH, 400, "body must be"),
        ("reference too long", "still", {"reference": long_ref}, AUTH, 400, "256"),
        ("reference not text", "still", {"reference": 5}, AUTH, 400, "body must be"),
        ("control character", "still", {"reference": "a\nb"}, AUTH, 400, "control"),
        ("offline scale", "gone", None, AUTH, 409, "offline"),
        ("out of range", "over", None, AUTH, 409, "out of range"),
        ("moving weight", "moving", {"timeout_ms": 1500}, AUTH, 504, "did not settle"),
        ("no wait at all", "moving", {"timeout_ms": 0}, AUTH, 504, "did not settle"),
    ]
    for what, scale, body, headers, status, words in table:
        st, h, j = post(gw, scale, body, headers)
        check(st == status, "%s: %d, expected %d: %s" % (what, st, status, j))
        check(j and words in j.get("error", ""), "%s: %s" % (what, j))
        if status == 504:
            check(j["reading"]["scale"] == scale, "%s: the reading: %s" % (what, j))
    check(get_json(gw, "/api/weighings")["weighings"] == [], "nothing stored by a refusal")

    # 201: committed, read back, as docs/gateway.md gives the record.
    ref = "truck ABC-1234 \u00e9\u00e7"
    st, h, rec = post(gw, "still", {"reference": ref, "count": 3})
    check(st == 201, "stable: %d %s" % (st, rec))
    check(h.get("location") == "/api/weighings/%d" % rec["id"], "Location: %s" % h)
    keys = ["id", "time", "gateway", "scale", "model", "frame", "gross_counts", "net_counts",
            "tare_counts", "decimals", "gross_text", "net_text", "tare_text", "unit", "stable",
            "overload", "reference", "software_version", "software_sha256", "prev_hash",
            "hash", "mac", "check"]
    check(list(rec) == keys, "the record's keys: %s" % list(rec))
    frame = bytes.fromhex(rec["frame"])
    check(rec["id"] == 1 and rec["gateway"] == "yard" and rec["scale"] == "still" and
          rec["model"] == "5817" and rec["stable"] is True and rec["overload"] is False and
          rec["reference"] == ref and rec["check"] == "ok" and rec["prev_hash"] == "0" * 64,
          "the record: %s" % rec)
    check(rec["net_counts"] == 12345 and rec["decimals"] == 2 and rec["unit"] == "kg" and
          rec["net_text"].strip() == "123.45", "the weights: %s" % rec)
    check(len(frame) == 18 and frame[0] == 2 and frame[16] == 13, "the frame: %r" % frame)
    check(abs(rec["time"] - time.time() * 1000) < 60000, "the time: %s" % rec["time"])
    check(seal_ok(rec, db + ".key"), "the record's hash and mac check as docs/gateway.md says")
    check(get_json(gw, "/api/weighings/1") == rec, "read back by id")
    # A family that does not tell motion: stable null.
    st, _, m = post(gw, "msi", {"count": 2})
    check(st == 201 and m["stable"] is None and m["id"] == 2 and m["net_counts"] == 1250 and
          m["prev_hash"] == rec["hash"], "msi: %d %s" % (st, m))

    # 507 on a full register; 503 without one.
    reg2, _ = register_table(env, "tiny", capacity=2)
    tiny = env.start_gateway("gwtiny", gateway_config("tiny", ip + ":18081", scales[:1]) + reg2)
    wait_for("tiny ok", lambda: get_json(tiny, "/api/scales/still")["status"] == "ok")
    got = [post(tiny, "still", None, {})[0] for _ in range(3)]
    check(got == [201, 201, 507], "a full register: %s" % got)
    st, _, j = post(tiny, "still", None, {})
    check(st == 507 and "nothing is overwritten" in j["error"], "full: %s" % j)
    check(metric(tiny, "tarvel_weighings_capacity_left") == 0 and
          metric(tiny, "tarvel_weighings_stored") == 2, "metrics of a full register")
    bare = env.start_gateway("gwbare", gateway_config("bare", ip + ":18082", scales[:1]))
    wait_for("bare ok", lambda: get_json(bare, "/api/scales/still")["status"] == "ok")
    st, _, j = post(bare, "still", None, {})
    check(st == 503 and "[register]" in j["error"], "no [register]: %d %s" % (st, j))
    for path in ("/api/weighings", "/api/weighings/1", "/api/weighings/verify"):
        st, _, body = request(bare.host, bare.port, "GET", path)
        check(st == 503, "%s without [register]: %d %s" % (path, st, body))


@case
def reading(env):
    """Paging, by id, the event streams, metrics and the verification after tampering."""
    ip = "127.0.8.2"
    env.start_sim("sim", "--ip", ip, "--a", "5817:weight=1000,dec=0",
                  "--b", "krt:weight=2500,dec=3")
    reg, db = register_table(env, "w")
    scales = [("truck", "5817", ip + ":A"), ("bench", "krt", ip + ":B")]
    gw = env.start_gateway("gw", gateway_config("yard", ip + ":18080", scales) + reg)
    wait_for("both ok", lambda: all(
        get_json(gw, "/api/scales/" + s)["status"] == "ok" for s in ("truck", "bench")))
    ids = {"truck": [], "bench": []}
    for i in range(7):
        scale = "truck" if i % 3 else "bench"
        st, _, rec = post(gw, scale, {"reference": "r%d" % i, "count": 1}, headers={})
        check(st == 201, "registration %d: %d %s" % (i, st, rec))
        ids[scale].append(rec["id"])
    check(sorted(ids["truck"] + ids["bench"]) == list(range(1, 8)), "ids 1-7: %s" % ids)

    # Paging: full pages give next_after_id, the last page null.
    seen, after = [], 0
    while True:
        page = get_json(gw, "/api/weighings?limit=3&after_id=%d" % after)
        seen += [r["id"] for r in page["weighings"]]
        if page["next_after_id"] is None:
            break
        after = page["next_after_id"]
    check(seen == list(range(1, 8)), "paged: %s" % seen)
    truck = get_json(gw, "/api/weighings?scale=truck")["weighings"]
    check([r["id"] for r in truck] == ids["truck"], "by scale: %s" % truck)
    t3 = get_json(gw, "/api/weighings/3")["time"]
    window = get_json(gw, "/api/weighings?from=%d&to=%d" % (t3, t3 + 1))["weighings"]
    check(3 in [r["id"] for r in window] and all(r["time"] == t3 for r in window),
          "from/to: %s" % window)
    for bad in ("limit=0", "limit=1001", "limit=x", "after_id=-1", "from=abc", "to=",
                "colour=red", "limit=5&limit=6", "scale="):
        st, _, body = request(gw.host, gw.port, "GET", "/api/weighings?" + bad)
        check(st == 400, "%s: %d %s" % (bad, st, body))
    for absent in ("99", "0", "abc"):
        st, _, body = request(gw.host, gw.port, "GET", "/api/weighings/" + absent)
        check(st == 404, "/api/weighings/%s: %d %s" % (absent, st, body))

    # The streams: each scale's last weighing when a client connects, then each new one.
    ev = Events(gw.host, gw.port, "/api/scales/truck/events")
    check(ev.status() == 200, "stream")
    first = wait_for("the last weighing", lambda: [e for e in ev.events(0.2)
                                                   if e["event"] == "weighing"])
    check(json.loads(first[0]["data"])["id"] == ids["truck"][-1], "last: %s" % first)
    st, _, rec = post(gw, "truck", {"count": 1}, headers={})
    wait_for("the new weighing on the stream", lambda: any(
        e["event"] == "weighing" and json.loads(e["data"])["id"] == rec["id"]
        for e in ev.events(0.2)))

    check(metric(gw, "tarvel_weighings_stored") == 8, "stored")
    check(metric(gw, 'tarvel_weighings_registered_total{scale="truck"}') == 5, "registered")
    v = get_json(gw, "/api/weighings/verify")
    check(v["good"] is True and v["records"]["checked"] == 8 and
          v["records"]["first_failure"] is None, "verify good: %s" % v)

    # Tampering with the sqlite3 program while the gateway serves: each is found, named by id.
    sqlite(db, "UPDATE weighings SET net_counts = net_counts + 1 WHERE id = 4")
    v = get_json(gw, "/api/weighings/verify")
    check(v["good"] is False and v["records"]["first_failure"]["id"] == 4 and
          v["records"]["first_failure"]["reason"] == "hash", "verify after an edit: %s" % v)
    check(get_json(gw, "/api/weighings/4")["check"] == "hash", "the record is marked")
    marks = {r["id"]: r["check"] for r in get_json(gw, "/api/weighings")["weighings"]}
    check(marks[4] == "hash" and all(c == "ok" for i, c in marks.items() if i != 4),
          "marked in the list: %s" % marks)
    check(metric(gw, "tarvel_weighings_verification_failures") >= 1, "failures metric")
    sqlite(db, "DELETE FROM weighings WHERE id = 6")
    v = get_json(gw, "/api/weighings/verify")
    check(v["records"]["failures"] >= 2 and v["records"]["first_failure"]["id"] == 4,
          "after a delete: %s" % v)
    st, _, _ = request(gw.host, gw.port, "GET", "/api/weighings/6")
    check(st == 404, "the deleted record: %d" % st)
    check(get_json(gw, "/api/weighings/7")["check"] == "gap", "the one after the gap is marked")
    out = subprocess.run([env.gateway, "--config", os.path.join(env.work, "gw.toml"),
                          "--verify-weighings"], capture_output=True, text=True, timeout=60)
    check(out.returncode == 2 and "record 4 fails verification: hash" in out.stdout,
          "--verify-weighings: %d %s %s" % (out.returncode, out.stdout, out.stderr))


@case
def mqtt(env):
    """Each registered weighing on <prefix>/<gateway>/<scale>/weighings, QoS 1, not retained."""
    ip, port = "127.0.8.3", 18883
    start_broker(env, "broker", ip, port,
                 "listener %d %s\nallow_anonymous true\npersistence false\n" % (port, ip))
    env.start_sim("sim", "--ip", ip, "--a", "5817:weight=4200,dec=0")
    reg, _ = register_table(env, "w")
    gw = env.start_gateway("gw", gateway_config("yard", ip + ":18080", [
        ("truck", "5817", ip + ":A")]) + reg + '[mqtt]\nbroker = "%s:%d"\n' % (ip, port))
    wait_for("ok and connected", lambda: get_json(gw, "/api/scales/truck")["status"] == "ok" and
             "mqtt: connected" in gw.err())
    topic = "tarvel/yard/truck/weighings"
    sub = subprocess.Popen(["mosquitto_sub", "-h", ip, "-p", str(port), "-q", "1", "-t", topic,
                            "-C", "1", "-W", "20", "-F", "%t|%q|%r|%p"],
                           stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)  # subscribed
    st, _, rec = post(gw, "truck", {"reference": "mqtt"}, headers={})
    check(st == 201, "registration: %d %s" % (st, rec))
    out, _ = sub.communicate(timeout=25)
    t, qos, retained, payload = out.strip().split("|", 3)
    check(t == topic and qos == "1" and retained == "0", "the message: %s" % out)
    check(json.loads(payload) == rec, "the payload is the record: %s" % payload)
    # Not retained: a later subscriber gets nothing.
    late = subprocess.run(["mosquitto_sub", "-h", ip, "-p", str(port), "-t", topic, "-C", "1",
                           "-W", "2"], capture_output=True, text=True)
    check(late.stdout.strip() == "", "retained: %r" % late.stdout)


@case
def crash(env):
    """SIGKILL the gateway while clients register: every id answered 201 is stored and
    verifies, the ids have no gap, and nothing else left a partial record. About 20 s."""
    ip = "127.0.8.4"
    env.start_sim("sim", "--ip", ip, "--a", "5817:weight=1000,dec=0",
                  "--b", "krt:weight=2000,dec=0", "--c", "5817:weight=3000,dec=0")
    reg, db = register_table(env, "w")
    text = gateway_config("yard", ip + ":18080", [
        ("s1", "5817", ip + ":A"), ("s2", "krt", ip + ":B"), ("s3", "5817", ip + ":C")]) + reg
    answered = {}  # id -> record answered 201
    lock = threading.Lock()
    end = time.monotonic() + 14
    kills = 0
    rnd = random.Random(24)
    while time.monotonic() < end:
        gw = env.start_gateway("gw%d" % kills, text)
        stop = threading.Event()

        def client(scale):
            while not stop.is_set():
                try:
                    st, _, rec = post(gw, scale, {"count": 1, "timeout_ms": 2000}, headers={},
                                      timeout=5)
                except (OSError, ValueError):
                    continue  # the gateway went: the answer never came
                if st == 201:
                    with lock:
                        check(rec["id"] not in answered, "id %d given twice" % rec["id"])
                        answered[rec["id"]] = rec
        threads = [threading.Thread(target=client, args=("s%d" % (i % 3 + 1),), daemon=True)
                   for i in range(6)]
        for t in threads:
            t.start()
        time.sleep(rnd.uniform(0.3, 1.2))
        gw.p.send_signal(signal.SIGKILL)
        gw.p.wait()
        env.procs.remove(gw)
        kills += 1
        stop.set()
        for t in threads:
            t.join(10)
    gw = env.start_gateway("gwlast", text)
    check(kills >= 5 and len(answered) > 20, "%d kills, %d answered" % (kills, len(answered)))
    rows = [int(x) for x in sqlite(db, "SELECT id FROM weighings ORDER BY id").split()]
    check(rows == list(range(1, len(rows) + 1)), "the ids have a gap: %s" % rows[-20:])
    missing = [i for i in answered if i not in set(rows)]
    check(not missing, "answered 201 but not stored: %s" % missing[:10])
    stored, after = {}, 0
    while after is not None:
        page = get_json(gw, "/api/weighings?limit=1000&after_id=%d" % after)
        stored.update((r["id"], r) for r in page["weighings"])
        after = page["next_after_id"]
    check(sorted(stored) == rows, "served: %d of %d" % (len(stored), len(rows)))
    for i, rec in answered.items():
        check(stored[i] == rec, "record %d differs: %s / %s" % (i, stored[i], rec))
    v = get_json(gw, "/api/weighings/verify")
    check(v["good"] is True and v["records"]["checked"] == len(rows), "verify: %s" % v)
    print("%d kills, %d answered 201, %d stored" % (kills, len(answered), len(rows)))


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in CASES:
        print(__doc__ + "\ncases: " + " ".join(CASES), file=sys.stderr)
        return 2
    name, gateway, sim, tarvel, work = sys.argv[1:6]
    import shutil
    shutil.rmtree(os.path.join(work, "weighing_" + name), ignore_errors=True)  # no old register
    env = Env(gateway, sim, tarvel, os.path.join(work, "weighing_" + name))
    return run_case(env, CASES[name], name)


if __name__ == "__main__":
    sys.exit(main())
