"""How soon the guardian stops both channels, over a pseudo-terminal served
by the virtual hub with its default frame gap of 1 s:

1. after `kill -9` of a program between two exchanges (it stops at once),
2. after `kill -9` of a program inside an exchange, half a frame written
   (it waits out the frame gap first, so the hub drops the half frame),
3. from the start of `quorvel-link --port P --serial S stop` while the
   program's session holds the port (the emergency stop from outside).

Each figure is the time until the virtual hub received the stop of
channel 2 (the later of the two), median and range over the rounds
(QLH_BENCH_ROUNDS, 15 by default; the last two cases a third as many),
to within a few milliseconds: the hub's log counts from the program's first
request, placed on this clock by the time just before it was sent.
"""

import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from quorvel_link.hubsim import HubSim, find_hubsim
from quorvel_link.lifecycle.guardian import guardian_binary

ROUNDS = int(os.environ.get("QLH_BENCH_ROUNDS", "15"))
GAP = 1.0  # the virtual hub's default frame gap

PROGRAM = """
import json, os, sys, time
import serial
from QuorvelLinkHub import IlvexHub
from quorvel_link.lifecycle.guardian import Guardian

port, number, log, mode = sys.argv[1:5]
ser = serial.Serial(port, 115200, timeout=1, exclusive=True)
hub = IlvexHub()
hub.ser = ser
guardian = Guardian.start(ser.fileno(), port=port, serial=number, frame_gap=%r, timeout=1, log_path=log)
guardian.wait_ready()
began = time.clock_gettime(time.CLOCK_BOOTTIME)
with guardian.hold():
    hub.Connect(number)
for channel in (1, 2):
    guardian.started(channel, None)
    with guardian.hold():
        hub.StartStimulation(channel)
if mode == "inside":
    with guardian.hold():
        os.write(ser.fileno(), b"#!E")
        print(json.dumps({"began": began}), flush=True)
        time.sleep(60)
print(json.dumps({"began": began}), flush=True)
time.sleep(60)
""" % GAP


def now():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def stop_2_frame():
    out = subprocess.run([guardian_binary(), "--print-frames"], capture_output=True, text=True, check=True).stdout
    return next(bytes.fromhex(frame) for name, frame, _ in (line.split() for line in out.splitlines())
                if name == "stop-2")


def received(sim, began, frame, timeout=10):
    """When (now() seconds) the virtual hub received `frame`, its clock set by
    the program's first request, sent at `began`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        rows = [(float(line[:10]), bytes.fromhex(line[16:].split("  ")[0]))
                for line in sim.log_text().splitlines() if line[11:15].strip() == "rx"]
        hits = [t for t, data in rows if data == frame]
        if hits:
            return began - rows[0][0] + hits[-1]
        time.sleep(0.005)
    raise TimeoutError("the virtual hub got no stop of channel 2")


def one_round(tmp, script, frame, mode):
    with HubSim(log_path=Path(tmp) / f"hub-{mode}.log") as sim:
        proc = subprocess.Popen([sys.executable, script, sim.port, "123456", str(Path(tmp) / "guardian.log"), mode],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            ready = select.select([proc.stdout], [], [], 20)[0]
            if not ready:
                raise TimeoutError("the program did not start")
            began = json.loads(proc.stdout.readline())["began"]
            if mode == "outside":
                asked = now()
                done = subprocess.run([str(Path(sys.executable).with_name("quorvel-link")), "--port", sim.port,
                                       "--serial", "123456", "stop"], capture_output=True, text=True)
                if done.returncode != 0:
                    raise RuntimeError(f"quorvel-link stop failed: {done.stderr.strip()}")
                return received(sim, began, frame) - asked
            killed = now()
            os.killpg(proc.pid, signal.SIGKILL)
            return received(sim, began, frame) - killed
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            proc.stdout.close()


def main():
    if find_hubsim() is None or not os.access(guardian_binary(), os.X_OK):
        sys.exit("quorvel-hubsim or quorvel-guardian not found: run `make install` first")
    frame = stop_2_frame()
    cases = [("kill -9 between two exchanges", "between", ROUNDS),
             ("kill -9 inside an exchange (half a frame)", "inside", max(3, ROUNDS // 3)),
             ("emergency stop: quorvel-link stop from outside", "outside", max(3, ROUNDS // 3))]
    print(f"The guardian: both channels off after (virtual hub on a pty, frame gap {GAP:g} s)")
    print(f"  {'case':<48} {'median':>9} {'min':>9} {'max':>9} {'rounds':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "program.py")
        Path(script).write_text(PROGRAM)
        for name, mode, rounds in cases:
            times = [one_round(tmp, script, frame, mode) for _ in range(rounds)]
            print(f"  {name:<48} {statistics.median(times) * 1000:>7.0f}ms {min(times) * 1000:>7.0f}ms "
                  f"{max(times) * 1000:>7.0f}ms {rounds:>7}")


if __name__ == "__main__":
    main()
