#!/usr/bin/env bash
# Build the package (with the private test module, for the kernel timings)
# into .venv, install the peer libraries of the "bench" extra and run the
# benchmark; arguments go to `python -m bench` (see bench/README.md).
set -euo pipefail
export NIMBREL_TEST_HOOKS=ON NIMBREL_EXTRAS=bench NIMBREL_BENCH_LAUNCHER="bash scripts/bench.sh"
source "$(dirname "${BASH_SOURCE[0]}")/ensure_venv.sh"
cd "$ROOT"
"$PY" -m bench "$@"
