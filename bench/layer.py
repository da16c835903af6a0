"""The session layer (`Stimulator`) against a plain pyserial client, in wall time.

Both talk to the virtual hub paced at 115200 baud, once with no relay
latency and once with 15 ms. The plain client makes the same exchanges as
the layer and nothing else: for each request it writes the frame the driver
writes (recorded once from `IlvexHub` on a recording port) and reads the
answer's head and then its data, checking lengths only. It is what a user
writes who leaves the layer for speed, so the layer's figures are measured
against it:

    operation              what the layer calls            what the plain client exchanges
    set amplitude          set_amplitude(1, 20)            set amplitude
    read amplitude         amplitude(1)                    read amplitude
    battery                battery()                       battery level
    start                  start(1)                        start
    stop                   stop(1)                         stop
    start with a ceiling   start(1), max_amplitude=40      read amplitude, start
    device_info            device_info()                   the six information strings, battery
    poll                   amplitude(1), amplitude(2),     the same three reads
                           battery()
    open                   Stimulator(..., set_clock=False) open the port, connect
    close                  close()                         stop 1, stop 2, disconnect, close the port

The layer and the plain client each have a virtual hub of their own (one
more for the layer's session with a ceiling), with the same options. A
round opens both, runs every operation on both and closes both, the one
that goes first alternating from round to round, so that drift hits both
alike; the figures are medians over the rounds, after warm-up rounds.

Goals: at most 1.3 times the plain client with no latency and 1.1 times
with 15 ms; open at most 1.5 times + 25 ms, close at most 1.5 times + 5 ms.
The layer's sessions are opened as a user opens them (exclusive port, the
guardian, signal handling), with set_clock=False so that connecting is the
same one exchange on both sides. Beside each operation: its line time (the
bytes of its requests and answers at 10 bit times a byte), the requests
each virtual hub received (from its traffic log), the CPU of this process
on each side, and the ratio paired by round with its quartiles (the goal is
checked on the ratio of the medians).

    .venv/bin/python bench/layer.py [--quick] [--rounds N] [--json FILE]

`make bench` runs it with LAYER_BENCH_ARGS (e.g. LAYER_BENCH_ARGS=--quick).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import serial

from QuorvelLinkHub import IlvexHub
from quorvel_link import Stimulator
from quorvel_link.hubsim import HubSim, find_hubsim

BAUD = 115200
BIT_TIMES_PER_BYTE = 10
SERIAL = "123456"
TIMEOUT = 3.0  # the read timeout of both clients (the driver's and the layer's default)
AMPLITUDE = 20
CEILING = 40
LATENCIES_MS = (0, 15)
ROUNDS, WARMUP = 60, 3
QUICK_ROUNDS, QUICK_WARMUP = 5, 1


@dataclass(frozen=True)
class Exchange:
    """One request as the driver writes it and the reads of its answer:
    the head (echo and status of an EPG answer) and then the data; a hub
    answer without a head is one read."""

    name: str
    frame: bytes
    reads: tuple[int, ...]

    @property
    def line_bytes(self) -> int:
        return len(self.frame) + sum(self.reads)


class RecordingPort:
    """A port that keeps each frame the driver writes and the sizes it
    reads for it, and answers with that many bytes (an EPG answer with its
    echo and status 0)."""

    def __init__(self) -> None:
        self.sent: list[tuple[bytes, list[int]]] = []
        self.port, self.baudrate, self.timeout, self.is_open = "recording", BAUD, TIMEOUT, True

    def isOpen(self) -> bool:
        return True

    def write(self, data: bytes) -> int:
        self.sent.append((bytes(data), []))
        return len(data)

    def read(self, size: int = 1) -> bytes:
        frame, reads = self.sent[-1]
        reads.append(size)
        if frame.startswith(b"#!E"):
            return (frame[3:4] + b"\x00" + bytes([AMPLITUDE]) * size)[:size]
        return b"1" * size

    def flushOutput(self) -> None:
        pass

    def flush(self) -> None:
        pass


# The driver calls whose frames the plain client sends, by the name it uses.
DRIVER_CALLS: dict[str, Callable[[IlvexHub], object]] = {
    "connect": lambda hub: hub.Connect(SERIAL),
    "disconnect": lambda hub: hub.Disconnect(),
    "set amplitude": lambda hub: hub.SetAmplitude(1, AMPLITUDE),
    "read amplitude 1": lambda hub: hub.ReadAmplitude(1),
    "read amplitude 2": lambda hub: hub.ReadAmplitude(2),
    "start 1": lambda hub: hub.StartStimulation(1),
    "stop 1": lambda hub: hub.StopStimulation(1),
    "stop 2": lambda hub: hub.StopStimulation(2),
    "serial": lambda hub: hub.ReadSerial(),
    "model": lambda hub: hub.ReadModel(),
    "manufacturer": lambda hub: hub.ReadManufacturer(),
    "firmware": lambda hub: hub.ReadFirmware(),
    "hardware": lambda hub: hub.ReadHardware(),
    "software": lambda hub: hub.ReadSoftware(),
    "battery": lambda hub: hub.ReadBattery(),
}


def record_exchanges() -> dict[str, Exchange]:
    """Each driver call's one request and the sizes of its answer, as the
    driver writes and reads them."""
    hub = IlvexHub()
    port = RecordingPort()
    hub.ser = port  # type: ignore[assignment]
    exchanges = {}
    for name, call in DRIVER_CALLS.items():
        before = len(port.sent)
        call(hub)
        sent = port.sent[before:]
        if len(sent) != 1 or len(sent[0][1]) != 1:
            raise RuntimeError(f"the driver's {name!r} made {sent!r}; one request and one read expected")
        frame, (size,) = sent[0]
        reads = (2, size - 2) if frame.startswith(b"#!E") and size > 2 else (size,)
        exchanges[name] = Exchange(name, frame, reads)
    return exchanges


class PlainClient:
    """A plain pyserial client: writes a frame, reads the answer's head and
    data, checks their lengths, nothing more."""

    def __init__(self, port: str, exchanges: dict[str, Exchange]) -> None:
        self.port = port
        self.exchanges = exchanges
        self.ser: serial.Serial | None = None
        self.connected = False

    def exchange(self, name: str) -> bytes:
        ser = self.ser
        assert ser is not None
        exchange = self.exchanges[name]
        ser.write(exchange.frame)
        answer = b""
        for size in exchange.reads:
            got = ser.read(size)
            if len(got) != size:
                raise RuntimeError(f"plain client: {len(got)} of the {size} bytes of the answer to "
                                   f"{name!r} came within {TIMEOUT} s ({answer + got!r}); is the virtual "
                                   f"hub on {self.port} running?")
            answer += got
        return answer

    def open(self) -> bytes:
        """Opens the port and connects: the hub's answer to the connect request."""
        self.ser = serial.Serial(self.port, BAUD, timeout=TIMEOUT)
        self.connected = True  # from here on, closing stops both channels
        return self.exchange("connect")

    def close(self) -> None:
        assert self.ser is not None
        self.exchange("stop 1")
        self.exchange("stop 2")
        self.exchange("disconnect")
        self.connected = False
        self.ser.close()
        self.ser = None

    def abandon(self) -> None:
        """On the way out after a failure: both channels stopped, the hub
        disconnected and the port closed, as far as the line allows."""
        if self.ser is None:
            return
        try:
            if self.connected:
                for name in ("stop 1", "stop 2", "disconnect"):
                    try:
                        self.exchange(name)
                    except (RuntimeError, serial.SerialException) as e:
                        print(f"plain client: {e}", file=sys.stderr)
        finally:
            self.connected = False
            self.ser.close()
            self.ser = None


