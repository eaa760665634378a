"""Topology and sealing of SymDict: parents, paths (re-pathing children in
schema order), seals, origins and accessor-writability."""

import threading
import typing

import pytest

import norv_core
import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import symbolic as hs

from list_calls import run_together, switching_often
from tree_checks import tree_problems

from traced import AwareOnly, Opaque, Traced, Unreadable, clean_host  # noqa: F401
from traced import recorded as calls

norv_host.install()
HostDict, HostList, KeyPath, Field = hs.HostDict, hs.HostList, n.KeyPath, n.Field
P = KeyPath.parse

pytestmark = pytest.mark.usefixtures("clean_host")


def tree(path="r", **children):
    """A dict holding `children` (stored with dict.__setitem__), each adopted."""
    d = HostDict()
    d._sym_path = P(path) if path else None
    for key, child in children.items():
        dict.__setitem__(d, key, d._relocate_if_symbolic(key, child))
    hs.clear()
    return d


# ---------------------------------------------------------------- sym_setparent


def test_a_plain_dict_keeps_its_parent_to_itself():
    c = Traced()
    d, parent = tree(c=c), HostDict()
    assert d.sym_setparent(parent) is None
    assert d.sym_parent is parent and c.sym_parent is d and calls("sym_setparent") == []


def test_an_attributes_container_passes_its_parent_to_children_in_the_tree():
    in_tree, opaque, unreadable, aware = Traced(), Opaque(), Unreadable(), AwareOnly()
    d = tree(a=in_tree, o=opaque, u=unreadable)
    dict.__setitem__(d, "h", aware)
    dict.__setitem__(d, "s", 1)
    d._as_object_attributes_container = True
    obj = HostDict()
    d.sym_setparent(obj)
    assert calls("sym_setparent") == [(in_tree, obj), (unreadable, obj)]
    assert aware.calls == [("sym_setparent", obj)]
    hs.clear()
    d.sym_setparent(None)
    assert calls("sym_setparent") == [(in_tree, None), (unreadable, None)] and d.sym_parent is None


def test_sym_setparent_signature_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'parent'"):
        HostDict().sym_setparent()


# ---------------------------------------------------------------- sym_setpath


def test_an_equal_path_changes_nothing():
    c = Traced()
    d = tree(c=c)
    d.sym_setpath(P("r"))
    assert calls("sym_setpath") == [] and d.sym_path == P("r")
    blank = HostDict.__new__(HostDict)
    blank.sym_setpath(None)
    assert blank.sym_path is None


def test_a_new_path_repaths_every_descendant():
    grandchild = Traced()
    child = Traced()
    d = tree(c=child)
    dict.__setitem__(child, "g", child._relocate_if_symbolic("g", grandchild))
    hs.clear()
    d.sym_setpath(P("x.y"))
    assert calls("sym_setpath") == [(child, P("x.y.c")), (grandchild, P("x.y.c.g"))]
    assert (d.sym_path, child.sym_path, grandchild.sym_path) == (P("x.y"), P("x.y.c"), P("x.y.c.g"))


def schema_b_a():
    return n.Schema([Field("b", n.Any()), Field("a", n.Any()), Field(n.StrKey(), n.Any())], allow_nonconst_keys=True)


@pytest.mark.parametrize("bound, order", [(False, ["a", "x", "b"]), (True, ["b", "a", "x"])])
def test_children_are_repathed_in_schema_order(bound, order):
    kids = {k: Traced() for k in ("a", "x", "b")}
    d = tree(**kids)
    if bound:
        d._value_spec = n.Dict(schema_b_a())
    d.sym_setpath(P("q"))
    assert [(c, p) for c, p in calls("sym_setpath")] == [(kids[k], P(f"q.{k}")) for k in order]


