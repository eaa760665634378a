"""Record construction: the native record `tp_init` and the host's Python
driver (both through `_slot_record_construct`), the keywords they take, the
construct core's classification, screening, validation and missing check,
the shared tail, and the native record attribute read."""

import copy
import gc
import pickle
import re
import typing
import weakref

import pytest

import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import records as hr
from norv_host import symbolic as hs

from host_calls import WITHOUT_OBJECT_BRIDGE, clean_records, leak_round, recorded  # noqa: F401  (fixture)
from leakcheck import block_growth, swallow
from list_calls import Stepped, midway, run_together, switching_often
from refused_writes import REFUSED, check_refused_write
from traced import ANCESTOR_INSIDE, HeldElsewhere
from tree_checks import tree_problems

norv_host.install()
KeyPath = n.KeyPath
P = KeyPath.parse

pytestmark = pytest.mark.usefixtures("clean_records")

EXPLICIT = (
    "{}: `slots=True` does not yet support `explicit_init` (a cooperative `super().__init__()` co-base "
    "under multiple inheritance)."
)


def post_init_recorder(self):
    ho.calls.append(("on_sym_post_init", self, n._slot_node_get(self, 2)))


def seal_recorder(self, is_seal=True):
    ho.calls.append(("sym_seal", self, is_seal))
    n._topo_seal(self, is_seal)
    return self


def classes(native):
    R = hr.record_class("R", {"x": int, "child": (dict, {}), "y": (str, "s")}, native=native)
    Plain = hr.record_class("Plain", {"a": int, "b": (int, 0)}, native=native)
    Hooked = hr.record_class(
        "Hooked",
        {"x": (int, 0), "items": (list, [])},
        non_symbolic={"cache": [0]},
        native=native,
        namespace={"on_sym_post_init": post_init_recorder, "sym_seal": seal_recorder},
    )
    return R, Plain, Hooked


NATIVE = classes(True)
DRIVER = classes(False)
BOTH = pytest.mark.parametrize("kind", [NATIVE, DRIVER], ids=["native", "driver"])


@BOTH
def test_a_free_child_is_written_and_adopted(kind):
    R = kind[0]
    d = hs.HostDict(a=1)
    r = R(x=1, child=d)
    assert n._slot_record_inline_fields(r, ["x", "child", "y"]) == {"x": 1, "child": d, "y": "s"}
    assert r.child is d and d.sym_parent is r and d.sym_path == P("child")
    assert n._slot_node_get(r, 1) is hs.EMPTY_KEY_PATH
    assert [n._slot_node_get(r, role) for role in (0, 2, 3, 4, 5, 6, 7)] == [None, False, False, True, None, None, None]
    assert recorded("symbolic_transform_fn") == [(False,)]


@BOTH
def test_a_root_path_roots_the_record_and_its_children(kind):
    R = kind[0]
    r = R(x=1, child=hs.HostDict(a=1), root_path=P("top"))
    assert n._slot_node_get(r, 1) == P("top") and r.child.sym_path == P("top.child")
    assert r.child.sym_parent is r


@BOTH
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, TypeError, "R.__init__() missing 1 required argument: 'x'."),
        ({"x": "a"}, TypeError, "Expect <class 'int'> but encountered <class 'str'>: a. (path=x)"),
        # the value given is reported before the field missing beside it
        ({"y": 1}, TypeError, "Expect <class 'str'> but encountered <class 'int'>: 1. (path=y)"),
        ({"x": 1, "z": 2}, TypeError, "R.__init__() got unexpected keyword argument: 'z'"),
        ({"x": 1, "z": 2, "w": 3}, TypeError, "R.__init__() got unexpected keyword arguments: 'z', 'w'"),
    ],
)
def test_construction_errors(kind, kwargs, error, message):
    with pytest.raises(error) as info:
        kind[0](**kwargs)
    assert str(info.value) == message
    assert recorded("prepare_construct_error") == []  # records raise their errors as they are


class Key(str):
    """A keyword or field name whose lookups run code."""

    def __hash__(self):
        ho.calls.append(("key hash", str(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


@BOTH
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({Key("y"): "s"}, "R.__init__() missing 1 required argument: 'x'."),
        ({"y": "s", "child": {}}, "R.__init__() missing 1 required argument: 'x'."),
        ({Key("x"): 1, "y": "s"}, None),
        ({"x": 1}, None),
    ],
)
def test_the_missing_check_sees_what_validation_saw(kind, kwargs, message):
    # The check is read off the validated values only where its lookups could run no code.
    if message is None:
        assert kind[0](**kwargs).x == 1
    else:
        with pytest.raises(TypeError) as info:
            kind[0](**kwargs)
        assert str(info.value) == message


@BOTH
def test_a_class_without_symbolic_fields_builds_no_transform_and_forms_no_paths(kind):
    Plain = kind[1]
    p = Plain(a=1)
    assert (p.a, p.b) == (1, 0) and recorded("symbolic_transform_fn") == []
    with pytest.raises(TypeError) as info:
        Plain(a="x", root_path=P("r"))
    assert str(info.value) == "Expect <class 'int'> but encountered <class 'str'>: x. (path=)"


@BOTH
@pytest.mark.parametrize("scope, given, partial_role, missing_raises", [
    (None, True, True, False),
    (False, True, True, True),  # the scope decides validation, the keyword seeds the node
    (True, None, False, False),
    (True, False, False, False),
])
def test_the_allow_partial_scope_and_keyword(kind, scope, given, partial_role, missing_raises):
    R = kind[0]
    if scope is not None:
        n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, scope)
    kwargs = {} if given is None else {"allow_partial": given}
    if missing_raises:
        with pytest.raises(TypeError, match="missing 1 required argument: 'x'"):
            R(**kwargs)
        assert recorded("symbolic_transform_fn") == [(given,)]
        return
    r = R(**kwargs)
    assert n._slot_node_get(r, 3) is partial_role
    assert type(n._slot_record_inline_fields(r, ["x"])["x"]) is type(ho.MISSING_VALUE)


@pytest.mark.parametrize("kind", [NATIVE], ids=["native"])
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"allow_partial": 1}, "'int' object is not an instance of 'bool'"),
        ({"allow_partial": None}, "'None' is not an instance of 'bool'"),
        ({"allow_partial": 0.0}, "'float' object is not an instance of 'bool'"),
        ({"sealed": "yes"}, "'str' object is not an instance of 'bool'"),
        ({"explicit_init": None}, "'None' is not an instance of 'bool'"),
        ({"explicit_init": 0}, "'int' object is not an instance of 'bool'"),
    ],
)
def test_the_native_keywords_convert_strictly_with_the_bare_error(kind, kwargs, message):
    with pytest.raises(TypeError) as info:
        kind[0](x=1, **kwargs)
    assert str(info.value) == message and info.value.__cause__ is None
    assert recorded("prepare_construct_error") == []  # raised as it is


def test_allow_partial_takes_an_exact_bool_as_objects_do():
    np = pytest.importorskip("numpy")
    R = NATIVE[0]
    with pytest.raises(TypeError) as info:
        R(allow_partial=np.bool_(True))
    assert str(info.value) == f"'{type(np.bool_(True)).__qualname__}' object is not an instance of 'bool'"
    # the other options still take a numpy bool
    assert n._slot_node_get(R(x=1, sealed=np.bool_(True)), 2) is True


def test_none_for_sealed_and_root_path_counts_as_absent():
    R = NATIVE[0]
    r = R(x=1, sealed=None, root_path=None)
    assert n._slot_node_get(r, 2) is False and n._slot_node_get(r, 1) is hs.EMPTY_KEY_PATH


@pytest.mark.parametrize("interned", [True, False], ids=["interned", "built"])
def test_options_are_taken_whether_their_keyword_names_are_interned_or_not(interned):
    R = NATIVE[0]
    name = (lambda text: text) if interned else (lambda text: "".join(list(text)))
    r = R(**{name("x"): 1, name("sealed"): True, name("root_path"): P("top"), name("allow_partial"): False})
    assert n._slot_node_get(r, 2) is True and n._slot_node_get(r, 1) == P("top")
    with pytest.raises(NotImplementedError):
        R(**{name("x"): 1, name("explicit_init"): True})


def test_a_true_explicit_init_is_refused_before_anything_is_validated():
    R = NATIVE[0]
    for kwargs in ({"x": 1}, {"x": "bad", "nope": 1, "allow_partial": True, "sealed": True}):
        with pytest.raises(NotImplementedError) as info:
            R(explicit_init=True, **kwargs)
        assert str(info.value) == EXPLICIT.format("R")
    assert recorded("symbolic_transform_fn") == []


