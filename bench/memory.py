"""Resident memory of a chain of State versions, against copying a dict per version and against
immutables maps (there the last column is the difference in bytes a version).

Each measurement runs in a fresh interpreter, so what earlier rows allocated does not blur it:

    python bench/memory.py          # prints one line per row
"""

from __future__ import annotations

import subprocess
import sys

KEYS = 10_000
VERSIONS = 10_000
DICT_VERSIONS = 200  # a dict copy per version: a few hundred suffice to see the cost of one

CHAIN = f"""
import gc, norva_core
state = norva_core.State(data={{f"k{{i}}": i for i in range({KEYS})}})
chain = [state]
gc.collect()
before = rss()
for n in range({VERSIONS}):
    state = state.update({{f"k{{n % {KEYS}}}": -n}})
    chain.append(state)
gc.collect()
print((rss() - before) / {VERSIONS})
"""

DICT_COPIES = f"""
import gc
d = {{f"k{{i}}": i for i in range({KEYS})}}
chain = [d]
gc.collect()
before = rss()
for n in range({DICT_VERSIONS}):
    d = dict(d)
    d[f"k{{n % {KEYS}}}"] = -n
    chain.append(d)
gc.collect()
print((rss() - before) / {DICT_VERSIONS})
"""

# The same chain with the keys nested under "domain", as applications lay out their data, against
# what a user builds by hand: an immutables.Map of maps, the inner one set and swapped per version.
NESTED_CHAIN = f"""
import gc, norva_core
state = norva_core.State(data={{"domain": {{f"k{{i}}": i for i in range({KEYS})}}}})
state = state.update({{"domain": {{"k0": -1}}}})
chain = [state]
gc.collect()
before = rss()
for n in range({VERSIONS}):
    state = state.update({{"domain": {{f"k{{n % {KEYS}}}": -n}}}})
    chain.append(state)
gc.collect()
print((rss() - before) / {VERSIONS})
"""

NESTED_IMMUTABLES = f"""
import gc, immutables
m = immutables.Map({{"domain": immutables.Map({{f"k{{i}}": i for i in range({KEYS})}})}})
chain = [m]
gc.collect()
before = rss()
for n in range({VERSIONS}):
    m = m.set("domain", m["domain"].set(f"k{{n % {KEYS}}}", -n))
    chain.append(m)
gc.collect()
print((rss() - before) / {VERSIONS})
"""

# The flat chain's anchor: one immutables.Map with a key set per version.
FLAT_IMMUTABLES = f"""
import gc, immutables
m = immutables.Map({{f"k{{i}}": i for i in range({KEYS})}})
chain = [m]
gc.collect()
before = rss()
for n in range({VERSIONS}):
    m = m.set(f"k{{n % {KEYS}}}", -n)
    chain.append(m)
gc.collect()
print((rss() - before) / {VERSIONS})
"""

RSS = """
import os
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
"""


def bytes_per_version(code: str) -> float:
    out = subprocess.run([sys.executable, "-c", RSS + code], check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def main() -> None:
    chain = bytes_per_version(CHAIN)
    copies = bytes_per_version(DICT_COPIES)
    print(f"{'memory per version':58} {'norva':>10} {'peer':>10} {'ratio':>7}  goal")
    print(
        f"{f'State chain, {KEYS:,} keys, {VERSIONS:,} versions vs dict copies':58} "
        f"{chain / 1024:7.2f}KiB {copies / 1024:7.1f}KiB {chain / copies:7.4f}  <= 3 KiB per version"
    )
    # Against a persistent map: at most 64 bytes a version over it, nested and flat.
    for label, ours, theirs in (
        ("flat State chain vs immutables map", chain, bytes_per_version(FLAT_IMMUTABLES)),
        (
            "nested State chain vs immutables map of maps",
            bytes_per_version(NESTED_CHAIN),
            bytes_per_version(NESTED_IMMUTABLES),
        ),
    ):
        print(f"{label:58} {ours:8.0f} B {theirs:8.0f} B {ours - theirs:+6.0f} B  <= +64 B")


if __name__ == "__main__":
    main()
