"""Running test code on other Python threads: a poller that loops until it
is stopped, and a set of calls released together by a barrier. Waits have
timeouts, so that a hung thread fails its test instead of the run."""

import threading

# Seconds a thread may take; generous for the sanitized builds.
TIMEOUT = 300


class Poller(threading.Thread):
    """Calls `poll` until stopped, waiting up to `pause` seconds on the stop
    event between rounds; its errors are raised in the main thread by
    finish(). As a context manager it polls while the block runs."""

    def __init__(self, poll, pause=0.0):
        super().__init__(daemon=True)
        self.poll = poll
        self.pause = pause
        self.stop = threading.Event()
        self.errors = []
        self.rounds = 0

    def run(self):
        try:
            while True:
                self.poll()
                self.rounds += 1
                if self.stop.wait(self.pause):
                    return
        except BaseException as exc:  # reported by finish()
            self.errors.append(exc)

    def finish(self):
        self.stop.set()
        self.join(timeout=TIMEOUT)
        assert not self.is_alive(), "the poller did not stop"
        if self.errors:
            raise self.errors[0]

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.finish()
        else:  # the block's own error is the one to report
            self.stop.set()
            self.join(timeout=TIMEOUT)


def run_together(*calls):
    """Runs each call on a thread of its own, all released at once; returns
    their results in order and raises the first error one of them met."""
    barrier = threading.Barrier(len(calls), timeout=TIMEOUT)
    results = [None] * len(calls)
    errors = []

    def run(k):
        try:
            barrier.wait()
            results[k] = calls[k]()
        except BaseException as exc:  # raised below, in the caller's thread
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if errors:
        raise errors[0]
    return results


def ticks_during(work):
    """Runs work(ticks) on another thread while this one counts ticks in
    ticks[0], giving up the lock at each while it waits on the event that
    ends the count: a call that held the lock would see a tick or two at
    most. Returns what work returned and raises what it raised."""
    ticks, outcome = [0], {}
    finished = threading.Event()

    def run():
        try:
            outcome["value"] = work(ticks)
        except BaseException as exc:  # raised in the calling thread below
            outcome["error"] = exc
        finally:
            finished.set()

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    while not finished.wait(1e-6):
        ticks[0] += 1
    worker.join(timeout=TIMEOUT)
    assert not worker.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
