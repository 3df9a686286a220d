"""Structure-aware fuzzers for the Python API, driven by hypothesis for a bounded time.

    python tests/fuzz/api_fuzz.py [--seconds N] [--seed S] [--targets yaml,paths,proxy,state]

Each target runs in a child interpreter, so an input that kills the process (a signal, a
sanitizer report, a fatal error of the interpreter) is caught: the parent prints the child's
exit status and the operations of the example that was running, which the child writes to a
log file before performing each one. In the child, hypothesis draws sequences of operations
on the API; an operation may fail with an error the API documents for bad input (see
EXPECTED), anything else (SystemError, RuntimeError, an AssertionError of an invariant...) is
a finding, which hypothesis shrinks and prints. Exit status: 0 when nothing was found, 1
otherwise.
"""

from __future__ import annotations

import argparse
import asyncio
import faulthandler
import os
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from typing import TypeVar

TARGETS = ("yaml", "paths", "proxy", "state")

T = TypeVar("T")


# ---- the child -----------------------------------------------------------------------------


class Log:
    """The operations of the running example, written before each runs (survives a crash)."""

    def __init__(self, path: str | None) -> None:
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if path else None

    def start(self) -> None:
        if self.fd is not None:
            os.ftruncate(self.fd, 0)
            os.lseek(self.fd, 0, os.SEEK_SET)

    def note(self, text: str) -> None:
        if self.fd is not None:
            os.write(self.fd, (text + "\n").encode("utf-8", "backslashreplace"))


