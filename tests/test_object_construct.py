"""Constructing dict-layout objects from keywords: the initialiser and its
options, the node reset, the origin, the cooperative init, the pre-init hook,
the compiled fill and the schema fill with their error order, the store, the
non-symbolic fields, the seal, and what a failed construction leaves."""

import gc
import threading
import typing
import weakref

import pytest

import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import records as hr
from norv_host import symbolic as hs

from leakcheck import block_growth, swallow
from list_calls import race, run_together, switching_often
from refused_writes import REFUSED, check_refused_write
from tree_checks import tree_problems

from host_calls import WITHOUT_OBJECT_BRIDGE, clean_records, leak_round, recorded  # noqa: F401  (fixture)

norv_host.install()
probe = n._testing
HostObject, KeyPath, F = ho.HostObject, n.KeyPath, n.Field
P = KeyPath.parse
MISSING = ho.MISSING_VALUE


class C(HostObject):
    x: int
    items: list[int]


class Opt(HostObject):
    a: int
    b: int = 5


pytestmark = pytest.mark.usefixtures("clean_records")


def without_init_names(cls):
    """The class as the host leaves one whose init fields it does not list:
    keywords are classified by its schema."""
    cls._sym_init_fields = None
    cls._on_schema_update()
    return cls


def with_schema(cls, fields, **schema_kw):
    """`cls` bound to a schema of `fields` given whole (an open schema, say),
    without init names."""
    cls.__schema__ = n.Schema(fields, **schema_kw)
    cls.sym_fields = n.Dict(cls.__schema__)
    return without_init_names(cls)


# ---------------------------------------------------------------- the road


def test_keywords_become_the_field_dict_in_field_order_with_list_children():
    obj = C(items=[1, 2], x=1)
    fields = obj.field_dict()
    assert list(fields) == ["x", "items"] and fields["x"] == 1
    items = fields["items"]
    assert type(items) is hs.HostList and list(items) == [1, 2]
    assert items.sym_parent is obj and items.sym_path == P("items")
    assert obj.items is items and obj.x == 1
    assert obj.sym_path is hs.EMPTY_KEY_PATH and obj.sym_parent is None and obj._sym_origin is None
    assert (obj._sealed, obj._allow_partial, obj._accessor_writable) == (False, False, True)


def test_a_root_path_paths_the_object_and_its_children():
    obj = C(x=1, items=[1], root_path=P("r.s"))
    assert obj.sym_path == P("r.s") and obj.items.sym_path == P("r.s.items")


def test_a_dict_field_becomes_the_host_dict_class():
    class D(HostObject):
        d: dict[str, int]

    obj = D(d={"k": 1})
    assert type(obj.d) is hs.HostDict and dict(obj.d) == {"k": 1}
    assert obj.d.sym_parent is obj and obj.d.sym_path == P("d")


# ---------------------------------------------------------------- the initialiser


def test_positional_arguments_are_refused_by_the_initialiser():
    obj = C.__new__(C)
    with pytest.raises(TypeError, match=r"^SymObject\.__init__\(\) takes 1 positional argument but 2 were given$"):
        n.SymObject.__init__(obj, 1)
    assert obj.field_dict() is None


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"sealed": 1}, "argument 'sealed': 'int' object is not an instance of 'bool'"),
        ({"explicit_init": None}, "argument 'explicit_init': 'None' is not an instance of 'bool'"),
        ({"explicit_init": "yes"}, "argument 'explicit_init': 'str' object is not an instance of 'bool'"),
    ],
)
def test_option_conversions_raise_argument_errors(kw, message):
    with pytest.raises(TypeError) as info:
        C(x=1, items=[], **kw)
    assert str(info.value) == message


def test_none_options_are_options_not_given():
    obj = C(x=1, items=[], sealed=None, root_path=None)
    assert obj.sym_path is hs.EMPTY_KEY_PATH and obj._sealed is False


@pytest.mark.parametrize("value", [1, None, "yes", 0.0])
def test_allow_partial_must_be_an_exact_bool(value):
    with pytest.raises(TypeError) as info:
        C(x=1, items=[], allow_partial=value)
    assert str(info.value) == (
        f"Expect bool type for argument 'allow_partial' in symbolic.Object.__init__ but encountered {value}."
    )


def test_allow_partial_is_taken_out_of_the_keywords():
    obj = C(allow_partial=True)
    assert obj.field_dict() == {"x": MISSING, "items": MISSING} and obj._allow_partial is True


def test_the_initialiser_raises_construction_errors_unchanged():
    with pytest.raises(TypeError, match=r"^C\.__init__\(\) missing 1 required argument: 'items'\.$"):
        C(x=1)
    assert recorded("prepare_construct_error") == []


