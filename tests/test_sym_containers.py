"""What SymDict and SymList share as classes: the blank instance, the
node-state properties, the native fields' access flag and the garbage
collector's slots; and the spec binding they share, which a refused write
takes back on every container route. Each test runs for both containers."""

import copy
import gc
import pickle
import weakref
from dataclasses import dataclass, field

import pytest

import norv_host
from norv_core import _native as n
from norv_host import symbolic as hs

from collector import clear_slot, tp_clear
from host_calls import leak_round, pickled
from leakcheck import block_growth, swallow
from refused_writes import REFUSED, check_refused_write
from small_stack import outcome_in_child
from traced import blank

norv_host.install()
probe = n._testing
KeyPath = n.KeyPath

COMMON_BLANK = {
    "_sym_parent": None,
    "sym_parent": None,
    "_sym_path": None,
    "sym_path": None,
    "_sym_origin": None,
    "_sealed": False,
    "_allow_partial": False,
    "_accessor_writable": True,
    "_value_spec": None,
    "_onchange_callback": None,
    "_wrap": True,
    "sym_mode": True,
}
REF_PROPS = ["_sym_parent", "_sym_path", "_sym_origin", "_value_spec", "_onchange_callback"]
COMMON_BOOLS = ["_sealed", "_allow_partial", "_accessor_writable", "_wrap"]


@dataclass
class Kind:
    native: type
    host: type
    base: type
    extra_blank: dict
    extra_bools: list
    extra_read_only: dict = field(default_factory=dict)

    def new(self):
        """A blank instance of the host class: made by `__new__` alone."""
        return self.host.__new__(self.host)

    def put(self, container, value):
        """Stores `value` with the base class's own write (no adoption)."""
        if self.base is dict:
            dict.__setitem__(container, f"k{len(container)}", value)
        else:
            list.append(container, value)

    @property
    def blank(self):
        return {**COMMON_BLANK, **self.extra_blank}

    @property
    def bools(self):
        return COMMON_BOOLS + self.extra_bools

    @property
    def read_only(self):
        return {"sym_parent": "_sym_parent", "sym_path": "_sym_path", "sym_mode": None, **self.extra_read_only}


DICT = Kind(
    n.SymDict,
    hs.HostDict,
    dict,
    {"_as_object_attributes_container": False},
    ["_as_object_attributes_container"],
)
LIST = Kind(n.SymList, hs.HostList, list, {"value_spec": None}, [], {"value_spec": "_value_spec"})


KINDS = {"dict": DICT, "list": LIST}


@pytest.fixture(params=list(KINDS.values()), ids=list(KINDS))
def kind(request):
    return request.param


def per_kind(names_of):
    """Parameters (kind, name) for every name `names_of(kind)` gives."""
    return pytest.mark.parametrize(
        "kind, name",
        [pytest.param(k, name, id=f"{label}-{name}") for label, k in KINDS.items() for name in names_of(k)],
    )


def state(obj, kind):
    return {name: getattr(obj, name) for name in kind.blank}


# ---------------------------------------------------------------- the class


def test_class_shape(kind):
    assert kind.native.__module__ == "norv_core._native"
    assert kind.native.__bases__ == (kind.base,)
    assert kind.native.__text_signature__ == "(*_args, **_kwargs)"
    assert "__weakref__" not in dir(kind.native) and "__dict__" not in dir(kind.native)
    with pytest.raises(TypeError):
        kind.native.attribute = 1  # the native class itself is immutable


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {"x": 3}), (({"a": 1},), {})])
@pytest.mark.parametrize("host", [False, True])
def test_new_ignores_its_arguments(kind, host, args, kwargs):
    cls = kind.host if host else kind.native
    obj = cls.__new__(cls, *args, **kwargs)
    assert type(obj) is cls and len(obj) == 0 and state(obj, kind) == kind.blank
    assert gc.is_tracked(obj)


def test_new_refuses_a_class_outside_the_hierarchy(kind):
    with pytest.raises(TypeError):
        kind.native.__new__(kind.base)
    with pytest.raises(TypeError):
        kind.base.__new__(kind.host)  # would skip the native fields


# ---------------------------------------------------------------- properties


@per_kind(lambda k: REF_PROPS)
def test_reference_properties_store_any_object_and_none_as_absent(kind, name):
    obj, value = kind.new(), object()
    setattr(obj, name, value)
    assert getattr(obj, name) is value
    setattr(obj, name, "a.b")  # no key-path test, no spec test
    assert getattr(obj, name) == "a.b"
    setattr(obj, name, None)
    assert getattr(obj, name) is None


@per_kind(lambda k: [alias for alias, name in k.read_only.items() if name])
def test_public_aliases_read_the_same_field(kind, name):
    obj, value = kind.new(), object()
    setattr(obj, kind.read_only[name], value)
    assert getattr(obj, name) is value


