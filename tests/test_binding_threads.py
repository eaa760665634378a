"""Two threads on one container's binding: one binding operation on a
container at a time. An operation that meets a binding another thread is
still checking waits for it to settle and decides on what it then finds: a
binding is relied on only once it is earned, a refused spec never stays
bound, and a value written while a binding is open is checked once.

The two-thread rows are stepped (certain): a hook of the first operation
holds it open until the second has begun waiting for it, or has ended
without waiting. The races repeat the same pairs at a tiny switch interval
and check after every round that the outcome is one serial order's."""

import copy
import pickle
import threading

import pytest

import norv_host
from list_calls import Stepped, midway, run_together, switching_often, waits_for_a_binding
from norv_core import _native as n
from norv_host import symbolic as hs
from tree_checks import children, tree_problems

norv_host.install()

ROUNDS = 400
SLOW = 3000  # the pure transforms' work: what widens the races' windows


class Gate:
    """A transform (identity, or `then`) that, the first time it runs once
    armed, holds the operation it runs in open until another thread has begun
    waiting for a binding or has ended its step (`acted`). It records the
    values it ran on."""

    def __init__(self, then=lambda v: v):
        self.then = then
        self.armed = False
        self.inside, self.acted = threading.Event(), threading.Event()
        self.ran = []
        self.until_waiting = None

    def __call__(self, v):
        self.ran.append(v)
        if self.armed:
            self.armed = False
            self.inside.set()
            self.until_waiting(unless=self.acted)
        return self.then(v)


def stepped(gate, first, second):
    """`first()` on one thread, held open by `gate`, and `second()` on
    another once the gate holds; each one's outcome (its result, or the
    exception it raised), and whether the second waited for a binding."""
    gate.until_waiting = waits_for_a_binding()
    start = n._testing.binding_waits()
    outcomes = {}

    def one():
        gate.armed = True
        outcomes["first"] = outcome(first)

    def two():
        try:
            held = gate.inside.wait(5)
            outcomes["second"] = outcome(second) if held else AssertionError("the first never reached its gate")
        finally:
            gate.acted.set()

    run_together(one, two)
    return outcomes["first"], outcomes["second"], n._testing.binding_waits() != start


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


# ---------------------------------------------------------------- relying on a binding another thread is checking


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


def _relied(route, w):
    gate = Gate()
    spec = _member_spec(gate)
    y = hs.HostDict(w=w)
    t = hs.HostDict(x=1, y=y)
    first, second, waited = stepped(gate, lambda: spec.apply(t), lambda: RELYING[route](t, spec))
    return spec, t, y, gate, first, second, waited


@pytest.mark.parametrize("route", list(RELYING))
def test_an_operation_meeting_a_binding_that_is_then_refused_decides_on_what_it_finds(route):
    spec, t, y, gate, first, second, waited = _relied(route, w=5)
    assert isinstance(first, ValueError) and "out of range" in str(first)
    if route == "write":
        # The container is unbound once the apply is refused: the value is
        # stored as it is.
        assert second is None and t["y"] == {"w": 7} and getattr(t["y"], "_value_spec", None) is None
    else:
        # It checked the members itself, and refused them.
        assert isinstance(second, ValueError) and "out of range" in str(second), second
        assert t["y"] is y and y == {"w": 5}
    assert t._value_spec is None and y._value_spec is None and not t._allow_partial
    assert t["x"] == 1
    assert waited
    check_tree(t)
    # Nothing was left bound: a write the refused spec forbids is taken.
    y["w"] = "any"


@pytest.mark.parametrize("route", list(RELYING))
def test_an_operation_meeting_a_binding_that_is_then_accepted_relies_on_it(route):
    spec, t, y, gate, first, second, waited = _relied(route, w=0)
    assert first is t
    if route == "write":
        assert isinstance(second, ValueError) and "out of range" in str(second), second
    else:
        assert second is t
        # The settled binding is relied on: the members are not checked again.
        assert gate.ran == [1]
    assert t._value_spec is spec and y._value_spec is spec.schema["y"].value
    assert t["y"] is y and y == {"w": 0}
    assert waited
    check_tree(t)
    with pytest.raises(ValueError):
        y["w"] = 1


