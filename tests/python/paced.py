"""Source for child scripts whose time limits follow the pace of the call they time,
measured in the same run, rather than a fixed figure. Four busy processes per CPU slow a
call, its polls and its clean-up alike, while a stop that waits for the end of the work it
should cut short is late by a share of that work on any machine: so a limit is a share of
the call's (or phase's) own length, measured just before. Put PACED in front of a script.

- timed(call): the seconds of one call.
- interrupted(call, after): SIGINT about `after` seconds into the call; returns the seconds
  from the signal to the KeyboardInterrupt out of the call, or None when the call ended
  before the signal came. The signal is sent by a timer process, which may wake late on a
  loaded machine: it reports when it sent the signal, and every figure counts from then.
  sent() then gives how far into the call the signal was sent, and seen() the seconds from
  the signal to the moment the module looked at signals (the handler ran; the call's
  clean-up is not in it). A signal that comes after the call is noted, not raised.
- stop_in_time(call, phase, measured=None, floor=0.0): interrupts `call` a quarter of the way
  into a phase of it, `phase()` giving the phase's (start, length) as measured by calls made
  then ("measured" is a first such measure, if one was just made). A stop is in time when the
  module saw the signal within a quarter of the phase (at least `floor` s) and the call
  ended within half of it: one that looks at signals only when the phase ends is three
  quarters of it late, and one whose jobs run on after the stop about as much. A try is
  judged only when the signal was sent within the first three eighths of the phase (so a
  fault would be late by five eighths or more) and before the call ended; else it says
  nothing, as when the load changed under the call and moved the phase. Each try is placed
  by a fresh measure of the phase. The stop is in time when one of three judged tries is
  (a loaded machine may delay one stop, rarely three running); a fault is late at every
  try. Returns a record of the last try with "ok" and "tries"; "judged" counts the judged
  tries, and no verdict comes of eight tries that were not judged ("ok" is then False).

The pattern for a new timed test: find the fault (what the module did before the mend) and
how long it makes the thing timed, as a share of a call or phase that the test can measure
itself; place the event (the signal, the bad line, the release) at a share of that length
and require the outcome within a smaller share; make the call long enough (0.5-1 s on a
quiet machine: a shorter one is made longer by a larger input, not failed) that polls and
clean-up are a small share of it. Make the fault cost the same share on every run: where
it depends on which thread takes a job, give the others work enough that they surely take
theirs. Judge every case of a table before asserting, and list every failure. Where the
fault is a hang, a fixed limit well below the hang (a watchdog of seconds that reports what
it has) holds on any machine. Where an event can be counted instead (turns another thread
got, jobs started after a failure), count it.
"""

PACED = r"""
import os, signal, subprocess, sys, time

# When the handler ran, when the last call started and when its signal was sent; the
# handler raises only while a call is made (a shell starts background jobs with SIGINT
# ignored, and children inherit that, so it is set here).
_note = {"armed": False, "seen": None, "start": None, "sent": None}
def _on_sigint(*_):
    _note["seen"] = time.monotonic()
    if _note["armed"]:
        _note["armed"] = False
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, _on_sigint)

# The timer is a process of its own: a thread of this one could not send the signal while
# a call holds the interpreter lock (making lists of results), which is when it matters.
# It answers each deadline with the moment it sent the signal (one clock for all processes).
_TIMER = '''
import os, signal, sys, time
for line in sys.stdin:
    time.sleep(max(0.0, float(line) - time.monotonic()))
    sent = time.monotonic()
    os.kill(int(sys.argv[1]), signal.SIGINT)
    print(repr(sent), flush=True)
'''
_timer = subprocess.Popen([sys.executable, "-c", _TIMER, str(os.getpid())], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)

def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start

def interrupted(call, after):
    ended = None
    _note.update(seen=None, start=time.monotonic(), armed=True)
    _timer.stdin.write(f"{_note['start'] + after!r}\n")
    _timer.stdin.flush()
    try:
        call()
    except KeyboardInterrupt:
        ended = time.monotonic()
    finally:
        _note["armed"] = False
        # Waits for the signal when the call ended first: it comes here, not in the next call.
        _note["sent"] = float(_timer.stdout.readline())
    return None if ended is None else ended - _note["sent"]

def sent():
    return _note["sent"] - _note["start"]

def seen():
    return None if _note["seen"] is None else _note["seen"] - _note["sent"]

def _in_time(late, looked, took, floor):
    return looked < max(floor, took / 4) and late < max(floor, took / 2)

def stop_in_time(call, phase, measured=None, floor=0.0):
    start, took = measured or phase()
    tries = []
    while True:
        late = interrupted(call, start + took / 4)
        into = sent() - start  # how far into the phase the signal was sent
        judged = late is not None and into < took * 3 / 8
        ok = judged and _in_time(late, seen(), took, floor)
        tries.append({"took": took, "into": into, "late": late, "seen": seen() if late is not None else None,
                      "judged": judged})
        n_judged = sum(t["judged"] for t in tries)
        if ok or n_judged == 3 or len(tries) == 8:
            return dict(tries[-1], ok=ok, tries=tries, judged=n_judged)
        start, took = phase()
"""
