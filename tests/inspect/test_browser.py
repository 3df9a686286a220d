"""The inspector in a real browser (headless Chromium through Selenium), against the store of the
example pipeline served by ``norva inspect`` in a process of its own."""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from norva import store as norva_store
from tests.inspect.browser import Served, console_errors


@pytest.fixture(autouse=True)
def _fresh_console(browser: Any) -> None:
    console_errors(browser)  # what an earlier test left in the log is not this test's


def wait_for(predicate: Any, timeout: float, what: str) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        found = predicate()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.05)


def head(db: Path, chain: str) -> int:
    with norva_store.open(db, watch=False) as s:
        found = s.head(chain)
        assert found is not None
        return found


def views(db: Path) -> list[str]:
    main = head(db, "main")
    return [
        "/",
        "/c/main",
        f"/c/main/v/{main}",
        f"/diff?a=main@1&b=main@{main}",
        "/c/main/run/1",
        "/c/order-B/run/1",
        "/c/mail/outbox",
        "/c/mail/v/1",
    ]


def test_every_view_loads_without_console_errors(browser: Any, served: Served, pipeline_store: Path) -> None:
    from selenium.webdriver.common.by import By

    console_errors(browser)
    for view in views(pipeline_store):
        browser.get(served.url.rstrip("/") + view)
        assert browser.find_elements(By.CSS_SELECTOR, "main h1"), view
        assert not browser.find_elements(By.ID, "error"), (view, browser.find_element(By.ID, "error").text)
        assert console_errors(browser) == [], view
    # A run left in the middle is drawn with its last step as the current one.
    browser.get(served.url + "c/order-B/run/1")
    current = browser.find_element(By.CSS_SELECTOR, "svg g#step-reserve_stock polygon, svg g#step-reserve_stock path")
    assert current.get_attribute("fill") == "#ffd866"
    # The tree opens a level on demand; the state's `<script>` is text, not markup.
    browser.get(served.url + "c/mail/v/1")
    browser.find_element(By.CSS_SELECTOR, "#zone-data button.open").click()
    note = wait_for(
        lambda: [e for e in browser.find_elements(By.CSS_SELECTOR, "#zone-data .children .value") if e.text], 5, "tree"
    )
    assert "<script>alert(1)</script>" in " ".join(e.text for e in note)
    assert console_errors(browser) == []


def test_the_diff_of_two_chosen_versions(browser: Any, served: Served, pipeline_store: Path) -> None:
    from selenium.webdriver.common.by import By

    with norva_store.open(pipeline_store, watch=False) as s:
        first = min(r.version for r in s.history("main") if (r.tag or "").endswith("validate_order"))
        charged = min(r.version for r in s.history("main") if (r.tag or "").endswith("charge_payment"))
        expected = [c.path for c in norva_store.diff(s.state_at("main", first), s.state_at("main", charged))]
    browser.get(served.url + "c/main")
    browser.find_element(By.CSS_SELECTOR, f'tr[data-version="{first}"] input[name="a"]').click()
    browser.find_element(By.CSS_SELECTOR, f'tr[data-version="{charged}"] input[name="b"]').click()
    browser.find_element(By.CSS_SELECTOR, "#pick button").click()
    wait_for(lambda: "/diff" in browser.current_url, 5, "the diff page")
    shown = [e.get_attribute("data-path") for e in browser.find_elements(By.CSS_SELECTOR, "tr.change")]
    assert sorted(shown) == sorted(expected)  # in the order of the states' keys, which the hash seed sets
    assert {"domain.reserved", "domain.status", "domain.total"} <= set(shown)
    assert console_errors(browser) == []


def test_a_live_page_shows_a_version_another_process_commits(
    browser: Any, served: Served, pipeline_store: Path
) -> None:
    from selenium.webdriver.common.by import By

    browser.get(served.url + "c/main")
    wait_for(lambda: "on" in (browser.find_element(By.ID, "live").get_attribute("class") or ""), 5, "live on")
    code = (
        "import norva.store\n"
        f"with norva.store.open({str(pipeline_store)!r}) as s:\n"
        "    e = s.engine('main')\n"
        "    with e.transaction() as tx:\n"
        "        tx.update(data={'live': 'from another process'})\n"
        "    print(e.state.version)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60)
    committed, version = time.monotonic(), int(done.stdout.strip())
    wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, f'#rows tr[data-version="{version}"]'), 2, "the new row")
    assert time.monotonic() - committed < 2
    assert browser.find_element(By.ID, "head").text == str(version)
    assert console_errors(browser) == []


def test_a_fork_made_on_the_page_appears_in_the_chains_tree(browser: Any, served: Served) -> None:
    from selenium.webdriver.common.by import By

    browser.get(f"{served.url}c/main?token={served.token}")  # the token becomes a cookie
    name = browser.find_element(By.ID, "fork-name")
    name.clear()
    name.send_keys("main-what-if")
    browser.find_element(By.ID, "fork-button").click()
    wait_for(lambda: browser.current_url.endswith("/c/main-what-if"), 5, "the fork's page")
    browser.get(served.url)
    nested = browser.find_elements(By.CSS_SELECTOR, '[data-chain-row="main"] [data-chain-row="main-what-if"]')
    assert nested, "the fork is not listed under main"
    assert console_errors(browser) == []


def test_the_page_without_the_token_refuses_a_write(browser: Any, served: Served) -> None:
    from selenium.webdriver.common.by import By

    browser.delete_all_cookies()
    browser.get(served.url + "c/main")
    assert not browser.find_elements(By.CSS_SELECTOR, "form[action='/act/fork']")
    assert "read-only in this browser" in browser.find_element(By.CSS_SELECTOR, "header .mode").text
    status, text = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/act/fork', {method: 'POST', body: new URLSearchParams({chain: 'main', version: '1', name: 'x'})})"
        ".then(r => r.text().then(t => done([r.status, t])));"
    )
    assert status == 403
    assert "a write needs the token printed when norva inspect started" in text
    browser.get(served.url)
    assert not browser.find_elements(By.CSS_SELECTOR, '[data-chain-row="x"]')