def test_no_keywords_at_all():
    class Empty(HostObject):
        pass

    assert Empty().field_dict() == {}
    assert Opt(a=1).field_dict() == {"a": 1, "b": 5}
    with pytest.raises(TypeError, match=r"^Opt\.__init__\(\) missing 1 required argument: 'a'\.$"):
        Opt()


def test_the_initialiser_signature():
    assert n.SymObject.__text_signature__ == "(*_args, **_kwargs)"
    # The class's own __init__ is the slot wrapper of the constructor.
    assert type(n.SymObject.__dict__["__init__"]).__name__ == "wrapper_descriptor"


def test_before_the_bridge_is_installed(run_py):
    out = run_py(
        WITHOUT_OBJECT_BRIDGE
        + """
obj = C.__new__(C)
try:
    n.SymObject.__init__(obj, x=1)
except norv_core.PanicException as e:
    print(type(e).__name__, e)
try:
    C(x=1)
except norv_core.PanicException as e:
    print(type(e).__name__, e)
print(obj.field_dict())
try:
    obj._sym_path
except ValueError as e:
    print(e)
"""
    )
    assert out.splitlines() == [
        "PanicException object bridge not installed",
        "PanicException object bridge not installed",
        "None",
        "C.__init__ should call `super().__init__`.",
    ]


# ---------------------------------------------------------------- node state, origin, cooperative init


def test_a_repeated_construction_resets_the_node_first():
    parent = C(x=0, items=[])
    obj = C(x=1, items=[2], sealed=True)
    obj._sym_parent = parent
    obj._sym_origin = "old origin"
    obj._accessor_writable = True
    old_items = obj.items
    n.SymObject.__init__(obj, x=3, items=[4], root_path=P("q"))
    assert obj.field_dict() == {"x": 3, "items": [4]} and obj.items is not old_items
    # It names a parent: that parent and its path stay, the root path is not taken.
    assert obj.sym_parent is parent and obj._sym_origin is None and obj.sym_path == P("")
    assert obj._sealed is False
    obj._sym_parent = None
    n.SymObject.__init__(obj, x=3, items=[4], root_path=P("q"))
    assert obj.sym_parent is None and obj.sym_path == P("q")


def test_the_node_is_reset_before_any_hook_runs():
    class Watch(HostObject):
        _needs_cooperative_init = True
        x: int = 0

    obj = Watch(root_path=P("w"), allow_partial=True)
    # The stand-in records the object's state when it is called.
    assert recorded("cooperative_init") == [(obj, True, P("w"), None, True, True)]


@pytest.mark.parametrize("scope", [None, False, True, "unset"])
def test_origin_only_under_an_explicitly_true_tracking_scope(scope):
    obj = C(x=0, items=[])
    obj._sym_origin = "earlier"
    if scope != "unset":
        n._flag_scope_set(n._FLAG_ORIGIN_TRACKING, scope)
    n.SymObject.__init__(obj, x=1, items=[])
    if scope is True:
        assert obj._sym_origin == hs.Origin(None, "__init__")
    else:
        assert obj._sym_origin is None


class Cooperative(HostObject):
    _needs_cooperative_init = True
    x: int = 0


@pytest.mark.parametrize("explicit, called", [(False, True), (True, False)])
def test_cooperative_init_unless_explicit(explicit, called):
    obj = Cooperative(explicit_init=explicit)
    assert [c[:2] for c in recorded("cooperative_init")] == ([(obj, True)] if called else [])


def test_a_class_that_needs_no_cooperative_init_skips_it():
    C(x=1, items=[])
    assert recorded("cooperative_init") == []


# ---------------------------------------------------------------- pre-init hook


class Preinit(HostObject):
    x: int = 0
    answer = None

    @classmethod
    def on_sym_preinit(cls, kwargs):
        ho.calls.append(("preinit", cls, dict(kwargs)))
        return kwargs if cls.answer is None else cls.answer


class Sub(dict):
    pass


def test_the_pre_init_hook_is_called_on_the_class_with_the_keywords():
    Preinit.answer = None
    obj = Preinit(x=3)
    assert recorded("preinit") == [(Preinit, {"x": 3})] and obj.x == 3


def test_a_dict_subclass_the_hook_returns_is_what_is_validated():
    Preinit.answer = Sub(x=7)
    try:
        assert Preinit(x=3).x == 7
    finally:
        Preinit.answer = None


@pytest.mark.parametrize("answer, shown", [([1], "[1]"), (None, "None"), ((("x", 1),), "(('x', 1),)")])
def test_the_pre_init_hook_must_return_a_dict(answer, shown):
    class Returns(HostObject):
        x: int = 0

        @classmethod
        def on_sym_preinit(cls, kwargs):
            return answer

    with pytest.raises(TypeError) as info:
        Returns(x=1)
    assert str(info.value) == f"`on_sym_preinit` must return a dict of init kwargs. Encountered: {shown}."


