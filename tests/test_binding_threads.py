"""Two threads on one container's binding: one binding operation on a
container at a time, and no thread ever waits for another's. A reader that
meets a binding another thread's operation holds open reads it as not earned
(`_value_spec` reads none, a copy takes none); a writer that meets one, on
entry or at its store, is a second writer of the container and is refused at
once with RuntimeError "{Title} is being bound by another thread.", taking
back what it did. A binding is relied on only once it is earned, and a
refused spec never stays bound.

The two-thread rows are stepped (certain): a hook of the first operation
holds it open until the second has ended, and each row checks that the
second ended while the first was still held (it never waited for it). The
races repeat the same pairs at a tiny switch interval and check after every
round that the outcome is one serial order's, or the refusal of the second
writer."""

import copy
import pickle
import threading

import pytest

import norv_host
from greenlets import child_env
from list_calls import Stepped, being_bound, midway, run_together, switching_often
from norv_core import _native as n
from norv_host import symbolic as hs
from tree_checks import children, tree_problems

norv_host.install()

ROUNDS = 400
SLOW = 3000  # the pure transforms' work: what widens the races' windows


class Gate:
    """A transform (identity, or `then`) that, the first time it runs once
    armed, holds the operation it runs in open until another thread has
    ended its step (`acted`), or 5 s have passed (`released` says when it
    let go). It records the values it ran on."""

    def __init__(self, then=lambda v: v):
        self.then = then
        self.armed = False
        self.inside, self.acted = threading.Event(), threading.Event()
        self.released = False
        self.ran = []

    def __call__(self, v):
        self.ran.append(v)
        if self.armed:
            self.armed = False
            self.inside.set()
            self.acted.wait(5)
            self.released = True
        return self.then(v)


def stepped(gate, first, second):
    """`first()` on one thread, held open by `gate`, and `second()` on
    another once the gate holds; each one's outcome (its result, or the
    exception it raised), and whether the second ended while the gate still
    held the first (it did not wait for it)."""
    outcomes = {}

    def one():
        gate.armed = True
        outcomes["first"] = outcome(first)

    def two():
        try:
            held = gate.inside.wait(5)
            outcomes["second"] = outcome(second) if held else AssertionError("the first never reached its gate")
            outcomes["in time"] = held and not gate.released
        finally:
            gate.acted.set()

    run_together(one, two)
    return outcomes["first"], outcomes["second"], outcomes["in time"]


def outcome(call):
    """What `call()` returned, or the exception it raised."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the outcome is checked by the caller
        return e


def plain(value):
    """The members of a tree as plain dicts and lists."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in dict.items(value)}
    if isinstance(value, list):
        return [plain(v) for v in list.__iter__(value)]
    return value


def binding_problems(root):
    """Each node of the tree bound to a spec its members break."""
    problems, todo = [], [root]
    while todo:
        node = todo.pop()
        todo += [child for _, child in children(node)]
        spec = node._value_spec
        if spec is None:
            continue
        try:
            spec.apply(plain(node), allow_partial=node._allow_partial)
        except Exception as e:  # noqa: BLE001 - reported
            problems.append(f"{type(node).__name__} {plain(node)!r} bound to a spec it breaks: {e!r}")
    return problems


def check_tree(root):
    assert tree_problems(root) == []
    assert binding_problems(root) == []


# ---------------------------------------------------------------- an operation meeting a binding another thread is checking


def _member_spec(gate):
    """The container's spec: member x is checked (by `gate`) before y, whose
    w refuses values above 0."""
    return n.Dict([("x", n.Int().set_transform(gate)), ("y", n.Dict([("w", n.Int(max_value=0))]))])


# What the second thread does with the container the first is binding.
RELYING = {
    "use_value_spec": lambda t, spec: t.use_value_spec(spec),
    "spec.apply": lambda t, spec: spec.apply(t),
    "write": lambda t, spec: t.__setitem__("y", {"w": 7}),
}


@pytest.mark.parametrize("w", [5, 0], ids=["then refused", "then accepted"])
@pytest.mark.parametrize("route", list(RELYING))
def test_an_operation_meeting_another_threads_open_binding_is_refused_and_the_binding_decides_alone(route, w):
    gate = Gate()
    spec = _member_spec(gate)
    y = hs.HostDict(w=w)
    t = hs.HostDict(x=1, y=y)
    first, second, in_time = stepped(gate, lambda: spec.apply(t), lambda: RELYING[route](t, spec))
    assert in_time and being_bound(second), second
    if w > 0:
        assert isinstance(first, ValueError) and "out of range" in str(first)
        assert t._value_spec is None and y._value_spec is None and not t._allow_partial
        # Nothing was left bound: a write the refused spec forbids is taken.
        y["w"] = "any"
    else:
        assert first is t
        assert t._value_spec is spec and y._value_spec is spec.schema["y"].value
        with pytest.raises(ValueError):
            y["w"] = 1
    assert t["x"] == 1 and t["y"] is y and gate.ran == [1]
    check_tree(t)


