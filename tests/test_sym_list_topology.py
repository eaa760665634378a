"""Topology and sealing of SymList: parents (kept to itself), paths
(re-pathing elements by index), seals, origins and accessor-writability."""

import copy
import pickle
import threading
import time

import pytest

import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import symbolic as hs

from list_calls import run_together, sort_in_another_thread, switching_often
from tree_checks import tree_problems
from traced import AwareOnly, Opaque, Traced, TracedList, Unreadable, blank, clean_host  # noqa: F401
from traced import recorded as calls

norv_host.install()
probe = n._testing
HostList, HostDict, KeyPath = hs.HostList, hs.HostDict, n.KeyPath
P = KeyPath.parse

pytestmark = pytest.mark.usefixtures("clean_host")


def tree(*elements, path="r", cls=HostList):
    """A list holding `elements` (stored with list.append), each adopted."""
    lst = blank(cls)
    lst._sym_path = P(path) if path is not None else None
    for element in elements:
        list.append(lst, lst._relocate_if_symbolic(len(lst), element))
    hs.clear()
    return lst


# ---------------------------------------------------------------- sym_setparent


def test_a_list_keeps_its_parent_to_itself():
    c = Traced()
    lst, parent = tree(c), blank(HostDict)
    assert lst.sym_setparent(parent) is None
    assert lst.sym_parent is parent and c.sym_parent is lst and calls("sym_setparent") == []
    lst.sym_setparent(None)
    assert lst.sym_parent is None and lst._sym_parent is None


# ---------------------------------------------------------------- sym_setpath


def test_an_equal_path_changes_nothing():
    c = Traced()
    lst = tree(c)
    lst.sym_setpath(P("r"))
    assert calls("sym_setpath") == [] and lst.sym_path == P("r")
    pathless = blank(HostList)
    pathless.sym_setpath(None)
    assert pathless.sym_path is None


def test_a_new_path_repaths_every_element_in_the_tree_by_index():
    a, b, aware, opaque, unreadable = Traced(), Traced(), AwareOnly(), Opaque(), Unreadable()
    lst = tree(a, 1, opaque, b, unreadable)
    list.append(lst, aware)
    list.append(lst, "s")
    lst.sym_setpath(P("x.y"))
    assert calls("sym_setpath") == [(a, P("x.y[0]")), (b, P("x.y[3]")), (unreadable, P("x.y[4]"))]
    assert aware.calls == [("sym_setpath", P("x.y[5]"))]
    assert opaque.sym_path == P("r[2]")
    # The key is the element's int index.
    assert a.sym_path.keys == ["x", "y", 0] and type(a.sym_path.key) is int


def test_a_dict_holding_a_list_repaths_through_it():
    inner = Traced()
    lst = tree(inner, cls=TracedList)
    d = blank(HostDict)
    d._sym_path = P("d")
    dict.__setitem__(d, "x", d._relocate_if_symbolic("x", lst))
    hs.clear()
    d.sym_setpath(P("p"))
    assert calls("sym_setpath") == [(lst, P("p.x")), (inner, P("p.x[0]"))]
    assert inner.sym_parent is lst


def test_none_stores_no_path_then_fails_the_assertion():
    c = Traced()
    lst = tree(c)
    with pytest.raises(AssertionError) as info:
        lst.sym_setpath(None)
    assert info.value.args == () and lst.sym_path is None and calls("sym_setpath") == []


def test_sym_setpath_bypasses_a_host_override_of_the_children_walk():
    class Overriding(HostList):
        def _update_children_paths(self, old, new):
            raise AssertionError("not consulted")

    c = Traced()
    lst = tree(c, cls=Overriding)
    lst.sym_setpath(P("n"))
    assert c.sym_path == P("n[0]")


def test_update_children_paths_checks_the_path_and_not_its_own():
    c = Traced()
    lst = tree(c)
    assert lst._update_children_paths(None, P("w")) is None
    assert calls("sym_setpath") == [(c, P("w[0]"))] and lst.sym_path == P("r")
    with pytest.raises(AssertionError):
        lst._update_children_paths(None, "w")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'new_path'"):
        lst._update_children_paths(P("a"))


