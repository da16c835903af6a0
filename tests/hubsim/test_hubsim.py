"""The virtual hub on its own, through pyserial on its pty."""

import os
import re
import signal
import subprocess
import time

import pytest
import serial

from tests.support.ports import frame
from quorvel_link.hubsim import HubSim, find_hubsim, read_history_file

if find_hubsim() is None:
    pytest.skip("quorvel-hubsim is not built (set QLH_HUBSIM)", allow_module_level=True)

TIMEOUT = 0.5  # pyserial read timeout: a missing answer costs this much
SERIAL = b"123456"
RECORD_IDS = {*range(1, 16), 17, *range(20, 33), 118, 119, 126, 127}
SETTINGS = [*range(0x00, 0x12), *range(0x15, 0x1B)]  # sub-command codes
UUID = {
    "serial": "00002A25-0000-1000-8000-00805F9B34FB",
    "model": "00002A24-0000-1000-8000-00805F9B34FB",
    "manufacturer": "00002A29-0000-1000-8000-00805F9B34FB",
    "firmware": "00002A26-0000-1000-8000-00805F9B34FB",
    "hardware": "00002A27-0000-1000-8000-00805F9B34FB",
    "software": "00002A28-0000-1000-8000-00805F9B34FB",
    "battery": "00002A19-0000-1000-8000-00805F9B34FB",
}


def epg(command: bytes) -> bytes:
    return frame("E", command)


class Link:
    """A pyserial port on the emulator, with request/answer helpers."""

    def __init__(self, sim: HubSim, path: str | None = None):
        self.sim = sim
        self.port = serial.Serial(path or sim.port, 115200, timeout=TIMEOUT)

    def ask(self, request: bytes, size: int) -> bytes:
        self.port.write(request)
        return self.port.read(size)

    def leftover(self) -> bytes:
        """Whatever arrives within a short while: should be nothing."""
        self.port.timeout = 0.05
        try:
            return self.port.read(1000)
        finally:
            self.port.timeout = TIMEOUT


@pytest.fixture
def start():
    """start(*options) -> Link on a new emulator; each must exit cleanly."""
    started = []

    def start(*options):
        sim = HubSim(*options)
        started.append(sim)
        link = Link(sim)
        started.append(link)
        return link

    yield start
    for item in reversed(started):
        if isinstance(item, Link):
            item.port.close()
        else:
            with item:
                pass


def records_over_the_wire(link: Link, limit: int = 1000) -> list[bytes]:
    """Every record left, up to the 2-byte answer that says there is none."""
    records = []
    while (answer := link.ask(epg(b"\x26"), 20)) != b"\x26\x82":
        assert answer[:2] == b"\x26\x00" and len(answer) == 20, answer
        records.append(answer[2:])
        assert len(records) <= limit, "the history does not end"
    return records


# --- process, port and files ---------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_first_line_is_the_port_and_a_signal_stops_cleanly(tmp_path, sig):
    link_path, port_file = tmp_path / "hub", tmp_path / "port"
    with HubSim("--link", link_path, "--port-file", port_file) as sim:
        assert sim.port.startswith("/dev/pts/")
        assert port_file.read_text() == sim.port + "\n"
        assert os.readlink(link_path) == sim.port
        with serial.Serial(str(link_path), timeout=TIMEOUT) as port:
            assert os.isatty(port.fileno())
            port.write(frame("D"))
            assert port.read(1) == b"1"
        sim.proc.send_signal(sig)
        assert sim.proc.wait(5) == 0
        assert not os.path.lexists(link_path)


@pytest.mark.parametrize("args, rc, message", [
    (["--fault", "nope:0x20"], 2, "unknown kind"),
    (["--fault", "status=5:A"], 2, "EPG commands only"),
    (["--fault", "silent:0x20@0"], 2, "counts from 1"),
    (["--fault", "late:0x20"], 2, "needs a value"),
    (["--baud", "fast"], 2, "--baud"),
    (["--records", "3", "--history", "x"], 2, "exclude"),
    (["--reappear-ms", "5"], 2, "--drop-after"),
    (["--history", "/nonexistent/history"], 1, "cannot open"),
])
def test_bad_command_lines_are_refused(args, rc, message):
    result = subprocess.run([find_hubsim(), *args], capture_output=True, text=True, timeout=10)
    assert (result.returncode, result.stdout) == (rc, "")
    assert message in result.stderr


