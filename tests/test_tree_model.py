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
  node given a `root_path` is the construction's choice (its parent is not).
  Each such exemption ends when its reason does: the node is put back,
  re-pathed, taken by another holder or bound again;
- no node is held at two places, and neither the parent links nor the
  member links close a cycle;
- every bound dict and list, and every object and record, satisfies its
  spec: the spec applied to a plain copy of its members, with the node's
  allow-partial flag, accepts it (so a bound list holds no more elements than
  its max size);
- trees stay within the generator's bounds (depth and size);
- a step that raised raised one of the exceptions its rule names, with a
  message of the families the rule names: anything else fails the run;
- a step that raised left every node as it was (members, parent, path, bound
  spec, allow-partial, seal), and raises again when repeated; a step that may
  keep what it wrote before failing (a construction, a second `__init__`,
  `extend`, a slice, a sort, a seal walk, a spec applied in place) is held to
  that on its own node and the values it stored, and is repeated too where it
  kept nothing;
- what Python code run inside the step finished (a binding, a write, a
  construction elsewhere) is kept, whatever became of the step;
- a copy, clone, pickle or deep copy holds what the original holds, node by
  node (kinds, scalars, missing slots; the spec and flags where the route
  keeps them), in nodes of its own.

Hostile values: keys of `str` and `int` subclasses with their own `__eq__`
and `__hash__`, custom-typed values, values with `__lt__`, object classes
that ignore keywords, require fields or run hooks, fields with validators,
specs with transforms, lists built from iterators, generators and
`Insertion` elements, a host container that follows the symbolic protocol.
The `arm` rule arms Python code that one of them runs inside a later step: a
binding, a write or a construction elsewhere (kept after the step, whatever
its outcome), a write into the step's target, a second `__init__` of another
node that takes the target, or a refusal of its own. A second thread writes
between steps.

