#!/usr/bin/env python3
"""Writes docs/methods.md, the table of IlvexHub's methods, from the type
stubs (python/QuorvelLinkHub-stubs/__init__.pyi): parameters and results
from the signatures, the summary from each docstring's first line, the
failure style from its "Failure: <style>" line, and the styles' meanings
from the "Failure styles:" section of the stub's module docstring.

    python tools/gen_method_docs.py           # rewrite docs/methods.md
    python tools/gen_method_docs.py --check   # exit 1 if it is out of date
"""

from __future__ import annotations

import argparse
import ast
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "QuorvelLinkHub-stubs" / "__init__.pyi"
OUTPUT = ROOT / "docs" / "methods.md"
CLASS = "IlvexHub"
MANGLED = f"_{CLASS}__"


@dataclass(frozen=True)
class Method:
    stored: str           # the name in the class: _IlvexHub__sendCommand
    name: str             # its own name: __sendCommand
    params: list[str]     # "channel: int", "showstamp: object = True", "*args: str"
    result: str
    summary: str
    failure: str


@dataclass(frozen=True)
class Attribute:
    name: str
    type: str
    note: str  # the comment after the declaration: a constant's value


@dataclass(frozen=True)
class Surface:
    styles: dict[str, str]
    attributes: list[Attribute]
    methods: list[Method]


def parse_styles(doc: str) -> dict[str, str]:
    """`key: text` entries (text may go on over deeper-indented lines) of
    the "Failure styles:" section, up to the next unindented line."""
    styles: dict[str, str] = {}
    lines = doc.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.startswith("Failure styles"))
    except StopIteration:
        raise ValueError("the stub's docstring has no 'Failure styles:' section") from None
    key = None
    for line in lines[start + 1:]:
        if line and not line.startswith(" "):
            break
        text = line.strip()
        if not text:
            continue
        if line.startswith("        ") and key is not None:
            styles[key] += " " + text
            continue
        key, sep, rest = text.partition(":")
        if not sep or " " in key:
            raise ValueError(f"not a failure style entry: {text!r}")
        styles[key] = rest.strip()
    return styles


def parameter_list(args: ast.arguments) -> list[str]:
    plain = args.posonlyargs + args.args
    defaults: list[ast.expr | None] = [None] * (len(plain) - len(args.defaults)) + list(args.defaults)
    params = []
    for arg, default in zip(plain, defaults):
        if arg.arg == "self":
            continue
        text = arg.arg + (f": {ast.unparse(arg.annotation)}" if arg.annotation else "")
        if default is not None:
            text += f" = {ast.unparse(default)}"
        params.append(text)
    if args.vararg is not None:
        annotation = args.vararg.annotation
        params.append(f"*{args.vararg.arg}" + (f": {ast.unparse(annotation)}" if annotation else ""))
    if args.kwonlyargs or args.kwarg:
        raise ValueError("keyword-only parameters are not expected in this class")
    return params


def parse_method(node: ast.FunctionDef) -> Method:
    doc = ast.get_docstring(node) or ""
    failures = [line.strip()[len("Failure:"):].strip() for line in doc.splitlines()
                if line.strip().startswith("Failure:")]
    first = doc.strip().split("\n\n", 1)[0]
    summary = "" if first.startswith("Failure:") else first.replace("\n", " ").strip()
    if not summary or len(failures) != 1:
        raise ValueError(f"{node.name}: the docstring needs a summary line and one 'Failure: <style>' line")
    if node.returns is None:
        raise ValueError(f"{node.name}: no result type")
    stored = node.name
    name = "__" + stored[len(MANGLED):] if stored.startswith(MANGLED) else stored
    return Method(stored, name, parameter_list(node.args), ast.unparse(node.returns), summary, failures[0])