def test_a_bad_history_line_names_file_and_line(tmp_path):
    history = tmp_path / "h.txt"
    history.write_text("# ok\n00\nnot hex\n")
    result = subprocess.run([find_hubsim(), "--history", history], capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == 1
    assert f"{history}:3:" in result.stderr


# --- hub operations --------------------------------------------------------


@pytest.mark.parametrize("options, serial_number, answer", [
    ((), SERIAL, b"1"),
    ((), b"654321", b"0"),
    (("--serial", "A7"), b"A7", b"1"),
    (("--serial", "A7"), SERIAL, b"0"),
])
def test_connect_answers_by_serial_number(start, options, serial_number, answer):
    link = start(*options)
    assert link.ask(frame("A", serial_number), 1) == answer
    expected = b"\x20\x00\x00" if answer == b"1" else b"\x20\x84"
    assert link.ask(epg(b"\x20\x01"), len(expected)) == expected
    assert link.leftover() == b""


def test_epg_commands_need_a_connection(start):
    link = start()
    assert link.ask(epg(b"\x10\x01\x05"), 2) == b"\x10\x84"
    assert link.ask(frame("A", SERIAL), 1) == b"1"
    assert link.ask(epg(b"\x10\x01\x05"), 2) == b"\x10\x00"
    assert link.ask(frame("D"), 1) == b"1"
    assert link.ask(epg(b"\x20\x01"), 2) == b"\x20\x84"


@pytest.mark.parametrize("name, size", [
    ("serial", 6), ("model", 4), ("manufacturer", 11), ("firmware", 8), ("hardware", 8),
    ("software", 8), ("battery", 1),
])
def test_device_information_has_the_sizes_the_host_reads(start, name, size):
    link = start("--connected", "--battery", "42")
    value = link.ask(frame("B", UUID[name].encode()), size)
    assert len(value) == size and link.leftover() == b""
    if name == "battery":
        assert value == bytes([42])
    else:
        assert value.decode("ascii").strip() == value.decode("ascii")
    if name == "serial":
        assert value == SERIAL


def test_characteristics_are_silent_when_unknown_or_disconnected(start):
    link = start()
    assert link.ask(frame("B", UUID["serial"].encode()), 6) == b""
    assert link.ask(frame("A", SERIAL), 1) == b"1"
    assert link.ask(frame("B", UUID["serial"].replace("2A25", "2A99").encode()), 6) == b""
    assert link.ask(frame("B", UUID["serial"].lower().encode()), 6) == SERIAL


def test_hub_status_key_version_toggle_and_key_request(start):
    link = start("--connected")
    assert len(link.ask(frame("G"), 2)) == 2
    assert len(link.ask(frame("H"), 21)) == 21
    assert link.ask(frame("I", b"my-key"), 1) == b"1"
    assert link.ask(frame("H"), 21) == b"my-key".ljust(21, b"\0")
    assert link.ask(frame("I", b"k" * 30), 1) == b"1"
    assert link.ask(frame("H"), 21) == b"k" * 21
    version = link.ask(frame("V"), 6)
    assert version[:1] == b"1" and len(version) == 6
    assert link.ask(frame("F", b"1"), 1) == b"1"
    identity = link.ask(b"\x08", 100)
    assert 0 < len(identity) < 100
    assert link.leftover() == b""


# --- EPG commands ------------------------------------------------------------


@pytest.mark.parametrize("exchanges", [
    pytest.param([(b"\x10\x01\x05", b"\x10\x00"), (b"\x20\x01", b"\x20\x00\x05"),
                  (b"\x20\x02", b"\x20\x00\x00")], id="amplitude-per-channel"),
    pytest.param([(b"\x11\x02\x2c\x01", b"\x11\x00"), (b"\x21\x02", b"\x21\x00\x2c\x01")],
                 id="pulse-width-le"),
    pytest.param([(b"\x12\x01\x28", b"\x12\x00"), (b"\x22\x01", b"\x22\x00\x28")], id="frequency"),
    pytest.param([(b"\x01\x02", b"\x01\x00"), (b"\x03\x02", b"\x03\x00\x01"), (b"\x03\x01", b"\x03\x00\x00"),
                  (b"\x02\x02", b"\x02\x00"), (b"\x03\x02", b"\x03\x00\x00")], id="stimulation"),
    pytest.param([(b"\x13\xe8\x03\x00\x00", b"\x13\x00"), (b"\x14\x10\x27\x00\x00", b"\x14\x00"),
                  (b"\x23", b"\x23\x00\xe8\x03\x00\x00"), (b"\x24", b"\x24\x00\x10\x27\x00\x00")],
                 id="session-interval"),
    pytest.param([(b"\xf2\x01\x02", b"\xf2\x00"), (b"\xf1", b"\xf1\x00\x02\x01")], id="sham-message"),
    # Binary payloads that contain the terminator "$^".
    pytest.param([(b"\x11\x01\x24\x5e", b"\x11\x00"), (b"\x21\x01", b"\x21\x00\x24\x5e")],
                 id="terminator-in-pulse-width"),
    pytest.param([(b"\xf2\x24\x5e", b"\xf2\x00"), (b"\xf1", b"\xf1\x00\x5e\x24")], id="terminator-in-sham"),
    pytest.param([(b"\xf4\x01\x24\x5e\x24\x5e", b"\xf4\x00"), (b"\xf5\x01", b"\xf5\x00\x01\x24\x5e\x24\x5e")],
                 id="terminator-in-setting"),
    # Failures: echo and a non-zero status, no data.
    pytest.param([(b"\x07", b"\x07\x80"), (b"\x28", b"\x28\x80")], id="unknown-or-unsupported-code"),
    pytest.param([(b"\x10\x01\x05\x07", b"\x10\x81"), (b"\x20\x01", b"\x20\x00\x00")], id="too-long"),
    pytest.param([(b"\x20\x03", b"\x20\x82"), (b"\x10\x00\x05", b"\x10\x82"), (b"\x25\x03", b"\x25\x82")],
                 id="bad-channel"),
    pytest.param([(b"\xf5\x12", b"\xf5\x81"), (b"\xf4\x13\x01\x00\x00\x00", b"\xf4\x81")],
                 id="unknown-setting"),
])
def test_epg_exchanges(start, exchanges):
    link = start("--connected")
    for command, reply in exchanges:
        assert link.ask(epg(command), len(reply)) == reply, command.hex()
    assert link.leftover() == b""


def test_impedance_is_four_plausible_bytes(start):
    link = start("--connected")
    for channel in (1, 2):
        reply = link.ask(epg(bytes([0x25, channel])), 6)
        assert reply[:2] == b"\x25\x00"
        assert 100 <= int.from_bytes(reply[2:], "little") <= 10_000


@pytest.mark.parametrize("sub", SETTINGS)
def test_every_setting_is_written_read_and_factory_reset(start, sub):
    link = start("--connected")
    default = link.ask(epg(bytes([0xF5, sub])), 7)
    assert default[:3] == bytes([0xF5, 0, sub])
    value = (0x01020300 + sub).to_bytes(4, "little")
    assert link.ask(epg(bytes([0xF4, sub]) + value), 2) == b"\xf4\x00"
    assert link.ask(epg(bytes([0xF5, sub])), 7) == bytes([0xF5, 0, sub]) + value
    assert link.ask(epg(b"\x06"), 2) == b"\x06\x00"
    assert link.ask(epg(bytes([0xF5, sub])), 7) == default


def test_the_clock_runs_from_host_time_and_can_be_set(start):
    link = start("--connected")
    now = int.from_bytes(link.ask(epg(b"\x29"), 6)[2:], "little")
    assert abs(now - time.time()) <= 2
    assert link.ask(epg(b"\x15" + (1752537600).to_bytes(4, "little")), 2) == b"\x15\x00"
    first = int.from_bytes(link.ask(epg(b"\x29"), 6)[2:], "little")
    time.sleep(1.1)
    later = int.from_bytes(link.ask(epg(b"\x29"), 6)[2:], "little")
    assert 1752537600 <= first <= 1752537601 and first + 1 <= later <= first + 3


# --- framing -------------------------------------------------------------------


@pytest.mark.parametrize("options, chunks, answer", [
    pytest.param((), [bytes([b]) for b in frame("A", SERIAL)], b"1", id="one-byte-writes"),
    pytest.param((), [frame("A", SERIAL) + frame("D")], b"11", id="two-frames-one-write"),
    pytest.param((), [frame("A", SERIAL)[:5], frame("A", SERIAL)[5:] + frame("D")[:2], frame("D")[2:]],
                 b"11", id="frames-across-writes"),
    pytest.param((), [b"noise\x00\xff" + frame("Z", b"hello") + frame("D")], b"1", id="garbage-unknown-letter"),
    pytest.param((), [b"##!#!" + frame("D")], b"1", id="false-starts"),
    pytest.param((), [frame("A")[:3] + b"x" * 600 + frame("D")], b"1", id="unterminated-too-long"),
    pytest.param(("--frame-gap-ms", "100"), [b"#!A12", 0.3, frame("D")], b"1", id="unterminated-idle"),
    pytest.param(("--frame-gap-ms", "100", "--connected"), [epg(b"\x10\x01")], b"\x10\x81",
                 id="short-epg-frame-after-idle"),
])
def test_framing(start, options, chunks, answer):
    link = start(*options)
    for chunk in chunks:
        if isinstance(chunk, float):
            time.sleep(chunk)
        else:
            link.port.write(chunk)
            time.sleep(0.002)
    assert link.port.read(len(answer)) == answer
    assert link.leftover() == b""


# --- history ---------------------------------------------------------------------


def test_history_reads_to_the_end_and_the_marker_restarts(start, tmp_path):
    dump = tmp_path / "dump.txt"
    link = start("--connected", "--records", "40", "--seed", "7", "--dump-history", dump)
    assert link.ask(epg(b"\x27"), 6) == b"\x27\x00" + (40).to_bytes(4, "little")
    records = records_over_the_wire(link)  # ends on the 2-byte answer
    assert records == read_history_file(dump) and len(records) == 40
    assert link.ask(epg(b"\x27"), 6) == b"\x27\x00" + bytes(4)
    assert link.ask(epg(b"\x04"), 2) == b"\x04\x00"
    # Asked for 4 data bytes, the device still sends all 18; the rest waits.
    assert link.ask(epg(b"\x26"), 6) == b"\x26\x00" + records[0][:4]
    assert link.port.read(14) == records[0][4:]
    assert link.ask(epg(b"\x27"), 6) == b"\x27\x00" + (39).to_bytes(4, "little")
    assert link.ask(epg(b"\x05"), 2) == b"\x05\x00"
    assert link.ask(epg(b"\x27"), 6) == b"\x27\x00" + bytes(4)


def dump_of(tmp_path, *options) -> list[bytes]:
    dump = tmp_path / f"dump-{len(list(tmp_path.iterdir()))}.txt"
    with HubSim(*options, "--dump-history", dump):
        pass
    return read_history_file(dump)


def test_generated_history_is_deterministic_for_a_seed(tmp_path):
    options = ("--records", "60", "--history-end", "1752537600")
    first = dump_of(tmp_path, *options, "--seed", "5")
    assert first == dump_of(tmp_path, *options, "--seed", "5")
    assert first != dump_of(tmp_path, *options, "--seed", "6")


def test_generated_history_is_realistic(tmp_path):
    end = 1752537600
    records = dump_of(tmp_path, "--records", "200", "--seed", "11", "--history-end", end)
    assert len(records) == 200 and all(len(r) == 18 for r in records)
    times = [int.from_bytes(r[1:5], "little") for r in records]
    assert times == sorted(set(times)) and end - 300 <= times[-1] <= end
    assert {r[5] for r in records[:len(RECORD_IDS)]} == RECORD_IDS
    # Old values follow the previous new value of the same kind and channel,
    # from the device's defaults (amplitude 0, stimulation off, link down).
    last = {}
    for r in records:
        rid = r[5]
        if rid in (1, 2, 4):  # source, channel, old u8, new u8
            key, old, new = (rid, r[7]), r[8], r[9]
        elif rid == 3:  # source, channel, old u16, new u16
            key, old, new = (rid, r[7]), r[8:10], r[10:12]
        elif rid in (14, 119):  # old u8, new u8
            key, old, new = (rid,), r[6], r[7]
        elif rid in (22, 23, 24):  # old s32, new s32
            key, old, new = (rid,), r[6:10], r[10:14]
        else:
            continue
        if key in last:
            assert old == last[key], (rid, records.index(r))
        assert old != new
        last[key] = new
    startup = next(r for r in records if r[5] == 13)
    assert startup[6:12] == SERIAL


def test_history_file_round_trip(start, tmp_path):
    history, dump = tmp_path / "in.txt", tmp_path / "out.txt"
    long_record = bytes(range(1, 21))
    history.write_text("# three records\n\n"
                       "00 00f15365 01 00010001" + "00" * 8 + "\n"
                       "0a0b0c   # short: padded with zeros\n"
                       + long_record.hex() + "  # long: cut to 18 bytes\n")
    link = start("--connected", "--history", history, "--dump-history", dump)
    expected = [bytes.fromhex("0000f1536501000100010000000000000000"),
                bytes.fromhex("0a0b0c") + bytes(15), long_record[:18]]
    assert read_history_file(dump) == expected
    assert records_over_the_wire(link) == expected


def test_record_changes_appends_matching_records(start):
    link = start("--connected", "--record-changes")
    assert link.ask(epg(b"\x10\x02\x07"), 2) == b"\x10\x00"
    assert link.ask(epg(b"\x10\x02\x09"), 2) == b"\x10\x00"
    records = records_over_the_wire(link)
    assert [r[5:10] for r in records] == [bytes([2, 1, 2, 0, 7]), bytes([2, 1, 2, 7, 9])]


# --- faults ---------------------------------------------------------------------------

READ_AMP = epg(b"\x20\x01")
READ_SERIAL = frame("B", UUID["serial"].encode())


@pytest.mark.parametrize("fault, exchanges", [
    ("silent:0x20", [(READ_AMP, 3, b"")]),
    ("wrong-echo:0x20", [(READ_AMP, 3, b"\x21\x00\x00")]),
    ("short:0x20", [(READ_AMP, 3, b"\x20\x00")]),
    ("short=4:B", [(READ_SERIAL, 6, b"12")]),
    ("extra=2:B", [(READ_SERIAL, 8, SERIAL + b"**")]),
    ("status=5:0x20", [(READ_AMP, 3, b"\x20\x05\x00")]),
    ("bad-utf8:A", [(frame("A", SERIAL), 1, b"\xff")]),
    ("bad-utf8:B", [(READ_SERIAL, 6, b"\xff" + SERIAL[1:])]),
    ("silent:key", [(b"\x08", 100, b"")]),
    # Late: nothing within the read timeout, then the answer is waiting.
    ("late=700:0x20", [(READ_AMP, 3, b""), (b"", 3, b"\x20\x00\x00")]),
    # Only the 2nd request for that target; other codes are not counted.
    ("wrong-echo:0x20@2", [(READ_AMP, 3, b"\x20\x00\x00"), (epg(b"\x22\x01"), 3, b"\x22\x00\x14"),
                           (READ_AMP, 3, b"\x21\x00\x00"), (READ_AMP, 3, b"\x20\x00\x00")]),
    ("silent:E@1", [(epg(b"\x22\x01"), 3, b""), (READ_AMP, 3, b"\x20\x00\x00")]),
])
def test_faults(start, fault, exchanges):
    link = start("--connected", "--fault", fault)
    for request, size, answer in exchanges:
        assert link.ask(request, size) == answer
    assert link.leftover() == b""


# --- line timing -------------------------------------------------------------------------


def line_time(nbytes: int, baud: int) -> float:
    return nbytes * 10 / baud


@pytest.mark.parametrize("options, request_, size, minimum", [
    pytest.param(("--baud", "9600"), b"x" * 200 + frame("D"), 1, line_time(206, 9600), id="paced-request"),
    pytest.param(("--baud", "1200", "--records", "1"), epg(b"\x26"), 20, line_time(26, 1200),
                 id="paced-answer"),
    pytest.param(("--latency-ms", "300",), frame("D"), 1, 0.3, id="latency"),
])
def test_pacing_costs_the_line_time(start, options, request_, size, minimum):
    link = start("--connected", *options)
    link.port.timeout = 5
    began = time.monotonic()
    answer = link.ask(request_, size)
    elapsed = time.monotonic() - began
    assert len(answer) == size
    assert elapsed >= 0.9 * minimum


# --- a device that vanishes ------------------------------------------------------------------


def test_drop_after_hangs_up_and_reappears_on_the_link(start, tmp_path):
    link_path = tmp_path / "hub"
    link = start("--drop-after", "2", "--reappear-ms", "300", "--link", link_path)
    assert link.ask(frame("A", SERIAL), 1) == b"1"
    assert link.ask(frame("G"), 2) == b"\x01\x3a"  # the 2nd request is still answered
    with pytest.raises(serial.SerialException):
        link.ask(frame("D"), 1)
    new_port = link.sim.next_port(timeout=5)
    assert os.readlink(link_path) == new_port
    with serial.Serial(str(link_path), timeout=TIMEOUT) as port:
        port.write(epg(b"\x20\x01"))
        assert port.read(2) == b"\x20\x84"  # the hub restarted: not connected
        port.write(frame("A", SERIAL))
        assert port.read(1) == b"1"


# --- log -------------------------------------------------------------------------------------


def test_log_has_a_line_per_frame_answer_and_skip(start):
    link = start()
    link.ask(b"zz" + frame("A", SERIAL), 1)
    link.ask(epg(b"\x10\x01\x05"), 2)
    lines = link.sim.log_text().splitlines()
    patterns = [
        r"port /dev/pts/\d+",
        r"skip +7a 7a +garbage",
        r"rx +23 21 41 31 32 33 34 35 36 24 5e +A connect \"123456\"",
        r"tx +31 +connected",
        r"rx +23 21 45 10 01 05 24 5e +E SET_AMPLITUDE 01 05",
        r"tx +10 00 +SET_AMPLITUDE: ok",
    ]
    assert len(lines) == len(patterns)
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(r" *\d+\.\d{3} +(-- +)?" + pattern, line), line