# What a binder other than the two above does beside another thread's open
# binding of the container: refused at once, and nothing of it stays.
BINDERS = {
    "list __init__ again": lambda c: c.__init__([4], value_spec=n.List(n.Int())),
    "dict __init__ again": lambda c: c.__init__(a=4),
    "dict use_value_spec": lambda c: c.use_value_spec(n.Dict([(k, n.Int()) for k in "abc"])),
    "list use_value_spec(None)": lambda c: c.use_value_spec(None),
}


@pytest.mark.parametrize("route", list(BINDERS))
def test_a_construction_again_or_an_unbinding_beside_another_threads_open_binding_is_refused(route):
    gate = Gate()
    if route.startswith("dict"):
        c, spec = hs.HostDict(a=1, b=2, c=3), n.Dict([(k, n.Int().set_transform(gate)) for k in "abc"])
    else:
        c, spec = hs.HostList([1, 2, 3]), n.List(n.Int().set_transform(gate))
    before = plain(c)
    first, second, in_time = stepped(gate, lambda: c.use_value_spec(spec), lambda: BINDERS[route](c))
    assert in_time and being_bound(second), second
    assert first is c and plain(c) == before and c._value_spec is spec
    check_tree(c)


# What a reader does beside another thread's open binding: the copies a list
# makes natively (a list of scalars clones natively too), the host dict's
# clone, and the copy module's and pickle's rebuilds.
COPIES = {
    "list copy": lambda c: c.copy(),
    "list sym_clone": lambda c: c.sym_clone(),
    "list +": lambda c: c + [],
    "list *": lambda c: c * 1,
    "list copy.copy": lambda c: copy.copy(c),
    "list pickle": lambda c: pickle.loads(pickle.dumps(c)),
    "dict sym_clone": lambda c: c.sym_clone(),
    "dict copy.copy": lambda c: copy.copy(c),
}


def _copied(route, accepted):
    gate = Gate()
    if route.startswith("list"):
        spec = n.List(n.Int(min_value=0).set_transform(gate))
        source = hs.HostList([1, 5 if accepted else -5])
    else:
        spec = _member_spec(gate)
        source = hs.HostDict(x=1, y=hs.HostDict(w=0 if accepted else 5))
    before = plain(source)
    first, copied, in_time = stepped(gate, lambda: spec.apply(source), lambda: COPIES[route](source))
    assert in_time, "the copy waited for the binding"
    assert not isinstance(copied, Exception), copied
    assert plain(copied) == before
    return spec, source, first, copied


@pytest.mark.parametrize("accepted", [False, True], ids=["then refused", "then accepted"])
@pytest.mark.parametrize("route", list(COPIES))
def test_a_copy_made_while_another_thread_checks_the_members_takes_no_binding(route, accepted):
    # The binding is not earned when the copy reads it: the copy is made at
    # once and takes none, whatever the binding then decides.
    spec, source, first, copied = _copied(route, accepted)
    if accepted:
        assert first is source and source._value_spec is spec
    else:
        assert isinstance(first, ValueError) and source._value_spec is None
    assert copied._value_spec is None
    check_tree(copied)


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_the_value_spec_read_beside_another_threads_open_binding_is_none_until_it_settles(kind):
    gate = Gate()
    if kind == "list":
        c, spec = hs.HostList([1, 2]), n.List(n.Int().set_transform(gate))
    else:
        c, spec = hs.HostDict(a=1), n.Dict([("a", n.Int().set_transform(gate))])
    first, read, in_time = stepped(gate, lambda: c.use_value_spec(spec), lambda: c._value_spec)
    assert in_time and read is None
    assert first is c and c._value_spec is spec


def _open_binding(kind, gate, refused):
    """A container and the binding of it that `gate` holds open: a schema
    that orders a dict's keys, a list spec with a max size and the
    allow-partial flag; refused (at its last member) or accepted."""
    top = 0 if refused else 9
    if kind == "dict":
        c = hs.HostDict(b=1, a=2, c=3)
        spec = n.Dict([("a", n.Int().set_transform(gate)), ("b", n.Int()), ("c", n.Int(max_value=top))])
        return c, lambda: c.use_value_spec(spec)
    c = hs.HostList([1, 7])
    spec = n.List(n.Int(max_value=top).set_transform(gate), max_size=4)
    return c, lambda: c.use_value_spec(spec, allow_partial=True)


