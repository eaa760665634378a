"""SymDict construction: `__init__` and its argument forms, the three modes
of the construction core, spec binding with `use_value_spec`, the node
builder for validated plain dicts, and `sym_items()`."""

import gc
import re
import typing
import weakref

import numpy as np
import pytest

import norv_core
import norv_host
import norv_host.objects
import norv_host.records
from norv_core import _native as n
from norv_host import symbolic as hs

from host_calls import BLANK_DICT_NODE as BLANK_NODE
from host_calls import calls, fresh_host, leak_round, node_state  # noqa: F401 (a fixture)
from odd_keys import Caseless, OddInt
from leakcheck import block_growth, swallow
from traced import HeldElsewhere, OnAdoption, on_adoption
from traced import held_elsewhere_refusing_clones as held_elsewhere

norv_host.install()
probe = n._testing
HostDict, KeyPath, Field = hs.HostDict, n.KeyPath, n.Field
MISSING = hs.MISSING_VALUE
VALIDATE, PASS_THROUGH, VERBATIM = 0, 1, 2


pytestmark = pytest.mark.usefixtures("fresh_host")


def spec_ab():
    return n.Dict([("a", n.Int()), ("b", n.Float())])


SPEC = spec_ab()


class Recording(HostDict):
    """Records every spec its `custom_apply` is asked about."""

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        hs.calls.append(("custom_apply", path, value_spec, allow_partial, child_transform))
        return super().custom_apply(path, value_spec, allow_partial, child_transform)


# ---------------------------------------------------------------- __init__: members


def test_empty_construction():
    d = HostDict()
    assert dict(d) == {} and node_state(d) == BLANK_NODE
    assert d.sym_path is hs.EMPTY_KEY_PATH  # the shared path itself


class ItemsIgnored(dict):
    def items(self):
        raise AssertionError("a dict source is read from its storage")

    def __iter__(self):
        raise AssertionError("a dict source is read from its storage")


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (({"a": 1, "b": 2},), {}, [("a", 1), ("b", 2)]),
        (([("a", 1), ("b", 2)],), {}, [("a", 1), ("b", 2)]),
        ((iter((("b", 1), ["a", 2])),), {}, [("b", 1), ("a", 2)]),
        ((["ab", "cd"],), {}, [("a", "b"), ("c", "d")]),  # any element with items 0 and 1
        (([("a", 1, "extra")],), {}, [("a", 1)]),  # longer elements are accepted
        ((), {"x": 1, "y": 2}, [("x", 1), ("y", 2)]),
        (({"a": 1},), {"a": 2, "b": 3}, [("a", 2), ("b", 3)]),  # keywords override, new ones follow
        (({"b": 1, "a": 2},), {"c": 3}, [("b", 1), ("a", 2), ("c", 3)]),
        ((None,), {"x": 1}, [("x", 1)]),
        ((ItemsIgnored(a=1, b=2),), {}, [("a", 1), ("b", 2)]),
        (({},), {}, []),
        ((), {"source": {"a": 1}}, [("a", 1)]),  # source may be given by keyword
    ],
)
def test_member_sources(args, kwargs, expected):
    d = HostDict(*args, **kwargs)
    assert list(d.items()) == expected
    assert calls("_notify_field_updates") == []  # construction notifies nothing


def test_a_symbolic_source_is_read_through_sym_items():
    spec = n.Dict([("b", n.Int()), ("a", n.Int())])
    src = HostDict({"a": 1, "b": 2}, value_spec=spec)
    assert list(src.keys()) == ["a", "b"]  # storage order

    class Source(HostDict):
        def sym_items(self):
            hs.calls.append(("sym_items", self))
            return super().sym_items()

    s = Source({"a": 1, "b": 2}, value_spec=spec)
    hs.clear()
    d = HostDict(s, c=3)
    assert list(d.items()) == [("b", 2), ("a", 1), ("c", 3)] and calls("sym_items") == [(s,)]


@pytest.mark.parametrize(
    "source, exc, match",
    [
        ([("a",)], IndexError, "tuple index out of range"),
        ([1], TypeError, "not subscriptable"),
        (5, TypeError, "not iterable"),
    ],
)
def test_source_errors_propagate(source, exc, match):
    with pytest.raises(exc, match=match):
        HostDict(source)


# ---------------------------------------------------------------- __init__: options


def test_options_are_stored():
    cb, path = object(), KeyPath("r")
    d = HostDict(
        {"a": 1},
        allow_partial=True,
        wrap=False,
        onchange_callback=cb,
        root_path=path,
        as_object_attributes_container=True,
        under_sym_mode=False,
    )
    assert node_state(d) == dict(
        BLANK_NODE, allow_partial=True, wrap=False, callback=cb, path=path, attrs=True, sym_mode=False
    )


def test_none_means_left_out():
    d = HostDict(None, value_spec=None, onchange_callback=None, root_path=None)
    assert node_state(d) == BLANK_NODE