def parse_stub(path: Path = STUB) -> Surface:
    source = path.read_text(encoding="utf-8")
    lines = source.splitlines()
    tree = ast.parse(source)
    styles = parse_styles(ast.get_docstring(tree) or "")
    try:
        cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == CLASS)
    except StopIteration:
        raise ValueError(f"the stub has no class {CLASS}") from None
    attributes, methods = [], []
    for node in cls.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            rest = lines[node.lineno - 1][node.end_col_offset:].strip()
            note = rest[1:].strip() if rest.startswith("#") else ""
            attributes.append(Attribute(node.target.id, ast.unparse(node.annotation), note))
        elif isinstance(node, ast.FunctionDef):
            methods.append(parse_method(node))
    for m in methods:
        if m.failure not in styles:
            raise ValueError(f"{m.stored}: unknown failure style {m.failure!r}")
    unused = set(styles) - {m.failure for m in methods}
    if unused:
        raise ValueError(f"failure styles no method uses: {', '.join(sorted(unused))}")
    return Surface(styles, attributes, methods)


def cell(text: str) -> str:
    return text.replace("|", "\\|")


def code(text: str) -> str:
    return f"`{cell(text)}`" if text else ""


def render(surface: Surface) -> str:
    out = [
        "# IlvexHub methods",
        "",
        "<!-- Generated by tools/gen_method_docs.py from python/QuorvelLinkHub-stubs/__init__.pyi;",
        "     edit the stub and run the script, not this file. -->",
        "",
        f"Every method of `{CLASS}` in class order, {len(surface.methods)} in all. Parameters can be",
        "passed by position or by keyword; only `showstamp` has a default. Private methods",
        f"(own name beginning with two underscores) are stored in the class as `{MANGLED}name`",
        "and are called under that name. The integer 144 is the error code of a closed serial",
        "port; `GetLastError()` turns the code in `lasterror` into its text.",
        "",
        "## Failure styles",
        "",
        "| Style | What a failure looks like |",
        "|---|---|",
    ]
    for key, text in surface.styles.items():
        out.append(f"| {key} | {cell(text)} |")
    out += [
        "",
        "Errors of the serial-port component during an exchange are never caught: they reach",
        "the caller unchanged whatever the style.",
        "",
        "## Methods",
        "",
        "| # | Method | Parameters | Result | Failure | What it does |",
        "|---|---|---|---|---|---|",
    ]
    for i, m in enumerate(surface.methods, start=1):
        name = code(m.name) if m.name == m.stored else f"{code(m.name)}<br>as {code(m.stored)}"
        params = ", ".join(code(p) for p in m.params) or "—"
        out.append(f"| {i} | {name} | {params} | {code(m.result)} | {m.failure} | {cell(m.summary)} |")
    instance = [a for a in surface.attributes if a.name in ("ser", "lasterror")]
    constants = [a for a in surface.attributes if a not in instance]
    out += [
        "",
        "## Attributes",
        "",
        "Instance attributes (set by the constructor; the host may read and replace them):",
        "",
        "| Attribute | Type | Value |",
        "|---|---|---|",
        *(f"| {code(a.name)} | {code(a.type)} | {cell(a.note)} |" for a in instance),
        "",
        "Class attributes, in class order. The command and sub-command codes are byte strings",
        "of length one, shown by their byte value; the methods read them through the object",
        "each time they build a command, so one rebound on the class or on one object is the",
        "one sent.",
        "",
        "| Attribute | Type | Value |",
        "|---|---|---|",
        *(f"| {code(a.name)} | {code(a.type)} | {code(a.note)} |" for a in constants),
        "",
    ]
    return "\n".join(out)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only check that the file is up to date")
    parser.add_argument("--output", type=Path, default=OUTPUT, help="default: docs/methods.md")
    args = parser.parse_args(argv)
    text = render(parse_stub())
    if args.check:
        current = args.output.read_text(encoding="utf-8") if args.output.exists() else None
        if current != text:
            print(f"{args.output} is out of date: run python tools/gen_method_docs.py", file=sys.stderr)
            return 1
        return 0
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text, encoding="utf-8")
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
