"""Child adoption: path and parent given to adopted children, clones of values
owned elsewhere, the cycle refusal, and the dict's relocation seam."""

import collections
import copy
import os
import pickle
import re
import typing

import pytest

import norv_core
import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import records as hr
from norv_host import symbolic as hs

from greenlets import child_env
from traced import AwareOnly, Traced, TracedList

norv_host.install()
probe = n._testing
HostDict, KeyPath = hs.HostDict, n.KeyPath
P = KeyPath.parse

CYCLE = (
    "Inserting 'HostDict' at path '{}' would create a cycle: the target container belongs to the "
    "inserted value's own symbolic tree."
)


def tree_calls():
    return [c for c in hs.calls if c[0] in ("sym_setpath", "sym_setparent", "sym_clone")]


@pytest.fixture(autouse=True)
def clean_calls():
    hs.clear()
    yield
    hs.clear()


def root(path="r", cls=HostDict):
    d = cls()
    d._sym_path = KeyPath(path) if path is not None else None
    return d


def child_of(parent, key, cls=HostDict):
    """A child stored under `key`, adopted by `parent`."""
    c = cls()
    dict.__setitem__(parent, key, parent._relocate_if_symbolic(key, c))
    return c


# ---------------------------------------------------------------- the four branches


def test_free_value_is_adopted_in_place():
    r, v = root(), Traced()
    out = r._relocate_if_symbolic("a", v)
    assert out is v and v.sym_parent is r and v.sym_path == KeyPath("a", KeyPath("r"))
    assert tree_calls() == [("sym_setpath", v, P("r.a")), ("sym_setparent", v, r)]


def test_value_owned_elsewhere_is_cloned_and_the_original_kept():
    first, second = root("x"), root("y")
    c = child_of(first, "a", Traced)
    dict.__setitem__(c, "k", 1)
    hs.clear()
    out = second._relocate_if_symbolic("b", c)
    assert out is not c and type(out) is Traced and dict(out) == {"k": 1}
    assert out.sym_parent is second and out.sym_path == P("y.b")
    assert c.sym_parent is first and c.sym_path == P("x.a")
    assert [call[0] for call in tree_calls()] == ["sym_clone", "sym_setpath", "sym_setparent"]


def test_same_owner_same_path_is_repathed_in_place():
    r = root()
    c = child_of(r, "a", Traced)
    hs.clear()
    assert r._relocate_if_symbolic("a", c) is c
    assert tree_calls() == [("sym_setpath", c, P("r.a")), ("sym_setparent", c, r)]


def test_same_owner_other_key_is_cloned():
    r = root()
    c = child_of(r, "a")
    out = r._relocate_if_symbolic("b", c)
    assert out is not c and out.sym_path == P("r.b") and c.sym_path == P("r.a")


class HostPath:
    """A host key path: compared with a native path by Python's `!=`."""

    def __init__(self, text):
        self.text = text

    def __ne__(self, other):
        hs.calls.append(("!=", self.text, str(other)))
        return self.text != str(other)


@pytest.mark.parametrize("text, same", [("r.a", True), ("r.b", False)])
def test_a_host_path_is_compared_with_python_inequality(text, same):
    r = root()
    c = child_of(r, "a")
    c._sym_path = HostPath(text)
    hs.clear()
    out = r._relocate_if_symbolic("a", c)
    assert ("!=", text, "r.a") in hs.calls
    assert (out is c) == same
    # In place, `sym_setpath` finds the equal host path and keeps it.
    assert out.sym_path is c.sym_path if same else out.sym_path == P("r.a")


# ---------------------------------------------------------------- cycles


@pytest.mark.parametrize("depth", [0, 1, 3])
def test_inserting_a_root_into_its_own_tree_is_refused(depth):
    top = root(None)
    node = top
    for i in range(depth):
        node = child_of(node, f"k{i}")
    node_path = node.sym_path
    with pytest.raises(ValueError) as info:
        node._relocate_if_symbolic("loop", top)
    assert str(info.value) == CYCLE.format(KeyPath("loop", node_path))
    assert top.sym_parent is None and top.sym_path is None  # nothing changed


def test_a_container_with_a_parent_is_cloned_without_a_cycle_check():
    top = root()
    mid = child_of(top, "m")
    leaf = child_of(mid, "l")
    out = leaf._relocate_if_symbolic("up", mid)
    assert out is not mid and out.sym_parent is leaf


def test_a_parent_loop_made_by_host_code_is_reported_not_walked_forever():
    a, b, c = HostDict(), HostDict(), HostDict()
    a._sym_parent, b._sym_parent = b, a  # a loop that does not pass through c
    with pytest.raises(RuntimeError, match="parent loop") as info:
        a._relocate_if_symbolic("x", c)
    assert "'HostDict'" in str(info.value) and c.sym_parent is None


@pytest.mark.parametrize("length", [1, 2, 5, 64, 1000])
def test_long_parent_loops_are_found(length):
    nodes = [HostDict() for _ in range(length)]
    for i, node in enumerate(nodes):
        node._sym_parent = nodes[(i + 1) % length]
    with pytest.raises(RuntimeError, match="parent loop"):
        probe.guard_no_cycle(nodes[0], HostDict(), KeyPath("x"))


def test_a_loop_above_a_chain_is_found():
    top, a, b = HostDict(), HostDict(), HostDict()
    a._sym_parent, b._sym_parent = b, a
    top._sym_parent = a
    with pytest.raises(RuntimeError, match="parent loop"):
        probe.guard_no_cycle(top, HostDict(), KeyPath("x"))


class HostNode:
    """A host tree component that is not native: its parent read by `sym_parent`."""

    def __init__(self, parent=None):
        self.sym_parent = parent


