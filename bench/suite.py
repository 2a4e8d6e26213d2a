"""The comparison tables: per data set and model, fit and predict seconds,
peak fit memory and the test metric, each with its ratio to LightGBM.

Each (data set, model) pair runs in its own child process: the child builds
the data set, warms the library up on a few hundred rows, fits once under
the memory probe, fits `repeats - 1` more times for timing, then predicts
the test rows at least three times.
"""

from bench import datasets, launch, memory, metrics, runners, timing
from bench.report import progress, ratio, seconds, table
from bench.runners import Settings

MIB = 2 ** 20


def warm_up(runner, ds, settings):
    """Imports the runner's library and fits two rounds on a few hundred
    rows, so that one-time work (imports, lazy initialisation, thread
    pools) is neither timed nor counted in the fit's memory."""
    runner.fit(ds.head(500), settings, 2)


def measure_model(task):
    """Child side: measures one model on one data set (see the module)."""
    ds = datasets.load(task["dataset"], task["scale"])
    info = dict(shape=ds.shape_text(), test_rows=len(ds.y_test), metric_name=metrics.metric_name(ds),
                task=ds.task, x_bytes=ds.X_train.nbytes)
    runner = runners.get(task["model"])
    reason = runner.unsupported(ds)
    if reason:
        return dict(info, skipped=reason)
    settings = Settings(**task["settings"])
    warm_up(runner, ds, settings)

    def fit():
        return runner.fit(ds, settings, settings.rounds)

    (first, model), peak, exact = memory.peak_of(lambda: timing.timed(fit))
    more, model = timing.repeat_timed(fit, task["repeats"] - 1) if task["repeats"] > 1 else ([], model)
    fit_times = [first] + more
    predict_times, pred = timing.repeat_timed(lambda: runner.predict(model, ds, ds.X_test), max(3, task["repeats"]))
    return dict(info, fit_s=timing.median(fit_times), fit_runs=fit_times, predict_s=timing.median(predict_times),
                peak_bytes=peak, peak_exact=exact, metric=metrics.score(ds, pred))


def run_model(dataset, model, settings, scale, repeats):
    """Parent side: measures `model` on `dataset` in a child process."""
    task = dict(kind="fit", dataset=dataset, model=model, scale=scale, repeats=repeats, settings=settings.to_dict())
    return launch.run_child(task, settings.threads)


def _row(model, res, ref):
    """One table row: figures of `res` and their ratios to `ref`."""
    label = runners.get(model).label
    if "error" in res or "skipped" in res:
        note = res.get("skipped") or "failed: " + res["error"]
        return [label, f"({note})"] + [""] * 9
    ref = ref if ref and "fit_s" in ref else {}
    mem = res["peak_bytes"] / MIB
    return [label,
            seconds(res["fit_s"]), ratio(res["fit_s"], ref.get("fit_s")),
            f"{seconds(min(res['fit_runs']))}–{seconds(max(res['fit_runs']))}",
            seconds(res["predict_s"]), ratio(res["predict_s"], ref.get("predict_s")),
            f"{mem:.1f}", f"{res['peak_bytes'] / res['x_bytes']:.2f}",
            ratio(res["peak_bytes"], ref.get("peak_bytes")),
            f"{res['metric']:.4f}", ratio(res["metric"], ref.get("metric"))]


def dataset_table(dataset, results):
    """Title line and table of one data set from {model: result}."""
    ref = results.get(runners.REFERENCE)
    info = next((r for r in results.values() if "shape" in r), None)
    if info is None:
        title = f"`{dataset}`"
        metric = "metric"
    else:
        title = (f"`{dataset}`: {info['task']}, training set {info['shape']} ({info['x_bytes'] / MIB:.1f} MiB), "
                 f"{info['test_rows']:,} test rows")
        metric = info["metric_name"]
    headers = ["model", "fit s", "fit ×LGB", "fit s range", "predict s", "predict ×LGB", "fit MiB",
               "fit mem / X", "mem ×LGB", metric, f"{metric} ×LGB"]
    rows = [_row(model, res, ref) for model, res in results.items()]
    return title + "\n\n" + table(headers, rows)


def merge_passes(parts):
    """One result from the same model's results of several passes: every
    fit time pooled (their median shown), the median of the passes' predict
    medians, and the first pass's memory and metric (the same fits)."""
    ok = [r for r in parts if "fit_s" in r]
    if len(ok) < len(parts):
        return next(r for r in parts if "fit_s" not in r)
    merged = dict(ok[0])
    merged["fit_runs"] = [t for r in ok for t in r["fit_runs"]]
    merged["fit_s"] = timing.median(merged["fit_runs"])
    merged["predict_s"] = timing.median([r["predict_s"] for r in ok])
    merged["peak_exact"] = all(r.get("peak_exact") is not False for r in ok)
    return merged


def run_suite(report, dataset_names, models, settings, scale, repeats, passes=1):
    """Measures every model on every data set; adds one section per set.
    With several passes, every model is measured once per pass, the models
    taking turns, so that a slow spell of a shared machine falls on all of
    them rather than on one."""
    inexact = False
    for dataset in dataset_names:
        parts = {model: [] for model in models}
        for k in range(passes):
            for model in models:
                turn = f" (pass {k + 1} of {passes})" if passes > 1 else ""
                progress(f"{dataset}: {runners.get(model).label}{turn}")
                parts[model].append(run_model(dataset, model, settings, scale, repeats))
        results = {model: merge_passes(runs) for model, runs in parts.items()}
        inexact |= any(r.get("peak_exact") is False for r in results.values())
        report.add(f"Data set {dataset}", dataset_table(dataset, results))
    if inexact:
        report.add("Note", "The peak could not be reset before some fits; their memory figures are lower bounds.")


def run_scaling(report, dataset, models, settings, scale, repeats):
    """Fit seconds with one thread and with `settings.threads` threads."""
    body = []
    one = Settings(**dict(settings.to_dict(), threads=1))
    for model in models:
        label = runners.get(model).label
        progress(f"thread scaling: {label}")
        t1, tn = (run_model(dataset, model, s, scale, repeats).get("fit_s") for s in (one, settings))
        body.append([label, seconds(t1), seconds(tn), ratio(t1, tn)])
    headers = ["model", "fit s, 1 thread", f"fit s, {settings.threads} threads", "speed-up"]
    report.add(f"Thread scaling on {dataset}", table(headers, body))
