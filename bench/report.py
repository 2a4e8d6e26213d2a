"""Markdown tables, run metadata (machine, date, commit, versions) and the
results file."""

import datetime
import os
import platform
import subprocess
import sys
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGES = ("numpy", "nimbrel", "lightgbm", "xgboost-cpu", "xgboost", "scikit-learn")


def progress(message):
    """Prints a progress line on standard error (the tables go to
    standard output)."""
    print(f"[bench] {message}", file=sys.stderr, flush=True)


def table(headers, rows):
    """A Markdown table; numeric-looking columns are right-aligned."""
    align = ["---:" if i > 0 else "---" for i in range(len(headers))]
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def seconds(x):
    """Seconds with three significant digits (or '—')."""
    if x is None:
        return "—"
    return f"{x:.3g}" if x >= 0.001 else f"{x:.2e}"


def ratio(x, ref):
    """x / ref as '1.23×' (or '—' when either is missing or ref is 0)."""
    if x is None or not ref:
        return "—"
    r = x / ref
    return f"{r:.3g}×"


def cpu_model():
    """CPU model name and logical core count from /proc/cpuinfo."""
    try:
        with open("/proc/cpuinfo") as f:
            lines = f.read().splitlines()
    except OSError:
        return platform.processor() or "unknown", os.cpu_count()
    names = [ln.split(":", 1)[1].strip() for ln in lines if ln.startswith("model name")]
    cores = sum(1 for ln in lines if ln.startswith("processor"))
    return (names[0] if names else "unknown"), cores or os.cpu_count()


def memory_total():
    """Physical memory in GiB from /proc/meminfo (None if unreadable)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) / 2 ** 20
    except OSError:
        pass
    return None


def git_commit():
    """Short commit hash, with '-dirty' when tracked files have changes."""
    def git(*args):
        return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True)
    head = git("rev-parse", "--short", "HEAD")
    if head.returncode != 0:
        return "unknown"
    dirty = git("status", "--porcelain", "--untracked-files=no").stdout.strip()
    return head.stdout.strip() + ("-dirty" if dirty else "")


def versions():
    """Installed versions of Python and the compared packages."""
    out = {"python": platform.python_version()}
    for name in PACKAGES:
        try:
            out[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            pass
    return out


class Report:
    """Collects the run's sections, prints each one as it is added and,
    given a `path`, rewrites the Markdown file there after every section, so
    that an interrupted run keeps what it measured."""

    def __init__(self, command, settings_text, path=None):
        self.command = command
        self.path = path
        self.settings_text = settings_text
        self.started = datetime.datetime.now(datetime.timezone.utc)
        self.commit = git_commit()
        self.sections = []

    def header(self):
        """Metadata lines of the run."""
        model, cores = cpu_model()
        mem = memory_total()
        mem_text = f", {mem:.0f} GiB memory" if mem else ""
        vers = ", ".join(f"{k} {v}" for k, v in versions().items())
        wait = os.environ.get("OMP_WAIT_POLICY", "(unset)")
        return "\n".join([
            f"- Date: {self.started:%Y-%m-%d %H:%M} UTC",
            f"- Machine: {model}, {cores} logical cores{mem_text}, {platform.system()} {platform.release()}",
            f"- Commit: {self.commit}",
            f"- Command: `{self.command}`",
            f"- Settings: {self.settings_text}; OMP_WAIT_POLICY={wait}",
            f"- Versions: {vers}",
        ])

    def add(self, title, text):
        """Adds (and prints) a section."""
        self.sections.append((title, text))
        print(f"\n## {title}\n\n{text}\n", flush=True)
        if self.path:
            self.write(complete=False)

    def write(self, complete):
        """Writes the report so far to the file; an incomplete one says so."""
        elapsed = datetime.datetime.now(datetime.timezone.utc) - self.started
        state = "" if complete else " (run not finished)"
        parts = ["# Benchmark results", "", self.header(),
                 f"- Wall time of the run: {elapsed.total_seconds() / 60:.1f} min{state}", ""]
        for title, text in self.sections:
            parts += [f"## {title}", "", text, ""]
        Path(self.path).write_text("\n".join(parts))
