"""Helpers the tests share: fake ports and reply builders (ports), the
table of driver commands (commands_cases), the plain-Python driver used as
the oracle and as the benchmarks' peer (reference), guards against hanging (timing), the virtual hub's
state seen through a driver of its own (virtual_hub), the type checker
(typecheck), the class's attribute order (class_order) and time zones
(zones). Fixtures live in the conftest.py files, not here."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]  # the repository
