"""The lines scripts/benchmark and the benchmark scripts (benchmarks/*.sh) print, one a figure:

    figure | value | baseline | ratio | goal | load

The load is the machine's one-minute load average when the figure was measured, and the
baseline's beside it where that was measured at another time: "1.2 (baseline 0.9)".
"""

HEADER = "figure | value | baseline | ratio | goal | load"


def load_average():
    """The machine's one-minute load average now."""
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def load_column(load, baseline_load=None):
    """The figure's load, and its baseline's where known ("" where neither is)."""
    text = f"{load:.1f}" if load is not None else ""
    if baseline_load is not None:
        text += f" (baseline {baseline_load:.1f})"
    return text.strip()


def figure_line(figure, value="", baseline="", ratio="", goal="", load=None, baseline_load=None):
    """One line, the load averages put in the last column; lines that are not figures (a skip,
    a failure) leave the later columns empty."""
    return " | ".join((figure, value, baseline, ratio, goal,
                       load_column(load, baseline_load))).rstrip()
