"""Time to accuracy: the training seconds each library needs to reach given
test log-loss levels on the rotated binary set.

Each library gives a curve of (rounds, training seconds, test loss) points:

- Peers train `peer_rounds` rounds; the test loss after every `step` rounds
  comes from the model's own staged prediction (LightGBM num_iteration,
  XGBoost iteration_range, scikit-learn staged_predict_proba). Seconds come
  from a least-squares line in the round count through timed fits of a
  quarter, half, three quarters and all of the rounds (median of
  `repeats` fits each); its intercept is the set-up work (binning, data set
  construction) and its slope the cost of a round.
- nimbrel trains `chunk` rounds with fit, then adds `chunk` rounds at a time
  with fit_more up to `nimbrel_rounds`, taking the test loss after each
  call; the clock runs only inside those calls. Every fit_more call bins
  the data again, so the seconds of a one-round stump fit (measured first)
  are taken off each of them; re-scoring the existing trees stays in, a
  slight over-count.

The time to reach a level is read off the curve by linear interpolation
between the two points around the first crossing.
"""

from bench import datasets, launch, metrics, runners, suite, timing
from bench.report import progress, ratio, table
from bench.runners import Settings
from bench.runners.nimbrel import NimbrelRunner

DATASET = "rotated_binary"
LEVEL_STEPS = (0.0, 0.5, 0.8, 0.95)


def _line(xs, ys):
    """Least-squares line through the points: (intercept, slope)."""
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    return my - slope * mx, slope


