"""The inspector's pages and actions through Starlette's test client: what they show, what they
refuse, and what they cost on large chains and states."""

from __future__ import annotations

import asyncio
import json
import os
import re
import subprocess
import sys
from typing import Any

import pytest

try:
    import starlette  # noqa: F401
except ImportError:  # pragma: no cover - the set-up installs it
    if os.environ.get("CI"):
        raise
    pytest.skip("the inspect extra is not installed: scripts/dev.sh installs it", allow_module_level=True)

from norva import store as norva_store
from norva.inspect.values import value_diff
from norva.store import Store
from norva_core import OutboxMsg, State
from tests.inspect.conftest import TOKEN, client


def commit(store: Store, chain: str, data: dict[str, Any], *, tag: str | None = None) -> int:
    engine = store.engine(chain)
    try:
        engine.tag = tag
        with engine.transaction() as tx:
            tx.update(data=data)
        return engine.state.version
    finally:
        engine.close()


def dead_letter(store: Store, chain: str) -> None:
    engine = store.engine(chain)
    with engine.transaction() as tx:
        tx.outbox.add(OutboxMsg("email", {"to": "ada"}))

    def fail(_: OutboxMsg) -> None:
        raise RuntimeError("down")

    engine.attach_worker(fail)
    for _ in range(3):
        with pytest.raises(RuntimeError):
            engine.process_outbox()
    engine.close()


def csrf(page: str) -> str:
    m = re.search(r'name="csrf" value="([0-9a-f]+)"', page)
    assert m is not None, "the page has no form"
    return m.group(1)


# ---- what the pages show -----------------------------------------------------------------------


def test_values_are_escaped_everywhere(store: Store) -> None:
    evil = "<script>alert(1)</script>"
    commit(store, evil, {"domain": {evil: evil, "list": [evil]}}, tag=evil)
    c = client(store)
    quoted = "%3Cscript%3Ealert(1)%3C%2Fscript%3E"
    pages = [
        c.get("/"),
        c.get(f"/c/{quoted}"),
        c.get(f"/c/{quoted}/v/1"),
        c.get(f"/c/{quoted}/v/1/node", params={"p": json.dumps(["data", "domain"])}),
        c.get(f"/c/{quoted}/v/1", params={"raw": json.dumps(["data"])}),
        c.get("/diff", params={"a": f"{evil}@1", "b": f"{evil}@1"}),
    ]
    for r in pages:
        assert r.status_code == 200, r.text
        assert "<script>alert" not in r.text
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in pages[3].text


def test_chain_names_with_slashes_and_forks_as_a_tree(db: str) -> None:
    with norva_store.open(db, watch=False) as store:
        chains_and_forks(store)


def chains_and_forks(store: Store) -> None:
    commit(store, "orders/A", {"n": 1})
    commit(store, "orders/A", {"n": 2})
    engine = store.engine("orders/A")
    engine.fork(1, "orders/A-what-if").close()
    engine.close()
    c = client(store)
    page = c.get("/").text
    # The fork is listed inside the item of the chain it came from.
    outer = page.index('data-chain-row="orders/A"')
    inner = page.index('data-chain-row="orders/A-what-if"')
    assert '<ul class="tree">' in page[outer:inner]
    assert "forked from" in page
    assert "2 versions (from 1)" in page and "1 version (from 1)" in page  # counted by the backend
    history = c.get("/c/orders%2FA")
    assert history.status_code == 200
    assert "fork: orders/A-what-if" in history.text
    assert c.get("/c/orders%2FA/v/2").status_code == 200
    assert c.get("/", params={"prefix": "nothing"}).text.count("data-chain-row") == 0


def test_history_is_paged_from_the_head(store: Store) -> None:
    engine = store.engine("main")
    for i in range(120):
        with engine.transaction() as tx:
            tx.update(data={"i": i})
    engine.close()
    c = client(store)
    first = c.get("/c/main").text
    versions = [int(v) for v in re.findall(r'<tr data-version="(\d+)"', first)]
    assert versions == list(range(120, 70, -1))
    older = re.search(r'id="older" href="([^"]+)"', first)
    assert older is not None
    second = c.get(older.group(1).replace("&amp;", "&")).text
    assert [int(v) for v in re.findall(r'<tr data-version="(\d+)"', second)] == list(range(70, 20, -1))
    rows = c.get("/c/main/rows", params={"since": 118}).text
    assert [int(v) for v in re.findall(r'<tr data-version="(\d+)"', rows)] == [120, 119]


