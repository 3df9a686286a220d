"""What the pages of ``norva inspect`` cost on a long chain and a large state.

    python bench/inspect_pages.py [--versions 100000] [--keys 1000000] [--store PATH]

Builds (or reuses, with --store) an SQLite store holding a chain of --versions versions and a
state of --keys keys, then times each page through Starlette's test client: the median of a few
requests after a first one (which rebuilds the states the page reads; it is shown too). Each page
is set beside its anchor measured in the same run, the store call that fetches what the page
shows (a history page beside ``store.history(limit=50)``, a node of the tree beside reading the
value it opens), so the ratio says what rendering and serving add.
"""

from __future__ import annotations

import argparse
import json
import os
import tempfile
import time
from collections.abc import Callable
from typing import Any

import norva.store
from common import first_and_median
from norva_core import State


def build(path: str, versions: int, keys: int) -> None:
    with norva.store.open(path, sync="off") as store:
        engine = store.engine("long")
        for i in range(versions):
            with engine.transaction() as tx:
                tx.update(data={"n": i, "k": {"x": i % 7}})
        engine.close()
        engine = store.engine("big")
        engine.commit_state(State(data={"domain": {f"k{i:07d}": i for i in range(keys)}}, version=1))
        with engine.transaction() as tx:
            tx.update(data={"domain": {"k0000007": -7}})
        engine.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--versions", type=int, default=100_000)
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--store", help="a store to reuse (made there first when missing)")
    args = parser.parse_args()
    from starlette.testclient import TestClient

    from norva.inspect.app import create_app

    with tempfile.TemporaryDirectory() as tmp:
        path = args.store or os.path.join(tmp, "pages.db")
        if not os.path.exists(path):
            t = time.perf_counter()
            build(path, args.versions, args.keys)
            took = time.perf_counter() - t
            print(f"built {path}: {args.versions} versions, a {args.keys}-key state, in {took:.1f} s")
        with norva.store.open(path, watch=False) as store:
            client = TestClient(create_app(store))
            head = store.head("long")
            assert head is not None
            middle = head // 2
            node = json.dumps(["data", "domain"])
            big = store.state_at("big", 2)

            def get(url: str) -> Callable[[], Any]:
                def call() -> None:
                    r = client.get(url)
                    assert r.status_code == 200, r.text

                return call

            rows: list[tuple[str, Callable[[], Any], str, Callable[[], Any]]] = [
                ("chains", get("/"), "store.chains()", store.chains),
                ("history, newest page", get("/c/long"), "store.history(limit=50)", lambda: store.history("long", 50)),
                (
                    "history, a middle page",
                    get(f"/c/long?before={middle}"),
                    "store.history(limit=50, before=N)",
                    lambda: store.history("long", 50, before=middle),
                ),
                (
                    "a version of the long chain",
                    get(f"/c/long/v/{middle}"),
                    "store.state_at(N)",
                    lambda: store.state_at("long", middle),
                ),
                ("the large state's version", get("/c/big/v/2"), "len(state.data)", lambda: len(big.data)),
                (
                    "a node of 1M entries, first 200",
                    get(f"/c/big/v/2/node?p={node}"),
                    "200 items of it",
                    lambda: [kv for _, kv in zip(range(200), big.data["domain"].items(), strict=False)],
                ),
            ]
            print(f"{'page':34s} {'first':>9s} {'median':>9s}   {'anchor':34s} {'median':>9s} {'ratio':>8s}")
            for name, page, anchor_name, anchor in rows:
                first, median = first_and_median(page)
                _, anchor_median = first_and_median(anchor)
                ratio = median / anchor_median if anchor_median else float("inf")
                print(
                    f"{name:34s} {first * 1e3:7.1f}ms {median * 1e3:7.1f}ms   {anchor_name:34s} "
                    f"{anchor_median * 1e3:7.2f}ms {ratio:8.1f}"
                )


if __name__ == "__main__":
    main()