# read(c): a read that answers from the container's binding
BINDING_READS = {
    "dict sym_keys": ("dict", lambda c: list(c.sym_keys())),
    "dict sym_items": ("dict", lambda c: [k for k, _ in c.sym_items()]),
    "dict JSON walk": ("dict", lambda c: list(n._native_to_json_walk(c))),
    "list sym_attr_field": ("list", lambda c: c.sym_attr_field(0)),
    "list max_size": ("list", lambda c: c.max_size),
    "list _allow_partial": ("list", lambda c: c._allow_partial),
    "list value_spec": ("list", lambda c: c.value_spec),
}


@pytest.mark.parametrize("refused", [True, False], ids=["then refused", "then accepted"])
@pytest.mark.parametrize("read", BINDING_READS)
def test_reads_beside_another_threads_open_binding_answer_as_before_it(read, refused):
    # The open binding is not earned: every read of it answers as `_value_spec`
    # does, from the binding the container had before.
    kind, call = BINDING_READS[read]
    gate = Gate()
    c, bind = _open_binding(kind, gate, refused)
    before = call(c)
    first, during, in_time = stepped(gate, bind, lambda: call(c))
    assert in_time and isinstance(first, ValueError) == refused
    assert during == before
    assert (call(c) == before) == refused


@pytest.mark.parametrize("w", [5, 0], ids=["refused", "accepted"])
def test_a_members_transform_binding_its_own_container_checks_the_members_itself(w):
    inner = []

    def bind_again(v):
        if not inner:
            inner.append(None)  # the inner call runs this transform again
            inner[0] = outcome(lambda: t.use_value_spec(spec))
        return v

    spec = _member_spec(bind_again)
    y = hs.HostDict(w=w)
    t = hs.HostDict(x=1, y=y)
    outer = outcome(lambda: spec.apply(t))
    if w > 0:
        assert isinstance(outer, ValueError)
        assert isinstance(inner[0], ValueError) and "out of range" in str(inner[0]), inner
        assert t._value_spec is None and y._value_spec is None
        y["w"] = "any"
    else:
        assert outer is t and inner == [t]
        assert t._value_spec is spec and y._value_spec is spec.schema["y"].value
    assert t["x"] == 1 and t["y"] is y
    check_tree(t)


# ---------------------------------------------------------------- a looser spec's binding and a stricter one's


def _shape(w_spec):
    inner = n.Dict([("w", w_spec)])
    return n.Dict([("y", inner)]), inner


BINDS = {
    "apply": lambda spec, t: spec.apply(t),
    "use_value_spec": lambda spec, t: t.use_value_spec(spec),
}
PAIRS = [(a, b) for a in BINDS for b in BINDS]


@pytest.mark.parametrize("order", ["BAD first", "OK first"])
@pytest.mark.parametrize("first_route, second_route", PAIRS, ids=[f"{a}, {b}" for a, b in PAIRS])
def test_of_two_specs_of_one_shape_the_refused_one_never_stays_bound(order, first_route, second_route):
    gate = Gate()
    ok, ok_inner = _shape(n.Int().set_transform(gate) if order == "OK first" else n.Int())
    bad, _ = _shape(n.Int(max_value=0).set_transform(gate) if order == "BAD first" else n.Int(max_value=0))
    y = hs.HostDict(w=5)
    t = hs.HostDict(y=y)
    specs = (bad, ok) if order == "BAD first" else (ok, bad)
    first, second, in_time = stepped(
        gate, lambda: BINDS[first_route](specs[0], t), lambda: BINDS[second_route](specs[1], t)
    )
    # The second is a second writer of t: refused at once, the first decides alone.
    assert in_time and being_bound(second), second
    if order == "OK first":
        assert first is t and t._value_spec is ok and y._value_spec is ok_inner
    else:
        assert isinstance(first, ValueError), first
        assert t._value_spec is None and y._value_spec is None
    assert y["w"] == 5
    check_tree(t)


# ---------------------------------------------------------------- a write racing a binding


def _by_ten(v):
    return v * 10


# Each writes 1 into the container the other thread is binding, after the
# slot the binding is held open at; with where the value would go, and what
# the container holds once the binding is accepted.
WRITES = {
    "list item": (lambda c: c.__setitem__(1, 1), [0, 20]),
    "append": (lambda c: c.append(1), [0, 20]),
    "insert": (lambda c: c.insert(1, 1), [0, 20]),
    "slice": (lambda c: c.__setitem__(slice(1, 2), [1]), [0, 20]),
    "extend": (lambda c: c.extend([1]), [0, 20]),
    "dict item": (lambda c: c.__setitem__("b", 1), {"a": 0, "b": 20}),
}