def test_cycle_walk_reads_host_parents_through_python():
    value = HostDict()
    chain = HostNode(HostNode(value))
    with pytest.raises(ValueError, match="would create a cycle"):
        probe.guard_no_cycle(chain, value, KeyPath("x"))
    probe.guard_no_cycle(HostNode(HostNode()), value, KeyPath("x"))


def test_cycle_walk_propagates_a_parent_read_error():
    class Broken:
        @property
        def sym_parent(self):
            raise LookupError("parent")

    with pytest.raises(LookupError):
        probe.guard_no_cycle(Broken(), HostDict(), KeyPath("x"))


# ---------------------------------------------------------------- seen sets


def test_a_value_met_twice_in_one_bulk_operation_is_cloned_the_second_time():
    r, v, seen = root(), HostDict(), set()
    first = r._relocate_if_symbolic("a", v, seen)
    second = r._relocate_if_symbolic("b", v, seen)
    assert first is v and second is not v
    assert seen == {v} and second.sym_path == P("r.b") and second.sym_parent is r


def test_a_set_subclass_is_accepted_and_other_seen_values_refused():
    class Seen(set):
        pass

    r, v = root(), HostDict()
    assert r._relocate_if_symbolic("a", v, Seen()) is v
    with pytest.raises(TypeError, match="^argument 'seen': 'list' object is not an instance of 'set'$"):
        r._relocate_if_symbolic("a", HostDict(), [])
    with pytest.raises(TypeError, match="^argument 'seen': 'frozenset' object"):
        r._relocate_if_symbolic("a", HostDict(), frozenset())


class Unhashable(HostDict):
    __hash__ = None


def test_an_unhashable_free_value_fails_when_added_to_seen():
    r, v = root(), Unhashable()
    with pytest.raises(TypeError, match="unhashable"):
        r._relocate_if_symbolic("a", v, set())
    assert v.sym_parent is None and v.sym_path is hs.EMPTY_KEY_PATH
    assert r._relocate_if_symbolic("a", v) is v  # without a set it is adopted


def test_a_membership_test_that_fails_gravely_is_not_discarded():
    class Grave(HostDict):
        def __hash__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        root()._relocate_if_symbolic("a", Grave(), set())


# ---------------------------------------------------------------- host values


class SymbolicOnly:
    def __init__(self, parent=None):
        self.sym_parent, self.sym_mode, self.clones = parent, True, 0

    def sym_clone(self):
        self.clones += 1
        return SymbolicOnly()


def test_a_topology_aware_value_is_never_cloned_and_always_parented():
    v = AwareOnly()
    assert probe.relocate_if_symbolic("a", v, True, KeyPath("r"), HostNode(), None) is v
    assert v.calls == [("sym_setpath", P("r.a")), ("sym_setparent", None)]


def test_a_symbolic_value_without_sym_setpath_gets_no_path_or_parent():
    owner = HostNode()
    free = SymbolicOnly()
    assert probe.relocate_if_symbolic("a", free, True, KeyPath("r"), owner, owner) is free
    owned = SymbolicOnly(parent=object())
    out = probe.relocate_if_symbolic("a", owned, True, KeyPath("r"), owner, owner)
    assert out is not owned and owned.clones == 1 and out.sym_parent is None


class HostSym(AwareOnly):
    """A host symbolic value: not native, so its state is read through Python."""

    sym_parent = sym_path = None

    def __init__(self, mode=True):
        super().__init__()
        self.sym_mode = mode

    def sym_clone(self):
        return HostSym(self.sym_mode)


@pytest.mark.parametrize(
    "mode, outcome",
    [(False, "unchanged"), (True, "adopted"), (1, TypeError), (None, TypeError)],
)
def test_own_sym_mode_must_be_a_bool(mode, outcome):
    v = HostSym(mode)
    if isinstance(outcome, type):
        with pytest.raises(outcome, match="is not an instance of 'bool'"):
            root()._relocate_if_symbolic("a", v)
        assert v.calls == []
    else:
        assert root()._relocate_if_symbolic("a", v) is v
        assert bool(v.calls) == (outcome == "adopted")


def test_a_native_child_state_is_read_in_place():
    class Lying(HostDict):
        sym_parent = property(lambda self: None)  # the native state says otherwise

    first, second = root("x"), root("y")
    c = child_of(first, "a", Lying)
    assert probe.native_child_state(c) == (first, True, P("x.a"))
    assert second._relocate_if_symbolic("b", c) is not c  # owned elsewhere: cloned
    assert probe.native_child_state(42) is None


def test_an_objects_parent_is_read_through_sym_parent():
    from norv_host import objects as ho

    class Plain(ho.HostObject):
        x: int = 0

    class Claiming(Plain):
        sym_parent = property(lambda self: CLAIMED)  # its node holds no parent

    CLAIMED = root("elsewhere")
    free, claiming = Plain(), Claiming()
    assert root()._relocate_if_symbolic("a", free) is free  # free: adopted
    out = root()._relocate_if_symbolic("a", claiming)
    assert out is not claiming and type(out) is Claiming  # owned elsewhere, as it says: cloned
    blank = Plain.__new__(Plain)
    with pytest.raises(ValueError) as info:
        root()._relocate_if_symbolic("a", blank)
    assert str(info.value) == "Plain.__init__ should call `super().__init__`."  # the getter's own refusal


def test_disabled_adoption_consults_nothing():
    class Loud(type):
        def __getattr__(cls, name):
            raise AssertionError("looked up " + name)

    class Value(metaclass=Loud):
        pass

    v = Value()
    assert probe.relocate_if_symbolic("a", v, False, KeyPath("r"), object(), object()) is v
    with pytest.raises(AssertionError, match="looked up sym_clone"):
        probe.relocate_if_symbolic("a", v, True, KeyPath("r"), HostNode(), None)


