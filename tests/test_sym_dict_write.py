"""The SymDict write path: item assignment and deletion with their gates,
the core write and its change record, member formalisation, detaching a
replaced child, and change notification."""

import copy
import pickle
import re

import pytest

import norv_core
import norv_host
from norv_core import _native as n
from norv_host import symbolic as hs

from host_calls import MADE, REBUILT, calls, fresh_host, leak_round, pickled  # noqa: F401 (a fixture)
from leakcheck import block_growth, swallow
from odd_keys import HashRunsOut
from traced import HeldElsewhere, Traced

norv_host.install()
probe = n._testing
HostDict, KeyPath, Field = hs.HostDict, n.KeyPath, n.Field
MISSING = hs.MISSING_VALUE
KEEP = object()


pytestmark = pytest.mark.usefixtures("fresh_host")


def notified(d):
    """The updates sent to `d`, one list per notification."""
    return [updates for target, updates in calls("_notify_field_updates") if target is d]


def fields_of(update):
    return (update.path, update.target, update.field, update.old_value, update.new_value)


# ---------------------------------------------------------------- host schemas


class HostField:
    """A duck-typed field that records what the write path asks of it."""

    def __init__(self, key="a", value=None, *, validation=True, wrap=None, default=MISSING, validator=None,
                 result=KEEP):
        self.key = key
        self.value = value if value is not None else n.Any()
        self.enable_validation = validation
        self._enable_wrap = wrap
        self.default_value = default
        self.validator = validator
        self.result = result

    def apply(self, value, **kwargs):
        hs.calls.append(("field.apply", self, value, kwargs))
        return value if self.result is KEEP else self.result(value)

    def __repr__(self):
        return f"HostField({self.key!r})"


class HostSchema:
    def __init__(self, *fields):
        self.fields = {f.key: f for f in fields}

    def get_field(self, key):
        return self.fields.get(key)

    def keys(self):
        return []


class HostSpec:
    def __init__(self, *fields):
        self.schema = HostSchema(*fields)


def with_fields(*fields, cls=HostDict, **kwargs):
    d = cls(**kwargs)
    d._value_spec = HostSpec(*fields)
    return d


def spec_ab():
    return n.Dict([("a", n.Int()), ("b", n.Float())])


# ---------------------------------------------------------------- one write, one update


def test_one_write_sends_one_update():
    d = HostDict()
    d["a"] = 1
    [[update]] = notified(d)
    assert type(update) is hs.FieldUpdate and fields_of(update) == (KeyPath("a"), d, None, MISSING, 1)
    d["a"] = 2
    assert fields_of(notified(d)[1][0]) == (KeyPath("a"), d, None, 1, 2)


def test_writing_the_stored_object_again_does_nothing():
    value = [1]
    d = HostDict(a=value)
    hs.clear()
    d["a"] = value
    d["a"] = d["a"]
    assert hs.calls == []


def test_the_update_path_extends_the_dict_path():
    d = HostDict(root_path=KeyPath("r"))
    d[3] = "x"
    assert notified(d)[0][0].path == KeyPath(3, KeyPath("r"))


def test_a_schemaful_write_names_its_field_and_validates():
    spec = n.Dict([("a", n.Int()), ("b", n.Float())])
    d = HostDict({"a": 1, "b": 2.0}, value_spec=spec)
    hs.clear()
    d["b"] = 3
    [[update]] = notified(d)
    assert update.field is spec.schema.get_field("b") and update.new_value == 3.0 and type(d["b"]) is float
    with pytest.raises(TypeError, match="Expect <class 'float'>"):
        d["b"] = "x"
    assert d["b"] == 3.0 and len(notified(d)) == 1  # a refused value changes nothing


@pytest.mark.parametrize("key", [1.5, None, (1,), b"k", object()])
def test_keys_must_be_int_or_str(key):
    d = HostDict(root_path=KeyPath("r"))
    with pytest.raises(KeyError) as e:
        d[key] = 1
    assert e.value.args == (f"Key must be string or int type. Encountered {key!r}. (path=r)",)
    assert dict(d) == {}


def test_a_bool_key_is_an_int_key():
    d = HostDict()
    d[True] = "x"
    assert d == {1: "x"} and notified(d)[0][0].path == KeyPath(True)


def test_a_key_the_schema_does_not_allow():
    d = HostDict({"a": 1, "b": 2.0}, value_spec=spec_ab(), root_path=KeyPath("r"))
    with pytest.raises(KeyError) as e:
        d["c"] = 1
    assert e.value.args == (f"Key 'c' is not allowed for {HostDict}. (path=r)",)


# ---------------------------------------------------------------- gates

SEALED_SET = "Cannot modify field of a sealed Dict. (path=r)"
WRITABLE_SET = (
    "Cannot modify Dict field by attribute or key while accessor_writable is set to False. "
    "Use 'sym_rebind' method instead. (path=r)"
)
SEALED_DEL = "Cannot del item from a sealed Dict."
WRITABLE_DEL = (
    "Cannot del Dict field by attribute or key while accessor_writable is set to False. "
    "Use 'sym_rebind' method instead. (path=r)"
)


def setter(d):
    d["a"] = 2


def deleter(d):
    del d["a"]


@pytest.mark.parametrize(
    "options, scopes, write, message",
    [
        ({"sealed": True}, {}, setter, SEALED_SET),
        ({"sealed": True}, {}, deleter, SEALED_DEL),  # the one text the host gets bare
        ({"accessor_writable": False}, {}, setter, WRITABLE_SET),
        ({"accessor_writable": False}, {}, deleter, WRITABLE_DEL),
        ({"sealed": True, "accessor_writable": False}, {}, setter, SEALED_SET),  # sealed is checked first
        ({}, {n._FLAG_SEALED: True}, setter, SEALED_SET),
        ({}, {n._FLAG_ACCESSOR_WRITABLE: False}, deleter, WRITABLE_DEL),
    ],
)
def test_gates_refuse(options, scopes, write, message):
    d = HostDict({"a": 1}, root_path=KeyPath("r"), **options)
    hs.clear()
    for flag, value in scopes.items():
        n._flag_scope_set(flag, value)
    with pytest.raises(hs.WritePermissionError) as e:
        write(d)
    assert str(e.value) == message and dict(d) == {"a": 1} and notified(d) == []


@pytest.mark.parametrize(
    "options, scopes",
    [
        ({"sealed": True}, {n._FLAG_SEALED: False}),
        ({"accessor_writable": False}, {n._FLAG_ACCESSOR_WRITABLE: True}),
        ({}, {n._FLAG_SEALED: None, n._FLAG_ACCESSOR_WRITABLE: None}),
    ],
)
def test_scopes_open_the_gates(options, scopes):
    d = HostDict({"a": 1}, **options)
    for flag, value in scopes.items():
        n._flag_scope_set(flag, value)
    d["a"] = 2
    del d["a"]
    assert dict(d) == {} and len(notified(d)) == 2


