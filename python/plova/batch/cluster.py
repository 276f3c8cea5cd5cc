"""The Dask cluster of a run: a local one on this machine's cores, or a client of the scheduler
given, reached within a time limit and checked for the same plova on every worker."""

from __future__ import annotations

import argparse
import contextlib
import logging
import signal
import warnings
from typing import Any, Dict, Iterator, Tuple

import plova

from .records import UsageError
from .signals import STOP_SIGNALS


# How long plova-batch tries to reach a --scheduler: a closed port, a server that says nothing
# and one that speaks another protocol all end there, and with the start of Python and Dask
# (about a second) the command has failed within 10 s.
DEFAULT_CONNECT_SECONDS = 8.0

_LOOPBACK = "127.0.0.1"
# How long a connection within the local cluster, once it runs, may take to open. Dask retries
# a refused connection until this passes (30 s by default): a gather of results from a worker
# that just died would wait that long on the loopback address, where a live worker answers at
# once.
_LOCAL_CONNECT_TIMEOUT = "5s"


def _plova_version() -> str:
    return plova.__version__


class _QuietWorker:
    """A plugin for the workers of the local cluster: they ignore the stop signals (Ctrl-C,
    which the terminal sends to every process of the run, and SIGTERM and SIGHUP, which a
    closed terminal or a service manager may send to them all), so that the run stops as the
    driver decides (the conversions under way finish) and no worker dies with a traceback;
    and their event loop keeps quiet about cut-short timeouts at the end (_quiet_loop). Set up
    in each worker's main thread, also in a worker that replaces one that died."""

    name = "plova-batch-quiet"

    def setup(self, worker: Any) -> None:
        for number in STOP_SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        _quiet_loop(worker.loop)


@contextlib.contextmanager
def local_cluster(workers: int) -> Iterator[Any]:
    """A client of a Dask cluster of `workers` worker processes of one thread each on this
    machine, closed on exit. Every socket listens on the loopback address at a port of the
    system's choice (the dashboard too, which the cluster starts even when told not to); the
    workers ignore the stop signals (see _QuietWorker), and every thread and process that the
    cluster starts (its event loop, the workers, multiprocessing's resource tracker) blocks
    them from the start, so that a signal sent to the whole run (a closed terminal sends
    SIGHUP to each of its processes) reaches this process alone; the cluster's logs (lost
    workers, rescheduled tasks: the results say what became of every job) and tornado's
    deprecation warnings are kept quiet."""
    import dask
    from distributed import Client, LocalCluster

    with contextlib.ExitStack() as stack:
        # No environment variables from the nanny: its MALLOC_TRIM_THRESHOLD_ slows every
        # conversion down (see worker.py's _tune_malloc), and it would stay in this process's
        # environment.
        stack.enter_context(dask.config.set({"distributed.nanny.pre-spawn-environ": {}}))
        with warnings.catch_warnings(), _stop_signals_blocked():
            _start_resource_tracker()
            warnings.simplefilter("ignore", DeprecationWarning)
            cluster = stack.enter_context(_closing(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host=_LOOPBACK,
                dashboard_address=f"{_LOOPBACK}:0", worker_dashboard_address=f"{_LOOPBACK}:0",
                silence_logs=logging.CRITICAL)))
            client = stack.enter_context(_closing(Client(cluster)))
            _quiet_loop(client.loop)
            client.register_worker_plugin(_QuietWorker(), name=_QuietWorker.name)
        # Once the cluster is up: starting it on a busy machine may take longer.
        stack.enter_context(
            dask.config.set({"distributed.comm.timeouts.connect": _LOCAL_CONNECT_TIMEOUT}))
        yield client


@contextlib.contextmanager
def _stop_signals_blocked() -> Iterator[None]:
    """The stop signals blocked in the calling thread while it lasts, and so in every thread and
    process started meanwhile, which inherit the mask; one that comes meanwhile is taken when
    it ends. Nothing where the system has no signal masks."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _start_resource_tracker() -> None:
    """Starts multiprocessing's resource tracker, a process of the run, unless it runs: it keeps
    the signals blocked that it starts with but for SIGINT and SIGTERM, which it ignores, and
    its start unblocks those two in the calling thread, where they are blocked again."""
    if hasattr(signal, "pthread_sigmask"):
        from multiprocessing import resource_tracker

        resource_tracker.ensure_running()
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def _quiet_loop(loop: Any) -> None:
    """Keeps an event loop of Dask's (a tornado IOLoop) from reporting, when the process ends,
    the timeouts of send loops that a close cut short (tornado's with_timeout futures, which
    nothing awaits then); every other report goes on as before."""

    def handle(loop: Any, context: Dict[str, Any]) -> None:
        if not (context.get("message") == "Future exception was never retrieved"
                and isinstance(context.get("exception"), TimeoutError)):
            loop.default_exception_handler(context)

    loop.asyncio_loop.set_exception_handler(handle)


@contextlib.contextmanager
def _closing(thing: Any) -> Iterator[Any]:
    """`thing`, closed on exit with tornado's deprecation warnings kept quiet."""
    try:
        yield thing
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            thing.close()


@contextlib.contextmanager
def _cluster_for(args: argparse.Namespace) -> Iterator[Tuple[Any, str]]:
    """A client of the cluster that the arguments name, and words for it."""
    if args.scheduler is None:
        workers = args.workers or plova._cores()
        with local_cluster(workers) as client:
            yield client, f"a local cluster of {workers} workers"
        return
    import dask
    from distributed import Client

    seconds = args.connect_timeout
    try:
        # Dask tries a connection again until its own timeout, which the client's does not
        # bound: both are the one given.
        with dask.config.set({"distributed.comm.timeouts.connect": f"{seconds}s"}), \
                warnings.catch_warnings():
            warnings.simplefilter("ignore")
            client = Client(args.scheduler, timeout=seconds)
    except Exception as e:  # refused, silent, another protocol, no such address
        text = str(e).splitlines()[0] if str(e) else type(e).__name__
        reason = ("nothing accepts a connection there" if "trying to connect" in text else
                  "what answers there does not speak as a Dask scheduler" if "handshake" in text
                  else text)
        raise UsageError(f"cannot reach the scheduler at {args.scheduler} within {seconds:g} s: "
                         f"{reason} (--connect-timeout to wait longer)") from None
    _quiet_loop(client.loop)
    try:
        versions = client.run(_plova_version, on_error="return")
        for worker, version in versions.items():
            if version != plova.__version__:
                found = (f"plova {version}" if isinstance(version, str)
                         else f"no plova that it can import: {version}")
                raise UsageError(f"the worker {worker} has {found}; install plova "
                                 f"{plova.__version__} on every worker")
        yield client, f"the cluster at {args.scheduler}"
    finally:
        client.close()
