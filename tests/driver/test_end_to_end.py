"""The module against the virtual hub, through real pyserial."""

import datetime
import os
import time

import pytest
import serial

from quorvel_link.hubsim import find_hubsim, read_history_file

pytestmark = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")

SERIAL = "654321"
TIMEOUT = 0.4  # instead of the constructor's 3 s, to keep the suite fast


@pytest.fixture
def start(hub_on_hubsim):
    """start(*options, timeout=TIMEOUT, link=False) -> (hub, sim) for SERIAL."""

    def start(*options, timeout=TIMEOUT, link=False):
        return hub_on_hubsim("--serial", SERIAL, *options, timeout=timeout, link=link)

    return start


def frames(sim):
    """The requests the emulator received, as logged."""
    return [line for line in sim.log_text().splitlines() if " rx " in line]


def test_connect_sync_sets_the_clock(start):
    hub, sim = start()
    before = int(time.time())
    assert hub.ConnectSync(SERIAL) is True
    after = int(time.time())
    clock = hub._IlvexHub__sendCommandDirect(hub.EPG_READ_TIME, 4)
    assert before <= int.from_bytes(clock, "little") <= after + 1
    stamp = datetime.datetime.fromtimestamp(int.from_bytes(clock, "little"))
    assert hub.ReadSystemTime() == "Timestamp," + stamp.strftime("%m/%d/%Y %I:%M:%S %p") + ","


def test_connect_with_a_wrong_serial_number(start):
    hub, sim = start()
    assert hub.ConnectSync("000000") is False
    assert hub.Connect(SERIAL) is True
    assert hub.Disconnect() is True


def test_device_information(start):
    hub, sim = start("--connected", "--battery", "42")
    assert hub.ReadSerial() == SERIAL
    assert hub.ReadModel() == "QV20"
    assert hub.ReadManufacturer() == "Ilvex Medic"
    assert [hub.ReadFirmware(), hub.ReadHardware(), hub.ReadSoftware()] == ["02.04.11", "01.03.00", "05.12.02"]
    assert hub.ReadBattery() == 42
    assert hub.ReadHubVersion() == bytes([1, 3, 0, 0x12, 0x01])
    assert hub.ReadStatus() == bytes([1, 58])
    assert hub.WriteKey("NEW-KEY") is True
    assert hub.ReadKey() == b"NEW-KEY".ljust(21, b"\0")


@pytest.mark.parametrize("channel", [1, 2])
def test_channel_round_trip(start, channel):
    hub, sim = start("--connected")
    amplitude, pw, freq = 17 + channel, 250 + channel, 40 + channel
    assert hub.SetAmplitude(channel, amplitude) is True
    assert hub.SetPulseWidth(channel, pw) is True
    assert hub.SetFrequency(channel, freq) is True
    assert hub.StartStimulation(channel) is True
    assert (hub.ReadAmplitude(channel), hub.ReadPulseWidth(channel), hub.ReadFrequency(channel)) == (
        amplitude, pw, freq)
    assert hub.ReadStimulationState(channel) == 1
    assert hub.StopStimulation(channel) is True
    assert hub.ReadStimulationState(channel) == 0
    assert hub.ReadImpedanceValue(channel) > 0


def test_a_bad_channel_is_refused_by_the_device(start):
    hub, sim = start("--connected")
    assert hub.SetAmplitude(9, 5) is False
    assert hub.lasterror == 0
    assert hub.GetLastError() == "None"


def test_settings_round_trip(start):
    hub, sim = start("--connected")
    assert hub.SetLockTimeMs(10000) is True
    assert hub.ReadLockState() == 10000
    assert hub.SetShamState(3) is True
    assert hub.ReadShamState() == 3
    assert hub.SetCycleState(1) is True
    assert hub.ReadCycleState() is True
    assert hub.SetCycleState(0) is True
    assert hub.ReadCycleState() is False
    assert hub.SetSham(1, 2) is True
    assert hub.ReadShamMessage() == 0x0102
    assert hub.SetSessionIntervalTimeMs(90000) is True
    assert hub.SetSessionIntervalBreakMs(15000) is True
    assert (hub.ReadSessionIntervalTime(), hub.ReadSessionIntervalBreak()) == (90000, 15000)
    assert hub.SetTimerState(1) is True
    assert hub.FactoryReset() is True
    assert hub.ReadShamState() != 3 or hub.ReadLockState() != 10000


def test_history_export_matches_the_records(start, tmp_path, capsys):
    dump = tmp_path / "records.hex"
    hub, sim = start("--connected", "--records", "300", "--seed", "5", "--dump-history", str(dump))
    records = read_history_file(dump)
    assert len(records) == 300
    assert hub.ReadHistoryBufferCount() is True
    out = tmp_path / "history.csv"
    assert hub.SaveHistory(str(out), "All") is True
    assert capsys.readouterr().out == ""
    lines = out.read_text(encoding="utf-8").split("\n")
    assert lines[0] == "Timestamp,Record,"
    assert lines[-1] == ""
    assert lines[1:-1] == [hub._IlvexHub__parseHistory(r, False) for r in records]
    # The marker was reset after the read: the first record comes again.
    assert hub.GetHistoryEntry() == records[0]
    assert hub.ReadHistoryEntry() == hub._IlvexHub__parseHistory(records[1])


def test_a_silent_hub_costs_the_read_timeout(start):
    hub, sim = start("--connected", "--fault", "silent:0x20")
    started = time.monotonic()
    with pytest.raises(TypeError):
        hub.ReadAmplitude(1)
    assert time.monotonic() - started >= TIMEOUT * 0.9
    assert hub.lasterror == 0
    assert hub.SetAmplitude(1, 3) is True


def test_a_late_answer_is_read_by_the_next_exchange(start):
    hub, sim = start("--connected", "--fault", "late=700:0x20@1")
    assert hub.SetAmplitude(1, 5) is True
    with pytest.raises(TypeError):
        hub.ReadAmplitude(1)  # nothing within the timeout
    time.sleep(0.6)  # the late answer 20 00 05 arrives and waits in the input
    # The next exchange reads the late bytes first: wrong echo.
    assert hub.SetAmplitude(1, 6) is False
    # The rest of the late answer is still there. (The request itself may
    # not have reached the device: its read returned at once, and the
    # flushOutput that follows every read discards output not yet sent.)
    assert hub.ser.read(1) == b"\x05"
    while hub.ser.read(1):
        pass
    assert hub.ReadAmplitude(1) in (5, 6)


def test_the_device_vanishing_mid_read(start):
    hub, sim = start("--connected", "--drop-after", "2", "--reappear-ms", "300", link=True)
    assert hub.SetAmplitude(1, 9) is True
    assert hub.ReadAmplitude(1) == 9  # the second request; then the line drops
    with pytest.raises(serial.SerialException):
        for _ in range(3):
            hub.ReadAmplitude(1)
    hub.Close()
    sim.next_port(timeout=5)
    hub.Open()
    assert hub.ReadAmplitude(1) == 9
    assert hub.lasterror == 0
