"""What the inspector's browser tests and ``make screenshots`` share: a store made by running the
example pipeline for real, the inspector served from it by the ``norva inspect`` command in a
process of its own, and Debian's Chromium driven headless through Selenium and chromium-driver."""

from __future__ import annotations

import os
import queue
import re
import shutil
import subprocess
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from selenium.webdriver.remote.webdriver import WebDriver

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

# The sanitizer run preloads its runtimes into every child; a browser is no place for them.
_SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def norva(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "norva", *args], capture_output=True, text=True, env=env, timeout=120, check=False
    )


def run_pipeline(db: Path, *more: str) -> subprocess.CompletedProcess[str]:
    """``norva run`` of the example order pipeline, kept in the store ``db``."""
    return norva(
        "run",
        str(EXAMPLES / "order_pipeline.yaml"),
        "--processes",
        str(EXAMPLES / "order_processes.py"),
        "--state",
        str(EXAMPLES / "order_state.json"),
        "--quiet",
        "--store",
        str(db),
        *more,
    )


def make_store(db: Path) -> None:
    """The store the pages are looked at in: the example pipeline run once on ``main`` (to its
    end) and once more on ``order-B`` killed in charge_payment (a run left unfinished), and a
    chain ``mail`` whose one message failed three deliveries (a dead letter)."""
    done = run_pipeline(db)
    assert done.returncode == 0, done.stderr
    crash = dict(os.environ, ORDER_CRASH_IN="charge_payment")
    killed = norva(
        "run",
        str(EXAMPLES / "order_pipeline.yaml"),
        "--processes",
        str(EXAMPLES / "order_processes.py"),
        "--state",
        str(EXAMPLES / "order_state.json"),
        "--quiet",
        "--store",
        str(db),
        "--chain",
        "order-B",
        env=crash,
    )
    assert killed.returncode != 0
    code = (
        "import norva.store, norva_core\n"
        "with norva.store.open(DB) as s:\n"
        "    e = s.engine('mail')\n"
        "    with e.transaction() as tx:\n"
        "        tx.update(data={'domain': {'sent': 0, 'note': '<script>alert(1)</script>'}})\n"
        "        tx.outbox.add(norva_core.OutboxMsg('email', {'to': 'ada@example.com'}))\n"
        "    def fail(m):\n"
        "        raise RuntimeError('mail server down')\n"
        "    e.attach_worker(fail)\n"
        "    for _ in range(3):\n"
        "        try:\n"
        "            e.process_outbox()\n"
        "        except RuntimeError:\n"
        "            pass\n"
        "    assert len(e.dead_messages()) == 1\n"
    )
    made = subprocess.run(
        [sys.executable, "-c", f"DB = {str(db)!r}\n{code}"], capture_output=True, text=True, timeout=60, check=False
    )
    assert made.returncode == 0, made.stderr


@dataclass
class Served:
    url: str  # http://127.0.0.1:PORT/
    token: str | None
    process: subprocess.Popen[str]
    lines: list[str]


@contextmanager
def serve(db: Path | str, *, allow_writes: bool = True) -> Iterator[Served]:
    """``norva inspect DB --port 0 [--allow-writes]`` in a process of its own, until the block ends."""
    args = [sys.executable, "-m", "norva", "inspect", str(db), "--port", "0"]
    if allow_writes:
        args.append("--allow-writes")
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines: queue.Queue[str] = queue.Queue()

    def read() -> None:
        assert process.stdout is not None
        for line in process.stdout:
            lines.put(line)

    threading.Thread(target=read, daemon=True).start()
    seen: list[str] = []
    url = token = None
    try:
        while url is None or (allow_writes and token is None):
            try:
                line = lines.get(timeout=30)
            except queue.Empty:
                raise AssertionError(f"norva inspect printed no address: {seen}") from None
            seen.append(line)
            if m := re.search(r"at (http://\S+/)$", line.strip()):
                url = m.group(1)
            if m := re.search(r"with the token (\S+)$", line.strip()):
                token = m.group(1)
        yield Served(url, token, process, seen)
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def chromium_missing() -> str | None:
    """Why no browser test can run here, or None."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        return "Debian's chromium and chromium-driver are not installed: scripts/dev.sh installs them"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed: scripts/dev.sh installs it"
    return None


@contextmanager
def chrome(width: int = 1280, height: int = 900) -> Iterator[WebDriver]:
    """Headless Chromium, its console kept for :func:`console_errors`."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"):
        options.add_argument(arg)
    options.add_argument(f"--window-size={width},{height}")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARS}
    service = Service(executable_path=CHROMEDRIVER, env=env)
    driver = webdriver.Chrome(service=service, options=options)
    try:
        yield driver
    finally:
        driver.quit()


def console_errors(driver: Any) -> list[str]:
    """The console's errors since the last call (the log is read once)."""
    return [e["message"] for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