# The copies a list makes natively (a list of scalars clones natively too),
# and the host dict's clone.
COPIES = {
    "list copy": lambda c: c.copy(),
    "list sym_clone": lambda c: c.sym_clone(),
    "list +": lambda c: c + [],
    "list *": lambda c: c * 1,
    "dict sym_clone": lambda c: c.sym_clone(),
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
    first, copy, _ = stepped(gate, lambda: spec.apply(source), lambda: COPIES[route](source))
    assert not isinstance(copy, Exception), copy
    assert plain(copy) == before
    return spec, source, first, copy


@pytest.mark.parametrize("route", list(COPIES))
def test_a_copy_made_while_another_thread_checks_the_members_takes_no_binding_then_refused(route):
    spec, source, first, copy = _copied(route, accepted=False)
    assert isinstance(first, ValueError)
    assert copy._value_spec is None and source._value_spec is None
    check_tree(copy)


@pytest.mark.parametrize("route", list(COPIES))
def test_a_copy_made_while_another_thread_checks_the_members_is_bound_to_the_accepted_spec(route):
    # The copy waits for the binding: it is made after it, as a serial order makes it.
    spec, source, first, copy = _copied(route, accepted=True)
    assert first is source and source._value_spec is spec
    assert copy._value_spec is spec
    check_tree(copy)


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
    first, second, waited = stepped(
        gate, lambda: BINDS[first_route](specs[0], t), lambda: BINDS[second_route](specs[1], t)
    )
    ok_outcome, bad_outcome = (second, first) if order == "BAD first" else (first, second)
    assert ok_outcome is t, ok_outcome
    assert isinstance(bad_outcome, (ValueError, RuntimeError)), bad_outcome
    assert t._value_spec is ok and y._value_spec is ok_inner and y["w"] == 5
    assert waited
    check_tree(t)


# ---------------------------------------------------------------- a write racing a binding


def _by_ten(v):
    return v * 10


# Each writes 1 into the container the other thread is binding, after the
# slot the binding is held open at; with where the value goes, and what the
# container holds once the binding is accepted.
WRITES = {
    "list item": (lambda c: c.__setitem__(1, 1), 1, [0, 10]),
    "append": (lambda c: c.append(1), -1, [0, 20, 10]),
    "insert": (lambda c: c.insert(1, 1), 1, [0, 10, 20]),
    "slice": (lambda c: c.__setitem__(slice(1, 2), [1]), 1, [0, 10]),
    "extend": (lambda c: c.extend([1]), -1, [0, 20, 10]),
    "dict item": (lambda c: c.__setitem__("b", 1), "b", {"a": 0, "b": 10}),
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
def test_a_value_written_while_another_thread_binds_the_container_is_checked_once(route, refused, binding):
    gate = Gate(_by_ten)
    c, spec = _target(route, gate, refused)
    write, where, expected = WRITES[route]
    first, second, waited = stepped(gate, lambda: BINDING_ROUTES[binding](c, spec), lambda: write(c))
    assert second is None, second
    if refused:
        # Written once the binding was refused: nothing checks the value.
        assert isinstance(first, TypeError), first
        assert c[where] == 1 and c._value_spec is None
    else:
        assert first is c, first
        assert plain(c) == expected and c._value_spec is spec
    assert gate.ran.count(1) == (0 if refused else 1)
    assert waited
    check_tree(c)


# Each moves or removes elements of the list the other thread is binding;
# with what the list holds once the binding is accepted.
REORDERS = {
    "del": (lambda c: c.__delitem__(0), [20]),
    "pop": (lambda c: c.pop(0), [20]),
    "remove": (lambda c: c.remove(0), [20]),
    "clear": (lambda c: c.clear(), []),
    "sort": (lambda c: c.sort(reverse=True), [20, 0]),
    "reverse": (lambda c: c.reverse(), [20, 0]),
}


@pytest.mark.parametrize("route", list(REORDERS))
def test_a_reorder_or_deletion_while_another_thread_binds_the_list_comes_after_it(route):
    gate = Gate(_by_ten)
    c = hs.HostList([0, 2])
    spec = n.List(n.Int().set_transform(gate))
    change, expected = REORDERS[route]
    first, second, waited = stepped(gate, lambda: c.use_value_spec(spec), lambda: change(c))
    assert first is c, first
    assert not isinstance(second, Exception), second
    assert list(c) == expected and c._value_spec is spec
    assert waited
    check_tree(c)


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_a_seal_while_another_thread_binds_the_container_comes_after_it(kind):
    """A seal waits for the binding: refused, the binding puts back the member
    it replaced, then the seal covers the container as it was."""
    gate = Gate(lambda v: hs.HostDict(x=v["x"] + 1) if isinstance(v, dict) else v)
    member = n.Union([n.Dict([("x", n.Int())]), n.Int(min_value=0)]).set_transform(gate)
    a = hs.HostDict(x=1)
    if kind == "list":
        c, spec = hs.HostList([a, -5]), n.List(member)
    else:
        c, spec = hs.HostDict(p=a, q=-5), n.Dict([("p", member), ("q", member)])
    first, second, waited = stepped(gate, lambda: c.use_value_spec(spec), lambda: c.sym_seal())
    assert isinstance(first, ValueError), first
    assert second is c and c._sealed and waited
    assert a.sym_parent is c and a._sealed and c._value_spec is None
    check_tree(c)


def test_a_binding_begun_while_a_removal_compares_comes_before_the_removal():
    """The removal's comparisons are Python code: a binding another thread
    begins meanwhile is waited for, and the search is made again after it,
    against what the binding left."""
    comparing, binding = threading.Event(), threading.Event()

    class Thirty:
        def __eq__(self, other):
            if not comparing.is_set():
                comparing.set()
                binding.wait(5)
            return other == 30

    until_waiting = waits_for_a_binding()
    held = []

    def transform(v):
        if not held:
            held.append(v)
            binding.set()
            until_waiting()
        return v * 10

    c = hs.HostList([1, 2, 3])
    spec = n.List(n.Int().set_transform(transform))
    outcomes = {}

    def removal():
        outcomes["remove"] = outcome(lambda: c.remove(Thirty()))

    def bind():
        comparing.wait(5)
        outcomes["bind"] = outcome(lambda: c.use_value_spec(spec))

    run_together(removal, bind)
    assert outcomes == {"remove": None, "bind": c}, outcomes
    assert list(c) == [10, 20] and c._value_spec is spec
    check_tree(c)


def test_two_operations_binding_two_lists_in_opposite_orders_refuse_one_at_once():
    """A loop of waits is refused when it would close: the thread that would
    wait for a thread waiting for it raises, its binding is taken back, and
    the other goes on."""
    gate = Gate()
    l, m = hs.HostList([1]), hs.HostList([2])
    first_spec = n.Dict([("p", n.List(n.Int().set_transform(gate))), ("q", n.List(n.Int()))])
    second_spec = n.Dict([("p", n.List(n.Int())), ("q", n.List(n.Int()))])
    first, second, waited = stepped(
        gate, lambda: first_spec.apply({"p": l, "q": m}), lambda: second_spec.apply({"p": m, "q": l})
    )
    assert isinstance(first, RuntimeError) and "waits for this one" in str(first), first
    assert isinstance(second, dict), second
    assert waited
    assert l._value_spec is second_spec.schema["q"].value and m._value_spec is second_spec.schema["p"].value


def test_a_hook_waiting_for_the_thread_that_waits_for_its_binding_does_not_hang_it_for_good():
    """The hook waits on an event only the waiting thread sets: the wait runs
    out once the binding's thread stands still past the bound, with the
    RuntimeError that says so, and both threads go on."""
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
    assert isinstance(outcomes["write"], RuntimeError), outcomes
    assert "whose operation does not end" in str(outcomes["write"])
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
    """`made` and what it copies on are each the source before the binding
    (unbound, its first members) or after it (bound, the converted members),
    never the binding with members it did not check."""
    spec, before, after = BINDABLE[kind]
    again = made.copy() if kind == "list" else copy.copy(made)
    for node in (made, again):
        assert (node._value_spec, plain(node)) in [(None, before), (spec, after)], (node._value_spec, plain(node))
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


# ---------------------------------------------------------------- races


def _slow(v):
    sum(range(SLOW))
    return v


def _slow_by_ten(v):
    sum(range(SLOW))
    return v * 10


def rounds(make, first, second, check):
    """`ROUNDS` times, on a fresh container `make()`: `first(it)` on one
    thread, and `second(it)` on another once the container shows a binding
    (the first's, open or settled) or the first has ended, a little later
    each round; then `check(it, outcomes)`."""
    with switching_often():
        for r in range(ROUNDS):
            value = make()
            outcomes = [None, None]
            ended = threading.Event()

            def one():
                try:
                    outcomes[0] = outcome(lambda: first(value))
                finally:
                    ended.set()

            def two():
                while value._value_spec is None and not ended.is_set():
                    pass
                for _ in range(r % 10 * 20):
                    pass
                outcomes[1] = outcome(lambda: second(value))

            run_together(one, two)
            check(value, outcomes)


SLOW_SPEC = n.Dict([("x", n.Int().set_transform(_slow)), ("y", n.Dict([("w", n.Int(max_value=0))]))])


def test_apply_racing_use_value_spec_on_one_container():
    """Both refused, or both accepted, by turns: never relying on a binding
    the other then refuses."""
    made = []

    def make():
        made.append(1)
        w = 5 if len(made) % 2 else 0
        return hs.HostDict(x=1, y=hs.HostDict(w=w))

    def check(t, outcomes):
        y = t["y"]
        if y["w"] > 0:
            assert all(isinstance(o, ValueError) for o in outcomes), outcomes
            assert t._value_spec is None and y._value_spec is None
        else:
            assert outcomes == [t, t]
            assert t._value_spec is SLOW_SPEC and y._value_spec is not None
        assert t["x"] == 1
        check_tree(t)

    rounds(make, lambda t: SLOW_SPEC.apply(t), lambda t: t.use_value_spec(SLOW_SPEC), check)


OK, OK_INNER = _shape(n.Int().set_transform(_slow))
BAD, _ = _shape(n.Int(max_value=0).set_transform(_slow))


@pytest.mark.parametrize("route", list(BINDS))
def test_a_looser_spec_racing_a_stricter_one_ends_bound_to_the_looser(route):
    bind, ok_first = BINDS[route], []

    def make():
        ok_first.append(len(ok_first) % 2 == 0)  # by turns
        return hs.HostDict(y=hs.HostDict(w=5))

    def check(t, outcomes):
        ok_outcome, bad_outcome = outcomes if ok_first[-1] else outcomes[::-1]
        assert ok_outcome is t, ok_outcome
        assert isinstance(bad_outcome, (ValueError, RuntimeError)), bad_outcome
        assert t._value_spec is OK and t["y"]._value_spec is OK_INNER and t["y"]["w"] == 5
        check_tree(t)

    rounds(
        make,
        lambda t: bind(OK if ok_first[-1] else BAD, t),
        lambda t: bind(BAD if ok_first[-1] else OK, t),
        check,
    )


# The binding checks LONG members, slowly, before it reaches the slot the
# write goes to: the write mostly lands while the binding is open.
LONG = 8
LAST = LONG - 1
WRITE_RACES = {
    "list item": (lambda c: c.__setitem__(LAST, 1), [20] * LAST + [10]),
    "append": (lambda c: c.append(1), [20] * LONG + [10]),
    "insert": (lambda c: c.insert(LAST, 1), [20] * LAST + [10, 20]),
    "slice": (lambda c: c.__setitem__(slice(LAST, LONG), [1]), [20] * LAST + [10]),
    "extend": (lambda c: c.extend([1]), [20] * LONG + [10]),
    "dict item": (lambda c: c.__setitem__(f"k{LAST}", 1), {f"k{i}": 20 if i < LAST else 10 for i in range(LONG)}),
}
SLOW_LIST = n.List(n.Int().set_transform(_slow_by_ten))
SLOW_DICT = n.Dict([(f"k{i}", n.Int().set_transform(_slow_by_ten)) for i in range(LONG)])


@pytest.mark.parametrize(
    "route",
    # An append or extend lands past the length the binding began with,
    # which the binding does not reach: the write alone checks the value.
    list(WRITE_RACES),
)
def test_a_write_racing_a_binding_checks_the_value_once(route):
    write, expected = WRITE_RACES[route]
    if route == "dict item":
        spec, make = SLOW_DICT, lambda: hs.HostDict({f"k{i}": 2 for i in range(LONG)})
    else:
        spec, make = SLOW_LIST, lambda: hs.HostList([2] * LONG)

    def check(c, outcomes):
        assert outcomes == [c, None], outcomes
        assert plain(c) == expected
        assert c._value_spec is spec
        check_tree(c)

    rounds(make, lambda c: c.use_value_spec(spec), write, check)
