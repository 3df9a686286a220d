"""norva run --store (steps recorded, resumed after a kill) and history, show, diff and chains."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from norva import store as norva_store
from norva_core import State
from tests.host.test_cli import errors, final_state, norva

# Every call of a process appends "name" to $NORVA_TEST_LOG when it starts. The call named by
# $NORVA_TEST_HOLD ("inc3": the third call of inc) writes $NORVA_TEST_HOLD_FILE.held and waits
# while $NORVA_TEST_HOLD_FILE exists: the test kills the run there, before that step commits.
PROCESSES = """
import os, time
from norva_core import OutboxMsg

def _enter(name, occurrence):
    with open(os.environ["NORVA_TEST_LOG"], "a") as f:
        f.write(f"{name}{occurrence}\\n")
    hold = os.environ.get("NORVA_TEST_HOLD_FILE", "")
    if os.environ.get("NORVA_TEST_HOLD") == f"{name}{occurrence}" and os.path.exists(hold):
        open(hold + ".held", "w").close()
        while os.path.exists(hold):
            time.sleep(0.01)
    fail = os.environ.get("NORVA_TEST_FAIL_FILE", "")
    if os.environ.get("NORVA_TEST_FAIL") == f"{name}{occurrence}" and os.path.exists(fail):
        raise RuntimeError(f"{name} fails")

def load(ctx):
    _enter("load", 1)
    ctx.domain.n = 0
    ctx.domain.trail = "L"

def inc(ctx):
    n = ctx.domain.n + 1
    _enter("inc", n)
    ctx.domain.n = n
    ctx.domain.trail = ctx.domain.trail + f"i{n}"
    ctx.outbox.add(OutboxMsg("passed", {"n": n}))

def finish(ctx):
    _enter("finish", 1)
    ctx.domain.trail = ctx.domain.trail + "F"
    ctx.domain.done = True
"""

WORKFLOW = """
steps:
  - load
  - flux: while
    condition: "domain['n'] < 4"
    do: [inc]
  - finish
