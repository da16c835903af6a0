"""The method objects: binding, names, introspection, argument rules and
traceback entries."""

import gc
import inspect
import json
import pickle
import subprocess
import sys
import textwrap
import traceback
import types

import pytest

from QuorvelLinkHub import IlvexHub

from tests.support.class_order import CLASS_ORDER
from tests.support.ports import FakePort


def method(name):
    return vars(IlvexHub)[name]


def own_name(stored):
    return stored.replace("_IlvexHub", "", 1) if stored.startswith("_IlvexHub__") else stored


@pytest.mark.parametrize("stored", CLASS_ORDER)
def test_every_method_looks_like_a_function(stored):
    m = method(stored)
    name = own_name(stored)
    assert m.__name__ == name
    assert m.__qualname__ == "IlvexHub." + name
    assert m.__module__ == "QuorvelLinkHub"
    assert m.__doc__ is None
    assert repr(m).startswith(f"<function IlvexHub.{name} at 0x")
    assert getattr(IlvexHub, stored) is m
    hub = IlvexHub.__new__(IlvexHub)
    bound = getattr(hub, stored)
    assert type(bound) is types.MethodType
    assert bound.__func__ is m and bound.__self__ is hub
    params = list(inspect.signature(m).parameters)
    assert params[0] == "self"
    assert list(inspect.signature(bound).parameters) == params[1:]


def test_method_attributes_are_writable_and_have_a_dict():
    m = IlvexHub.SetPort
    m.custom = 5
    assert m.__dict__["custom"] == 5
    del m.custom
    m.__name__ = "Renamed"
    try:
        assert m.__name__ == "Renamed"
        with pytest.raises(TypeError):
            m.__name__ = 3
    finally:
        m.__name__ = "SetPort"


@pytest.mark.parametrize("protocol", range(0, 6))
def test_methods_pickle_by_qualified_name(protocol):
    assert pickle.loads(pickle.dumps(IlvexHub.SetPort, protocol)) is IlvexHub.SetPort


@pytest.mark.parametrize(
    "stored, signature",
    [
        ("SetPort", "(self, port)"),
        ("_IlvexHub__sendCommand", "(self, cmd, size, response)"),
        ("GetLastError", "(self)"),
        ("_IlvexHub__parseHistory", "(self, record, showstamp=True)"),
        ("SaveHistory", "(self, *args)"),
    ],
)
def test_signatures(stored, signature):
    assert str(inspect.signature(method(stored))) == signature


# -- argument binding --------------------------------------------------------

ARGUMENT_ERRORS = [
    # (stored name, args after self, kwargs, message)
    ("SetAmplitude", (1,), {}, "SetAmplitude() takes exactly 3 positional arguments (2 given)"),
    ("SetAmplitude", (1, 2, 3), {}, "SetAmplitude() takes exactly 3 positional arguments (4 given)"),
    ("SetAmplitude", (), {"amplitude": 2}, "SetAmplitude() takes exactly 3 positional arguments (1 given)"),
    ("SetAmplitude", (1,), {"channel": 1}, "SetAmplitude() got multiple values for keyword argument 'channel'"),
    ("SetAmplitude", (1, 2), {"volume": 2}, "SetAmplitude() got an unexpected keyword argument 'volume'"),
    ("GetHistoryEntry", (1,), {}, "GetHistoryEntry() takes exactly 1 positional argument (2 given)"),
    ("GetLastError", (1,), {}, "GetLastError() takes exactly 1 positional argument (2 given)"),
    ("SetPort", (), {}, "SetPort() takes exactly 2 positional arguments (1 given)"),
    ("SetPort", (), {"name": "x"}, "SetPort() got an unexpected keyword argument 'name'"),
    ("_IlvexHub__sendCommand", (b"\x01",), {"response": ""},
     "__sendCommand() takes exactly 4 positional arguments (2 given)"),
    ("_IlvexHub__sendCommand", (b"\x01", 0, "", 4), {},
     "__sendCommand() takes exactly 4 positional arguments (5 given)"),
    ("_IlvexHub__parseHistory", (b"", True, 1, 2), {},
     "__parseHistory() takes at most 3 positional arguments (5 given)"),
    ("_IlvexHub__parseHistory", (), {}, "__parseHistory() takes at least 2 positional arguments (1 given)"),
    ("_IlvexHub__parseHistory", (), {"showstamp": False},
     "__parseHistory() takes at least 2 positional arguments (1 given)"),
    ("_IlvexHub__parseRecordId", (1,), {"id": 1},
     "__parseRecordId() got multiple values for keyword argument 'id'"),
    ("SaveHistory", ("f.csv", "All"), {"filename": "x"},
     "SaveHistory() got an unexpected keyword argument 'filename'"),
    ("SaveHistory", ("f.csv",), {"self": None},
     "SaveHistory() got multiple values for keyword argument 'self'"),
]


