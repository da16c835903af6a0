"""Fixtures of the driver's tests: the time zones the history decoders and
renderers run under."""

import os

import pytest

from tests.support.zones import EASTERN, UTC, set_tz


@pytest.fixture(params=[UTC, EASTERN], ids=["utc", "eastern"])
def zone(request):
    """Runs the test once under UTC and once under US Eastern (with DST)."""
    old = os.environ.get("TZ")
    set_tz(request.param)
    yield request.param
    set_tz(old)


@pytest.fixture
def utc():
    """UTC only, for the examples whose expected text is given for UTC."""
    old = os.environ.get("TZ")
    set_tz(UTC)
    yield UTC
    set_tz(old)