def test_an_element_removed_during_the_walk_is_passed_over():
    holder = []

    class Shrinking(Traced):
        def sym_setpath(self, path):
            super().sym_setpath(path)
            if holder:  # not while the element is being adopted
                list.clear(holder[0])

    first, second = Shrinking(), Traced()
    owner = tree(first, second)
    holder.append(owner)
    owner.sym_setpath(P("q"))
    assert owner.sym_path == P("q") and first.sym_path == P("q[0]")
    assert second.sym_path == P("r[1]") and calls("sym_setpath") == [(first, P("q[0]"))]


def test_a_child_path_error_propagates_after_earlier_elements_moved():
    class Refusing(Traced):
        def sym_setpath(self, path):
            raise ValueError("refused")

    first = Traced()
    lst = tree(first)
    list.append(lst, Refusing())
    with pytest.raises(ValueError, match="refused"):
        lst.sym_setpath(P("m"))
    assert lst.sym_path == P("m") and first.sym_path == P("m[0]")


def test_a_deep_tree_ends_in_recursion_error_and_stays_usable():
    top = node = blank(HostList)
    top._sym_path = KeyPath()
    for _ in range(100_000):
        child = blank(HostList)
        list.append(node, child)
        child._sym_parent, child._sym_path = node, KeyPath()
        node = child
    with pytest.raises(RecursionError):
        top.sym_setpath(P("deep"))
    assert top.sym_path == P("deep")


# ---------------------------------------------------------------- sym_seal


def test_elements_are_sealed_first_and_a_second_seal_does_nothing():
    a, b = Traced(), TracedList()
    lst = tree(a, b)
    list.append(lst, 1)
    assert lst.sym_seal() is lst
    assert calls("sym_seal") == [(a, True, False), (b, True, False)]
    assert lst._sealed and a._sealed and b._sealed
    hs.clear()
    assert lst.sym_seal(True) is lst and calls("sym_seal") == []


def test_unsealing_mirrors_sealing_and_reaches_already_unsealed_elements():
    a, b = Traced(), Traced()
    lst = tree(a, b)
    lst._sealed = True
    a._sealed = True
    assert lst.sym_seal(False) is lst
    assert calls("sym_seal") == [(a, False, True), (b, False, True)]
    assert not lst._sealed and not a._sealed


def test_only_symbolic_elements_are_sealed():
    aware, opaque = AwareOnly(), Opaque()
    lst = tree(opaque)
    list.append(lst, aware)
    list.append(lst, blank(n.SymList))  # not symbolic: no sym_clone
    lst.sym_seal()
    assert aware.calls == [] and calls("sym_seal") == [(opaque, True, False)]


def test_a_failed_element_seal_leaves_the_list_unsealed():
    class Refusing(HostList):
        def sym_seal(self, is_seal=True):
            raise ValueError("no seal")

    lst = tree(Traced(), Refusing())
    with pytest.raises(ValueError, match="no seal"):
        lst.sym_seal()
    assert not lst._sealed and lst[0]._sealed


def test_an_element_removed_during_the_seal_is_passed_over():
    class Shrinking(Traced):
        def sym_seal(self, is_seal=True):
            list.clear(owner)
            return super().sym_seal(is_seal)

    first, second = Shrinking(), Traced()
    owner = tree(first, second)
    assert owner.sym_seal() is owner
    assert owner._sealed and first._sealed and not second._sealed
    assert [c[0] for c in calls("sym_seal")] == [first]


@pytest.mark.parametrize("bad", [1, None, "yes"])
def test_seal_takes_only_a_bool(bad):
    with pytest.raises(TypeError, match="^argument 'is_seal': "):
        blank(HostList).sym_seal(bad)


# ---------------------------------------------------------------- origins and the rest


def test_origin_records_stacktop_less_one_and_refuses_another_source():
    lst, src = blank(HostList), object()
    assert lst.sym_setorigin(src, "tag") is None
    assert lst._sym_origin == hs.Origin(src, "tag", None, None, -2)
    lst.sym_setorigin(src, "again", stacktop=5)
    assert lst._sym_origin == hs.Origin(src, "again", None, None, 4)
    with pytest.raises(ValueError, match="^Cannot set the origin with a different source value"):
        lst.sym_setorigin(object(), "x")
    with pytest.raises(TypeError, match="^argument 'stacktop': "):
        lst.sym_setorigin(src, "x", stacktop=None)
    assert lst._sym_origin.tag == "again"


