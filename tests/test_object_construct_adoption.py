"""The children of a construction: object children of classes that keep the
native tree methods are re-pathed and re-parented natively, anything else
goes through the containers' shared adoption; a child that belongs
elsewhere, or that an earlier field already took, is cloned."""

import re
import typing

import pytest

import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import symbolic as hs

from odd_keys import Caseless
from traced import ANCESTOR_INSIDE, HeldElsewhere, Traced

from host_calls import clean_records, recorded  # noqa: F401  (fixture)

norv_host.install()
HostObject, KeyPath = ho.HostObject, n.KeyPath
P = KeyPath.parse


pytestmark = pytest.mark.usefixtures("clean_records")


class Leaf(HostObject):
    v: int = 0
    items: list[int] = []


class Pair(HostObject):
    a: Leaf
    b: Leaf


class Loose(HostObject):
    """Fields the funnel takes whatever they hold."""

    p: typing.Any = None
    q: typing.Any = None


def test_a_free_child_is_taken_and_the_same_child_for_a_second_field_is_cloned():
    leaf = Leaf(v=1, items=[1])
    ho.clear()
    obj = Pair(a=leaf, b=leaf, root_path=P("r"))
    assert obj.a is leaf and obj.b is not leaf and type(obj.b) is Leaf
    assert [c for c in recorded("sym_clone") if isinstance(c[0], Leaf)] == [(leaf,)]
    assert leaf.sym_parent is obj and leaf.sym_path == P("r.a")
    assert obj.b.sym_parent is obj and obj.b.sym_path == P("r.b")
    # the children's own children follow
    assert leaf.items.sym_path == P("r.a.items") and obj.b.items.sym_path == P("r.b.items")


def test_a_child_of_another_parent_is_cloned_and_stays_where_it_was():
    leaf = Leaf(v=2)
    other = Pair(a=leaf, b=Leaf())
    ho.clear()
    obj = Pair(a=leaf, b=Leaf())
    assert obj.a is not leaf and obj.a.v == 2
    assert [c for c in recorded("sym_clone") if isinstance(c[0], Leaf)] == [(leaf,)]
    assert leaf.sym_parent is other and leaf.sym_path == P("a")


def test_a_child_already_in_place_is_kept():
    obj = Pair(a=Leaf(), b=Leaf())
    a = obj.a
    ho.clear()
    n.SymObject.__init__(obj, a=a, b=Leaf())
    assert obj.a is a and recorded("sym_clone") == [] and a.sym_parent is obj


def test_a_child_of_this_object_at_another_path_is_cloned():
    obj = Pair(a=Leaf(), b=Leaf())
    a = obj.a
    n.SymObject.__init__(obj, a=Leaf(), b=a)
    assert obj.b is not a and obj.b.sym_parent is obj and obj.b.sym_path == P("b")
    # The construction replaced it under its own key: it left the tree.
    assert a.sym_parent is None and a.sym_path == KeyPath()


def test_a_child_of_a_sym_false_class_is_held_by_reference():
    class Plain(HostObject, sym=False):
        v: int = 0

    class Holder(HostObject):
        p: Plain
        q: Plain

    plain = Plain()
    obj = Holder(p=plain, q=plain)
    assert obj.p is plain and obj.q is plain
    assert plain.sym_parent is None and plain.sym_path is hs.EMPTY_KEY_PATH


class Recording(Leaf):
    """Overrides the tree methods: adopted through their Python faces."""

    def sym_setpath(self, path):
        ho.calls.append(("setpath", self, path))
        return super().sym_setpath(path)

    def sym_setparent(self, parent):
        ho.calls.append(("setparent", self, parent))
        return super().sym_setparent(parent)


def test_a_child_whose_class_overrides_the_tree_methods_is_adopted_through_them():
    class Holder(HostObject):
        r: Recording

    child = Recording()
    ho.clear()
    obj = Holder(r=child)
    assert recorded("setpath") == [(child, P("r"))] and recorded("setparent") == [(child, obj)]
    assert child.sym_parent is obj


def test_the_native_route_calls_only_an_overridden_hook():
    class Hooked(Leaf):
        def on_sym_parent_change(self, old, new):
            ho.calls.append(("parent change", self, old, new))

        def on_sym_path_change(self, old, new):
            ho.calls.append(("path change", self, old, new))

    class Holder(HostObject):
        h: Hooked

    child = Hooked()
    ho.clear()
    obj = Holder(h=child)
    assert recorded("parent change") == [(child, None, obj)]
    assert recorded("path change") == [(child, hs.EMPTY_KEY_PATH, P("h"))]


