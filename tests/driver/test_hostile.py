"""Hostile but legal Python against the module, side by side with the plain
Python model of tests/support/reference.py.

Every case is played twice from the same plan: once on the module's
IlvexHub, once on the model's. A plan names a method, the arguments it gets,
what each port step answers and what runs inside a port step (re-entry into
the hub, mutation of the hub, its class or the module, a collection, a weak
reference callback). Both plays must give the same result or the same
exception (type and text), leave the same `lasterror` and make the same port
calls with the same arguments. A crash, a SystemError or a sanitizer report
fails the run as well.

Families (one test each): ports whose methods answer wrong types or lie,
hostile arguments, subclasses of the hub and overridden primitives, re-entry
and mutation from port steps, collections and weak-reference callbacks
during calls, allocation failures injected with _testcapi.set_nomemory, and
changes after warm calls that only a fresh lookup sees (a value's class
gaining __get__/__set__, a colliding class key rebinding a code during the
host's type lookup, another extension's failing dict watcher).

Plans are drawn from the tables below; how many per family follows the
hypothesis profile (tests/conftest.py): see EXAMPLES and NOMEMORY_STARTS."""

import contextlib
import gc
import itertools
import re
import sys
import time
import tracemalloc
import weakref

import pytest
from hypothesis import event, given, settings, strategies as st

import QuorvelLinkHub
from QuorvelLinkHub import IlvexHub

from tests.support import reference
from tests.support.commands_cases import ALL, Reader, first_per_method, good_reply, size_of
from tests.support.reference import model_public

Model = reference.IlvexHub
SENTINEL = 77
# Plans per family: 1000 under make test (profile "default"), 3000 under
# make asan (profile "asan"; a plan costs about ten times as much there).
LONG = settings().max_examples >= 2000
EXAMPLES = 3000 if LONG else 1000
FAMILY = settings(max_examples=EXAMPLES)
MethodObject = type(vars(IlvexHub)["Open"])


# -- showing values: the same text for equal values of two plays ------------------


ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def show(x):
    if isinstance(x, memoryview):
        return f"memoryview({bytes(x)!r})"
    if isinstance(x, (bytes, bytearray, str, int, float, type(None), list, tuple, dict, set)):
        try:
            return ADDRESS.sub(" at 0x?", repr(x))
        except Exception as e:  # noqa: BLE001 - an item whose repr fails
            return f"<{type(x).__name__}: repr raised {type(e).__name__}>"
    return f"<{type(x).__name__}>"


def show_error(e):
    return type(e).__name__, ADDRESS.sub(" at 0x?", str(e))


# -- hostile objects ----------------------------------------------------------------


class World:
    """The objects of one play. A plan's factories take the world, so each
    play gets objects of its own that stand in the same relations (the
    command and the reply share one NaN, as they would in one program)."""

    def __init__(self, hub, log):
        self.hub = hub
        self.log = log
        self.nan = float("nan")
        self.ports = 0


class Liar:
    """An object whose truth, comparisons or length fail or lie."""

    def __init__(self, how, value=None):
        self.how, self.value = how, value

    def __bool__(self):
        if self.how == "bool raises":
            raise RuntimeError("no truth")
        if self.how == "bool not bool":
            return self.value
        return True

    def __eq__(self, other):
        if self.how == "eq raises":
            raise ArithmeticError("no equality")
        if self.how == "eq liar":
            return Liar("bool raises")
        return self.how == "eq always"

    def __ne__(self, other):
        if self.how == "eq raises":
            raise ArithmeticError("no inequality")
        if self.how == "eq liar":
            return Liar("bool raises")
        return self.how != "eq always"

    __hash__ = object.__hash__

    def __repr__(self):
        return f"Liar({self.how!r})"


class Seq:
    """A sequence over a list whose __len__ says what it is told to."""

    def __init__(self, items, length=None):
        self.items, self.length = list(items), length

    def __len__(self):
        if self.length == "raises":
            raise LookupError("no length")
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        return self.items[index]

    def __repr__(self):
        return f"Seq({self.items!r}, {self.length!r})"


class NanBytes(bytes):
    """A byte string whose items are one NaN object."""

    nan = float("nan")

    def __getitem__(self, index):
        return self.nan if isinstance(index, int) else bytes.__getitem__(self, index)


class Text(str):
    """Text that joins to a frame as something else and encodes oddly."""

    def __radd__(self, other):
        return Text(str(other) + str(self))

    def encode(self, *args):
        return NanBytes(str(self).encode())