def test_children_out_of_the_tree_are_left_alone():
    opaque, unreadable, aware = Opaque(), Unreadable(), AwareOnly()
    d = tree(o=opaque, u=unreadable)
    dict.__setitem__(d, "h", aware)
    dict.__setitem__(d, "s", "scalar")
    d.sym_setpath(P("z"))
    assert calls("sym_setpath") == [(unreadable, P("z.u"))]
    assert aware.calls == [("sym_setpath", P("z.h"))]
    assert opaque.sym_path == P("r.o")


def test_none_stores_no_path_then_fails_the_assertion():
    c = Traced()
    d = tree(c=c)
    with pytest.raises(AssertionError) as info:
        d.sym_setpath(None)
    assert info.value.args == () and d.sym_path is None and calls("sym_setpath") == []


def test_a_path_that_is_not_a_keypath_is_stored_then_refused():
    d = tree(c=Traced())
    with pytest.raises(AssertionError):
        d.sym_setpath("x.y")
    assert d.sym_path == "x.y" and calls("sym_setpath") == []


def test_sym_setpath_bypasses_a_host_override_of_the_children_walk():
    class Overriding(HostDict):
        def _update_children_paths(self, old, new):
            raise AssertionError("not consulted")

    c = Traced()
    d = Overriding()
    dict.__setitem__(d, "c", d._relocate_if_symbolic("c", c))
    d.sym_setpath(P("n"))
    assert c.sym_path == P("n.c")


def test_update_children_paths_checks_the_path_even_outside_symbolic_mode():
    d = tree(c=Traced())
    assert d._update_children_paths(None, P("w")) is None
    assert calls("sym_setpath")[0][1] == P("w.c") and d.sym_path == P("r")  # its own path is not set
    with pytest.raises(AssertionError):
        d._update_children_paths(None, "w")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'new_path'"):
        d._update_children_paths(P("a"))


def test_a_child_path_error_propagates_after_earlier_children_moved():
    class Refusing(Traced):
        def sym_setpath(self, path):
            raise ValueError("refused")

    first, second = Traced(), Refusing()
    d = tree(a=first)
    dict.__setitem__(d, "b", second)
    with pytest.raises(ValueError, match="refused"):
        d.sym_setpath(P("m"))
    assert d.sym_path == P("m") and first.sym_path == P("m.a")


def test_a_deep_tree_ends_in_recursion_error_and_stays_usable():
    top = node = HostDict()
    top._sym_path = KeyPath()
    for _ in range(100_000):
        child = HostDict()
        dict.__setitem__(node, "c", child)
        child._sym_parent, child._sym_path = node, KeyPath()
        node = child
    with pytest.raises(RecursionError):
        top.sym_setpath(P("deep"))
    top.sym_setpath(P("deep"))  # the path is already stored: nothing to do
    assert top.sym_path == P("deep")


# ---------------------------------------------------------------- sym_seal


def test_children_are_sealed_first_and_a_second_seal_does_nothing():
    a, b = Traced(), Traced()
    d = tree(a=a, b=b)
    dict.__setitem__(d, "s", 1)
    assert d.sym_seal() is d
    # Each child saw the dict still unsealed.
    assert calls("sym_seal") == [(a, True, False), (b, True, False)]
    assert d._sealed and a._sealed and b._sealed
    hs.clear()
    assert d.sym_seal(True) is d and calls("sym_seal") == []


def test_already_sealed_children_are_sealed_again_and_unsealing_mirrors_sealing():
    a = Traced()
    d = tree(a=a)
    a._sealed = True
    d.sym_seal()
    assert calls("sym_seal") == [(a, True, False)]
    hs.clear()
    assert d.sym_seal(False) is d
    assert calls("sym_seal") == [(a, False, True)] and not d._sealed and not a._sealed


def test_only_symbolic_children_are_sealed():
    aware, opaque = AwareOnly(), Opaque()
    d = tree(o=opaque)
    dict.__setitem__(d, "h", aware)
    dict.__setitem__(d, "n", n.SymDict())  # not symbolic: no sym_clone
    d.sym_seal()
    assert aware.calls == [] and calls("sym_seal") == [(opaque, True, False)]