def test_symbolic_containers_go_through_the_shared_adoption():
    # The same container for two fields: the second field gets a clone, as
    # an object child would (a container already parented to the object is
    # left alone only where it already sits).
    d = hs.HostDict({"k": 1})
    obj = Loose(p=d, q=d)
    assert obj.p is d and obj.q is not d and type(obj.q) is hs.HostDict
    assert d.sym_parent is obj and d.sym_path == P("p")
    assert obj.q.sym_parent is obj and obj.q.sym_path == P("q")


def test_a_container_this_object_already_parents_is_left_untouched_where_it_sits():
    obj = Loose(p=Traced({"k": 1}))
    d = obj.p
    hs.clear()
    n.SymObject.__init__(obj, p=d)
    assert obj.p is d and recorded("sym_setpath") == [] and recorded("sym_clone") == []
    # Under a new root it no longer sits at its place: it is cloned there,
    # and the child the clone replaced leaves the tree.
    n.SymObject.__init__(obj, p=d, root_path=P("moved"))
    assert obj.p is not d and obj.p.sym_path == P("moved.p")
    assert d.sym_parent is None and d.sym_path == KeyPath()


def test_plain_values_are_stored_as_they_are():
    value = [1, {"a": 2}]
    obj = Loose(p=value, q=5)
    assert obj.p is value and obj.q == 5


def test_a_sym_false_class_adopts_object_children_natively_but_no_containers():
    class Plain(HostObject, sym=False):
        leaf: Leaf
        p: hs.HostDict  # taken by the funnel as it is: the compiled fill stands

    leaf, d = Leaf(), hs.HostDict({"k": 1})
    obj = Plain(leaf=leaf, p=d, root_path=P("s"))
    assert obj.leaf is leaf and leaf.sym_parent is obj and leaf.sym_path == P("s.leaf")
    assert obj.p is d and d.sym_parent is None and d.sym_path is hs.EMPTY_KEY_PATH
    # Through the schema fill, a sym=False class adopts nothing.
    other = Leaf()
    obj = Plain(leaf=other, p=hs.HostDict({"k": 1}), sealed=False, allow_partial=True)
    assert other.sym_parent is None


def test_a_failed_adoption_lets_earlier_children_go():
    class Refusing(Leaf):
        def sym_setparent(self, parent):
            if parent is not None:
                raise LookupError("no parent")
            super().sym_setparent(parent)

    class Holder(HostObject):
        a: Leaf
        r: Refusing

    leaf = Leaf()
    obj = Holder.__new__(Holder)
    with pytest.raises(LookupError, match="no parent"):
        n.SymObject.__init__(obj, a=leaf, r=Refusing())
    # The object keeps no field dict: the free child it took goes free, at its former place.
    assert obj.field_dict() is None and leaf.sym_parent is None and leaf.sym_path == P("")


def test_a_blank_child_is_refused_by_the_path_guard():
    leaf = Leaf.__new__(Leaf)
    with pytest.raises(ValueError, match=r"^Leaf\.__init__ should call `super\(\)\.__init__`\.$"):
        Pair(a=leaf, b=Leaf())


# ---- a construction never stores the object under itself -------------------------------------

CYCLE = "^Inserting '{}' at path '{}' would create a cycle: the target container belongs to the inserted value's own symbolic tree\\.$"


class Node(HostObject):
    a: typing.Any = None


class Nest(HostObject):
    x: int = 0


# Its own class as the element: the compiled fill takes an exact class only.
Nest._update_schema([n.Field("kids", n.List(n.Object(Nest), default=[])), n.Field("x", n.Int(default=0))])


def itself():
    q = Node()
    return q, dict(a=q), "Node", "a"


def parent():
    r, q = Node(), Node()
    r.a = q
    return q, dict(a=r), "Node", "a.a"


def root_above_parent():
    s, r, q = Node(), Node(), Node()
    s.a = r
    r.a = q
    return q, dict(a=s), "Node", "a.a.a"


def dict_parent():
    d, q = hs.HostDict({"k": None}), Node()
    d["k"] = q
    return q, dict(a=d), "HostDict", "k.a"


# In a list the fill builds, the element is refused before the list takes it.
def itself_in_a_list():
    q = Nest()
    return q, dict(kids=[q]), "Nest", "kids\\[0\\]"


def parent_in_a_list():
    q = Nest()
    r = Nest(kids=[q])
    return q, dict(kids=[r]), "Nest", "kids\\[0\\].kids\\[0\\]"


def parent_in_a_list_schema_fill():
    q, kwargs, kind, path = parent_in_a_list()
    return q, dict(kwargs, x=True), kind, path  # x: the compiled fill declines


