"""bench/instructions.py reads callgrind's dumps: instructions and allocator calls per run."""

import importlib.util
import sys
from pathlib import Path
from typing import Any

import pytest

ROOT = Path(__file__).resolve().parents[2]


def load_script() -> Any:
    spec = importlib.util.spec_from_file_location("bench_instructions", ROOT / "bench" / "instructions.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclass looks its module up there
    spec.loader.exec_module(module)
    return module


# Cut from a real dump and compressed the way callgrind writes by default: a name in full the first
# time with its number, the number alone after. operator new and the interpreter call malloc (3 + 2)
# and realloc (1), whose malloc inside the allocator is not a second allocation; calloc is called
# by a recursion-suffixed caller (1); free is no allocation.
DUMP = """\
# callgrind format
version: 1
creator: callgrind-3.19.0
pid: 4242
cmd:  python bench/instructions.py --child read3_write2 1000 200
part: 3

positions: line
events: Ir
summary: 6305214

ob=(1) /usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30
fl=(1) ???
fn=(1) operator new(unsigned long)
0 12
cob=(2) /usr/lib/x86_64-linux-gnu/libc.so.6
cfi=(2) ./malloc/malloc.c
cfn=(2) malloc
calls=3 0
0 210

ob=(3) /root/.pyenv/versions/3.11.7/lib/libpython3.11.so.1.0
fl=(3) Objects/obmalloc.c
fn=(3) PyMem_RawMalloc
0 5
cob=(2)
cfi=(2)
cfn=(2)
calls=2 0
0 140
cfn=(4) realloc
calls=1 0
0 90

ob=(2)
fl=(2)
fn=(4)
0 20
cfn=(2)
calls=1 0
0 70

fn=(5) dict_resize'2
0 9
cfn=(6) calloc
calls=1 0
0 80
cfn=(7) free
calls=4 0
0 60

totals: 6305214
"""


def test_a_dump_gives_its_instructions_and_allocator_calls() -> None:
    dump = load_script().parse_dump(DUMP.splitlines())
    assert (dump.instructions, dump.allocations) == (6_305_214, 3 + 2 + 1 + 1)


def test_per_run_is_the_second_pass_minus_the_first() -> None:
    script = load_script()
    first, second = script.Dump(1_000_000, 50), script.Dump(4_000_000, 2_450)
    assert script.per_run(first, second, 200) == (15_000.0, 12.0)


@pytest.mark.parametrize("text", ["", "events: Ir\nfn=(1) main\n0 5\n"], ids=["empty", "no totals"])
def test_a_file_that_is_no_dump_is_refused(text: str) -> None:
    with pytest.raises(ValueError, match="not a callgrind dump"):
        load_script().parse_dump(text.splitlines())
