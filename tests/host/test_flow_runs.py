"""norva run with parallel branches, maps and waits: merges, failures, answers, resume after kills."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from norva import store as norva_store
from norva.cli import main
from tests.host.test_cli import final_state

# Every process call appends "name:place-ish" to $FLOW_LOG as it commits its work (last thing it
# does). The call whose log key is $FLOW_HOLD writes $FLOW_HOLD_FILE.held and waits while
# $FLOW_HOLD_FILE exists: a test kills the run there.
PROCESSES = """
import asyncio, os, time

def _log(key):
    log = os.environ.get("FLOW_LOG")
    if log:
        with open(log, "a") as f:
            f.write(key + "\\n")
    hold = os.environ.get("FLOW_HOLD_FILE", "")
    if os.environ.get("FLOW_HOLD") == key and os.path.exists(hold):
        open(hold + ".held", "w").close()
        while os.path.exists(hold):
            time.sleep(0.01)

def load(ctx):
    _log("load")
    ctx.domain.checks = {}
    ctx.domain.counter = 0
    ctx.domain.totals = {}
    ctx.domain.tagged = {}
    ctx.domain.loops = 0

async def stock(ctx):
    await asyncio.sleep(0.02)
    _log("stock")
    ctx.domain.checks["stock"] = "ok"

async def fraud(ctx):
    await asyncio.sleep(0.01)
    _log("fraud")
    ctx.domain.checks["fraud"] = "clear"

async def address(ctx):
    _log("address")
    ctx.domain.checks["address"] = "valid"

async def bump(ctx):
    n = ctx.domain.counter
    await asyncio.sleep(0.002)
    ctx.domain.counter = n + 1

async def boom(ctx):
    await asyncio.sleep(0.01)
    raise ValueError("boom")

async def slow(ctx):
    await asyncio.sleep(1)
    ctx.domain.slow = True

async def price(ctx):
    sku, qty = ctx.item
    await asyncio.sleep(0.005)
    _log(f"price {sku}")
    ctx.domain.totals[sku] = qty * 10

async def loop(ctx):
    n = ctx.domain.loops + 1
    await asyncio.sleep(0.005)
    _log(f"loop{n}")
    ctx.domain.loops = n

async def tag(ctx):
    ctx.domain.tagged[ctx.item] = True

def approve(ctx):
    answer = ctx.wait_for("approve", prompt="Refund the order?")
    _log("approve")
    ctx.domain.approved = answer

def after(ctx):
    _log("after")
    ctx.domain.after = ctx.answers.get("ship", "none")

def expire(ctx):
    _log("expire")
    ctx.domain.expired = True
"""

CHECKS = """
steps:
  - load
  - flux: parallel
    branches:
      - [stock]
      - name: fraud
        steps: [fraud]
      - [address]
  - flux: map
    over: "domain['order']"
    as: line
    max_concurrency: 2
    do: [price]
  - {flux: map, over: "domain['tags']", as: t, do: [tag]}
"""

STATE = {"domain": {"order": {"a": 1, "b": 2, "c": 3}, "tags": ["x", "y"]}}


@pytest.fixture
def app(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    (tmp_path / "procs.py").write_text(PROCESSES)
    (tmp_path / "state.json").write_text(json.dumps(STATE))
    monkeypatch.setenv("NORVA_QUIET", "1")
    return tmp_path


def run_here(app: Path, workflow: str, *extra: str, capsys: pytest.CaptureFixture[str]) -> tuple[int, str, str]:
    (app / "wf.yaml").write_text(workflow)
    argv = ["run", str(app / "wf.yaml"), "--processes", str(app / "procs.py"), "--state", str(app / "state.json")]
    status = main([*argv, *extra])
    out, err = capsys.readouterr()
    return status, out, err


def test_branches_and_items_merge_without_code_from_the_user(app: Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run_here(app, CHECKS, capsys=capsys)
    assert status == 0, err
    domain = final_state(out)["domain"]
    assert domain["checks"] == {"stock": "ok", "fraud": "clear", "address": "valid"}
    assert domain["totals"] == {"a": 10, "b": 20, "c": 30}
    assert domain["tagged"] == {"x": True, "y": True}
    assert "fraud [branch fraud]" in out and "price [item 2]" in out
    assert "state history: Pending -> Running -> Complete" in out


def test_branches_writing_one_counter_are_serialized_not_lost(app: Path, capsys: pytest.CaptureFixture[str]) -> None:
    workflow = "steps:\n  - load\n  - flux: parallel\n    branches: [" + ", ".join(["[bump, bump]"] * 8) + "]\n"
    status, out, err = run_here(app, workflow, capsys=capsys)
    assert status == 0, err
    assert final_state(out)["domain"]["counter"] == 16


@pytest.mark.parametrize(
    "on_error, stopped, slow_done",
    [
        ("fail", "norva run: stopped: ValueError: boom", False),
        ("continue", "norva run: stopped: StepsFailed: ", True),
    ],
)
def test_a_failing_branch(
    app: Path, capsys: pytest.CaptureFixture[str], on_error: str, stopped: str, slow_done: bool
) -> None:
    workflow = "steps:\n  - load\n  - flux: parallel\n    on_error: " + on_error
    workflow += "\n    branches: [[boom], [slow, stock], [address]]\n"
    status, out, err = run_here(app, workflow, capsys=capsys)
    assert status == 1
    assert err.strip().splitlines()[-1].startswith(stopped)
    state = final_state(out)["domain"]
    # The branch that committed before the failure keeps its write. `fail` cancels the branch still
    # sleeping: it commits nothing and its next step never runs; `continue` lets it finish.
    assert state["checks"]["address"] == "valid"
    assert ("slow" in state) is slow_done and ("stock" in state["checks"]) is slow_done
    if on_error == "continue":
        assert "branch 0: ValueError: boom" in err
    else:
        assert any("slow [branch 1]" in line and " cancelled " in line for line in out.splitlines())


def test_max_ops_counts_every_branch(app: Path, capsys: pytest.CaptureFixture[str]) -> None:
    workflow = "steps:\n  - load\n  - flux: parallel\n    branches: [[address, address], [address]]\n"
    # load, the parallel step, its two branches and their three processes: 7 operations
    status, _, err = run_here(app, workflow, "--max-ops", "7", capsys=capsys)
    assert status == 0, err
    status, _, err = run_here(app, workflow, "--max-ops", "6", capsys=capsys)
    assert status == 1 and "Flux Safety Trip: Exceeded 6 operations" in err


# ---- waits --------------------------------------------------------------------------------------

WAITS = """
steps:
  - load
  - flux: parallel
    branches:
      - [stock]
      - [approve]
  - flux: wait
    name: ship
    prompt: "Ship it?"
  - after