"""

FINAL = {"domain": {"n": 4, "trail": "Li1i2i3i4F", "done": True}}
CALLS = ["load1", "inc1", "inc2", "inc3", "inc4", "finish1"]


@pytest.fixture
def app(tmp_path: Path) -> Path:
    (tmp_path / "procs.py").write_text(PROCESSES)
    (tmp_path / "wf.yaml").write_text(WORKFLOW)
    (tmp_path / "state.json").write_text(json.dumps({"domain": {}}))
    return tmp_path


def env(app: Path, **extra: str) -> dict[str, str]:
    return {**os.environ, "NORVA_QUIET": "1", "NORVA_TEST_LOG": str(app / "log"), **extra}


def run_cmd(app: Path, *extra: object, db: str = "app.db") -> list[str]:
    return [
        sys.executable,
        "-m",
        "norva",
        "run",
        str(app / "wf.yaml"),
        "--processes",
        str(app / "procs.py"),
        "--state",
        str(app / "state.json"),
        "--store",
        str(app / db),
        *map(str, extra),
    ]


def run(app: Path, *extra: object, db: str = "app.db", **environ: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(
        run_cmd(app, *extra, db=db), capture_output=True, text=True, timeout=120, env=env(app, **environ)
    )


def calls(app: Path) -> list[str]:
    return (app / "log").read_text().split()


def head_state(db: Path) -> Any:
    with norva_store.open(db) as store:
        head = store.head("main")
        assert head is not None
        return head, store.state_at("main", head).data.to_dict()


# ---- resume after a kill ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "held, resumed_from",
    [
        ("load1", "from its start (version 1)"),
        ("inc3", "after step 3 (inc, version 4)"),
        ("finish1", "after step 5 (inc, version 6)"),
    ],
)
def test_a_killed_run_resumes_after_its_last_committed_step(app: Path, held: str, resumed_from: str) -> None:
    hold = app / "hold"
    hold.touch()
    proc = subprocess.Popen(
        run_cmd(app),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=env(app, NORVA_TEST_HOLD=held, NORVA_TEST_HOLD_FILE=str(hold)),
    )
    try:
        deadline = time.monotonic() + 120  # a guard against a hang, not a measure
        while not (app / "hold.held").exists():
            assert proc.poll() is None, "the run ended before it reached the step held"
            assert time.monotonic() < deadline, "the run never reached the step held"
            time.sleep(0.01)
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait()
    assert proc.returncode == -signal.SIGKILL
    hold.unlink()

    again = run(app)
    assert again.returncode == 0, again.stderr
    assert f"chain 'main' of {app / 'app.db'}: resuming run 1 {resumed_from}" in again.stdout
    assert final_state(again.stdout) == FINAL
    # The messages of the steps done before the kill wait for a worker with the others, in order.
    assert "outbox: 4 messages left stored for a worker" in again.stdout and stored_left(app) == [1, 2, 3, 4]
    # Every step ran to its commit exactly once; the one killed started twice.
    i = CALLS.index(held)
    assert calls(app) == [*CALLS[: i + 1], held, *CALLS[i + 1 :]]

    # The same state, version for version, as a run that was never interrupted.
    (app / "log").unlink()
    whole = run(app, db="whole.db")
    assert whole.returncode == 0, whole.stderr
    assert calls(app) == CALLS
    assert head_state(app / "app.db") == head_state(app / "whole.db")

    done = run(app)
    assert done.returncode == 0 and f"run 1 is complete (version {head_state(app / 'app.db')[0]})" in done.stdout
    assert "final state" not in done.stdout
    assert "--state ignored" in errors(done)


def test_a_failed_step_runs_again_and_the_rest_once(app: Path) -> None:
    flag = app / "fail"
    flag.touch()
    first = run(app, NORVA_TEST_FAIL="inc2", NORVA_TEST_FAIL_FILE=str(flag))
    assert first.returncode == 1 and "norva run: stopped: RuntimeError: inc fails" in errors(first)
    flag.unlink()
    second = run(app, NORVA_TEST_FAIL="inc2", NORVA_TEST_FAIL_FILE=str(flag))
    assert second.returncode == 0, second.stderr
    assert "resuming run 1 after step 2 (inc, version 3)" in second.stdout
    lines = [line.split()[:3] for line in second.stdout.splitlines() if line.strip()[:1].isdigit()]
    assert lines == [
        ["1", "load", "done"],
        ["2", "inc", "done"],
        ["3", "inc", "ok"],
        ["4", "inc", "ok"],
        ["5", "inc", "ok"],
        ["6", "finish", "ok"],
    ]
    assert final_state(second.stdout) == FINAL
    assert calls(app) == ["load1", "inc1", "inc2", "inc2", "inc3", "inc4", "finish1"]


def test_restart_starts_a_new_run_on_the_head(app: Path) -> None:
    assert run(app).returncode == 0
    again = run(app, "--restart")
    assert again.returncode == 0, again.stderr
    assert f"chain 'main' of {app / 'app.db'}: run 2 starts at version 9" in again.stdout
    with norva_store.open(app / "app.db") as store:
        tags = [r.tag or "" for r in store.history("main")]
    assert tags[0] == "run 2 complete" and tags[-1].startswith("run 1 start ")
    steps = [f"run 2 step {k} {name}" for k, name in enumerate(["load", "inc", "inc", "inc", "inc", "finish"], 1)]
    assert tags[1:7] == steps[::-1] and tags[7].startswith("run 2 start ")


@pytest.mark.parametrize(
    "change, message",
    [
        ("workflow", "run 1 of the chain 'main' of {db} was started with another workflow"),
        ("chain", "run 1 of the chain 'main' of {db} stopped at version 3, but the chain has changed since (head 4)"),
    ],
)
def test_a_run_that_cannot_resume_is_refused(app: Path, change: str, message: str) -> None:
    flag = app / "fail"
    flag.touch()
    assert run(app, NORVA_TEST_FAIL="inc2", NORVA_TEST_FAIL_FILE=str(flag)).returncode == 1
    if change == "workflow":
        (app / "wf.yaml").write_text(WORKFLOW.replace("< 4", "< 5"))
    else:
        with norva_store.open(app / "app.db") as store:
            engine = store.engine()
            with engine.transaction() as tx:
                tx.update(data={"domain": {"n": 9}})
    r = run(app)
    assert r.returncode == 1
    assert errors(r).strip().splitlines()[-1].startswith("norva run: " + message.format(db=app / "app.db"))
    assert errors(r).strip().endswith("--restart starts a new run")
    assert run(app, "--restart").returncode == 0


def test_an_edit_that_changes_no_step_still_resumes(app: Path) -> None:
    flag = app / "fail"
    flag.touch()
    assert run(app, NORVA_TEST_FAIL="inc2", NORVA_TEST_FAIL_FILE=str(flag)).returncode == 1
    flag.unlink()
    # Comments, spacing and quoting change the text, not what the workflow does.
    (app / "wf.yaml").write_text("# the counter\n" + WORKFLOW.replace("[inc]", "[ 'inc' ]  # one step"))
    again = run(app)
    assert again.returncode == 0, again.stderr
    assert "resuming run 1 after step 2 (inc, version 3)" in again.stdout
    assert final_state(again.stdout) == FINAL


def test_a_run_started_with_the_digest_of_the_text_resumes(app: Path) -> None:
    # Runs were once started with the digest of the workflow file's text: they still resume.
    from norva.resume import workflow_digest

    with norva_store.open(app / "app.db") as store:
        engine = store.engine()
        engine.tag = f"run 1 start {workflow_digest(WORKFLOW.encode())}"
        with engine.transaction() as tx:
            tx.update(data={"domain": {}})
    r = run(app)
    assert r.returncode == 0, r.stderr
    assert "resuming run 1 from its start (version 1)" in r.stdout and final_state(r.stdout) == FINAL


def test_chain_and_restart_need_a_store(app: Path) -> None:
    for option in (["--chain", "x"], ["--restart"]):
        r = norva("run", app / "wf.yaml", "--processes", app / "procs.py", *option)
        assert r.returncode == 1 and errors(r).strip() == "norva run: --chain and --restart need --store"


# ---- looking at a store ----------------------------------------------------------------------------


@pytest.fixture
def db(app: Path) -> Path:
    r = run(app)
    assert r.returncode == 0, r.stderr
    return app / "app.db"


def test_history_lists_versions_newest_first(db: Path) -> None:
    r = norva("history", db, "--limit", "3")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["version", "time", "made", "by", "changed", "paths", "bytes", "tag"]
    assert [line.split()[0] for line in lines[1:]] == ["8", "7", "6"]
    assert "finish" in lines[2] and "domain.trail, domain.done" in lines[2] and "run 1 step 6 finish" in lines[2]
    records = json.loads(norva("history", db, "--json").stdout)
    assert [r["version"] for r in records] == list(range(8, 0, -1))
    assert records[1]["changed"] == {"domain.trail": "Li1i2i3i4F", "domain.done": True}
    assert records[1]["process"] == "finish" and records[1]["bytes"] > 0


def test_show_diff_and_chains(db: Path) -> None:
    assert json.loads(norva("show", db, "3").stdout) == {"domain": {"n": 1, "trail": "Li1"}}
    assert norva("show", db, "3", "--path", "domain.trail", "--json").stdout == '"Li1"\n'
    assert norva("diff", db, "3", "8").stdout.splitlines() == [
        "+ domain.done: true",
        "~ domain.n: 1 -> 4",
        '~ domain.trail: "Li1" -> "Li1i2i3i4F"',
    ]  # by path
    assert json.loads(norva("diff", db, "1", "2", "--json").stdout) == [
        {"path": "domain.n", "new": 0},
        {"path": "domain.trail", "new": "L"},
    ]
    assert norva("diff", db, "4", "4").stdout == "versions 4 and 4 are equal\n"
    head = norva("show", db, "8").stdout
    assert [norva("show", db, v).stdout for v in ("head", "-1", "main@head")] == [head] * 3
    assert json.loads(norva("show", db, "-6").stdout) == {"domain": {"n": 1, "trail": "Li1"}}
    assert norva("diff", db, "-6", "head").stdout == norva("diff", db, "3", "8").stdout
    with norva_store.open(db) as store:
        store.engine().fork(5, chain="what_if").close()
        with store.engine("what_if") as e, e.transaction() as tx:
            tx.update(data={"domain": {"n": 9}})
    assert norva("diff", db, "what_if@-2", "what_if@head", "--chain", "what_if").stdout == "~ domain.n: 3 -> 9\n"
    assert norva("diff", db, "what_if@6", "7").stdout.splitlines() == [
        "+ domain.done: true",
        "~ domain.n: 9 -> 4",
        '~ domain.trail: "Li1i2i3" -> "Li1i2i3i4F"',
    ]
    assert norva("diff", db, "what_if@5", "main@5").stdout == "what_if@5 and main@5 are equal\n"
    assert norva("chains", db).stdout.splitlines() == [
        "chain       oldest  head  forked from",
        "main             1     8",
        "└─ what_if       5     6  main@5",
    ]
    assert json.loads(norva("chains", db, "--json").stdout) == [
        {"chain": "main", "oldest": 1, "head": 8, "origin": None, "forks": ["what_if"]},
        {"chain": "what_if", "oldest": 5, "head": 6, "origin": {"chain": "main", "version": 5}, "forks": []},
    ]
    assert norva("chains", db, "--prefix", "what").stdout.split() == [
        *("chain", "oldest", "head", "forked", "from"),
        *("what_if", "5", "6", "main@5"),
    ]
    assert norva("chains", db, "--prefix", "x").stdout == f"the store {db} has no chains whose name starts with 'x'\n"


def test_merge_and_lineage_marks(db: Path) -> None:
    with norva_store.open(db) as store:
        store.engine().fork(5, chain="trial").close()
        with store.engine("trial") as e, e.transaction() as tx:
            tx.update(data={"domain": {"extra": 1}})
    r = norva("merge", db, "trial", "--into", "main")
    assert (r.returncode, r.stdout) == (
        0,
        "merged trial@6 into 'main' as version 9 (common ancestor main@5): 1 path written\n",
    )
    assert norva("merge", db, "trial", "--into", "main").stdout == "nothing to merge: 'main' already holds trial@6\n"
    lines = norva("history", db, "--limit", "5").stdout.splitlines()
    assert "merge of trial@6" in lines[1] and "[fork point of trial]" in lines[5]
    assert "fork of main@5" in norva("history", db, "--chain", "trial").stdout.splitlines()[2]
    with norva_store.open(db) as store:
        with store.engine("trial") as e, e.transaction() as tx:
            tx.update(data={"domain": {"n": 70}})
        with store.engine("main") as e, e.transaction() as tx:
            tx.update(data={"domain": {"n": 80}})
    conflict = norva("merge", db, "trial", "--into", "main")
    assert conflict.returncode == 1 and conflict.stdout == "  domain.n: base 3, source 70, target 80\n"
    assert "1 path changed on both sides (nothing was committed" in errors(conflict)
    as_json = json.loads(norva("merge", db, "trial", "--into", "main", "--json").stdout)
    assert as_json == {"merged": False, "conflicts": [{"path": "domain.n", "base": 3, "source": 70, "target": 80}]}
    theirs = json.loads(norva("merge", db, "trial", "--into", "main", "--strategy", "theirs", "--json").stdout)
    assert theirs["version"] == 11 and theirs["base"] == {"chain": "trial", "version": 6}
    assert json.loads(norva("show", db, "head", "--path", "domain.n").stdout) == 70


def test_diff_shows_where_values_differ(tmp_path: Path) -> None:
    chat = [{"role": "user", "text": f"message {i} " + "x" * 100} for i in range(5)]
    chat2 = [*chat[:1], *chat[2:], {"role": "user", "text": "new one"}]
    chat2[2] = {"role": "user", "text": "edited"}
    doc = "\n".join(f"line {i}" for i in range(30))
    note = "The quick brown fox jumps over the lazy dog. " * 20
    log = list(range(200))
    old = {"chat": chat, "doc": doc, "note": note, "grid": [[1, 2], [3, 4]], "log": [], "n": 1}
    new = {
        "chat": chat2,
        "doc": doc.replace("line 7", "line seven").replace("line 20\n", ""),
        "note": note[:400] + "CAT" + note[403:],
        "grid": [[1, 2], [3, 5]],
        "log": log,
        "n": 2,
        "evil": "\x1b[31m",
    }
    with norva_store.open(tmp_path / "d.db") as store, store.engine() as e:
        e.commit_state(State(data={"domain": old}, version=1))
        e.commit_state(State(data={"domain": new}, version=2))
    r = norva("diff", tmp_path / "d.db", "1", "2")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    log_lines = [f"    + [{i}]: {i}" for i in range(59)]
    assert lines == [
        "~ domain.chat: 5 -> 5 items",
        '    - [1]: {"role": "user", "text": "message 1 xxxxxxxxxxxxxxxxxxxxx...',
        "    ~ [2].text: 110 -> 6 characters, differing from character 0:",
        "        - message 3 " + "x" * 67 + "...",
        "        + edited",
        '    + [4]: {"role": "user", "text": "new one"}',
        "~ domain.doc: 30 -> 29 lines",
        "    @@ -7,3 +7,3 @@",
        "     line 6",
        "    -line 7",
        "    +line seven",
        "     line 8",
        "    @@ -20,3 +20,2 @@",
        "     line 19",
        "    -line 20",
        "     line 21",
        '+ domain.evil: "\\u001b[31m"',
        "~ domain.grid: 2 -> 2 items",
        "    ~ [1]: 2 -> 2 items",
        "        ~ [1]: 4 -> 5",
        "~ domain.log: 0 -> 200 items",
        *log_lines,
        "    ... (141 more lines of domain.log: --json has every value)",
        "~ domain.n: 1 -> 2",
        "~ domain.note: 900 -> 900 characters, differing from character 400:",
        "    - ...fox jumps over the lazy dog. The quick brown fox ju...",
        "    + ...fox jumps over the lazy CAT. The quick brown fox ju...",
    ]


def test_chains_delete(db: Path) -> None:
    with norva_store.open(db) as store:
        store.engine().fork(5, chain="what_if").close()
        store.engine("empty").close()
        with store.engine("what_if"):
            r = norva("chains", db, "--delete", "what_if")
            assert r.returncode == 1 and errors(r).strip() == (
                f"norva chains: the chain 'what_if' of {str(db)!r} is open in an engine of another process: "
                "close it before deleting the chain"
            )
    r = norva("chains", db, "--delete", "what_if", "--delete", "empty", "--vacuum")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "deleted the chain 'what_if' (1 version)",
        "deleted the chain 'empty' (0 versions)",
        f"gave the space of the deleted records back ({db})",
    ]
    assert norva("chains", db).stdout.split() == ["chain", "oldest", "head", "main", "1", "8"]
    r = norva("chains", db, "--delete", "main", "--json")
    assert json.loads(r.stdout) == {"deleted": {"main": 8}, "vacuumed": False}
    r = norva("chains", db, "--delete", "main")
    assert r.returncode == 1 and errors(r).strip() == f"norva chains: the store {db} has no chain named 'main'"


@pytest.mark.parametrize(
    "args, message",
    [
        (["history", "{dir}/none.db"], "norva history: no store at {dir}/none.db"),
        (["chains", "{dir}/none.db"], "norva chains: no store at {dir}/none.db"),
        (["history", "{db}", "--chain", "x"], "norva history: the store {db} has no chain named 'x'"),
        (["show", "{db}", "99"], "norva show: the chain 'main' has no version 99 (it keeps 1 to 8)"),
        (["diff", "{db}", "1", "99"], "norva diff: the chain 'main' has no version 99 (it keeps 1 to 8)"),
        (["show", "{db}", "-9"], "norva show: the chain 'main' has no version -9 (it keeps only 8 versions)"),
        (["diff", "{db}", "x@1", "2"], "norva diff: the store {db} has no chain named 'x'"),
        (
            ["show", "{db}", "3", "--path", "domain.stock"],
            "norva show: version 3 of the chain 'main' has no domain.stock",
        ),
        (["show", "{dir}/procs.py", "1"], "norva show: "),
    ],
)
def test_what_is_missing_is_one_line_and_status_1(db: Path, args: list[str], message: str) -> None:
    r = norva(*(a.format(dir=db.parent, db=db) for a in args))
    assert r.returncode == 1
    assert errors(r).strip().startswith(message.format(dir=db.parent, db=db))
    assert len(errors(r).strip().splitlines()) == 1
    assert not (db.parent / "none.db").exists()


# ---- messages reach a worker --------------------------------------------------------------------

WORKER = """
import os, time

