"""norva run, check and simulate on workflows of their own: early refusals, graphs, failures."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import norva.store as norva_store
from norva_core import State
from tests.conftest import BANNER
from tests.host.test_cli import EXAMPLE, EXAMPLES, errors, final_state, norva

PROCESSES = """
import asyncio

def load(ctx):
    ctx.domain.n = 0
    ctx.domain.mode = "fast"

async def work(ctx):
    ctx.domain.n = ctx.domain.n + 1

def done(ctx):
    ctx.domain.finished = True

def slow(ctx):
    ctx.domain.finished = False

def boom(ctx):
    helper(ctx)

def helper(ctx):
    raise KeyError("no such order")
"""


@pytest.fixture
def procs(tmp_path: Path) -> Path:
    path = tmp_path / "procs.py"
    path.write_text(PROCESSES)
    return path


def run(wf: Path, procs: Path, *extra: object, state: object = None) -> "subprocess.CompletedProcess[str]":
    """norva run on a state whose domain is empty (or `state`)."""
    path = wf.with_name("state.json")
    path.write_text(json.dumps(state or {"domain": {}}))
    return norva("run", wf, "--processes", procs, "--state", path, *extra)


def workflow(tmp_path: Path, text: str) -> Path:
    path = tmp_path / "wf.yaml"
    path.write_text(text)
    return path


def steps_run(stdout: str) -> list[str]:
    return [line.split()[1] for line in stdout.splitlines() if line.strip()[:1].isdigit()]


# ---- refused before anything runs ----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, message",
    [
        (
            "step: [load]\n",
            "wf.yaml:1:1: unknown top-level key 'step' (a workflow has 'steps' and 'nodes'); did you mean 'steps'?",
        ),
        ("step: [load]\n", "wf.yaml: nothing to run: it has no 'steps' list and no 'nodes' graph"),
        ("steps: []\n", "wf.yaml: nothing to run: its 'steps' list is empty and no 'nodes' graph"),
        ("", "wf.yaml: the document is empty, not a mapping with a 'steps' list or a 'nodes' graph"),
        ("steps: load\n", "wf.yaml:1:1: 'steps' must be a list of steps, got a string"),
        (
            "steps:\n- load\n- flux: while\n  condition: \"domain['n'] < \"\n  do: [work]\n",
            "wf.yaml:3:3: steps[1] (flux: while): condition \"domain['n'] < \" does not compile: SyntaxError: ",
        ),
        (
            "steps:\n- load\n- flux: run\n  steps:\n  - flux: if\n    condition: \"global['mode'] == 'fast'\"\n"
            "    then: [work]\n",
            "wf.yaml:5:5: steps[1].steps[0] (flux: if): condition \"global['mode'] == 'fast'\" does not compile",
        ),
        (
            "nodes:\n  start: load\n  load:\n    next: {'if domain[': work}\n",
            "wf.yaml:3:3: nodes.load: condition 'domain[' does not compile: SyntaxError: ",
        ),
        (
            "steps: [load, nope, {flux: if, condition: x, then: [nada]}]\n",
            "procs.py has no process named 'nope', 'nada'",
        ),
        ("nodes: {start: load, load: {next: gone}}\n", "procs.py has no process named 'gone'"),
        ("nodes: {load: {next: work}}\n", "wf.yaml: the 'nodes' graph: Missing 'start' node"),
        (
            "steps:\n- load\n- flux: if\n  condition: x\n  than: [work]\n  else: [done]\n",
            "wf.yaml:5:3: steps[1] (flux: if): unknown key 'than' (it takes 'flux', 'condition', 'then', 'else'); "
            "did you mean 'then'?",
        ),
        (
            "steps:\n- flux: parallel\n  branches:\n  - name: a\n    step: [work]\n",
            "wf.yaml: Parse error: a 'flux: parallel' branch must be a list of steps or a mapping with a 'steps' list",
        ),
        (
            "steps:\n- flux: parallel\n  branches:\n  - name: a\n    steps: [work]\n    nmae: x\n",
            "wf.yaml:6:5: steps[0].branches[0] (branch): unknown key 'nmae' (it takes 'name', 'steps'); "
            "did you mean 'name'?",
        ),
        (
            'steps:\n- {flux: map, over: "domain[", as: line, do: [work]}\n',
            "wf.yaml:2:3: steps[0] (flux: map): 'over' 'domain[' does not compile: SyntaxError: ",
        ),
        (
            "steps:\n- {flux: map, over: xs, as: for, do: [work]}\n",
            "wf.yaml:2:3: steps[0] (flux: map): 'as' must be a Python name",
        ),
        ("steps:\n- {flux: wait, prompt: ok}\n", "wf.yaml: Parse error: 'flux: wait' requires 'name' field"),
        (
            "nodes:\n  start: load\n  load:\n    nxt: work\n",
            "wf.yaml:4:5: nodes.load: unknown key 'nxt' (it takes 'next'); did you mean 'next'?",
        ),
    ],
)
@pytest.mark.parametrize("command", ["run", "check"])
def test_what_cannot_run_is_refused_before_anything_runs(
    tmp_path: Path, procs: Path, command: str, text: str, message: str
) -> None:
    wf = workflow(tmp_path, text)
    r = norva(command, wf, "--processes", procs, cwd=tmp_path)
    assert r.returncode == 1, r.stdout
    assert r.stdout == ""  # not even the run's first line
    lines = errors(r).splitlines()
    prefix = f"norva {command}: "
    assert all(line.startswith(prefix) for line in lines), lines
    assert any(line[len(prefix) :].replace(str(tmp_path) + os.sep, "").startswith(message) for line in lines), lines


def test_a_keyword_global_gets_a_hint_and_global_ctx_compiles(tmp_path: Path, procs: Path) -> None:
    wf = workflow(tmp_path, "steps: [load, {flux: if, condition: \"global['mode'] == 1\", then: [work]}]\n")
    r = norva("check", wf)
    assert r.returncode == 1 and "conditions read that zone as `global_ctx`" in errors(r)
    wf.write_text("steps: [load, {flux: if, condition: \"global_ctx['mode'] == 1\", then: [work]}]\n")
    r = norva("check", wf, "--processes", procs)
    assert (r.returncode, errors(r)) == (0, "")
    assert r.stdout == f"{wf}: ok (3 steps, 1 condition, every process found in {procs})\n"


def test_check_accepts_the_example() -> None:
    r = norva("check", EXAMPLE, "--processes", EXAMPLES / "order_processes.py")
    assert r.returncode == 0 and r.stdout.startswith(f"{EXAMPLE}: ok (8 steps, 2 conditions")


# ---- conditions read the committed state, global zone included ------------------------------------


def test_conditions_read_the_global_zone_as_global_ctx(tmp_path: Path, procs: Path) -> None:
    wf = workflow(
        tmp_path,
        "steps:\n- load\n- flux: while\n  condition: \"domain['n'] < global_ctx['limit']\"\n  do: [work]\n"
        "- flux: if\n  condition: \"global_ctx.get('fast') and domain['mode'] == 'fast'\"\n  then: [done]\n"
        "  else: [slow]\n",
    )
    r = run(wf, procs, state={"domain": {}, "global": {"limit": 3, "fast": True}})
    assert r.returncode == 0, r.stderr
    assert steps_run(r.stdout) == ["load", "work", "work", "work", "done"]
    assert final_state(r.stdout)["domain"] == {"n": 3, "mode": "fast", "finished": True}


# ---- nodes graphs --------------------------------------------------------------------------------

GRAPH = """
nodes:
  start: load
  load:
    next: work
  work:
    next:
      "if domain['n'] < 3": work
      "if domain['mode'] == 'fast'": done
      else: slow
