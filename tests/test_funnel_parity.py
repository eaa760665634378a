"""Every route through the validation funnel gives the value spec's own
answer: a type is claimed only for the candidate a Union's dispatch reaches
(the type map, then the candidates in order), and only when that candidate
decides it without its transform or freeze. The reference is `spec.apply`
under the field's path; the routes are `Schema.apply` on its all-constant,
open-plan and general routes, `Schema.validate`, `Dict(schema).apply`, object
keyword construction and attribute writes, record construction and typed
symbolic dict construction. An explicit missing value for a field with a
default becomes the default on every route, and a missing or absent value
is filled with a fresh one: a copy of the spec's default, or one call of
its factory."""

import copy
import os
import re
import typing

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from norv_core import _native as n
import norv_host
from norv_host import objects as ho, records as hr, symbolic as hs, typing as ht

norv_host.install()

F = n.Field
P = n.KeyPath.parse
MISSING = ho.MISSING_VALUE
ASAN = bool(os.environ.get("NORV_ASAN")) or "asan" in os.environ.get("LD_PRELOAD", "")


class Accepting:
    """A class whose `__nv_accept__` turns ints into instances."""

    def __init__(self, v):
        self.v = v

    @classmethod
    def __nv_accept__(cls, value):
        return cls(value) if type(value) is int else NotImplemented

    def __eq__(self, other):
        return type(other) is Accepting and other.v == self.v

    __hash__ = object.__hash__

    def __repr__(self):
        return f"Accepting({self.v!r})"


class Plain:
    def __eq__(self, other):
        return type(other) is type(self)

    __hash__ = object.__hash__

    def __repr__(self):
        return "Plain()"


class Node(Plain):
    """A tree node class its fields name by text: a forward reference the
    registry resolves."""

    def __repr__(self):
        return "Node()"


ht.register(Node, "FunnelParityNode")


class Partial(Plain):
    """Maybe partial, and partial: refused where partial values are not allowed."""

    __norv_maybe_partial__ = True
    sym_partial = True

    def __repr__(self):
        return "Partial()"


class Custom(Plain):
    """Custom-typed: a Union asks the value before any candidate."""

    __norv_custom_typing__ = True

    def custom_apply(self, path, spec, allow_partial=False, child_transform=None):
        return (False, "custom")

    def __repr__(self):
        return "Custom()"


def twice(v):
    return v * 2


def plus_one(v):
    return v + 1


def negate(v):
    return not v


def with_zero(v):
    return v | {0}


def doubled_items(v):
    return tuple(x * 2 for x in v)


# ---------------------------------------------------------------- the routes


def outcome(fn):
    """What a call gives: ("ok", type, value), or (exception type, message)."""
    try:
        v = fn()
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return (type(e), str(e))
    return ("ok", type(v), v)


class DictSub(dict):
    """A dict subclass: `Schema.apply` takes its general route."""


def schema_of(make_spec):
    return n.Schema([F("f", make_spec())])


def open_schema_of(make_spec):
    return n.Schema([F("f", make_spec()), F(n.StrKey(), n.Any())], allow_nonconst_keys=True)


def object_class(make_spec):
    return type("Holder", (ho.HostObject,), {"f": F("f", make_spec())})


def record_of(make_spec):
    return hr.record_class("Rec", {"f": make_spec()})


def wildcard_schema_of(make_spec):
    return n.Schema([F(n.StrKey(), make_spec())], allow_nonconst_keys=True)


def bound_later(container, spec):
    container.use_value_spec(spec)
    return container


def appended(spec, values):
    lst = hs.HostList(value_spec=spec)
    for v in values:
        lst.append(v)
    return lst


def attribute_write(make_spec, v):
    # Made without the field's value, then written as a whole object.
    obj = object_class(make_spec)(allow_partial=True)
    obj._allow_partial = False
    obj.f = v
    return obj.f