Threads racing within a step (`thread_race`): one thread seals a node or
re-paths its tree's root while another writes into that tree, reorders its
lists and moves its nodes, with the interpreter switching threads at nearly
every chance and pure slow work in the Python code both run (transforms,
validators, keys, path hooks) widening the windows. The outcome must be the
answer of some serial order:
- a write that found its node sealed when it began is refused; one refused
  as sealed left its node sealed and changed nothing (the node's members, the
  value's parent and path); one that returned landed before the seal, so what
  it stored is sealed with its holder;
- a walk never raises for the other thread's writes, reorders or moves: a
  seal leaves every node under it sealed, a re-path every node at its place
  (a list's elements at the list's path plus an index, the index maybe
  stale after a reorder);
- the other thread's writes are refused, if at all, as a write is, never for
  the walk.
Readers racing one writer (`reader_race`): reader threads read a tree (item
and attribute reads, iteration, `len`, `in`, listings, `sym_*` and key-path
queries, `format`, JSON, copies, pickle) while one thread writes into one
node of it (item and attribute writes, deletions, a reversal), on a clone of
the tree. The writer reads everything too, before its first write and after
each: the answers of the tree at each of its steps. As the contract has it:
- no read raises what none of those serial reads raises;
- every answer is one of those: the writer changes one node, so a walk
  reports each node in one state of it exactly when its whole answer is the
  tree's at one step (a list's `in`, which compares element by element as a
  plain list's does, is held to the first rule only);
- the readers change nothing: the tree ends as the writer left it, and
  `tree_problems` finds nothing.
Every step also holds the seal: a sealed node's symbolic children are sealed
(except under the routes that skip the writable checks and an explicit
unseal of a child), and a node sealed after one step holds the same members
after the next.

Run alone: `.venv/bin/python -m pytest -q -p no:cacheprovider tests/test_tree_model.py`.
`NORV_MODEL_EXAMPLES=10000` runs that many examples; `NORV_MODEL_SEED=n` draws
them from seed n instead of the fixed derandomized sequence CI runs.
A failure prints the shrunk step sequence that reached it. A race that went
wrong is reported at the end of its run (what a race decides by chance never
changes the steps after it, which run on the tree as it was); as it may not
go wrong again when replayed, hypothesis may report it as flaky, with the
race's own message and the steps of the run that found it.
"""

import copy
import os
import pickle
import re
import sys
import threading
import typing

from hypothesis import HealthCheck, Phase, event, seed, settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, multiple, rule

import norv_host
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import records as hr
from norv_host import symbolic as hs
from norv_host import topology
from norv_host import typing as ht

from host_calls import pickled
from list_calls import switching_often
import tree_checks
from tree_checks import tree_problems

norv_host.install()
topology.install_modules()
HostDict, HostList, KeyPath, Insertion = hs.HostDict, hs.HostList, n.KeyPath, hs.Insertion
P = KeyPath.parse
MISSING = hs.MISSING_VALUE


def env_int(name, default):
    text = os.environ.get(name, "")
    return int(text) if text.strip() else default


# Under the sanitizer build every step costs many times more.
ASAN = bool(os.environ.get("NORV_ASAN")) or "asan" in os.environ.get("LD_PRELOAD", "")
EXAMPLES = env_int("NORV_MODEL_EXAMPLES", 40 if ASAN else 400)
SEED = os.environ.get("NORV_MODEL_SEED", "").strip() or None
STEPS = 40

# Bounds of the trees the steps build: a value whose placing would pass
# them is replaced by a scalar, so no tree gets deep enough to strain a stack.
MAX_DEPTH = 6
MAX_TREE = 24

# ---------------------------------------------------------------- Python code run inside a step


class Race:
    """Whether threads race within the step: only then does `slow()` work."""

    on = False


RACE = Race()
RACE_SPIN = 2000
RACE_ROUNDS = 2  # races per step, each on fresh clones


def race(*targets):
    """Runs each target on a thread of its own, switching often, with `slow()`
    working, until every one has ended."""
    threads = [threading.Thread(target=t) for t in targets]
    with switching_often():
        RACE.on = True
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            RACE.on = False


def slow():
    """Pure, slow work that widens a race's window (none outside a race)."""
    if RACE.on:
        sum(range(RACE_SPIN))


class Hostile:
    """What the Python code the values and specs below run inside a step
    does: nothing, unless the `arm` rule armed an action, which then runs
    once, at the first call of a later step. Outside a step (the model's own
    reads and checks) it never runs."""

    def __init__(self):
        self.live = False
        self.armed = None  # (action, node)
        self.fired = None  # the action that ran
        self.source = None  # what ran it: "key" for a key's own hashing or equality, inside a store
        self.kept = []  # (what, check): what the action finished, checked after the step
        self.made = []  # the nodes the action made
        self.poke_errors = []  # exceptions a write into the tree raised inside the step
        self.poked = None  # the node it wrote into
        self.target = None  # the node the step writes into
        self.moved = None  # (list, its elements before): the list whose elements the action moved

    def fire(self, source):
        slow()
        if not self.live or self.armed is None:
            return
        action, node = self.armed
        self.armed = None
        self.fired, self.source = action, source
        ACTIONS[action](self, node)


HOSTILE = Hostile()


def fire(source):
    HOSTILE.fire(source)


def bind_elsewhere(h, _node):
    spec = n.List(n.Int())
    side = HostList([1])
    side.use_value_spec(spec)
    h.made.append(side)
    h.kept.append(("a binding made inside the step", lambda: side._value_spec is spec and refuses(side.append, "bad")))


def write_elsewhere(h, _node):
    keeper, member = HostDict(value_spec=n.Dict([(n.StrKey(), int_dict())])), HostDict(k=1)
    keeper["m"] = member
    h.made.append(keeper)
    h.kept.append(("a typed write made inside the step",
                   lambda: dict.get(keeper, "m") is member and member.sym_parent is keeper
                   and member.sym_path == P("m") and refuses(member.__setitem__, "k", "bad")))


def construct_elsewhere(h, _node):
    child = HostList([HostDict(k=1)])
    made = HostDict({"x": child}, value_spec=n.Dict([(n.StrKey(), n.List(int_dict()))]))
    h.made.append(made)
    h.kept.append(("a construction made inside the step",
                   lambda: dict.get(made, "x") is child and child.sym_parent is made
                   and refuses(child.append, "bad")))


def poke(h, node):
    """A write into a node of the tree (the step's own target, when it has
    one); what it may raise is a write's refusal."""
    node = h.target if h.target is not None else node
    if kind(node) == "host":
        return  # the model's own host container is no part of what is tested, and not written re-entrantly
    h.poked = node
    blank = blank_in(node)
    try:
        write_into(node, 7)
    except Exception as exc:  # noqa: BLE001 - checked against the write's refusals after the step
        h.poke_errors.append(("poke", exc, blank))


def adopt(h, node):
    """A second `__init__` of a node of the tree that takes the step's target
    as a member (where the tree's bounds allow)."""
    target = h.target
    # (the node under construction constructed again inside its own construction is left out)
    if target is None or kind(node) in (None, "host") or node is target:
        return
    root, depth = root_and_depth(node)
    if depth + 1 + height(target) > MAX_DEPTH or len(subtree(root)) + len(subtree(target)) > MAX_TREE:
        return
    h.poked = node
    blank = blank_in(node)
    try:
        if kind(node) == "dict":
            node.__init__({"x": target})
        elif kind(node) == "list":
            node.__init__([target])
        else:
            node.__init__(a=target)
    except Exception as exc:  # noqa: BLE001 - checked against a second __init__'s refusals after the step
        h.poke_errors.append(("reinit", exc, blank))


def move(h, node):
    """The elements of a list of the tree (the step's own target, when it is
    one) reversed: every index a step decided before may hold another
    element now."""
    node = h.target if kind(h.target) == "list" else node
    if kind(node) != "list" or len(node) < 2:
        return
    h.poked = node
    h.moved = (node, children(node))
    try:
        node.reverse()
    except Exception as exc:  # noqa: BLE001 - checked against a reversal's refusals after the step
        h.poke_errors.append(("list reorder", exc, False))


def refuse(_h, _node):
    raise ValueError("hostile code refused the step")


ACTIONS = {
    "bind": bind_elsewhere,
    "write": write_elsewhere,
    "construct": construct_elsewhere,
    "poke": poke,
    "adopt": adopt,
    "move": move,
    "raise": refuse,
}


def refuses(fn, *args):
    try:
        fn(*args)
    except Exception:  # noqa: BLE001
        return True
    return False


def write_into(node, value):
    """A checked write of `value` into `node` (a record's attribute write is a
    plain cell write: records take none)."""
    k = kind(node)
    if k == "dict":
        node["a"] = value
    elif k == "list":
        node.append(value)
    elif k == "object":
        node.count = value
    elif k == "host":
        node.put("a", value)


class IKey(str):
    """A key of a str subclass, equal to any other spelling of the same letters."""

    def __eq__(self, other):
        fire("key")
        return isinstance(other, str) and self.lower() == other.lower()

    def __hash__(self):
        fire("key")
        return hash(self.lower())

    def __repr__(self):
        return f"IKey({str.__repr__(self)})"


class NKey(int):
    """A key of an int subclass."""

    def __eq__(self, other):
        fire("key")
        return int.__eq__(self, other)

    __hash__ = int.__hash__

    def __repr__(self):
        return f"NKey({int(self)})"


class Custom:
    """A custom-typed value: a spec applied to it takes what it answers."""

    __norv_custom_typing__ = True

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        fire("custom_apply")
        # an int where the spec takes one; elsewhere the spec goes on with the value itself
        if isinstance(value_spec, (n.Int, n.Any)):
            return (False, 5)
        return (True, self)

    def __repr__(self):
        return "Custom()"


class Ordered:
    """A value a sort compares through its own `__lt__`."""

    def __init__(self, rank):
        self.rank = rank

    def __lt__(self, other):
        fire("__lt__")
        return self.rank < getattr(other, "rank", other if isinstance(other, int) else 0)

    def __repr__(self):
        return f"Ordered({self.rank})"


def hostile_transform(value):
    fire("transform")
    return value


def hostile_validator(value):
    fire("validator")


# ---------------------------------------------------------------- the vocabulary


def int_dict():
    """A fresh spec each time: `noneable()` changes the spec it is called on."""
    return n.Dict([(n.StrKey(), n.Int())])


INT_DICT = int_dict()
NESTED_DICT = n.Dict([(n.StrKey(), int_dict())])
# fixed keys: "a" required, "b" transformed, no other key
FIXED_DICT = n.Dict([("a", n.Int()), ("b", n.Any(default=None, transform=hostile_transform))])
ANY_DICT = n.Dict([(n.StrKey(), n.Any(transform=hostile_transform))])
INT_LIST = n.List(n.Int(), max_size=2)
DICT_LIST = n.List(int_dict(), max_size=4)
LIST_LIST = n.List(n.List(n.Int()), max_size=4)
ANY_LIST = n.List(n.Any(transform=hostile_transform), max_size=3)


class Rewritten(int):
    """An int a spec's transform rewrote: equal to what it was, told apart by its type."""


def rewrite(v):
    return Rewritten(v) if type(v) is int else v


def unrewritten(v):
    """A copy revalidates what it copies: a rewritten int is rewritten again, or the plain one copied."""
    return int(v) if type(v) is Rewritten else v


# members rewritten by their spec's transform, a 0 refused once rewritten: a binding refused after
# it rewrote members before
REWRITING_DICT = n.Dict([(n.StrKey(), n.Int(min_value=1).set_transform(rewrite))])
REWRITING_LIST = n.List(n.Int(min_value=1).set_transform(rewrite), max_size=4)
DICT_SPECS = [None, INT_DICT, NESTED_DICT, FIXED_DICT, ANY_DICT, REWRITING_DICT]
LIST_SPECS = [None, INT_LIST, DICT_LIST, LIST_LIST, ANY_LIST, REWRITING_LIST]


class Obj(ho.HostObject):
    a: typing.Any = None
    count: int = 0
    m: int_dict().noneable() = None
    l: n.List(n.Int(), max_size=4).noneable() = None


class Loose(Obj):
    """Ignores the keywords it does not declare."""

    __varkw_ignore__ = True


class Required(ho.HostObject):
    """`a` has no default; no `m` or `l`."""

    a: typing.Any
    count: int = 0


class Hooked(Obj):
    """Runs Python code in every hook, and a validator on `count`."""

    count = n.Field("count", n.Int(default=0)).set_validator(hostile_validator)

    @classmethod
    def on_sym_preinit(cls, kwargs):
        fire("hook")
        kwargs.pop("l", None)  # a keyword the construction never stores
        return kwargs

    def on_sym_validate(self):
        fire("hook")

    def on_sym_post_init(self):
        fire("hook")

    def on_sym_path_change(self, old_path, new_path):
        slow()  # only widens a race's window: no armed code runs inside a re-path
        super().on_sym_path_change(old_path, new_path)


OBJECT_CLASSES = [Obj, Loose, Required, Hooked]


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


def record_post_init(self):
    fire("hook")


def record_path_change(self, old_path, new_path):
    slow()
    ho.HostObject.on_sym_path_change(self, old_path, new_path)


NativeRec = hr.record_class("NativeRec", fields(), module=__name__, namespace={"sym_clone": record_clone})
DriverRec = hr.record_class("DriverRec", fields(), module=__name__, native=False, namespace={"sym_clone": record_clone})
HookedRec = hr.record_class("HookedRec", fields(), module=__name__,
                            namespace={"sym_clone": record_clone, "on_sym_post_init": record_post_init,
                                       "on_sym_path_change": record_path_change})
RECORD_CLASSES = [NativeRec, DriverRec, HookedRec]

KEYS = st.sampled_from(["a", "b", "c", "a", "b", IKey("A"), IKey("c"), NKey(1)])
FIELD_NAMES = st.sampled_from(["a", "count", "m", "l"])
SCALARS = st.sampled_from([0, 7, "bad", None, MISSING])
HOSTILE_SCALARS = st.sampled_from([Custom(), Ordered(1), Ordered(3)])
ROOT_PATHS = st.sampled_from([None, P("r"), P("s.t")])
LIST_SOURCES = st.sampled_from(["list", "list", "tuple", "iterator", "generator", "insertion"])


def list_source(items, how):
    """The argument a list is built from: the items as `how` gives them."""
    return {
        "list": lambda: list(items),
        "tuple": lambda: tuple(items),
        "iterator": lambda: iter(list(items)),
        "generator": lambda: (v for v in list(items)),
        "insertion": lambda: [Insertion(v) for v in items],
    }[how]


# ---------------------------------------------------------------- what each rule may raise

CYCLE_TEXT = "would create a cycle"

# The families of refusal messages: (type, a pattern of the message).
CYCLE = (ValueError, r"^Inserting '\w+' at path '[^']*' " + CYCLE_TEXT)
SEALED = (hs.WritePermissionError, r"^Cannot .*( a sealed \w+| object is sealed)\.")
NOT_TYPE = (TypeError, r"^Expect <class '\w+'> but encountered <class ")
NOT_SPEC = (ValueError, r"^(Required value is not specified|Value cannot be None)\.")
OUT_OF_RANGE = (ValueError, r"^Value -?\d+ is out of range \(min=1, max=None\)\.")
MAX_SIZE = (ValueError, r"^(List reached its max size \d+\.|Cannot extend List: the number of elements \(\d+\) "
                        r"exceeds max size \(\d+\)\.|Length of list .* is greater than max size \(\d+\))")
INCOMPATIBLE = (ValueError, r"^(Dict|List) \(spec=.*\) cannot be assigned to an incompatible field")
EXTRA_KEYS = (KeyError, r"^.Keys \[.*\] are not allowed in Schema\.")
# the extra keys are sorted for the message: keys of types that do not compare raise the sort's error
UNSORTED_KEYS = (TypeError, r"^'<' not supported between instances of '(str|IKey|NKey)' and '(str|IKey|NKey)'$")
KEY_NOT_ALLOWED = (KeyError, r"^.Key .* is not allowed for <class ")
NO_SUCH_KEY = (KeyError, r"^.Key does not exist in Dict: ")
UNEXPECTED_KEYWORD = (TypeError, r"^\w+\.__init__\(\) got unexpected keyword arguments?: ")
MISSING_ARGUMENT = (TypeError, r"^\w+\.__init__\(\) missing \d+ required arguments?: ")
BOUND = (RuntimeError, r"^(Dict|List) is already bound with a different value spec: ")
INDEX = (IndexError, r"^(list assignment index|list index|pop index) out of range")
SLICE_SIZE = (ValueError, r"^attempt to assign sequence of size \d+ to extended slice of size \d+$")
NOT_IN_LIST = (ValueError, r"not in list")
UNORDERED = (TypeError, r"^'<' not supported between instances of ")
DURING_SORT = (ValueError, r"^list modified during sort$")
# a list write or binding whose list changed under the Python code it ran
MODIFIED = (RuntimeError, r"^list modified during (the write|remove|the apply of its value spec)$")
HOSTILE_RAISE = (ValueError, r"^hostile code refused the step( \(path=[^)]*\))?$")
# an object a refused construction left blank (no field dict) has no attribute view to write through
BLANK = (AttributeError, r"^'\w+' object has no attribute '_sym_attributes'$")

# what applying a spec to a value refuses, and what the host's clone of an object or record a write
# takes from elsewhere may raise (it constructs one from the fields)
VALUES = [CYCLE, NOT_TYPE, NOT_SPEC, OUT_OF_RANGE, MAX_SIZE, INCOMPATIBLE, EXTRA_KEYS, UNSORTED_KEYS, KEY_NOT_ALLOWED,
          UNEXPECTED_KEYWORD, MISSING_ARGUMENT]
CONSTRUCT = VALUES

# Each rule's refusals; a step's exception must match one of its rule's.
REFUSALS = {
    "construct": CONSTRUCT + [MODIFIED],
    "reinit": CONSTRUCT + [SEALED, DURING_SORT, MODIFIED],
    "dict write": VALUES + [SEALED, MODIFIED],
    "dict delete": [SEALED, NO_SUCH_KEY, KEY_NOT_ALLOWED, NOT_SPEC],
    "list write": VALUES + [SEALED, INDEX, DURING_SORT, MODIFIED],
    "list grow": VALUES + [SEALED, DURING_SORT, MODIFIED],
    "list slice": VALUES + [SEALED, SLICE_SIZE, DURING_SORT, MODIFIED],
    "list take out": [SEALED, INDEX, NOT_IN_LIST, NOT_SPEC, DURING_SORT, MODIFIED],
    "list reorder": [SEALED, UNORDERED, DURING_SORT],
    "object write": VALUES + [SEALED, BLANK],
    "use_value_spec": VALUES + [SEALED, BOUND, MODIFIED],
    "seal": [BLANK],
    # the host container's own put: a refused cycle, and whatever a clone it makes may raise
    "host write": CONSTRUCT + [(ValueError, r"^Inserting '\w+' at path .* " + CYCLE_TEXT)],
    # the host's clones of objects and records construct a new one from the fields
    "copy": CONSTRUCT,
}
# A write Python code makes into the tree inside a step, and a second
# thread's write, may be refused as a dict, list or object write is.
REFUSALS["poke"] = sorted(set(REFUSALS["dict write"] + REFUSALS["list grow"] + REFUSALS["object write"]), key=repr)
# A write racing a seal or a re-path on another thread, and the deletions and reorders that race them,
# are refused as a write is, never for the walk (the walk changes no list).
REFUSALS["race"] = sorted(set(REFUSALS["poke"] + REFUSALS["dict delete"] + REFUSALS["list write"]
                              + REFUSALS["list reorder"]) - {MODIFIED, DURING_SORT}, key=repr)

# With NORV_MODEL_COLLECT=file, refusals are written there instead of checked.
COLLECT = os.environ.get("NORV_MODEL_COLLECT")


def blank_in(node):
    """Whether `node`'s tree holds an object with no field dict."""
    return node is not None and any(kind(x) == "object" and x.field_dict() is None for x in subtree(node))


def refusal_named(rule_name, exc, blank=False):
    """Whether `exc` is one of the refusals of `rule_name`; `blank`: the step
    wrote into a tree that holds a blank object."""
    allowed = REFUSALS[rule_name] + ([HOSTILE_RAISE] if HOSTILE.fired == "raise" else [])
    if not blank and BLANK in allowed:
        allowed.remove(BLANK)
    if COLLECT:
        with open(COLLECT, "a") as out:
            out.write(f"{rule_name}\t{type(exc).__name__}\t{str(exc)[:160]!r}\n")
        return True
    return any(type(exc) is t and re.search(pattern, str(exc)) for t, pattern in allowed)
class HostNode:
    """A host container that follows the symbolic protocol (`sym_clone`,
    `sym_mode`, `sym_parent`, `sym_path`, `sym_setpath`, `sym_setparent`)
    without being native: it holds its members in a plain dict and gives
    each its path and parent as the native containers do."""

    sym_mode = True

    def __init__(self):
        self.sym_parent, self.sym_path, self.items, self.sealed = None, KeyPath(), {}, False

    def sym_setpath(self, path):
        self.sym_path = path
        for key, value in self.items.items():
            if kind(value):
                value.sym_setpath(KeyPath(key, path))

    def sym_setparent(self, parent):
        self.sym_parent = parent

    def sym_seal(self, is_seal=True):
        self.sealed = is_seal
        for value in self.items.values():
            if kind(value):
                value.sym_seal(is_seal)
        return self

    def sym_clone(self, deep=False, memo=None, override=None):
        clone = HostNode()
        for key, value in self.items.items():
            clone.put(key, value)
        return clone

    def put(self, key, value):
        """Store `value` under `key`: a node held elsewhere is cloned, one that
        would close a cycle refused. The key is hashed before the value is
        given its place."""
        old = self.items.get(key)
        if kind(value):
            cur = self
            while cur is not None:
                if cur is value:
                    raise ValueError(f"Inserting {type(value).__name__!r} at path {key!r} {CYCLE_TEXT}")
                cur = cur.sym_parent
            if value.sym_parent is not None:
                value = value.sym_clone()
        if kind(value):
            # Given its place before it is stored, as the native containers
            # adopt: Python code its path runs may make this node a member of
            # the value, which is checked again once the value names it, and
            # taken back.
            former = value.sym_path
            value.sym_setpath(KeyPath(key, self.sym_path))
            value.sym_setparent(self)
            cur, seen = self.sym_parent, set()
            while cur is not None and id(cur) not in seen:
                seen.add(id(cur))
                if cur is value:
                    if value.sym_parent is self:
                        value.sym_setparent(None)
                        value.sym_setpath(former)
                    raise ValueError(f"Inserting {type(value).__name__!r} at path {key!r} {CYCLE_TEXT}")
                cur = cur.sym_parent
        self.items[key] = value
        if kind(old) and old is not value and old.sym_parent is self:
            old.sym_setparent(None)

    def __repr__(self):
        return f"HostNode({self.items!r})"


def kind(value):
    return "host" if isinstance(value, HostNode) else tree_checks.kind(value)


def members(node):
    """The node's stored members as (key, value) pairs, read raw."""
    return list(node.items.items()) if kind(node) == "host" else tree_checks.members(node)


def children(node):
    return [(key, value) for key, value in members(node) if kind(value)]


def holds(parent, node):
    return any(c is node for _, c in children(parent))


def parent_of(node):
    return node.sym_parent


def allow_partial_of(node):
    k = kind(node)
    return n._slot_node_get(node, 3) if k == "record" else None if k == "host" else node._allow_partial


def sealed_of(node):
    k = kind(node)
    return n._slot_node_get(node, 2) if k == "record" else node.sealed if k == "host" else node._sealed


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


def canon(value, depth=0):
    """An answer as plain data: a node by its kind, class and members (its
    nested nodes the same way), a plain list, tuple or dict member by member,
    anything else by its signature."""
    if depth > 2 * MAX_DEPTH:
        return ("deeper",)
    k = kind(value)
    if k:
        return (k, type(value).__name__, tuple((canon(key), canon(v, depth + 1)) for key, v in members(value)))
    if type(value) in (list, tuple):
        return (type(value).__name__, tuple(canon(v, depth + 1) for v in value))
    if type(value) is dict:
        return ("dict", tuple((canon(key), canon(v, depth + 1)) for key, v in value.items()))
    return scalar_sig(value)


def member_sig(node):
    return tuple((key, id(v) if kind(v) else scalar_sig(v)) for key, v in members(node))


def signature(node):
    """What a refused step must leave as it was."""
    return {
        "members": member_sig(node),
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




def plain(value):
    """A plain copy of a node's members, nested nodes of dicts and lists
    copied too: what its spec is applied to, leaving the node alone."""
    k = kind(value)
    if k == "dict":
        return {key: plain(v) for key, v in dict.items(value)}
    if k == "list":
        return [plain(v) for v in list.__getitem__(value, slice(None))]
    return value



class TreeModel(RuleBasedStateMachine):
    dicts = Bundle("dicts")
    lists = Bundle("lists")
    objects = Bundle("objects")
    records = Bundle("records")
    hosts = Bundle("hosts")

    def __init__(self):
        super().__init__()
        self.known = {}  # id -> node: every node a step made or picked, held so ids stay unique
        self.path_stale = {}  # id(child) -> (child, parent): its path under that parent may be stale
        self.detached = {}  # id(node) -> (node, parent): taken out of a list, keeps its parent and path
        # id(node) -> node: a refused second __init__ left it bound with the members it stored
        self.refused_init = {}
        # id(list) -> list: a copy or clone of one a refused second __init__ left half-built
        self.half_built = {}
        # id(node) -> (node, parent): constructed again or given a spec by `use_value_spec` while
        # a parent held it: the spec of its place is not consulted
        self.rebound = {}
        # id(child) -> (child, holder): unsealed while its sealed holder holds it (an explicit
        # unseal, or a write through a route that skips the writable checks)
        self.unsealed_under = {}
        # id(node) -> (node, members): the nodes sealed after the last step, with what they held
        self.seal_marks = {}
        # the step wrote through a route that skips the writable checks
        self.seal_bypass = False
        # what the first race that went wrong broke: raised at the end of the run, so that what a race
        # decides by chance never changes how long a run is
        self.race_failure = None
        self.step = ""
        self.rule = ""
        self.fired = None
        HOSTILE.__init__()

    # ------------------------------------------------------------ values

    # ints weigh more: typed lists fill up to their max size with them
    values = st.one_of(st.sampled_from([0, 7]), SCALARS, HOSTILE_SCALARS, dicts, lists, objects, records, hosts)
    # A rule's own argument that is a list is rebuilt as a plain list by the
    # state machine when it is empty, so one value or node comes in a 1-tuple.
    one_value = st.tuples(values)
    one_node = st.tuples(st.one_of(dicts, lists, objects, records, hosts))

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

    def end_exemptions(self):
        """An exemption ends with its reason: a stale path once the child sits
        at its path or left that holder, a detached element once it is held
        again or names another parent, a node bound in its place once it
        left that place."""
        for key, (child, parent) in list(self.path_stale.items()):
            if parent is None or parent_of(child) is not parent or not holds(parent, child):
                del self.path_stale[key]
                continue
            if any(c is child and child.sym_path == KeyPath(k, parent.sym_path) for k, c in children(parent)):
                del self.path_stale[key]
        for key, (node, parent) in list(self.detached.items()):
            if parent_of(node) is not parent or holds(parent, node):
                del self.detached[key]
        for key, (node, parent) in list(self.rebound.items()):
            if parent_of(node) is not parent or not holds(parent, node):
                del self.rebound[key]
        for key, (child, holder) in list(self.unsealed_under.items()):
            if sealed_of(child) or parent_of(child) is not holder or not holds(holder, child):
                del self.unsealed_under[key]

    def note_unsealed_under(self, nodes):
        """Unsealed nodes a sealed holder holds after a step that may leave
        them so: an explicit unseal, a write that skips the writable checks."""
        for node in nodes:
            if kind(node) in (None, "host"):
                continue
            for _, child in children(node):
                if sealed_of(node) and not sealed_of(child):
                    self.unsealed_under[id(child)] = (child, node)

    def seal_problems(self, nodes):
        """A sealed node's symbolic children are sealed, and a node sealed
        after the last step holds what it held then (a write into a sealed
        node is refused), unless the step wrote through a route that skips
        the writable checks. The model's own host container is no part of it."""
        problems = []
        if not self.seal_bypass:
            for node, held in self.seal_marks.values():
                if sealed_of(node) and member_sig(node) != held:
                    problems.append(f"seal: sealed {describe(node)} took a write: {held!r} -> {member_sig(node)!r}")
        self.seal_bypass = False
        for node in nodes:
            if kind(node) == "host" or not sealed_of(node):
                continue
            for key, child in children(node):
                if not sealed_of(child) and parent_of(child) is node and id(child) not in self.unsealed_under:
                    problems.append(f"seal: sealed {describe(node)} holds unsealed {describe(child)} at {key!r}")
        self.seal_marks = {id(node): (node, member_sig(node)) for node in nodes
                           if kind(node) != "host" and sealed_of(node)}
        return problems

    def check_integrity(self):
        self.end_exemptions()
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
        problems += [
            f"no cycle: {describe(h)} holds its own ancestor {describe(a)}"
            for h, a in tree_checks.member_cycles(nodes, children)
        ]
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
                # a key equal to another spelling (an IKey) keeps the spelling it was first stored
                # under, and the path the spelling of the write
                if child.sym_path != want and str(child.sym_path).lower() != str(want).lower():
                    problems.append(f"path: {describe(child)} held at {key!r} by {describe(node)} should be at {str(want)!r}")
        # child -> holder: a node that names a parent is held by it
        for node in nodes:
            parent = parent_of(node)
            if parent is None or id(node) in self.detached:
                continue
            if not any(h is parent for h, _ in holders.get(id(node), [])):
                problems.append(f"parent: {describe(node)} names {describe(parent)}, which does not hold it")
        problems += self.spec_problems(nodes)
        problems += self.seal_problems(nodes)
        # the generator's own bounds
        for node in nodes:
            if parent_of(node) is None:
                tall = height(node)
                if tall > MAX_DEPTH + 1 or len(subtree(node)) > 2 * MAX_TREE:
                    problems.append(f"bounds: the tree of {describe(node)} passed the generator's bounds")
                elif tall >= MAX_DEPTH:
                    event(f"a tree {MAX_DEPTH} tall")
        if problems:
            self.fail(problems)

    def spec_problems(self, nodes):
        """Every bound dict and list in a tree, and every object and record,
        satisfies its spec (a node a refused construction left half-built is
        out of the tree and not looked at; a refused second __init__ keeps the
        spec it bound and what it stored; a node bound again in its place
        answers to its own spec, not to its holder's)."""
        live = {id(x) for x in reachable(self.known.values())}
        exempt = set(self.refused_init) | set(self.half_built) | set(self.rebound)
        problems = []
        for node in nodes:
            k = kind(node)
            spec = spec_of(node) if k in ("dict", "list", "host") else type(node).sym_fields
            if spec is None or id(node) not in live or any(id(x) in exempt for x in subtree(node)):
                continue
            value = plain(node) if k in ("dict", "list") else {key: plain(v) for key, v in members(node)}
            try:
                spec.apply(value, allow_partial=allow_partial_of(node))
            except Exception as exc:  # noqa: BLE001 - the refusal is the finding
                problems.append(f"spec: {describe(node)} (allow_partial={allow_partial_of(node)}) does not satisfy "
                                f"its spec: {type(exc).__name__}: {exc}")
        return problems

    @staticmethod
    def copy_sig(node):
        return kind(node), spec_of(node), [(key, scalar_sig(v) if not kind(v) else kind(v)) for key, v in members(node)]

    def half_built_sigs(self):
        """What a copy of a node a refused second `__init__` left half-built,
        or one a second `__init__` merged into, looks like."""
        return [self.copy_sig(h) for h in list(self.refused_init.values()) + list(self.half_built.values())
                if kind(h) in ("dict", "list")]

    def note_half_built_copies(self, before, sources):
        """The nodes a step made that may be copies or clones of a half-built
        one (`sources`: their looks before the step): copies take the members
        and the spec as they are."""
        if not sources:
            return
        for node in self.universe():
            if id(node) not in before and kind(node) in ("dict", "list") and self.copy_sig(node) in sources:
                self.half_built[id(node)] = node

    # ------------------------------------------------------------ running one step

    def call(self, fn, target=None, hostile=True):
        """`fn()`, with the armed Python code live unless not `hostile`: (True,
        result) or (False, exception)."""
        HOSTILE.live, HOSTILE.target = hostile, target
        try:
            return True, fn()
        except Exception as exc:  # noqa: BLE001 - every refusal is checked against its rule
            return False, exc
        finally:
            HOSTILE.live = False

    def check_hostile(self):
        """What the armed Python code finished is kept; a write it made into
        the tree was refused, if at all, as a write is."""
        problems = [f"{what} was taken back by the step" for what, check in HOSTILE.kept if not check()]
        for rule_name, exc, blank in HOSTILE.poke_errors:
            if not refusal_named(rule_name, exc, blank):
                problems.append(f"a write inside the step raised {type(exc).__name__}: {exc}")
        for node in HOSTILE.made:
            self.remember(node)
        return problems

    def run(self, label, fn, *, rule, target=None, values=(), keeps=None, root_path=None, moves=None, unseals=False):
        """Run one step and check what a refusal must leave. `keeps` names a
        step that keeps what it wrote before failing: "construct" (a new
        node), "reinit" (a second `__init__` of `target`), "extend", "slice",
        "sort" or "seal". `moves`: the elements of a list step's target before
        it, whose moves the step may leave behind. `unseals`: the step may
        leave the target unsealed under a sealed holder, or store unsealed
        members into a sealed target (it skips the writable checks)."""
        self.step, self.rule = label, rule
        blank = blank_in(target)
        sources = self.half_built_sigs()
        before = {id(x): (x, signature(x)) for x in self.universe()}
        # held: it names a parent, which a construction keeps whether or not that parent
        # holds it (an element a list method took out keeps naming its list)
        held = target is not None and parent_of(target) is not None
        old_members = {id(v): v for _, v in children(target)} if target is not None else {}
        old_keys = members(target) if kind(target) in ("dict", "list") else []
        old_path = target.sym_path if target is not None else None
        if keeps == "reinit" and held:
            self.rebound[id(target)] = (target, parent_of(target))
        ok, result = self.call(fn, target)
        if unseals:
            self.seal_bypass = True
            self.note_unsealed_under([target] + ([parent_of(target)] if parent_of(target) is not None else []))
        problems = self.check_hostile()
        if problems:
            self.fail(problems)
        # a write the armed code made into the tree is the step's too
        self.fired = HOSTILE.fired
        if self.fired is not None:
            event(f"Python code inside a step: {self.fired}, run by a {HOSTILE.source}")
        poked = HOSTILE.poked is not None
        if (poked and (HOSTILE.source == "key" or kind(target) == "list")) or (
                HOSTILE.fired == "raise" and HOSTILE.source == "key"):
            # Code run inside the store itself (the key's hashing) may move the holder after its new
            # members took their paths, or stop a re-pathing halfway; a list's new elements take the
            # index the write was given, whatever code run inside it did to the list: paths may be stale
            for x in self.universe():
                for _, c in children(x):
                    self.path_stale[id(c)] = (c, x)
        if HOSTILE.fired == "adopt" and poked:
            # constructed again inside the step: merged into, and bound in its place
            node = HOSTILE.poked
            # (a clone it made of a node the step is binding copies the binding before the members
            # were checked)
            self.half_built.update((id(x), x) for x in subtree(node))
            # the members a second __init__ keeps keep their paths
            for _, c in children(node):
                self.path_stale[id(c)] = (c, node)
            if parent_of(node) is not None and holds(parent_of(node), node):
                self.rebound[id(node)] = (node, parent_of(node))
        if HOSTILE.moved is not None:
            # a reversal inside the step re-paths nothing, as `reverse` never does
            self.mark_list_moves(*HOSTILE.moved)
        if not ok:
            exc = result
            if not refusal_named(self.rule, exc, blank):
                self.fail([f"{self.rule} raised {type(exc).__name__}: {exc}, which is none of its refusals"])
            event(f"refused: {self.rule}, {type(exc).__name__}"
                  + (f" (cycle, held {kind(target)})" if held and CYCLE_TEXT in str(exc) else ""))
            # a second __init__ refused for a cycle keeps its reset and what it
            # stored before the screen, as any refused construction does
            if not poked:
                self.check_refused(exc, before, target, values, keeps, held, root_path, old_members)
            if keeps == "reinit":
                self.after_reinit(target, old_members, old_path, held, root_path)
                self.refused_init[id(target)] = target
            if moves is not None and (keeps is not None or self.fired in ("poke", "adopt")):
                # a refusal that keeps what it wrote may have moved elements too
                self.mark_list_moves(target, moves)
            self.note_half_built_copies(before, sources)
            self.check_integrity()
            kept_nothing = all(signature(node) == old for node, old in before.values())
            if not poked and self.fired is None and (keeps is None or kept_nothing):
                self.check_refused_again(label, fn, {id(x): (x, signature(x)) for x in self.universe()})
            self.forget_calls()
            return False, exc
        for v in values:
            if kind(v):
                self.remember(v)
        if keeps == "reinit":
            self.after_reinit(target, old_members, old_path, held, root_path)
            self.refused_init.pop(id(target), None)
            self.half_built.pop(id(target), None)
            if kind(target) in ("dict", "list") and old_keys and spec_of(target) is not None:
                # a second __init__ of a dict merges into its members, of a list appends after
                # its elements: the spec it binds is applied to the values given only
                self.half_built[id(target)] = target
        if kind(result):
            self.remember(result)
        self.note_half_built_copies(before, sources)
        self.forget_calls()
        return True, result

    def forget_calls(self):
        hs.clear()
        ho.clear()
        ht.calls.clear()
        armed = HOSTILE.armed  # armed until it runs
        HOSTILE.__init__()
        HOSTILE.armed = armed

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
        loose, free_path = set(), set()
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
        # a value a refused store had adopted leaves as a replaced child does (no parent, the empty
        # path); one whose adoption was refused inside its own re-pathing keeps the path it was given
        for v in values:
            if kind(v) and id(v) in before and parent_of(v) is None and before[id(v)][1]["parent"] is None:
                free_path.update(id(x) for x in subtree(v))
        # the nodes a spec is applied to in place: the values written, and the target of a step that
        # binds a spec to what it holds (`use_value_spec`, a second `__init__`, which keeps its members)
        applied = set()
        for v in list(values) + ([target] if self.rule in ("use_value_spec", "reinit") else []):
            if kind(v):
                applied.update(id(x) for x in subtree(v))
        problems = []
        for key, (node, old) in before.items():
            if key in free:
                continue
            if key in free_path:
                old = dict(old, path=str(node.sym_path))
            new = signature(node)
            fields = list(old)
            kept_by_step = node is target and keeps in ("reinit", "slice", "extend", "sort")
            if key in applied and not kept_by_step and new["members"] != old["members"]:
                # a spec applied in place writes the values it formalises back as it goes
                # (a custom-typed value's answer, a default for a missing value, a transform's
                # rewrite): a refused binding takes those back, unless Python code changed the
                # tree meanwhile; any other step's error keeps them, never a node put in or taken out
                if self.rule == "use_value_spec" and self.fired is None:
                    problems.append(f"refused ({type(exc).__name__}: {exc}), yet the members of {describe(node)} "
                                    f"changed: {old['members']!r} -> {new['members']!r}")
                elif [(k, v) for k, v in new["members"] if isinstance(v, int)] != \
                        [(k, v) for k, v in old["members"] if isinstance(v, int)]:
                    problems.append(f"refused ({type(exc).__name__}: {exc}), yet the nodes {describe(node)} "
                                    f"holds changed: {old['members']!r} -> {new['members']!r}")
                fields.remove("members")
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
                # the values are written one by one (the emptied slots take the missing
                # value, which a spec may refuse): an error keeps the writes before it
                fields = ["parent", "path", "value_spec", "allow_partial", "sealed"]
            elif node is target and keeps == "sort":
                # a sort stopped by a comparison leaves the elements in some order
                fields = ["parent", "path", "value_spec", "allow_partial", "sealed"]
                if sorted(repr(v) for _, v in new["members"]) != sorted(repr(v) for _, v in old["members"]):
                    problems.append(f"refused sort changed the elements {describe(node)} holds")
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

    def check_refused_again(self, label, fn, after):
        """A refused step is refused again, and changes nothing the second time."""
        ok, _ = self.call(fn, hostile=False)
        if ok:
            self.fail([f"refused once, then accepted when repeated: {label}"])
        for key, (node, old) in after.items():
            if signature(node) != old:
                self.fail([f"refused twice, yet {describe(node)} changed the second time"])

    def after_reinit(self, target, old_members, old_path, held, root_path):
        """A second `__init__` keeps the members it keeps at their old paths
        when the node's path changed; the path of a held node given a
        root_path is left to the construction."""
        if held and root_path is not None and parent_of(target) is not None:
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
                    self.detached[id(v)] = (v, lst)
            elif after[id(v)] != i:
                self.path_stale[id(v)] = (v, lst)

    def list_step(self, label, lst, fn, negative_key=False, **kw):
        """A list step; with `negative_key` the value is written under the
        caller's negative index, which its path keeps."""
        before = children(lst)
        ok, result = self.run(label, fn, target=lst, moves=before, **kw)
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
        return self.remember(HostDict(value_spec=spec, allow_partial=True if spec is FIXED_DICT else allow_partial,
                                      root_path=root_path))

    @initialize(target=lists, spec=st.sampled_from(LIST_SPECS), allow_partial=st.booleans(), root_path=ROOT_PATHS)
    def first_list(self, spec, allow_partial, root_path):
        return self.remember(HostList(value_spec=spec, allow_partial=allow_partial, root_path=root_path))

    @initialize(target=objects, root_path=ROOT_PATHS)
    def first_object(self, root_path):
        return self.remember(Obj(root_path=root_path))

    @initialize(target=records, cls=st.sampled_from(RECORD_CLASSES), root_path=ROOT_PATHS)
    def first_record(self, cls, root_path):
        return self.remember(cls(root_path=root_path))

    @initialize(target=hosts)
    def first_host(self):
        return self.remember(HostNode())

    # ------------------------------------------------------------ the Python code a step runs

    @rule(action=st.sampled_from(list(ACTIONS)), node=one_node)
    def arm(self, action, node):
        """The first call into Python code of a later step (a key's `__eq__` or
        `__hash__`, a transform, a validator, a hook, a custom-typed value, a
        sort key, `__lt__`) runs `action`; `poke` writes into the step's
        target, or else `node`; `adopt` constructs `node` again holding the
        target."""
        HOSTILE.armed = (action, node[0])

    @rule(node=one_node, value=one_value)
    def thread_write(self, node, value):
        """A second thread writes between the steps."""
        (node,), (value,) = node, value
        value = self.fit(node, value)
        out = []

        def write():
            try:
                write_into(node, value)
            except Exception as exc:  # noqa: BLE001 - checked against the write's refusals
                out.append(exc)

        self.step = f"a second thread writes {value!r} into {describe(node)}"
        blank = blank_in(node)
        before = children(node) if kind(node) == "list" else []
        nodes_before, sources = {id(x) for x in self.universe()}, self.half_built_sigs()
        worker = threading.Thread(target=write)
        worker.start()
        worker.join()
        for exc in out:
            if not refusal_named("poke", exc, blank):
                self.fail([f"a write on a second thread raised {type(exc).__name__}: {exc}"])
        if not out and kind(value):
            self.remember(value)
        if kind(node) == "list":
            self.mark_list_moves(node, before)
        self.note_half_built_copies(nodes_before, sources)
        self.forget_calls()
        self.check_integrity()

    # ------------------------------------------------------------ threads racing within a step

    # what the walking thread does, each after a spin of the drawn length
    RACE_WALKS = st.lists(st.tuples(st.sampled_from(["seal", "re-path"]), st.sampled_from([0, 0, 300, 3000])),
                          min_size=1, max_size=3)
    # what the other thread does: (what, a node of the tree, another, a key, a value)
    RACE_OPS = st.lists(st.tuples(st.sampled_from(["write", "write", "reorder", "move"]), st.integers(0, 63),
                                  st.integers(0, 63), KEYS, one_value), min_size=1, max_size=3)

    @rule(node=one_node, which=st.integers(0, 63), walks=RACE_WALKS, ops=RACE_OPS)
    def thread_race(self, node, which, walks, ops):
        """One thread seals a node of a tree or re-paths its root while another
        writes into that tree, reorders its lists and moves its nodes; the
        outcome is some serial order's answer. The race runs on clones of the
        tree and of the values written (a few rounds, each on fresh ones), so
        what the race decided by chance never steers the steps after it."""
        (node,) = node
        if self.race_failure is not None:
            return
        root, _ = root_and_depth(node)
        values = [v for _, _, _, _, (v,) in ops if kind(v)]
        if any(id(x) in self.refused_init or id(x) in self.half_built or id(x) in self.rebound
               for x in reachable([root] + values)):
            return  # what a refused second __init__ left half-built clones as it can
        for _ in range(RACE_ROUNDS):
            if not self.race_round(root, which, walks, ops):
                break
        self.forget_calls()
        self.check_integrity()

    @staticmethod
    def fresh(value):
        """A clone of `value` no tree holds, or None where it cannot be made."""
        try:
            made = value.sym_clone()
        except Exception:  # noqa: BLE001 - a value that does not clone is left out of the race
            return None
        return made if kind(made) and (kind(made) == "host" or parent_of(made) is None) else None

    def race_round(self, original, which, walks, ops):
        """One race on a clone of `original`'s tree; False where there is no
        tree to race on."""
        root = self.fresh(original)
        if root is None or kind(root) == "host" or tree_problems(root):
            return False
        tree = subtree(root)
        node = tree[which % len(tree)]
        writable = [x for x in tree if kind(x) in ("dict", "list", "object")]
        if not writable:
            return False
        lists = [x for x in writable if kind(x) == "list"]
        holders = [x for x in writable if kind(x) != "list" and children(x)]
        plan = []  # (what, target, another node or the value, key, index)
        for what, a, b, key, (value,) in ops:
            # a key spelled as another is not raced: the path takes the write's spelling
            key = str.lower(key) if isinstance(key, IKey) else key
            if what == "reorder" and lists:
                plan.append(("sort" if a % 2 else "reverse", lists[b % len(lists)], None, key, a))
            elif what == "move" and holders:
                plan.append(("move", holders[a % len(holders)], writable[b % len(writable)], key, b))
            else:
                target = writable[a % len(writable)]
                if kind(value):
                    value = self.fresh(value)
                    value = 7 if value is None or kind(value) == "host" else self.fit(target, value)
                plan.append(("write", target, value, key, b))
        # Two writers without a lock: the tree is promised whole only where the
        # README names no outcome of the race (no sort holding a list a walk
        # meets, no key whose own code runs inside the dict's store).
        promised = not any(w == "sort" or isinstance(k, NKey) for w, _, _, k, _ in plan)
        paths = iter([P("race1"), P("race2.x"), P("race3")])
        walks = [(how, spin, next(paths) if how == "re-path" else None) for how, spin in walks]
        self.step = (f"a race on a clone of {describe(original)}'s tree: one thread "
                     f"{', '.join(f'{h} {p or describe(node)}' for h, _, p in walks)}; the other "
                     + "; ".join(f"{w} {describe(t)} {describe(o) if kind(o) else repr(o)} {k!r} {i}"
                                 for w, t, o, k, i in plan))
        blank = blank_in(root)
        walk_errors, log, start = [], [], threading.Barrier(2)
        taken = []  # the nodes a move took out

        def attempt(label, target, fn, value=None):
            """One write of the other thread, with what the checks need."""
            entry = {"label": label, "target": target, "sealed": sealed_of(target), "before": member_sig(target),
                     "value": value}
            if kind(value):
                entry["value_was"] = (parent_of(value), value.sym_path)
            try:
                fn()
                entry["error"] = None
            except Exception as exc:  # noqa: BLE001 - checked after the race
                entry["error"] = exc
            entry["after"] = member_sig(target)
            log.append(entry)
            return entry["error"] is None

        def sort_key(v):
            slow()
            return type(v).__name__

        def put(target, key, value, index):
            k = kind(target)
            if k == "dict":
                return attempt(f"{describe(target)}[{key!r}] = ", target, lambda: target.__setitem__(key, value), value)
            if k == "object":
                return attempt(f"{describe(target)}.a = ", target, lambda: setattr(target, "a", value), value)
            size = list.__len__(target)
            if size and index % 2:
                return attempt(f"{describe(target)}[{index % size}] = ", target,
                               lambda: target.__setitem__(index % size, value), value)
            return attempt(f"{describe(target)}.append", target, lambda: target.append(value), value)

        def writes():
            for what, target, other_node, key, index in plan:
                if what == "write":
                    put(target, key, other_node, index)
                elif what == "reverse":
                    attempt(f"{describe(target)}.reverse()", target, target.reverse)
                elif what == "sort":
                    attempt(f"{describe(target)}.sort()", target, lambda t=target: t.sort(key=sort_key))
                else:
                    held = children(target)
                    if not held:
                        continue
                    field, child = held[index % len(held)]
                    if kind(target) == "dict":
                        took = attempt(f"del {describe(target)}[{field!r}]", target,
                                       lambda: target.__delitem__(field))
                    else:
                        took = attempt(f"{describe(target)}.{field} = None", target,
                                       lambda: setattr(target, field, None))
                    if took:
                        taken.append(child)
                    # the node taken out goes elsewhere in the tree, where that keeps it a tree within bounds
                    if took and not self.is_up(other_node, child):
                        _, depth = root_and_depth(other_node)
                        if depth + 1 + height(child) <= MAX_DEPTH:
                            put(other_node, key, child, index)

        def other():
            start.wait()
            try:
                writes()
            except BaseException as exc:  # noqa: BLE001 - the model's own fault, reported after the race
                walk_errors.append(("other thread's bookkeeping", exc))

        def walker():
            start.wait()
            for how, spin, path in walks:
                sum(range(spin))
                try:
                    if how == "seal":
                        node.sym_seal(True)
                    else:
                        root.sym_setpath(path)
                except Exception as exc:  # noqa: BLE001 - checked after the race
                    walk_errors.append((how, exc))

        race(walker, other)
        problems = []
        for how, exc in walk_errors:
            if not (blank and type(exc) is BLANK[0] and re.search(BLANK[1], str(exc))):
                problems.append(f"race: the {how} raised {type(exc).__name__}: {exc}")
        if any(how == "seal" for how, _, _ in walks) and not walk_errors and not sealed_of(node):
            problems.append(f"race: {describe(node)} is not sealed after its seal")
        last_path = [path for how, _, path in walks if how == "re-path"][-1:]
        if last_path and not walk_errors and root.sym_path != last_path[0]:
            problems.append(f"race: {describe(root)} is not at the path of its last re-path")
        for entry in log:
            exc, target, label = entry["error"], entry["target"], entry["label"]
            what = f"race: {label}{entry['value']!r}" if label.endswith(" = ") else f"race: {label}"
            if exc is None:
                if entry["sealed"]:
                    problems.append(f"{what} was accepted, yet its node was sealed when it began")
            elif not refusal_named("race", exc, blank):
                problems.append(f"{what} raised {type(exc).__name__}: {exc}, which is none of a write's refusals")
            elif type(exc) is SEALED[0]:
                # refused as sealed: it changed nothing, and the node stays sealed
                if not sealed_of(target):
                    problems.append(f"{what} was refused as sealed, yet {describe(target)} is not sealed")
                if entry["after"] != entry["before"]:
                    problems.append(f"{what} was refused as sealed, yet changed what {describe(target)} holds: "
                                    f"{entry['before']!r} -> {entry['after']!r}")
                value = entry["value"]
                if kind(value):
                    # (a re-path of the other thread may give a value it still holds a new path)
                    parent, path = entry["value_was"]
                    repaths = any(how == "re-path" for how, _, _ in walks)
                    if parent_of(value) is not parent or (parent is None and value.sym_path != path and not repaths):
                        problems.append(f"{what} was refused as sealed, yet {describe(value)} was adopted: it names "
                                        f"{describe(parent_of(value))}")
        # every node the race touched is in a sound tree: each child names its holder, sits at its place
        # (a list's at an index of it), is sealed with its holder, once, with no cycle
        # (the model's own host container is no part of it)
        touched = [x for x in taken + [e["value"] for e in log] if kind(x) not in (None, "host")]
        if promised:
            problems += [f"race: {p}" for p in tree_problems(root, *touched)]
        event(f"race: {len(log)} writes, {sum(e['error'] is not None for e in log)} refused")
        if problems:
            shown = "\n  ".join(problems[:8])
            self.race_failure = f"after step {self.step}:\n  {shown}"
            return False
        return True

    # ------------------------------------------------------------ readers racing one writer

    # what the writing thread does to one node of the tree: (what, a key, a value, an index)
    READER_RACE_WRITES = st.lists(st.tuples(st.sampled_from(["write", "write", "delete", "reverse"]), KEYS,
                                            one_value, st.integers(0, 63)), min_size=1, max_size=4)

    @rule(node=one_node, which=st.integers(0, 63), writes=READER_RACE_WRITES)
    def reader_race(self, node, which, writes):
        """Reader threads read a tree (item and attribute reads, iteration,
        `len`, `in`, listings, `sym_*` and key-path queries, `format`, JSON,
        copies, pickle) while one thread writes into one node of it. The race
        runs on a clone of the tree, so what it decided by chance never steers
        the steps after it."""
        (node,) = node
        if self.race_failure is not None:
            return
        original, _ = root_and_depth(node)
        if any(id(x) in self.refused_init or id(x) in self.half_built or id(x) in self.rebound
               for x in reachable([original])):
            return  # what a refused second __init__ left half-built clones as it can
        root = self.fresh(original)
        if root is None or kind(root) == "host" or tree_problems(root):
            return
        tree = subtree(root)
        writable = [x for x in tree if kind(x) in ("dict", "list", "object")]
        if not writable:
            return
        target = writable[which % len(writable)]
        plan = []
        for what, key, (value,), index in writes:
            if kind(value):
                value = self.fresh(value)
                value = 7 if value is None or kind(value) == "host" else self.fit(target, value)
            key = str.lower(key) if isinstance(key, IKey) else key
            if kind(target) == "dict":
                # a key spelled as a stored one is written as stored: the path takes the write's spelling
                key = next((k for k in list(dict.keys(target)) if k == key), key)
            plan.append((what, key, value, index))
        self.step = (f"readers race a writer over a clone of {describe(original)}'s tree, writing into "
                     f"{describe(target)}: " + "; ".join(f"{w} {k!r} {v!r} {i}" for w, k, v, i in plan))
        if not self.reader_race_round(root, target, plan):
            return
        self.forget_calls()
        self.check_integrity()

    @staticmethod
    def race_reads(root, target):
        """The reads of the race, by name: (read, whether each answer is one
        state of the tree). Each is one read of the module's: the writer
        changes one node, so an answer is one state of each node it reports
        exactly when it is the answer at one of the writer's steps. A list's
        `in` compares element by element, as a plain list's does: only that it
        raises nothing where the serial read does not is checked."""
        k = kind(target)
        keys = ["a", "count"] if k == "object" else [0, -1] if k == "list" else ["a", "b"]
        path = target.sym_path
        reads = {
            "JSON": (lambda: n._native_to_json_walk(root), True),
            "format": (lambda: n.format(root, compact=True, strip_object_id=True), True),
            "format, verbose": (lambda: n.format(root, verbose=True, strip_object_id=True), True),
            "sym_clone": (lambda: root.sym_clone(), True),
        }
        if kind(root) in ("dict", "list"):
            reads["copy.copy"] = (lambda: copy.copy(root), True)
            if picklable(root):
                reads["deepcopy"] = (lambda: copy.deepcopy(root), True)
                reads["pickle"] = (lambda: pickled(root), True)
        # (a query into the written node's members tests its presence and reads it in two calls: a
        # member removed between them raises)
        reads["key-path query"] = (lambda: path.query(root), True)
        reads["key-path exists"] = (lambda: path.exists(root), True)
        for key in keys:
            reads[f"sym_hasattr {key!r}"] = (lambda key=key: target.sym_hasattr(key), True)
        if k == "object":
            for key in keys:
                reads[f"attribute {key!r}"] = (lambda key=key: getattr(target, key), True)
            reads["field dict"] = (lambda: dict(target.field_dict() or {}), True)
            reads["sym_values"] = (lambda: target.sym_values(), True)
            return reads
        reads["len"] = (lambda: len(target), True)
        reads["iteration"] = (lambda: list(target), True)
        reads["sym_keys"] = (lambda: list(target.sym_keys()), True)
        reads["sym_values"] = (lambda: list(target.sym_values()), True)
        reads["sym_items"] = (lambda: list(target.sym_items()), True)
        for key in keys:
            reads[f"item {key!r}"] = (lambda key=key: target[key], True)
            reads[f"raw item {key!r}"] = (lambda key=key: target._sym_getattr(key), True)
        if k == "dict":
            reads["copy of the storage"] = (lambda: dict(target), True)
            for key in keys:
                reads[f"get {key!r}"] = (lambda key=key: target.get(key), True)
                reads[f"in {key!r}"] = (lambda key=key: key in target, True)
        else:
            reads["in 7"] = (lambda: 7 in target, False)
        return reads

    def reader_race_round(self, root, target, plan):
        """One race; False where it went wrong (reported at the end of the run)."""
        reads = self.race_reads(root, target)

        def answer(read):
            try:
                return canon(read())
            except BaseException as exc:  # noqa: BLE001 - an answer of its own, compared below
                return ("raised", type(exc).__name__)

        def all_answers():
            return {name: answer(read) for name, (read, _) in reads.items()}

        def write(what, key, value, index):
            k = kind(target)
            if k == "dict":
                if what == "delete":
                    target.__delitem__(key)
                else:
                    target[key] = value
            elif k == "list":
                size = list.__len__(target)
                if what == "reverse":
                    target.reverse()
                elif what == "delete" and size:
                    target.pop(index % size)
                elif size and index % 2:
                    target[index % size] = value
                else:
                    target.append(value)
            else:
                setattr(target, ["a", "count", "m", "l"][index % 4], None if what == "delete" else value)

        blank = blank_in(root)
        states, write_errors, seen, last_tree = [], [], {name: [] for name in reads}, []
        start, done = threading.Barrier(3), threading.Event()

        def writer():
            start.wait()
            try:
                states.append(all_answers())
                for step in plan:
                    try:
                        write(*step)
                    except Exception as exc:  # noqa: BLE001 - checked after the race
                        write_errors.append(exc)
                    states.append(all_answers())
                last_tree.append(canon(root))
            finally:
                done.set()

        def reader(order):
            start.wait()
            while True:
                last = done.is_set()
                for name in order:
                    seen[name].append(answer(reads[name][0]))
                if last:
                    return

        names = list(reads)
        race(writer, lambda: reader(names), lambda: reader(names[::-1]))
        problems = []
        for exc in write_errors:
            if not refusal_named("race", exc, blank):
                problems.append(f"reader race: the writer raised {type(exc).__name__}: {exc}")
        for name, (_, one_state) in reads.items():
            given = [s[name] for s in states]
            for got in seen[name]:
                if got[0] == "raised" and got not in given:
                    problems.append(f"reader race: {name} raised {got[1]}, which no state of the tree raises")
                elif one_state and got not in given:
                    problems.append(f"reader race: {name} answered {got!r}, no state of the tree: {given!r}")
        if not last_tree or canon(root) != last_tree[0]:
            problems.append("reader race: the readers changed the tree")
        problems += [f"reader race: {p}" for p in tree_problems(root)]
        event(f"reader race: {len(plan)} writes into a {kind(target)}")
        if problems:
            shown = "\n  ".join(problems[:8])
            self.race_failure = f"after step {self.step}:\n  {shown}"
            return False
        return True

    def teardown(self):
        if self.race_failure is not None:
            raise AssertionError(self.race_failure)

    # ------------------------------------------------------------ construction

    @rule(target=dicts, items=st.dictionaries(KEYS, values, max_size=3), spec=st.sampled_from(DICT_SPECS),
          allow_partial=st.booleans(), root_path=ROOT_PATHS)
    def new_dict(self, items, spec, allow_partial, root_path):
        items = dict(zip(items, self.fit_all(None, items.values())))
        ok, result = self.step_checked(
            f"HostDict({items!r}, value_spec={spec!r}, allow_partial={allow_partial}, root_path={root_path!r})",
            lambda: HostDict(items, value_spec=spec, allow_partial=allow_partial, root_path=root_path),
            rule="construct", values=list(items.values()), keeps="construct")
        return result if ok else multiple()

    @rule(target=lists, items=st.lists(values, max_size=3), spec=st.sampled_from(LIST_SPECS),
          allow_partial=st.booleans(), root_path=ROOT_PATHS, source=LIST_SOURCES)
    def new_list(self, items, spec, allow_partial, root_path, source):
        items = self.fit_all(None, items)
        make = list_source(items, source)
        ok, result = self.step_checked(
            f"HostList({source} of {items!r}, value_spec={spec!r}, allow_partial={allow_partial}, "
            f"root_path={root_path!r})",
            lambda: HostList(make(), value_spec=spec, allow_partial=allow_partial, root_path=root_path),
            rule="construct", values=items, keeps="construct")
        return result if ok else multiple()

    @rule(target=dicts, depth=st.integers(1, MAX_DEPTH - 1), lists_at=st.sets(st.integers(0, MAX_DEPTH - 1)))
    def new_chain(self, depth, lists_at):
        """A tree `depth` + 1 nodes tall, one node on each level."""
        def build():
            node = HostDict(a=1)
            for level in range(depth):
                node = HostList([node]) if level in lists_at else HostDict(a=node)
            return HostDict(a=node)

        ok, result = self.step_checked(f"a chain {depth + 1} nodes tall", build, rule="construct", keeps="construct")
        return result if ok else multiple()

    @rule(target=objects, cls=st.sampled_from(OBJECT_CLASSES), fields=st.dictionaries(FIELD_NAMES, values, max_size=3),
          root_path=ROOT_PATHS)
    def new_object(self, cls, fields, root_path):
        fields = dict(zip(fields, self.fit_all(None, fields.values())))
        ok, result = self.step_checked(
            f"{cls.__name__}(**{fields!r}, root_path={root_path!r})", lambda: cls(**fields, root_path=root_path),
            rule="construct", values=list(fields.values()), keeps="construct")
        return result if ok else multiple()

    @rule(target=records, cls=st.sampled_from(RECORD_CLASSES), fields=st.dictionaries(FIELD_NAMES, values, max_size=3),
          root_path=ROOT_PATHS)
    def new_record(self, cls, fields, root_path):
        fields = dict(zip(fields, self.fit_all(None, fields.values())))
        ok, result = self.step_checked(
            f"{cls.__name__}(**{fields!r}, root_path={root_path!r})", lambda: cls(**fields, root_path=root_path),
            rule="construct", values=list(fields.values()), keeps="construct")
        return result if ok else multiple()

    @rule(target=hosts, items=st.dictionaries(KEYS, values, max_size=3))
    def new_host(self, items):
        items = dict(zip(items, self.fit_all(None, items.values())))

        def build():
            node = HostNode()
            for key, value in items.items():
                node.put(key, value)
            return node

        ok, result = self.step_checked(f"HostNode({items!r})", build, rule="host write", values=list(items.values()),
                                       keeps="construct")
        return result if ok else multiple()

    @rule(node=hosts, key=KEYS, value=one_value)
    def host_write(self, node, key, value):
        (value,) = value
        value = self.fit(node, value)
        self.step_checked(f"{describe(node)}.put({key!r}, {value!r})", lambda: node.put(key, value), rule="host write",
                          target=node, values=[value])

    # ------------------------------------------------------------ picking held nodes

    def pick(self, parent, index, want):
        found = [v for _, v in children(parent) if kind(v) == want]
        if not found:
            return multiple()
        return self.remember(found[index % len(found)])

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

    @rule(target=hosts, parent=one_node, index=st.integers(0, 3))
    def held_host(self, parent, index):
        return self.pick(parent[0], index, "host")

    # ------------------------------------------------------------ dict writes

    @rule(d=dicts, key=KEYS, value=one_value, route=st.sampled_from(["item", "no-check"]))
    def dict_write(self, d, key, value, route):
        (value,) = value
        value = self.fit(d, value)
        if route == "item":
            fn = lambda: d.__setitem__(key, value)  # noqa: E731
        else:
            fn = lambda: d._set_item_without_permission_check(key, value)  # noqa: E731
        self.step_checked(f"{describe(d)} {route} write [{key!r}] = {value!r}", fn, rule="dict write", target=d,
                          values=[value], unseals=route == "no-check")

    @rule(d=dicts, key=KEYS)
    def dict_delete(self, d, key):
        self.step_checked(f"del {describe(d)}[{key!r}]", lambda: d.__delitem__(key), rule="dict delete", target=d)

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
        self.list_step(f"{describe(lst)} {route} write [{index}] = {value!r}", lst, fn, rule="list write",
                       values=[value], negative_key=index < 0, unseals=route.startswith("no-check"))

    @rule(lst=lists, start=st.integers(-3, 3), stop=st.integers(-3, 3), step=st.sampled_from([1, 1, -1, 2]),
          items=st.lists(values, max_size=3), insertion=st.booleans())
    def list_slice_write(self, lst, start, stop, step, items, insertion):
        items = self.fit_all(lst, items)
        written = [Insertion(v) for v in items[:1]] + items[1:] if insertion else items
        self.list_step(f"{describe(lst)}[{start}:{stop}:{step}] = {written!r}", lst,
                       lambda: lst.__setitem__(slice(start, stop, step), written), rule="list slice", values=items,
                       keeps="slice")

    @rule(lst=lists, value=one_value)
    def list_append(self, lst, value):
        (value,) = value
        value = self.fit(lst, value)
        self.list_step(f"{describe(lst)}.append({value!r})", lst, lambda: lst.append(value), rule="list grow",
                       values=[value])

    @rule(lst=lists, index=st.integers(-3, 3), value=one_value)
    def list_insert(self, lst, index, value):
        (value,) = value
        value = self.fit(lst, value)
        self.list_step(f"{describe(lst)}.insert({index}, {value!r})", lst, lambda: lst.insert(index, value),
                       rule="list grow", values=[value], negative_key=index < 0)

    @rule(lst=lists, items=st.lists(values, max_size=3), source=LIST_SOURCES)
    def list_extend(self, lst, items, source):
        items = self.fit_all(lst, items)
        make = list_source(items, source)
        self.list_step(f"{describe(lst)}.extend({source} of {items!r})", lst, lambda: lst.extend(make()),
                       rule="list grow", values=items, keeps="extend")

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
        self.list_step(f"{describe(lst)} {how} at {index}", lst, fn, rule="list take out")

    @rule(lst=lists, how=st.sampled_from(["clear", "sort", "sort by __lt__", "reverse"]))
    def list_reorder(self, lst, how):
        def key(v):
            fire("sort key")
            return type(v).__name__

        fn = {
            "clear": lambda: lst.clear(),
            "sort": lambda: lst.sort(key=key),
            "sort by __lt__": lambda: lst.sort(),
            "reverse": lambda: lst.reverse(),
        }[how]
        self.list_step(f"{describe(lst)}.{how}()", lst, fn, rule="list reorder",
                       keeps="sort" if how.startswith("sort") else None)

    # ------------------------------------------------------------ object writes

    @rule(obj=objects, field=FIELD_NAMES, value=one_value,
          route=st.sampled_from(["attribute", "attribute", "no-check"]))
    def object_write(self, obj, field, value, route):
        (value,) = value
        value = self.fit(obj, value)
        if route == "no-check":
            fn = lambda: n._native_object_set_item_no_check(obj, field, value)  # noqa: E731
        else:
            fn = lambda: setattr(obj, field, value)  # noqa: E731
        self.step_checked(f"{describe(obj)}.{field} = {value!r} ({route})", fn, rule="object write", target=obj,
                          values=[value], unseals=route == "no-check")

    # ------------------------------------------------------------ a second __init__

    def reinit(self, label, node, fn, values, root_path):
        # a node constructed again takes the seal its arguments give, whatever its holder's
        self.step_checked(label, fn, rule="reinit", target=node, values=values, keeps="reinit", root_path=root_path,
                          unseals=True)

    @staticmethod
    def root_kw(root_path):
        return {} if root_path is None else {"root_path": root_path}

    @rule(d=dicts, items=st.dictionaries(KEYS, values, max_size=3), spec=st.sampled_from(DICT_SPECS), root_path=ROOT_PATHS)
    def reinit_dict(self, d, items, spec, root_path):
        items = dict(zip(items, self.fit_all(d, items.values())))
        kw = dict(self.root_kw(root_path), value_spec=spec)
        self.reinit(f"reinit {describe(d)}.__init__({items!r}, **{kw!r})", d, lambda: d.__init__(items, **kw),
                    list(items.values()), root_path)

    @rule(lst=lists, items=st.lists(values, max_size=3), spec=st.sampled_from(LIST_SPECS), root_path=ROOT_PATHS,
          source=LIST_SOURCES)
    def reinit_list(self, lst, items, spec, root_path, source):
        items = self.fit_all(lst, items)
        make = list_source(items, source)
        kw = dict(self.root_kw(root_path), value_spec=spec)
        self.reinit(f"reinit {describe(lst)}.__init__({source} of {items!r}, **{kw!r})", lst,
                    lambda: lst.__init__(make(), **kw), items, root_path)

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
            self.rebound[id(node)] = (node, parent_of(node))

    @rule(node=st.tuples(st.one_of(dicts, lists)), dict_spec=st.sampled_from(DICT_SPECS), list_spec=st.sampled_from(LIST_SPECS),
          allow_partial=st.sampled_from([None, True, False]))
    def use_value_spec(self, node, dict_spec, list_spec, allow_partial):
        (node,) = node
        spec = dict_spec if kind(node) == "dict" else list_spec
        kw = {} if allow_partial is None else {"allow_partial": allow_partial}
        self.note_rebound(node)
        self.step_checked(f"{describe(node)}.use_value_spec({spec!r}, **{kw})",
                          lambda: node.use_value_spec(spec, **kw), rule="use_value_spec", target=node)

    @rule(node=one_node, sealed=st.booleans())
    def seal(self, node, sealed):
        (node,) = node
        self.step_checked(f"{describe(node)}.sym_seal({sealed})", lambda: node.sym_seal(sealed), rule="seal",
                          target=node, keeps="seal", unseals=not sealed)

    # ------------------------------------------------------------ copies and clones

    def compare_copy(self, label, original, result, expected, keeps_spec):
        """`result` holds what `expected` (the original's members, as the route
        gives them) holds, node by node, in nodes of its own; with
        `keeps_spec` each copied node has the spec and allow-partial flag of
        the node it copies."""
        problems = []

        def same_node(a, b, where, top):
            if type(b) is not type(a):
                problems.append(f"copy: {label} has a {type(b).__name__} at {where}, the original a {type(a).__name__}")
                return
            if b is a:
                problems.append(f"copy: {label} shares the node {describe(a)} at {where}")
                return
            # a member's allow-partial flag is the one its new holder gives it
            if keeps_spec and kind(a) in ("dict", "list") and (
                    spec_of(b) != spec_of(a) or (top and allow_partial_of(b) != allow_partial_of(a))):
                problems.append(f"copy: {label} at {where} has spec {spec_of(b)!r} and allow_partial "
                                f"{allow_partial_of(b)}, the original {spec_of(a)!r} and {allow_partial_of(a)}")
            if not top:
                same_members(members(a), members(b), where)

        def same_members(want, got, where):
            if [k for k, _ in got] != [k for k, _ in want]:
                problems.append(f"copy: {label} has the keys {[k for k, _ in got]!r} at {where!r}, "
                                f"the original {[k for k, _ in want]!r}")
                return
            for (key, value), (_, copied) in zip(want, got):
                if kind(value):
                    same_node(value, copied, f"{where}.{key}", False)
                elif kind(copied) or scalar_sig(unrewritten(copied)) != scalar_sig(unrewritten(value)):
                    problems.append(f"copy: {label} holds {copied!r} at {where}.{key}, the original {value!r}")

        same_node(original, result, "the root", True)
        if not problems:
            same_members(list(enumerate(expected)) if kind(result) == "list" else expected, members(result), "")
        if problems:
            self.fail(problems)

    def copy_step(self, label, original, fn, expected, keeps_spec, refusable=False):
        exempt = any(id(x) in self.refused_init or id(x) in self.half_built or id(x) in self.rebound
                     for x in subtree(original))
        before = {id(x) for x in self.universe()}
        ok, result = self.run(label, fn, rule="copy")
        if exempt:
            # what a refused second __init__ left half-built copies as it can; a node
            # constructed again in its place may hold what the place's spec refuses,
            # which a copy of its holder validates again, or a clone copies as it is
            self.half_built.update((id(x), x) for x in self.universe() if id(x) not in before)
            self.check_integrity()
            return result if ok else multiple()
        self.check_integrity()
        if not ok:
            if not refusable and self.fired != "raise":
                self.fail([f"copy: {label} raised {type(result).__name__}: {result}"])
            return multiple()
        if self.fired not in ("poke", "adopt"):
            self.compare_copy(label, original, result, expected, keeps_spec)
        return result

    # route: (copy, the members it holds from the original's, whether it keeps the specs)
    LIST_COPIES = {
        "copy": (lambda lst: lst.copy(), lambda e: e, True),
        "copy.copy": (copy.copy, lambda e: e, False),
        "deepcopy": (copy.deepcopy, lambda e: e, False),
        "pickle": (pickled, lambda e: e, False),
        "sym_clone": (lambda lst: lst.sym_clone(), lambda e: e, True),
        "+ []": (lambda lst: lst + [], lambda e: e, True),
        "+ [7]": (lambda lst: lst + [7], lambda e: e + [7], True),
        "* 0": (lambda lst: lst * 0, lambda e: [], True),
        "* 1": (lambda lst: lst * 1, lambda e: e, True),
        "* 2": (lambda lst: lst * 2, lambda e: e * 2, True),
        "2 *": (lambda lst: 2 * lst, lambda e: e * 2, True),
    }
    DICT_COPIES = {
        "copy.copy": (copy.copy, False),
        "deepcopy": (copy.deepcopy, False),
        "pickle": (pickled, False),
        "sym_clone": (lambda d: d.sym_clone(), True),
    }

    @rule(target=lists, lst=lists, how=st.sampled_from(list(LIST_COPIES)))
    def copy_list(self, lst, how):
        if len(subtree(lst)) * 2 > MAX_TREE or (how in ("deepcopy", "pickle") and not picklable(lst)):
            return multiple()
        fn, expect, keeps_spec = self.LIST_COPIES[how]
        expected = expect([v for _, v in members(lst)])
        spec = spec_of(lst)
        # a copy that would pass the max size, and 7 where the spec takes no int, are refused
        refusable = spec is not None and (
            (spec.max_size is not None and len(expected) > spec.max_size) or (how == "+ [7]" and spec != INT_LIST))
        return self.copy_step(f"{describe(lst)} {how}", lst, lambda: fn(lst), expected, keeps_spec, refusable)

    @rule(target=dicts, d=dicts, how=st.sampled_from(list(DICT_COPIES)))
    def copy_dict(self, d, how):
        if len(subtree(d)) * 2 > MAX_TREE or (how in ("deepcopy", "pickle") and not picklable(d)):
            return multiple()
        fn, keeps_spec = self.DICT_COPIES[how]
        return self.copy_step(f"{describe(d)} {how}", d, lambda: fn(d), members(d), keeps_spec)

    @rule(target=objects, obj=objects)
    def clone_object(self, obj):
        if len(subtree(obj)) * 2 > MAX_TREE:
            return multiple()
        return self.copy_step(f"{describe(obj)}.sym_clone()", obj, lambda: obj.sym_clone(), members(obj), True)

    @rule(target=records, rec=records)
    def clone_record(self, rec):
        if len(subtree(rec)) * 2 > MAX_TREE:
            return multiple()
        return self.copy_step(f"{describe(rec)}.sym_clone()", rec, lambda: rec.sym_clone(), members(rec), True)

    # ------------------------------------------------------------ rebuilt as sym_clone makes it

    # how the copy module or the unpickler rebuilds a dict or list (a binding pickles by reference)
    REBUILDS = {
        "copy.copy": copy.copy,
        "deepcopy": copy.deepcopy,
        **{f"pickle-{p}": (lambda node, p=p: pickled(node, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    }

    @rule(node=st.tuples(st.one_of(dicts, lists)), how=st.sampled_from(list(REBUILDS)))
    def rebuild_as_clone(self, node, how):
        """A dict or list the copy module or the unpickler rebuilds is the node `sym_clone` makes of
        it: the same members and specs node by node, the clone's allow-partial, writability and wrap
        flags, unsealed, and the clone's answer to a write."""
        (node,) = node
        if len(subtree(node)) * 2 > MAX_TREE or (how != "copy.copy" and not picklable(node)):
            return
        exempt = any(id(x) in self.refused_init or id(x) in self.half_built or id(x) in self.rebound
                     for x in subtree(node))
        clone = None
        if not exempt:
            try:
                clone = node.sym_clone()  # outside the step: no armed code runs
            except Exception:  # noqa: BLE001 - no clone to hold the rebuild to
                return
        expected = [v for _, v in members(node)] if kind(node) == "list" else members(node)
        result = self.copy_step(f"{describe(node)} {how} (as sym_clone)", node, lambda: self.REBUILDS[how](node),
                                expected, True)
        if clone is None or kind(result) != kind(node) or self.fired in ("poke", "adopt"):
            return
        flags = [(allow_partial_of(x), x._accessor_writable, x._wrap, sealed_of(x)) for x in (clone, result)]
        if flags[1] != flags[0]:
            self.fail([f"rebuild: {how} of {describe(node)} has (allow_partial, accessor_writable, wrap, sealed) "
                       f"{flags[1]}, sym_clone {flags[0]}"])
        answers = []
        for x in (clone, result):
            try:
                write_into(x, "bad")
                answers.append(None)
            except Exception as exc:  # noqa: BLE001 - compared below
                answers.append(type(exc))
        if answers[1] != answers[0]:
            self.fail([f"rebuild: {how} of {describe(node)} answers a write of 'bad' with {answers[1]}, "
                       f"sym_clone with {answers[0]}"])


TreeModel.TestCase.settings = settings(
    max_examples=EXAMPLES,
    stateful_step_count=STEPS,
    derandomize=SEED is None,
    database=None,
    deadline=None,
    print_blob=False,
    report_multiple_bugs=False,
    phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink],
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large],
)
if SEED is not None:
    seed(int(SEED))(TreeModel)
TestTreeModel = TreeModel.TestCase