def test_set_accessor_writable():
    c = Traced()
    lst = tree(c)
    assert lst.set_accessor_writable(False) is lst and lst._accessor_writable is False
    assert c._accessor_writable is True and not lst._sealed
    assert lst.set_accessor_writable() is lst and lst._accessor_writable is True
    with pytest.raises(TypeError, match="^argument 'writable': 'int' object is not an instance of 'bool'$"):
        lst.set_accessor_writable(1)


def test_a_sealed_list_accepts_every_topology_operation_whatever_the_scopes():
    n._flag_scope_set(n._FLAG_SEALED, True)
    n._flag_scope_set(n._FLAG_ACCESSOR_WRITABLE, False)
    lst = blank(HostList)
    lst.sym_seal()
    lst.set_accessor_writable(False)
    parent = blank(HostDict)
    lst.sym_setparent(parent)
    lst.sym_setpath(P("s"))
    lst.sym_setorigin("src", "tag")
    lst.set_accessor_writable(True)
    assert (lst.sym_parent, lst.sym_path, lst._accessor_writable) == (parent, P("s"), True)
    assert lst.sym_seal(False) is lst and not lst._sealed


# ---------------------------------------------------------------- while a sort holds the list

# `list.sort` empties the list it sorts until it puts its items back. What
# reads the elements now (a copy on any route, a clone, a wrap node, an
# extend or a construction by it) reads the list empty, as the same read of a
# plain list does, and its copy unbound: the binding was earned by the members
# the sort holds. A seal or a re-path of the list, its own or one an
# ancestor's write carries down, is taken and reaches the children when the
# sort ends, from a sort key or from another thread.
SORTED = "^list modified during sort$"


def sorted_tree():
    """`(root, list)`: a root holding at `x` a bound list of two dicts."""
    spec = n.List(n.Dict([("a", n.Int())]), min_size=2)
    root = HostDict(x=HostList([HostDict(a=2), HostDict(a=1)], value_spec=spec))
    return root, root["x"]


def assert_in_place(root, lst, sealed=False):
    """The list and its children as `sorted_tree` made them; the sort put the
    child of `a=1` first and, as any sort, left the paths as they were."""
    assert dict.__getitem__(root, "x") is lst and lst.sym_parent is root and lst.sym_path == P("x")
    assert lst._sealed is sealed and [c["a"] for c in lst] == [1, 2]
    for c in lst:
        assert c.sym_parent is lst and c.sym_path == P(f"x[{2 - c['a']}]") and c._sealed is sealed


def assert_left(root, lst, now):
    """The list left `root`, which holds `now` at `x` (absent: None), and its
    children took their paths under the list's empty one by the index the
    sort gave them."""
    assert dict.get(root, "x") == now and lst.sym_parent is None and lst.sym_path == KeyPath()
    assert [c["a"] for c in lst] == [1, 2]
    assert [c.sym_path for c in lst] == [P("[0]"), P("[1]")] and all(c.sym_parent is lst for c in lst)


def raw(lst):
    return list.__getitem__(lst, slice(None))


def pickled(value):
    return pickle.loads(pickle.dumps(value))


def extended(target, lst):
    target.extend(lst)
    return target


def stored(target, key, value):
    target[key] = value
    return target


def unbound_empty(out):
    """An empty list of the held one's class, unbound, at no place."""
    assert type(out) is HostList and raw(out) == [] and out._value_spec is None
    assert out.sym_parent is None and out.sym_path == KeyPath()


