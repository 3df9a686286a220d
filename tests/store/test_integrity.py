"""A store that notices damage and never returns it as data: every record checked against its
checksum and its place in its chain, store.verify() and `norva verify` listing what is damaged,
files replaced under an open store, read-only stores, chains listed by any prefix."""

import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import norva.store
from norva.cli import main as norva_main
from norva.store import CorruptStoreError, StoreError
from norva_core import OutboxMsg, State


def build(db: str, chains: tuple[str, ...] = ("main", "orders")) -> None:
    with norva.store.open(db) as store:
        for name in chains:
            engine = store.engine(name, snapshot_every=3)
            for i in range(8):
                with engine.transaction() as tx:
                    tx.update(data={"domain": {"n": i, f"k{i % 3}": [i, "x" * i]}})
                    if i % 2:
                        tx.outbox.add(OutboxMsg("tick", {"i": i}))


def read_everything(db: str) -> Any:
    with norva.store.open(db) as store:
        out = {}
        for name in store.chains():
            head, oldest = store.head(name), store.oldest(name)
            assert head is not None and oldest is not None
            engine = store.engine(name, create=False)
            out[name] = (
                [(r.version, r.changed, r.removed, r.signals) for r in store.history(name)],
                [dict(store.state_at(name, v).data) for v in range(oldest, head + 1)],
                [(m.topic, m.payload) for m in engine.stored_messages()],
            )
        return out


# Damage written with SQL, past the store: (statement, what the error names, the record verify lists).
DAMAGE = [
    ("UPDATE versions SET delta = CAST(replace(CAST(delta AS TEXT), 'x', 'y') AS BLOB) WHERE version = 5",
     "version 5 of the chain 'main'", ("main", 5, "version")),
    ("UPDATE snapshots SET state = CAST(replace(CAST(state AS TEXT), '2', '3') AS BLOB) WHERE version = 6",
     "the snapshot of version 6 of the chain 'main'", ("main", 6, "snapshot")),
    ("UPDATE outbox SET payload = CAST('{\"i\":9}' AS BLOB) WHERE version = 4",
     "message", ("main", 4, "message")),
    ("UPDATE outbox SET dead = 1 WHERE version = 4", "message", ("main", 4, "message")),
    ("UPDATE versions SET time = time + 1 WHERE version = 2", "version 2 of the chain 'main'", ("main", 2, "version")),
    ("DELETE FROM versions WHERE version = 4", "lacks", ("main", 5, "version")),
    ("UPDATE chains SET head = 3", "as its head", ("main", None, "head")),
    ("UPDATE meta SET value = 'jsox'", "setting 'codec'", (None, None, "meta")),
]  # fmt: skip


@pytest.mark.parametrize(("statement", "named", "listed"), DAMAGE)
def test_damage_is_refused_by_name_and_listed_by_verify(
    sqlite_db: str, statement: str, named: str, listed: tuple[Any, ...], capsys: pytest.CaptureFixture[str]
) -> None:
    build(sqlite_db, chains=("main",))
    with sqlite3.connect(sqlite_db) as db:
        db.execute(statement)
    with pytest.raises(CorruptStoreError, match=named):
        read_everything(sqlite_db)
    if listed[2] == "meta":
        assert norva_main(["verify", sqlite_db]) == 1  # the store does not even open
        assert "setting 'codec'" in capsys.readouterr().err
        return
    with norva.store.open(sqlite_db) as store:
        found = store.verify()
    assert (found[0].chain, found[0].version, found[0].record) == listed, found
    assert norva_main(["verify", sqlite_db, "--json"]) == 1
    report = json.loads(capsys.readouterr().out)
    assert report["damaged"][0]["record"] == listed[2]


def test_a_sound_store_verifies_clean_on_both_backends(db: str, capsys: pytest.CaptureFixture[str]) -> None:
    build(db)
    with norva.store.open(db) as store:
        assert store.verify() == [] and store.verify("orders") == []
        with pytest.raises(KeyError):
            store.verify("nothing")
    assert norva_main(["verify", db]) == 0
    assert "no damage" in capsys.readouterr().out