def test_a_later_child_stays_unsealed():
    d = tree()
    d.sym_seal()
    late = HostDict()
    dict.__setitem__(d, "late", late)
    d.sym_seal()
    assert not late._sealed


def test_a_failed_child_seal_leaves_the_dict_unsealed():
    class Refusing(HostDict):
        def sym_seal(self, is_seal=True):
            raise ValueError("no seal")

    d = tree(a=Refusing())
    with pytest.raises(ValueError, match="no seal"):
        d.sym_seal()
    assert not d._sealed


@pytest.mark.parametrize("bad", [1, None, "yes"])
def test_seal_takes_only_a_bool(bad):
    with pytest.raises(TypeError, match="^argument 'is_seal': "):
        HostDict().sym_seal(bad)


# ---------------------------------------------------------------- origins


def test_origin_records_stacktop_less_one():
    d, src = HostDict(), object()
    assert d.sym_setorigin(src, "tag") is None
    assert d._sym_origin == hs.Origin(src, "tag", None, None, -2)
    d.sym_setorigin(src, "again", "trace", 3, stacktop=5)
    assert d._sym_origin == hs.Origin(src, "again", "trace", 3, 4)
    d.sym_setorigin(src, "t", stacktrace=None, stacklimit=None)
    assert d._sym_origin == hs.Origin(src, "t", None, None, -2)


@pytest.mark.parametrize(
    "stacktop, recorded",
    [(-(2**63), 2**63 - 1), (2**63 - 1, 2**63 - 2), (0, -1), (True, 0)],
)
def test_stacktop_wraps_around_at_the_bottom_of_the_range(stacktop, recorded):
    d = HostDict()
    d.sym_setorigin("s", "t", stacktop=stacktop)
    assert d._sym_origin.stacktop == recorded


@pytest.mark.parametrize(
    "stacktop, exc, text",
    [
        (None, TypeError, "^argument 'stacktop': "),
        (1.5, TypeError, "^argument 'stacktop': "),
        (2**63, OverflowError, "too big"),
    ],
)
def test_stacktop_conversion_errors_record_nothing(stacktop, exc, text):
    d = HostDict()
    with pytest.raises(exc, match=text):
        d.sym_setorigin("s", "t", stacktop=stacktop)
    assert d._sym_origin is None


def test_a_different_source_is_refused_and_changes_nothing():
    d, first = HostDict(), ["first"]
    d.sym_setorigin(first, "tag")
    recorded = d._sym_origin
    with pytest.raises(ValueError) as info:
        d.sym_setorigin(["first"], "tag")  # equal, but another object
    assert str(info.value) == (
        "Cannot set the origin with a different source value. Origin source: ['first'], New source: ['first']."
    )
    assert d._sym_origin is recorded
    d.sym_setorigin(first, "other")  # the same object replaces it
    assert d._sym_origin.tag == "other"


def test_a_recorded_source_of_none_accepts_any_source():
    d = HostDict()
    d._sym_origin = hs.Origin(None, "__init__")
    d.sym_setorigin("anything", "tag")
    assert d._sym_origin.source == "anything"


def test_an_origin_without_source_fails_the_call():
    d = HostDict()
    d._sym_origin = object()
    with pytest.raises(AttributeError, match="source"):
        d.sym_setorigin("s", "t")


# ---------------------------------------------------------------- the rest


def test_set_accessor_writable():
    c = Traced()
    d = tree(c=c)
    d._sealed = True
    assert d.set_accessor_writable(False) is d and d._accessor_writable is False
    assert d._sealed is True and c._accessor_writable is True
    assert d.set_accessor_writable() is d and d._accessor_writable is True
    with pytest.raises(TypeError, match="^argument 'writable': 'int' object is not an instance of 'bool'$"):
        d.set_accessor_writable(1)


def test_parent_for_children():
    d = HostDict()
    assert d._sym_parent_for_children() is d
    d._as_object_attributes_container = True
    assert d._sym_parent_for_children() is None
    obj = HostDict()
    d._sym_parent = obj
    assert d._sym_parent_for_children() is obj is d.sym_parent