def itself_in_a_list_schema_fill():
    q, kwargs, kind, path = itself_in_a_list()
    return q, dict(kwargs, x=True), kind, path


@pytest.mark.parametrize(
    "make",
    [itself, parent, root_above_parent, dict_parent, itself_in_a_list, parent_in_a_list,
     parent_in_a_list_schema_fill, itself_in_a_list_schema_fill],
)
def test_an_object_constructed_again_refuses_itself_and_its_ancestors(make):
    q, kwargs, kind, path = make()
    before = (q.sym_parent, q.sym_path, q.field_dict())
    with pytest.raises(ValueError, match=CYCLE.format(kind, path)):
        n.SymObject.__init__(q, **kwargs)
    # Refused once the fill knows what it would store: nothing stored, and
    # the object keeps its fields and its place.
    assert (q.sym_parent, q.sym_path, q.field_dict()) == before


def test_an_owned_ancestor_is_refused_not_cloned_half_built():
    # A clone of r would copy q as the construction left it so far.
    s, r, q = Node(), Node(), Node()
    s.a = r
    r.a = q
    with pytest.raises(ValueError, match=CYCLE.format("Node", "a.a.a")):
        n.SymObject.__init__(q, a=r)
    assert r.sym_parent is s and r.a is q and q.sym_parent is r


# ---- an object constructed again while a parent holds it ---------------------------------------


@pytest.mark.parametrize("holder", ["object", "dict", "list"])
def test_a_held_object_constructed_again_keeps_its_place_so_a_later_write_sees_the_cycle(holder):
    q = Node()
    r = Node(a=q) if holder == "object" else hs.HostDict(a=q) if holder == "dict" else hs.HostList([q])
    place = q.sym_path
    n.SymObject.__init__(q, a=1, root_path=P("elsewhere"))  # the place decides the path
    assert q.sym_parent is r and q.sym_path == place and q.a == 1
    with pytest.raises(ValueError, match=CYCLE.format(type(r).__name__, re.escape(f"{place}.a"))):
        q.a = r
    r.sym_seal()


def held_pathless(holder):
    """An object its holder keeps, whose path `sym_setpath(None)` set to None
    (it stores None, then raises)."""
    q = Node()
    r = Node(a=q) if holder == "object" else hs.HostDict(a=q) if holder == "dict" else hs.HostList([q])
    with pytest.raises(AssertionError):
        q.sym_setpath(None)
    return q, r


def clone_seam(q, **kwargs):
    n._native_object_clone_construct(q, False, False, kwargs, Node(), False, None)


AGAIN_BY = {"host init": lambda q, **kw: q.__init__(**kw), "native init": n.SymObject.__init__,
            "clone seam": clone_seam}


@pytest.mark.parametrize("construct", AGAIN_BY.values(), ids=AGAIN_BY.keys())
@pytest.mark.parametrize("holder", ["object", "dict", "list"])
def test_a_held_object_whose_path_is_none_refuses_its_holder_as_a_cycle(holder, construct):
    q, r = held_pathless(holder)
    with pytest.raises(ValueError, match="would create a cycle"):
        construct(q, a=r)
    # The refusal took the reset back: the object keeps its fields and place.
    assert q.sym_parent is r and q.sym_path is None and q._sealed is False
    assert q.field_dict() == {"a": None}


def test_a_held_object_constructed_again_puts_its_new_children_under_its_place():
    r = Node(a=Node())
    q = r.a
    q.__init__(a=hs.HostDict(k=Leaf()))
    assert q.sym_path == P("a") and q.a.sym_path == P("a.a") and q.a["k"].sym_path == P("a.a.k")


def test_an_object_naming_a_parent_that_does_not_hold_it_keeps_it():
    r = Node(a=Node())
    q = r.a
    r.a = 1  # replaced: detached
    q.sym_setparent(r)  # names the parent that does not hold it
    q.sym_setpath(P("a"))
    n.SymObject.__init__(q, a=1, root_path=P("s"))  # the parent it names decides, not the root path
    assert q.sym_parent is r and q.sym_path == P("a")
    with pytest.raises(ValueError, match=CYCLE.format("Node", "a.a")):
        q.a = r


@pytest.mark.parametrize("given", [{"p": None, "q": 1}, {}], ids=["replaced", "dropped"])
def test_a_child_a_second_construction_replaces_or_drops_leaves_the_tree(given):
    child, d = Node(), hs.HostDict(z=1)
    o = Loose(p=child, q=d)
    n.SymObject.__init__(o, **given)
    for old in (child, d):
        assert old.sym_parent is None and old.sym_path == KeyPath()
    assert Loose(p=child).p is child  # the next owner takes it, no clone