class RequestLog:
    """The requests a virtual hub received, counted from its traffic log
    (one "rx" line each, written as the request arrives)."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._file = open(path, "rb")
        self._file.seek(0, os.SEEK_END)
        self._partial = b""

    def new_requests(self) -> int:
        """Requests logged since the last call."""
        text = self._partial + self._file.read()
        lines = text.split(b"\n")
        self._partial = lines.pop()
        return sum(1 for line in lines if line.split()[1:2] == [b"rx"])

    def close(self) -> None:
        self._file.close()


@dataclass
class Operation:
    name: str
    layer: Callable[[Bench], object]
    plain: Callable[[Bench], object]
    exchanges: tuple[str, ...]
    after_layer: Callable[[Bench], object] | None = None  # untimed: puts the device back
    after_plain: Callable[[Bench], object] | None = None
    layer_hub: str = "layer"  # the virtual hub of the layer's side: "layer" or "ceiling"


class Bench:
    """The two clients of one latency and the operations run on them: the
    layer's sessions (one opened and closed each round, one with a ceiling
    for the whole run) and the plain client, each on a virtual hub of its
    own."""

    def __init__(self, hubs: dict[str, HubSim], exchanges: dict[str, Exchange]) -> None:
        self.layer_port = hubs["layer"].port
        self.exchanges = exchanges
        self.logs = {name: RequestLog(hub.log_path) for name, hub in hubs.items()}
        self.stim: Stimulator | None = None
        self.ceiling = Stimulator(hubs["ceiling"].port, SERIAL, timeout=TIMEOUT, set_clock=False,
                                  max_amplitude=CEILING)
        self.ceiling.set_amplitude(1, AMPLITUDE)
        self.plain = PlainClient(hubs["plain"].port, exchanges)

    @property
    def session(self) -> Stimulator:
        """The layer's session of this round."""
        assert self.stim is not None, "the layer's session is not open"
        return self.stim

    def open_layer(self) -> None:
        self.stim = Stimulator(self.layer_port, SERIAL, timeout=TIMEOUT, set_clock=False)

    def close_layer(self) -> None:
        assert self.stim is not None
        stim, self.stim = self.stim, None
        stim.close()

    def run_plain(self, *names: str) -> None:
        for name in names:
            self.plain.exchange(name)

    def close(self) -> None:
        """Everything closed, whatever fails on the way (each closing stops
        its channels)."""
        try:
            self.plain.abandon()
        finally:
            try:
                if self.stim is not None:
                    self.close_layer()
            finally:
                try:
                    self.ceiling.close()
                finally:
                    for request_log in self.logs.values():
                        request_log.close()


