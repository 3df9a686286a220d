"""MemoryRegistry: the journal in the working directory, zombie clean-up, and the host's helpers.

Every test runs in a temporary working directory, where the journal lives. Segments are real
POSIX shared-memory segments, checked in /dev/shm.
"""

import _posixshmem  # type: ignore[import-not-found]  # CPython's private module has no stubs
import contextlib
import fcntl
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any, NoReturn, Protocol

import pytest

import norva.shm
import norva_core

MemoryRegistry = norva_core.shm.MemoryRegistry

JOURNAL = ".norva_memory_registry.jsonl"
DEAD = 99999999  # beyond any pid_max: never a live process
PID = os.getpid()
GC_NONE = "[NorvaCore] Registry GC: No cleanup needed. All records alive?\n"
SUCCESS = "[NorvaCore] Cleanup SUCCESS. File rewritten.\n"

pytestmark = pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="needs POSIX shared memory in /dev/shm")

_names = itertools.count()


def gc_line(read: int, kept: int, dropped: int) -> str:
    return f"[NorvaCore] Registry GC: {read} lines read, {kept} kept ({dropped} dropped). Rewriting...\n"


def line(name: str, pid: int = PID, session: str = "s", size: int = 8, ts: str = "0.0") -> str:
    return f'{{"name":"{name}","pid":{pid},"session":"{session}","size":{size},"ts":{ts}}}\n'


def exists(name: str) -> bool:
    return os.path.exists("/dev/shm/" + name.lstrip("/"))


@pytest.fixture(autouse=True)
def workdir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def journal(workdir: Path) -> Path:
    return workdir / JOURNAL


class MakeSegment(Protocol):
    """Makes a real segment and returns its name."""

    def __call__(self, mode: int = ...) -> str: ...


@pytest.fixture
def segment() -> Iterator[MakeSegment]:
    """Make real segments by name; whatever a test leaves behind is removed afterwards."""
    made: list[str] = []

    def make(mode: int = 0o600) -> str:
        name = f"/nvt_{PID}_{next(_names)}"
        os.close(_posixshmem.shm_open(name, os.O_CREAT | os.O_EXCL | os.O_RDWR, mode))
        made.append(name)
        return name

    yield make
    for name in made:
        if exists(name):
            _posixshmem.shm_unlink(name)


def test_first_allocation_creates_the_journal(journal: Path, capfd: pytest.CaptureFixture[str]) -> None:
    registry = MemoryRegistry("s1")
    assert capfd.readouterr() == ("", "")
    assert not journal.exists()
    assert registry.log_allocation("/seg", 4096) is None  # type: ignore[func-returns-value]  # the None is what is checked
    assert journal.read_text() == f'{{"name":"/seg","pid":{PID},"session":"s1","size":4096,"ts":0.0}}\n'
    registry.log_allocation('/quote"back\\slash\nline\x01', 2**64 - 1)
    record = json.loads(journal.read_text().splitlines()[1])
    assert record == {"name": '/quote"back\\slash\nline\x01', "pid": PID, "session": "s1", "size": 2**64 - 1, "ts": 0.0}
    assert capfd.readouterr() == ("", "")


def test_scan_unlinks_the_segments_of_dead_processes(
    journal: Path, segment: MakeSegment, capfd: pytest.CaptureFixture[str]
) -> None:
    dead, mine = segment(), segment(mode=0o400)  # unlinked by name, whatever its mode
    journal.write_text(line(dead, pid=DEAD) + line(mine))
    MemoryRegistry("s")
    assert capfd.readouterr() == ("", gc_line(2, 1, 1) + SUCCESS)
    assert not exists(dead) and exists(mine)
    assert journal.read_text() == line(mine)


def test_live_records_are_left_alone(journal: Path, capfd: pytest.CaptureFixture[str]) -> None:
    text = line("/a") + line("/b", pid=1) + line("/a", size=9)  # pid 1 always runs
    journal.write_text(text)
    registry = MemoryRegistry("s")
    registry.scan_zombies()
    assert capfd.readouterr() == ("", GC_NONE * 2)
    assert journal.read_text() == text


def test_empty_journal_needs_no_cleanup(journal: Path, capfd: pytest.CaptureFixture[str]) -> None:
    journal.write_text("")
    MemoryRegistry("s")
    assert capfd.readouterr().err == GC_NONE
    assert journal.read_text() == ""


