#!/usr/bin/env bash
# Build the package into .venv and run the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ensure_venv.sh"
cd "$ROOT"
"$PY" -m pytest -q tests "$@"
