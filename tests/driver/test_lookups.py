"""Attribute lookups stay late-bound when the objects change between calls.

The module remembers what an attribute lookup found and uses it again only
while neither the type nor the instance dictionary has changed that name.
Each case warms the lookups with one call, changes the hub, its class or the
port in a way the host would see at once, and checks that the next call
sees it too.
"""

import gc

import pytest

import QuorvelLinkHub
from tests.support.ports import FakePort, epg

READ_AMPLITUDE = b"#!E\x20\x01$^"


def amplitude_port(value=7):
    return FakePort(replies=[epg(0x20, 0, bytes([value]))] * 4)


class StrKey(str):
    """A key equal to its text, but not an exact str: its comparison is its own."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


def text(s):
    # An equal text that is not the interned one.
    return "".join(list(s))


def via_non_interned_key(hub, new):
    vars(hub)[text("ser")] = new


def via_str_subclass_key(hub, new):
    vars(hub)[StrKey("ser")] = new


def via_update(hub, new):
    vars(hub).update({"ser": new})


def via_clear_and_set(hub, new):
    vars(hub).clear()
    hub.ser = new
    hub.lasterror = 0


def via_new_dict(hub, new):
    hub.__dict__ = {"ser": new, "lasterror": 0}


def via_class_property(hub, new):
    hub.__class__ = type("Sub", (QuorvelLinkHub.IlvexHub,), {"ser": property(lambda self: new)})


def via_class_attribute_after_del(hub, new):
    cls = type("Sub", (QuorvelLinkHub.IlvexHub,), {})
    hub.__class__ = cls
    del hub.ser
    cls.ser = new


@pytest.mark.parametrize(
    "rebind",
    [
        via_non_interned_key,
        via_str_subclass_key,
        via_update,
        via_clear_and_set,
        via_new_dict,
        via_class_property,
        via_class_attribute_after_del,
    ],
)
def test_a_port_rebound_after_a_call_is_the_one_used(rebind):
    hub = QuorvelLinkHub.IlvexHub()
    old, new = amplitude_port(7), amplitude_port(9)
    hub.ser = old
    assert hub.ReadAmplitude(1) == 7
    rebind(hub, new)
    del old  # the old port may go now: nothing may still use it
    gc.collect()
    assert hub.ReadAmplitude(1) == 9
    assert new.writes == [READ_AMPLITUDE]


def test_a_port_deleted_after_a_call_gives_the_hosts_error():
    hub = QuorvelLinkHub.IlvexHub()
    hub.ser = amplitude_port()
    hub.ReadAmplitude(1)
    del hub.ser
    with pytest.raises(AttributeError, match="'IlvexHub' object has no attribute 'ser'") as info:
        hub.ReadAmplitude(1)
    assert info.value.name == "ser" and info.value.obj is hub


def hub_with_port_property(getter):
    hub = QuorvelLinkHub.IlvexHub()
    hub.__class__ = type("Sub", (QuorvelLinkHub.IlvexHub,), {"ser": property(getter)})
    return hub


def test_a_property_is_asked_on_every_call():
    ports = [amplitude_port(v) for v in (1, 2, 3)]
    asked = []

    def ser(self):
        asked.append(1)
        return ports[(len(asked) - 1) // 5]  # five port steps per exchange

    hub = hub_with_port_property(ser)
    assert [hub.ReadAmplitude(1) for _ in range(3)] == [1, 2, 3]


def test_a_property_that_raises_attribute_error_is_told_its_object_and_name():
    def ser(self):
        raise AttributeError("no port yet")

    hub = hub_with_port_property(ser)
    for _ in range(2):
        with pytest.raises(AttributeError, match="no port yet") as info:
            hub.ReadAmplitude(1)
        assert info.value.name == "ser" and info.value.obj is hub


def test_a_code_and_a_method_rebound_after_a_call_take_effect(monkeypatch, hub, port):
    port.replies = [epg(0x20, 0, b"\x07"), epg(0x55, 0, b"\x08")]
    assert hub.ReadAmplitude(1) == 7
    monkeypatch.setattr(QuorvelLinkHub.IlvexHub, "EPG_READ_AMPLITUDE", b"\x55")
    assert hub.ReadAmplitude(1) == 8
    assert port.writes[-1] == b"#!E\x55\x01$^"
    hub._IlvexHub__sendCommandDirect = lambda cmd, size: b"\x2a"
    assert hub.ReadAmplitude(1) == 42


def test_port_methods_rebound_after_a_call_take_effect(hub, port):
    port.replies = [epg(0x20, 0, b"\x07")]
    assert hub.ReadAmplitude(1) == 7
    port.read = lambda size: epg(0x20, 0, b"\x05")  # on the instance
    assert hub.ReadAmplitude(1) == 5
    del port.read
    port.__class__ = type("Other", (FakePort,), {"read": lambda self, size: epg(0x20, 0, b"\x06")})
    assert hub.ReadAmplitude(1) == 6
    type(port).read = lambda self, size: epg(0x20, 0, b"\x04")  # on the class
    assert hub.ReadAmplitude(1) == 4


def test_many_objects_at_once_each_get_their_own_answers():
    # More hubs and ports than the module remembers answers for: every
    # remembered answer is pushed out and made again many times over.
    hubs = []
    for i in range(1500):
        hub = QuorvelLinkHub.IlvexHub()
        hub.ser = amplitude_port(i % 251)
        hubs.append(hub)
    for round_ in range(2):
        for i, hub in enumerate(hubs):
            assert hub.ReadAmplitude(1) == (i + round_) % 251
        for i, hub in enumerate(hubs):
            hub.ser = amplitude_port((i + round_ + 1) % 251)


@pytest.mark.filterwarnings("ignore:non-string key in the __dict__:RuntimeWarning")  # 3.13 warns
def test_a_class_key_whose_comparison_replaces_the_instance_dictionary():
    # Looking "ser" up through the class compares it with a class-dictionary
    # key of the same hash: that comparison replaces the hub's __dict__ (and
    # frees the old one). The host reads the instance dictionary only after
    # the class's lookup, so the new port is the one used.
    hub = QuorvelLinkHub.IlvexHub()
    old, new = amplitude_port(7), amplitude_port(9)
    hub.ser = old

    class Collider:
        armed = True

        def __hash__(self):
            return hash("ser")

        def __eq__(self, other):
            if Collider.armed:
                Collider.armed = False
                hub.__dict__ = {"ser": new, "lasterror": 0}
            return False

    hub.__class__ = type("Sub", (QuorvelLinkHub.IlvexHub,), {Collider(): None})
    del old
    assert hub.ReadAmplitude(1) == 9
    assert not Collider.armed


# -- changes made by the port itself, between two steps of one exchange ------

class Recorder:
    """A port whose methods are instance attributes (plain functions that
    record which port answered), unlike FakePort's class methods."""

    def __init__(self, name, log, reply=epg(0x20, 0, b"\x07")):
        self.name = name
        self.isOpen = lambda: log.append((name, "isOpen")) or True
        self.write = lambda data: log.append((name, "write")) or len(data)
        self.read = lambda size: log.append((name, "read")) or reply
        self.flushOutput = lambda: log.append((name, "flushOutput"))
        self.flush = lambda: log.append((name, "flush"))


