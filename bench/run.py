"""Benchmarks, printed as figures and ratios measured in one run.

1. CPU per exchange and per rendered record, with a port whose methods are C
   builtins (so the port costs next to nothing), against the line time of
   the same exchange at 115200 baud.
2. SaveHistory of 2,000 records against the virtual hub paced at 115200
   baud, against the line time of those records (26 bytes each at 10 bits a
   byte); the final read timeout is reported separately.
3. The module against a plain-Python implementation of the same methods
   (tests/support/reference.py), per exchange and per rendered record, in one
   interleaved run: the ratio table, with the C floor (the port's builtin
   calls alone) beside it.
4. CPU per operation on the paths users take: the raw driver over pyserial
   on a pseudo-terminal served by the virtual hub (unpaced), and the
   `Stimulator` layer on the same (CPU of this process only; the virtual hub
   runs in its own).
5. The import time of the module.

Run with `make bench`; QLH_BENCH_ROUNDS sets the rounds of the ratio table
(at least 15 by default).
"""

import collections
import itertools
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

from QuorvelLinkHub import IlvexHub

# The plain-Python driver is the tests' reference (tests.support.reference),
# found from the repository root.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

BAUD = 115200
BIT_TIMES_PER_BYTE = 10
RECORDS = int(os.environ.get("QLH_BENCH_RECORDS", "2000"))
ROUNDS = int(os.environ.get("QLH_BENCH_ROUNDS", "15"))


def line_time(nbytes):
    return nbytes * BIT_TIMES_PER_BYTE / BAUD


def builtin_port(replies_by_size):
    """A port made of C builtins: reads answer by the size asked for."""
    return types.SimpleNamespace(
        isOpen=itertools.repeat(True).__next__,
        write=collections.deque(maxlen=0).append,
        read=replies_by_size.get,
        flushOutput=tuple,
        flush=tuple,
    )


def per_call(fn, n):
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - started) / n)
    return best


def bench_exchanges(records):
    hub = IlvexHub()
    rows = []

    hub.ser = builtin_port({2: b"\x10\x00"})
    t = per_call(lambda: hub.SetAmplitude(1, 20), 100_000)
    rows.append(("SetAmplitude (writer)", t, line_time(len(b"#!E\x10\x01\x14$^") + 2)))

    hub.ser = builtin_port({3: b"\x20\x00\x14"})
    t = per_call(lambda: hub.ReadAmplitude(1), 100_000)
    rows.append(("ReadAmplitude (reader)", t, line_time(len(b"#!E\x20\x01$^") + 3)))

    hub.ser = builtin_port({7: b"\xf4\x00\x00\x10\x27\x00\x00"})
    hub.ser.read = {2: b"\xf4\x00"}.get
    t = per_call(lambda: hub.SetDimTimeMs(10000), 100_000)
    rows.append(("SetDimTimeMs (settings)", t, line_time(len(b"#!E\xf4\x01\x10\x27\x00\x00$^") + 2)))

    hub.ser = builtin_port({20: b"\x26\x00" + records[0]})
    t = per_call(hub.GetHistoryEntry, 100_000)
    rows.append(("GetHistoryEntry", t, line_time(26)))

    render = hub._IlvexHub__parseHistory
    recs = records

    def render_all():
        for r in recs:
            render(r, False)

    t = per_call(render_all, 20) / len(recs)
    rows.append(("render one record", t, line_time(26)))

    print("CPU per call (port of C builtins) against the line time of the same exchange at 115200 baud")
    print(f"  {'operation':<26} {'CPU':>10} {'line time':>11} {'ratio':>8}")
    for name, cpu, line in rows:
        print(f"  {name:<26} {cpu * 1e6:>8.2f}us {line * 1e3:>9.3f}ms {cpu / line:>8.2%}")


# -- the module against plain Python ----------------------------------------