@pytest.mark.parametrize(
    "name",
    ["allow_partial", "sealed", "accessor_writable", "as_object_attributes_container", "wrap", "pass_through",
     "under_sym_mode"],
)
def test_boolean_options_take_only_bools(name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': 'int' object is not an instance of 'bool'$"):
        HostDict(**{name: 1})
    d = HostDict(**{name: np.True_})  # NumPy's boolean scalar converts
    assert dict(d) == {}


def test_unknown_keywords_are_members_and_argument_errors_are_pythons():
    assert HostDict(value=1, spec=2) == {"value": 1, "spec": 2}
    with pytest.raises(TypeError, match=r"^SymDict.__init__\(\) takes from 1 to 2 positional arguments but 3 were"):
        HostDict({}, {})
    with pytest.raises(TypeError, match="multiple values for argument 'source'"):
        HostDict({}, source={})


@pytest.mark.parametrize("spec", [1, n.List(n.Int()), n.Int()])
def test_value_spec_must_be_a_dict_spec(spec):
    d = HostDict({"a": 1})
    with pytest.raises(TypeError) as e:
        d.__init__({"b": 2}, value_spec=spec)
    assert str(e.value) == f"Argument 'value_spec' must be a `nv.typing.Dict` object. Encountered {spec}"
    assert dict(d) == {"a": 1}  # refused before anything changed


def test_sealed_and_not_writable_take_effect_after_the_members():
    child = HostDict()
    d = HostDict({"a": 1, "c": child}, sealed=True, accessor_writable=False)
    assert d == {"a": 1, "c": child} and d._sealed and not d._accessor_writable
    assert child._sealed  # sealing reaches the symbolic members


@pytest.mark.parametrize("scope, tracked", [(None, False), (False, False), (True, True)])
def test_origin_under_origin_tracking(scope, tracked):
    if scope is not None:
        n._flag_scope_set(n._FLAG_ORIGIN_TRACKING, scope)
    d = HostDict()
    assert d._sym_origin == (hs.Origin(None, "__init__") if tracked else None)


@pytest.mark.parametrize("named", [True, False], ids=["a parent", "no parent"])
def test_a_second_init_merges_and_resets_the_node(named):
    parent = HostDict()
    d = HostDict({"a": 1}, root_path=KeyPath("x"), sealed=True, onchange_callback=print)
    d._sym_parent = parent if named else None
    d._sym_origin = "kept"
    d.__init__({"b": 2})  # a way around the seal, as construction checks no permission
    assert d == {"a": 1, "b": 2}
    # A dict that names a parent keeps it and its path; any other takes the root path.
    place = dict(parent=parent, path=KeyPath("x")) if named else {}
    assert node_state(d) == dict(BLANK_NODE, origin="kept", **place)


@pytest.mark.parametrize(
    "spec, given",
    [
        (n.Dict([("a", n.Int()), ("b", n.Str())]), {"a": 1, "b": "x"}),  # the fused route's shape
        (n.Dict([("a", n.Int()), ("b", n.Str(default="d"))]), {"a": 1}),  # the single pass's shape
        (n.Dict([("a", n.Int()), (n.StrKey("^b"), n.Str())]), {"a": 1}),  # a variable key
    ],
)
def test_a_second_init_with_a_spec_refuses_a_member_already_there_that_it_does_not_allow(spec, given):
    d = HostDict({"zz": [1]})
    with pytest.raises(KeyError) as e:
        d.__init__(given, value_spec=spec)
    assert e.value.args == ("Keys ['zz'] are not allowed in Schema. (parent='')",)
    assert d["zz"] == [1]


def test_a_second_init_with_a_spec_validates_the_members_already_there():
    d = HostDict({"a": 1})
    spec = n.Dict([("a", n.Float()), ("b", n.Str())])
    d.__init__({"b": "x"}, value_spec=spec)  # "a" is not given again: the dict holds it
    assert list(d.items()) == [("a", 1.0), ("b", "x")] and type(d["a"]) is float and d._value_spec is spec
    e = HostDict({"a": "x"})
    with pytest.raises(TypeError, match=r"^Expect <class 'float'> but encountered <class 'str'>: x\. \(path=a\)$"):
        e.__init__({"b": "x"}, value_spec=spec)


# ---------------------------------------------------------------- schemaless members


def test_schemaless_members():
    wrapped, child = [1], HostDict()
    d = HostDict({"s": "x", "n": None, "m": MISSING, "l": wrapped, "c": child}, root_path=KeyPath("r"))
    assert d == {"s": "x", "n": None, "l": wrapped, "c": child}  # the missing value is dropped
    # scalars skip the host's wrapping; every other value passes it, missing or not
    assert [c[0] for c in calls("wrap_value")] == [wrapped, child]
    assert calls("wrap_value")[0][1:] == (True, False, KeyPath("l", KeyPath("r")))
    assert child.sym_parent is d and child.sym_path == KeyPath("c", KeyPath("r"))


@pytest.mark.parametrize("mode", [VALIDATE, PASS_THROUGH, VERBATIM])
def test_without_a_spec_every_mode_formalises(mode):
    child = HostDict()
    d = HostDict.__new__(HostDict)
    probe.construct_into(d, {"m": MISSING, "c": child, 1: 2, True: 3}, None, mode=mode)
    assert d == {"c": child, 1: 3} and child.sym_parent is d
    with pytest.raises(KeyError) as e:
        probe.construct_into(d, {1.5: 1}, None, mode=mode)
    assert e.value.args == ("Key must be string or int type. Encountered 1.5. (path=)",)


@pytest.mark.parametrize("key", [1.5, None, (1,), b"k"])
def test_schemaless_keys_must_be_int_or_str(key):
    with pytest.raises(KeyError) as e:
        HostDict({"a": 1, key: 2}, root_path=KeyPath("r"))
    assert e.value.args == (f"Key must be string or int type. Encountered {key!r}. (path=r)",)


def test_a_failed_construction_leaves_the_reset_node_without_its_tail():
    d = HostDict.__new__(HostDict)
    d._sealed = True
    with pytest.raises(KeyError):
        d.__init__({"a": 1, 1.5: 2, "b": 3}, sealed=True, onchange_callback=print, accessor_writable=False)
    assert d == {"a": 1} and node_state(d) == BLANK_NODE


# ---------------------------------------------------------------- validating construction


def spec_ab_open():
    """A schema with a variable key: neither one-pass route takes it."""
    return n.Dict([("a", n.Int()), ("b", n.Float()), (n.StrKey(), n.Int())])


def test_the_general_route_formalises_then_applies_the_spec():
    spec = spec_ab_open()
    d = Recording({"a": 1, "b": 2}, value_spec=spec, root_path=KeyPath("r"))
    assert d == {"a": 1, "b": 2.0} and type(d["b"]) is float
    assert d._value_spec is spec
    [(path, bound, allow_partial, transform)] = calls("custom_apply")
    assert (path, bound, allow_partial) == (KeyPath("r"), spec, False) and transform._norv_scalar_identity
    assert calls("symbolic_transform_fn") == [(False,)]


@pytest.mark.parametrize(
    "spec, stored",
    [
        # the general route keeps what it formalised; the spec `custom_apply` bound first is taken back
        (spec_ab_open(), {"a": "x", "b": 1.0}),
        (spec_ab(), {}),  # the single pass fails on its first member, before binding
    ],
)
def test_validation_errors_propagate_and_skip_the_tail(spec, stored):
    d = HostDict.__new__(HostDict)
    with pytest.raises(TypeError, match="Expect <class 'int'> but encountered <class 'str'>"):
        d.__init__({"a": "x", "b": 1.0}, value_spec=spec, sealed=True, onchange_callback=print)
    assert d == stored and not d._sealed and d._onchange_callback is None
    assert d._value_spec is None


def second_init(first, given, spec):
    d = HostDict(first)
    d.__init__(given, value_spec=spec)
    return d


@pytest.mark.parametrize("scope", [None, (n._FLAG_SEALED, True), (n._FLAG_ACCESSOR_WRITABLE, False)])
@pytest.mark.parametrize(
    "make, expected",
    [
        # the general route writes what the spec converted back into the dict
        (lambda: HostDict({"a": 1}, value_spec=n.Dict([(n.StrKey(), n.Float())])), {"a": 1.0}),
        (lambda: HostDict({"a": 1, "b": 2, "c": 3}, value_spec=spec_ab_open()), {"a": 1, "b": 2.0, "c": 3}),
        # an all-constant schema over members already there: converted, and a default filled in
        (lambda: second_init({"b": 2}, {"a": 1}, spec_ab()), {"b": 2.0, "a": 1}),
        (lambda: second_init({"a": 1}, {}, n.Dict([("a", n.Int()), ("b", n.Float(default=0.5))])), {"a": 1, "b": 0.5}),
    ],
)
def test_construction_writes_converted_members_back_unchecked_and_unreported(make, expected, scope):
    if scope is not None:
        n._flag_scope_set(*scope)
    d = make()
    assert list(d.items()) == list(expected.items()) and list(map(type, d.values())) == list(map(type, expected.values()))
    assert calls("_notify_field_updates") == []
    # once constructed, the dict's own writes pass the gates and notify again
    if scope is None:
        d["a"] = 2
        assert len(calls("_notify_field_updates")) == 1
    else:
        with pytest.raises(hs.WritePermissionError):
            d["a"] = 2


def test_a_failed_construction_leaves_the_write_path_gated():
    d = HostDict.__new__(HostDict)
    with pytest.raises(TypeError):
        d.__init__({"a": 1, "b": "x"}, value_spec=n.Dict([(n.StrKey(), n.Float())]))
    n._flag_scope_set(n._FLAG_SEALED, True)
    with pytest.raises(hs.WritePermissionError):
        d["a"] = 2.0


def test_validating_construction_fills_defaults():
    spec = n.Dict([("a", n.Int(default=5)), ("b", n.Str())])
    d = HostDict(b="x", value_spec=spec)
    assert d == {"b": "x", "a": 5}


def test_a_required_member_missing_under_allow_partial():
    d = HostDict(value_spec=spec_ab(), allow_partial=True)
    assert d._allow_partial and d == {"a": MISSING, "b": MISSING}


def test_pass_through_binds_without_applying_and_adopts():
    spec, child = spec_ab(), HostDict()
    d = Recording({"x": child, "a": "not an int"}, pass_through=True, value_spec=spec, root_path=KeyPath("r"))
    assert d._value_spec is spec and calls("custom_apply") == []
    assert d == {"x": child, "a": "not an int"} and calls("wrap_value") == []
    assert child.sym_parent is d and child.sym_path == KeyPath("x", KeyPath("r"))


def test_pass_through_clone_check_uses_the_given_owner():
    owner, d = HostDict(), HostDict.__new__(HostDict)
    child = HostDict()
    owner["k"] = child
    probe.construct_into(d, {"k": child}, spec_ab(), mode=PASS_THROUGH, owner=owner)
    assert d["k"] is child and child.sym_parent is d  # owned by the owner: re-adopted, not cloned
    probe.construct_into(d, {"k": child}, spec_ab(), mode=PASS_THROUGH, owner=HostDict())
    assert d["k"] is not child and calls("sym_clone") == [(child,)]  # owned by another: cloned


def test_verbatim_stores_members_as_they_are():
    spec, child = spec_ab(), HostDict()
    d = HostDict.__new__(HostDict)
    probe.construct_into(d, {"c": child, "m": MISSING, "a": "x"}, spec, mode=VERBATIM)
    assert d == {"c": child, "m": MISSING, "a": "x"} and d._value_spec is spec
    assert child.sym_parent is None and calls("wrap_value") == []


@pytest.mark.parametrize("mode, cloned", [(PASS_THROUGH, True), (VERBATIM, False)])
def test_an_attributes_container_adopts_a_value_met_twice_once(mode, cloned):
    child = HostDict()
    d = HostDict.__new__(HostDict)
    probe.construct_into(d, {"a": child, "b": child}, spec_ab(), mode=mode, as_object_attributes_container=True)
    assert d["a"] is child and (d["b"] is not child) == cloned
    assert child.sym_parent is None  # an unattached attributes container gives no parent


def test_without_the_seen_set_a_value_met_twice_is_cloned_by_its_path():
    child = HostDict()
    d = HostDict.__new__(HostDict)
    probe.construct_into(d, {"a": child, "b": child}, spec_ab(), mode=PASS_THROUGH)
    assert d["a"] is child and d["b"] is not child  # the second time its parent is the dict: cloned


@pytest.mark.parametrize(
    "build",
    [
        # no spec: the schemaless route, whatever the mode
        lambda m: HostDict(m, as_object_attributes_container=True),
        lambda m: HostDict(m, as_object_attributes_container=True, pass_through=True),
        # the general route, the single pass, and passing through
        lambda m: HostDict(m, value_spec=n.Dict([(n.StrKey(), n.Dict())]), as_object_attributes_container=True),
        lambda m: HostDict(m, value_spec=n.Dict([("x", n.Dict()), ("y", n.Dict())]), as_object_attributes_container=True),
        lambda m: HostDict(m, value_spec=spec_ab(), pass_through=True, as_object_attributes_container=True),
    ],
)
def test_an_attributes_container_clones_a_value_met_under_a_second_key(build):
    v = HostDict()
    d = build({"x": v, "y": v})
    assert d["x"] is v and d["y"] is not v and calls("sym_clone") == [(v,)]
    # unattached: the first holder gives its path and no parent; the clone is a root of its own
    assert v.sym_path == KeyPath("x") and v.sym_parent is None and d["y"].sym_path == KeyPath("y")


# ---------------------------------------------------------------- use_value_spec


def test_use_value_spec_binds_and_validates():
    d = Recording({"a": 1, "b": 2})
    spec = spec_ab()
    hs.clear()
    assert d.use_value_spec(spec) is d
    assert d._value_spec is spec and d["b"] == 2.0
    assert [c[:3] for c in calls("custom_apply")] == [(hs.EMPTY_KEY_PATH, spec, False)]
    # the conversion of b went through the write path: one update, notified
    [(target, [update])] = calls("_notify_field_updates")
    assert target is d and (update.path, update.old_value, update.new_value) == (KeyPath("b"), 2, 2.0)


def test_use_value_spec_twice_applies_twice():
    spec = spec_ab()
    d = Recording({"a": 1, "b": 2.0}, value_spec=spec)
    hs.clear()
    d.use_value_spec(spec)
    d.use_value_spec(spec_ab())  # an equal spec is no conflict
    assert len(calls("custom_apply")) == 2 and d._value_spec is spec


def test_use_value_spec_refuses_a_different_spec():
    spec = spec_ab()
    d = HostDict({"a": 1, "b": 2.0}, value_spec=spec, root_path=KeyPath("r"))
    other = n.Dict([("a", n.Int())])
    with pytest.raises(RuntimeError) as e:
        d.use_value_spec(other)
    assert str(e.value) == f"Dict is already bound with a different value spec: {spec}. New value spec: {other}. (path=r)"
    assert d._value_spec is spec


class Refusing(Recording):
    """Refuses every spec once the native `custom_apply` has taken it."""

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        super().custom_apply(path, value_spec, allow_partial, child_transform)
        raise LookupError("refused")


@pytest.mark.parametrize(
    "make, spec, allow_partial, exc",
    [
        # the members are refused after the spec bound itself
        (lambda: Recording({1: 2}), n.Dict([(n.StrKey(), n.Any())]), False, KeyError),
        (lambda: Recording({"a": "x", "b": 2.0}, allow_partial=True), spec_ab(), False, TypeError),
        # the host refuses after the spec was bound or the flag stored
        (lambda: Refusing({"a": 1, "b": 2.0}), spec_ab(), True, LookupError),
        (lambda: Refusing({"a": 1, "b": 2.0}, value_spec=SPEC), SPEC, True, LookupError),
    ],
)
def test_a_refused_use_value_spec_leaves_the_dict_as_it_was(make, spec, allow_partial, exc):
    d = make()
    before = (d._value_spec, d._allow_partial)
    hs.clear()
    with pytest.raises(exc):
        d.use_value_spec(spec, allow_partial=allow_partial)
    assert len(calls("custom_apply")) == 1
    assert (d._value_spec, d._allow_partial) == before


# ------------------------------------------------ one validation per binding


class Answering:
    """Custom-typed: answers the spec with a value of its own, ending the apply."""

    __norv_custom_typing__ = True

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        return (False, "custom")


def open_ints(value=None, **kwargs):
    """`Dict[str, Int]` with the field's value spec `value` (default `Int()`)."""
    return n.Dict(n.Schema([Field(n.StrKey(), value or n.Int())], allow_nonconst_keys=True), **kwargs)


def outcome(call):
    """The value `call()` gives as a plain dict, or its exception's class and text."""
    try:
        value = call()
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    return dict(dict.items(value)) if isinstance(value, dict) else value


# Each spec applied to the members as a plain dict, and bound to a dict
# holding them, on every binding route: the same answer. The members are
# validated once, and a dict-level transform's answer is what the dict holds.
# Controls: "frozen" refused already by `use_value_spec` and the outer routes;
# "dict-replaced" stored by the outer routes.
DICT_BINDING_CASES = {
    "field-transform": (lambda: open_ints(n.Int().set_transform(lambda v: v + 1)), lambda: {"a": 1, "b": 5}),
    "transform-then-bound": (lambda: open_ints(n.Int(max_value=50).set_transform(lambda v: v * 10)), lambda: {"a": 3}),
    "custom-answer": (open_ints, lambda: {"a": Answering()}),
    "dict-replaced": (lambda: n.Dict([("a", n.Int())], transform=lambda d: {"a": 1}), lambda: {"a": 2}),
    "dict-returned-unchecked": (lambda: open_ints(transform=lambda d: d), lambda: {"a": "x"}),
    "frozen": (lambda: n.Dict([("a", n.Int())]).freeze({"a": 1}), lambda: {"a": 2}),
}


def alone(spec, members):
    return spec.apply(members)


def inside(spec, members):
    """The dict as the member of an outer dict: messages carry its key."""
    return n.Dict([("m", spec)]).apply({"m": members})["m"]


# A route, and the plain application it answers as.
DICT_BINDING_ROUTES = {
    "construct": (lambda spec, members: HostDict(members, value_spec=spec), alone),
    "construct-unwrapped": (lambda spec, members: HostDict(members, value_spec=spec, wrap=False), alone),
    "use_value_spec": (lambda spec, members: HostDict(members).use_value_spec(spec), alone),
    "outer-construct": (
        lambda spec, members: dict.__getitem__(
            HostDict({"m": HostDict(members)}, value_spec=n.Dict([("m", spec)])), "m"
        ),
        inside,
    ),
    "outer-apply": (lambda spec, members: n.Dict([("m", spec)]).apply({"m": HostDict(members)})["m"], inside),
}


@pytest.mark.parametrize("route", list(DICT_BINDING_ROUTES))
@pytest.mark.parametrize("case", list(DICT_BINDING_CASES))
def test_binding_a_populated_dict_gives_what_the_spec_gives(case, route):
    spec, members = DICT_BINDING_CASES[case]
    bind, plain_apply = DICT_BINDING_ROUTES[route]
    expected = outcome(lambda: plain_apply(spec(), members()))
    assert outcome(lambda: bind(spec(), members())) == expected


def test_a_validated_member_is_written_back_through_item_assignment_and_notified_once():
    d = Recording({"a": 1, "b": "4"}, root_path=KeyPath("r"))
    hs.clear()
    d.use_value_spec(open_ints(n.Any().set_transform(lambda v: v + 1 if isinstance(v, int) else v)))
    assert dict(dict.items(d)) == {"a": 2, "b": "4"}
    [(target, [update])] = calls("_notify_field_updates")
    assert target is d and (update.path, update.old_value, update.new_value) == (KeyPath.parse("r.a"), 1, 2)


def test_a_refusal_after_a_write_back_takes_it_back():
    spec = open_ints(n.Int(max_value=5).set_transform(lambda v: v * 2))
    d = HostDict({"a": 1, "b": 3})
    with pytest.raises(ValueError, match=r"^Value 6 is out of range \(min=None, max=5\)\. \(path=b\)$"):
        d.use_value_spec(spec)
    # the member converted before the refusal goes back, with the binding
    assert dict(dict.items(d)) == {"a": 1, "b": 3} and d._value_spec is None
    built = HostDict.__new__(HostDict)
    with pytest.raises(ValueError, match="Value 6 is out of range"):
        built.__init__({"a": 1, "b": 3}, value_spec=spec)
    # a refused construction keeps no binding and no rewrite, as a refused `use_value_spec` does
    assert dict(dict.items(built)) == {"a": 1, "b": 3} and built._value_spec is None


def test_the_answer_of_a_dict_transform_is_adopted_and_the_old_members_leave():
    inner = n.Dict([("x", n.Int())])
    given, made = HostDict(x=5), []

    def replace(d):
        made.append(HostDict(x=1))
        return {"n": d["m"], "m": made[0]}

    spec = n.Dict([("m", inner), ("n", inner)], transform=replace)
    d = HostDict({"m": given}, value_spec=spec, root_path=KeyPath("r"))
    assert list(dict.keys(d)) == ["n", "m"] and d["m"] is made[0]
    assert d["m"].sym_parent is d and d["m"].sym_path == KeyPath.parse("r.m") and d["m"]._value_spec is inner
    # the old member given again under another key is cloned there; the old one leaves
    assert d["n"] == {"x": 5} and d["n"] is not given and d["n"].sym_parent is d and d["n"].sym_path == KeyPath.parse("r.n")
    assert given.sym_parent is None


def test_an_answer_adoption_refuses_takes_the_binding_back():
    d = HostDict({"a": 1})
    with pytest.raises(ValueError, match="would create a cycle"):
        d.use_value_spec(n.Dict(transform=lambda d: {"a": d}))
    assert dict(dict.items(d)) == {"a": 1} and d._value_spec is None


def test_an_answer_a_key_refuses_leaves_the_members_as_they_were():
    armed = [False]

    class K(int):
        def __hash__(self):
            if armed[0]:
                raise RuntimeError("hash refused")
            return int.__hash__(self)

        __eq__ = int.__eq__

    def answer(d):
        a = {"z": 9}
        a[K(7)] = 1
        armed[0] = True
        return a

    child = HostDict(x=1)
    d = HostDict({"a": 1, "b": child})
    with pytest.raises(RuntimeError, match="hash refused"):
        d.use_value_spec(n.Dict(transform=answer))
    armed[0] = False
    assert dict(dict.items(d)) == {"a": 1, "b": {"x": 1}} and d._value_spec is None
    assert child.sym_parent is d


def not_an_int(path, field, v):
    return "s" if type(v) is int else v


# A member written back is taken as validated only when the apply's own
# checks cover it: another child transform's answer, or a partial value for a
# container that refuses them, is checked by the container's own write.
WRITE_BACK_UNCHECKED = {
    "bound_dict_foreign_transform": lambda: (
        HostDict({"a": 1}, value_spec=n.Dict([("a", n.Int())])),
        lambda d: d._value_spec.schema.apply(d, child_transform=not_an_int),
    ),
    "unbound_dict_foreign_transform": lambda: (
        HostDict({"a": 1}),
        lambda d: n.Dict([("a", n.Int())]).apply(d, child_transform=not_an_int),
    ),
    "unbound_list_foreign_transform": lambda: (
        hs.HostList([1]),
        lambda lst: n.List(n.Int()).apply(lst, child_transform=not_an_int),
    ),
}


@pytest.mark.parametrize("case", list(WRITE_BACK_UNCHECKED))
def test_a_write_back_another_transform_made_is_checked_by_the_container(case):
    container, apply = WRITE_BACK_UNCHECKED[case]()
    with pytest.raises(TypeError, match="Expect <class 'int'> but encountered <class 'str'>"):
        apply(container)
    held = dict.__getitem__(container, "a") if isinstance(container, dict) else list.__getitem__(container, 0)
    assert held == 1


def test_a_partial_write_back_into_a_strict_dict_is_checked_by_the_dict():
    def partial_when_two(v):
        return {"x": MISSING} if dict.get(v, "x") == 2 else v

    S = n.Schema([Field("m", n.Dict([("x", n.Int())], transform=partial_when_two))])
    d = HostDict({"m": {"x": 1}}, value_spec=n.Dict(S), wrap=False)
    dict.__getitem__(d, "m")["x"] = 2  # a plain member its owner changed
    with pytest.raises(ValueError, match="Required value is not specified"):
        S.apply(d, allow_partial=True)
    assert d._allow_partial is False and dict.__getitem__(d, "m") == {"x": 2}


def test_a_corrected_spec_binds_after_a_refused_one():
    d = HostDict({1: 2})
    with pytest.raises(KeyError, match=r"Keys \[1\] are not allowed in Schema"):
        d.use_value_spec(n.Dict([(n.StrKey(), n.Any())]))
    del d[1]  # schemaless again: any key may go
    spec = n.Dict([(n.StrKey(), n.Any())])
    assert d.use_value_spec(spec) is d and d._value_spec is spec


@pytest.mark.parametrize("bad", [1, n.Int(), n.List(n.Int())])
def test_use_value_spec_refuses_what_is_not_a_dict_spec(bad):
    d = HostDict(root_path=KeyPath("r"))
    with pytest.raises(ValueError) as e:
        d.use_value_spec(bad)
    assert str(e.value) == f"Value spec for dict must be a `nv.typing.Dict` object. Encountered: {bad!r} (path=r)"


def test_use_value_spec_none_unbinds_and_restores_writability():
    d = HostDict({"a": 1, "b": 2.0}, value_spec=spec_ab(), accessor_writable=False, sealed=True)
    assert d.use_value_spec(None) is d
    assert d._value_spec is None and d._accessor_writable and d._sealed  # the seal stays


@pytest.mark.parametrize("wrap", [True, False])
@pytest.mark.parametrize("scope", [None, True])
def test_use_value_spec_arguments_of_apply(wrap, scope):
    d = Recording({"a": 1, "b": 2.0}, wrap=wrap, root_path=KeyPath("r"))
    hs.clear()
    if scope is not None:
        n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, scope)
    d.use_value_spec(spec_ab(), allow_partial=False)
    [(path, _, allow_partial, transform)] = calls("custom_apply")
    assert path == KeyPath("r") and allow_partial is (scope is True)
    # the transform is made from the node's flag just stored, never from the scope
    assert calls("symbolic_transform_fn") == ([(False,)] if wrap else [])
    assert (transform is not None) == wrap
    assert d._allow_partial is False


