"""The session layer (quorvel_link.Stimulator) against the virtual hub:
connecting, typed errors for every way an exchange can end, argument
ranges and the amplitude ceiling, typed reads, stimulation stopped on
every way out of a session, recovery after the line drops, logging, the
pytest plugin and the type checker's view."""

import logging
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timedelta, timezone

import pytest
import serial

from QuorvelLinkHub import IlvexHub
from quorvel_link import (
    ArgumentError, BadAnswerError, DeviceInfo, NoAnswerError, PortError, RefusedError,
    SafetyLimitError, StimulatorError, Stimulator, StopFailedError, WrongSerialError,
)
from quorvel_link.hubsim import find_hubsim

from tests.support import ROOT
from tests.support.timing import within
from tests.support.typecheck import examples_folder, mypy
from tests.support.virtual_hub import channel_states

pytestmark = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")

TIMEOUT = 0.3  # the sessions' read timeout here
TEST_LIMIT = 60


@pytest.fixture
def hub(virtual_hub_factory):
    """hub(*options) -> a virtual hub (the plugin's fixture), guarded
    against hanging."""
    with within(TEST_LIMIT, "the test"):
        yield virtual_hub_factory


def session(vh, **options):
    return Stimulator(vh.port, vh.serial, timeout=TIMEOUT, **options)


def frames(stim, since=0):
    return [exchange.sent for exchange in stim.wire.since(since)]


# -- connecting ---------------------------------------------------------------------

@pytest.mark.parametrize("set_clock, sent", [
    (True, [b"#!A123456$^", b"#!E\x15"]),
    (False, [b"#!A123456$^"]),
])
def test_connecting_sets_the_clock_when_asked(hub, set_clock, sent):
    vh = hub()
    with session(vh, set_clock=set_clock) as stim:
        assert stim.connected and stim._hub.ser.is_open
        assert [frame[:4] if frame.startswith(b"#!E") else frame for frame in frames(stim)] == sent
        assert isinstance(stim._hub, IlvexHub) and stim._hub.ser is stim._line.wire
    assert not stim.connected and not stim._line.wire.inner.is_open


# (hub options, serial asked for, error kind, text in the message)
CONNECT_FAILURES = [
    (("--serial", "654321"), "123456", WrongSerialError, "did not connect to stimulator '123456'"),
    (("--fault", "silent:A"), "123456", NoAnswerError, "within 0.3 s (to the connect request)"),
    (("--fault", "bad-utf8:A"), "123456", BadAnswerError, "not text"),
    (("--fault", "silent:0x15"), "123456", NoAnswerError, "setting the clock"),
    (("--fault", "status=0x83:0x15"), "123456", RefusedError, "0x83 (Command Unable To Be Completed)"),
]


@pytest.mark.parametrize("options, serial_number, kind, text", CONNECT_FAILURES,
                         ids=[c[2].__name__ + "-" + c[0][-1] for c in CONNECT_FAILURES])
def test_a_failed_connect_names_its_reason_and_closes_the_port(hub, options, serial_number, kind, text):
    vh = hub(*options)
    opened = []
    original = serial.Serial.open

    def tracking(port):
        opened.append(port)
        original(port)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(serial.Serial, "open", tracking)
        with pytest.raises(kind) as info:
            Stimulator(vh.port, serial_number, timeout=TIMEOUT)
    error = info.value
    assert error.operation == "connect" and str(error).startswith("connect: ")
    assert text in str(error)
    assert opened and not opened[0].is_open
    if kind is WrongSerialError:
        assert error.serial == serial_number
    if kind is RefusedError:
        assert error.status == 0x83
        assert "D disconnect" in vh.log_text()  # as the driver does when the clock is refused


def test_a_port_that_cannot_be_opened(tmp_path):
    with pytest.raises(PortError) as info:
        Stimulator(str(tmp_path / "no-such-port"), "123456")
    assert info.value.operation == "connect" and "cannot open the serial port" in str(info.value)
    assert isinstance(info.value.__cause__, serial.SerialException)


def test_a_port_url_is_opened_by_pyserial():
    # A loop-back port answers the connect request with its own first byte.
    with pytest.raises(BadAnswerError) as info, pytest.warns(UserWarning, match="no guardian"):
        Stimulator("loop://", "123456", timeout=TIMEOUT)
    assert info.value.received == b"#"
    with pytest.raises(PortError, match="cannot use the port URL nosuch://x"):
        Stimulator("nosuch://x", "123456")


