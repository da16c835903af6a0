"""Time-zone fixtures for the history tests: local dates come from the
host's zone and daylight-saving rules, so the tests run under UTC and under
a zone with DST, with Python's own datetime as the oracle."""

import datetime
import os
import time

import pytest

# POSIX rules, so no zone database is needed.
UTC = "UTC0"
EASTERN = "EST5EDT,M3.2.0,M11.1.0"

STAMP_FORMAT = "%m/%d/%Y %I:%M:%S %p"


def _set_tz(value):
    if value is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = value
    time.tzset()


@pytest.fixture(params=[UTC, EASTERN], ids=["utc", "eastern"])
def zone(request):
    """Runs the test once under UTC and once under US Eastern (with DST)."""
    old = os.environ.get("TZ")
    _set_tz(request.param)
    yield request.param
    _set_tz(old)


@pytest.fixture
def utc():
    """UTC only, for the examples whose expected text is given for UTC."""
    old = os.environ.get("TZ")
    _set_tz(UTC)
    yield UTC
    _set_tz(old)


def local(seconds):
    """The oracle: the host's own rendering of a device time."""
    return datetime.datetime.fromtimestamp(seconds).strftime(STAMP_FORMAT)