@pytest.mark.parametrize("through", ["instance", "class"])
@pytest.mark.parametrize("stored, args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_errors(hub, port, through, stored, args, kwargs, message):
    before = dict(vars(hub))
    with pytest.raises(TypeError) as info:
        if through == "instance":
            getattr(hub, stored)(*args, **kwargs)
        else:
            getattr(IlvexHub, stored)(hub, *args, **kwargs)
    assert str(info.value) == message
    assert port.calls == []  # the body did not run
    assert vars(hub) == before
    # The entry of an argument error carries the method's own line.
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == "QuorvelLinkHub.IlvexHub." + own_name(stored)
    assert entry.filename.endswith("method_table.cpp") and entry.lineno > 0


def test_calls_through_the_class_count_the_object():
    with pytest.raises(TypeError, match=r"^GetLastError\(\) takes exactly 1 positional argument \(0 given\)$"):
        IlvexHub.GetLastError()
    with pytest.raises(TypeError, match=r"^SetPort\(\) takes exactly 2 positional arguments \(0 given\)$"):
        IlvexHub.SetPort()


def test_keywords_bind_every_parameter_self_included(hub, port):
    assert IlvexHub.SetPort(port="/dev/a", self=hub) is True
    assert port.port == "/dev/a"
    assert hub.SetPort(port="/dev/b") is True
    assert port.port == "/dev/b"


@pytest.mark.parametrize("through", ["class", "instance"])
def test_non_text_keywords(through):
    # The methods take the host's fast call protocol, whose call layer
    # refuses a non-text keyword name before the method runs.
    hub = IlvexHub()
    with pytest.raises(TypeError, match=r"keywords must be strings$"):
        if through == "class":
            IlvexHub.SetPort(hub, **{1: 2})
        else:
            hub.SetPort(**{1: 2})
    assert hub.ser.port == "/dev/ttyUSB0"


# -- traceback entries ---------------------------------------------------------

class FailingPort(FakePort):
    def __init__(self, failing):
        super().__init__()
        self.failing = failing

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "failing"):
            raise OSError(f"{name} failed")
        return object.__getattribute__(self, name)


def failure_entry(hub, stored, *args):
    with pytest.raises(OSError) as info:
        getattr(hub, stored)(*args)
    entries = [e for e in traceback.extract_tb(info.value.__traceback__) if e.name.startswith("QuorvelLinkHub.")]
    assert len(entries) == 1
    return entries[0]


def test_a_failing_step_adds_its_own_entry(hub):
    lines = {}
    for s in ["isOpen", "write", "read", "flushOutput", "flush"]:
        hub.ser = FailingPort(s)
        hub.ser.replies = [b"\x10\x00"]
        entry = failure_entry(hub, "_IlvexHub__sendCommand", b"\x10", 0, "")
        assert entry.name == "QuorvelLinkHub.IlvexHub.__sendCommand"
        assert entry.filename.endswith(".cpp")
        lines[s] = entry.lineno
    # Each step has a line of its own.
    assert len(set(lines.values())) == len(lines)


def test_errors_pass_through_nested_methods_unchanged(hub):
    error = ValueError("from the port")

    class Port(FakePort):
        def read(self, size=1):
            raise error

    hub.ser = Port()
    with pytest.raises(ValueError) as info:
        hub._IlvexHub__sendCommandDirect(b"\x20\x01", 1)
    assert info.value is error
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["QuorvelLinkHub.IlvexHub.__sendCommandDirect", "read"]