def test_deleting_an_absent_key():
    d = HostDict(root_path=KeyPath("r"))
    with pytest.raises(KeyError) as e:
        del d["x"]
    assert e.value.args == ("Key does not exist in Dict: 'x'. (path=r)",)
    sealed = HostDict(sealed=True)
    with pytest.raises(hs.WritePermissionError):  # after both gates
        del sealed["x"]


@pytest.mark.parametrize(
    "factory, expected",
    [
        ("lambda text: 'not an exception'", "TypeError exceptions must derive from BaseException"),
        ("lambda text: 1 / 0", "ZeroDivisionError division by zero"),
        ("lambda text: KeyError(text)", "KeyError 'Cannot del item from a sealed Dict.'"),
    ],
)
def test_what_the_permission_error_class_returns_is_raised(run_py, factory, expected):
    out = run_py(
        f"""
        import norv_host
        from norv_host import symbolic as hs
        from norv_core import _native as n
        n._install_container_bridge(**dict(hs.HANDLES, write_permission_error={factory}))
        norv_host.install()
        d = hs.HostDict(a=1, sealed=True)
        try:
            del d['a']
        except BaseException as e:
            print(type(e).__name__, e)
        """
    )
    assert out.strip() == expected


def test_the_write_core_checks_no_permission_and_notifies_nothing():
    d = HostDict({"a": 1}, sealed=True, accessor_writable=False)
    hs.clear()
    update = d._set_item_without_permission_check("a", 2)
    assert fields_of(update) == (KeyPath("a"), d, None, 1, 2) and d["a"] == 2
    assert d._set_item_without_permission_check(key="a", value=d["a"]) is None
    assert calls("_notify_field_updates") == []


# ---------------------------------------------------------------- deletion and the missing value


def test_deleting_a_schemaless_member():
    child = Traced()
    d = HostDict(a=child, root_path=KeyPath("r"))
    hs.clear()
    del d["a"]
    assert dict(d) == {} and fields_of(notified(d)[0][0]) == (KeyPath("a", KeyPath("r")), d, None, child, MISSING)
    assert child.sym_parent is None and child.sym_path == KeyPath()


def test_writing_the_missing_value():
    d = HostDict(a=1)
    assert d._set_item_without_permission_check("x", MISSING) is None  # identity: the stored "old" value
    equal = type(MISSING)()
    assert equal is not MISSING and equal == MISSING
    assert d._set_item_without_permission_check("x", equal) is None  # equal: a deletion of an absent key
    d["a"] = equal
    assert dict(d) == {} and fields_of(notified(d)[0][0])[3:] == (1, MISSING)


def test_missing_under_a_schema():
    spec = n.Dict([("c", n.Int(default=7)), ("r", n.Int()), (n.StrKey(), n.Int())])
    d = HostDict({"c": 1, "r": 2, "x": 3}, value_spec=spec)
    hs.clear()
    d["x"] = MISSING  # a variable key deletes
    del d["c"]  # a constant key takes the field's default
    assert d == {"c": 7, "r": 2}
    assert [fields_of(u)[3:] for [u] in notified(d)] == [(3, MISSING), (1, 7)]
    with pytest.raises(ValueError, match="Required value is not specified"):
        del d["r"]  # a required field without default refuses even a deletion
    assert d["r"] == 2


# ---------------------------------------------------------------- notification


class Validating(HostDict):
    _sym_validate_overridden = True


class Unreadable(HostDict):
    @property
    def _sym_validate_overridden(self):
        raise LookupError("unreadable")


class Failing(HostDict):
    def _notify_field_updates(self, updates):
        raise ZeroDivisionError("notified")


@pytest.mark.parametrize(
    "cls, scope, sent",
    [
        (HostDict, None, True),
        (HostDict, True, True),
        (HostDict, "none", True),
        (HostDict, False, False),
        (Validating, False, True),  # a target that validates is told anyway
        (Unreadable, False, False),  # an unreadable flag counts as false
    ],
)
def test_notification_scope(cls, scope, sent):
    d = cls()
    if scope is not None:
        n._flag_scope_set(n._FLAG_CHANGE_NOTIFICATION, None if scope == "none" else scope)
    d["a"] = 1
    del d["a"]
    assert len(notified(d)) == (2 if sent else 0) and dict(d) == {}


def test_a_notification_error_arrives_after_the_write():
    d = Failing()
    with pytest.raises(ZeroDivisionError):
        d["a"] = 1
    assert d == {"a": 1}


def test_the_owner_of_an_attribute_store_is_told():
    class Owner(HostDict):
        pass

    owner, store = Owner(), HostDict()
    store._sym_parent = owner  # both at the empty path: the store holds the owner's attributes
    store["a"] = 1
    [[update]] = notified(store)
    assert update.target is owner and probe.owner(store) is owner
    store._value_spec = HostSpec()
    with pytest.raises(KeyError, match=f"is not allowed for {Owner}"):
        store["b"] = 1
    store._sym_path = KeyPath("elsewhere")
    assert probe.owner(store) is store


# ---------------------------------------------------------------- scalar formalisation


@pytest.mark.parametrize(
    "field, value, applied",
    [
        (None, 5, False),
        (HostField(value=n.Int(), validation=False), 5, False),
        (HostField(value=n.Int()), 5, False),  # exactly the field's leaf type, no validator
        (HostField(value=n.Int(), validator=print), 5, True),
        (HostField(value=n.Int()), True, True),  # a bool is no int here
        (HostField(value=n.Int(min_value=0)), 5, True),  # a checked leaf has no exact type
        (HostField(value=n.Str()), 5, True),
        (HostField(value=n.Any()), b"x", True),  # Any's exact type is object
        (HostField(value=n.Bool()), False, False),
        (HostField(value=n.Float()), None, True),
    ],
)
def test_scalar_formalisation(field, value, applied):
    d = with_fields(field, root_path=KeyPath("r")) if field else HostDict(root_path=KeyPath("r"))
    n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, True)
    d["a"] = value
    assert calls("wrap_value") == []  # a scalar never passes the host's wrapping
    if applied:
        [(f, v, kwargs)] = calls("field.apply")
        assert f is field and v is value
        assert kwargs == dict(allow_partial=True, transform_fn=None, root_path=KeyPath("a", KeyPath("r")))
    else:
        assert calls("field.apply") == []
    assert d["a"] is value


def recording_field(spec, seen, **switches):
    field = Field("a", spec, **switches)
    field.set_validator(seen.append)
    return field


@pytest.mark.parametrize(
    "switches, value, outcome",
    [
        (dict(enable_validation=False), "x", "x"),
        (dict(enable_init=False), "x", "x"),  # validation unset: it follows enable_init
        (dict(enable_validation=True, enable_init=False), "x", TypeError),
        (dict(), "x", TypeError),
        (dict(), 1, 1),
    ],
)
def test_a_native_fields_switches_decide_as_its_getters_say(switches, value, outcome):
    field = Field("a", n.Int(), **switches)
    d = HostDict()
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            d._formalized_value("a", field, value)
    else:
        assert d._formalized_value("a", field, value) is value


