#!/usr/bin/env python3
"""Texts that callers see verbatim live in the texts.hpp of their folder.

Fails, listing file:line, where a string literal is written directly in
  - an exception raised with `throw py::error(...)` (or `throw error(...)` inside py/),
  - a class docstring `.doc = "..."`,
  - the doc of `py::method`, `py::static_method` or `py::function` (any argument after the signature),
  - the doc of `py::property` (any argument after the name),
anywhere under src/ except in a texts.hpp. Signatures and property names stay literal: they are
also what parses the arguments and names the attribute.

    scripts/check_texts.py [ROOT]
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

TOKEN = re.compile(
    r"""
      (?P<comment>//[^\n]*|/\*.*?\*/)
    | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
    | (?P<chr>'(?:\\.|[^'\\\n])+')
    | (?P<id>[A-Za-z_]\w*)
    | (?P<scope>::)
    | (?P<punct>[^\sA-Za-z_])
    """,
    re.VERBOSE | re.DOTALL,
)

DOC_CALLS = {"method": 1, "static_method": 1, "function": 1, "property": 1}  # arguments before the doc


def tokens(text: str) -> list[tuple[str, str, int]]:
    out = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "comment" or kind is None:
            continue
        out.append((kind, m.group(), text.count("\n", 0, m.start()) + 1))
    return out


def skip_angles(toks: list[tuple[str, str, int]], i: int) -> int:
    """Index after the template argument list opening at toks[i] ('<')."""
    depth = 0
    while i < len(toks):
        if toks[i][1] == "<":
            depth += 1
        elif toks[i][1] == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def call_arguments(toks: list[tuple[str, str, int]], i: int) -> list[list[tuple[str, str, int]]]:
    """The top-level arguments of the call whose '(' is toks[i]."""
    args: list[list[tuple[str, str, int]]] = [[]]
    depth = 0
    while i < len(toks):
        t = toks[i][1]
        if t in "([{":
            depth += 1
            if depth > 1:
                args[-1].append(toks[i])
        elif t in ")]}":
            depth -= 1
            if depth == 0:
                return args
            args[-1].append(toks[i])
        elif t == "," and depth == 1:
            args.append([])
        else:
            args[-1].append(toks[i])
        i += 1
    return args


def literal_lines(tokens_: list[tuple[str, str, int]]) -> list[int]:
    return [line for kind, _, line in tokens_ if kind == "str"]


def text_at(toks: list[tuple[str, str, int]], i: int) -> str:
    return toks[i][1] if i < len(toks) else ""


def check(path: Path, in_py: bool) -> list[tuple[int, str]]:
    """(line, what) for each literal text found where a named constant belongs."""
    toks = tokens(path.read_text(encoding="utf-8"))
    found: list[tuple[int, str]] = []
    for i, (_, text, _) in enumerate(toks):
        if text == "throw":
            j = i + 1
            if text_at(toks, j) == "py" and text_at(toks, j + 1) == "::":
                j += 2
            elif not in_py:  # inside namespace py the binding layer writes `throw error(...)`
                continue
            if text_at(toks, j) == "error" and text_at(toks, j + 1) == "(":
                for at in literal_lines([t for a in call_arguments(toks, j + 1) for t in a]):
                    found.append((at, "exception message"))
        elif text == "." and text_at(toks, i + 1) == "doc" and text_at(toks, i + 2) == "=":
            if i + 3 < len(toks) and toks[i + 3][0] == "str":
                found.append((toks[i + 3][2], "class docstring"))
        elif text == "py" and text_at(toks, i + 1) == "::" and text_at(toks, i + 3) == "<":
            call = text_at(toks, i + 2)
            if call not in DOC_CALLS:
                continue
            j = skip_angles(toks, i + 3)
            if text_at(toks, j) != "(":
                continue
            for arg in call_arguments(toks, j)[DOC_CALLS[call] :]:
                for at in literal_lines(arg):
                    found.append((at, f"doc of py::{call}"))
    return found


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*.[ch]pp")):
        if path.name == "texts.hpp":
            continue
        rel = path.relative_to(root)
        for line, what in check(path, in_py=path.parent.name == "py"):
            problems.append(f"{rel}:{line}: {what} written as a literal")
    if problems:
        print("Texts that callers see belong in the texts.hpp of their folder, as named constants:", file=sys.stderr)
        for p in sorted(set(problems), key=lambda s: (s.split(":")[0], int(s.split(":")[1]))):
            print(f"  {p}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