def _target(route, transform, refused):
    """The container and its spec; a refused binding meets "bad" last."""
    element = n.Int().set_transform(transform)
    if route == "dict item":
        c = hs.HostDict(a=0, b=2, **({"c": "bad"} if refused else {}))
        return c, n.Dict([(k, element) for k in "abc"[: len(c)]])
    return hs.HostList([0, 2, "bad"] if refused else [0, 2]), n.List(element)


BINDING_ROUTES = {
    "use_value_spec": lambda c, spec: c.use_value_spec(spec),
    "spec.apply": lambda c, spec: spec.apply(c),
}


@pytest.mark.parametrize("binding", list(BINDING_ROUTES))
@pytest.mark.parametrize("refused", [False, True], ids=["accepted", "refused"])
@pytest.mark.parametrize("route", list(WRITES))
def test_a_write_while_another_thread_binds_the_container_is_refused_and_leaves_nothing(route, refused, binding):
    gate = Gate(_by_ten)
    c, spec = _target(route, gate, refused)
    write, expected = WRITES[route]
    before = plain(c)
    first, second, in_time = stepped(gate, lambda: BINDING_ROUTES[binding](c, spec), lambda: write(c))
    assert in_time and being_bound(second), second
    if refused:
        assert isinstance(first, TypeError), first
        assert plain(c) == before and c._value_spec is None
    else:
        assert first is c, first
        assert plain(c) == expected and c._value_spec is spec
    # The written value was never checked: the write was refused first.
    assert 1 not in gate.ran
    check_tree(c)


# Each moves or removes elements of the list the other thread is binding.
REORDERS = {
    "del": lambda c: c.__delitem__(0),
    "pop": lambda c: c.pop(0),
    "remove": lambda c: c.remove(0),
    "clear": lambda c: c.clear(),
    "sort": lambda c: c.sort(reverse=True),
    "reverse": lambda c: c.reverse(),
}


@pytest.mark.parametrize("route", list(REORDERS))
def test_a_reorder_or_deletion_while_another_thread_binds_the_list_is_refused(route):
    gate = Gate(_by_ten)
    c = hs.HostList([0, 2])
    spec = n.List(n.Int().set_transform(gate))
    first, second, in_time = stepped(gate, lambda: c.use_value_spec(spec), lambda: REORDERS[route](c))
    assert in_time and being_bound(second), second
    assert first is c, first
    assert list(c) == [0, 20] and c._value_spec is spec
    check_tree(c)


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_a_seal_while_another_thread_binds_the_container_goes_on_at_once(kind):
    """A seal neither reads nor changes the binding: it seals the container
    at once, and the binding's write-back then meets a sealed container and
    is refused, as any store into one is; the binding leaves nothing bound."""
    gate = Gate(lambda v: hs.HostDict(x=v["x"] + 1) if isinstance(v, dict) else v)
    member = n.Union([n.Dict([("x", n.Int())]), n.Int(min_value=0)]).set_transform(gate)
    a = hs.HostDict(x=1)
    if kind == "list":
        c, spec = hs.HostList([a, -5]), n.List(member)
    else:
        c, spec = hs.HostDict(p=a, q=-5), n.Dict([("p", member), ("q", member)])
    first, second, in_time = stepped(gate, lambda: c.use_value_spec(spec), lambda: c.sym_seal())
    assert in_time and second is c and c._sealed
    assert isinstance(first, (hs.WritePermissionError, ValueError)), first
    assert a.sym_parent is c and a._sealed and c._value_spec is None
    check_tree(c)


def test_a_binding_begun_while_a_removal_compares_refuses_the_removal():
    """The removal's comparisons are Python code: a binding another thread
    begins meanwhile makes the removal a second writer, refused once its
    search is done; the binding goes on alone."""
    comparing, binding, removed = threading.Event(), threading.Event(), threading.Event()

    class Thirty:
        def __eq__(self, other):
            if not comparing.is_set():
                comparing.set()
                binding.wait(5)
            return other == 30

    held = []

    def transform(v):
        if not held:
            held.append(v)
            binding.set()
            removed.wait(5)
        return v * 10

    c = hs.HostList([1, 2, 3])
    spec = n.List(n.Int().set_transform(transform))
    outcomes = {}

    def removal():
        try:
            outcomes["remove"] = outcome(lambda: c.remove(Thirty()))
        finally:
            removed.set()

    def bind():
        comparing.wait(5)
        outcomes["bind"] = outcome(lambda: c.use_value_spec(spec))

    run_together(removal, bind)
    assert being_bound(outcomes["remove"]) and outcomes["bind"] is c, outcomes
    assert list(c) == [10, 20, 30] and c._value_spec is spec
    check_tree(c)


