"""The list methods of SymList: their seal and size checks, what they write
through the core write or the deletion tail, their one notification per
call, the storage-only `clear`, `sort` and `reverse`, and the new lists of
`copy`, `+` and `*`."""

import copy
import inspect
import os
import pickle
from collections import Counter

import pytest

import norv_core
import norv_host
from norv_core import _native as n
from norv_host import symbolic as hs

from host_calls import MADE, REBUILT, calls, fresh_host, leak_round, pickled  # noqa: F401 (a fixture)
from leakcheck import block_growth, swallow
from list_calls import Stepped, made, midway, notified, race, rebuilt, switching_often
from traced import blank
from tree_checks import tree_problems

norv_host.install()
pytestmark = pytest.mark.usefixtures("fresh_host")
probe = n._testing
HostList, HostDict, KeyPath = hs.HostList, hs.HostDict, n.KeyPath
P = KeyPath.parse
MISSING = hs.MISSING_VALUE
INTS = n.List(n.Int())


def raw(lst):
    return list.__getitem__(lst, slice(None))


# ---------------------------------------------------------------- the seal

SEALED = {
    "append": "Cannot append element on a sealed List.",
    "insert": "Cannot insert element into a sealed List.",
    "extend": "Cannot extend a sealed List.",
    "pop": "Cannot delete item from a sealed List.",
    "remove": "Cannot delete item from a sealed List.",
    "clear": "Cannot clear a sealed List.",
    "sort": "Cannot sort a sealed List.",
    "reverse": "Cannot reverse a sealed List.",
}

CALLS = {
    "append": lambda lst: lst.append(9),
    "insert": lambda lst: lst.insert(0, 9),
    "extend": lambda lst: lst.extend([9]),
    "pop": lambda lst: lst.pop(),
    "remove": lambda lst: lst.remove(2),
    "clear": lambda lst: lst.clear(),
    "sort": lambda lst: lst.sort(),
    "reverse": lambda lst: lst.reverse(),
}


@pytest.mark.parametrize("name", list(SEALED))
def test_a_sealed_list_refuses_with_the_bare_text(name):
    lst = made(2, 1, sealed=True)
    with pytest.raises(hs.WritePermissionError) as e:
        CALLS[name](lst)
    assert str(e.value) == SEALED[name]
    assert calls("message_on_path") == [] and raw(lst) == [2, 1] and notified(lst) == []


@pytest.mark.parametrize("name", list(SEALED))
def test_the_sealed_scope_overrides_the_node(name):
    lst = made(2, 1, sealed=True)
    n._flag_scope_set(n._FLAG_SEALED, False)
    CALLS[name](lst)
    n._flag_scope_set(n._FLAG_SEALED, True)
    with pytest.raises(hs.WritePermissionError, match=SEALED[name]):
        CALLS[name](made(2, 1))


@pytest.mark.parametrize("name", [name for name in SEALED if name != "remove"])
def test_only_remove_consults_accessor_writability(name):
    lst = made(2, 1, accessor_writable=False)
    CALLS[name](lst)
    with pytest.raises(hs.WritePermissionError) as e:
        made(2, 1, accessor_writable=False).remove(2)
    assert str(e.value) == (
        "Cannot delete List item while accessor_writable is set to False. Use 'sym_rebind' method instead. (path=r)"
    )


# ---------------------------------------------------------------- append, insert, extend


def test_append_writes_at_the_end_and_notifies_once():
    lst, child = made(1), HostDict()
    lst.append(child)
    assert raw(lst) == [1, child] and child.sym_parent is lst and child.sym_path == P("r[1]")
    assert notified(lst) == [[("r[1]", lst, None, MISSING, child)]]


def test_appending_the_missing_value_changes_nothing():
    lst = made(1)
    assert lst.append(MISSING) is None
    assert raw(lst) == [1] and notified(lst) == []


@pytest.mark.parametrize(
    "index, expected, path",
    [(0, ["x", 1, 2], "r[0]"), (1, [1, "x", 2], "r[1]"), (-1, [1, "x", 2], "r[-1]"), (2, [1, 2, "x"], "r[2]"),
     (9, [1, 2, "x"], "r[2]"), (-9, ["x", 1, 2], "r[-9]")],
)
def test_insert_goes_before_the_index(index, expected, path):
    lst = made(1, 2)
    lst.insert(index, "x")
    assert raw(lst) == expected and notified(lst) == [[(path, lst, None, MISSING, "x")]]


def test_insert_wraps_the_value_in_the_bridges_insertion_class(run_py):
    out = run_py(
        """
from norv_core import _native as n
from norv_host import symbolic as hs, typing as ht
ht.install()
class Recording(hs.Insertion):
    def __init__(self, value):
        print("wrapped", value)
        super().__init__(value)
n._install_container_bridge(**hs.HANDLES)
n._install_list_bridge(Recording)
lst = hs.HostList([1, 2])
lst.insert(1, "x")
print(list.__getitem__(lst, slice(None)))
"""
    )
    assert out.splitlines() == ["wrapped x", "[1, 'x', 2]"]


def test_extend_sends_one_notification_for_all_its_updates():
    lst = made(0, 1)
    lst.extend([1, 2, 3])
    assert raw(lst) == [0, 1, 1, 2, 3]
    assert notified(lst) == [[("r[2]", lst, None, MISSING, 1), ("r[3]", lst, None, MISSING, 2),
                              ("r[4]", lst, None, MISSING, 3)]]


@pytest.mark.parametrize(
    "other, expected",
    [((1, 2), [1, 2]), (iter([3]), [3]), ("ab", ["a", "b"]), ({"k": 1}, ["k"]), ([], []),
     ([MISSING, 1, MISSING], [1])],
)
def test_extend_takes_any_iterable(other, expected):
    lst = made()
    lst.extend(other)
    assert raw(lst) == expected
    assert notified(lst) == ([[(f"r[{i}]", lst, None, MISSING, v) for i, v in enumerate(expected)]]
                             if expected else [])


def test_extend_takes_a_symbolic_lists_elements_as_stored():
    inferred = hs.Inferred(5)

    class Source(HostList):
        def __iter__(self):
            raise AssertionError("a symbolic source is read from its storage")

    source = Source()
    list.extend(source, [1, inferred])
    lst = made()
    lst.extend(source)
    assert raw(lst) == [1, inferred] and calls("infer") == []
    lst.extend(lst)
    assert raw(lst) == [1, inferred, 1, inferred]


def test_extend_gathers_every_value_before_writing_any():
    def values():
        yield 1
        raise LookupError("during iteration")

    lst = made(0)
    with pytest.raises(LookupError):
        lst.extend(values())
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        lst.extend(5)
    assert raw(lst) == [0] and notified(lst) == []


def test_a_failing_write_keeps_the_earlier_ones_and_sends_nothing():
    lst = made(0, value_spec=INTS)
    with pytest.raises(TypeError, match=r"encountered <class 'str'>: x\. \(path=r\[2\]\)"):
        lst.extend([1, "x", 2])
    assert raw(lst) == [0, 1] and notified(lst) == []


def test_writes_validate_against_the_element_field():
    lst = made(value_spec=n.List(n.Float()))
    lst.append(1)
    lst.insert(0, 2)
    lst.extend([3])
    assert raw(lst) == [2.0, 1.0, 3.0] and all(type(v) is float for v in raw(lst))
    assert [u[0][2] for u in notified(lst)] == [lst.value_spec.element] * 3


# ---------------------------------------------------------------- the size limits