def test_a_sealed_dict_accepts_every_topology_operation_whatever_the_scopes():
    n._flag_scope_set(n._FLAG_SEALED, True)
    n._flag_scope_set(n._FLAG_ACCESSOR_WRITABLE, False)
    d = HostDict()
    d.sym_seal()
    d.set_accessor_writable(False)
    parent = HostDict()
    d.sym_setparent(parent)
    d.sym_setpath(P("s"))
    d.sym_setorigin("src", "tag")
    d.set_accessor_writable(True)
    assert (d.sym_parent, d.sym_path, d._accessor_writable) == (parent, P("s"), True)
    assert d.sym_seal(False) is d and not d._sealed


def test_native_operations_fault_on_a_held_child():
    child = HostDict()
    d = tree(c=child)
    with pytest.raises(norv_core.PanicException, match="^Already"):
        n._testing.holding(child, True, lambda: d.sym_setpath(P("x")))


# ---------------------------------------------------------------- a walk while the node changes

# A walk sets a child's path only while the child still names the node and
# sits at its key, read right before the call: a child moved away meanwhile
# (another thread, or a sibling's own call) keeps the path of its new place.
# A seal covers what arrived while it ran: a store that landed before the
# node's flag has its child sealed. Each row steps the threads with events:
# the walking thread waits at a read of the child (its `sym_mode`) or in a
# sibling's seal while the other thread moves or stores. (A record's field
# write in the stand-in host neither adopts nor detaches: no record rows.)


class Loose(ho.HostObject):
    k: typing.Any = None
    g: typing.Any = None
    c: typing.Any = None


def position(lst, node):
    return next(i for i, x in enumerate(list.__iter__(lst)) if x is node)


# (holder of k, g, c in that order; `replace(holder, key, value)`; `take_out(holder, c)`)
HOLDERS = {
    "dict": (
        lambda k, g, c: HostDict(k=k, g=g, c=c),
        lambda h, key, v: h.__setitem__(key, v),
        lambda h, c: h.__delitem__("c"),
    ),
    "list": (
        lambda k, g, c: HostList([k, g, c]),
        lambda h, key, v: h.__setitem__("kgc".index(key), v),
        lambda h, c: h.__delitem__(position(h, c)),
    ),
    "object": (
        lambda k, g, c: Loose(k=k, g=g, c=c),
        lambda h, key, v: setattr(h, key, v),
        lambda h, c: setattr(h, "c", None),
    ),
}


class Step:
    """Holds the walking thread once at `pause()` while `other()` runs on
    another thread."""

    def __init__(self):
        self.walker, self.reached, self.go = None, threading.Event(), threading.Event()

    def pause(self):
        if threading.current_thread() is self.walker and not self.reached.is_set():
            self.reached.set()
            self.go.wait(5)

    def run(self, walk, other):
        errors = []

        def walking():
            self.walker = threading.current_thread()
            try:
                walk()
            except BaseException as e:  # noqa: BLE001 - raised again below
                errors.append(e)
            finally:
                self.reached.set()

        def stepping():
            self.reached.wait(5)
            try:
                other()
            except BaseException as e:  # noqa: BLE001 - raised again below
                errors.append(e)
            finally:
                self.go.set()

        run_together(walking, stepping)
        if errors:
            raise errors[0]
        assert self.reached.is_set()


class PausesOnMode(HostDict):
    """Its `sym_mode`, read by a walk right before the walk re-paths it,
    holds the walking thread at `step`."""

    step = None

    @property
    def sym_mode(self):
        if PausesOnMode.step is not None:
            PausesOnMode.step.pause()
        return True


class PausesInSeal(HostDict):
    step = None

    def sym_seal(self, is_seal=True):
        done = super().sym_seal(is_seal)
        if PausesInSeal.step is not None:
            PausesInSeal.step.pause()
        return done


@pytest.fixture
def step():
    PausesOnMode.step = PausesInSeal.step = s = Step()
    yield s
    PausesOnMode.step = PausesInSeal.step = None


