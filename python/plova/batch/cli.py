"""The plova-batch command: its arguments, the jobs that they ask for, and the run from the
first check to the exit status."""

from __future__ import annotations

import argparse
import importlib.util
import logging
import math
import sys
import time
from typing import List, Optional, Sequence, Tuple

from plova._audio_files import AUDIO_EXTENSIONS

from .cluster import DEFAULT_CONNECT_SECONDS, _cluster_for
from .jobs import check_jobs, check_results_file, find_inputs, jobs_from_manifest, jobs_of, \
    parse_key
from .progress import DEFAULT_RESULTS, Progress, summary, write_results
from .records import CONVERTED, KEPT, BatchRun, Job, UsageError, _stopped
from .run import DEFAULT_GRACE_SECONDS, _MAX_FILES_PER_TASK, _MIN_FILES_PER_TASK, run_jobs
from .signals import StopSignals, _pipes_watched
from .temporary import remove_temporaries


# The command line's exit statuses.
EXIT_DONE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as a shell shows a program ended by Ctrl-C


def _argument_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="plova-batch",
        usage="plova-batch IN_DIR OUT_DIR --keys K[,K...] [options]\n"
              "       plova-batch --manifest JOBS.csv [options]",
        description="Converts many audio files at many key shifts with plova, on this "
                    "machine's cores or on a Dask cluster: resumable, with no half-written "
                    "output under an output's name, and a results file with one line per job. "
                    "8- and 16-bit PCM WAV get the plova command's bytes; other formats (FLAC, "
                    "Ogg Vorbis and Opus, MP3, AIFF, WAV of 24 or 32 bits or floating point) "
                    "go through soundfile and keep their container and sample format, the "
                    "shift passing through 16 bits.",
        epilog="Exit status: 0 every job done, 1 some failed (the summary and the results file "
               "say which), 2 a usage error or jobs refused before anything ran, 130 stopped "
               "by Ctrl-C; stopped by SIGTERM or SIGHUP, it ends by that signal, and by "
               "SIGPIPE when no one reads its output any more (| head).")
    parser.add_argument("folders", nargs="*", metavar="IN_DIR OUT_DIR",
                        help="every audio file under IN_DIR (recursively: "
                             f"{' '.join(AUDIO_EXTENSIONS)}, in any case) is converted at each "
                             "key into the same place under OUT_DIR, take.flac as "
                             "take_+2.flac; files that an earlier run wrote (the journal of their "
                             "folder lists them) are left out")
    parser.add_argument("--keys", help="the key shifts in semitones, separated by commas: "
                                       "--keys -2,2,5")
    parser.add_argument("--pattern", action="append", metavar="GLOB",
                        help="only the files of IN_DIR that match this shell pattern, in any "
                             "case: against the name ('*.flac'), or where it holds a / against "
                             "the path under IN_DIR ('speaker1/*', where * also matches /); "
                             "repeated, any of them")
    parser.add_argument("--manifest", metavar="JOBS.csv",
                        help="the jobs from a CSV file whose first line names the columns "
                             "input, output and key; paths relative to its folder")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the Dask cluster of this scheduler (tcp://host:8786); its "
                             "workers need the same plova and the same paths. Without it a "
                             "local cluster runs on this machine's cores")
    parser.add_argument("--connect-timeout", type=float, default=DEFAULT_CONNECT_SECONDS,
                        metavar="SECONDS",
                        help="how long to try to reach the --scheduler (default "
                             f"{DEFAULT_CONNECT_SECONDS:g})")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--results", default=DEFAULT_RESULTS, metavar="FILE",
                        help=f"where the results go (default: {DEFAULT_RESULTS})")
    parser.add_argument("--files-per-task", type=int, metavar="N",
                        help="files in each task (default: from "
                             f"{_MAX_FILES_PER_TASK} shrinking to {_MIN_FILES_PER_TASK})")
    parser.add_argument("--fsync", action="store_true",
                        help="flush every output to the disk before it is renamed into place, "
                             "so that it survives a power loss (slower)")
    parser.add_argument("--grace", type=float, default=DEFAULT_GRACE_SECONDS, metavar="SECONDS",
                        help="how long Ctrl-C (or SIGTERM, SIGHUP) lets the conversions under "
                             f"way finish (default {DEFAULT_GRACE_SECONDS:g}); a second one "
                             "abandons them at once")
    return parser


def _arguments(argv: Sequence[str]) -> List[str]:
    """argv with `--keys -2,2` joined as `--keys=-2,2`: argparse would take a value that starts
    with a minus sign for an option."""
    out = []
    args = iter(argv)
    for arg in args:
        if arg == "--keys":
            value = next(args, None)
            out.append(arg if value is None else f"--keys={value}")
        else:
            out.append(arg)
    return out