def test_append_and_insert_stop_at_the_max_size():
    lst = made(1, 2, value_spec=n.List(n.Int(), max_size=3))
    lst.append(3)
    for call in (lambda: lst.append(4), lambda: lst.insert(0, 4)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "List reached its max size 3."
    assert raw(lst) == [1, 2, 3] and len(notified(lst)) == 1


def test_extend_beyond_the_max_size_is_refused_before_anything_is_written():
    lst = made(1, 2, value_spec=n.List(n.Int(), max_size=3))
    with pytest.raises(ValueError) as e:
        lst.extend([3, 4])
    assert str(e.value) == "Cannot extend List: the number of elements (4) exceeds max size (3)."
    assert raw(lst) == [1, 2] and notified(lst) == []
    lst.extend([3])
    lst.extend([])
    assert raw(lst) == [1, 2, 3]


def test_the_checks_come_in_order():
    full = made(1, value_spec=n.List(n.Int(), max_size=1), sealed=True)
    with pytest.raises(hs.WritePermissionError):
        full.append(2)  # the seal before the size
    with pytest.raises(hs.WritePermissionError):
        full.extend(5)  # the seal before the gathering
    with pytest.raises(TypeError, match="^argument 'index'"):
        full.insert("0", 1)  # the arguments first


@pytest.mark.parametrize(
    "spec, exc",
    [
        (type("Spec", (), {"element": property(lambda s: 1 / 0)})(), ZeroDivisionError),
        (type("Spec", (), {"element": None})(), AttributeError),
    ],
)
def test_a_failing_size_read_propagates(spec, exc):
    lst = made(1)
    lst._value_spec = spec
    for call in (lambda: lst.append(2), lambda: lst.extend([2])):
        with pytest.raises(exc):
            call()
    assert raw(lst) == [1]


# ---------------------------------------------------------------- pop and remove


@pytest.mark.parametrize("index, position, value", [((), 2, 3), ((0,), 0, 1), ((-2,), 1, 2), ((True,), 1, 2)])
def test_pop_removes_and_reports_the_position(index, position, value):
    lst = made(1, 2, 3, value_spec=INTS)
    assert lst.pop(*index) == value
    assert notified(lst) == [[(f"r[{position}]", lst, INTS.element, value, MISSING)]]


def test_pop_returns_the_resolved_element_and_reports_it_raw():
    inferred = hs.Inferred(5)
    lst = made(1, inferred)
    assert lst.pop(index=-1) == 5 and raw(lst) == [1]
    assert notified(lst) == [[("r[1]", lst, None, inferred, MISSING)]]


@pytest.mark.parametrize("items, index", [((), -1), ((), 0), ((1, 2), 2), ((1, 2), -3)])
@pytest.mark.parametrize("sealed", [False, True])
def test_pop_outside_the_list_is_an_index_error_before_the_seal(items, index, sealed):
    lst = made(*items, sealed=sealed)
    with pytest.raises(IndexError) as e:
        lst.pop(index)
    assert str(e.value) == "pop index out of range"


def test_pop_has_no_min_size_and_keeps_the_childs_parent():
    child = HostDict()
    lst = made(child, value_spec=n.List(n.Any(), min_size=1))
    assert lst.pop() is child and child.sym_parent is lst and child.sym_path == P("r[0]")


def test_remove_takes_the_first_equal_element():
    lst = made(1, 2, 1, value_spec=INTS)
    lst.remove(1)
    assert raw(lst) == [2, 1] and notified(lst) == [[("r[0]", lst, INTS.element, 1, MISSING)]]


class Eq:
    """Records which side its `==` was asked from."""

    def __init__(self, name, equal=False):
        self.name, self.equal = name, equal

    def __eq__(self, other):
        hs.calls.append(("eq", self.name, getattr(other, "name", other)))
        return self.equal

    __hash__ = None


def test_remove_compares_stored_on_the_left_and_stops_at_the_first_match():
    lst = made(Eq("a"), Eq("b", equal=True), Eq("c", equal=True))
    lst.remove("x")
    assert calls("eq") == [("a", "x"), ("b", "x")] and [e.name for e in raw(lst)] == ["a", "c"]


class Moving(Eq):
    """Equal, and inserts in front of itself while it is compared."""

    def __eq__(self, other):
        list.insert(self.lst, 0, "front") if self.c_level else self.lst.insert(0, "front")
        return True

    __hash__ = None


@pytest.mark.parametrize("c_level", [False, True], ids=["insert", "list.insert"])
def test_remove_deletes_only_the_element_it_found(c_level):
    lst = made(1, Moving("m"), 3)
    lst[1].lst, lst[1].c_level = lst, c_level
    moving = lst[1]
    with pytest.raises(RuntimeError, match="^list modified during remove$"):
        lst.remove("x")
    deletions = [u for batch in notified(lst) for u in batch if u[-1] is MISSING]
    assert raw(lst) == ["front", 1, moving, 3] and deletions == []


class Shortening(Eq):
    """Unequal, and takes the list's last element away while it is compared."""

    def __eq__(self, other):
        list.pop(self.lst)
        return False

    __hash__ = None


def test_remove_reads_the_length_at_each_step_as_list_remove_does():
    lst = made(Shortening("s"), 2, 3)
    lst[0].lst = lst
    plain = [Shortening("s"), 2, 3]
    plain[0].lst = plain
    for target in (plain, lst):
        with pytest.raises(ValueError):
            target.remove("x")
    assert len(raw(lst)) == len(plain) == 2


@pytest.mark.parametrize("sealed", [False, True])
def test_removing_an_absent_value(sealed):
    lst = made(1, 2, sealed=sealed)
    with pytest.raises(ValueError) as e:
        lst.remove("x")
    assert str(e.value) == "'x' not in list."


def test_remove_at_the_min_size_comes_before_the_permission_error():
    lst = made(1, 2, value_spec=n.List(n.Int(), min_size=2), sealed=True)
    with pytest.raises(ValueError) as e:
        lst.remove(1)
    assert str(e.value) == "Cannot remove item: min size (2) is reached."
    above = made(1, 2, 3, value_spec=n.List(n.Int(), min_size=2))
    above.remove(3)
    assert raw(above) == [1, 2]


def test_an_error_of_equality_propagates():
    class Bad:
        def __eq__(self, other):
            raise LookupError("eq")

    lst = made(Bad())
    with pytest.raises(LookupError):
        lst.remove(1)


class Acting(hs.Inferred):
    """Inferred as its value, after running `action(lst)` once (then
    raising `error` when given)."""

    def __init__(self, value, action=None, error=None):
        super().__init__(value)
        self.lst, self.action, self.error = None, action, error

    def infer(self):
        action, self.action = self.action, None
        if action is not None:
            action(self.lst)
            if self.error is not None:
                raise self.error
        return super().infer()


def acting(position, action, error=None):
    """A list at path r of 1 and 2 with an `Acting` element tagged "a" at
    `position`."""
    element = Acting("a", action, error)
    items = [1, 2]
    items.insert(position, element)
    element.lst = made(*items)
    return element.lst, element


def changes(lst):
    return [[(u[0], u[3], u[4]) for u in updates] for updates in notified(lst)]


# `pop` takes the element out, with no Python code between its read and its
# deletion, before `infer()` resolves it: what that code does to the list
# happens around a list the element already left, and the element's
# deletion is reported where it was.
@pytest.mark.parametrize(
    "position, args, action, after, sent",
    [
        (0, (0,), lambda lst: lst.insert(0, 7), [7, 1, 2], [[("r[0]", MISSING, 7)], [("r[0]", "A", MISSING)]]),
        (2, (), lambda lst: lst.insert(0, 7), [7, 1, 2], [[("r[0]", MISSING, 7)], [("r[2]", "A", MISSING)]]),
        (1, (1,), lambda lst: lst.insert(0, 7), [7, 1, 2], [[("r[0]", MISSING, 7)], [("r[1]", "A", MISSING)]]),
        (2, (), lambda lst: lst.append(7), [1, 2, 7], [[("r[2]", MISSING, 7)], [("r[2]", "A", MISSING)]]),
        (0, (0,), lambda lst: lst.pop(), [1], [[("r[1]", 2, MISSING)], [("r[0]", "A", MISSING)]]),
    ],
    ids=["insert in front of pop(0)", "insert in front of pop()", "insert in front of pop(1)", "append", "pop"],
)
def test_pop_takes_the_element_out_before_its_infer_runs(position, args, action, after, sent):
    lst, element = acting(position, action)
    assert lst.pop(*args) == "a"
    assert raw(lst) == after and all(e is not element for e in raw(lst))
    assert changes(lst) == [[(p, element if old == "A" else old, new) for p, old, new in u] for u in sent]


# An `infer()` that changed the list and then raised leaves the element out
# (there is no telling where it would go back), its deletion reported.
@pytest.mark.parametrize(
    "position, args, action, after, sent",
    [
        (0, (0,), lambda lst: lst.insert(0, 7), [7, 1, 2], [[("r[0]", MISSING, 7)], [("r[0]", "A", MISSING)]]),
        (2, (), lambda lst: lst.append(7), [1, 2, 7], [[("r[2]", MISSING, 7)], [("r[2]", "A", MISSING)]]),
        (0, (0,), lambda lst: lst.__setitem__(0, 7), [7, 2], [[("r[0]", 1, 7)], [("r[0]", "A", MISSING)]]),
        (0, (0,), lambda lst: lst.sort(key=str), [1, 2], [[("r[0]", "A", MISSING)]]),
        # a binding that saw the list without the element holds it only if it stays out
        (2, (), lambda lst: lst.use_value_spec(n.List(n.Int(), max_size=2)), [1, 2], [[("r[2]", "A", MISSING)]]),
    ],
    ids=["insert in front", "append", "replace", "sort", "bind"],
)
def test_pop_whose_infer_changed_the_list_then_raised_keeps_the_deletion(position, args, action, after, sent):
    lst, element = acting(position, action, LookupError("infer"))
    with pytest.raises(LookupError, match="infer"):
        lst.pop(*args)
    assert raw(lst) == after
    assert changes(lst) == [[(p, element if old == "A" else old, new) for p, old, new in u] for u in sent]


class Slow:
    """Inferred as its value after a few rounds of Python code, where another
    thread may switch in."""

    def __init__(self, value):
        self.value = value

    def infer(self):
        for _ in range(100):
            pass
        return self.value


# Ordinary code on two threads: `pop(0)` of inferred elements while another
# thread inserts in front. Each element popped is returned once and leaves
# the list; nothing inserted is lost.
def test_pop_racing_insertions_in_front_takes_out_what_it_returns():
    with switching_often():
        for _ in range(40):
            lst = made(*[Slow(i) for i in range(1000)])
            popped, inserted = [], []

            def pop_all():
                for _ in range(1000):
                    popped.append(lst.pop(0))

            def insert_in_front():
                lst.insert(0, "x")
                inserted.append("x")

            race(pop_all, insert_in_front)
            left = [e.value if isinstance(e, Slow) else e for e in raw(lst)]
            assert not set(popped) & {e.value for e in raw(lst) if isinstance(e, Slow)}
            assert Counter(popped) + Counter(left) == Counter([*range(1000), *inserted])
            hs.clear()


STEP = Stepped()


class FailingInfer(HostDict):
    """A child whose `infer()` runs the stepped hook, then raises."""

    def infer(self):
        STEP()
        raise LookupError("infer")


# `pop`'s put-back when `infer()` raises is a store: a seal or a re-path
# that another thread made meanwhile never reached the element, so the
# deletion stands (as for any change of the list) and is reported.
@pytest.mark.parametrize(
    "act",
    [lambda root: root.sym_seal(), lambda root: root.sym_setpath(KeyPath("top")),
     lambda root: HostDict(z=root)],
    ids=["seal", "re-path", "adopted elsewhere"],
)
def test_pop_puts_back_nothing_into_a_list_sealed_or_re_pathed_meanwhile(act):
    a, b = HostDict(k=0), HostDict(k=1)
    element = FailingInfer(k=9)
    lst = HostList([a, element, b])
    root = HostDict(x=lst)
    hs.clear()
    raised = midway(STEP, lambda: lst.pop(1), lambda: act(root))
    assert isinstance(raised, LookupError)
    assert raw(lst) == [a, b] and all(e is not element for e in raw(lst))
    deleted = (f"{lst.sym_path}[1]", element, MISSING)
    assert [[(u[0], u[3], u[4]) for u in us] for us in notified(lst)] == [[deleted]]
    assert tree_problems(root) == []


def test_pop_puts_back_into_a_list_as_it_left_it():
    element = FailingInfer(k=9)
    lst = HostList([HostDict(k=0), element])
    root = HostDict(x=lst)
    raised = midway(STEP, lambda: lst.pop(), lambda: root.sym_hasattr("x"))
    assert isinstance(raised, LookupError) and raw(lst)[1] is element and tree_problems(root) == []


# Ordinary code on two threads: `*` and `+` of a list another thread appends
# to repeat one state of it, read once, as `list` does (the copies of its
# dict children run Python code, where the other thread switches in).
@pytest.mark.parametrize(
    "op, times",
    [(lambda lst: lst * 3, 3), (lambda lst: 3 * lst, 3), (lambda lst: lst + lst, 2)],
    ids=["l * 3", "3 * l", "l + l"],
)
def test_repeat_and_concatenation_read_one_state_of_a_list_another_thread_appends_to(op, times):
    with switching_often():
        for _ in range(10):
            lst = made(*[HostDict(a=i) for i in range(5)])
            results = []

            def compute():
                for _ in range(10):
                    results.append([e["a"] for e in raw(op(lst))])

            race(compute, lambda: lst.append(HostDict(a=len(lst))) if len(lst) < 30 else lst.pop())
            for r in results:
                assert len(r) % times == 0 and r == r[: len(r) // times] * times
            hs.clear()


# ---------------------------------------------------------------- clear, sort, reverse


def test_clear_sort_and_reverse_report_nothing_and_leave_the_paths():
    a, b = HostDict(k=2), HostDict(k=1)
    lst = made(a, b)
    lst.reverse()
    assert raw(lst) == [b, a] and (a.sym_path, b.sym_path) == (P("r[0]"), P("r[1]"))
    lst.sort(key=lambda d: d["k"], reverse=True)
    assert raw(lst) == [a, b]
    lst.clear()
    assert raw(lst) == [] and a.sym_parent is lst and b.sym_parent is lst
    assert calls("_notify_field_updates") == []


@pytest.mark.parametrize(
    "kwargs, expected",
    [({}, [1, 2, 3]), ({"reverse": True}, [3, 2, 1]), ({"key": lambda v: -v}, [3, 2, 1]),
     ({"key": None, "reverse": False}, [1, 2, 3])],
)
def test_sort_takes_the_base_lists_keywords(kwargs, expected):
    lst = made(2, 3, 1)
    lst.sort(**kwargs)
    assert raw(lst) == expected


def test_sort_is_the_base_lists_even_when_a_subclass_overrides_it():
    class Own(HostList):
        def sort(self, *, key=None, reverse=False):
            raise AssertionError("not re-entered")

    lst = Own([2, 1])
    n.SymList.sort(lst)
    assert raw(lst) == [1, 2]


@pytest.mark.parametrize(
    "call, exc, match",
    [
        (lambda lst: lst.sort(1), TypeError, r"sort\(\) takes 1 positional argument but 2 were given"),
        (lambda lst: lst.sort(reverse=1), TypeError, r"^argument 'reverse'"),
        (lambda lst: lst.sort(cmp=1), TypeError, r"unexpected keyword argument 'cmp'"),
        (lambda lst: lst.sort(key=1), TypeError, r"'int' object is not callable"),
        (lambda lst: lst.sort(key=lambda v: 1 / 0), ZeroDivisionError, "division by zero"),
    ],
)
def test_sort_errors(call, exc, match):
    lst = made(2, 1)
    with pytest.raises(exc, match=match):
        call(lst)


# While `list.sort` holds the storage (the interpreter empties the list and
# drops whatever is written meanwhile), every write route is refused with
# the interpreter's own error before anything is validated, adopted or
# reported: the list comes back whole and the value stays free.
DURING_SORT = {
    "item": lambda lst, c: lst.__setitem__(0, c),
    "negative item": lambda lst, c: lst.__setitem__(-1, c),
    "slice": lambda lst, c: lst.__setitem__(slice(0, 1), [c]),
    "growing slice": lambda lst, c: lst.__setitem__(slice(0, 0), [c]),
    "item insertion": lambda lst, c: lst.__setitem__(0, hs.Insertion(c)),
    "append": lambda lst, c: lst.append(c),
    "insert": lambda lst, c: lst.insert(0, c),
    "extend": lambda lst, c: lst.extend([c]),
    "no-check write": lambda lst, c: lst._set_item_without_permission_check(0, c),
    "no-check append": lambda lst, c: lst._set_item_without_permission_check(5, c),
    "no-check insertion": lambda lst, c: lst._set_item_without_permission_check(0, hs.Insertion(c)),
    "item deletion": lambda lst, c: lst.__delitem__(0),
    "deletion tail": lambda lst, c: lst.delete_and_notify(0),
    "pop": lambda lst, c: lst.pop(),
    "remove": lambda lst, c: lst.remove(1),
    "clear": lambda lst, c: lst.clear(),
    "reverse": lambda lst, c: lst.reverse(),
    "sort": lambda lst, c: lst.sort(),
    "second __init__": lambda lst, c: lst.__init__([c]),
}


@pytest.mark.parametrize("sorter", [lambda lst, key: lst.sort(key=key), lambda lst, key: list.sort(lst, key=key)],
                         ids=["sort", "list.sort"])
@pytest.mark.parametrize("write", DURING_SORT.values(), ids=DURING_SORT.keys())
def test_a_write_while_the_list_is_sorted_is_refused(write, sorter):
    lst = made(2, 1)
    child = HostDict(a=1)
    seen = []

    def key(x):
        if not seen:
            try:
                write(lst, child)
            except ValueError as e:
                seen.append(str(e))
                raise
            seen.append("written")
        return x

    with pytest.raises(ValueError, match="^list modified during sort$"):
        sorter(lst, key)
    assert seen == ["list modified during sort"]
    assert raw(lst) == [2, 1] and notified(lst) == [] and calls("wrap_value") == []
    assert child.sym_parent is None and child.sym_path == KeyPath()
    lst.sort()
    assert raw(lst) == [1, 2]


# Binding a spec reads the members, which a sorted list does not show: a spec
# bound then would hold elements it never checked.
BIND_DURING_SORT = {
    "use_value_spec": lambda lst: lst.use_value_spec(n.List(n.Str())),
    "spec.apply": lambda lst: n.List(n.Str()).apply(lst),
    "custom_apply": lambda lst: lst.custom_apply(KeyPath(), n.List(n.Str()), False),
    "a spec applied through a union": lambda lst: n.Union([n.List(n.Str()), n.Int()]).apply(lst),
}


@pytest.mark.parametrize("bind", BIND_DURING_SORT.values(), ids=BIND_DURING_SORT.keys())
def test_a_spec_bound_while_the_list_is_sorted_is_refused(bind):
    lst = made(2, 1)
    seen = []

    def key(x):
        if not seen:
            try:
                bind(lst)
            except ValueError as e:
                seen.append(str(e))
                raise
        return x

    with pytest.raises(ValueError, match="^list modified during sort$"):
        lst.sort(key=key)
    assert seen == ["list modified during sort"]
    assert raw(lst) == [2, 1] and lst._value_spec is None
    lst.use_value_spec(None)  # unbinding reads nothing: taken even then


def test_unbinding_while_the_list_is_sorted_is_taken():
    lst = hs.HostList([2, 1], value_spec=n.List(n.Int()))

    def key(x):
        lst.use_value_spec(None)
        return x

    lst.sort(key=key)
    assert raw(lst) == [1, 2] and lst._value_spec is None


def test_clear_refuses_a_positive_min_size():
    lst = made()
    lst._value_spec = n.List(n.Int(), min_size=1)
    with pytest.raises(ValueError) as e:
        lst.clear()
    assert str(e.value) == "List cannot be cleared: min size is 1."
    made(1, value_spec=n.List(n.Int(), min_size=0)).clear()


def test_notification_off_writes_and_sends_nothing():
    lst = made(3, 1, 2)
    n._flag_scope_set(n._FLAG_CHANGE_NOTIFICATION, False)
    lst.append(4)
    lst.insert(0, 0)
    lst.extend([5])
    lst.pop()
    lst.remove(0)
    assert raw(lst) == [3, 1, 2, 4] and calls("_notify_field_updates") == []


def test_a_handler_error_reaches_the_caller_after_the_write():
    class Failing(HostList):
        def _notify_field_updates(self, updates):
            raise RuntimeError("handler")

    lst = Failing([1])
    for call in (lambda: lst.append(2), lambda: lst.extend([3, 4]), lambda: lst.pop(0)):
        with pytest.raises(RuntimeError, match="handler"):
            call()
    assert raw(lst) == [2, 3, 4]


# ---------------------------------------------------------------- a blank list, pickling


def test_extend_on_a_list_with_no_path_does_its_work():
    lst = blank(HostList)
    lst.extend([1, HostDict()])
    assert raw(lst)[0] == 1 and raw(lst)[1].sym_parent is lst and len(notified(lst)) == 1
    with pytest.raises(TypeError, match="not iterable"):
        blank(HostList).extend(5)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_keeps_the_elements(protocol):
    lst = HostList([1, "a", None, [2, 3]], root_path=P("r"))
    back = pickle.loads(pickle.dumps(lst, protocol=protocol))
    assert type(back) is HostList and raw(back) == [1, "a", None, [2, 3]]


# ---------------------------------------------------------------- copy, + and *


def test_copy_is_a_new_list_of_the_class_with_the_spec():
    class Sub(HostList):
        pass

    child = HostDict(a=1)
    lst = Sub([1, child], value_spec=n.List(n.Any()), root_path=P("r"))
    hs.clear()
    copied = lst.copy()
    assert type(copied) is Sub and copied.value_spec is lst.value_spec and copied == lst
    assert raw(copied)[1] is not child and raw(copied)[1].sym_parent is copied and child.sym_parent is lst
    assert copied.sym_path == hs.EMPTY_KEY_PATH and notified(lst) == []
    assert made(1).copy().value_spec is None


def test_copy_calls_the_class_with_value_spec():
    class Recording(HostList):
        def __init__(self, *args, **kwargs):
            hs.calls.append(("init", args, kwargs))
            super().__init__(*args, **kwargs)

    lst = Recording([1, 2], value_spec=INTS)
    hs.clear()
    lst.copy()
    # a class with its own `__init__` is given the elements to validate
    assert calls("init") == [(([1, 2],), {"value_spec": INTS})]


def test_add_copies_then_extends_through_the_python_method():
    class Recording(HostList):
        def extend(self, other):
            hs.calls.append(("extend", list(other)))
            super().extend(other)

    lst = Recording([1], value_spec=INTS)
    total = lst + (2, 3)
    assert type(total) is Recording and raw(total) == [1, 2, 3] and total.value_spec is INTS
    assert calls("extend") == [([2, 3],)] and raw(lst) == [1]


def test_add_with_a_plain_list_on_the_left_is_the_base_lists():
    lst = made(1)
    total = [0] + lst
    assert type(total) is list and total == [0, 1]


@pytest.mark.parametrize("right, exc", [(5, TypeError), (None, TypeError)])
def test_add_of_a_non_iterable(right, exc):
    with pytest.raises(exc):
        made(1) + right


def test_add_keeps_the_max_size():
    with pytest.raises(ValueError, match=r"the number of elements \(3\) exceeds max size \(2\)"):
        HostList([1], value_spec=n.List(n.Int(), max_size=2)) + [2, 3]


class Recorded(HostList):
    """Records its Python `extend` and `use_value_spec` calls."""

    def extend(self, other):
        hs.calls.append(("extend", self, raw(other)))
        super().extend(other)

    def use_value_spec(self, value_spec, allow_partial=False):
        hs.calls.append(("use_value_spec", raw(self), value_spec))
        return super().use_value_spec(value_spec, allow_partial)


# A class with its own `extend` binds the result through `use_value_spec`:
# what its `extend` stored is checked.
@pytest.mark.parametrize("times", [0, 1, 3, -2, True])
def test_multiply_extends_then_binds(times):
    lst = Recorded([1, 2], value_spec=INTS)
    hs.clear()
    for result in (lst * times, times * lst):
        assert type(result) is Recorded and raw(result) == [1, 2] * times and result.value_spec is INTS
    count = max(int(times), 0)
    assert [c[1] for c in calls("extend")] == [[1, 2]] * count * 2
    assert calls("use_value_spec") == [([1, 2] * times, INTS)] * 2


# A bound list's elements were validated when they came in: every copy holds
# the same values, bound to the same spec, without validating them again.
BOUND_COPIES = {
    "copy": (lambda lst: lst.copy(), 1),
    "add-empty": (lambda lst: lst + [], 1),
    "multiply-1": (lambda lst: lst * 1, 1),
    "multiply-reflected": (lambda lst: 1 * lst, 1),
    "multiply-3": (lambda lst: lst * 3, 3),
}


@pytest.mark.parametrize("route", list(BOUND_COPIES))
def test_a_copy_of_a_bound_list_holds_the_same_values(route):
    spec = n.List(n.Int().set_transform(lambda v: v * 2))
    lst = HostList([1, 5], value_spec=spec)
    op, times = BOUND_COPIES[route]
    out = op(lst)
    assert raw(out) == raw(lst) * times == [2, 10] * times and out.value_spec is spec


def test_add_validates_the_right_operand_once():
    lst = HostList([1], value_spec=n.List(n.Int().set_transform(lambda v: v * 2)))
    assert raw(lst + [3]) == [2, 6]


# Controls: `*` checks the size bounds itself now, with the spec's own messages.
@pytest.mark.parametrize(
    "spec, times, message",
    [
        (n.List(n.Int(), min_size=1), 0, "Length of list [] is less than min size (1). (path=)"),
        (n.List(n.Int(), max_size=3), 2, "Length of list [1, 2, 1, 2] is greater than max size (3). (path=)"),
    ],
)
def test_multiply_refuses_a_result_outside_the_size_bounds(spec, times, message):
    lst = HostList([1, 2], value_spec=spec)
    for op in (lambda: lst * times, lambda: times * lst):
        with pytest.raises(ValueError) as e:
            op()
        assert str(e.value) == message


def test_multiply_of_a_schemaless_list_binds_nothing():
    lst = made(1)
    assert lst * 2 == [1, 1] and 2 * lst == [1, 1] and calls("use_value_spec") == []


class Made(Recorded):
    """Records its constructions too."""

    def __init__(self, *args, **kwargs):
        hs.calls.append(("init",))
        super().__init__(*args, **kwargs)


HUGE = [2**62, 2**63 - 1]


@pytest.mark.parametrize("count", HUGE)
@pytest.mark.parametrize("spec", [None, INTS])
def test_an_empty_list_times_a_huge_count_answers_at_once(count, spec):
    lst = Recorded(value_spec=spec)
    hs.clear()
    for result in (lst * count, count * lst):
        assert type(result) is Recorded and raw(result) == [] and result.value_spec is spec
    assert calls("extend") == [] and calls("use_value_spec") == ([([], INTS)] * 2 if spec else [])


@pytest.mark.parametrize("count", [-1, -(2**63)])
def test_a_count_at_or_below_zero_answers_at_once(count):
    lst = Recorded([1, HostDict()], value_spec=n.List(n.Any()))
    hs.clear()
    assert raw(lst * count) == [] and raw(count * lst) == [] and calls("extend") == []


@pytest.mark.parametrize(
    "items, count",
    [([1], 2**62), ([1], 2**63 - 1), ([1, 2], 2**62), ([1, 2, 3, 4], 2**61), ([HostDict()], 2**62)],
)
def test_a_result_whose_length_overflows_is_refused_before_anything_is_made(items, count):
    lst = Made(items, value_spec=n.List(n.Any()))
    hs.clear()
    for op in (lambda: lst * count, lambda: count * lst):
        with pytest.raises(MemoryError):
            op()
    assert [c[0] for c in hs.calls] == []  # no construction, extension, binding or clone
    with pytest.raises(MemoryError):
        list(items) * count  # as the base list refuses it


def test_in_place_repetition_by_a_huge_count_is_refused_and_changes_nothing():
    lst = made(1)
    alias = lst
    with pytest.raises(MemoryError):
        lst *= 2**62
    assert lst is alias and raw(lst) == [1] and notified(lst) == []
    empty = made()
    empty *= 2**62
    assert type(empty) is HostList and raw(empty) == []


@pytest.mark.parametrize("count", [2**59, 10**17])
def test_a_result_the_allocator_cannot_give_is_refused(run_py, count):
    # Storage of 4 EiB or more: no machine's address space holds it.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "allocator_may_return_null=1"]))
    out = run_py(
        f"""
import norv_host
from norv_host import symbolic as hs
norv_host.install()
for make in (lambda: [1], lambda: hs.HostList([1]), lambda: hs.HostList([hs.HostDict()])):
    try:
        make() * {count}
    except MemoryError:
        print("MemoryError", end=" ")
print(hs.calls.count(("sym_clone",)))
""",
        env={"ASAN_OPTIONS": asan},
    )
    assert out.split() == ["MemoryError"] * 3 + ["0"]


class Count:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.mark.parametrize("operand", [2.0, Count(LookupError("index")), 2**70, None, {}])
@pytest.mark.parametrize("reflected", [False, True])
def test_multiply_by_what_does_not_convert_is_not_the_lists(operand, reflected):
    lst = made(1)
    # A host class that defines `*` has no sequence repeat to fall back on.
    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for \*: "):
        operand * lst if reflected else lst * operand
    assert calls("_notify_field_updates") == []


def test_the_native_class_falls_back_on_the_base_lists_repeat():
    with pytest.raises(TypeError, match="^can't multiply sequence by non-int of type 'float'$"):
        n.SymList() * 2.0


def test_multiply_by_an_index_object():
    assert made(1) * Count(2) == [1, 1] and Count(2) * made(1) == [1, 1]


def test_an_interrupt_of_the_count_conversion_passes():
    with pytest.raises(KeyboardInterrupt):
        made(1) * Count(KeyboardInterrupt("stop"))


def test_two_lists_do_not_multiply():
    with pytest.raises(TypeError):
        made(1) * made(2)


def test_multiply_elements_are_cloned_when_symbolic():
    child = HostDict()
    lst = made(child)
    twice = lst * 2
    assert all(e is not child and e.sym_parent is twice for e in raw(twice))
    assert [str(e.sym_path) for e in raw(twice)] == ["[0]", "[1]"]


# ---------------------------------------------------------------- copies of padded slots


def padded(**kwargs):
    """[9, MISSING, MISSING, child]: a slice assignment pads the slots it empties."""
    lst = made(1, 2, 3, HostDict(t=4), **kwargs)
    lst[0:3] = [9]
    hs.clear()
    return lst


def multiplied_in_place(lst):
    lst *= 1
    return lst


def extended(lst):
    out = HostList()
    out.extend(lst)
    return out


COPIES = {
    "copy": lambda lst: lst.copy(),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    **{f"pickle-{p}": lambda lst, p=p: pickled(lst, p) for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "add": lambda lst: lst + [],
    "multiply": lambda lst: lst * 1,
    "multiply-reflected": lambda lst: 1 * lst,
    "multiply-in-place": multiplied_in_place,
    "sym_clone": lambda lst: lst.sym_clone(),
}


# Also from a partial typed list: every route takes its padded slots.
@pytest.mark.parametrize("typed", [{}, {"value_spec": n.List(n.Any()), "allow_partial": True}], ids=["schemaless", "partial-typed"])
@pytest.mark.parametrize("route", list(COPIES))
def test_a_copy_keeps_the_missing_elements(route, typed):
    lst = padded(**typed)
    child = raw(lst)[3]
    out = COPIES[route](lst)
    assert type(out) is HostList and out is not lst and len(out) == 4
    assert raw(out)[:3] == [9, MISSING, MISSING] and all(type(e) is type(MISSING) for e in raw(out)[1:3])
    assert raw(out)[3] == child and raw(out)[3] is not child and raw(out)[3].sym_parent is out
    assert str(raw(out)[3].sym_path) == "[3]"
    assert raw(lst) == [9, MISSING, MISSING, child] and child.sym_parent is lst


# A symbolic list given to `extend`, or as the right operand of `+`, hands
# over its values as any iterable does: a missing one is skipped (no write,
# no update).
@pytest.mark.parametrize("typed", [{}, {"value_spec": n.List(n.Any()), "allow_partial": True}], ids=["schemaless", "partial-typed"])
@pytest.mark.parametrize("route", [extended, lambda lst: made() + lst], ids=["extend", "add-right"])
def test_a_symbolic_list_argument_hands_over_its_values_without_the_missing_ones(route, typed):
    lst = padded(**typed)
    child = raw(lst)[3]
    out = route(lst)
    assert type(out) is HostList and raw(out) == [9, child] and raw(out)[1] is not child
    assert raw(out)[1].sym_parent is out and str(raw(out)[1].sym_path) == "[1]"
    assert raw(lst) == [9, MISSING, MISSING, child] and child.sym_parent is lst


@pytest.mark.parametrize("route", [lambda lst, m: lst.extend(m) or lst, lambda lst, m: lst + m], ids=["extend", "add"])
def test_a_typed_list_takes_a_partial_lists_values_without_its_missing_ones(route):
    m = HostList([5, 3], value_spec=INTS, allow_partial=True)
    m[1:1] = [MISSING]
    m[1] = MISSING
    assert raw(m) == [5, MISSING, 3]
    lst = made(1, value_spec=INTS)
    out = route(lst, m)
    assert raw(out) == [1, 5, 3]
    if out is lst:
        assert [[u[0] for u in us] for us in notified(lst)] == [["r[1]", "r[2]"]]


@pytest.mark.parametrize(
    "rebuild",
    [copy.copy, copy.deepcopy, pickled],
    ids=["copy", "deepcopy", "pickle"],
)
def test_a_rebuilt_list_takes_a_partial_lists_values_without_its_missing_ones(rebuild):
    m = HostList([5, 3], value_spec=INTS, allow_partial=True)
    m[1:1] = [MISSING]
    m[1] = MISSING
    copied = rebuild(made(1))
    copied.extend(m)
    assert raw(copied) == [1, 5, 3]


def test_twice_a_padded_list_repeats_its_slots():
    for twice in (padded() * 2, 2 * padded()):
        assert len(twice) == 8 and raw(twice)[:3] == raw(twice)[4:7] == [9, MISSING, MISSING]
        assert [str(e.sym_path) for e in raw(twice) if isinstance(e, HostDict)] == ["[3]", "[7]"]


def test_a_copy_offers_a_padded_slot_to_the_class_as_the_insertion_of_the_missing_value():
    class Recording(HostList):
        def __init__(self, *args, **kwargs):
            hs.calls.append(("init", [(type(e).__name__, getattr(e, "value", e)) for e in args[0]] if args else None))
            super().__init__(*args, **kwargs)

    lst = Recording([1, 2])
    lst[0:2] = [5]
    hs.clear()
    out = lst.copy()
    assert calls("init") == [([("int", 5), ("Insertion", MISSING)],)] and raw(out) == [5, MISSING]


# ---------------------------------------------------------------- copies of a partial typed list

XY = n.Dict([("x", n.Int()), ("y", n.Int())])


def partial_flat():
    """[5, MISSING, 3] under List(Int()), partial."""
    lst = made(1, 2, 3, value_spec=INTS, allow_partial=True)
    lst[0:2] = [5]
    return lst, [5, MISSING, 3]


def partial_inner():
    """[[5, MISSING, 3]]: a partial typed list holding a partial inner list."""
    inner, _ = partial_flat()
    return made(inner, value_spec=n.List(INTS), allow_partial=True), [[5, MISSING, 3]]


def partial_dict():
    """[{y: 1, x: MISSING}]: a partial typed list holding a partial typed dict."""
    member = HostDict(y=1, value_spec=XY, allow_partial=True)
    return made(member, value_spec=n.List(XY), allow_partial=True), [{"y": 1, "x": MISSING}]


PARTIAL_COPIES = {
    "copy": (lambda lst: lst.copy(), 1),
    "add-empty": (lambda lst: lst + [], 1),
    "add-list": (lambda lst: lst + HostList([raw(lst)[0]]), None),
    "multiply-1": (lambda lst: lst * 1, 1),
    "multiply-2": (lambda lst: lst * 2, 2),
    "multiply-reflected": (lambda lst: 2 * lst, 2),
    "multiply-0": (lambda lst: lst * 0, 0),
    "sym_clone": (lambda lst: lst.sym_clone(), 1),
}


def plain(value):
    if isinstance(value, list):
        return [plain(e) for e in list.__iter__(value)]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in dict.items(value)}
    return value


# A copy takes the list's allow-partial with its spec: every route gives the
# original's elements, bound to the same spec, and stays partial (by 0 too).
@pytest.mark.parametrize("shape", [partial_flat, partial_inner, partial_dict], ids=["flat", "inner-list", "inner-dict"])
@pytest.mark.parametrize("route", list(PARTIAL_COPIES))
def test_a_copy_of_a_partial_typed_list_is_partial(route, shape):
    lst, elements = shape()
    op, times = PARTIAL_COPIES[route]
    out = op(lst)
    expected = elements * times if times is not None else elements + elements[:1]
    assert type(out) is HostList and out is not lst and plain(out) == expected
    assert out.value_spec is lst.value_spec and out._allow_partial is True
    for e in raw(out):
        if isinstance(e, (HostList, HostDict)):
            assert e._allow_partial is True and e.sym_parent is out
    assert plain(lst) == elements


# The elements of a bound list were validated when they came in: a copy takes
# them as they are, without checking them again.
@pytest.mark.parametrize("route", ["copy", "add-empty", "multiply-1"])
def test_a_copy_of_a_partial_list_takes_its_elements_as_they_are(route):
    lst, elements = partial_flat()
    list.append(lst, "x")  # stored behind the spec's back
    out = PARTIAL_COPIES[route][0](lst)
    assert plain(out) == elements + ["x"] and out.value_spec is INTS and out._allow_partial is True


def test_a_copy_gives_the_class_allow_partial_only_for_a_partial_list():
    class Recording(HostList):
        def __init__(self, *args, **kwargs):
            hs.calls.append(("init", args, kwargs))
            super().__init__(*args, **kwargs)

    lst = Recording([1, 2], value_spec=INTS, allow_partial=True)
    schemaless = Recording([1], allow_partial=True)
    hs.clear()
    assert lst.copy()._allow_partial is True and schemaless.copy()._allow_partial is True
    assert calls("init") == [(([1, 2],), {"value_spec": INTS, "allow_partial": True}),
                             (([1],), {"value_spec": None, "allow_partial": True})]


class PartialRecorded(Recorded):
    def __init__(self, *args, **kwargs):
        hs.calls.append(("init", args, kwargs))
        super().__init__(*args, **kwargs)

    def use_value_spec(self, value_spec, allow_partial=False):
        hs.calls.append(("use_value_spec-partial", allow_partial))
        return super().use_value_spec(value_spec, allow_partial)


@pytest.mark.parametrize("partial", [True, False])
@pytest.mark.parametrize("times", [0, 2])
def test_multiply_gives_the_class_and_the_binding_the_lists_allow_partial(partial, times):
    lst = PartialRecorded([1, 2], value_spec=INTS, allow_partial=partial)
    hs.clear()
    out = lst * times
    assert out._allow_partial is partial and out.value_spec is INTS
    assert calls("init") == [((), {"allow_partial": True} if partial else {})]
    assert calls("use_value_spec-partial") == [(partial,)]
    schemaless = PartialRecorded([1], allow_partial=partial)
    assert (schemaless * times)._allow_partial is partial


@pytest.mark.parametrize(
    "op, expected",
    [
        (lambda lst: lst.extend([MISSING, 2]), [1, 2]),
        (lambda lst: lst.extend((e for e in [2, MISSING])), [1, 2]),
        (lambda lst: lst.append(MISSING), [1]),
        (lambda lst: lst.__init__([1, MISSING, 2]), [1, 1, 2]),
    ],
    ids=["extend-list", "extend-iterable", "append", "construct"],
)
def test_a_missing_value_given_by_the_caller_is_still_skipped(op, expected):
    lst = made(1)
    op(lst)
    assert raw(lst) == expected


def test_a_blank_list_takes_every_element_it_is_rebuilt_from():
    lst = blank(HostList)
    lst.append(MISSING)
    lst.extend([1, MISSING])
    assert raw(lst) == [MISSING, 1, MISSING]


# Every route that makes a list ends with it constructed: the padded slots it
# copied stay, and a missing value given to it afterwards is skipped.


# An all-scalar list's clone is the native one-pass clone: rebuilt routes only.
@pytest.mark.parametrize(
    ("route", "source"),
    [pytest.param(r, padded, id=f"padded-{r}") for r in MADE]
    + [pytest.param(r, lambda: made(1, 2), id=f"scalars-{r}") for r in REBUILT],
)
def test_a_made_list_skips_a_missing_value_given_to_it(route, source):
    lst = source()
    out = MADE[route](lst)
    kept = raw(out)
    out.append(MISSING)
    out.extend([MISSING, 5])
    assert raw(out) == [*kept, 5] and [type(e) is type(MISSING) for e in raw(out)] == [type(e) is type(MISSING) for e in kept] + [False]


def test_a_member_by_member_clone_of_a_typed_list_skips_a_missing_value():
    lst = HostList([HostDict(a=1)], value_spec=n.List(n.Dict([("a", n.Int())])))
    out = lst.sym_clone()
    out.append(MISSING)
    out.extend([MISSING])
    assert len(out) == 1 and out.value_spec is lst.value_spec


class WithAttribute(HostList):
    pass


class WithSlot(HostList):
    __slots__ = ("slot",)


# The copy module's and pickle's results are otherwise what object's
# reduction gives: the instance dict and the slots come over, and a list that
# holds itself through a plain list holds its copy.
@pytest.mark.parametrize("route", REBUILT)
@pytest.mark.parametrize("cls", [WithAttribute, WithSlot])
def test_a_rebuilt_list_keeps_its_state_and_is_constructed(route, cls):
    lst = cls([1, HostDict(a=1)])
    inner = [lst]
    lst.append(inner)
    lst.tag = "t"
    if cls is WithSlot:
        lst.slot = "s"
    out = MADE[route](lst)
    assert type(out) is cls and out.tag == "t" and (cls is WithAttribute or out.slot == "s")
    assert raw(out)[0] == 1 and raw(out)[1] == {"a": 1} and raw(out)[1].sym_parent is out
    if route == "copy":
        assert raw(out)[2] is inner
    else:
        assert raw(out)[2] is not inner and raw(out)[2][0] is out
    out.append(MISSING)
    assert len(out) == 3


class CarriesPath(HostList):
    """A class whose own state carries its path: the state comes over after the members."""

    def __getstate__(self):
        return (None, {"_sym_path": self.sym_path})


@pytest.mark.parametrize("route", REBUILT)
def test_a_class_carrying_node_state_is_rebuilt_with_its_padded_slots(route):
    lst = CarriesPath([1, 2, 3, HostDict(t=4)])
    lst[0:3] = [9]
    out = MADE[route](lst)
    # The missing values are copied slots, kept at their indices.
    assert [type(e) is type(MISSING) for e in raw(out)] == [False, True, True, False]
    out.append(MISSING)
    assert len(out) == 4


# ---------------------------------------------------------------- the inherited C-level writers


def test_in_place_add_on_a_host_class_is_the_base_lists():
    # Left as `list` has it: the host class overrides it.
    lst = made(1, sealed=True)
    alias = lst
    lst += [2]
    assert lst is alias and raw(lst) == [1, 2] and notified(lst) == []


# ---------------------------------------------------------------- holds, arguments, signatures


@pytest.mark.parametrize("name", list(CALLS))
def test_a_held_list_is_an_internal_fault(name):
    lst = made(2, 1)
    with pytest.raises(norv_core.PanicException, match="^Already"):
        probe.holding(lst, True, lambda: CALLS[name](lst))


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda lst: lst.append(), r"append\(\) missing 1 required positional argument: 'value'"),
        (lambda lst: lst.insert(0), r"insert\(\) missing 1 required positional argument: 'value'"),
        (lambda lst: lst.insert(1.0, 2), r"^argument 'index': 'float' object cannot be interpreted as an integer$"),
        (lambda lst: lst.extend(other=[1], x=2), r"extend\(\) got an unexpected keyword argument 'x'"),
        (lambda lst: lst.pop("0"), r"^argument 'index': 'str' object cannot be interpreted as an integer$"),
        (lambda lst: lst.pop(0, 1), r"pop\(\) takes from 1 to 2 positional arguments but 3 were given"),
        (lambda lst: lst.remove(), r"remove\(\) missing 1 required positional argument: 'value'"),
        (lambda lst: lst.clear(1), r"takes no arguments \(1 given\)"),
        (lambda lst: lst.reverse(x=1), r"takes no keyword arguments"),
        (lambda lst: lst.copy(1), r"takes no arguments \(1 given\)"),
    ],
)
def test_argument_errors(call, match):
    lst = made(1, 2)
    with pytest.raises(TypeError, match=match):
        call(lst)
    assert raw(lst) == [1, 2]