@per_kind(lambda k: list(k.read_only))
def test_read_only_properties_refuse_assignment_and_deletion(kind, name):
    obj = kind.new()
    with pytest.raises(AttributeError, match="not writable"):
        setattr(obj, name, True)
    with pytest.raises(AttributeError, match="not writable"):
        delattr(obj, name)


@per_kind(lambda k: k.bools)
def test_bool_properties_take_only_bools(kind, name):
    obj = kind.new()
    for value in (True, False):
        setattr(obj, name, value)
        assert getattr(obj, name) is value
    before = getattr(obj, name)
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError, match=r"^argument 'v': .* is not an instance of 'bool'$"):
            setattr(obj, name, bad)
        assert getattr(obj, name) is before


@per_kind(lambda k: REF_PROPS + k.bools)
def test_settable_properties_have_no_deleter(kind, name):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(kind.new(), name)


def test_bool_getters_ignore_the_flag_scopes(kind):
    obj = kind.new()
    n._flag_scope_set(n._FLAG_SEALED, True)
    n._flag_scope_set(n._FLAG_ACCESSOR_WRITABLE, False)
    n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, True)
    try:
        assert (obj._sealed, obj._accessor_writable, obj._allow_partial) == (False, True, False)
    finally:
        for flag in range(5):
            n._flag_scope_del(flag)


def test_setting_sealed_touches_no_child(kind):
    obj, child = kind.new(), kind.new()
    kind.put(obj, child)
    obj._sealed = True
    assert obj._sealed and not child._sealed


def test_setter_releases_the_old_value_after_its_access(kind):
    # The displaced value's finalizer reads the container: it must find it free.
    obj, seen = kind.new(), []

    class Finalized:
        def __del__(self):
            seen.append((obj._sym_origin, obj._sealed))

    obj._sym_origin = Finalized()
    obj._sym_origin = "next"
    assert seen == [("next", False)]


# ---------------------------------------------------------------- the access flag


def test_properties_refuse_a_conflicting_native_hold(kind):
    obj = kind.new()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.holding(obj, True, lambda: obj._sealed)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.holding(obj, True, lambda: obj._sym_path)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.holding(obj, False, lambda: setattr(obj, "_sealed", True))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.holding(obj, False, lambda: setattr(obj, "_sym_path", KeyPath("x")))
    assert probe.holding(obj, False, lambda: (obj._sealed, obj._sym_path)) == (False, None)  # readers share
    assert obj._sealed is False and obj._sym_path is None  # refused writes changed nothing


# ---------------------------------------------------------------- the collector


def test_traverse_visits_type_members_and_references(kind):
    obj, member = kind.new(), object()
    kind.put(obj, member)
    refs = [object() for _ in REF_PROPS]
    for name, value in zip(REF_PROPS, refs):
        setattr(obj, name, value)
    seen = gc.get_referents(obj)
    assert kind.host in seen and member in seen
    assert all(any(r is s for s in seen) for r in refs)
    # While a native operation holds the fields, only the members are shown.
    seen = probe.holding(obj, True, lambda: gc.get_referents(obj))
    assert kind.host in seen and member in seen
    assert not any(r is s for r in refs for s in seen)


def test_plain_native_traverse_visits_its_type(kind):
    assert kind.native in gc.get_referents(kind.native())


def test_clear_empties_the_container_drops_references_and_keeps_flags(kind):
    obj = kind.new()
    kind.put(obj, 1)
    for name in REF_PROPS:
        setattr(obj, name, object())
    flags = {name: not kind.blank[name] for name in kind.bools}
    for name, value in flags.items():
        setattr(obj, name, value)
    tp_clear(obj)
    assert len(obj) == 0
    assert all(getattr(obj, name) is None for name in REF_PROPS)
    assert {name: getattr(obj, name) for name in kind.bools} == flags and obj.sym_mode


def test_clear_refuses_while_the_fields_are_held(kind):
    obj = kind.new()
    kind.put(obj, 1)
    obj._sym_parent = parent = kind.new()
    clear = clear_slot(kind.host)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.holding(obj, False, lambda: clear(obj))
    assert len(obj) == 0 and obj._sym_parent is parent  # members gone, references kept


@pytest.mark.parametrize("first, second", [(DICT, DICT), (LIST, LIST), (DICT, LIST)], ids=["dd", "ll", "dl"])
def test_parent_cycles_are_collected(first, second):
    a, b = first.new(), second.new()
    first.put(a, b)
    second.put(b, a)
    b._sym_parent, a._sym_parent = a, b
    a._sym_origin = hs.Origin(b, "tag")
    alive = weakref.ref(a), weakref.ref(b)
    del a, b
    gc.collect()
    assert alive[0]() is None and alive[1]() is None


