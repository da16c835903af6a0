"""Benchmarks, printed as figures and ratios measured in one run.

1. CPU per exchange and per rendered record, with a port whose methods are C
   builtins (so the port costs next to nothing), against the line time of
   the same exchange at 115200 baud.
2. SaveHistory of 2,000 records against the virtual hub paced at 115200
   baud, against the line time of those records (26 bytes each at 10 bits a
   byte); the final read timeout is reported separately.
3. The import time of the module.

Run with `make bench`.
"""

import collections
import itertools
import os
import statistics
import subprocess
import sys
import tempfile
import time
import types

from QuorvelLinkHub import IlvexHub

BAUD = 115200
BIT_TIMES_PER_BYTE = 10
RECORDS = int(os.environ.get("QLH_BENCH_RECORDS", "2000"))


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


def main():
    from quorvel_link.hubsim import find_hubsim

    binary = find_hubsim()
    if binary is None:
        sys.exit("quorvel-hubsim not found: run `make install` first")
    records = bench_export(binary)
    print()
    bench_exchanges(records)
    print()
    bench_import()


if __name__ == "__main__":
    main()
