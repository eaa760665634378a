"""Field writes of dict-layout objects: the attribute slot (symbolic fields
written natively, every other name and every deletion through the host),
`store_symbolic_field` with its permission gates and the change
notification, and the write core: the funnel against the class's native
schema, the general path through the host's wrapping and the field's
`apply`, missing values, adoption and the detach of a replaced child."""

import gc
import inspect
import threading
import time
import typing
import weakref

import pytest

import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import symbolic as hs

from leakcheck import block_growth, swallow
from odd_keys import HashRunsOut
from list_calls import run_together, switching_often
from refused_writes import REFUSED, check_refused_write
from traced import HeldElsewhere
from tree_checks import tree_problems

from host_calls import clean_records, leak_round, recorded  # noqa: F401  (fixture)

norv_host.install()
HostObject, KeyPath, F = ho.HostObject, n.KeyPath, n.Field
P = KeyPath.parse
MISSING = ho.MISSING_VALUE
SEALED, WRITABLE, PARTIAL, NOTIFY = n._FLAG_SEALED, n._FLAG_ACCESSOR_WRITABLE, n._FLAG_ALLOW_PARTIAL, n._FLAG_CHANGE_NOTIFICATION

pytestmark = pytest.mark.usefixtures("clean_records")


class C(HostObject):
    x: int
    f: float = 0.0
    items: list[int] = []


class ReadOnly(HostObject, attr_write=False):
    x: int


class Frozen(HostObject, frozen=True):
    x: int


def notified():
    """The updates of each `_notify_field_updates` call, as (path, target, field, old, new)."""
    return [
        [(u.path, u.target, u.field, u.old_value, u.new_value) for u in updates]
        for _, updates in recorded("_notify_field_updates")
    ]


def field_of(cls, name):
    return cls.__schema__.get_field(name)


def open_class(*fields, **options):
    """A class whose schema (given whole: an open one, say) names no init fields,
    so that every write finds its field through `get_field`."""

    class Open(HostObject, **options):
        pass

    Open.__schema__ = n.Schema(list(fields), allow_nonconst_keys=True)
    Open.sym_fields = n.Dict(Open.__schema__)
    Open._sym_init_fields = None
    Open._on_schema_update()
    return Open


def written(obj, name, value):
    """`obj.<name> = value`, then the call records emptied."""
    setattr(obj, name, value)
    ho.clear()
    hs.clear()


# ---------------------------------------------------------------- the road


def test_a_field_write_is_stored_and_notified_once():
    obj = C(x=1)
    ho.clear()
    hs.clear()
    obj.x = 2
    assert obj.field_dict()["x"] == 2 and obj.x == 2
    assert notified() == [[(P("x"), obj, field_of(C, "x"), 1, 2)]]
    # the funnel took the int: neither wrapping nor a transform was asked for
    assert recorded("wrap_value") == [] and recorded("symbolic_transform_fn") == []


def test_the_update_path_extends_the_objects_path():
    obj = C(x=1, root_path=P("a.b"))
    ho.clear()
    obj.x = 5
    assert notified()[0][0][0] == P("a.b.x")


def test_the_same_object_again_changes_nothing():
    obj = C(x=1, items=hs.HostList([1]))
    ho.clear()
    hs.clear()
    obj.items = obj.items
    # formalised (the general path ran) but neither stored again nor notified
    assert len(recorded("wrap_value")) == 2 and notified() == []


def test_a_rejected_value_is_neither_stored_nor_notified():
    obj = C(x=1)
    ho.clear()
    with pytest.raises(TypeError) as info:
        obj.x = "one"
    assert str(info.value) == "Expect <class 'int'> but encountered <class 'str'>: one. (path=x)"
    assert obj.field_dict()["x"] == 1 and notified() == []


def test_a_checked_value_is_validated_with_its_path():
    class Bounded(HostObject):
        count = F("count", n.Int(min_value=0))

    obj = Bounded(count=1, root_path=P("r"))
    with pytest.raises(ValueError, match=r"\(path=r\.count\)$"):
        obj.count = -1
    assert obj.count == 1


def test_an_int_is_widened_for_a_float_field_by_the_funnel():
    obj = C(x=1)
    hs.clear()
    obj.f = 3
    assert type(obj.f) is float and obj.f == 3.0 and recorded("wrap_value") == []


def test_a_container_takes_the_general_path_and_stores_what_apply_answers():
    obj = C(x=1)
    hs.clear()
    value = [1, 2]
    obj.items = value
    # the funnel's Wrap verdict is not stored: the host's wrapping and the field's apply decide
    assert recorded("wrap_value")[0] == (value, True, False, P("items"))
    assert recorded("symbolic_transform_fn") == [(False,)]
    assert obj.items == [1, 2]