def child(target: str, seconds: float, seed: int, log_path: str | None) -> int:
    faulthandler.enable()
    from hypothesis import HealthCheck, Phase, given, settings
    from hypothesis import seed as with_seed
    from hypothesis import strategies as st

    import norva_core
    from norva.guards import _current_tx
    from norva_core import (
        ConfigLoader,
        FrozenDict,
        NorvaEngine,
        ProcessContext,
        State,
        SupervisorProxy,
        Transaction,
        WorkflowEngine,
    )

    # What bad input may legitimately raise. ContextError covers the transaction's conflict
    # and time-out errors; SchemaViolationError the configuration checks. RecursionError is
    # Python's own answer to a value nested too deep.
    expected = (
        ValueError,
        TypeError,
        KeyError,
        AttributeError,
        IndexError,
        PermissionError,
        NotImplementedError,
        OverflowError,
        RecursionError,
        TimeoutError,
        norva_core.ContextError,
        norva_core.SchemaViolationError,
    )
    log = Log(log_path)

    def attempt(label: str, fn: Callable[..., T], *args: object, **kwargs: object) -> T | None:
        log.note(f"{label}{args!r}{kwargs!r}" if kwargs else f"{label}{args!r}")
        try:
            return fn(*args, **kwargs)
        except expected as exc:
            log.note(f"  -> {type(exc).__name__}")
            return None

    # ---- values and keys ----
    odd_text = st.sampled_from(
        [
            "",
            ".",
            "..",
            "a.b",
            "[0]",
            "a[1]",
            "[",
            "]",
            "['x']",
            "[+2]",
            "[-1]",
            "0",
            "é",
            "\x00",
            " ",
            "__dict__",
            "__class__",
            "_private",
            "domain",
            "global",
            "items",
            "keys",
            "18446744073709551616",
            "a..b",
            "a[]",
        ]
    )
    names = st.one_of(odd_text, st.text(max_size=6), st.sampled_from(["a", "b", "c", "n", "tags"]))
    keys = st.one_of(names, st.integers(-3, 5), st.none(), st.tuples(st.integers(0, 2)), st.booleans(), st.floats())
    scalars = st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        st.integers(-(2**70), 2**70),
        st.floats(allow_nan=True),
        st.text(max_size=8),
        st.binary(max_size=8),
    )
    values = st.recursive(
        scalars,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4),
            st.dictionaries(names, inner, max_size=4),
            st.tuples(inner, inner),
        ),
        max_leaves=12,
    )
    data_dicts = st.dictionaries(names, values, max_size=5)
    path_pieces = st.sampled_from(
        [
            "a",
            "b",
            "domain",
            "items",
            ".",
            "..",
            "[",
            "]",
            "[0]",
            "[1]",
            "[7]",
            "[+1]",
            "['x.y']",
            '["q"]',
            "[-1]",
            "[18446744073709551616]",
            "é",
            " ",
            "0",
        ]
    )
    paths = st.one_of(st.lists(path_pieces, max_size=8).map("".join), st.text(max_size=10))

    def engine_with(data: dict[str, object]) -> NorvaEngine:
        e = NorvaEngine()
        e.commit_state(State(data={"domain": data}, version=0))
        return e

    # ---- targets ----
    yaml_pieces = st.sampled_from(
        [
            "?",
            "? ",
            ":",
            ": ",
            ":\t",
            "\t",
            "-",
            "- ",
            "|",
            ">",
            "|-",
            "\x00",
            "&a ",
            "*a",
            "!t ",
            "!!int ",
            "[",
            "]",
            "{",
            "}",
            ", ",
            "\n",
            "\r\n",
            "  ",
            "#c",
            "'",
            '"',
            "---",
            "...",
            "%YAML 1.2\n",
            "~",
            "\\",
            "steps:",
            "flux:",
            "if",
            "while",
            "run",
            "condition:",
            "then:",
            "else:",
            "do:",
            "context:",
            "domain:",
            "type: int",
            "required: true",
            "process:",
            "x > 1",
            "n < 3",
            "a",
            "b",
            "1",
            "0x10",
            "\u00e9",
            "\ufeff",
        ]
    )
    yaml_texts = st.one_of(st.lists(yaml_pieces, max_size=30).map("".join), st.text(max_size=60))

    def fuzz_yaml(data: st.DataObject) -> None:
        log.start()
        text = data.draw(yaml_texts)
        attempt("ConfigLoader.load_from_string", ConfigLoader.load_from_string, text)
        norva_core.clear_physics_overrides()
        wf = attempt("WorkflowEngine", WorkflowEngine, text, 200)
        if wf is not None:
            attempt("WorkflowEngine.simulate", wf.simulate, {"n": 0, "x": 2})

    def fuzz_paths(data: st.DataObject) -> None:
        log.start()
        start = data.draw(data_dicts)
        log.note(f"engine domain {start!r}")
        e = engine_with(start)
        tx = e.transaction()
        steps = data.draw(st.integers(1, 8))
        try:
            with tx:
                token = _current_tx.set(tx)
                try:
                    ctx = ProcessContext(e.state, {}, tx)
                    for _ in range(steps):
                        op = data.draw(
                            st.sampled_from(
                                ["delta", "remove", "update", "proxy-item", "proxy-attr", "pending", "inline"]
                            )
                        )
                        if op == "delta":
                            path = data.draw(paths)
                            attempt("tx.log_delta", tx.log_delta, path, data.draw(values), data.draw(values))
                        elif op == "remove":
                            attempt("tx.remove", tx.remove, data.draw(paths))
                        elif op == "update":
                            attempt("tx.update", tx.update, data=data.draw(st.one_of(data_dicts, values)))
                        elif op == "proxy-item":
                            dom = ctx.domain
                            assert dom is not None
                            attempt("domain.__setitem__", dom.__setitem__, data.draw(keys), data.draw(values))
                        elif op == "proxy-attr":
                            dom = ctx.domain
                            attempt("setattr(domain)", setattr, dom, data.draw(names), data.draw(values))
                        elif op == "pending":
                            attempt("tx.build_pending_from_deltas", tx.build_pending_from_deltas)
                        else:
                            attempt("tx.infer_shadow_deltas", tx.infer_shadow_deltas)
                finally:
                    _current_tx.reset(token)
                log.note("commit")
        except expected as exc:
            log.note(f"  -> {type(exc).__name__}")
        snapshot = e.state
        attempt("state.data.to_dict", snapshot.data.to_dict)
        assert snapshot == snapshot

    proxy_ops = st.sampled_from(
        [
            "get",
            "getattr",
            "set",
            "setattr",
            "del",
            "delattr",
            "pop",
            "popitem",
            "clear",
            "setdefault",
            "update",
            "append",
            "extend",
            "insert",
            "remove",
            "sort",
            "reverse",
            "len",
            "iter",
            "contains",
            "eq",
            "to_dict",
            "items",
            "slice",
            "descend",
            "up",
        ]
    )

    def key_of(data: st.DataObject, p: SupervisorProxy) -> object:
        """Mostly a key (or index) the proxied container has, else any key."""
        try:
            target = p.supervisor_target
            present = list(range(-1, len(target) + 1)) if isinstance(target, list) else list(target)
        except expected:
            present = []
        if present and data.draw(st.integers(0, 3)):  # type: ignore[arg-type]  # mypy infers the draw in the context of the left operand
            return data.draw(st.sampled_from(present))
        return data.draw(keys)

    def walk(data: st.DataObject, root: SupervisorProxy, steps: int) -> None:
        """Random reads, writes and deletes from a proxy, moving into and out of children."""
        stack = [root]
        for _ in range(steps):
            p = stack[-1]
            op = data.draw(proxy_ops)
            if op in ("get", "descend"):
                child_value = attempt("p[k]", p.__getitem__, key_of(data, p))
                if op == "descend" and isinstance(child_value, SupervisorProxy):
                    stack.append(child_value)
            elif op == "getattr":
                child_value = attempt("getattr(p)", getattr, p, data.draw(names))
                if isinstance(child_value, SupervisorProxy):
                    stack.append(child_value)
            elif op == "set":
                attempt("p[k] = v", p.__setitem__, key_of(data, p), data.draw(values))
            elif op == "setattr":
                attempt("setattr(p)", setattr, p, data.draw(names), data.draw(values))
            elif op == "del":
                attempt("del p[k]", p.__delitem__, key_of(data, p))
            elif op == "delattr":
                attempt("delattr(p)", delattr, p, data.draw(names))
            elif op == "pop":
                attempt("p.pop", p.pop, key_of(data, p), None)
            elif op == "popitem":
                attempt("p.popitem", p.popitem)
            elif op == "clear":
                attempt("p.clear", p.clear)
            elif op == "setdefault":
                attempt("p.setdefault", p.setdefault, data.draw(keys), data.draw(values))
            elif op == "update":
                attempt("p.update", p.update, data.draw(st.one_of(data_dicts, values)))
            elif op == "append":
                attempt("p.append", p.append, data.draw(values))
            elif op == "extend":
                attempt("p.extend", p.extend, data.draw(st.lists(values, max_size=3)))
            elif op == "insert":
                attempt("p.insert", p.insert, data.draw(st.integers(-3, 5)), data.draw(values))
            elif op == "remove":
                attempt("p.remove", p.remove, data.draw(values))
            elif op == "sort":
                attempt("p.sort", p.sort)
            elif op == "reverse":
                attempt("p.reverse", p.reverse)
            elif op == "len":
                attempt("len(p)", len, p)
            elif op == "iter":
                attempt("list(p)", list, p)
            elif op == "contains":
                attempt("k in p", p.__contains__, data.draw(keys))
            elif op == "eq":
                attempt("p == v", p.__eq__, data.draw(values))
            elif op == "to_dict":
                attempt("p.to_dict", p.to_dict)
            elif op == "items":
                attempt("p.items", p.items)
            elif op == "slice":
                s = attempt(
                    "p[a:b]", p.__getitem__, slice(data.draw(st.integers(-3, 3)), data.draw(st.integers(-3, 5)))
                )
                if isinstance(s, SupervisorProxy):
                    stack.append(s)
            elif op == "up" and len(stack) > 1:
                stack.pop()

    def fuzz_proxy(data: st.DataObject) -> None:
        log.start()
        start = data.draw(data_dicts)
        mode = data.draw(st.sampled_from(["transaction", "run_process", "bare"]))
        log.note(f"{mode}: domain {start!r}")
        steps = data.draw(st.integers(1, 12))
        if mode == "bare":
            caps = data.draw(st.integers(0, 15))
            read_only = data.draw(st.booleans())
            tx = Transaction()
            p = SupervisorProxy(start, "domain", read_only, tx, data.draw(st.booleans()), caps)
            log.note(f"SupervisorProxy(read_only={read_only}, caps={caps})")
            token = _current_tx.set(tx)
            try:
                walk(data, p, steps)
            finally:
                _current_tx.reset(token)
            attempt("tx.build_pending_from_deltas", tx.build_pending_from_deltas)
            return
        e = engine_with(start)
        if data.draw(st.booleans()):
            # Merged over itself the domain reads the same, and every dict on it is now shared
            # between versions: the run below then works on private copies of shared dicts.
            log.note("persist")
            with e.transaction() as tx:
                tx.update(data={"domain": start})
            assert e.state.data["domain"] == start
        if mode == "transaction":
            try:
                with e.transaction() as tx:
                    token = _current_tx.set(tx)
                    try:
                        walk(data, ProcessContext(e.state, {}, tx).domain, steps)
                    finally:
                        _current_tx.reset(token)
                    log.note("commit")
            except expected as exc:
                log.note(f"  -> {type(exc).__name__}")
        else:
            import norva

            async def process(
                ctx: ProcessContext,
            ) -> None:  # a coroutine runs on the loop's thread, where hypothesis draws
                walk(data, ctx.domain, steps)

            try:
                asyncio.run(norva.run_process(e, "fuzz", process, retries=0))
            except expected as exc:
                log.note(f"  -> {type(exc).__name__}")
        attempt("state.data.to_dict", e.state.data.to_dict)

    def fuzz_state(data: st.DataObject) -> None:
        log.start()
        kwargs: dict[str, object] = {}
        for name, strategy in (
            ("data", st.one_of(data_dicts, values)),
            ("heavy", st.one_of(data_dicts, values)),
            ("signal", st.one_of(data_dicts, values)),
            ("version", st.integers(-1, 2**64)),
            ("meta_capacity", st.integers(-1, 5)),
        ):
            if data.draw(st.booleans()):
                kwargs[name] = data.draw(strategy)
        s = attempt("State", State, **kwargs)
        if s is None:
            return
        states = [s]
        for _ in range(data.draw(st.integers(0, 6))):
            cur = states[data.draw(st.integers(0, len(states) - 1))]
            op = data.draw(
                st.sampled_from(
                    ["update", "data", "heavy", "signals", "eq", "view", "domain", "meta", "getattr", "frozen"]
                )
            )
            if op == "update":
                nxt = attempt(
                    "s.update",
                    cur.update,
                    data.draw(st.one_of(st.none(), data_dicts, values)),
                    data.draw(st.one_of(st.none(), data_dicts, values)),
                    data.draw(st.one_of(st.none(), data_dicts)),
                )
                if nxt is not None:
                    states.append(nxt)
            elif op in ("data", "heavy", "signals"):
                fd = getattr(cur, op)
                attempt(f"s.{op}.to_dict", fd.to_dict)
                attempt(f"s.{op}[k]", fd.__getitem__, data.draw(keys))
                attempt(f"s.{op}.get", fd.get, data.draw(keys))
                attempt(f"s.{op}.items", fd.items)
                attempt(f"len(s.{op})", len, fd)
            elif op == "eq":
                other = states[data.draw(st.integers(0, len(states) - 1))]
                attempt("s == t", cur.__eq__, other)
                attempt("s.data == t.data", cur.data.__eq__, other.data)
                assert cur == cur
            elif op == "view":
                v = attempt("s.restrict_view", cur.restrict_view)
                if v is not None:
                    states.append(v)
            elif op == "domain":
                p = attempt("s.domain_proxy", cur.domain_proxy, data.draw(st.one_of(st.none(), st.booleans())))
                if isinstance(p, SupervisorProxy):
                    attempt("p.to_dict", p.to_dict)
            elif op == "meta":
                attempt("s.log_meta", cur.log_meta, data.draw(names), data.draw(names))
                attempt("s.meta", getattr, cur, "meta")
            elif op == "getattr":
                attempt("getattr(s)", getattr, cur, data.draw(names))
            else:
                d = data.draw(st.dictionaries(keys, values, max_size=4))
                f = attempt("FrozenDict", FrozenDict, d)
                if f is not None:
                    attempt("f == s.data", f.__eq__, cur.data)
                    attempt("deepcopy(f)", __import__("copy").deepcopy, f)

    body = {"yaml": fuzz_yaml, "paths": fuzz_paths, "proxy": fuzz_proxy, "state": fuzz_state}[target]
    stop = time.monotonic() + seconds
    rounds = examples = 0
    while True:
        rounds += 1
        run = settings(
            max_examples=100,
            deadline=None,
            database=None,
            derandomize=False,
            phases=[Phase.generate, Phase.shrink],
            suppress_health_check=list(HealthCheck),
        )(with_seed(seed * 100003 + rounds)(given(data=st.data())(body)))
        try:
            run()
        except Exception:
            print(
                f"[{target}] finding (hypothesis seed {seed * 100003 + rounds}); see the falsifying example above",
                file=sys.stderr,
            )
            raise
        examples += 100
        if time.monotonic() >= stop:
            break
    print(f"[{target}] {examples} examples in {seconds:.0f} s budget, nothing found")
    return 0