def test_a_container_holding_itself_is_collected(kind):
    obj = kind.new()
    kind.put(obj, obj)
    obj._sym_parent = obj
    alive = weakref.ref(obj)
    del obj
    gc.collect()
    assert alive() is None


def test_cycle_through_value_spec_and_callback_is_collected(kind):
    obj = kind.new()

    class Holder:
        pass

    h = Holder()
    h.obj = obj
    obj._value_spec = h
    obj._onchange_callback = lambda: obj
    alive = weakref.ref(obj)
    del obj, h
    gc.collect()
    assert alive() is None


def test_native_class_has_no_weak_references_but_the_host_class_does(kind):
    with pytest.raises(TypeError):
        weakref.ref(kind.native())
    alive = weakref.ref(kind.new())
    assert alive() is None


@pytest.mark.parametrize("host", [False, True])
def test_long_chain_is_released_without_deep_recursion(kind, host):
    cls = kind.host if host else kind.native
    head = blank(cls)
    node = head
    for _ in range(100_000):
        child = blank(cls)
        kind.put(node, child)
        child._sym_parent = node
        node = child
    alive = weakref.ref(node) if host else None
    del node, child, head
    gc.collect()
    assert alive is None or alive() is None


def test_finalizers_reaching_a_cleared_container_find_it_usable(kind):
    seen = []
    a, b = kind.new(), kind.new()
    kind.put(a, b)
    b._sym_parent = a
    a._sym_path = KeyPath("a")

    def touch(_):
        seen.append(1)

    # The collector clears the members of the cycle in some order; a weak
    # reference callback then reads what is left.
    refs = [weakref.ref(a, touch), weakref.ref(b, touch)]
    del a, b
    gc.collect()
    assert seen == [1, 1] and all(r() is None for r in refs)


# ---------------------------------------------------------------- a refused write takes its binding back


def _dict_spec(r):
    return n.Dict([("a", r.spec())])


def _list_spec(r):
    return n.List(r.spec())


def _held(r):
    return hs.HostDict(a=r.good(), value_spec=_dict_spec(r))


def _typed(r, *items):
    return hs.HostList(list(items), value_spec=_list_spec(r))


CONTAINER_ROUTES = {
    "dict item": lambda v, r: _held(r).__setitem__("a", v),
    "dict construction": lambda v, r: hs.HostDict(a=v, value_spec=_dict_spec(r)),
    "dict no-check": lambda v, r: _held(r)._set_item_without_permission_check("a", v),
    "dict use_value_spec": lambda v, r: hs.HostDict(a=v).use_value_spec(_dict_spec(r)),
    "append": lambda v, r: _typed(r).append(v),
    "insert": lambda v, r: _typed(r, r.good()).insert(0, v),
    "extend": lambda v, r: _typed(r).extend([v]),
    "+": lambda v, r: _typed(r) + [v],
    "item": lambda v, r: _typed(r, r.good()).__setitem__(0, v),
    "slice": lambda v, r: _typed(r, r.good()).__setitem__(slice(0, 1), [v]),
    "list construction": lambda v, r: hs.HostList([v], value_spec=_list_spec(r)),
    "list no-check": lambda v, r: _typed(r, r.good())._set_item_without_permission_check(0, v),
    "list use_value_spec": lambda v, r: hs.HostList([v]).use_value_spec(_list_spec(r)),
}


@pytest.mark.parametrize("refused", list(REFUSED.values()), ids=list(REFUSED))
@pytest.mark.parametrize("route", list(CONTAINER_ROUTES.values()), ids=list(CONTAINER_ROUTES))
def test_a_refused_write_leaves_the_live_container_unbound_and_refuses_again(route, refused):
    check_refused_write(lambda v: route(v, refused), refused)


def _outer_spec():
    return n.Dict([("a", n.Dict([("x", n.Int())])), ("b", n.List(n.Int())), ("c", n.Int())])


@pytest.mark.parametrize(
    "write",
    [
        lambda outer: hs.HostList(value_spec=n.List(_outer_spec())).append(outer),
        lambda outer: outer.use_value_spec(_outer_spec()),
        lambda outer: hs.HostDict(o=outer, value_spec=n.Dict([("o", _outer_spec())])),
    ],
    ids=["append", "use_value_spec", "construction"],
)
def test_members_bound_before_a_later_member_is_refused_are_unbound_again(write):
    inner, items = hs.HostDict(x=1), hs.HostList([1])
    outer = hs.HostDict(a=inner, b=items, c="bad")
    for _ in range(2):
        with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
            write(outer)
        assert [m._value_spec for m in (outer, inner, items)] == [None, None, None]
    inner["x"] = "free again"  # unbound: any member goes


