#!/usr/bin/env bash
# Installs a norva_core wheel into a fresh virtual environment and checks what a user gets:
# the package data in the wheel, both extensions and the norva package importable, and the
# libyaml the process loads being the copy bundled in the wheel (site-packages/*.libs), not
# the system's.
#
#   scripts/check_wheel.sh WHEEL [PYTHON]
set -euo pipefail

WHEEL="$(realpath "$1")"
PY="${2:-python3}"
ENV="$(mktemp -d /tmp/norva-wheel-check.XXXXXX)"
trap 'rm -rf "$ENV"' EXIT

echo "==> wheel contents"
"$PY" - "$WHEEL" <<'PYEOF'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
wanted = ["norva/__init__.py", "norva/py.typed", "norva_core-stubs/__init__.pyi", "norva_shm-stubs/__init__.pyi"]
missing = [w for w in wanted if w not in names]
libs = [n for n in names if ".libs/" in n]
exts = [n for n in names if n.endswith(".so") and "/" not in n]
print("  extensions:", ", ".join(exts))
print("  bundled:   ", ", ".join(libs) or "nothing")
print("  package:   ", len([n for n in names if n.startswith("norva/")]), "files under norva/, stubs:",
      ", ".join(n for n in names if n.endswith(".pyi")))
if missing or not any("libyaml" in n for n in libs) or len(exts) != 2:
    sys.exit(f"wheel is incomplete: missing {missing}, bundled {libs}, extensions {exts}")
PYEOF

echo "==> installing into a fresh environment"
"$PY" -m venv "$ENV"
"$ENV/bin/python" -m pip install -q --disable-pip-version-check --no-deps "$WHEEL"

# Run from the empty environment folder so that nothing is imported from a source tree.
cd "$ENV"
"$ENV/bin/python" -I - <<'PYEOF'
import glob, os, sys, sysconfig
import norva, norva_core, norva_shm

site = sysconfig.get_paths()["purelib"]
for mod in (norva, norva_core, norva_shm):
    assert mod.__file__.startswith(site), f"{mod.__name__} imported from {mod.__file__}, not {site}"
with open("/proc/self/maps") as maps:
    loaded = sorted({line.split()[-1] for line in maps if "libyaml" in line})
bundled = [p for p in loaded if p.startswith(site) and ".libs/" in p]
print("  imported norva, norva_core, norva_shm from", site)
print("  libyaml mapped:", *loaded, sep="\n    ")
if not loaded or bundled != loaded:
    sys.exit("the loaded libyaml is not (only) the bundled copy")
# A round trip through the YAML reader, on the bundled library.
norva_core.WorkflowEngine("steps: [a, b]\n")
print("  ok: the bundled libyaml is the one in use")
PYEOF