class Size(int):
    """An integer whose arithmetic or comparison is odd."""

    def __new__(cls, value, how):
        self = super().__new__(cls, value)
        self.how = how
        return self

    def __add__(self, other):
        if self.how == "add raises":
            raise OverflowError("no sum")
        if self.how == "add text":
            return "two"
        return Size(int(self) + other, self.how)

    def __ne__(self, other):
        if self.how == "ne raises":
            raise ValueError("no comparison")
        return int.__ne__(self, other)

    __hash__ = int.__hash__

    def __repr__(self):
        return f"Size({int(self)}, {self.how!r})"


class Channel(int):
    """An integer whose to_bytes is odd."""

    def __new__(cls, value, how):
        self = super().__new__(cls, value)
        self.how = how
        return self

    def to_bytes(self, *args, **kwargs):
        if self.how == "raises":
            raise KeyError("no bytes")
        if self.how == "text":
            return "x"
        return NanBytes(int.to_bytes(self, *args, **kwargs))

    def __repr__(self):
        return f"Channel({int(self)}, {self.how!r})"


class Index:
    """Has __index__ (and a failing one), but no to_bytes."""

    def __init__(self, fails):
        self.fails = fails

    def __index__(self):
        if self.fails:
            raise IndexError("no index")
        return 1


# -- the methods and their good replies ---------------------------------------------

# (stored name, parameter kinds, arguments, a good reply)
METHODS = [
    ("_IlvexHub__sendCommandDirect", ("cmd", "size"), (b"\x20\x01", 1), b"\x20\x00\x07"),
    ("_IlvexHub__sendCommandDirect", ("cmd", "size"), (b"\x26", 255), b"\x26\x00\x01\x02"),
    ("_IlvexHub__sendCommand", ("cmd", "size", "any"), (b"\x10\x01\x05", 0, ""), b"\x10\x00"),
    ("_IlvexHub__toggleChannel", ("text", "size", "any"), ("A", 0, ""), b"A\x00"),
    ("_IlvexHub__send_command", ("text",), ("#!D$^",), b"1"),
    ("Connect", ("text",), ("123456",), b"1"),
    ("ReadStatus", (), (), b"\x01\x02"),
    ("ReadBattery", (), (), b"\x5a"),
    ("GetLastError", (), (), b""),
    ("SetPort", ("any",), ("/dev/ttyUSB1",), b""),
    ("StartStimulation", ("int",), (1,), b"\x01\x00"),
    ("SetAmplitude", ("int", "int"), (1, 20), b"\x10\x00"),
    ("ReadAmplitude", ("int",), (1,), b"\x20\x00\x07"),
]
STEPS = ["isOpen", "write", "read", "flushOutput", "flush"]


class Port:
    """A port assembled from a plan. Each step records its call in the play's
    log, runs the hooks planned for it (once), then answers as planned; by
    default it answers like a working port holding the method's good reply."""

    def __init__(self, world, reply, answers=None, hooks=None):
        world.ports += 1
        self.tag = "" if world.ports == 1 else f"port{world.ports}."
        self.world, self.input = world, bytes(reply)
        self.answers, self.hooks = dict(answers or {}), {k: list(v) for k, v in (hooks or {}).items()}
        self.port = "/dev/ttyUSB0"

    def _step(self, name, *args):
        self.world.log.append((self.tag + name, *map(show, args)))
        while self.hooks.get(name):
            self.hooks[name].pop(0)(self.world)
        if name in self.answers:
            return self.answers[name](self.world, *args)
        return getattr(self, "_" + name)(*args)

    def _isOpen(self):
        return True

    def _write(self, data):
        return len(data)

    def _read(self, size):
        out, self.input = self.input[:size], self.input[size:]
        return out

    def _flushOutput(self):
        return None

    _flush = _flushOutput

    def isOpen(self):
        return self._step("isOpen")

    def write(self, data):
        return self._step("write", data)

    def read(self, size=1):
        return self._step("read", size)

    def flushOutput(self):
        return self._step("flushOutput")

    def flush(self):
        return self._step("flush")


# -- playing a plan on both -------------------------------------------------------


class Restored:
    """Puts back every attribute of the given objects (classes, modules)."""

    def __init__(self, *objects):
        self.objects = objects

    def __enter__(self):
        self.saved = [dict(vars(o)) for o in self.objects]

    def __exit__(self, *exc):
        for o, saved in zip(self.objects, self.saved):
            for name in set(vars(o)) - set(saved):
                delattr(o, name)
            # In the same order as before (the class order is part of the
            # surface); the type's own slots stay where they are.
            names = [n for n in saved if n not in self.FIXED]
            now = [n for n in vars(o) if n not in self.FIXED]
            first = next((i for i, (a, b) in enumerate(zip(names, now)) if a != b), min(len(names), len(now)))
            for i, name in enumerate(names):
                if i >= first and name in vars(o):
                    delattr(o, name)
                if i >= first or vars(o).get(name, object()) is not saved[name]:
                    setattr(o, name, saved[name])

    FIXED = {"__dict__", "__weakref__", "__doc__", "__module__", "__name__", "__spec__", "__loader__",
             "__package__", "__file__", "__builtins__"}


