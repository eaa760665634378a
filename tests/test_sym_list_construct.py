"""SymList construction: `__init__` and its arguments, the schemaless,
pass-through and schemaful plans (the fused typed route first), the spec
binding and the permission flags that end it, and the wrap-node hook that
builds symbolic containers for the schema drivers."""

import gc
import re
import threading
import weakref

import numpy as np

import pytest

import norv_core
import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import records as hr
from norv_host import symbolic as hs

from host_calls import BLANK_LIST_NODE as BLANK_NODE
from host_calls import calls, fresh_host, leak_round, node_state  # noqa: F401 (a fixture)
from leakcheck import block_growth, swallow
from list_calls import run_together, switching_often
from traced import Traced, TracedList
from traced import held_elsewhere_refusing_clones as held_elsewhere

norv_host.install()
probe = n._testing
HostList, HostDict, KeyPath = hs.HostList, hs.HostDict, n.KeyPath
P = KeyPath.parse
MISSING = hs.MISSING_VALUE

pytestmark = pytest.mark.usefixtures("fresh_host")


class Spy(HostList):
    """Records the engine's calls of `custom_apply` before answering them."""

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        hs.calls.append(("custom_apply", self, path, value_spec, allow_partial))
        return super().custom_apply(path, value_spec, allow_partial, child_transform)


class Unwanted:
    """Falsy, and never to be iterated."""

    def __bool__(self):
        return False

    def __iter__(self):
        raise AssertionError("a false source is not iterated")


# ---------------------------------------------------------------- arguments


def test_empty_construction():
    lst = HostList()
    assert lst == [] and node_state(lst) == BLANK_NODE
    assert lst.sym_path is hs.EMPTY_KEY_PATH  # the shared path itself


@pytest.mark.parametrize(
    "items, expected",
    [
        (None, []),
        (0, []),
        ("", []),
        ((), []),
        (Unwanted(), []),
        ("ab", ["a", "b"]),
        ((1, 2.5, None), [1, 2.5, None]),
        (range(3), [0, 1, 2]),
        (iter([b"x", True]), [b"x", True]),
        ({"k": 1}, ["k"]),
        ([1, MISSING, 2], [1, 2]),
        ([MISSING], []),
    ],
)
def test_items(items, expected):
    lst = HostList(items)
    assert lst == expected and type(lst) is HostList
    assert calls("_notify_field_updates") == []  # construction notifies nothing


def test_items_by_keyword_and_argument_errors_are_pythons():
    assert HostList(items=[1]) == [1]
    with pytest.raises(TypeError, match=r"^SymList.__init__\(\) takes from 1 to 2 positional arguments but 3 were"):
        HostList([1], n.List(n.Int()))
    with pytest.raises(TypeError, match="unexpected keyword argument 'spec'"):
        HostList([1], spec=n.List(n.Int()))
    with pytest.raises(TypeError, match="multiple values for argument 'items'"):
        HostList([1], items=[2])


@pytest.mark.parametrize(
    "items, exc",
    [(5, "not iterable"), (np.array([1, 2]), "ambiguous")],
)
def test_truth_and_iteration_errors_propagate(items, exc):
    with pytest.raises((TypeError, ValueError), match=exc):
        HostList(items)