ROUTES = {
    "schema_const": lambda mk, v: schema_of(mk).apply({"f": v})["f"],
    "schema_open": lambda mk, v: open_schema_of(mk).apply({"f": v})["f"],
    "schema_general": lambda mk, v: schema_of(mk).apply(DictSub({"f": v}))["f"],
    "schema_validate": lambda mk, v: schema_of(mk).validate({"f": v}),
    "dict_spec": lambda mk, v: n.Dict(schema_of(mk)).apply({"f": v})["f"],
    "object_construct": lambda mk, v: object_class(mk)(f=v).f,
    "object_write": attribute_write,
    "record_construct": lambda mk, v: record_of(mk)(f=v).f,
    "record_driver_construct": lambda mk, v: hr.record_class("Rec", {"f": mk()}, native=False)(f=v).f,
    "sym_dict_construct": lambda mk, v: hs.HostDict({"f": v}, value_spec=n.Dict(schema_of(mk)))["f"],
    "sym_dict_wildcard": lambda mk, v: hs.HostDict({"f": v}, value_spec=n.Dict(wildcard_schema_of(mk)))["f"],
    "sym_dict_use_value_spec": lambda mk, v: bound_later(hs.HostDict({"f": v}), n.Dict(schema_of(mk)))["f"],
    "sym_list_construct": lambda mk, v: hs.HostList([v], value_spec=n.List(mk()))[0],
    "sym_list_use_value_spec": lambda mk, v: bound_later(hs.HostList([v]), n.List(mk()))[0],
    "sym_list_append": lambda mk, v: appended(n.List(mk()), [v])[0],
    "sym_list_copy": lambda mk, v: appended(n.List(mk()), [v]).copy()[0],
}
# Where a route puts the value: its path in messages.
ROUTE_PATHS = {route: P("[0]") for route in ROUTES if route.startswith("sym_list")}


def reference(make_spec, v, path=P("f")):
    return outcome(lambda: make_spec().apply(copy.deepcopy(v), root_path=path))


def route_reference(route, make_spec, v):
    return reference(make_spec, v, ROUTE_PATHS.get(route, P("f")))


def route_outcome(route, make_spec, v):
    return outcome(lambda: ROUTES[route](make_spec, copy.deepcopy(v)))


def agrees(route, expected, got):
    if route == "schema_validate" and expected[0] == "ok":
        return got == ("ok", type(None), None)
    return got == expected


# ---------------------------------------------------------------- the table

# (id, spec factory, value). Every row but the controls was decided
# differently by the funnel than by the spec's own pipeline.
ROWS = [
    # an open Any next to a candidate that transforms, is frozen, strict or nested
    ("any_str_transform", lambda: n.Union([n.Str().set_transform(str.upper), n.Any()]), "a"),
    ("any_tuple_transform", lambda: n.Union([n.Tuple([n.Int()]).set_transform(doubled_items), n.Any()]), (1,)),
    ("any_int_transform", lambda: n.Union([n.Int().set_transform(plus_one), n.Any()]), 3),
    ("any_bool_transform", lambda: n.Union([n.Bool().set_transform(negate), n.Any()]), True),
    ("any_bytes_transform", lambda: n.Union([n.Object(bytes).set_transform(twice), n.Any()]), b"x"),
    ("any_float_transform", lambda: n.Union([n.Float().set_transform(twice), n.Any()]), 2.5),
    ("any_set_transform", lambda: n.Union([n.Object(set).set_transform(with_zero), n.Any()]), {1}),
    ("any_frozen_str", lambda: n.Union([n.Str(default="x").freeze(), n.Any()]), "a"),
    ("any_strict_int", lambda: n.Union([n.Int(strict=True), n.Any()]), True),
    ("any_nested_union", lambda: n.Union([n.Union([n.Str(regex="b$"), n.Int()]), n.Any()]), "a"),
    # no type map: the first candidate in order whose value type holds the value
    ("enum_before_str", lambda: n.Union([n.Enum(["a"]), n.Str()]), "z"),
    ("enum_before_int", lambda: n.Union([n.Enum([1, 2, None]), n.Int()]), 0),
    ("bounded_int_before_bool", lambda: n.Union([n.Int(max_value=0), n.Bool(), n.Callable([])]), True),
    ("transformed_int_before_object", lambda: n.Union([n.Int().set_transform(str), n.Object(int)]), 3),
    ("transformed_any_before_str", lambda: n.Union([n.Any().set_transform(twice), n.Str(), n.Callable([])]), "b"),
    ("object_int_before_bounded_int", lambda: n.Union([n.Object(int), n.Int(min_value=5)]), 3),
    ("any_before_regex_str", lambda: n.Union([n.Any(), n.Str(regex="^a"), n.Callable([])]), "b"),
    # int to float only where the pipeline would widen it
    ("transformed_float", lambda: n.Float().set_transform(twice), 3),
    ("frozen_float", lambda: n.Float(default=1.0).freeze(), 3),
    ("transformed_int_and_float", lambda: n.Union([n.Int().set_transform(plus_one), n.Float()]), 3),
    ("object_int_and_float", lambda: n.Union([n.Object(int), n.Float()]), 3),
    ("enum_int_str_and_float", lambda: n.Union([n.Enum([1, "a"]), n.Float()]), 3),
    ("transformed_any_and_float", lambda: n.Union([n.Any().set_transform(twice), n.Float()]), 3),
    ("accepting_class_before_float", lambda: n.Union([n.Object(Accepting), n.Float()]), 3),
    ("bounded_float_and_str", lambda: n.Union([n.Float(min_value=0.0, max_value=2.5), n.Str()]), 3),
    # a custom-typed value asks itself before the Union's candidates
    ("custom_typed_object", lambda: n.Union([n.Object(Custom), n.Int(), n.Callable([])]), Custom()),
    # an unresolved forward reference holds back the Union's dispatch
    ("unresolved_forward_reference", lambda: n.Union([n.Object("FunnelParityLater"), n.Int(min_value=0)]), -1),
]

