"""Command-line output: files and charts checked before any work and written whole."""

from __future__ import annotations

from pathlib import Path

from ._cli_input import CliError
from ._files import check_writable, is_stream, replaced_atomically

_SELF_CONTAINED_FORMATS = {"png", "pdf", "svg", "svgz", "jpg", "jpeg", "tif", "tiff", "webp", "eps", "ps"}


def save_plot(ax, path):
    with replaced_atomically(path) as tmp:
        ax.figure.savefig(tmp, dpi=120, format=image_format(path))
    report(f"plot written to {path}", path)


def report(message, path):
    """Print a line about an output written to ``path``: on standard error when the output is a stream
    (``/dev/stdout``, a pipe), so that the line does not end up inside it."""
    import sys

    print(message, file=sys.stderr if is_stream(path) else sys.stdout)


def image_format(path):
    """The image format of a --plot path: its suffix, PNG without one."""
    return Path(path).suffix[1:].lower() or "png"


def check_plot(path):
    """Check a --plot destination before any work: matplotlib present, folder present, a known image type."""
    use_agg()
    from matplotlib.figure import Figure

    check_writable(path)
    # Formats matplotlib writes by itself (others need external programs such as LaTeX).
    supported = set(Figure().canvas.get_supported_filetypes()) & _SELF_CONTAINED_FORMATS
    if image_format(path) not in supported:
        raise CliError(f"--plot {path}: unknown image type {Path(path).suffix!r} "
                       f"(known: {', '.join('.' + k for k in sorted(supported))})")


def check_outputs(outputs, inputs):
    """Check output paths before any work: writable, and none of them an input or another output."""
    seen = []
    for path in outputs:
        if path is None:
            continue
        check_writable(path)
        for other in [*inputs, *seen]:
            if other is not None and Path(path).resolve() == Path(other).resolve():
                raise CliError(f"{path}: is also {'an input' if other in inputs else 'another output'} "
                               "of this command; choose another output file")
        seen.append(path)


def unused_name(name, taken):
    """``name``, with underscores appended until it differs from every name in ``taken``."""
    while name in taken:
        name += "_"
    return name


def write_csv(frame, path):
    with replaced_atomically(path) as tmp:
        frame.to_csv(tmp, index=False)


def use_agg():
    try:
        import matplotlib
    except ImportError:
        raise CliError("--plot needs matplotlib: pip install 'nimbrel[plot]'") from None
    matplotlib.use("Agg")