def test_a_child_given_again_under_its_own_key_is_taken_not_cloned():
    r = Node(a=Node(a=Node()))
    q = r.a
    c = q.a
    n.SymObject.__init__(q, a=q.a)
    assert q.a is c and c.sym_parent is q and c.sym_path == P("a.a")


# ---- one screen, once the fill knows what it stores ---------------------------------------------


class Needs(HostObject):
    a: typing.Any = None
    b: int


def held_needing_object():
    x = Needs(a=1, b=1)
    p = hs.HostDict(k=x)
    top = hs.HostList([p])
    return x, p, top


def test_an_object_given_a_held_ancestor_refuses_it_instead_of_cloning_itself_half_built():
    x, p, top = held_needing_object()
    with pytest.raises(ValueError, match=CYCLE.format("HostDict", re.escape("[0].k.a"))):
        x.__init__(a=p, b=2)
    assert x.sym_parent is p and p["k"] is x and p.sym_parent is top and top[0] is p


class Dropping(HostObject):
    a: typing.Any = None

    @classmethod
    def on_sym_preinit(cls, kwargs):
        kwargs.pop("a", None)
        return kwargs


class IgnoringHeld(HostObject):
    __varkw_ignore__ = True
    a: typing.Any = None


def replacing(value, wrap=True, allow_partial=False, root_path=None):
    """A host wrapping that replaces any symbolic dict with a scalar."""
    return 0 if isinstance(value, hs.HostDict) else value


@pytest.mark.parametrize("case", ["a hook drops it", "the class ignores it", "a transform replaces it"])
def test_a_value_the_construction_would_not_store_is_not_refused(case, monkeypatch):
    cls = {"a hook drops it": Dropping, "the class ignores it": IgnoringHeld}.get(case, Node)
    x = cls()
    p = hs.HostDict(k=x)
    if case == "a transform replaces it":
        monkeypatch.setattr(hs, "wrap_value", replacing)
    kwargs = {"zz": p} if case == "the class ignores it" else {"a": p}
    x.__init__(**kwargs)
    assert x.a in (None, 0) and x.sym_parent is p and p.sym_parent is None


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (lambda p: dict(a=p, zz=1), TypeError, "unexpected keyword argument: 'zz'"),
        (lambda p: dict(a=p, b=p), TypeError, "Expect <class 'int'>"),
    ],
    ids=["an unexpected keyword", "a bad value"],
)
@pytest.mark.parametrize("held", [False, True], ids=["a root parent", "a held parent"])
def test_the_errors_the_construction_raises_before_it_stores_win_over_the_cycle(kwargs, exc, text, held):
    x, p, top = held_needing_object()
    if not held:
        top.clear()
        p.sym_setparent(None)
    with pytest.raises(exc, match=text):
        x.__init__(**kwargs(p))
    assert x.sym_parent is p


class Pair2(HostObject):
    a: typing.Any = None
    c: typing.Any = None


def test_a_member_a_nested_construction_stores_that_the_construction_overwrites_leaves_the_tree(monkeypatch):
    x, m = Pair2(), hs.HostDict(z=1)
    marker = hs.HostDict(q=1)

    def nesting(value, wrap=True, allow_partial=False, root_path=None):
        if value is marker:
            x.__init__(c=m)  # stores m in a field dict the outer construction then replaces
        return value

    monkeypatch.setattr(hs, "wrap_value", nesting)
    x.__init__(a=marker)
    assert x.a is marker and x.c is None
    assert m.sym_parent is None and m.sym_path == KeyPath()


@pytest.mark.parametrize("extra", [{}, {"x": True}], ids=["compiled fill", "schema fill"])
def test_a_first_construction_refuses_itself_in_a_node_its_fill_builds(extra):
    q = Nest.__new__(Nest)
    with pytest.raises((ValueError, RuntimeError), match="would create a cycle|met a parent loop"):
        n.SymObject.__init__(q, kids=[q], **extra)
    assert q.field_dict() is None



# ---- an ancestor inside a container the fill builds ---------------------------------------------


class Up(HostObject):
    n: typing.Any = None


class Down(HostObject):
    kids: list[Up] = []
    by: dict[str, Up] = {}
    x: int = 0


FILLS = pytest.mark.parametrize("fill", [{}, {"x": True}], ids=["compiled fill", "schema fill"])


