"""plova-batch: many audio files at many key shifts, on this machine's cores or a Dask cluster.

    plova-batch IN_DIR OUT_DIR --keys -2,2,5    every audio file under IN_DIR at each key, into
                                                OUT_DIR (the same tree, take.flac as
                                                take_+2.flac ...)
    ... --pattern '*.flac'                      only the files of IN_DIR that match
    plova-batch --manifest jobs.csv             the jobs of a CSV file: input, output, key
    ... --scheduler tcp://HOST:8786             on an existing Dask cluster

Every file goes through plova.shift_audio_file: 8- and 16-bit PCM WAV with the plova command's
bytes, every other common format (FLAC, Ogg Vorbis and Opus, MP3, AIFF, WAV of 24 or 32 bits or
floating point) through soundfile, shifted through 16 bits and written in the input's container
and subtype.

Without --scheduler, a cluster of worker processes on this machine's cores starts and stops by
itself, listening on the loopback address only. Every output is written under a hidden temporary
name in its own folder and renamed into place by this process once complete, so no half-written
file ever stands under an output's name, and what made it (its input's path, size and
modification time, the key, plova's version) goes into the journal of that folder; a run started
again keeps the outputs that the journal vouches for and that are complete (their header is the
one the conversion writes, their size what it declares; for other formats what soundfile reads
back) and converts the rest. Files in IN_DIR that the journal of their folder lists (an earlier
run's outputs) are not taken as inputs. A job that fails is recorded with plova's status and
message and the others go on. At the end: a summary, and a results file with one line per job
(input, output, key, status, message, seconds). Exit status 0 when every job is done, 1 when
some failed, 2 for a usage error or jobs refused before anything ran, 130 after Ctrl-C; SIGTERM
and SIGHUP stop it as Ctrl-C does, and it then ends by that signal, and so does a standard
output whose reader has gone (| head), by SIGPIPE.

The workers call plova.shift_audio_file through the plain function _convert_task, so they need
the same plova installed.

Its rooms, each one concern, from the command down: cli (the arguments and the command's run),
run (the driver on the cluster), cluster (the local cluster or the scheduler given) and worker
(the tasks on the workers), jobs (inputs found, outputs named, the manifest, the refusals),
journal (what made each output, the resume check), progress (progress, summary, results file),
temporary (temporary names), signals (the stop signals, a reader gone), records (what they pass
among them). This file hands on the names that users import from plova.batch.
"""

from .cli import EXIT_DONE, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_USAGE, main, plan
from .cluster import DEFAULT_CONNECT_SECONDS, local_cluster
from .jobs import FolderInputs, check_jobs, check_results_file, find_inputs, jobs_from_folder, \
    jobs_from_manifest, jobs_of, output_name, parse_key, takes_name
from .journal import JOURNAL_COLUMNS, JOURNAL_NAME, append_journal, complete_output, made_it, \
    read_journal, read_journals
from .progress import DEFAULT_RESULTS, RESULTS_COLUMNS, Progress, summary, write_results
from .records import CONVERTED, FAILED, KEPT, STATUS_ERROR, STOPPED, BatchRun, Job, Made, Result, \
    UsageError
from .run import DEFAULT_GRACE_SECONDS, cluster_workers, commit, run_jobs, task_sizes
from .signals import PIPE_GONE, STOP_SIGNALS, StopSignals
from .temporary import remove_temporaries, temporary_name

__all__ = [
    "EXIT_DONE", "EXIT_FAILED", "EXIT_INTERRUPTED", "EXIT_USAGE", "main", "plan",
    "DEFAULT_CONNECT_SECONDS", "local_cluster",
    "FolderInputs", "check_jobs", "check_results_file", "find_inputs", "jobs_from_folder",
    "jobs_from_manifest", "jobs_of", "output_name", "parse_key", "takes_name",
    "JOURNAL_COLUMNS", "JOURNAL_NAME", "append_journal", "complete_output", "made_it",
    "read_journal", "read_journals",
    "DEFAULT_RESULTS", "RESULTS_COLUMNS", "Progress", "summary", "write_results",
    "CONVERTED", "FAILED", "KEPT", "STATUS_ERROR", "STOPPED", "BatchRun", "Job", "Made", "Result",
    "UsageError",
    "DEFAULT_GRACE_SECONDS", "cluster_workers", "commit", "run_jobs", "task_sizes",
    "PIPE_GONE", "STOP_SIGNALS", "StopSignals",
    "remove_temporaries", "temporary_name",
]