def play(base, plan):
    """One play: (result or error, lasterror, port calls) as text."""
    method, args_of, answers, hooks, style, subclass = plan
    log = []
    cls = base if subclass is None else type("IlvexHub", (base,), subclass(base))
    hub = cls.__new__(cls)
    world = World(hub, log)
    hub.lasterror = SENTINEL
    hub.ser = Port(world, method[3], answers, hooks)
    args = args_of(world)
    stored = method[0]
    with Restored(IlvexHub, Model, QuorvelLinkHub, reference):
        try:
            if style == "keywords":
                names = ["self", *list(_params(stored))]
                result = getattr(type(hub), stored)(**dict(zip(names, (hub, *args))))
            elif style == "class":
                result = getattr(type(hub), stored)(hub, *args)
            else:
                result = getattr(hub, stored)(*args)
            outcome = ("->", show(result))
        except Exception as e:  # noqa: BLE001 - compared with the model's
            assert not isinstance(e, SystemError), e
            outcome = show_error(e)
    return outcome, show(vars(hub).get("lasterror", "<no lasterror>")), log


def _params(stored):
    import inspect

    return list(inspect.signature(vars(IlvexHub)[stored]).parameters)[1:]


def assert_same_plays(plan):
    # Collections only where a plan asks for them, so that both plays see
    # their weak-reference callbacks at the same step.
    enabled = gc.isenabled()
    gc.disable()
    try:
        actual = play(IlvexHub, plan)
        expected = play(Model, plan)
    finally:
        if enabled:
            gc.enable()
    event(f"{plan[0][0]}: {'ok' if expected[0][0] == '->' else expected[0][0]}")
    assert actual[0] == expected[0], "result"
    assert actual[1] == expected[1], "lasterror"
    assert actual[2] == expected[2], "port calls"


def plain_args(method):
    return lambda world: method[2]


def plan_of(method, args=None, answers=None, hooks=None, style="instance", subclass=None):
    return (method, args or plain_args(method), answers or {}, hooks or {}, style, subclass)


METHOD = st.sampled_from(METHODS)
STYLE = st.sampled_from(["instance", "class", "keywords"])


# -- 1. ports whose methods answer wrong types or lie ------------------------------------


def reply_of(world, size):
    """The good reply the port holds, as bytes."""
    return bytes(world.hub.ser.input[:size])


def nan_echo(world, size):
    return Seq([world.nan, 0])


READ_ANSWERS = {
    "bytearray": lambda w, n: bytearray(reply_of(w, n)),
    "memoryview": lambda w, n: memoryview(reply_of(w, n)),
    "list": lambda w, n: list(reply_of(w, n)),
    "tuple": lambda w, n: tuple(reply_of(w, n)),
    "text": lambda w, n: reply_of(w, n).decode("latin-1"),
    "None": lambda w, n: None,
    "int": lambda w, n: 5,
    "dict": lambda w, n: dict(enumerate(reply_of(w, n))),
    "set": lambda w, n: set(reply_of(w, n)),
    "empty": lambda w, n: b"",
    "short": lambda w, n: reply_of(w, n)[:-1],
    "long": lambda w, n: reply_of(w, n) + b"\x00",
    "len raises": lambda w, n: Seq(reply_of(w, n), "raises"),
    "len negative": lambda w, n: Seq(reply_of(w, n), -1),
    "len huge": lambda w, n: Seq(reply_of(w, n), 2**70),
    "len lies": lambda w, n: Seq(b"", len(reply_of(w, n))),
    "nan items": lambda w, n: Seq([w.nan] * len(reply_of(w, n))),
    "nan echo": nan_echo,
    "items eq raise": lambda w, n: Seq([Liar("eq raises")] * len(reply_of(w, n))),
    "items eq liar": lambda w, n: Seq([Liar("eq liar")] * len(reply_of(w, n))),
    "items eq always": lambda w, n: Seq([Liar("eq always")] * len(reply_of(w, n))),
    "status liar": lambda w, n: Seq([*reply_of(w, n)[:1], Liar("eq liar"), *reply_of(w, n)[2:]]),
    "bytes subclass": lambda w, n: NanBytes(reply_of(w, n)),
    "undecodable": lambda w, n: b"\xff" * len(reply_of(w, n)),
}
OPEN_ANSWERS = {
    "False": lambda w: False,
    "1": lambda w: 1,
    "nan": lambda w: w.nan,
    "empty text": lambda w: "",
    "bool raises": lambda w: Liar("bool raises"),
    "bool not bool": lambda w: Liar("bool not bool", 1),
    "None": lambda w: None,
}
OTHER_ANSWERS = {
    "raises": lambda w, *a: (_ for _ in ()).throw(OSError(5, "port failed")),
    "odd value": lambda w, *a: Liar("bool raises"),
}