# (what reads the list, what it answers). The list's spec has a min size of
# 2: its empty copy could not keep it.
READ_EMPTY_DURING_SORT = {
    "copy()": (lambda root, lst: lst.copy(), unbound_empty),
    "copy.copy": (lambda root, lst: copy.copy(lst), unbound_empty),
    "copy.deepcopy": (lambda root, lst: copy.deepcopy(lst), unbound_empty),
    "pickle": (lambda root, lst: pickled(lst), unbound_empty),
    "clone": (lambda root, lst: lst.sym_clone(), unbound_empty),
    "one-pass clone": (lambda root, lst: lst._clone_if_primitive(), unbound_empty),
    "+": (lambda root, lst: lst + [], unbound_empty),
    "+ as the right operand": (lambda root, lst: HostList([9]) + lst, lambda out: raw(out) == [9] or pytest.fail()),
    "*": (lambda root, lst: lst * 2, unbound_empty),
    "extend by it": (lambda root, lst: extended(HostList([9]), lst), lambda out: raw(out) == [9] or pytest.fail()),
    "construction from it": (lambda root, lst: HostList(lst), unbound_empty),
    "wrap node": (
        lambda root, lst: probe.wrap_node_hook(HostList, lst, None, False, P("w")),
        lambda out: raw(out) == [] and out.sym_path == P("w") or pytest.fail(),
    ),
    "a move that clones": (
        lambda root, lst: stored(HostDict(), "y", lst)["y"],
        lambda out: raw(out) == [] and out._value_spec is None and out.sym_path == P("y") or pytest.fail(),
    ),
    "deepcopy of the tree": (lambda root, lst: copy.deepcopy(root)["x"], lambda out: unbound_empty(out.sym_clone())),
    "pickle of the tree": (lambda root, lst: pickled(root)["x"], lambda out: unbound_empty(out.sym_clone())),
    "clone of the tree": (lambda root, lst: root.sym_clone()["x"], lambda out: unbound_empty(out.sym_clone())),
}


def sort_calling(lst, op):
    """Sorts `lst` (children by `a`), running `op()` once from the key, while
    the sort holds the list."""
    seen = []

    def key(c):
        if not seen:
            seen.append(c)
            op()
        return c["a"]

    lst.sort(key=key)
    assert seen


def read_while_sorted(lst, op, thread):
    """What `op()` answers while a sort of `lst` holds it: called from the
    sort's key, or (`thread`) here while another thread's sort waits in its
    constant key, which keeps the order."""
    if thread:
        finish = sort_in_another_thread(lst)
        try:
            return op()
        finally:
            finish()
    got = []
    sort_calling(lst, lambda: got.append(op()))
    return got[0]


@pytest.mark.parametrize("thread", [False, True], ids=["from the sort's key", "beside another thread's sort"])
@pytest.mark.parametrize("op, answer", READ_EMPTY_DURING_SORT.values(), ids=READ_EMPTY_DURING_SORT.keys())
def test_a_read_of_a_list_a_sort_holds_reads_it_empty(op, answer, thread):
    root, lst = sorted_tree()
    out = read_while_sorted(lst, lambda: op(root, lst), thread)
    answer(out)
    assert tree_problems(out) == [] and tree_problems(root) == []
    assert [c["a"] for c in lst] == ([2, 1] if thread else [1, 2]) and lst._value_spec is not None


# What copies a bound list holding the held one: the element spec would
# refuse the member's empty copy (a min size), so the copy is unbound too.
HOLDER_COPIES = {
    "copy()": lambda outer: outer.copy(),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "pickle": pickled,
    "+": lambda outer: outer + [],
    "*": lambda outer: outer * 1,
}


@pytest.mark.parametrize("thread", [False, True], ids=["from the sort's key", "beside another thread's sort"])
@pytest.mark.parametrize("route", HOLDER_COPIES.values(), ids=HOLDER_COPIES.keys())
def test_a_copy_of_a_bound_list_holding_a_list_a_sort_holds_is_unbound(route, thread):
    spec = n.List(n.Dict([("a", n.Int())]), min_size=2)
    outer = HostList([HostList([HostDict(a=2), HostDict(a=1)]), 5], value_spec=n.List(n.Union([spec, n.Int()])))
    lst = raw(outer)[0]
    out = read_while_sorted(lst, lambda: route(outer), thread)
    assert raw(out)[1:] == [5] and out._value_spec is None and tree_problems(out) == []
    unbound_empty(raw(out)[0].sym_clone())
    assert raw(outer)[0] is lst and lst.sym_parent is outer and outer._value_spec is not None


@pytest.mark.parametrize("thread", [False, True], ids=["from the sort's key", "beside another thread's sort"])
def test_a_wrap_node_of_a_plain_list_a_sort_holds_is_empty(thread):
    plain = [{"a": 2}, {"a": 1}]
    out = read_while_sorted(plain, lambda: probe.wrap_node_hook(HostList, plain, None, False, P("w")), thread)
    assert type(out) is HostList and raw(out) == [] and out.sym_path == P("w")