def test_explicit_init_names_the_class_or_refuses_a_name_that_is_no_str():
    Odd = hr.record_class("Odd", {"x": int})
    Odd.__name__ = "Renamed"
    with pytest.raises(NotImplementedError, match=r"^Renamed: `slots=True`"):
        Odd(explicit_init=True)


@BOTH
def test_sealed_seeds_the_cell_before_the_tail_and_seals_last(kind):
    Hooked = kind[2]
    h = Hooked(x=1, items=[1], sealed=True)
    assert [c[0] for c in ho.calls] == ["seed_non_symbolic_fields", "on_sym_post_init", "sym_seal"]
    assert recorded("on_sym_post_init") == [(h, True)]  # already sealed when the hook runs
    assert recorded("sym_seal") == [(h, True)]
    assert h.cache == [0] and h.items._sealed is True and n._slot_node_get(h, 2) is True


@BOTH
@pytest.mark.parametrize("frozen, sealed, expected", [(True, None, True), (True, False, False), (False, None, False)])
def test_sealed_defaults_to_the_class_frozen_option(kind, frozen, sealed, expected):
    Frozen = hr.record_class("Frozen", {"x": int}, frozen=frozen, native=kind is NATIVE)
    f = Frozen(x=1, sealed=sealed)
    assert n._slot_node_get(f, 2) is expected


def test_the_tail_follows_the_class_attributes():
    Hooked = NATIVE[2]
    Quiet = hr.record_class("Quiet", {"x": int}, namespace={"on_sym_post_init": post_init_recorder})
    Quiet._sym_post_init_is_noop = True  # the class says the hook does nothing
    Quiet(x=1)
    assert recorded("on_sym_post_init") == [] and recorded("seed_non_symbolic_fields") == []
    h = Hooked()
    assert recorded("seed_non_symbolic_fields") == [(h, (("cache", [0]),))]
    assert recorded("on_sym_post_init") == [(h, False)] and recorded("sym_seal") == []


@pytest.mark.parametrize("where", ["class", "base"])
@pytest.mark.parametrize(
    "name, value, seen",
    [
        ("_sym_post_init_is_noop", False, lambda r: recorded("on_sym_post_init") == [(r, False)]),
        ("__sym_options__", ho.SymOptions(True, False, True, True), lambda r: n._slot_node_get(r, 2) is True),
        ("__slot_symbolic_field_names__", ("x",), lambda r: recorded("symbolic_transform_fn") == [(False,)]),
        ("_non_symbolic_fields", (("cache", 1),), lambda r: recorded("seed_non_symbolic_fields") == [(r, (("cache", 1),))]),
    ],
)
def test_a_class_attribute_changed_between_constructions_is_read_anew(where, name, value, seen):
    # A class's version tag changes with any class of its MRO.
    Quiet = hr.record_class(
        "Quiet", {"x": int}, non_symbolic={"cache": [0]}, namespace={"on_sym_post_init": post_init_recorder}
    )
    Sub = hr.record_class("Sub", {}, base=Quiet)
    if where == "base" and name in vars(Sub):
        delattr(Sub, name)
    for _ in range(3):
        Sub(x=1)
    ho.calls.clear()
    hs.calls.clear()
    setattr(Sub if where == "class" else Quiet, name, value)
    r = Sub(x=1)
    assert seen(r)


def test_a_class_attribute_read_through_a_descriptor_runs_on_every_construction():
    reads = []

    class Meta(type):
        @property
        def _sym_post_init_is_noop(cls):
            reads.append(cls)
            return True

    Quiet = hr.record_class("Quiet", {"x": int})
    Odd = Meta("Odd", (Quiet,), {"__slots__": ()})
    for _ in range(3):
        Odd(x=1)
    assert reads == [Odd] * 3


def test_positional_arguments_go_to_the_class_init():
    R = NATIVE[0]
    with pytest.raises(TypeError, match=r"__init__\(\) takes 1 positional argument but 2 were given"):
        R(1)
    Lenient = hr.record_class("Lenient", {"x": int}, namespace={"__init__": lambda self, *a, **k: None})
    with pytest.raises(RuntimeError) as info:
        Lenient(1, x=1)
    assert str(info.value) == (
        "native record tp_init: positional `__init__` returned without raising \u2014 the keyword-only "
        "construct invariant was violated"
    )


def test_a_missing_object_bridge_is_a_slot_fault(run_py):
    out = run_py(
        WITHOUT_OBJECT_BRIDGE
        + """
from norv_host import records as hr
import norv_core
R = hr.record_class("R", {"x": int})
try:
    R(x=1)
except RuntimeError as e:
    print(e)
try:
    n._slot_record_init_node_state(R.__new__(R))
except norv_core.PanicException as e:
    print("panic", e)
print(R(x=1, root_path=n.KeyPath("p")).x)
"""
    )
    assert out.splitlines() == ["panic in native slot", "panic object bridge not installed", "1"]


# ---- the construct core as a module function --------------------------------------------------


def blank(cls=None):
    cls = cls or NATIVE[0]
    return cls.__new__(cls)


@pytest.mark.parametrize(
    "name",
    [lambda t: t, lambda t: "".join(list(t)), Key],
    ids=["same object", "equal text", "str subclass"],
)
def test_the_core_writes_each_cell_whatever_object_names_it(name):
    Long = hr.record_class("Long", {"alpha": int, "beta": (str, "b")})
    r = blank(Long)
    n._slot_record_construct(r, [name("alpha"), name("beta")], {"alpha": 1, "beta": "x"})
    assert n._slot_record_inline_fields(r, ["alpha", "beta"]) == {"alpha": 1, "beta": "x"}
    # A name whose lookups run code is looked up as ever.
    assert any(c[0] == "key hash" for c in ho.calls) == (name is Key)


def test_the_core_writes_the_cells_and_nothing_else():
    r = blank()
    d = hs.HostDict(a=1)
    assert n._slot_record_construct(r, ["x", "child", "y"], {"x": 1, "child": d}) is None
    assert n._slot_record_inline_fields(r, ["x", "child", "y"]) == {"x": 1, "child": d, "y": "s"}
    assert d.sym_parent is None and n._slot_node_get(r, 1) is None  # no seeding, no adoption


def test_the_core_writes_only_the_names_it_is_given():
    r = blank()
    n._slot_record_construct(r, ["x"], {"x": 1})
    assert n._slot_record_inline_fields(r, ["x", "child", "y"]) == {"x": 1, "child": None, "y": None}
    with pytest.raises(TypeError, match="got unexpected keyword argument: 'child'"):
        n._slot_record_construct(r, ["x"], {"x": 1, "child": {}})  # the names given classify


def test_keys_match_field_names_by_their_text():
    class Name(str):
        pass

    r = blank()
    n._slot_record_construct(r, ["x", "child", "y"], {Name("x"): 1}, allow_partial=True)
    assert r.x == 1
    with pytest.raises(UnicodeEncodeError):
        n._slot_record_construct(blank(), ["x"], {"\ud800": 1})


@pytest.mark.parametrize("key", [1, ("x",), b"x"])
def test_a_key_that_is_no_str_is_unexpected(key):
    with pytest.raises(TypeError, match=r"got unexpected keyword argument: "):
        n._slot_record_construct(blank(), ["x", "child", "y"], {"x": 1, key: 2})


def test_an_ignoring_class_drops_unexpected_keys_from_the_dict_given():
    Loose = hr.record_class("Loose", {"x": int})
    Loose.__varkw_ignore__ = True
    Loose._sym_alias_maps = None
    given = {"x": 1, 2: "two", "z": 3}
    r = Loose.__new__(Loose)
    n._slot_record_construct(r, ["x"], given)
    assert r.x == 1 and given == {"x": 1}  # screened in place, not on a copy
    assert Loose(x=1, z=3).x == 1
    Loose._sym_alias_maps = ({"z": "x"}, {})
    with pytest.raises(TypeError, match="reserved as the alias of field 'x'"):
        Loose(x=1, z=3)


def test_the_core_refuses_an_instance_that_is_no_record():
    class Pretender:
        __slot_field_offsets__ = {"x": 16}
        __slot_reserved__ = 9
        __slot_symbolic_field_names__ = ()
        sym_fields = NATIVE[0].sym_fields

    p = Pretender()
    for inst in (p, object(), ho.HostObject.__new__(ho.HostObject)):
        with pytest.raises(TypeError) as info:
            n._slot_record_construct(inst, ["x"], {"x": 1})
        assert str(info.value) == f"'{type(inst).__name__}' object is not an inline-slot Record"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"field_names": "x"}, "argument 'field_names': 'str' object is not an instance of 'list'"),
        ({"field_names": [1]}, "argument 'field_names': 'int' object is not an instance of 'str'"),
        ({"kwargs": [("x", 1)]}, "argument 'kwargs': 'list' object is not an instance of 'dict'"),
        ({"allow_partial": 1}, "argument 'allow_partial': 'int' object is not an instance of 'bool'"),
    ],
)
def test_the_module_function_binds_its_arguments(kwargs, message):
    call = {"inst": blank(), "field_names": ["x"], **kwargs}
    with pytest.raises(TypeError) as info:
        n._slot_record_construct(**call)
    assert str(info.value) == message