def test_keyword_arguments():
    lst = made(1, 2)
    lst.append(value=3)
    lst.insert(index=0, value=0)
    lst.extend(other=[4])
    assert lst.pop(index=0) == 0
    lst.remove(value=4)
    assert raw(lst) == [1, 2, 3]


def test_signatures():
    expected = {
        "append": "(self, /, value)",
        "insert": "(self, /, index, value)",
        "extend": "(self, /, other)",
        "pop": "(self, /, index=-1)",
        "remove": "(self, /, value)",
        "clear": "(self, /)",
        "sort": "(self, /, *, key=None, reverse=False)",
        "reverse": "(self, /)",
        "copy": "(self, /)",
    }
    assert {name: str(inspect.signature(getattr(n.SymList, name))) for name in expected} == expected
    for name in expected:
        assert getattr(HostList, name).__objclass__ is n.SymList
    assert HostList.__add__.__objclass__ is n.SymList and HostList.__rmul__.__objclass__ is n.SymList


# ---------------------------------------------------------------- no growth

SPEC = n.List(n.Any(), min_size=0, max_size=99)


def emptied(lst):
    """`lst` with its first slot padded with the missing value."""
    lst[0:1] = []
    assert raw(lst)[0] is MISSING
    return lst


@pytest.mark.parametrize(
    "op, spec, raises, kwargs",
    [
        (lambda lst: lst.append(HostDict()), SPEC, (), {}),
        (lambda lst: lst.append(MISSING), None, (), {}),
        (lambda lst: lst.insert(1, [1]), SPEC, (), {}),
        (lambda lst: lst.extend([1, HostDict(), "x"]), SPEC, (), {}),
        (lambda lst: lst.extend(HostList([1, hs.Inferred(2)])), None, (), {}),
        (lambda lst: lst.pop(), SPEC, (), {}),
        (lambda lst: lst.pop(1), None, (), {}),
        (lambda lst: lst.remove(1), SPEC, (), {}),
        (lambda lst: lst.clear(), SPEC, (), {}),
        (lambda lst: lst.sort(key=str, reverse=True), None, (), {}),
        (lambda lst: lst.reverse(), SPEC, (), {}),
        (lambda lst: lst.copy(), SPEC, (), {}),
        (lambda lst: lst + [4], SPEC, (), {}),
        (lambda lst: 2 * lst, SPEC, (), {}),
        (lambda lst: lst * 0, None, (), {}),
        (lambda lst: lst.append(1), SPEC, hs.WritePermissionError, {"sealed": True}),
        (lambda lst: lst.extend([1] * 99), SPEC, ValueError, {}),
        (lambda lst: lst.extend([1, "x"]), INTS, TypeError, {"elements": lambda: [3, 1]}),
        (lambda lst: lst.pop(9), SPEC, IndexError, {}),
        (lambda lst: lst.remove("absent"), SPEC, ValueError, {}),
        (lambda lst: lst.remove(1), SPEC, hs.WritePermissionError, {"accessor_writable": False}),
        (lambda lst: lst.clear(), n.List(n.Any(), min_size=1), ValueError, {}),
        (lambda lst: lst * 2.0, None, TypeError, {}),
        (lambda lst: lst * 2**62, None, MemoryError, {}),
        (lambda lst: emptied(lst).copy(), None, (), {}),
        (lambda lst: emptied(lst) * 2, None, (), {}),
        (lambda lst: HostList().extend(emptied(lst)), None, (), {}),
        (lambda lst: lst.insert(0, raw(lst)[1]), None, (), {}),
    ],
)
def test_no_growth_over_mutators(op, spec, raises, kwargs):
    kwargs.setdefault("elements", lambda: [3, HostDict(), 1])
    assert block_growth(leak_round(rebuilt(op, spec, raises, **kwargs)), rounds=10_000) < 200


