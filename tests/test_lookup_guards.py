"""Look-ups of user classes and values that can run Python code on a
recursive route hold a guard level: a class attribute read by construction
whose descriptor constructs again, and an `isinstance` test (the `Insertion`
and missing-value tests) whose `__class__` property writes again, end in
RecursionError on any stack, never a crash. Each runs in a child
interpreter, on the main thread and on a thread with a 256 KiB stack.
Python code that starts a native operation again from inside it (a key's
hash, a hook, a change handler, a finalizer) meets the stack check of every
entry from the interpreter, on threads of 256 KiB and 1 MiB."""

import os

import pytest

from small_stack import outcome_in_child

STACKS = pytest.mark.parametrize("kib", [None, 256], ids=["main thread", "small stack"])

# A class attribute `name` of `cls` replaced by a descriptor that, once armed,
# runs `again` before it gives the value the class had.
CLASS_READ_AGAIN = """
armed = []
def reading_again(cls, name, again):
    value = next((k.__dict__[name] for k in cls.__mro__ if name in k.__dict__), None)
    class Desc:
        def __get__(self, obj, owner):
            if armed:
                again()
            return value if obj is None or not hasattr(value, "__get__") else value.__get__(obj, owner)
    setattr(cls, name, Desc())
"""

CONSTRUCTIONS = {
    "native record": ('R = hr.record_class("R", {"a": (typing.Any, None)})', "R(a=1)"),
    "driver record": ('R = hr.record_class("R", {"a": (typing.Any, None)}, native=False)', "R(a=1)"),
    "object": ("class R(ho.HostObject):\n    a: typing.Any = None", "R(a=1)"),
}

# (construction, class attribute read natively by that construction)
CLASS_READS = [
    ("native record", "__sym_options__"),
    ("native record", "sym_fields"),
    ("native record", "__slot_field_names__"),
    ("native record", "__slot_symbolic_field_names__"),
    # The driver's Python code reads the others itself, before native code.
    ("driver record", "sym_fields"),
    ("object", "_sym_alias_maps"),
    ("object", "_sym_post_init_overridden"),
    ("object", "__sym_options__"),
    ("object", "sym_fields"),
]


@STACKS
@pytest.mark.parametrize("kind, name", CLASS_READS, ids=[f"{k}-{n}" for k, n in CLASS_READS])
def test_a_class_read_of_construction_that_constructs_again(run_py, kind, name, kib):
    define, call = CONSTRUCTIONS[kind]
    setup = f"import typing\n{CLASS_READ_AGAIN}\n{define}\nreading_again(R, {name!r}, lambda: {call})\narmed.append(1)"
    assert outcome_in_child(run_py, setup, call, kib) == "RecursionError"


# A construction hook that constructs again: each construction holds a level.
HOOK_AGAIN = {
    "object on_sym_post_init": "class R(ho.HostObject):\n    a: typing.Any = None\n    def on_sym_post_init(self):\n        R(a=1)",
    "object on_sym_validate": "class R(ho.HostObject):\n    a: typing.Any = None\n    def on_sym_validate(self):\n        R(a=1)",
    "native record on_sym_post_init": (
        'R = hr.record_class("R", {"a": (typing.Any, None)}, namespace={"on_sym_post_init": lambda self: R(a=1)})'
    ),
}


@STACKS
@pytest.mark.parametrize("define", HOOK_AGAIN.values(), ids=HOOK_AGAIN.keys())
def test_a_construction_hook_that_constructs_again(run_py, define, kib):
    assert outcome_in_child(run_py, f"import typing\n{define}", "R(a=1)", kib) == "RecursionError"


# A record class attribute read again by a route over records: each level
# takes a fresh record from the pool.
RECORD_ROUTE_AGAIN = """
import typing
R = hr.record_class("R", {"a": (typing.Any, None)})
pool = iter([R(a=hs.HostDict(x=1)) for _ in range(1500)])
paths = iter(range(10**6))
def step():
    %s
"""

