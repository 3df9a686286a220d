"""Hostile YAML: every document ends in a value tree or in the reader's positioned error.

Explicit keys followed by a tab and a block indicator once freed memory twice inside the reader
and killed the interpreter, so each document here is read in a fresh interpreter: a crash fails
the test instead of ending the run.
"""

import json
import subprocess
import sys

import pytest

READ_BOTH_WAYS = """
import json, sys
import norva_core
outcomes = []
for doc in json.loads(sys.stdin.read()):
    for entry in (norva_core.ConfigLoader.load_from_string, norva_core.WorkflowEngine):
        try:
            entry(doc)
            outcomes.append(None)
        except (ValueError, norva_core.SchemaViolationError) as e:
            outcomes.append(str(e))
print(json.dumps(outcomes))
"""


def read_both_ways(docs: list[str]) -> list[tuple[str | None, str | None]]:
    """For each document, what ConfigLoader and WorkflowEngine make of it: None or the error text."""
    r = subprocess.run(
        [sys.executable, "-c", READ_BOTH_WAYS], input=json.dumps(docs), capture_output=True, text=True, timeout=120
    )
    assert r.returncode == 0, r.stderr
    outcomes = json.loads(r.stdout)
    return [tuple(outcomes[i : i + 2]) for i in range(0, len(outcomes), 2)]


@pytest.mark.parametrize(
    "doc, problem",
    [
        # the reported family: `? key:`, a tab, then a block indicator or NUL
        ("? x:\t-", "block sequence entries are not allowed in this context at line 1, column 6"),
        ("? x:\t?", "mapping keys are not allowed in this context at line 1, column 6"),
        ("? x:\t:", "mapping values are not allowed in this context at line 1, column 6"),
        ("? x:\t\0", "control characters are not allowed (#x00) at line 1, column 6"),
        ("? x:\t|", None),
        ("? x:\t>", None),
        # the same fault reached from deeper down, as the fuzzer shrank it
        (
            "- ?\n-\t\tx:\t:",
            "found character that cannot start any token (a tab: indent, and separate after "
            "'-', '?' and ':', with spaces) at line 2, column 2 (while scanning for the next token)",
        ),
        ("? x\t:\t:", "mapping values are not allowed in this context at line 1, column 7"),
        ("  ? \u00e9\u00e9:\t:", "mapping values are not allowed in this context at line 1, column 9"),
        ("steps:\n? x:\t- a\n", "block sequence entries are not allowed in this context at line 2, column 6"),
    ],
)
def test_explicit_key_then_tab_then_indicator(doc: str, problem: str | None) -> None:
    [(config, workflow)] = read_both_ways([doc])
    if problem is None:
        # a mapping with a mapping for key: a workflow without steps, a schema with an unknown key
        assert workflow is None
        assert config.startswith("Config Error: unknown key Mapping") and "line 1, column 3" in config  # type: ignore[union-attr, operator]  # an error text in this case
    else:
        assert config == f"Config Error: YAML syntax error: {problem}"
        assert workflow == f"Invalid YAML: YAML syntax error: {problem}"


@pytest.mark.parametrize(
    "doc, problem",
    [
        ("a: \x01", "control characters are not allowed (#x01) at line 1, column 4"),
        ("x: 1\ny: [\x7f]", "control characters are not allowed (#x7F) at line 2, column 5"),
        (
            "steps:\n-\ta\n",
            "found character that cannot start any token (a tab: indent, and separate after "
            "'-', '?' and ':', with spaces) at line 2, column 2 (while scanning for the next token)",
        ),
        (
            "\ufeffsteps: [a, @]",
            "found character that cannot start any token at line 1, column 12 (while scanning for the next token)",
        ),
        (
            "steps: [a,\n  b",
            "did not find expected ',' or ']' at line 3, column 1 (while parsing a flow sequence at line 1, column 8)",
        ),
    ],
)
def test_reader_problems_name_the_position(doc: str, problem: str) -> None:
    [(config, workflow)] = read_both_ways([doc])
    assert config == f"Config Error: YAML syntax error: {problem}"
    assert workflow == f"Invalid YAML: YAML syntax error: {problem}"


# The crash family, generated: something before, an explicit key, its ':', blanks with at least
# one tab, an indicator or NUL, something after; and, around it, free mixtures of the tokens it is
# made of and of their neighbours (a byte order mark, controls, anchors, tags, directives, markers).
PROPERTY = """
from hypothesis import given, settings, strategies as st
import norva_core

def joined(*parts):
    return st.lists(st.sampled_from(parts), max_size=3).map("".join)

blanks = st.lists(st.sampled_from([" ", "\\t"]), min_size=1, max_size=3).map("".join).filter(lambda b: "\\t" in b)
family = st.tuples(
    joined("", " ", "  ", "- ", "-\\t", "? ", "\\n", "steps:\\n", "a: 1\\n", "[", "{"),
    st.sampled_from(["?", "? ", "?\\t", "? ? "]),
    st.sampled_from(["x", "xx", "\\u00e9", "'q'", "&a k", "!t k", "[a]", "k\\u2028", ""]),
    st.sampled_from([":", " :", "\\t:"]),
    blanks,
    st.sampled_from(["-", "- a", "?", ":", "|", ">", "\\0", "", "x", "#c", "[", "*a", "&a", "!t", "%"]),
    joined("", "\\n", " b", "\\n- c", "\\n: d", "]", "}", "\\0"),
).map("".join)
soup = st.lists(st.sampled_from([
    "?", "? ", "-", "- ", ":", ": ", "\\t", " ", "\\n", "x", "|", ">", "\\0", "\\x85", "\\ufeff", "\\x01",
    "&a ", "*a", "!t ", "!!str ", "[", "]", "{", "}", ", ", "#c", "'", '"', "%", "%YAML 1.2", "---", "...",
]), max_size=24).map("".join)

@settings(max_examples=2000, derandomize=True, database=None, deadline=None)
@given(st.one_of(family, soup))
def reads_cleanly(doc):
    for entry in (norva_core.ConfigLoader.load_from_string, norva_core.WorkflowEngine):
        try:
            entry(doc)
        except (ValueError, norva_core.SchemaViolationError) as e:
            assert str(e).startswith(("Config Error: ", "Invalid YAML: ", "Parse error: ")), str(e)

reads_cleanly()
print("done")
"""


def test_documents_of_the_crash_family_never_take_the_interpreter_down() -> None:
    r = subprocess.run([sys.executable, "-c", PROPERTY], capture_output=True, text=True, timeout=600)
    assert (r.returncode, r.stdout) == (0, "done\n"), r.stderr[-3000:]
