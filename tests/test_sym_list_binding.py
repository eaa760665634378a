"""SymList's spec binding and seams: use_value_spec, custom_apply, the fused
typed construct, the wrap node, the one-pass clone, adoption, the raw
snapshot of the elements and the facts of the bound spec."""

import threading

import pytest

import norv_core
import norv_host
from norv_core import _native as n
from norv_host import symbolic as hs

from list_calls import or_second_writer, race, switching_often
from tree_checks import tree_problems
from traced import Traced, blank, clean_host  # noqa: F401
from traced import recorded as calls

norv_host.install()
probe = n._testing
HostList, HostDict, KeyPath = hs.HostList, hs.HostDict, n.KeyPath
P = KeyPath.parse
NONE = ...  # what the element probe answers for "no element field"


class Spy(HostList):
    """Records the engine's calls of `custom_apply` before answering them."""

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        hs.calls.append(("custom_apply", self, path, value_spec, allow_partial, child_transform))
        return super().custom_apply(path, value_spec, allow_partial, child_transform)

pytestmark = pytest.mark.usefixtures("clean_host")


def make(*elements, cls=HostList, path="r"):
    lst = blank(cls)
    lst._sym_path = P(path) if path is not None else None
    list.extend(lst, elements)
    return lst


# ---------------------------------------------------------------- use_value_spec


def test_binding_applies_the_spec_which_binds_through_custom_apply():
    lst, spec = make(1, 2, cls=Spy), n.List(n.Int())
    assert lst.use_value_spec(spec) is lst
    assert lst.value_spec is spec and lst._value_spec is spec
    ((target, path, offered, allow_partial, transform),) = calls("custom_apply")
    assert (target, path, offered, allow_partial) == (lst, P("r"), spec, False)
    assert transform._norv_allow_partial is False  # the stand-in's symbolic transform
    assert calls("symbolic_transform_fn") == [(False,)]


def test_binding_validates_the_elements_and_a_refusal_leaves_the_list_unbound():
    lst = make(1, "a")
    with pytest.raises(TypeError, match=r"^Expect <class 'int'> but encountered <class 'str'>: a\. \(path=r\[1\]\)$"):
        lst.use_value_spec(n.List(n.Int()))
    assert lst.value_spec is None and list(lst) == [1, "a"]
    # so a corrected spec binds
    spec = n.List(n.Str())
    list.__setitem__(lst, 0, "b")
    assert lst.use_value_spec(spec) is lst and lst.value_spec is spec


class Refusing(Spy):
    """Refuses every spec once the native `custom_apply` has taken it."""

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        super().custom_apply(path, value_spec, allow_partial, child_transform)
        raise LookupError("refused")


@pytest.mark.parametrize(
    "cls, bound, partial_before, spec, allow_partial, exc",
    [
        (HostList, None, True, n.List(n.Int()), False, TypeError),  # an element refused
        (HostList, None, False, n.List(n.Any(), max_size=1), True, ValueError),  # the size refused
        (Refusing, None, False, n.List(n.Str()), True, LookupError),
        (Refusing, n.List(n.Str()), False, n.List(n.Str()), True, LookupError),  # only the flag had changed
    ],
)
def test_a_refused_binding_leaves_the_list_as_it_was(cls, bound, partial_before, spec, allow_partial, exc):
    lst = make("a", 2, cls=cls)
    lst._value_spec, lst._allow_partial = bound, partial_before
    with pytest.raises(exc):
        lst.use_value_spec(spec, allow_partial=allow_partial)
    assert lst._value_spec is bound and lst._allow_partial is partial_before and list(lst) == ["a", 2]


def test_binding_reports_the_size_the_spec_refuses():
    with pytest.raises(ValueError, match="Length of list"):
        make(1, 2, 3).use_value_spec(n.List(n.Int(), max_size=2))


def test_binding_none_unbinds_and_makes_the_list_writable_again():
    lst = make(1)
    lst.use_value_spec(n.List(n.Int()))
    lst._accessor_writable, lst._sealed = False, True
    hs.clear()
    assert lst.use_value_spec(None) is lst
    assert lst.value_spec is None and lst._accessor_writable is True and lst._sealed is True
    assert hs.calls == []  # no bridge read, nothing applied


def test_binding_the_same_or_an_equal_spec_again_reapplies_it():
    lst, spec = make(1, cls=Spy), n.List(n.Int())
    lst.use_value_spec(spec)
    lst.use_value_spec(spec)
    lst.use_value_spec(n.List(n.Int()))
    assert len(calls("custom_apply")) == 3 and lst.value_spec is spec


def test_binding_a_different_spec_is_refused_with_the_path_message():
    lst, spec = make(1), n.List(n.Int())
    lst.use_value_spec(spec)
    other = n.List(n.Float())
    hs.clear()
    with pytest.raises(RuntimeError) as info:
        lst.use_value_spec(other)
    text = f"List is already bound with a different value spec: {spec}. New value spec: {other}."
    assert str(info.value) == f"{text} (path=r)"
    assert calls("message_on_path") == [(text, P("r"))] and lst.value_spec is spec


@pytest.mark.parametrize("value", [n.Dict(), n.Int(), 42, "List"])
def test_binding_a_spec_of_another_class_is_refused(value):
    lst = make(1, path=None)
    with pytest.raises(ValueError) as info:
        lst.use_value_spec(value)
    text = f"Value spec for list must be a `nv.typing.List` object. Encountered: {value!r}"
    assert str(info.value) == f"{text} (path=None)"
    assert calls("message_on_path") == [(text, None)] and lst.value_spec is None


