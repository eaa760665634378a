"""Readers racing one writer over one tree, for the thread rule (README): a
read never fails where the same read of a plain dict or list would not,
never changes the tree, and each node a walk reports is one state of that
node.

`torn_reads(make, writes, read, runs)` races a reader against a writer on
`runs` fresh trees and returns what the rule forbids: the answers that are
no state of the tree, the exceptions, and the trees left otherwise than the
writes alone leave them. With the writes touching one node of the tree, an
answer is one state of each node exactly when it is the answer of the tree
at one of the writer's steps.
"""

import threading

from list_calls import run_together, switching_often
from tree_checks import kind, tree_problems


def serial_answers(make, writes, read):
    """`read`'s answers on a fresh tree before the first of `writes` and after
    each, with nothing else running."""
    tree = make()
    answers = [read(tree)]
    for write in writes:
        write(tree)
        answers.append(read(tree))
    return answers


def race(tree, writes, read, readers):
    """One thread runs `writes` on `tree` while `readers` threads repeat
    `read(tree)` until the writes are done: every answer the readers got (an
    exception as itself)."""
    start, done, answers = threading.Barrier(readers + 1), threading.Event(), []

    def writer():
        start.wait()
        try:
            for write in writes:
                write(tree)
        finally:
            done.set()

    def reader():
        start.wait()
        while True:
            last = done.is_set()
            try:
                answers.append(read(tree))
            except BaseException as exc:  # noqa: BLE001 - reported by the caller
                answers.append(exc)
            if last:
                return

    with switching_often():
        run_together(writer, *[reader] * readers)
    return answers


def torn_reads(make, writes, read, runs, readers=2, final=None):
    """What `runs` races of `readers` readers against the `writes` broke (see
    above). `final(tree)`: what a tree reads as after the race; `read` by
    default."""
    final = final or read
    states = serial_answers(make, writes, read)
    end = serial_answers(make, writes, final)[-1]
    problems = []
    for _ in range(runs):
        tree = make()
        for answer in race(tree, writes, read, readers):
            if isinstance(answer, BaseException):
                problems.append(f"a reader raised {type(answer).__name__}: {answer}")
            elif answer not in states:
                problems.append(f"a reader saw {answer!r}, no state of the tree: {states!r}")
        if final(tree) != end:
            problems.append(f"the tree reads as {final(tree)!r} after the race, not {end!r}")
        if kind(tree):
            problems += tree_problems(tree)
    return problems


class HashHook(str):
    """A key whose hash runs `hook` once, when armed: Python code in the
    middle of a native walk, as any key that is no exact str runs."""

    hook = None

    def __hash__(self):
        hook, HashHook.hook = HashHook.hook, None
        if hook is not None:
            hook()
        return str.__hash__(self)

    __eq__ = str.__eq__


def on_another_thread(fn):
    """Runs `fn` on a thread of its own and waits for it."""
    thread = threading.Thread(target=fn)
    thread.start()
    thread.join(30)