"""


def test_a_run_waits_is_answered_and_resumes_exactly(app: Path, capsys: pytest.CaptureFixture[str]) -> None:
    db = str(app / "app.db")
    log = app / "log"
    os.environ["FLOW_LOG"] = str(log)
    try:
        status, out, _ = run_here(app, WAITS, "--store", db, capsys=capsys)
        assert status == 3
        assert "waiting for 'approve': Refund the order?" in out
        assert "state history: Pending -> Running -> WaitingIO" in out
        with norva_store.open(db) as store:
            assert [(w.name, w.prompt, w.place) for w in store.waiting("main")] == [
                ("approve", "Refund the order?", "2.1.1")
            ]
            with pytest.raises(ValueError, match="waiting for 'approve', not for 'ship'"):
                store.answer("main", "ship", True)
        assert main(["answer", db, "approve", '"yes"']) == 0
        capsys.readouterr()

        status, out, _ = run_here(app, WAITS, "--store", db, capsys=capsys)
        assert status == 3 and "waiting for 'ship': Ship it?" in out
        assert main(["answer", db, "--chain", "main", "ship", '{"by": "air"}']) == 0
        assert main(["answer", db, "ship", "1"]) == 1  # already answered
        capsys.readouterr()

        status, out, err = run_here(app, WAITS, "--store", db, capsys=capsys)
        assert status == 0, err
        domain = final_state(out)["domain"]
        assert domain["approved"] == "yes" and domain["after"] == {"by": "air"}
        # Nothing committed before a wait ran again: only the process that waited ran twice.
        assert log.read_text().split("\n")[:-1] == ["load", "stock", "approve", "after"]
        with norva_store.open(db) as store:
            tags = [r.tag for r in reversed(store.history("main"))]
            assert store.waiting() == []
        assert [t.split(" {")[0] for t in tags if t and (" wait " in t or " answer " in t)] == [
            "run 1 wait 2.1.1",
            "run 1 answer",
            "run 1 wait 3",
            "run 1 answer",
        ]
        assert "run 1 step 2.0.1 branch 0 stock" in tags and "run 1 step 4 after" in tags
    finally:
        del os.environ["FLOW_LOG"]


def test_a_wait_past_its_deadline_takes_on_timeout(app: Path, capsys: pytest.CaptureFixture[str]) -> None:
    workflow = "steps:\n  - load\n  - {flux: wait, name: ok, timeout: 0.2, on_timeout: [expire]}\n  - address\n"
    db = str(app / "app.db")
    assert run_here(app, workflow, "--store", db, capsys=capsys)[0] == 3
    time.sleep(0.3)
    status, out, err = run_here(app, workflow, "--store", db, capsys=capsys)
    assert status == 0, err
    assert "timed out" in out
    assert final_state(out)["domain"]["expired"] is True
    # An answer come too late changes nothing: the run is complete.
    assert main(["answer", db, "ok", "true"]) == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (["nowhere.db", "x", "1"], "norva answer: no store at nowhere.db"),
        (["app.db", "x", "yes"], "norva answer: VALUE is not JSON"),
        (["app.db", "--chain", "other", "x", "1"], "norva answer: the store has no chain named 'other'"),
        (["app.db", "x", "1"], "norva answer: chain 'main' has no run waiting, not for 'x'"),
    ],
)
def test_an_answer_nobody_waits_for_is_refused(
    app: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch, args: list[str], message: str
) -> None:
    assert run_here(app, "steps: [load]", "--store", str(app / "app.db"), capsys=capsys)[0] == 0
    monkeypatch.chdir(app)
    assert main(["answer", *args]) == 1
    assert capsys.readouterr().err.startswith(message)


def test_a_wait_needs_a_store(app: Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run_here(app, "steps: [load, approve]", capsys=capsys)
    assert status == 1 and "only a run on a store can stop for an answer" in err and " ok " in out
    # A wait step is seen before anything runs.
    status, out, err = run_here(app, "steps: [load, {flux: wait, name: ok}]", capsys=capsys)
    assert (status, out) == (1, "")
    assert err.endswith(
        "steps[1] (flux: wait, line 1, column 15) stops the run for an answer, which only a run on "
        "a store can do: add --store\n"
    )


def test_follow_goes_on_once_answered(app: Path) -> None:
    (app / "wf.yaml").write_text("steps: [load, approve]\n")
    db = app / "app.db"
    cmd = [sys.executable, "-m", "norva", "run", str(app / "wf.yaml"), "--processes", str(app / "procs.py")]
    cmd += ["--state", str(app / "state.json"), "--store", str(db), "--follow"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while True:
            assert time.monotonic() < deadline and proc.poll() is None
            answered = subprocess.run(
                [sys.executable, "-m", "norva", "answer", str(db), "approve", "false"], capture_output=True, text=True
            )
            if answered.returncode == 0:
                break
            time.sleep(0.1)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert "waiting for 'approve'" in out
    assert final_state(out[out.rindex("final state") :])["domain"]["approved"] is False


# ---- kills --------------------------------------------------------------------------------------

KILLED = """
steps:
  - load
  - flux: parallel
    branches:
      - - stock
        - flux: while
          condition: "domain['loops'] < 3"
          do: [loop]
        - address
      - name: fraud
        steps: [fraud]
  - flux: map
    over: "domain['order']"
    as: line
    max_concurrency: 2
    do: [price]
  - approve
  - address