@pytest.mark.parametrize("value", [1, "s", None, [1], {"a": 1}, (1,)])
def test_plain_values_are_stored_unchanged(value):
    assert root()._relocate_if_symbolic("a", value) is value


def test_an_error_after_the_path_takes_the_path_back():
    class Refusing(HostDict):
        def sym_setparent(self, parent):
            raise ValueError("no parent")

    r, v = root(), Refusing(root_path=P("was"))
    with pytest.raises(ValueError, match="no parent"):
        r._relocate_if_symbolic("a", v)
    assert v.sym_path == P("was") and v.sym_parent is None


# ---------------------------------------------------------------- the dict's context


def test_an_unattached_attributes_container_gives_a_path_but_no_parent():
    holder = root()
    holder._as_object_attributes_container = True
    v = Traced()
    assert holder._relocate_if_symbolic("a", v) is v
    assert tree_calls() == [("sym_setpath", v, P("r.a"))] and v.sym_parent is None


def test_an_attached_attributes_container_gives_its_parent():
    obj, holder = HostNode(), root()
    holder._as_object_attributes_container = True
    holder._sym_parent = obj
    v = HostDict()
    assert holder._relocate_if_symbolic("a", v) is v and v.sym_parent is obj


def test_a_child_of_the_object_offered_to_its_attributes_dict_is_cloned():
    # The dict is the owner, the object the children's parent: a child whose
    # parent is the object is owned elsewhere as far as the dict can tell.
    obj, holder = HostDict(), root()
    holder._as_object_attributes_container = True
    holder._sym_parent = obj
    c = holder._relocate_if_symbolic("a", HostDict())
    assert c.sym_parent is obj
    out = holder._relocate_if_symbolic("a", c)
    assert out is not c and out.sym_parent is obj


def test_a_dict_without_a_path_builds_root_child_paths():
    r = root(None)
    v = r._relocate_if_symbolic(3, HostDict())
    assert v.sym_path == KeyPath(3)


def test_adopting_a_deep_subtree_ends_in_recursion_error(run_py):
    out = run_py(
        """
        import norv_host
        from norv_core import _native as n
        from norv_host import symbolic as hs
        norv_host.install()
        top = node = hs.HostDict()
        for _ in range(100_000):
            child = hs.HostDict()
            dict.__setitem__(node, "c", child)
            child._sym_parent, child._sym_path = node, n.KeyPath()
            node = child
        host = hs.HostDict()
        host._sym_path = n.KeyPath("h")
        try:
            host._relocate_if_symbolic("t", top)
        except RecursionError:
            print("RecursionError", top.sym_parent is host)
        """
    )
    assert out.split() == ["RecursionError", "False"]


# ---------------------------------------------------------------- a holder moved by host code


def _mover():
    """A transform that, the first time it runs, moves `box[0]` (the holder
    being written) into a new tree at [0]."""
    box, done = [], []

    def transform(value):
        if box and not done:
            done.append(1)
            hs.HostList().append(box[0])
        return value

    return box, transform


def _object_class(transform):
    from norv_host import objects as ho

    class Holder(ho.HostObject):
        x: n.Any(transform=transform) = None

    return Holder


MOVED_HOLDERS = {
    "dict item": (lambda t: HostDict(value_spec=n.Dict([(n.StrKey(), n.Any(transform=t))])),
                  lambda h, v: h.__setitem__("x", v)),
    "dict no-check": (lambda t: HostDict(value_spec=n.Dict([(n.StrKey(), n.Any(transform=t))])),
                      lambda h, v: h._set_item_without_permission_check("x", v)),
    "list append": (lambda t: hs.HostList(value_spec=n.List(n.Any(transform=t))), lambda h, v: h.append(v)),
    "list item": (lambda t: hs.HostList([0], value_spec=n.List(n.Any(transform=t))),
                  lambda h, v: h.__setitem__(0, v)),
    "object field": (lambda t: _object_class(t)(), lambda h, v: setattr(h, "x", v)),
}


# Host code the write runs (here a transform) may move the holder: the child
# takes its path from where the holder is at adoption.
@pytest.mark.parametrize("make, write", list(MOVED_HOLDERS.values()), ids=list(MOVED_HOLDERS))
def test_a_child_takes_the_path_of_its_holder_as_it_is_at_adoption(make, write):
    box, transform = _mover()
    holder = make(transform)
    box.append(holder)
    child = HostDict()
    write(holder, child)
    key = "x" if isinstance(holder, (HostDict, n.SymObject)) else 0
    assert str(holder.sym_path) == "[0]" and child.sym_parent is holder
    assert child.sym_path == KeyPath(key, holder.sym_path)


# ---------------------------------------------------------------- a store the key refuses


class LastHash(str):
    """A key whose hashing raises at a chosen call: `refuse_at` counts the
    calls from the last `count()`."""

    calls = 0
    refuse_at = None

    @classmethod
    def count(cls, refuse_at=None):
        cls.calls, cls.refuse_at = 0, refuse_at

    def __hash__(self):
        LastHash.calls += 1
        if LastHash.calls == LastHash.refuse_at:
            raise LookupError("the key refuses")
        return str.__hash__(self)

    __eq__ = str.__eq__


STORES_THE_KEY_REFUSES = {
    "construction": lambda items: HostDict(items),
    "second __init__": lambda items: HostDict().__init__(items),
    "item write": lambda items: HostDict().__setitem__(*next(iter(items.items()))),
    "no-check write": lambda items: HostDict()._set_item_without_permission_check(*next(iter(items.items()))),
}


