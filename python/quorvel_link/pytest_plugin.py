"""pytest fixtures that run experiment scripts against the virtual hub.

Installed with the package as the pytest plugin ``quorvel_link``, so a test
needs no import::

    from quorvel_link import Stimulator

    def test_my_protocol(virtual_hub):
        with Stimulator(virtual_hub.port, virtual_hub.serial) as stim:
            stim.set_amplitude(1, 12)
            assert stim.amplitude(1) == 12

    def test_with_history(virtual_hub_factory):
        hub = virtual_hub_factory("--records", "50", "--seed", "3")
        ...

The options of ``virtual_hub_factory`` are those of ``quorvel-hubsim``
(history, faults, a line that drops; see hubsim/README.md). Each hub is
stopped when the test ends, and the test fails if the virtual hub did not exit
cleanly. The tests are skipped when ``quorvel-hubsim`` is not installed.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from .hubsim import HubSim

__all__ = ["VirtualHub", "virtual_hub", "virtual_hub_factory"]

DEFAULT_SERIAL = "123456"  # the virtual hub's own default


@dataclass
class VirtualHub:
    """A running virtual hub: ``port`` to open, ``serial`` of its
    stimulator, ``sim`` the virtual hub process (``sim.log_text()`` is its
    traffic log)."""

    port: str
    serial: str
    sim: HubSim

    def log_text(self) -> str:
        """The virtual hub's traffic log so far."""
        return self.sim.log_text()


def _serial_of(options: tuple[str, ...]) -> str:
    for index, option in enumerate(options):
        if option == "--serial" and index + 1 < len(options):
            return options[index + 1]
        if option.startswith("--serial="):
            return option.split("=", 1)[1]
    return DEFAULT_SERIAL


@pytest.fixture
def virtual_hub_factory() -> Iterator[Callable[..., VirtualHub]]:
    """A function that starts a virtual hub with the given
    ``quorvel-hubsim`` options and returns it as a :class:`VirtualHub`;
    every hub it started is stopped after the test."""
    from .hubsim import HubSim, find_hubsim

    if find_hubsim() is None:
        pytest.skip("quorvel-hubsim is not installed (set QLH_HUBSIM to its path)")
    started: list[HubSim] = []

    def start(*options: object) -> VirtualHub:
        texts = tuple(str(option) for option in options)
        sim = HubSim(*texts)
        started.append(sim)
        return VirtualHub(sim.port, _serial_of(texts), sim)

    yield start
    for sim in reversed(started):
        sim.__exit__(None, None, None)  # raises unless the virtual hub exited cleanly


@pytest.fixture
def virtual_hub(virtual_hub_factory: Callable[..., VirtualHub]) -> VirtualHub:
    """A virtual hub with its default stimulator (serial number 123456,
    no history records)."""
    return virtual_hub_factory()
