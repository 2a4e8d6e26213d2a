#!/usr/bin/env bash
# Build the package into .venv and run the example job.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ensure_venv.sh"
cd "$ROOT"
"$PY" examples/train_and_evaluate.py "$@"