"""


def test_run_follows_a_nodes_graph(tmp_path: Path, procs: Path) -> None:
    r = run(workflow(tmp_path, GRAPH), procs)
    assert r.returncode == 0, r.stderr
    assert steps_run(r.stdout) == ["load", "work", "work", "work", "done"]
    assert all(" ok " in line for line in r.stdout.splitlines() if line.strip()[:1].isdigit())
    assert final_state(r.stdout)["domain"] == {"n": 3, "mode": "fast", "finished": True}
    assert "final state (version 6)" in r.stdout
    assert "state history: Pending -> Running -> WaitingIO -> Running" in r.stdout
    assert "-> Complete\n" in r.stdout


def test_a_graph_run_is_bounded_by_max_ops(tmp_path: Path, procs: Path) -> None:
    r = run(workflow(tmp_path, GRAPH), procs, "--max-ops", "3")
    assert r.returncode == 1
    assert steps_run(r.stdout) == ["load", "work", "work"]
    assert errors(r).splitlines()[-1] == (
        "norva run: stopped: RuntimeError: Flux Safety Trip: Exceeded 3 operations. Check for infinite loops."
    )
    assert "-> Failed\n" in r.stdout


def test_the_example_graph_runs_when_it_has_no_steps(tmp_path: Path) -> None:
    text = EXAMPLE.read_text()
    wf = workflow(tmp_path, text[text.index("nodes:") :])
    r = norva("run", wf, "--processes", EXAMPLES / "order_processes.py", "--state", EXAMPLES / "order_state.json")
    assert r.returncode == 0, r.stderr
    assert steps_run(r.stdout) == ["validate_order", "reserve_stock", "charge_payment", "notify_customer"]
    assert r.stdout.splitlines()[-3].startswith("outbox (2 messages, not delivered (no worker))")


# ---- failures explain themselves ------------------------------------------------------------------


def test_a_failing_process_shows_where_it_raised(tmp_path: Path, procs: Path) -> None:
    wf = workflow(tmp_path, "steps: [load, boom]\n")
    r = run(wf, procs)
    assert r.returncode == 1
    failed = next(line for line in r.stdout.splitlines() if " failed " in line)
    assert failed.endswith(f"KeyError: 'no such order' (at {procs}:21 in helper)")
    assert "Traceback" not in r.stderr
    assert errors(r).splitlines()[-1].endswith("(that step committed nothing)")
    r = run(wf, procs, "--debug")
    assert "Traceback (most recent call last)" in r.stderr and f'File "{procs}", line 18, in boom' in r.stderr


STDLIB_FAILURES = """
import json, os