def plain_exchanges(*names: str) -> Callable[[Bench], object]:
    return lambda bench: bench.run_plain(*names)


def layer_poll(bench: Bench) -> None:
    stim = bench.session
    stim.amplitude(1)
    stim.amplitude(2)
    stim.battery()


OPERATIONS = [
    Operation("open", Bench.open_layer, lambda bench: bench.plain.open(), ("connect",)),
    Operation("set amplitude", lambda bench: bench.session.set_amplitude(1, AMPLITUDE),
              plain_exchanges("set amplitude"), ("set amplitude",)),
    Operation("read amplitude", lambda bench: bench.session.amplitude(1),
              plain_exchanges("read amplitude 1"), ("read amplitude 1",)),
    Operation("battery", lambda bench: bench.session.battery(), plain_exchanges("battery"), ("battery",)),
    Operation("start", lambda bench: bench.session.start(1), plain_exchanges("start 1"), ("start 1",)),
    Operation("stop", lambda bench: bench.session.stop(1), plain_exchanges("stop 1"), ("stop 1",)),
    Operation("start with a ceiling", lambda bench: bench.ceiling.start(1),
              plain_exchanges("read amplitude 1", "start 1"), ("read amplitude 1", "start 1"),
              after_layer=lambda bench: bench.ceiling.stop(1), after_plain=plain_exchanges("stop 1"),
              layer_hub="ceiling"),
    Operation("device_info", lambda bench: bench.session.device_info(),
              plain_exchanges("serial", "model", "manufacturer", "firmware", "hardware", "software", "battery"),
              ("serial", "model", "manufacturer", "firmware", "hardware", "software", "battery")),
    Operation("poll", layer_poll, plain_exchanges("read amplitude 1", "read amplitude 2", "battery"),
              ("read amplitude 1", "read amplitude 2", "battery")),
    Operation("close", Bench.close_layer, lambda bench: bench.plain.close(), ("stop 1", "stop 2", "disconnect")),
]


def goal(name: str, latency_ms: int) -> tuple[float, float]:
    """(factor, extra seconds): the layer's time is to be at most
    factor * plain + extra."""
    if name == "open":
        return 1.5, 0.025
    if name == "close":
        return 1.5, 0.005
    return (1.3 if latency_ms == 0 else 1.1), 0.0