CONTROLS = [
    ("float_and_str", lambda: n.Union([n.Float(), n.Str()]), 3),
    ("str_before_enum", lambda: n.Union([n.Str(), n.Enum(["a"])]), "z"),
    ("tuple_and_any", lambda: n.Union([n.Tuple([n.Int()]), n.Any()]), (1,)),
    ("tuple_and_any_str", lambda: n.Union([n.Tuple([n.Int()]), n.Any()]), "a"),
    ("frozen_str_and_any_default", lambda: n.Union([n.Str(default="x").freeze(), n.Any()]), "x"),
    ("str_and_float", lambda: n.Union([n.Str(), n.Float()]), 3),
    ("bounded_float_in_range", lambda: n.Float(min_value=0.0), 3),
    ("partial_object_in_union", lambda: n.Union([n.Object(Partial), n.Int()]), Partial()),
    ("custom_typed_object_alone", lambda: n.Object(Custom), Custom()),
    # an Object candidate whose value type is not a class: a name, `X | Y`, an alias
    ("object_by_registered_name", lambda: n.Union([n.Object("FunnelParityNode"), n.Int()]), 1),
    ("object_by_registered_name_str", lambda: n.Union([n.Object("FunnelParityNode"), n.Str()]), "x"),
    ("object_by_registered_name_node", lambda: n.Union([n.Object("FunnelParityNode"), n.Int()]), Node()),
    ("object_by_name_alone", lambda: n.Object("FunnelParityNode"), Node()),
    ("object_by_forward_ref", lambda: n.Union([n.Object(ht.ForwardRef("FunnelParityNode")), n.Int()]), 1),
    ("object_of_union_type", lambda: n.Union([n.Float(), n.Object(int | str)]), 1),
    ("object_of_union_type_str", lambda: n.Union([n.Float(), n.Object(int | str)]), "a"),
    ("object_of_typing_union", lambda: n.Union([n.Object(typing.Union[int, str]), n.Bool()]), True),
    ("object_of_optional_alone", lambda: n.Object(typing.Optional[int]), 3),
    ("object_of_generic_alias", lambda: n.Union([n.Object(typing.List[int]), n.Int()]), 1),
]


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("make_spec, value", [r[1:] for r in ROWS + CONTROLS], ids=[r[0] for r in ROWS + CONTROLS])
def test_every_route_gives_the_specs_own_answer(route, make_spec, value):
    expected = route_reference(route, make_spec, value)
    got = route_outcome(route, make_spec, value)
    assert agrees(route, expected, got), (expected, got)


# A field's record is built once; a name's class is asked anew on every use.
# After the name names another class, or none, every route still gives the
# spec's own answer: a union that names a class by text claims nothing.
def rebind_registry(target):
    def rebind(name, ref):
        if target is None:
            ht.REGISTRY.pop(name, None)
        else:
            ht.REGISTRY[name] = target

    return rebind


def rebind_ref(target):
    return lambda name, ref: ref.resolve(target)


# (id, the named Object's transform, the other candidates, how the name changes, value)
RENAMED = [
    ("bounded_int_then_int", None, [n.Int(min_value=5)], rebind_registry(int), 3),
    ("transformed_object_then_int", str, [n.Int()], rebind_registry(int), 3),
    ("regex_str_then_str", None, [n.Str(regex="^a")], rebind_registry(str), "b"),
    ("bounded_int_then_unregistered", None, [n.Int(min_value=5)], rebind_registry(None), 3),
    ("bounded_int_ref_resolved_to_int", None, [n.Int(min_value=5)], rebind_ref(int), 3),
]

RENAMED_ROUTES = {
    "schema": lambda s, H, R, v: s.apply({"f": v})["f"],
    "object": lambda s, H, R, v: H(f=v).f,
    "record": lambda s, H, R, v: R(f=v).f,
    "typed_dict": lambda s, H, R, v: hs.HostDict({"f": v}, value_spec=n.Dict(s))["f"],
}