def test_the_schema_must_be_native_and_the_result_a_dict():
    Odd = hr.record_class("Odd", {"x": int})

    class Spec:
        schema = {"x": int}

    Odd.sym_fields = Spec()
    with pytest.raises(TypeError, match="'dict' object is not an instance of 'Schema'"):
        Odd(x=1)


def test_a_name_outside_the_layout_fails_after_validation():
    r = blank()
    with pytest.raises(RuntimeError, match='slot record: field "nope" is not in the Record\'s inline-slot layout'):
        n._slot_record_construct(r, ["x", "nope"], {"x": 1})
    assert r.x == 1  # cells written before the failing name stay written
    with pytest.raises(TypeError, match="Expect <class 'int'>"):
        n._slot_record_construct(blank(), ["x", "nope"], {"x": "a"})


class Offset(int):
    """An offset that is no exact int."""


@pytest.mark.parametrize("change", ["in place", "replaced", "names", "converted"])
def test_the_cells_found_for_earlier_constructions_follow_the_class(change):
    # Field cells found once are used again only while nothing they came from changed.
    Two = hr.record_class("Two", {"alpha": int, "beta": int})
    for _ in range(3):
        Two(alpha=1, beta=2)
    offsets = Two.__slot_field_offsets__
    if change == "in place":
        offsets["alpha"], offsets["beta"] = offsets["beta"], offsets["alpha"]
    elif change == "replaced":
        Two.__slot_field_offsets__ = {"alpha": offsets["beta"], "beta": offsets["alpha"]}
    elif change == "names":
        Two.__slot_field_names__ = ("beta", "alpha")
        Two.__slot_field_offsets__ = {"alpha": offsets["beta"], "beta": offsets["alpha"]}
    else:
        offsets["alpha"] = Offset(offsets["alpha"])
    for _ in range(2):
        r = Two(alpha=1, beta=2)
    # The descriptors read the cells of the layout, whatever the attribute says.
    assert (r.alpha, r.beta) == ((1, 2) if change == "converted" else (2, 1))


def test_a_second_construction_replaces_the_view_it_would_leave_stale():
    R = DRIVER[0]
    r = R(x=1)
    view = r._sym_attributes
    assert n._slot_record_is_materialized(r) and view["x"] == 1
    R.__init__(r, x=2)
    assert r.x == 2 and not n._slot_record_is_materialized(r)
    fresh = r._sym_attributes
    assert fresh is not view and fresh["x"] == 2 and r.x == 2


# ---- the native record attribute read ---------------------------------------------------------


class Guess:
    def __init__(self, answer):
        self.answer = answer

    def infer(self):
        return self.answer


def test_the_record_read_matches_the_descriptor():
    R = NATIVE[0]
    assert n._kernel_tp_getattro_is_native(R) is False and n._kernel_tp_getattro_is_fast(R) is False
    r = R(x=1, child={"a": 1})
    for name in ("x", "child", "y"):
        assert getattr(r, name) is vars(type(r).__mro__[1])[name].__get__(r)
    r.y = Guess("inferred")
    assert r.y == "inferred"
    assert r.__weakref__ is None and r.sym_mode is True and callable(r.sym_setpath)


def test_field_errors_bypass_the_inferred_attribute_fallback():
    Hinted = hr.record_class(
        "Hinted",
        {"x": int},
        non_symbolic={"cache": None},
        attr_read=True,
        namespace={"sym_hasattr": lambda self, name: True, "sym_inferred": lambda self, name: "inferred"},
    )
    h = Hinted.__new__(Hinted)
    with pytest.raises(AttributeError, match="'Hinted' object has no attribute 'cache'"):
        h.cache
    with pytest.raises(ValueError, match=r"should call `super\(\)\.__init__`"):
        h.x
    assert h.other == "inferred"  # a name that is no field takes the generic read


@pytest.mark.parametrize("install", [n._install_native_record_tp_init, n._install_native_record_tp_getattro])
def test_the_installers_take_a_writable_class(install):
    with pytest.raises(TypeError, match="argument 'cls'"):
        install(1)
    with pytest.raises(TypeError, match="cannot install a native slot into immutable type 'int'"):
        install(int)


# ---- lifetimes --------------------------------------------------------------------------------


def test_a_record_and_its_view_are_collected_together():
    R = NATIVE[0]
    r = R(x=1, child=hs.HostDict(a=1))
    r._sym_attributes

    class Box:
        pass

    box = Box()
    box.r = r
    r.child["box"] = box  # record -> view -> child -> box -> record
    ref, view = weakref.ref(r), weakref.ref(r._sym_attributes)
    del r, box
    ho.clear()
    hs.clear()  # the call records hold the write's change record
    gc.collect()
    assert ref() is None and view() is None


@pytest.mark.parametrize("kind", [NATIVE, DRIVER], ids=["native", "driver"])
def test_construction_leaks_nothing(kind):
    R, Plain, Hooked = kind
    d = hs.HostDict(a=1)
    rounds = [
        lambda: R(x=1, child={"a": [1, 2]}, root_path=P("r")),
        lambda: R(x=1, child=d),
        lambda: Plain(a=1),
        lambda: Hooked(x=1, items=[1], sealed=True),
        swallow(lambda: R(x="a")),
        swallow(lambda: R(x=1, z=2)),
        swallow(lambda: R()),
        lambda: R(x=1, child={"a": 1})._sym_attributes,
    ]
    for fn in rounds:
        # a leak grows by one block a round or more
        assert block_growth(leak_round(fn), 2000) < 100


# ---- a construction never stores the record under itself ------------------------------------

CYCLE_AT = "^Inserting 'Cyc' at path '{}' would create a cycle: the target container belongs to the inserted value's own symbolic tree\\.$"
CYCLE = CYCLE_AT.format("a")

# A record the next construction runs on again: the class hands it back from `__new__`.
again = []


def _again_new(cls, **kwargs):
    return again.pop() if again else super(Cyc, cls).__new__(cls)


# `sym_clone` makes the records symbolic values, which adoption takes itself only when free.
Cyc = hr.record_class(
    "Cyc", {"a": (typing.Any, None)},
    namespace={"__new__": _again_new, "sym_clone": lambda self: type(self)(a=None)},
)


def native_itself(rec, _parent):
    again.append(rec)
    Cyc(a=rec)


def native_parent(rec, parent):
    again.append(rec)
    Cyc(a=parent)


def driver_itself(rec, _parent):
    hr.HostRecord.__init__(rec, a=rec)


def driver_parent(rec, parent):
    hr.HostRecord.__init__(rec, a=parent)


def clone_seam_parent(rec, parent):
    n._native_object_clone_construct(rec, False, False, {"a": parent}, Cyc(), False, None)


@pytest.mark.parametrize("construct", [native_parent, driver_parent, clone_seam_parent])
def test_a_record_constructed_again_refuses_its_parent_before_its_cells(construct):
    rec = Cyc()
    parent = Cyc(a=rec)
    assert rec.sym_parent is parent
    # The record keeps its place in the parent, so the refused value's path is under it.
    with pytest.raises(ValueError, match=CYCLE_AT.format("a.a")):
        construct(rec, parent)
    again.clear()
    # The cell never took the refused value, and the record still sits in its parent:
    # the tree can still be sealed and re-pathed.
    assert rec.a is None and parent.a is rec
    assert rec.sym_parent is parent and rec.sym_path == P("a")
    parent.sym_setpath(P("z"))
    parent.sym_seal(True)
    assert rec.sym_path == P("z.a")


@pytest.mark.parametrize("construct", [native_itself, driver_itself])
def test_a_free_record_constructed_again_refuses_itself_before_its_cells(construct):
    rec = Cyc()
    with pytest.raises(ValueError, match=CYCLE):
        construct(rec, None)
    again.clear()
    assert rec.a is None and rec.sym_parent is None


def clone_seam_itself(rec, _parent):
    n._native_object_clone_construct(rec, False, False, {"a": rec}, Cyc(), False, None)


