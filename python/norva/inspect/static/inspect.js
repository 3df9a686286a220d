// norva inspect: the tree opened on demand, live versions through server-sent events, and
// confirmation of writes. Plain script, no library: everything the page needs is served here.
"use strict";

(function () {
  const body = document.body;
  const chain = body.dataset.chain || "";
  const chainUrl = "/c/" + encodeURIComponent(chain);

  function notice(text, link) {
    const box = document.getElementById("notice");
    box.textContent = text + " ";
    if (link) {
      const a = document.createElement("a");
      a.href = link;
      a.textContent = "show";
      box.appendChild(a);
    }
    box.hidden = false;
  }

  async function fragment(url) {
    const response = await fetch(url, { headers: { Accept: "text/html" } });
    const text = await response.text();
    if (!response.ok) throw new Error(text.split("\n")[0] || response.statusText);
    return text; // rendered by the server, every value escaped there
  }

  // ---- the tree of a version: one level per request --------------------------------------------
  document.addEventListener("click", async function (event) {
    const button = event.target.closest("button.open, button.next");
    if (!button) return;
    const state = button.closest("[data-node-url]");
    if (!state) return;
    const base = state.dataset.nodeUrl + "?p=" + encodeURIComponent(button.dataset.path);
    try {
      if (button.classList.contains("next")) {
        const item = button.closest("li");
        button.disabled = true;
        const html = await fragment(base + "&offset=" + button.dataset.offset);
        item.insertAdjacentHTML("beforebegin", html);
        item.remove();
        return;
      }
      const list = button.parentElement.querySelector(":scope > ul.children");
      const open = button.getAttribute("aria-expanded") === "true";
      if (open) {
        list.hidden = true;
        button.setAttribute("aria-expanded", "false");
        button.innerHTML = "&#9656;";
        return;
      }
      if (!list.dataset.loaded) {
        list.innerHTML = await fragment(base);
        list.dataset.loaded = "1";
      }
      list.hidden = false;
      button.setAttribute("aria-expanded", "true");
      button.innerHTML = "&#9662;";
    } catch (e) {
      notice("could not open " + button.dataset.path + ": " + e.message);
    }
  });

  // ---- writes ask first, where the page says so -------------------------------------------------
  document.addEventListener("submit", function (event) {
    const form = event.target;
    if (form.dataset.confirm && !window.confirm(form.dataset.confirm)) event.preventDefault();
    if (form.dataset.goto !== undefined) {
      event.preventDefault();
      const n = (form.elements.go || document.querySelector("[name=go]")).value.trim();
      if (/^\d+$/.test(n)) window.location.href = form.dataset.goto + "/v/" + n;
    }
  });
  const go = document.querySelector("input[name=go]");
  if (go) {
    go.addEventListener("keydown", function (event) {
      if (event.key !== "Enter") return;
      event.preventDefault();
      const n = go.value.trim();
      if (/^\d+$/.test(n)) window.location.href = chainUrl + "/v/" + n;
    });
  }

  // ---- live: new versions as they are committed -------------------------------------------------
  const mode = body.dataset.live;
  const dot = document.getElementById("live");
  if (!window.EventSource || !dot) return;
  let busy = Promise.resolve();
  const source = new EventSource("/events");
  // A browser holds a handful of connections per server: a page left must give its stream back
  // at once, not when the server next writes to it.
  window.addEventListener("pagehide", function () { source.close(); });
  source.onopen = function () { dot.classList.add("on"); dot.classList.remove("off"); };
  source.onerror = function () { dot.classList.remove("on"); dot.classList.add("off"); };
  source.addEventListener("head", function (event) {
    const data = JSON.parse(event.data);
    if (mode === "chains") {
      const row = document.querySelector('[data-chain-row="' + CSS.escape(data.chain) + '"] .head');
      if (row && data.head !== null) row.textContent = String(data.head);
      else if (data.new || data.gone) window.location.reload();
      return;
    }
    if (data.chain !== chain || data.head === null) return;
    const shown = body.dataset.head === "" ? -1 : Number(body.dataset.head);
    if (data.head <= shown) return;
    if (mode === "history") {
      busy = busy.then(async function () {
        const since = body.dataset.head === "" ? -1 : Number(body.dataset.head);
        if (data.head <= since) return;
        try {
          const html = await fragment(chainUrl + "/rows?since=" + since);
          document.getElementById("rows").insertAdjacentHTML("afterbegin", html);
          body.dataset.head = String(data.head);
          const head = document.getElementById("head");
          if (head) head.textContent = String(data.head);
        } catch (e) {
          notice("could not show the new versions: " + e.message);
        }
      });
    } else if (mode === "reload") {
      window.location.reload();
    } else {
      body.dataset.head = String(data.head);
      notice("version " + data.head + " of " + chain + " was committed.", chainUrl + "/v/" + data.head);
    }
  });
})();