@pytest.mark.parametrize("route", list(RENAMED_ROUTES))
@pytest.mark.parametrize(
    "transform, others, rebind, value", [r[1:] for r in RENAMED], ids=[r[0] for r in RENAMED]
)
def test_a_record_built_before_a_name_changes_gives_the_specs_answer(route, transform, others, rebind, value):
    name = f"FunnelParityRenamed_{route}"
    ref = ht.ForwardRef(name)
    ht.REGISTRY[name] = Node
    try:
        named = n.Object(ref) if transform is None else n.Object(ref).set_transform(transform)
        spec = n.Union([named] + [copy.deepcopy(o) for o in others])
        s = n.Schema([F("f", copy.deepcopy(spec))])
        H = type("H", (ho.HostObject,), {"f": F("f", copy.deepcopy(spec))})
        R = hr.record_class("R", {"f": copy.deepcopy(spec)})
        # The field's record is built while the name is Node, whatever the outcome.
        outcome(lambda: RENAMED_ROUTES[route](s, H, R, Node()))
        rebind(name, ref)
        expected = outcome(lambda: spec.apply(value, root_path=P("f")))
        assert outcome(lambda: RENAMED_ROUTES[route](s, H, R, value)) == expected
    finally:
        ht.REGISTRY.pop(name, None)


# A class marked custom-typed after a field's record was built: a union asks
# its instances first from then on, on every route; an Object spec alone
# takes an instance of exactly its class before asking it.
def later_custom_class():
    class Late(Plain):
        def custom_apply(self, path, spec, allow_partial=False, child_transform=None):
            return (False, "custom")

        def __repr__(self):
            return "Late()"

    return Late


LATE_CUSTOM = [
    ("union by type map", lambda K: n.Union([n.Object(K), n.Int()])),
    ("noneable union", lambda K: n.Union([n.Object(K), n.Str()]).noneable()),
    ("union of two classes", lambda K: n.Union([n.Object(K), n.Object(Plain)])),
    ("object alone (control)", lambda K: n.Object(K)),
]



def _late_cases():
    # A typed dict's construction asks the value by itself: its rows are controls.
    for row_id, make_spec in LATE_CUSTOM:
        for route in RENAMED_ROUTES:
            case = f"{row_id}-{route}"
            if route == "typed_dict" and "(control)" not in row_id:
                case += " (control)"
            yield pytest.param(route, make_spec, id=case)


@pytest.mark.parametrize("route, make_spec", list(_late_cases()))
def test_a_record_built_before_a_class_is_marked_custom_typed_gives_the_specs_answer(route, make_spec):
    K = later_custom_class()
    spec = make_spec(K)
    s = n.Schema([F("f", copy.deepcopy(spec))])
    H = type("H", (ho.HostObject,), {"f": F("f", copy.deepcopy(spec))})
    R = hr.record_class("R", {"f": copy.deepcopy(spec)})
    # The field's record is built while K is a plain class.
    assert RENAMED_ROUTES[route](s, H, R, K()) == K()
    K.__norv_custom_typing__ = True
    value = K()
    expected = outcome(lambda: spec.apply(value, root_path=P("f")))
    assert outcome(lambda: RENAMED_ROUTES[route](s, H, R, value)) == expected


# An Object candidate naming its class by text, or by `X | Y`, crashed the
# process on first use: run where a crash is a failed row, not a lost worker.
NOT_A_CLASS_CHILD = """
import copy, sys
sys.path.insert(0, {tests!r})
import test_funnel_parity as t
from norv_core import _native as n
specs = [
    (lambda: n.Union([n.Object("FunnelParityNode"), n.Int()]), [1, t.Node(), "x"]),
    (lambda: n.Union([n.Object("FunnelParityNode"), n.Str()]), ["x", t.Node(), 2]),
    (lambda: n.Union([n.Float(), n.Object(int | str)]), [1, "a", 2.5]),
]
for make_spec, values in specs:
    for v in values:
        for route in t.ROUTES:
            expected = t.route_reference(route, make_spec, v)
            got = t.route_outcome(route, make_spec, v)
            if not t.agrees(route, expected, got):
                print("differs", route, v, expected, got)
print("done")
"""


def test_a_candidate_that_names_no_class_on_every_route(run_py):
    out = run_py(NOT_A_CLASS_CHILD.format(tests=os.path.dirname(os.path.abspath(__file__))))
    assert out.strip() == "done"


