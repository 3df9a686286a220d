"""The inspector's ASGI application: server-rendered pages over one store.

Every page has an address of its own (bookmarkable): ``/`` the chains, ``/c/CHAIN`` a chain's
history, ``/c/CHAIN/v/N`` a version, ``/diff?a=CHAIN@N&b=CHAIN@M`` a diff, ``/c/CHAIN/run/N`` a
workflow run, ``/c/CHAIN/outbox`` the outbox, and ``/events`` the server-sent events of new
versions. Writes are POSTs to ``/act/NAME`` (see :data:`ACTIONS`), served only when the
inspector was started with writes allowed, and only to a browser that holds its token (a cookie
set by visiting the address printed at start) and posts the form's anti-forgery field.
"""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import hmac
import json
import math
import re
import time
from collections.abc import AsyncIterator, Callable
from dataclasses import dataclass
from importlib import resources
from typing import Any
from urllib.parse import urlencode

from jinja2 import Environment, PackageLoader, select_autoescape
from markupsafe import Markup
from starlette.applications import Starlette
from starlette.datastructures import FormData
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import HTMLResponse, PlainTextResponse, RedirectResponse, Response, StreamingResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from norva.inspect.graph import GraphError, run_graph_svg
from norva.inspect.live import Broker
from norva.inspect.model import CHAINS, CHANGES_SHOWN, CHILDREN, PAGE, Inspector, chain_link, quote
from norva.inspect.values import json_text, marked_json, preview, short_json, value_diff
from norva.store import ABSENT, ChainLockedError, MergeConflict, PathConflict, Store, StoreError
from norva.store.diff import path_text

__all__ = ["ACTIONS", "COOKIE", "create_app"]

COOKIE = "norva_inspect_token"
RAW_CHARS = 200_000  # the most of a value's JSON one page shows

_WITHIN = {"": None, "1h": 3600.0, "1d": 86400.0, "7d": 7 * 86400.0, "30d": 30 * 86400.0}