PORT_ANSWER = st.one_of(
    st.tuples(st.just("read"), st.sampled_from(sorted(READ_ANSWERS))),
    st.tuples(st.just("isOpen"), st.sampled_from(sorted(OPEN_ANSWERS))),
    st.tuples(st.sampled_from(["write", "flushOutput", "flush", "isOpen", "read"]), st.sampled_from(sorted(OTHER_ANSWERS))),
)


def port_answers(chosen):
    answers = {}
    for step, name in chosen:
        if name in OTHER_ANSWERS:
            answers[step] = OTHER_ANSWERS[name]
        elif step == "read":
            answers[step] = lambda w, n, f=READ_ANSWERS[name]: f(w, n)
        else:
            answers[step] = lambda w, f=OPEN_ANSWERS[name]: f(w)
    return answers


def nan_command_args(method):
    """For the echo of a shared NaN: a command whose first item is that NaN."""

    def args(world):
        kinds, values = method[1], list(method[2])
        if kinds and kinds[0] == "cmd":
            values[0] = NanCommand(world, values[0])
        return tuple(values)

    return args


class NanCommand(bytes):
    """Bytes on the wire; its items are the world's NaN."""

    def __new__(cls, world, value):
        self = super().__new__(cls, value)
        self.nan = world.nan
        return self

    def __getitem__(self, index):
        return self.nan if isinstance(index, int) else bytes.__getitem__(self, index)

    def __radd__(self, other):
        return other + bytes(self)


@FAMILY
@given(method=METHOD, chosen=st.lists(PORT_ANSWER, min_size=1, max_size=2), style=STYLE)
def test_ports_that_answer_wrong_types(method, chosen, style):
    args = nan_command_args(method) if ("read", "nan echo") in chosen else None
    assert_same_plays(plan_of(method, args, port_answers(chosen), style=style))


# -- 2. hostile arguments -----------------------------------------------------------------

ARGUMENTS = {
    "cmd": [
        lambda w, v: bytearray(v),
        lambda w, v: memoryview(v),
        lambda w, v: list(v),
        lambda w, v: NanBytes(v),
        lambda w, v: NanCommand(w, v),
        lambda w, v: v.decode("latin-1"),
        lambda w, v: None,
        lambda w, v: b"",
        lambda w, v: Liar("eq raises"),
    ],
    "size": [
        lambda w, v: True,
        lambda w, v: float(v),
        lambda w, v: w.nan,
        lambda w, v: None,
        lambda w, v: 2**70,
        lambda w, v: -2,
        lambda w, v: 255,
        lambda w, v: Size(v, "add raises"),
        lambda w, v: Size(v, "add text"),
        lambda w, v: Size(v, "ne raises"),
        lambda w, v: Size(v, "plain"),
        lambda w, v: Liar("eq raises"),
    ],
    "text": [
        lambda w, v: Text(v),
        lambda w, v: v.encode(),
        lambda w, v: None,
        lambda w, v: 7,
        lambda w, v: "",
        lambda w, v: "\udc80",  # a lone surrogate: no UTF-8 for it
        lambda w, v: "é" + v,
    ],
    "int": [
        lambda w, v: True,
        lambda w, v: 1.0,
        lambda w, v: 256,
        lambda w, v: -1,
        lambda w, v: 2**70,
        lambda w, v: None,
        lambda w, v: Index(False),
        lambda w, v: Index(True),
        lambda w, v: Channel(v, "raises"),
        lambda w, v: Channel(v, "text"),
        lambda w, v: Channel(v, "nan bytes"),
    ],
    "any": [
        lambda w, v: None,
        lambda w, v: w.nan,
        lambda w, v: Liar("bool raises"),
        lambda w, v: Text(""),
        lambda w, v: [w],
    ],
}


@st.composite
def hostile_args(draw, method):
    kinds, values = method[1], method[2]
    if not kinds:
        return None
    chosen = [draw(st.one_of(st.none(), st.sampled_from(ARGUMENTS[k]))) for k in kinds]
    return lambda world: tuple(v if f is None else f(world, v) for f, v in zip(chosen, values))


@FAMILY
@given(data=st.data(), method=METHOD, style=STYLE)
def test_hostile_arguments(data, method, style):
    args = data.draw(hostile_args(method))
    answers = port_answers([("read", "nan echo")]) if data.draw(st.booleans()) else None
    assert_same_plays(plan_of(method, args, answers, style=style))