def test_the_repr_error_of_a_bad_pre_init_answer_wins():
    class Unprintable:
        def __repr__(self):
            raise LookupError("no repr")

    class Returns(HostObject):
        @classmethod
        def on_sym_preinit(cls, kwargs):
            return Unprintable()

    with pytest.raises(LookupError, match="no repr"):
        Returns()


def test_the_pre_init_hook_is_skipped_for_a_clone_construction():
    Preinit.answer = None
    src = Preinit(x=1)
    ho.clear()
    obj = Preinit.__new__(Preinit)
    assert n._native_object_clone_construct(obj, False, False, {"x": 2}, src, False, None) is True
    assert recorded("preinit") == [] and obj.x == 2


# ---------------------------------------------------------------- the fill


def test_the_compiled_fill_declines_as_a_whole_and_the_schema_path_validates_again():
    class Mixed(HostObject):
        a: int
        b: list[int] = [7]  # a container default: the fill declines when it is omitted

    obj = Mixed(a=1)
    # The schema path stores an omitted default as the spec materialises it.
    assert obj.field_dict() == {"a": 1, "b": [7]} and type(obj.b) is list
    # copy_default was never reached: the fill declined before it
    assert recorded("copy_default") == []
    assert recorded("symbolic_transform_fn") == [(False,)]


class Kid(HostObject):
    v: int = 0


class KidList(HostObject):
    kids: list[Kid]
    x: int


class KidDict(HostObject):
    kids: dict[str, Kid]
    x: int


# A fill that ends without its dict leaves the given child as it was: the
# container nodes are built only once every field is accepted.
@pytest.mark.parametrize(
    "cls, wrap, member, path",
    [(KidList, lambda kid: [kid], lambda kids: kids[0], "kids[0]"),
     (KidDict, lambda kid: {"k": kid}, lambda kids: kids["k"], "kids.k")],
    ids=["list", "dict"],
)
def test_a_fill_that_declines_after_a_container_leaves_its_children_as_they_were(cls, wrap, member, path):
    kid = Kid(v=1)
    ho.clear()
    obj = cls(kids=wrap(kid), x=True)  # x: the funnel leaves a bool for an int, so the fill declines
    assert member(obj.kids) is kid and recorded("sym_clone") == []
    assert kid.sym_parent is obj.kids and kid.sym_path == P(path) and obj.kids.sym_parent is obj
    # exactly as a construction the fill takes whole
    same = Kid(v=1)
    plain = cls(kids=wrap(same), x=1)
    assert member(plain.kids) is same and same.sym_parent is plain.kids and same.sym_path == P(path)
    assert list(plain.field_dict()) == list(obj.field_dict()) == ["kids", "x"]


@pytest.mark.parametrize("cls, wrap", [(KidList, lambda kid: [kid]), (KidDict, lambda kid: {"k": kid})],
                         ids=["list", "dict"])
def test_a_fill_missing_an_argument_after_a_container_leaves_its_children_free(cls, wrap):
    kid = Kid(v=1)
    with pytest.raises(TypeError, match="missing 1 required argument: 'x'"):
        cls(kids=wrap(kid))
    assert kid.sym_parent is None and kid.sym_path is hs.EMPTY_KEY_PATH


def test_the_values_after_a_container_keep_field_order():
    class Wide(HostObject):
        kids: list[Kid]
        a: int = 1
        b: int = 2
        c: int = 3
        d: int = 4
        e: list[int] = [5]  # provided below: a second container after four scalars

    kid = Kid()
    obj = Wide(kids=[kid], e=[50], a=10)
    assert list(obj.field_dict()) == ["kids", "a", "b", "c", "d", "e"]
    assert (obj.a, obj.d, list(obj.e)) == (10, 4, [50]) and obj.kids[0] is kid
    assert obj.e.sym_parent is obj and obj.e.sym_path == P("e") and kid.sym_path == P("kids[0]")


def test_a_value_the_funnel_leaves_is_validated_by_the_field():
    class Coerce(HostObject):
        x: int
        y: float

    ho.clear()
    obj = Coerce(x=True, y=2)
    assert obj.field_dict() == {"x": True, "y": 2.0} and type(obj.y) is float
    assert recorded("symbolic_transform_fn") == [(False,)]


def test_a_compiled_fill_stores_a_copied_default():
    class Tup(HostObject):
        t: tuple[int, int] = (1, 2)

    obj = Tup()
    assert obj.t == (1, 2) and recorded("copy_default") == [((1, 2),)]
    assert recorded("symbolic_transform_fn") == []