def test_binding_stores_allow_partial_on_the_node_and_tells_apply_the_effective_one():
    lst = make(1, cls=Spy)
    lst._allow_partial = True
    lst.use_value_spec(n.List(n.Int()))
    assert lst._allow_partial is False  # the default, not what the node had
    n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, True)
    lst.use_value_spec(n.List(n.Int()), allow_partial=False)
    # The transform follows the node's own flag, apply the effective one.
    assert calls("symbolic_transform_fn")[-1] == (False,)
    assert calls("custom_apply")[-1][3] is True


def test_binding_without_wrap_passes_no_transform():
    lst = make(1, cls=Spy)
    lst._wrap = False
    lst.use_value_spec(n.List(n.Int()), allow_partial=True)
    assert calls("symbolic_transform_fn") == [] and calls("custom_apply")[0][3:] == (True, None)


def test_binding_argument_errors():
    lst = make(1)
    with pytest.raises(TypeError, match="^argument 'allow_partial': 'int' object is not an instance of 'bool'$"):
        lst.use_value_spec(n.List(n.Int()), 1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value_spec'"):
        lst.use_value_spec()
    assert lst.value_spec is None


def test_a_decorator_result_is_used_as_the_host_returned_it(run_py):
    out = run_py(
        """
from norv_core import _native as n
from norv_host import symbolic as hs, typing as ht
ht.install()
n._install_container_bridge(**dict(hs.HANDLES, message_on_path=lambda m, p: (m, p)))
lst = hs.HostList.__new__(hs.HostList)
try:
    lst.use_value_spec(n.Dict())        # the raised text must be a str
except TypeError as e:
    print(e)
lst._value_spec = n.List(n.Int())
try:
    lst.custom_apply('q', n.List(n.Str()), False)   # any object is the argument
except ValueError as e:
    print(len(e.args), e.args[0][1])
"""
    )
    assert out.splitlines() == ["'tuple' object is not an instance of 'str'", "1 q"]


# ------------------------------------------------ one validation per binding


class Answering:
    """Custom-typed: answers the spec with a value of its own, ending the apply."""

    __norv_custom_typing__ = True

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        return (False, "custom")


def stored(lst):
    """The elements as stored, read without the list's own iteration."""
    return list(list.__iter__(lst))


def outcome(call):
    """The value `call()` gives as a plain list, or its exception's class and text."""
    try:
        value = call()
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    return stored(value) if isinstance(value, list) else value


# Each spec applied to the items as a plain list, and bound to a list holding
# them, on every binding route: the same answer. The members are validated
# once (an element transform runs once, a custom-typed element's own answer is
# kept), and a list-level transform's answer is what the list holds. (A
# transform that grows its list with `*` or `+` is run under a memory limit,
# below. Controls: the outer routes of "list-replaced" and the outer apply of
# "list-doubled", where the outer list stored the answer itself before.)
BINDING_CASES = {
    "element-transform": (lambda: n.List(n.Int().set_transform(lambda v: v + 1)), lambda: [1, 5]),
    "transform-then-bound": (lambda: n.List(n.Int(max_value=50).set_transform(lambda v: v * 10)), lambda: [3]),
    "custom-answer": (lambda: n.List(n.Int()), lambda: [Answering()]),
    "list-replaced": (lambda: n.List(n.Int(), transform=lambda xs: [1]), lambda: ["x"]),
    "list-doubled": (lambda: n.List(n.Int(), transform=lambda xs: list(xs) * 2), lambda: [1, 2]),
    "list-returned-unchecked": (lambda: n.List(n.Int(), transform=lambda xs: xs), lambda: ["x"]),
    "list-copied-unchecked": (lambda: n.List(n.Int(), transform=lambda xs: xs.copy()), lambda: ["x"]),
    # the answer is applied by a spec standing for this one: its members are written back once too
    "list-multiplied-element-transform": (
        lambda: n.List(n.Int().set_transform(lambda v: v * 2), transform=lambda xs: xs * 2),
        lambda: [3],
    ),
}

def alone(spec, items):
    return spec.apply(items)


def inside(spec, items):
    """The list as the element of an outer list: messages carry its index."""
    return n.List(spec).apply([items])[0]


# A route, and the plain application it answers as.
BINDING_ROUTES = {
    "construct": (lambda spec, items: HostList(items, value_spec=spec), alone),
    "construct-unwrapped": (lambda spec, items: HostList(items, value_spec=spec, wrap=False), alone),
    "use_value_spec": (lambda spec, items: HostList(items).use_value_spec(spec), alone),
    "outer-construct": (
        lambda spec, items: list.__getitem__(HostList([HostList(items)], value_spec=n.List(spec)), 0),
        inside,
    ),
    "outer-apply": (lambda spec, items: n.List(spec).apply([HostList(items)])[0], inside),
}


@pytest.mark.parametrize("route", list(BINDING_ROUTES))
@pytest.mark.parametrize("case", list(BINDING_CASES))
def test_binding_a_populated_list_gives_what_the_spec_gives(case, route):
    spec, items = BINDING_CASES[case]
    bind, plain_apply = BINDING_ROUTES[route]
    expected = outcome(lambda: plain_apply(spec(), items()))
    assert outcome(lambda: bind(spec(), items())) == expected


def test_a_bound_list_holds_the_answer_bound_to_its_spec():
    spec = n.List(n.Int(), transform=lambda xs: list(xs) * 2)
    lst = HostList([1], value_spec=spec)
    assert stored(lst) == [1, 1] and lst.value_spec is spec
    later = HostList([3])
    assert later.use_value_spec(spec) is later and stored(later) == [3, 3]


class WriteSpy(HostList):
    """Records the engine's write-backs before making them."""

    def _set_item_without_permission_check(self, key, value):
        hs.calls.append(("write", key, value))
        return super()._set_item_without_permission_check(key, value)


def test_a_validated_element_is_written_back_through_the_lists_own_write_once():
    lst = make(1, 2, 3, cls=WriteSpy)
    lst.use_value_spec(n.List(n.Int().set_transform(lambda v: v * 2 if v != 2 else v)))
    assert stored(lst) == [2, 2, 6]
    assert calls("write") == [(0, 2), (2, 6)]  # the unchanged element is not written


def test_a_refusal_after_a_write_back_takes_it_back():
    spec = n.List(n.Int(max_value=5).set_transform(lambda v: v * 2))
    lst = make(1, 3, 1)
    with pytest.raises(ValueError, match=r"^Value 6 is out of range \(min=None, max=5\)\. \(path=r\[1\]\)$"):
        lst.use_value_spec(spec)
    # the element converted before the refusal goes back, with the binding
    assert stored(lst) == [1, 3, 1] and lst.value_spec is None
    built = blank(HostList)
    with pytest.raises(ValueError, match="Value 6 is out of range"):
        built.__init__([1, 3, 1], value_spec=spec)
    # a refused construction keeps no binding and no rewrite, as a refused `use_value_spec` does
    assert stored(built) == [1, 3, 1] and built.value_spec is None


class _AnswersFive:
    """A custom-typed value the element spec converts to 5."""

    __norv_custom_typing__ = True

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        return (False, 5)


# A binding that converts a member of a sealed container: (element spec, members).
SEALED_CONVERSIONS = {
    "transform": (lambda: n.Int().set_transform(lambda v: v * 10), lambda: [1, 2]),
    "coercion": (n.Float, lambda: [1, 2]),
    "custom-typed member": (n.Int, lambda: [_AnswersFive()]),
    "nested sealed list": (lambda: n.List(n.Float()), lambda: [HostList([1])]),
}
SEALED_MESSAGE = {
    HostList: "Cannot set item for a sealed List. (path={})",
    HostDict: "Cannot modify field of a sealed Dict. (path={})",
}


def _sealed(cls, members):
    c = HostList(members) if cls is HostList else HostDict({f"k{i}": m for i, m in enumerate(members)})
    c.sym_seal()
    return c


def _container_spec(cls, element):
    return n.List(element) if cls is HostList else n.Dict([(n.StrKey(), element)])


# route(c, spec): binds `spec` to the sealed container `c`; the path its refusal names
SEALED_ROUTES = {
    "use_value_spec": (lambda c, spec: c.use_value_spec(spec), ""),
    "spec.apply": (lambda c, spec: spec.apply(c), ""),
    "held by a dict bound": (lambda c, spec: HostDict(m=c).use_value_spec(n.Dict([("m", spec)])), "m"),
    "held by a dict, spec.apply": (lambda c, spec: n.Dict([("m", spec)]).apply(HostDict(m=c)), "m"),
    "held by a list bound": (lambda c, spec: HostList([c]).use_value_spec(n.List(spec)), "[0]"),
}


@pytest.mark.parametrize("route", SEALED_ROUTES)
@pytest.mark.parametrize("conversion", SEALED_CONVERSIONS)
@pytest.mark.parametrize("cls", [HostList, HostDict], ids=["list", "dict"])
def test_a_binding_that_rewrites_a_sealed_container_is_refused(cls, conversion, route):
    element, members = SEALED_CONVERSIONS[conversion]
    bind, path = SEALED_ROUTES[route]
    c = _sealed(cls, members())
    before = list(list.__iter__(c)) if cls is HostList else list(dict.items(c))
    # a nested container refuses at its own path
    nested = conversion == "nested sealed list"
    at = (f"{path}[0]" if cls is HostList else f"{path}.k0") if nested else path
    with pytest.raises(hs.WritePermissionError) as info:
        bind(c, _container_spec(cls, element()))
    assert str(info.value) == SEALED_MESSAGE[HostList if nested else cls].format(at.lstrip("."))
    after = list(list.__iter__(c)) if cls is HostList else list(dict.items(c))
    assert all(a is b or a == b for a, b in zip(after, before)) and len(after) == len(before)
    assert c._value_spec is None and c._sealed and tree_problems(c) == []


@pytest.mark.parametrize("cls", [HostList, HostDict], ids=["list", "dict"])
def test_a_sealed_container_takes_a_binding_that_rewrites_nothing_or_one_its_unsealed_scope_lets_through(cls):
    c = _sealed(cls, [1, 2])
    spec = _container_spec(cls, n.Int())
    assert c.use_value_spec(spec) is c and c._value_spec is spec
    c = _sealed(cls, [1, 2])
    n._flag_scope_set(n._FLAG_SEALED, False)
    try:
        c.use_value_spec(_container_spec(cls, n.Float()))
    finally:
        n._flag_scope_del(n._FLAG_SEALED)
    assert list(c.values() if cls is HostDict else c) == [1.0, 2.0] and c._sealed


def _values(members):
    """The values of a list's elements or of a dict's (key, value) items."""
    return [m[1] if isinstance(m, tuple) else m for m in members]


def _answering(cls, answer):
    """A container spec whose own transform answers `answer()`."""
    if cls is HostList:
        return n.List(n.Any(), transform=lambda xs: answer())
    return n.Dict([(n.StrKey(), n.Any())], transform=lambda x: answer())


# answer(c): the other container a sealed `c`'s spec transform answers (members of its own class)
OTHER_ANSWERS = {
    "new nodes": lambda c: [HostList([2]), HostList([3])] if isinstance(c, HostList) else {"k0": HostDict(x=2)},
    "plain values": lambda c: [5] if isinstance(c, HostList) else {"k0": 5},
    "its members reordered": lambda c: list(reversed(stored(c))) if isinstance(c, HostList)
    else dict(reversed(list(dict.items(c)))),
}


@pytest.mark.parametrize("answer", OTHER_ANSWERS)
@pytest.mark.parametrize("cls", [HostList, HostDict], ids=["list", "dict"])
def test_a_sealed_container_refuses_the_other_container_its_spec_transform_answers(cls, answer):
    # (an apply of the spec answers the other container and leaves this one as it is)
    c = _sealed(cls, [HostList([1]), 2] if cls is HostList else [HostDict(x=1), 2])
    before = stored(c) if cls is HostList else list(dict.items(c))
    with pytest.raises(hs.WritePermissionError) as info:
        c.use_value_spec(_answering(cls, lambda: OTHER_ANSWERS[answer](c)))
    # the message of the container's own sealed item write
    assert str(info.value) == SEALED_MESSAGE[cls].format("")
    after = stored(c) if cls is HostList else list(dict.items(c))
    if cls is HostDict:
        assert [k for k, _ in after] == [k for k, _ in before]
    assert all(a is b for a, b in zip(_values(after), _values(before))) and len(after) == len(before)
    assert c._value_spec is None and c._sealed and tree_problems(c) == []


@pytest.mark.parametrize("cls", [HostList, HostDict], ids=["list", "dict"])
def test_a_sealed_container_takes_a_transform_answer_that_rewrites_nothing_or_one_its_unsealed_scope_lets_through(cls):
    c = _sealed(cls, [1, 2])
    same = _answering(cls, lambda: list(stored(c)) if cls is HostList else dict(dict.items(c)))
    assert c.use_value_spec(same) is c and c._value_spec is same
    c = _sealed(cls, [1, 2])
    n._flag_scope_set(n._FLAG_SEALED, False)
    try:
        c.use_value_spec(_answering(cls, lambda: [7] if cls is HostList else {"k0": 7}))
    finally:
        n._flag_scope_del(n._FLAG_SEALED)
    assert (stored(c) if cls is HostList else dict(dict.items(c))) == ([7] if cls is HostList else {"k0": 7})
    assert c._sealed and tree_problems(c) == []


@pytest.mark.parametrize("cls", [HostList, HostDict], ids=["list", "dict"])
def test_a_container_sealed_while_it_adopts_its_transform_answer_refuses_the_store(cls):
    c = HostList([1]) if cls is HostList else HostDict(k0=1)

    class Sealing(HostDict):
        def sym_setparent(self, parent):
            if parent is c:
                c.sym_seal()  # the answer's adoption seals the container before the store
            return super().sym_setparent(parent)

    fresh = Sealing(x=2)
    with pytest.raises(hs.WritePermissionError) as info:
        c.use_value_spec(_answering(cls, lambda: [fresh] if cls is HostList else {"k0": fresh}))
    assert str(info.value) == SEALED_MESSAGE[cls].format("")
    assert (stored(c) if cls is HostList else dict(dict.items(c))) == ([1] if cls is HostList else {"k0": 1})
    assert fresh.sym_parent is None and c._value_spec is None and c._sealed and tree_problems(c) == []


def test_a_list_sealed_by_python_code_its_binding_runs_refuses_the_next_write_back():
    lst = HostList([1, 2, 3])

    def seal_at_two(v):
        if v == 2:
            lst.sym_seal()
        return v * 10

    with pytest.raises(hs.WritePermissionError, match=r"^Cannot set item for a sealed List\. \(path=\)$"):
        lst.use_value_spec(n.List(n.Int().set_transform(seal_at_two)))
    # the write-back before the seal goes back with the binding; the seal stays
    assert stored(lst) == [1, 2, 3] and lst._value_spec is None and lst._sealed


def test_a_list_sealed_while_its_write_back_adopts_the_value_refuses_the_store():
    lst = HostList([HostDict(x=1)])
    old = list.__getitem__(lst, 0)

    class Sealing(HostDict):
        def sym_setparent(self, parent):
            if parent is lst:
                lst.sym_seal()  # the write's own adoption seals the list before the store
            return super().sym_setparent(parent)

    spec = n.List(n.Dict([("x", n.Int())]).set_transform(lambda v: Sealing(x=v["x"] + 1)))
    with pytest.raises(hs.WritePermissionError, match=r"^Cannot set item for a sealed List\. \(path=\)$"):
        lst.use_value_spec(spec)
    assert list.__getitem__(lst, 0) is old and old.sym_parent is lst and lst._sealed
    assert lst._value_spec is None and tree_problems(lst) == []


def test_the_answer_of_a_list_transform_is_adopted_and_the_old_members_leave():
    element = n.Dict([("a", n.Int())])
    given, made_ = HostDict(a=5), []

    def replace(xs):
        made_.append(HostDict(a=1))
        return [made_[0], list.__getitem__(xs, 0)]

    lst = HostList([given], value_spec=n.List(element, transform=replace), root_path=P("r"))
    first, second = list.__iter__(lst)
    assert first is made_[0] and first.sym_parent is lst and first.sym_path == P("r[0]")
    # the old member given again at another index is cloned there; the old one leaves
    assert second == {"a": 5} and second is not given and second.sym_parent is lst and second.sym_path == P("r[1]")
    assert given.sym_parent is None and first._value_spec is element


def test_an_answer_adoption_refuses_takes_the_binding_back():
    lst = make(1)
    with pytest.raises(ValueError, match="would create a cycle"):
        lst.use_value_spec(n.List(n.Any(), transform=lambda xs: [xs]))
    assert stored(lst) == [1] and lst.value_spec is None


def test_copies_made_while_the_lists_own_transform_runs_are_unbound():
    seen = []

    def look(xs):
        seen.extend(r.value_spec for r in (xs.copy(), xs + [], xs * 1, 2 * xs))
        return xs

    spec = n.List(n.Int(), transform=look)
    lst = HostList([1], value_spec=spec)
    assert seen == [None] * 4 and lst.value_spec is spec and stored(lst) == [1]


@pytest.mark.parametrize(
    "transform, expected",
    [("xs * 2", "[1, 1]"), ("xs + [0]", "[1, 0]"), ("2 * xs + xs", "[1, 1, 1]"), ("xs * 2", "[[1, 1]]")],
    ids=["times", "plus", "both", "inside"],
)
def test_a_list_transform_that_grows_its_list_ends(run_py, transform, expected):
    # Run under a memory limit: a binding that ran the transform again on each
    # product grew without end. Every route gives what the plain apply gives.
    inside = expected.startswith("[[")
    out = run_py(
        f"""
import os, resource
# The sanitizers reserve far more address space than any limit allows.
if not os.environ.get("NORV_ASAN"):
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from norv_core import _native as n
import norv_host
norv_host.install()
from norv_host import symbolic as hs
spec = n.List(n.Int(), transform=lambda xs: {transform})
if {inside}:
    routes = [lambda: n.List(spec).apply([[1]]), lambda: hs.HostList([hs.HostList([1])], value_spec=n.List(spec)),
              lambda: n.List(spec).apply([hs.HostList([1])])]
else:
    routes = [lambda: spec.apply([1]), lambda: hs.HostList([1], value_spec=spec),
              lambda: hs.HostList([1], value_spec=spec, wrap=False), lambda: hs.HostList([1]).use_value_spec(spec),
              lambda: spec.apply(hs.HostList([1]))]
for make in routes:
    try:
        print(make())
    except BaseException as e:
        print(type(e).__name__)
"""
    )
    lines = out.splitlines()
    assert lines == [expected] * len(lines) and len(lines) == (3 if inside else 5)


# ------------------------------------------------ a binding whose list moved

# An element conversion (Python code) that moves the elements of the list
# being bound: the apply reads the list by index, so it refuses once any
# element moved, and the list keeps its former binding (none here). The
# conversions already written back stay.
class Remembered(HostList):
    """Remembers the last instance constructed."""

    last = None

    def __init__(self, *args, **kwargs):
        Remembered.last = self
        super().__init__(*args, **kwargs)


def converting(action, target):
    """An int spec whose transform runs `action(target())` at its first call,
    and converts a str to an int."""
    pending = [action]

    def convert(v):
        if pending:
            pending.pop()(target())
        return int(v) if isinstance(v, str) else v

    return n.List(n.Int().set_transform(convert))


MOVES = {
    "reverse": (lambda lst: lst.reverse(), [3, 2, "1"]),
    "sort": (lambda lst: lst.sort(key=str), ["1", 2, 3]),
    "insert in front": (lambda lst: lst.insert(0, 7), [7, "1", 2, 3]),
    "pop in front": (lambda lst: lst.pop(0), [2, 3]),
    "delete in front": (lambda lst: lst.__delitem__(0), [2, 3]),
    "clear": (lambda lst: lst.clear(), []),
}


@pytest.mark.parametrize("move", list(MOVES))
@pytest.mark.parametrize("route", ["use_value_spec", "inside an outer spec"])
def test_a_binding_refuses_once_a_conversion_moved_its_lists_elements(route, move):
    action, after = MOVES[move]
    outer = HostDict(l=HostList(["1", 2, 3]), root_path=P("d"))
    lst = outer["l"] if route != "use_value_spec" else HostList(["1", 2, 3], root_path=P("r"))
    spec = converting(action, lambda: lst)
    with pytest.raises(RuntimeError, match="^list modified during the apply of its value spec$"):
        if route == "use_value_spec":
            lst.use_value_spec(spec)
        else:
            outer.use_value_spec(n.Dict([("l", spec)]))
    assert stored(lst) == after and lst.value_spec is None and outer._value_spec is None


@pytest.mark.parametrize("move", list(MOVES))
def test_a_construction_refuses_once_a_conversion_moved_its_lists_elements(move):
    action, after = MOVES[move]
    with pytest.raises(RuntimeError, match="^list modified during the apply of its value spec$"):
        Remembered(["1", 2, 3], root_path=P("r"), value_spec=converting(action, lambda: Remembered.last))
    assert stored(Remembered.last) == after


# A conversion that stores into the slot the apply is converting leaves its
# store there: the apply's write-back goes only into a slot still holding
# the element it read.
@pytest.mark.parametrize("route", ["use_value_spec", "inside an outer spec"])
def test_a_write_back_goes_only_into_a_slot_holding_the_element_read(route):
    outer = HostDict(l=HostList(["1", 2, 3]), root_path=P("d"))
    lst = outer["l"] if route != "use_value_spec" else HostList(["1", 2, 3], root_path=P("r"))
    spec = converting(lambda lst: lst.__setitem__(0, "8"), lambda: lst)
    if route == "use_value_spec":
        lst.use_value_spec(spec)
    else:
        outer.use_value_spec(n.Dict([("l", spec)]))
    assert stored(lst) == [8, 2, 3] and lst.value_spec is spec


def slow_int(v):
    for _ in range(20):
        pass
    return int(v)


# Ordinary code on two threads: one binds the list while the other reverses
# it. Either the binding is refused and the list stays unbound, or every
# element passes the spec; no element is lost or held twice.
def test_a_binding_racing_reversals_refuses_or_holds_only_what_passes():
    spec = n.List(n.Int().set_transform(slow_int))
    with switching_often():
        for _ in range(40):
            lst = HostList([str(i) for i in range(300)], root_path=P("r"))
            refused = []

            def bind():
                try:
                    lst.use_value_spec(spec)
                except RuntimeError as e:
                    assert str(e) == "list modified during the apply of its value spec"
                    refused.append(e)

            def reverse():
                # A second writer of the list while the binding is open.
                with or_second_writer():
                    lst.reverse()

            race(bind, reverse)
            if refused:
                assert lst.value_spec is None
            else:
                assert lst.value_spec is spec and all(type(e) is int for e in stored(lst))
            assert sorted(int(e) for e in stored(lst)) == list(range(300))
            hs.clear()


# ---------------------------------------------------------------- custom_apply


def test_custom_apply_binds_a_list_spec_without_touching_the_elements():
    lst, spec = make("a"), n.List(n.Int())
    assert lst.custom_apply(P("q"), spec, False) == (True, lst)
    assert lst.value_spec is spec and list(lst) == ["a"]


@pytest.mark.parametrize("spec", [n.Int(), n.Dict(), None, "x"])
def test_custom_apply_binds_no_other_spec(spec):
    lst = make(1)
    proceed, same = lst.custom_apply(P("q"), spec, True)
    assert proceed is True and same is lst and lst.value_spec is None
    assert lst._allow_partial is False  # unbound: the flag is not taken over


@pytest.mark.parametrize(
    "node_flag, requested, proceed",
    [(False, False, False), (True, True, False), (False, True, True), (True, False, True)],
)
def test_custom_apply_on_a_bound_list_takes_over_allow_partial(node_flag, requested, proceed):
    lst, spec = make(1), n.List(n.Int())
    lst._value_spec, lst._allow_partial = spec, node_flag
    for offered in (None, spec):
        lst._allow_partial = node_flag
        assert lst.custom_apply(P("q"), offered, requested) == (proceed, lst)
        assert lst._allow_partial is requested and lst.value_spec is spec


def test_custom_apply_refuses_an_incompatible_spec_with_the_given_path():
    lst, bound, offered = make(1), n.List(n.Int()), n.List(n.Str())
    lst._value_spec = bound
    with pytest.raises(ValueError) as info:
        lst.custom_apply(P("elsewhere"), offered, True)
    text = f"List (spec={bound!r}) cannot be assigned to an incompatible field (spec={offered!r})."
    assert info.value.args == (f"{text} (path=elsewhere)",)
    assert calls("message_on_path") == [(text, P("elsewhere"))]
    assert lst._allow_partial is False and lst.value_spec is bound


class Odd:
    def __init__(self, answer):
        self.answer = answer

    def is_compatible(self, other):
        hs.calls.append(("is_compatible", other))
        return self.answer


def test_custom_apply_requires_a_bool_from_is_compatible():
    lst, bound = make(1), n.List(n.Int())
    lst._value_spec = bound
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'bool'$"):
        lst.custom_apply(P("q"), Odd(1), True)
    assert calls("is_compatible") == [(bound,)]
    assert lst.custom_apply(P("q"), Odd(True), True) == (True, lst)


def test_custom_apply_argument_errors():
    lst = make(1)
    with pytest.raises(TypeError, match="^argument 'allow_partial': "):
        lst.custom_apply(P("q"), None, None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'allow_partial'"):
        lst.custom_apply(P("q"), None)


def test_the_engine_hands_a_host_list_to_custom_apply():
    lst, spec = make(1, 2, cls=Spy), n.List(n.Int())
    assert spec.apply(lst) is lst
    assert lst.value_spec is spec and len(calls("custom_apply")) == 1
    other = make(1)
    other._value_spec = n.List(n.Str())
    with pytest.raises(ValueError, match=r"cannot be assigned to an incompatible field"):
        spec.apply(other)


# ---------------------------------------------------------------- the fused typed construct


@pytest.mark.parametrize(
    "spec, elements, fused",
    [
        (n.List(n.Int()), [1, 2, 3], True),
        (n.List(n.Int()), [], True),
        (n.List(n.Str()), ["a", "b"], True),
        (n.List(n.Float()), [1.0, 2.5], True),
        (n.List(n.Bool()), [True, False], True),
        (n.List(n.Int(), min_size=3, max_size=3), [1, 2, 3], True),
        (n.List(n.Int()), [1, 2.0], False),
        (n.List(n.Int()), [True], False),  # a bool is not exactly an int
        (n.List(n.Float()), [1], False),
        (n.List(n.Int()), [1, None], False),
        (n.List(n.Int(), min_size=4), [1, 2, 3], False),
        (n.List(n.Int(), max_size=2), [1, 2, 3], False),
        (n.List(n.Int(min_value=0)), [1], False),  # no exact leaf type
        (n.List(n.Str(regex="a")), ["a"], False),
        (n.List(n.Any()), [1], False),
        (n.List(n.Int(), transform=lambda v: v), [1], False),
        (n.List(n.Int(), default=[1], frozen=True), [1], False),
        (n.Tuple(n.Int()), [1], False),
        (n.Int(), [1], False),
        (None, [1], False),
    ],
)
def test_fused_construct_owns_only_exact_leaf_scalars_within_bounds(spec, elements, fused):
    lst = make(cls=Spy)
    assert probe.fused_typed_construct(lst, spec, elements) is fused
    if fused:
        assert list(lst) == elements and lst.value_spec is spec
        assert all(a is b for a, b in zip(lst, elements))
    else:
        assert list(lst) == [] and lst.value_spec is None
    assert calls("custom_apply") == []


def test_fused_construct_declines_on_a_list_already_holding_elements():
    # The elements there would be bound unchecked and the bounds would count
    # only the new ones.
    lst = make("not an int")
    assert probe.fused_typed_construct(lst, n.List(n.Int(), max_size=1), [1]) is False
    assert list(lst) == ["not an int"] and lst.value_spec is None


def test_fused_construct_replaces_a_spec_bound_by_hand():
    lst, spec = make(), n.List(n.Int())
    lst._value_spec = "old"
    assert probe.fused_typed_construct(lst, spec, [1]) is True and lst.value_spec is spec


# ---------------------------------------------------------------- the wrap node


def test_wrap_node_holds_the_elements_bound_and_unparented():
    spec, child, scalar = n.List(n.Any()), blank(HostDict), 1
    node = probe.build_wrap_node(HostList, [scalar, child, "s"], spec, True, P("w"))
    assert type(node) is HostList and list(node) == [1, child, "s"]
    assert node.value_spec is spec and node.sym_path == P("w") and node.sym_parent is None
    assert (node._allow_partial, node._accessor_writable, node._sealed, node._wrap) == (True, True, False, True)
    assert node._onchange_callback is None and node._sym_origin is None
    assert child.sym_path == P("w[1]") and child.sym_parent is node


def test_wrap_node_stores_the_spec_unchecked_and_sets_the_parent_last():
    parent = blank(HostDict)
    child = Traced()
    node = probe.build_wrap_node(HostList, [child], 42, False, P("w"), parent)
    assert node.value_spec == 42 and node.sym_parent is parent
    # Adopted while the node had no parent yet.
    assert calls("sym_setparent") == [(child, node)]


def test_wrap_node_stores_the_clone_of_an_element_owned_elsewhere():
    owner = blank(HostDict)
    owner._sym_path = P("o")
    child = blank(HostList)
    list.append(child, 1)
    dict.__setitem__(owner, "c", owner._relocate_if_symbolic("c", child))
    node = probe.build_wrap_node(HostList, [child], None, False, P("w"))
    clone = node[0]
    assert clone is not child and clone == [1] and clone.sym_parent is node and clone.sym_path == P("w[0]")
    assert child.sym_parent is owner


def test_wrap_node_copies_a_list_subclass_by_its_storage():
    class Loud(list):
        def __iter__(self):
            raise AssertionError("not iterated")

    node = probe.build_wrap_node(HostList, Loud([1, 2]), None, False, P("w"))
    assert list(node) == [1, 2]


@pytest.mark.parametrize("scope, origin", [(True, hs.Origin(None, "__init__")), (None, None), (False, None)])
def test_wrap_node_origin_follows_the_tracking_scope(scope, origin):
    class Stamped(HostList):
        def __new__(cls, *args):
            made = super().__new__(cls)
            made._sym_origin = "from __new__"
            return made

    n._flag_scope_set(n._FLAG_ORIGIN_TRACKING, scope)
    assert probe.build_wrap_node(Stamped, [], None, False, P("w"))._sym_origin == origin


def test_wrap_node_refuses_a_class_that_makes_no_symlist():
    class Fake(HostList):
        def __new__(cls, *args):
            return [1]

    with pytest.raises(TypeError, match="^'list' object is not an instance of 'SymList'$"):
        probe.build_wrap_node(Fake, [1], None, False, P("w"))


# ---------------------------------------------------------------- _clone_if_primitive


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "elements, clones",
    [
        ([], True),
        ([1, 2.0, "a", None, True, b"x"], True),
        ([1, [2]], False),
        ([(1,)], False),
        ([{1}], False),
        ([StrSub("a")], False),
        ([blank(HostDict)], False),
    ],
)
def test_clone_if_primitive_takes_only_scalars(elements, clones):
    lst = make(*elements)
    clone = lst._clone_if_primitive()
    if not clones:
        assert clone is None
        return
    assert type(clone) is HostList and clone is not lst and list(clone) == elements
    assert all(a is b for a, b in zip(clone, elements))


def test_a_clone_is_a_fresh_unsealed_root_sharing_the_spec():
    spec = n.List(n.Any())
    lst = make(1, 2)
    lst._value_spec, lst._onchange_callback, lst._sym_parent = spec, print, blank(HostDict)
    lst._sealed, lst._allow_partial, lst._accessor_writable, lst._wrap = True, True, False, False
    lst._sym_origin = hs.Origin("src", "tag")
    clone = lst._clone_if_primitive()
    assert clone.sym_path is hs.EMPTY_KEY_PATH and clone.sym_parent is None and clone.value_spec is spec
    assert (clone._sealed, clone._allow_partial, clone._accessor_writable, clone._wrap) == (False, True, False, False)
    assert clone._onchange_callback is None and clone._sym_origin is None
    assert lst._sealed and lst.sym_path == P("r") and list(lst) == [1, 2]


@pytest.mark.parametrize("scope, origin", [(True, hs.Origin(None, "__init__")), (None, None)])
def test_a_clone_origin_follows_the_tracking_scope(scope, origin):
    n._flag_scope_set(n._FLAG_ORIGIN_TRACKING, scope)
    assert make(1)._clone_if_primitive()._sym_origin == origin


def test_clone_refuses_a_class_that_makes_no_symlist():
    class Fake(HostList):
        def __new__(cls, *args):
            return blank(HostDict)

    lst = HostList.__new__(Fake)
    list.append(lst, 1)
    with pytest.raises(TypeError, match="^'HostDict' object is not an instance of 'SymList'$"):
        lst._clone_if_primitive()
    assert list(lst) == [1]


# ---------------------------------------------------------------- adoption


def test_relocate_adopts_a_free_child_under_the_index():
    lst, child = make(), blank(HostDict)
    assert lst._relocate_if_symbolic(3, child) is child
    assert child.sym_path == P("r[3]") and child.sym_parent is lst
    assert lst._relocate_if_symbolic(idx=0, value=5) == 5


def test_relocate_clones_a_child_owned_elsewhere():
    lst, other = make(), make(path="o")
    child = make(1, 2, path=None)
    list.append(other, other._relocate_if_symbolic(0, child))
    clone = lst._relocate_if_symbolic(0, child)
    assert clone is not child and clone == [1, 2] and clone.sym_parent is lst and clone.sym_path == P("r[0]")
    assert child.sym_parent is other


def test_relocate_takes_a_set_or_none_as_seen():
    lst, child = make(), blank(HostDict)
    seen = set()
    lst._relocate_if_symbolic(0, child, seen)
    assert child in seen
    assert lst._relocate_if_symbolic(1, child, seen) is not child  # met again: cloned
    with pytest.raises(TypeError, match="^argument 'seen': 'list' object is not an instance of 'set'$"):
        lst._relocate_if_symbolic(0, blank(HostDict), [])


def test_a_list_cannot_adopt_itself():
    lst = make()
    with pytest.raises(ValueError, match="would create a cycle"):
        lst._relocate_if_symbolic(0, lst)


def test_native_child_state_reads_a_list_in_place():
    lst, parent = make(), blank(HostDict)
    lst._sym_parent = parent
    assert probe.native_child_state(lst) == (parent, True, P("r"))


# ---------------------------------------------------------------- reads and spec facts


def test_sym_values_is_a_raw_snapshot():
    inferred = hs.Inferred(5)
    lst = make(1, inferred)
    values = lst.sym_values()
    list.append(lst, 3)
    assert list(values) == [1, inferred] and calls("infer") == []
    with pytest.raises(TypeError):
        lst.sym_values(1)


def test_spec_facts_of_a_schemaless_list():
    lst = make(1)
    assert (probe.element_of(lst), probe.min_size_val(lst), probe.max_size_val(lst)) == (NONE, None, None)


@pytest.mark.parametrize(
    "spec, low, high",
    [(n.List(n.Int()), 0, None), (n.List(n.Int(), min_size=1, max_size=3), 1, 3), (n.List(n.Int(), size=2), 2, 2)],
)
def test_spec_facts_of_a_bound_list(spec, low, high):
    lst = make()
    lst._value_spec = spec
    assert probe.element_of(lst) is spec.element
    assert (probe.min_size_val(lst), probe.max_size_val(lst)) == (low, high)


class Facts:
    """A spec object bound by hand, whose facts are read through Python."""

    def __init__(self, min_size=0, element=None):
        self.min_size = min_size
        self.element = element


class Element:
    def __init__(self, max_value):
        self.key = Key(max_value)


class Key:
    def __init__(self, max_value):
        self.max_value = max_value


@pytest.mark.parametrize(
    "spec, error",
    [
        (Facts(min_size="3"), TypeError),
        (Facts(min_size=2**63), OverflowError),
        (object(), AttributeError),
    ],
)
def test_min_size_errors_propagate(spec, error):
    lst = make()
    lst._value_spec = spec
    with pytest.raises(error):
        probe.min_size_val(lst)


@pytest.mark.parametrize(
    "element, answer",
    [(Element(7), 7), (Element(None), None), (Element(True), 1), (None, AttributeError), (Element("x"), TypeError)],
)
def test_max_size_reads_the_element_key(element, answer):
    lst = make()
    lst._value_spec = Facts(element=element)
    if isinstance(answer, type):
        with pytest.raises(answer):
            probe.max_size_val(lst)
    else:
        assert probe.max_size_val(lst) == answer


@pytest.mark.parametrize(
    "scope, node, answer",
    [(None, True, True), (None, False, False), (True, False, True), (False, True, False)],
)
def test_accepts_partial(scope, node, answer):
    lst = make()
    lst._allow_partial = node
    if scope is not None:
        n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, scope)
    assert probe.accepts_partial(lst) is answer
    n._flag_scope_set(n._FLAG_ALLOW_PARTIAL, None)
    assert probe.accepts_partial(lst) is node


