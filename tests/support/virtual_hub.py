"""The virtual hub's state read through a driver of its own."""

from QuorvelLinkHub import IlvexHub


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