def _x_int():
    return n.Dict([("x", n.Int())])


# a plain value that holds a live dict before a part of it the spec refuses
PLAIN_HOLDERS = {
    "dict spec": lambda v: n.Dict([("a", _x_int()), ("b", n.Int())]).apply({"a": v, "b": "bad"}),
    "list spec": lambda v: n.List(_x_int()).apply([v, hs.HostDict(x="bad")]),
    "tuple spec": lambda v: n.Tuple([_x_int(), n.Int()]).apply((v, "bad")),
    "schema": lambda v: n.Dict([("a", _x_int()), ("b", n.Int())]).schema.apply({"a": v, "b": "bad"}),
    "nested in a live dict": lambda v: hs.HostDict(
        o={"a": v, "b": "bad"}, value_spec=n.Dict([("o", n.Dict([("a", _x_int()), ("b", n.Int())]))])
    ),
}


@pytest.mark.parametrize("write", list(PLAIN_HOLDERS.values()), ids=list(PLAIN_HOLDERS))
def test_a_live_dict_inside_a_refused_plain_value_is_unbound_again(write):
    v = hs.HostDict(x=1)
    for _ in range(2):
        with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
            write(v)
        assert v._value_spec is None and v._allow_partial is False
    v["x"] = "free again"


def test_an_accepted_write_keeps_what_it_bound_on_the_members():
    inner = hs.HostDict(x=1)
    outer = hs.HostDict(a=inner, b=hs.HostList([1]), c=2)
    lst = hs.HostList(value_spec=n.List(_outer_spec()))
    lst.append(outer)
    assert lst[0] is outer and outer._value_spec == _outer_spec() and inner._value_spec == n.Dict([("x", n.Int())])
    with pytest.raises(TypeError):
        inner["x"] = "bad"


def test_an_extend_refused_at_a_later_member_keeps_the_stored_one_bound():
    good, bad = hs.HostDict(x=1), hs.HostDict(x="bad")
    spec = n.Dict([("x", n.Int())])
    lst = hs.HostList(value_spec=n.List(spec))
    with pytest.raises(TypeError, match=r"\(path=\[1\]\.x\)"):
        lst.extend([good, bad])
    # each element is its own write: the stored one stays under the list's spec
    assert list(lst) == [good] and lst[0] is good and good._value_spec == spec and bad._value_spec is None
    with pytest.raises(TypeError):
        good["x"] = "bad"


@pytest.mark.parametrize("where", [slice(0, 2), slice(0, 0), slice(None, None, -1)], ids=["replace", "insert", "step"])
def test_a_slice_refused_at_a_later_value_unbinds_the_earlier_ones(where):
    spec = n.Dict([("x", n.Int())])
    good, bad = hs.HostDict(x=1), hs.HostDict(x="bad")
    lst = hs.HostList([hs.HostDict(x=2), hs.HostDict(x=3)], value_spec=n.List(spec))
    before = list(lst)
    for _ in range(2):
        with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
            lst[where] = [good, bad]
        # nothing was stored, so nothing stays bound
        assert list(lst) == before and good._value_spec is None and bad._value_spec is None
    good["x"] = "free again"


def _dict_holder(root_of):
    holder = hs.HostDict(value_spec=n.Dict([("b", n.Dict())]), allow_partial=True)
    return holder, root_of(holder)


def _list_holder(root_of, *items):
    holder = hs.HostList(list(items), value_spec=n.List(n.Dict()))
    return holder, root_of(holder)


# each write applies the slot's spec to an ancestor of the holder (binding it), then adoption refuses the cycle
AFTER_THE_APPLY = {
    "dict item": (_dict_holder, lambda h, root: h.__setitem__("b", root)),
    "dict no-check": (_dict_holder, lambda h, root: h._set_item_without_permission_check("b", root)),
    "append": (_list_holder, lambda h, root: h.append(root)),
    "insert": (_list_holder, lambda h, root: h.insert(0, root)),
    "extend": (_list_holder, lambda h, root: h.extend([root])),
    "item": (lambda r: _list_holder(r, {}), lambda h, root: h.__setitem__(0, root)),
    "list no-check": (lambda r: _list_holder(r, {}), lambda h, root: h._set_item_without_permission_check(0, root)),
    "slice": (lambda r: _list_holder(r, {}), lambda h, root: h.__setitem__(slice(0, 1), [root])),
}