class ClassRecorder:
    """The same with its methods on the class."""

    def __init__(self, name, log, reply=epg(0x20, 0, b"\x07")):
        self.name, self.log, self.reply = name, log, reply

    def isOpen(self):
        return self.log.append((self.name, "isOpen")) or True

    def write(self, data):
        return self.log.append((self.name, "write")) or len(data)

    def read(self, size):
        return self.log.append((self.name, "read")) or self.reply

    def flushOutput(self):
        self.log.append((self.name, "flushOutput"))

    def flush(self):
        self.log.append((self.name, "flush"))


def swap_port(hub, old, new):
    hub.ser = new


def swap_port_through_a_new_dict(hub, old, new):
    keep = vars(hub)  # the old dictionary stays alive: no change is seen in it
    hub.__dict__ = {**keep, "ser": new}
    hub._kept = keep


def swap_read_on_the_instance(hub, old, new):
    old.read = new.read


def swap_read_on_the_class(hub, old, new):
    original = type(old).read
    type(old).read = lambda self, size: original(new, size)


def swap_the_ports_class(hub, old, new):
    class Other(type(old)):
        def read(self, size):
            return new.read(size)

    old.__class__ = Other


def swap_the_ports_dict(hub, old, new):
    keep = vars(old)
    old.__dict__ = {**keep, "read": new.read}
    old._kept = keep


