"""The history export as users feel it: wall time of `Stimulator.export`
against a plain pyserial client doing the same exchanges on the same line,
and against the line time of those bytes.

The virtual hub is paced at 115200 baud, without and with a 15 ms relay
latency. The plain client writes each request and reads each answer as its
2-byte head, then its data bytes when the status is 0: marker reset, count,
every record, the end answer, marker reset. The layer's export (default 3 s
timeout) does the same exchanges and writes the CSV file. Both run in turns
on the same virtual hub, each on its own connection; the figures are
medians of a few rounds.

Printed per history size: line (and latency) time, the plain client, the
layer, the layer's ratio to each, and whether it is within the goal of
1.05 x the plain client + 60 ms.

QLH_BENCH_EXPORT_ROUNDS sets the rounds (3 by default; with the relay
latency at most 2, as those reads are long); QLH_BENCH_EXPORT_SIZES and
QLH_BENCH_EXPORT_LATENCIES (comma-separated) the history sizes and the
latencies in ms.
"""

import os
import statistics
import sys
import tempfile
import time

import serial

from quorvel_link import Stimulator
from quorvel_link.hubsim import HubSim

BAUD = 115200
BIT_TIMES_PER_BYTE = 10
SERIAL = "123456"
SIZES = tuple(int(n) for n in os.environ.get("QLH_BENCH_EXPORT_SIZES", "0,1,300,1000").split(","))
LATENCIES_MS = tuple(int(n) for n in os.environ.get("QLH_BENCH_EXPORT_LATENCIES", "0,15").split(","))
ROUNDS = int(os.environ.get("QLH_BENCH_EXPORT_ROUNDS", "3"))
GOAL_RATIO, GOAL_EXTRA = 1.05, 0.060

RESET, COUNT, RECORD = b"\x04", b"\x27", b"\x26"


def frame(command: bytes) -> bytes:
    return b"#!E" + command + b"$^"


def line_time(records: int, latency: float) -> float:
    """Seconds the line (and the relay) needs for the read's bytes:
    reset, count, the records, the end answer, reset."""
    exchanges = [(RESET, 2), (COUNT, 6), *[(RECORD, 20)] * records, (RECORD, 2), (RESET, 2)]
    sent = sum(len(frame(command)) + answer for command, answer in exchanges)
    return sent * BIT_TIMES_PER_BYTE / BAUD + latency * len(exchanges)


class PlainClient:
    """The same exchanges with pyserial alone, no checks beyond the head."""

    def __init__(self, port: str) -> None:
        self.port = serial.Serial(port, BAUD, timeout=3)
        self.port.write(b"#!A" + SERIAL.encode() + b"$^")
        if self.port.read(1) != b"1":
            raise SystemExit("the plain client could not connect")

    def ask(self, command: bytes, data: int) -> tuple[bytes, bytes]:
        self.port.write(frame(command))
        head = self.port.read(2)
        return head, self.port.read(data) if len(head) == 2 and head[1] == 0 else b""

    def read_history(self) -> int:
        self.ask(RESET, 0)
        self.ask(COUNT, 4)
        records = 0
        while True:
            head, data = self.ask(RECORD, 18)
            if len(head) < 2 or head[1] != 0:
                break
            records += 1
        self.ask(RESET, 0)
        return records

    def close(self) -> None:
        self.port.write(b"#!D$^")
        self.port.read(1)
        self.port.close()


def timed(call) -> float:
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def measure(records: int, latency_ms: int, folder: str) -> tuple[float, float, float]:
    options = ["--serial", SERIAL, "--records", records, "--baud", BAUD]
    if latency_ms:
        options += ["--latency-ms", latency_ms]
    plain, layer = [], []
    rounds = min(ROUNDS, 2) if latency_ms else ROUNDS
    with HubSim(*options) as sim:
        for _ in range(rounds):
            client = PlainClient(sim.port)
            try:
                got: list[int] = []
                plain.append(timed(lambda: got.append(client.read_history())))
                assert got == [records], got
            finally:
                client.close()
            with Stimulator(sim.port, SERIAL) as stim:
                path = os.path.join(folder, "history.csv")
                results = []
                layer.append(timed(lambda: results.append(stim.export(path))))
                assert results[0].read == records, results
    return line_time(records, latency_ms / 1000), statistics.median(plain), statistics.median(layer)


def main() -> None:
    print(f"history export at {BAUD} baud: the layer's export against a plain pyserial client "
          f"(head, then data) and the line time; medians of {ROUNDS} rounds (2 with latency)")
    print(f"{'latency':>8} {'records':>8} {'line':>9} {'plain':>9} {'layer':>9} {'/plain':>7} {'/line':>7}  goal")
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for latency_ms in LATENCIES_MS:
            for records in SIZES:
                line, plain, layer = measure(records, latency_ms, folder)
                goal = GOAL_RATIO * plain + GOAL_EXTRA
                ok = layer <= goal
                failed += not ok
                print(f"{latency_ms:>6} ms {records:>8} {line:>8.3f}s {plain:>8.3f}s {layer:>8.3f}s "
                      f"{layer / plain:>7.3f} {layer / line:>7.3f}  {'ok' if ok else 'MISSED'} "
                      f"(<= {goal:.3f}s)")
    if failed:
        print(f"{failed} sizes missed the goal of {GOAL_RATIO} x plain + {GOAL_EXTRA * 1000:.0f} ms")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