# -- arguments ----------------------------------------------------------------------

# (call, operation, parameter, text of the range)
ARGUMENTS = [
    (lambda s: s.set_amplitude(1, 300), "set_amplitude", "value", "must be 0-255, not 300"),
    (lambda s: s.set_amplitude(1, -1), "set_amplitude", "value", "0-255"),
    (lambda s: s.set_amplitude(1, 2.0), "set_amplitude", "value", "must be an integer 0-255, not float"),
    (lambda s: s.set_amplitude(1, True), "set_amplitude", "value", "integer 0-255, not bool"),
    (lambda s: s.set_amplitude(3, 10), "set_amplitude", "channel", "must be 1 or 2, not 3"),
    (lambda s: s.set_amplitude(True, 10), "set_amplitude", "channel", "1 or 2"),
    (lambda s: s.set_pulse_width(1, 65536), "set_pulse_width", "value", "0-65535"),
    (lambda s: s.set_frequency(2, 256), "set_frequency", "value", "0-255"),
    (lambda s: s.start(0), "start", "channel", "1 or 2"),
    (lambda s: s.stop("1"), "stop", "channel", "1 or 2"),
    (lambda s: s.amplitude(3), "amplitude", "channel", "1 or 2"),
    (lambda s: s.stimulating(None), "stimulating", "channel", "1 or 2"),
    (lambda s: s.set_clock(datetime(1969, 12, 31, tzinfo=timezone.utc)), "set_clock", "when", "1970-01-01"),
    (lambda s: s.set_clock(1700000000), "set_clock", "when", "a datetime"),
    (lambda s: s.export("x.csv", "yesterday"), "export", "span", "'all', 'today' or a pair of dates"),
    (lambda s: s.export("x.csv", ("11012023", "11302023")), "export", "span", "pair of dates"),
    (lambda s: s.export("x.csv", format="xlsx"), "export", "format", "'csv' or 'jsonl'"),
    (lambda s: s.export("."), "export", "path", "is a folder"),
]


@pytest.mark.parametrize("call, operation, parameter, text", ARGUMENTS,
                         ids=[f"{a[1]}-{a[2]}-{i}" for i, a in enumerate(ARGUMENTS)])
def test_arguments_are_checked_before_anything_is_sent(hub, call, operation, parameter, text):
    vh = hub()
    with session(vh) as stim:
        sent = stim.wire.count
        with pytest.raises(ArgumentError) as info:
            call(stim)
        assert stim.wire.count == sent
    error = info.value
    assert isinstance(error, ValueError)
    assert (error.operation, error.parameter) == (operation, parameter)
    assert str(error).startswith(f"{operation}: {parameter} ") and text in str(error)
    assert str(error).endswith("nothing was sent")


@pytest.mark.parametrize("options, parameter", [
    ({"timeout": 0}, "timeout"),
    ({"timeout": "3"}, "timeout"),
    ({"max_amplitude": 256}, "max_amplitude"),
    ({"max_amplitude": 12.5}, "max_amplitude"),
    ({"serial": ""}, "serial"),
    ({"serial": "12$^34"}, "serial"),
    ({"port": None}, "port"),
])
def test_construction_arguments(hub, options, parameter):
    vh = hub()
    arguments = {"port": vh.port, "serial": vh.serial, **options}
    with pytest.raises(ArgumentError) as info:
        Stimulator(**arguments)
    assert (info.value.operation, info.value.parameter) == ("connect", parameter)
    assert " A connect" not in vh.log_text()


def test_the_amplitude_ceiling(hub):
    vh = hub()
    with session(vh, max_amplitude=30) as stim:
        stim.set_amplitude(1, 30)
        sent = stim.wire.count
        with pytest.raises(SafetyLimitError) as info:
            stim.set_amplitude(2, 31)
        assert stim.wire.count == sent
        assert (info.value.limit, info.value.value, info.value.parameter) == (30, 31, "value")
        assert "above this session's amplitude ceiling of 30" in str(info.value)
        assert (stim.amplitude(1), stim.amplitude(2)) == (30, 0)