@pytest.mark.parametrize(
    "make_spec, value, verdict",
    [
        (lambda: n.Union([n.Float(), n.Str()]), 3, ("produced", 3.0)),
        (lambda: n.Union([n.Str(), n.Float()]), 3, ("produced", 3.0)),
        (lambda: n.Union([n.Str(), n.Enum(["a"])]), "z", ("verbatim", "z")),
        (lambda: n.Union([n.Tuple([n.Int()]), n.Any()]), "a", ("verbatim", "a")),
        (lambda: n.Union([n.Tuple([n.Int()]), n.Any()]), (1,), ("deferred", None)),
        (lambda: n.Union([n.Str().set_transform(str.upper), n.Any()]), 3, ("verbatim", 3)),
        (lambda: n.Union([n.Str().set_transform(str.upper), n.Any()]), "a", ("deferred", None)),
        (lambda: n.Union([n.Int(), n.Float()]), 3, ("verbatim", 3)),
        (lambda: n.Union([n.Object(int), n.Float()]), 3, ("deferred", None)),
        (lambda: n.Float().set_transform(twice), 3, ("deferred", None)),
        (lambda: n.Union([n.Any(), n.Str(regex="^a"), n.Callable([])]), "b", ("verbatim", "b")),
    ],
    ids=[
        "float_str_widens",
        "str_float_widens",
        "str_before_enum",
        "any_next_to_tuple",
        "tuple_candidate_decides_tuples",
        "any_takes_ints",
        "transformed_str_defers",
        "int_kept",
        "object_int_not_widened",
        "transformed_float_defers",
        "any_first_without_type_map",
    ],
)
def test_the_leaf_tier_still_claims_what_it_can(make_spec, value, verdict):
    assert schema_of(make_spec)._funnel_leaf("f", value) == verdict


def test_the_dispatched_candidate_checks_its_own_type():
    m = schema_of(lambda: n.Union([n.Object(int), n.Int(min_value=5)]))._field_meta_classes()[0]
    assert m["subclass"] == (int,) and m["checked"] == set() and m["widen_to_float"] is False
    m = schema_of(lambda: n.Union([n.Enum(["a"]), n.Str()]))._field_meta_classes()[0]
    assert m["checked"] == {str} and str not in m["exact"]


# ---------------------------------------------------------------- an explicit missing value


class Defaults:
    """The defaults of a row: `field` for the field "a", `wild` for the
    wildcard key, each one spec object shared by every schema, class and
    record the row builds, so a route that hands out the spec's own default
    object shows; `a` and `k` are the values they fill, `other` a value "a"
    takes before it is written missing. A factory counts its calls."""

    def __init__(self, kind):
        self.kind, self.calls = kind, 0
        if kind == "value":
            self.field, self.wild, self.a, self.k, self.other = n.Any(default=1), n.Int(default=2), 1, 2, 5
        elif kind == "factory":
            self.field, self.wild = n.Any(default_factory=self.make), n.Any(default_factory=self.make)
            self.a = self.k = []
            self.other = 5
        else:
            self.field, self.wild = n.Object(set, default={1}), n.Object(set, default={1})
            self.a = self.k = {1}
            self.other = {5}

    def make(self):
        self.calls += 1
        return []

    def filled(self, partial, keys):
        """What the route gives for `keys`: a factory under allow_partial leaves the field missing."""
        out = {"b": 0} if "a" in keys else {}
        for key in keys:
            out[key] = MISSING if self.kind == "factory" and partial else getattr(self, key)
        return out


def default_schema(D, **kw):
    return n.Schema([F("a", D.field, **kw), F("b", n.Int())])


def open_default_schema(D):
    return n.Schema([F("a", D.field), F("b", n.Int()), F(n.StrKey(), D.wild)], allow_nonconst_keys=True)


def wildcard_schema(D):
    return n.Schema([F(n.StrKey(), D.wild)], allow_nonconst_keys=True)


def default_class(D, **kw):
    return type("Defaults", (ho.HostObject,), {"a": F("a", D.field, **kw), "b": F("b", n.Int())})


def missing_object(D, partial, **kw):
    return default_class(D, **kw)(a=MISSING, b=0, allow_partial=partial).field_dict()


def missing_object_write(D, partial):
    obj = default_class(D)(a=D.other, b=0, allow_partial=partial)
    obj.a = MISSING
    return obj.field_dict()


def missing_record(D, partial, native=True, **given):
    rec = hr.record_class("Defaults", {"a": D.field, "b": n.Int()}, native=native)(b=0, allow_partial=partial, **given)
    return {"a": rec.a, "b": rec.b}


def typed_dict(D, given, partial, schema=default_schema, **kw):
    return hs.HostDict(given, value_spec=n.Dict(schema(D, **kw)), allow_partial=partial)


def missing_dict_write(D, partial):
    d = typed_dict(D, {"a": D.other, "b": 0}, partial)
    d["a"] = MISSING
    return dict(d)