# ---------------------------------------------------------------- permission gates


@pytest.mark.parametrize(
    "cls, setup, message",
    [
        (C, {"sealed": True}, "Cannot set attribute 'x': object is sealed."),
        (Frozen, {}, "Cannot set attribute 'x': object is sealed."),
        (
            ReadOnly,
            {},
            "Cannot set attribute of <class ReadOnly> while `ReadOnly` has `attr_write=False` or under "
            "`nv.as_sealed` context.",
        ),
        # the sealed gate comes first
        (ReadOnly, {"sealed": True}, "Cannot set attribute 'x': object is sealed."),
    ],
)
def test_the_gates_refuse_with_the_hosts_error_on_the_path(cls, setup, message):
    obj = cls(x=1, root_path=P("p.q"), **setup)
    ho.clear()
    hs.clear()
    with pytest.raises(hs.WritePermissionError) as info:
        obj.x = 2
    assert str(info.value) == f"{message} (path=p.q)"
    assert recorded("message_on_path") == [(message, P("p.q"))]
    assert obj.field_dict()["x"] == 1 and notified() == []


@pytest.mark.parametrize(
    "sealed, writable, scopes, allowed",
    [
        (True, True, {SEALED: False}, True),
        (True, True, {SEALED: None}, False),
        (False, True, {SEALED: True}, False),
        (False, False, {WRITABLE: True}, True),
        (False, True, {WRITABLE: False}, False),
        (False, False, {WRITABLE: None}, False),
        (True, False, {SEALED: False, WRITABLE: True}, True),
    ],
)
def test_a_forced_scope_overrides_the_nodes_flag(sealed, writable, scopes, allowed):
    obj = C(x=1, sealed=sealed)
    obj._accessor_writable = writable
    for flag, value in scopes.items():
        n._flag_scope_set(flag, value)
    if allowed:
        obj.x = 2
        assert obj.x == 2
    else:
        with pytest.raises(hs.WritePermissionError):
            obj.x = 2
        assert obj.x == 1


def test_a_frozen_class_is_refused_through_its_node_only():
    obj = Frozen(x=1)
    n._flag_scope_set(SEALED, False)
    obj.x = 2
    assert obj.x == 2


def test_the_field_is_looked_up_before_any_gate():
    class Broken(HostObject):
        x: int

    obj = Broken(x=1, sealed=True)
    ho.clear()
    Broken.__sym_options__ = ho.SymOptions(sym=1)
    Broken._on_schema_update()
    with pytest.raises(TypeError):
        obj.x = 2
    # a name that is no symbolic field is never refused here, not even sealed
    Broken.__sym_options__ = ho.SymOptions()
    Broken._on_schema_update()
    obj.note = "kept"
    assert vars(obj)["note"] == "kept" and recorded("object_setattr") == [("note",)]


def test_a_sealed_blank_object_reports_the_seal():
    obj = C.__new__(C)
    object.__setattr__(obj, "_sealed", True)
    with pytest.raises(hs.WritePermissionError, match=r"^Cannot set attribute 'x': object is sealed\. \(path=None\)$"):
        obj.x = 1


# ---------------------------------------------------------------- notification


@pytest.mark.parametrize("scope", [None, True])
def test_notification_unless_its_scope_is_false(scope):
    obj = C(x=1)
    n._flag_scope_set(NOTIFY, scope)
    ho.clear()
    obj.x = 2
    assert len(notified()) == 1


def test_notification_off_still_reaches_a_target_that_validates():
    class Validating(HostObject):
        x: int

        def on_sym_validate(self):
            pass

    plain, validating = C(x=1), Validating(x=1)
    n._flag_scope_set(NOTIFY, False)
    ho.clear()
    plain.x = 2
    validating.x = 2
    assert [[u[1] for u in call] for call in notified()] == [[validating]]
    assert plain.x == 2


def test_a_notification_error_leaves_the_write_done():
    class Failing(HostObject):
        x: int

        def _notify_field_updates(self, updates):
            raise KeyError("handler")

    obj = Failing(x=1)
    with pytest.raises(KeyError, match="handler"):
        obj.x = 2
    assert obj.x == 2


# ---------------------------------------------------------------- names that are not symbolic fields


def test_an_undeclared_name_goes_to_the_host_setter_unchanged():
    obj = C(x=1, sealed=True)
    ho.clear()
    value = object()
    obj.extra = value
    assert vars(obj)["extra"] is value and recorded("object_setattr") == [("extra",)]
    assert notified() == []