def test_use_value_spec_stores_allow_partial():
    d = HostDict()
    d.use_value_spec(spec_ab(), allow_partial=True)
    assert d._allow_partial and d == {"a": MISSING, "b": MISSING}
    with pytest.raises(TypeError, match="^argument 'allow_partial'"):
        d.use_value_spec(None, allow_partial=1)


def test_a_dict_spec_applied_to_a_host_dict_binds_itself():
    spec = spec_ab()
    d = HostDict({"a": 1, "b": 2})
    assert spec.apply(d) is d
    assert d._value_spec is spec and d == {"a": 1, "b": 2.0}


def test_a_plain_symdict_takes_no_part_in_custom_typing():
    d = n.SymDict({"a": 1, "b": 2.0})
    d.use_value_spec(spec_ab())  # the engine never asks it: nothing binds
    assert d._value_spec is None


# A live member that the construction's spec converts is written back through
# its own write: a dict's item assignment, gated by the member's flags and
# notified to it; a list's no-check write, not notified. A sealed member
# refuses either.
LIVE_MEMBERS = {
    "dict": (lambda: HostDict(x=1), n.Dict([("x", n.Float())]), lambda m: dict.__getitem__(m, "x")),
    "list": (lambda: hs.HostList([1]), n.List(n.Float()), lambda m: list.__getitem__(m, 0)),
}
SEALED_MEMBER = {HostDict: "^Cannot modify field of a sealed Dict.", hs.HostList: "^Cannot set item for a sealed List."}