def moved_to_a_list(take_out, h, c, into):
    def move():
        take_out(h, c)
        into.append(HostList())
        into[0].append(c)

    return move


def assert_moved(top, c, was, into):
    """The walk left `c` where it went: its new list, at [0]; a list keeps a
    deleted element's parent, so the new list took a copy and `c` kept the
    path it had when it left."""
    assert tree_problems(top, *into) == []
    placed = list.__getitem__(into[0], 0)
    assert placed.sym_parent is into[0] and placed.sym_path == P("[0]")
    assert placed is c or c.sym_path == was


@pytest.mark.parametrize("make, replace, take_out", HOLDERS.values(), ids=HOLDERS.keys())
def test_a_repath_skips_a_child_another_thread_moved_away(step, make, replace, take_out):
    c = PausesOnMode(v=1)
    h = make(HostDict(), HostDict(), c)
    top, into = HostDict(h=h), []
    was = c.sym_path
    step.run(lambda: top.sym_setpath(P("p1")), moved_to_a_list(take_out, h, c, into))
    assert_moved(top, c, was, into)
    assert h.sym_path == P("p1.h")


@pytest.mark.parametrize("make, replace, take_out", HOLDERS.values(), ids=HOLDERS.keys())
def test_a_seal_covers_a_child_another_thread_stored_while_it_ran(step, make, replace, take_out):
    new = HostDict(z=1)
    h = make(HostDict(), PausesInSeal(), HostDict())
    top = HostDict(h=h)
    step.run(top.sym_seal, lambda: replace(h, "k", new))
    assert tree_problems(top) == [] and top._sealed and h._sealed
    assert new.sym_parent is h and new._sealed


class MovesSibling(HostDict):
    """Its re-path moves `c`, its sibling, out of `h` into a new list."""

    move = None

    def sym_setpath(self, path):
        super().sym_setpath(path)
        move, MovesSibling.move = MovesSibling.move, None
        if move is not None:
            move()


# (A list's and an object's walk already read the moved child's place on one
# thread: a list's deletion moved the others, an object's fields are read live.)
def test_a_repath_skips_a_child_a_siblings_call_moved_away():
    make, replace, take_out = HOLDERS["dict"]
    c, g = HostDict(v=1), MovesSibling()
    h = make(HostDict(), g, c)
    top, into = HostDict(h=h), []
    was = c.sym_path
    MovesSibling.move = moved_to_a_list(take_out, h, c, into)
    top.sym_setpath(P("p1"))
    assert_moved(top, c, was, into)
    assert g.sym_path.parent == P("p1.h")


@pytest.mark.parametrize("holder", ["list", "dict"])
def test_a_seal_whose_late_arrival_refuses_leaves_the_node_unsealed(holder):
    # A child arrives while the seal walks (a sibling's seal stores it); its own
    # seal raises: the seal fails as a failure among the first children does,
    # leaving the node's flag as it was, never a sealed node with an unsealed child.
    from tree_checks import tree_problems

    class Bad(hs.HostDict):
        def sym_seal(self, is_seal=True):
            raise RuntimeError("no seal")

    class Adds(hs.HostDict):
        def sym_seal(self, is_seal=True):
            if not h._sealed and not done:
                done.append(1)
                if holder == "list":
                    h.append(Bad(b=1))
                else:
                    h["late"] = Bad(b=1)
            return super().sym_seal(is_seal)

    done = []
    h = hs.HostList([Adds(a=1)]) if holder == "list" else hs.HostDict(first=Adds(a=1))
    with pytest.raises(RuntimeError, match="no seal"):
        h.sym_seal()
    assert h._sealed is False and tree_problems(h) == []


# ---------------------------------------------------------------- object and record walks against another thread

# A record's children walk runs after Python code (the host's
# `_update_children_paths`): one that starts after another thread's newer
# re-path gives its children nothing, the newer walk covers them. A seal and
# an unseal on two threads end as one of their serial orders: the node's flag
# and its children's agree. A record constructed again adopts its children
# under the path cell read after its `sym_path` read.