# An explicit missing value stands for an omitted keyword on the compiled
# fill too: a field whose validation is off takes a copy of its default, and
# the object is whole, as the schema path and records make it.
@pytest.mark.parametrize("default", [3, {1}, (1, 2)], ids=["int", "set", "tuple"])
def test_a_compiled_fill_takes_the_default_for_an_explicit_missing_value(default):
    spec = n.Any(default=default)
    Off = type("Off", (HostObject,), {"f": F("f", spec, enable_validation=False), "g": F("g", n.Int())})
    obj = Off(g=1, f=MISSING)
    assert obj.field_dict() == {"f": default, "g": 1} and obj.sym_partial is False
    assert type(default) is not set or obj.f is not spec.default


def test_missing_names_of_the_compiled_fill_in_field_order():
    with pytest.raises(TypeError) as info:
        C()
    assert str(info.value) == "C.__init__() missing 2 required arguments: 'x', 'items'."
    assert recorded("auto_plural") == [(2, "argument")]
    assert recorded("comma_delimited_str") == [(["x", "items"],)]


def test_with_init_names_a_bad_value_wins_over_a_missing_one():
    class Two(HostObject):
        x: int
        y: int
        z: list = []

    # `z` omitted with a container default: the fill declines, the schema path decides.
    with pytest.raises(TypeError, match=r"Expect <class 'int'> but encountered <class 'str'>: bad\. \(path=x\)"):
        Two(x="bad")


def test_without_init_names_a_missing_one_wins_over_a_bad_value():
    class Two(HostObject):
        x: int
        y: int

    without_init_names(Two)
    with pytest.raises(TypeError, match=r"^Two\.__init__\(\) missing 1 required argument: 'y'\.$"):
        Two(x="bad")
    with pytest.raises(TypeError, match=r"encountered <class 'str'>: bad\. \(path=x\)"):
        Two(x="bad", y=1)
    assert Two(x=1, y=2).field_dict() == {"x": 1, "y": 2}


@pytest.mark.parametrize(
    "argument, scope, reported, stored",
    [
        (True, False, True, True),
        (False, True, False, False),
        (True, None, False, True),
        (False, None, True, False),
    ],
)
def test_the_allow_partial_scope_overrides_the_argument_for_the_fill_only(argument, scope, reported, stored):
    if scope is not None:
        n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, scope)
    if reported:
        with pytest.raises(TypeError, match="missing 1 required argument: 'x'"):
            C(items=[], allow_partial=argument)
        return
    obj = C(items=[], allow_partial=argument)
    assert obj.x == MISSING and obj._allow_partial is stored


def test_the_transform_is_built_with_the_argument_not_the_scope():
    n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, True)
    C(items=[1])
    assert recorded("symbolic_transform_fn") == [(False,)]


def test_a_list_built_under_a_forced_scope_keeps_the_argument():
    n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, False)
    obj = C(x=1, items=[1], allow_partial=True)
    assert obj.items._allow_partial is True and obj._allow_partial is True


def test_the_schema_fill_needs_a_native_schema():
    class Foreign(HostObject):
        x: int = 0

    without_init_names(Foreign)

    class Resolver:
        def resolve(self, keys):
            return [], []

    Foreign.sym_fields = type("FieldsSpec", (), {"schema": Resolver()})()
    Foreign._on_schema_update()
    with pytest.raises(TypeError, match=r"\.Resolver' object is not an instance of 'Schema'$"):
        Foreign(x=1)


def test_the_missing_first_check_needs_a_native_class_schema():
    class Foreign(HostObject):
        x: int = 0

    without_init_names(Foreign)
    Foreign.__schema__ = object()
    Foreign._on_schema_update()
    with pytest.raises(TypeError, match=r"^'object' object is not an instance of 'Schema'$"):
        Foreign(x=1)
    # Not needed when partial values are allowed.
    assert Foreign(x=1, allow_partial=True).x == 1


def test_a_sym_false_class_stores_symbolic_children_of_the_schema_fill_unadopted():
    class Holder(HostObject, sym=False):
        d: dict

    without_init_names(Holder)
    d = hs.HostDict({"k": 1})
    obj = Holder(d=d)
    assert obj.d is d and d.sym_parent is None and d.sym_path is hs.EMPTY_KEY_PATH


def test_the_schema_fill_adopts_symbolic_children_of_a_symbolic_class():
    class Holder(HostObject):
        d: dict

    without_init_names(Holder)
    d = hs.HostDict({"k": 1})
    obj = Holder(d=d, root_path=P("h"))
    assert obj.d is d and d.sym_parent is obj and d.sym_path == P("h.d")


# ---------------------------------------------------------------- non-symbolic fields, hooks, seal


class Cached(HostObject):
    __non_symbolic__ = {"cache": [0]}
    x: int = 0


def test_non_symbolic_fields_are_seeded_after_the_store():
    obj = Cached(x=1)
    assert recorded("seed_non_symbolic_fields") == [(obj, (("cache", [0]),))]
    assert vars(obj)["cache"] == [0]