# The benchmarked exchanges: the call as a user writes it, the replies of the
# port by read size, and the port's builtin calls that the exchange makes
# (the floor: what no implementation can save).
EXCHANGES = [
    ("SetAmplitude", "hub.SetAmplitude(1, 20)", {2: b"\x10\x00"},
     "isOpen(); write(b'#!E\\x10\\x01\\x14$^'); read(2); flushOutput(); flush()"),
    ("ReadAmplitude", "hub.ReadAmplitude(1)", {3: b"\x20\x00\x14"},
     "isOpen(); write(b'#!E\\x20\\x01$^'); read(3); flushOutput(); flush()"),
    ("SetDimTimeMs", "hub.SetDimTimeMs(10000)", {2: b"\xf4\x00"},
     "isOpen(); write(b'#!E\\xf4\\x01\\x10\\x27\\x00\\x00$^'); read(2); flushOutput(); flush()"),
    ("ReadLockState", "hub.ReadLockState()", {7: b"\xf5\x00\x03\x10\x27\x00\x00"},
     "isOpen(); write(b'#!E\\xf5\\x03$^'); read(7); flushOutput(); flush()"),
    ("GetHistoryEntry", "hub.GetHistoryEntry()", None,
     "isOpen(); write(b'#!E\\x26$^'); read(20); flushOutput(); flush()"),
    ("ConnectSync", "hub.ConnectSync('123456')", {1: b"1", 2: b"\x15\x00"},
     "flushOutput(); isOpen(); write(b'#!A123456$^'); read(1); flushOutput(); "
     "isOpen(); write(b'#!E\\x15\\x00\\x00\\x00\\x00$^'); read(2); flushOutput(); flush()"),
]

GOAL_EXCHANGE = 0.7
GOAL_RENDER = 1 / 5


def recording_port(replies_by_size, written):
    port = builtin_port(replies_by_size)
    port.write = written.append
    return port


def check_peer(peer_class, records):
    """The peer writes what the module writes and returns what it returns."""
    for name, call, replies, _ in EXCHANGES:
        replies = replies or {20: b"\x26\x00" + records[0]}
        outcomes = []
        for hub in (IlvexHub(), peer_class()):
            written = []
            hub.ser = recording_port(replies, written)
            result = eval(call, {"hub": hub})
            # The clock command carries the current second: compare its code.
            outcomes.append((result, [w if not w.startswith(b"#!E\x15") else w[:4] for w in written]))
        assert outcomes[0] == outcomes[1], (name, outcomes)
    hub, peer = IlvexHub(), peer_class()
    for r in records:
        for show in (True, False):
            assert hub._IlvexHub__parseHistory(r, show) == peer._IlvexHub__parseHistory(r, show), r


def make_loop(body, names):
    """A function that runs `body` n times; `names` are its locals."""
    src = f"def loop(n, {', '.join(names)}):\n    for _ in range(n):\n        {body}\n"
    scope = {}
    exec(src, scope)
    return scope["loop"]