from norv_host import records as hr  # noqa: E402


def record_kind(kind, name, fields, namespace=None):
    """A record class: native `tp_init`, the Python driver, or native with its view built."""
    return hr.record_class(name, fields, native=kind != "driver", namespace=namespace)


def made_record(cls, kind, **fields):
    r = cls(**fields)
    if kind == "view":
        r._sym_attributes
    return r


RECORD_KINDS = ["native", "driver", "view"]


class PausesInWalk:
    """A record's `_update_children_paths` that holds the walking thread at
    `step` before the host's own walk runs."""

    step = None

    def _update_children_paths(self, old, new):
        if PausesInWalk.step is not None:
            PausesInWalk.step.pause()
        hr.HostRecord._update_children_paths(self, old, new)


@pytest.fixture
def walk_step():
    PausesInWalk.step = s = Step()
    yield s
    PausesInWalk.step = None


@pytest.mark.parametrize("kind", RECORD_KINDS)
def test_a_record_walk_that_starts_after_a_newer_repath_gives_nothing(walk_step, kind):
    cls = record_kind(kind, "Walked", {"a": typing.Any}, {"_update_children_paths": PausesInWalk._update_children_paths})
    r = made_record(cls, kind, a=HostDict(v=1))
    child = r.a
    walk_step.run(lambda: r.sym_setpath(P("first")), lambda: r.sym_setpath(P("second")))
    assert r.sym_path == P("second") and child.sym_path == P("second.a")
    assert tree_problems(r) == []


@pytest.mark.parametrize("kind", RECORD_KINDS)
def test_a_direct_record_walk_gives_the_path_it_is_asked_for(kind):
    cls = record_kind(kind, "Direct", {"a": typing.Any})
    r = made_record(cls, kind, a=HostDict(v=1))
    r.sym_setpath(P("r"))
    n._slot_record_repath_children(r, P("s"))
    assert r.a.sym_path == P("s.a") and r.sym_path == P("r")


class SealsThenPauses(HostDict):
    """Holds the sealing thread at `step` after its own seal."""

    step = None

    def sym_seal(self, is_seal=True):
        done = super().sym_seal(is_seal)
        if is_seal and SealsThenPauses.step is not None:
            SealsThenPauses.step.pause()
        return done


@pytest.fixture
def seal_step():
    SealsThenPauses.step = s = Step()
    yield s
    SealsThenPauses.step = None


def seal_holder(kind, k, c):
    if kind == "dict":
        return HostDict(k=k, c=c)
    if kind == "list":
        return HostList([k, c])
    if kind == "object":
        return Loose(k=k, c=c)
    cls = record_kind(kind, f"Sealed{kind.title()}", {"k": typing.Any, "c": typing.Any})
    return made_record(cls, kind, k=k, c=c)


def sealed_flag(node):
    return node._sealed if isinstance(node, (HostDict, HostList)) else n._probe_node_get(node, 2)


def held_children(node):
    if isinstance(node, HostList):
        return list(list.__iter__(node))
    return [node.k, node.c] if not isinstance(node, HostDict) else [dict.__getitem__(node, "k"), dict.__getitem__(node, "c")]


@pytest.mark.parametrize("kind", ["dict", "list", "object", *RECORD_KINDS])
def test_an_unseal_during_a_seal_ends_as_if_it_came_after(seal_step, kind):
    h = seal_holder(kind, HostDict(v=1), SealsThenPauses(v=2))
    seal_step.run(lambda: h.sym_seal(True), lambda: h.sym_seal(False))
    # The seal stopped where the unseal found it and left the flag to it.
    assert sealed_flag(h) is False and not any(k._sealed for k in held_children(h))
    assert tree_problems(h) == []