def test_native_faults_surface_as_panics():
    lst = make()
    with pytest.raises(norv_core.PanicException, match="^Already"):
        probe.holding(lst, True, lambda: probe.element_of(lst))


class SortsWhenAdopted(HostDict):
    """Once adopted by `lst`, sorts it on another thread and returns when
    that sort has ended; `sorted` holds what the sort raised (None: nothing)."""

    lst = None
    sorted = []

    def sym_setparent(self, parent):
        super().sym_setparent(parent)
        if parent is not None and parent is SortsWhenAdopted.lst:
            SortsWhenAdopted.lst = None

            def sort():
                try:
                    parent.sort(key=lambda c: 0)
                except RuntimeError as e:
                    SortsWhenAdopted.sorted.append(e)
                else:
                    SortsWhenAdopted.sorted.append(None)

            sorter = threading.Thread(target=sort)
            sorter.start()
            sorter.join()


# A sort that another thread starts while the list's binding is under way
# is a second writer of the list, refused at once: the list takes its
# spec's answer, and the members it held leave it.
def test_a_sort_started_while_an_answer_is_taken_is_refused():
    old = [HostDict(k=0), HostDict(k=1)]
    lst = HostList(old)
    SortsWhenAdopted.lst, SortsWhenAdopted.sorted = lst, []
    spec = n.List(n.Any(), transform=lambda xs: [SortsWhenAdopted(a=1), 3])
    assert lst.use_value_spec(spec) is lst
    [refused] = SortsWhenAdopted.sorted
    assert isinstance(refused, RuntimeError) and str(refused) == "List is being bound by another thread."
    assert lst == [{"a": 1}, 3] and lst._value_spec is spec
    assert all(m.sym_parent is None for m in old) and lst[0].sym_parent is lst


def test_a_binding_whose_read_finds_the_list_shortened_refuses_for_the_move():
    class Popping(HostList):
        armed = True

        def sym_getattr(self, key, default=None):
            if Popping.armed and key == 2:
                Popping.armed = False
                self.pop()
            return super().sym_getattr(key)

    lst = Popping([1, 2, 3])
    with pytest.raises(RuntimeError, match="^list modified during the apply of its value spec$"):
        lst.use_value_spec(n.List(n.Int()))
    assert list(lst) == [1, 2] and lst._value_spec is None