# Lines the reader takes, written as they stand when nothing needs a rewrite.
# The journal lines here are %-formatted (noqa: UP031): in f-strings every JSON brace would be doubled.
READABLE = [
    '{"ts":0.0,"size":8,"session":"s","pid":%d,"name":"/x"}' % PID,  # keys in any order  # noqa: UP031
    '{"name":"/x","extra":{"deep":[1,{"a":null}]},"pid":%d,"session":"s","size":8,"ts":0.0,"extra":1}' % PID,  # noqa: UP031
    '["/x",%d,"s",8,0.0]' % PID,  # the array form  # noqa: UP031
    '  {"name":"/x","pid":%d,"session":"s","size":8,"ts":5}  ' % PID,  # blanks around, integer ts  # noqa: UP031
    '{"name":"/x","pid":%d,"session":"s","size":8,"ts":-1.5e3}\r' % PID,  # noqa: UP031
    '{"name":"\\u002fx\\u00e9","pid":%d,"session":"s\\ud83d\\ude00","size":0,"ts":0.0}' % PID,  # noqa: UP031
]


@pytest.mark.parametrize("text", READABLE)
def test_readable_forms(journal: Path, capfd: pytest.CaptureFixture[str], text: str) -> None:
    journal.write_bytes(text.encode() + b"\n")
    MemoryRegistry("s")
    assert capfd.readouterr().err == GC_NONE
    assert journal.read_bytes() == text.encode() + b"\n"


def test_rewrite_writes_records_afresh_without_unknown_keys(journal: Path, capfd: pytest.CaptureFixture[str]) -> None:
    journal.write_text(
        '{"extra":[1,2],"ts":1.5,"size":8,"session":"s","pid":%d,"name":"/x"}\n' % PID  # noqa: UP031
        + '["/y",%d,"t",9,0]\n' % PID  # noqa: UP031
        + line("/gone", pid=DEAD)
    )
    MemoryRegistry("s")
    assert capfd.readouterr().err == gc_line(3, 2, 1) + SUCCESS
    assert journal.read_text() == line("/x", ts="1.5") + line("/y", session="t", size=9)


UNREADABLE = {
    "not json": b"not json",
    "empty line": b"",
    "blank line": b"   ",
    "bare value": b'"/x"',
    "trailing text": line("/x").strip().encode() + b" x",
    "two values": line("/x").strip().encode() * 2,
    "repeated key": b'{"name":"/x","name":"/y","pid":%d,"session":"s","size":8,"ts":0.0}' % PID,
    "repeated in array form": b'["/x",%d,"s",8,0.0,0.0]' % PID,
    "missing key": b'{"name":"/x","pid":%d,"session":"s","size":8}' % PID,
    "short array": b'["/x",%d,"s",8]' % PID,
    "pid as text": b'{"name":"/x","pid":"%d","session":"s","size":8,"ts":0.0}' % PID,
    "pid as float": b'{"name":"/x","pid":%d.0,"session":"s","size":8,"ts":0.0}' % PID,
    "pid beyond 32 bits": b'{"name":"/x","pid":4294967296,"session":"s","size":8,"ts":0.0}',
    "negative size": b'{"name":"/x","pid":%d,"session":"s","size":-8,"ts":0.0}' % PID,
    "size beyond 64 bits": b'{"name":"/x","pid":%d,"session":"s","size":18446744073709551616,"ts":0.0}' % PID,
    "name as number": b'{"name":1,"pid":%d,"session":"s","size":8,"ts":0.0}' % PID,
    "session null": b'{"name":"/x","pid":%d,"session":null,"size":8,"ts":0.0}' % PID,
    "ts as text": b'{"name":"/x","pid":%d,"session":"s","size":8,"ts":"0"}' % PID,
    "ts overflowing": b'{"name":"/x","pid":%d,"session":"s","size":8,"ts":1e400}' % PID,
    "ts NaN": b'{"name":"/x","pid":%d,"session":"s","size":8,"ts":NaN}' % PID,
    "container for a field": b'{"name":["/x"],"pid":%d,"session":"s","size":8,"ts":0.0}' % PID,
    "invalid UTF-8 in a string": b'{"name":"/x\xff","pid":%d,"session":"s","size":8,"ts":0.0}' % PID,
    "invalid UTF-8 outside": b"\xc3\x28" + line("/x").strip().encode(),
    "lone surrogate escape": b'{"name":"/x\\ud800","pid":%d,"session":"s","size":8,"ts":0.0}' % PID,
    "raw control character": b'{"name":"/x\x01","pid":%d,"session":"s","size":8,"ts":0.0}' % PID,
    "unclosed": b'{"name":"/x","pid":%d,' % PID,
    "deep nesting": b'{"x":' + b"[" * 100_000 + b"]" * 100_000 + b"}",
    "huge line": b'{"name":"' + b"x" * 20_000_000 + b'"}',
}


