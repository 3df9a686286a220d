"""The foundation of several writers on one chain: an append names the head it was built on, and
the backend refuses it (HeadMovedError) when the head has moved, in one database transaction.
Two OS processes append to one chain through the backend, each retrying on a moved head; the
chain they leave is the model's: every version once, no gap, every acknowledged append there."""

import subprocess
import sys

import norva.store
from norva.store import HeadMovedError
from norva.store.backend import VersionRow

APPENDER = """
import sys, time, norva.store
from norva.store import HeadMovedError
from norva.store.backend import VersionRow
store = norva.store.open(sys.argv[1])
backend = store._backend
chain = backend.chain("shared")
me, wanted, moved = sys.argv[2], int(sys.argv[3]), 0
done = 0
print("ready", flush=True)
sys.stdin.readline()  # both start together
while done < wanted:
    head = backend.head(chain.id)
    version = (head or 0) + 1
    try:
        backend.append(chain.id, head, VersionRow(version, time.time(), me, me.encode()), None)
    except HeadMovedError:
        moved += 1
        continue
    done += 1
    print(version, flush=True)
print("moved", moved, flush=True)
"""


def test_two_processes_append_on_the_head_they_saw_only(db: str) -> None:
    with norva.store.open(db) as store:
        backend = store._backend
        chain = backend.create_chain("shared", None)
        backend.append(chain.id, None, VersionRow(0, 0.0, None, b"seed"), None)
        try:
            backend.append(chain.id, None, VersionRow(1, 0.0, None, b"stale"), None)
            raise AssertionError("an append on a moved head was taken")
        except HeadMovedError:
            pass
    per_process = 150
    children = [
        subprocess.Popen(
            [sys.executable, "-c", APPENDER, db, name, str(per_process)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for name in ("a", "b")
    ]
    for child in children:
        assert child.stdout is not None and child.stdout.readline() == "ready\n"
    for child in children:
        assert child.stdin is not None
        child.stdin.write("go\n")
        child.stdin.close()
    acknowledged: dict[str, list[int]] = {}
    for name, child in zip(("a", "b"), children, strict=True):
        assert child.stdout is not None
        out = child.stdout.read()
        child.wait(timeout=120)
        assert child.returncode == 0
        lines = out.split("\n")[:-1]
        assert lines[-1].startswith("moved ")
        acknowledged[name] = [int(v) for v in lines[:-1]]
    with norva.store.open(db) as store:
        rows = list(reversed(store._backend.rows(store._backend.chain("shared").id, None, None)))  # type: ignore[union-attr]
    # The model: versions 0..2n, each written once, by the process that was told it was taken.
    assert [r.version for r in rows] == list(range(2 * per_process + 1))
    owner = {r.version: r.process for r in rows[1:]}
    for name, versions in acknowledged.items():
        assert len(versions) == per_process
        assert all(owner[v] == name for v in versions)
    assert all(r.delta == (r.process or "").encode() for r in rows[1:])