def goal_text(factor: float, extra: float) -> str:
    return f"<= {factor:g}x" + (f" + {extra * 1e3:g} ms" if extra else "")


def check_plain_answers(bench: Bench) -> None:
    """Once, before timing: the plain client's exchanges are answered as
    the layer's are (connected, status 0, the amplitude set), so that it is
    not timing refusals."""
    plain = bench.plain
    answer = plain.open()
    if answer != b"1":
        raise RuntimeError(f"plain client: the hub answered the connect request with {answer!r}, not b'1'")
    plain.exchange("set amplitude")
    for name, exchange in bench.exchanges.items():
        if name in ("connect", "disconnect") or not exchange.frame.startswith(b"#!E"):
            continue
        answer = plain.exchange(name)
        if answer[:2] != exchange.frame[3:4] + b"\x00":
            raise RuntimeError(f"plain client: the answer to {name!r} is {answer.hex(' ')}; its echo "
                               f"and status 0 expected")
        if name == "read amplitude 1" and answer[2] != AMPLITUDE:
            raise RuntimeError(f"plain client: amplitude {answer[2]} read back, {AMPLITUDE} set")
    plain.close()


@dataclass
class Sample:
    """One run of an operation on one side."""

    wall: float  # seconds
    cpu: float  # seconds of this process's CPU (all its threads)
    requests: int  # requests its virtual hub received


Samples = dict[str, dict[str, list[Sample]]]


def run_round(bench: Bench, layer_first: bool, samples: Samples | None) -> None:
    """Each operation once on each side, kept in `samples` when given."""
    clock, cpu_clock = time.perf_counter, time.process_time
    for op in OPERATIONS:
        sides = [("layer", op.layer, op.after_layer, op.layer_hub), ("plain", op.plain, op.after_plain, "plain")]
        if not layer_first:
            sides.reverse()
        for side, run, after, hub in sides:
            request_log = bench.logs[hub]
            request_log.new_requests()
            cpu_started = cpu_clock()
            started = clock()
            run(bench)
            took = clock() - started
            cpu = cpu_clock() - cpu_started
            sent = request_log.new_requests()
            if after is not None:
                after(bench)
            if samples is not None:
                samples[op.name][side].append(Sample(took, cpu, sent))


def quartiles(values: list[float]) -> tuple[float, float]:
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def measure(binary: str, latency_ms: int, rounds: int, warmup: int,
            exchanges: dict[str, Exchange]) -> list[dict[str, Any]]:
    options = ("--baud", BAUD, "--latency-ms", latency_ms, "--serial", SERIAL)
    samples: Samples = {op.name: {"layer": [], "plain": []} for op in OPERATIONS}
    with contextlib.ExitStack() as stack:
        hubs = {name: stack.enter_context(HubSim(*options, binary=binary)) for name in ("layer", "ceiling", "plain")}
        bench = Bench(hubs, exchanges)
        try:
            check_plain_answers(bench)
            for i in range(warmup + rounds):
                run_round(bench, layer_first=i % 2 == 0, samples=samples if i >= warmup else None)
        finally:
            bench.close()
    rows = []
    for op in OPERATIONS:
        layer_runs, plain_runs = samples[op.name]["layer"], samples[op.name]["plain"]
        layer = statistics.median(r.wall for r in layer_runs)
        plain = statistics.median(r.wall for r in plain_runs)
        # The ratio of the two runs of the same round, which drift hits alike.
        paired = [a.wall / b.wall for a, b in zip(layer_runs, plain_runs)]
        factor, extra = goal(op.name, latency_ms)
        line = sum(exchanges[name].line_bytes for name in op.exchanges) * BIT_TIMES_PER_BYTE / BAUD
        rows.append({
            "operation": op.name, "layer_ms": layer * 1e3, "plain_ms": plain * 1e3, "ratio": layer / plain,
            "goal": goal_text(factor, extra), "goal_factor": factor, "goal_extra_ms": extra * 1e3,
            "met": layer <= factor * plain + extra, "line_ms": line * 1e3,
            "paired_ratio_median": statistics.median(paired), "paired_ratio_quartiles": quartiles(paired),
            "layer_cpu_ms": statistics.median(r.cpu for r in layer_runs) * 1e3,
            "plain_cpu_ms": statistics.median(r.cpu for r in plain_runs) * 1e3,
            "exchanges": list(op.exchanges),
            "layer_requests": statistics.median(r.requests for r in layer_runs),
            "plain_requests": statistics.median(r.requests for r in plain_runs),
            "layer_samples_ms": [r.wall * 1e3 for r in layer_runs],
            "plain_samples_ms": [r.wall * 1e3 for r in plain_runs],
        })
    return rows