def test_a_clone_construction_copies_the_non_symbolic_fields_of_its_source():
    src = Cached(x=1)
    vars(src)["cache"] = [5]
    ho.clear()
    memo = {}
    obj = Cached.__new__(Cached)
    assert n._native_object_clone_construct(obj, False, False, {"x": 1}, src, True, memo) is True
    assert recorded("clone_non_symbolic_fields") == [(obj, src, True)]
    assert recorded("seed_non_symbolic_fields") == []
    assert vars(obj)["cache"] == [5] and vars(obj)["cache"] is not vars(src)["cache"]


class Frozen(HostObject, frozen=True):
    x: int = 0
    items: list[int] = []

    def sym_seal(self, is_seal=True):
        ho.calls.append(("sym_seal", self, is_seal))
        return super().sym_seal(is_seal)


@pytest.mark.parametrize("sealed, expected", [(None, True), (False, False), (True, True)])
def test_the_seal_defaults_to_the_class_frozen_option(sealed, expected):
    obj = Frozen(x=1, items=[1], sealed=sealed)
    assert obj._sealed is expected and obj.items._sealed is expected
    assert recorded("sym_seal") == ([(obj, True)] if expected else [])


def test_an_unfrozen_class_seals_when_asked():
    obj = C(x=1, items=[1], sealed=True)
    assert obj._sealed is True and obj.items._sealed is True


class FailingPostInit(HostObject):
    x: int = 0

    def on_sym_post_init(self):
        raise LookupError("post init failed")


def test_a_failing_hook_leaves_the_fields_stored_and_the_object_unsealed():
    obj = FailingPostInit.__new__(FailingPostInit)
    with pytest.raises(LookupError, match="post init failed"):
        n.SymObject.__init__(obj, x=3, sealed=True)
    assert obj.field_dict() == {"x": 3} and obj._sealed is False


def test_a_failed_validation_of_a_construction_again_takes_its_reset_back():
    obj = C(x=1, items=[1], sealed=True, root_path=P("o"))
    items = obj.items
    with pytest.raises(TypeError):
        n.SymObject.__init__(obj, x="bad", items=[], root_path=P("p"))
    assert obj.field_dict() == {"x": 1, "items": [1]} and obj.items is items
    assert obj.sym_path == P("o") and obj._sealed is True and items.sym_path == P("o.items")


def test_a_failed_validation_of_a_first_construction_leaves_the_node_reset_and_no_fields():
    obj = C.__new__(C)
    with pytest.raises(TypeError):
        n.SymObject.__init__(obj, x="bad", items=[], root_path=P("p"), sealed=True)
    assert obj.field_dict() is None and obj.sym_path == P("p") and obj._sealed is False
    with pytest.raises(AttributeError):
        obj.x


def test_a_failing_seal_leaves_the_fields_stored():
    class BadSeal(HostObject):
        x: int = 0

        def sym_seal(self, is_seal=True):
            raise LookupError("no seal")

    obj = BadSeal.__new__(BadSeal)
    with pytest.raises(LookupError, match="no seal"):
        n.SymObject.__init__(obj, x=1, sealed=True)
    assert obj.field_dict() == {"x": 1}


# ---------------------------------------------------------------- references and the collector


def test_an_object_and_its_list_child_form_a_cycle_the_collector_frees():
    obj = C(x=1, items=[1])
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


def test_constructions_leave_nothing_behind():
    class Child(HostObject):
        v: int = 0

    class Tree(HostObject):
        c: Child
        d: dict[str, int]
        items: list[int]

    good = leak_round(lambda: Tree(c=Child(v=1), d={"a": 1}, items=[1, 2], root_path=P("t")))
    assert block_growth(good, rounds=2000) < 100
    for bad in [
        lambda: Tree(c=Child(), d={"a": "x"}, items=[]),
        lambda: Tree(c=Child()),
        lambda: Tree(c=Child(), d={}, items=[], z=1),
    ]:
        assert block_growth(leak_round(swallow(bad)), rounds=2000) < 100


# ---------------------------------------------------------------- a refused live container


@pytest.mark.parametrize("refused", list(REFUSED.values()), ids=list(REFUSED))
def test_a_refused_construction_leaves_the_live_container_unbound_and_refuses_again(refused):
    spec = refused.spec()

    class Holder(ho.HostObject):
        m: spec

    check_refused_write(lambda v: Holder(m=v), refused)


def test_a_construction_refused_by_a_hook_after_the_store_keeps_its_members_bound():
    spec = n.Dict([("x", n.Int())])

    class Holder(ho.HostObject):
        m: spec

        def on_sym_post_init(self):
            raise LookupError("refused late")

    v = hs.HostDict(x=1)
    with pytest.raises(LookupError, match="refused late"):
        Holder(m=v)
    # The object stored its fields before the hook ran: what it holds stays
    # bound to its field's spec, so the spec still guards it.
    assert v._value_spec is spec
    with pytest.raises(TypeError):
        v["x"] = "str"