@pytest.mark.parametrize("sealed", [False, True], ids=["unsealed", "sealed"])
@pytest.mark.parametrize("make, member_spec, read", LIVE_MEMBERS.values(), ids=LIVE_MEMBERS.keys())
def test_a_live_member_converted_by_a_construction_is_written_through_its_own_write(make, member_spec, read, sealed):
    member = make()
    if sealed:
        member.sym_seal()
    hs.calls.clear()
    spec = n.Dict([("m", member_spec)])
    if sealed:
        with pytest.raises(hs.WritePermissionError, match=SEALED_MEMBER[type(member)]):
            HostDict(m=member, value_spec=spec)
        assert type(read(member)) is int
    else:
        HostDict(m=member, value_spec=spec)
        assert type(read(member)) is float
    notified = [updates for target, updates in calls("_notify_field_updates") if target is member]
    if isinstance(member, HostDict) and not sealed:
        assert [[(str(u.path), u.old_value, u.new_value) for u in us] for us in notified] == [[("x", 1, 1.0)]]
    else:
        assert notified == []


# ---------------------------------------------------------------- build_wrap_node


def test_build_wrap_node():
    spec, path, parent = spec_ab(), KeyPath("w"), HostDict()
    child, plain = HostDict(), [1]
    node = probe.build_wrap_node(HostDict, {"a": 1, "c": child, "l": plain}, spec, True, path, parent)
    assert type(node) is HostDict and list(node.items()) == [("a", 1), ("c", child), ("l", plain)]
    assert node_state(node) == dict(BLANK_NODE, path=path, parent=parent, spec=spec, allow_partial=True)
    # children take the node as parent, the parent is set afterwards
    assert child.sym_parent is node and child.sym_path == KeyPath("c", path)
    assert calls("custom_apply") == [] and calls("wrap_value") == []


