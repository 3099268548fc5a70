"""Source for child scripts whose time limits follow the pace of the call they time,
measured in the same run, rather than a fixed figure. Four busy processes per CPU slow a
call, its polls and its clean-up alike, while a stop that waits for the end of the work it
should cut short is late by a share of that work on any machine: so a limit is a share of
the call's (or phase's) own length, measured just before. Put PACED in front of a script.

- timed(call): the seconds of one call.
- interrupted(call, after): SIGINT `after` seconds into the call; returns the seconds from
  the signal to the KeyboardInterrupt out of the call, or None when the call ended before
  the signal came. seen() then gives the seconds from the signal to the moment the module
  looked at signals (the handler ran; the call's clean-up is not in it).
- stop_in_time(call, phase, measured=None, floor=0.0): interrupts `call` a quarter of the way
  into a phase of it, `phase()` giving the phase's (start, length) as measured by calls made
  then ("measured" is a first such measure, if one was just made). A stop is in time when the
  module saw the signal within a quarter of the phase (at least `floor` s) and the call
  ended within half of it: one that looks at signals only when the phase ends is three
  quarters of it late, and one whose jobs run on after the stop about as much. Returns a
  record of the last try with "ok", and "tries". A machine whose load changes may slow one
  call and not the next, so that the signal misses the phase (the call ends first: no
  verdict) or the measure is far from the call it timed: after a try that is not in time,
  the pace is measured again, and the try is made again (placed by the new measure) when
  the signal missed or the pace moved by half or more; a late stop at a steady pace fails
  at once, as does the third late one. So a fault fails on a quiet machine at its first try.

The pattern for a new timed test: find the fault (what the module did before the mend) and
how long it makes the thing timed, as a share of a call or phase that the test can measure
itself; place the event (the signal, the bad line, the release) at a share of that length
and require the outcome within a smaller share; make the call long enough (0.5-1 s on a
quiet machine) that polls and clean-up are a small share of it. Where the fault is a hang,
a fixed limit well below the hang (a watchdog of seconds that reports what it has) holds on
any machine. Where an event can be counted instead (turns another thread got, jobs started
after a failure), count it.
"""

PACED = r"""
import os, signal, subprocess, sys, time

# The handler notes when the module looked at signals; a shell starts background jobs with
# SIGINT ignored, and children inherit that.
_seen = [None, None]  # when the handler ran, and when the signal was due
def _on_sigint(*_):
    _seen[0] = time.monotonic()
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, _on_sigint)

# The timer is a process of its own: a thread of this one could not send the signal while
# a call holds the interpreter lock (making lists of results), which is when it matters.
_TIMER = '''
import os, signal, sys, time
for line in sys.stdin:
    time.sleep(max(0.0, float(line) - time.monotonic()))
    os.kill(int(sys.argv[1]), signal.SIGINT)
'''
_timer = subprocess.Popen([sys.executable, "-c", _TIMER, str(os.getpid())], stdin=subprocess.PIPE, text=True)

def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start

def interrupted(call, after):
    deadline = time.monotonic() + after
    _seen[:] = [None, deadline]
    _timer.stdin.write(f"{deadline!r}\n")
    _timer.stdin.flush()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - deadline
    finally:
        try:  # a signal that comes after the call is taken here, not in the next call
            time.sleep(max(0.0, deadline - time.monotonic()) + 0.1)
        except KeyboardInterrupt:
            pass
    return None

def seen():
    return None if _seen[0] is None else _seen[0] - _seen[1]

def _in_time(late, looked, took, floor):
    return late is not None and looked < max(floor, took / 4) and late < max(floor, took / 2)

def stop_in_time(call, phase, measured=None, floor=0.0):
    start, took = measured or phase()
    tries = []
    while True:
        late = interrupted(call, start + took / 4)
        looked = seen() if late is not None else None
        ok = _in_time(late, looked, took, floor)
        tries.append({"took": took, "late": late, "seen": looked})
        if ok or len(tries) == 6:
            return dict(tries[-1], ok=ok, tries=tries)
        before = took
        start, took = phase()
        # A late stop stands while the pace holds; one that came as the load changed (the
        # pace moved by half or more) is tried again, three such verdicts at most.
        steady = 2 / 3 < took / before < 3 / 2
        if late is not None and (steady or sum(t["late"] is not None for t in tries) == 3):
            return dict(tries[-1], ok=False, tries=tries, took_after=took)
"""
