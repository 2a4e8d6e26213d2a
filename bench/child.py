"""Child-process side of a measurement: ``python -m bench.child`` reads one
task from standard input, runs it and prints the result for the parent."""

import json
import sys

from bench import kernel, launch, suite, tta

HANDLERS = {
    "fit": suite.measure_model,
    "kernel": kernel.measure_kernels,
    "curve": tta.measure_curve,
}


def main():
    task = json.loads(sys.stdin.read())
    launch.emit(HANDLERS[task["kind"]](task))


if __name__ == "__main__":
    main()