# -- 3. subclasses and overridden primitives ---------------------------------------------

OVERRIDES = {
    "returns nan": lambda self, *a: float("nan"),
    "returns None": lambda self, *a: None,
    "returns bytes": lambda self, *a: b"\x00\x01\x02\x03\x04\x05",
    "returns list": lambda self, *a: [1, 2],
    "returns liar": lambda self, *a: Liar("bool raises"),
    "raises": lambda self, *a: (_ for _ in ()).throw(LookupError("overridden")),
    "re-enters": lambda self, *a: reenter(self),
}
DEPTH = [0]


def reenter(self):
    # An override that re-enters the hub. With GetLastError overridden by it,
    # it recurses: the depth is bounded here rather than by the interpreter's
    # limit, which CPython 3.13.0 does not check for a function with *args
    # that calls itself (it runs out of memory instead).
    if DEPTH[0] >= 200:
        raise RecursionError("maximum recursion depth exceeded")
    DEPTH[0] += 1
    try:
        return self.GetLastError()
    finally:
        DEPTH[0] -= 1
PRIMITIVES = ["_IlvexHub__sendCommand", "_IlvexHub__sendCommandDirect", "_IlvexHub__send_command",
              "_IlvexHub__connect", "_IlvexHub__readStatus", "GetLastError", "EPG_SET_AMPLITUDE",
              "EPG_READ_AMPLITUDE"]


@FAMILY
@given(method=METHOD, overridden=st.lists(st.tuples(st.sampled_from(PRIMITIVES), st.sampled_from(sorted(OVERRIDES))),
                                           min_size=1, max_size=3), style=STYLE)
def test_subclasses_with_overridden_primitives(method, overridden, style):
    def body(base):
        ns = {}
        for name, how in overridden:
            f = OVERRIDES[how]
            # A code overridden by a property, a method by a function.
            ns[name] = property(f) if name.startswith("EPG_") else f
        return ns

    assert_same_plays(plan_of(method, style=style, subclass=body))


# -- 4. re-entry and mutation from inside port steps --------------------------------------


def base_of(world):
    """The module's class or the model's, whichever the hub derives from."""
    return type(world.hub).__mro__[-2]


def module_of(world):
    return sys.modules[base_of(world).__module__]


def delete_from_class(name):
    def hook(world):
        cls = base_of(world)
        if name in vars(cls):
            delattr(cls, name)
        gc.collect(0)

    return hook


def rebind(name, value):
    return lambda world: setattr(base_of(world), name, value(world) if callable(value) else value)


def new_port(world):
    world.hub.ser = Port(world, b"\x10\x00\x07")


def nested_call(stored, *args):
    return lambda world: world.log.append(("nested", show(_outcome(lambda: getattr(world.hub, stored)(*args)))))