SWAPS = [
    (swap_port, Recorder),
    (swap_port, ClassRecorder),
    (swap_port_through_a_new_dict, Recorder),
    (swap_read_on_the_instance, Recorder),
    (swap_read_on_the_instance, ClassRecorder),
    (swap_read_on_the_class, ClassRecorder),
    (swap_the_ports_class, ClassRecorder),
    (swap_the_ports_dict, Recorder),
    (swap_the_ports_dict, ClassRecorder),
]


@pytest.mark.parametrize("swap, base", SWAPS, ids=[f"{s.__name__}-{b.__name__}" for s, b in SWAPS])
def test_a_change_made_inside_write_is_seen_by_the_steps_after_it(swap, base):
    log = []

    class Port(base):  # a class of its own, so that class changes stay here
        pass

    hub = QuorvelLinkHub.IlvexHub()
    old, new = Port("old", log), Port("new", log, reply=epg(0x20, 0, b"\x09"))
    hub.ser = old
    armed = []  # set without touching any dictionary the lookups watch
    write = old.write
    old.write = lambda data: (write(data), armed and swap(hub, old, new))[0]
    assert hub.ReadAmplitude(1) == 7  # warm: every step's answer is remembered
    assert hub.ReadAmplitude(1) == 7
    log.clear()
    armed.append(True)
    assert hub.ReadAmplitude(1) == 9
    assert log[:3] == [("old", "isOpen"), ("old", "write"), ("new", "read")]


def test_a_port_freed_inside_write_is_not_used_again():
    hub = QuorvelLinkHub.IlvexHub()
    log = []
    hub.ser = Recorder("old", log)
    hub.ReadAmplitude(1)

    def write(data):
        hub.ser = None  # the old port and its methods are freed now
        gc.collect()
        return len(data)

    hub.ser.write = write
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'read'"):
        hub.ReadAmplitude(1)


def test_hubs_that_take_turns_each_use_their_own_port():
    log = []
    hubs = [QuorvelLinkHub.IlvexHub() for _ in range(40)]  # more hubs than remembered answers
    for i, hub in enumerate(hubs):
        hub.ser = Recorder(i, log, reply=epg(0x20, 0, bytes([i])))
    for _ in range(3):
        for i, hub in enumerate(hubs):
            assert hub.ReadAmplitude(1) == i


# -- changes made while an operation looks up what it starts with -----------

RECORD = bytes(range(18))


def override_the_primitive(hub, other):
    hub._IlvexHub__sendCommandDirect = lambda cmd, size: b"\x2a"
    return b"\x2a", 0


def set_lasterror(hub, other):
    hub.lasterror = 5  # the primitive clears it again
    return RECORD, 0


def swap_the_port(hub, other):
    hub.ser = other
    return RECORD[::-1], 1


