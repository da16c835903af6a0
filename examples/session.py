"""An example session: connect, show the device, run a short stimulation
sequence, export the history and show its first lines.

Without --port it starts the virtual hub (quorvel-hubsim) and talks to it;
with --port it drives a real hub:

    python examples/session.py                                # virtual hub
    python examples/session.py --port /dev/ttyUSB0 --serial NNNNNN
"""

import argparse
import contextlib
import os
import sys
import tempfile
import time

from QuorvelLinkHub import IlvexHub


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="serial device of a real hub (default: start the virtual hub)")
    parser.add_argument("--serial", default="123456", help="the stimulator's serial number (default: %(default)s)")
    parser.add_argument("--channel", type=int, default=1, help="stimulation channel (default: %(default)s)")
    parser.add_argument("--history", help="export file (default: a file in a temporary folder)")
    parser.add_argument("--records", type=int, default=120, help="records the virtual hub holds (default: %(default)s)")
    return parser.parse_args()


@contextlib.contextmanager
def hub_port(args):
    """The device to open: the given port, or a virtual hub started here."""
    if args.port:
        yield args.port
        return
    from quorvel_link.hubsim import HubSim

    with HubSim("--serial", args.serial, "--records", str(args.records), "--seed", "7") as sim:
        print(f"virtual hub on {sim.port}")
        yield sim.port


def show(label, value):
    print(f"  {label:<22} {value!r}")


def main():
    args = parse_args()
    with hub_port(args) as port, tempfile.TemporaryDirectory() as tmp:
        hub = IlvexHub()
        hub.SetPort(port)
        hub.Open()
        try:
            print(f"connecting to stimulator {args.serial} ...")
            connected = hub.ConnectSync(args.serial)
            if connected is not True:
                print(f"connection failed: {connected!r} ({hub.GetLastError()})")
                return 1

            print("device")
            for label, read in [
                ("serial number", hub.ReadSerial),
                ("model", hub.ReadModel),
                ("manufacturer", hub.ReadManufacturer),
                ("firmware", hub.ReadFirmware),
                ("hardware", hub.ReadHardware),
                ("software", hub.ReadSoftware),
                ("battery %", hub.ReadBattery),
                ("hub version", hub.ReadHubVersion),
                ("module version", hub.ReadAPIVersion),
                ("clock", hub.ReadSystemTime),
            ]:
                show(label, read())

            ch = args.channel
            print(f"stimulation on channel {ch}")
            show("set amplitude 20", hub.SetAmplitude(ch, 20))
            show("set pulse width 300", hub.SetPulseWidth(ch, 300))
            show("set frequency 50", hub.SetFrequency(ch, 50))
            show("start", hub.StartStimulation(ch))
            show("amplitude", hub.ReadAmplitude(ch))
            show("pulse width", hub.ReadPulseWidth(ch))
            show("frequency", hub.ReadFrequency(ch))
            show("state", hub.ReadStimulationState(ch))
            time.sleep(0.5)
            show("stop", hub.StopStimulation(ch))
            show("state", hub.ReadStimulationState(ch))

            path = args.history or os.path.join(tmp, "history.csv")
            print("exporting the history (the last read waits for the read timeout) ...")
            started = time.monotonic()
            saved = hub.SaveHistory(path, "All")
            elapsed = time.monotonic() - started
            if saved:
                with open(path, encoding="utf-8") as f:
                    lines = f.read().splitlines()
                print(f"{len(lines) - 1} records written to {path} in {elapsed:.1f} s; the first lines:")
                for line in lines[:6]:
                    print("  " + line)
            hub.Disconnect()
        finally:
            hub.Close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