# The key's own hashing runs at the store, after the value was adopted: the
# value refused with it names no parent and sits at no path.
@pytest.mark.parametrize("store", list(STORES_THE_KEY_REFUSES.values()), ids=list(STORES_THE_KEY_REFUSES))
def test_a_value_whose_store_the_key_refuses_leaves_unadopted(store):
    items = {LastHash("a"): HostDict()}
    LastHash.count()
    store(items)
    last = LastHash.calls
    assert last > 0
    child = HostDict()
    items = {LastHash("a"): child}
    LastHash.count(refuse_at=last)
    try:
        with pytest.raises(LookupError, match="the key refuses"):
            store(items)
    finally:
        LastHash.count()
    assert child.sym_parent is None and child.sym_path == KeyPath()


def _moving_clone(box):
    """A value owned elsewhere whose clone, the first time, moves `box[0]`
    (the holder being written) into a new tree at [0]."""

    class Moving(HostDict):
        def sym_clone(self, deep=False, memo=None, override=None):
            if box:
                hs.HostList().append(box.pop())
            return super().sym_clone()

    value = Moving()
    HostDict(elsewhere=value)
    return value


CLONING_HOLDERS = {
    "dict item": (HostDict, lambda h, v: h.__setitem__("x", v)),
    "dict construction": (HostDict, lambda h, v: h.__init__({"x": v})),
    "list append": (hs.HostList, lambda h, v: h.append(v)),
    "list construction": (hs.HostList, lambda h, v: h.__init__([v])),
}


# The clone of a value owned elsewhere is host code too: the clone takes the
# path of the holder as it is once the clone is made.
@pytest.mark.parametrize("make, write", list(CLONING_HOLDERS.values()), ids=list(CLONING_HOLDERS))
def test_a_clone_takes_the_path_of_its_holder_as_it_is_after_the_clone(make, write):
    box = []
    holder = make()
    value = _moving_clone(box)
    box.append(holder)
    write(holder, value)
    (key, child), = [(k, v) for k, v in (dict.items(holder) if isinstance(holder, HostDict)
                                         else enumerate(list.__iter__(holder)))]
    assert child is not value and child.sym_parent is holder and str(holder.sym_path) == "[0]"
    assert child.sym_path == KeyPath(key, holder.sym_path)


# ---------------------------------------------------------------- a record never holds its own container


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_record_is_refused_where_it_would_hold_its_own_container(native):
    R = hr.record_class("Holding", {"a": (typing.Any, None)}, native=native)
    A = type("A", (ho.HostObject,), {"__annotations__": {"v": typing.Any}, "v": None})
    c = A()
    r = R(a=c)
    with pytest.raises(ValueError, match=re.escape(CYCLE.replace("HostDict", "Holding").format("a.v"))):
        c.v = r
    assert c.v is None and c.sym_parent is r and r.sym_parent is None
    y = R(a=1)
    with pytest.raises(ValueError, match=re.escape(CYCLE.replace("HostDict", "Holding").format("a"))):
        y._sym_attributes["a"] = y
    assert y.a == 1 and y.sym_parent is None
    # Every walk of the trees ends.
    top = HostDict(r=r, y=y)
    top.sym_setpath(P("t"))
    top.sym_seal(True)
    assert c.sym_path == P("t.r.a") and top.sym_clone(deep=True) is not top
    ho.to_json(r)


# ---------------------------------------------------------------- a refusal at the recursion limit

# A value's parent-change hook that builds again by the same route: the
# adoption's hook builds, its adoption's hook builds, and so on to the
# recursion limit. Each refused construction lets go of the value it adopted,
# which runs the hook again from the same depth: a hook that could build
# again there would redo all the work below it, twice per level. Unwinding
# the RecursionError, the hooks run but build nothing more: the hook calls
# grow with the depth. A hook stops building after `CAP` calls, so a runaway
# ends too.
LET_GO_AT_THE_LIMIT = """
import sys, typing
import norv_host
from norv_host import objects as ho, records as hr, symbolic as hs
norv_host.install()
class Holder(ho.HostObject):
    c: typing.Any = None
Rec = hr.record_class("Rec", {"c": (typing.Any, None)})
CAP = 5000
calls = [0]
class Moved(ho.HostObject):
    x: int = 0
    def on_sym_parent_change(self, old, new):
        calls[0] += 1
        if calls[0] < CAP:
            route(Moved(x=1))
def route(v):
    %s
sys.setrecursionlimit(120)
v = Moved(x=1)
try:
    route(v)
except RecursionError:
    print(calls[0], v.sym_parent is None)
"""

LET_GO_ROUTES = {
    "dict construction": "hs.HostDict(a=v)",
    "list construction": "hs.HostList([v])",
    "object construction": "Holder(c=v)",
    "object field write": "Holder().c = v",
    "record construction": "Rec(c=v)",
}


@pytest.mark.parametrize("route", LET_GO_ROUTES.values(), ids=LET_GO_ROUTES.keys())
def test_a_refusal_at_the_recursion_limit_lets_go_without_building_again(run_py, route):
    calls, let_go = run_py(LET_GO_AT_THE_LIMIT % route).split()
    assert int(calls) < 240 and let_go == "True"


# ---------------------------------------------------------------- two threads storing crosswise


def pause_once(node):
    """Waits once, when `type(node).pause` holds a pair of events (reached, go)."""
    pause, type(node).pause = type(node).pause, None
    if pause is not None:
        pause[0].set()
        pause[1].wait(5)


class PausingDict(hs.HostDict):
    """Pauses once its path is set (before adoption names its parent)."""

    pause = None

    def sym_setpath(self, path):
        super().sym_setpath(path)
        pause_once(self)


class PausingList(hs.HostList):
    pause = None

    def sym_setpath(self, path):
        super().sym_setpath(path)
        pause_once(self)


class PausingObj(ho.HostObject):
    a: typing.Any = None
    pause = None

    def on_sym_path_change(self, old_path, new_path):
        super().on_sym_path_change(old_path, new_path)
        pause_once(self)


