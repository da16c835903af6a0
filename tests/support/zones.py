"""Time zones for the history tests (their fixtures, `zone` and `utc`, are
in tests/driver/conftest.py): local dates come from the
host's zone and daylight-saving rules, so the tests run under UTC and under
a zone with DST, with Python's own datetime as the oracle."""

import datetime
import os
import time

# POSIX rules, so no zone database is needed.
UTC = "UTC0"
EASTERN = "EST5EDT,M3.2.0,M11.1.0"

STAMP_FORMAT = "%m/%d/%Y %I:%M:%S %p"


def set_tz(value):
    if value is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = value
    time.tzset()


def local(seconds):
    """The oracle: the host's own rendering of a device time."""
    return datetime.datetime.fromtimestamp(seconds).strftime(STAMP_FORMAT)