def test_the_ceiling_holds_for_an_amplitude_set_outside_the_session(hub):
    vh = hub()
    with session(vh, max_amplitude=30) as stim:
        assert stim._hub.SetAmplitude(1, 31) is True  # past the session, as another program would
        with pytest.raises(SafetyLimitError) as info:
            stim.start(1)
        assert str(info.value) == ("start: channel 1: its amplitude 31 is above this session's amplitude "
                                   "ceiling of 30 (max_amplitude); set it lower first; stimulation was not "
                                   "started")
        assert (info.value.channel, info.value.value, info.value.limit) == (1, 31, 30)
        assert stim.stimulating(1) is False
        stim.set_amplitude(1, 30)
        stim.start(1)
        assert stim.stimulating(1) is True


# -- typed reads --------------------------------------------------------------------

def test_typed_reads(hub):
    vh = hub("--battery", "64")
    with session(vh) as stim:
        assert stim.device_info() == DeviceInfo(
            serial="123456", model="QV20", manufacturer="Ilvex Medic", firmware="02.04.11",
            hardware="01.03.00", software="05.12.02", battery=64)
        assert stim.battery() == 64
        assert abs(stim.clock() - datetime.now()) < timedelta(seconds=5)  # set on connecting
        when = datetime(2030, 1, 2, 3, 4, 5)
        stim.set_clock(when)
        assert when <= stim.clock() <= when + timedelta(seconds=2)
        stim.set_amplitude(1, 17)
        stim.set_pulse_width(2, 300)
        stim.set_frequency(1, 50)
        values = (stim.amplitude(1), stim.pulse_width(2), stim.frequency(1), stim.stimulating(1))
        assert values == (17, 300, 50, False)
        assert [type(v) for v in values] == [int, int, int, bool]
        stim.start(1)
        assert (stim.stimulating(1), stim.stimulating(2)) == (True, False)


# -- typed errors -------------------------------------------------------------------

def amplitude(stim):
    return stim.amplitude(1)


def set_amplitude(stim):
    stim.set_amplitude(1, 9)


# (hub fault, what the session does, error kind, text in the message, received)
FAILURES = [
    ("silent:0x10@1", set_amplitude, NoAnswerError, "no answer from the hub within 0.3 s", None),
    ("wrong-echo:0x10@1", set_amplitude, BadAnswerError, "wrong echo 0x11", b"\x11\x00"),
    ("short:0x20@1", amplitude, BadAnswerError, "answer of 2 bytes", b"\x20\x00"),
    ("bad-utf8:0x20@1", amplitude, BadAnswerError, "wrong echo 0xFF", None),
    ("status=0x82:0x10@1", set_amplitude, RefusedError, "status 0x82 (Parameter Out Of Range)", None),
    # The driver's reader ignores the status byte; the session does not.
    ("status=5:0x20@1", amplitude, RefusedError, "status 0x05 (None)", None),
    ("status=0x84:0x29@1", lambda s: s.clock(), RefusedError, "0x84 (Device In Incorrect State)", None),
    ("wrong-echo:0x29@1", lambda s: s.clock(), BadAnswerError, "wrong echo 0x28", None),
    ("silent:B@1", lambda s: s.device_info(), NoAnswerError, "serial number", None),
    ("bad-utf8:B@3", lambda s: s.device_info(), BadAnswerError, "manufacturer is not valid text", None),
    ("silent:B@7", lambda s: s.device_info(), NoAnswerError, "battery level", None),
]