CROSSWISE = {
    "dict": (lambda: PausingDict(), lambda h, v: h.__setitem__("a", v)),
    "list": (lambda: PausingList(), lambda h, v: h.append(v)),
    "object": (lambda: PausingObj(), lambda h, v: setattr(h, "a", v)),
}


@pytest.mark.parametrize("kind", list(CROSSWISE))
def test_two_nodes_stored_into_each_other_on_two_threads_make_no_cycle(kind):
    # The first store pauses after the check for a cycle, its value already
    # given its path; the second stores the other way round and ends. The
    # first is then refused as the serial order "second, then first" says.
    import threading

    from list_calls import run_together
    from tree_checks import tree_problems

    make, store = CROSSWISE[kind]
    x, y = make(), make()
    reached, go = threading.Event(), threading.Event()
    type(y).pause = (reached, go)
    out = {}

    def first():
        try:
            store(x, y)
        except ValueError as e:
            out["first"] = e

    def second():
        reached.wait(5)
        store(y, x)
        go.set()

    run_together(first, second)
    assert "would create a cycle" in str(out.get("first"))
    assert tree_problems(x, y) == []
    # the value refused names the parent it had before
    assert y.sym_parent is None and x.sym_parent is y


def test_stock_records_stored_into_each_other_on_two_threads_make_no_cycle():
    import sys

    from list_calls import run_together, switching_often
    from tree_checks import tree_problems

    R = hr.record_class("CrossR", {"a": (n.Any(), None)}, native=True)
    with switching_often():
        for _ in range(200):
            x, y = R(a=hs.HostDict()), R(a=hs.HostDict())
            refused = []

            def store(h, v):
                try:
                    h.a["k"] = v
                except ValueError:
                    refused.append(v)

            run_together(lambda: store(x, y), lambda: store(y, x))
            assert tree_problems(x, y) == [], sys.getswitchinterval()


# ---------------------------------------------------------------- copies give each node its path once
#
# A copy is built from the leaves up. On every route, each node of a copy
# 1,000 deep ends at its place under its holder, and is given a path a few
# times whatever its depth (counted by classes that record each path they
# are given), where each level of the copy used to re-path everything below.

DEPTH = 1000


@pytest.fixture
def deep_recursion():
    """The host's clones and the copy module recurse in Python, a few frames a level."""
    import sys

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20 * DEPTH))
    yield
    sys.setrecursionlimit(limit)


class CopiedNode(ho.HostObject):
    """An object of a class that keeps the native tree methods."""

    child: typing.Any = None
    other: typing.Any = None


class TracedNode(ho.HostObject):
    """An object that records each path it is given."""

    child: typing.Any = None
    other: typing.Any = None

    def sym_setpath(self, path):
        hs.calls.append(("sym_setpath", self, path))
        return super().sym_setpath(path)


def _record_clone(self, deep=False, memo=None, override=None):
    """A record class's clone, through the clone-construct seam."""
    new = type(self).__new__(type(self))
    n._native_object_clone_construct(new, False, False, {"child": self.child, "other": self.other}, self, deep, memo)
    return new


def _recorded_record_setpath(self, path):
    hs.calls.append(("sym_setpath", self, path))
    n._topo_setpath(self, path)


_REC_FIELDS = {"child": (typing.Any, None), "other": (typing.Any, None)}
CopiedRec = hr.record_class("CopiedRec", _REC_FIELDS, namespace={"sym_clone": _record_clone})
TracedRec = hr.record_class(
    "TracedRec", _REC_FIELDS, namespace={"sym_clone": _record_clone, "sym_setpath": _recorded_record_setpath}
)

# kind: (class, class that records the paths it is given, how a node takes its i-th child)
COPIED_KINDS = {
    "dict": (HostDict, Traced, lambda node, i, child: node.__setitem__(f"k{i}", child)),
    "list": (hs.HostList, TracedList, lambda node, i, child: node.append(child)),
    "object": (CopiedNode, TracedNode, lambda node, i, child: setattr(node, ("child", "other")[i], child)),
    # through its view: a record's field write holds the value without adopting it
    "record": (CopiedRec, TracedRec, lambda node, i, child: node._sym_attributes.__setitem__(("child", "other")[i], child)),
}


def built_top_down(kinds, recording, depth, width):
    """A tree `depth` levels below its root, `width` children a node, built
    from the root down, the node kinds taken in turn level by level."""
    def make(level):
        return COPIED_KINDS[kinds[level % len(kinds)]][1 if recording else 0]()

    top = make(0)
    level_nodes = [top]
    for level in range(1, depth + 1):
        link = COPIED_KINDS[kinds[(level - 1) % len(kinds)]][2]
        below = []
        for node in level_nodes:
            for i in range(width):
                child = make(level)
                link(node, i, child)
                below.append(child)
        level_nodes = below
    return top


def placed(top):
    """Every node of the tree under `top`, each checked to name its holder
    and sit at its holder's path plus its key."""
    from tree_checks import children

    nodes, todo = [], [top]
    while todo:
        node = todo.pop()
        nodes.append(node)
        for key, child in children(node):
            assert child.sym_parent is node, (key, child.sym_path)
            assert child.sym_path == KeyPath(key, node.sym_path), (str(child.sym_path), str(node.sym_path), key)
            todo.append(child)
    return nodes


def _held(top):
    """A node the source tree holds: its root's first child."""
    from tree_checks import children

    return children(top)[0][1]


def _into_dict(top):
    holder = HostDict()
    holder["x"] = _held(top)
    return holder["x"], holder, "x", 1


def _into_list(top):
    holder = hs.HostList()
    holder.append(_held(top))
    return holder[0], holder, "[0]", 1


def _into_object(top):
    holder = CopiedNode(child=_held(top))
    return holder.child, holder, "child", 1


def _into_record(top):
    holder = CopiedRec(child=_held(top))
    return holder.child, holder, "child", 1


