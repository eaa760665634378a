"""Host tree components that record the tree calls they receive, and the
record's helpers."""

import pytest

from norv_core import _native as n
from norv_host import symbolic as hs


def recorded(kind):
    """The arguments of the calls of `kind` the host recorded, in order."""
    return [c[1:] for c in hs.calls if c[0] == kind]


def blank(cls):
    """An instance made by `__new__` alone: no path, nothing run by `__init__`."""
    return cls.__new__(cls)


@pytest.fixture
def clean_host():
    """Empties the host's record around a test and drops the flag scopes it set."""
    hs.clear()
    yield
    hs.clear()
    for i in range(5):
        n._flag_scope_del(i)


class _Recording:
    """Records `sym_setpath`, `sym_setparent` and `sym_seal` in `hs.calls`
    (a seal with the parent's own seal at that moment), then runs them."""

    def sym_setpath(self, path):
        hs.calls.append(("sym_setpath", self, path))
        return super().sym_setpath(path)

    def sym_setparent(self, parent):
        hs.calls.append(("sym_setparent", self, parent))
        return super().sym_setparent(parent)

    def sym_seal(self, is_seal=True):
        parent = self.sym_parent
        hs.calls.append(("sym_seal", self, is_seal, parent._sealed if parent is not None else None))
        return super().sym_seal(is_seal)


class Traced(_Recording, hs.HostDict):
    """A recording dict."""


class TracedList(_Recording, hs.HostList):
    """A recording list."""


class OnAdoption(hs.HostDict):
    """Runs `action(target)` once, when first adopted by `target`: after its
    parent is set, or, when `first`, before (where code storing it into
    `target` meets a value that is no child of it yet)."""

    target = None
    action = None
    first = False

    def sym_setparent(self, parent):
        if OnAdoption.first:
            _adopted_by(parent)
        result = super().sym_setparent(parent)
        _adopted_by(parent)
        return result


def _adopted_by(parent):
    target = OnAdoption.target
    if target is not None and parent is target:
        OnAdoption.target = None
        OnAdoption.action(target)


def on_adoption(target, action, first=False):
    OnAdoption.target, OnAdoption.action, OnAdoption.first = target, action, first


class Opaque(Traced):
    """In the tree's storage but out of it: its own symbolic mode is off."""

    @property
    def sym_mode(self):
        return False


class Unreadable(Traced):
    """Its symbolic mode cannot be read: counted as in the tree."""

    @property
    def sym_mode(self):
        raise ValueError("unreadable")


class AwareOnly:
    """Topology-aware (it has `sym_setpath`) but not symbolic (no
    `sym_clone`); records its calls in `self.calls`."""

    def __init__(self):
        self.calls = []

    def sym_setpath(self, path):
        self.calls.append(("sym_setpath", path))

    def sym_setparent(self, parent):
        self.calls.append(("sym_setparent", parent))

    def sym_seal(self, is_seal=True):
        self.calls.append(("sym_seal", is_seal))


# (the keywords that give a construction the ancestor `up` inside a field of
# type `list[Up]` (`kids`) or `dict[str, Up]` (`by`), where it sits under the node)
ANCESTOR_INSIDE = pytest.mark.parametrize(
    "given, at",
    [
        (lambda up: {"kids": [up]}, "kids\\[0\\]"),
        (lambda up: {"kids": [type(up)(), up]}, "kids\\[1\\]"),
        (lambda up: {"by": {"f": type(up)(), "k": up}}, "by.k"),
    ],
    ids=["alone in a list", "after a free element", "in a dict"],
)


class HeldElsewhere:
    """A dict or list that another tree holds (`owner["k"]`, sealed or not),
    given to a write into a typed field, and what would show that tree
    touched: a binding, a member, a notification, a seal refusal."""

    def __init__(self, kind=dict, sealed=False):
        self.node = hs.HostDict() if kind is dict else hs.HostList()
        self.owner = hs.HostDict(k=self.node)
        self.sealed = sealed
        # The field's spec: its apply binds what it is given and fills a default into a dict.
        self.spec = n.Dict([("d", n.Int(default=5))]) if kind is dict else n.List(n.Int(), default=[])
        if sealed:
            self.owner.sym_seal()
        self.mark = len(hs.calls)

    def assert_untouched(self):
        node = self.node
        assert node._value_spec is None and len(node) == 0 and node._sealed is self.sealed
        assert node.sym_parent is self.owner and node.sym_path == n.KeyPath("k") and self.owner["k"] is node
        assert [c for c in hs.calls[self.mark :] if c[0] == "_notify_field_updates" and c[1] is node] == []
        if not self.sealed:
            # still schemaless: a member no spec declares is taken
            if isinstance(node, dict):
                node["zz"] = 1
            else:
                node.append("zz")

    def assert_validated_clone(self, stored, parent):
        """`stored` is a clone of the node, bound to the field's spec, filled,
        unsealed and adopted by `parent`."""
        assert stored is not self.node and type(stored) is type(self.node)
        assert stored._value_spec is self.spec and not stored._sealed and stored.sym_parent is parent
        assert stored == ({"d": 5} if isinstance(stored, dict) else [])


class NoClone(hs.HostDict):
    """Held elsewhere, it refuses the construction that would store a clone of it."""

    def sym_clone(self, deep=False, memo=None, override=None):
        raise LookupError("no clone")


def held_elsewhere_refusing_clones():
    """A dict another tree holds, whose clone (which storing it takes) raises."""
    return hs.HostDict(k=NoClone(a=2))["k"]
