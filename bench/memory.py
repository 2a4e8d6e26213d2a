"""Peak memory of one call, read from the kernel's accounting of this
process (Linux /proc).

Before the call the process's peak resident set size (VmHWM) is reset to
its current size by writing 5 to /proc/self/clear_refs; after the call the
peak minus the resident size just before the call is the extra memory the
call needed at its worst moment. Everything already resident before the
call (the interpreter, the imported libraries, the data set) is not
counted. Without the reset (kernels before 4.0, or a refused write) the
peak so far stands in as the baseline, which can only under-count; the
result says which way was used.
"""

import resource


def _status_kib(field):
    """A 'kB' field of /proc/self/status (e.g. VmRSS, VmHWM), in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _reset_peak():
    """Resets VmHWM to the current resident size; False if not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def current_bytes():
    """Resident set size of this process now."""
    return _status_kib("VmRSS") * 1024


def peak_of(fn):
    """Calls fn() and returns (its result, extra peak bytes, exact).

    `exact` is False when the peak could not be reset before the call."""
    exact = _reset_peak()
    baseline = _status_kib("VmRSS") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = fn()
    peak = _status_kib("VmHWM")
    return result, max(0, peak - baseline) * 1024, exact