def env(ctx):
    ctx.domain.home = os.environ["NORVA_NO_SUCH_VARIABLE"]

def parse(ctx):
    ctx.domain.x = json.loads("{")
"""


@pytest.mark.parametrize(
    "step, place",
    [("env", "5 in env"), ("parse", "8 in parse")],
)
def test_a_failure_inside_the_standard_library_is_placed_at_the_users_line(
    tmp_path: Path, step: str, place: str
) -> None:
    procs = tmp_path / "procs.py"
    procs.write_text(STDLIB_FAILURES)
    r = run(workflow(tmp_path, f"steps: [{step}]\n"), procs)
    assert r.returncode == 1
    failed = next(line for line in r.stdout.splitlines() if " failed " in line)
    assert failed.endswith(f"(at {procs}:{place})")
    assert errors(r).splitlines()[-1].endswith(f"(at {procs}:{place}) (that step committed nothing)")
    procs.write_text(STDLIB_FAILURES + '\njson.loads("[")\n')  # and where a processes file fails to load
    r = run(workflow(tmp_path, f"steps: [{step}]\n"), procs)
    assert errors(r).strip().endswith(f"(at {procs}:10 in <module>)")


@pytest.mark.parametrize(
    "text, message",
    [
        (
            "steps:\n- load\n- flux: if\n  condition: \"domain['missing'] > 1\"\n  then: [work]\n",
            "norva run: stopped: a condition failed: steps[1] (flux: if, line 3, column 3): "
            "condition \"domain['missing'] > 1\" raised KeyError: 'missing'",
        ),
        (
            "nodes:\n  start: load\n  load:\n    next: {'if domain.nope.x': work}\n",
            "norva run: stopped: a condition failed: nodes.load: condition 'domain.nope.x' raised AttributeError: ",
        ),
    ],
)
def test_a_failing_condition_is_named(tmp_path: Path, procs: Path, text: str, message: str) -> None:
    r = run(workflow(tmp_path, text), procs)
    assert r.returncode == 1
    assert steps_run(r.stdout) == ["load"]
    last = errors(r).splitlines()[-1]
    assert last.startswith(message) and "committed nothing" not in last


@pytest.mark.parametrize(
    "source, message",
    [
        ("def load(ctx):\n    return (\n", "procs.py:2:12: SyntaxError: '(' was never closed"),
        ("import nowhere_xyz\n", "cannot load procs.py: ModuleNotFoundError: No module named 'nowhere_xyz' (at "),
    ],
)
def test_a_processes_file_that_does_not_load_is_one_line(tmp_path: Path, source: str, message: str) -> None:
    (tmp_path / "procs.py").write_text(source)
    r = norva("run", workflow(tmp_path, "steps: [load]\n"), "--processes", "procs.py", cwd=tmp_path)
    assert r.returncode == 1
    assert errors(r).count("\n") == 1
    assert errors(r).replace(str(tmp_path) + os.sep, "").startswith(f"norva run: {message}")


def test_unknown_step_format_names_its_position(tmp_path: Path) -> None:
    wf = workflow(tmp_path, "steps:\n- load\n- name: x\n")
    r = norva("check", wf)
    assert errors(r) == (
        f'norva check: {wf}: Parse error: Unknown step format: Mapping {{String("name"): String("x")}}'
        " at line 3, column 3\n"
    )


def test_version() -> None:
    r = norva("--version")
    assert (r.returncode, r.stdout) == (0, "norva 3.0.25\n")


# ---- simulate --------------------------------------------------------------------------------------

LOOP = (
    "steps:\n- load\n- flux: while\n  condition: \"domain['n'] < 2\"\n  do: [work]\n"
    "- flux: if\n  condition: \"global_ctx['mode'] == 'fast'\"\n  then: [done]\n  else: [slow]\n"
)


@pytest.mark.parametrize(
    "ctx, out",
    [
        ({"domain": {"n": 5}, "global": {"mode": "fast"}}, "load -> done\n"),
        ({"domain": {"n": 5}, "global": {"mode": "slow"}}, "load -> slow\n"),
    ],
)
def test_simulate_follows_the_steps_over_ctx(tmp_path: Path, ctx: dict[str, object], out: str) -> None:
    r = norva("simulate", workflow(tmp_path, LOOP), "--ctx", json.dumps(ctx))
    assert (r.returncode, r.stdout, errors(r)) == (0, out, "")


def test_simulate_bounds_loops_and_names_failing_conditions(tmp_path: Path) -> None:
    wf = workflow(tmp_path, LOOP)
    r = norva("simulate", wf, "--ctx", '{"domain": {"n": 0}}', "--max-ops", "50")
    assert (r.returncode, errors(r)) == (
        1,
        "norva simulate: Flux Safety Trip: Exceeded 50 operations. Check for infinite loops.\n",
    )
    r = norva("simulate", wf, "--ctx", '{"domain": {"n": 9}}')
    assert r.returncode == 1 and errors(r).startswith(
        "norva simulate: a condition failed: steps[2] (flux: if, line 6, column 3): "
        "condition \"global_ctx['mode'] == 'fast'\" raised NameError"
    )
    r = norva("simulate", wf)
    assert (r.returncode, r.stdout) == (0, "load\n")  # the seed's listing: no while, no if
    assert "no --ctx given" in errors(r)


def test_simulate_without_ctx_says_the_conditions_read_it(tmp_path: Path) -> None:
    wf = workflow(tmp_path, "nodes:\n  start: load\n  load:\n    next: {\"if domain['n'] > 1\": work, else: done}\n")
    r = norva("simulate", wf)
    assert r.returncode == 1
    assert "name 'domain' is not defined (the conditions read the names --ctx gives" in errors(r)
    assert norva("simulate", wf, "--ctx", '{"domain": {"n": 2}}').stdout == "load -> work\n"


FLOW = """
steps:
  - load
  - flux: parallel
    branches:
      - [work]
      - name: audit
        steps: [done]
  - flux: map
    over: "domain['lines']"
    as: line
    do:
      - flux: if
        condition: "line > 1"
        then: [work]
        else: [slow]
  - {flux: wait, name: approve, prompt: "OK?", timeout: 60, on_timeout: [slow]}