@pytest.mark.parametrize("make, write", list(AFTER_THE_APPLY.values()), ids=list(AFTER_THE_APPLY))
def test_a_write_refused_after_the_apply_bound_the_value_unbinds_it(make, write):
    holder, root = make(lambda h: hs.HostDict(c=h))
    for _ in range(2):
        with pytest.raises(ValueError, match="would create a cycle"):
            write(holder, root)
        assert root._value_spec is None and holder.sym_parent is root
    spec = n.Dict([("c", n.Any())])
    assert root.use_value_spec(spec) is root and root._value_spec is spec



# A partial container bound again to an equal spec without allow_partial: the flag changes, so
# the members are checked again, and a missing required one refuses the binding.
BOUND_PARTIAL = {
    "dict": lambda: hs.HostDict({"a": hs.MISSING_VALUE}, value_spec=n.Dict([("a", n.Int())]), allow_partial=True),
    "list": lambda: hs.HostList([hs.MISSING_VALUE], value_spec=n.List(n.Int()), allow_partial=True),
}


@pytest.mark.parametrize("same", [True, False], ids=["the same spec", "an equal spec"])
@pytest.mark.parametrize("make", list(BOUND_PARTIAL.values()), ids=list(BOUND_PARTIAL))
def test_an_equal_spec_bound_again_strict_checks_the_members(make, same):
    c = make()
    spec = c._value_spec if same else copy.deepcopy(c._value_spec)
    for _ in range(2):
        with pytest.raises(ValueError, match="Required value is not specified"):
            c.use_value_spec(spec)
        assert c._allow_partial is True and c._value_spec is not None
    assert c.use_value_spec(spec, allow_partial=True) is c and c._allow_partial is True


# ---------------------------------------------------------------- rebuilt by the copy module or the unpickler
# A container the copy module or the unpickler rebuilds is the node `sym_clone` makes of it, at
# every depth: the same binding (the very spec where the route shares it), allow-partial,
# writability and wrap flags, unsealed, the same members, and the same answer to a write.

MISSING = hs.MISSING_VALUE
XY = n.Dict([("x", n.Int()), ("y", n.Int())])


def _padded_list():
    lst = hs.HostList([1, 2, 3], value_spec=n.List(n.Int(min_value=0)), allow_partial=True)
    lst[0:2] = [5]  # [5, MISSING, 3]: a padded slot
    return lst


def _nested():
    inner = n.Dict([("x", n.Int(min_value=0))])
    spec = n.Dict([("a", n.List(inner)), ("b", n.Dict([("c", n.Str())]))])
    return hs.HostDict(a=[hs.HostDict(x=1), {"x": 2}], b={"c": "s"}, value_spec=spec)


def _plus_one(v):
    return v + 1


# kind: (source, a write to try on the rebuilt node and on the clone)
def _unbound_partial_dict():
    d = hs.HostDict(y=1, value_spec=XY, allow_partial=True)
    d.use_value_spec(None)
    return d


REBUILT_KINDS = {
    "dict": (lambda: hs.HostDict({"a": 1, "b": [1, 2]}, wrap=False), lambda c: c.__setitem__("c", 3)),
    "dict-not-writable": (lambda: hs.HostDict(a=1, accessor_writable=False), lambda c: c.__setitem__("a", 2)),
    "list": (lambda: hs.HostList([1, "x", None]), lambda c: c.append(4)),
    "list-not-writable": (lambda: hs.HostList([1, (2,)], accessor_writable=False), lambda c: c.__setitem__(0, 2)),
    "nested": (_nested, lambda c: c["a"][0].__setitem__("x", -1)),
    "nested-deep-write": (_nested, lambda c: c["a"][1].__setitem__("y", 1)),
    "typed-dict": (lambda: hs.HostDict({"a": 1}, value_spec=n.Dict([("a", n.Int(min_value=0))])), lambda c: c.__setitem__("a", -5)),
    "typed-list": (lambda: hs.HostList([1], value_spec=n.List(n.Int(min_value=0), max_size=2)), lambda c: c.append(-1)),
    "typed-list-full": (lambda: hs.HostList([1, 2], value_spec=n.List(n.Int(), max_size=2)), lambda c: c.append(3)),
    "partial-dict": (lambda: hs.HostDict(y=1, value_spec=XY, allow_partial=True), lambda c: c.__setitem__("x", "s")),
    # a transform is not applied again to what it made
    "transformed-dict": (lambda: hs.HostDict(a=1, value_spec=n.Dict([("a", n.Int().set_transform(_plus_one))])),
                         lambda c: c.__setitem__("a", 5)),
    "transformed-list": (lambda: hs.HostList([1], value_spec=n.List(n.Int().set_transform(_plus_one))),
                         lambda c: c.append(5)),
    "partial-list": (_padded_list, lambda c: c.__setitem__(1, -2)),
    # a missing member left behind once a partial dict's spec was unbound
    "unbound-partial-dict": (_unbound_partial_dict, lambda c: c.__setitem__("x", 3)),
    "sealed": (lambda: hs.HostDict(a=hs.HostList([hs.HostDict(b=1)]), value_spec=n.Dict([("a", n.List(n.Dict([("b", n.Int())])))]), sealed=True),
               lambda c: c["a"][0].__setitem__("b", 2)),
}