# (the operation, what the tree is once the sort ended)
SETTLED_AFTER_SORT = {
    "seal": (lambda root, lst: lst.sym_seal(), lambda root, lst: assert_in_place(root, lst, sealed=True)),
    "seal, then unseal": (lambda root, lst: (lst.sym_seal(), lst.sym_seal(False)), assert_in_place),
    "sym_setpath": (
        lambda root, lst: lst.sym_setpath(P("z")),
        lambda root, lst: lst.sym_path == P("z") and [c.sym_path for c in lst] == [P("z[0]"), P("z[1]")]
        or pytest.fail("paths"),
    ),
    # the walk left to the sort re-paths under the list's own path as it is then
    "children paths": (
        lambda root, lst: lst._update_children_paths(None, P("z")),
        lambda root, lst: [c.sym_path for c in lst] == [P("x[0]"), P("x[1]")] or pytest.fail("paths"),
    ),
    "displaced by a scalar": (lambda root, lst: root.__setitem__("x", 0), lambda root, lst: assert_left(root, lst, 0)),
    "displaced by a node": (
        lambda root, lst: root.__setitem__("x", HostDict(b=1)),
        lambda root, lst: assert_left(root, lst, {"b": 1}),
    ),
    "deleted": (lambda root, lst: root.__delitem__("x"), lambda root, lst: assert_left(root, lst, None)),
    "the holder constructed again": (
        lambda root, lst: root.__init__({"x": 0}),
        lambda root, lst: assert_left(root, lst, 0),
    ),
    "the holder re-pathed": (
        lambda root, lst: root.sym_setpath(P("q")),
        lambda root, lst: lst.sym_path == P("q.x") and [c.sym_path for c in lst] == [P("q.x[0]"), P("q.x[1]")]
        or pytest.fail("paths"),
    ),
    "the holder sealed": (
        lambda root, lst: root.sym_seal(),
        lambda root, lst: root._sealed and assert_in_place(root, lst, sealed=True) is None or pytest.fail("seal"),
    ),
}


@pytest.mark.parametrize("op, settled", SETTLED_AFTER_SORT.values(), ids=SETTLED_AFTER_SORT.keys())
def test_a_seal_or_re_path_its_sort_key_holds_reaches_the_children_when_it_ends(op, settled):
    root, lst = sorted_tree()
    sort_calling(lst, lambda: op(root, lst))
    settled(root, lst)


def test_a_value_a_refused_store_took_back_while_a_sort_held_the_list_is_judged_when_it_ends():
    """The value adopted for a store refused while a sort held the list (it
    reads empty) leaves only if the list does not hold it once the sort ends."""
    finish = []

    class Pushy(HostDict):
        def sym_setparent(self, parent):
            super().sym_setparent(parent)
            if parent is lst and not finish:
                list.append(parent, self)  # held, then sorted in another thread
                finish.append(sort_in_another_thread(parent))

    lst = HostList([HostDict(k=0)])
    v = Pushy(a=1)
    try:
        with pytest.raises(ValueError, match=SORTED):
            lst.append(v)
    finally:
        finish[0]()
    assert [x for x in list.__iter__(lst) if x is v] == [v] and v.sym_parent is lst


def race_a_sort(make, op, check, runs=40):
    """`runs` times on a fresh `(root, list)` from `make()`: `op(root, list)`
    in one thread once another thread's sort called its constant key (the
    order stays), which then spins a little longer each run, until `op` ends
    at most, so the sort ends before, during or after `op`; then
    `check(root, list, outcome)`, the outcome being what `op` returned or the
    error it raised."""
    with switching_often():
        for run in range(runs):
            fresh = make()
            started = threading.Event()
            outcome = []

            def key(c, spins=run * 300):
                if not started.is_set():
                    started.set()
                    for _ in range(spins):
                        if outcome:
                            break
                return 0

            def worker():
                started.wait(5)
                try:
                    outcome.append(op(*fresh))
                except ValueError as e:
                    outcome.append(e)

            run_together(lambda: fresh[1].sort(key=key), worker)
            check(*fresh, outcome[0])


def refused(outcome):
    if isinstance(outcome, ValueError):
        assert str(outcome) == "list modified during sort"
        return True
    return False


def many_tree():
    root = HostDict(x=HostList([HostDict(a=i) for i in range(8)]))
    return root, root["x"]