def test_two_operations_binding_two_lists_in_opposite_orders_refuse_one_at_once():
    """No loop of waits forms: the operation that meets the other's open
    binding is refused at once and takes its own binding back, and the other
    goes on."""
    gate = Gate()
    l, m = hs.HostList([1]), hs.HostList([2])
    first_spec = n.Dict([("p", n.List(n.Int().set_transform(gate))), ("q", n.List(n.Int()))])
    second_spec = n.Dict([("p", n.List(n.Int())), ("q", n.List(n.Int()))])
    first, second, in_time = stepped(
        gate, lambda: first_spec.apply({"p": l, "q": m}), lambda: second_spec.apply({"p": m, "q": l})
    )
    assert in_time and being_bound(second), second
    assert isinstance(first, dict), first
    assert l._value_spec is first_spec.schema["p"].value and m._value_spec is first_spec.schema["q"].value


def test_a_hook_waiting_for_the_thread_that_writes_beside_its_binding_does_not_hang_it():
    """The hook waits on an event only the writing thread sets: the write is
    refused at once, sets it, and both threads go on."""
    inside, released = threading.Event(), threading.Event()

    def hook(v):
        inside.set()
        released.wait(30)
        return v

    c = hs.HostList([1])
    outcomes = {}

    def bind():
        outcomes["bind"] = outcome(lambda: c.use_value_spec(n.List(n.Int().set_transform(hook))))

    def write():
        inside.wait(5)
        try:
            outcomes["write"] = outcome(lambda: c.append(2))
        finally:
            released.set()

    run_together(bind, write)
    assert being_bound(outcomes["write"]), outcomes
    assert outcomes["bind"] is c and list(c) == [1]


# ---------------------------------------------------------------- a copy takes one state of its source

# A copy reads the binding with the members, in one step: a binding that
# another thread settles while the copy runs Python code (the class's
# `__new__`, the origin) came after the members it copied, and is not the
# copy's.

NEW = Stepped()


class NewList(hs.HostList):
    def __new__(cls, *args, **kwargs):
        NEW()
        return super().__new__(cls)


class NewDict(hs.HostDict):
    def __new__(cls, *args, **kwargs):
        NEW()
        return super().__new__(cls)


