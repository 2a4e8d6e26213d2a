"""Write scikit-learn's bundled breast cancer data set as CSV files for the command line.

The 569 tumours (30 numeric measurements each, target column ``diagnosis``
with the labels "malignant" and "benign") are split, stratified by label and
with a fixed seed, into train (60 %), valid (20 %) and test (20 %) files.

Run with:  .venv/bin/python examples/breast_cancer_csv.py OUT_DIR
"""

import argparse
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split


def write_csv_files(out_dir, seed=0):
    """Write train.csv, valid.csv and test.csv into ``out_dir``; return their paths."""
    data = load_breast_cancer(as_frame=True)
    frame = data.frame.rename(columns={"target": "diagnosis"})
    frame["diagnosis"] = np.asarray(data.target_names)[data.target]
    train, rest = train_test_split(frame, test_size=0.4, stratify=frame["diagnosis"], random_state=seed)
    valid, test = train_test_split(rest, test_size=0.5, stratify=rest["diagnosis"], random_state=seed)
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, part in (("train", train), ("valid", valid), ("test", test)):
        paths[name] = out_dir / f"{name}.csv"
        part.to_csv(paths[name], index=False)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", help="folder for train.csv, valid.csv and test.csv")
    paths = write_csv_files(parser.parse_args().out_dir)
    print("wrote " + ", ".join(f"{p} ({sum(1 for _ in open(p)) - 1} rows)" for p in paths.values()))


if __name__ == "__main__":
    main()