def test_a_native_fields_validator_and_spec_are_read_as_they_are_now():
    seen = []
    field = Field("a", n.Float())
    d = HostDict()
    value = 2.5
    assert d._formalized_value("a", field, value) is value  # exactly the leaf type, no validator: kept
    field.set_validator(seen.append)
    assert d._formalized_value("a", field, value) is value and seen == [value]  # applied: the validator ran
    assert type(d._formalized_value("a", Field("a", n.Float()), 1)) is float  # an int is converted


def test_a_scalar_result_of_apply_is_stored_unadopted():
    made = HostDict()
    d = with_fields(HostField(value=n.Str(), result=lambda v: made))
    d["a"] = 5
    assert d["a"] is made and made.sym_parent is None  # as the host does: no adoption on this path


def test_native_fields_apply_natively():
    seen = []
    field = Field("a", n.Int())
    field.set_validator(seen.append)
    d = HostDict({"a": 1}, value_spec=n.Dict([field]))
    seen.clear()
    d["a"] = 2
    assert seen == [2] and d["a"] == 2


# ---------------------------------------------------------------- non-scalar formalisation


@pytest.mark.parametrize(
    "dict_wrap, field_wrap, wrap",
    [(True, None, True), (False, None, False), (True, False, False), (False, True, True)],
)
def test_wrapping_follows_the_field_then_the_dict(dict_wrap, field_wrap, wrap):
    field = HostField(wrap=field_wrap)
    d = with_fields(field, wrap=dict_wrap, allow_partial=True, root_path=KeyPath("r"))
    value = [1]
    d["a"] = value
    child = KeyPath("a", KeyPath("r"))
    assert calls("wrap_value") == [(value, wrap, True, child)]
    [(_, v, kwargs)] = calls("field.apply")
    assert v is value and kwargs["root_path"] == child and kwargs["allow_partial"] is True
    assert (kwargs["transform_fn"] is not None) == wrap
    assert calls("symbolic_transform_fn") == ([(True,)] if wrap else [])


def test_the_child_transform_takes_the_node_flag_not_the_scope():
    d = with_fields(HostField())
    n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, True)
    d["a"] = [1]
    assert calls("symbolic_transform_fn") == [(False,)]
    assert calls("wrap_value")[0][2] is True and calls("field.apply")[0][2]["allow_partial"] is True


def test_a_host_field_is_applied_with_three_keywords():
    d = with_fields(HostField())
    d["a"] = {"x": 1}
    [(_, _, kwargs)] = calls("field.apply")
    assert list(kwargs) == ["allow_partial", "transform_fn", "root_path"]


def test_validation_off_still_wraps():
    d = with_fields(HostField(validation=False))
    d["a"] = [1]
    assert len(calls("wrap_value")) == 1 and calls("field.apply") == []


def test_missing_takes_a_fresh_copy_of_the_field_default():
    spec = n.Any(default=[0])
    d = with_fields(HostField(value=spec))
    dict.__setitem__(d, "a", 1)
    d["a"] = MISSING  # the stored sentinel itself would be a no-op
    applied = calls("field.apply")[0][1]
    assert calls("wrap_value") == [] and applied == [0] and applied is not spec.default and d["a"] is applied


@pytest.mark.parametrize("validation", [True, False], ids=["validated", "unvalidated"])
def test_missing_takes_the_factory_value(validation):
    made = []
    spec = n.Any(default_factory=lambda: made.append(1) or [len(made)])
    d = with_fields(HostField(value=spec, validation=validation))
    dict.__setitem__(d, "a", 1)
    d["a"] = MISSING
    assert d["a"] == [1] and made == [1]


def test_a_context_without_default_substitution_wraps_the_missing_value():
    field = HostField(default=[0])
    owner = HostDict()
    kwargs = dict(owner=owner, root_path=None, parent=owner, sym_mode=True, allow_partial=False,
                  node_allow_partial=False, wrap=True, missing_takes_default=False)
    assert probe.formalize_field(0, field, MISSING, **kwargs) is MISSING
    assert calls("wrap_value") == [(MISSING, True, False, KeyPath(0))]


@pytest.mark.parametrize(
    "field, match",
    [
        (HostField(validation=1), "'int' object is not an instance of 'bool'"),
        (HostField(wrap=0), "'int' object is not an instance of 'bool'"),
    ],
)
def test_field_switches_must_be_bools(field, match):
    d = with_fields(field)
    with pytest.raises(TypeError, match=match):
        d["a"] = [1]
    assert dict(d) == {}


def test_the_formal_value_is_adopted():
    child = HostDict()
    d = with_fields(HostField(), root_path=KeyPath("r"))
    d["a"] = child
    assert d["a"] is child and child.sym_parent is d and child.sym_path == KeyPath("a", KeyPath("r"))


# ---------------------------------------------------------------- replaced children


def test_a_replaced_child_is_detached():
    old, new = Traced(), HostDict()
    d = HostDict(a=old, root_path=KeyPath("r"))
    hs.clear()
    d["a"] = new
    assert [c[0] for c in hs.calls if c[0].startswith("sym_set")] == ["sym_setparent", "sym_setpath"]
    assert old.sym_parent is None and old.sym_path == KeyPath() and new.sym_parent is d
    assert fields_of(notified(d)[0][0])[3:] == (old, new)


def test_a_child_out_of_symbolic_mode_is_not_detached():
    old = Traced(under_sym_mode=False)
    d = HostDict(a=old)
    old._sym_parent = d
    hs.clear()
    d["a"] = 1
    assert [c for c in hs.calls if c[0].startswith("sym_set")] == [] and old.sym_parent is d


def test_the_same_child_under_another_key_is_cloned():
    child = HostDict()
    d = HostDict(a=child)
    d["b"] = child
    assert d["b"] is not child and d["b"].sym_parent is d and child.sym_path == KeyPath("a")


def test_a_field_that_gives_back_the_stored_child_keeps_it_attached():
    child = HostDict()
    d = HostDict(c=child)
    d._value_spec = HostSpec(HostField("c", result=lambda v: child))
    hs.clear()
    d["c"] = [1]
    # stored again as itself: still the dict's child at its path, not detached
    assert d["c"] is child and child.sym_parent is d and child.sym_path == KeyPath("c")
    assert fields_of(notified(d)[0][0])[3:] == (child, child)


def test_a_failed_detach_leaves_the_storage_untouched():
    class Stuck(HostDict):
        def sym_setparent(self, parent):
            if parent is None:
                raise RuntimeError("stuck")
            return super().sym_setparent(parent)

    old = Stuck()
    d = HostDict(a=old)
    with pytest.raises(RuntimeError, match="stuck"):
        d["a"] = 1
    assert d["a"] is old and notified(d) == []