@pytest.mark.parametrize(
    "construct", [native_itself, driver_itself, clone_seam_itself, native_parent, driver_parent, clone_seam_parent]
)
def test_a_held_record_refuses_itself_or_an_ancestor_that_adoption_would_clone(construct):
    # The cells are written before adoption clones a value that belongs
    # elsewhere, so the clone of the record or of its parent (both held here)
    # would copy a tree that holds itself: refused before the cells, as for a free value.
    rec = Cyc()
    parent = Cyc(a=rec)
    top = hs.HostList([parent])
    with pytest.raises(ValueError, match=CYCLE_AT.format(re.escape("[0].a.a"))):
        construct(rec, parent)
    again.clear()
    assert rec.a is None and parent.a is rec and top[0] is parent
    assert rec.sym_parent is parent and rec.sym_path == P("[0].a")
    top.sym_seal(True)


def test_a_held_record_given_itself_never_holds_itself_with_the_hosts_clone():
    # The host's clone constructs a new record from the field values.
    Kin = hr.record_class("Kin", {"a": (typing.Any, None)},
                          namespace={"sym_clone": lambda self: type(self)(a=self.a)})
    rec = Kin()
    top = hs.HostList([rec])
    with pytest.raises(ValueError, match="would create a cycle"):
        rec.__init__(a=rec)
    assert rec.a is None and rec.sym_parent is top



@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
@pytest.mark.parametrize("first, second", [(P("r"), None), (None, P("r")), (P("r"), P("s"))])
def test_a_member_given_again_after_the_path_moved_is_cloned_and_left_detached(native, first, second):
    # Under the record's new path the member sits at another place, so
    # adoption clones it; the member itself leaves as a replaced child does.
    R = hr.record_class("Moved", {"a": (typing.Any, None)}, native=native)
    rec = R()
    d = hs.HostDict(x=1)
    rec.__init__(a=d, root_path=first)
    rec.__init__(a=d, root_path=second)
    assert rec.a is not d and rec.a.sym_parent is rec and rec.a == {"x": 1}
    assert d.sym_parent is None and d.sym_path == P("")


def wrapping_lists(value, wrap=True, allow_partial=False, root_path=None):
    """A host wrapping that makes a plain list symbolic, adopting its elements."""
    return hs.HostList(value) if type(value) is list else value


def native_in_list(rec):
    again.append(rec)
    Cyc(a=[rec])


def driver_in_list(rec):
    hr.HostRecord.__init__(rec, a=[rec])


@pytest.mark.parametrize("construct", [native_in_list, driver_in_list])
def test_a_record_its_validation_adopts_refuses_the_cycle_before_its_cells(construct, monkeypatch):
    # Validation wraps [rec] into a list that adopts the free record: the
    # record gains a parent while its own values are checked.
    rec = Cyc()
    monkeypatch.setattr(hs, "wrap_value", wrapping_lists)
    with pytest.raises(ValueError, match="would create a cycle"):
        construct(rec)
    again.clear()
    assert rec.a is None  # the cell never took the list that holds the record



class Up(ho.HostObject):
    n: typing.Any = None


def kids_record(native):
    return hr.record_class("Kids", {"kids": (list[Up], []), "by": (dict[str, Up], {})}, native=native)


BOTH = pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
CYCLE_UP = CYCLE_AT.replace("'Cyc'", "'Up'")


@BOTH
@ANCESTOR_INSIDE
def test_an_ancestor_inside_a_container_validation_builds_is_refused_before_the_container_takes_it(
    native, given, at
):
    rec = kids_record(native)()
    kids, by = rec.kids, rec.by
    up = Up(n=rec)
    kwargs = given(up)
    with pytest.raises(ValueError, match="would create a cycle") as refused:
        rec.__init__(**kwargs)
    # No node the construction built took the ancestor or the free value beside it.
    assert up.sym_parent is None and up.sym_path == KeyPath()
    for v in (kwargs.get("kids") or list(kwargs["by"].values()))[:-1]:
        assert v.sym_parent is None
    assert re.match(CYCLE_UP.format("n." + at), str(refused.value))
    assert up.n is rec and rec.sym_parent is up and rec.kids is kids and rec.by is by
    up.n = None  # the chain above the old member still ends at a root
    assert rec.sym_parent is None


@BOTH
@ANCESTOR_INSIDE
def test_a_held_ancestor_inside_a_container_validation_builds_is_refused_not_copied(native, given, at):
    rec = kids_record(native)()
    kids = rec.kids
    up = Up(n=rec)
    top = hs.HostDict(t=up)
    with pytest.raises(ValueError, match="would create a cycle") as refused:
        rec.__init__(**given(up))
    # Not cloned: a clone of the ancestor would have taken the record itself.
    assert top["t"] is up and up.sym_parent is top and up.n is rec and rec.sym_parent is up
    assert re.match(CYCLE_UP.format("t.n." + at), str(refused.value))
    assert rec.kids is kids and len(kids) == 0
    top.sym_seal(True)


# ---------------------------------------------------------------- a refused live container


@pytest.mark.parametrize("refused", list(REFUSED.values()), ids=list(REFUSED))
@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_refused_construction_leaves_the_live_container_unbound_and_refuses_again(native, refused):
    Holder = hr.record_class("Holder", {"m": refused.spec()}, native=native)
    check_refused_write(lambda v: Holder(m=v), refused)


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_construction_refused_at_a_later_field_unbinds_the_live_value_before_it(native):
    Holder = hr.record_class("Holder", {"m": n.Dict([("x", n.Int())]), "k": n.Int()}, native=native)
    v = hs.HostDict(x=1)
    for _ in range(2):
        with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
            Holder(m=v, k="bad")
        assert v._value_spec is None
    v["x"] = "free again"


def _refuse_late(self):
    raise LookupError("refused late")


def test_a_native_construction_refused_by_a_hook_after_the_store_keeps_its_members_bound():
    spec = n.Dict([("x", n.Int())])
    Holder = hr.record_class("Holder", {"m": spec}, native=True, namespace={"on_sym_post_init": _refuse_late})
    v = hs.HostDict(x=1)
    with pytest.raises(LookupError, match="refused late"):
        Holder(m=v)
    # The cells were filled and adopted before the hook ran.
    assert v._value_spec is spec
    with pytest.raises(TypeError):
        v["x"] = "str"


# ---- a record constructed again while a parent holds it ----------------------------------------


def native_again(rec, **kwargs):
    again.append(rec)
    Cyc(**kwargs)


def driver_again(rec, **kwargs):
    hr.HostRecord.__init__(rec, **kwargs)


AGAIN = pytest.mark.parametrize("construct", [native_again, driver_again], ids=["native", "driver"])


@AGAIN
def test_a_held_record_constructed_again_keeps_its_place(construct):
    rec = Cyc()
    parent = Cyc(a=rec)
    construct(rec, a=hs.HostDict(k=1), root_path=P("elsewhere"))  # the place decides the path
    again.clear()
    assert parent.a is rec and rec.sym_parent is parent and rec.sym_path == P("a")
    assert rec.a.sym_parent is rec and rec.a.sym_path == P("a.a")
    parent.sym_seal(True)


@AGAIN
def test_a_child_a_record_construction_replaces_or_drops_leaves_the_tree(construct):
    child, other = Cyc(), Cyc()
    rec, rec2 = Cyc(a=child), Cyc(a=other)
    construct(rec, a=None)  # replaced
    construct(rec2)  # dropped: the default takes the cell
    again.clear()
    for old in (child, other):
        assert old.sym_parent is None and old.sym_path == KeyPath()
    assert Cyc(a=child).a is child  # the next owner takes it, no clone


@AGAIN
def test_a_child_given_again_to_a_record_under_its_own_key_is_taken_not_cloned(construct):
    outer = Cyc(a=Cyc(a=Cyc()))
    rec = outer.a
    c = rec.a
    construct(rec, a=c)
    again.clear()
    assert rec.a is c and c.sym_parent is rec and c.sym_path == P("a.a")


# ---- adoption that fails, and a child moved to another field -------------------------------------

# The record the next native construction runs on again.
pending = []


def _pending_new(cls, **kwargs):
    return pending.pop() if pending else object.__new__(cls)


Two = hr.record_class(
    "Two", {"a": (typing.Any, None), "b": (typing.Any, None)},
    namespace={"__new__": _pending_new, "sym_clone": lambda self: type(self)(a=None)},
)


def native_two(rec, **kwargs):
    pending.append(rec)
    try:
        Two(**kwargs)
    finally:
        pending.clear()


def driver_two(rec, **kwargs):
    hr.HostRecord.__init__(rec, **kwargs)


TWO = pytest.mark.parametrize("construct", [native_two, driver_two], ids=["native", "driver"])


class Unadoptable(hs.HostDict):
    """Refuses every parent but None: its adoption fails once its path is set."""

    def sym_setparent(self, parent):
        if parent is not None:
            raise LookupError("no parent")
        super().sym_setparent(parent)