@pytest.mark.parametrize("padded", [False, True])
def test_no_growth_over_pickling(padded):
    lst = HostList([1, HostDict(), [2]])
    if padded:
        emptied(lst)
    assert block_growth(leak_round(lambda: pickle.loads(pickle.dumps(lst, protocol=5))), rounds=10_000) < 200


# A copy takes the members as they are only from a list validated as a whole
# under the spec it is bound to, whose class builds and extends as SymList
# does; otherwise the copy's own binding checks them.
def copies(lst):
    return {"copy": lst.copy(), "add": lst + [], "multiply": lst * 1}


def test_a_copy_made_while_the_list_is_being_bound_is_checked():
    held = {}

    def copy_on_first(v):
        if v == 1 and "lst" in held and "made" not in held:
            held["made"] = {}
            for route, op in (("copy", lambda: held["lst"].copy()), ("multiply", lambda: held["lst"] * 1)):
                try:
                    held["made"][route] = op()
                except ValueError as e:
                    held["made"][route] = e
        return v

    spec = n.List(n.Int(max_value=10).set_transform(copy_on_first))
    lst = held["lst"] = HostList([1, 99])
    with pytest.raises(ValueError, match="out of range"):
        lst.use_value_spec(spec)
    for route, made in held["made"].items():
        assert isinstance(made, ValueError) or made.value_spec is not spec, route