# route: (what it gives, the keys it fills from a default)
MISSING_ROUTES = {
    "schema_const": lambda D, p: default_schema(D).apply({"a": MISSING, "b": 0}, allow_partial=p),
    "schema_absent": lambda D, p: default_schema(D).apply({"b": 0}, allow_partial=p),
    "schema_general": lambda D, p: dict(default_schema(D).apply(DictSub({"a": MISSING, "b": 0}), allow_partial=p)),
    "schema_no_validation": lambda D, p: default_schema(D, enable_validation=False).apply(
        {"a": MISSING, "b": 0}, allow_partial=p
    ),
    "schema_open": lambda D, p: open_default_schema(D).apply({"a": MISSING, "b": 0, "k": MISSING}, allow_partial=p),
    "schema_open_general": lambda D, p: dict(
        open_default_schema(D).apply(DictSub({"a": MISSING, "b": 0, "k": MISSING}), allow_partial=p)
    ),
    "schema_wildcard": lambda D, p: wildcard_schema(D).apply({"k": MISSING}, allow_partial=p),
    "schema_validate": lambda D, p: default_schema(D).validate({"a": MISSING, "b": 0}, allow_partial=p),
    "dict_spec": lambda D, p: n.Dict(default_schema(D)).apply({"a": MISSING, "b": 0}, allow_partial=p),
    "dict_spec_wildcard": lambda D, p: n.Dict(wildcard_schema(D)).apply({"k": MISSING}, allow_partial=p),
    "object_construct": missing_object,
    "object_absent": lambda D, p: default_class(D)(b=0, allow_partial=p).field_dict(),
    # the compiled fill takes a field whose validation is off
    "object_no_validation": lambda D, p: missing_object(D, p, enable_validation=False),
    "object_write": missing_object_write,
    "record_construct": lambda D, p: missing_record(D, p, a=MISSING),
    "record_absent": missing_record,
    "record_driver_construct": lambda D, p: missing_record(D, p, native=False, a=MISSING),
    "record_driver_absent": lambda D, p: missing_record(D, p, native=False),
    "sym_dict_construct": lambda D, p: dict(typed_dict(D, {"a": MISSING, "b": 0}, p)),
    "sym_dict_absent": lambda D, p: dict(typed_dict(D, {"b": 0}, p)),
    "sym_dict_no_validation": lambda D, p: dict(typed_dict(D, {"a": MISSING, "b": 0}, p, enable_validation=False)),
    "sym_dict_open": lambda D, p: dict(typed_dict(D, {"a": MISSING, "b": 0, "k": MISSING}, p, open_default_schema)),
    "sym_dict_write": missing_dict_write,
}

MISSING_FILLED = {
    "schema_open": ("a", "k"),
    "schema_open_general": ("a", "k"),
    "schema_wildcard": ("k",),
    "dict_spec_wildcard": ("k",),
    "sym_dict_open": ("a", "k"),
}


# The routes that stored the spec's own default object or did not count a
# factory, and the (kind, partial) rows where that showed; every other row is
# a control.
FRESH_AND_FACTORY = {("factory", False), ("mutable", False), ("mutable", True)}
DEPARTED = {
    "schema_no_validation": {("factory", False)},
    "object_no_validation": {("value", False), ("mutable", False)},
    "object_write": FRESH_AND_FACTORY,
    "sym_dict_construct": FRESH_AND_FACTORY,
    "sym_dict_absent": FRESH_AND_FACTORY,
    "sym_dict_no_validation": FRESH_AND_FACTORY,
    "sym_dict_write": FRESH_AND_FACTORY,
}


def missing_rows():
    for route in MISSING_ROUTES:
        for kind in ("value", "factory", "mutable"):
            for partial in (False, True):
                row = f"{route}-{kind}-{'partial' if partial else 'whole'}"
                control = (kind, partial) not in DEPARTED.get(route, ())
                yield pytest.param(route, kind, partial, id=row + ("-control" if control else ""))


@pytest.mark.parametrize("route, kind, partial", list(missing_rows()))
def test_an_explicit_missing_value_becomes_the_default(route, kind, partial):
    D = Defaults(kind)
    keys = MISSING_FILLED.get(route, ("a",))
    expected = None if route == "schema_validate" else D.filled(partial, keys)
    if route == "sym_dict_open" and kind == "factory" and partial:
        del expected["k"]  # a symbolic dict holds no missing value under a variable key
    got = MISSING_ROUTES[route](D, partial)
    assert got == expected
    if kind == "factory":
        # Once for each value it fills; under allow_partial the field stays missing.
        assert D.calls == (0 if partial else len(keys))
    if kind == "mutable" and got is not None:
        # Each filled value is a fresh copy: changing it changes neither the
        # spec's default nor the next fill.
        for key in keys:
            got[key].add(99)
        assert D.field.default == {1} and D.wild.default == {1}
        assert MISSING_ROUTES[route](D, partial) == expected


