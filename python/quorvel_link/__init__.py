"""The QuorvelLinkHub driver for people: a session layer over ``IlvexHub``.

    from quorvel_link import Stimulator

    with Stimulator("/dev/ttyUSB0", "123456", max_amplitude=40) as stim:
        print(stim.device_info())
        stim.set_amplitude(1, 20)
        stim.start(1)
        ...                        # stopped again on leaving, by any path
        stim.export("history.csv")

Typed errors (:mod:`quorvel_link.errors`), typed results
(:mod:`quorvel_link.records`), traffic logging on the ``quorvel_link.wire``
and ``quorvel_link.session`` loggers (silent unless configured), and pytest
fixtures with a virtual hub (:mod:`quorvel_link.pytest_plugin`). Also here:
the virtual hub launcher (:mod:`quorvel_link.hubsim`), the command-line tool
(:mod:`quorvel_link.cli`) and history plotting (:mod:`quorvel_link.plot`).
"""

import logging

from .errors import (
    ArgumentError, BadAnswerError, IncompleteHistoryError, NoAnswerError, PortError, RefusedError,
    SafetyLimitError, StimulatorError, StopFailedError, WrongSerialError, GuardianError, BoundStoppedError,
    GuardianWarning,
)
from .records import DeviceInfo, ExportResult, HistoryRecord
from .session import CHANNELS, Stimulator


def __getattr__(name: str) -> str:
    # The version is read from the installed distribution when first asked
    # for, not on every import (reading the metadata costs more than the
    # rest of the import).
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import metadata

    try:
        version = metadata.version("QuorvelLinkHub")
    except metadata.PackageNotFoundError:  # pragma: no cover - run from a source tree
        version = "0+unknown"
    globals()["__version__"] = version
    return version


__all__ = [
    "Stimulator", "CHANNELS", "DeviceInfo", "HistoryRecord", "ExportResult",
    "StimulatorError", "PortError", "NoAnswerError", "BadAnswerError", "RefusedError",
    "WrongSerialError", "ArgumentError", "SafetyLimitError", "StopFailedError",
    "IncompleteHistoryError", "GuardianError", "BoundStoppedError", "GuardianWarning", "__version__",
]

# Silent unless the application configures logging.
logging.getLogger("quorvel_link").addHandler(logging.NullHandler())