@pytest.mark.parametrize("held", [True, False], ids=["replacing a child", "replacing None"])
def test_a_store_the_keys_hashing_refuses_leaves_the_old_child_and_takes_back_the_value(held):
    y = n.Dict([("y", n.Int())])
    spec = n.Dict([("m", y.noneable())])
    d = HostDict(m=HostDict(y=0) if held else None, value_spec=spec)
    old = d["m"]
    key = HashRunsOut.refusing_the_store(lambda k: d.__setitem__(k, HostDict(y=3)))
    d["m"] = old  # as before the count
    new = HostDict(y=1)
    try:
        with pytest.raises(LookupError, match="no hash"):
            d[key] = new
    finally:
        HashRunsOut.disarm()
    assert dict.__getitem__(d, "m") is old
    if held:
        assert old.sym_parent is d and old.sym_path == KeyPath("m")
    # The value the dict did not take is neither adopted nor bound.
    assert new.sym_parent is None and new._value_spec is None
    assert new.use_value_spec(n.Dict([("y", n.Int(min_value=0))])) is new


# ---------------------------------------------------------------- re-entrancy


def test_host_code_may_write_the_dict_during_a_write():
    d = HostDict()

    def write_side(value):
        d["side"] = value
        return value

    d._value_spec = HostSpec(HostField("a", result=write_side), HostField("side"))
    d["a"] = "x"
    assert d == {"side": "x", "a": "x"}
    # the inner write is notified first, each in its own call
    assert [u.path for [u] in notified(d)] == [KeyPath("side"), KeyPath("a")]
    d["a"] = "y"
    assert d == {"side": "y", "a": "y"}


def test_a_native_hold_during_a_write_is_an_internal_fault():
    d = HostDict()
    with pytest.raises(norv_core.PanicException, match="^Already mutably borrowed$"):
        probe.holding(d, True, lambda: d.__setitem__("a", 1))
    d["a"] = 1
    assert d == {"a": 1}


# ---------------------------------------------------------------- _formalized_value


def test_formalized_value_method():
    d = HostDict(root_path=KeyPath("r"))
    assert d._formalized_value("a", None, 1) == 1
    assert d._formalized_value("a", Field("a", n.Float()), 1) == 1.0
    child, seen = HostDict(), set()
    assert d._formalized_value("a", None, child, seen) is child and seen == {child}
    assert d._formalized_value("b", None, child, seen=seen) is not child  # met twice: cloned
    assert dict(d) == {}  # nothing is stored
    with pytest.raises(TypeError, match="^argument 'seen': 'list' object is not an instance of 'set'$"):
        d._formalized_value("a", None, 1, [])


# ---------------------------------------------------------------- memory


def write_round():
    d = HostDict({"a": 1, "b": 2.0}, value_spec=SPEC, root_path=KeyPath("r"))
    d["a"] = 3
    d["b"] = 4
    d["a"] = MISSING


def schemaless_round():
    d = HostDict(c=HostDict())
    d["c"] = HostDict(x=1)
    d["x"] = [1]
    del d["c"]


SPEC = n.Dict([("a", n.Int(default=0)), ("b", n.Float())])


@pytest.mark.parametrize(
    "make",
    [
        write_round,
        schemaless_round,
        swallow(lambda: HostDict({"a": 1, "b": 2.0}, value_spec=SPEC).__setitem__("a", "x")),
        swallow(lambda: HostDict({"a": 1, "b": 2.0}, value_spec=SPEC).__delitem__("b")),
        swallow(lambda: HostDict(sealed=True).__setitem__("a", 1)),
        swallow(lambda: HostDict(sealed=True).__delitem__("a")),
        swallow(lambda: HostDict().__delitem__("a")),
        swallow(lambda: HostDict().__setitem__(1.5, 1)),
        swallow(lambda: HostDict({"a": 1, "b": 2.0}, value_spec=SPEC).__setitem__("c", 1)),
        swallow(lambda: Failing().__setitem__("a", [1])),
    ],
)
def test_no_block_growth_over_writes(make):
    assert block_growth(leak_round(make), 10_000) < 100  # a leak would grow by one block a round or more


# ---- a blank dict rebuilt by the copy module or the unpickler ----------------


@pytest.mark.parametrize(
    "copy_of",
    [copy.copy, copy.deepcopy, pickled, lambda d: d.sym_clone()],
    ids=["copy", "deepcopy", "pickle", "sym_clone"],
)
def test_a_copy_of_a_partial_dict_keeps_its_missing_members(copy_of):
    d = hs.HostDict(value_spec=n.Dict([("a", n.Int()), ("b", n.Int())]), allow_partial=True)
    d["a"] = 1
    c = copy_of(d)
    assert list(dict.items(c)) == [("a", 1), ("b", MISSING)]


def test_a_blank_dict_keeps_a_missing_member_a_constructed_one_deletes_it():
    blank = hs.HostDict.__new__(hs.HostDict)
    blank["b"] = MISSING
    assert list(dict.items(blank)) == [("b", MISSING)]
    d = hs.HostDict(b=1)
    d["b"] = MISSING
    assert dict(d) == {}


# Every route that makes a dict ends with it constructed: a member set to the
# missing value afterwards is deleted (the copies' kept missing members: above).


@pytest.mark.parametrize("route", list(MADE))
@pytest.mark.parametrize("child", [2, HostDict], ids=["scalars", "symbolic-member"])
def test_a_made_dict_deletes_a_member_set_to_missing(route, child):
    d = HostDict(a=1, c=child() if callable(child) else child)
    out = MADE[route](d)
    out["a"] = MISSING
    out["d"] = MISSING
    assert list(dict.keys(out)) == ["c"]


class WithAttribute(HostDict):
    pass


class WithSlot(HostDict):
    __slots__ = ("slot",)


# The copy module's and pickle's results are otherwise what object's
# reduction gives: the instance dict and the slots come over, and a dict that
# holds itself through a plain list holds its copy.
@pytest.mark.parametrize("route", REBUILT)
@pytest.mark.parametrize("cls", [WithAttribute, WithSlot])
def test_a_rebuilt_dict_keeps_its_state_and_is_constructed(route, cls):
    d = cls(a=1, b=HostDict(x=1))
    inner = [d]
    d["c"] = inner
    d.tag = "t"
    if cls is WithSlot:
        d.slot = "s"
    out = MADE[route](d)
    assert type(out) is cls and out.tag == "t" and (cls is WithAttribute or out.slot == "s")
    assert dict.__getitem__(out, "a") == 1 and dict.__getitem__(out, "b").sym_parent is out
    if route == "copy":
        assert dict.__getitem__(out, "c") is inner
    else:
        assert dict.__getitem__(out, "c") is not inner and dict.__getitem__(out, "c")[0] is out
    out["a"] = MISSING
    assert list(dict.keys(out)) == ["b", "c"]


class CarriesState(HostDict):
    """A class whose own state carries its path and seal: that state comes over after the members."""

    def __getstate__(self):
        return (None, {"_sym_path": self.sym_path, "_sealed": self._sealed})


@pytest.mark.parametrize("route", REBUILT)
def test_a_class_carrying_node_state_is_rebuilt_with_its_missing_members(route):
    d = CarriesState(value_spec=n.Dict([("a", n.Int()), ("b", n.Int())]), allow_partial=True, sealed=True)
    out = MADE[route](d)
    assert dict(out) == {"a": MISSING, "b": MISSING} and out._sealed
# ---------------------------------------------------------------- two threads writing one key