def test_an_explicit_missing_value_without_a_default_is_still_required():
    s = n.Schema([F("a", n.Int()), F("b", n.Int())])
    with pytest.raises(ValueError, match="Required value is not specified"):
        s.apply({"a": MISSING, "b": 0})
    got = s.apply({"a": MISSING, "b": 0}, allow_partial=True)
    assert type(got["a"]) is type(MISSING) and got["b"] == 0


# ---------------------------------------------------------------- random specs

EXAMPLES = 30 if ASAN else 300

SCALAR_KINDS = st.sampled_from(["int", "float", "str", "bool", "any", "enum", "object", "callable", "tuple", "list"])
OBJECT_CLASSES = [int, str, float, bytes, set, tuple, Accepting, Plain, Custom, Partial]
# Value types that are not classes: by name (resolved and not), `X | Y`, typing aliases.
OBJECT_CLASSES += ["FunnelParityNode", "FunnelParityLater", int | str, typing.Union[int, str], typing.List[int]]
TRANSFORMS = [twice, plus_one, str, negate]
VALUES = [0, 3, -2, True, False, 2.5, -1.0, "a", "b", "", b"x", (1,), (1, "a"), {1}, frozenset(), None]
VALUES += [Accepting(1), Plain(), Custom(), Partial(), Node(), 10**400]


@st.composite
def scalar_specs(draw):
    kind = draw(SCALAR_KINDS)
    noneable = draw(st.booleans())
    strict = draw(st.sampled_from([None, True, False]))
    if kind == "int":
        bound = draw(st.sampled_from([None, 0, 5]))
        spec = n.Int(min_value=bound, is_noneable=noneable, strict=strict)
    elif kind == "float":
        bound = draw(st.sampled_from([None, 0.0, 2.5]))
        spec = n.Float(max_value=bound, is_noneable=noneable, strict=strict)
    elif kind == "str":
        spec = n.Str(regex=draw(st.sampled_from([None, "^a", "b$"])), is_noneable=noneable)
    elif kind == "bool":
        spec = n.Bool(is_noneable=noneable)
    elif kind == "any":
        spec = n.Any()
    elif kind == "enum":
        spec = n.Enum(draw(st.sampled_from([["a", "b"], [1, 2], [1, "a"], [0, 2.5], [1, 2, None]])))
    elif kind == "object":
        spec = n.Object(draw(st.sampled_from(OBJECT_CLASSES)), is_noneable=noneable)
    elif kind == "callable":
        spec = n.Callable([])
    elif kind == "tuple":
        spec = n.Tuple([n.Int()])
    else:
        spec = n.List(n.Int())
    if draw(st.integers(0, 4)) == 0:
        spec = spec.set_transform(draw(st.sampled_from(TRANSFORMS)))
    elif kind in ("int", "float", "str", "bool") and draw(st.integers(0, 5)) == 0:
        default = {"int": 3, "float": 2.5, "str": "a", "bool": True}[kind]
        try:
            spec = copy.deepcopy(spec).freeze(default)
        except (TypeError, ValueError):
            pass  # a default the spec refuses: left unfrozen
    return spec


def candidate_kind(spec):
    """What a Union refuses to hold twice: the spec's class and value type."""
    return (type(spec), spec._value_type)


def unions(children):
    return st.lists(children, min_size=2, max_size=4, unique_by=candidate_kind).map(n.Union)


SPECS = st.recursive(scalar_specs(), unions, max_leaves=6)


# Every property here: seeded, no example database, shrunk on failure.
PROPERTY = settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=False,
    phases=[Phase.explicit, Phase.generate, Phase.shrink],
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)


@PROPERTY
@given(SPECS, st.lists(st.sampled_from(VALUES), min_size=1, max_size=4))
def test_random_specs_agree_on_every_route(spec, values):
    # Each route gets a copy of its own: no route sees another's record.
    def make_spec():
        return copy.deepcopy(spec)

    for value in values:
        for route in ROUTES:
            expected = route_reference(route, make_spec, value)
            got = route_outcome(route, make_spec, value)
            assert agrees(route, expected, got), (route, spec, value, expected, got)


# ---------------------------------------------------------------- random wildcard fields

# The open dict of one str wildcard field gives `Schema.apply`'s answer for
# its entries on every route: the field's validator runs and its validation
# switch holds, whatever value spec it has.


def refuse_negative(v):
    if isinstance(v, (int, float)) and v < 0:
        raise ValueError("negative")


def refuse_all(v):
    raise ValueError("refused")


