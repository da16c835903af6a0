"""Helpers the tests share, imported as `tests.support.<module>`:

- ports: fake serial ports and the builders of the replies a device gives;
- commands_cases: the table of driver commands and their replies;
- reference: the driver in plain Python, the tests' oracle and the
  benchmarks' peer;
- timing: a guard that fails a test instead of letting it hang;
- virtual_hub: the virtual hub's channel states read through a driver of
  its own, and the rule that a missing virtual hub fails the tests that
  need it;
- programs: programs that open a session in a child process, with the
  signal dispositions a program started from a terminal has;
- typecheck: the type checker and the method table's generator;
- class_order: the attribute order of the module's class;
- zones: time zones and the host's rendering of a device time.

Fixtures live in the conftest.py files, not here."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]  # the repository
