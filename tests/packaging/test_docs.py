"""The documentation: the generated method table is current, links lead
somewhere, and the guide's code and command lines work as written."""

import os
import re
import shlex
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from quorvel_link import cli
from quorvel_link.hubsim import HubSim, find_hubsim

from tests.support import ROOT
from tests.support.typecheck import examples_folder, load_generator, mypy

DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def blocks(path, language):
    return re.findall(rf"^```{language}\n(.*?)^```", path.read_text(encoding="utf-8"), re.S | re.M)


def test_methods_md_is_generated_from_the_stub():
    gen = load_generator()
    current = (ROOT / "docs" / "methods.md").read_text(encoding="utf-8")
    assert current == gen.render(gen.parse_stub()), "docs/methods.md is out of date: run tools/gen_method_docs.py"
    assert gen.main(["--check"]) == 0


STUB_HEAD = '''"""Test stub.

Failure styles:

    writer: True or False.
    reader: The value.
"""
class IlvexHub:
'''


@pytest.mark.parametrize("body, message", [
    ('    def A(self) -> bool:\n        """Does A."""\n', "one 'Failure: <style>' line"),
    ('    def A(self) -> bool:\n        """Failure: writer"""\n', "needs a summary"),
    ('    def A(self) -> bool:\n        """Does A.\n\n        Failure: other\n        """\n', "unknown failure style 'other'"),
    ('    def A(self):\n        """Does A.\n\n        Failure: writer\n        """\n', "no result type"),
    ('    def A(self) -> bool:\n        """Does A.\n\n        Failure: writer\n        """\n', "no method uses: reader"),
], ids=["no-style", "no-summary", "unknown-style", "no-result", "unused-style"])
def test_the_generator_refuses_an_incomplete_stub(tmp_path, body, message):
    stub = tmp_path / "stub.pyi"
    stub.write_text(STUB_HEAD + body)
    with pytest.raises(ValueError, match=re.escape(message)):
        load_generator().parse_stub(stub)


def anchors(path):
    """GitHub-style anchors of a Markdown file's headings."""
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", path.read_text(encoding="utf-8"), re.M)}


