"""Dict: schema forms, the open str-keyed form (its one field applied to
each entry on every route), defaults supplied by the schema, type arguments
and the Dict branches of apply, equality, JSON and extension."""

import copy
import inspect

import pytest

from norv_core import _native as n
import norv_host
from norv_host import objects as ho, records as hr, symbolic as hs, typing as ht

norv_host.install()

Dict, F = n.Dict, n.Field
MISSING = ht.MISSING_VALUE


def schema_ab():
    return n.Schema([F("a", n.Int(default=1)), F("b", n.Str())])


def test_schemaless_dict():
    d = Dict()
    assert d.schema is None and d.default is MISSING and d.value_type is dict
    value = {1: object()}
    assert d.apply(value) is value  # no schema: the value passes unchanged
    assert d.to_json() == {"_type": "norv.typing.Dict"}
    assert inspect.signature(Dict) == inspect.signature(
        lambda schema=None, default=..., default_factory=None, transform=None, is_noneable=False,
        frozen=False, strict=None: None
    )


def test_schema_is_kept_and_supplies_the_default():
    s = schema_ab()
    d = Dict(s)
    assert d.schema is s
    assert d.default == s.apply({}, allow_partial=True) == {"a": 1, "b": MISSING}
    assert "default" not in d.to_json()
    back = ht.from_json(d.to_json())
    assert back == d and back.default == d.default


@pytest.mark.parametrize("arg", [{"a": int}, [("a", int)]], ids=["dict", "list"])
def test_dict_and_list_build_a_schema(arg):
    ht.calls.clear()
    d = Dict(arg)
    assert ("create_schema", True) in ht.calls
    assert list(d.schema.keys()) == ["a"] and isinstance(d.schema["a"].value, n.Int)


def test_open_str_form():
    d = Dict(int)
    (key,) = d.schema.keys()
    assert isinstance(key, n.StrKey) and key.regex is None
    assert d.apply({"x": 1, "y": 2}) == {"x": 1, "y": 2}
    with pytest.raises(TypeError):
        d.apply({"x": "no"})


def test_factory_dropped_only_with_a_schema():
    f = dict
    with_schema = Dict(schema_ab(), default_factory=f)
    assert with_schema.default_factory is None and with_schema.default == {"a": 1, "b": MISSING}
    without = Dict(default_factory=f)
    assert without.default_factory is f and without.default is MISSING


def test_explicit_default_is_applied_and_serialized():
    d = Dict(schema_ab(), default={"b": "x"})
    assert d.default == {"b": "x", "a": 1}
    assert d.to_json()["default"] == {"b": "x", "a": 1}
    with pytest.raises(KeyError, match=r"Keys \['z'\] are not allowed"):
        Dict(schema_ab(), default={"b": "x", "z": 0})


def test_noneable_round_trip_restores_schema_default():
    d = Dict(schema_ab()).noneable()
    assert d.is_noneable and d.default is None
    d.noneable(False)
    assert d.default == {"a": 1, "b": MISSING}


def test_type_arguments():
    assert isinstance(Dict[str, int].schema, n.Schema)
    assert Dict[int, str].schema is None
    assert Dict[{"a": int}] == Dict({"a": int})


@pytest.mark.parametrize(
    "args, shown",
    [(int, "(<class 'int'>,)"), ((int, str, float), "(<class 'int'>, <class 'str'>, <class 'float'>)")],
)
def test_type_argument_errors(args, shown):
    message = (
        "`nv.typing.Dict` accepts 1 dict type argument as the schema, or 2 type arguments as the key "
        f"type and value type. Encountered: {shown}."
    )
    with pytest.raises(TypeError) as e:
        Dict[args]
    assert str(e.value) == message


def test_both_default_and_factory_refused():
    with pytest.raises(ValueError, match="Cannot specify both"):
        Dict(default={}, default_factory=dict)


def test_equality_copy_and_extension():
    a, b = Dict(schema_ab()), Dict(schema_ab())
    assert a == b and a != Dict() and a.is_compatible(b)
    deep = copy.deepcopy(a)
    assert deep == a and deep.schema is not a.schema
    assert copy.copy(a).schema is a.schema
    loose = Dict(n.Schema([F("a", n.Int())]))
    tight = Dict(n.Schema([F("a", n.Int(min_value=0))]))
    assert loose.is_compatible(tight) and not tight.is_compatible(loose)


def test_extension_merges_schemas_and_recomputes_default():
    base = Dict(n.Schema([F("a", n.Int(default=1))]))
    child = Dict(n.Schema([F("b", n.Str(default="x"))]))
    assert child.extend(base) is child
    assert list(child.schema.keys()) == ["a", "b"] and child.default == {"a": 1, "b": "x"}


def test_apply_runs_the_schema_and_fills_defaults():
    d = Dict(schema_ab())
    value = {"b": "x"}
    assert d.apply(value) is value and value == {"b": "x", "a": 1}
    with pytest.raises(ValueError, match=r"Required value is not specified. \(Path='b'"):
        d.apply({})


def test_dict_inside_list_is_validated():
    spec = n.List(Dict(schema_ab()))
    out = spec.apply([{"b": "x"}])
    assert out == [{"b": "x", "a": 1}]