"""


def _child(app: Path, **environ: str) -> "subprocess.Popen[str]":
    cmd = [sys.executable, "-m", "norva", "run", str(app / "wf.yaml"), "--processes", str(app / "procs.py")]
    cmd += ["--state", str(app / "state.json"), "--store", str(app / "app.db")]
    env = {**os.environ, "FLOW_LOG": str(app / "log"), **environ}
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def _step_tags(db: Path) -> list[str]:
    with norva_store.open(db) as store:
        return [r.tag or "" for r in store.history("main") if " step " in (r.tag or "")]


@pytest.mark.parametrize("held", ["stock", "loop2", "fraud", "address", "price b", "approve"])
def test_a_run_killed_inside_branches_maps_and_waits_ends_as_an_uninterrupted_one(app: Path, held: str) -> None:
    (app / "wf.yaml").write_text(KILLED)
    hold = app / "hold"
    hold.touch()
    proc = _child(app, FLOW_HOLD=held, FLOW_HOLD_FILE=str(hold))
    try:
        deadline = time.monotonic() + 60  # a guard against a hang, not a measure
        while not (app / "hold.held").exists():
            if proc.poll() is not None:  # stopped at the wait before the step held: answer, run again
                assert proc.returncode == 3, proc.communicate()
                assert main(["answer", str(app / "app.db"), "approve", "true"]) == 0
                proc = _child(app, FLOW_HOLD=held, FLOW_HOLD_FILE=str(hold))
            assert time.monotonic() < deadline, "the run never reached the step held"
            time.sleep(0.01)
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait()
    hold.unlink()
    (app / "hold.held").unlink()

    for _ in range(3):  # resumes until it waits, is answered, and completes
        out, err = _child(app).communicate(timeout=60)
        if "waiting for 'approve'" in out:
            assert main(["answer", str(app / "app.db"), "approve", "true"]) == 0
            continue
        break
    assert "run 1 complete" in _tags(app / "app.db")[0]
    resumed = final_state(out)

    # Every committed step ran once: no place appears twice among the step tags.
    places = [t.split()[3] for t in _step_tags(app / "app.db")]
    assert len(places) == len(set(places)) == 12

    whole = app / "whole"
    whole.mkdir()
    (whole / "procs.py").write_text(PROCESSES)
    (whole / "state.json").write_text(json.dumps(STATE))
    (whole / "wf.yaml").write_text(KILLED)
    assert _child(whole).wait(timeout=60) == 3
    assert main(["answer", str(whole / "app.db"), "approve", "true"]) == 0
    out, err = _child(whole).communicate(timeout=60)
    assert final_state(out) == resumed, err


def _tags(db: Path) -> list[str]:
    with norva_store.open(db) as store:
        return [r.tag or "" for r in store.history("main")]