def timed(loop, n, args, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        loop(n, *args)
        best = min(best, time.perf_counter() - started)
    return best / n


def bench_ratios(records_by_mix, rounds=ROUNDS):
    """The module against plain Python, in one run: every measurement of a
    round (module, peer, floor, empty loop) in shuffled order, the ratio
    taken per round, the median over the rounds reported."""
    from tests.support.reference import IlvexHub as ReferenceHub

    check_peer(ReferenceHub, [r for recs in records_by_mix.values() for r in recs])
    jobs = {}  # (path, what) -> (loop, n, args)
    empty = make_loop("pass", ["x"])
    for name, call, replies, floor in EXCHANGES:
        replies = replies or {20: b"\x26\x00" + records_by_mix["the hub's mix"][0]}
        hub, other = IlvexHub(), ReferenceHub()
        hub.ser, other.ser = builtin_port(replies), builtin_port(replies)
        loop = make_loop(call, ["hub"])
        port = builtin_port(replies)
        calls = ["isOpen", "write", "read", "flushOutput", "flush"]
        jobs[(name, "module")] = (loop, 20_000, (hub,))
        jobs[(name, "python")] = (loop, 20_000, (other,))
        jobs[(name, "floor")] = (make_loop(floor, calls), 20_000, tuple(getattr(port, c) for c in calls))
    for mix, recs in records_by_mix.items():
        body = "for r in recs: render(r, False)"
        hub, other = IlvexHub(), ReferenceHub()
        loop = make_loop(body, ["render", "recs"])
        jobs[(mix, "module")] = (loop, 1, (hub._IlvexHub__parseHistory, recs))
        jobs[(mix, "python")] = (loop, 1, (other._IlvexHub__parseHistory, recs))
    jobs[("loop", "empty")] = (empty, 20_000, (None,))

    samples = collections.defaultdict(list)
    order = list(jobs)
    rng = random.Random(13)
    for _ in range(rounds):
        rng.shuffle(order)
        for key in order:
            loop, n, args = jobs[key]
            samples[key].append(timed(loop, n, args))
    overhead = statistics.median(samples[("loop", "empty")])

    def per_call(key, i):
        t = samples[key][i]
        return t / len(records_by_mix[key[0]]) if key[0] in records_by_mix else t - overhead

    print(f"The module against plain Python (tests/support/reference.py), a port of C builtins;"
          f" median of {rounds} rounds,"
          " interleaved in shuffled order")
    print(f"  {'path':<30} {'module':>9} {'Python':>9} {'module/Python':>14} {'goal':>7} {'C floor':>9}")
    for name in [e[0] for e in EXCHANGES] + list(records_by_mix):
        render = name in records_by_mix
        mod = statistics.median(per_call((name, "module"), i) for i in range(rounds))
        py = statistics.median(per_call((name, "python"), i) for i in range(rounds))
        ratio = statistics.median(per_call((name, "module"), i) / per_call((name, "python"), i)
                                  for i in range(rounds))
        goal = GOAL_RENDER if render else GOAL_EXCHANGE
        floor = "" if render else f"{statistics.median(per_call((name, 'floor'), i) for i in range(rounds)) * 1e9:7.0f}ns"
        label = f"render, {name}" if render else name
        mark = "" if ratio <= goal else "  (above goal)"
        print(f"  {label:<30} {mod * 1e9:7.0f}ns {py * 1e9:7.0f}ns {ratio:14.3f} {goal:7.3f} {floor:>9}{mark}")
    print(f"  (per call, less the loop's own {overhead * 1e9:.0f} ns; the floor is the port's builtin calls alone)")


def bench_export(sim_binary):
    from quorvel_link.hubsim import HubSim, read_history_file

    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "records.hex")
        out = os.path.join(tmp, "history.csv")
        with HubSim("--connected", "--records", str(RECORDS), "--seed", "11", "--baud", str(BAUD),
                    "--dump-history", dump, binary=sim_binary, log_path=os.devnull) as sim:
            hub = IlvexHub()
            hub.SetPort(sim.port)
            hub.Open()
            calls = []
            real_get = hub.GetHistoryEntry

            def timed_get():
                started = time.perf_counter()
                result = real_get()
                calls.append((started, time.perf_counter()))
                return result

            hub.GetHistoryEntry = timed_get
            started, cpu_started = time.perf_counter(), time.process_time()
            assert hub.SaveHistory(out, "All") is True
            total, cpu = time.perf_counter() - started, time.process_time() - cpu_started
            hub.Close()
        records = read_history_file(dump)
        with open(out, encoding="utf-8") as f:
            written = sum(1 for _ in f) - 1
    final_timeout = calls[-1][1] - calls[-1][0]
    export = total - final_timeout
    # Request "#!E" + code + "$^" (6 bytes) and reply echo + status + 18 (20),
    # plus the two marker resets (6 + 2 bytes each).
    line = line_time(len(records) * 26 + 2 * 8)
    print(f"SaveHistory of {len(records)} records ({written} written) against the virtual hub at {BAUD} baud")
    print(f"  line time                {line:8.3f} s")
    print(f"  export (without timeout) {export:8.3f} s   ratio {export / line:.4f} (target <= 1.05)")
    print(f"  final read timeout       {final_timeout:8.3f} s   (the device's no-record answer)")
    print(f"  host CPU in the export   {cpu:8.3f} s   ({cpu / len(records) * 1e6:.0f} us a record: module, pyserial"
          " and the interpreter)")
    return records


PTY_OPERATIONS = int(os.environ.get("QLH_BENCH_PTY_OPERATIONS", "3000"))