def test_node_state_names_reach_their_properties_through_the_host_setter():
    obj = C(x=1)
    obj._sealed = True
    obj._sym_parent = parent = C(x=2)
    assert obj._sealed is True and obj.sym_parent is parent
    with pytest.raises(TypeError, match=r"^argument 'v': 'int' object is not an instance of 'bool'$"):
        obj._allow_partial = 1
    assert recorded("object_setattr") == [("_sealed",), ("_sym_parent",), ("_allow_partial",)]


@pytest.mark.parametrize(
    "field, value, stored",
    [
        # a private name never takes the symbolic path, even as an init field
        (F("_p", n.Int(default=0)), "not validated", "not validated"),
        # a non-init field validates through its apply when validation is on
        (F("_p", n.Float(), enable_init=False, enable_validation=True), 1, 1.0),
        (F("q", n.Float(), enable_init=False, enable_validation=True), 1, 1.0),
        # and stores the value unchanged when it is off (its default for a non-init field)
        (F("q", n.Float(), enable_init=False), 1, 1),
    ],
)
def test_private_and_non_init_fields_go_to_the_host_setter(field, value, stored):
    class Fields(HostObject):
        x: int

    Fields._update_schema([F("x", n.Int()), field])
    name = field.key.const_text
    obj = Fields(x=1)
    before = dict(obj.field_dict())
    delattr(Fields, name)  # the host puts no property on such a field
    ho.clear()
    setattr(obj, name, value)
    assert vars(obj)[name] == stored and type(vars(obj)[name]) is type(stored)
    assert recorded("object_setattr") == [(name,)] and notified() == []
    assert obj.field_dict() == before


def test_a_non_init_field_refuses_what_its_apply_refuses():
    class Fields(HostObject):
        x: int

    Fields._update_schema([F("x", n.Int()), F("q", n.Int(), enable_init=False, enable_validation=True)])
    delattr(Fields, "q")
    obj = Fields(x=1)
    with pytest.raises(TypeError, match=r"^Expect <class 'int'> but encountered <class 'str'>: a\. \(path=\)$"):
        obj.q = "a"
    assert "q" not in vars(obj) and recorded("object_setattr") == []


def test_without_init_names_a_field_is_found_through_get_field():
    Open = open_class(F("a", n.Int()), F(n.StrKey(), n.Int()))
    obj = Open(a=1, k=2)
    ho.clear()
    obj.a = 3
    obj.k = 4
    obj.new = 5
    assert obj.field_dict() == {"a": 3, "k": 4, "new": 5}
    assert [call[0][0] for call in notified()] == [P("a"), P("k"), P("new")]
    assert recorded("object_setattr") == []


@pytest.mark.parametrize("sealed", [False, True])
def test_deletion_goes_to_the_host_unchecked(sealed):
    obj = C(x=1, sealed=sealed)
    obj.extra = 1
    ho.clear()
    del obj.extra
    assert "extra" not in vars(obj) and recorded("object_delattr") == [("extra",)]
    # a field's property has no deleter: the host's deletion says so
    with pytest.raises(AttributeError, match="has no deleter"):
        del obj.x
    assert obj.field_dict()["x"] == 1 and recorded("object_delattr") == [("extra",), ("x",)]


def test_a_name_without_utf8_text_is_refused():
    obj = C(x=1)
    with pytest.raises(UnicodeEncodeError):
        setattr(obj, "\ud800", 1)
    assert recorded("object_setattr") == []


def test_a_str_subclass_name_is_looked_up_by_its_text():
    class Name(str):
        pass

    obj = C(x=1)
    ho.clear()
    setattr(obj, Name("x"), 2)
    assert obj.x == 2 and notified()[0][0][0] == P("x")


# ---------------------------------------------------------------- missing values


def test_the_missing_value_into_a_variable_key_field_removes_it():
    Open = open_class(F("a", n.Int(default=5)), F(n.StrKey(), n.Int()))
    obj = Open(a=1, k=2)
    wildcard = Open.__schema__.get_field("k")
    ho.clear()
    obj.k = MISSING
    assert obj.field_dict() == {"a": 1}
    assert notified() == [[(P("k"), obj, wildcard, 2, MISSING)]]
    # absent: nothing changes
    ho.clear()
    obj.k = MISSING
    obj.other = n.MissingValue()
    assert obj.field_dict() == {"a": 1} and notified() == []