@pytest.mark.parametrize("bad", list(UNREADABLE.values()), ids=list(UNREADABLE))
def test_unreadable_lines_are_dropped_and_the_rest_kept(
    journal: Path, capfd: pytest.CaptureFixture[str], bad: bytes
) -> None:
    # The good lines stand before and after: a bad line must not cost the lines that follow it.
    journal.write_bytes(line("/before").encode() + bad + b"\n" + line("/after").encode())
    MemoryRegistry("s")
    assert capfd.readouterr() == ("", gc_line(3, 2, 0) + SUCCESS)
    assert journal.read_text() == line("/before") + line("/after")


def test_last_line_without_newline_is_a_line(journal: Path, capfd: pytest.CaptureFixture[str]) -> None:
    journal.write_text(line("/a") + line("/b", pid=DEAD).rstrip("\n"))
    MemoryRegistry("s")
    assert capfd.readouterr().err == gc_line(2, 1, 1) + SUCCESS
    assert journal.read_text() == line("/a")


def test_a_name_with_a_nul_byte_is_never_unlinked_as_a_shorter_name(
    journal: Path, segment: MakeSegment, capfd: pytest.CaptureFixture[str]
) -> None:
    victim = segment()
    journal.write_text('{"name":"%s\\u0000tail","pid":%d,"session":"s","size":8,"ts":0.0}\n' % (victim, DEAD))  # noqa: UP031
    MemoryRegistry("s")
    assert capfd.readouterr().err == gc_line(1, 0, 1) + SUCCESS
    assert exists(victim)


def test_cleanup_unlinks_the_registered_segments(
    journal: Path, segment: MakeSegment, capfd: pytest.CaptureFixture[str]
) -> None:
    a, b = segment(), segment()
    registry = MemoryRegistry("s")
    registry.log_allocation(a, 1)
    registry.log_allocation(b, 2)
    registry.log_allocation(a, 3)  # registered again: one entry
    text = journal.read_text()
    capfd.readouterr()
    assert registry.cleanup() is None  # type: ignore[func-returns-value]  # the None is what is checked
    assert not exists(a) and not exists(b)
    registry.cleanup()  # gone already: nothing to say
    assert capfd.readouterr() == ("", "")
    assert journal.read_text() == text  # the journal keeps them until their process is gone


@contextlib.contextmanager
def read_only(path: Path) -> Iterator[str]:
    """Make a file readable but not writable, for root too (immutable, where the file system can)."""
    if os.geteuid() != 0:
        path.chmod(0o444)
        yield "Permission denied (os error 13)"
        return
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode:
        pytest.skip("no way to make a file read-only for root here")
    try:
        yield "Operation not permitted (os error 1)"
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)


def test_journal_that_cannot_be_written_is_scanned_and_kept(
    journal: Path, segment: MakeSegment, capfd: pytest.CaptureFixture[str]
) -> None:
    dead = segment()
    text = line("/a") + line(dead, pid=DEAD)
    journal.write_text(text)
    with read_only(journal) as why:
        MemoryRegistry("s")
    assert capfd.readouterr().err == gc_line(2, 1, 1) + f"[NorvaCore] Cleanup ERROR: Failed to create reg file: {why}\n"
    assert journal.read_text() == text
    assert not exists(dead)