RECORD_ROUTES = {
    "clone construction": "n._native_object_clone_construct(R.__new__(R), False, True, {'a': 1}, next(pool), True, {})",
    "sym_setpath": "next(pool).sym_setpath(n.KeyPath(f'p{next(paths)}'))",
    "sym_setparent": "next(pool).sym_setparent(hs.HostDict())",
    "sym_seal": "next(pool).sym_seal(True)",
}

# (route, record class attribute the route reads)
RECORD_READS = [
    ("clone construction", "__slot_field_names__"),
    ("clone construction", "__slot_symbolic_field_names__"),
    ("clone construction", "__slot_field_offsets__"),
    ("clone construction", "sym_mode"),
    ("clone construction", "sym_path"),
    ("sym_setpath", "__slot_field_offsets__"),
    ("sym_setpath", "_update_children_paths"),
    ("sym_setpath", "__slot_symbolic_field_names__"),
    ("sym_setpath", "_require_sym_mode"),
    ("sym_setparent", "__slot_field_offsets__"),
    ("sym_setparent", "on_sym_parent_change"),
    ("sym_setparent", "__sym_options__"),
    ("sym_seal", "__slot_field_offsets__"),
]


@STACKS
@pytest.mark.parametrize("route, name", RECORD_READS, ids=[f"{r}-{n}" for r, n in RECORD_READS])
def test_a_record_class_read_that_runs_the_route_again(run_py, route, name, kib):
    setup = f"{CLASS_READ_AGAIN}\n{RECORD_ROUTE_AGAIN % RECORD_ROUTES[route]}\nreading_again(R, {name!r}, step)"
    assert outcome_in_child(run_py, setup + "\narmed.append(1)", "step()", kib) == "RecursionError"


# The class's construction metadata, read again by an attribute write while
# it is rebuilt (a class changed after its first instance).
METADATA_AGAIN = """
import typing
class O(ho.HostObject):
    a: typing.Any = None
o = O(a=1)
def forget():
    if "__native_ctor_meta__" in O.__dict__:
        delattr(O, "__native_ctor_meta__")
def again():
    forget()
    o.a = 2
reading_again(O, "_sym_post_init_overridden", again)
forget()
armed.append(1)
"""


@STACKS
def test_a_class_read_of_construction_metadata_that_writes_again(run_py, kib):
    assert outcome_in_child(run_py, CLASS_READ_AGAIN + METADATA_AGAIN, "o.a = 3", kib) == "RecursionError"


SHALLOW_COPY_AGAIN = """
import typing
class O(ho.HostObject):
    a: typing.Any = None
pool = iter([O(a=1) for _ in range(1500)])
def step():
    n._native_object_clone_inline_shallow(next(pool))
reading_again(O, "__new__", step)
armed.append(1)
"""


@STACKS
def test_a_shallow_copy_whose_class_new_copies_again(run_py, kib):
    assert outcome_in_child(run_py, CLASS_READ_AGAIN + SHALLOW_COPY_AGAIN, "step()", kib) == "RecursionError"


# A value whose `__class__` property, once armed, runs the route again.
CLASS_PROPERTY_AGAIN = """
armed = []
class V:
    @property
    def __class__(self):
        if armed:
            step()
        return V
"""

ISINSTANCE_ROUTES = {
    "append": ("l = hs.HostList([1])", "l.append(V())"),
    "item write": ("l = hs.HostList([1])", "l.__setitem__(0, V())"),
    "list construction": ("", "hs.HostList([V()])"),
    "typed dict write": (
        'd = hs.HostDict(a=1, value_spec=n.Dict([("a", n.Any())]))',
        'd.__setitem__("a", V())',
    ),
    "Any().apply": ("", "n.Any().apply(V())"),
    "Union.apply": ("", "n.Union([n.Int(), n.Object(hs.Insertion)]).apply(V())"),
    "spec equality": ("", "n.Int() == V()"),
    "Object spec construction": ("", "n.Object(V())"),
    "dict sym_setpath": ("", "hs.HostDict(a=1).sym_setpath(V())"),
    "list sym_setpath": ("", "hs.HostList([1]).sym_setpath(V())"),
    "object sym_setpath": (
        "import typing\nclass O(ho.HostObject):\n    a: typing.Any = None",
        "O(a=1).sym_setpath(V())",
    ),
    "record sym_setpath": (
        'import typing\nR = hr.record_class("R", {"a": (typing.Any, None)})',
        "R(a=1).sym_setpath(V())",
    ),
}


