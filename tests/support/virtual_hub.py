"""The virtual hub's state read through a driver of its own, and the rule
for a virtual hub that is not built: the tests that need it fail, unless
QLH_ALLOW_MISSING_BINARIES=1 lets them be skipped (a checkout without the
native build); CI never sets it."""

import os

from QuorvelLinkHub import IlvexHub

ALLOW_MISSING = "QLH_ALLOW_MISSING_BINARIES"
_MISSING = ("quorvel-hubsim is not built", "quorvel-hubsim is not installed")


def missing_binary(report):
    """For a skipped test or module (a pytest report): the failure text to
    give it instead, when it was skipped because the virtual hub is not
    built and nothing allows that; else None."""
    if not report.skipped or os.environ.get(ALLOW_MISSING) == "1":
        return None
    longrepr = report.longrepr
    reason = longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)
    if not any(text in reason for text in _MISSING):
        return None
    return (f"{reason.removeprefix('Skipped: ')}: this test needs the virtual hub; build it (make install) or "
            f"point QLH_HUBSIM at it; {ALLOW_MISSING}=1 skips the tests that need it instead")


def channel_states(vh, port=None, *, exclusive=False):
    """Both channels' stimulation state on the virtual hub, read through a
    driver of its own after the session has let go of the port. With
    `exclusive` the port is opened exclusively: it raises while a program
    or its guardian still holds the port, so the probe never cuts in."""
    raw = IlvexHub()
    raw.ser.exclusive = exclusive
    raw.SetPort(port or vh.port)
    raw.Open()
    raw.ser.timeout = 1
    try:
        assert raw.Connect(vh.serial) is True
        return raw.ReadStimulationState(1), raw.ReadStimulationState(2)
    finally:
        raw.Close()