def test_rewrite_failing_half_way_puts_the_journal_back(journal: Path) -> None:
    # The rewrite (one record in the longer object form) would outgrow the file size limit, which
    # the old journal (two records in the array form) just fits.
    r = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent("""
        import os, resource, signal
        import norva_core
        text = '["/x",%d,"s",8,0.0]\\n["/gone",99999999,"s",1,0.0]\\n' % os.getpid()
        with open(".norva_memory_registry.jsonl", "w") as f:
            f.write(text)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(text), resource.RLIM_INFINITY))
        norva_core.shm.MemoryRegistry("s")
        print(open(".norva_memory_registry.jsonl").read() == text)
    """),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (r.returncode, r.stdout) == (0, "True\n"), r.stderr
    assert r.stderr.endswith(
        gc_line(2, 1, 1) + "[NorvaCore] Cleanup ERROR: Failed to write reg file: File too large (os error 27)\n"
    )


def test_rewrite_keeps_the_journals_mode(journal: Path) -> None:
    journal.write_text(line("/gone", pid=DEAD))
    journal.chmod(0o666)
    MemoryRegistry("s")
    assert journal.stat().st_mode & 0o777 == 0o666
    assert journal.read_text() == ""


def test_append_failure_is_reported_and_nothing_is_recreated(
    journal: Path, segment: MakeSegment, capfd: pytest.CaptureFixture[str]
) -> None:
    journal.mkdir()  # cannot be opened for appending
    name = segment()
    registry = MemoryRegistry("s")
    registry.log_allocation(name, 8)
    assert capfd.readouterr() == (
        "",
        "[NorvaCore] Journal ERROR: Failed to append to reg file: Is a directory (os error 21)\n",
    )
    assert journal.is_dir() and list(journal.iterdir()) == []
    registry.cleanup()  # the registry still knows the segment
    assert not exists(name)


def test_missing_journal_scan_is_silent(journal: Path, capfd: pytest.CaptureFixture[str]) -> None:
    MemoryRegistry("s").scan_zombies()
    assert capfd.readouterr() == ("", "")
    assert not journal.exists()


# ---- the host's helpers --------------------------------------------------------------------------


def test_helpers_journal_the_os_name_and_keep_the_resource_tracker_away(journal: Path, banner: str) -> None:
    name = f"nvt_{PID}_helper"
    segment = norva.shm.create(MemoryRegistry("host"), 100, name=name)
    try:
        assert norva.shm.os_name(segment) == "/" + name
        assert journal.read_text() == line("/" + name, session="host", size=100)
        segment.buf[:5] = b"hello"  # type: ignore[index]  # present in this test's state
        # Another process attaches and exits. Python's resource tracker would unlink the segment at
        # its exit (before 3.13) or complain about a leak; neither may happen.
        for given in (name, "/" + name):
            r = subprocess.run(
                [
                    sys.executable,
                    "-c",
                    "import sys, norva.shm\ns = norva.shm.attach(sys.argv[1])\nprint(bytes(s.buf[:5]))\ns.close()\n",
                    given,
                ],
                capture_output=True,
                text=True,
                timeout=60,
            )
            assert (r.returncode, r.stdout, r.stderr) == (0, "b'hello'\n", banner)
            assert exists(name)
    finally:
        segment.close()
        norva.shm.unlink(segment)
    assert not exists(name)


def test_create_takes_the_segment_back_when_it_cannot_be_journaled() -> None:
    class Refusing:
        def log_allocation(self, name: str, size: int) -> NoReturn:
            self.name = name
            raise OSError("no journal")

    journal = Refusing()
    with pytest.raises(OSError, match="no journal"):
        norva.shm.create(journal, 10)
    assert journal.name.startswith("/") and not exists(journal.name)


# ---- real faults: a killed process, concurrent writers ------------------------------------------


def python(code: str, *args: str, **kw: Any) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], text=True, **kw)


def test_segment_of_a_killed_process_is_unlinked_by_the_next_registry(
    journal: Path, capfd: pytest.CaptureFixture[str]
) -> None:
    mine = norva.shm.create(MemoryRegistry("parent"), 64)
    try:
        child = python(
            """
            import time, norva.shm
            from norva_core import shm
            segment = norva.shm.create(shm.MemoryRegistry("child"), 4096)
            print(norva.shm.os_name(segment), flush=True)
            time.sleep(120)
            """,
            stdout=subprocess.PIPE,
        )
        name = child.stdout.readline().strip()  # type: ignore[union-attr]  # a pipe was asked for
        child.kill()  # SIGKILL: no clean-up of any kind runs in the child
        child.wait()
        child.stdout.close()  # type: ignore[union-attr]  # a pipe was asked for
        assert child.returncode == -9
        assert exists(name)  # nothing else removed it: not the child, not a resource tracker
        capfd.readouterr()

        MemoryRegistry("next")
        assert not exists(name)
        assert capfd.readouterr().err == gc_line(2, 1, 1) + SUCCESS
        assert [json.loads(x)["name"] for x in journal.read_text().splitlines()] == [norva.shm.os_name(mine)]
        assert exists(mine.name)
    finally:
        mine.close()
        norva.shm.unlink(mine)