# ---------------------------------------------------------------- constructed again while other threads read


def spin(v):
    """A pure, slow transform: it only widens the window."""
    sum(range(5000))
    return v


class Leaf(HostObject):
    v: int = 0

    def on_sym_path_change(self, old, new):
        sum(range(5000))  # pure and slow: widens the window


class Again(HostObject):
    x: n.Any(transform=spin)
    child: Leaf
    kid: typing.Any = None


class NativeAgain(HostObject):
    x: n.Any(transform=spin)
    child: Leaf
    kid: typing.Any = None


n._install_native_tp_init(NativeAgain)
n._install_native_tp_getattro_fast(NativeAgain)

RecordAgain = hr.record_class("RecordAgain", {"x": n.Any(transform=spin), "child": Leaf, "kid": typing.Any})


def made(kind, value):
    fields = dict(x=value, child=Leaf(v=value), kid=hs.HostDict(y=value))
    return hs.HostDict(**fields) if kind is hs.HostDict else kind(**fields)


def read(node):
    value = node["x"] if isinstance(node, hs.HostDict) else node.x
    assert value in (0, 1, 2)


def write(node):
    if isinstance(node, hs.HostDict):
        node["x"] = 2
    elif isinstance(node, n.SymObject):
        node.x = 2
    else:
        n._native_object_set_item_no_check(node, "x", 2)


def to_json(node):
    out = ho.to_json(node)
    assert out["x"] in (0, 1, 2) and out["child"]["v"] in (0, 1) and out["kid"]["y"] in (0, 1)


def clone(node):
    copy = node.sym_clone()
    assert (copy["x"] if isinstance(node, hs.HostDict) else copy.x) in (0, 1, 2)


AGAIN_KINDS = [(Again, "object"), (NativeAgain, "object, native slots"), (hs.HostDict, "dict"), (RecordAgain, "record")]
AGAIN_OPS = [(read, "read"), (write, "write"), (to_json, "to_json"), (clone, "sym_clone")]
# The stand-in's records define no clone.
AGAIN_ROWS = [
    pytest.param(kind, op, id=f"{op_id}, {kind_id}")
    for kind, kind_id in AGAIN_KINDS
    for op, op_id in AGAIN_OPS
    if not (kind is RecordAgain and op is clone)
]


@pytest.mark.parametrize("kind, op", AGAIN_ROWS)
def test_a_node_constructed_again_is_never_blank_to_another_thread(kind, op):
    with switching_often():
        for _ in range(5):
            node = made(kind, 0)
            root = hs.HostDict(t=node)

            def construct_again():
                for _ in range(20):
                    node.__init__(x=1, child=Leaf(v=1), kid=hs.HostDict(y=1))

            race(construct_again, lambda: op(node))
            assert tree_problems(root) == []


@pytest.mark.parametrize("native", [False, True], ids=["SymObject.__init__", "native tp_init"])
def test_children_an_object_adopts_after_a_re_path_landed_take_the_new_path(native):
    plan = []

    class Hooked(HostObject):
        v: int = 0

        def on_sym_parent_change(self, old, new):
            if plan:
                plan.pop()()

    class Moved(HostObject):
        a: typing.Any = None
        b: typing.Any = None

    if native:
        n._install_native_tp_init(Moved)
    obj = Moved()
    root, other = hs.HostDict(t=obj), hs.HostDict()
    first, second = Hooked(v=1), Hooked(v=2)

    def step():
        # `second` is taken elsewhere, so adoption clones it after the re-path.
        other["z"] = second
        root.sym_setpath(P("p"))

    plan.append(step)
    obj.__init__(a=first, b=second)
    assert not plan and obj.a is first and obj.b is not second
    assert first.sym_path == P("p.t.a") and obj.b.sym_path == P("p.t.b") and obj.b.sym_parent is obj
    assert second.sym_parent is other and second.sym_path == P("z")
    assert tree_problems(root) == [] and tree_problems(other) == []


class Waiting:
    """A transform that, once armed, tells that the construction is under
    way and waits until the other thread's step is done."""

    def __init__(self):
        self.armed, self.entered, self.done = False, threading.Event(), threading.Event()

    def __call__(self, v):
        if self.armed:
            self.armed = False
            self.entered.set()
            self.done.wait(5)
        return v