class HookedDict(HostDict):
    """A member whose adoption runs Python code: another thread may run then."""

    def sym_setparent(self, parent):
        super().sym_setparent(parent)


def test_two_threads_writing_one_key_leave_only_the_member_it_holds_naming_it():
    from list_calls import run_together, switching_often

    with switching_often():
        for _ in range(30):
            d = HostDict(b=None)
            top = HostDict(t=d)
            made = []

            def work():
                for i in range(40):
                    m = HookedDict(v=i)
                    made.append(m)
                    d._set_item_without_permission_check("b", m)

            run_together(work, work)
            naming = [m for m in made if m.sym_parent is d]
            assert len(naming) == 1 and naming[0] is d["b"] and d.sym_parent is top


# ---------------------------------------------------------------- a node held elsewhere


@pytest.mark.parametrize("kind", [dict, list], ids=["a dict under a Dict field", "a list under a List field"])
@pytest.mark.parametrize("sealed", [False, True], ids=["open tree", "sealed tree"])
def test_a_node_held_elsewhere_written_into_a_typed_field_is_cloned_before_it_is_validated(kind, sealed):
    src = HeldElsewhere(kind, sealed)
    d = HostDict(value_spec=n.Dict([("c", src.spec)]))
    d["c"] = src.node
    src.assert_validated_clone(d["c"], d)
    src.assert_untouched()


# Inside a plain list or dict, at any depth, the node held elsewhere is
# cloned too: the field's apply validates the plain container in place.
NESTINGS = {
    "in a dict": (lambda spec: n.Dict([("i", spec)]), lambda v: {"i": v}, lambda s: s["i"]),
    "in a list": (lambda spec: n.List(spec), lambda v: [v], lambda s: s[0]),
    "two deep": (lambda spec: n.List(n.Dict([("i", spec)])), lambda v: [{"i": v}], lambda s: s[0]["i"]),
}


@pytest.mark.parametrize("nesting", NESTINGS.values(), ids=NESTINGS.keys())
@pytest.mark.parametrize("kind", [dict, list], ids=["a dict", "a list"])
@pytest.mark.parametrize("sealed", [False, True], ids=["open tree", "sealed tree"])
def test_a_node_held_elsewhere_inside_a_plain_container_is_cloned_before_it_is_validated(nesting, kind, sealed):
    spec_of, wrap, reach = nesting
    src = HeldElsewhere(kind, sealed)
    d = HostDict(value_spec=n.Dict([("c", spec_of(src.spec))]), allow_partial=True)
    given = wrap(src.node)
    d["c"] = given
    stored = reach(d["c"])
    assert stored is not src.node and stored == ({"d": 5} if kind is dict else [])
    assert stored._value_spec is src.spec and not stored._sealed
    src.assert_untouched()


# One plain container given at two places is one copy at both.
@pytest.mark.parametrize("kind", [list, dict], ids=["a list", "a dict"])
def test_a_plain_container_given_twice_is_copied_once(kind):
    src = HeldElsewhere(dict)
    x = [src.node] if kind is list else {"i": src.node}
    inner = n.List(src.spec) if kind is list else n.Dict([("i", src.spec)])
    d = HostDict(value_spec=n.Dict([("c", n.List(inner))]), allow_partial=True)
    d["c"] = [x, x]
    first, second = d["c"]
    assert first is second and first is not x
    src.assert_untouched()


def test_a_plain_container_that_holds_itself_is_stored_as_it_is():
    loop = [1]
    loop.append(loop)
    d = HostDict(value_spec=n.Dict([("c", n.Any())]), allow_partial=True)
    d["c"] = loop
    assert d["c"] is loop


# A free node inside a plain list that would hold the container written into
# is refused as adoption refuses it, with the path it would take.
def test_an_ancestor_inside_a_plain_list_is_refused_with_the_cycle_error():
    el = n.Dict([("z", n.Int(default=7)), (n.StrKey(), n.Any())])
    top = HostDict()
    top["e"] = HostDict(value_spec=n.Dict([("c", n.List(el))]), allow_partial=True)
    with pytest.raises(ValueError, match=r"at path 'e\.c\[0\]' would create a cycle"):
        top["e"]["c"] = [top]
    assert dict(top).keys() == {"e"} and top._value_spec is None


def test_the_clone_made_before_validation_does_not_join_the_bulk_operations_seen_set():
    src = HeldElsewhere()
    d = HostDict(value_spec=n.Dict([("c", src.spec)]))
    seen = set()
    out = d._formalized_value("c", d._value_spec.schema.get_field("c"), src.node, seen)
    assert seen == set()
    src.assert_validated_clone(out, d)
    src.assert_untouched()


# ---------------------------------------------------------------- a seal or re-path landing during a write


class Pausing(HostDict):
    """A member whose adoption runs `hook()` once, as it is about to name its
    new parent (its path already given): another thread may seal or re-path
    the tree then."""

    hook = None

    def sym_setparent(self, parent):
        hook, self.hook = self.hook, None
        if hook is not None and parent is not None:
            hook()
        super().sym_setparent(parent)


def on_other_thread(action):
    """A hook that has `action` run by another thread while it waits."""
    import threading

    def hook():
        t = threading.Thread(target=action)
        t.start()
        t.join()

    return hook


LANDING = {
    "seal": lambda root: root.sym_seal(),
    "re-path": lambda root: root.sym_setpath(KeyPath("top")),
}
DICT_SPECS = {"untyped": lambda: None, "typed": lambda: n.Dict([("a", n.Any()), (n.StrKey(), n.Any())])}