def plan(args: argparse.Namespace) -> Tuple[List[Job], List[str]]:
    """The checked jobs that the arguments ask for, and notes on them for the user: files of
    IN_DIR left out as an earlier run's outputs."""
    notes = []
    if args.manifest:
        if args.folders or args.keys:
            raise UsageError("give either IN_DIR OUT_DIR --keys or --manifest, not both")
        if args.pattern:
            raise UsageError("--pattern chooses among the files of IN_DIR; a manifest names "
                             "its inputs")
        jobs = jobs_from_manifest(args.manifest)
    else:
        if len(args.folders) != 2 or args.keys is None:
            raise UsageError("give IN_DIR OUT_DIR --keys K[,K...], or --manifest JOBS.csv")
        try:
            keys = [parse_key(k) for k in args.keys.split(",")]
        except ValueError as e:
            raise UsageError(f"--keys: {e}") from None
        found = find_inputs(args.folders[0], args.folders[1], args.pattern or ())
        jobs = jobs_of(found, keys)
        if found.earlier_outputs:
            n = len(found.earlier_outputs)
            notes.append(f"plova-batch: {n} file{'s' if n > 1 else ''} under {args.folders[0]} "
                         f"left out as an earlier run's outputs (the journal of "
                         f"{'their' if n > 1 else 'its'} folder lists "
                         f"{'them' if n > 1 else 'it'}), such as {found.earlier_outputs[0]}; a "
                         f"manifest can name them as inputs")
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be 1 or more")
    if args.files_per_task is not None and args.files_per_task < 1:
        raise UsageError("--files-per-task must be 1 or more")
    if not args.grace >= 0:
        raise UsageError("--grace must be 0 or more seconds")
    if not 0 < args.connect_timeout < math.inf:
        raise UsageError("--connect-timeout must be more than 0 seconds")
    check_jobs(jobs)
    check_results_file(args.results, jobs)
    return jobs, notes


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The plova-batch command; returns its exit status, or, stopped by SIGTERM or SIGHUP, ends
    the process by that signal once the summary and the results file are out."""
    # The summary and the results file say what became of every job; the client's own reports
    # of lost workers and rescheduled tasks would only break up the progress bar.
    quiet = logging.getLogger("distributed")
    level = quiet.level
    quiet.setLevel(logging.CRITICAL)
    try:
        with StopSignals() as stops, _pipes_watched(stops):
            status = _command(argv, stops)
    finally:
        quiet.setLevel(level)
    stops.end_process()
    return status


def _finish(args: argparse.Namespace, jobs: Sequence[Job], run: BatchRun, started: float) -> int:
    """Writes the results file and the summary; gives the exit status."""
    try:
        write_results(args.results, jobs, run.results)
        written = True
    except OSError as e:
        written = False
        problem = f"plova-batch: cannot write the results file {args.results}: {e.strerror}"
    for line in summary(jobs, run, time.perf_counter() - started):
        print(line, file=sys.stdout)
    if written:
        print(f"results: {args.results}", file=sys.stdout, flush=True)
    else:
        sys.stdout.flush()
        print(problem, file=sys.stderr)
    if run.interrupted:
        return EXIT_INTERRUPTED
    if written and all(r.outcome in (CONVERTED, KEPT) for r in run.results):
        return EXIT_DONE
    return EXIT_FAILED


def _command(argv: Optional[Sequence[str]], stops: StopSignals) -> int:
    parser = _argument_parser()
    args = parser.parse_args(_arguments(sys.argv[1:] if argv is None else argv))
    if importlib.util.find_spec("distributed") is None:
        print("plova-batch: Dask's distributed scheduler is not installed (Debian: "
              "python3-distributed; pip: plova[batch])", file=sys.stderr)
        return EXIT_USAGE
    started = time.perf_counter()
    try:
        # Only plova-batch's own work, which may stop anywhere: nothing is written yet.
        stops.at_once = True
        if stops.count:
            raise KeyboardInterrupt
        jobs, notes = plan(args)
    except UsageError as e:
        print(f"plova-batch: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    finally:
        stops.at_once = False
    for note in notes:
        print(note, file=sys.stdout, flush=True)
    if not jobs:
        print("plova-batch: no jobs (no audio file found, or an empty manifest)", file=sys.stdout)
        write_results(args.results, [], [])
        return EXIT_DONE
    try:
        with _cluster_for(args) as (client, where):
            if stops.count:  # stopped while the cluster started: nothing ran
                run = BatchRun([_stopped()] * len(jobs), 0.0, 0.0, 1, True, "")
            else:
                print(f"plova-batch: {len(jobs)} jobs on {where}", file=sys.stdout, flush=True)
                progress = Progress(len(jobs), sys.stdout)
                try:
                    run = run_jobs(jobs, client, progress=progress,
                                   files_per_task=args.files_per_task, fsync=args.fsync,
                                   grace=args.grace, stops=stops)
                finally:
                    progress.close()
            # Before the cluster closes, which may take a while after a stop.
            status = _finish(args, jobs, run, started)
    except UsageError as e:
        print(f"plova-batch: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:  # where no handler counts the stops: before or after the run
        return EXIT_INTERRUPTED
    if run.interrupted and run.run_id:
        # The local cluster is closed now, so none of its workers still writes.
        remove_temporaries(jobs, run.run_id)
    return status
