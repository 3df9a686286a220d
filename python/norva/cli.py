"""The ``norva`` command line.

    norva run WORKFLOW.yaml --processes FILE_OR_MODULE [--state STATE.json] [--max-ops N] [--debug] [--quiet]
              [--store STORE [--chain NAME] [--restart] [--follow]]
    norva answer STORE [--chain NAME] NAME VALUE
    norva check WORKFLOW.yaml [--processes FILE_OR_MODULE]
    norva simulate WORKFLOW.yaml [--ctx JSON] [--max-ops N]
    norva graph WORKFLOW.yaml
    norva history STORE [--chain NAME] [--limit N] [--json]
    norva show STORE VERSION [--chain NAME] [--path PATH] [--json]
    norva diff STORE A B [--chain NAME] [--json]
    norva chains STORE [--prefix TEXT] [--json]
    norva chains STORE --delete NAME [--delete NAME ...] [--vacuum] [--json]
    norva inspect STORE [--host 127.0.0.1] [--port 0] [--open] [--allow-writes]
    norva verify STORE [--chain NAME] [--json]
    norva --version

This module parses the arguments. Each subcommand is a function that adds its parser to the
subparsers and sets ``handler``, the function of :mod:`norva.runner` that runs it and returns the
exit status; :data:`COMMANDS` lists them in the order ``norva --help`` shows them. A command
reports a failure the user can fix by raising :class:`CommandError`: ``main`` prints it as one line
on standard error and exits with status 1. :mod:`norva.mermaid` draws the flowcharts of
``norva graph``.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import signal
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, TypeAlias

from norva import outline
from norva.inspect import add_inspect
from norva.mermaid import flowchart
from norva.runner import (
    CommandError,
    load_processes,
    load_workflow,
    run_answer,
    run_check,
    run_graph,
    run_run,
    run_simulate,
)
from norva.store_commands import STORE_COMMANDS
from norva.worker_command import add_worker

if TYPE_CHECKING:
    # What add_subparsers returns: the class is private to argparse.
    _Subparsers: TypeAlias = argparse._SubParsersAction[argparse.ArgumentParser]

__all__ = ["COMMANDS", "CommandError", "build_parser", "load_processes", "load_workflow", "main", "mermaid"]


def _max_ops(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 0 <= value <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"must be between 0 and 4294967295, got {value}")
    return value


def _add_workflow_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("workflow", metavar="WORKFLOW.yaml", help="the flux workflow file")


def add_run(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "run",
        help="run a workflow's processes, each committing in its own transaction",
        description="Run the `steps` of a workflow, or, when it has none, its `nodes` graph from "
        "`start`. The workflow is checked first, as `norva check` does; nothing runs if a check "
        "fails. Each process step (or node) runs under a transaction of its own and commits when it "
        "returns; conditions see `domain` and `global_ctx` (the `global` zone: `global` itself is a "
        "Python keyword) of the state committed so far. A process function with `inputs` or "
        "`outputs` attributes (lists of paths) runs behind a guard that holds it to them; "
        "`strict = True` makes the guard strict. At the end the final state is printed as JSON, "
        "with the workflow's state history, the messages the processes queued (delivered to --worker "
        "once their transactions committed, or left for a worker) and the dead letters when there are any.",
    )
    _add_workflow_argument(p)
    p.add_argument(
        "--processes",
        metavar="FILE_OR_MODULE",
        required=True,
        help="a Python file or an importable module whose callables are the processes, looked up by step name",
    )
    p.add_argument(
        "--state",
        metavar="STATE.json",
        help="the first state to commit: a JSON object of top-level keys (default: empty)",
    )
    p.add_argument(
        "--max-ops",
        metavar="N",
        type=_max_ops,
        default=10000,
        help="the operation budget of the walk (default: 10000)",
    )
    p.add_argument(
        "--store",
        metavar="STORE",
        help="keep every version in this store (an SQLite file, created on first use), each tagged with the "
        "step that committed it; run again after a crash, the run resumes after its last committed step",
    )
    p.add_argument(
        "--chain",
        metavar="NAME",
        help="the chain of --store the run commits to (default: main)",
    )
    p.add_argument(
        "--restart",
        action="store_true",
        help="with --store: start a new run on the chain's head, even if the last one is complete or unfinished",
    )
    p.add_argument(
        "--worker",
        metavar="MODULE:FUNCTION",
        help="deliver the messages the run commits to this function (a coroutine function is awaited), imported "
        "from the folder of --processes or sys.path; without it nothing is delivered: with --store the messages "
        "stay stored for `norva worker`, without a store they are listed as not delivered",
    )
    p.add_argument(
        "--follow",
        action="store_true",
        help="with --store: when the run stops to wait for an answer, wait for `norva answer` (or the wait's "
        "deadline) and go on, instead of exiting with status 3",
    )
    p.add_argument(
        "--debug",
        action="store_true",
        help="trace every step and condition on standard error, with the whole traceback of a failing process",
    )
    p.add_argument(
        "--quiet",
        action="store_true",
        help="leave out the core's diagnostic lines on standard error (the import banner and the "
        "`DEBUG: Outbox::add` lines); as norva.quiet() or NORVA_QUIET=1 do",
    )
    p.set_defaults(handler=run_run)


def add_answer(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "answer",
        help="give a stored run the answer it waits for",
        description="Record VALUE (JSON) as the answer NAME of the run waiting on the chain, as a version of "
        "its own; `norva run ... --store` then resumes the run (a run with --follow goes on by itself). "
        "Refused when the chain's last run does not wait for NAME.",
    )
    p.add_argument("store", metavar="STORE", help="the store the run is kept in")
    p.add_argument("--chain", metavar="NAME", help="the chain of the run (default: main)")
    p.add_argument("name", metavar="NAME", help="the name of the answer, as the wait gives it")
    p.add_argument("value", metavar="VALUE", help="the answer, as JSON: true, 3, '\"yes\"', '{\"amount\": 10}'")
    p.set_defaults(handler=run_answer)


def add_check(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "check",
        help="check a workflow as `norva run` does before it runs anything",
        description="Check a workflow without running it: the document has `steps` to run (or a "
        "`nodes` graph), no unknown top-level keys, every condition compiles, and, with "
        "--processes, every process it names exists. Prints one line per problem on standard "
        "error and exits with status 1, or prints what was checked and exits with status 0.",
    )
    _add_workflow_argument(p)
    p.add_argument(
        "--processes",
        metavar="FILE_OR_MODULE",
        help="a Python file or an importable module whose callables are the processes (default: not checked)",
    )
    p.set_defaults(handler=run_check)


def add_simulate(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "simulate",
        help="print the path a workflow would take, without running anything",
        description="Print the names the workflow would visit, without running any process: the "
        "`nodes` graph followed from its `start` (conditions evaluated over --ctx), or, without "
        "a graph, the `steps`: with --ctx, the path a run would take while the conditions read "
        "--ctx (loops included, bounded by --max-ops); without --ctx, every process step in order, "
        "leaving out `while` and `if` blocks (a note on standard error says so). Conditions see "
        "`global_ctx` for a `global` key of --ctx.",
    )
    _add_workflow_argument(p)
    p.add_argument(
        "--ctx", metavar="JSON", default=None, help="the names conditions see, as a JSON object (default: {})"
    )
    p.add_argument(
        "--max-ops",
        metavar="N",
        type=_max_ops,
        default=10000,
        help="the longest path followed before giving up on a cycle (default: 10000)",
    )
    p.set_defaults(handler=run_simulate)


def add_graph(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "graph",
        help="print a workflow as a Mermaid flowchart",
        description="Print the workflow as a Mermaid flowchart: the `nodes` graph when the document "
        "has one, otherwise the `steps` with their loops, branches and blocks.",
    )
    _add_workflow_argument(p)
    p.set_defaults(handler=run_graph)


def mermaid(outline_: tuple[Any, ...]) -> str:
    """The Mermaid flowchart of ``WorkflowEngine._outline()``."""
    return flowchart(outline.parse(outline_))


COMMANDS: list[Callable[[argparse._SubParsersAction[argparse.ArgumentParser]], None]] = [
    add_run,
    add_check,
    add_simulate,
    add_graph,
    add_answer,
    *STORE_COMMANDS,
    add_worker,
    add_inspect,
]


def _version() -> str:
    try:
        return importlib.metadata.version("norva_core")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="norva",
        description="Run, check, simulate and draw norva flux workflows.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    for add in COMMANDS:
        add(subparsers)
    return parser


# What a shell reports for a program ended by SIGPIPE (128 + its number), as `cat`, `grep` and
# every other writer to a pipe whose reader has gone end.
PIPE_CLOSED_STATUS = 128 + signal.SIGPIPE


def main(argv: Sequence[str] | None = None) -> int:
    try:
        status = _main(argv)
        # What is still buffered is written now, while a closed pipe can still be told apart.
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`norva history app.db | head -3`): stop quietly. What is left in
        # the buffers goes to /dev/null, so that the interpreter's own flush at exit raises nothing.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return PIPE_CLOSED_STATUS
    return status


def _main(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        return int(args.handler(args))
    except CommandError as e:
        print(f"norva {args.command}: {e}", file=sys.stderr)
        return 1
