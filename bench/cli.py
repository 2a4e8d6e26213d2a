"""Command line of the benchmark: ``python -m bench [options]``.

Runs nimbrel_core beside LightGBM, XGBoost and scikit-learn's
HistGradientBoosting (those that are installed) and prints Markdown tables;
--write-results also saves them, with the machine, date and commit, to
bench/RESULTS.md. See bench/README.md.
"""

import argparse
import os
import shlex
import sys

from bench import datasets, kernel, runners, suite, tta
from bench.report import ROOT, Report, progress
from bench.runners import Settings

SECTIONS = ("main", "kernel", "tta", "scaling")
DEFAULT_SECTIONS = "main,kernel,tta"
TTA_MODELS = "lightgbm,xgboost,sklearn-hgb,nimbrel,nimbrel-screen4"
SCALING_MODELS = "nimbrel,nimbrel-lineage2"
QUICK_SCALE = 0.05


def _choices(text, allowed, what, parser):
    """Comma-separated names, each checked against `allowed`."""
    names = [n for n in text.split(",") if n]
    bad = [n for n in names if n not in allowed]
    if bad:
        parser.error(f"unknown {what}: {', '.join(bad)} (choose from {', '.join(allowed)})")
    return names


def build_parser():
    """The argument parser."""
    ap = argparse.ArgumentParser(prog="python -m bench", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help=f"small smoke-test run: --scale {QUICK_SCALE} (bundled sets and kernels keep their size)")
    ap.add_argument("--scale", type=float, default=None, help="factor on the generated sets' row counts (1)")
    ap.add_argument("--datasets", default=",".join(datasets.LOADERS), help="comma-separated data sets")
    ap.add_argument("--models", default=",".join(runners.RUNNERS), help="comma-separated models")
    ap.add_argument("--sections", default=DEFAULT_SECTIONS, help=f"comma-separated, of {', '.join(SECTIONS)}")
    ap.add_argument("--threads", type=int, default=2, help="threads of every library (2)")
    ap.add_argument("--repeats", type=int, default=3, help="timed fits per model; the median is shown (3)")
    ap.add_argument("--passes", type=int, default=1,
                    help="rounds of turns through the models, each fitting --repeats times; the times are pooled (1)")
    ap.add_argument("--rounds", type=int, default=60, help="boosting rounds (60)")
    ap.add_argument("--learning-rate", type=float, default=0.12)
    ap.add_argument("--kernel-rows", type=int, default=100_000)
    ap.add_argument("--kernel-features", type=int, default=16)
    ap.add_argument("--kernel-calls", type=int, default=5, help="timed calls per kernel (5)")
    ap.add_argument("--tta-models", default=TTA_MODELS, help="models of the time-to-accuracy table")
    ap.add_argument("--tta-peer-rounds", type=int, default=None, help="peers' rounds there (10 x --rounds)")
    ap.add_argument("--tta-nimbrel-rounds", type=int, default=None, help="nimbrel's rounds there (2 x --rounds)")
    ap.add_argument("--tta-step", type=int, default=5, help="rounds between the peers' loss readings (5)")
    ap.add_argument("--tta-chunk", type=int, default=10, help="rounds per nimbrel fit / fit_more call (10)")
    ap.add_argument("--tta-repeats", type=int, default=3,
                    help="timed fits per round count of the peers' time line (3)")
    ap.add_argument("--tta-levels", default=None, help="comma-separated log-loss levels (default: derived)")
    ap.add_argument("--scaling-models", default=SCALING_MODELS, help="models of the thread-scaling table")
    ap.add_argument("--write-results", nargs="?", const=str(ROOT / "bench" / "RESULTS.md"), default=None,
                    metavar="PATH", help="also write the tables to PATH (bench/RESULTS.md)")
    ap.add_argument("--list", action="store_true", help="list data sets and models, then exit")
    return ap


def parse_args(argv=None):
    """Parsed and checked options."""
    ap = build_parser()
    args = ap.parse_args(argv)
    args.datasets = _choices(args.datasets, list(datasets.LOADERS), "data set", ap)
    args.models = _choices(args.models, list(runners.RUNNERS), "model", ap)
    args.sections = _choices(args.sections, SECTIONS, "section", ap)
    args.tta_models = _choices(args.tta_models, list(runners.RUNNERS), "model", ap)
    args.scaling_models = _choices(args.scaling_models, list(runners.RUNNERS), "model", ap)
    if args.scale is None:
        args.scale = QUICK_SCALE if args.quick else 1.0
    if min(args.repeats, args.passes, args.tta_repeats, args.threads, args.rounds, args.kernel_calls) < 1:
        ap.error("--repeats, --passes, --tta-repeats, --threads, --rounds and --kernel-calls must be at least 1")
    args.tta_peer_rounds = args.tta_peer_rounds or 10 * args.rounds
    args.tta_nimbrel_rounds = args.tta_nimbrel_rounds or 2 * args.rounds
    if args.tta_levels:
        args.tta_levels = sorted((float(v) for v in args.tta_levels.split(",")), reverse=True)
    return args


def list_choices():
    """Prints the data sets and models."""
    print("data sets:")
    for name, loader in datasets.LOADERS.items():
        print(f"  {name:<16} {loader.__doc__.splitlines()[0]}")
    print("models:")
    for name, runner in runners.RUNNERS.items():
        print(f"  {name:<18} {runner.label}")


def command_line(argv):
    """The command as typed (scripts/bench.sh names itself in the
    environment; otherwise python -m bench)."""
    launcher = os.environ.get("NIMBREL_BENCH_LAUNCHER", "python -m bench")
    return " ".join([launcher, *(shlex.quote(a) for a in argv)]).strip()


def describe(settings, args):
    """One line with the settings of the run."""
    return (f"{settings.rounds} rounds, learning rate {settings.learning_rate}, depth {settings.depth} / "
            f"{settings.leaves} leaves, {settings.bins} bins, L2 {settings.reg_lambda}, "
            f"min {settings.min_leaf} rows per leaf, {settings.threads} threads, "
            f"median of {args.repeats * args.passes} fits"
            + (f" in {args.passes} passes, the models taking turns" if args.passes > 1 else "")
            + f", scale {args.scale:g}")


def run_sections(report, args, settings):
    """Runs the chosen sections; the quick kernel timings come first."""
    if "kernel" in args.sections:
        kernel.run_kernels(report, args.kernel_rows, args.kernel_features, args.kernel_calls)
    if "main" in args.sections:
        suite.run_suite(report, args.datasets, args.models, settings, args.scale, args.repeats, args.passes)
    if "tta" in args.sections:
        tta.run_tta(report, args.tta_models, settings, args.scale, args.tta_repeats, args.tta_peer_rounds,
                    args.tta_nimbrel_rounds, args.tta_step, args.tta_chunk, args.tta_levels)
    if "scaling" in args.sections:
        suite.run_scaling(report, tta.DATASET, args.scaling_models, settings, args.scale, args.repeats)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    if args.list:
        list_choices()
        return
    settings = Settings(rounds=args.rounds, learning_rate=args.learning_rate, threads=args.threads)
    report = Report(command_line(argv), describe(settings, args), args.write_results)
    print(report.header(), flush=True)
    run_sections(report, args, settings)
    if args.write_results:
        report.write(complete=True)
        progress(f"wrote {args.write_results}")
