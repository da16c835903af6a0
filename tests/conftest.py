"""Fixtures of the whole suite: hub objects wired to a fake port (see
tests/support/ports.py) or to a virtual hub, and the hypothesis profiles."""

import os
import tempfile

import pytest
import QuorvelLinkHub

from tests.support.ports import FakePort, StrictFakePort
from tests.support.virtual_hub import missing_binary

try:
    from hypothesis import settings as _hyp_settings

    _hyp_settings.register_profile("default", max_examples=200, deadline=None)
    _hyp_settings.register_profile("asan", max_examples=2000, deadline=None)
    _hyp_settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))
except ImportError:  # pragma: no cover - hypothesis is a test requirement
    pass


def _fail_for_a_missing_binary(report):
    failure = missing_binary(report)
    if failure is not None:
        report.outcome = "failed"
        report.longrepr = failure


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A test skipped because the virtual hub is not built fails instead
    (tests/support/virtual_hub.py: unless QLH_ALLOW_MISSING_BINARIES=1)."""
    outcome = yield
    _fail_for_a_missing_binary(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    """The same for a module skipped as a whole."""
    outcome = yield
    _fail_for_a_missing_binary(outcome.get_result())


@pytest.fixture(autouse=True)
def own_temp_folder(tmp_path_factory, monkeypatch):
    """Each test has a temporary folder of its own, as TMPDIR, which the
    programs it starts inherit: the guardian's default log, the virtual
    hub's files and every other temporary file land there, never in a file
    that a test running beside it in another worker writes too."""
    folder = tmp_path_factory.mktemp("tmp")
    monkeypatch.setenv("TMPDIR", str(folder))
    monkeypatch.setattr(tempfile, "tempdir", None)  # gettempdir() looks again
    return folder


@pytest.fixture
def port():
    return FakePort()


@pytest.fixture
def hub(port):
    h = QuorvelLinkHub.IlvexHub()
    h.ser = port
    return h


@pytest.fixture
def closed_hub():
    h = QuorvelLinkHub.IlvexHub()
    h.ser = FakePort(is_open=False)
    return h


@pytest.fixture
def strict_closed_hub():
    h = QuorvelLinkHub.IlvexHub()
    h.ser = StrictFakePort(is_open=False)
    return h


@pytest.fixture
def hub_on_hubsim(tmp_path):
    """hub_on_hubsim(*options, link=False, timeout=0.4) -> (hub, sim): a
    virtual hub started with `options` and an opened IlvexHub on its port
    (with link=True, on the symlink tmp_path / "hub" that --link keeps), its
    read timeout short instead of the constructor's 3 s. After the test the
    hubs are closed and every virtual hub must have exited cleanly."""
    from quorvel_link.hubsim import HubSim

    running = []

    def start(*options, link=False, timeout=0.4):
        if link:
            options = (*options, "--link", str(tmp_path / "hub"))
        sim = HubSim(*options)
        running.append(sim)
        hub = QuorvelLinkHub.IlvexHub()
        hub.SetPort(str(tmp_path / "hub") if link else sim.port)
        hub.Open()
        hub.ser.timeout = timeout
        running.append(hub)
        return hub, sim

    yield start
    for thing in reversed(running):
        if isinstance(thing, QuorvelLinkHub.IlvexHub):
            thing.Close()
        else:
            thing.__exit__(None, None, None)  # raises unless the virtual hub exited cleanly
