"""A stored run that waits for an answer, on each backend: the wait listed, answered, resumed."""

import json
from pathlib import Path

import pytest

import norva.store
from norva.cli import main

PROCESSES = """
def load(ctx):
    ctx.domain.n = 1

def decide(ctx):
    ctx.domain.decision = ctx.wait_for("go", prompt="Go on?")
"""

WORKFLOW = """
steps:
  - load
  - flux: parallel
    branches:
      - [decide]
      - - flux: wait
          name: size
"""


def test_a_waiting_run_is_listed_answered_and_resumed(
    db: str, tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("NORVA_QUIET", "1")
    if db.startswith("postgresql://postgres@"):  # the test cluster trusts it: a password to keep hidden
        db = db.replace("postgres@", "postgres:secret@", 1)
    (tmp_path / "procs.py").write_text(PROCESSES)
    (tmp_path / "wf.yaml").write_text(WORKFLOW)
    (tmp_path / "state.json").write_text(json.dumps({"domain": {}}))
    argv = ["run", str(tmp_path / "wf.yaml"), "--processes", str(tmp_path / "procs.py")]
    argv += ["--state", str(tmp_path / "state.json"), "--store", db]

    assert main(argv) == 3
    out = capsys.readouterr().out
    assert "norva answer " in out and "secret" not in out  # a URL is shown without its password
    with norva.store.open(db) as store:
        waits = sorted(store.waiting(), key=lambda w: w.name)
        assert [(w.chain, w.run, w.name, w.prompt, w.place) for w in waits] == [
            ("main", 1, "go", "Go on?", "2.0.1"),
            ("main", 1, "size", None, "2.1.1"),
        ]
        store.answer("main", "go", {"yes": True})
        assert [w.name for w in store.waiting("main")] == ["size"]
        store.answer("main", "size", 3)
        assert store.waiting() == []
    capsys.readouterr()

    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "resuming run 1" in out and '"decision": {\n      "yes": true\n    }' in out
    with norva.store.open(db) as store:
        assert store.last_tagged("main", "run ").tag == "run 1 complete"  # type: ignore[union-attr]