REBUILDS = {
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    **{f"pickle-{p}": (lambda node, p=p: pickled(node, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)},
}


def _tree(node, parent=None):
    """A node, its node state and its members, symbolic ones as trees: a comparable picture."""
    assert node.sym_parent is parent
    state = dict(
        cls=type(node),
        path=str(node.sym_path),
        sealed=node._sealed,
        allow_partial=node._allow_partial,
        accessor_writable=node._accessor_writable,
        wrap=node._wrap,
        spec=node._value_spec,
    )
    items = list(dict.items(node)) if isinstance(node, dict) else list(enumerate(list.__iter__(node)))
    members = [
        (k, _tree(v, node) if isinstance(v, (hs.HostDict, hs.HostList)) else (type(v), v)) for k, v in items
    ]
    return state, members


def _specs(tree):
    state, members = tree
    yield state["spec"]
    for _, member in members:
        if isinstance(member[0], dict):
            yield from _specs(member)


def _outcome(write, node):
    try:
        write(node)
    except Exception as exc:  # noqa: BLE001 (the outcome compared)
        return type(exc), str(exc)
    return "accepted", _tree(node)


@pytest.mark.parametrize("route", list(REBUILDS))
@pytest.mark.parametrize("kind", list(REBUILT_KINDS))
def test_a_rebuilt_container_is_what_sym_clone_makes(kind, route):
    make, write = REBUILT_KINDS[kind]
    source = make()
    before = _tree(source)
    out = REBUILDS[route](source)
    clone = source.sym_clone()
    assert out is not source and _tree(source) == before
    assert _tree(out) == _tree(clone)
    if route != "copy.deepcopy":
        # Shared, as the clone shares it; a deep copy's is an equal copy.
        assert all(a is b for a, b in zip(_specs(_tree(out)), _specs(_tree(clone)), strict=True))
    assert _outcome(write, out) == _outcome(write, clone)


# A binding refuses at every protocol, with the spec's own refusal (its class named as the
# protocol's reduction of the spec names it), never the container's.
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "make",
    [
        lambda: hs.HostDict({"a": 1}, value_spec=n.Dict([("a", n.Int())])),
        lambda: hs.HostList([1], value_spec=n.List(n.Int())),
        lambda: hs.HostList([hs.HostDict({"a": 1}, value_spec=n.Dict([("a", n.Int())]))]),
    ],
    ids=["dict", "list", "bound-member"],
)
def test_a_binding_whose_spec_does_not_pickle_refuses_the_pickle(make, protocol):
    with pytest.raises(TypeError, match=r"^cannot pickle '(norv_core\._native\.)?(Dict|List)' object$"):
        pickle.dumps(make(), protocol)


# Every protocol reduces a dict or list as protocol 2 does, protocols 0 and 1 included, for the
# plain pickler as for the copy module; a class with its own `__setstate__` keeps object's.
class OwnSetState(hs.HostList):
    def __setstate__(self, state):
        self.__dict__.update(state or {})


PLAIN_PICKLED = {
    "list": lambda: hs.HostList([1, "x", None, (2,)]),
    "dict": lambda: hs.HostDict(a=1, b="x"),
    "nested": lambda: hs.HostDict(a=hs.HostList([hs.HostDict(x=1), [2]]), b={"c": hs.HostList()}),
    "at-a-path": lambda: CarriesPathList([hs.HostDict(b=1)], root_path=KeyPath.parse("p")),
    "own-setstate": lambda: OwnSetState([1, hs.HostDict(b=1)]),
}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("kind", list(PLAIN_PICKLED))
def test_every_protocol_pickles_as_protocol_2(kind, protocol):
    source = PLAIN_PICKLED[kind]()
    at_2 = pickle.loads(pickle.dumps(source, 2))
    out = pickle.loads(pickle.dumps(source, protocol))
    assert type(out) is type(source) and out == source
    assert _tree(out) == _tree(at_2)
    if kind != "own-setstate":  # its reduction's members are an iterator
        # A reduction carries a fresh place for its path: compared as pickled.
        def reduced(p):
            return pickle.dumps(source.__reduce_ex__(p)[:3], 2)

        assert reduced(protocol) == reduced(2)


class CarriesPath(hs.HostDict):
    """A class whose own state carries its path."""

    def __getstate__(self):
        return (None, {"_sym_path": self.sym_path})


class CarriesPathList(hs.HostList):
    def __getstate__(self):
        return (None, {"_sym_path": self.sym_path})