def test_a_seal_that_lands_while_an_object_is_constructed_again_reaches_its_new_children():
    wait = Waiting()
    Sealable = type("Sealable", (HostObject,), {"__annotations__": {"x": n.Any(transform=wait), "child": Leaf}})
    obj = Sealable(x=0, child=Leaf(v=0))
    root = hs.HostDict(t=obj)
    old, new = obj.child, Leaf(v=1)
    errors = []

    def construct():
        wait.armed = True
        try:
            obj.__init__(x=1, child=new)
        except Exception as e:  # noqa: BLE001 - judged below
            errors.append(e)

    def seal():
        wait.entered.wait(5)
        try:
            root.sym_seal()
        except Exception as e:  # noqa: BLE001 - judged below
            errors.append(e)
        wait.done.set()

    run_together(construct, seal)
    # As if the seal came after the construction.
    assert errors == [] and obj.child is new and obj.x == 1
    assert root._sealed and obj._sealed and new._sealed and new.sym_parent is obj
    assert old.sym_parent is None
    assert tree_problems(root) == []


def stepped_against_a_seal(obj, root, construct):
    """`construct()` on one thread, held in its fill (the armed `Waiting`
    transform `obj` was built with) while another thread seals `root`; what
    each raised."""
    errors = {}

    def constructing():
        try:
            construct()
        except Exception as e:  # noqa: BLE001 - judged by the caller
            errors["construct"] = e

    def seal():
        obj.wait.entered.wait(5)
        try:
            root.sym_seal()
        except Exception as e:  # noqa: BLE001 - judged by the caller
            errors["seal"] = e
        obj.wait.done.set()

    obj.wait.armed = True
    run_together(constructing, seal)
    return errors


def derived_class(native):
    wait = Waiting()

    def on_sym_post_init(self):
        self.y = self.x * 10  # an ordinary derived field

    cls = type(
        "Derived",
        (HostObject,),
        {"__annotations__": {"x": n.Any(transform=wait), "y": int}, "y": 0, "wait": wait,
         "on_sym_post_init": on_sym_post_init},
    )
    if native:
        n._install_native_tp_init(cls)
    return cls


@pytest.mark.parametrize("native", [False, True])
def test_a_seal_during_the_fill_comes_after_the_constructions_own_hooks(native):
    obj = derived_class(native)(x=1)
    root = hs.HostDict(t=obj)
    errors = stepped_against_a_seal(obj, root, lambda: obj.__init__(x=2))
    assert errors == {} and (obj.x, obj.y) == (2, 20)
    assert root._sealed and obj._sealed and tree_problems(root) == []


@pytest.mark.parametrize("native", [False, True])
def test_a_seal_during_a_refused_construction_again_stays_with_the_fields_it_keeps(native):
    obj = derived_class(native)(x=1)
    root = hs.HostDict(t=obj)
    errors = stepped_against_a_seal(obj, root, lambda: obj.__init__(x=2, y="bad"))
    # As if the seal came first: the refusal took the reset back, and the
    # seal, which walked the fields the object keeps, stays.
    assert set(errors) == {"construct"} and isinstance(errors["construct"], TypeError)
    assert obj.field_dict() == {"x": 1, "y": 10} and obj._sealed is True and tree_problems(root) == []


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("closed", ["sealed", "read-only"])
def test_a_write_during_the_fill_meets_the_gates_the_object_had_before(native, closed):
    wait = Waiting()
    cls = type("Gated", (HostObject,), {"__annotations__": {"x": n.Any(transform=wait), "child": Leaf}})
    if native:
        n._install_native_tp_init(cls)
    obj = cls(x=0, child=Leaf(v=0))
    if closed == "sealed":
        obj.sym_seal()
    else:
        obj.set_accessor_writable(False)
    new, written = Leaf(v=1), Leaf(v=7)
    seen = {}

    def construct():
        wait.armed = True
        obj.__init__(x=1, child=new)

    def write():
        wait.entered.wait(5)
        try:
            obj.child = written
        except Exception as e:  # noqa: BLE001 - judged below
            seen["error"] = e
        wait.done.set()

    run_together(construct, write)
    # As if the write came first: refused, the construction's child stays.
    assert isinstance(seen.get("error"), hs.WritePermissionError)
    assert obj.child is new and written.sym_parent is None
    assert tree_problems(obj) == []


# ---- a construction again refused before its store takes its reset back ------------------------

class Twig(HostObject):
    v: int = 0


# `__new__` hands back an object held_back here, so a class call runs the native `tp_init` on it again.
held_back = []


class Redone(HostObject):
    x: n.Int(min_value=0)
    child: typing.Any = None

    def __new__(cls, **kwargs):
        return held_back.pop() if held_back else super().__new__(cls)


n._install_native_tp_init(Redone)


def native_redone(obj, **kwargs):
    held_back.append(obj)
    try:
        Redone(**kwargs)
    finally:
        held_back.clear()