@TWO
def test_a_held_record_whose_adoption_fails_keeps_in_the_cells_it_did_not_reach_what_they_held(construct):
    old_a, old_b = hs.HostDict(x=1), hs.HostDict(y=1)
    rec = Two(a=old_a, b=old_b)
    parent = Two(a=rec)
    m = Unadoptable(z=1)
    fresh = hs.HostDict(w=1)
    with pytest.raises(LookupError, match="no parent"):
        construct(rec, a=fresh, b=m)
    # The cell adoption reached keeps what it made of it; the other holds what it held.
    assert rec.a is fresh and fresh.sym_parent is rec
    assert rec.b is old_b and old_b.sym_parent is rec and m.sym_parent is None
    assert rec.sym_parent is parent and old_a.sym_parent is None
    parent.sym_seal(True)


def test_a_blank_record_whose_adoption_fails_lets_go_of_a_free_value_at_its_former_place():
    fresh = hs.HostDict(w=1, root_path=P("r.s"))
    m = Unadoptable(z=1)
    with pytest.raises(LookupError, match="no parent"):
        Two(a=fresh, b=m)  # the native construction keeps no cell of a failed adoption
    assert fresh.sym_parent is None and fresh.sym_path == P("r.s") and m.sym_parent is None


@TWO
def test_a_record_child_moved_to_another_field_is_cloned(construct):
    c = hs.HostDict(x=1)
    rec = Two(a=c)
    construct(rec, b=c)
    assert rec.b is not c and rec.b == {"x": 1} and rec.b.sym_parent is rec and rec.b.sym_path == P("b")
    assert rec.a is None and c.sym_parent is None and c.sym_path == KeyPath()


@TWO
def test_a_held_record_whose_adoption_fails_restores_a_scalar_its_cell_held(construct):
    rec = Two(a=1, b=2)
    parent = Two(a=rec)
    m = Unadoptable(z=1)
    with pytest.raises(LookupError, match="no parent"):
        construct(rec, a=3, b=m)
    assert (rec.a, rec.b) == (3, 2) and m.sym_parent is None and rec.sym_parent is parent


# ---- the driver's construct and adoption steps, called as a driver may call them -----------------


def construct_step(rec, **kwargs):
    """The driver's construct step alone, its adoption step never called."""
    n._slot_record_construct(rec, type(rec).__slot_field_names__, kwargs, False, hs.symbolic_transform_fn(False))


@pytest.mark.parametrize("next_one", ["the same record", "another record"])
def test_a_construct_step_left_without_its_adoption_step_is_ended_by_the_next_hand_over(next_one):
    R = hr.record_class("Skipped", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=False)
    old_a, old_b = hs.HostDict(x=1), hs.HostDict(y=1)
    rec = R(a=old_a, b=old_b)
    top = hs.HostDict(t=rec)
    construct_step(rec, a=1, b=2)
    other = rec if next_one == "the same record" else R(a=hs.HostDict(q=1))
    kept = other.b if other is not rec else None
    new_a = hs.HostDict(z=1)
    other.__init__(a=new_a, b=kept)  # the driver's three calls
    # What the skipped construction left behind leaves the record.
    assert old_a.sym_parent is None and old_b.sym_parent is None
    assert old_a.sym_path == KeyPath() and old_b.sym_path == KeyPath()
    # The next construction runs as ever.
    assert other.a is new_a and new_a.sym_parent is other and rec.sym_parent is top
    top.sym_seal(True)


def test_a_driver_record_without_weak_references_restores_the_cells_a_failed_adoption_did_not_reach():
    R = hr.record_class("Small", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=False, reserved=8)
    old_a, old_b = hs.HostDict(x=1), hs.HostDict(y=1)
    rec = R(a=old_a, b=old_b)
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(rec)
    top = hs.HostDict(t=rec)
    m = Unadoptable(z=1)
    fresh = hs.HostDict(w=1)
    with pytest.raises(LookupError, match="no parent"):
        rec.__init__(a=fresh, b=m)
    # No cell keeps a node adoption did not reach: its cell holds what it held.
    assert rec.a is fresh and fresh.sym_parent is rec
    assert rec.b is old_b and old_b.sym_parent is rec and m.sym_parent is None
    assert old_a.sym_parent is None and rec.sym_parent is top
    top.sym_seal(True)


# ---- a record constructed again by code its own adoption runs ------------------------------------


class Hooked(ho.HostObject):
    v: int = 0

    def on_sym_parent_change(self, old, new):
        pass


class Reconstructing(hs.HostDict):
    """A child whose adoption constructs its new parent again, once."""

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and again_with:
            parent.__init__(a=again_with.pop())


again_with = []


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_child_whose_adoption_constructs_the_record_again_leaves_it(native):
    R = hr.record_class("Again", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=native)
    rec = R()
    top = hs.HostDict(t=rec)
    later, other = Reconstructing(x=1), hs.HostDict(y=1)
    again_with.append(hs.HostDict(z=1))
    rec.__init__(a=later, b=other)
    # The nested construction's values are what the record holds; the outer
    # one's values it no longer holds name no parent.
    assert rec.a == {"z": 1} and rec.a.sym_parent is rec and rec.b is None
    for left in (later, other):
        assert left.sym_parent is None and left.sym_path == KeyPath()
    assert rec.sym_parent is top
    top.sym_seal(True)


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_threads_constructing_a_held_record_again_leave_no_child_it_does_not_hold(native):
    R = hr.record_class("Raced", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=native)
    with switching_often():
        for _ in range(60):
            rec = R(a=Hooked(), b=Hooked())
            top = hs.HostDict(t=rec)
            made = []

            def work():
                for _ in range(5):
                    pair = (Hooked(v=1), Hooked(v=2))
                    made.extend(pair)
                    rec.__init__(a=pair[0], b=pair[1])

            run_together(*[work] * 4)
            held = (rec.a, rec.b)
            for child in made:
                if not any(child is h for h in held):
                    assert child.sym_parent is None
            assert all(h.sym_parent is rec for h in held) and rec.sym_parent is top


# ---- a record written through its attribute view, then constructed again --------------------------


def init_seam(rec, **kwargs):
    rec.__init__(**kwargs)


def clone_seam(rec, **kwargs):
    n._native_object_clone_construct(rec, False, False, kwargs, type(rec)(), False, None)


VIEWED = pytest.mark.parametrize("construct", [init_seam, clone_seam], ids=["init", "clone"])


def viewed_record(native):
    """A held record whose field `b` the no-check write replaced through the
    view it materialises: the view holds `w`, the cell still the former `v`."""
    R = hr.record_class("Viewed", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=native)
    rec = R(a=1, b=hs.HostDict(v=1))
    top = hs.HostDict(r=rec)
    v, w = rec.b, hs.HostDict(w=1)
    n._native_object_set_item_no_check(rec, "b", w)
    assert rec.b is w and w.sym_parent is rec and v.sym_parent is None
    return rec, top, v, w


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
@VIEWED
def test_a_member_the_view_holds_leaves_when_a_construction_replaces_it(native, construct):
    rec, top, v, w = viewed_record(native)
    construct(rec, a=2, b=3)
    assert (rec.a, rec.b) == (2, 3) and rec.sym_parent is top
    assert w.sym_parent is None and w.sym_path == KeyPath()
    assert v.sym_parent is None
    top.sym_seal(True)


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
@VIEWED
def test_a_failed_adoption_restores_what_the_view_held_not_the_stale_cell(native, construct):
    rec, top, v, w = viewed_record(native)
    m = Unadoptable(z=1)  # its adoption fails
    with pytest.raises(LookupError, match="no parent"):
        construct(rec, a=2, b=m)
    assert rec.b is w and w.sym_parent is rec and w.sym_path == P("r.b")
    assert m.sym_parent is None and v.sym_parent is None
    # The former member the view replaced is free: taking the top into it
    # makes no tree that holds itself.
    v.__init__(h=top)
    assert top.sym_parent is v and rec.b is not v
    v.sym_seal(True)


# ---- a view built while code the record's own steps run writes its cells ---------------------------


class HookAgain(hs.HostDict):
    """A member whose adoption by the record's view constructs the record again, once."""

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and again_with and not isinstance(parent, (hs.HostDict, hs.HostList)):
            parent.__init__(a=again_with.pop(), b=None)


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_view_whose_build_constructs_the_record_again_is_built_from_the_new_cells(native):
    R = hr.record_class("Rebuilt", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=native)
    rec = R(a=HookAgain(x=1), b=None)
    top = hs.HostDict(t=rec)
    former, new = rec.a, hs.HostDict(new=1)
    again_with.append(new)
    view = rec._sym_attributes
    again_with.clear()
    # The view answers the cells the nested construction wrote, not the ones its build read.
    assert view["a"] is new and rec.a is new and new.sym_parent is rec and new.sym_path == P("t.a")
    assert former.sym_parent is None and former.sym_path == KeyPath()
    assert rec._sym_attributes is view and rec.sym_parent is top
    top.sym_seal(True)