def test_build_wrap_node_clones_an_owned_child():
    owner, child = HostDict(), HostDict()
    owner["c"] = child
    node = probe.build_wrap_node(HostDict, {"c": child}, spec_ab(), False, KeyPath("w"))
    assert node["c"] is not child and node["c"].sym_parent is node and child.sym_parent is owner


def test_build_wrap_node_under_origin_tracking():
    n._flag_scope_set(n._FLAG_ORIGIN_TRACKING, True)
    node = probe.build_wrap_node(HostDict, {}, spec_ab(), False, KeyPath())
    assert node._sym_origin == hs.Origin(None, "__init__")


def test_build_wrap_node_needs_new_to_give_a_symdict():
    class Odd(HostDict):
        def __new__(cls, *args):
            return [1]

    with pytest.raises(TypeError, match="^'list' object is not an instance of 'SymDict'$"):
        probe.build_wrap_node(Odd, {"a": 1}, spec_ab(), False, KeyPath())


# ---------------------------------------------------------------- accepts_partial, sym_items


@pytest.mark.parametrize(
    "own, scope, expected", [(False, None, False), (True, None, True), (False, True, True), (True, False, False)]
)
def test_accepts_partial(own, scope, expected):
    d = HostDict(allow_partial=own)
    if scope is not None:
        n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, scope)
    assert probe.accepts_partial(d) is expected


def test_sym_items_method():
    d = HostDict({"b": 1, "a": 2, "x": 3}, value_spec=n.Dict([("a", n.Int()), ("b", n.Int()), (n.StrKey(), n.Int())]))
    items = d.sym_items()
    d["a"] = 5
    assert list(items) == [("a", 2), ("b", 1), ("x", 3)]  # a snapshot in schema order
    with pytest.raises(TypeError):
        d.sym_items(1)


# ---------------------------------------------------------------- memory


def test_the_callback_cycle_is_collected():
    d = HostDict()
    d.__init__(onchange_callback=lambda: d)
    ref = weakref.ref(d)
    del d
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "make",
    [
        lambda: HostDict({"a": 1, "c": HostDict({"x": [1]})}, root_path=KeyPath("r"), sealed=True),
        lambda: HostDict({"a": 1, "b": 2}, value_spec=SPEC),
        swallow(lambda: HostDict({"a": "x"}, value_spec=SPEC)),
        swallow(lambda: HostDict({1.5: 1})),
        swallow(lambda: HostDict([("a",)])),
        lambda: probe.build_wrap_node(HostDict, {"a": 1, "c": HostDict()}, SPEC, False, KeyPath("w")),
        lambda: HostDict({"a": 1, "b": 2.0}, value_spec=SPEC).use_value_spec(SPEC),
        swallow(lambda: HostDict({"a": 1, "b": 2.0}, value_spec=SPEC).use_value_spec(n.Dict())),
    ],
)
def test_no_block_growth_over_constructions(make):
    assert block_growth(leak_round(make), 10_000) < 100  # a leak would grow by one block a round or more


# ---- a dict constructed again while a parent holds it -----------------------------------------

CYCLE_AT = (
    "^Inserting '{}' at path '{}' would create a cycle: the target container belongs to the "
    "inserted value's own symbolic tree\\.$"
)
P = KeyPath.parse