def test_the_missing_value_into_a_constant_key_field_stores_its_default():
    Open = open_class(F("a", n.Int(default=5)), F(n.StrKey(), n.Int()))
    obj = Open(a=1)
    hs.clear()
    obj.a = MISSING
    assert obj.field_dict() == {"a": 5}
    # the default is formalised, never wrapped
    assert recorded("wrap_value") == []


def test_the_missing_value_itself_into_an_absent_constant_field_changes_nothing():
    obj = C(x=1)
    del obj.field_dict()["f"]
    ho.clear()
    obj.f = MISSING
    assert "f" not in obj.field_dict() and notified() == []
    # another missing value is compared by identity: the default is stored
    obj.f = n.MissingValue()
    assert obj.field_dict()["f"] == 0.0 and len(notified()) == 1


# ---------------------------------------------------------------- the funnel and the general path


def test_a_frozen_field_never_takes_the_funnel():
    class Fixed(HostObject):
        x: int
        fixed = F("fixed", n.Int(default=1).freeze(1))

    obj = Fixed(x=1)
    hs.clear()
    with pytest.raises(ValueError, match="Frozen field is not assignable"):
        obj.fixed = 2
    assert len(recorded("wrap_value")) == 1


def test_without_a_native_schema_every_write_takes_the_general_path():
    obj = C(x=1)
    hs.clear()
    ho.clear()
    assert obj.store_symbolic_field(C, "x", 2, field_of(C, "x"), True, None) is None
    assert obj.x == 2 and len(recorded("wrap_value")) == 1 and len(notified()) == 1


def test_store_symbolic_field_as_a_method():
    method = n.SymObject.store_symbolic_field
    assert str(inspect.signature(method)) == "(self, /, cls, name, value, field, sym_mode, schema)"
    obj = C(x=1)
    with pytest.raises(TypeError) as info:
        obj.store_symbolic_field(C, "x", 2, field_of(C, "x"), 1, C.__schema__)
    assert str(info.value) == "argument 'sym_mode': 'int' object is not an instance of 'bool'"
    obj.store_symbolic_field(cls=C, name="x", value=3, field=field_of(C, "x"), sym_mode=True, schema=C.__schema__)
    assert obj.x == 3
    # the gates and the notification come with it
    obj._sealed = True
    with pytest.raises(hs.WritePermissionError):
        obj.store_symbolic_field(C, "x", 4, field_of(C, "x"), True, C.__schema__)


def test_a_name_the_schema_has_no_constant_key_for_takes_the_general_path():
    obj = C(x=1)
    hs.clear()
    obj.store_symbolic_field(C, "x", 2, field_of(C, "x"), True, n.Schema([F("other", n.Int())]))
    assert len(recorded("wrap_value")) == 1 and obj.x == 2


class HostField:
    """A field object of the host's own, answering what the write core reads."""

    def __init__(self, key, apply):
        self.key, self._apply = key, apply
        self.default_value = 0
        self.enable_wrap = True

    def apply(self, value, allow_partial=False, transform_fn=None, root_path=None):
        ho.calls.append(("host field apply", value, allow_partial, transform_fn is not None, root_path))
        return self._apply(value)


def test_a_host_field_is_read_and_called_through_its_attributes():
    obj = C(x=1)
    field = HostField(n.ConstStrKey("x"), lambda v: v * 10)
    obj.store_symbolic_field(C, "x", 2, field, True, None)
    assert obj.x == 20
    assert recorded("host field apply") == [(2, False, True, P("x"))]
    field.enable_wrap = False
    obj.store_symbolic_field(C, "x", 3, field, True, None)
    assert recorded("host field apply")[-1] == (3, False, False, P("x"))


class WrapReadingField:
    """A host field whose `enable_wrap` answers from a script and records
    each read among the symbolic layer's calls, so their order shows."""

    def __init__(self, answers):
        self.key, self.value, self.enable_validation = n.ConstStrKey("x"), n.Int(default=5), True
        self._answers = iter(answers)

    @property
    def enable_wrap(self):
        hs.calls.append(("enable_wrap",))
        return next(self._answers)

    def apply(self, value, allow_partial=False, transform_fn=None, root_path=None):
        hs.calls.append(("apply", value, transform_fn is not None))
        return value


