"""A model-based test of tree integrity: random sequences of writes, copies
and re-initialisations over trees of dicts, lists, objects and records, with
the tree's invariants checked after every step.

After each step:
- every node a node holds names that node as its parent and sits at its path
  (the holder's path plus the key), and every node that names a parent is
  held by it, except where the model knows a path or parent is left stale on
  purpose: index paths behind an insertion, a deletion or a reorder of a
  list, and the path of a value written under a negative index (which the
  path keeps); an element that `pop`, `remove`, `clear` or item deletion took out
  keeps its parent and path; the members a second `__init__` keeps keep
  their paths when the node's own path changed, and the path of a held
  node given a `root_path` is the construction's choice (its parent is not);
- no node is held at two places, and neither the parent links nor the
  member links close a cycle;
- a bound list holds no more elements than its spec's max size;
- trees stay within the generator's bounds (depth and size);
- a step that raised left every node as it was (members, parent, path, bound
  spec, allow-partial, seal), and raises again when repeated; a step that may
  keep what it wrote before failing (a construction, a second `__init__`,
  `extend`; a seal walk, for the seal) is held to that on its own node and
  the values it stored;
- a copy of a list or dict succeeds wherever its size limit allows, keeps
  the original's elements, and a copy of a bound list keeps its allow-partial.

Run alone: `.venv/bin/python -m pytest -q -p no:cacheprovider tests/test_tree_model.py`.
A failure prints the shrunk step sequence that reached it.
"""

import copy
import os
import typing

from hypothesis import HealthCheck, Phase, settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, multiple, rule

import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import records as hr
from norv_host import symbolic as hs
from norv_host import typing as ht

norv_host.install()
HostDict, HostList, KeyPath, Insertion = hs.HostDict, hs.HostList, n.KeyPath, hs.Insertion
P = KeyPath.parse
MISSING = hs.MISSING_VALUE

# Under the sanitizer build every step costs many times more.
ASAN = bool(os.environ.get("NORV_ASAN")) or "asan" in os.environ.get("LD_PRELOAD", "")
EXAMPLES = 60 if ASAN else 600
STEPS = 30

# Bounds of the trees the steps build: a value whose placing would pass
# them is replaced by a scalar, so no tree gets deep enough to strain a stack.
MAX_DEPTH = 6
MAX_TREE = 24

# ---------------------------------------------------------------- the vocabulary


def int_dict():
    """A fresh spec each time: `noneable()` changes the spec it is called on."""
    return n.Dict([(n.StrKey(), n.Int())])


INT_DICT = int_dict()
NESTED_DICT = n.Dict([(n.StrKey(), int_dict())])
INT_LIST = n.List(n.Int(), max_size=2)
DICT_LIST = n.List(int_dict(), max_size=4)
LIST_LIST = n.List(n.List(n.Int()), max_size=4)
DICT_SPECS = [None, INT_DICT, NESTED_DICT]
LIST_SPECS = [None, INT_LIST, DICT_LIST, LIST_LIST]


class Obj(ho.HostObject):
    a: typing.Any = None
    count: int = 0
    m: int_dict().noneable() = None
    l: n.List(n.Int(), max_size=4).noneable() = None


def fields():
    return {
        "a": (typing.Any, None),
        "count": (int, 0),
        "m": (int_dict().noneable(), None),
        "l": (n.List(n.Int(), max_size=4).noneable(), None),
    }


def record_clone(self, deep=False, memo=None, override=None):
    """A new record of the class constructed from the same field values, as
    the host's symbolic base clones: its construction clones the symbolic
    ones. With it a container treats a record that belongs elsewhere as it
    treats an object: it clones it instead of taking it."""
    return type(self)(**{name: getattr(self, name) for name in type(self).__slot_field_names__})


NativeRec = hr.record_class("NativeRec", fields(), module=__name__, namespace={"sym_clone": record_clone})
DriverRec = hr.record_class("DriverRec", fields(), module=__name__, native=False, namespace={"sym_clone": record_clone})

KEYS = st.sampled_from(["a", "b", "c"])
FIELD_NAMES = st.sampled_from(["a", "count", "m", "l"])
SCALARS = st.sampled_from([0, 7, "bad", None])
ROOT_PATHS = st.sampled_from([None, P("r"), P("s.t")])


def kind(value):
    if isinstance(value, n.SymDict):
        return "dict"
    if isinstance(value, n.SymList):
        return "list"
    if isinstance(value, n.SymObject):
        return "object"
    if isinstance(value, hr.HostRecord):
        return "record"
    return None