@pytest.mark.parametrize("route", list(REBUILDS))
@pytest.mark.parametrize("cls", [CarriesPath, CarriesPathList], ids=["dict", "list"])
def test_a_carried_path_is_where_the_members_come_in(cls, route):
    inner = hs.HostDict(c=hs.HostList([hs.HostDict()]))
    source = cls({"b": inner} if cls is CarriesPath else [inner], root_path=KeyPath.parse("p.q"))
    out = REBUILDS[route](source)
    key = "b" if cls is CarriesPath else 0
    child = dict.__getitem__(out, key) if cls is CarriesPath else list.__getitem__(out, key)
    assert str(out.sym_path) == "p.q" and child.sym_parent is out
    assert str(child.sym_path) == f"p.q{'.b' if cls is CarriesPath else '[0]'}"
    assert str(child["c"][0].sym_path) == f"{child.sym_path}.c[0]"


# A reduction hands on a place for its rebuild's path: while the pickler or the
# copy module works through it, the member nodes it hands on are reduced to be
# rebuilt where the parent's rebuild adopts them. A node copied on its own is a
# copy's top at the empty path, wherever it sits and whoever holds its
# parent's reduction; a node and its member copied together stay one tree.
def _three_levels():
    return hs.HostDict(a=hs.HostList([hs.HostDict(b=hs.HostDict())]))


MEMBER_COPIES = {
    "deepcopy": copy.deepcopy,
    "pickle": lambda node: pickle.loads(pickle.dumps(node)),
    "copy": copy.copy,
}


def _holding_the_reduction(t):
    return [t.__reduce_ex__(4)]


def _holding_a_pickled_reduction(t):
    held = t.__reduce_ex__(4)
    pickle.dumps(held)
    return [held]


def _holding_a_copied_reduction(t):
    held = t.__reduce_ex__(4)
    copy.deepcopy(held)
    return [held]


def _after_a_held_reduction_pickled_with_an_earlier_member(t):
    held = t.__reduce_ex__(4)
    pickle.dumps([t["a"], held])
    return [held]


def _after_a_held_reduction_deep_copied_with_an_earlier_member(t):
    held = t.__reduce_ex__(4)
    copy.deepcopy([t["a"], held])
    return [held]


# What came before the member's copy: nothing; a reduction of its parent held
# (and pickled or deep-copied later); or a copy that reached a held reduction
# of the parent and never reduced the member there, copied earlier in it.
@pytest.mark.parametrize("route", list(MEMBER_COPIES))
@pytest.mark.parametrize(
    "hold",
    [
        lambda t: [],
        _holding_the_reduction,
        _holding_a_pickled_reduction,
        _holding_a_copied_reduction,
        _after_a_held_reduction_pickled_with_an_earlier_member,
        _after_a_held_reduction_deep_copied_with_an_earlier_member,
    ],
    ids=[
        "alone",
        "reduction held",
        "held reduction pickled",
        "held reduction deep-copied",
        "held reduction pickled after its member",
        "held reduction deep-copied after its member",
    ],
)
def test_a_member_copied_on_its_own_is_a_root(route, hold):
    t = _three_levels()
    kept = hold(t)
    out = MEMBER_COPIES[route](t["a"])
    assert out.sym_parent is None and str(out.sym_path) == ""
    assert str(out[0].sym_path) == "[0]" and out[0].sym_parent is out
    if route != "copy":
        assert str(out[0]["b"].sym_path) == "[0].b"
    # Copied again, and the tree itself: each where it stands.
    assert str(MEMBER_COPIES[route](t["a"]).sym_path) == ""
    whole = MEMBER_COPIES[route](t)
    assert str(whole["a"].sym_path) == "a" and str(whole["a"][0]["b"].sym_path) == "a[0].b"
    assert kept is not None


@pytest.mark.parametrize(
    "route",
    [
        lambda pair: pickle.loads(pickle.dumps(pair)),
        copy.deepcopy,
        lambda pair: pickled(pair, 2),
    ],
    ids=["pickle", "deepcopy", "pickle-2"],
)
@pytest.mark.parametrize("member_first", [False, True], ids=["tree first", "member first"])
def test_a_node_and_its_member_copied_together_stay_one_tree(route, member_first):
    t = _three_levels()
    pair = (t["a"], t) if member_first else (t, t["a"])
    out = route(pair)
    top, a = out[::-1] if member_first else out
    assert top["a"] is a and a.sym_parent is top and str(a.sym_path) == "a"
    assert str(a[0]["b"].sym_path) == "a[0].b" and a[0]["b"].sym_parent is a[0]


