"""An example session: connect, show the device, run a short stimulation,
export the history and show its first lines.

Without --port it starts the virtual hub (quorvel-hubsim) and talks to it.
With --port it drives a real hub, and a stimulator is applied to a person:
then it only reads and exports, unless --stimulate is given. Whatever it
starts, it stops on the way out (and the session layer stops both channels
again when it disconnects).

    python examples/session.py                                         # virtual hub
    python examples/session.py --port /dev/ttyUSB0 --serial NNNNNN     # read and export only
    python examples/session.py --port /dev/ttyUSB0 --serial NNNNNN --stimulate
"""

import argparse
import contextlib
import os
import sys
import tempfile
import time

from quorvel_link import Stimulator, StimulatorError


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="serial device of a real hub (default: start the virtual hub)")
    parser.add_argument("--serial", default="123456", help="the stimulator's serial number (default: %(default)s)")
    parser.add_argument("--stimulate", action="store_true",
                        help="with --port: also run the short stimulation (always done on the virtual hub)")
    parser.add_argument("--channel", type=int, default=1, choices=(1, 2), help="stimulation channel (default: 1)")
    parser.add_argument("--amplitude", type=int, default=20, help="amplitude set-point, device units "
                        "(default: %(default)s; also the session's ceiling)")
    parser.add_argument("--seconds", type=float, default=0.5, help="how long to stimulate (default: %(default)s)")
    parser.add_argument("--history", metavar="PATH", help="export file, kept (default: a file in a temporary "
                        "folder that is removed on the way out)")
    parser.add_argument("--records", type=int, default=120, help="records the virtual hub holds (default: %(default)s)")
    parser.add_argument("--timeout", type=float, help="seconds to wait for an answer (default: 3 on a real "
                        "hub, 0.5 on the virtual one)")
    return parser.parse_args()


@contextlib.contextmanager
def hub_port(args):
    """The device to open: the given port, or a virtual hub started here."""
    if args.port:
        yield args.port
        return
    from quorvel_link.hubsim import HubSim

    print("starting the virtual hub (quorvel-hubsim) ...")
    with HubSim("--serial", args.serial, "--records", str(args.records), "--seed", "7",
                "--record-changes") as sim:
        print(f"virtual hub on {sim.port}")
        yield sim.port


def show(label, value):
    print(f"  {label:<16} {value}")


def stimulate(stimulator, args):
    ch = args.channel
    print(f"stimulation on channel {ch}: amplitude {args.amplitude}, pulse width 300, frequency 50")
    stimulator.set_amplitude(ch, args.amplitude)
    stimulator.set_pulse_width(ch, 300)
    stimulator.set_frequency(ch, 50)
    try:
        # The duration bounds it even if this script hangs: the session stops
        # the channel at the deadline, and its guardian process does if the
        # script cannot.
        stimulator.start(ch, duration=args.seconds + 1)
        print(f"stimulation started, for {args.seconds} s (at most {args.seconds + 1} s)")
        show("amplitude", stimulator.amplitude(ch))
        show("pulse width", stimulator.pulse_width(ch))
        show("frequency", stimulator.frequency(ch))
        time.sleep(args.seconds)
    finally:
        stimulator.stop(ch)
        print("stimulation stopped")


def run(args, port, folder):
    virtual = not args.port
    timeout = args.timeout or (0.5 if virtual else 3.0)
    print(f"connecting to stimulator {args.serial} on {port} ...")
    # Set the clock only on the virtual hub: against a real stimulator this
    # example changes nothing unless asked to (--stimulate).
    with Stimulator(port, args.serial, timeout=timeout, set_clock=virtual,
                    max_amplitude=args.amplitude) as stimulator:
        print("connected" + (" (the stimulator's clock set from this computer's)" if virtual else ""))
        info = stimulator.device_info()
        print("device")
        for label in ("serial", "model", "manufacturer", "firmware", "hardware", "software"):
            show(label, getattr(info, label))
        show("battery", f"{info.battery}%")
        show("clock", f"{stimulator.clock():%m/%d/%Y %I:%M:%S %p}")

        if virtual or args.stimulate:
            stimulate(stimulator, args)
        else:
            print("not stimulating (a real stimulator: give --stimulate to run the short stimulation)")

        path = args.history or os.path.join(folder, "history.csv")
        print("exporting the history ...")
        started = time.monotonic()
        result = stimulator.export(path, "all")
        elapsed = time.monotonic() - started
        print(f"{result.written} of {result.read} records written to {result.path} in {elapsed:.1f} s")
        if result.written:
            with open(result.path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            print("the first lines:")
            for line in lines[:6]:
                print("  " + line)
        print("disconnecting (stimulation is stopped on both channels first)")
    if args.history:
        print(f"the export is kept in {os.path.abspath(args.history)}")
    else:
        print("the export was in a temporary folder, removed now (--history PATH keeps it)")
    print("done")


def main():
    args = parse_args()
    try:
        with hub_port(args) as port, tempfile.TemporaryDirectory() as folder:
            run(args, port, folder)
    except StimulatorError as e:
        print(f"session failed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