@pytest.mark.parametrize("fault, act, kind, text, received", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_each_way_an_exchange_fails_has_its_error(hub, fault, act, kind, text, received):
    vh = hub("--fault", fault)
    with session(vh) as stim:
        operation = act.__name__ if act.__name__ != "<lambda>" else None
        with pytest.raises(kind) as info:
            act(stim)
        error = info.value
        assert text in str(error)
        if operation:
            assert error.operation == operation and str(error).startswith(operation + ": ")
        if received is not None:
            assert error.received == received
        if kind is RefusedError:
            assert error.status == int(fault.split("=")[1].split(":")[0], 0)
        # The fault was for one request: the session goes on.
        stim.set_amplitude(2, 5)
        assert stim.amplitude(2) == 5


def test_bytes_left_over_from_an_earlier_answer_do_not_shift_the_next(hub, caplog):
    vh = hub("--fault", "extra=3:0x10@1")
    with session(vh) as stim:
        stim.set_amplitude(1, 9)  # answered right, three bytes too many
        time.sleep(0.05)
        with caplog.at_level(logging.WARNING, "quorvel_link.session"):
            assert stim.amplitude(1) == 9
        assert "discarded 3 bytes left over from an earlier answer: 2a 2a 2a" in caplog.text


def test_a_closed_port_and_a_closed_session(hub):
    vh = hub()
    stim = session(vh)
    stim._hub.Close()  # underneath the session
    for act in (set_amplitude, amplitude, lambda s: s.device_info(), lambda s: s.clock()):
        with pytest.raises(PortError, match="is not open"):
            act(stim)
    stim.reconnect()  # the guardian holds the old port's lock until the session lets it go
    assert stim.amplitude(1) >= 0
    stim.close()
    stim.close()  # idempotent
    with pytest.raises(PortError, match="session with stimulator 123456 is closed"):
        stim.amplitude(1)


def test_errors_survive_pickling():
    import pickle

    error = RefusedError("set_amplitude", 0x82, "Parameter Out Of Range", "to amplitude 9")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is RefusedError and str(copy) == str(error) and copy.status == 0x82


# -- stimulation stops on every way out -----------------------------------------------

def body_returns(stim):
    pass


def body_raises(kind):
    def body(stim):
        raise kind("from the body")
    return body


def body_read_fails(stim):
    stim.amplitude(1)  # no answer


def body_leaves_bytes(stim):
    stim.amplitude(1)  # answered, with bytes too many
    raise ValueError("from the body")


# (name, hub options, body, what leaves the session)
EXITS = [
    ("normal", (), body_returns, None),
    ("exception", (), body_raises(ValueError), ValueError),
    ("KeyboardInterrupt", (), body_raises(KeyboardInterrupt), KeyboardInterrupt),
    ("SystemExit", (), body_raises(SystemExit), SystemExit),
    ("StimulatorError", ("--fault", "silent:0x20@1"), body_read_fails, NoAnswerError),
    ("stale bytes", ("--fault", "extra=4:0x20@1"), body_leaves_bytes, ValueError),
    ("late answer crossing the stop", ("--fault", "late=450:0x20@1"), body_read_fails, NoAnswerError),
]


@pytest.mark.parametrize("name, options, body, leaving", EXITS, ids=[e[0] for e in EXITS])
@pytest.mark.parametrize("style", ["with", "close"])
def test_leaving_a_session_stops_both_channels(hub, name, options, body, leaving, style):
    vh = hub(*options)
    stim = session(vh)

    def run():
        stim.set_amplitude(1, 12)
        stim.start(1)
        stim.start(2)
        body(stim)

    if style == "with":
        def attempt():
            with stim:
                run()
    else:
        def attempt():
            try:
                run()
            finally:
                stim.close()
    if leaving is None:
        attempt()
    else:
        with pytest.raises(leaving):
            attempt()
    assert not stim.connected and not stim._line.wire.inner.is_open
    assert channel_states(vh) == (0, 0)


@pytest.mark.parametrize("fault, channels", [
    ("status=0x83:0x02@1", [1]),
    ("status=0x83:0x02", [1, 2]),
])
@pytest.mark.parametrize("leaving", [None, ValueError, KeyboardInterrupt])
def test_a_stop_that_fails_on_leaving_is_raised(hub, fault, channels, leaving):
    vh = hub("--fault", fault)
    stim = session(vh)
    with pytest.raises(StopFailedError) as info:
        with stim:
            stim.start(1)
            if leaving:
                raise leaving("from the body")
    error = info.value
    assert sorted(error.failures) == channels
    assert all(isinstance(e, RefusedError) for e in error.failures.values())
    assert f"stimulation may still be running on channel{'s' if len(channels) > 1 else ''} 1" in str(error)
    if leaving:
        assert type(error.__context__) is leaving  # the body's error is kept
        assert any(leaving.__name__ in note for note in error.__notes__)
    # Both channels were tried, and the session ended all the same.
    stops = [frame for frame in frames(stim) if frame.startswith(b"#!E\x02")]
    assert stops == [b"#!E\x02\x01$^", b"#!E\x02\x02$^"]
    assert not stim.connected and not stim._line.wire.inner.is_open


@pytest.mark.parametrize("fault", ["silent:0x02@1", "wrong-echo:0x02@1", "late=400:0x02@1"])
def test_a_stop_without_a_sound_answer_is_sent_again(hub, fault):
    vh = hub("--fault", fault)
    with session(vh) as stim:
        stim.start(1)
        stim.stop(1)
        assert frames(stim)[-2:] == [b"#!E\x02\x01$^"] * 2
        assert stim.stimulating(1) is False


def test_ctrl_c_during_the_stop_of_one_channel_still_stops_the_other(hub):
    vh = hub()
    stim = session(vh)
    stim.start(1)
    stim.start(2)
    stop = stim._hub.StopStimulation

    def interrupted(channel):
        if channel == 1:
            raise KeyboardInterrupt
        return stop(channel)

    stim._hub.StopStimulation = interrupted  # the driver reaches its methods through the object
    with pytest.raises(StopFailedError) as info:
        stim.close()
    assert list(info.value.failures) == [1] and type(info.value.__cause__) is KeyboardInterrupt
    assert channel_states(vh) == (1, 0)


def test_stop_all_tries_both_channels(hub):
    vh = hub("--fault", "status=0x82:0x02@1")
    with session(vh) as stim:
        stim.start(2)
        with pytest.raises(StopFailedError) as info:
            stim.stop_all()
        assert list(info.value.failures) == [1] and info.value.operation == "stop_all"
        assert stim.stimulating(2) is False
        stim.stop_all()


# -- the line drops -----------------------------------------------------------------

@pytest.mark.parametrize("by", ["link", "new port"])
def test_after_the_line_drops_calls_raise_until_reconnect(hub, tmp_path, by):
    link = tmp_path / "hub"
    # Three requests answered: connect, clock, start.
    vh = hub("--drop-after", "3", "--reappear-ms", "200", "--link", link)
    stim = Stimulator(str(link) if by == "link" else vh.port, vh.serial, timeout=TIMEOUT)
    with stim:
        stim.start(1)
        time.sleep(0.2)  # the line is gone
        with pytest.raises(PortError) as info:
            stim.set_amplitude(1, 5)
        assert isinstance(info.value.__cause__, (serial.SerialException, OSError))
        assert "call reconnect()" in str(info.value)
        with pytest.raises(PortError):
            stim.amplitude(1)  # still, without reconnect
        new_port = vh.sim.next_port(timeout=5)
        if by == "link":
            stim.reconnect()
        else:
            stim.reconnect(new_port)
            assert stim.port == new_port
        assert stim.connected
        assert stim.stimulating(1) is True  # the stimulator kept its state
        stim.set_amplitude(1, 5)
        assert stim.amplitude(1) == 5
    assert channel_states(vh, str(link)) == (0, 0)


def test_a_line_that_dropped_cannot_be_stopped_and_says_so(hub, tmp_path):
    link = tmp_path / "hub"
    vh = hub("--drop-after", "3", "--reappear-ms", "200", "--link", link)
    with pytest.raises(StopFailedError) as info:
        with Stimulator(str(link), vh.serial, timeout=TIMEOUT) as stim:
            stim.start(1)
            time.sleep(0.2)
            stim.amplitude(1)
    assert type(info.value.__context__) is PortError
    assert all(isinstance(e, PortError) for e in info.value.failures.values())
    vh.sim.next_port(timeout=5)
    assert channel_states(vh, str(link)) == (1, 0)  # indeed still stimulating


# -- a session that is never closed -------------------------------------------------

def test_a_session_dropped_while_connected_is_closed_and_warned_about(hub):
    import gc

    vh = hub()

    def forgetful():
        stim = session(vh)
        stim.start(1)

    with pytest.warns(ResourceWarning, match="was not closed; it has been closed now"):
        forgetful()
        gc.collect()
    assert channel_states(vh) == (0, 0)


@pytest.mark.parametrize("ending", ["raise RuntimeError('the script failed')", "pass"])
def test_a_script_that_ends_without_closing_still_stops(hub, ending):
    vh = hub()
    script = textwrap.dedent(f"""\
        import sys
        from quorvel_link import Stimulator
        stim = Stimulator(sys.argv[1], "123456", timeout=0.3)
        stim.start(1)
        stim.start(2)
        {ending}
    """)
    done = subprocess.run([sys.executable, "-c", script, vh.port], capture_output=True, text=True, timeout=60)
    assert done.returncode == (1 if "raise" in ending else 0), done.stderr
    assert channel_states(vh) == (0, 0)


# -- logging ------------------------------------------------------------------------

def test_the_wire_and_the_session_are_logged(hub, caplog):
    vh = hub()
    caplog.set_level(logging.DEBUG, "quorvel_link")
    with session(vh, set_clock=False) as stim:
        stim.set_amplitude(1, 20)
        with pytest.raises(ArgumentError):
            stim.set_amplitude(1, 256)
    wire = [r.getMessage() for r in caplog.records if r.name == "quorvel_link.wire"]
    assert wire[:4] == ["-> 23 21 41 31 32 33 34 35 36 24 5e", "<- 31",
                        "-> 23 21 45 10 01 14 24 5e", "<- 10 00"]
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == "quorvel_link.wire")
    journal = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "quorvel_link.session"]
    assert journal[0] == ("INFO", f"connected to stimulator 123456 on {vh.port}")
    assert ("WARNING", "set_amplitude: value must be 0-255, not 256; nothing was sent") in journal
    assert ("INFO", "stimulation stopped on channel 1") in journal
    assert ("INFO", "stimulation stopped on channel 2") in journal
    assert journal[-1] == ("INFO", f"session with stimulator 123456 on {vh.port} closed")