def deliver(msg):
    time.sleep(float(os.environ.get("NORVA_TEST_WORKER_SLEEP", "0")))
    with open(os.environ["NORVA_TEST_LOG"] + ".sent", "a") as f:
        f.write(f"{msg.topic}{msg.payload['n']}\\n")
"""


def sent(app: Path) -> list[str]:
    path = app / "log.sent"
    return path.read_text().split() if path.exists() else []


def stored_left(app: Path) -> list[Any]:
    with norva_store.open(app / "app.db") as store:
        return [m.payload["n"] for m in store.engine("main").stored_messages()]


def test_without_a_worker_nothing_is_delivered_and_norva_worker_delivers_it_later(app: Path) -> None:
    (app / "mailer.py").write_text(WORKER)
    r = run(app)
    assert r.returncode == 0, r.stderr
    assert "outbox: 4 messages left stored for a worker" in r.stdout and sent(app) == []
    assert stored_left(app) == [1, 2, 3, 4]
    w = subprocess.run(
        [sys.executable, "-m", "norva", "worker", str(app / "app.db"), "--worker", "mailer:deliver", "--once"],
        capture_output=True, text=True, timeout=120, env={**env(app), "PYTHONPATH": str(app)},
    )  # fmt: skip
    assert w.returncode == 0, w.stderr
    assert sent(app) == ["passed1", "passed2", "passed3", "passed4"] and stored_left(app) == []


def test_run_with_a_worker_delivers_what_it_commits(app: Path) -> None:
    (app / "mailer.py").write_text(WORKER)
    r = run(app, "--worker", "mailer:deliver")  # found beside the processes file
    assert r.returncode == 0, r.stderr
    assert "dispatched outbox (4 messages)" in r.stdout
    assert sent(app) == ["passed1", "passed2", "passed3", "passed4"] and stored_left(app) == []
    bad = run(app, "--restart", "--worker", "mailer:nothing")
    assert bad.returncode == 1 and "mailer has no function 'nothing'" in bad.stderr


def test_norva_worker_stops_on_sigterm_between_deliveries_and_loses_nothing(app: Path) -> None:
    (app / "mailer.py").write_text(WORKER)
    assert run(app).returncode == 0
    worker = subprocess.Popen(
        [sys.executable, "-m", "norva", "worker", str(app / "app.db"), "--worker", "mailer:deliver"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**env(app), "PYTHONPATH": str(app), "NORVA_TEST_WORKER_SLEEP": "0.3"},
    )  # fmt: skip
    deadline = time.monotonic() + 60
    while not sent(app) and time.monotonic() < deadline:
        time.sleep(0.02)
    worker.send_signal(signal.SIGTERM)
    out, err = worker.communicate(timeout=60)
    assert worker.returncode == 0, err
    delivered = [int(s.removeprefix("passed")) for s in sent(app)]
    assert 1 <= len(delivered) < 4  # stopped part-way
    assert delivered + stored_left(app) == [1, 2, 3, 4]  # each message delivered or still stored
