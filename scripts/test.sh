#!/usr/bin/env bash
# Build the package (with the private test module) into .venv and run the
# whole test suite.
set -euo pipefail
export NIMBREL_TEST_HOOKS=ON NIMBREL_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/ensure_venv.sh"
cd "$ROOT"
"$PY" -m pytest -q "$@"