def print_table(latency_ms: int, rounds: int, rows: list[dict[str, Any]]) -> None:
    print(f"The session layer against a plain pyserial client: virtual hub at {BAUD} baud, relay latency "
          f"{latency_ms} ms; median of {rounds} rounds, interleaved")
    print(f"  {'operation':<22} {'layer':>10} {'plain':>10} {'ratio':>7}  {'goal':<16} {'met':<4}"
          f"{'line time':>10} {'requests':>9} {'CPU layer/plain':>17} {'paired ratio':>18}")
    for row in rows:
        sent = f"{row['layer_requests']:g}/{row['plain_requests']:g}"
        cpu = f"{row['layer_cpu_ms']:.2f}/{row['plain_cpu_ms']:.2f} ms"
        low, high = row["paired_ratio_quartiles"]
        paired = f"{row['paired_ratio_median']:.2f} ({low:.2f}-{high:.2f})"
        print(f"  {row['operation']:<22} {row['layer_ms']:7.2f} ms {row['plain_ms']:7.2f} ms "
              f"{row['ratio']:6.2f}x  {row['goal']:<16} {'yes' if row['met'] else 'NO':<4}"
              f"{row['line_ms']:7.2f} ms {sent:>9} {cpu:>17} {paired:>18}")
    print("  (ratio: of the medians, which the goal is checked on; line time: the bytes of the plain client's "
          "exchanges;\n   requests: what the virtual hub received from each, median a round; CPU: of this "
          "process;\n   paired ratio: median and quartiles of the two runs' ratio in each round)")
    missed = [row["operation"] for row in rows if not row["met"]]
    print(f"  goals met: {len(rows) - len(missed)} of {len(rows)}"
          + (f" (missed: {', '.join(missed)})" if missed else ""))


def print_exchanges(exchanges: dict[str, Exchange]) -> None:
    print(f"The exchanges, as the driver writes and reads them, and their line time at {BAUD} baud "
          f"({BIT_TIMES_PER_BYTE} bit times a byte)")
    print(f"  {'exchange':<18} {'request':>8} {'answer':>14} {'line time':>10}")
    for e in exchanges.values():
        reads = " + ".join(map(str, e.reads))
        line = e.line_bytes * BIT_TIMES_PER_BYTE / BAUD
        print(f"  {e.name:<18} {len(e.frame):6d} B {reads:>12} B {line * 1e3:7.3f} ms")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="The session layer against a plain pyserial client.")
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK_ROUNDS} rounds after {QUICK_WARMUP} warm-up round (a smoke test)")
    parser.add_argument("--rounds", type=int, help=f"rounds measured (default {ROUNDS}, {QUICK_ROUNDS} with --quick)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    args = parser.parse_args(argv)
    rounds = args.rounds if args.rounds is not None else QUICK_ROUNDS if args.quick else ROUNDS
    warmup = QUICK_WARMUP if args.quick else WARMUP
    if rounds < 1:
        parser.error("--rounds must be at least 1")

    binary = find_hubsim()
    if binary is None:
        print("quorvel-hubsim not found: run `make install` first (or set QLH_HUBSIM)", file=sys.stderr)
        return 1
    exchanges = record_exchanges()
    print_exchanges(exchanges)
    results = {}
    for latency_ms in LATENCIES_MS:
        print()
        rows = measure(binary, latency_ms, rounds, warmup, exchanges)
        print_table(latency_ms, rounds, rows)
        results[str(latency_ms)] = rows
    if args.json:
        figures = {
            "baud": BAUD, "rounds": rounds, "warmup": warmup, "serial": SERIAL,
            "frames": {name: {"frame": e.frame.hex(" "), "reads": list(e.reads)} for name, e in exchanges.items()},
            "latency_ms": results,
        }
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(figures, f, indent=1)
            f.write("\n")
        print(f"\nfigures written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