class Peek(hs.HostDict):
    """A member whose adoption by the record builds the record's view, once."""

    seen = []

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and not isinstance(parent, (hs.HostDict, hs.HostList)):
            Peek.seen.append(self)
            if again_with:
                again_with.pop()
                parent._sym_attributes


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
@VIEWED
def test_a_view_built_during_adoption_does_not_outlive_the_cells_adoption_writes(native, construct):
    R = hr.record_class("Peeked", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=native)
    rec = R(a=1, b=hs.HostDict(old=1))
    top = hs.HostDict(t=rec)
    m = Peek(z=1)
    elsewhere = hs.HostDict(k=m)  # held elsewhere: adoption clones it
    Peek.seen.clear()
    again_with.append(True)
    construct(rec, a=2, b=m)
    again_with.clear()
    held = rec.b
    assert held is not m and held == {"z": 1} and held.sym_parent is rec and m.sym_parent is elsewhere
    assert n._slot_record_inline_fields(rec, ["a", "b"])["b"] is held
    # Each clone made on the way names the record only when it is what the record holds.
    clones = [c for c in Peek.seen if c is not m]
    assert any(c is held for c in clones)
    for c in clones:
        assert c is held or c.sym_parent is None
    top.sym_seal(True)


def held_and_named(rec, made, names=("a", "b")):
    """Each value the record holds names it, and no other of `made` does."""
    held = list(n._slot_record_inline_fields(rec, list(names)).values())
    assert all(h.sym_parent is rec for h in held if h is not None)
    strays = [c for c in made if c.sym_parent is rec and not any(c is h for h in held)]
    assert not strays


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_threads_constructing_a_record_again_while_one_reads_its_view_leave_no_stray_child(native):
    R = hr.record_class("Viewing", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=native)
    with switching_often():
        for _ in range(40):
            rec = R(a=Hooked(), b=Hooked())
            top = hs.HostDict(t=rec)
            made, stop = [], []

            def work():
                for _ in range(5):
                    pair = (Hooked(v=1), Hooked(v=2))
                    made.extend(pair)
                    rec.__init__(a=pair[0], b=pair[1])

            def view():
                while not stop:
                    rec._sym_attributes

            def workers():
                run_together(*[work] * 4)
                stop.append(True)

            run_together(workers, view)
            held_and_named(rec, made)
            assert rec.sym_parent is top


class Rebuilding(hs.HostDict):
    """A child whose adoption constructs its parent again, with a fresh child like itself."""

    busy = []

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and not self.busy:
            self.busy.append(True)
            try:
                parent.__init__(a=Rebuilding(z=1))
            finally:
                self.busy.pop()


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_view_whose_build_this_threads_code_always_overtakes_is_refused(native):
    # Other threads' writes end, so the build waits them out; a hook of this
    # thread that rewrites the record at every build would loop for good.
    R = hr.record_class("Rebuilt", {"a": (typing.Any, None)}, native=native)
    rec = R(a=Rebuilding(z=1))
    with pytest.raises(RuntimeError, match="kept changing while its view was built"):
        rec._sym_attributes


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_threads_writing_a_field_through_the_view_leave_only_the_member_it_holds_naming_it(native):
    R = hr.record_class("Written", {"b": (typing.Any, None)}, native=native)
    with switching_often():
        for _ in range(30):
            rec = R(b=None)
            top = hs.HostDict(t=rec)
            made = []

            def work():
                for i in range(40):
                    d = Hooked(v=i)
                    made.append(d)
                    n._native_object_set_item_no_check(rec, "b", d)

            run_together(work, work)
            held_and_named(rec, made, ("b",))
            assert rec.b.sym_parent is rec and rec.sym_parent is top


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_write_through_the_view_beside_threads_constructing_the_record_leaves_no_stray_child(native):
    R = hr.record_class("Mixed", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=native)
    with switching_often():
        for _ in range(40):
            rec = R(a=Hooked(), b=Hooked())
            top = hs.HostDict(t=rec)
            made = []

            def construct():
                for _ in range(5):
                    pair = (Hooked(v=1), Hooked(v=2))
                    made.extend(pair)
                    rec.__init__(a=pair[0], b=pair[1])

            def write():
                for i in range(10):
                    d = Hooked(v=i)
                    made.append(d)
                    n._native_object_set_item_no_check(rec, "b", d)

            run_together(construct, construct, write)
            held_and_named(rec, made)
            assert rec.sym_parent is top


# A read never changes the tree: the view a reader builds, and the members it
# re-paths in place, take the record's path as it is when the view is
# installed, however a re-path on another thread interleaves.

REPATH = Stepped()


class Steps(ho.HostObject):
    """A leaf whose re-path `REPATH`, once armed, holds before it stores."""

    v: int = 0

    def sym_setpath(self, path):
        REPATH()
        return super().sym_setpath(path)


def view_in_place(root, rec, members):
    """The record's view, at the record's path, holds `members` (name: node)
    themselves, each at its place under the record."""
    view = rec._sym_attributes
    assert view.sym_path == rec.sym_path and view.sym_parent is rec
    for name, member in members.items():
        assert view[name] is member and getattr(rec, name) is member
        assert member.sym_parent is rec and member.sym_path == KeyPath(name, rec.sym_path)
    assert tree_problems(root) == []


# What another thread does while a reader's build re-paths the member in place.
MEANWHILE = {
    "re-path": lambda root, rec: root.sym_setpath(P("q")),
    "re-path, then another reader": lambda root, rec: (root.sym_setpath(P("q")), rec._sym_attributes),
}


@pytest.mark.parametrize("meanwhile", list(MEANWHILE))
@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_view_whose_build_a_re_path_overtakes_gives_its_member_the_path_at_the_install(native, meanwhile):
    R = hr.record_class("Overtaken", {"x": int, "child": Steps}, native=native)
    child = Steps()
    rec = R(x=0, child=child)
    root = hs.HostDict(r=rec)
    # The build gives the child its path under `r`; the record moves to `q.r`
    # before that store lands.
    assert midway(REPATH, lambda: rec._sym_attributes, lambda: MEANWHILE[meanwhile](root, rec)) is None
    assert rec.sym_path == P("q.r")
    view_in_place(root, rec, {"child": child})


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_view_built_while_a_re_path_walks_the_record_keeps_the_members_it_has_not_reached(native):
    R = hr.record_class("Walked", {"a": Steps, "b": Steps}, native=native)
    a, b = Steps(), Steps()
    rec = R(a=a, b=b)
    root = hs.HostDict(r=rec)
    # The re-path stored the record's new path and holds at `a`: `b` still
    # has its old path when the reader builds the view. It is the record's
    # own member all the same, taken in place, not cloned.
    reads = []
    assert midway(REPATH, lambda: root.sym_setpath(P("q")), lambda: reads.append(dict(rec._sym_attributes))) is None
    assert reads == [{"a": a, "b": b}] and reads[0]["b"] is b
    view_in_place(root, rec, {"a": a, "b": b})


class MovesRoot(ho.HostObject):
    """A member whose adoption moves the tree holding its record, `times` times."""

    v: int = 0
    times = 0

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if MovesRoot.times > 0 and parent is not None:
            MovesRoot.times -= 1
            ROOTS[-1].sym_setpath(P(f"z{MovesRoot.times}"))


ROOTS = []


@pytest.mark.parametrize("times", [1, 2, 1000], ids=["once", "twice", "at every build"])
@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_view_whose_build_re_paths_its_record_is_built_at_the_new_path_or_refused(native, times):
    R = hr.record_class("MovedByMember", {"child": MovesRoot}, native=native)
    child = MovesRoot()
    rec = R(child=child)
    root = hs.HostDict(r=rec)
    ROOTS.append(root)
    try:
        MovesRoot.times = times
        if times < 10:
            view_in_place(root, rec, {"child": child})
            assert rec.sym_path == P("z0.r")
        else:
            # A hook of this thread that moves the record at every build would loop for good.
            with pytest.raises(RuntimeError, match="kept changing while its view was built"):
                rec._sym_attributes
            assert not n._slot_record_is_materialized(rec)
            assert child.sym_path == KeyPath("child", rec.sym_path) and tree_problems(root) == []
    finally:
        MovesRoot.times = 0
        ROOTS.clear()


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_readers_building_a_view_beside_a_thread_re_pathing_the_record_change_nothing(native):
    R = hr.record_class("Moving", {"x": int, "child": Steps}, native=native)
    with switching_often():
        for _ in range(150):
            child = Steps()
            rec = R(x=0, child=child)
            root = hs.HostDict(r=rec)
            reads = []

            def write():
                for i in range(15):
                    root.sym_setpath(P("p" if i % 2 else "q.r"))

            def read():
                for _ in range(15):
                    reads.append(dict(rec._sym_attributes))

            run_together(write, read, read)
            # Each read is one state of the record: its own member, never a clone.
            assert all(r == {"x": 0, "child": child} and r["child"] is child for r in reads)
            view_in_place(root, rec, {"child": child})
            ho.calls.clear()