class Refused(Exception):
    """A request the inspector will not serve: one line saying why, and its HTTP status."""

    def __init__(self, message: str, status: int = 400, conflicts: list[PathConflict] | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.conflicts = conflicts or []  # a merge's conflicts, listed under the line


# ---- parsing what a page asks for --------------------------------------------------------------


def _int(text: str | None, what: str, default: int | None = None) -> int | None:
    if text is None or text == "":
        return default
    try:
        return int(text)
    except ValueError:
        raise Refused(f"{what} must be a whole number, not {text!r}") from None


def _path(text: str | None) -> tuple[Any, ...]:
    """A tree path from the page: a JSON list, zone first (default: the data zone)."""
    if not text:
        return ("data",)
    try:
        path = json.loads(text)
    except ValueError:
        raise Refused(f"the path {text!r} is not a JSON list") from None
    if not isinstance(path, list) or not path or path[0] not in ("data", "heavy", "signals"):
        raise Refused("a path is a JSON list that starts with its zone: data, heavy or signals")
    return tuple(tuple(k) if isinstance(k, list) else k for k in path)


_AT = re.compile(r"(.*)@(-?\d+)\Z", re.DOTALL)


def _side(text: str | None, what: str) -> tuple[str, int]:
    m = _AT.match(text or "")
    if m is None:
        raise Refused(f"{what} names a version as CHAIN@VERSION, not {text!r}")
    return m.group(1), int(m.group(2))


# ---- the application ---------------------------------------------------------------------------


@dataclass
class Settings:
    location: str
    allow_writes: bool
    token: str | None

    @property
    def csrf(self) -> str:
        """The anti-forgery value the forms carry: derived from the token, so a page of another
        site, which cannot read the inspector's pages, cannot know it."""
        key = (self.token or "").encode()
        return hmac.new(key, b"norva-inspect-form", hashlib.sha256).hexdigest()


def _when(t: float | None) -> str:
    if t is None:
        return "-"
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


def _bytes(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    exp = min(int(math.log(n, 1024)), 3)
    return f"{n / 1024**exp:.1f} {'KMG'[exp - 1]}iB"


def _environment() -> Environment:
    env = Environment(loader=PackageLoader("norva.inspect", "templates"), autoescape=select_autoescape(default=True))
    env.filters.update(
        when=_when,
        size=_bytes,
        q=quote,
        json=json_text,
        preview=preview,
        short=short_json,
        pathtext=path_text,
        pathjson=lambda p: json.dumps(list(p), ensure_ascii=False),
        chainlink=chain_link,
    )
    env.globals.update(absent=lambda v: v is ABSENT, urlencode=urlencode)
    return env


Action = Callable[["Context", FormData], str]


class Context:
    """What a request's handler reaches: the store read through :class:`Inspector`, the settings,
    the live broker and the page renderer."""

    def __init__(self, store: Store, settings: Settings) -> None:
        self.store = store
        self.model = Inspector(store)
        self.settings = settings
        self.broker = Broker(store)
        self.env = _environment()

    def render(self, request: Request, template: str, **values: Any) -> str:
        values.update(
            request=request,
            settings=self.settings,
            writable=self.settings.allow_writes and self._has_token(request),
            csrf=self.settings.csrf,
        )
        return self.env.get_template(template).render(**values)

    def page(self, request: Request, template: str, status: int = 200, **values: Any) -> HTMLResponse:
        return HTMLResponse(self.render(request, template, **values), status_code=status)

    def _has_token(self, request: Request) -> bool:
        token = self.settings.token
        given = request.cookies.get(COOKIE)
        return token is not None and given is not None and hmac.compare_digest(given, token)


# ---- actions (writes) --------------------------------------------------------------------------


def _field(form: FormData, name: str) -> str:
    value = form.get(name)
    if not isinstance(value, str) or not value:
        raise Refused(f"the form lacks {name}")
    return value


def _fork(ctx: Context, form: FormData) -> str:
    chain, version, name = _field(form, "chain"), _int(_field(form, "version"), "version"), _field(form, "name")
    assert version is not None
    if ctx.store._backend.chain(name) is not None:
        raise Refused(f"cannot fork: the store already has a chain named {name!r}", 409)
    engine = ctx.store._fork(ctx.model.chain_info(chain), version, name)
    engine.close()
    return chain_link(name)


def _revert(ctx: Context, form: FormData) -> str:
    chain, version = _field(form, "chain"), _int(_field(form, "version"), "version")
    assert version is not None
    ctx.model.chain_info(chain)
    engine = ctx.store.engine(chain, create=False)
    try:
        engine.revert_to(version)
    finally:
        engine.close()
    return chain_link(chain)


def _retry(ctx: Context, form: FormData) -> str:
    chain = _field(form, "chain")
    ids = None if form.get("id") in (None, "", "all") else [_int(_field(form, "id"), "id") or 0]
    if ctx.store.retry_dead(chain, ids) == 0:
        raise Refused("nothing to retry: no such dead letter (delivered, or retried already)", 409)
    return f"{chain_link(chain)}/outbox"


def _answer(ctx: Context, form: FormData) -> str:
    chain, name, text = _field(form, "chain"), _field(form, "name"), _field(form, "value")
    try:
        value = json.loads(text)
    except ValueError as e:
        raise Refused(f"the answer is not JSON: {e}") from None
    try:
        ctx.store.answer(chain, name, value)
    except (KeyError, ValueError) as e:
        raise Refused(str(e.args[0]) if e.args else str(e), 409) from None
    return chain_link(chain)


def _delete(ctx: Context, form: FormData) -> str:
    chain = _field(form, "chain")
    if form.get("confirm") != chain:
        raise Refused(f"to delete the chain {chain!r}, type its name to confirm")
    ctx.model.chain_info(chain)
    try:
        ctx.store.delete_chain(chain)
    except StoreError as e:
        raise Refused(str(e), 409) from None
    return "/"


def _merge(ctx: Context, form: FormData) -> str:
    source, into = _field(form, "chain"), _field(form, "into")
    strategy = form.get("strategy") or None
    if strategy not in (None, "ours", "theirs"):
        raise Refused(f"the strategy is ours or theirs, not {strategy!r}")
    ctx.model.chain_info(source)
    ctx.model.chain_info(into)
    try:
        ctx.store.merge(source, into=into, strategy=strategy)  # type: ignore[arg-type]
    except MergeConflict as e:
        n = len(e.conflicts)
        raise Refused(
            f"{n} path{'' if n == 1 else 's'} changed on both sides to different values; nothing was committed "
            "(merge again with a strategy: ours keeps the target's values, theirs takes the source's)",
            409,
            e.conflicts,
        ) from None
    return chain_link(into)


ACTIONS: dict[str, tuple[str, Action]] = {
    # name: (what the error line says failed, the action)
    "fork": ("fork", _fork),
    "revert": ("revert", _revert),
    "retry": ("retry", _retry),
    "answer": ("answer", _answer),
    "delete": ("delete", _delete),
    "merge": ("merge", _merge),
}
"""The writes the pages offer: each action reads its form and returns where the browser goes next."""


# ---- handlers ----------------------------------------------------------------------------------


def _ctx(request: Request) -> Context:
    ctx: Context = request.app.state.ctx
    return ctx


def chains_page(request: Request) -> Response:
    ctx = _ctx(request)
    prefix = request.query_params.get("prefix", "")
    within = request.query_params.get("within", "")
    if within not in _WITHIN:
        raise Refused(f"within is one of 1h, 1d, 7d, 30d, not {within!r}")
    roots, matching = ctx.model.chains(prefix or None, _WITHIN[within])
    values: dict[str, Any] = {
        "roots": roots,
        "matching": matching,
        "listed": CHAINS,
        "prefix": prefix,
        "within": within,
    }
    return ctx.page(request, "chains.html", choices=list(_WITHIN), **values)


def waiting_page(request: Request) -> Response:
    """The runs of every chain that wait for an answer."""
    ctx = _ctx(request)
    return ctx.page(request, "waiting.html", waits=ctx.store.waiting())


def chain_page(request: Request) -> Response:
    ctx = _ctx(request)
    name = request.path_params["chain"]
    info = ctx.model.chain_info(name)
    limit = _int(request.query_params.get("limit"), "limit", PAGE) or PAGE
    limit = max(1, min(limit, 1000))
    before = _int(request.query_params.get("before"), "before")
    records = ctx.model.page(name, before, limit)
    head = ctx.store.head(name)
    oldest = ctx.store.oldest(name)
    last_run = ctx.model.last_run(name, head)
    return ctx.page(
        request,
        "chain.html",
        waits=ctx.store.waiting(name),
        info=info,
        records=records,
        marks=ctx.model.marks(info, records),
        head=head,
        oldest=oldest,
        before=before,
        limit=limit,
        newer=None if not records or records[0].version == head else records[0].version + limit + 1,
        older=records[-1].version if records and records[-1].version != oldest else None,
        runs=list(range(last_run, max(0, last_run - 10), -1)) if last_run else [],
    )


def chain_rows(request: Request) -> Response:
    """The rows of versions after ``since``, for a live page to add."""
    ctx = _ctx(request)
    name = request.path_params["chain"]
    info = ctx.model.chain_info(name)
    since = _int(request.query_params.get("since"), "since", -1)
    records = ctx.model.newer(name, since if since is not None else -1)
    return HTMLResponse(
        ctx.render(request, "rows.html", info=info, records=records, marks=ctx.model.marks(info, records))
    )


def version_page(request: Request) -> Response:
    ctx = _ctx(request)
    name = request.path_params["chain"]
    version = int(request.path_params["version"])
    info = ctx.model.chain_info(name)
    state = ctx.model.state(name, version)
    record = ctx.model.record(name, version)
    changed = ctx.model.changed_paths(name, version)
    zones = []
    for zone in ("data", "heavy", "signals"):
        nodes, total = ctx.model.children(state, (zone,), changed)
        zones.append((zone, nodes, total))
    raw_path = _path(request.query_params.get("raw")) if request.query_params.get("raw") else None
    raw = None
    if raw_path is not None:
        text, cut = marked_json(ctx.model.value_at(state, raw_path), raw_path, changed, RAW_CHARS)
        raw = (raw_path, Markup(text), cut)
    head = ctx.store.head(name)
    return ctx.page(
        request,
        "version.html",
        info=info,
        version=version,
        record=record,
        zones=zones,
        changed=sorted(path_text(p) for p in changed)[:200],
        changed_count=len(changed),
        raw=raw,
        head=head,
        page=CHILDREN,
    )


def node_fragment(request: Request) -> Response:
    """The entries of one node of a version's tree, for the page to open in place."""
    ctx = _ctx(request)
    name = request.path_params["chain"]
    version = int(request.path_params["version"])
    path = _path(request.query_params.get("p"))
    offset = max(0, _int(request.query_params.get("offset"), "offset", 0) or 0)
    state = ctx.model.state(name, version)
    changed = ctx.model.changed_paths(name, version)
    nodes, total = ctx.model.children(state, path, changed, offset)
    info = ctx.model.chain_info(name)
    values = {"nodes": nodes, "total": total, "offset": offset, "page": CHILDREN, "path": path, "info": info}
    return HTMLResponse(ctx.render(request, "nodes.html", version=version, **values))


def diff_page(request: Request) -> Response:
    ctx = _ctx(request)
    a_text, b_text = request.query_params.get("a"), request.query_params.get("b")
    chains = [c.name for c in ctx.store._backend.chains(None)]
    if not a_text or not b_text:
        return ctx.page(request, "diff.html", a=a_text or "", b=b_text or "", changes=None, chains=chains)
    (ca, va), (cb, vb) = _side(a_text, "a"), _side(b_text, "b")
    ctx.model.chain_info(ca)
    ctx.model.chain_info(cb)
    # Read from the records written between the two (the states are built whole only where the
    # versions share no ancestor, or lie far apart).
    changes = ctx.store.diff((ca, va), (cb, vb))
    shown = [(c, value_diff(c.old, c.new)) for c in changes[:CHANGES_SHOWN]]
    return ctx.page(
        request,
        "diff.html",
        a=a_text,
        b=b_text,
        ca=ca,
        va=va,
        cb=cb,
        vb=vb,
        changes=shown,
        total=len(changes),
        chains=chains,
    )


def run_page(request: Request) -> Response:
    ctx = _ctx(request)
    name = request.path_params["chain"]
    number = int(request.path_params["number"])
    info = ctx.model.chain_info(name)
    run = ctx.model.run(name, number)
    chosen = _int(request.query_params.get("step"), "step")
    steps = [s for s in run.steps if s.number > 0]
    current = None
    if steps and not run.complete:
        current = steps[-1]
    selected = next((s for s in run.steps if s.number == chosen), None) if chosen is not None else None
    if selected is None:
        selected = current or (steps[-1] if steps else (run.steps[-1] if run.steps else None))
    svg, graph_error = None, None
    if run.workflow is None:
        graph_error = (
            "the store does not keep the workflow of this run (it was started before norva kept workflows): "
            "no graph to draw"
        )
    else:
        try:
            svg = Markup(
                run_graph_svg(
                    run.workflow,
                    {s.name for s in steps},
                    None if current is None else current.name,
                )
            )
        except GraphError as e:
            graph_error = str(e)
    detail = None
    if selected is not None:
        v = selected.record.version
        oldest = ctx.store.oldest(name)
        prev = v - 1 if oldest is not None and v - 1 >= oldest else None
        after = ctx.model.state(name, v)
        if prev is not None:
            changes = ctx.model.diff(ctx.model.state(name, prev), after)
        else:
            changes = []
        detail = (selected, prev, [(c, value_diff(c.old, c.new)) for c in changes[:CHANGES_SHOWN]], len(changes))
    return ctx.page(
        request,
        "run.html",
        info=info,
        run=run,
        current=current,
        selected=selected,
        svg=svg,
        graph_error=graph_error,
        detail=detail,
        head=ctx.store.head(name),
    )


def outbox_page(request: Request) -> Response:
    ctx = _ctx(request)
    name = request.path_params["chain"]
    info = ctx.model.chain_info(name)
    waiting = ctx.model.messages(name, dead=False)
    dead = ctx.model.messages(name, dead=True)
    delivered = ctx.model.delivered(name, waiting + dead)
    return ctx.page(
        request, "outbox.html", info=info, waiting=waiting, dead=dead, delivered=delivered, head=ctx.store.head(name)
    )


async def act(request: Request) -> Response:
    ctx = _ctx(request)
    name = request.path_params["name"]
    settings = ctx.settings
    if not settings.allow_writes:
        raise Refused("refused: this inspector is read-only (start it with --allow-writes)", 403)
    if not ctx._has_token(request):
        raise Refused("refused: a write needs the token printed when norva inspect started", 403)
    origin = request.headers.get("origin")
    if origin is not None and origin != f"{request.url.scheme}://{request.url.netloc}":
        raise Refused("refused: the form was posted from another site", 403)
    form = await request.form()
    given = form.get("csrf")
    if not isinstance(given, str) or not hmac.compare_digest(given, settings.csrf):
        raise Refused("refused: the form lacks its anti-forgery field (reload the page)", 403)
    found = ACTIONS.get(name)
    if found is None:
        raise Refused(f"no action named {name!r}", 404)
    what, action = found
    try:
        target = await asyncio.to_thread(action, ctx, form)
    except Refused as e:
        raise Refused(f"{what} failed: {e}", e.status, e.conflicts) from None
    except (KeyError, LookupError, ValueError, StoreError) as e:
        raise Refused(f"{what} failed: {_one_line(e)}", 409 if isinstance(e, ChainLockedError) else 400) from None
    ctx.broker.poke()
    return RedirectResponse(target, status_code=303)


async def events(request: Request) -> Response:
    ctx = _ctx(request)
    queue = ctx.broker.subscribe()

    async def stream() -> AsyncIterator[str]:
        try:
            yield "retry: 1000\n\n"
            while True:
                try:
                    item = await asyncio.wait_for(queue.get(), timeout=15)
                except TimeoutError:
                    yield ": keep-alive\n\n"
                    continue
                if item is None:
                    return
                yield f"event: head\ndata: {item}\n\n"
        finally:
            ctx.broker.unsubscribe(queue)

    return StreamingResponse(stream(), media_type="text/event-stream", headers={"Cache-Control": "no-store"})


def heads(request: Request) -> Response:
    return PlainTextResponse(json.dumps(_ctx(request).broker.heads()), media_type="application/json")


# ---- errors ------------------------------------------------------------------------------------


def _one_line(e: BaseException) -> str:
    text = e.args[0] if isinstance(e, KeyError) and e.args else str(e)
    return " ".join(str(text).split()) or type(e).__name__


async def _error(request: Request, exc: Exception) -> Response:
    if isinstance(exc, Refused):
        status, message = exc.status, str(exc)
    elif isinstance(exc, HTTPException):
        status, message = exc.status_code, f"{exc.status_code}: {exc.detail}"
    elif isinstance(exc, KeyError | LookupError):
        status, message = 404, _one_line(exc)
    elif isinstance(exc, StoreError):
        status, message = 500, f"the store failed: {_one_line(exc)}"
    else:
        status, message = 500, f"{type(exc).__name__}: {_one_line(exc)}"
    ctx = _ctx(request)
    if request.url.path.endswith(("/node", "/rows")):
        return PlainTextResponse(message, status_code=status)  # a fragment: the page shows the line
    conflicts = exc.conflicts if isinstance(exc, Refused) else []
    return ctx.page(request, "error.html", status=status, message=message, conflicts=conflicts)


_HEADERS = [
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"same-origin"),
    (b"x-frame-options", b"DENY"),
    (
        b"content-security-policy",
        b"default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'",
    ),
]


class _Guard:
    """The token cookie and the headers every page carries, as plain ASGI (a streamed response,
    the live events, passes through untouched).

    ``?token=...`` on any address: the token becomes a cookie (HttpOnly, SameSite=Strict), and the
    browser is sent to the address without it, so that it stays neither in the history nor in a
    referrer."""

    def __init__(self, app: Any, settings: Settings) -> None:
        self.app, self.settings = app, settings

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        request = Request(scope)
        token = request.query_params.get("token")
        if token is not None and request.method == "GET":
            params = [(k, v) for k, v in request.query_params.multi_items() if k != "token"]
            target = request.url.path + ("?" + urlencode(params) if params else "")
            response = RedirectResponse(target, status_code=303)
            wanted = self.settings.token
            if wanted is not None and hmac.compare_digest(token.encode(), wanted.encode()):
                response.set_cookie(COOKIE, token, httponly=True, samesite="strict", path="/")
            await response(scope, receive, send)
            return

        async def send_with_headers(message: Any) -> None:
            if message["type"] == "http.response.start":
                message["headers"] = [*message.get("headers", []), *_HEADERS]
            await send(message)

        await self.app(scope, receive, send_with_headers)


def create_app(store: Store, *, allow_writes: bool = False, token: str | None = None) -> Starlette:
    """The inspector of ``store`` as an ASGI application. With ``allow_writes`` its forms can
    fork, revert, retry, answer and delete, for a browser that visited it with ``?token=TOKEN`` once."""
    if allow_writes and not token:
        raise ValueError("allow_writes needs a token")
    ctx = Context(store, Settings(store.location, allow_writes, token))
    static = resources.files("norva.inspect") / "static"

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        ctx.broker.start()
        try:
            yield
        finally:
            ctx.broker.stop()

    app = Starlette(
        routes=[
            Route("/", chains_page),
            # A chain's name may hold any character, "/" included: the routes that end in
            # something of their own come before the chain's page, which takes the rest.
            Route("/c/{chain:path}/rows", chain_rows),
            Route("/c/{chain:path}/v/{version:int}/node", node_fragment),
            Route("/c/{chain:path}/v/{version:int}", version_page),
            Route("/c/{chain:path}/run/{number:int}", run_page),
            Route("/c/{chain:path}/outbox", outbox_page),
            Route("/c/{chain:path}", chain_page),
            Route("/diff", diff_page),
            Route("/waiting", waiting_page),
            Route("/act/{name:str}", act, methods=["POST"]),
            Route("/events", events),
            Route("/heads", heads),
            Mount("/static", app=StaticFiles(directory=str(static)), name="static"),
        ],
        exception_handlers={
            Exception: _error,
            HTTPException: _error,
            Refused: _error,
            LookupError: _error,
            StoreError: _error,
        },
        middleware=[Middleware(_Guard, settings=ctx.settings)],
        lifespan=lifespan,
    )
    app.state.ctx = ctx
    return app