def members(node):
    """The node's stored members as (key, value) pairs, read raw."""
    k = kind(node)
    if k == "dict":
        return list(dict.items(node))
    if k == "list":
        return list(enumerate(list.__getitem__(node, slice(None))))
    if k == "object":
        return list((node.field_dict() or {}).items())
    return [(name, getattr(node, name)) for name in type(node).__slot_field_names__]


def children(node):
    return [(key, value) for key, value in members(node) if kind(value)]


def holds(parent, node):
    return any(c is node for _, c in children(parent))


def parent_of(node):
    return node.sym_parent


def allow_partial_of(node):
    return n._slot_node_get(node, 3) if kind(node) == "record" else node._allow_partial


def sealed_of(node):
    return n._slot_node_get(node, 2) if kind(node) == "record" else node._sealed


def spec_of(node):
    return node._value_spec if kind(node) in ("dict", "list") else None


def describe(node):
    if node is None:
        return "None"
    try:
        keys = [key for key, _ in members(node)]
    except Exception as exc:  # noqa: BLE001 - a description never hides the real failure
        keys = f"<unreadable: {exc!r}>"
    path = str(node.sym_path)
    if len(path) > 60:
        path = path[:60] + "..."
    return f"{type(node).__name__}@{id(node):#x}(path={path!r}, keys={keys})"


def scalar_sig(value):
    # copies of the missing value are new instances that compare equal to it
    if type(value) is type(MISSING):
        return ("missing",)
    return ("value", type(value).__name__, repr(value))


def signature(node):
    """What a refused step must leave as it was."""
    return {
        "members": tuple((key, id(v) if kind(v) else scalar_sig(v)) for key, v in members(node)),
        "parent": id(parent_of(node)) if parent_of(node) is not None else None,
        "path": str(node.sym_path),
        "value_spec": spec_of(node),
        "allow_partial": allow_partial_of(node),
        "sealed": sealed_of(node),
    }


def reachable(starts, up=False):
    """The nodes `starts` reach through their members (and with `up` their
    parents), each once: a walk that ends on a cyclic tree too."""
    out, todo, seen = [], list(starts), set()
    while todo:
        cur = todo.pop()
        if id(cur) in seen:
            continue
        seen.add(id(cur))
        out.append(cur)
        todo.extend(v for _, v in children(cur))
        if up and parent_of(cur) is not None:
            todo.append(parent_of(cur))
    return out


def subtree(node):
    """The nodes under `node`, itself included."""
    return reachable([node])


def picklable(node):
    """Whether `copy.deepcopy` can copy the tree: the stand-in host's objects
    and records do not pickle."""
    return all(kind(x) in ("dict", "list") for x in subtree(node))


def height(node):
    def h(cur, depth):
        if depth > MAX_DEPTH + 2:
            return depth
        return 1 + max((h(v, depth + 1) for _, v in children(cur)), default=0)

    return h(node, 0)


def root_and_depth(node):
    depth, cur, seen = 0, node, {id(node)}
    while parent_of(cur) is not None and id(parent_of(cur)) not in seen:
        cur = parent_of(cur)
        seen.add(id(cur))
        depth += 1
    return cur, depth