def _peer_curve(runner, ds, settings, rounds, step, repeats):
    """Peer curve: staged losses, and seconds from the line through timed
    fits at a quarter, half, three quarters and all of the rounds."""
    counts = sorted({max(1, rounds * q // 4) for q in (1, 2, 3, 4)})
    fit_seconds, model = [], None
    for k in counts:
        times, model = timing.repeat_timed(lambda: runner.fit(ds, settings, k), repeats)
        fit_seconds.append(timing.median(times))
    setup, per_round = _line(counts, fit_seconds) if len(counts) > 1 else (0.0, fit_seconds[0] / rounds)
    grid = list(range(step, rounds + 1, step))
    losses = [metrics.score(ds, p) for p in runner.staged(model, ds, ds.X_test, grid)]
    return dict(rounds=grid, seconds=[setup + per_round * k for k in grid], losses=losses, setup=setup,
                per_round=per_round, timed_fits=dict(zip(counts, fit_seconds)))


def _setup_seconds(ds, settings, repeats):
    """Seconds of a one-round fit of a single stump without pair search:
    about the binning and set-up that every fit_more call repeats."""
    stump = Settings(**dict(settings.to_dict(), depth=1))
    bare = NimbrelRunner("set-up", {"n_screen": 0})
    return timing.median(timing.repeat_timed(lambda: bare.fit(ds, stump, 1), repeats)[0])


def _nimbrel_curve(runner, ds, settings, rounds, chunk, repeats):
    """nimbrel curve: fit, then fit_more in chunks, timing each call and
    taking the repeated set-up off every fit_more call."""
    setup = _setup_seconds(ds, settings, max(3, repeats))
    model, elapsed, grid, secs, losses = None, 0.0, [], [], []
    while not grid or grid[-1] < rounds:
        extra = min(chunk, rounds - (grid[-1] if grid else 0))
        if model is None:
            t, model = timing.timed(lambda: runner.fit(ds, settings, extra))
        else:
            t, model = timing.timed(lambda: runner.fit_more(model, ds, extra))
            t = max(0.0, t - setup)
        elapsed += t
        grid.append((grid[-1] if grid else 0) + extra)
        secs.append(elapsed)
        losses.append(metrics.score(ds, runner.predict(model, ds, ds.X_test)))
    return dict(rounds=grid, seconds=secs, losses=losses, per_round=elapsed / rounds, setup=setup)


def measure_curve(task):
    """Child side: the curve of one library (see the module)."""
    ds = datasets.load(DATASET, task["scale"])
    runner = runners.get(task["model"])
    settings = Settings(**task["settings"])
    suite.warm_up(runner, ds, settings)
    if hasattr(runner, "fit_more"):
        return _nimbrel_curve(runner, ds, settings, task["nimbrel_rounds"], task["chunk"], task["repeats"])
    return _peer_curve(runner, ds, settings, task["peer_rounds"], task["step"], task["repeats"])


def crossing(curve, level):
    """(seconds, rounds) at which the curve first reaches `level`, by
    linear interpolation between neighbouring points; None if never."""
    pts = list(zip(curve["rounds"], curve["seconds"], curve["losses"]))
    for i, (k, t, loss) in enumerate(pts):
        if loss > level:
            continue
        if i == 0:
            return t, k
        k0, t0, l0 = pts[i - 1]
        frac = (l0 - level) / (l0 - loss)
        return t0 + frac * (t - t0), k0 + frac * (k - k0)
    return None


def loss_at(curve, rounds):
    """Test loss of the curve after `rounds` rounds (None if not on it)."""
    return dict(zip(curve["rounds"], curve["losses"])).get(rounds)


def default_levels(curves, rounds):
    """Levels from LightGBM's loss at `rounds` rounds (or the worst such
    loss of any curve) towards the best loss any curve reached."""
    ref = loss_at(curves.get(runners.REFERENCE, {"rounds": [], "losses": []}), rounds)
    if ref is None:
        ref = max((loss_at(c, rounds) for c in curves.values() if loss_at(c, rounds) is not None), default=None)
    if ref is None:
        return []
    best = min(min(c["losses"]) for c in curves.values())
    if best >= ref:
        return [ref]
    return [ref - f * (ref - best) for f in LEVEL_STEPS]


def _cell(hit, ref_hit):
    """'seconds (rounds, ratio to LightGBM)' of a crossing."""
    if hit is None:
        return "not reached"
    return f"{hit[0]:.3g} s ({hit[1]:.0f} r, {ratio(hit[0], ref_hit[0] if ref_hit else None)})"


def level_table(curves, levels):
    """Seconds (and rounds) each curve needs to reach each level."""
    ref = curves.get(runners.REFERENCE)
    ref_hits = [crossing(ref, lv) if ref else None for lv in levels]
    body = [[runners.get(model).label] + [_cell(crossing(curve, lv), rh) for lv, rh in zip(levels, ref_hits)]
            for model, curve in curves.items()]
    return table(["model"] + [f"≤ {lv:.4f}" for lv in levels], body)


def summary_table(curves, rounds):
    """Per curve: rounds trained, loss at `rounds`, best loss, round cost
    and set-up seconds."""
    body = []
    for model, curve in curves.items():
        i = min(range(len(curve["losses"])), key=curve["losses"].__getitem__)
        at = loss_at(curve, rounds)
        body.append([runners.get(model).label, curve["rounds"][-1], f"{at:.4f}" if at is not None else "—",
                     f"{curve['losses'][i]:.4f} ({curve['rounds'][i]})", f"{curve['per_round']:.3g}",
                     f"{curve['setup']:.3g}"])
    head = ["model", "rounds trained", f"loss at {rounds} rounds", "best loss (round)", "s per round", "set-up s"]
    return table(head, body)


def run_tta(report, models, settings, scale, repeats, peer_rounds, nimbrel_rounds, step, chunk, levels=None):
    """Parent side: one child per library, then the tables."""
    curves, failed = {}, []
    for model in models:
        progress(f"time to accuracy: {runners.get(model).label}")
        task = dict(kind="curve", model=model, scale=scale, repeats=repeats, peer_rounds=peer_rounds,
                    nimbrel_rounds=nimbrel_rounds, step=step, chunk=chunk, settings=settings.to_dict())
        res = launch.run_child(task, settings.threads)
        if "error" in res:
            failed.append(f"{runners.get(model).label}: {res['error']}")
        else:
            curves[model] = res
    notes = "".join(f"\n\nFailed: {f}" for f in failed)
    if not curves:
        report.add(f"Time to accuracy on {DATASET}", notes.strip())
        return
    levels = levels or default_levels(curves, settings.rounds)
    report.add(f"Time to accuracy on {DATASET}",
               "Training seconds to reach each test log-loss level (rounds needed, ratio to LightGBM); "
               f"peers up to {peer_rounds} rounds, nimbrel up to {nimbrel_rounds}.\n\n"
               + level_table(curves, levels) + "\n\n" + summary_table(curves, settings.rounds) + notes)