def _outcome(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - recorded and compared
        return show_error(e)


def mutate_module(world):
    module = module_of(world)
    module.serial = None
    if hasattr(module, "IlvexHub"):
        del module.IlvexHub


def change_class(world):
    cls = type(world.hub)
    world.hub.__class__ = type("IlvexHub", (cls,), {"_IlvexHub__sendCommand": lambda self, *a: "swapped"})


MUTATIONS = {
    "nested GetLastError": nested_call("GetLastError"),
    "nested exchange": nested_call("_IlvexHub__sendCommand", b"\x10", 0, ""),
    "nested reader": nested_call("ReadAmplitude", 1),
    "new port": new_port,
    "no port": lambda w: vars(w.hub).pop("ser", None),
    "no lasterror": lambda w: vars(w.hub).pop("lasterror", None),
    "lasterror nan": lambda w: setattr(w.hub, "lasterror", w.nan),
    "lasterror 144": lambda w: setattr(w.hub, "lasterror", 144),
    "del running method": delete_from_class("_IlvexHub__sendCommand"),
    "del direct": delete_from_class("_IlvexHub__sendCommandDirect"),
    "del send_command": delete_from_class("_IlvexHub__send_command"),
    "del GetLastError": delete_from_class("GetLastError"),
    "del code": delete_from_class("EPG_SET_AMPLITUDE"),
    "code nan bytes": rebind("EPG_SET_AMPLITUDE", lambda w: NanCommand(w, b"\x10")),
    "code text": rebind("EPG_READ_AMPLITUDE", "x"),
    "module": mutate_module,
    "class of hub": change_class,
}


@FAMILY
@given(method=METHOD, hooks=st.lists(st.tuples(st.sampled_from(STEPS), st.sampled_from(sorted(MUTATIONS))),
                                     min_size=1, max_size=3), style=STYLE)
def test_reentry_and_mutation_from_port_steps(method, hooks, style):
    planned = {}
    for step, name in hooks:
        planned.setdefault(step, []).append(MUTATIONS[name])
    assert_same_plays(plan_of(method, hooks=planned, style=style))


# -- 5. collections and weak-reference callbacks during calls -----------------------------


def collect(world):
    gc.collect(0)  # what a call creates is young: a young collection finds it, at a fraction of the cost


def callback_during_collection(action):
    """A cycle with a weak reference whose callback runs `action` while the
    collector frees the cycle, and a __del__ that makes a new weak reference
    (fired later in the same collection)."""

    def hook(world):
        class Node:
            def __del__(self):
                world.keep.append(weakref.ref(self.other, lambda r: action(world)))

        class Other:
            pass

        if not hasattr(world, "keep"):
            world.keep = []
        a, b = Node(), Other()
        a.other, b.a, a.b = b, a, b
        world.keep.append(weakref.ref(b, lambda r: action(world)))
        del a, b
        gc.collect(0)

    return hook


def touch_method_objects(world):
    """What an inspecting callback does: names, repr and reduce of the method
    objects of the class and of any the collector holds among young objects."""
    for o in [*vars(IlvexHub).values(), *gc.get_objects(0)]:
        if type(o) is MethodObject:
            repr(o), o.__name__, o.__qualname__, o.__reduce__(), o.__module__, o.__dict__
    world.log.append(("inspected",))


def empty_keyword_dicts(world):
    """Empties every dict that holds the hub under "self": the keywords of a
    call by name (the arguments must outlive it)."""
    for o in gc.get_objects(0):
        if type(o) is dict and o.get("self") is world.hub:
            o.clear()


GC_ACTIONS = {
    "collect": collect,
    "inspect methods": touch_method_objects,
    "empty keyword dicts": empty_keyword_dicts,
    "callback re-enters": callback_during_collection(nested_call("GetLastError")),
    "callback stores lasterror": callback_during_collection(lambda w: setattr(w.hub, "lasterror", 5)),
    "callback inspects methods": callback_during_collection(touch_method_objects),
    "callback swaps port": callback_during_collection(new_port),
}


@FAMILY
@given(method=METHOD, hooks=st.lists(st.tuples(st.sampled_from(STEPS), st.sampled_from(sorted(GC_ACTIONS))),
                                     min_size=1, max_size=2), args=st.data(), style=STYLE)
def test_collection_and_weakref_callbacks_during_calls(method, hooks, args, style):
    planned = {}
    for step, name in hooks:
        planned.setdefault(step, []).append(GC_ACTIONS[name])
    # Keyword calls with fresh argument objects: held only by the call's dict.
    fresh = args.draw(hostile_args(method)) if args.draw(st.booleans()) else None
    assert_same_plays(plan_of(method, fresh, hooks=planned, style=style))


# -- 6. allocation failures ---------------------------------------------------------------

_testcapi = pytest.importorskip("_testcapi")

COMMANDS = first_per_method(ALL)
NOMEMORY_STARTS = range(0, 200 if LONG else 60)  # allocations a call makes: from a few dozen to ~150


def run_public(case, hub):
    return getattr(hub, case.method)(*case.args)


def expected_public(case):
    result, error = model_public(case, good_reply(case))
    return ("->", show(result)) if error is None else (type(error).__name__,)


def expected_plain(method):
    outcome, lasterror, _ = play(Model, plan_of(method))
    return outcome


MONITORING_EVENTS = [v for k, v in vars(sys.monitoring.events).items() if k.isupper() and v]


def in_window(start, stop, fn):
    """fn() between the hooks going on and coming off. Kept this small on
    purpose: unwinding an exception through a `finally` makes an int of the
    frame's instruction offset, and CPython 3.12 retries that forever when
    the allocation fails; small offsets are cached ints that need none."""
    _testcapi.set_nomemory(start, stop)
    try:
        return fn()
    finally:
        _testcapi.remove_mem_hooks()


def under_nomemory(start, fn, once=False):
    """fn() with every allocation from the start-th on failing (only that one
    when `once`): its outcome, as text."""
    # Nothing but fn() in the window: no collection (the collector's own
    # callbacks, hypothesis registers one, would report their failures as
    # unraisable), no tracing or monitoring callbacks (hypothesis leaves
    # a monitoring tool on after a failing test; a callback that fails
    # between the hooks going on and coming off would leave them on), and
    # no other thread: the window keeps the interpreter lock (a worker of a
    # parallel run has a thread that talks to the other processes; an
    # allocation failing there loses the run's messages).
    enabled = gc.isenabled()
    gc.disable()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e6)
    time.sleep(0)  # a thread already waiting for the lock has its turn now
    trace = sys.gettrace()
    sys.settrace(None)
    callbacks = {}
    for tool in range(6):
        if sys.monitoring.get_tool(tool) is not None:
            for event in MONITORING_EVENTS:
                callbacks[tool, event] = sys.monitoring.register_callback(tool, event, None)
    try:
        try:
            result = in_window(start, start + 1 if once else 0, fn)
        finally:
            for (tool, event), callback in callbacks.items():
                sys.monitoring.register_callback(tool, event, callback)
            sys.settrace(trace)
            sys.setswitchinterval(interval)
            if enabled:
                gc.enable()
        return "->", show(result)
    except MemoryError:
        return ("MemoryError",)
    except Exception as e:  # noqa: BLE001 - anything else is a finding
        return show_error(e)