# ---- the parent ----------------------------------------------------------------------------


def describe(returncode: int) -> str:
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=20, help="time budget per target (default 20)")
    ap.add_argument("--seed", type=int, default=int(os.environ.get("FUZZ_SEED", "0")) or int(time.time()))
    ap.add_argument("--targets", default=",".join(TARGETS))
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--log", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return child(args.worker, args.seconds, args.seed, args.log)

    failed = []
    with tempfile.TemporaryDirectory(prefix="norva-fuzz-") as tmp:
        for target in args.targets.split(","):
            if target not in TARGETS:
                ap.error(f"unknown target {target!r} (known: {', '.join(TARGETS)})")
            log_path = os.path.join(tmp, f"{target}.log")
            print(f"==> fuzzing {target} for {args.seconds:.0f} s (seed {args.seed})", flush=True)
            started = time.monotonic()
            proc = subprocess.run(
                [
                    sys.executable,
                    os.path.abspath(__file__),
                    "--worker",
                    target,
                    "--seconds",
                    str(args.seconds),
                    "--seed",
                    str(args.seed),
                    "--log",
                    log_path,
                ],
                timeout=max(120.0, args.seconds * 4 + 300),
            )
            if proc.returncode == 0:
                continue
            failed.append(target)
            print(f"!!! {target}: {describe(proc.returncode)} after {time.monotonic() - started:.0f} s", flush=True)
            # After a crash, the example that was running; after a reported finding, the last
            # example hypothesis replayed, which is the shrunk one.
            if os.path.exists(log_path):
                with open(log_path, encoding="utf-8", errors="backslashreplace") as f:
                    print(f"!!! operations of the last example:\n{f.read()}", flush=True)
    if failed:
        print(f"fuzzing found problems in: {', '.join(failed)} (seed {args.seed})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