# route: the copy made of a source tree -> (its top, the top's holder, the
# top's path text, how many levels of the source lie above the copy)
COPY_ROUTES = {
    "sym_clone": lambda top: (top.sym_clone(deep=True), None, "", 0),
    "written into a dict": _into_dict,
    "appended to a list": _into_list,
    "given to an object": _into_object,
    "given to a record": _into_record,
    "copy.copy": lambda top: (copy.copy(top), None, "", 0),
    "copy.deepcopy": lambda top: (copy.deepcopy(top), None, "", 0),
    "pickle": lambda top: (pickle.loads(pickle.dumps(top)), None, "", 0),
}
# The copy module and pickle take containers only (objects and records refuse them).
CONTAINER_ONLY = ("copy.copy", "copy.deepcopy", "pickle")

COPIED_SHAPES = {
    "dict chain": (("dict",), 1, DEPTH),
    "list chain": (("list",), 1, DEPTH),
    "container chain": (("dict", "list"), 1, DEPTH),
    "object chain": (("object",), 1, DEPTH),
    "record chain": (("record",), 1, DEPTH),
    "mixed chain": (("dict", "object", "list", "record"), 1, DEPTH),
    "mixed tree": (("record", "list", "dict", "object"), 2, 8),
    "container tree": (("list", "dict"), 2, 8),
}

COPY_CASES = [
    pytest.param(shape, route, id=f"{shape}-{route}")
    for shape, (kinds, _, _) in COPIED_SHAPES.items()
    for route in COPY_ROUTES
    if route not in CONTAINER_ONLY or set(kinds) <= {"dict", "list"}
]


@pytest.mark.parametrize("recording", [False, True], ids=["native", "recording"])
@pytest.mark.parametrize("shape, route", COPY_CASES)
def test_each_node_of_a_deep_copy_is_placed_and_given_its_path_a_few_times(deep_recursion, shape, route, recording):
    kinds, width, depth = COPIED_SHAPES[shape]
    source = built_top_down(kinds, recording, depth, width)
    before = placed(source)
    hs.clear()
    top, holder, path, above = COPY_ROUTES[route](source)
    given = [c[1] for c in hs.calls if c[0] == "sym_setpath"]
    copied = placed(top)
    assert top.sym_parent is holder and str(top.sym_path) == path
    assert len(copied) == sum(width**level for level in range(depth + 1 - above))
    # a tree of its own, and the source as it was
    assert not {id(node) for node in copied} & {id(node) for node in before}
    assert [(node.sym_parent, str(node.sym_path)) for node in placed(source)] == [
        (node.sym_parent, str(node.sym_path)) for node in before
    ]
    if recording:
        times = collections.Counter(id(node) for node in given)
        assert max(times[id(node)] for node in copied) <= 3


# On a small stack a deep copy ends in RecursionError, never a crash, whatever
# the route; the stack runs out before the interpreter's own limit does. The
# copy module recurses in Python frames only, and its rebuilds walk nothing:
# a deep copy through it is made.
SMALL_STACK_CHAINS = {
    "dict": ("hs.HostDict", 'cur["k"] = nxt'),
    "list": ("hs.HostList", "cur.append(nxt)"),
    "object": ("Node", "cur.child = nxt"),
}


@pytest.mark.parametrize(
    "kind, call, outcome",
    [
        ("dict", "t.sym_clone()", "RecursionError"),
        ("list", "t.sym_clone()", "RecursionError"),
        ("object", "t.sym_clone()", "RecursionError"),
        ("dict", 'hs.HostDict()["x"] = t["k"]', "RecursionError"),
        ("object", "Node(child=t.child)", "RecursionError"),
        ("list", "copy.copy(t)", "RecursionError"),
        ("list", "pickle.dumps(t)", "RecursionError"),
        ("dict", "copy.deepcopy(t)", "returned"),
        ("list", "copy.deepcopy(t)", "returned"),
    ],
)
def test_a_deep_copy_on_a_small_stack_ends_in_recursion_error(run_py, kind, call, outcome):
    from small_stack import outcome_in_child

    cls, link = SMALL_STACK_CHAINS[kind]
    setup = f"""
import pickle, sys, typing
sys.setrecursionlimit(1_000_000)
class Node(ho.HostObject):
    child: typing.Any = None
t = {cls}(); cur = t
for _ in range(5_000):
    nxt = {cls}(); {link}; cur = nxt
"""
    assert outcome_in_child(run_py, setup, call, kib=256) == outcome


# A rebuild adopts each node at the path it already has: a deep pickle made
# on the main thread loads on a small stack, every node at its place.
@pytest.mark.parametrize("kind, link, key", [("HostDict", 'cur["k"] = nxt', "'k'"), ("HostList", "cur.append(nxt)", "0")])
def test_a_deep_pickle_loads_on_a_small_stack_with_every_node_at_its_place(run_py, kind, link, key):
    out = run_py(
        f"""
        import pickle, sys, threading
        import norv_host
        from norv_core import _native as n
        from norv_host import symbolic as hs
        norv_host.install()
        sys.setrecursionlimit(100_000)
        t = hs.{kind}(); cur = t
        for _ in range(1500):
            nxt = hs.{kind}(); {link}; cur = nxt
        data = pickle.dumps(t)
        out = []
        def load():
            try:
                node = pickle.loads(data)
                depth, path = 0, n.KeyPath()
                while len(node):
                    child = node[{key}]
                    path = n.KeyPath({key}, path)
                    assert child.sym_parent is node and child.sym_path == path
                    node, depth = child, depth + 1
                out.append(depth)
            except BaseException as e:
                out.append(type(e).__name__)
        threading.stack_size(256 * 1024)
        th = threading.Thread(target=load)
        th.start()
        th.join()
        print(out[0])
        """
    )
    assert out.strip() == "1500"


