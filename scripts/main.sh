#!/usr/bin/env bash
# Build the package into .venv, then train, evaluate and inspect a model with
# the command line on scikit-learn's bundled breast cancer data (written to
# CSV by the example). Everything it writes goes to out/.
set -euo pipefail
export NIMBREL_EXTRAS=plot
source "$(dirname "${BASH_SOURCE[0]}")/ensure_venv.sh"
cd "$ROOT"
OUT="$ROOT/out"
NIMBREL="$ROOT/.venv/bin/nimbrel"
MODEL="$OUT/breast_cancer.nimbrel"

"$PY" examples/breast_cancer_csv.py "$OUT/data"
"$NIMBREL" train "$OUT/data/train.csv" --target diagnosis --valid "$OUT/data/valid.csv" \
    --param n_estimators=300 --param learning_rate=0.1 --param standardize=true --output "$MODEL"
"$NIMBREL" evaluate "$MODEL" "$OUT/data/test.csv"
echo "top features:"
"$NIMBREL" importance "$MODEL" --top 8 --plot "$OUT/importance.png"
"$NIMBREL" predict "$MODEL" "$OUT/data/test.csv" --output "$OUT/test_predictions.csv"
"$NIMBREL" explain "$MODEL" "$OUT/data/test.csv" --output "$OUT/test_contributions.csv" \
    --plot "$OUT/explain_row0.png" --row 0