class Grumpy(hs.HostDict):
    """A member that refuses to leave its parent."""

    def sym_setparent(self, parent):
        if parent is None:
            raise KeyError("no leaving")
        super().sym_setparent(parent)


def test_a_pending_hand_over_that_fails_to_end_fails_the_next_construction_before_it_writes():
    R = hr.record_class("Pending", {"a": (typing.Any, None), "b": (typing.Any, None)}, native=False)
    a = R(a=Grumpy(x=1))
    top_a = hs.HostDict(t=a)
    old = hs.HostDict(q=1)
    b = R(a=old)
    top_b = hs.HostDict(t=b)
    construct_step(a, a=1)  # its adoption step never runs: the hand-over stays pending
    m = hs.HostDict(z=1)
    elsewhere = hs.HostDict(k=m)
    with pytest.raises(KeyError, match="no leaving"):
        b.__init__(a=m)
    # Nothing of the refused construction was written.
    assert b.a is old and old.sym_parent is b and m.sym_parent is elsewhere
    # The pending one is ended; the next construction runs as ever.
    b.__init__(a=m)
    assert b.a is not m and b.a == {"z": 1} and b.a.sym_parent is b and m.sym_parent is elsewhere
    assert old.sym_parent is None and b.sym_parent is top_b and a.sym_parent is top_a
    top_b.sym_seal(True)


# ---- a refused construction lets go of the free values its fill took ---------------------------


class FreeLeaf(ho.HostObject):
    v: int = 0


@pytest.mark.parametrize("again", [False, True], ids=["first", "again"])
@pytest.mark.parametrize("container", [list, dict])
@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_refused_construction_lets_go_of_the_free_values_its_fill_took(native, container, again):
    # The fill builds the field's node, which takes the value, before the
    # later field refuses the construction.
    annotation = list[FreeLeaf] if container is list else dict[str, FreeLeaf]
    R = hr.record_class("Leaves", {"xs": annotation, "k": int}, native=native)
    kept = FreeLeaf()
    rec = R(xs=[kept] if container is list else {"a": kept}, k=1) if again else None
    live = FreeLeaf(root_path=P("r.s"))  # free, at a place of its own
    given = [live] if container is list else {"a": live}
    with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
        if again:
            rec.__init__(xs=given, k="bad")
        else:
            R(xs=given, k="bad")
    assert live.sym_parent is None and live.sym_path == P("r.s")
    h = hs.HostDict()
    h["x"] = live  # taken as it is, not cloned as a node held elsewhere
    assert h["x"] is live and live.sym_parent is h
    if again:
        # Refused before its cells are written: the record keeps its members.
        members = rec.xs
        assert list(members.values() if container is dict else members) == [kept]
        assert kept.sym_parent is members and members.sym_parent is rec


# ---- a node held elsewhere, given for a typed field ------------------------------------------------


def _construct_with(R, kind, held):
    return R(c=held)


def _write_through_view(R, kind, held):
    rec = R(c=kind())
    rec._sym_attributes["c"] = held
    return rec


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
@pytest.mark.parametrize("route", [_construct_with, _write_through_view], ids=["construction", "view write"])
@pytest.mark.parametrize("kind", [dict, list], ids=["a dict under a Dict field", "a list under a List field"])
@pytest.mark.parametrize("sealed", [False, True], ids=["open tree", "sealed tree"])
def test_a_record_clones_a_node_held_elsewhere_before_it_validates_it(native, route, kind, sealed):
    src = HeldElsewhere(kind, sealed)
    R = hr.record_class("HeldRecord", {"c": src.spec}, native=native)
    rec = route(R, kind, src.node)
    src.assert_validated_clone(rec.c, rec)
    src.assert_untouched()