# ---------------------------------------------------------------- a write its value's own hook refuses
#
# Adoption gives the value its path and then its parent; a hook that raises
# there refuses the write. The value leaves again: it names the parent it had
# (a free value none) and has its former path, as a refused construction lets
# go, so a later store takes it as it is rather than a clone of it.

WAS = P("was")


class RefusedByHook(ho.HostObject):
    """An object whose parent-change hook refuses a parent while `refuse`."""

    x: int = 0
    refuse = True

    def on_sym_parent_change(self, old, new):
        if new is not None and type(self).refuse:
            raise ValueError("refused by the hook")


RefusingRec = hr.record_class(
    "RefusingRec",
    {"c": (typing.Any, None)},
    namespace={"on_sym_parent_change": RefusedByHook.on_sym_parent_change, "refuse": True},
)


class ParentRefusingDict(hs.HostDict):
    """A dict whose own `sym_setparent` takes a parent, then refuses it, while `refuse`."""

    refuse = True

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and type(self).refuse:
            raise ValueError("refused by the hook")


class PathRefusingDict(hs.HostDict):
    """A dict whose own `sym_setpath` takes a path, then refuses it, while `refuse`."""

    refuse = True

    def sym_setpath(self, path):
        super().sym_setpath(path)
        if path != WAS and type(self).refuse:
            raise ValueError("refused by the hook")


class RefusingAware:
    """Topology-aware, not symbolic: it keeps its own path and parent, and
    its `sym_setparent` takes a parent, then refuses it, while `refuse`.
    Its former state is not adoption's to read: it leaves at the empty path."""

    refuse = True

    def __init__(self):
        self.sym_parent, self.sym_path = None, KeyPath()

    def sym_setpath(self, path):
        self.sym_path = path

    def sym_setparent(self, parent):
        self.sym_parent = parent
        if parent is not None and type(self).refuse:
            raise ValueError("refused by the hook")


REFUSING_VALUES = {
    "object's parent hook": (lambda: RefusedByHook(x=1, root_path=WAS), WAS),
    "record's parent hook": (lambda: RefusingRec(c=1, root_path=WAS), WAS),
    "dict's sym_setparent": (lambda: ParentRefusingDict(root_path=WAS), WAS),
    "dict's sym_setpath": (lambda: PathRefusingDict(root_path=WAS), WAS),
    "topology-aware value": (RefusingAware, KeyPath()),
}


class HoldsAny(ho.HostObject):
    c: typing.Any = None


HoldsRec = hr.record_class("HoldsRec", {"c": (typing.Any, None)})

# (a new holder, the write of `v` into it)
REFUSED_BY_HOOK_ROUTES = {
    "dict item write": (HostDict, lambda d, v: d.__setitem__("a", v)),
    "dict no-check write": (HostDict, lambda d, v: d._set_item_without_permission_check("a", v)),
    "dict relocation seam": (HostDict, lambda d, v: d._relocate_if_symbolic("a", v)),
    "list item write": (lambda: hs.HostList([1]), lambda l, v: l.__setitem__(0, v)),
    "list no-check write": (lambda: hs.HostList([1]), lambda l, v: l._set_item_without_permission_check(0, v)),
    "list relocation seam": (lambda: hs.HostList([1]), lambda l, v: l._relocate_if_symbolic(0, v)),
    "append": (lambda: hs.HostList([1]), lambda l, v: l.append(v)),
    "insert": (lambda: hs.HostList([1]), lambda l, v: l.insert(0, v)),
    "extend": (lambda: hs.HostList([1]), lambda l, v: l.extend([v])),
    "slice assignment": (lambda: hs.HostList([1]), lambda l, v: l.__setitem__(slice(0, 1), [v])),
    "object field write": (HoldsAny, lambda o, v: setattr(o, "c", v)),
    "object no-check write": (HoldsAny, lambda o, v: n._native_object_set_item_no_check(o, "c", v)),
    "object attribute view": (HoldsAny, lambda o, v: o._sym_attributes.__setitem__("c", v)),
    "record attribute view": (HoldsRec, lambda r, v: r._sym_attributes.__setitem__("c", v)),
}


def held(node):
    """What a container or object holds, read raw."""
    from tree_checks import members

    return [value for _, value in members(node)]


# An object's own write let a topology-aware value go already, at the empty path.
LET_GO_ALREADY = {("object field write", "topology-aware value"), ("object no-check write", "topology-aware value")}


@pytest.mark.parametrize(
    "route, value",
    [
        pytest.param(route, value, id=f"{r}-{v}")
        for r, route in REFUSED_BY_HOOK_ROUTES.items()
        for v, value in REFUSING_VALUES.items()
        if (r, v) not in LET_GO_ALREADY
    ],
)
def test_a_write_its_values_own_hook_refuses_lets_the_value_go(route, value):
    from tree_checks import kind, tree_problems

    make_holder, write = route
    make_value, former_path = value
    holder, v = make_holder(), make_value()
    before = held(holder)
    with pytest.raises(ValueError, match="refused by the hook"):
        write(holder, v)
    assert v.sym_parent is None and v.sym_path == former_path
    assert all(a is b for a, b in zip(held(holder), before)) and len(held(holder)) == len(before)
    assert tree_problems(holder, *([v] if kind(v) else [])) == []
    # free again: a later store takes it as it is
    type(v).refuse = False
    try:
        h = HostDict()
        h["x"] = v
        assert h["x"] is v and v.sym_parent is h
    finally:
        type(v).refuse = True


