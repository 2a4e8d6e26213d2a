"""Benchmark harness: nimbrel_core side by side with LightGBM, XGBoost and
scikit-learn's HistGradientBoosting on generated and bundled data sets.

Run it as ``python -m bench`` (or ``bash scripts/bench.sh``); see
bench/README.md for the options and the meaning of every table.
"""