"""


def test_simulate_and_graph_know_branches_maps_and_waits(tmp_path: Path, procs: Path) -> None:
    wf = workflow(tmp_path, FLOW)
    r = norva("simulate", wf, "--ctx", '{"domain": {"lines": [1, 2]}}')
    assert (r.returncode, r.stdout) == (0, "load -> work -> done -> slow -> work -> (wait approve)\n"), errors(r)
    chart = norva("graph", wf).stdout
    assert 's1{{"parallel"}}' in chart and '{{"join"}}' in chart
    assert 'subgraph s2 ["branch 0"]' in chart and '["branch audit"]' in chart
    assert "[\"for each line in domain['lines'] (up to 8 at once)\"]" in chart
    assert '[/"wait for approve: OK?"/]' in chart and '-->|"no answer in 60 s"|' in chart
    r = norva("check", wf, "--processes", procs)
    assert r.returncode == 0 and r.stdout.endswith(f"ok (10 steps, 1 condition, every process found in {procs})\n")


# ---- quiet, dead letters ---------------------------------------------------------------------------


def test_run_quiet_leaves_out_the_diagnostic_lines() -> None:
    args = [*("run", EXAMPLE, "--processes", EXAMPLES / "order_processes.py", "--state"), EXAMPLES / "order_state.json"]
    loud = norva(*args)
    assert loud.returncode == 0 and loud.stderr.startswith(BANNER) and "DEBUG: Outbox::add topic=email" in loud.stderr
    quiet = norva(*args, "--quiet")
    assert (quiet.returncode, quiet.stderr) == (0, "")
    assert quiet.stdout.replace(" ", "")[:40] == loud.stdout.replace(" ", "")[:40]


def test_quiet_switch_and_environment_variable() -> None:
    code = (
        "import norva, norva_core\n"
        "box = norva_core.ProcessContext(norva_core.NorvaEngine().state, {}).outbox\n"
        "box.add(norva_core.OutboxMsg('a', 1))\n"
        "print(norva.quiet())\n"
        "box.add(norva_core.OutboxMsg('b', 1))\n"
        "print(norva.quiet(False))\n"
        "box.add(norva_core.OutboxMsg('c', 1))\n"
    )
    run = [sys.executable, "-c", code]
    r = subprocess.run(run, capture_output=True, text=True, timeout=60)
    assert (r.stdout, r.stderr) == (
        "False\nTrue\n",
        BANNER + "DEBUG: Outbox::add topic=a\nDEBUG: Outbox::add topic=c\n",
    )
    r = subprocess.run(run, capture_output=True, text=True, timeout=60, env={**os.environ, "NORVA_QUIET": "1"})
    assert (r.stdout, r.stderr) == ("True\nTrue\n", "DEBUG: Outbox::add topic=c\n")


def test_the_report_lists_dead_letters(capsys: pytest.CaptureFixture[str]) -> None:
    from norva import runner
    from norva_core import NorvaEngine, OutboxMsg

    def refuse(msg: OutboxMsg) -> None:
        raise ConnectionError("down")

    engine = NorvaEngine()
    with engine.transaction() as tx:
        tx.outbox.add(OutboxMsg("email", {"to": "a@b"}))
    engine.attach_worker(refuse)
    for _ in range(3):
        with pytest.raises(ConnectionError):
            engine.process_outbox()
    runner._report(engine, ["Pending"], [])
    out = capsys.readouterr().out
    assert out.endswith(
        "dispatched outbox (0 messages):\n"
        "dead letters (1 message, not delivered after repeated failures):\n"
        '  email: {"to": "a@b"}\n'
    )
    runner._report(NorvaEngine(), ["Pending"], [])
    assert "dead letters" not in capsys.readouterr().out


# ---- a reader that goes away ------------------------------------------------------------------------


def test_output_to_a_closed_pipe_ends_quietly(tmp_path: Path, procs: Path) -> None:
    # Far more lines than a pipe holds: the command is still writing when its reader goes away.
    wf = workflow(tmp_path, "steps:\n- load\n- flux: while\n  condition: \"domain['n'] < 3000\"\n  do: [work]\n")
    (tmp_path / "state.json").write_text('{"domain": {}}')
    db = tmp_path / "app.db"
    with norva_store.open(db, sync="off") as store:
        engine = store.engine()
        for version in range(3000):
            engine.commit_state(State(data={"n": version}, version=version))
    commands = [
        ["run", wf, "--processes", procs, "--state", tmp_path / "state.json"],
        ["history", db],
    ]
    for command in commands:
        child = subprocess.Popen(
            [sys.executable, "-m", "norva", *map(str, command)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={**os.environ, "NORVA_QUIET": "1"},
        )
        assert child.stdout is not None and child.stderr is not None
        assert child.stdout.readline()
        child.stdout.close()  # as `| head -1` does
        assert child.wait(60) == 128 + signal.SIGPIPE, command
        assert child.stderr.read() == "", command
        child.stderr.close()