@pytest.mark.parametrize("name", ["wrap", "allow_partial", "accessor_writable", "sealed", "pass_through"])
def test_flags_take_only_bools(name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': 'int' object is not an instance of 'bool'$"):
        HostList(**{name: 1})
    assert HostList([1], **{name: np.False_}) == [1]  # NumPy's boolean scalar converts


def test_flags_are_converted_in_order():
    with pytest.raises(TypeError, match="^argument 'wrap'"):
        HostList(pass_through=1, sealed=1, accessor_writable=1, allow_partial=1, wrap=1)
    with pytest.raises(TypeError, match="^argument 'accessor_writable'"):
        HostList(pass_through=1, sealed=1, accessor_writable=1)


@pytest.mark.parametrize("spec", [1, n.Dict(), n.Int(), n.Tuple(n.Int())])
def test_value_spec_must_be_a_list_spec(spec):
    lst = HostList([1], root_path=P("r"))
    with pytest.raises(TypeError) as e:
        lst.__init__([2], value_spec=spec, sealed=True)
    assert str(e.value) == f"Argument 'value_spec' must be a `nv.typing.List` object. Encountered {spec}."
    assert lst == [1] and node_state(lst) == dict(BLANK_NODE, path=P("r"))  # refused before any change
    assert calls("message_on_path") == []


def test_options_are_stored():
    callback, path = object(), "any object"
    lst = HostList([1], allow_partial=True, wrap=False, onchange_callback=callback, root_path=path)
    assert node_state(lst) == dict(BLANK_NODE, allow_partial=True, wrap=False, callback=callback, path=path)


def test_none_means_left_out():
    assert node_state(HostList(None, value_spec=None, onchange_callback=None, root_path=None)) == BLANK_NODE


@pytest.mark.parametrize("scope, tracked", [(None, False), (False, False), (True, True)])
def test_origin_under_origin_tracking(scope, tracked):
    n._flag_scope_set(n._FLAG_ORIGIN_TRACKING, scope)
    assert HostList()._sym_origin == (hs.Origin(None, "__init__") if tracked else None)


@pytest.mark.parametrize("named", [True, False], ids=["a parent", "no parent"])
def test_a_second_init_appends_and_resets_the_node(named):
    lst = HostList([1, 2], root_path=P("x"), sealed=True, accessor_writable=False, onchange_callback=print)
    parent = HostDict()
    lst._sym_parent, lst._sym_origin, lst._value_spec = parent if named else None, "kept", n.List(n.Int())
    child = HostDict()
    lst.__init__([child])  # a way around the seal, as construction checks no permission
    # A list that names a parent keeps it and its path; any other takes the root path.
    place = dict(parent=parent, path=P("x")) if named else {}
    assert lst == [1, 2, child] and child.sym_path == P(f"{'x' if named else ''}[2]")  # indexes go on
    assert node_state(lst) == dict(BLANK_NODE, origin="kept", **place)


def test_sealed_and_not_writable_take_effect_after_the_elements():
    child, inner = HostDict(), HostList([1])
    lst = HostList([child, inner], sealed=True, accessor_writable=False)
    assert lst == [child, inner] and lst._sealed and not lst._accessor_writable
    assert child._sealed and inner._sealed  # the seal reaches the symbolic elements
    assert child._accessor_writable and inner._accessor_writable  # writability does not


# ---------------------------------------------------------------- the schemaless plan


def test_schemaless_elements():
    plain, child = [1], HostDict()
    lst = HostList([7, plain, MISSING, child, "s"], root_path=P("r"))
    assert lst == [7, plain, child, "s"]
    # scalars skip the host's wrapping; the missing value is dropped before it
    assert [c[0] for c in calls("wrap_value")] == [plain, child]
    assert calls("wrap_value")[0][1:] == (True, False, P("r[1]"))
    # the missing value closed up: the child takes index 2
    assert child.sym_parent is lst and child.sym_path == P("r[2]")


def test_an_insertion_stores_its_value_at_the_end():
    child = HostDict()
    lst = HostList([1, hs.Insertion(child), hs.Insertion(MISSING), 2], root_path=P("r"))
    assert lst == [1, child, MISSING, 2]
    assert child.sym_parent is lst and child.sym_path == P("r[1]")


def test_a_symbolic_source_is_read_raw_and_its_children_are_cloned():
    inferred, child = hs.Inferred(5), HostDict(a=1)

    class Source(HostList):
        def __iter__(self):
            raise AssertionError("a symbolic source is read from its storage")

    source = Source([1, inferred, child])
    lst = HostList(source)
    assert list.__getitem__(lst, slice(2)) == [1, inferred] and calls("infer") == []
    assert lst[2] == child and lst[2] is not child and lst[2].sym_parent is lst
    assert child.sym_parent is source


def test_a_value_met_twice_is_cloned_the_second_time():
    child = HostDict()
    lst = HostList([child, child])
    assert lst[0] is child and lst[1] is not child and lst[1].sym_parent is lst


def test_a_failed_construction_keeps_the_elements_stored_and_skips_the_tail():
    # A first construction of a list that names no parent has no ancestor to
    # screen for: adoption refuses the list itself as it comes.
    lst = HostList.__new__(HostList)
    lst._sealed = True
    with pytest.raises(ValueError, match="would create a cycle"):
        lst.__init__(iter([1, lst, 2]), sealed=True, onchange_callback=print, accessor_writable=False)
    assert lst == [1] and node_state(lst) == BLANK_NODE
    # The members stored before a later refusal stay, and the tail is skipped.
    with pytest.raises(TypeError):
        lst.__init__([1, "x"], value_spec=n.List(n.Int()), sealed=True)
    assert lst == [1, 1, "x"] and not lst._sealed


# ---------------------------------------------------------------- the pass-through plan


def test_pass_through_binds_without_applying_and_only_adopts():
    spec, child, plain = n.List(n.Int()), HostDict(), [1]
    lst = Spy([child, "not an int", plain], pass_through=True, value_spec=spec, root_path=P("r"))
    assert lst == [child, "not an int", plain] and lst[2] is plain and lst.value_spec is spec
    assert calls("custom_apply") == [] and calls("wrap_value") == []
    assert child.sym_parent is lst and child.sym_path == P("r[0]")


def test_pass_through_keeps_the_missing_value_and_binds_without_items():
    spec = n.List(n.Int())
    assert HostList([MISSING], pass_through=True, value_spec=spec) == [MISSING]
    assert HostList(pass_through=True, value_spec=spec).value_spec is spec


def test_pass_through_without_a_spec_is_schemaless():
    assert HostList([1, MISSING], pass_through=True) == [1]


# ---------------------------------------------------------------- the schemaful plan


@pytest.mark.parametrize(
    "spec, items",
    [
        (n.List(n.Int()), [1, 2, 3]),
        (n.List(n.Str(), min_size=2, max_size=2), ["a", "b"]),
        (n.List(n.Float()), [1.5]),
    ],
)
def test_the_fused_route_binds_without_the_engine(spec, items):
    lst = Spy(items, value_spec=spec)
    assert lst == items and all(a is b for a, b in zip(lst, items))
    assert lst.value_spec is spec and calls("custom_apply") == [] and calls("symbolic_transform_fn") == []


@pytest.mark.parametrize(
    "spec, items, expected",
    [
        (n.List(n.Int()), [True], [True]),  # a bool is not exactly an int
        (n.List(n.Float()), [1, 2.5], [1.0, 2.5]),
        (n.List(n.Any()), [[1], {"a": 1}], [[1], {"a": 1}]),
        (n.List(n.Int(min_value=0)), [1], [1]),  # no exact leaf type
        (n.List(n.Int()), [], []),  # no items: the spec is still applied
    ],
)
def test_otherwise_the_spec_is_applied_through_custom_apply(spec, items, expected):
    lst = Spy(items, value_spec=spec, root_path=P("r"))
    assert lst == expected and lst.value_spec is spec
    [(target, path, offered, allow_partial)] = calls("custom_apply")
    assert (target, path, offered, allow_partial) == (lst, P("r"), spec, False)


@pytest.mark.parametrize(
    "spec, items, exc, message",
    [
        (n.List(n.Int()), [1, 2.0], TypeError, "Expect <class 'int'> but encountered <class 'float'>: 2.0. (path=r[1])"),
        (n.List(n.Int(), min_size=2), [1], ValueError, "Length of list [1] is less than min size (2). (path=r)"),
        (n.List(n.Int(), max_size=1), [1, 2], ValueError, "Length of list [1, 2] is greater than max size (1). (path=r)"),
        # the schemaful plan keeps the missing value for the spec to refuse
        (n.List(n.Int()), [1, MISSING], ValueError, "Required value is not specified. (Path='r[1]', ValueSpec=Int())"),
    ],
)
def test_a_refusal_keeps_the_elements_and_skips_the_tail(spec, items, exc, message):
    lst = HostList.__new__(HostList)
    with pytest.raises(exc) as e:
        lst.__init__(items, value_spec=spec, root_path=P("r"), sealed=True, onchange_callback=print)
    assert str(e.value) == message
    assert lst == items and not lst._sealed and lst._onchange_callback is None
    # bound by the spec's apply before it refused, then taken back: the list
    # holds what the spec refuses
    assert lst._value_spec is None


def test_a_missing_value_stays_under_allow_partial():
    lst = HostList([1, MISSING], value_spec=n.List(n.Int()), allow_partial=True)
    assert lst == [1, MISSING] and lst._allow_partial


def test_schemaful_elements_are_formalised_without_a_field_first():
    child = HostDict()
    lst = HostList([child, hs.Insertion(2), 3], value_spec=n.List(n.Any()), root_path=P("r"))
    assert lst == [child, 2, 3] and child.sym_path == P("r[0]") and child.sym_parent is lst
    # formalised without a field first (wrapped at its index), then the spec's
    # apply ran with the symbolic child transform
    assert calls("wrap_value")[0] == (child, True, False, P("r[0]"))
    assert calls("symbolic_transform_fn") == [(False,)]


def test_the_fused_route_declines_on_a_list_already_holding_elements():
    lst = Spy(["old"])
    with pytest.raises(TypeError, match="Expect <class 'int'>"):
        lst.__init__([1], value_spec=n.List(n.Int(), max_size=1))
    assert lst == ["old", 1] and len(calls("custom_apply")) == 1


class Growing(HostDict):
    """Appends to `source` when it is adopted."""

    source = None

    def sym_setparent(self, parent):
        Growing.source.append("late")
        return super().sym_setparent(parent)


@pytest.mark.parametrize("spec, sees_late", [(None, True), (n.List(n.Any()), False)])
def test_the_schemaful_plan_collects_the_source_before_host_code_runs(spec, sees_late):
    # Without a spec the source is iterated live, as Python iterates a list;
    # with one it is collected first.
    source = [1, Growing()]
    Growing.source = source
    lst = HostList(source, value_spec=spec)
    assert len(lst) == (3 if sees_late else 2) and len(source) == 3


@pytest.mark.parametrize("items", [(1, "a", None, True, b"x", 2.5), [1, "a", None, True, b"x", 2.5]])
def test_scalars_are_stored_as_the_very_objects(items):
    lst = HostList(items)
    assert all(a is b for a, b in zip(lst, items)) and len(lst) == len(items)
    assert calls("wrap_value") == []


def test_the_binding_tail_follows_the_spec():
    spec = n.List(n.Int())
    lst = HostList([1, 2], value_spec=spec, sealed=True, accessor_writable=False, onchange_callback=print)
    assert (lst.value_spec, lst._sealed, lst._accessor_writable, lst._onchange_callback) == (spec, True, False, print)


# ---------------------------------------------------------------- what construction needs of the host


PRELUDE = """
import norv_core
from norv_core import _native as n
from norv_host import symbolic as hs, typing as ht
ht.install()

def attempt(make):
    try:
        return make()
    except norv_core.PanicException as e:
        return str(e)
"""


def test_the_bridges_are_read_only_when_a_step_needs_them(run_py):
    out = run_py(
        PRELUDE
        + """
p = n.KeyPath("r")
print(attempt(lambda: hs.HostList(root_path=p)))
print(attempt(lambda: hs.HostList([1], root_path=p)))
print(attempt(lambda: hs.HostList(0)))
n._install_container_bridge(**hs.HANDLES)
print(attempt(lambda: hs.HostList([1, 2.5])))
print(attempt(lambda: hs.HostList([1], value_spec=n.List(n.Int()))))
print(attempt(lambda: hs.HostList([[1]])))
print(attempt(lambda: hs.HostList([True], value_spec=n.List(n.Int()))))
"""
    )
    assert out.splitlines() == [
        "[]",
        "container bridge not installed",
        "container bridge not installed",
        "[1, 2.5]",
        "[1]",
        "list bridge not installed",
        "list bridge not installed",
    ]


# ---------------------------------------------------------------- the wrap-node hook


@pytest.mark.parametrize(
    "cls, value, kind",
    [
        (HostList, [1, 2], HostList),
        (HostList, type("Sub", (list,), {})([1]), HostList),
        (HostDict, {"a": 1}, HostDict),
        (HostDict, type("Sub", (dict,), {})(a=1), HostDict),
    ],
)
def test_the_hook_builds_by_the_value_kind(cls, value, kind):
    spec = n.List(n.Int()) if kind is HostList else n.Dict([("a", n.Int())])
    node = probe.wrap_node_hook(cls, value, spec, True, P("w"))
    assert type(node) is kind and node == value and node is not value
    assert (node.sym_path, node.sym_parent, node._value_spec, node._allow_partial) == (P("w"), None, spec, True)


@pytest.mark.parametrize("value, name", [((1,), "tuple"), ("ab", "str"), (None, "None")])
def test_the_hook_refuses_what_is_neither_dict_nor_list(value, name):
    expected = "'None' is not an instance of 'list'" if value is None else f"'{name}' object is not an instance of 'list'"
    with pytest.raises(TypeError) as e:
        probe.wrap_node_hook(HostList, value, None, False, P("w"))
    assert str(e.value) == expected


def test_a_wrapped_node_is_the_parent_of_its_own_members():
    inner, plain = HostDict(), {"a": [1]}
    node = probe.wrap_node_hook(HostList, [inner, 1], None, False, P("w"))
    assert inner.sym_parent is node and inner.sym_path == P("w[0]")
    node = probe.wrap_node_hook(HostDict, {"k": inner, "p": plain}, None, False, P("w"))
    assert node["k"] is not inner and node["k"].sym_parent is node  # owned by the list: cloned
    assert node["p"] is plain


# ---------------------------------------------------------------- collection and leaks


def test_list_and_dict_list_cycles_are_collected():
    inner = HostList([1])
    outer = HostList([inner])  # inner names outer as its parent
    d = HostDict(l=HostList([HostDict()]))
    alive = [weakref.ref(x) for x in (inner, outer, d, d["l"], d["l"][0])]
    assert inner.sym_parent is outer and d["l"].sym_parent is d
    del inner, outer, d
    hs.clear()  # the host's record holds what it wrapped
    gc.collect()
    assert all(r() is None for r in alive)


# Made once: the stand-in host's typing layer records the specs it converts.
INTS, ANYS = n.List(n.Int()), n.List(n.Any())


@pytest.mark.parametrize(
    "make",
    [
        lambda: HostList([1, "a", None]),
        lambda: HostList([1, HostDict(), [2], hs.Insertion(3), MISSING], root_path=KeyPath("r")),
        lambda: HostList([HostDict(), 1], pass_through=True, value_spec=ANYS),
        lambda: HostList([1, 2, 3], value_spec=INTS),
        lambda: HostList([True, 2], value_spec=INTS, sealed=True),
        swallow(lambda: HostList([1, "x"], value_spec=INTS)),
        lambda: probe.wrap_node_hook(HostList, [1, HostDict()], ANYS, False, KeyPath("w")),
    ],
    ids=["scalars", "schemaless", "pass-through", "fused", "engine", "refused", "hook"],
)
def test_no_growth_over_constructions(make):
    assert block_growth(leak_round(make), rounds=10_000) < 200


def test_traced_children_are_adopted_once():
    child, inner = Traced(), TracedList()
    lst = HostList([child, inner], root_path=P("r"))
    assert calls("sym_setpath") == [(child, P("r[0]")), (inner, P("r[1]"))]
    assert calls("sym_setparent") == [(child, lst), (inner, lst)]


def test_native_faults_surface_as_panics():
    lst = HostList.__new__(HostList)
    with pytest.raises(norv_core.PanicException, match="^Already"):
        probe.holding(lst, False, lambda: lst.__init__([1]))


# ---- a list constructed again while a parent holds it -----------------------------------------

CYCLE_AT = (
    "^Inserting '{}' at path '{}' would create a cycle: the target container belongs to the "
    "inserted value's own symbolic tree\\.$"
)

def raw_list(*elements):
    """A symbolic list that holds the elements without adopting them."""
    lst = HostList()
    list.extend(lst, elements)
    return lst


def reset_with_place(state, before):
    """What a refused construction leaves of a node's state: its reset, with
    the parent it names and that parent's path kept."""
    return (state["parent"], state["path"], state["allow_partial"], state["sealed"], state["spec"]) == (
        before["parent"], before["path"], False, False, None
    )


LIST_AGAIN_ROUTES = {
    "schemaless": lambda c, up: c.__init__([2, up]),
    "a tuple": lambda c, up: c.__init__((2, up)),
    "a symbolic list": lambda c, up: c.__init__(raw_list(2, up)),
    "typed": lambda c, up: c.__init__([2, up], value_spec=n.List(n.Any())),
    "pass-through": lambda c, up: c.__init__([2, up], value_spec=n.List(n.Any()), pass_through=True),
}


@pytest.mark.parametrize("route", LIST_AGAIN_ROUTES.values(), ids=LIST_AGAIN_ROUTES.keys())
@pytest.mark.parametrize("ancestor", ["list", "dict"])
def test_a_held_list_constructed_again_refuses_its_ancestor_with_its_parent_kept(route, ancestor):
    up = HostList([HostList([1])]) if ancestor == "list" else HostDict(k=HostList([1]))
    c = up[0] if ancestor == "list" else up["k"]
    c._allow_partial = True
    before = node_state(c)
    with pytest.raises(ValueError, match=CYCLE_AT.format(type(up).__name__, re.escape(f"{c.sym_path}[2]"))):
        route(c, up)
    # Screened before the first element is stored: the reset stays, the parent the list names is kept.
    assert list(c) == [1] and reset_with_place(node_state(c), before) and before["parent"] is up
    up.sym_seal()
    assert c._sealed


def test_a_held_list_constructed_again_keeps_its_place_so_a_later_write_sees_the_cycle():
    e = HostList([0, HostList([1])])
    lst = e[1]
    lst.__init__([HostDict()], root_path=P("elsewhere"))  # the place decides the path
    assert e[1] is lst and lst.sym_parent is e and lst.sym_path == P("[1]")
    assert lst == [1, {}] and lst[1].sym_path == P("[1][1]") and lst[1].sym_parent is lst
    with pytest.raises(ValueError, match=CYCLE_AT.format("HostList", "\\[1\\]\\[2\\]")):
        lst.append(e)
    e.sym_seal()


def test_a_held_list_element_with_a_stale_path_keeps_its_parent():
    e = HostList([HostList()])
    lst = e[0]
    e.insert(0, 5)  # lst now sits at [1]; its path still names [0]
    lst.__init__([1])
    assert lst.sym_parent is e and lst.sym_path == P("[0]")
    with pytest.raises(ValueError, match="would create a cycle"):
        lst.append(e)


@pytest.mark.parametrize("take_out", [lambda e: e.clear(), lambda e: e.pop(), lambda e: e.remove(e[0])])
def test_a_list_taken_out_of_a_list_refuses_itself_with_the_parent_it_names_kept(take_out):
    # It still names the list, which no longer holds it: the construction
    # would drop that parent and meet the list itself free.
    lst = HostList([1])
    e = HostList([lst])
    take_out(e)
    lst._allow_partial = True
    before = node_state(lst)
    with pytest.raises(ValueError, match=CYCLE_AT.format("HostList", re.escape("[0][1]"))):
        lst.__init__([lst])
    assert list(lst) == [1] and reset_with_place(node_state(lst), before) and lst.sym_parent is e


def test_a_root_list_constructed_again_with_itself_refuses_before_it_appends():
    lst = HostList([1])
    lst._allow_partial = True
    before = node_state(lst)
    with pytest.raises(ValueError, match=CYCLE_AT.format("HostList", re.escape("r[2]"))):
        lst.__init__([2, lst], root_path=P("r"))
    assert list(lst) == [1] and reset_with_place(node_state(lst), dict(before, path=P("r")))


# ---- the elements as given, read once and screened before the first is stored -------------------


def generated(*elements):
    yield from elements


# Sources read once that the screen reads as given.
ONCE = {
    "an iterator": lambda *e: iter(e),
    "a generator": lambda *e: generated(*e),
    "an insertion": lambda *e: [hs.Insertion(v) if not isinstance(v, int) else v for v in e],
}


@pytest.mark.parametrize("source", ONCE.values(), ids=ONCE.keys())
@pytest.mark.parametrize("given", ["itself", "a held ancestor"])
def test_a_list_constructed_again_screens_the_elements_of_any_source_before_the_first(source, given):
    up = HostDict(k=HostDict(j=HostList([1])))
    lst = up["k"]["j"]
    value = lst if given == "itself" else up["k"]
    with pytest.raises(ValueError, match=CYCLE_AT.format(type(value).__name__, re.escape("k.j[2]"))):
        lst.__init__(source(2, value))
    assert list(lst) == [1] and lst.sym_parent is up["k"] and up["k"].sym_parent is up


class Flipping(hs.Insertion):
    """An insertion whose value is a fresh dict when first read and the
    `later` value on every read after."""

    def __init__(self, first, later):
        self.first, self.later, self.reads = first, later, 0

    @property
    def value(self):
        self.reads += 1
        return self.first if self.reads == 1 else self.later


class Rebinding(HostDict):
    """A member that rebinds an insertion's value when adopted."""

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and getattr(self, "insertion", None) is not None:
            self.insertion.value, self.insertion = self.later, None


def flipping(first, later):
    return [Flipping(first, later)]


def rebound(first, later):
    hook = Rebinding(z=1)
    hook.insertion, hook.later = hs.Insertion(first), later
    return [hook, hook.insertion]


@pytest.mark.parametrize("spec", [None, n.List(n.Any())], ids=["schemaless", "typed"])
@pytest.mark.parametrize("source", [flipping, rebound], ids=["a value read twice differs", "host code rebinds it"])
def test_an_insertion_is_stored_with_the_value_the_screen_read(spec, source):
    up = HostDict(k=HostDict(j=HostList([1])))
    lst = up["k"]["j"]
    first = HostDict(v=1)
    lst.__init__(source(first, up["k"]), value_spec=spec)
    # The screened value is stored; the ancestor is neither stored nor copied with the list half-built in it.
    assert lst[-1] is first and first.sym_parent is lst
    assert all(not isinstance(e, HostDict) or "j" not in e for e in lst)
    assert up["k"]["j"] is lst and lst.sym_parent is up["k"]


class Popping(HostDict):
    """A member that pops the last element of its new parent list when adopted."""

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and getattr(self, "_pop", False):
            self._pop = False
            parent.pop(0)


def test_an_element_host_code_takes_out_during_a_construction_leaves_the_tree():
    m = HostDict(z=1)
    lst = HostList([m])
    hook = Popping(q=1)
    hook._pop = True
    lst.__init__([hook])
    assert list(lst) == [hook]
    assert m.sym_parent is None and m.sym_path == KeyPath()


def test_a_constructed_list_whose_path_was_set_to_none_is_no_blank_list():
    lst = HostList([1])
    with pytest.raises(Exception):
        lst.sym_setpath(None)  # stores None, then raises
    # A missing value appended to a constructed list is skipped (a blank one keeps it as a padded slot).
    lst.append(MISSING)
    assert list(lst) == [1]


# ---- a construction against a sort in another thread -------------------------------------------


class Pausing(HostDict):
    """Runs `pause()` when first adopted, if set."""

    pause = None

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and Pausing.pause is not None:
            Pausing.pause()


# `list.sort` empties the list until it puts back what it sorted, dropping
# whatever was stored meanwhile: a construction whose store finds the list
# sorted is refused there, the element adopted for it leaves again, and the
# detach step, which cannot tell what a sorted list holds, detaches nothing.
# The construction pauses in its first adoption until the sort started, a
# little longer each run, and the sort's key until the construction ended.
def test_a_construction_against_a_sort_in_another_thread_keeps_no_element_it_does_not_hold():
    with switching_often():
        for run in range(40):
            old = [HostDict(k=0), HostDict(k=1)]
            lst = HostList(old)
            items = [Pausing(i=0), 5, HostDict(i=1), hs.Insertion(HostDict(i=2)), {"i": 3}, 6]
            constructing, sorting = threading.Event(), threading.Event()
            outcome, sort_errors = [], []

            def pause(spins=run * 300):
                Pausing.pause = None
                constructing.set()
                for _ in range(spins):
                    if sorting.is_set():
                        break

            def key(c, spins=run * 300):
                if not sorting.is_set():
                    sorting.set()
                    for _ in range(spins):
                        if outcome:
                            break
                return 0

            def construct():
                try:
                    lst.__init__(items)
                    outcome.append(None)
                except ValueError as e:
                    outcome.append(e)

            def sort():
                constructing.wait(5)
                try:
                    lst.sort(key=key)
                except ValueError as e:
                    sort_errors.append(e)

            Pausing.pause = pause
            run_together(construct, sort)
            Pausing.pause = None
            held = list(list.__iter__(lst))
            # Whatever names the list, it holds; what it held it still holds.
            for node in old + [items[0], items[2], items[3].value]:
                assert node.sym_parent is not lst or any(node is h for h in held)
            assert all(any(node is h for h in held) and node.sym_parent is lst for node in old)
            assert all(h.sym_parent is lst for h in held if isinstance(h, HostDict))
            # Nothing was stored into the sort's storage, and a construction the sort did not meet is whole.
            assert sort_errors == []
            if outcome[0] is not None:
                assert str(outcome[0]) == "list modified during sort"
            else:
                assert len(held) == 2 + 6 and held[2] is items[0] and held[3] == 5


class Swapping(hs.Insertion):
    """An insertion whose value, read by the screen, puts `later` into the given list at `at`."""

    def __init__(self, source, at, later):
        self.source, self.at, self.later = source, at, later

    @property
    def value(self):
        self.source[self.at] = self.later
        return 7


class SwappingOnAdoption(HostDict):
    """A member that puts `later` into the given list at `at` when adopted."""

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and getattr(self, "source", None) is not None:
            self.source[self.at], self.source = self.later, None


def swapped_by_the_screen(ancestor):
    source = []
    source[:] = [HostDict(a=1), Swapping(source, 0, ancestor)]
    return source


def swapped_by_an_adoption(ancestor):
    source = []
    first = SwappingOnAdoption(a=1)
    first.source, first.at, first.later = source, 1, ancestor
    source[:] = [first, HostDict(b=2)]
    return source


# A plain list given is screened and stored as one read: host code that the
# screen or a store runs changes the caller's list, not what is stored.
@pytest.mark.parametrize("spec", [None, n.List(n.Any())], ids=["schemaless", "typed"])
@pytest.mark.parametrize("source", [swapped_by_the_screen, swapped_by_an_adoption], ids=["screen", "adoption"])
def test_a_plain_list_given_is_stored_as_the_screen_read_it(spec, source):
    up = HostDict(k=HostDict(j=HostList([1])))
    lst = up["k"]["j"]
    given = source(up["k"])
    first, second = given
    lst.__init__(given, value_spec=spec)
    stored = list(lst)
    assert stored[:2] == [1, first] and stored[1] is first
    assert stored[2] == 7 if isinstance(second, hs.Insertion) else stored[2] is second
    assert up["k"]["j"] is lst and lst.sym_parent is up["k"] and up["k"].sym_parent is up


# ---- a refused construction lets go of the free values it adopted ------------------------------

ROW = n.Dict([("a", n.Int())])


REFUSING_LIST_ROUTES = {
    "typed": (TypeError, lambda live: HostList([live, "bad"], value_spec=n.List(ROW))),
    "typed, blank": (
        TypeError,
        lambda live: HostList.__new__(HostList).__init__([live, "bad"], value_spec=n.List(ROW)),
    ),
    "typed, an insertion": (TypeError, lambda live: HostList([hs.Insertion(live), "bad"], value_spec=n.List(ROW))),
    "typed, a generator": (TypeError, lambda live: HostList((v for v in [live, "bad"]), value_spec=n.List(ROW))),
    "schemaless, a later element refused": (LookupError, lambda live: HostList([live, held_elsewhere()])),
    "pass-through, a later element refused": (
        LookupError,
        lambda live: HostList([live, held_elsewhere()], value_spec=n.List(n.Any()), pass_through=True),
    ),
}


@pytest.mark.parametrize("route", list(REFUSING_LIST_ROUTES))
def test_a_refused_construction_lets_go_of_a_free_value_it_adopted(route):
    exc, construct = REFUSING_LIST_ROUTES[route]
    live = HostDict(a=1, root_path=P("r.s"))  # free, at a place of its own
    with pytest.raises(exc):
        construct(live)
    assert live.sym_parent is None and live.sym_path == P("r.s")
    h = HostDict()
    h["x"] = live  # taken as it is, not cloned as a node held elsewhere
    assert h["x"] is live and live.sym_parent is h and live.sym_path == P("x")


class Leaf(ho.HostObject):
    v: int = 0


FREE_VALUES = {
    "object": lambda: Leaf(root_path=P("r.s")),
    # Topology-aware only: never cloned, its parent read in place.
    "record": lambda: hr.record_class("Rec", {"v": int})(v=1, root_path=P("r.s")),
    "driver record": lambda: hr.record_class("Rec", {"v": int}, native=False)(v=1, root_path=P("r.s")),
}


@pytest.mark.parametrize("kind", list(FREE_VALUES))
def test_a_refused_construction_lets_go_of_any_free_node_it_adopted(kind):
    live = FREE_VALUES[kind]()
    with pytest.raises(LookupError):
        HostList([live, held_elsewhere()])
    assert live.sym_parent is None and live.sym_path == P("r.s")
    h = HostDict()
    h["x"] = live
    assert h["x"] is live and live.sym_parent is h


@pytest.mark.parametrize("typed", [True, False], ids=["typed", "schemaless"])
def test_a_refused_second_construction_lets_go_of_what_it_adopted_and_keeps_its_members(typed):
    kept = HostDict(a=0)
    lst = HostList([kept])
    live = HostDict(a=1)
    elsewhere = HostDict(k=HostDict(a=5))  # held there: the construction stores a clone of it
    with pytest.raises(TypeError if typed else LookupError):
        if typed:
            lst.__init__([live, elsewhere["k"], "bad"], value_spec=n.List(ROW))
        else:
            lst.__init__([live, elsewhere["k"], held_elsewhere()])
    # The member it held stays, and what it stored but the value it took
    # free, which it does not keep: what followed that value moves up a slot.
    assert lst[0] is kept and kept.sym_parent is lst and kept.sym_path == P("[0]")
    assert list(lst) == ([kept, {"a": 5}, "bad"] if typed else [kept, {"a": 5}])
    clone = lst[1]
    assert clone is not elsewhere["k"] and clone.sym_parent is lst and clone.sym_path == P("[1]")
    assert live.sym_parent is None and live.sym_path == P("")
    h = HostDict()
    h["x"] = live
    assert h["x"] is live


class SealRefused(HostDict):
    def sym_seal(self, is_seal=True):
        raise ValueError("cannot seal")


# Refused at the seal, once the binding is made: what the refusal takes out
# leaves the container holding what the spec refuses, so it keeps no binding.
@pytest.mark.parametrize("kind", ["list", "dict"])
def test_a_second_construction_refused_at_its_seal_keeps_no_binding(kind):
    if kind == "list":
        node, spec = HostList([]), n.List(ROW, min_size=2)
        given = [HostDict(a=1), SealRefused(a=2)]
    else:
        node, spec = HostDict(), n.Dict([("p", ROW), ("q", ROW)])
        given = {"p": HostDict(a=1), "q": SealRefused(a=2)}
    with pytest.raises(ValueError, match="cannot seal"):
        node.__init__(given, value_spec=spec, sealed=True)
    assert len(node) == 0 and node._value_spec is None
    members = given if kind == "list" else list(given.values())
    assert all(m.sym_parent is None for m in members)


def test_a_refused_construction_leaves_a_value_that_python_code_moved_meanwhile():
    other = HostDict()
    live = HostDict(a=1)

    def move(v):
        live.sym_setparent(other)  # the value names another parent before the refusal
        return v

    with pytest.raises(TypeError):
        HostList([live, "bad"], value_spec=n.List(n.Dict([("a", n.Int().set_transform(move))])))
    assert live.sym_parent is other