# ---------------------------------------------------------------- the open form applies its field


def _refuse(v):
    raise ValueError(f"refused {v!r}")


def _positive(v):
    if v <= 0:
        raise ValueError(f"not positive: {v!r}")


def _negated(v):
    return -v


def _wildcard(spec, validator=None, **kw):
    f = F(n.StrKey(), spec, **kw)
    if validator is not None:
        f.set_validator(validator)
    return n.Schema([f], allow_nonconst_keys=True)


def _holder(spec):
    return type("Holder", (ho.HostObject,), {"k": F("k", spec)})


def _written(spec, v):
    o = _holder(spec.noneable())()
    o.k = v
    return o.k


# Each route reaches the open dict through another door; `inner.apply` is
# what every one of them must give for the dict's entries.
OPEN_ROUTES = {
    "Dict.apply": lambda s, v: Dict(s).apply(v),
    "Dict.apply inplace=False": lambda s, v: Dict(s).apply(v, inplace=False),
    "schema field": lambda s, v: n.Schema([F("k", Dict(s))]).apply({"k": v})["k"],
    "object field": lambda s, v: _holder(Dict(s))(k=v).k,
    "object write": lambda s, v: _written(Dict(s), v),
    "record field": lambda s, v: hr.record_class("R", {"k": Dict(s)})(k=v).k,
    "List": lambda s, v: n.List(Dict(s)).apply([v])[0],
    "Union": lambda s, v: n.Union([Dict(s), n.Int()]).apply(v),
    "Field.apply": lambda s, v: F("k", Dict(s)).apply(v),
    "typed list wrap=False": lambda s, v: hs.HostList([v], value_spec=n.List(Dict(s)), wrap=False)[0],
    "typed list append": lambda s, v: (lst := hs.HostList(value_spec=n.List(Dict(s))), lst.append(v))[0][0],
    "typed dict wrap=False": lambda s, v: hs.HostDict({"k": v}, value_spec=Dict([("k", Dict(s))]), wrap=False)["k"],
}

# (id, schema factory, open dict)
OPEN_ROWS = [
    ("validator refuses", lambda: _wildcard(n.Int(), _refuse), {"a": 1}),
    ("validator refuses an Any entry", lambda: _wildcard(n.Any(), _refuse), {"a": 1}),
    ("validator refuses a later entry", lambda: _wildcard(n.Int(), _positive), {"a": 1, "b": -1}),
    ("validator sees the transformed value", lambda: _wildcard(n.Int().set_transform(_negated), _positive), {"a": 1}),
    ("validation off takes a str", lambda: _wildcard(n.Int(), enable_validation=False), {"a": "x"}),
    ("validation off takes a list", lambda: _wildcard(n.Int(), enable_validation=False), {"a": [1, "x"]}),
    ("validation off skips the transform", lambda: _wildcard(n.Int().set_transform(str), enable_validation=False),
     {"a": 1}),
]

OPEN_CONTROLS = [
    ("validator passes", lambda: _wildcard(n.Int(), _positive), {"a": 1, "b": 2}),
    ("plain field refuses a str", lambda: _wildcard(n.Int()), {"a": "x"}),
    ("plain field applies the transform", lambda: _wildcard(n.Int().set_transform(str)), {"a": 1}),
]


def _outcome(fn):
    try:
        v = fn()
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return (type(e), str(e).split(" (path=")[0])
    return ("ok", {k: (list(x) if isinstance(x, list) else x) for k, x in v.items()})


# Routes that wrap the open dict in a symbolic dict, whose construction
# applies the field to each member: the rows that no shortcut before it
# takes already gave the schema's answer there, and are controls.
WRAPPING = {"object field", "object write", "record field", "typed list append"}


def _open_cases():
    for row_id, make_schema, value in OPEN_ROWS + OPEN_CONTROLS:
        for route in OPEN_ROUTES:
            control = (row_id, make_schema, value) in OPEN_CONTROLS or (
                route in WRAPPING and not row_id.startswith("validator refuses")
            )
            suffix = " (control)" if control else ""
            yield pytest.param(route, make_schema, value, id=f"{row_id}-{route}{suffix}")


@pytest.mark.parametrize("route, make_schema, value", list(_open_cases()))
def test_the_open_form_applies_its_field_as_the_schema_does(route, make_schema, value):
    expected = _outcome(lambda: make_schema().apply(copy.deepcopy(value)))
    assert _outcome(lambda: OPEN_ROUTES[route](make_schema(), copy.deepcopy(value))) == expected



# A missing entry of an open str-keyed dict is the schema's to fill, for the
# whole dict: the entries before it are applied once, not once by the open
# form and again by the schema.
@pytest.mark.parametrize("inplace", [True, False])
def test_an_open_dict_with_a_missing_entry_applies_every_entry_once(inplace):
    seen = []
    field = n.Field(n.StrKey(), n.Int(default=3).set_transform(lambda v: v + 1))
    field.set_validator(seen.append)
    schema = n.Schema([field], allow_nonconst_keys=True)
    missing = n.missing_value_singleton()
    assert n.Dict(schema).apply({"a": 1, "b": missing}, inplace=inplace) == {"a": 2, "b": 4}
    assert seen == [2, 4]
