"""What the tests of SymList's writes share: a list at a path with an empty
call record, the notifications it received, leak-check rounds on fresh
lists, and two threads racing over one list."""

import contextlib
import re
import sys
import threading

from norv_core import _native as n
from norv_host import symbolic as hs

from host_calls import calls


def made(*elements, path="r", **kwargs):
    """A host list at `path` holding `elements`, with an empty call record."""
    lst = hs.HostList(list(elements), root_path=n.KeyPath.parse(path), **kwargs)
    hs.clear()
    return lst


def notified(lst):
    """The updates sent to `lst`, one list per notification, as tuples."""
    return [[fields_of(u) for u in updates] for target, updates in calls("_notify_field_updates") if target is lst]


def fields_of(update):
    return (str(update.path), update.target, update.field, update.old_value, update.new_value)


def rebuilt(op, spec=None, raises=(), elements=lambda: [0, 1, 2, 3], **kwargs):
    """`op` on a fresh list of `elements()` at path r, built with `spec` and
    `kwargs`; an exception of `raises` is dropped."""

    def run():
        lst = hs.HostList(elements(), value_spec=spec, root_path=n.KeyPath("r"), **kwargs)
        try:
            op(lst)
        except raises:
            pass

    return run


@contextlib.contextmanager
def switching_often():
    """Threads switched at nearly every chance the interpreter takes."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def race(main, other):
    """`main()` on one thread while another repeats `other()` until it ends;
    what either raised is raised here."""
    start, done, errors = threading.Barrier(2), threading.Event(), []

    def run_main():
        start.wait()
        try:
            main()
        except BaseException as e:  # noqa: BLE001 - raised again below
            errors.append(e)
        finally:
            done.set()

    def run_other():
        start.wait()
        try:
            while not done.is_set():
                other()
        except BaseException as e:  # noqa: BLE001 - raised again below
            errors.append(e)

    run_together(run_main, run_other)
    if errors:
        raise errors[0]


# The refusal of a second writer: an operation that meets a binding another
# thread's operation holds open on the container it would write.
BEING_BOUND = r"^(List|Dict) is being bound by another thread\.$"


def being_bound(exc):
    """Whether `exc` is the refusal of a second writer of a container."""
    return isinstance(exc, RuntimeError) and re.match(BEING_BOUND, str(exc)) is not None


@contextlib.contextmanager
def or_second_writer(*expected):
    """The block raises one of `expected` (none: it succeeds), or is refused
    as a second writer of a container another thread is binding."""
    try:
        yield
    except RuntimeError as e:
        if not being_bound(e) and not isinstance(e, expected):
            raise
    except expected:
        pass
    else:
        assert not expected, f"nothing raised; expected one of {expected}"


def run_together(*targets):
    """Each of `targets` on a thread of its own; returns once all ended."""
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def sort_in_another_thread(lst):
    """Starts `lst.sort()` in another thread and returns once that sort
    holds the list (its key waits); the `finish()` returned lets it end."""
    holding, release = threading.Event(), threading.Event()

    def key(c):
        holding.set()
        release.wait(5)
        return 0

    sorter = threading.Thread(target=lst.sort, kwargs={"key": key})
    sorter.start()
    holding.wait(5)

    def finish():
        release.set()
        sorter.join()

    return finish



class Stepped:
    """A pure hook that, once armed, tells that the write it runs in is under
    way (`entered`), then waits until another thread has acted (`done`)."""

    def __init__(self):
        self.armed = False
        self.entered, self.done = threading.Event(), threading.Event()

    def __call__(self, value=None):
        if self.armed:
            self.armed = False
            self.entered.set()
            self.done.wait(5)
        return value


def midway(step, write, act):
    """`write()` on this thread, `act()` on another while `step` holds the
    write under way. Returns what the write raised (None: it returned); a
    write that never met `step` fails the test."""
    step.entered.clear()
    step.done.clear()
    ended = threading.Event()

    def other():
        try:
            step.entered.wait(5)
            if not ended.is_set():
                act()
        finally:
            step.done.set()

    thread = threading.Thread(target=other)
    thread.start()
    step.armed = True
    try:
        write()
        raised = None
    except Exception as e:  # noqa: BLE001 - the outcome is checked by the caller
        raised = e
    finally:
        step.armed = False
        met = step.entered.is_set()
        ended.set()
        step.entered.set()
        thread.join()
    assert met, "the write never ran the stepped hook"
    return raised
