"""The norva command line, driven as a subprocess on the example workflow."""

import json
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from tests.conftest import BANNER

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "order_pipeline.yaml"


def norva(*args: object, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "norva", *map(str, args)], capture_output=True, text=True, timeout=60, cwd=cwd
    )


def errors(r: subprocess.CompletedProcess[str]) -> str:
    """Standard error without the module's import banner."""
    return r.stderr.replace(BANNER, "")


@pytest.mark.parametrize(
    "domain, path",
    [
        ({"status": "valid", "total": 12}, "validate_order -> reserve_stock -> charge_payment -> notify_customer"),
        (
            {"status": "valid", "total": 0},
            "validate_order -> reserve_stock -> charge_payment -> cancel_order -> notify_customer",
        ),
        ({"status": "invalid"}, "validate_order -> reject_order -> notify_customer"),
    ],
)
def test_simulate_follows_the_example_graph(domain: dict[str, object], path: str) -> None:
    r = norva("simulate", EXAMPLE, "--ctx", json.dumps({"domain": domain}))
    assert (r.returncode, r.stdout, errors(r)) == (0, path + "\n", "")


def test_simulate_without_a_graph_lists_the_steps(tmp_path: Path) -> None:
    wf = tmp_path / "steps.yaml"
    wf.write_text("steps: [a, {flux: run, steps: [b]}, {flux: while, condition: 'x', do: [c]}]\n")
    r = norva("simulate", wf)
    assert (r.returncode, r.stdout) == (0, "a -> b\n")


@pytest.mark.parametrize(
    "args, message",
    [
        (["--ctx", "{"], "norva simulate: --ctx is not valid JSON: "),
        (["--ctx", "[1]"], "norva simulate: --ctx must be a JSON object, got list"),
        (["--ctx", "{}"], "norva simulate: a condition failed: NameError: name 'domain' is not defined"),
        (
            ["--ctx", '{"domain": {"status": "valid"}}', "--max-ops", "2"],
            "norva simulate: Flux Safety Trip: Exceeded 2 operations. Check for infinite loops.",
        ),
    ],
)
def test_simulate_reports_failures(args: list[str], message: str) -> None:
    r = norva("simulate", EXAMPLE, *args)
    assert r.returncode == 1 and r.stdout == ""
    assert errors(r).startswith(message) and errors(r).count("\n") == 1


def test_unreadable_workflows_are_reported(tmp_path: Path) -> None:
    bad = tmp_path / "bad.yaml"
    bad.write_text("steps: [5]\n")
    r = norva("graph", bad)
    assert (r.returncode, errors(r)) == (
        1,
        f"norva graph: {bad}: Parse error: Invalid step type: expected string or mapping, got Number(5)\n",
    )
    r = norva("simulate", tmp_path / "absent.yaml")
    assert (r.returncode, errors(r)) == (
        1,
        f"norva simulate: cannot read {tmp_path / 'absent.yaml'}: No such file or directory\n",
    )
    graph = tmp_path / "graph.yaml"
    graph.write_text("nodes: {A: {next: B}}\n")
    r = norva("graph", graph)
    assert (r.returncode, errors(r)) == (1, "norva graph: Missing 'start' node\n")


@pytest.mark.parametrize("args", [[], ["simulate"], ["simulate", EXAMPLE, "--max-ops", "-1"], ["bogus"]])
def test_usage_errors_exit_with_status_2(args: list[str | Path]) -> None:
    r = norva(*args)
    assert r.returncode == 2
    assert "usage: norva" in r.stderr


def test_graph_of_the_example_nodes() -> None:
    r = norva("graph", EXAMPLE)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "flowchart TD\n"
        '    n0["validate_order"]\n'
        '    n1["reserve_stock"]\n'
        '    n2["charge_payment"]\n'
        '    n3["notify_customer"]\n'
        '    n4["reject_order"]\n'
        '    n5["cancel_order"]\n'
        '    start(["start"]) --> n0\n'
        "    n0 -->|\"domain['status'] == 'valid'\"| n1\n"
        '    n0 -->|"else"| n4\n'
        "    n1 --> n2\n"
        "    n2 -->|\"domain['total'] #gt; 0\"| n3\n"
        '    n2 -->|"else"| n5\n'
        "    n4 --> n3\n"
        "    n5 --> n3\n"
    )