@STACKS
@pytest.mark.parametrize("setup, call", ISINSTANCE_ROUTES.values(), ids=ISINSTANCE_ROUTES.keys())
def test_an_isinstance_test_whose_class_property_writes_again(run_py, setup, call, kib):
    text = f"{CLASS_PROPERTY_AGAIN}\n{setup}\ndef step():\n    {call}\narmed.append(1)"
    assert outcome_in_child(run_py, text, call, kib) == "RecursionError"



# ---- Python code that enters native code again, round after round ------------------------------
# Each round below runs Python code from inside a native operation (a key's
# hash, a change handler, a hook, a finalizer) that starts the same
# operation again; a round takes more C stack than any limit of the
# interpreter counts, several times what the same round over a plain dict
# takes. Every entry from the interpreter measures the stack, so the round
# that finds its last stretch refuses: RecursionError on every stack, never
# a crash.

# Each round is one Python frame, as in the plain-dict version of the round.
ROUNDS_SETUP = """
class K(str):
    __eq__ = str.__eq__
    def __hash__(self):
        ROUND
        return str.__hash__(self)
class Notified(hs.HostList):
    def _notify_field_updates(self, updates):
        ROUND
class Moved(ho.HostObject):
    x: int = 0
    def on_sym_parent_change(self, old, new):
        ROUND
"""

ROUNDS = {
    "a key's hash writes into a new dict": 'd = hs.HostDict(); d[K("a")] = 1',
    "a key's hash constructs a dict from pairs": 'hs.HostDict([(K("a"), 1)])',
    "a change handler appends to a new list": "Notified().append(1)",
    "a parent-change hook constructs a dict": "hs.HostDict(a=Moved(x=1))",
}

SMALL_STACKS = pytest.mark.parametrize("kib", [256, 1024], ids=["256 KiB", "1 MiB"])


@SMALL_STACKS
@pytest.mark.parametrize("call", ROUNDS.values(), ids=ROUNDS.keys())
def test_python_code_that_starts_the_native_operation_again(run_py, call, kib):
    assert outcome_in_child(run_py, ROUNDS_SETUP.replace("ROUND", call), call, kib) == "RecursionError"


# A finalizer that writes into a new dict holding its successor: the write
# releases the successor, whose finalizer writes again. A finalizer's error
# is only reported, so the outermost call returns; the process lives. Below
# the entry that refuses, the rounds go on in the interpreter's own code (the
# successor made before the refused entry is released as the finalizer
# unwinds) down to its recursion limit, with no stack check, as the plain
# version's rounds do; under AddressSanitizer the native part of a round
# takes twice the stack, so the refusal comes that much sooner and the
# interpreter's rounds below it need a thread of twice the size.
FINALIZER_KIB = 2048 if os.environ.get("NORV_ASAN") else 1024
FINALIZER_SETUP = """
import collections
# The stand-in host's call record would keep every successor alive.
hs.calls = ho.calls = ht.calls = collections.deque(maxlen=0)
class Fin:
    def __del__(self):
        hs.HostDict(a=Fin()).__setitem__("a", 1)
"""


def test_a_finalizer_that_writes_into_a_new_dict_holding_its_successor(run_py):
    call = 'hs.HostDict(a=Fin()).__setitem__("a", 1)'
    assert outcome_in_child(run_py, FINALIZER_SETUP, call, FINALIZER_KIB) == "returned"