def test_a_large_state_opens_level_by_level(store: Store) -> None:
    engine = store.engine("big")
    big = {f"k{i:06d}": {"n": i} for i in range(100_000)}
    engine.commit_state(State(data={"domain": big}, version=1))
    with engine.transaction() as tx:
        tx.update(data={"domain": {"k000007": {"n": -7}}})
    engine.close()
    c = client(store)
    page = c.get("/c/big/v/2")
    assert page.status_code == 200
    assert len(page.text) < 200_000  # one level shown, not 100,000 keys
    node = c.get("/c/big/v/2/node", params={"p": json.dumps(["data", "domain"])}).text
    assert node.count('class="node') == 200
    assert "show 200 more of 99800" in node
    assert re.search(
        r'class="node inside">\s*<button class="open" '
        r'data-path="\[&#34;data&#34;, &#34;domain&#34;, &#34;k000007&#34;\]',
        node,
    )
    later = c.get("/c/big/v/2/node", params={"p": json.dumps(["data", "domain"]), "offset": 99_900}).text
    assert later.count('class="node') == 100 and "k099999" in later and "more of" not in later
    raw = c.get("/c/big/v/2", params={"raw": json.dumps(["data", "domain", "k000007"])}).text
    assert "<mark>-7</mark>" in raw


@pytest.mark.parametrize(
    ("url", "status", "line"),
    [
        ("/c/nope", 404, "the store has no chain named &#39;nope&#39;"),
        ("/c/main/v/99", 404, "the chain &#39;main&#39; has no version 99"),
        ("/c/main/v/1/node?p=%5B%22data%22%2C%22x%22%5D", 404, "no value at x"),
        ("/c/main/v/1?raw=nonsense", 400, "is not a JSON list"),
        ("/diff?a=main&b=main@1", 400, "a names a version as CHAIN@VERSION"),
        ("/c/main/run/3", 404, "keeps no start of run 3"),
        ("/c/main?before=x", 400, "before must be a whole number"),
    ],
)
def test_errors_say_what_failed_in_one_line(store: Store, url: str, status: int, line: str) -> None:
    commit(store, "main", {"a": 1})
    r = client(store).get(url)
    assert r.status_code == status
    assert line in r.text
    found = re.search(r'<p class="error" id="error">(.*?)</p>', r.text, re.DOTALL) or re.match(r"(.*)", r.text)
    assert found is not None and "\n" not in found.group(1)


def test_diff_shows_lists_by_item_and_long_strings_by_their_difference(store: Store) -> None:
    text = "x" * 200
    commit(store, "main", {"items": [1, 2, 3, 4], "text": text + "old" + text, "same": 1})
    commit(store, "main", {"items": [1, 9, 3, 4, 5], "text": text + "new" + text})
    page = client(store).get("/diff", params={"a": "main@1", "b": "main@2"}).text
    assert sorted(re.findall(r'<tr class="change" data-path="([^"]+)"', page)) == ["items", "text"]
    assert "<del>old</del>" in page and "<ins>new</ins>" in page
    assert "x" * 100 not in page  # the common text is cut to its context
    d = value_diff([1, 2, 3, 4], [1, 9, 3, 4, 5])
    assert [(r.op, r.old_index, r.new_index, r.old, r.new) for r in d.rows if r.op != "equal"] == [
        ("replace", 1, 1, "2", "9"),
        ("insert", None, 4, "", "5"),
    ]


def test_diff_of_two_chains(store: Store) -> None:
    commit(store, "main", {"a": 1, "b": 1})
    engine = store.engine("main")
    engine.fork(1, "what-if").close()
    engine.close()
    commit(store, "what-if", {"b": 2})
    page = client(store).get("/diff", params={"a": "main@1", "b": "what-if@2"}).text
    assert re.findall(r'<tr class="change" data-path="([^"]+)"', page) == ["b"]


def test_a_run_without_its_workflow_says_so(store: Store) -> None:
    commit(store, "main", {"a": 1}, tag="run 1 start 0123456789abcdef")
    commit(store, "main", {"a": 2}, tag="run 1 step 1 bump")
    page = client(store).get("/c/main/run/1").text
    assert "does not keep the workflow of this run" in page
    assert "step 1 · bump" in page