@pytest.mark.parametrize(
    "value, answers, expected",
    [
        (2, [True, True], ["enable_wrap", ("wrap_value", True), "symbolic_transform_fn", "enable_wrap", ("apply", True)]),
        (2, [True, False], ["enable_wrap", ("wrap_value", True), "symbolic_transform_fn", "enable_wrap", ("apply", False)]),
        (2, [False, True], ["enable_wrap", ("wrap_value", False), "symbolic_transform_fn", "enable_wrap", ("apply", True)]),
        # a missing value takes the default unwrapped: one read, for `apply`
        (MISSING, [False], ["symbolic_transform_fn", "enable_wrap", ("apply", False)]),
    ],
)
def test_enable_wrap_is_read_for_the_wrapping_and_again_for_apply(value, answers, expected):
    obj = C(x=1)
    hs.clear()
    obj.store_symbolic_field(C, "x", value, WrapReadingField(answers), True, None)
    seen = []
    for call in hs.calls:
        if call[0] == "wrap_value":
            seen.append(("wrap_value", call[2]))
        elif call[0] == "apply":
            seen.append(("apply", call[2]))
        elif call[0] in ("enable_wrap", "symbolic_transform_fn"):
            seen.append(call[0])
    assert seen == expected
    assert obj.x == (5 if value is MISSING else value)


def test_allow_partial_comes_from_its_scope_when_forced():
    obj = C(x=1)
    field = HostField(n.ConstStrKey("x"), lambda v: v)
    n._flag_scope_set(PARTIAL, True)
    obj.store_symbolic_field(C, "x", 2, field, True, None)
    assert recorded("host field apply")[-1][2] is True
    assert recorded("wrap_value")[-1][2] is True and recorded("symbolic_transform_fn")[-1] == (True,)


# ---------------------------------------------------------------- adoption and detachment


def test_a_symbolic_value_is_adopted_and_the_replaced_child_detached():
    obj = C(x=1, items=hs.HostList([1]), root_path=P("r"))
    old = obj.items
    new = hs.HostList([2])
    obj.items = new
    assert obj.items is new and new.sym_parent is obj and new.sym_path == P("r.items")
    assert old.sym_parent is None and old.sym_path == KeyPath()


def test_a_value_owned_elsewhere_is_cloned():
    other = C(x=1, items=hs.HostList([1]))
    obj = C(x=1)
    obj.items = other.items
    assert obj.items is not other.items and list(obj.items) == [1]
    assert obj.items.sym_parent is obj and other.items.sym_parent is other


def test_an_ancestor_is_refused_and_nothing_changes():
    class Node(HostObject):
        child: typing.Any = None

    root = Node()
    child = Node()
    root.child = child
    ho.clear()
    with pytest.raises(ValueError):
        child.child = root
    assert child.field_dict()["child"] is None and notified() == []


def test_without_sym_mode_a_value_is_stored_as_it_is_but_the_old_child_detached():
    obj = C(x=1, items=hs.HostList([1]))
    old = obj.items
    new = hs.HostList([2])
    obj.store_symbolic_field(C, "items", new, field_of(C, "items"), False, C.__schema__)
    assert obj.items is new and new.sym_parent is None
    assert old.sym_parent is None and old.sym_path == KeyPath()


def test_a_field_handing_back_the_stored_child_keeps_it_attached():
    # Detaching the child and storing it again would leave a member outside its tree.
    obj = C(x=1, items=hs.HostList([1]))
    child = obj.items
    field = HostField(n.ConstStrKey("items"), lambda v: child)
    hs.clear()
    ho.clear()
    obj.store_symbolic_field(C, "items", [9], field, True, None)
    assert obj.items is child and child.sym_parent is obj and child.sym_path == P("items")
    assert notified() == [[(P("items"), obj, field, child, child)]]


# A list being sorted reads empty and refuses its re-path: it refuses to leave
# before it loses its parent, the write is refused, and what adoption gave
# the new value leaves with it.
def test_a_write_replacing_a_list_being_sorted_detaches_it():
    obj = C(x=1, items=hs.HostList([2, 1]), root_path=P("r"))
    old, value = obj.items, hs.HostList([3])
    seen = []

    def key(v):
        if not seen:
            obj.items = value
            seen.append(v)
        return v

    old.sort(key=key)
    assert seen and obj.items is value and value.sym_parent is obj and value.sym_path == P("r.items")
    assert old.sym_parent is None and old.sym_path == KeyPath() and list(old) == [1, 2]


