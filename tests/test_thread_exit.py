"""A program whose daemon threads are inside a native call when the
interpreter exits ends as it would without the module: status 0, no fatal
error. CPython ends such a thread when it next takes the interpreter lock;
the thread must not run our frames' cleanups on a dying interpreter.

Each row runs a fresh interpreter many times: the threads loop over one
route whose Python code (a transform, a validator, a hook, notification, a
`__repr__`) lets the lock go from inside the native frames, and the main
thread ends while they run (it returns, exits with a status, or raises)."""

import os
import shutil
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
    "list sort with a key": """
        l = hs.HostList([3, 1, 2, i]); l.sort(key=pause_and)
    """,
    "key path query through the host's read": """
        t = Slow(a=Slow(b=Slow(c=i))); n.KeyPath.parse("a.b.c").query(t)
    """,
    "keys whose hash and equality run Python code": """
        d = hs.HostDict({SKey("a"): 1, SKey("b"): 2}); d[SKey("a")] = i; TRANSFORMED.apply({SKey("a"): i, SKey("b"): [i]})
    """,
    "finalizers where native code drops a value, and in the undo log": """
        d = hs.HostDict(a=Dying()); d["a"] = Dying(); d["a"] = 1
        l = hs.HostList([], value_spec=n.List(n.Int(), max_size=1)); l.append(1)
        try:
            l.append(Dying())
        except ValueError:
            pass
        try:
            TRANSFORMED.apply({"a": Dying(), "b": []})
        except TypeError:
            pass
    """,
    "driver record construction": """
        RD(a=i, b=hs.HostDict(v=i))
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

class Dying:
    def __del__(self):
        pause()

class SKey(str):
    def __hash__(self):
        pause()
        return str.__hash__(self)

    def __eq__(self, other):
        pause()
        return str.__eq__(self, other)

class Slow(hs.HostDict):
    def sym_getattr(self, key, default=None):
        pause()
        return dict.__getitem__(self, key)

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
RD = hr.record_class(
    "RD",
    {"a": (n.Int().set_transform(pause_and), 0), "b": n.Dict([("v", n.Int().set_transform(pause_and))])},
    native=False,
)
"""


# How the main thread ends, and the exit status the program has without the module.
ENDINGS = {
    "return": ("time.sleep(0.05)", 0),
    "sys.exit(3)": ("time.sleep(0.05); sys.exit(3)", 3),
    "an exception": ("time.sleep(0.05); raise ValueError('the main thread ends')", 1),
}


def child_source(route, threads, ending="return", stack_kib=None):
    stack = f"threading.stack_size({stack_kib} * 1024)\n" if stack_kib else ""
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
        if i % 64 == 0:
            hs.calls.clear(); ho.calls.clear()  # the stand-in host's call logs

step(0)  # the route works before any thread runs it
{stack}for _ in range({threads}):
    threading.Thread(target=worker, daemon=True).start()
{ENDINGS[ending][0]}
"""
    )


def run_many(source, status=0, runs=RUNS, extra_env=None, stdout=None):
    """Runs `source` `runs` times side by side (the row takes about the time
    of one run): each must end with `status` and no fatal error, and print
    `stdout` when given."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HOST, os.environ.get("PYTHONPATH")])))
    env.update(extra_env or {})
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
        )
        for _ in range(runs)
    ]
    failures = []
    for proc in procs:
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            failures.append(("timeout", err[-2000:]))
            continue
        if proc.returncode != status or "Fatal Python error" in err or stdout not in (None, out):
            failures.append((proc.returncode, out[-2000:], err[-2000:]))
    assert not failures, f"{len(failures)} of {runs} runs failed; the first: {failures[0]}"


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("route", list(ROUTES))
def test_daemon_threads_inside_native_calls_at_exit(route, threads):
    run_many(child_source(route, threads))


@pytest.mark.parametrize("ending", [e for e in ENDINGS if e != "return"])
@pytest.mark.parametrize("route", ["spec.apply with a transform", "object construction with a hook"])
def test_the_exit_status_is_the_programs_own(route, ending):
    run_many(child_source(route, 4, ending), status=ENDINGS[ending][1])


@pytest.mark.parametrize("route", ["spec.apply with a transform", "format", "record construction and write"])
def test_daemon_threads_with_small_stacks(route):
    run_many(child_source(route, 4, stack_kib=256))