def test_random_damage_is_never_read_as_data(sqlite_db: str, tmp_path: Path) -> None:
    # bench/store_damage.py runs thousands of these; here a few hundred of each kind.
    build(sqlite_db)
    original = Path(sqlite_db).read_bytes()
    want = read_everything(sqlite_db)
    rng = random.Random(5)
    refused = 0
    for trial in range(300):
        data = bytearray(original)
        if trial % 2:
            for _ in range(rng.randint(1, 4)):
                bit = rng.randrange(len(data) * 8)
                data[bit // 8] ^= 1 << (bit % 8)
        else:
            n = rng.randint(1, 64)
            at = rng.randrange(len(data) - n)
            data[at : at + n] = rng.randbytes(n)
        path = tmp_path / f"t{trial}.db"
        path.write_bytes(bytes(data))
        try:
            got = read_everything(str(path))
        except StoreError:
            refused += 1
            try:
                with norva.store.open(path) as store:
                    assert store.verify(), f"trial {trial}: a read was refused, and verify found nothing"
            except StoreError:
                pass  # it does not open: `norva verify` says so, with exit status 1
        else:
            assert got == want, f"trial {trial} read other data"
    assert refused > 50  # the damage did reach what is read


def test_a_store_file_replaced_or_deleted_under_it_takes_no_commit(sqlite_db: str, tmp_path: Path) -> None:
    other = str(tmp_path / "other.db")
    build(other, chains=("main",))
    for how in ["deleted", "replaced", "moved"]:
        path = str(tmp_path / f"{how}.db")
        with norva.store.open(path) as store:
            engine = store.engine()
            engine.commit_state(State(data={"domain": {"n": 1}}, version=1))
            if how == "deleted":
                os.remove(path)
            elif how == "replaced":
                shutil.copy(other, path + ".new")
                os.replace(path + ".new", path)
            else:
                os.rename(path, path + ".away")
            with pytest.raises(StoreError, match="deleted or moved" if how != "replaced" else "replaced by another"):
                with engine.transaction() as tx:
                    tx.update(data={"domain": {"n": 2}})
            assert engine.state.version == 1  # nothing acknowledged, nothing installed
            with pytest.raises(StoreError, match="while it was open"):
                store.head()


def test_a_read_only_store_reads_and_refuses_every_write(db: str, capsys: pytest.CaptureFixture[str]) -> None:
    build(db, chains=("main",))
    with norva.store.open(db, readonly=True) as store:
        assert store.readonly and store.head() == 8 and store.state_at("main", 3).data["domain"]["n"] == 2
        assert [r.version for r in store.history(limit=2)] == [8, 7] and store.verify() == []
        engine = store.engine()  # its state is read; its commits are refused
        assert engine.state.version == 8
        with pytest.raises(StoreError, match="read-only"), engine.transaction() as tx:
            tx.update(data={"domain": {"n": 99}})
        with pytest.raises(StoreError, match="read-only"):
            store.engine("new")
        with pytest.raises(StoreError, match="read-only"):
            store.prune("main", keep_last=1)
    with norva.store.open(db) as store:
        assert store.head() == 8 and not store.readonly


def test_a_file_on_a_read_only_mount_opens_for_reading(sqlite_db: str, tmp_path: Path) -> None:
    if os.geteuid() == 0:
        pytest.skip("root writes files whatever their permissions")
    build(sqlite_db, chains=("main",))
    os.chmod(sqlite_db, 0o444)
    os.chmod(tmp_path, 0o555)
    try:
        with norva.store.open(sqlite_db) as store:
            assert store.readonly and store.head() == 8
        assert norva_main(["history", sqlite_db, "--limit", "1"]) == 0
    finally:
        os.chmod(tmp_path, 0o755)


NAMES = ["a", "a\U0010ffff", "a\U0010ffffz", "ab", "a\ud7ffb", "a\ue000", "b", "\U0010ffff", "é", "éa"]


def test_chains_by_prefix_for_any_unicode_name(db: str) -> None:
    with norva.store.open(db) as store:
        for name in NAMES:
            store.engine(name)
        for prefix in ["a", "a\U0010ffff", "\U0010ffff", "é", "a\ud7ff", "ab", "z"]:
            assert store.chains(prefix) == [n for n in NAMES if n.startswith(prefix)], prefix
        for bad in ["a\x00b", "a\ud800"]:
            with pytest.raises(ValueError, match="NUL|lone surrogate"):
                store.engine(bad)


def test_norva_verify_names_each_damaged_record(sqlite_db: str, capsys: pytest.CaptureFixture[str]) -> None:
    build(sqlite_db)
    with sqlite3.connect(sqlite_db) as db:
        db.execute("UPDATE versions SET tag = 'x' WHERE chain = 2 AND version IN (2, 7)")
    assert norva_main(["verify", sqlite_db, "--chain", "main"]) == 0
    capsys.readouterr()
    assert norva_main(["verify", sqlite_db]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == [
        "version (chain 'orders', version 2): does not match its checksum",
        "version (chain 'orders', version 7): does not match its checksum",
    ]
    assert out[-1].startswith("2 damaged records")
    done = subprocess.run(
        [sys.executable, "-m", "norva", "verify", sqlite_db, "--chain", "orders", "--json"],
        capture_output=True,
        text=True,
        env={**os.environ, "NORVA_QUIET": "1"},
    )
    assert done.returncode == 1
    assert [(d["chain"], d["version"]) for d in json.loads(done.stdout)["damaged"]] == [("orders", 2), ("orders", 7)]


def test_the_native_version_checksum_is_the_record_checksum_of_its_fields() -> None:
    # Stores written before keep verifying: the same digest for fields of every type a damaged row
    # may read back as, texts that are not ASCII, and deltas longer than a hash block.
    from norva.store.backend import record_sum
    from norva.store.sql import version_sum

    rng = random.Random(7)
    values: list[Any] = [None, 0, -1, 2**63 - 1, 2**80, 1.5, float("nan"), float("-inf"), -0.0, 1765432123.123456,
                         "a'b\"c", "\udc80x", "é\n", True, b"x", 3.0, ("t",)]  # fmt: skip
    for _ in range(3000):
        fields = [rng.choice(values) for _ in range(6)]
        delta = rng.randbytes(rng.choice([0, 1, 127, 128, 129, 300]))
        chain, version, prev, time, process, tag = fields
        assert version_sum(chain, version, prev, time, process, tag, delta) == record_sum(("v", *fields), delta), fields
    assert version_sum(1, 2, 1, 0.5, None, None, memoryview(b"delta")) == record_sum(
        ("v", 1, 2, 1, 0.5, None, None), b"delta"
    )
    with pytest.raises(TypeError):
        version_sum(1, 2, 1, 0.5, None, None, "not bytes")  # type: ignore[arg-type]
