"""A program whose daemon threads are inside a native call when the
interpreter exits ends as it would without the module: status 0, no fatal
error. CPython ends such a thread when it next takes the interpreter lock;
the thread must not run our frames' cleanups on a dying interpreter.

Each row runs a fresh interpreter many times: the threads loop over one
route whose Python code (a transform, a validator, a hook, notification, a
`__repr__`) lets the lock go from inside the native frames, and the main
thread returns while they run."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST

RUNS = 20

# Each route is the body of `step(i)`; `pause()` lets the interpreter lock go.
ROUTES = {
    # The plain loop of a busy service: no Python code of its own.
    "dict write and object construction": """
        d = hs.HostDict(a=1); d["a"] = i; o = O(x=i, m=d); o.x = i + 1
    """,
    "spec.apply with a transform": """
        TRANSFORMED.apply({"a": i, "b": [i, i]})
    """,
    "Schema.apply with a validator": """
        VALIDATED.apply({"f": i})
    """,
    "object construction with a hook": """
        Hooked(x=i, m=hs.HostDict(a=i))
    """,
    "record construction and write": """
        r = R(a=i, b=hs.HostDict(v=i)); r.a = i + 1; r.b = hs.HostDict(v=i)
    """,
    "typed list append and insert": """
        l = hs.HostList([], value_spec=TYPED_LIST); l.append(i); l.insert(0, i); l[0] = i
    """,
    "to-JSON walk": """
        n._native_to_json_walk(Jsonified(x=i, m=hs.HostDict(a=i)))
    """,
    "format": """
        n.format(hs.HostDict(a=Loud(), b=[Loud(), {"c": Loud()}]), compact=i % 2 == 0)
    """,
}

PRELUDE = """
import sys, threading, time, typing
import norv_host
from norv_core import _native as n
from norv_host import objects as ho, records as hr, symbolic as hs
norv_host.install()

def pause():
    time.sleep(0)

def pause_and(v):
    pause()
    return v

class O(ho.HostObject):
    x: int = 0
    m: n.Dict([("a", n.Int())]).noneable() = None

class Hooked(O):
    def on_sym_post_init(self):
        pause()

class Jsonified(O):
    def sym_jsonify(self, **kwargs):
        pause()
        return {"x": self.x}

class Loud:
    def __repr__(self):
        pause()
        return "Loud()"

    __str__ = __repr__

TRANSFORMED = n.Dict([("a", n.Int().set_transform(pause_and)), ("b", n.List(n.Int().set_transform(pause_and)))])
_f = n.Field("f", n.Int())
_f.set_validator(lambda v: pause())
VALIDATED = n.Schema([_f])
TYPED_LIST = n.List(n.Int().set_transform(pause_and))
R = hr.record_class(
    "R", {"a": (n.Int().set_transform(pause_and), 0), "b": n.Dict([("v", n.Int().set_transform(pause_and))])}
)
"""


def child_source(route, threads):
    return (
        PRELUDE
        + "\ndef step(i):\n"
        + textwrap.indent(textwrap.dedent(ROUTES[route]).strip(), "    ")
        + f"""

def worker():
    i = 0
    while True:
        step(i)
        i += 1

step(0)  # the route works before any thread runs it
for _ in range({threads}):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.05)
"""
    )


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("route", list(ROUTES))
def test_daemon_threads_inside_native_calls_at_exit(route, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HOST, os.environ.get("PYTHONPATH")])))
    source = child_source(route, threads)
    # Run side by side: the row takes the time of about one run.
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
        )
        for _ in range(RUNS)
    ]
    failures = []
    for proc in procs:
        _, err = proc.communicate(timeout=120)
        if proc.returncode != 0 or "Fatal Python error" in err:
            failures.append((proc.returncode, err[-2000:]))
    assert not failures, f"{len(failures)} of {RUNS} runs failed; the first: {failures[0]}"