# ---- writes ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("allow_writes", "token", "form", "headers", "line"),
    [
        (False, False, True, {}, "this inspector is read-only"),
        (True, False, True, {}, "a write needs the token printed when norva inspect started"),
        (True, True, False, {}, "lacks its anti-forgery field"),
        (True, True, True, {"origin": "http://evil.example"}, "posted from another site"),
    ],
)
def test_writes_are_refused_without_token_and_form(
    store: Store, allow_writes: bool, token: bool, form: bool, headers: dict[str, str], line: str
) -> None:
    commit(store, "main", {"a": 1})
    c = client(store, allow_writes=allow_writes, token=token)
    fields = {"chain": "main", "version": "1", "name": "copy"}
    if form:
        fields["csrf"] = csrf(client(store, allow_writes=True, token=True).get("/c/main").text)
    r = c.post("/act/fork", data=fields, headers=headers, follow_redirects=False)
    assert r.status_code == 403
    assert line in r.text
    assert store.chains() == ["main"]


def test_the_token_becomes_a_cookie_and_leaves_the_address(store: Store) -> None:
    commit(store, "main", {"a": 1})
    c = client(store, allow_writes=True)
    assert 'name="csrf"' not in c.get("/c/main").text  # no forms without the token
    r = c.get("/c/main", params={"token": TOKEN, "limit": 5}, follow_redirects=False)
    assert r.status_code == 303 and r.headers["location"] == "/c/main?limit=5"
    assert "httponly" in r.headers["set-cookie"].lower() and "samesite=strict" in r.headers["set-cookie"].lower()
    wrong = client(store, allow_writes=True).get("/c/main", params={"token": "guess"}, follow_redirects=False)
    assert "set-cookie" not in wrong.headers


def test_fork_revert_and_retry(store: Store) -> None:
    commit(store, "main", {"a": 1})
    commit(store, "main", {"a": 2})
    dead_letter(store, "mail")
    c = client(store, allow_writes=True, token=True)
    token = csrf(c.get("/c/main").text)

    r = c.post(
        "/act/fork", data={"csrf": token, "chain": "main", "version": "1", "name": "old"}, follow_redirects=False
    )
    assert (r.status_code, r.headers["location"]) == (303, "/c/old")
    assert store.state_at("old", 1).data == {"a": 1}
    again = c.post("/act/fork", data={"csrf": token, "chain": "main", "version": "1", "name": "old"})
    assert again.status_code == 409 and "fork failed: cannot fork: the store already has a chain named" in again.text

    r = c.post("/act/revert", data={"csrf": token, "chain": "main", "version": "1"}, follow_redirects=False)
    assert r.status_code == 303
    last = store.history("main", limit=1)[0]
    assert (last.version, last.tag, dict(store.state_at("main", 3).data)) == (3, "revert to 1", {"a": 1})
    assert "revert to 1" in c.get("/c/main").text
    missing = c.post("/act/revert", data={"csrf": token, "chain": "main", "version": "77"})
    assert missing.status_code == 400 and "revert failed:" in missing.text

    assert "mail server" not in c.get("/c/mail/outbox").text
    r = c.post("/act/retry", data={"csrf": token, "chain": "mail", "id": "all"}, follow_redirects=False)
    assert r.status_code == 303
    engine = store.engine("mail")
    assert engine.dead_messages() == [] and [m.topic for m in engine.stored_messages()] == ["email"]
    engine.close()
    nothing = c.post("/act/retry", data={"csrf": token, "chain": "mail", "id": "all"})
    assert nothing.status_code == 409 and "retry failed: nothing to retry" in nothing.text


# ---- live --------------------------------------------------------------------------------------


def test_the_broker_hears_commits_of_another_process(db: str) -> None:
    """A head moved by another process reaches a listener: LISTEN/NOTIFY on PostgreSQL, the
    file's change counter on SQLite."""
    from norva.inspect.live import Broker

    with norva_store.open(db, watch=False) as store:
        commit(store, "main", {"a": 0})

        async def listen() -> dict[str, Any]:
            broker = Broker(store, interval=0.05)
            broker.start()
            queue = broker.subscribe()
            try:
                code = (
                    "import norva.store\n"
                    f"with norva.store.open({db!r}) as s:\n"
                    "    e = s.engine('main')\n"
                    "    with e.transaction() as tx:\n"
                    "        tx.update(data={'a': 1})\n"
                )
                await asyncio.to_thread(subprocess.run, [sys.executable, "-c", code], check=True, timeout=60)
                item = await asyncio.wait_for(queue.get(), timeout=10)
                assert item is not None
                event: dict[str, Any] = json.loads(item)
                return event
            finally:
                await asyncio.to_thread(broker.stop)

        assert asyncio.run(listen()) == {"chain": "main", "head": 2}


# ---- run graphs --------------------------------------------------------------------------------