class Holder(norv_host.objects.HostObject):
    a: typing.Any = None


# Each construction route, given the dict's own ancestor under "x" after a member it would take first.
AGAIN_ROUTES = {
    "general": lambda c, up: c.__init__({"w": 2, "x": up}),
    "keyword": lambda c, up: c.__init__(w=2, x=up),
    "variable key": lambda c, up: c.__init__(
        {"w": 2, "x": up}, value_spec=n.Dict([("a", n.Int()), (n.StrKey(), n.Any())])
    ),
    "constant key": lambda c, up: c.__init__(
        {"w": 2, "x": up}, value_spec=n.Dict([("a", n.Int()), ("w", n.Int()), ("x", n.Any())])
    ),
    "constant key, a default": lambda c, up: c.__init__(
        {"w": 2, "x": up},
        value_spec=n.Dict([("a", n.Int()), ("w", n.Int()), ("x", n.Any()), ("v", n.Int(default=0))]),
    ),
    "pass-through": lambda c, up: c.__init__({"w": 2, "x": up}, value_spec=n.Dict(), pass_through=True),
    "object attributes": lambda c, up: c.__init__({"w": 2, "x": up}, as_object_attributes_container=True),
}


def reset_with_place(state, before):
    """What a refused construction leaves of a node's state: its reset, with
    the parent it names and that parent's path kept."""
    return (state["parent"], state["path"], state["allow_partial"], state["sealed"], state["spec"]) == (
        before["parent"], before["path"], False, False, None
    )


@pytest.mark.parametrize("route", AGAIN_ROUTES, ids=AGAIN_ROUTES.keys())
@pytest.mark.parametrize("ancestor", ["dict", "object"])
def test_a_held_dict_constructed_again_refuses_its_ancestor_with_its_parent_kept(route, ancestor):
    up = HostDict(k=HostDict(a=1)) if ancestor == "dict" else Holder(a=HostDict(a=1))
    c = up["k"] if ancestor == "dict" else up.a
    c._allow_partial = True
    before = node_state(c)
    with pytest.raises(ValueError, match=CYCLE_AT.format(type(up).__name__, f"{c.sym_path}.x")):
        AGAIN_ROUTES[route](c, up)
    # The reset stays; the members are screened before the first is stored
    # (the one-pass routes take only a dict that holds none); the parent the dict names is kept.
    assert dict(c) == {"a": 1}
    assert reset_with_place(node_state(c), before) and before["parent"] is up
    up.sym_seal()
    assert c._sealed


def test_a_held_dict_constructed_again_keeps_its_place_so_a_later_write_sees_the_cycle():
    d = HostDict(k=HostDict(a=1))
    c = d["k"]
    c.sym_seal()
    c.__init__(y=HostDict(), root_path=P("elsewhere"))  # the place decides the path
    assert d["k"] is c and c.sym_parent is d and c.sym_path == P("k")
    assert dict(c) == {"a": 1, "y": {}} and c["y"].sym_path == P("k.y") and c["y"].sym_parent is c
    assert not c._sealed  # construction checks no permission and unseals
    with pytest.raises(ValueError, match=CYCLE_AT.format("HostDict", "k.z")):
        c["z"] = d
    d.sym_seal()


def test_a_dict_naming_a_parent_keeps_it_whether_or_not_that_parent_holds_it_there():
    d = HostDict(k=HostDict())
    c = d["k"]
    d["k"] = 1  # replaced: detached
    dict.__setitem__(d, "j", c)  # held under another key than its path names
    c.sym_setparent(d)
    c.__init__(root_path=P("r"))  # the parent it names decides, not the root path
    assert c.sym_parent is d and c.sym_path == KeyPath()
    with pytest.raises(ValueError, match=CYCLE_AT.format("HostDict", "x")):
        c.__init__({"x": d})


def test_a_child_a_second_construction_replaces_leaves_the_tree():
    ch, kept = HostDict(z=1), HostDict(y=1)
    d = HostDict(a=ch, b=kept)
    d.__init__(a=None)
    assert d == {"a": None, "b": {"y": 1}} and d["b"] is kept and kept.sym_parent is d
    assert ch.sym_parent is None and ch.sym_path == KeyPath()
    assert HostDict(c=ch)["c"] is ch  # the next owner takes it, no clone


def test_a_child_given_again_under_its_own_key_is_taken_not_cloned():
    outer = HostDict(k=HostDict(a=HostDict()))
    d = outer["k"]
    c = d["a"]
    d.__init__(a=c)
    assert d["a"] is c and c.sym_parent is d and c.sym_path == P("k.a")


@pytest.mark.parametrize("take_out", [lambda e: e.clear(), lambda e: e.pop(), lambda e: e.remove(e[0])])
def test_a_dict_taken_out_of_a_list_refuses_itself_with_the_parent_it_names_kept(take_out):
    # It still names the list, which no longer holds it: the construction
    # would drop that parent and meet the dict itself free.
    d = HostDict(a=1)
    e = hs.HostList([d])
    take_out(e)
    d._allow_partial = True
    before = node_state(d)
    with pytest.raises(ValueError, match=CYCLE_AT.format("HostDict", re.escape("[0].x"))):
        d.__init__({"x": d})
    assert dict(d) == {"a": 1} and reset_with_place(node_state(d), before) and d.sym_parent is e


def test_a_root_dict_constructed_again_with_itself_refuses_before_it_merges():
    d = HostDict(a=1)
    d._allow_partial = True
    before = node_state(d)
    with pytest.raises(ValueError, match=CYCLE_AT.format("HostDict", "r.x")):
        d.__init__({"w": 2, "x": d}, root_path=P("r"))
    assert dict(d) == {"a": 1} and reset_with_place(node_state(d), dict(before, path=P("r")))


# ---- a node keeps the parent it names; one screen where the stored values are known -------------


def held_under(key):
    d = HostDict()
    d[key] = HostDict()
    (c,) = dict.values(d)
    return d, c


def moved_path():
    d = HostDict(k=HostDict())
    c = d["k"]
    c.sym_setpath(P("elsewhere"))
    return d, c


def no_path():
    d = HostDict(k=HostDict())
    c = d["k"]
    with pytest.raises(Exception):
        c.sym_setpath(None)  # stores None, then raises
    return d, c


# A place a look-up by the path's last key would not find.
UNFOUND_PLACES = {
    "a str subclass key": lambda: held_under(Caseless("K")),
    "an int subclass key": lambda: held_under(OddInt(1)),
    "a path moved": moved_path,
    "no path": no_path,
}


@pytest.mark.parametrize("then", ["construct", "write"])
@pytest.mark.parametrize("place", UNFOUND_PLACES.values(), ids=UNFOUND_PLACES.keys())
def test_a_dict_constructed_again_keeps_the_parent_it_names_wherever_its_path_points(place, then):
    d, c = place()
    if then == "construct":
        with pytest.raises(ValueError, match="would create a cycle"):
            c.__init__({"x": d})
    else:
        c.__init__({"y": 1})
        with pytest.raises(ValueError, match="would create a cycle"):
            c["x"] = d
    assert c.sym_parent is d and dict.get(c, "x") is None


class Box:
    """A host container that follows the symbolic protocol: it adopts what it holds."""

    def __init__(self):
        self.sym_parent, self.sym_path, self.sym_mode, self.held = None, KeyPath(), True, {}

    def sym_clone(self):
        return Box()

    def sym_setparent(self, parent):
        self.sym_parent = parent

    def sym_setpath(self, path):
        self.sym_path = path

    def put(self, key, node):
        self.held[key] = node
        node.sym_setpath(KeyPath(key))
        node.sym_setparent(self)