def test_graph_of_steps_draws_loops_branches_and_blocks(tmp_path: Path) -> None:
    wf = tmp_path / "steps.yaml"
    wf.write_text(
        "steps:\n"
        "- load\n"
        "- flux: while\n"
        "  condition: 'n < 3'\n"
        "  do: [work]\n"
        "- flux: if\n"
        "  condition: 'say \"hi\"'\n"
        "  then:\n"
        "  - flux: run\n"
        "    steps: [a, b]\n"
        "- done\n"
    )
    r = norva("graph", wf)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "flowchart TD\n"
        '    start(["start"])\n'
        '    s0["load"]\n'
        '    s1{"while n #lt; 3"}\n'
        '    s2["work"]\n'
        '    s3{"if say #quot;hi#quot;"}\n'
        "    subgraph s4 [run]\n"
        '        s5["a"]\n'
        '        s6["b"]\n'
        "    end\n"
        '    s7["done"]\n'
        '    finish(["end"])\n'
        "    start --> s0\n"
        "    s0 --> s1\n"
        '    s1 -->|"true"| s2\n'
        "    s2 --> s1\n"
        '    s1 -->|"false"| s3\n'
        '    s3 -->|"true"| s5\n'
        "    s5 --> s6\n"
        "    s6 --> s7\n"
        '    s3 -->|"false"| s7\n'
        "    s7 --> finish\n"
    )


def test_graph_marks_nodes_that_are_named_but_not_described(tmp_path: Path) -> None:
    wf = tmp_path / "graph.yaml"
    wf.write_text("nodes: {start: A, A: {next: {if x: B, else: C}}, C: {}}\n")
    r = norva("graph", wf)
    assert r.returncode == 0, r.stderr
    assert "    classDef missing stroke-dasharray: 5 5\n    class n2 missing\n" in r.stdout
    assert '    n2["B"]\n' in r.stdout


def test_console_script_is_installed() -> None:
    script = Path(sys.executable).with_name("norva")
    assert script.exists()
    r = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0
    assert "simulate" in r.stdout and "graph" in r.stdout


# ---- norva run ---------------------------------------------------------------------------------

EXAMPLES = EXAMPLE.parent
RUN = ["run", EXAMPLE, "--processes", EXAMPLES / "order_processes.py", "--worker", "order_worker:deliver"]


def final_state(stdout: str) -> Any:
    """The JSON object printed after "final state (version N):"."""
    start = stdout.index("final state")
    body = stdout[stdout.index("{", start) : stdout.index("\nstate history:")]
    return json.loads(body)


def test_run_commits_every_step_and_dispatches_its_messages() -> None:
    r = norva(*RUN, "--state", EXAMPLES / "order_state.json")
    assert r.returncode == 0, r.stderr
    steps = [line.split()[1] for line in r.stdout.splitlines() if line.strip()[:1].isdigit()]
    assert steps == ["validate_order", "reserve_stock", "reserve_stock", "charge_payment", "notify_customer"]
    assert all(" ok " in line for line in r.stdout.splitlines() if line.strip()[:1].isdigit())
    domain = final_state(r.stdout)["domain"]
    assert (domain["stock"], domain["reserved"], domain["total"], domain["status"]) == (
        {"apple": 7, "pear": 2},
        2,
        12,
        "charged",
    )
    assert "final state (version 6)" in r.stdout  # the loaded state, then one commit per step
    assert r.stdout.splitlines()[-3].startswith("dispatched outbox (2 messages)")
    assert "state history: Pending -> Running -> WaitingIO" in r.stdout and "-> Complete" in r.stdout


def test_a_failing_step_stops_the_run_and_commits_nothing_of_its_own(tmp_path: Path) -> None:
    state = json.loads((EXAMPLES / "order_state.json").read_text())
    state["domain"]["stock"]["pear"] = 1  # the second line cannot be reserved
    (tmp_path / "state.json").write_text(json.dumps(state))
    r = norva(*RUN, "--state", tmp_path / "state.json")
    assert r.returncode == 1
    assert "failed" in r.stdout and "ValueError: not enough pear in stock" in r.stdout
    assert re.fullmatch(
        r"norva run: stopped: ValueError: not enough pear in stock for order A-1001"
        r" \(at .*order_processes\.py:\d+ in \w+\) \(that step committed nothing\)",
        errors(r).splitlines()[-1],
    )
    domain = final_state(r.stdout)["domain"]
    assert (domain["stock"], domain["reserved"]) == ({"apple": 7, "pear": 1}, 1)  # the first line only
    assert "-> Failed" in r.stdout and "dispatched outbox (0 messages)" in r.stdout


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--processes", "no_such_module_xyz"], "no module named 'no_such_module_xyz'"),
        (["--processes", "json"], "json has no process named 'validate_order', 'reserve_stock'"),
        (["--state", "missing.json"], "cannot read missing.json"),
    ],
)
def test_run_reports_what_it_cannot_load(tmp_path: Path, extra: list[str], message: str) -> None:
    args = ["run", EXAMPLE, "--processes", EXAMPLES / "order_processes.py", *extra]
    r = norva(*args, cwd=tmp_path)
    assert r.returncode == 1 and message in errors(r)