# The collector's clear step leaves a method object alive when another
# garbage object still holds it, and puts it back into a generation. Code
# that runs while the rest of the cycle is cleared reaches the cleared
# object through gc.get_objects(). Two ways to run code there, both made by
# a __del__: a weak reference's callback (CPython 3.12 and 3.13; later ones
# drop the weak references that finalizers make to garbage, callbacks
# unrun), and the __del__ of a new object that the finalized one holds. The
# first that finds the object cleared looks at it.
CLEARED_METHOD = """
    import gc, json, weakref
    import QuorvelLinkHub
    Hub = QuorvelLinkHub.IlvexHub
    MethodType = type(vars(Hub)["Open"])
    victim, seen, keep = [], [], []

    class Port:
        def open(self):
            seen.append("port opened")

    def attempt(what, fn):
        try:
            seen.append([what, fn()])
        except Exception as e:
            seen.append([what, type(e).__name__ + ": " + str(e)])

    def look(_ref=None):
        for o in gc.get_objects():
            if type(o) is MethodType and id(o) == victim[0] and not seen:
                attempt("repr", lambda: repr(o).split(" at 0x")[0])
                attempt("__name__", lambda: o.__name__)
                attempt("__qualname__", lambda: o.__qualname__)
                attempt("__module__", lambda: o.__module__)
                attempt("__doc__", lambda: o.__doc__)
                attempt("__dict__", lambda: o.__dict__)
                attempt("__reduce__", lambda: o.__reduce__())
                attempt("__text_signature__", lambda: o.__text_signature__)
                hub = Hub.__new__(Hub)
                hub.ser = Port()
                attempt("call", lambda: o(hub))
                attempt("bound call", lambda: o.__get__(hub)())
                attempt("argument error", lambda: o(hub, 1))
                o.__name__ = "Renamed"
                attempt("renamed", lambda: o.__name__)

    class Looker:
        def __del__(self):
            look()

    class Resurrector:
        def __del__(self):
            keep.append(weakref.ref(self.other, look))
            self.looker = Looker()

    class Other:
        pass

    def build():
        m = vars(Hub)["Open"]
        delattr(Hub, "Open")
        victim.append(id(m))
        r, o = Resurrector(), Other()
        m.r, r.m, r.other, o.m, o.r = r, m, o, m, r

    gc.disable()
    build()
    gc.collect()
    print(json.dumps(seen))
"""


def test_a_method_object_cleared_by_the_collector_stays_usable():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CLEARED_METHOD)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [
        # As a function of the host after its clear step: empty names.
        ["repr", "<function "],
        ["__name__", ""],
        ["__qualname__", ""],
        ["__module__", None],
        ["__doc__", None],
        ["__dict__", {}],
        ["__reduce__", ""],
        ["__text_signature__", "(self)"],
        "port opened",
        ["call", None],
        "port opened",
        ["bound call", None],
        ["argument error", "TypeError: Open() takes exactly 1 positional argument (2 given)"],
        ["renamed", "Renamed"],
    ]


def test_keyword_arguments_live_until_the_call_returns():
    # A keyword argument is held only by the call's keywords dict; a port that
    # empties that dict (reached through gc.get_objects()) must not free it
    # while the method still uses it.
    log = []

    class Size(int):
        def __del__(self):
            log.append("size freed")

    class Hub(IlvexHub):
        def __del__(self):
            log.append("self freed")

    class Port(FakePort):
        def read(self, size=1):
            for o in gc.get_objects():
                if type(o) is dict and type(o.get("size")) is Size:
                    o.clear()
            log.append("read")
            return super().read(size)

    def hub():
        h = Hub.__new__(Hub)
        h.ser = Port(replies=[b"\x10\x00"])
        return h

    result = method("_IlvexHub__sendCommand")(**{"self": hub(), "cmd": b"\x10", "size": Size(0), "response": ""})
    log.append(result)
    assert log[0] == "read" and sorted(log[1:3]) == ["self freed", "size freed"] and log[3] is True