APPENDER = """
import sys
from norva_core import shm
registry = shm.MemoryRegistry("appender")
for i in range(500):
    registry.log_allocation(f"/nvt_{sys.argv[1]}_{i}", i)
print("done", flush=True)
sys.stdin.readline()  # stay alive until the journal has been checked
"""

SCANNER = """
import os, sys
from norva_core import shm
dead = '{"name":"/nvt_dead","pid":99999999,"session":"s","size":1,"ts":0.0}\\n'
registry = shm.MemoryRegistry("scanner")
print("ready", flush=True)
scans = 0
while not os.path.exists("stop") or scans < 20:
    with open(".norva_memory_registry.jsonl", "a") as f:
        f.write(dead)  # a record to drop, so that the scan rewrites the journal
    registry.scan_zombies()
    scans += 1
print(scans, flush=True)
"""


def test_concurrent_appends_survive_repeated_rewrites(journal: Path, workdir: Path) -> None:
    log = open(workdir / "scanner.err", "w")
    scanner = python(SCANNER, stdout=subprocess.PIPE, stderr=log)
    assert scanner.stdout.readline() == "ready\n"  # type: ignore[union-attr]  # a pipe was asked for
    appenders = [python(APPENDER, str(n), stdin=subprocess.PIPE, stdout=subprocess.PIPE) for n in range(4)]
    try:
        for p in appenders:
            assert p.stdout.readline() == "done\n"  # type: ignore[union-attr]  # a pipe was asked for
        (workdir / "stop").touch()
        scans = int(scanner.stdout.readline())  # type: ignore[union-attr]  # a pipe was asked for
        assert scanner.wait(timeout=60) == 0
        log.close()

        records = [json.loads(x) for x in journal.read_text().splitlines()]
        appended = {(r["pid"], r["name"], r["size"]) for r in records if r["session"] == "appender"}
        assert len(appended) == sum(r["session"] == "appender" for r in records) == 4 * 500
        assert scans >= 20
        assert (workdir / "scanner.err").read_text().count("Rewriting...") >= scans // 2  # rewrites raced the appends
    finally:
        for p in appenders:
            p.communicate("\n", timeout=60)


WAITER = """
import signal
import sys
from norva_core import shm
# A child started from a shell's background job inherits an ignored SIGINT: Ctrl-C is made to
# raise KeyboardInterrupt here whatever the parent did with it.
signal.signal(signal.SIGINT, signal.default_int_handler)
registry = shm.MemoryRegistry("waiter") if sys.argv[1] == "append" else None
print("ready", flush=True)
sys.stdin.readline()  # the journal is locked now
print("waiting", flush=True)
try:
    if registry is None:
        shm.MemoryRegistry("scanner")
    else:
        registry.log_allocation("/nvt_waiter", 1)
    print("done")
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("step", ["scan", "append"])
def test_ctrl_c_ends_a_wait_for_the_journal_lock(journal: Path, step: str) -> None:
    journal.write_text("")
    waiter = python(WAITER, step, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert waiter.stdout.readline() == "ready\n"  # type: ignore[union-attr]  # a pipe was asked for
        with open(journal, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            waiter.stdin.write("go\n")  # type: ignore[union-attr]  # a pipe was asked for
            waiter.stdin.flush()  # type: ignore[union-attr]  # a pipe was asked for
            assert waiter.stdout.readline() == "waiting\n"  # type: ignore[union-attr]  # a pipe was asked for
            time.sleep(0.2)  # into the wait
            waiter.send_signal(signal.SIGINT)
            # The lock is still held: only the interrupt can end the wait.
            out, _ = waiter.communicate(timeout=30)
    finally:
        if waiter.poll() is None:
            waiter.kill()
            waiter.communicate()
    assert out == "interrupted\n"
    assert journal.read_text() == ""  # nothing half-written