@pytest.mark.parametrize("change", [override_the_primitive, set_lasterror, swap_the_port])
def test_a_change_made_by_the_commands_lookup_is_seen_by_the_lookups_after_it(change):
    """The command code of a subclass is a property whose getter changes the
    hub: the primitive it then calls, the error code it clears and the port
    it asks are the ones the change left, as the host would find them."""
    armed = []  # set without touching any dictionary the lookups watch
    code = QuorvelLinkHub.IlvexHub.EPG_READ_AVAILABLE_HISTORY_EVENT

    def get(self):
        if armed:
            armed.pop()()
        return code

    hub = QuorvelLinkHub.IlvexHub()
    hub.__class__ = type("Sub", (QuorvelLinkHub.IlvexHub,), {"EPG_READ_AVAILABLE_HISTORY_EVENT": property(get)})
    ports = [FakePort(replies=[epg(0x26, 0, RECORD)] * 3), FakePort(replies=[epg(0x26, 0, RECORD[::-1])])]
    hub.ser = ports[0]
    assert hub.GetHistoryEntry() == RECORD  # warm: every plain answer is remembered
    assert hub.GetHistoryEntry() == RECORD
    made = []
    armed.append(lambda: made.append(change(hub, ports[1])))
    got = hub.GetHistoryEntry()
    want, asked = made[0]
    assert got == want
    assert hub.lasterror == 0
    assert [c[0] for c in ports[asked].calls][-5:] == ["isOpen", "write", "read", "flushOutput", "flush"]


@pytest.mark.parametrize(
    "call, reply, result",
    [
        (lambda hub: hub.GetHistoryEntry(), epg(0x26, 0, RECORD), RECORD),
        (lambda hub: hub.Connect("123456"), b"1", True),
    ],
    ids=["history entry", "connect"],
)
def test_a_change_made_by_storing_the_error_code_is_seen_by_the_port_call_after_it(call, reply, result):
    """`lasterror` is a property of a subclass whose setter swaps the port:
    the port call that follows the store is made on the new port."""
    armed, stored = [], []

    def store(self, value):
        stored.append(value)  # kept outside any dictionary the lookups watch
        if armed:
            armed.pop()()

    hub = QuorvelLinkHub.IlvexHub()
    hub.__class__ = type("Sub", (QuorvelLinkHub.IlvexHub,), {"lasterror": property(lambda s: stored[-1], store)})
    old, new = FakePort(replies=[reply] * 2), FakePort(replies=[reply])
    hub.ser = old
    assert call(hub) == result  # warm: every plain answer is remembered
    assert call(hub) == result
    armed.append(lambda: setattr(hub, "ser", new))
    assert call(hub) == result
    assert new.calls and len(old.calls) == 2 * len(new.calls)


@pytest.mark.parametrize("method, code, reply", [
    ("ReadSystemTime", "EPG_READ_TIME", epg(0x29, 0, bytes(4))),
    ("GetHistoryEntry", "EPG_READ_AVAILABLE_HISTORY_EVENT", epg(0x26, 0, bytes(18))),
    ("SetAmplitude", "EPG_SET_AMPLITUDE", epg(0x10)),
])
def test_a_code_whose_class_gains_get_after_calls_is_the_descriptors_answer(method, code, reply):
    # The code is a plain class attribute during the first calls; then its
    # class gains __get__, and the host's lookup gives the descriptor's answer.
    code_class = type("Code", (bytes,), {})
    cls = type("IlvexHub", (QuorvelLinkHub.IlvexHub,), {code: code_class(getattr(QuorvelLinkHub.IlvexHub, code))})
    hub = cls()
    args = (1, 20) if method == "SetAmplitude" else ()
    hub.ser = port = FakePort(replies=[reply] * 3 + [b"*" + reply[1:]])
    for _ in range(3):
        getattr(hub, method)(*args)
    code_class.__get__ = lambda self, obj, owner: b"*"
    assert hub.__getattribute__(code) == b"*"
    getattr(hub, method)(*args)
    assert port.writes[-1].startswith(b"#!E*")