@pytest.mark.parametrize("doc", DOCS, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_links_lead_somewhere(doc):
    links = re.findall(r"\]\(([^)\s]+)\)", doc.read_text(encoding="utf-8"))
    for link in links:
        if re.match(r"\w+://", link):
            continue
        target, _, anchor = link.partition("#")
        path = (doc.parent / target).resolve() if target else doc
        assert path.exists(), f"{doc.name}: {link} does not exist"
        if anchor:
            assert anchor in anchors(path), f"{doc.name}: {link} names no heading"


def command_lines():
    for doc in DOCS:
        for block in blocks(doc, "sh"):
            for line in block.splitlines():
                words = shlex.split(line, comments=True)
                if words and words[0] == "quorvel-link":
                    yield pytest.param(words[1:], id=f"{doc.name}: {' '.join(words[1:])}")


@pytest.mark.parametrize("argv", list(command_lines()))
def test_documented_command_lines_parse(argv):
    args = cli.parse_args(cli.build_parser(), argv)
    assert args.command in cli.COMMANDS


def test_the_guide_lists_every_exit_status():
    text = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    table = [int(code) for code in re.findall(r"^\| (\d+) \|", text, re.M)]
    assert table == [code for code, _ in cli.EXIT_CODES]


@pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")
@pytest.mark.parametrize("doc", ["guide.md", "hubsim.md"])
def test_the_python_examples_run(doc, tmp_path, monkeypatch, capsys):
    code = blocks(ROOT / "docs" / doc, "python")
    assert code
    if any("import plot" in block for block in code):
        pytest.importorskip("matplotlib")
    monkeypatch.chdir(tmp_path)
    for block in code:
        exec(compile(block, doc, "exec"), {"__name__": "__main__"})
    if doc == "guide.md":
        lines = (tmp_path / "history.csv").read_text(encoding="utf-8").splitlines()
        assert lines[0] == "Timestamp,Record,"
        assert any(",Set Strength,Source,BT,Channel,1," in line and line.endswith(",NewValue,12,")
                   for line in lines)
        assert (tmp_path / "timeline.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert "amplitude 12 pulse width 250 frequency 40 state 1" in capsys.readouterr().out


def python_examples():
    return [(doc, number, code) for doc in ("guide.md", "hubsim.md")
            for number, code in enumerate(blocks(ROOT / "docs" / doc, "python"))]


def test_the_python_examples_type_check():
    pytest.importorskip("matplotlib")  # the package's plotting module needs it
    folder = examples_folder("doc-examples")
    paths = []
    for doc, number, code in python_examples():
        path = folder / f"{Path(doc).stem}_example_{number}.py"
        if not path.exists() or path.read_text() != code:
            path.write_text(code)
        paths.append(path)
    status, output = mypy("--strict", "--untyped-calls-exclude=matplotlib", *paths)
    assert status == 0, output


@pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")
def test_the_guides_test_example_passes_under_pytest(tmp_path):
    tests = [code for doc, _, code in python_examples() if doc == "guide.md" and "\ndef test_" in code]
    assert len(tests) == 1
    (tmp_path / "test_protocol.py").write_text(tests[0])
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout


def shell_sessions(doc):
    """The shell blocks of `doc` that start a virtual hub of their own."""
    return [block for block in blocks(ROOT / "docs" / doc, "sh") if block.startswith("quorvel-hubsim ")]


# POSIX rules (no zone database needed): the guide's dates hold in every
# zone, the farthest from UTC on either side included.
@pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")
@pytest.mark.parametrize("zone", ["UTC0", "<-12>12", "<+14>-14"], ids=["UTC", "UTC-12", "UTC+14"])
def test_the_guides_shell_session_runs_as_written(zone, tmp_path):
    """The command-line walk-through, line by line as a shell runs it, each
    command succeeding (`set -e`), against the virtual hub it starts; only
    its fixed link is moved into a folder of this test's own."""
    pytest.importorskip("matplotlib")  # it plots
    [block] = shell_sessions("guide.md")
    link = "/tmp/quorvel-hub"
    assert link in block
    script = ("set -e\n"
              "trap 'status=$?; kill $(jobs -p) 2>/dev/null || true; exit $status' EXIT\n"
              + block.replace(link, str(tmp_path / "hub")))
    tools = [sysconfig.get_path("scripts"), os.path.dirname(find_hubsim())]
    env = {**os.environ, "PATH": os.pathsep.join([*tools, os.environ["PATH"]]), "TZ": zone}
    env.pop("QLH_HUBSIM", None)
    shell = subprocess.Popen(["bash", "-c", script], cwd=tmp_path, env=env, start_new_session=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        output, _ = shell.communicate(timeout=120)
    finally:
        if shell.poll() is None:
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
    assert shell.returncode == 0, output
    assert "200 of 200 records written to history.csv" in output
    assert "stopped" in output
    for name in ("recent.jsonl", "nov.csv"):
        assert len((tmp_path / name).read_text().splitlines()) > 2, name
    nov = (tmp_path / "nov.csv").read_text().splitlines()
    assert all(line.startswith("11/") for line in nov[1:]), nov[:3]
    for name in ("timeline.png", "evening.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", name


@pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_the_virtual_hub_stops_cleanly_on_the_signals_its_help_and_readme_name(sig):
    usage = subprocess.run([find_hubsim(), "--help"], capture_output=True, text=True, timeout=30)
    assert usage.returncode == 0
    readme = (ROOT / "hubsim" / "README.md").read_text(encoding="utf-8")
    for text in (" ".join(usage.stdout.split()), " ".join(readme.split())):
        assert re.search(r"SIGINT, SIGTERM (and|or) SIGHUP", text), text[:400]
    sim = HubSim()
    with sim:
        sim.proc.send_signal(sig)
        assert sim.proc.wait(timeout=10) == 0  # leaving the block checks the status as well