REDONE = {
    "host init": lambda obj, **kwargs: obj.__init__(**kwargs),
    "native tp_init": native_redone,
    # The clone seam takes no path: the object keeps the one it has.
    "clone seam": lambda obj, root_path, **kwargs: n._native_object_clone_construct(
        obj, False, False, kwargs, Redone(x=0), False, None
    ),
}
REDONE_REFUSING = {"bad value": lambda obj: {"x": -1}, "cycle": lambda obj: {"x": 1, "child": obj}}


def node_facts(obj):
    return (obj.sym_parent, obj.sym_path, obj._sealed, obj._allow_partial, obj._accessor_writable,
            obj.field_dict())


@pytest.mark.parametrize("placed", [False, True], ids=["root", "held"])
@pytest.mark.parametrize(
    "route, refusing",
    [(route, refusing) for route in REDONE for refusing in REDONE_REFUSING if (route, refusing) != ("clone seam", "bad value")],
)
def test_a_sealed_object_constructed_again_and_refused_is_as_it_was(route, refusing, placed):
    obj = Redone(x=1, child=Twig(), root_path=P("cfg"), allow_partial=True)
    obj.set_accessor_writable(False)
    top = hs.HostDict(k=obj) if placed else None
    obj.sym_seal(True)
    before, child = node_facts(obj), obj.child
    with pytest.raises(ValueError):
        REDONE[route](obj, **REDONE_REFUSING[refusing](obj), root_path=P("elsewhere"))
    assert node_facts(obj) == before
    assert obj.child is child and child.sym_parent is obj and child.sym_path == obj.sym_path + "child"
    with pytest.raises(hs.WritePermissionError):
        obj.x = 2
    assert tree_problems(top if placed else obj) == []


# ---- code run by a refused construction again writes into the object -----------------------------

# What the field's transform does before it hands the value on.
STAGED = []


def staged(value):
    for act in STAGED:
        act()
    return value


class Staged(HostObject):
    x: n.Int(min_value=0).set_transform(staged)
    child: typing.Any = None

    def __new__(cls, **kwargs):
        return held_back.pop() if held_back else super().__new__(cls)


n._install_native_tp_init(Staged)


def native_staged(obj, **kwargs):
    held_back.append(obj)
    try:
        Staged(**kwargs)
    finally:
        held_back.clear()


STAGED_ROUTES = {"host init": lambda obj, **kwargs: obj.__init__(**kwargs), "native tp_init": native_staged}
STAGED_WRITES = {
    "a field": lambda obj: setattr(obj, "child", Twig(v=7)),
    "the seal": lambda obj: obj.sym_seal(False),
}


# An unseal matters only to a sealed object.
SEALED_STAGED = [(sealed, write) for sealed in (False, True) for write in STAGED_WRITES if sealed or write != "the seal"]


@pytest.mark.parametrize(
    "sealed, write", SEALED_STAGED, ids=[f"{'sealed' if s else 'open'}-{w}" for s, w in SEALED_STAGED]
)
@pytest.mark.parametrize("route", list(STAGED_ROUTES))
def test_what_code_wrote_during_a_refused_construction_again_stays_with_the_reset_it_met(route, sealed, write):
    obj = Staged(x=1, child=Twig(), root_path=P("cfg"))
    if sealed:
        obj.sym_seal(True)
    STAGED.append(lambda: STAGED_WRITES[write](obj))
    try:
        with pytest.raises(ValueError):
            STAGED_ROUTES[route](obj, x=-1)
    finally:
        STAGED.clear()
    # A child written under the reset keeps the reset's path and seal with it.
    assert tree_problems(obj) == []
    if write == "a field":
        assert obj.child.v == 7 and obj.child.sym_parent is obj


# A value whose own hook stores it into another field of the object being
# constructed again and then refuses the construction: the object keeps the
# field dict Python code wrote, and the value it holds stays its child.
class TwoSlots(HostObject):
    c: typing.Any = None
    e: typing.Any = None


class TwoSlotsNative(TwoSlots):
    pass


n._install_native_tp_init(TwoSlotsNative)


class StoresItselfThenRefuses(hs.HostDict):
    target = None

    def sym_setparent(self, parent):
        target, StoresItselfThenRefuses.target = StoresItselfThenRefuses.target, None
        if target is not None and parent is target:
            target.e = self
            raise ValueError("refused by the value")
        return super().sym_setparent(parent)


@pytest.mark.parametrize("cls", [TwoSlots, TwoSlotsNative], ids=["host init", "native tp_init"])
def test_a_value_its_hook_stored_into_the_object_refused_again_stays_its_child(cls):
    obj = cls(c=1, e=2)
    v = StoresItselfThenRefuses(x=1)
    StoresItselfThenRefuses.target = obj
    with pytest.raises(ValueError, match="refused by the value"):
        obj.__init__(c=v, e=3)
    assert obj.e is v and v.sym_parent is obj
    assert tree_problems(obj) == []