# A thread ended at exit inside an apply, while the apply checks the members
# of the dict it bound; a finalizer then applies the spec again during
# finalization, after the thread's stack is gone. Under AddressSanitizer the
# ended thread's frames live on stacks freed at its end, so any record of the
# check kept in them is met as the memory error it is.
ENDED_INSIDE_A_CHECK = PRELUDE + textwrap.dedent(
    """
    import builtins, os

    SPEC = n.Dict([("a", n.Int().set_transform(pause_and))])

    def worker():
        while True:
            SPEC.apply(hs.HostDict(a=1))

    class Late:
        def __del__(self, sleep=time.sleep, write=os.write, spec=SPEC, HostDict=hs.HostDict):
            sleep(0.3)
            write(1, f"late apply: {dict(spec.apply(HostDict(a=2)))}\\n".encode())

    builtins._late = Late()
    threading.Thread(target=worker, daemon=True).start()
    time.sleep(0.1)
    """
)

ASAN = bool(os.environ.get("NORV_ASAN")) or "asan" in os.environ.get("LD_PRELOAD", "")


def test_an_apply_at_finalization_after_a_thread_ended_inside_a_check():
    env = {}
    if ASAN:
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_stack_use_after_return=1"
    run_many(ENDED_INSIDE_A_CHECK, runs=4, extra_env=env, stdout="late apply: {'a': 2}\n")


# A thread inside the check of the dict it bound when another thread forks:
# in the child the check never ends, so the child checks the members itself
# before it relies on that binding (and refuses the member the check would
# have refused). Threads the child starts reuse the stacks of the threads
# the fork left behind.
FORKED_INSIDE_A_CHECK = PRELUDE + textwrap.dedent(
    """
    import os, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running

    inside, go_on = threading.Event(), threading.Event()

    def held_up(v):
        if threading.current_thread().name == "checker":
            inside.set()
            go_on.wait()
        return v

    SPEC = n.Dict([("a", n.Int().set_transform(held_up)), ("b", n.Int())])
    bound = hs.HostDict(a=1, b="not an int")

    def check():
        try:
            SPEC.apply(bound)
        except TypeError:
            pass

    threading.Thread(target=check, name="checker", daemon=True).start()
    inside.wait()
    pid = os.fork()
    if pid == 0:
        def busy():
            for i in range(200):
                TRANSFORMED.apply({"a": i, "b": [i]})
        for _ in range(4):
            t = threading.Thread(target=busy)
            t.start()
            t.join()
        try:
            SPEC.apply(bound)
        except TypeError:
            os.write(1, b"refused\\n")
        else:
            os.write(1, b"accepted\\n")
        os._exit(0)
    go_on.set()
    sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """
)


def test_a_fork_while_another_thread_checks_a_binding():
    run_many(FORKED_INSIDE_A_CHECK, runs=4, stdout="refused\n")


# A C library whose own thread calls into the module in a loop, and which
# stops and joins that thread when the process exits (an `atexit` handler,
# as a library's shutdown does): the thread must end, not stay parked.
JOINING_LIBRARY = r"""
#include <pthread.h>
#include <stdlib.h>
typedef void (*callback_t)(void);
static pthread_t worker;
static callback_t callback;
static volatile int stop;
static int running;
static void *run(void *arg) { (void)arg; while (!stop) callback(); return NULL; }
static void shutdown_worker(void) { stop = 1; if (running) pthread_join(worker, NULL); }
int start_worker(callback_t cb)
{
    callback = cb;
    atexit(shutdown_worker);
    running = pthread_create(&worker, NULL, run, NULL) == 0;
    return running;
}
"""


def test_a_library_thread_joined_at_exit_ends(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    source = tmp_path / "joining.c"
    source.write_text(JOINING_LIBRARY)
    library = tmp_path / "libjoining.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-lpthread"], check=True)
    program = PRELUDE + textwrap.dedent(
        f"""
        import ctypes
        lib = ctypes.CDLL({str(library)!r})
        callback = ctypes.CFUNCTYPE(None)(lambda: TRANSFORMED.apply({{"a": 1, "b": [2]}}))
        lib.start_worker(callback)
        time.sleep(0.05)
        """
    )
    run_many(program, runs=10)