class NoPassThrough(HostList):
    def __init__(self, items=None, value_spec=None, allow_partial=False):
        super().__init__(items, value_spec=value_spec, allow_partial=allow_partial)


class ScaledExtend(HostList):
    def extend(self, items):
        return super().extend([x * 100 for x in items])


class BumpedInit(HostList):
    def __init__(self, items=None, **kw):
        super().__init__([x + 1 for x in (items or [])], **kw)


def test_a_class_with_its_own_init_is_copied_through_it():
    lst = NoPassThrough([1], value_spec=n.List(n.Int()))
    assert {route: raw(c) for route, c in copies(lst).items()} == {"copy": [1], "add": [1], "multiply": [1]}


@pytest.mark.parametrize(
    "cls, spec, items",
    [(ScaledExtend, n.List(n.Int(max_value=10)), [1, 2]), (BumpedInit, n.List(n.Int(max_value=2)), [1])],
    ids=["extend-override", "init-override"],
)
def test_what_an_override_stores_in_a_copy_is_checked(cls, spec, items):
    lst = cls(items, value_spec=spec)
    for op in (lambda: lst * 2, lambda: lst.copy()):
        try:
            out = op()
        except ValueError:
            continue
        if out.value_spec is spec:
            spec.apply(raw(out))  # a bound copy holds only what its spec takes