def wildcard_of(spec, validator, enable_validation):
    f = F(n.StrKey(), spec, enable_validation=enable_validation)
    if validator is not None:
        f.set_validator(validator)
    return n.Schema([f], allow_nonconst_keys=True)


def open_holder(spec):
    return type("Holder", (ho.HostObject,), {"f": F("f", spec)})


WILDCARD_ROUTES = {
    "dict_spec": lambda s, v: n.Dict(s).apply({"k": v})["k"],
    "dict_spec_copy": lambda s, v: n.Dict(s).apply({"k": v}, inplace=False)["k"],
    "nested_schema": lambda s, v: n.Schema([F("f", n.Dict(s))]).apply({"f": {"k": v}})["f"]["k"],
    "object_construct": lambda s, v: open_holder(n.Dict(s))(f={"k": v}).f["k"],
    "record_construct": lambda s, v: hr.record_class("Rec", {"f": n.Dict(s)})(f={"k": v}).f["k"],
    "list_spec": lambda s, v: n.List(n.Dict(s)).apply([{"k": v}])[0]["k"],
    "union": lambda s, v: n.Union([n.Dict(s), n.Int()]).apply({"k": v})["k"],
    "field_apply": lambda s, v: F("f", n.Dict(s)).apply({"k": v})["k"],
    "typed_list_unwrapped": lambda s, v: hs.HostList([{"k": v}], value_spec=n.List(n.Dict(s)), wrap=False)[0]["k"],
    "sym_dict_construct": lambda s, v: hs.HostDict({"k": v}, value_spec=n.Dict(s))["k"],
    "sym_dict_use_value_spec": lambda s, v: bound_later(hs.HostDict({"k": v}), n.Dict(s))["k"],
}


def without_paths(result):
    if result[0] == "ok":
        return result
    return (result[0], re.sub(r"\(path=[^)]*\)|Path='[^']*'", "", result[1]))


@PROPERTY
@given(
    SPECS,
    st.sampled_from([None, refuse_negative, refuse_all]),
    st.sampled_from([None, False]),
    st.lists(st.sampled_from(VALUES), min_size=1, max_size=3),
)
def test_random_wildcard_fields_agree_on_every_route(spec, validator, enable_validation, values):
    def make_schema():
        return wildcard_of(copy.deepcopy(spec), validator, enable_validation)

    for value in values:
        expected = without_paths(outcome(lambda: make_schema().apply({"k": copy.deepcopy(value)})["k"]))
        for route in WILDCARD_ROUTES:
            got = without_paths(outcome(lambda: WILDCARD_ROUTES[route](make_schema(), copy.deepcopy(value))))
            assert got == expected, (route, spec, validator, enable_validation, value, expected, got)


# ---------------------------------------------------------------- binding a list spec

# A list spec bound to a list that already holds its members, by construction
# or `use_value_spec`, gives the spec's own answer for a plain list, its
# list-level transform included; and a copy of a bound list, by `copy()`,
# `+` or `*`, holds what the list holds.


def doubled_list(xs):
    # Bounded, so a route that runs it on its own output still ends.
    return xs * 2 if len(xs) < 64 else xs


def with_zero_item(xs):
    return xs + [0] if len(xs) < 64 else xs


def replaced_list(xs):
    return [1]


def as_plain(make):
    return lambda: list(make())


LIST_ROUTES = {
    "list_construct": lambda mk, vs: hs.HostList(vs, value_spec=mk()),
    "list_use_value_spec": lambda mk, vs: bound_later(hs.HostList(vs), mk()),
}
COPY_ROUTES = {
    "copy": lambda lst: lst.copy(),
    "add": lambda lst: lst + [],
    "multiply": lambda lst: lst * 1,
}


@PROPERTY
@given(
    SPECS,
    st.sampled_from([None, doubled_list, with_zero_item, replaced_list]),
    st.lists(st.sampled_from(VALUES), min_size=1, max_size=3),
)
def test_random_list_specs_agree_when_bound(spec, list_transform, values):
    def make_spec():
        return n.List(copy.deepcopy(spec), transform=list_transform)

    expected = outcome(as_plain(lambda: make_spec().apply(copy.deepcopy(values))))
    for route, bind in LIST_ROUTES.items():
        got = outcome(as_plain(lambda: bind(make_spec, copy.deepcopy(values))))
        assert got == expected, (route, spec, list_transform, values, expected, got)
    if expected[0] != "ok":
        return
    bound = hs.HostList(copy.deepcopy(values), value_spec=make_spec())
    for route, make_copy in COPY_ROUTES.items():
        got = outcome(as_plain(lambda: make_copy(bound)))
        assert got == ("ok", list, list(bound)), (route, spec, list_transform, values, got)
