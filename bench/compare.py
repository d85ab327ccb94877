#!/usr/bin/env python3
"""Times a command against its peer, run for run in turn, and prints one row of the table.

    compare.py RUNS WARMUP LABEL TARGET STDIN -- OURS... -- PEER...

The two commands alternate (ours, peer, ours, peer, ...), so that whatever else the machine
is doing at a moment weighs on both alike; a shared machine drifts over seconds, and timing
all runs of one command before all runs of the other turns that drift into a false ratio.
Both runs of a pair are held to the same processor, and the pairs take turns over the
processors: on a virtual machine one processor can run markedly slower than the other for
seconds at a time, and the scheduler, left alone, often keeps one command on the slow one
for many runs in a row.
Each command runs without a shell, its standard output to /dev/null; ours reads STDIN (a
file, or - for none). Exit statuses 0 and 1 are results (rg answers 1 when nothing
matches); any other stops the script.

The row, tab-separated: label, our median (s), the peer's median (s), the ratio (the median
of the ratios of each of our runs to the peer's run beside it), the range of those ratios,
the target, whether it is met, and our peak resident memory (MiB) in one more run. The
ratio is taken pair by pair for the same reason the runs alternate: two runs side by side
meet the same machine, and the median of their ratios is not thrown off by a slow spell that
the median of each command's times, taken apart, would pass on to one side. A target "<= X"
is a ratio; "< X s" is a time of our own; "-" marks a bound, a part of the work measured
alone for comparison, with nothing to meet.
"""
import os
import statistics
import sys
import tempfile
import time


def run_once(argv, stdin_path):
    """Seconds from spawning to reaping; posix_spawn starts a child far faster than Popen."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin_path if stdin_path != "-" else os.devnull,
                os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit(f"{' '.join(argv)} ended with status {code}")
    return elapsed


def peak_memory_kib(argv, stdin_path):
    """Our peak resident memory, from GNU time: a child of this script would count the
    script's own pages, which it shares until it starts the program."""
    with tempfile.NamedTemporaryFile("r") as report:
        run_once(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], stdin_path)
        return int(report.read().split()[-1])


def main():
    args = sys.argv[1:]
    runs, warmup, label, target, stdin_path = int(args[0]), int(args[1]), *args[2:5]
    rest = args[5:]
    split = [i for i, a in enumerate(rest) if a == "--"]
    if len(split) != 2 or split[0] != 0:
        sys.exit(__doc__)
    ours, peer = rest[1 : split[1]], rest[split[1] + 1 :]

    times = {"ours": [], "peer": []}
    processors = sorted(os.sched_getaffinity(0))
    for n in range(warmup + runs):
        os.sched_setaffinity(0, {processors[n % len(processors)]})  # the children inherit it
        elapsed_ours = run_once(ours, stdin_path)
        elapsed_peer = run_once(peer, "-")
        if n >= warmup:
            times["ours"].append(elapsed_ours)
            times["peer"].append(elapsed_peer)
    os.sched_setaffinity(0, processors)
    peak = peak_memory_kib(ours, stdin_path)

    mine, theirs = statistics.median(times["ours"]), statistics.median(times["peer"])
    pairs = [a / b for a, b in zip(times["ours"], times["peer"])]
    ratio = statistics.median(pairs)
    if target == "-":
        met = "-"
    elif target.endswith(" s"):
        met = "yes" if mine < float(target.split()[-2]) else "NO"
    else:
        met = "yes" if ratio <= float(target.split()[-1]) else "NO"
    print("\t".join([label, f"{mine:.4f}", f"{theirs:.4f}", f"{ratio:.2f}",
                     f"{min(pairs):.2f}-{max(pairs):.2f}", target, met,
                     f"{peak / 1024:.1f}"]))


if __name__ == "__main__":
    main()