def test_a_dict_a_host_container_holds_keeps_it_as_parent_across_a_second_init():
    box, c = Box(), HostDict()
    box.put("c", c)
    c.__init__({"y": 1})
    assert c.sym_parent is box and c.sym_path == P("c")
    with pytest.raises(ValueError, match=CYCLE_AT.format("Box", "c.x")):
        c["x"] = box
    assert box.sym_parent is None


def sorting_key(c, target, seen):
    def key(e):
        if e is c:
            try:
                c.__init__({"x": target})
            except ValueError as exc:
                seen.append(exc)
        return 0

    return key


class Ordered(HostDict):
    """Runs its `hook` when compared."""

    hook = None

    def __lt__(self, other):
        if Ordered.hook is not None:
            Ordered.hook()
        return False


@pytest.mark.parametrize("by", ["key", "__lt__"])
@pytest.mark.parametrize("target", ["the list", "the root"])
def test_an_element_constructed_again_while_its_list_sorts_refuses_the_list(by, target):
    c = Ordered(a=1)
    lst = hs.HostList([c, Ordered(a=2)])
    root = HostDict(k=lst)
    up = lst if target == "the list" else root
    seen = []
    if by == "key":
        lst.sort(key=sorting_key(c, up, seen))
    else:
        Ordered.hook = lambda: sorting_key(c, up, seen)(c)
        try:
            lst.sort()
        finally:
            Ordered.hook = None
    # The list is empty while it sorts; the element still names it and refuses it.
    assert seen and all("would create a cycle" in str(e) for e in seen)
    assert "x" not in c and c.sym_parent is lst and root.sym_parent is None


def test_a_held_dict_refuses_its_ancestor_after_the_errors_the_one_pass_raises_first():
    up = HostDict(k=HostDict())
    c = up["k"]
    # An extra key is refused before anything is stored, then a bad value as it comes.
    with pytest.raises(KeyError, match="zz"):
        c.__init__({"x": up, "zz": 1}, value_spec=n.Dict([("x", n.Any())]))
    with pytest.raises(TypeError, match="Expect <class 'int'>"):
        c.__init__({"x": up}, value_spec=n.Dict([("x", n.Int())]))
    with pytest.raises(ValueError, match=CYCLE_AT.format("HostDict", "k.x")):
        c.__init__({"x": up}, value_spec=n.Dict([("x", n.Any())]))
    assert dict(c) == {} and c.sym_parent is up


class Storing(HostDict):
    """A member that stores `node` under `key` of its new parent when adopted."""

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and getattr(self, "_store", None):
            key, node = self._store
            self._store = None
            parent[key] = node


def test_a_member_a_hook_stores_that_the_construction_overwrites_leaves_the_tree():
    d, m = HostDict(), HostDict(z=1)
    hook = Storing(q=1)
    hook._store = ("a", m)
    d.__init__({"b": hook, "a": None})
    assert d == {"b": {"q": 1}, "a": None}
    assert m.sym_parent is None and m.sym_path == KeyPath()


def test_a_former_child_stored_again_under_another_key_stays_attached():
    Rec = norv_host.records.record_class("Moved", {"v": (int, 0)})
    rec = Rec()
    d = HostDict(a=rec)
    d.__init__({"a": None, "b": rec})
    assert d["b"] is rec and rec.sym_parent is d and rec.sym_path == P("b")


def test_a_constructed_dict_whose_path_was_set_to_none_is_no_blank_dict():
    d = HostDict(a=HostDict())
    with pytest.raises(Exception):
        d.sym_setpath(None)  # stores None, then raises
    # A missing value deletes the member, as in any constructed dict (a blank one stores it).
    d._set_item_without_permission_check("a", MISSING)
    assert "a" not in d


# Host code that adoption of a transform's answer runs (a member's
# `sym_setparent`) writes into the container being bound: the answer's
# members replace that write too, and what it stored leaves the container.
def inject(target):
    injected.append(HostDict(z=1))
    if isinstance(target, dict):
        target["inj"] = injected[-1]
    else:
        target.append(injected[-1])


injected = []


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_what_adoption_writes_into_a_container_taking_an_answer_leaves_it(kind):
    if kind == "dict":
        container = HostDict({"a": 1})
        spec = n.Dict(
            n.Schema([Field(n.StrKey(), n.Any())], allow_nonconst_keys=True),
            transform=lambda d: {"e": OnAdoption(a=1), "b": 2},
        )
        members = lambda: list(dict.values(container))  # noqa: E731
    else:
        container = hs.HostList([1, 2])
        spec = n.List(n.Any(), transform=lambda xs: [OnAdoption(a=1), 3])
        members = lambda: list(list.__iter__(container))  # noqa: E731
    on_adoption(container, inject)
    container.use_value_spec(spec)
    assert not any(m is injected[-1] for m in members())
    assert injected[-1].sym_parent is None


def test_a_write_back_into_a_dict_rebound_meanwhile_is_checked_by_the_new_binding():
    new = n.Dict(n.Schema([Field(n.StrKey(), n.Int())], allow_nonconst_keys=True))
    schema = n.Schema([Field(n.StrKey(), n.Any().set_transform(lambda x: OnAdoption(v=x)))], allow_nonconst_keys=True)
    d = HostDict({"a": 1})
    on_adoption(d, lambda target: (target.use_value_spec(None), target.use_value_spec(new)))
    with pytest.raises(TypeError, match="Expect <class 'int'>"):
        d.use_value_spec(n.Dict(schema))
    assert dict(dict.items(d)) == {"a": 1}


# Host code a construction runs (a member's adoption hook, the source's
# iteration) binds a spec to the container being constructed: the
# construction binds its own spec only at its end, so each store checks that
# no other binding came meanwhile, and the member adopted for a store refused
# there leaves the container again.
def rebind(target):
    if isinstance(target, list):
        target.use_value_spec(n.List(n.Int(), max_size=1))
    else:
        target.use_value_spec(n.Dict([("a", n.Int(default=0))]))


def rebinding_source(target, *items):
    yield items[0]
    rebind(target)
    yield from items[1:]


ANY_MB = [("m", n.Any()), ("b", n.Any())]

BOUND_DURING_CONSTRUCTION = {
    "list, schemaless": (hs.HostList, lambda c, m: c.__init__([m, 1, 2])),
    "list, an insertion": (hs.HostList, lambda c, m: c.__init__([hs.Insertion(m), 1, 2])),
    "list, passed through": (
        hs.HostList,
        lambda c, m: c.__init__([m, 1, 2], value_spec=n.List(n.Any()), pass_through=True),
    ),
    "list, validated": (hs.HostList, lambda c, m: c.__init__([m, 1, 2], value_spec=n.List(n.Any()))),
    "list, scalars in one slice": (hs.HostList, lambda c, m: c.__init__(rebinding_source(c, 1, 2))),
    "list, fused": (hs.HostList, lambda c, m: c.__init__(rebinding_source(c, 1, 2), value_spec=n.List(n.Int()))),
    "dict, schemaless": (HostDict, lambda c, m: c.__init__({"m": m, "b": 1})),
    "dict, passed through": (
        HostDict,
        lambda c, m: c.__init__({"m": m, "b": 1}, value_spec=n.Dict(ANY_MB), pass_through=True),
    ),
    "dict, single pass": (HostDict, lambda c, m: c.__init__({"m": m, "b": 1}, value_spec=n.Dict(ANY_MB))),
    "dict, the single pass's own method": (
        HostDict,
        lambda c, m: c.try_single_pass_schemaful_construct(n.Dict(ANY_MB), {"m": m, "b": 1}, None),
    ),
    "dict, general route": (
        HostDict,
        lambda c, m: c.__init__({"m": m, "b": 1}, value_spec=n.Dict(ANY_MB, transform=lambda d: d)),
    ),
}