# A record's state is its cells, which no reduction carries: every pickle protocol and the copy
# module refuse it alike, rather than load a blank record.
@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_record_refuses_every_pickle_protocol_and_the_copy_module(native):
    cls = hr.record_class("Pickled", {"x": int}, native=native, module=__name__)
    globals()["Pickled"] = cls  # where a pickle of the class looks it up
    r = cls(x=1)
    routes = [lambda r, p=p: pickle.dumps(r, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    for route in [*routes, copy.copy, copy.deepcopy]:
        with pytest.raises(TypeError, match=r"^cannot pickle 'Pickled' object$"):
            route(r)
    assert r.x == 1


# ---- a re-path that lands while a construction adopts ---------------------------------------------


@pytest.mark.parametrize("native", [True, False], ids=["native tp_init", "host driver"])
def test_a_child_a_record_adopts_after_a_re_path_landed_takes_the_new_path(native):
    plan = []

    class Hooked(ho.HostObject):
        v: int = 0

        def on_sym_parent_change(self, old, new):
            if plan:
                plan.pop()()

    R = hr.record_class("Moved", {"a": typing.Any, "b": typing.Any}, native=native)
    rec = R(a=None, b=None)
    root, other = hs.HostDict(t=rec), hs.HostDict()
    first, second = Hooked(v=1), Hooked(v=2)

    def step():
        # `second` is taken elsewhere, so adoption clones it after the re-path.
        other["z"] = second
        root.sym_setpath(P("p"))

    plan.append(step)
    rec.__init__(a=first, b=second)
    assert not plan and rec.a is first and rec.b is not second
    assert first.sym_path == P("p.t.a") and rec.b.sym_path == P("p.t.b") and rec.b.sym_parent is rec
    # The re-path passed by the value another node took.
    assert second.sym_parent is other and second.sym_path == P("z")
    assert tree_problems(root) == [] and tree_problems(other) == []


# ---- a construction again refused before its cells takes its seeding back -----------------------------

class Leaf(ho.HostObject):
    v: int = 0


# `__new__` hands back a record waiting here, so a class call runs the native `tp_init` on it again.
waiting = []


def _waiting_new(cls, **kwargs):
    return waiting.pop() if waiting else object.__new__(cls)


def seeded_class(native):
    return hr.record_class(
        "Seeded", {"x": n.Int(min_value=0), "child": (typing.Any, None)}, native=native,
        namespace={"__new__": _waiting_new},
    )


SEEDED = {native: seeded_class(native) for native in (True, False)}


def native_again(rec, **kwargs):
    waiting.append(rec)
    try:
        type(rec)(**kwargs)
    finally:
        waiting.clear()


def driver_again(rec, **kwargs):
    rec.__init__(**kwargs)


def clone_seam_again(rec, **kwargs):
    n._native_object_clone_construct(rec, False, False, kwargs, type(rec)(x=0), False, None)


AGAIN = {"native": (True, native_again), "driver": (False, driver_again), "clone seam": (True, clone_seam_again)}
# What each refuses before the cells are written: a value its field refuses
# (the clone seam stores values unvalidated), or the record under itself.
REFUSING = {
    "bad value": (lambda rec: {"x": -1}, ValueError),
    "cycle": (lambda rec: {"x": 1, "child": rec}, ValueError),
}


def node_cells(rec):
    return [n._slot_node_get(rec, role) for role in range(6)]


@pytest.mark.parametrize("placed", [False, True], ids=["root", "held"])
@pytest.mark.parametrize(
    "route, refusing",
    [(route, refusing) for route in AGAIN for refusing in REFUSING if (route, refusing) != ("clone seam", "bad value")],
)
def test_a_sealed_record_constructed_again_and_refused_is_as_it_was(route, refusing, placed):
    native, construct = AGAIN[route]
    rec = SEEDED[native](x=1, child=Leaf(), root_path=P("cfg"), allow_partial=True)
    rec.set_accessor_writable(False)
    top = hs.HostDict(k=rec) if placed else None
    rec.sym_seal(True)
    before, child = node_cells(rec), rec.child
    kwargs, exc = REFUSING[refusing]
    with pytest.raises(exc):
        construct(rec, **kwargs(rec), root_path=P("elsewhere"))
    assert node_cells(rec) == before
    assert rec.child is child and child.sym_parent is rec and child.sym_path == rec.sym_path + "child"
    with pytest.raises(hs.WritePermissionError):
        rec._sym_attributes["x"] = 7
    assert tree_problems(top if placed else rec) == []


@pytest.mark.parametrize("route", ["native", "driver"])
def test_a_cell_python_code_wrote_during_the_refused_construction_keeps_that_write(route):
    native, construct = AGAIN[route]
    moved, made = P("moved"), []

    def repath(v):
        if made:
            made[0].sym_setpath(moved)
        return v

    rec = hr.record_class("Moving", {"x": n.Int(min_value=0).set_transform(repath)}, native=native,
                          namespace={"__new__": _waiting_new})(x=1)
    made.append(rec)
    rec.sym_seal(True)
    with pytest.raises(ValueError):
        construct(rec, x=-1)
    # The path the transform stored stays; the seal the seeding cleared comes back.
    assert rec.sym_path == moved and n._slot_node_get(rec, 2) is True


@pytest.mark.parametrize("route", ["native", "driver"])
def test_a_first_construction_refused_keeps_its_seeding(route):
    native, construct = AGAIN[route]
    rec = object.__new__(SEEDED[native])
    with pytest.raises(ValueError):
        construct(rec, x=-1, root_path=P("p"), sealed=True)
    assert node_cells(rec)[1:5] == [P("p"), True, False, True]


def test_a_seeding_the_driver_never_constructs_is_not_taken_back_by_another_records_construct():
    R = SEEDED[False]
    a, b = R(x=1), R(x=1, root_path=P("b"))
    a.sym_seal(True)
    n._slot_record_init_node_state(a)  # a seeding whose construct step never comes
    with pytest.raises(ValueError):
        n._slot_record_construct(b, R.__slot_field_names__, {"x": -1})
    assert n._slot_node_get(a, 2) is False and b.sym_path == P("b")


# ---- code run by a refused construction again reads or writes the record ------------------------

STEP = Stepped()
# What the field's transform does before it hands the value on (to `STEP`, armed by `midway`).
DURING = []


def during(value):
    for act in DURING:
        act()
    return STEP(value)


DURING_CLASSES = {
    native: hr.record_class(
        "During", {"x": n.Int(min_value=0).set_transform(during), "child": (typing.Any, None)}, native=native,
        namespace={"__new__": _waiting_new},
    )
    for native in (True, False)
}


def refused_with(construct, rec, act, **kwargs):
    """`construct(rec, x=-1, **kwargs)`, refused, with `act()` run by the
    field's transform on this thread."""
    DURING.append(act)
    try:
        with pytest.raises(ValueError):
            construct(rec, x=-1, **kwargs)
    finally:
        DURING.clear()


@pytest.mark.parametrize("where", ["this thread", "another thread"])
@pytest.mark.parametrize("sealed", [False, True], ids=["open", "sealed"])
@pytest.mark.parametrize("route", ["native", "driver"])
def test_a_view_read_during_a_refused_construction_again_follows_the_record_taken_back(route, sealed, where):
    native, construct = AGAIN[route]
    rec = DURING_CLASSES[native](x=1, child=Leaf(), root_path=P("cfg"))
    if sealed:
        rec.sym_seal(True)
    before, child = node_cells(rec), rec.child
    # The read builds the record's first view while the seeding (path
    # `other`, unsealed) is in place.
    if where == "this thread":
        refused_with(construct, rec, lambda: rec._sym_attributes, root_path=P("other"))
    else:
        refused = midway(STEP, lambda: construct(rec, x=-1, root_path=P("other")), lambda: rec._sym_attributes)
        assert isinstance(refused, ValueError)
    assert node_cells(rec) == before
    view = rec._sym_attributes
    assert view.sym_path == rec.sym_path == P("cfg") and view.sym_parent is rec and view._sealed is sealed
    assert rec.child is child and child.sym_parent is rec and child.sym_path == P("cfg.child")
    if sealed:
        with pytest.raises(hs.WritePermissionError):
            view["x"] = 7
    assert rec.x == 1 and tree_problems(rec) == []


# What code run by the construction writes into the record under its seeding
# (a field write goes through the view, as the host's writes do).
WRITES = {
    "a field": lambda rec: rec._sym_attributes.__setitem__("child", Leaf(v=7)),
    "the seal": lambda rec: rec.sym_seal(False),
}


# An unseal matters only to a sealed record.
SEALED_WRITES = [(sealed, write) for sealed in (False, True) for write in WRITES if sealed or write != "the seal"]


@pytest.mark.parametrize("sealed, write", SEALED_WRITES, ids=[f"{'sealed' if s else 'open'}-{w}" for s, w in SEALED_WRITES])
@pytest.mark.parametrize("route", ["native", "driver"])
def test_what_code_wrote_during_a_refused_construction_again_stays_with_the_seeding_it_met(route, sealed, write):
    native, construct = AGAIN[route]
    rec = DURING_CLASSES[native](x=1, child=Leaf(), root_path=P("cfg"))
    if sealed:
        rec.sym_seal(True)
    refused_with(construct, rec, lambda: WRITES[write](rec))
    # The refusal takes back only what its own steps changed while nothing
    # was placed under them: a child written under the seeding keeps the
    # seeding's path and seal with it.
    assert tree_problems(rec) == []
    if write != "the seal":
        assert rec.child.v == 7 and rec.child.sym_parent is rec


# ---- a record's first view: its members stay the record's while it is built -------------------------

PARENT_CHANGES = []


class Watching(ho.HostObject):
    v: int = 0

    def on_sym_parent_change(self, old, new):
        PARENT_CHANGES.append((self, old, new))


PAUSE = Stepped()


class PausesAtTwo(ho.HostObject):
    """A leaf whose path store `PAUSE`, once armed, holds when its `v` is 2."""

    v: int = 0

    def sym_setpath(self, path):
        if self.v == 2:
            PAUSE()
        return super().sym_setpath(path)


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_building_the_first_view_never_changes_a_members_parent(native):
    R = hr.record_class("Watched", {"a": Watching, "b": (typing.Any, None)}, native=native)
    a, b = Watching(), Watching()
    rec = R(a=a, b=hs.HostList([b]))
    root = hs.HostDict(r=rec)
    PARENT_CHANGES.clear()
    view = rec._sym_attributes
    assert PARENT_CHANGES == []
    assert view["a"] is a and a.sym_parent is rec and rec.b.sym_parent is rec and tree_problems(root) == []


@pytest.mark.parametrize("native", [True, False], ids=["native", "driver"])
def test_a_member_another_thread_takes_while_the_first_view_is_built_is_the_records(native):
    R = hr.record_class("Viewing", {"a": PausesAtTwo, "b": PausesAtTwo}, native=native)
    a, b = PausesAtTwo(v=1), PausesAtTwo(v=2)
    rec = R(a=a, b=b)
    root = hs.HostDict(r=rec)
    seen = []
    # The build holds at `b`, `a` already taken in: another thread reads `a`
    # and stores it in a dict of its own.
    assert midway(PAUSE, lambda: rec._sym_attributes, lambda: seen.append((a.sym_parent, hs.HostDict(k=rec.a)))) is None
    ((parent, other),) = seen
    assert parent is rec and other["k"] is not a
    assert rec.a is a and a.sym_parent is rec and rec._sym_attributes["a"] is a
    assert tree_problems(root) == [] and tree_problems(other) == []


# ---- a record read between a construction's write of its cells and their adoption ------------------

def clone_seam_over(rec, **kwargs):
    n._native_object_clone_construct(rec, False, False, kwargs, type(rec)(a=PausesAtTwo(), b=PausesAtTwo()),
                                     False, None)


OVER = {"native": (True, lambda rec, **kw: rec.__init__(**kw)), "driver": (False, lambda rec, **kw: rec.__init__(**kw)),
        "clone seam": (True, clone_seam_over)}


@pytest.mark.parametrize("route", list(OVER))
def test_a_copy_read_between_a_constructions_write_and_its_adoption_is_of_one_state(route):
    native, construct = OVER[route]
    R = hr.record_class("Rewritten", {"a": PausesAtTwo, "b": PausesAtTwo}, native=native)
    rec = R(a=PausesAtTwo(), b=PausesAtTwo())
    root = hs.HostDict(r=rec)
    old = {"a": rec.a, "b": rec.b}
    new = {"a": PausesAtTwo(v=2), "b": PausesAtTwo(v=1)}
    seen = []

    def copy_from_fields():
        # The host's clone: a record built from what the fields hold.
        fields = n._slot_record_inline_fields(rec, R.__slot_field_names__)
        seen.append((fields, R(**fields)))

    # The adoption holds at `a`: `b` is still the free value the construction wrote.
    assert midway(PAUSE, lambda: construct(rec, **new), copy_from_fields) is None
    ((fields, copied),) = seen
    assert fields == old
    assert rec.a is new["a"] and rec.b is new["b"]
    for k in new:
        assert new[k].sym_parent is rec and all(getattr(copied, k) is not v for v in (new[k], old[k]))
    assert tree_problems(root) == [] and tree_problems(copied) == []