# A construction already let go of a value that named it; one whose own
# `sym_setpath` refused it, or a topology-aware one, kept its new path or parent.
REFUSED_BY_HOOK_CONSTRUCTIONS = {
    "dict construction": lambda v: HostDict(a=v),
    "dict constructed again": lambda v: HostDict(b=1).__init__(a=v),
    "list construction": lambda v: hs.HostList([v]),
    "list constructed again": lambda v: hs.HostList([1]).__init__([v]),
    "object construction": lambda v: HoldsAny(c=v),
    "record construction": lambda v: HoldsRec(c=v),
    "+": lambda v: hs.HostList([1]) + [v],
}


@pytest.mark.parametrize(
    "build, value",
    [
        pytest.param(build, REFUSING_VALUES[v], id=f"{b}-{v}")
        for b, build in REFUSED_BY_HOOK_CONSTRUCTIONS.items()
        for v in ("dict's sym_setpath", "topology-aware value")
        if (b, v) != ("record construction", "topology-aware value")  # let go already
    ],
)
def test_a_construction_its_values_own_hook_refuses_lets_the_value_go(build, value):
    from tree_checks import kind, tree_problems

    make_value, former_path = value
    v = make_value()
    with pytest.raises(ValueError, match="refused by the hook"):
        build(v)
    assert v.sym_parent is None and v.sym_path == former_path
    assert tree_problems(*([v] if kind(v) else [])) == []


# What the hook itself finished stays: a value it placed elsewhere is not taken back.
def test_a_value_its_own_hook_placed_elsewhere_stays_there():
    elsewhere, log = HostDict(), HostDict()

    class Moving(ho.HostObject):
        x: int = 0

        def on_sym_parent_change(self, old, new):
            if new is not None and new is not elsewhere:
                log["moved"] = True
                self.sym_setparent(elsewhere)
                raise ValueError("refused by the hook")

    d, v = HostDict(), Moving(x=1)
    with pytest.raises(ValueError, match="refused by the hook"):
        d["a"] = v
    assert v.sym_parent is elsewhere and v.sym_path == P("a") and dict(d) == {} and dict(log) == {"moved": True}


# A value the hook itself stored at the place being written (re-adopted there
# in place) is held: it stays the holder's child.
@pytest.mark.parametrize(
    "make, write",
    [(HostDict, lambda d, v: d.__setitem__("a", v)), (HoldsAny, lambda o, v: setattr(o, "c", v))],
    ids=["dict item write", "object field write"],
)
def test_a_value_its_own_hook_stored_in_place_stays_held(make, write):
    from tree_checks import members, tree_problems

    holder = make()

    class StoresItself(ho.HostObject):
        x: int = 0
        armed = True

        def on_sym_parent_change(self, old, new):
            if new is not None and StoresItself.armed:
                StoresItself.armed = False
                write(holder, self)
                raise ValueError("refused by the hook")

    v = StoresItself(x=1, root_path=WAS)
    with pytest.raises(ValueError, match="refused by the hook"):
        write(holder, v)
    assert [m for _, m in members(holder)] == [v] and v.sym_parent is holder
    assert tree_problems(holder) == []

# Greenlets switching inside a copy share the thread's copy, which lives on
# the heap: a greenlet parked at any depth of the C stack that adopts a held
# subtree while another's adoption clones one never crashes, and both trees
# end sound.
@pytest.mark.parametrize("depth", [0, 1, 2])
def test_greenlets_each_adopting_a_held_subtree_switching_inside_the_clone_leave_sound_trees(run_py, depth):
    pytest.importorskip("greenlet")
    out = run_py(
        f"""
        import os, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import greenlet
        import norv_host
        from norv_host import symbolic as hs
        from tree_checks import tree_problems
        norv_host.install()
        main = greenlet.getcurrent()
        switches = [1]
        class SD(hs.HostDict):
            def sym_clone(self, deep=False, memo=None, override=None):
                if switches[0] and greenlet.getcurrent() is g1:
                    switches[0] -= 1
                    g2.switch()
                return super().sym_clone(deep, memo, override)
        def held():
            return hs.HostDict(c=SD(x=SD(y=SD(z=1))))["c"]
        c1, c2 = held(), held()
        p1, p2 = hs.HostDict(), hs.HostDict()
        def deep(k, f):
            return f() if k == 0 else list(map(lambda _: deep(k - 1, f), [0]))[0]
        def run(p, c, parked, d):
            if parked:
                main.switch()
            def store():
                p["k"] = c
            deep(d, store)
        g2 = greenlet.greenlet(run)
        g1 = greenlet.greenlet(run)
        g2.switch(p2, c2, True, {depth})
        g1.switch(p1, c1, False, 0)
        while not (g1.dead and g2.dead):
            (g2 if g1.dead else g1).switch()
        print(tree_problems(p1, p2), str(p1["k"]["x"]["y"].sym_path), str(p2["k"]["x"]["y"].sym_path))
        """,
        env=child_env(),
    )
    assert out.split() == ["[]", "k.x.y", "k.x.y"]


# A copy that fails still gives its path to every node it owed one, the
# nodes Python code it ran placed into trees that outlive the failure
# included; the copy's own error is the one raised.
def test_a_failed_copy_still_walks_the_subtrees_its_hooks_placed_in_other_trees():
    from tree_checks import tree_problems

    registry = HostDict()
    keep = HostDict(d=HostDict(e=HostDict(f=HostDict(g=1))))
    armed = [False]

    class Registering(ho.HostObject):
        x: int = 0

        def on_sym_post_init(self):
            if armed[0]:
                registry["r"] = keep["d"]

        def on_sym_path_change(self, old, new):
            if armed[0] and str(new) == "p":
                raise RuntimeError("refused place")

    tree = HostDict(o=Registering(x=1))
    target = HostDict()
    armed[0] = True
    with pytest.raises(RuntimeError, match="refused place"):
        target["p"] = tree["o"]
    armed[0] = False
    assert str(registry["r"]["e"]["f"].sym_path) == "r.e.f"
    assert tree_problems(registry, keep) == []