def test_a_spec_bound_by_hand_is_checked_by_a_copy():
    spec = n.List(n.Int())
    lst = HostList([1], value_spec=spec)
    lst._value_spec = None
    lst.append("x")  # schemaless meanwhile
    lst._value_spec = spec
    with pytest.raises(TypeError, match="Expect <class 'int'> but encountered <class 'str'>: x"):
        lst.copy()


# A member that changed its own binding since the list was validated no
# longer answers to the element spec: every copy validates it, as
# construction and the spec's apply do.
DV = n.Dict([("v", n.Int())])
MEMBER_COPIES = {
    "copy": lambda lst: lst.copy(),
    "add": lambda lst: lst + [],
    "multiply": lambda lst: lst * 2,
    "multiply-reflected": lambda lst: 1 * lst,
}


def unbound_then_bad(lst):
    lst[0].use_value_spec(None)
    lst[0]["v"] = "bad"


def unbound_by_hand_then_bad(lst):
    lst[0]._value_spec = None
    lst[0]["v"] = "bad"


def constructed_again_bad(lst):
    lst[0].__init__({"v": "bad"})


def inner_list_unbound_then_bad(lst):
    lst[0].use_value_spec(None)
    lst[0].append("bad")


def made_partial_then_missing(lst):
    lst[0]._allow_partial = True
    lst[0]["v"] = MISSING