@pytest.mark.parametrize("route", ["attribute", "no-check write"])
def test_a_store_the_names_hashing_refuses_leaves_the_old_child_and_takes_back_the_value(route):
    y = n.Dict([("y", n.Int())])

    class O(HostObject):
        m: y.noneable() = None

    write = {
        "attribute": lambda o, k, v: setattr(o, k, v),
        "no-check write": lambda o, k, v: n._native_object_set_item_no_check(o, k, v),
    }[route]
    obj = O(m=hs.HostDict(y=0))
    old = obj.m
    key = HashRunsOut.refusing_the_store(lambda k: write(obj, k, hs.HostDict(y=3)))
    write(obj, "m", old)  # as before the count
    new = hs.HostDict(y=1)
    try:
        with pytest.raises(LookupError, match="no hash"):
            write(obj, key, new)
    finally:
        HashRunsOut.disarm()
    assert obj.m is old and old.sym_parent is obj and old.sym_path == P("m")
    # The value the object did not take is neither adopted nor bound.
    assert new.sym_parent is None and new._value_spec is None
    assert new.use_value_spec(n.Dict([("y", n.Int(min_value=0))])) is new


def test_a_child_written_then_replaced_is_collected():
    obj = C(x=1)
    child = hs.HostList([1])
    obj.items = child
    alive = weakref.ref(child)
    obj.items = hs.HostList([2])
    ho.clear()
    hs.clear()
    del child
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------- an object without field dict


def test_a_blank_object_raises_what_its_attribute_view_raises():
    obj = C.__new__(C)
    with pytest.raises(AttributeError, match=r"^'C' object has no attribute '_sym_attributes'$"):
        obj.x = 1
    assert obj.field_dict() is None


def test_a_blank_object_whose_host_answers_the_view_is_refused_not_passed():
    class Answering(HostObject):
        x: int

        def __getattr__(self, name):
            return "answered"

    obj = Answering.__new__(Answering)
    with pytest.raises(ValueError, match=r"^Answering\.__init__ should call `super\(\)\.__init__`\.$"):
        obj.x = 1
    assert obj.field_dict() is None and notified() == []


# ---------------------------------------------------------------- leaks


def test_writes_leak_nothing():
    obj = C(x=1)
    values = iter(range(10**6))
    assert block_growth(leak_round(lambda: setattr(obj, "x", next(values))), 2000) < 100
    assert block_growth(leak_round(lambda: setattr(obj, "items", hs.HostList([1]))), 2000) < 100
    assert block_growth(leak_round(swallow(lambda: setattr(obj, "x", "one"))), 2000) < 100
    assert block_growth(leak_round(lambda: setattr(obj, "extra", 1)), 2000) < 100
    sealed = C(x=1, sealed=True)
    assert block_growth(leak_round(swallow(lambda: setattr(sealed, "x", 2))), 2000) < 100


# ---------------------------------------------------------------- a refused live container


def _in_union(spec):
    return n.Union[(spec, int)]


@pytest.mark.parametrize(
    "slot, refused",
    [pytest.param(None, r, id=name) for name, r in REFUSED.items()]
    # a union tries its container candidate and refuses when that fails
    + [pytest.param(_in_union, REFUSED[name], id=f"union-{name}") for name in ("dict", "list")],
)
def test_a_refused_field_write_leaves_the_live_container_unbound_and_refuses_again(slot, refused):
    spec = refused.spec() if slot is None else slot(refused.spec())

    class Holder(HostObject):
        m: spec

    check_refused_write(lambda v: setattr(Holder(m=refused.good()), "m", v), refused)


def test_a_field_write_refused_after_the_apply_bound_the_value_unbinds_it():
    class Holder(HostObject):
        d: typing.Dict[str, typing.Any] = {}

    o = Holder()
    root = hs.HostDict(o=o)  # the field's apply binds it, then adoption refuses the cycle
    for _ in range(2):
        with pytest.raises(ValueError, match="would create a cycle"):
            o.d = root
        assert root._value_spec is None
    spec = n.Dict([("o", n.Any())])
    assert root.use_value_spec(spec) is root and root._value_spec is spec



def test_a_write_whose_transform_constructs_the_object_again_stores_into_the_field_dict_it_holds():
    box = []

    def construct_again(value):
        if box:
            box.pop().__init__()
        return value

    class Again(HostObject):
        m: n.Any(transform=construct_again) = None

    obj = Again()
    top = hs.HostDict(t=obj)
    d = hs.HostDict(a=1)
    box.append(obj)
    obj.m = d
    assert obj.m is d and obj.field_dict()["m"] is d
    assert d.sym_parent is obj and d.sym_path == P("t.m") and obj.sym_parent is top


# ---------------------------------------------------------------- constructed again during the write


class Again(HostObject):
    m: typing.Any = None


def hooked_kid(plan):
    """A child whose parent hook runs the next step of `plan`, if any."""

    class Kid(HostObject):
        v: int = 0

        def on_sym_parent_change(self, old, new):
            if plan:
                plan.pop()()

    return Kid()