class SlowNewList(hs.HostList):
    def __new__(cls, *args, **kwargs):
        sum(range(SLOW // 10))
        return super().__new__(cls)


class SlowNewDict(hs.HostDict):
    def __new__(cls, *args, **kwargs):
        sum(range(SLOW // 10))
        return super().__new__(cls)


# Each kind: its spec, which converts the members, and its members before
# and after that binding.
BINDABLE = {
    "list": (n.List(n.Int().set_transform(int)), ["1", "2", "3"], [1, 2, 3]),
    "dict": (
        n.Dict([("a", n.Int().set_transform(int)), ("b", n.Int().set_transform(int))]),
        {"a": "1", "b": "2"},
        {"a": 1, "b": 2},
    ),
}
COPY_ROUTES = {
    "list": {
        "sym_clone": lambda c: c.sym_clone(),
        "_clone_if_primitive": lambda c: c._clone_if_primitive(),
        "copy()": lambda c: c.copy(),
        "+": lambda c: c + [],
        "*": lambda c: c * 1,
        "copy.copy": copy.copy,
        "copy.deepcopy": copy.deepcopy,
        "pickle": lambda c: pickle.loads(pickle.dumps(c)),
    },
    "dict": {
        "sym_clone": lambda c: c.sym_clone(),
        "_clone_if_primitive": lambda c: c._clone_if_primitive(),
        "copy.copy": copy.copy,
        "copy.deepcopy": copy.deepcopy,
        "pickle": lambda c: pickle.loads(pickle.dumps(c)),
    },
}
COPY_CASES = [(kind, route) for kind, routes in COPY_ROUTES.items() for route in routes]


def one_state(made, kind):
    """`made` and what it copies on are each bound with the converted members
    (the binding settled before the copy read them) or unbound, holding what
    the binding's write-backs had reached when the copy read them (each member
    as given or converted): never the binding with members it did not check."""
    spec, before, after = BINDABLE[kind]
    again = made.copy() if kind == "list" else copy.copy(made)
    for node in (made, again):
        got = plain(node)
        if node._value_spec is None:
            keys = range(len(before)) if kind == "list" else before
            assert len(got) == len(before) and all(got[k] in (before[k], after[k]) for k in keys), got
        else:
            assert (node._value_spec, got) == (spec, after), (node._value_spec, got)
        assert tree_problems(node) == []


@pytest.mark.parametrize("kind, route", COPY_CASES, ids=[f"{k} {r}" for k, r in COPY_CASES])
def test_a_binding_settled_while_a_copy_runs_python_code_is_not_given_to_the_members_it_copied(kind, route):
    spec, before, after = BINDABLE[kind]
    source = (NewList if kind == "list" else NewDict)(before)
    made = []

    def copied():
        made.append(COPY_ROUTES[kind][route](source))

    assert midway(NEW, copied, lambda: source.use_value_spec(spec)) is None
    assert source._value_spec is spec and plain(source) == after
    one_state(made[0], kind)


# The routes that read the binding and the members natively, raced with pure code.
RACED = [
    ("list", "sym_clone"),
    ("list", "_clone_if_primitive"),
    ("list", "copy()"),
    ("list", "copy.copy"),
    ("dict", "_clone_if_primitive"),
    ("dict", "copy.copy"),
]


@pytest.mark.parametrize("kind, route", RACED, ids=[f"{k} {r}" for k, r in RACED])
def test_copies_racing_a_binding_each_take_one_state_of_the_source(kind, route):
    spec, before, after = BINDABLE[kind]
    cls = SlowNewList if kind == "list" else SlowNewDict
    with switching_often():
        for _ in range(60):
            source = cls(before)
            start, bound, made = threading.Barrier(2), threading.Event(), []

            def bind():
                start.wait()
                try:
                    source.use_value_spec(spec)
                finally:
                    bound.set()

            def copies():
                start.wait()
                while not bound.is_set():
                    made.append(COPY_ROUTES[kind][route](source))

            run_together(bind, copies)
            # The dict's one-pass clone declines a dict bound to a schema.
            for m in made:
                if m is not None:
                    one_state(m, kind)


def test_reads_and_writes_beside_a_thread_that_binds_again_and_again_are_never_starved():
    """One thread binds a list again and again, each binding checking its
    members with a pure transform that takes a while; another reads and
    writes it meanwhile: every read and write ends at once, so the other
    thread is done within a few of the binder's rounds (the binder stops as
    soon as it is, or after `rounds_at_most`)."""
    rounds_at_most = 100

    def slower(v):
        sum(range(30000))
        return v

    c = hs.HostList([1, 2, 3])
    spec = n.List(n.Int().set_transform(slower))
    done, rounds = threading.Event(), []

    def binder():
        while not done.is_set() and len(rounds) < rounds_at_most:
            c.use_value_spec(None)
            c.use_value_spec(spec)
            rounds.append(None)

    answers = []

    def other():
        try:
            while not rounds:
                pass
            for _ in range(200):
                answers.append(c._value_spec in (None, spec))
                answers.append(plain(copy.copy(c))[:3] == [1, 2, 3])
                try:
                    c.append(4)
                except RuntimeError as e:
                    answers.append(being_bound(e))
                else:
                    answers.append(True)
        finally:
            done.set()

    run_together(binder, other)
    assert len(rounds) < rounds_at_most, "the binder ran out its rounds before the other thread was done"
    assert len(answers) == 600 and all(answers)
    check_tree(c)


def test_a_read_beside_bindings_that_meet_each_other_is_never_refused():
    """A holds Z's binding open and meets B's open binding of X, which B
    holds while it reads Z: A's write into X is the two-writer conflict,
    refused at once; B's reads of Z answer, unbound, with no refusal."""
    z, x = hs.HostList([1]), hs.HostList([2])
    b_inside, a_tried, b_read = threading.Event(), threading.Event(), threading.Event()
    outcomes = {}

    def a_hook(v):
        b_inside.wait(5)
        outcomes["a writes x"] = outcome(lambda: x.append(7))
        a_tried.set()
        b_read.wait(5)
        return v

    def b_hook(v):
        b_inside.set()
        a_tried.wait(5)
        outcomes["b copies z"] = outcome(lambda: copy.copy(z))
        outcomes["b reads z"] = outcome(lambda: z._value_spec)
        b_read.set()
        return v

    def a():
        outcomes["a"] = outcome(lambda: z.use_value_spec(n.List(n.Int().set_transform(a_hook))))

    def b():
        outcomes["b"] = outcome(lambda: x.use_value_spec(n.List(n.Int().set_transform(b_hook))))

    run_together(a, b)
    assert outcomes["a"] is z and outcomes["b"] is x, outcomes
    assert being_bound(outcomes["a writes x"]), outcomes
    copied = outcomes["b copies z"]
    assert not isinstance(copied, Exception) and list(copied) == [1] and copied._value_spec is None, outcomes
    assert outcomes["b reads z"] is None
    assert list(x) == [2] and list(z) == [1]
    check_tree(z)
    check_tree(x)


# ---------------------------------------------------------------- races

# Set by the pure transforms as a binding begins checking members: the
# second thread of a race steps in once it is.
BEGAN = threading.Event()


def _slow(v):
    BEGAN.set()
    sum(range(SLOW))
    return v


def _slow_by_ten(v):
    BEGAN.set()
    sum(range(SLOW))
    return v * 10


def rounds(make, first, second, check):
    """`ROUNDS` times, on a fresh container `make()`: `first(it)` on one
    thread, and `second(it)` on another once the first has begun checking
    members or has ended, a little later each round; then
    `check(it, outcomes)`."""
    with switching_often():
        for r in range(ROUNDS):
            value = make()
            outcomes = [None, None]
            ended = threading.Event()
            BEGAN.clear()

            def one():
                try:
                    outcomes[0] = outcome(lambda: first(value))
                finally:
                    ended.set()

            def two():
                while not BEGAN.is_set() and not ended.is_set():
                    pass
                for _ in range(r % 10 * 20):
                    pass
                outcomes[1] = outcome(lambda: second(value))

            run_together(one, two)
            check(value, outcomes)


SLOW_SPEC = n.Dict([("x", n.Int().set_transform(_slow)), ("y", n.Dict([("w", n.Int(max_value=0))]))])


def test_apply_racing_use_value_spec_on_one_container():
    """Both refused, or both accepted, by turns, or the second refused as a
    second writer: never relying on a binding the other then refuses."""
    made = []

    def make():
        made.append(1)
        w = 5 if len(made) % 2 else 0
        return hs.HostDict(x=1, y=hs.HostDict(w=w))

    def check(t, outcomes):
        y = t["y"]
        assert any(o is t or isinstance(o, ValueError) for o in outcomes), outcomes
        if y["w"] > 0:
            assert all(isinstance(o, ValueError) or being_bound(o) for o in outcomes), outcomes
            assert t._value_spec is None and y._value_spec is None
        else:
            assert all(o is t or being_bound(o) for o in outcomes), outcomes
            assert t._value_spec is SLOW_SPEC and y._value_spec is not None
        assert t["x"] == 1
        check_tree(t)

    rounds(make, lambda t: SLOW_SPEC.apply(t), lambda t: t.use_value_spec(SLOW_SPEC), check)


OK, OK_INNER = _shape(n.Int().set_transform(_slow))
BAD, _ = _shape(n.Int(max_value=0).set_transform(_slow))


@pytest.mark.parametrize("route", list(BINDS))
def test_a_looser_spec_racing_a_stricter_one_never_ends_bound_to_the_stricter(route):
    bind, ok_first = BINDS[route], []

    def make():
        ok_first.append(len(ok_first) % 2 == 0)  # by turns
        return hs.HostDict(y=hs.HostDict(w=5))

    def check(t, outcomes):
        ok_outcome, bad_outcome = outcomes if ok_first[-1] else outcomes[::-1]
        assert isinstance(bad_outcome, (ValueError, RuntimeError)), bad_outcome
        if ok_outcome is t:
            assert t._value_spec is OK and t["y"]._value_spec is OK_INNER
        else:
            # refused as the second writer while the stricter one was open
            assert being_bound(ok_outcome), ok_outcome
            assert t._value_spec is None and t["y"]._value_spec is None
        assert t["y"]["w"] == 5
        check_tree(t)

    rounds(
        make,
        lambda t: bind(OK if ok_first[-1] else BAD, t),
        lambda t: bind(BAD if ok_first[-1] else OK, t),
        check,
    )


# The binding checks LONG members, slowly, before it reaches the slot the
# write goes to: the write mostly lands while the binding is open, and is
# refused then. Each with what the container holds once the binding is
# accepted, with the write made before it (its value checked by the write)
# and without it.
LONG = 8
LAST = LONG - 1
WRITE_RACES = {
    "list item": (lambda c: c.__setitem__(LAST, 1), [20] * LAST + [10], [20] * LONG),
    "append": (lambda c: c.append(1), [20] * LONG + [10], [20] * LONG),
    "insert": (lambda c: c.insert(LAST, 1), [20] * LAST + [10, 20], [20] * LONG),
    "slice": (lambda c: c.__setitem__(slice(LAST, LONG), [1]), [20] * LAST + [10], [20] * LONG),
    "extend": (lambda c: c.extend([1]), [20] * LONG + [10], [20] * LONG),
    "dict item": (
        lambda c: c.__setitem__(f"k{LAST}", 1),
        {f"k{i}": 20 if i < LAST else 10 for i in range(LONG)},
        {f"k{i}": 20 for i in range(LONG)},
    ),
}
SLOW_LIST = n.List(n.Int().set_transform(_slow_by_ten))
SLOW_DICT = n.Dict([(f"k{i}", n.Int().set_transform(_slow_by_ten)) for i in range(LONG)])


@pytest.mark.parametrize("route", list(WRITE_RACES))
def test_a_write_racing_a_binding_is_checked_once_or_refused(route):
    write, written, unwritten = WRITE_RACES[route]
    if route == "dict item":
        spec, make = SLOW_DICT, lambda: hs.HostDict({f"k{i}": 2 for i in range(LONG)})
    else:
        spec, make = SLOW_LIST, lambda: hs.HostList([2] * LONG)

    def check(c, outcomes):
        bound, wrote = outcomes
        assert bound is c, outcomes
        if wrote is None:
            # After the binding: the value was checked once, by the write.
            assert plain(c) == written
        else:
            assert being_bound(wrote), outcomes
            assert plain(c) == unwritten
        assert c._value_spec is spec
        check_tree(c)

    rounds(make, lambda c: c.use_value_spec(spec), write, check)


# Greenlets switching inside an apply's Python code: what the apply marks on
# the thread (the values whose transform runs, the write-backs it names, the
# operations awaiting the node they build) never stands in a stack that a
# switch swaps out. One greenlet's container transform parks it; another,
# parked at the same depth, applies its own spec, whose transform copies a
# bound list: no crash, each list bound to its own spec.
@pytest.mark.parametrize("copying", ["other.copy()", "other + []", "other * 2"])
def test_greenlets_applying_specs_whose_transforms_switch_and_copy_leave_each_list_bound(run_py, copying):
    pytest.importorskip("greenlet")
    out = run_py(
        f"""
        import copy
        import greenlet
        import norv_host
        from norv_core import _native as n
        from norv_host import symbolic as hs
        norv_host.install()
        main = greenlet.getcurrent()
        other = hs.HostList([1, 2], value_spec=n.List(n.Int()))
        copies = []
        def parking(v):
            g2.switch()
            return v
        def copying(v):
            copies.append({copying})
            return v
        L, M = hs.HostList([1, 2]), hs.HostList([3, 4])
        spec1 = n.List(n.Int(), transform=parking)
        spec2 = n.List(n.Int(), transform=copying)
        def run(spec, target, parked):
            if parked:
                main.switch()
            return spec.apply(target)
        g2 = greenlet.greenlet(run)
        g1 = greenlet.greenlet(run)
        g2.switch(spec2, M, True)
        g1.switch(spec1, L, False)
        while not (g1.dead and g2.dead):
            (g2 if g1.dead else g1).switch()
        print(L._value_spec is spec1, M._value_spec is spec2, [list(c) for c in copies])
        """,
        env=child_env(),
    )
    assert out.split(maxsplit=2)[:2] == ["True", "True"]


# Two greenlets bind two lists, each one's transform switching to the other
# once: both bindings are accepted and earned once both greenlets end. No
# entry of either stays open (another thread reads, copies and writes each
# list as bound, and a list let go is freed), whichever greenlet ends first.
@pytest.mark.parametrize("first_to_end", ["A", "B"])
def test_greenlets_binding_two_lists_with_switching_transforms_leave_both_bindings_earned(run_py, first_to_end):
    pytest.importorskip("greenlet")
    out = run_py(
        f"""
        import copy, gc, threading, weakref
        import greenlet
        import norv_host
        from norv_core import _native as n
        from norv_host import symbolic as hs
        norv_host.install()
        A, B = hs.HostList([1, 2]), hs.HostList([1, 2])
        def to_b(v):
            if v == 1:
                gB.switch()
            return v
        def to_a(v):
            if v == 1:
                gA.switch()
            return v
        sA, sB = n.List(n.Int().set_transform(to_b)), n.List(n.Int().set_transform(to_a))
        gA = greenlet.greenlet(lambda: A.use_value_spec(sA))
        gB = greenlet.greenlet(lambda: B.use_value_spec(sB))
        (gA if {first_to_end!r} == "B" else gB).switch()
        while not (gA.dead and gB.dead):
            (gB if gA.dead else gA).switch()
        seen = []
        def elsewhere():
            for lst, spec in ((A, sA), (B, sB)):
                seen.append(lst._value_spec is spec)
                seen.append(copy.copy(lst)._value_spec is spec)
                lst.append(3)
                seen.append(list(lst))
        t = threading.Thread(target=elsewhere)
        t.start()
        t.join()
        gone = weakref.ref(A)
        del A, gA, gB
        hs.clear()
        gc.collect()
        print(seen, gone() is None)
        """,
        env=child_env(),
    )
    assert out.strip() == "[True, True, [1, 2, 3], True, True, [1, 2, 3]] True"