@pytest.mark.parametrize("thread", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("spec", DICT_SPECS.values(), ids=DICT_SPECS.keys())
@pytest.mark.parametrize("landing", LANDING, ids=LANDING)
def test_a_seal_or_re_path_landing_while_a_dict_write_adopts_is_read_at_the_store(landing, spec, thread):
    from tree_checks import tree_problems

    old = HostDict(v=0)
    d = HostDict(value_spec=spec(), allow_partial=True)
    d["a"] = old
    root = HostDict(x=d)
    new = Pausing(v=1)
    new.sym_setpath(KeyPath("was"))
    action = lambda: LANDING[landing](root)  # noqa: E731
    new.hook = on_other_thread(action) if thread else action
    hs.clear()
    if landing == "seal":
        with pytest.raises(hs.WritePermissionError, match=r"Cannot modify field of a sealed Dict\."):
            d["a"] = new
        # refused, nothing changed: the value left as it came, with its former path
        assert d["a"] is old and old.sym_parent is d and old._sealed
        assert new.sym_parent is None and new.sym_path == "was" and not new._sealed
        assert notified(d) == []
    else:
        d["a"] = new
        assert d["a"] is new and new.sym_path == "top.x.a"
    assert tree_problems(root) == []


def test_a_seal_landing_while_a_typed_field_transforms_refuses_the_store():
    from tree_checks import tree_problems

    def sealing(value):
        if isinstance(value, HostDict):
            root.sym_seal()
        return value

    d = HostDict(value_spec=n.Dict([("a", n.Any(transform=sealing))]), a=0)
    root = HostDict(x=d)
    new = HostDict(v=1)
    with pytest.raises(hs.WritePermissionError, match=r"Cannot modify field of a sealed Dict\."):
        d["a"] = new
    assert d["a"] == 0 and new.sym_parent is None and new.sym_path == ""
    assert tree_problems(root) == []


def slow(value):
    """A pure transform that only takes time: the window another thread lands in."""
    sum(range(20000))
    return value


class SlowAdopted(HostDict):
    """A member whose adoption only takes time once its path is given; the
    one given `adopting` sets it then."""

    adopting = None

    def sym_setparent(self, parent):
        if self.adopting is not None and parent is not None:
            self.adopting.set()
        sum(range(20000))
        super().sym_setparent(parent)


@pytest.mark.parametrize("landing", LANDING, ids=LANDING)
def test_a_seal_or_re_path_racing_dict_writes_gives_one_serial_orders_answer(landing):
    import threading
    import time

    from list_calls import run_together, switching_often
    from tree_checks import tree_problems

    with switching_often():
        for run in range(12):
            d = HostDict(value_spec=n.Dict([("a", n.Any(transform=slow))]), a=HostDict(v=-1))
            root = HostDict(x=d)
            started, last, outcomes, repaths = threading.Event(), threading.Event(), [], []

            def write():
                started.set()
                for i in range(6):
                    new = SlowAdopted(v=i)
                    if i == 5:
                        new.adopting = last
                    try:
                        d["a"] = new
                    except hs.WritePermissionError:
                        outcomes.append((new, False))
                    else:
                        outcomes.append((new, True))

            def land():
                started.wait()
                if landing == "seal":
                    time.sleep(0.002 * (run % 4))
                    root.sym_seal()
                    return
                # re-paths until the last write adopts: the last lands during it
                i = 0
                while not last.is_set() and len(outcomes) < 6:
                    i += 1
                    root.sym_setpath(KeyPath(f"top{i}"))
                    repaths.append(i)

            run_together(write, land)
            assert tree_problems(root) == []
            for new, stored in outcomes:
                if not stored:
                    # refused: nothing of it stayed
                    assert landing == "seal" and new.sym_parent is None and d["a"] is not new
            if landing == "seal":
                # every write that returned landed before the seal: the last one is held, sealed
                accepted = [new for new, stored in outcomes if stored]
                assert d["a"] is (accepted[-1] if accepted else d["a"]) and d["a"]._sealed
            else:
                # a loaded machine may run the writes through before the re-paths start
                assert d["a"].sym_path == KeyPath("a", d.sym_path)
                assert str(d.sym_path).startswith("top") or not repaths


# ---------------------------------------------------------------- a deletion racing a store


class ArmedKey(str):
    """A key whose own hashing runs `armed()` once, at its `at`-th hash."""

    def __new__(cls, text, at, armed):
        key = super().__new__(cls, text)
        key.at, key.armed, key.count = at, armed, 0
        return key

    def __hash__(self):
        self.count += 1
        if self.count == self.at:
            self.armed()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


NONCONST_SPECS = {
    "untyped": lambda: None,
    "typed": lambda: n.Dict([(n.StrKey(), n.Any())]),
}
DELETIONS = {
    "del": lambda d, key: d.__delitem__(key),
    "missing value": lambda d, key: d.__setitem__(key, MISSING),
}


def assert_deletion_consistent(d, old, c, stored_c):
    """After a deletion raced a store of `c` over `old` at "k1": the key's
    absence or presence agrees with the parent links and paths, and the
    deletion's change record names what it removed."""
    records = [fields_of(u) for updates in notified(d) for u in updates]
    removals = [r for r in records if r[4] is MISSING]
    assert len(removals) == 1
    removed = removals[0][3]
    if "k1" in d:
        held = d["k1"]
        assert held is c and c.sym_parent is d and c.sym_path == "k1"
        assert old.sym_parent is None and removed is old
    else:
        assert c.sym_parent is None and old.sym_parent is None
        # the deletion came last: it removed what the store left
        assert removed is (c if stored_c else old)
    assert removed.sym_parent is None


# The key's own hashing stores into the dict at each point of the deletion in turn.
@pytest.mark.parametrize("deletion", DELETIONS.values(), ids=DELETIONS.keys())
@pytest.mark.parametrize("spec", NONCONST_SPECS.values(), ids=NONCONST_SPECS.keys())
def test_a_deletion_removes_detaches_and_reports_what_the_key_holds_at_the_removal(spec, deletion):
    from tree_checks import tree_problems

    for at in range(1, 8):
        d = HostDict(value_spec=spec(), allow_partial=True)
        old = HostDict(v=0)
        d["k1"] = old
        c = HostDict(v=1)
        stored = []

        def store():
            d["k1"] = c
            stored.append(True)

        key = ArmedKey("k1", at, store)
        hs.clear()
        deletion(d, key)
        assert_deletion_consistent(d, old, c, bool(stored))
        assert tree_problems(d) == []


# The key's own hashing seals the dict at each point of the deletion in turn.
@pytest.mark.parametrize("deletion", DELETIONS.values(), ids=DELETIONS.keys())
def test_a_dict_sealed_during_a_deletion_keeps_its_member(deletion):
    from tree_checks import tree_problems

    for at in range(1, 8):
        d = HostDict(value_spec=n.Dict([(n.StrKey(), n.Any())]))
        old = HostDict(v=0)
        d["k1"] = old
        present_at_seal = []

        def seal():
            present_at_seal.append(dict.__contains__(d, "k1"))
            d.sym_seal()

        hs.clear()
        try:
            deletion(d, ArmedKey("k1", at, seal))
        except hs.WritePermissionError as e:
            # refused: the seal landed before the removal, which changed nothing
            assert re.search(r"Cannot (del item from|modify field of) a sealed Dict\.", str(e))
            assert d["k1"] is old and old.sym_parent is d and old.sym_path == "k1" and notified(d) == []
        else:
            # accepted: the removal landed before the seal
            assert "k1" not in d and old.sym_parent is None
            assert present_at_seal in ([], [False])
        assert tree_problems(d) == []


def test_a_deletion_racing_a_store_on_two_threads_leaves_a_consistent_dict():
    from list_calls import run_together, switching_often
    from tree_checks import tree_problems

    class SlowKey(str):
        def __hash__(self):
            sum(range(2000))
            return str.__hash__(self)

        def __eq__(self, other):
            return str.__eq__(self, other)

    with switching_often():
        for _ in range(60):
            d = HostDict(value_spec=n.Dict([(n.StrKey(), n.Any(transform=slow))]))
            old, c = HostDict(v=0), HostDict(v=1)
            d["k1"] = old
            hs.clear()
            refused = []

            def refusing(write):
                # Meeting the other's window open, a second writer of the dict
                # is refused, changing nothing.
                def run():
                    try:
                        write()
                    except RuntimeError as e:
                        assert str(e) == "Already borrowed"
                        refused.append(write)

                return run

            def store():
                d[SlowKey("k1")] = c

            def delete():
                del d[SlowKey("k1")]

            run_together(refusing(delete), refusing(store))
            records = [fields_of(u) for updates in notified(d) for u in updates]
            if "k1" in d:
                assert d["k1"] is c and c.sym_parent is d and c.sym_path == "k1" and old.sym_parent is None
            else:
                assert c.sym_parent is None and old.sym_parent is None
            removed = [r[3] for r in records if r[4] is MISSING]
            assert len(refused) <= 1 and len(removed) == (0 if refused == [delete] else 1), (refused, removed)
            assert all(r.sym_parent is None and r not in d.values() for r in removed)
            assert tree_problems(d) == []


# ---------------------------------------------------------------- key code inside the dict operation
# A key of a str subclass with its own `__hash__`/`__eq__` runs Python code
# inside the store's or the removal's dict operation itself, after the write
# read what the key holds and the gates.


class SlowKey(str):
    """A str key whose hashing and equality are pure and only slow."""

    def __hash__(self):
        sum(range(3000))
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def records_of(d):
    return [(u.old_value, u.new_value) for updates in notified(d) for u in updates]


def same_records(got, want):
    """The change records of one serial order, by identity; two threads'
    notifications may come in either order."""
    key = lambda pair: (id(pair[0]), id(pair[1]))  # noqa: E731
    return sorted(map(key, got)) == sorted(map(key, want))


def serial_answers(start, ops):
    """Each serial order of `ops` (("store", value) or ("del", None)) on one
    key holding `start` (MISSING: absent): (the order, what the key holds
    after, the records, and per op whether it raised KeyError)."""
    import itertools

    answers = []
    for order in itertools.permutations(range(len(ops))):
        held, records, failed = start, [], [False] * len(ops)
        for i in order:
            kind_, value = ops[i]
            if kind_ == "store":
                records.append((held, value))
                held = value
            elif held is MISSING:
                failed[i] = True
            else:
                records.append((held, MISSING))
                held = MISSING
        answers.append((held, records, failed))
    return answers


@pytest.mark.parametrize("spec", NONCONST_SPECS.values(), ids=NONCONST_SPECS.keys())
def test_a_seal_by_the_keys_own_code_in_the_store_takes_the_store_back(spec):
    from tree_checks import tree_problems

    for at in range(1, 9):
        d = HostDict(value_spec=spec())
        old, new = HostDict(v=0), HostDict(v=1)
        d["k"] = old
        root = HostDict(x=d)
        hs.clear()
        try:
            d[ArmedKey("k", at, root.sym_seal)] = new
        except hs.WritePermissionError as e:
            # the seal came first: nothing of the store stayed
            assert "Cannot modify field of a sealed Dict." in str(e)
            assert d["k"] is old and old.sym_parent is d and old._sealed
            assert new.sym_parent is None and new.sym_path == "" and not new._sealed
            assert notified(d) == []
        else:
            # the store came first (or the key's code never sealed): the seal covers its child
            assert d["k"] is new and new.sym_parent is d and new._sealed == d._sealed and old.sym_parent is None
            assert same_records(records_of(d), [(old, new)])
        assert tree_problems(root) == [], at


@pytest.mark.parametrize("spec", NONCONST_SPECS.values(), ids=NONCONST_SPECS.keys())
def test_a_seal_racing_a_store_whose_key_is_slow_gives_one_serial_orders_answer(spec):
    from list_calls import run_together, switching_often
    from tree_checks import tree_problems

    with switching_often():
        for _ in range(150):
            d = HostDict(value_spec=spec())
            old, new = HostDict(v=0), HostDict(v=1)
            d["k"] = old
            root = HostDict(x=d)
            refused = []

            def store():
                try:
                    d[SlowKey("k")] = new
                except hs.WritePermissionError:
                    refused.append(True)

            run_together(store, root.sym_seal)
            assert tree_problems(root) == []
            if refused:
                assert d["k"] is old and new.sym_parent is None and not new._sealed
            else:
                assert d["k"] is new and new._sealed and old.sym_parent is None


# Two writers of one key on two threads, each key slow: one serial order's
# final state, change records and KeyErrors, of the writers that ran: one
# that meets the other's store window open is refused at once ("Already
# borrowed"), changing nothing.
WRITERS = {
    "two stores": (("store", 1), ("store", 2)),
    "a deletion and a store": (("del", None), ("store", 1)),
    "two deletions": (("del", None), ("del", None)),
}


@pytest.mark.parametrize("ops", WRITERS.values(), ids=WRITERS.keys())
@pytest.mark.parametrize("spec", NONCONST_SPECS.values(), ids=NONCONST_SPECS.keys())
def test_two_writers_of_one_key_whose_key_is_slow_give_one_serial_orders_answer(spec, ops):
    from list_calls import run_together, switching_often
    from tree_checks import tree_problems

    with switching_often():
        for _ in range(100):
            d = HostDict(value_spec=spec())
            old = HostDict(v=0)
            d["k"] = old
            ops_ = [(kind_, HostDict(v=v) if kind_ == "store" else None) for kind_, v in ops]
            failed = [False] * len(ops_)
            refused = [False] * len(ops_)
            hs.clear()

            def writer(i):
                kind_, value = ops_[i]
                try:
                    if kind_ == "store":
                        d[SlowKey("k")] = value
                    else:
                        del d[SlowKey("k")]
                except KeyError:
                    failed[i] = True
                except RuntimeError as e:
                    assert str(e) == "Already borrowed"
                    refused[i] = True

            run_together(*(lambda i=i: writer(i) for i in range(len(ops_))))
            held = dict.get(d, "k", MISSING)
            records = records_of(d)
            ran = [i for i in range(len(ops_)) if not refused[i]]
            assert ran, refused
            assert any(
                held is want and same_records(records, recs) and [failed[i] for i in ran] == fails
                for want, recs, fails in serial_answers(old, [ops_[i] for i in ran])
            ), (held, records, failed, refused)
            for node in [old] + [value for _, value in ops_ if value is not None]:
                assert (node.sym_parent is d) == (node is held)
            assert tree_problems(d) == []


# The key's own code writes the key it is being stored under.
INNER = {
    "stores another value": lambda d, other: d.__setitem__("k", other),
    "deletes it": lambda d, other: d.__delitem__("k") if dict.__contains__(d, "k") else None,
}


@pytest.mark.parametrize("inner", INNER.values(), ids=INNER.keys())
@pytest.mark.parametrize("spec", NONCONST_SPECS.values(), ids=NONCONST_SPECS.keys())
def test_the_keys_own_write_of_its_key_during_the_store_is_one_serial_order_or_refused(spec, inner):
    from tree_checks import tree_problems

    for at in range(1, 9):
        d = HostDict(value_spec=spec())
        old, new, other = HostDict(v=0), HostDict(v=1), HostDict(v=2)
        d["k"] = old
        ran = []

        def write():
            try:
                inner(d, other)
            except RuntimeError:
                ran.append(False)
                raise
            ran.append(True)

        hs.clear()
        try:
            d[ArmedKey("k", at, write)] = new
        except RuntimeError as e:
            # inside the store's dict operation: the key's write is refused, and so the store
            assert str(e) == "Already borrowed" and ran == [False]
            assert d["k"] is old and old.sym_parent is d and notified(d) == []
        else:
            # before it: the key's write, then the store over what it left
            assert d["k"] is new and new.sym_parent is d
            between = (other if inner is INNER["stores another value"] else MISSING) if ran else old
            want = ([(old, between)] if ran else []) + [(between, new)]
            assert same_records(records_of(d), want), at
        for node in (old, new, other):
            assert (node.sym_parent is d) == (node is d["k"])
        assert tree_problems(d) == []


# The key's own code deletes the key at each point of a deletion in turn.
@pytest.mark.parametrize("spec", NONCONST_SPECS.values(), ids=NONCONST_SPECS.keys())
def test_a_deletion_whose_key_code_deleted_the_key_raises_the_key_error(spec):
    from tree_checks import tree_problems

    for at in range(1, 9):
        d = HostDict(value_spec=spec())
        old = HostDict(v=0)
        d["k"] = old
        ran = []

        def delete():
            ran.append(True)
            del d["k"]

        hs.clear()
        try:
            del d[ArmedKey("k", at, delete)]
        except KeyError as e:
            # the key's deletion came first
            assert ran and "Key does not exist in Dict" in str(e)
        else:
            assert not ran
        assert "k" not in d and old.sym_parent is None
        assert same_records(records_of(d), [(old, MISSING)])
        assert tree_problems(d) == []


def test_a_window_whose_key_never_lets_go_refuses_a_store_and_lets_a_seal_through_at_once():
    import threading

    from tree_checks import tree_problems

    holding, release = threading.Event(), threading.Event()

    def wait():
        holding.set()
        release.wait(30)

    d = HostDict()
    old, new, other = HostDict(v=0), HostDict(v=1), HostDict(v=2)
    d["k"] = old
    root = HostDict(x=d)
    outcome = []

    def store():
        try:
            # the second hash is the store's own: the other thread waits inside it
            d[ArmedKey("k", 2, wait)] = new
        except hs.WritePermissionError:
            outcome.append("refused")

    t = threading.Thread(target=store)
    t.start()
    try:
        assert holding.wait(30)
        # the other thread's window is open: a second writer's store is refused at once
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            d["k"] = other
        assert other.sym_parent is None
        # a seal goes on at once; the store in the window then takes itself back
        root.sym_seal()
    finally:
        release.set()
        t.join()
    assert outcome == ["refused"]
    assert d["k"] is old and old._sealed and new.sym_parent is None and not new._sealed
    assert tree_problems(root) == []


# What another thread does to the dict while a store's key code runs inside
# the store's window, and what becomes of each: a second writer's store or
# removal is refused at once; a seal goes on, and the store in the window
# then takes itself back.
BESIDE_A_WINDOW = {
    "store": (lambda d, root, other: d.__setitem__("k", other), RuntimeError),
    "store of another key": (lambda d, root, other: d.__setitem__("j", other), RuntimeError),
    "removal": (lambda d, root, other: d.__delitem__("j"), RuntimeError),
    "seal": (lambda d, root, other: root.sym_seal(), None),
}


@pytest.mark.parametrize("route", list(BESIDE_A_WINDOW))
def test_a_write_beside_another_threads_store_window_never_waits_for_it(route):
    import threading

    from tree_checks import tree_problems

    act, expected = BESIDE_A_WINDOW[route]
    inside, acted = threading.Event(), threading.Event()

    def hold():
        # Held until the other thread acted; past a bound the window ends
        # anyway, so a write that waited for it would go through.
        inside.set()
        acted.wait(0.5)

    d = HostDict(j=HostDict(v=9))
    old, new, other = HostDict(v=0), HostDict(v=1), HostDict(v=2)
    d["k"] = old
    root = HostDict(x=d)
    outcome = []

    def store():
        try:
            # the second hash is the store's own: its thread holds the window
            d[ArmedKey("k", 2, hold)] = new
            outcome.append("stored")
        except hs.WritePermissionError:
            outcome.append("refused")

    t = threading.Thread(target=store)
    t.start()
    try:
        assert inside.wait(30)
        if expected is None:
            act(d, root, other)
        else:
            with pytest.raises(expected, match="^Already borrowed$"):
                act(d, root, other)
    finally:
        acted.set()
        t.join()
    assert other.sym_parent is None and "j" in d
    if route == "seal":
        # the seal landed in the window: the store took itself back
        assert outcome == ["refused"] and d["k"] is old and d._sealed and old._sealed
    else:
        assert outcome == ["stored"] and d["k"] is new
    assert tree_problems(root) == []


class SealsInPython(HostDict):
    """A member whose seal is Python code (another thread may run then); the
    one given `hook` runs it first, once."""

    hook = None

    def sym_seal(self, is_seal=True):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return super().sym_seal(is_seal)


def test_a_seal_walk_that_a_store_lands_in_seals_every_child():
    # The store lands where another thread's would, mid-walk; the walk's
    # membership test after it is the one the seal walk's cost rests on
    # (measured by the benches, not here).
    from tree_checks import tree_problems

    first = SealsInPython(v=-1)
    d = HostDict({"a": first, **{f"k{i}": SealsInPython(v=i) for i in range(200)}})
    root = HostDict(x=d)
    first.hook = lambda: d.__setitem__("late", SealsInPython(v=-2))
    root.sym_seal()
    assert all(v._sealed for v in d.values()) and "late" in d
    assert tree_problems(root) == []


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs fork")
def test_a_window_whose_thread_is_gone_in_a_forks_child_is_taken_over(run_py):
    out = run_py(
        """
        import os, threading, time, warnings
        import norv_host; norv_host.install()
        from norv_host.symbolic import HostDict

        holding, release = threading.Event(), threading.Event()

        class Waits(str):
            count = 0
            def __hash__(self):
                Waits.count += 1
                if Waits.count == 2:  # the store's own hash: its thread waits inside the window
                    holding.set(); release.wait(30)
                return str.__hash__(self)
            def __eq__(self, other):
                return str.__eq__(self, other)

        d = HostDict(k=HostDict(v=0))
        t = threading.Thread(target=lambda: d.__setitem__(Waits("k"), HostDict(v=1)))
        t.start(); holding.wait(30)
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
        pid = os.fork()
        if pid == 0:
            # the window's thread does not exist here: its window is taken over at once
            start = time.monotonic()
            d["k"] = HostDict(v=2)
            os._exit(0 if time.monotonic() - start < 0.5 and d["k"]["v"] == 2 else 1)
        _, status = os.waitpid(pid, 0)
        try:
            d["k"] = HostDict(v=3)   # here it lives and never lets go
        except RuntimeError as e:
            print("refused", e)
        release.set(); t.join()
        print("child", os.waitstatus_to_exitcode(status), "held", d["k"]["v"])
        """
    )
    assert out.splitlines() == ["refused Already borrowed", "child 0 held 1"]