def held_again():
    obj = Again()
    return obj, hs.HostDict(t=obj)


def write_attr(obj, value):
    obj.m = value


def write_no_check(obj, value):
    n._native_object_set_item_no_check(obj, "m", value)


WRITES = pytest.mark.parametrize("write", [write_attr, write_no_check], ids=["attribute", "no-check seam"])


@WRITES
def test_a_write_whose_new_child_constructs_the_object_again_stores_into_the_new_field_dict(write):
    plan = []
    obj, top = held_again()
    kid = hooked_kid(plan)
    plan.append(lambda: obj.__init__())
    write(obj, kid)
    assert obj.m is kid and obj.field_dict()["m"] is kid
    assert kid.sym_parent is obj and kid.sym_path == P("t.m")


@WRITES
def test_a_child_the_new_construction_keeps_and_the_write_then_replaces_leaves_the_tree(write):
    plan = []
    obj, top = held_again()
    old = hs.HostDict(a=1)
    obj.m = old
    kid = hooked_kid(plan)
    plan.append(lambda: obj.__init__(m=old))
    write(obj, kid)
    assert obj.m is kid and kid.sym_parent is obj
    assert old.sym_parent is None and old.sym_path == KeyPath()


def refused_construction(obj, swallow):
    def construct():
        try:
            obj.__init__(m=Again.__new__(Again))  # refuses a blank child, taking its reset back
        except ValueError:
            if not swallow:
                raise

    return construct


# The refused construction again leaves the object as it was, field dict
# included: the write goes on into it, or, refused by the hook's error,
# takes its value back.
@WRITES
@pytest.mark.parametrize("swallow", [True, False], ids=["hook returns", "hook raises"])
def test_a_write_whose_hook_constructs_the_object_again_in_vain_keeps_to_its_field_dict(write, swallow):
    plan = []
    obj, top = held_again()
    kid = hooked_kid(plan)
    plan.append(refused_construction(obj, swallow))
    if swallow:
        write(obj, kid)
        assert obj.field_dict() == {"m": kid} and kid.sym_parent is obj and kid.sym_path == P("t.m")
    else:
        with pytest.raises(ValueError, match="should call `super"):
            write(obj, kid)
        assert obj.field_dict() == {"m": None} and kid.sym_parent is None and kid.sym_path == KeyPath()
    assert tree_problems(top) == []


def test_a_removal_removes_first_and_a_construction_its_detach_runs_stands():
    plan = []

    class Old(HostObject):
        v: int = 0

        def on_sym_parent_change(self, old, new):
            if plan and new is None:
                plan.pop()()

    open_obj = open_class(F(n.StrKey(), n.Any()))()
    top = hs.HostDict(t=open_obj)
    first, kept = Old(), hs.HostDict(a=1)
    open_obj.k = first
    plan.append(lambda: open_obj.__init__(k=kept))
    open_obj.k = MISSING
    # The removal took `first` out before its detach ran the hook: the
    # construction the hook ran came after it and stands.
    assert open_obj.field_dict() == {"k": kept} and kept.sym_parent is open_obj
    assert first.sym_parent is None and not plan
    assert tree_problems(top) == []


def test_a_write_racing_a_construction_on_another_thread_leaves_no_child_it_does_not_hold():
    obj, top = held_again()
    other = hs.HostDict()

    def write():
        for i in range(200):
            kid = Again(m=i)
            other["k"] = kid  # held elsewhere: the write stores the host's clone
            try:
                obj.m = kid
            except (ValueError, AttributeError):  # met the object mid-construction
                pass

    def construct():
        for _ in range(200):
            obj.__init__()

    with switching_often():
        for _ in range(30):
            run_together(write, construct)
            held = obj.field_dict()["m"]
            named = [k for k in gc.get_objects() if type(k) is Again and k.sym_parent is obj]
            assert named in ([], [held]), "a child names the object that does not hold it"
            assert held is None or held.sym_parent is obj


# ---- a node held elsewhere, written into a typed field ---------------------------------------------


@pytest.mark.parametrize("kind", [dict, list], ids=["a dict under a Dict field", "a list under a List field"])
@pytest.mark.parametrize("sealed", [False, True], ids=["open tree", "sealed tree"])
def test_a_node_held_elsewhere_written_into_an_object_field_is_cloned_before_it_is_validated(kind, sealed):
    src = HeldElsewhere(kind, sealed)
    Holder = type("Holder", (ho.HostObject,), {"__annotations__": {"c": src.spec}})
    obj = Holder(c=kind())
    obj.c = src.node
    src.assert_validated_clone(obj.c, obj)
    src.assert_untouched()