@FILLS
@ANCESTOR_INSIDE
def test_an_ancestor_inside_a_container_the_fill_builds_is_refused_before_the_container_takes_it(
    fill, given, at
):
    node = Down()
    up = Up(n=node)
    kwargs = given(up)
    with pytest.raises(ValueError, match="would create a cycle") as refused:
        node.__init__(**kwargs, **fill)
    # No node the construction built took the ancestor or the free value beside it.
    assert up.sym_parent is None and up.sym_path == KeyPath()
    assert up.n is node and node.sym_parent is up and node.sym_path == P("n")
    for v in (kwargs.get("kids") or list(kwargs["by"].values()))[:-1]:
        assert v.sym_parent is None
    assert re.match(CYCLE.format("Up", "n." + at), str(refused.value))
    up.n = Down()  # the chain above the old member still ends at a root
    assert node.sym_parent is None


@FILLS
@ANCESTOR_INSIDE
def test_a_held_ancestor_inside_a_container_the_fill_builds_is_refused_not_copied_half_built(fill, given, at):
    node = Down(x=3)
    up = Up(n=node)
    top = hs.HostDict(t=up)
    with pytest.raises(ValueError, match=CYCLE.format("Up", "t.n." + at)):
        node.__init__(**given(up), **fill)
    assert top["t"] is up and up.sym_parent is top and up.n is node and node.sym_parent is up
    assert node.field_dict() == {"kids": [], "by": {}, "x": 3}  # nothing stored, the fields kept


class Beside(HostObject):
    """A field the compiled fill stores as it is, before containers it builds."""

    p: n.Object(Up).noneable() = None
    kids: list[Up] = []
    by: dict[str, Up] = {}


@pytest.mark.parametrize(
    "given",  # both given: a container default makes the compiled fill decline
    [lambda free: {"kids": [free], "by": {}}, lambda free: {"kids": [], "by": {"f": free}}],
    ids=["in a list", "in a dict"],
)
def test_an_ancestor_given_as_a_field_refuses_before_a_container_the_fill_builds_takes_a_free_value(given):
    node = Beside()
    up, free = Up(n=node), Up()
    hs.clear()
    with pytest.raises(ValueError, match=CYCLE.format("Up", "n.p")):
        node.__init__(p=up, **given(free))
    assert not any(c[0] == "symbolic_transform_fn" for c in hs.calls)  # the compiled fill ran
    assert free.sym_parent is None and free.sym_path == KeyPath()
    assert up.sym_parent is None and node.sym_parent is up
    again = Beside(**given(free))
    assert free in list(again.kids) + list(again.by.values()) and free.sym_parent is not None


class Open(HostObject):
    pass


Open.__schema__ = n.Schema([n.Field(n.StrKey(), n.Any())], allow_nonconst_keys=True)
Open.sym_fields = n.Dict(Open.__schema__)
Open._sym_init_fields = None
Open._on_schema_update()


def test_a_dict_an_object_holds_under_a_wildcard_key_of_its_own_keeps_it_as_parent():
    c = hs.HostDict()
    obj = Open(**{Caseless("K"): c})
    assert c.sym_parent is obj
    with pytest.raises(ValueError, match="would create a cycle"):
        c.__init__({"x": obj})
    assert c.sym_parent is obj and "x" not in c and obj.sym_parent is None


# ---- a node held elsewhere, given for a typed field ------------------------------------------------


@pytest.mark.parametrize("kind", [dict, list], ids=["a dict under a Dict field", "a list under a List field"])
@pytest.mark.parametrize("sealed", [False, True], ids=["open tree", "sealed tree"])
@pytest.mark.parametrize("extra", [{}, {"x": True}], ids=["compiled fill", "schema fill"])
def test_a_construction_clones_a_node_held_elsewhere_before_it_validates_it(kind, sealed, extra):
    src = HeldElsewhere(kind, sealed)
    Holder = type("Holder", (HostObject,), {"__annotations__": {"c": src.spec, "x": bool}, "x": False})
    kwargs = dict(c=src.node, **extra)
    obj = Holder(**kwargs)
    src.assert_validated_clone(obj.c, obj)
    assert kwargs["c"] is src.node  # the caller's keywords keep what it gave
    src.assert_untouched()


def test_a_clone_that_fails_before_validation_leaves_the_construction_undone():
    class Unclonable(hs.HostDict):
        def sym_clone(self, deep=False, memo=None, override=None):
            raise LookupError("no clone")

    src = HeldElsewhere()
    Holder = type("Holder", (HostObject,), {"__annotations__": {"a": Leaf, "c": src.spec}})
    m = Unclonable()
    hs.HostDict(k=m)
    leaf = Leaf()
    obj = Holder.__new__(Holder)
    with pytest.raises(LookupError, match="no clone"):
        n.SymObject.__init__(obj, a=leaf, c=m)
    assert obj.field_dict() is None and leaf.sym_parent is None and m._value_spec is None