class TreeModel(RuleBasedStateMachine):
    dicts = Bundle("dicts")
    lists = Bundle("lists")
    objects = Bundle("objects")
    records = Bundle("records")

    def __init__(self):
        super().__init__()
        self.known = {}  # id -> node: every node a step made or picked, held so ids stay unique
        self.path_stale = {}  # id(child) -> (child, parent): its path under that parent may be stale
        self.detached = {}  # id(node) -> node: taken out of a list, keeps its parent and path
        # id(node) -> node: a refused second __init__ left it bound with the members it stored
        self.refused_init = {}
        # id(list) -> list: a copy or clone of one a refused second __init__ left half-built
        self.half_built = {}
        # id(node) -> node: constructed again or given a spec by `use_value_spec` while a
        # parent held it, with the spec given (None unbinds): the spec of its place is not consulted
        self.rebound = {}
        self.step = ""

    # ------------------------------------------------------------ values

    # ints weigh more: typed lists fill up to their max size with them
    values = st.one_of(st.sampled_from([0, 7]), SCALARS, dicts, lists, objects, records)
    # A rule's own argument that is a list is rebuilt as a plain list by the
    # state machine when it is empty, so one value or node comes in a 1-tuple.
    one_value = st.tuples(values)

    def fit(self, target, value, budget=None):
        """`value`, or a scalar where placing it under `target` (None: a new
        root) would pass the generator's bounds."""
        if not kind(value):
            return value
        if target is None:
            depth, size = 0, 0
        else:
            root, depth = root_and_depth(target)
            size = len(subtree(root))
        if budget is not None:
            # A clone of the target or of an ancestor copies what the values
            # before it added under the target: such a value comes first or not at all.
            if budget[0] and target is not None and self.is_up(target, value):
                return 7
            size += budget[0]
        if depth + 1 + height(value) > MAX_DEPTH or size + len(subtree(value)) > MAX_TREE:
            return 7
        if budget is not None:
            budget[0] += len(subtree(value))
        return value

    @staticmethod
    def is_up(node, value):
        """Whether `value` is `node` or one of its ancestors."""
        cur, seen = node, set()
        while cur is not None and id(cur) not in seen:
            if cur is value:
                return True
            seen.add(id(cur))
            cur = parent_of(cur)
        return False

    def fit_all(self, target, values):
        budget = [0]
        return [self.fit(target, v, budget) for v in values]

    # ------------------------------------------------------------ the universe

    def remember(self, node):
        if node is not None:
            self.known[id(node)] = node
        return node

    def universe(self):
        """Every node a step made or picked, with their members and parents."""
        return reachable(self.known.values(), up=True)

    def fail(self, problems):
        shown = "\n  ".join(problems[:8])
        raise AssertionError(f"after step {self.step}:\n  {shown}")

    # ------------------------------------------------------------ the invariants

    def check_integrity(self):
        nodes = self.universe()
        problems = []
        # parent links: no loop
        for node in nodes:
            cur, chain = node, [id(node)]
            while parent_of(cur) is not None:
                cur = parent_of(cur)
                if id(cur) in chain:
                    problems.append(f"no cycle: the parent chain of {describe(node)} loops")
                    break
                chain.append(id(cur))
        # member links: no loop, no node at two places
        holders = {}
        for node in nodes:
            for key, child in children(node):
                holders.setdefault(id(child), []).append((node, key))
        for node in nodes:
            places = holders.get(id(node), [])
            if len(places) > 1:
                where = ", ".join(f"{describe(h)}[{k!r}]" for h, k in places)
                problems.append(f"no node at two places: {describe(node)} is held at {where}")
        state = {}
        for start in nodes:
            if id(start) in state:
                continue
            stack = [(start, iter(children(start)))]
            state[id(start)] = "open"
            while stack:
                cur, it = stack[-1]
                nxt = next(it, None)
                if nxt is None:
                    state[id(cur)] = "done"
                    stack.pop()
                    continue
                child = nxt[1]
                if state.get(id(child)) == "open":
                    problems.append(f"no cycle: {describe(cur)} holds its own ancestor {describe(child)}")
                elif id(child) not in state:
                    state[id(child)] = "open"
                    stack.append((child, iter(children(child))))
        if problems:
            self.fail(problems)
        # holder -> child: the child names the holder and sits at the holder's path plus the key
        for node in nodes:
            for key, child in children(node):
                if parent_of(child) is not node:
                    problems.append(
                        f"parent: {describe(node)} holds {describe(child)} at {key!r}, "
                        f"but the child names {describe(parent_of(child))}"
                    )
                    continue
                stale = self.path_stale.get(id(child))
                if stale is not None and stale[1] is node:
                    continue
                want = KeyPath(key, node.sym_path)
                if child.sym_path != want:
                    problems.append(f"path: {describe(child)} held at {key!r} by {describe(node)} should be at {str(want)!r}")
        # child -> holder: a node that names a parent is held by it
        for node in nodes:
            parent = parent_of(node)
            if parent is None or id(node) in self.detached:
                continue
            if not any(h is parent for h, _ in holders.get(id(node), [])):
                problems.append(f"parent: {describe(node)} names {describe(parent)}, which does not hold it")
        # a bound list never grows past its max size (a list a refused
        # construction left half-built is out of the tree and not looked at;
        # a refused second __init__ keeps the spec it bound and what it stored)
        live = {id(x) for x in reachable(self.known.values())}
        for node in nodes:
            if id(node) not in live or id(node) in self.refused_init or id(node) in self.half_built:
                continue
            spec = spec_of(node) if kind(node) == "list" else None
            if spec is not None and spec.max_size is not None and list.__len__(node) > spec.max_size:
                problems.append(f"max size: {describe(node)} holds {list.__len__(node)} elements, "
                                f"its spec allows {spec.max_size}")
        # the generator's own bounds
        for node in nodes:
            if parent_of(node) is None and (height(node) > MAX_DEPTH + 1 or len(subtree(node)) > 2 * MAX_TREE):
                problems.append(f"bounds: the tree of {describe(node)} passed the generator's bounds")
        if problems:
            self.fail(problems)

    def note_half_built_copies(self, before):
        """The lists a step made that may be copies or clones of one a refused
        second `__init__` left half-built: copies take the elements and the
        spec as they are."""
        def sig(lst):
            return spec_of(lst), [scalar_sig(v) if not kind(v) else kind(v) for _, v in members(lst)]

        sources = [sig(h) for h in list(self.refused_init.values()) + list(self.half_built.values())
                   if kind(h) == "list"]
        if not sources:
            return
        for node in self.universe():
            if id(node) not in before and kind(node) == "list" and sig(node) in sources:
                self.half_built[id(node)] = node

    # ------------------------------------------------------------ running one step

    def run(self, label, fn, *, target=None, values=(), keeps=None, root_path=None):
        """Run one step and check what a refusal must leave. `keeps` names a
        step that keeps what it wrote before failing: "construct" (a new
        node), "reinit" (a second `__init__` of `target`) or "extend"."""
        self.step = label
        before = {id(x): (x, signature(x)) for x in self.universe()}
        # held: it names a parent, which a construction keeps whether or not that parent
        # holds it (an element a list method took out keeps naming its list)
        held = target is not None and parent_of(target) is not None
        old_members = {id(v): v for _, v in children(target)} if target is not None else {}
        old_path = target.sym_path if target is not None else None
        if keeps == "reinit" and held:
            self.rebound[id(target)] = target
        try:
            result = fn()
        except Exception as exc:  # noqa: BLE001 - every refusal is checked the same way
            # a second __init__ refused for a cycle keeps its reset and what it
            # stored before the screen, as any refused construction does
            self.check_refused(exc, before, target, values, keeps, held, root_path, old_members)
            if keeps == "reinit":
                self.after_reinit(target, old_members, old_path, held, root_path)
                self.refused_init[id(target)] = target
            self.note_half_built_copies(before)
            self.check_integrity()
            if keeps is None:
                self.check_refused_again(label, fn, before)
            self.forget_calls()
            return False, exc
        for v in values:
            if kind(v):
                self.remember(v)
        if keeps == "reinit":
            self.after_reinit(target, old_members, old_path, held, root_path)
            self.refused_init.pop(id(target), None)
        if kind(result):
            self.remember(result)
        self.note_half_built_copies(before)
        self.forget_calls()
        return True, result

    def forget_calls(self):
        hs.clear()
        ho.clear()
        ht.calls.clear()

    def check_refused(self, exc, before, target, values, keeps, held, root_path, old_members):
        free = set()
        if keeps in ("reinit", "slice"):
            # a second __init__ that failed may have replaced members before it stopped
            # (and detached them, re-pathing their subtrees)
            for v in old_members.values():
                if parent_of(v) is not target:
                    free.update(id(x) for x in (subtree(v) if kind(v) else [v]))
        if keeps == "extend":
            # extend is a run of appends that stops at the refused one: the
            # values appended before it keep what their accepted writes did to
            # them (a held value bound to the element spec, its clone stored)
            added = len(members(target)) - len(before[id(target)][1]["members"])
            for v in values[:max(added, 0)]:
                if kind(v):
                    free.update(id(x) for x in subtree(v))
        loose = set()
        if keeps in ("construct", "reinit"):
            # A clone binds the live members it copies from to their places'
            # specs, as a clone that succeeds does: a refused construction
            # keeps what the clones it made before the refusal did.
            for v in values:
                if kind(v) and parent_of(v) is not None and id(parent_of(v)) in before:
                    loose.update(id(x) for x in subtree(v))
        if keeps is not None:
            # The values the failed step stored where it keeps them are left
            # to the integrity checks; values it did not store are as they were.
            for v in values:
                if not kind(v) or parent_of(v) is None:
                    continue
                if id(parent_of(v)) not in before or parent_of(v) is target:
                    if any(c is v for _, c in children(parent_of(v))):
                        free.update(id(x) for x in subtree(v))
        problems = []
        for key, (node, old) in before.items():
            if key in free:
                continue
            new = signature(node)
            fields = list(old)
            if node is target and keeps == "reinit":
                # The node keeps its reset and what it stored; a held node keeps its place,
                # a node no parent holds loses the parent it named.
                if held:
                    fields = ["parent"] + (["path"] if root_path is None else [])
                else:
                    fields = ["parent"] if old["parent"] is None else []
            elif keeps == "seal":
                # a seal walk that stops at an error leaves the nodes before it sealed
                fields.remove("sealed")
            elif node is target and keeps == "slice":
                # the values are written one by one before the emptied slots take the
                # missing value, which a spec may refuse: the writes before it stay
                fields = ["parent", "path", "value_spec", "allow_partial", "sealed"]
            elif node is target and keeps == "extend":
                fields = ["parent", "path", "value_spec", "allow_partial", "sealed"]
                if new["members"][: len(old["members"])] != old["members"]:
                    problems.append(f"refused extend changed the elements {describe(node)} held before")
            if key in loose:
                fields = [f for f in fields if f not in ("value_spec", "allow_partial")]
            for field in fields:
                if new[field] != old[field]:
                    problems.append(
                        f"refused ({type(exc).__name__}: {exc}), yet the {field} of {describe(node)} changed: "
                        f"{old[field]!r} -> {new[field]!r}"
                    )
        if problems:
            self.fail(problems)

    def check_refused_again(self, label, fn, before):
        try:
            fn()
        except Exception:  # noqa: BLE001
            pass
        else:
            self.fail([f"refused once, then accepted when repeated: {label}"])
        for key, (node, old) in before.items():
            if signature(node) != old:
                self.fail([f"refused twice, yet {describe(node)} changed"])

    def after_reinit(self, target, old_members, old_path, held, root_path):
        """A second `__init__` keeps the members it keeps at their old paths
        when the node's path changed; the path of a held node given a
        root_path is left to the construction."""
        if held and root_path is not None:
            self.path_stale[id(target)] = (target, parent_of(target))
        if target.sym_path != old_path:
            for _, v in children(target):
                if id(v) in old_members:
                    self.path_stale[id(v)] = (v, target)

    def mark_list_moves(self, lst, before_elems):
        """Elements that moved to another index keep their old index paths;
        elements a deletion took out keep their parent and path."""
        after = {id(v): i for i, v in children(lst)}
        for i, v in before_elems:
            if not kind(v):
                continue
            if id(v) not in after:
                if parent_of(v) is lst:
                    self.detached[id(v)] = v
            elif after[id(v)] != i:
                self.path_stale[id(v)] = (v, lst)

    def list_step(self, label, lst, fn, negative_key=False, **kw):
        """A list step; with `negative_key` the value is written under the
        caller's negative index, which its path keeps."""
        before = children(lst)
        ok, result = self.run(label, fn, target=lst, **kw)
        if ok:
            self.mark_list_moves(lst, before)
            if negative_key:
                old = {id(v) for _, v in before}
                for _, v in children(lst):
                    if id(v) not in old:
                        self.path_stale[id(v)] = (v, lst)
        self.check_integrity()
        return ok, result

    def step_checked(self, label, fn, **kw):
        ok, result = self.run(label, fn, **kw)
        self.check_integrity()
        return ok, result

    # ------------------------------------------------------------ a first node of each kind

    @initialize(target=dicts, spec=st.sampled_from(DICT_SPECS), allow_partial=st.booleans(), root_path=ROOT_PATHS)
    def first_dict(self, spec, allow_partial, root_path):
        return self.remember(HostDict(value_spec=spec, allow_partial=allow_partial, root_path=root_path))

    @initialize(target=lists, spec=st.sampled_from(LIST_SPECS), allow_partial=st.booleans(), root_path=ROOT_PATHS)
    def first_list(self, spec, allow_partial, root_path):
        return self.remember(HostList(value_spec=spec, allow_partial=allow_partial, root_path=root_path))

    @initialize(target=objects, root_path=ROOT_PATHS)
    def first_object(self, root_path):
        return self.remember(Obj(root_path=root_path))

    @initialize(target=records, native=st.booleans(), root_path=ROOT_PATHS)
    def first_record(self, native, root_path):
        return self.remember((NativeRec if native else DriverRec)(root_path=root_path))

    # ------------------------------------------------------------ construction

    @rule(target=dicts, items=st.dictionaries(KEYS, values, max_size=3), spec=st.sampled_from(DICT_SPECS),
          allow_partial=st.booleans(), root_path=ROOT_PATHS)
    def new_dict(self, items, spec, allow_partial, root_path):
        items = dict(zip(items, self.fit_all(None, items.values())))
        ok, result = self.step_checked(
            f"HostDict({items!r}, value_spec={spec!r}, allow_partial={allow_partial}, root_path={root_path!r})",
            lambda: HostDict(items, value_spec=spec, allow_partial=allow_partial, root_path=root_path),
            values=list(items.values()), keeps="construct")
        return result if ok else multiple()

    @rule(target=lists, items=st.lists(values, max_size=3), spec=st.sampled_from(LIST_SPECS),
          allow_partial=st.booleans(), root_path=ROOT_PATHS)
    def new_list(self, items, spec, allow_partial, root_path):
        items = self.fit_all(None, items)
        ok, result = self.step_checked(
            f"HostList({items!r}, value_spec={spec!r}, allow_partial={allow_partial}, root_path={root_path!r})",
            lambda: HostList(items, value_spec=spec, allow_partial=allow_partial, root_path=root_path),
            values=items, keeps="construct")
        return result if ok else multiple()

    @rule(target=objects, fields=st.dictionaries(FIELD_NAMES, values, max_size=3), root_path=ROOT_PATHS)
    def new_object(self, fields, root_path):
        fields = dict(zip(fields, self.fit_all(None, fields.values())))
        ok, result = self.step_checked(
            f"Obj(**{fields!r}, root_path={root_path!r})", lambda: Obj(**fields, root_path=root_path),
            values=list(fields.values()), keeps="construct")
        return result if ok else multiple()

    @rule(target=records, fields=st.dictionaries(FIELD_NAMES, values, max_size=3), native=st.booleans(),
          root_path=ROOT_PATHS)
    def new_record(self, fields, native, root_path):
        cls = NativeRec if native else DriverRec
        fields = dict(zip(fields, self.fit_all(None, fields.values())))
        ok, result = self.step_checked(
            f"{cls.__name__}(**{fields!r}, root_path={root_path!r})", lambda: cls(**fields, root_path=root_path),
            values=list(fields.values()), keeps="construct")
        return result if ok else multiple()

    # ------------------------------------------------------------ picking held nodes

    def pick(self, parent, index, want):
        found = [v for _, v in children(parent) if kind(v) == want]
        if not found:
            return multiple()
        return self.remember(found[index % len(found)])

    one_node = st.tuples(st.one_of(dicts, lists, objects, records))

    @rule(target=dicts, parent=one_node, index=st.integers(0, 3))
    def held_dict(self, parent, index):
        return self.pick(parent[0], index, "dict")

    @rule(target=lists, parent=one_node, index=st.integers(0, 3))
    def held_list(self, parent, index):
        return self.pick(parent[0], index, "list")

    @rule(target=objects, parent=one_node, index=st.integers(0, 3))
    def held_object(self, parent, index):
        return self.pick(parent[0], index, "object")

    @rule(target=records, parent=one_node, index=st.integers(0, 3))
    def held_record(self, parent, index):
        return self.pick(parent[0], index, "record")

    # ------------------------------------------------------------ dict writes

    @rule(d=dicts, key=KEYS, value=one_value, route=st.sampled_from(["item", "no-check"]))
    def dict_write(self, d, key, value, route):
        (value,) = value
        value = self.fit(d, value)
        if route == "item":
            fn = lambda: d.__setitem__(key, value)  # noqa: E731
        else:
            fn = lambda: d._set_item_without_permission_check(key, value)  # noqa: E731
        self.step_checked(f"{describe(d)} {route} write [{key!r}] = {value!r}", fn, target=d, values=[value])

    @rule(d=dicts, key=KEYS)
    def dict_delete(self, d, key):
        self.step_checked(f"del {describe(d)}[{key!r}]", lambda: d.__delitem__(key), target=d)

    # ------------------------------------------------------------ list writes

    @rule(lst=lists, index=st.integers(-3, 3), value=one_value,
          route=st.sampled_from(["item", "insertion", "no-check", "no-check insertion"]))
    def list_write(self, lst, index, value, route):
        (value,) = value
        value = self.fit(lst, value)
        written = Insertion(value) if "insertion" in route else value
        if route.startswith("no-check"):
            fn = lambda: lst._set_item_without_permission_check(index, written)  # noqa: E731
        else:
            fn = lambda: lst.__setitem__(index, written)  # noqa: E731
        self.list_step(f"{describe(lst)} {route} write [{index}] = {value!r}", lst, fn, values=[value],
                       negative_key=index < 0)

    @rule(lst=lists, start=st.integers(-3, 3), stop=st.integers(-3, 3), step=st.sampled_from([1, 1, -1, 2]),
          items=st.lists(values, max_size=3))
    def list_slice_write(self, lst, start, stop, step, items):
        items = self.fit_all(lst, items)
        emptied = step == 1 and len(items) < len(range(*slice(start, stop, step).indices(list.__len__(lst))))
        self.list_step(f"{describe(lst)}[{start}:{stop}:{step}] = {items!r}", lst,
                       lambda: lst.__setitem__(slice(start, stop, step), items), values=items,
                       keeps="slice" if emptied and spec_of(lst) is not None else None)

    @rule(lst=lists, value=one_value)
    def list_append(self, lst, value):
        (value,) = value
        value = self.fit(lst, value)
        self.list_step(f"{describe(lst)}.append({value!r})", lst, lambda: lst.append(value), values=[value])

    @rule(lst=lists, index=st.integers(-3, 3), value=one_value)
    def list_insert(self, lst, index, value):
        (value,) = value
        value = self.fit(lst, value)
        self.list_step(f"{describe(lst)}.insert({index}, {value!r})", lst, lambda: lst.insert(index, value),
                       values=[value], negative_key=index < 0)

    @rule(lst=lists, items=st.lists(values, max_size=3))
    def list_extend(self, lst, items):
        items = self.fit_all(lst, items)
        self.list_step(f"{describe(lst)}.extend({items!r})", lst, lambda: lst.extend(items), values=items,
                       keeps="extend")

    @rule(lst=lists, index=st.integers(-3, 3), how=st.sampled_from(["pop", "remove", "del"]))
    def list_take_out(self, lst, index, how):
        if how == "pop":
            fn = lambda: lst.pop(index)  # noqa: E731
        elif how == "del":
            fn = lambda: lst.__delitem__(index)  # noqa: E731
        else:
            elems = list.__getitem__(lst, slice(None))
            if not elems:
                return
            value = elems[index % len(elems)]
            fn = lambda: lst.remove(value)  # noqa: E731
        self.list_step(f"{describe(lst)} {how} at {index}", lst, fn)

    @rule(lst=lists, how=st.sampled_from(["clear", "sort", "reverse"]))
    def list_reorder(self, lst, how):
        fn = {
            "clear": lambda: lst.clear(),
            "sort": lambda: lst.sort(key=lambda v: type(v).__name__),
            "reverse": lambda: lst.reverse(),
        }[how]
        self.list_step(f"{describe(lst)}.{how}()", lst, fn)

    # ------------------------------------------------------------ object writes

    @rule(obj=objects, field=FIELD_NAMES, value=one_value)
    def object_write(self, obj, field, value):
        (value,) = value
        value = self.fit(obj, value)
        self.step_checked(f"{describe(obj)}.{field} = {value!r}", lambda: setattr(obj, field, value), target=obj,
                          values=[value])

    # ------------------------------------------------------------ a second __init__

    def reinit(self, label, node, fn, values, root_path):
        self.step_checked(label, fn, target=node, values=values, keeps="reinit", root_path=root_path)

    @staticmethod
    def root_kw(root_path):
        return {} if root_path is None else {"root_path": root_path}

    @rule(d=dicts, items=st.dictionaries(KEYS, values, max_size=3), spec=st.sampled_from(DICT_SPECS), root_path=ROOT_PATHS)
    def reinit_dict(self, d, items, spec, root_path):
        items = dict(zip(items, self.fit_all(d, items.values())))
        kw = dict(self.root_kw(root_path), value_spec=spec)
        self.reinit(f"reinit {describe(d)}.__init__({items!r}, **{kw!r})", d, lambda: d.__init__(items, **kw),
                    list(items.values()), root_path)

    @rule(lst=lists, items=st.lists(values, max_size=3), spec=st.sampled_from(LIST_SPECS), root_path=ROOT_PATHS)
    def reinit_list(self, lst, items, spec, root_path):
        items = self.fit_all(lst, items)
        kw = dict(self.root_kw(root_path), value_spec=spec)
        self.reinit(f"reinit {describe(lst)}.__init__({items!r}, **{kw!r})", lst, lambda: lst.__init__(items, **kw),
                    items, root_path)

    @rule(obj=objects, fields=st.dictionaries(FIELD_NAMES, values, max_size=3), root_path=ROOT_PATHS)
    def reinit_object(self, obj, fields, root_path):
        fields = dict(zip(fields, self.fit_all(obj, fields.values())))
        kw = dict(fields, **self.root_kw(root_path))
        self.reinit(f"reinit {describe(obj)}.__init__(**{kw!r})", obj, lambda: obj.__init__(**kw),
                    list(fields.values()), root_path)

    @rule(rec=records, fields=st.dictionaries(FIELD_NAMES, values, max_size=3), root_path=ROOT_PATHS)
    def reinit_record(self, rec, fields, root_path):
        fields = dict(zip(fields, self.fit_all(rec, fields.values())))
        kw = dict(fields, **self.root_kw(root_path))
        self.reinit(f"reinit {describe(rec)}.__init__(**{kw!r})", rec, lambda: rec.__init__(**kw),
                    list(fields.values()), root_path)

    # ------------------------------------------------------------ binding and sealing

    def note_rebound(self, node):
        """A node that binds a spec of its own while a parent holds it: the
        spec of its place is not consulted."""
        if parent_of(node) is not None and holds(parent_of(node), node):
            self.rebound[id(node)] = node

    @rule(d=dicts, spec=st.sampled_from(DICT_SPECS))
    def dict_use_value_spec(self, d, spec):
        self.note_rebound(d)
        self.step_checked(f"{describe(d)}.use_value_spec({spec!r})", lambda: d.use_value_spec(spec), target=d)

    @rule(lst=lists, spec=st.sampled_from(LIST_SPECS))
    def list_use_value_spec(self, lst, spec):
        self.note_rebound(lst)
        self.step_checked(f"{describe(lst)}.use_value_spec({spec!r})", lambda: lst.use_value_spec(spec), target=lst)

    @rule(node=one_node, sealed=st.booleans())
    def seal(self, node, sealed):
        (node,) = node
        self.step_checked(f"{describe(node)}.sym_seal({sealed})", lambda: node.sym_seal(sealed), target=node,
                          keeps="seal")

    # ------------------------------------------------------------ copies and clones

    def check_copy(self, label, original, ok, result, expected, max_size):
        if any(id(x) in self.refused_init or id(x) in self.half_built or id(x) in self.rebound
               for x in subtree(original)):
            # what a refused second __init__ left half-built copies as it can; a node
            # constructed again in its place may hold what the place's spec refuses,
            # which a copy of its holder validates again
            return result if ok else multiple()
        if not ok:
            if max_size is None or len(expected) <= max_size:
                self.fail([f"copy: {label} raised {type(result).__name__}: {result}"])
            return multiple()
        problems = []
        got = members(result)
        if len(got) != len(expected):
            problems.append(f"copy: {label} holds {len(got)} members, the original gives {len(expected)}")
        for (key, value), want in zip(got, expected):
            if not kind(value) and scalar_sig(value) != scalar_sig(want):
                problems.append(f"copy: {label} holds {value!r} at {key!r} where the original holds {want!r}")
        # the copy module rebuilds a blank, unbound list: only a bound copy takes the flag
        if kind(original) == "list" and spec_of(original) is not None and spec_of(result) is not None:
            if allow_partial_of(result) != allow_partial_of(original):
                problems.append(f"copy: {label} has allow_partial {allow_partial_of(result)}, "
                                f"the original {allow_partial_of(original)}")
        if problems:
            self.fail(problems)
        return result

    @rule(target=lists, lst=lists,
          how=st.sampled_from(["copy", "copy.copy", "deepcopy", "sym_clone", "+ []", "+ [7]", "* 0", "* 1", "* 2",
                               "2 *"]))
    def copy_list(self, lst, how):
        if len(subtree(lst)) * 2 > MAX_TREE or (how == "deepcopy" and not picklable(lst)):
            return multiple()
        elems = [v for _, v in members(lst)]
        fn, expected = {
            "copy": (lambda: lst.copy(), elems),
            "copy.copy": (lambda: copy.copy(lst), elems),
            "deepcopy": (lambda: copy.deepcopy(lst), elems),
            "sym_clone": (lambda: lst.sym_clone(), elems),
            "+ []": (lambda: lst + [], elems),
            "+ [7]": (lambda: lst + [7], elems + [7]),
            "* 0": (lambda: lst * 0, []),
            "* 1": (lambda: lst * 1, elems),
            "* 2": (lambda: lst * 2, elems * 2),
            "2 *": (lambda: 2 * lst, elems * 2),
        }[how]
        spec = spec_of(lst)
        max_size = spec.max_size if spec is not None else None
        if how == "+ [7]" and spec is not None and spec != INT_LIST:
            max_size = -1  # 7 is no element of that spec: a refusal is right
        label = f"{describe(lst)} {how}"
        ok, result = self.run(label, fn)
        self.check_integrity()
        return self.check_copy(label, lst, ok, result, expected, max_size)

    @rule(target=dicts, d=dicts, how=st.sampled_from(["copy.copy", "deepcopy", "sym_clone"]))
    def copy_dict(self, d, how):
        if len(subtree(d)) * 2 > MAX_TREE or (how == "deepcopy" and not picklable(d)):
            return multiple()
        fn = {
            "copy.copy": lambda: copy.copy(d),
            "deepcopy": lambda: copy.deepcopy(d),
            "sym_clone": lambda: d.sym_clone(),
        }[how]
        label = f"{describe(d)} {how}"
        ok, result = self.run(label, fn)
        self.check_integrity()
        return self.check_copy(label, d, ok, result, [v for _, v in members(d)], None)

    @rule(target=objects, obj=objects)
    def clone_object(self, obj):
        if len(subtree(obj)) * 2 > MAX_TREE:
            return multiple()
        label = f"{describe(obj)}.sym_clone()"
        ok, result = self.run(label, lambda: obj.sym_clone())
        self.check_integrity()
        return self.check_copy(label, obj, ok, result, [v for _, v in members(obj)], None)


TreeModel.TestCase.settings = settings(
    max_examples=EXAMPLES,
    stateful_step_count=STEPS,
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=False,
    report_multiple_bugs=False,
    phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink],
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large],
)
TestTreeModel = TreeModel.TestCase