def test_the_layer_is_silent_unless_logging_is_configured():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""\
        import logging, quorvel_link
        logging.getLogger("quorvel_link.session").warning("not shown")
        logging.getLogger("quorvel_link.wire").warning("not shown")
    """)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == ""


# -- the pytest plugin --------------------------------------------------------------

def test_the_plugin_gives_tests_a_virtual_hub(tmp_path):
    (tmp_path / "test_experiment.py").write_text(textwrap.dedent("""\
        from quorvel_link import Stimulator

        def test_protocol(virtual_hub):
            with Stimulator(virtual_hub.port, virtual_hub.serial, timeout=0.5) as stim:
                stim.set_amplitude(1, 12)
                assert stim.amplitude(1) == 12

        def test_history(virtual_hub_factory):
            hub = virtual_hub_factory("--serial", "777777", "--records", "5")
            assert hub.serial == "777777"
            with Stimulator(hub.port, hub.serial, timeout=0.3) as stim:
                assert len(list(stim.history())) == 5
            assert " A connect" in hub.log_text()
    """))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout


# -- types and documentation --------------------------------------------------------

def guide_layer_examples():
    text = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    section = text.split("## The session layer", 1)[1].split("\n## ", 1)[0]
    import re

    return re.findall(r"^```python\n(.*?)^```", section, re.S | re.M)


def test_the_layer_and_its_guide_examples_type_check():
    pytest.importorskip("matplotlib")  # the package's plotting module needs it
    examples = guide_layer_examples()
    assert examples
    folder = examples_folder("guide-examples")
    paths = []
    for number, code in enumerate(examples):
        path = folder / f"guide_example_{number}.py"
        if not path.exists() or path.read_text() != code:
            path.write_text(code)
        paths.append(path)
    status, output = mypy("--strict", "--untyped-calls-exclude=matplotlib", "python/quorvel_link", *paths)
    assert status == 0, output


def test_everything_public_in_the_layer_is_documented():
    import inspect
    import pydoc

    from quorvel_link import errors, pytest_plugin, records, session as layer, wire

    undocumented = []
    for module in (errors, layer, records, wire, pytest_plugin):
        assert module.__doc__
        for name in module.__all__:
            thing = getattr(module, name)
            if inspect.isclass(thing) or inspect.isfunction(thing):
                if not inspect.getdoc(thing):
                    undocumented.append(f"{module.__name__}.{name}")
            if inspect.isclass(thing) and thing.__module__ == module.__name__:
                for member, value in vars(thing).items():
                    public = not member.startswith("_") or member in ("__enter__", "__exit__")
                    if public and callable(value) and not inspect.getdoc(value):
                        undocumented.append(f"{module.__name__}.{name}.{member}")
    assert undocumented == []
    text = pydoc.render_doc(Stimulator, renderer=pydoc.plaintext)
    for name in ("set_amplitude", "close", "history", "export", "reconnect"):
        assert name in text
    assert "0-255" in text and "0-65535" in text and "SafetyLimitError" in text