def test_a_clone_against_a_sort_in_another_thread_is_whole_or_empty():
    def check(root, lst, clone):
        assert [c["a"] for c in clone] in (list(range(8)), []) and tree_problems(clone) == []

    race_a_sort(many_tree, lambda root, lst: lst.sym_clone(), check)


def test_a_seal_against_a_sort_in_another_thread_reaches_every_child():
    def check(root, lst, outcome):
        assert outcome is lst and lst._sealed and all(c._sealed for c in lst)

    race_a_sort(many_tree, lambda root, lst: lst.sym_seal(), check)


def test_a_displacement_against_a_sort_in_another_thread_repaths_every_child():
    def check(root, lst, outcome):
        assert outcome is None and root["x"] == 0 and lst.sym_parent is None and lst.sym_path == KeyPath()
        assert [c.sym_path for c in lst] == [P(f"[{i}]") for i in range(8)]

    race_a_sort(many_tree, lambda root, lst: root.__setitem__("x", 0), check)


class SortsMidway(HostDict):
    """Its `sym_setpath` and `sym_seal` start a sort of `lst` in another
    thread and return once that sort holds the list; `finish()` lets it end."""

    lst = None
    finish = None

    def _start(self):
        lst, SortsMidway.lst = SortsMidway.lst, None
        if lst is not None:
            SortsMidway.finish = staticmethod(sort_in_another_thread(lst))

    def sym_setpath(self, path):
        super().sym_setpath(path)
        self._start()

    def sym_seal(self, is_seal=True):
        super().sym_seal(is_seal)
        self._start()


# A sort another thread starts while the walk runs is left the rest of it:
# the children took the list's seal or paths once it ended.
@pytest.mark.parametrize("op", ["sym_seal", "sym_setpath"])
def test_a_sort_started_during_the_walk_is_left_the_rest_of_it(op):
    root = HostDict(x=HostList([SortsMidway(a=1), HostDict(a=2)]))
    lst = root["x"]
    SortsMidway.lst = lst
    try:
        lst.sym_seal() if op == "sym_seal" else lst.sym_setpath(P("z"))
    finally:
        SortsMidway.finish()
    if op == "sym_seal":
        assert lst._sealed and all(c._sealed for c in lst)
    else:
        assert lst.sym_path == P("z") and [c.sym_path for c in lst] == [P("z[0]"), P("z[1]")]


# Elements moved while the walk ran (a child's own call reversed the list)
# are each walked once, at the index the list held them at when reached: none
# keeps a stale seal or a stale prefix (a reorder itself re-paths nothing).
@pytest.mark.parametrize("op", ["sym_seal", "sym_setpath"])
def test_elements_moved_during_the_walk_are_each_walked_once(op):
    class Reverses(Traced):
        armed = True

        def sym_setpath(self, path):
            super().sym_setpath(path)
            self._reverse()

        def sym_seal(self, is_seal=True):
            super().sym_seal(is_seal)
            self._reverse()

        def _reverse(self):
            if Reverses.armed and self.sym_parent is not None:
                Reverses.armed = False
                self.sym_parent.reverse()

    first, b, c = Reverses(a=0), Traced(a=1), Traced(a=2)
    lst = HostList([first, b, c])
    hs.clear()
    Reverses.armed = True
    lst.sym_seal() if op == "sym_seal" else lst.sym_setpath(P("z"))
    assert [x[0] for x in calls(op)] == [first, b, c]
    assert tree_problems(lst) == []
    if op == "sym_seal":
        assert lst._sealed and all(x._sealed for x in lst)
    else:
        # each at the index the list held it at when the walk reached it
        assert [x.sym_path for x in (first, b, c)] == [P("z[0]"), P("z[1]"), P("z[0]")]


class RefusesSeal(HostDict):
    def sym_seal(self, is_seal=True):
        raise RuntimeError("no seal")


def test_a_sort_whose_owed_seal_fails_leaves_the_list_unsealed_and_pays_its_other_debts():
    root = HostDict(x=HostList([HostDict(a=2), RefusesSeal(a=1)]))
    lst = root["x"]
    seen = []

    def key(c):
        if not seen:
            seen.append(lst.sym_seal())
            root.sym_setpath(P("q"))
        return c["a"]

    with pytest.raises(RuntimeError, match="^no seal$"):
        lst.sort(key=key)
    assert seen == [lst] and not lst._sealed
    assert lst.sym_path == P("q.x") and [c.sym_path for c in lst] == [P("q.x[0]"), P("q.x[1]")]