# ---- a seal or a re-path that lands while a write runs ------------------------------------------


def spin():
    """Pure, slow work: it only widens the window."""
    sum(range(20000))


class Waiting:
    """A hook that, once armed, tells that the write is under way and waits
    until the other thread's step is done."""

    def __init__(self):
        self.armed, self.entered, self.done = False, threading.Event(), threading.Event()

    def __call__(self):
        if self.armed:
            self.armed = False
            self.entered.set()
            self.done.wait(5)


def slow_kid_class(hook):
    """A child whose parent hook runs `hook()`: Python code the write's
    adoption runs after the child took its path."""

    class SlowKid(HostObject):
        v: int = 0

        def on_sym_parent_change(self, old, new):
            hook()

    return SlowKid


class SlowHolder(HostObject):
    c: typing.Any = None


def seal_step(root):
    root.sym_seal()


def repath_step(root):
    root.sym_setpath(P("top"))


def check_serial_outcome(step, obj, root, old, new, raised):
    """One serial order's answer: the write landed before the step (its
    child sealed or under the new path), or it was refused by the seal and
    changed nothing."""
    assert tree_problems(root) == []
    if raised is not None:
        assert step is seal_step and isinstance(raised, hs.WritePermissionError)
        assert "object is sealed" in str(raised)
        assert obj.c is old and new.sym_parent is None
        return
    assert obj.c is new and new.sym_parent is obj
    if step is seal_step:
        assert new._sealed is True
    else:
        assert new.sym_path == P("top.o.c")


GATED_WRITES = pytest.mark.parametrize(
    "write, step",
    [(write_attr, seal_step), (write_attr, repath_step), (write_no_check, repath_step)],
    ids=["attribute, seal", "attribute, re-path", "no-check seam, re-path"],
)


def write_c(write, obj, value):
    if write is write_attr:
        obj.c = value
    else:
        n._native_object_set_item_no_check(obj, "c", value)


@GATED_WRITES
def test_a_seal_or_re_path_that_lands_while_a_write_adopts_is_read_at_the_store(write, step):
    wait = Waiting()
    Kid = slow_kid_class(wait)
    obj = SlowHolder(c=Kid(v=0))
    root = hs.HostDict(o=obj)
    old, new = obj.c, Kid(v=1)
    raised = []

    def writer():
        wait.armed = True
        try:
            write_c(write, obj, new)
        except Exception as e:  # noqa: BLE001 - judged below
            raised.append(e)

    def stepper():
        wait.entered.wait(5)
        step(root)
        wait.done.set()

    run_together(writer, stepper)
    # The step landed while the write adopted its child: a seal refuses the
    # store, a re-path reaches the stored child.
    assert len(raised) == (1 if step is seal_step else 0)
    check_serial_outcome(step, obj, root, old, new, raised[0] if raised else None)


@GATED_WRITES
def test_a_seal_or_re_path_racing_writes_leaves_one_serial_orders_answer(write, step):
    Kid = slow_kid_class(spin)
    with switching_often():
        for _ in range(20):
            obj = SlowHolder(c=Kid(v=0))
            root = hs.HostDict(o=obj)
            old, new = obj.c, Kid(v=1)
            raised = []

            def writer():
                try:
                    write_c(write, obj, new)
                except Exception as e:  # noqa: BLE001 - judged below
                    raised.append(e)

            def stepper():
                # Mostly while the child's hook runs: it names the object by then.
                deadline = time.monotonic() + 1
                while new.sym_parent is None and time.monotonic() < deadline:
                    pass
                step(root)

            run_together(writer, stepper)
            check_serial_outcome(step, obj, root, old, new, raised[0] if raised else None)


@pytest.mark.parametrize("sealing", [True, False], ids=["seal", "re-path"])
def test_a_hook_that_seals_or_re_paths_the_tree_during_adoption_is_read_at_the_store(sealing):
    plan = []
    obj, top = held_again()
    old = hs.HostDict(a=1)
    obj.m = old
    kid = hooked_kid(plan)
    plan.append(lambda: top.sym_seal() if sealing else top.sym_setpath(P("p")))
    if sealing:
        with pytest.raises(hs.WritePermissionError, match="object is sealed"):
            obj.m = kid
        assert obj.m is old and kid.sym_parent is None and kid.sym_path == KeyPath()
        assert old._sealed and obj._sealed
    else:
        obj.m = kid
        assert obj.m is kid and kid.sym_path == P("p.t.m")
    assert tree_problems(top) == []