def allocates(fn):
    """Whether fn() takes memory from the host's allocators, given back or not."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        fn()
        return tracemalloc.get_traced_memory()[1] > before
    finally:
        tracemalloc.stop()


def nomemory_works():
    def allocate():
        return [object() for _ in range(10)]

    return under_nomemory(0, allocate) == ("MemoryError",)


@pytest.mark.skipif(not nomemory_works(), reason="_testcapi.set_nomemory has no effect in this build")
@pytest.mark.parametrize("case", [("method", m) for m in METHODS] + [("command", c) for c in COMMANDS],
                         ids=lambda c: c[1][0] if c[0] == "method" else c[1].method)
def test_allocation_failures_raise_memory_error_and_lose_nothing(case):
    kind, row = case
    if kind == "method":
        expected = expected_plain(row)

        def attempt():
            hub = IlvexHub.__new__(IlvexHub)
            hub.lasterror = SENTINEL
            hub.ser = Port(World(hub, []), row[3])
            return hub, lambda: getattr(hub, row[0])(*row[2])
    else:
        expected = expected_public(row)

        def attempt():
            hub = IlvexHub.__new__(IlvexHub)
            hub.lasterror = SENTINEL
            hub.ser = Port(World(hub, []), good_reply(row))
            return hub, lambda: run_public(row, hub)

    failed = 0
    for start, once in itertools.product(NOMEMORY_STARTS, (False, True)):
        hub, call = attempt()
        outcome = under_nomemory(start, call, once)
        if outcome == ("MemoryError",):
            failed += 1
            # Nothing lost: the same object answers the next call as it should.
            hub.ser = attempt()[0].ser
            again = under_nomemory(10**9, lambda: getattr(hub, row[0] if kind == "method" else row.method)(
                *(row[2] if kind == "method" else row.args)))
            assert again[:1] == expected[:1] and (len(expected) == 1 or again == expected), (start, again)
        else:
            assert outcome[:1] == expected[:1] and (len(expected) == 1 or outcome == expected), (start, outcome)
        assert vars(hub).get("lasterror") in (SENTINEL, 0, 144), start
    # The injection reached the call, unless the call takes no memory at all
    # (SetPort on CPython 3.14 and later: the bound method comes from a free
    # list, and the body only stores its argument).
    assert failed > 0 or not allocates(attempt()[1])


# -- 7. answers that change between calls ---------------------------------------------
#
# A hub is warmed by a few calls, then something changes that only a fresh
# lookup sees: a value's class gains __get__/__set__, another extension's dict
# watcher fails while the hub's dictionary changes (and a hub call runs in the
# hook that reports it). The next call must do what the model does.

WARM = 3
SET_AMPLITUDE = next(m for m in METHODS if m[0] == "SetAmplitude")
READ_AMPLITUDE = next(m for m in METHODS if m[0] == "ReadAmplitude")


def code_gains_get(world):
    """The command code, a class attribute, gets a class with __get__."""
    code_class = type("Code", (bytes,), {})
    setattr(type(world.hub), "EPG_SET_AMPLITUDE", code_class(b"\x10"))
    return lambda: setattr(code_class, "__get__", lambda self, obj, owner: b"*")


def port_gains_get(world):
    """The port, a class attribute, gets a class whose __get__ gives another port."""
    port_class = type("ClassPort", (Port,), {})
    old = port_class(world, world.hub.ser.input)
    del world.hub.ser
    setattr(type(world.hub), "ser", old)

    def change():
        new = Port(world, SET_AMPLITUDE[3])
        port_class.__get__ = lambda self, obj, owner: new

    return change


def lasterror_gains_set(world):
    """The error code's class attribute becomes a data descriptor, under the
    instance's own lasterror = 0."""
    slot_class = type("Slot", (), {})
    setattr(type(world.hub), "lasterror", slot_class())

    def change():
        slot_class.__get__ = lambda self, obj, owner: 0
        slot_class.__set__ = lambda self, obj, value: world.log.append(("lasterror set", show(value)))

    return change