def test_a_walk_gives_the_path_the_list_took_while_it_ran():
    class Moves(HostDict):
        armed = True

        def sym_setpath(self, path):
            super().sym_setpath(path)
            if Moves.armed and path == P("q.x[0]"):
                Moves.armed = False
                root.sym_setpath(P("r"))

    root = HostDict(x=HostList([Moves(a=0), HostDict(a=1), HostDict(a=2)]))
    lst = root["x"]
    root.sym_setpath(P("q"))
    assert lst.sym_path == P("r.x") and [c.sym_path for c in lst] == [P(f"r.x[{i}]") for i in range(3)]


def test_a_seal_walk_reaches_an_element_appended_while_it_ran():
    class Appends(HostDict):
        def sym_seal(self, is_seal=True):
            if is_seal and not late:
                late.append(HostDict(a=9))
                lst.append(late[0])
            return super().sym_seal(is_seal)

    late = []
    lst = HostList([Appends(a=0), HostDict(a=1)])
    lst.sym_seal()
    assert lst._sealed and list.__len__(lst) == 3 and all(c._sealed for c in lst)


# ---------------------------------------------------------------- another thread reorders the list

# A seal or a re-path never gives up for another thread's reorder: it covers
# every element the list holds when it ends (each under the list's path, the
# index maybe stale, as after any reorder), and a sort that owed the walk
# raises only what `list.sort` raises. (A sort's owed seal meets no reorder:
# the list is sealed by then.)


class SlowPath(ho.HostObject):
    """An element whose path hook and seal do slow, pure work."""

    a: int = 0

    def on_sym_path_change(self, old_path, new_path):
        sum(range(20000))

    def sym_seal(self, is_seal=True):
        sum(range(20000))
        return super().sym_seal(is_seal)


def reversing(lst, op, runs=4):
    """`op()` `runs` times while another thread reverses `lst` every 2 ms."""
    with switching_often():
        for _ in range(runs):
            done = threading.Event()

            def reverse():
                while not done.is_set():
                    try:
                        lst.reverse()
                    except (ValueError, hs.WritePermissionError):  # a sort holds it, or it is sealed
                        pass
                    time.sleep(0.002)

            def main():
                try:
                    op()
                finally:
                    done.set()

            run_together(main, reverse)


def slow_list():
    return HostList([SlowPath(a=i) for i in range(10)])


def sort_owing(lst, owed):
    """Sorts `lst` by `a`, its key running `owed()` once, while the sort holds it."""
    seen = []

    def key(c):
        if not seen:
            seen.append(owed())
        return c.a

    lst.sort(key=key)


def repath_rows():
    lst = slow_list()
    root = HostDict(x=lst)
    paths = iter(f"top{i}" for i in range(100))
    return [root], lst, lambda: root.sym_setpath(P(next(paths)))


def seal_rows():
    lst = slow_list()
    root = HostDict(x=lst)
    return [root], lst, lambda: (root.sym_seal(), root.sym_seal(False), root.sym_seal())


def assign_rows():
    lst, cfgs = slow_list(), []

    def assign():
        if cfgs:
            del cfgs[-1]["items"]
        cfgs.append(HostDict())
        cfgs[-1]["items"] = lst

    return cfgs, lst, assign


def sort_repath_rows():
    lst = slow_list()
    root = HostDict(x=lst)
    paths = iter(f"top{i}" for i in range(100))
    return [root], lst, lambda: sort_owing(lst, lambda: root.sym_setpath(P(next(paths))))


REORDERED_WALKS = {
    "re-path": repath_rows,
    "seal": seal_rows,
    "assigned into a dict": assign_rows,
    "a sort's owed re-path": sort_repath_rows,
}


@pytest.mark.parametrize("make", REORDERED_WALKS.values(), ids=REORDERED_WALKS.keys())
def test_a_walk_against_another_threads_reorder_covers_every_element(make):
    roots, lst, op = make()
    reversing(lst, op)
    assert tree_problems(*roots) == [] and sorted(c.a for c in lst) == list(range(10))
    if make is assign_rows:
        assert lst.sym_parent is roots[-1] and lst.sym_path == P("items")
        assert all(c.sym_path.parent == P("items") for c in lst)