def test_a_place_stands_for_its_path():
    t = hs.HostDict(a=hs.HostDict())
    place = t.__reduce_ex__(4)[2][1]["_sym_rebuild"][0]
    member = t["a"].__reduce_ex__(4)[2][1]["_sym_rebuild"][0]
    assert pickle.loads(pickle.dumps(place)) is None and copy.deepcopy(place) is None
    with pytest.raises(TypeError):
        type(place)()
    carried = CarriesPath({"b": hs.HostDict()}, root_path=KeyPath.parse("p.q"))
    place = carried.__reduce_ex__(4)[2][1]["_sym_rebuild"][0]
    assert pickle.loads(pickle.dumps(place)) == KeyPath.parse("p.q") == copy.deepcopy(place)
    assert member is not None


# Threads pickling and copying one tree at once each rebuild it whole.
def test_one_tree_copied_on_several_threads_at_once_is_rebuilt_whole_by_each():
    from list_calls import run_together, switching_often
    from tree_checks import tree_problems

    t = hs.HostDict(a=hs.HostList([hs.HostDict(b=hs.HostDict(c=hs.HostList([hs.HostDict()]))) for _ in range(3)]))
    copies, problems = [], []

    def copier(route):
        def run():
            for _ in range(50):
                out = route(t)
                problems.extend(tree_problems(out))
                copies.append(str(out["a"][2]["b"]["c"][0].sym_path))
        return run

    with switching_often():
        run_together(*(copier(r) for r in (copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))) * 2))
    assert problems == [] and set(copies) == {"a[2].b.c[0]"} and len(copies) == 200


class TenfoldList(hs.HostList):
    """Iterates other values than it stores."""

    def __iter__(self):
        yield from (x * 10 for x in list.__iter__(self))


class BadItemsDict(hs.HostDict):
    def items(self):
        return [("a", "bad")]


class Inferred:
    """An inferential member: a list's reads answer what it infers."""

    def infer(self):
        return 42

    def __eq__(self, other):
        return isinstance(other, Inferred)

    __hash__ = None


# A rebuild takes the members the node stores, not what its class's own
# iteration answers: what passes through under the spec is what was checked.
@pytest.mark.parametrize("route", list(REBUILDS))
@pytest.mark.parametrize(
    "make, stored",
    [
        (lambda: TenfoldList([1], value_spec=n.List(n.Int(max_value=5))), [1]),
        (lambda: BadItemsDict({"a": 1}, value_spec=n.Dict([("a", n.Int())])), {"a": 1}),
        (lambda: hs.HostList([Inferred()]), [Inferred()]),
    ],
    ids=["list", "dict", "an inferential member"],
)
def test_a_rebuild_takes_the_stored_members(make, stored, route):
    out = REBUILDS[route](make())
    raw = list(list.__iter__(out)) if isinstance(out, list) else dict(dict.items(out))
    assert raw == stored


# A deep tree pickled or copied on a small stack ends in RecursionError, whatever the stack.
@pytest.mark.parametrize("call", ["pickle.dumps(t)", "copy.deepcopy(t)"], ids=["pickle", "deepcopy"])
@pytest.mark.parametrize("kind, link", [("HostList", "cur.append(nxt)"), ("HostDict", 'cur["k"] = nxt')], ids=["list", "dict"])
@pytest.mark.parametrize("depth", [400, 600, 5000])
def test_a_deep_tree_rebuilt_on_a_small_stack_ends_in_recursion_error(run_py, kind, link, depth, call):
    setup = f"""
import pickle
t = hs.{kind}(); cur = t
for _ in range({depth}):
    nxt = hs.{kind}(); {link}; cur = nxt
"""
    assert outcome_in_child(run_py, setup, call, kib=256) == "RecursionError"


# The rebuild's reduction and construction keep nothing: a bound tree with a padded slot, a
# refused rebuild (a spec of the other kind) and a refused reduction (a spec that does not
# pickle). Each source is made once: making specs grows the process's own caches.
def _refused_rebuild(spec=n.List(n.Int())):
    blank = hs.HostDict.__new__(hs.HostDict)
    with pytest.raises(TypeError):
        blank._sym_rebuild = (None, spec, False, True, True, False, "a", hs.HostDict(b=1))


@pytest.mark.parametrize(
    "round_",
    [
        lambda tree=_nested(): copy.deepcopy(tree),
        lambda tree=_padded_list(): copy.copy(tree),
        lambda tree=_padded_list(): pickled(tree, 5),
        _refused_rebuild,
        swallow(lambda tree=_nested(): pickle.dumps(tree), TypeError),
    ],
    ids=["deepcopy", "copy", "pickle", "refused-rebuild", "refused-pickle"],
)
def test_no_block_growth_over_rebuilds(round_):
    assert block_growth(leak_round(round_), rounds=5_000) < 200