def cpu_per_operation(fn, n=PTY_OPERATIONS, repeat=3):
    """Best CPU time of this process per call of fn, over `repeat` runs of n."""
    for _ in range(min(n, 200)):  # warm up
        fn()
    best = float("inf")
    for _ in range(repeat):
        started = time.process_time()
        for _ in range(n):
            fn()
        best = min(best, (time.process_time() - started) / n)
    return best


def bench_pty(sim_binary):
    """CPU per operation over a pty: the driver on pyserial, and the layer."""
    from quorvel_link.hubsim import HubSim
    from quorvel_link.session import Stimulator

    rows = []
    with HubSim("--connected", binary=sim_binary, log_path=os.devnull) as sim:
        hub = IlvexHub()
        hub.SetPort(sim.port)
        hub.Open()
        try:
            assert hub.SetAmplitude(1, 20) is True
            assert hub.ReadAmplitude(1) == 20
            rows.append(("driver SetAmplitude", cpu_per_operation(lambda: hub.SetAmplitude(1, 20))))
            rows.append(("driver ReadAmplitude", cpu_per_operation(lambda: hub.ReadAmplitude(1))))
            rows.append(("driver ReadLockState", cpu_per_operation(hub.ReadLockState)))
        finally:
            hub.Close()
    with HubSim(binary=sim_binary, log_path=os.devnull) as sim:
        with Stimulator(sim.port, "123456", timeout=3.0, set_clock=False) as stim:
            stim.set_amplitude(1, 20)
            assert stim.amplitude(1) == 20
            rows.append(("Stimulator set_amplitude", cpu_per_operation(lambda: stim.set_amplitude(1, 20))))
            rows.append(("Stimulator amplitude", cpu_per_operation(lambda: stim.amplitude(1))))
    print(f"CPU per operation over a pty (pyserial, virtual hub unpaced), best of 3 runs of {PTY_OPERATIONS}")
    for name, cpu in rows:
        print(f"  {name:<26} {cpu * 1e6:8.2f}us")


def bench_import():
    code = "import QuorvelLinkHub"
    base = "import serial, datetime, io, struct, binascii, math, time, sys"
    def run(src):
        times = []
        for _ in range(15):
            started = time.perf_counter()
            subprocess.run([sys.executable, "-c", src], check=True)
            times.append(time.perf_counter() - started)
        return statistics.median(times)
    bare = run("pass")
    deps = run(base)
    full = run(code)
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", code], capture_output=True, text=True, check=True)
    own = next(int(line.split("|")[0].split(":")[1]) for line in proc.stderr.splitlines()
               if line.rstrip().endswith("QuorvelLinkHub"))
    print("Import time (median of 15 interpreter starts)")
    print(f"  python -c pass            {bare * 1e3:8.1f} ms")
    print(f"  its imports alone         {deps * 1e3:8.1f} ms")
    print(f"  import QuorvelLinkHub     {full * 1e3:8.1f} ms   ratio to its imports alone {full / deps:.3f}")
    print(f"  the module's own init     {own / 1e3:8.2f} ms   (-X importtime self time)")


def device_records(sim_binary):
    """The records the virtual hub serves in bench_export, without the export."""
    from quorvel_link.hubsim import HubSim, read_history_file

    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "records.hex")
        with HubSim("--records", str(RECORDS), "--seed", "11", "--dump-history", dump,
                    binary=sim_binary, log_path=os.devnull):
            pass
        return read_history_file(dump)


def main():
    from quorvel_link.hubsim import find_hubsim
    from history_render import records as uniform_records

    binary = find_hubsim()
    if binary is None:
        sys.exit("quorvel-hubsim not found: run `make install` first")
    if sys.argv[1:] == ["ratios"]:  # the ratio table alone
        bench_ratios({"the hub's mix": device_records(binary),
                      "each kind alike": uniform_records(random.Random(2024))})
        return
    if sys.argv[1:] == ["pty"]:  # the pty paths alone
        bench_pty(binary)
        return
    records = bench_export(binary)
    print()
    bench_exchanges(records)
    print()
    bench_ratios({"the hub's mix": records, "each kind alike": uniform_records(random.Random(2024))})
    print()
    bench_pty(binary)
    print()
    bench_import()


if __name__ == "__main__":
    main()
