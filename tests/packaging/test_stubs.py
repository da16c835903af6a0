"""The type stubs (QuorvelLinkHub-stubs) against the built module, and a
type checker's view of code that uses them."""

import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import QuorvelLinkHub
from QuorvelLinkHub import IlvexHub

from tests.support import ROOT
from tests.support.typecheck import load_generator, mypy

STUB = ROOT / "python" / "QuorvelLinkHub-stubs" / "__init__.pyi"


def test_stubtest_finds_no_difference():
    """Every stub entry exists at runtime with the same parameters (names,
    kinds, defaults) and compatible attribute types. No allowlist."""
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "QuorvelLinkHub", "--concise"],
                          capture_output=True, text=True, cwd=ROOT, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_wheel_ships_the_stubs():
    installed = Path(sysconfig.get_paths()["purelib"]) / "QuorvelLinkHub-stubs" / "__init__.pyi"
    assert installed.read_text() == STUB.read_text()


def runtime_methods():
    return [name for name, value in vars(IlvexHub).items() if hasattr(value, "__text_signature__")]


def test_the_stub_has_every_method_in_class_order():
    # stubtest does not report private methods that the stub leaves out, nor order.
    stub = load_generator().parse_stub(STUB)
    assert [m.stored for m in stub.methods] == runtime_methods()
    assert len(stub.methods) == 98


def test_the_stub_has_every_attribute_with_its_type():
    stub = load_generator().parse_stub(STUB)
    declared = {a.name: a.type for a in stub.attributes}
    constants = [name for name, value in vars(IlvexHub).items()
                 if isinstance(value, (bytes, str, int, float)) and not name.startswith("__")]
    assert [a.name for a in stub.attributes if a.name not in ("ser", "lasterror")] == constants
    notes = {a.name: a.note for a in stub.attributes}
    for name in constants:
        value = getattr(IlvexHub, name)
        assert declared[name] == type(value).__name__, name
        # The value noted beside each constant (shown in docs/methods.md).
        shown = f"0x{value[0]:02X}" if isinstance(value, bytes) else f'"{value}"' if isinstance(value, str) \
            else repr(value)
        assert notes[name] == shown, name
    hub = IlvexHub()
    assert declared["ser"] == "serial.Serial" and isinstance(hub.ser, QuorvelLinkHub.serial.Serial)
    assert declared["lasterror"] == "int" and type(hub.lasterror) is int


def test_a_type_checker_sees_precise_results(tmp_path):
    user = tmp_path / "user.py"
    user.write_text(textwrap.dedent("""\
        from QuorvelLinkHub import IlvexHub

        hub = IlvexHub()
        reveal_type(hub.SetAmplitude(1, 20))
        reveal_type(hub.ReadAmplitude(1))
        reveal_type(hub.GetHistoryEntry())
        reveal_type(hub.ReadSerial())
        reveal_type(hub.SetPort("/dev/ttyUSB1"))
        reveal_type(hub.ser.timeout)
        reveal_type(hub._IlvexHub__sendCommandDirect(hub.EPG_READ_TIME, 4))
        reveal_type(hub._IlvexHub__parseHistory(b"", showstamp=False))
        reveal_type(hub.SaveHistory("h.csv", "All"))
        hub.SetAmplitude(1)
        hub.SetAmplitude("1", amplitude=2)
        hub.ReadBattery().upper()
        hub.EPG_SET_AMPLITUDE = b"\\x11"
    """))
    # A cache of its own: a shared one would report the path a file of the
    # same module name had in an earlier run.
    status, output = mypy("--strict", "--no-error-summary", user, cache=tmp_path / "cache")
    lines = [line.split(": ", 1)[1] for line in output.splitlines() if line.startswith(str(user))]
    # Older mypy writes "builtins.bool", newer "bool".
    revealed = [line.split('Revealed type is "', 1)[1].rstrip('"').replace("builtins.", "")
                for line in lines if "Revealed type" in line]
    errors = [line for line in lines if line.startswith("error")]
    assert revealed == [
        "bool | Literal[144]",
        "int",
        "bytes | Literal[False] | Literal[144]",
        "str | Literal[144]",
        "Literal[True]",
        "float | None",
        "bytes | Literal[False] | Literal[144]",
        "str",
        "bool",
    ], output
    assert len(errors) == 3, output
    assert 'Missing positional argument "amplitude"' in errors[0]
    assert 'Argument 1 to "SetAmplitude" of "IlvexHub" has incompatible type "str"' in errors[1]
    assert '"int" has no attribute "upper"' in errors[2]
    assert status == 1


def test_the_tools_type_check_against_the_stubs():
    pytest.importorskip("matplotlib")
    status, output = mypy("--strict", "--untyped-calls-exclude=matplotlib",
                          "python/quorvel_link/cli.py", "python/quorvel_link/plot.py",
                          "python/quorvel_link/exitcodes.py", "python/quorvel_link/progress.py",
                          "python/quorvel_link/__main__.py", "tools/gen_method_docs.py")
    assert status == 0, output