LEFT = {
    "use_value_spec-none": (n.List(DV), lambda: [HostDict(v=1)], unbound_then_bad, TypeError),
    "value_spec-property": (n.List(DV), lambda: [HostDict(v=1)], unbound_by_hand_then_bad, TypeError),
    "second-init": (n.List(DV), lambda: [HostDict(v=1)], constructed_again_bad, TypeError),
    "inner-list": (n.List(n.List(n.Int())), lambda: [HostList([1])], inner_list_unbound_then_bad, TypeError),
    "made-partial": (n.List(DV), lambda: [HostDict(v=1)], made_partial_then_missing, ValueError),
}


@pytest.mark.parametrize("left", list(LEFT))
@pytest.mark.parametrize("route", list(MEMBER_COPIES))
def test_a_copy_validates_a_member_that_left_the_element_spec(route, left):
    spec, items, leave, exc = LEFT[left]
    lst = HostList(items(), value_spec=spec)
    leave(lst)
    with pytest.raises(exc):
        HostList(raw(lst), value_spec=spec)  # construction refuses the same members
    with pytest.raises(exc):
        MEMBER_COPIES[route](lst)


# The copy module and the unpickler rebuild such a list as `sym_clone` makes
# it, member as it is (a pickle made of it loads); the rebuild is not marked
# validated, so its own `copy()` checks that member as the source's does.
@pytest.mark.parametrize("route", [copy.copy, copy.deepcopy, pickled], ids=["copy.copy", "copy.deepcopy", "pickle"])
@pytest.mark.parametrize("left", list(LEFT))
def test_a_rebuild_keeps_a_member_that_left_the_element_spec_unvalidated(route, left):
    spec, items, leave, exc = LEFT[left]
    lst = HostList(items(), value_spec=spec)
    leave(lst)
    out = route(lst)
    assert raw(out) == raw(lst) and out.value_spec == lst.value_spec
    with pytest.raises(exc):
        out.copy()


