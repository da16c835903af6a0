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
from conftest import FakePort, epg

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