def failing_watcher_with_a_call_in_its_report(world):
    """Another extension's dict watcher fails on every change of the hub's
    dictionary; the hook that reports it makes a hub call; then the port is
    replaced."""
    testcapi = pytest.importorskip("_testcapi")

    reporting = []

    def report(_):
        # Only the first report makes the call. The call itself stores the
        # error code, which is a change too when the value is the same on
        # CPython 3.14 and later: a call in every report would nest until the
        # recursion limit, which counts the reference's Python frames and not
        # the module's, so the two would stop at different depths.
        if reporting:
            world.log.append(("in report", "nested"))
            return
        reporting.append(True)
        try:
            world.log.append(("in report", show(_outcome(lambda: world.hub.ReadAmplitude(1)))))
        finally:
            reporting.clear()

    def change():
        watcher = testcapi.add_dict_watcher(1)  # the kind that raises
        saved = sys.unraisablehook
        sys.unraisablehook = report
        testcapi.watch_dict(watcher, vars(world.hub))
        try:
            world.hub.ser = Port(world, READ_AMPLITUDE[3] * 2)
        finally:
            testcapi.unwatch_dict(watcher, vars(world.hub))
            testcapi.clear_dict_watcher(watcher)
            sys.unraisablehook = saved

    return change


def play_changed(base, method, prepare):
    log = []
    cls = type("IlvexHub", (base,), {})
    hub = cls.__new__(cls)
    world = World(hub, log)
    hub.lasterror = SENTINEL
    hub.ser = Port(world, method[3] * (WARM + 1))
    change = prepare(world)
    for _ in range(WARM):
        getattr(hub, method[0])(*method[2])
    change()
    outcome = _outcome(lambda: ("->", show(getattr(hub, method[0])(*method[2]))))
    return outcome, show(vars(hub).get("lasterror", "<no lasterror>")), log


@pytest.mark.parametrize("method, prepare", [
    (SET_AMPLITUDE, code_gains_get),
    (SET_AMPLITUDE, port_gains_get),
    (READ_AMPLITUDE, port_gains_get),
    (SET_AMPLITUDE, lasterror_gains_set),
    (READ_AMPLITUDE, lasterror_gains_set),
    (READ_AMPLITUDE, failing_watcher_with_a_call_in_its_report),
], ids=lambda x: x[0] if isinstance(x, tuple) else x.__name__)
def test_a_change_after_warm_calls_is_seen_by_the_next_call(method, prepare):
    assert play_changed(IlvexHub, method, prepare) == play_changed(Model, method, prepare)


def test_a_colliding_class_key_that_rebinds_the_code_during_the_hosts_lookup():
    # A key of the class namespace whose hash is the code's name: the host's
    # type lookup compares it with the name, and its comparison rebinds the
    # code. Once the host's type cache is cleared, the host's lookup runs that
    # comparison and finds the new code: that is the code sent.
    class Collider:
        armed = False

        def __hash__(self):
            return hash("EPG_SET_AMPLITUDE")

        def __eq__(self, other):
            if Collider.armed and other == "EPG_SET_AMPLITUDE":
                Collider.armed = False
                type.__setattr__(cls, "EPG_SET_AMPLITUDE", b"\x2b")
            return NotImplemented

    with pytest.warns(RuntimeWarning) if sys.version_info >= (3, 13) else contextlib.nullcontext():
        cls = type("IlvexHub", (IlvexHub,), {Collider(): None, "EPG_SET_AMPLITUDE": b"\x10"})
    hub = cls.__new__(cls)
    world = World(hub, [])
    hub.lasterror = SENTINEL
    hub.ser = Port(world, b"\x10\x00" * (WARM + 1))
    for _ in range(WARM):
        assert hub.SetAmplitude(1, 20) is True
    Collider.armed = True
    getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()
    assert hub.SetAmplitude(1, 20) is False  # the reply echoes the old code
    assert ("write", show(b"#!E+\x01\x14$^")) in world.log
    assert vars(cls)["EPG_SET_AMPLITUDE"] == b"+"


@pytest.mark.parametrize("size, reply", [(1, b"\x20\x00\x07"), (0, b"\x20\x00")])
def test_the_data_of_a_short_reply_is_the_hosts_own_slice(size, reply):
    # reply[2:] of one byte (or none) is the host's shared object, as in Python.
    results = []
    for base in (IlvexHub, Model):
        hub = base.__new__(base)
        hub.lasterror = 0
        hub.ser = Port(World(hub, []), reply)
        results.append(hub._IlvexHub__sendCommandDirect(b"\x20\x01", size))
    assert results[0] == reply[2:]
    assert results[0] is results[1]