@pytest.mark.parametrize("route", [copy.copy, copy.deepcopy, pickled], ids=["copy.copy", "copy.deepcopy", "pickle"])
def test_a_list_a_sort_holds_is_rebuilt_empty(route):
    # as a plain list being sorted reads, and unbound: its min size refuses
    # the empty list
    lst = HostList([3, 1, 2], value_spec=n.List(n.Int(), min_size=1))
    seen = []

    def key(v):
        if not seen:
            out = route(lst)
            assert type(out) is HostList and raw(out) == [] and out._value_spec is None
        seen.append(v)
        return v

    lst.sort(key=key)
    assert raw(lst) == [1, 2, 3] and seen == [3, 1, 2]


class UnbindingClone(HostDict):
    """A member whose clone leaves the spec while the copy adopts it."""

    def sym_clone(self, deep=False, memo=None, override=None):
        clone = super().sym_clone(deep, memo, override)
        clone.use_value_spec(None)
        clone["v"] = "bad"
        return clone


@pytest.mark.parametrize("route", list(MEMBER_COPIES))
def test_a_copy_checks_its_members_again_after_adopting_them(route):
    lst = HostList([UnbindingClone(v=1)], value_spec=n.List(DV))
    with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
        MEMBER_COPIES[route](lst)


# Members that still answer (bound to the element spec or a candidate of it,
# any member under `Any`) are passed through: no transform runs again.
@pytest.mark.parametrize(
    "element, items",
    [
        (lambda t: n.Dict([("v", n.Int())]).set_transform(t), lambda: [HostDict(v=1)]),
        (lambda t: n.Union([n.Dict([("v", n.Int())]), n.Int()]).set_transform(t), lambda: [HostDict(v=1), 2]),
        (lambda t: n.Any().set_transform(t), lambda: [HostDict(v=1), HostList([2])]),
        (lambda t: n.List(n.Int()).set_transform(t), lambda: [HostList([1])]),
    ],
    ids=["dict", "union", "any", "list"],
)
@pytest.mark.parametrize("route", list(MEMBER_COPIES))
def test_a_copy_passes_through_members_that_still_answer(route, element, items):
    ran = []

    def seen(v):
        ran.append(v)
        return v

    lst = HostList(items(), value_spec=n.List(element(seen)))
    ran.clear()
    out = MEMBER_COPIES[route](lst)
    assert ran == [] and out.value_spec is lst.value_spec and raw(out)[: len(lst)] == raw(lst)


# ---------------------------------------------------------------- a refused new list lets go

# `+`, `*` and the copies build a list the caller receives only when they
# succeed. Refused, nothing of the caller's stays as the dropped list left
# it: a free value it took names no parent and has its former path again,
# and what its element spec bound and filled in on the value is taken back,
# as a refused construction leaves it.
E = n.Dict([("a", n.Int()), ("d", n.Int(default=5))])
SHAPES = {
    "value": (n.List(E), lambda v: v),
    "in-plain-list": (n.List(n.List(E)), lambda v: [v]),
    "in-plain-dict": (n.List(n.Dict([("k", E)])), lambda v: {"k": v}),
}


class ExtendOverride(HostList):
    def extend(self, other):
        hs.calls.append(("extend", self))
        super().extend(other)


SUMS = {
    "add": lambda lst, right: lst + right,
    "sum": lambda lst, right: sum([right], lst),
    "add-host-extend": lambda lst, right: ExtendOverride(raw(lst), value_spec=lst.value_spec) + right,
}


def assert_as_given(v, path=P("cfg")):
    assert dict(v) == {"a": 1} and v._value_spec is None
    assert v.sym_parent is None and v.sym_path == path
    holder = HostDict()
    holder["x"] = v
    assert dict.__getitem__(holder, "x") is v  # free: taken, not cloned


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("route", list(SUMS))
def test_a_refused_sum_leaves_the_right_operands_values_as_given(route, shape):
    spec, shaped = SHAPES[shape]
    lst = HostList([], value_spec=spec)
    v = HostDict(a=1, root_path=P("cfg"))
    with pytest.raises(TypeError):
        SUMS[route](lst, [shaped(v), "bad"])
    assert_as_given(v)
    assert raw(lst) == []


@pytest.mark.parametrize("route", list(SUMS))
def test_a_refused_sum_reports_the_put_back_where_it_reported_the_write_back(route):
    lst = HostList([], value_spec=n.List(E))
    v = HostDict(a=1)
    hs.calls.clear()
    with pytest.raises(TypeError):
        SUMS[route](lst, [v, "bad"])
    updates = [(str(u.path), u.old_value, u.new_value) for c in hs.calls if c[0] == "_notify_field_updates" and c[1] is v for u in c[2]]
    assert [p for p, _, _ in updates] == ["d", "d"] and [new for _, _, new in updates][0] == 5


@pytest.mark.parametrize("route", list(SUMS))
def test_an_accepted_sum_takes_the_free_value_as_it_is(route):
    lst = HostList([], value_spec=n.List(E))
    v = HostDict(a=1)
    out = SUMS[route](lst, [v])
    assert raw(out)[0] is v and v.sym_parent is out and v.sym_path == P("[0]")
    assert dict(v) == {"a": 1, "d": 5} and v._value_spec is E


def unvalidated_member(lst):
    lst[1].use_value_spec(None)
    lst[1]["a"] = "bad"


# A list holding a free value (its member let go by hand) and a member its
# copies refuse: one that left the element spec, or one whose clone does.
class Unbinding(HostDict):
    def sym_clone(self, deep=False, memo=None, override=None):
        clone = super().sym_clone(deep, memo, override)
        clone.use_value_spec(None)
        clone["a"] = "bad"
        return clone


HOLDERS = {
    "member-left-the-spec": (lambda: HostDict(a=2), unvalidated_member),
    "clone-leaves-the-spec": (lambda: Unbinding(a=2), lambda lst: None),
}
SOURCE_COPIES = {
    "copy": lambda lst: lst.copy(),
    "add": lambda lst: lst + [],
    "multiply": lambda lst: lst * 2,
    "multiply-reflected": lambda lst: 2 * lst,
}


@pytest.mark.parametrize("holder", list(HOLDERS))
@pytest.mark.parametrize("route", list(SOURCE_COPIES))
def test_a_refused_copy_lets_go_of_a_free_value_the_list_holds(route, holder):
    other, leave = HOLDERS[holder]
    w = HostDict(a=1)
    lst = HostList([w, other()], value_spec=n.List(E))
    leave(lst)
    w.sym_setparent(None)
    w.sym_setpath(P("cfg"))
    with pytest.raises(TypeError, match="bad"):
        SOURCE_COPIES[route](lst)
    assert w.sym_parent is None and w.sym_path == P("cfg")
    assert dict(w) == {"a": 1, "d": 5} and w._value_spec is E and raw(lst)[0] is w


def test_a_sum_refused_by_its_right_operand_lets_go_of_a_free_value_of_the_left():
    w = HostDict(a=1)
    lst = HostList([w], value_spec=n.List(E))
    w.sym_setparent(None)
    w.sym_setpath(P("cfg"))
    with pytest.raises(TypeError):
        lst + ["bad"]
    assert w.sym_parent is None and w.sym_path == P("cfg") and w._value_spec is E


def test_a_refused_repeat_takes_back_the_binding_of_a_free_value_it_bound():
    # The repeat extends an unbound result, then binds it: refused, the free
    # value is unbound again and loses the default its binding filled in.
    w = HostDict(a=1)
    lst = HostList([w, HostDict(a=2)], value_spec=n.List(E))
    unvalidated_member(lst)
    w.sym_setparent(None)
    w.use_value_spec(None)
    del w["d"]
    with pytest.raises(TypeError, match="bad"):
        lst * 2
    assert dict(w) == {"a": 1} and w._value_spec is None and w.sym_parent is None
