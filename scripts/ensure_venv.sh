#!/usr/bin/env bash
# Create (or reuse) .venv with Python 3.13 and (re)build the package into it.
# Sourced by the other scripts; leaves PY pointing at the venv's python.
# With NIMBREL_TEST_HOOKS=ON in the environment the private test module
# _nimbrel_internals is built as well (the test command sets it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

say() { echo "[setup] $*" >&2; }

runs_313() {
    [ -n "$1" ] && "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1
}

find_python313() {
    local cand
    if cand="$(command -v python3.13 2>/dev/null)" && runs_313 "$cand"; then echo "$cand"; return 0; fi
    if command -v pyenv >/dev/null 2>&1; then
        local root; root="$(pyenv root 2>/dev/null || true)"
        for cand in $(ls -d "$root"/versions/3.13.* 2>/dev/null | sort -V -r); do
            if runs_313 "$cand/bin/python3.13"; then echo "$cand/bin/python3.13"; return 0; fi
        done
    fi
    for cand in /usr/local/bin/python3.13 /usr/bin/python3.13 "$HOME"/.pyenv/versions/3.13.*/bin/python3.13; do
        if runs_313 "$cand"; then echo "$cand"; return 0; fi
    done
    return 1
}

if ! runs_313 "$ROOT/.venv/bin/python"; then
    PY313="$(find_python313)" || { echo "error: no working Python 3.13 found (PATH or pyenv)" >&2; exit 1; }
    say "creating .venv with $PY313"
    rm -rf "$ROOT/.venv"
    "$PY313" -m venv "$ROOT/.venv"
fi
PY="$ROOT/.venv/bin/python"

# Build requirements live in the venv so rebuilds reuse build/ incrementally.
if ! "$PY" -c 'import scikit_build_core, pybind11, numpy, pytest' >/dev/null 2>&1; then
    say "installing build and test requirements from the package index"
    "$PY" -m pip install --quiet --upgrade pip
    "$PY" -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3.0" "numpy>=2.0" "pytest>=8" cmake ninja
fi
HOOKS="${NIMBREL_TEST_HOOKS:-OFF}"
if [ -d "$ROOT/build/cp313-cp313-linux_x86_64" ] || ls -d "$ROOT"/build/cp313-* >/dev/null 2>&1; then
    say "rebuilding the C++ core (incremental) and installing nimbrel into .venv"
else
    say "building the C++ core and installing nimbrel into .venv (the first build takes a minute or two)"
fi
# Runtime dependencies and the extras named in NIMBREL_EXTRAS (the test
# command asks for "test") come from pyproject.toml.
TARGET="$ROOT"
[ -n "${NIMBREL_EXTRAS:-}" ] && TARGET="$ROOT[$NIMBREL_EXTRAS]"
mkdir -p "$ROOT/build"
LOG="$ROOT/build/install.log"
if ! "$PY" -m pip install --no-build-isolation \
        -C "cmake.define.NIMBREL_TEST_HOOKS=$HOOKS" "$TARGET" >"$LOG" 2>&1; then
    tail -n 60 "$LOG" >&2
    echo "error: building or installing nimbrel failed; the full log is $LOG" >&2
    exit 1
fi
