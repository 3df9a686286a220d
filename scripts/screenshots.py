"""``make screenshots``: a PNG of each page of ``norva inspect`` in docs/screenshots/, taken by
headless Chromium from a store made by running the example pipeline (as the browser tests do).

    .venv/bin/python scripts/screenshots.py [OUTPUT_DIR]
"""

from __future__ import annotations

import functools
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.inspect.browser import chrome, chromium_missing, make_store, serve  # noqa: E402


def _opened(button: Any) -> bool:
    return bool(button.get_attribute("aria-expanded") == "true")


def wait(predicate: Callable[[], bool], timeout: float = 5.0) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("screenshots: the page did not open what was clicked")
        time.sleep(0.05)


def main(argv: list[str]) -> int:
    out = Path(argv[0]) if argv else ROOT / "docs" / "screenshots"
    why = chromium_missing()
    if why is not None:
        print(f"screenshots: {why}", file=sys.stderr)
        return 1
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        db = Path(tmp) / "orders.db"
        make_store(db)
        from norva import store as norva_store

        with norva_store.open(db, watch=False) as s:
            engine = s.engine("main")
            engine.fork(3, "main-what-if").close()
            engine.close()
            head = s.head("main")
            charged = next(r.version for r in s.history("main") if (r.tag or "").endswith("charge_payment"))
        views = {
            "chains": "",
            "history": "c/main",
            "version": f"c/main/v/{charged}",
            "diff": f"diff?a=main@1&b=main@{head}",
            "run": "c/order-B/run/1?step=3",
            "outbox": "c/mail/outbox",
        }
        with serve(db, allow_writes=True) as served, chrome(1280, 1000) as browser:
            from selenium.webdriver.common.by import By

            browser.get(f"{served.url}?token={served.token}")
            for name, view in views.items():
                browser.get(served.url + view)
                if name == "version":
                    # Open the first two levels, as a reader would, before the picture.
                    for selector in ("#zone-data > li > button.open", "#zone-data .children > li > button.open"):
                        for button in browser.find_elements(By.CSS_SELECTOR, selector)[:2]:
                            button.click()
                            wait(functools.partial(_opened, button))
                target = out / f"{name}.png"
                browser.save_screenshot(str(target))
                print(f"screenshots: {target.relative_to(ROOT) if target.is_relative_to(ROOT) else target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