GRAPH_ONLY = """
nodes:
  start: check
  check:
    next:
      "if domain['ok']": ship
      else: refuse
  ship: {}
  refuse: {}
"""


def test_a_graph_workflow_is_drawn_with_its_visited_and_current_steps() -> None:
    pytest.importorskip("graphviz")
    from norva.inspect.graph import GraphError, run_graph_svg

    svg = run_graph_svg(GRAPH_ONLY, {"check", "ship"}, "ship")
    assert svg.startswith("<svg")

    def fill(step: str) -> str:
        m = re.search(rf'<g id="step&#45;{step}" class="node">.*?fill="([^"]+)"', svg, re.DOTALL)
        assert m is not None, step
        return m.group(1)

    assert (fill("check"), fill("ship"), fill("refuse")) == ("#cfe8ff", "#ffd866", "none")
    assert ">domain[&#39;ok&#39;]<" in svg  # the link's condition, escaped
    with pytest.raises(GraphError, match="cannot be read"):
        run_graph_svg("steps: [", set(), None)


def test_waiting_runs_are_listed_answered_and_chains_deleted(store: Store, tmp_path: Any) -> None:
    from norva.cli import main

    (tmp_path / "procs.py").write_text("def load(ctx):\n    ctx.domain.n = 1\n")
    (tmp_path / "state.json").write_text('{"domain": {}}')
    (tmp_path / "wf.yaml").write_text("steps:\n  - load\n  - flux: wait\n    name: approve\n    prompt: Ship it?\n")
    argv = ["run", str(tmp_path / "wf.yaml"), "--processes", str(tmp_path / "procs.py")]
    argv += ["--state", str(tmp_path / "state.json"), "--store"]
    assert main([*argv, str(tmp_path / "app.db"), "--quiet"]) == 3  # the run waits
    commit(store, "scratch", {"a": 1})

    reader = client(store)
    assert "approve" in reader.get("/waiting").text and "Ship it?" in reader.get("/c/main").text
    assert "/act/answer" not in reader.get("/c/main").text  # read-only: the command line is named instead

    c = client(store, allow_writes=True, token=True)
    token = csrf(c.get("/c/main").text)
    bad = c.post("/act/answer", data={"csrf": token, "chain": "main", "name": "approve", "value": "yes"})
    assert bad.status_code == 400 and "the answer is not JSON" in bad.text
    r = c.post(
        "/act/answer", data={"csrf": token, "chain": "main", "name": "approve", "value": "true"}, follow_redirects=False
    )
    assert r.status_code == 303 and store.waiting("main") == []
    assert "No run waits for an answer" in c.get("/waiting").text

    unconfirmed = c.post("/act/delete", data={"csrf": token, "chain": "scratch", "confirm": "nope"})
    assert unconfirmed.status_code == 400 and "type its name to confirm" in unconfirmed.text
    r = c.post("/act/delete", data={"csrf": token, "chain": "scratch", "confirm": "scratch"}, follow_redirects=False)
    assert r.status_code == 303 and "scratch" not in store.chains()


def test_merge_action_lists_conflicts_and_merges(store: Store) -> None:
    commit(store, "main", {"domain": {"n": 1, "k": 1}})
    store.engine("main").fork(1, "trial").close()
    commit(store, "trial", {"domain": {"n": 2}})
    commit(store, "main", {"domain": {"n": 3}})
    c = client(store, allow_writes=True, token=True)
    page = c.get("/c/trial").text
    token = csrf(page)
    assert 'id="merge-into"' in page and 'value="main"' in page
    assert 'id="merge-into"' not in c.get("/c/main").text  # made new: nothing to merge back into
    refused = c.post("/act/merge", data={"csrf": token, "chain": "trial", "into": "main"})
    assert refused.status_code == 409 and "merge failed: 1 path changed on both sides" in refused.text
    row = re.search(r'<td class="path">domain\.n</td>(.*?)</tr>', refused.text)
    assert row is not None and [v for v in re.findall(r"<code>(.*?)</code>", row.group(1))] == ["1", "2", "3"]
    assert store.head("main") == 2
    r = c.post(
        "/act/merge",
        data={"csrf": token, "chain": "trial", "into": "main", "strategy": "theirs"},
        follow_redirects=False,
    )
    assert (r.status_code, r.headers["location"]) == (303, "/c/main")
    assert dict(store.state_at("main", 3).data)["domain"] == {"n": 2, "k": 1}
    assert "merge of trial @ 2" in c.get("/c/main").text
