#!/usr/bin/env bash
# Prints the path of a free-threaded CPython, building one first when none is cached.
#
#   scripts/ft_python.sh [ft|tsan|deps]
#
# ft:   CPython 3.13 built with --disable-gil, in $NORVA_CACHE/cpython-3.13t
# tsan: the same, also built with --with-thread-sanitizer, in $NORVA_CACHE/cpython-3.13t-tsan
# deps: only the system packages the build needs (unless the ft build is cached), so that a build
#       started in the background later never waits for apt's lock
#
# The source is Debian's python3.13 source package of the trixie suite (the machine's own release
# may have no 3.13). It is fetched with a private apt configuration under $NORVA_CACHE/apt, so the
# machine's sources, lists and package cache stay untouched. The upstream tarball of the
# package is built with the fixes Debian took from upstream CPython (the security and crash fixes
# of its patch series: those whose subject names a CPython issue), and without Debian's own
# patches: those fit the interpreter to Debian's file layout (/usr, dist-packages, ensurepip
# disabled), which an interpreter in a private prefix must not have.
#
# The build goes to a cache folder outside the checkout ($NORVA_CACHE, by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/norva) and is reused while it works; delete the folder to rebuild.
set -euo pipefail

VARIANT="${1:-ft}"
CACHE="${NORVA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/norva}"
SERIES=3.13
SUITE=trixie
MIRROR="${NORVA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
JOBS="${NORVA_BUILD_JOBS:-$(nproc)}"

case "$VARIANT" in
    ft | deps)
        PREFIX="$CACHE/cpython-${SERIES}t"
        CONFIGURE_EXTRA=()
        ;;
    tsan)
        PREFIX="$CACHE/cpython-${SERIES}t-tsan"
        CONFIGURE_EXTRA=(--with-thread-sanitizer)
        ;;
    *)
        echo "usage: $0 [ft|tsan|deps]" >&2
        exit 2
        ;;
esac
PY="$PREFIX/bin/python${SERIES}t"

log() { printf '==> %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# usable: the interpreter runs, is free-threaded and has the modules the suite and pip need.
usable() {
    [ -x "$PY" ] && "$PY" -c '
import sysconfig, sys
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1
import sqlite3, ssl, ctypes, zlib, lzma, bz2, ensurepip, venv' 2>/dev/null
}

if usable; then
    echo "$PY"
    exit 0
fi

# The libraries behind the modules the suite and pip need: sqlite3, ssl, ctypes, zlib, lzma, bz2,
# uuid; readline for an interactive prompt. dpkg-dev unpacks source packages.
need=()
for pkg in build-essential dpkg-dev pkg-config libssl-dev zlib1g-dev libffi-dev libsqlite3-dev \
    libbz2-dev liblzma-dev uuid-dev libreadline-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
    log "installing system packages: ${need[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${need[@]}" >/dev/null
fi
[ "$VARIANT" != deps ] || exit 0

# The source package, through apt with a configuration of its own: a sources list naming only
# the trixie sources, its own lists and package cache. Nothing of /etc/apt or /var/lib/apt is read
# for sources or written.
APT_DIR="$CACHE/apt"
SRC_DIR="$CACHE/src"
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$SRC_DIR"
cat >"$APT_DIR/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR $SUITE main
EOF
APT_OPTS=(
    -o "Dir::Etc::sourcelist=$APT_DIR/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$APT_DIR/lists"
    -o "Dir::Cache=$APT_DIR/cache"
)
# apt hands downloads to an unprivileged user when run as root; that user cannot write into a
# private folder under root's home.
[ "$(id -u)" -ne 0 ] || APT_OPTS+=(-o "APT::Sandbox::User=root")

orig="$(compgen -G "$SRC_DIR/python${SERIES}_${SERIES}.*.orig.tar.[gx]z" | sort -V | tail -n 1 || true)"
if [ -z "$orig" ]; then
    log "fetching Debian's python$SERIES source package ($SUITE)"
    apt-get "${APT_OPTS[@]}" update -qq
    (cd "$SRC_DIR" && apt-get "${APT_OPTS[@]}" source --download-only -qq "python$SERIES")
    orig="$(compgen -G "$SRC_DIR/python${SERIES}_${SERIES}.*.orig.tar.[gx]z" | sort -V | tail -n 1 || true)"
    [ -n "$orig" ] || {
        echo "apt-get source python$SERIES left no upstream tarball in $SRC_DIR" >&2
        exit 1
    }
fi

debian="$(compgen -G "${orig%%.orig.tar.*}-*.debian.tar.[gx]z" | sort -V | tail -n 1 || true)"
[ -n "$debian" ] || {
    echo "no Debian patch tarball beside $orig in $SRC_DIR" >&2
    exit 1
}

BUILD="$CACHE/build/$(basename "$PREFIX")"
rm -rf "$BUILD" "$PREFIX"
mkdir -p "$BUILD/debian-patches"
log "unpacking $(basename "$orig") with the upstream fixes of $(basename "$debian")"
tar -xf "$orig" -C "$BUILD" --strip-components=1
tar -xf "$debian" -C "$BUILD/debian-patches" debian/patches
patches="$BUILD/debian-patches/debian/patches"
applied=0
while read -r name; do
    case "$name" in '' | '#'*) continue ;; esac
    sed -n '1,12p' "$patches/$name" | grep -q '^Subject:.*gh-[0-9]' || continue
    patch -d "$BUILD" -p1 -s -f --no-backup-if-mismatch <"$patches/$name" >"$BUILD/patch.log" 2>&1 || {
        cat "$BUILD/patch.log" >&2
        echo "Debian's $name does not apply to $(basename "$orig")" >&2
        exit 1
    }
    applied=$((applied + 1))
done <"$patches/series"
log "applied $applied upstream fixes"

start=$SECONDS
# The sanitized interpreter runs during its own build (module set-up, ensurepip, compileall): what
# it would report there is CPython's own business, and a report must not fail the build.
[ "$VARIANT" != tsan ] || export TSAN_OPTIONS="report_bugs=0 exitcode=0"
log "building CPython $SERIES free-threaded ($VARIANT) into $PREFIX with $JOBS jobs"
cd "$BUILD"
# No profile-guided optimisation: it triples the build time and the suite does not need it. Nor
# CPython's own test package: installing it means compiling a thousand more modules, three times
# over, which on the sanitized interpreter takes longer than building it.
./configure -q --disable-gil --prefix="$PREFIX" --with-ensurepip=install --disable-test-modules \
    "${CONFIGURE_EXTRA[@]}" >"$BUILD/configure.log" 2>&1 ||
    { tail -n 30 "$BUILD/configure.log" >&2; exit 1; }
make -s -j"$JOBS" >"$BUILD/make.log" 2>&1 || { tail -n 40 "$BUILD/make.log" >&2; exit 1; }
make -s install >"$BUILD/install.log" 2>&1 || { tail -n 40 "$BUILD/install.log" >&2; exit 1; }
log "built in $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"

if ! usable; then
    echo "the interpreter built in $PREFIX lacks a module the suite needs (see $BUILD/make.log)" >&2
    exit 1
fi
cd "$CACHE"
rm -rf "$BUILD"
echo "$PY"
