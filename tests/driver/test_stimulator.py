"""Channel control, session timing, the clock and history housekeeping:
what the tables of test_commands do not show."""

import types

import pytest

import QuorvelLinkHub

from tests.support.commands_cases import sent
from tests.support.ports import epg


@pytest.fixture
def clock(monkeypatch):
    """Sets the host clock the module reads: clock(now)."""

    def set_now(now):
        monkeypatch.setattr(QuorvelLinkHub, "time_module", types.SimpleNamespace(time=lambda: now))

    return set_now


@pytest.mark.parametrize(
    "now, seconds",
    [
        (1752537600.9, b"\x00\x9a\x75\x68"),  # the fraction is dropped, not rounded
        (1752537600, b"\x00\x9a\x75\x68"),
        (0.0, b"\x00\x00\x00\x00"),
        (-0.9, b"\x00\x00\x00\x00"),  # toward zero
        (2**32 - 0.5, b"\xff\xff\xff\xff"),
    ],
)
def test_set_system_current_time_sends_the_host_clock(hub, port, clock, now, seconds):
    clock(now)
    port.replies = [epg(0x15)]
    assert hub.SetSystemCurrentTime() is True
    assert port.writes == [sent(b"\x15" + seconds)]
    assert port.calls[2] == ("read", 2)


@pytest.mark.parametrize("now", [2**32, 2.0**32 + 0.5, -1.0])
def test_set_system_current_time_out_of_range_sends_nothing(hub, port, clock, now):
    clock(now)
    hub.lasterror = 144
    with pytest.raises(OverflowError):
        hub.SetSystemCurrentTime()
    assert port.calls == []
    assert hub.lasterror == 144


def test_the_clock_is_read_at_call_time(hub, port, clock):
    port.replies = [epg(0x15), epg(0x15)]
    clock(1000.0)
    hub.SetSystemCurrentTime()
    clock(2000.0)
    hub.SetSystemCurrentTime()
    assert port.writes == [sent(b"\x15" + (1000).to_bytes(4, "little")), sent(b"\x15" + (2000).to_bytes(4, "little"))]


def test_set_system_current_time_returns_the_outcome(hub, port, closed_hub, clock):
    clock(1.0)
    port.replies = [epg(0x15, 1)]
    assert hub.SetSystemCurrentTime() is False
    assert closed_hub.SetSystemCurrentTime() == 144
    assert closed_hub.lasterror == 144


def test_set_system_current_time_passes_clock_errors_through(hub, port, monkeypatch):
    error = RuntimeError("no clock")

    def broken():
        raise error

    monkeypatch.setattr(QuorvelLinkHub, "time_module", types.SimpleNamespace(time=broken))
    with pytest.raises(RuntimeError) as info:
        hub.SetSystemCurrentTime()
    assert info.value is error
    assert port.calls == []


def test_the_real_clock_is_the_default(hub, port):
    import time

    before = int(time.time())
    port.replies = [epg(0x15)]
    assert hub.SetSystemCurrentTime() is True
    sent_seconds = int.from_bytes(port.writes[0][4:8], "little")
    assert before <= sent_seconds <= int(time.time())


@pytest.mark.parametrize("data", [b"\x00\x00\x00\x00", b"\xff\xff\xff\xff", b"\x05\x00\x00\x00"])
def test_history_buffer_count_returns_only_the_outcome(hub, port, data):
    port.replies = [epg(0x27, 0, data)]
    assert hub.ReadHistoryBufferCount() is True
    assert port.calls[2] == ("read", 6)


def test_history_buffer_count_needs_all_six_bytes(hub, port):
    port.replies = [epg(0x27)]
    assert hub.ReadHistoryBufferCount() is False


def test_available_history_event_asks_for_four_bytes(hub, port):
    port.replies = [epg(0x26, 0, b"\x01\x02\x03\x04" + bytes(14))]
    assert hub.ReadAvailableHistoryEvent() == 0x04030201
    assert port.calls[2] == ("read", 6)
    # The rest of a longer answer stays in the input for the next exchange.
    assert len(port.input) == 14


def test_a_conversion_failure_keeps_lasterror_of_the_last_exchange(closed_hub):
    assert closed_hub.StopStimulation(1) == 144
    with pytest.raises(AttributeError):
        closed_hub.StartStimulation(1.0)
    assert closed_hub.lasterror == 144
    assert closed_hub.ser.calls == [("isOpen",)]