@pytest.mark.parametrize("kind", ["dict", "list", "object", *RECORD_KINDS])
def test_a_seal_during_an_unseal_ends_as_if_it_came_after(seal_step, kind):
    class UnsealsThenPauses(HostDict):
        def sym_seal(self, is_seal=True):
            done = super().sym_seal(is_seal)
            if not is_seal:
                seal_step.pause()
            return done

    h = seal_holder(kind, HostDict(v=1), UnsealsThenPauses(v=2))
    h.sym_seal(True)
    seal_step.run(lambda: h.sym_seal(False), lambda: h.sym_seal(True))
    assert sealed_flag(h) is True and all(k._sealed for k in held_children(h))
    assert tree_problems(h) == []


@pytest.mark.parametrize("kind", ["dict", "list", "object", *RECORD_KINDS])
def test_a_childs_late_unseal_takes_the_seal_that_overtook_it(seal_step, kind):
    class PausesBeforeUnseal(HostDict):
        def sym_seal(self, is_seal=True):
            if not is_seal:
                seal_step.pause()
            return super().sym_seal(is_seal)

    h = seal_holder(kind, PausesBeforeUnseal(v=1), HostDict(v=2))
    h.sym_seal(True)
    # The unseal's call reaches the child's own seal only after the seal passed it.
    seal_step.run(lambda: h.sym_seal(False), lambda: h.sym_seal(True))
    assert sealed_flag(h) is True and all(k._sealed for k in held_children(h))
    assert tree_problems(h) == []


@pytest.mark.parametrize("kind", ["object", *RECORD_KINDS])
def test_two_threads_sealing_and_unsealing_end_as_one_serial_order(kind):
    class Slow(HostDict):
        def sym_seal(self, is_seal=True):
            done = super().sym_seal(is_seal)
            sum(range(3000))
            return done

    with switching_often():
        for _ in range(30):
            h = seal_holder(kind, Slow(v=1), Slow(v=2))
            run_together(
                lambda: [h.sym_seal(True) for _ in range(3)], lambda: [h.sym_seal(False) for _ in range(3)]
            )
            assert tree_problems(h) == []
            if sealed_flag(h):
                assert all(k._sealed for k in held_children(h))


def paused_sym_path(self):
    """The path cell, answered after a pause: a re-path lands between the read and the answer."""
    path = n._slot_node_get(self, 1)
    if PausesInWalk.step is not None:
        PausesInWalk.step.pause()
    return path


@pytest.mark.parametrize("kind", ["native", "driver"])
def test_a_record_constructed_again_adopts_under_the_path_its_cell_holds(walk_step, kind):
    held = []  # the next construction runs again on the record `__new__` hands back

    def renew(cls, **kwargs):
        return held.pop() if held else cls.__mro__[1].__new__(cls)

    cls = record_kind(kind, "Again", {"a": typing.Any}, {"sym_path": property(paused_sym_path), "__new__": renew})
    r = cls(a=HostDict(v=0))
    root = HostDict(t=r)
    new = HostDict(v=1)
    held.append(r)
    walk_step.run(lambda: cls(a=new), lambda: root.sym_setpath(P("moved")))
    assert r.sym_path == P("moved.t") and new.sym_path == P("moved.t.a")
    assert tree_problems(root) == []


def test_a_newer_unseal_that_fails_leaves_the_seal_it_overtook_to_end():
    # A child's seal unseals the parent, and that unseal fails (another child
    # refuses it): the failed walk gives the node no answer, so the seal it
    # overtook still sets the node's flag (the children the failed unseal
    # reached keep its change, as a failed walk leaves them).
    class Bad(hs.HostDict):
        def sym_seal(self, is_seal=True):
            if not is_seal:
                raise ValueError("no unseal")
            return super().sym_seal(is_seal)

    class Hook(hs.HostDict):
        def sym_seal(self, is_seal=True):
            out = super().sym_seal(is_seal)
            if is_seal and not done:
                done.append(1)
                with pytest.raises(ValueError, match="no unseal"):
                    p.sym_seal(False)
            return out

    done = []
    p = hs.HostDict(a=Hook(v=1), b=Bad(v=2))
    p.sym_seal(True)
    assert p._sealed and p["b"]._sealed
