"""The type stubs match the built module, and type checkers find them."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


def test_stubtest_agrees_with_the_module(tmp_path: Path) -> None:
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "norva_core", "norva_shm", "--allowlist", str(ALLOWLIST)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
    )
    assert r.returncode == 0, r.stdout + r.stderr


def test_mypy_checks_user_code_against_the_stubs(tmp_path: Path) -> None:
    user = tmp_path / "user.py"
    user.write_text(
        textwrap.dedent(
            """\
        import norva_core
        store = norva_core.SupervisorCore()
        version: int | None = store.get_version("k")
        desc = norva_core.shm.BufferDescriptor("seg", 8, (2,), "u4")
        name: str = desc.name
        store.write(1, "v")
        """
        )
    )
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", str(user)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
    )
    # Exactly the one deliberate mistake: a key that is not a str.
    assert r.returncode == 1, r.stdout
    assert 'Argument 1 to "write" of "SupervisorCore" has incompatible type "int"' in r.stdout
    assert "Found 1 error" in r.stdout


README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^( *)```python\n(.*?)^\1```$", re.S | re.M)


def _mypy_strict(tmp_path: Path, *files: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, files)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
    )


def test_readme_programs_pass_mypy_strict(tmp_path: Path) -> None:
    # The README's blocks that start with an import are whole programs; the others are fragments.
    blocks = [textwrap.dedent(m.group(2)) for m in FENCE.finditer(README.read_text())]
    programs = [b for b in blocks if b.startswith(("import ", "from "))]
    # The examples of process runs, plain and guarded, are among them.
    assert any("norva_core.ProcessContext" in b and "run_process" in b for b in programs)
    assert any("norva_core.ContextGuard" in b and "run_process" in b for b in programs)
    files = []
    for i, program in enumerate(programs):
        files.append(tmp_path / f"readme_{i}.py")
        files[-1].write_text(program)
    r = _mypy_strict(tmp_path, *files)
    assert r.returncode == 0, r.stdout + r.stderr


# Each line is typed code; the comment says what mypy --strict must say of it: the revealed type,
# or an error, or nothing.
RUN_PROCESS_CASES = """\
import norva
from norva_core import ContextGuard, NorvaEngine, ProcessContext

engine = NorvaEngine()

async def co(ctx: ProcessContext) -> str:
    ctx.domain.stock["apples"] -= 1
    ctx.domain.count = len(ctx.domain["orders"]) + len(ctx.global_ctx)
    ctx.domain_ctx.x = getattr(ctx, "global").mode
    return "ok"

def plain(ctx: ProcessContext) -> int:
    return len(ctx.domain)

async def guarded(g: ContextGuard) -> float:
    return 1.0

def plain_guarded(g: ContextGuard) -> bytes:
    return b""

async def main() -> None:
    reveal_type(await norva.run_process(engine, "a", co))  # E: Revealed type is "str"
    reveal_type(await norva.run_process(engine, "b", plain, 100))  # E: Revealed type is "int"
    reveal_type(await norva.run_process(engine, "c", guarded, outputs=["x"]))  # E: Revealed type is "float"
    reveal_type(await norva.run_process(engine, "d", plain_guarded, inputs=["x"]))  # E: Revealed type is "bytes"
    n: int = await norva.run_process(engine, "e", co)  # E: Argument 3 to "run_process" has incompatible type
    await norva.run_process(engine, "f", co, inputs=["x"])  # E: Argument 3 to "run_process" has incompatible type
    zone = engine.state.domain
    if zone is not None:
        reveal_type(zone)  # E: Revealed type is "norva_core.SupervisorProxy | Any"
"""


def test_mypy_types_process_runs_and_zones(tmp_path: Path) -> None:
    user = tmp_path / "runs.py"
    user.write_text(RUN_PROCESS_CASES)
    r = _mypy_strict(tmp_path, user)
    said: dict[int, list[str]] = {}
    for line in r.stdout.splitlines():
        m = re.match(r"runs\.py:(\d+): (?:error|note): (.*)", line)
        if m:
            # mypy before 2.0 names builtin types with their module ("builtins.str"), as it still
            # does where no newer mypy installs (free-threaded builds: its parser has no wheel there).
            said.setdefault(int(m.group(1)), []).append(m.group(2).replace("builtins.", ""))
    expected = {
        n: text.split("# E: ", 1)[1]
        for n, text in enumerate(RUN_PROCESS_CASES.splitlines(), start=1)
        if "# E: " in text
    }
    assert set(said) == set(expected), r.stdout
    for n, text in expected.items():
        assert any(msg.startswith(text) for msg in said[n]), (n, text, said[n])