@pytest.mark.parametrize("make, construct", BOUND_DURING_CONSTRUCTION.values(), ids=BOUND_DURING_CONSTRUCTION.keys())
def test_a_spec_bound_during_the_construction_refuses_its_next_store(make, construct):
    container, member = make(), OnAdoption(z=1)
    on_adoption(container, rebind)
    title = "List" if isinstance(container, list) else "Dict"
    with pytest.raises(RuntimeError, match=f"^{title} bound to another value spec during its construction\\.$"):
        construct(container, member)
    OnAdoption.target = None
    # Nothing past what the binding took: the list empty, the dict with the default its spec filled.
    if title == "List":
        assert list.__len__(container) == 0 and container._value_spec.max_size == 1
    else:
        assert dict(dict.items(container)) == {"a": 0} and list(container._value_spec.schema.keys()) == ["a"]
    assert member.sym_parent is None and member.sym_path == KeyPath()


# The construction's own spec, bound by a hook before the construction binds
# it: the stores after it would go unchecked (the construction's binding then
# finds that spec already bound), so they are refused as any other binding.
OWN_SPEC_BOUND = {
    "list": (hs.HostList, lambda: n.List(n.Any(), max_size=2), lambda c, m, s: c.__init__([m, 1, 2, 3], value_spec=s)),
    "dict": (HostDict, lambda: n.Dict([(n.StrKey(), n.Int())]), lambda c, m, s: c.__init__({"a": m}, value_spec=s)),
}


@pytest.mark.parametrize("make, spec_of, construct", OWN_SPEC_BOUND.values(), ids=OWN_SPEC_BOUND.keys())
def test_the_constructions_own_spec_bound_during_it_refuses_its_next_store(make, spec_of, construct):
    container, member, spec = make(), OnAdoption(z=1), spec_of()
    on_adoption(container, lambda target: target.use_value_spec(spec))
    title = "List" if isinstance(container, list) else "Dict"
    with pytest.raises(RuntimeError, match=f"^{title} bound to another value spec during its construction\\.$"):
        construct(container, member, spec)
    OnAdoption.target = None
    assert member.sym_parent is None and member.sym_path == KeyPath()
    assert not any(v is member for v in (list.__iter__(container) if title == "List" else dict.values(container)))


@pytest.mark.parametrize("route", ["try_single_pass_schemaful_construct", "try_fused_schemaful_construct"])
def test_a_one_pass_construct_keeps_to_the_binding_it_found(route):
    d = HostDict()
    d.use_value_spec(n.Dict([(n.StrKey(), n.Int())]))  # bound before the call, still empty
    spec = n.Dict([("b", n.Int())])
    args = (spec, {"b": 1}, None) if route.startswith("try_single") else (spec, {"b": 1})
    assert getattr(d, route)(*args) is True
    assert dict(dict.items(d)) == {"b": 1} and d._value_spec is spec


# ---- a refused construction lets go of the free values it adopted ------------------------------

ROW = n.Dict([("a", n.Int())])
OPEN_ROWS = n.Dict([(n.StrKey(), ROW)])


REFUSING_DICT_ROUTES = {
    "general route": (TypeError, lambda live: HostDict({"b": live, "x": "bad"}, value_spec=OPEN_ROWS)),
    "general route, keywords": (TypeError, lambda live: HostDict(b=live, x="bad", value_spec=OPEN_ROWS)),
    "single pass": (
        TypeError,
        lambda live: HostDict({"b": live, "x": "bad"}, value_spec=n.Dict([("b", ROW), ("x", n.Int())])),
    ),
    "schemaless, a later key refused": (KeyError, lambda live: HostDict({"b": live, 2.5: 1})),
    "schemaless, a later member refused": (LookupError, lambda live: HostDict(b=live, c=held_elsewhere())),
    "pass-through, a later member refused": (
        LookupError,
        lambda live: HostDict(
            b=live, c=held_elsewhere(), value_spec=n.Dict([(n.StrKey(), n.Any())]), pass_through=True
        ),
    ),
}


@pytest.mark.parametrize("route", list(REFUSING_DICT_ROUTES))
def test_a_refused_construction_lets_go_of_a_free_value_it_adopted(route):
    exc, construct = REFUSING_DICT_ROUTES[route]
    live = HostDict(a=1, root_path=KeyPath.parse("r.s"))  # free, at a place of its own
    with pytest.raises(exc):
        construct(live)
    assert live.sym_parent is None and live.sym_path == KeyPath.parse("r.s")
    h = HostDict()
    h["x"] = live  # taken as it is, not cloned as a node held elsewhere
    assert h["x"] is live and live.sym_parent is h and live.sym_path == KeyPath.parse("x")


@pytest.mark.parametrize("typed", [True, False], ids=["typed", "schemaless"])
def test_a_refused_second_construction_lets_go_of_what_it_adopted_and_keeps_its_members(typed):
    kept = HostDict(a=0)
    d = HostDict(k=kept)
    live = HostDict(a=1)
    with pytest.raises(TypeError if typed else LookupError):
        if typed:
            d.__init__({"b": live, "x": "bad"}, value_spec=OPEN_ROWS)
        else:
            d.__init__(b=live, c=held_elsewhere())
    # The member it held stays; the value it took free it does not keep.
    assert d["k"] is kept and kept.sym_parent is d and kept.sym_path == KeyPath.parse("k")
    assert "b" not in d and live.sym_parent is None and live.sym_path == KeyPath()
    h = HostDict()
    h["x"] = live
    assert h["x"] is live


# ---- a node held elsewhere, given to a typed construction ----------------------------------------


@pytest.mark.parametrize("kind", [dict, list], ids=["a dict under a Dict field", "a list under a List field"])
@pytest.mark.parametrize("sealed", [False, True], ids=["open tree", "sealed tree"])
@pytest.mark.parametrize("attrs", [False, True], ids=["dict", "attributes container"])
def test_a_typed_construction_clones_a_node_held_elsewhere_before_it_validates_it(kind, sealed, attrs):
    src = HeldElsewhere(kind, sealed)
    d = hs.HostDict({"c": src.node}, value_spec=n.Dict([("c", src.spec)]), as_object_attributes_container=attrs)
    src.assert_validated_clone(d["c"], None if attrs else d)
    src.assert_untouched()


# Inside a plain list given for a member, where the dict's general route (an
# open key spec) or a typed list's construction applies the spec to the
# members once they are stored: the node held elsewhere is cloned first.
PLAIN_HOLDERS = {
    "dict general route": (
        lambda spec: n.Dict([(n.StrKey(), n.List(spec))]),
        lambda node, spec: hs.HostDict({"a": [node]}, value_spec=spec),
        lambda made: made["a"][0],
    ),
    "typed list": (
        lambda spec: n.List(n.List(spec)),
        lambda node, spec: hs.HostList([[node]], value_spec=spec),
        lambda made: made[0][0],
    ),
}


@pytest.mark.parametrize("holder", PLAIN_HOLDERS.values(), ids=PLAIN_HOLDERS.keys())
@pytest.mark.parametrize("sealed", [False, True], ids=["open tree", "sealed tree"])
def test_a_construction_clones_a_node_held_elsewhere_inside_a_plain_member(holder, sealed):
    spec_of, make, reach = holder
    src = HeldElsewhere(dict, sealed)
    made = make(src.node, spec_of(src.spec))
    stored = reach(made)
    assert stored is not src.node and stored == {"d": 5} and stored._value_spec is src.spec
    src.assert_untouched()
