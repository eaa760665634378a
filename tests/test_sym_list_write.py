"""The SymList write path: item and slice assignment and item deletion with
their gates, the core write and its change record, member formalisation,
detaching a replaced child, and one notification per operation."""

import pytest

import norv_core
import norv_host
from norv_core import _native as n
from norv_host import symbolic as hs
from norv_host.objects import HostObject

from host_calls import calls, fresh_host, leak_round  # noqa: F401 (a fixture)
from leakcheck import block_growth, swallow
from list_calls import Stepped, fields_of, made, midway, notified, race, rebuilt, run_together, switching_often
from traced import HeldElsewhere, OnAdoption, Traced, TracedList, on_adoption
from tree_checks import tree_problems

norv_host.install()
probe = n._testing
HostList, HostDict, KeyPath = hs.HostList, hs.HostDict, n.KeyPath
P = KeyPath.parse
MISSING = hs.MISSING_VALUE
INTS = n.List(n.Int())

pytestmark = pytest.mark.usefixtures("fresh_host")


class Recorded:
    """A bound spec object whose facts are read through Python, recording
    each read of its element field."""

    def __init__(self, element=None):
        self._element = element

    @property
    def element(self):
        hs.calls.append(("element",))
        return self._element


# ---------------------------------------------------------------- the gates

SEALED_SET = "Cannot set item for a sealed List."
READ_ONLY_SET = (
    "Cannot modify List item by __setitem__ while accessor_writable is set to False. Use 'sym_rebind' method instead."
)
SEALED_DEL = "Cannot delete item from a sealed List."
READ_ONLY_DEL = "Cannot delete List item while accessor_writable is set to False. Use 'sym_rebind' method instead."


def assign(key, value=9):
    def run(lst):
        lst[key] = value

    return run


def delete(key):
    def run(lst):
        del lst[key]

    return run


@pytest.mark.parametrize(
    "op, flags, text, decorated",
    [
        (assign(0), dict(sealed=True), SEALED_SET, True),
        (assign(slice(0, 1), [9]), dict(sealed=True), SEALED_SET, True),
        (assign(0), dict(sealed=True, accessor_writable=False), SEALED_SET, True),  # sealed first
        (assign(0), dict(accessor_writable=False), READ_ONLY_SET, True),
        (assign(slice(0, 1), [9]), dict(accessor_writable=False), READ_ONLY_SET, True),
        (delete(0), dict(sealed=True), SEALED_DEL, False),
        (delete(0), dict(sealed=True, accessor_writable=False), SEALED_DEL, False),
        (delete(0), dict(accessor_writable=False), READ_ONLY_DEL, True),
        # the gates come before the key is looked at
        (assign("key"), dict(sealed=True), SEALED_SET, True),
        (delete(slice(0, 1)), dict(accessor_writable=False), READ_ONLY_DEL, True),
        (delete(99), dict(sealed=True), SEALED_DEL, False),
    ],
)
def test_gates(op, flags, text, decorated):
    lst = made(1, 2, **flags)
    with pytest.raises(hs.WritePermissionError) as e:
        op(lst)
    assert str(e.value) == (f"{text} (path=r)" if decorated else text)
    assert calls("message_on_path") == ([(text, P("r"))] if decorated else [])
    assert lst == [1, 2] and notified(lst) == []


@pytest.mark.parametrize(
    "scope, node_sealed, refused",
    [(False, True, False), (True, False, True), (None, True, True), (None, False, False)],
)
def test_the_sealed_scope_overrides_the_node(scope, node_sealed, refused):
    lst = made(1, 2, sealed=node_sealed)
    n._flag_scope_set(n._FLAG_SEALED, scope)
    for op in (assign(0), delete(0)):
        if refused:
            with pytest.raises(hs.WritePermissionError):
                op(lst)
        else:
            op(lst)
    assert lst == ([1, 2] if refused else [2])


def test_the_accessor_scope_overrides_the_node():
    lst = made(1, 2, accessor_writable=False)
    n._flag_scope_set(n._FLAG_ACCESSOR_WRITABLE, True)
    lst[0] = 5
    del lst[1]
    assert lst == [5]
    n._flag_scope_set(n._FLAG_ACCESSOR_WRITABLE, False)
    with pytest.raises(hs.WritePermissionError, match="accessor_writable"):
        HostList([1])[0] = 2


def test_a_permission_error_the_host_fails_to_build_propagates(run_py):
    out = run_py(
        """
from norv_core import _native as n
from norv_host import symbolic as hs, typing as ht
ht.install()
def refuse(text):
    raise LookupError(text)
n._install_container_bridge(**dict(hs.HANDLES, write_permission_error=refuse))
n._install_list_bridge(hs.Insertion)
lst = hs.HostList([1], sealed=True)
try:
    del lst[0]
except LookupError as e:
    print(e)
"""
    )
    assert out.strip() == "Cannot delete item from a sealed List."


# ---------------------------------------------------------------- item assignment


def test_assignment_replaces_and_notifies_once():
    lst = made(1, 2, 3)
    lst[1] = 5
    assert lst == [1, 5, 3] and notified(lst) == [[("r[1]", lst, None, 2, 5)]]
    assert calls("wrap_value") == []  # a scalar skips formalisation without a spec


@pytest.mark.parametrize(
    "key, position, path",
    [(-1, 2, "r[-1]"), (-3, 0, "r[-3]"), (True, 1, "r[1]"), (False, 0, "r[0]"), (2, 2, "r[2]")],
)
def test_the_key_stays_as_given_in_the_path(key, position, path):
    lst, child = made(1, 2, 3), HostDict()
    lst[key] = child
    assert lst[position] is child and child.sym_path == P(path) and child.sym_parent is lst
    assert notified(lst)[0][0][0] == path


@pytest.mark.parametrize(
    "key, exc, message",
    [
        (3, IndexError, "list assignment index out of range. Length=3, index=3"),
        (-4, IndexError, "list assignment index out of range. Length=3, index=-4"),
        (2**63, OverflowError, None),
        ("a", TypeError, "list assignment index must be an integer. Encountered 'a'."),
        (1.0, TypeError, "list assignment index must be an integer. Encountered 1.0."),
        (None, TypeError, "list assignment index must be an integer. Encountered None."),
    ],
)
def test_assignment_key_errors(key, exc, message):
    lst = made(1, 2, 3)
    with pytest.raises(exc) as e:
        lst[key] = 9
    if message is not None:
        assert str(e.value) == message
    assert lst == [1, 2, 3] and notified(lst) == []


def test_assigning_the_stored_object_changes_nothing():
    child = HostDict()
    lst = made(1, child)
    lst[1] = child
    assert lst[1] is child and notified(lst) == [] and calls("wrap_value") == []


def test_an_insertion_inserts_before_the_index():
    lst, child = made(1, 2), HostDict()
    lst[0] = hs.Insertion(child)
    assert lst == [child, 1, 2] and child.sym_path == P("r[0]")
    assert notified(lst) == [[("r[0]", lst, None, MISSING, child)]]


def test_the_missing_value_inside_the_list_is_stored():
    lst = made(1, 2)
    lst[0] = MISSING
    assert lst == [MISSING, 2] and notified(lst) == [[("r[0]", lst, None, 1, MISSING)]]
    assert [c[0] for c in calls("wrap_value")] == [MISSING]  # formalised like any value


def test_a_replaced_child_loses_its_parent_and_keeps_its_path():
    old, new = Traced(), Traced()
    lst = made(old, 2)
    hs.clear()
    lst[0] = new
    assert old.sym_parent is None and old.sym_path == P("r[0]")
    assert calls("sym_setparent") == [(new, lst), (old, None)]
    assert [c for c in calls("sym_setpath") if c[0] is old] == []


class OutOfTree(HostDict):
    sym_mode = False


def test_a_replaced_element_out_of_the_tree_is_left_alone():
    outside, parent = OutOfTree(), HostDict()
    outside._sym_parent = parent
    lst = made(outside)
    lst[0] = 5
    assert outside.sym_parent is parent


def test_a_wrapper_handing_back_the_stored_child_keeps_it_attached(run_py):
    out = run_py(
        """
from norv_core import _native as n
from norv_host import symbolic as hs, typing as ht
ht.install()
stored = []
def wrap_value(value, **kwargs):
    return stored[0] if stored else value
n._install_container_bridge(**dict(hs.HANDLES, wrap_value=wrap_value))
n._install_list_bridge(hs.Insertion)
lst = hs.HostList([hs.HostDict()])
stored.append(lst[0])
lst[0] = hs.HostDict(a=1)
print(lst[0] is stored[0], lst[0].sym_parent is lst)
"""
    )
    assert out.strip() == "True True"


def test_schemaful_writes_are_validated_by_the_element_field():
    lst = made(1, 2, value_spec=INTS)
    lst[0] = 7
    assert notified(lst) == [[("r[0]", lst, INTS.element, 1, 7)]]
    with pytest.raises(TypeError, match=r"Expect <class 'int'> but encountered <class 'str'>: x\. \(path=r\[1\]\)"):
        lst[1] = "x"
    with pytest.raises(ValueError, match="Required value is not specified"):
        lst[1] = MISSING  # the list never fills a default
    assert lst == [7, 2]


def test_schemaful_containers_are_wrapped_with_the_symbolic_transform():
    lst = made([1], value_spec=n.List(n.List(n.Int())))
    lst[0] = [2, 3]
    assert lst == [[2, 3]] and calls("symbolic_transform_fn") == [(False,)]


def test_notification_off_writes_but_sends_nothing():
    lst = made(1, 2)
    lst._sym_validate_overridden = True  # a list never asks
    n._flag_scope_set(n._FLAG_CHANGE_NOTIFICATION, False)
    lst[0] = 5
    lst[0:1] = [6, 7]
    del lst[0]
    assert lst == [7, 2] and calls("_notify_field_updates") == []


@pytest.mark.parametrize("scope", [None, True])
def test_notification_on_unless_explicitly_off(scope):
    lst = made(1)
    n._flag_scope_set(n._FLAG_CHANGE_NOTIFICATION, scope)
    lst[0] = 2
    assert len(notified(lst)) == 1


def test_a_handler_error_reaches_the_caller_after_the_write():
    class Failing(HostList):
        def _notify_field_updates(self, updates):
            raise RuntimeError("handler")

    lst = Failing([1, 2])
    with pytest.raises(RuntimeError, match="handler"):
        lst[0] = 5
    with pytest.raises(RuntimeError, match="handler"):
        del lst[0]
    assert lst == [2]


# ---------------------------------------------------------------- the core write


def test_core_write_at_or_past_the_end():
    lst = made(1, 2)
    assert lst._set_item_without_permission_check(2, MISSING) is None
    assert lst._set_item_without_permission_check(9, MISSING) is None
    assert lst == [1, 2]
    update = lst._set_item_without_permission_check(7, "v")
    assert lst == [1, 2, "v"] and fields_of(update) == ("r[2]", lst, None, MISSING, "v")
    update = lst._set_item_without_permission_check(3, hs.Insertion(MISSING))  # tested wrapped
    assert lst == [1, 2, "v", MISSING] and fields_of(update) == ("r[3]", lst, None, MISSING, MISSING)
    assert notified(lst) == []  # the core write notifies nothing


def test_core_write_checks_no_permission():
    lst = made(1, sealed=True, accessor_writable=False)
    update = lst._set_item_without_permission_check(0, 2)
    assert lst == [2] and fields_of(update) == ("r[0]", lst, None, 1, 2)


@pytest.mark.parametrize(
    "index, expected",
    [(0, ["x", 1, 2]), (1, [1, "x", 2]), (-1, [1, "x", 2]), (-2, ["x", 1, 2]), (-5, ["x", 1, 2])],
)
def test_core_write_insertions(index, expected):
    lst = made(1, 2)
    update = lst._set_item_without_permission_check(index, hs.Insertion("x"))
    assert lst == expected and str(update.path) == f"r[{index}]" and update.old_value is MISSING


def test_core_write_below_the_start_without_insertion_is_an_index_error():
    lst = made(1, 2)
    with pytest.raises(IndexError, match="^list index out of range$"):
        lst._set_item_without_permission_check(-3, "x")


def test_core_write_arguments():
    lst = made(1)
    with pytest.raises(TypeError, match="^argument 'key': 'str' object cannot be interpreted as an integer$"):
        lst._set_item_without_permission_check("0", 1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        lst._set_item_without_permission_check(0)


def test_formalized_value():
    lst, child = made(), HostDict()
    assert lst._formalized_value(0, 5) == 5 and calls("wrap_value") == []
    assert lst._formalized_value(3, child) is child and child.sym_path == P("r[3]") and child.sym_parent is lst
    seen = set()
    other = HostDict()
    assert lst._formalized_value(idx=1, value=other, seen=seen) is other and other in seen
    assert lst._formalized_value(2, other, seen) is not other  # met again: cloned
    with pytest.raises(TypeError, match="^argument 'seen'"):
        lst._formalized_value(0, child, [])


def test_formalized_value_validates_against_a_bound_spec():
    lst = made(value_spec=n.List(n.Float()))
    assert lst._formalized_value(0, 1) == 1.0 and type(lst._formalized_value(0, 1)) is float
    with pytest.raises(TypeError, match=r"\(path=r\[4\]\)"):
        lst._formalized_value(4, "x")


# ---------------------------------------------------------------- deletion


def test_deletion_removes_and_notifies_once():
    lst = made(1, 2, 3, value_spec=INTS)
    del lst[-1]
    assert lst == [1, 2] and notified(lst) == [[("r[-1]", lst, INTS.element, 3, MISSING)]]


def test_a_deleted_child_keeps_its_parent_and_path():
    child = HostDict()
    lst = made(1, child)
    del lst[1]
    assert child.sym_parent is lst and child.sym_path == P("r[1]")


@pytest.mark.parametrize(
    "key, exc, message",
    [
        (2, IndexError, "list index out of range. Length=2, index=2"),
        (-3, IndexError, "list index out of range. Length=2, index=-3"),
        (slice(1, 2), TypeError, "list index must be an integer. Encountered slice(1, 2, None)."),
        ("a", TypeError, "list index must be an integer. Encountered 'a'."),
        (2**64, OverflowError, None),
    ],
)
def test_deletion_key_errors(key, exc, message):
    lst = made(1, 2)
    with pytest.raises(exc) as e:
        del lst[key]
    if message is not None:
        assert str(e.value) == message
    assert lst == [1, 2] and notified(lst) == []


def test_delete_and_notify_skips_the_checks_and_builds_nothing_when_off():
    lst = made(1, 2, sealed=True)
    lst.delete_and_notify(0)
    assert lst == [2] and len(notified(lst)) == 1
    lst._value_spec = Recorded()
    hs.clear()
    n._flag_scope_set(n._FLAG_CHANGE_NOTIFICATION, False)
    lst.delete_and_notify(-1)
    assert lst == [] and hs.calls == []  # no update built: the element field is not even read
    with pytest.raises(IndexError, match="^list index out of range$"):
        lst.delete_and_notify(0)


def test_deletion_uses_the_base_list_deletion():
    class Guarded(HostList):
        def __delitem__(self, key):
            raise AssertionError("not re-entered")

    lst = Guarded([1, 2, 3])
    lst.delete_and_notify(0)
    lst.remove(3)  # the full item deletion, through the same tail
    assert lst == [2]


# ---------------------------------------------------------------- slice assignment

A, B, C = "a", "b", "c"


@pytest.mark.parametrize(
    "key, values, expected, updates",
    [
        (slice(1, 2), [A, B, C], [0, A, B, C, 2, 3], [("r[1]", 1, A), ("r[2]", MISSING, B), ("r[3]", MISSING, C)]),
        (slice(3, 1), [A, B], [0, 1, 2, A, B, 3], [("r[3]", MISSING, A), ("r[4]", MISSING, B)]),
        (slice(0, 3), [A], [A, MISSING, MISSING, 3], [("r[0]", 0, A), ("r[1]", 1, MISSING), ("r[2]", 2, MISSING)]),
        (slice(None), [A, B, C, A], [A, B, C, A], [("r[0]", 0, A), ("r[1]", 1, B), ("r[2]", 2, C), ("r[3]", 3, A)]),
        (slice(-2, None), [A], [0, 1, A, MISSING], [("r[2]", 2, A), ("r[3]", 3, MISSING)]),
        (slice(-9, 1), [A], [A, 1, 2, 3], [("r[0]", 0, A)]),
        (slice(4, 9), [A, B], [0, 1, 2, 3, A, B], [("r[4]", MISSING, A), ("r[5]", MISSING, B)]),
        (slice(None, None, 2), [A, B], [A, 1, B, 3], [("r[0]", 0, A), ("r[2]", 2, B)]),
        (slice(1, None, 2), (A, B), [0, A, 2, B], [("r[1]", 1, A), ("r[3]", 3, B)]),
        (slice(5, 1, 2), [], [0, 1, 2, 3], []),
        (slice(1, 1), [], [0, 1, 2, 3], []),
        # negative steps take Python's own positions
        (slice(None, None, -1), "abcd", ["d", "c", "b", "a"], [("r[3]", 3, "a"), ("r[2]", 2, "b"), ("r[1]", 1, "c"), ("r[0]", 0, "d")]),
        (slice(3, 0, -2), [A, B], [0, B, 2, A], [("r[3]", 3, A), ("r[1]", 1, B)]),
        (slice(-1, -9, -3), [A, B], [B, 1, 2, A], [("r[3]", 3, A), ("r[0]", 0, B)]),
        (slice(0, 3, -1), [], [0, 1, 2, 3], []),
    ],
)
def test_slice_assignment(key, values, expected, updates):
    lst = made(0, 1, 2, 3)
    lst[key] = values
    assert lst == expected
    assert notified(lst) == ([[(path, lst, None, old, new) for path, old, new in updates]] if updates else [])


@pytest.mark.parametrize(
    "key, exc, message",
    [
        (slice(None, None, 2), ValueError, "attempt to assign sequence of size 1 to extended slice of size 2"),
        (slice(None, None, -1), ValueError, "attempt to assign sequence of size 1 to extended slice of size 4"),
        (slice(None, None, 0), ValueError, "slice step cannot be zero"),
        (slice(1.5, 2), TypeError, "'float' object cannot be interpreted as an integer"),
        (slice(0, "2"), TypeError, "'str' object cannot be interpreted as an integer"),
        (slice(0, 1, 2**63), OverflowError, None),
    ],
)
def test_slice_assignment_errors_change_and_adopt_nothing(key, exc, message):
    child = HostDict()
    lst = made(0, 1, 2, 3)
    with pytest.raises(exc) as e:
        lst[key] = [child]
    if message is not None:
        assert str(e.value) == message
    assert lst == [0, 1, 2, 3] and notified(lst) == [] and calls("wrap_value") == []
    assert child.sym_parent is None and child.sym_path is hs.EMPTY_KEY_PATH


def test_a_non_iterable_slice_value_is_the_interpreters_type_error():
    lst = made(0, 1)
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        lst[0:1] = 5
    with pytest.raises(hs.WritePermissionError):
        made(0, sealed=True)[0:1] = 5  # after the gates
    assert lst == [0, 1]


def test_extended_slice_size_error_text():
    lst = made(0, 1, 2, 3)
    with pytest.raises(ValueError) as e:
        lst[::2] = [A]
    assert str(e.value) == "attempt to assign sequence of size 1 to extended slice of size 2"


def test_a_slice_value_is_adopted_once_under_the_index_it_ends_at():
    d = Traced()
    lst = made(0, 1, 2)
    hs.clear()
    lst[1:2] = [d]
    assert lst[1] is d and d.sym_parent is lst and d.sym_path == P("r[1]")
    assert calls("sym_setpath") == [(d, P("r[1]"))] and calls("sym_clone") == []
    assert [c[0] for c in calls("wrap_value")] == [d]


def test_surplus_slice_values_are_adopted_at_their_insertion_index():
    a, b = HostDict(), HostDict()
    lst = made(0, 1, 2)
    lst[1:2] = [a, b]
    assert lst == [0, a, b, 2] and (a.sym_path, b.sym_path) == (P("r[1]"), P("r[2]"))


def test_a_value_given_twice_in_a_slice_is_cloned_the_second_time():
    d = HostDict(x=1)
    lst = made(0, 1)
    lst[:] = [d, d]
    assert lst[0] is d and lst[1] is not d and lst[1] == d and lst[1].sym_path == P("r[1]")


def test_surplus_slice_values_go_in_wrapped_by_the_hosts_insertion_class(monkeypatch):
    wrapped = []
    init = hs.Insertion.__init__

    def recording(self, value):
        wrapped.append(value)
        init(self, value)

    monkeypatch.setattr(hs.Insertion, "__init__", recording)
    a, b, c = HostDict(), HostDict(), HostDict()
    lst = made(0, 1, 2)
    lst[1:2] = [a, b, c]
    assert wrapped == [b, c]  # the values past the slot, once each, after formalisation
    assert lst == [0, a, b, c, 2] and [x.sym_path for x in (a, b, c)] == [P("r[1]"), P("r[2]"), P("r[3]")]
    assert all(x.sym_parent is lst for x in (a, b, c)) and calls("sym_clone") == []


def test_a_refusing_insertion_class_stops_the_slice_before_anything_is_stored(monkeypatch):
    def refuse(self, value):
        raise RuntimeError("no insertions today")

    monkeypatch.setattr(hs.Insertion, "__init__", refuse)
    lst = made(0, 1, 2)
    with pytest.raises(RuntimeError, match="no insertions today"):
        lst[0:1] = [7, 8]
    assert lst == [0, 1, 2] and notified(lst) == []


def test_every_slice_value_is_validated_before_anything_is_stored():
    lst = made(0, 1, 2, value_spec=INTS)
    with pytest.raises(TypeError, match=r"encountered <class 'str'>: x\. \(path=r\[1\]\)"):
        lst[0:2] = [5, "x"]
    assert lst == [0, 1, 2] and notified(lst) == []


def test_a_schemaful_slice_refuses_the_missing_fill():
    lst = made(0, 1, 2, value_spec=INTS)
    with pytest.raises(ValueError, match="Required value is not specified"):
        lst[0:2] = [5]
    assert lst == [5, 1, 2] and notified(lst) == []  # what was written stays, nothing was sent


# ---------------------------------------------------------------- a refused slice leaves its values as they were

DX = n.List(n.Dict([("x", n.Int())]))


def detached(tag):
    """A free dict with the stale path a list's replaced child keeps."""
    holder = HostList([HostDict(x=1)], root_path=P(tag))
    value = holder[0]
    holder[0] = 0
    assert value.sym_parent is None and value.sym_path == P(f"{tag}[0]")
    return value


def refusing_insertion(monkeypatch):
    def refuse(self, value):
        raise RuntimeError("no insertions today")

    monkeypatch.setattr(hs.Insertion, "__init__", refuse)


# Values are adopted only once every one is validated, screened and wrapped:
# a value refused by the element spec, by a cycle, or by the host's insertion
# class leaves every value with its former parent and path.
@pytest.mark.parametrize(
    "key, given, refusal, stored",
    [
        (slice(0, 2), lambda a, b: [a, HostDict(x="bad")], TypeError, 0),  # a replacing value
        (slice(0, 1), lambda a, b: [a, b, HostDict(x="bad")], TypeError, 0),  # replacing and surplus
        (slice(2, 2), lambda a, b: [a, b, HostDict(x="bad")], TypeError, 0),  # surplus only
        (slice(None, None, -1), lambda a, b: [a, 5], TypeError, 0),
        (slice(0, 1), lambda a, b: [a, b, HostDict(x="bad")], TypeError, 0),
        (slice(0, 1), lambda a, b: [a, b], "insertion", 0),  # the replacing value is not stored either
        (slice(0, 0), lambda a, b: [a, b], "insertion", 0),
    ],
    ids=["replace", "replace-surplus", "surplus", "reversed", "replace-surplus-2", "insertion-class", "insertion-only"],
)
def test_a_refused_slice_leaves_the_values_it_did_not_store_as_they_were(monkeypatch, key, given, refusal, stored):
    outer = HostDict(root_path=P("o"))
    outer["l"] = HostList([HostDict(x=0), HostDict(x=0)], value_spec=DX)
    lst = outer["l"]
    before = raw(lst)
    a, b = detached("a"), detached("b")
    values = given(a, b)
    if refusal == "insertion":
        refusing_insertion(monkeypatch)
        refusal = RuntimeError
    hs.clear()
    with pytest.raises(refusal):
        lst[key] = values
    for i, v in enumerate((a, b)):
        if i < stored:
            assert lst[i] is v and v.sym_parent is lst and v.sym_path == P(f"o.l[{i}]")
        else:
            assert v.sym_parent is None and v.sym_path == P(f"{'ab'[i]}[0]")
            assert all(e is not v for e in raw(lst))
    if not stored:
        assert raw(lst) == before and all(e.sym_parent is lst for e in before)
    assert notified(lst) == [] and outer.sym_parent is None


def leaf():
    from norv_host import objects as ho

    class Leaf(ho.HostObject):
        x: int = 0

    return Leaf()


# A value adoption refuses for a cycle is refused with the others before
# anything is stored.
@pytest.mark.parametrize("first", [lambda: detached("a"), leaf], ids=["dict", "object"])
@pytest.mark.parametrize("key", [slice(0, 1), slice(0, 2), slice(2, 2)])
def test_a_slice_refused_for_a_cycle_stores_nothing(first, key):
    outer = HostDict(k=HostList([0, 1]))
    lst = outer["k"]
    a = first()
    path = a.sym_path
    with pytest.raises(ValueError, match="would create a cycle"):
        lst[key] = [a, outer]
    assert raw(lst) == [0, 1] and a.sym_parent is None and a.sym_path == path


class Exploding(HostDict):
    """A dict its adoption refuses: its clone fails."""

    def sym_clone(self, deep=False, memo=None, override=None):
        raise RuntimeError("no clones")


def test_a_failed_adoption_stores_nothing_and_lets_go_of_the_values_adopted_before_it():
    # Every value is adopted before any is stored: a value whose adoption
    # raises leaves the list as it was, and the values adopted before it free.
    owned = HostDict(x=Exploding())
    a = HostDict()
    lst = made(0, 1)
    with pytest.raises(RuntimeError, match="no clones"):
        lst[0:2] = [a, owned["x"]]
    assert raw(lst) == [0, 1] and a.sym_parent is None and notified(lst) == []


def test_a_slice_adopts_each_value_once_after_every_value_is_validated():
    d, e = Traced(), Traced()
    lst = made(0, 1, 2)
    hs.clear()
    lst[0:1] = [d, e]
    order = [c[0] for c in hs.calls if c[0] in ("wrap_value", "sym_setpath")]
    assert order == ["wrap_value", "wrap_value", "sym_setpath", "sym_setpath"]
    assert calls("sym_setpath") == [(d, P("r[0]")), (e, P("r[1]"))]
    assert [c[1] for c in calls("sym_setparent")] == [lst, lst]


# ---------------------------------------------------------------- the max size

MAX2 = n.List(n.Int(), max_size=2)
GROWTH = "Cannot extend List: the number of elements ({}) exceeds max size (2)."


# A write never takes the list past its max size: an insertion on a full
# list is refused as `append` refuses, a slice whose surplus would overflow
# as `extend` refuses, both before anything is formalised or written.
@pytest.mark.parametrize(
    "start, write, message",
    [
        ([1, 2], lambda lst, c: lst.__setitem__(0, hs.Insertion(c)), "List reached its max size 2."),
        ([1, 2], lambda lst, c: lst.__setitem__(-1, hs.Insertion(9)), "List reached its max size 2."),
        ([1, 2], lambda lst, c: lst.__setitem__(slice(0, 0), [7, 8]), GROWTH.format(4)),
        ([1, 2], lambda lst, c: lst.__setitem__(slice(0, 1), [7, c]), GROWTH.format(3)),
        ([1, 2], lambda lst, c: lst.__setitem__(slice(5, 9), [c]), GROWTH.format(3)),
        ([1], lambda lst, c: lst.__setitem__(slice(1, 1), [7, 8]), GROWTH.format(3)),
        ([1], lambda lst, c: lst.__setitem__(slice(None), [c, 8, 9]), GROWTH.format(3)),
        # an insertion among a slice's values grows the list as well
        ([1, 2], lambda lst, c: lst.__setitem__(slice(0, 1), [hs.Insertion(c)]), GROWTH.format(3)),
        ([1], lambda lst, c: lst.__setitem__(slice(0, 1), [hs.Insertion(7), c]), GROWTH.format(3)),
        # the no-check write skips the permission gates, not the max size
        ([1, 2], lambda lst, c: lst._set_item_without_permission_check(0, hs.Insertion(c)),
         "List reached its max size 2."),
        ([1, 2], lambda lst, c: lst._set_item_without_permission_check(-2, hs.Insertion(9)),
         "List reached its max size 2."),
        ([1, 2], lambda lst, c: lst._set_item_without_permission_check(2, c), "List reached its max size 2."),
        ([1, 2], lambda lst, c: lst._set_item_without_permission_check(7, hs.Insertion(c)),
         "List reached its max size 2."),
    ],
)
def test_a_write_never_grows_the_list_past_its_max_size(start, write, message):
    lst = made(*start, value_spec=MAX2)
    child = HostDict()
    with pytest.raises(ValueError) as e:
        write(lst, child)
    assert str(e.value) == message
    assert raw(lst) == start and notified(lst) == [] and calls("wrap_value") == []
    assert child.sym_parent is None and child.sym_path is hs.EMPTY_KEY_PATH


@pytest.mark.parametrize(
    "start, write, expected",
    [
        ([1], lambda lst: lst.__setitem__(0, hs.Insertion(9)), [9, 1]),
        ([1, 2], lambda lst: lst.__setitem__(0, 9), [9, 2]),
        ([1, 2], lambda lst: lst.__setitem__(slice(0, 2), [7, 8]), [7, 8]),
        ([1, 2], lambda lst: lst.__setitem__(slice(0, 2), [7]), None),  # shrinks: the spec's missing refusal
        ([1], lambda lst: lst.__setitem__(slice(1, 1), [7]), [1, 7]),
        ([1, 2], lambda lst: lst.__setitem__(slice(None, None, -1), [7, 8]), [8, 7]),
        ([1], lambda lst: lst._set_item_without_permission_check(0, hs.Insertion(9)), [9, 1]),
        ([1], lambda lst: lst._set_item_without_permission_check(1, 9), [1, 9]),
        ([1, 2], lambda lst: lst._set_item_without_permission_check(1, 9), [1, 9]),
        ([1, 2], lambda lst: lst._set_item_without_permission_check(2, hs.MISSING_VALUE), [1, 2]),
    ],
)
def test_writes_within_the_max_size_are_taken(start, write, expected):
    lst = made(*start, value_spec=MAX2)
    if expected is None:
        with pytest.raises(ValueError, match="Required value is not specified"):
            write(lst)
        return
    write(lst)
    assert raw(lst) == expected


class GrowsTheList:
    """A custom-typed value whose conversion appends 7 to `target` through
    its symbolic `append` (within the max size), then converts to 5."""

    __norv_custom_typing__ = True
    target = None

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        if len(GrowsTheList.target) < 2:
            GrowsTheList.target.append(7)
        return (False, 5)


class Index:
    """A slice bound whose conversion appends 7 to its list first."""

    def __init__(self, lst, value):
        self.lst, self.value = lst, value

    def __index__(self):
        self.lst.append(7)
        return self.value


def appending(lst):
    lst.append(7)
    yield 5


# Host code that formalisation (or the slice's own reads) runs may grow the
# list after the first check: every growing route checks the length again
# right before its store, with the first check's message.
@pytest.mark.parametrize(
    "write, message",
    [
        (lambda lst: lst.append(GrowsTheList()), "List reached its max size 2."),
        (lambda lst: lst.insert(0, GrowsTheList()), "List reached its max size 2."),
        (lambda lst: lst.extend([GrowsTheList()]), GROWTH.format(3)),
        (lambda lst: lst.__setitem__(0, hs.Insertion(GrowsTheList())), "List reached its max size 2."),
        (lambda lst: lst._set_item_without_permission_check(1, GrowsTheList()), "List reached its max size 2."),
        (lambda lst: lst._set_item_without_permission_check(0, hs.Insertion(GrowsTheList())),
         "List reached its max size 2."),
        (lambda lst: lst.__setitem__(slice(1, 1), [GrowsTheList()]), GROWTH.format(3)),
        (lambda lst: lst.__setitem__(slice(0, 0), [hs.Insertion(GrowsTheList())]), GROWTH.format(3)),
        (lambda lst: lst.__setitem__(slice(1, 1), appending(lst)), GROWTH.format(3)),
        (lambda lst: lst.__setitem__(slice(Index(lst, 1), None), [5]), GROWTH.format(3)),
    ],
    ids=["append", "insert", "extend", "item insertion", "no-check append", "no-check insertion", "slice",
         "slice insertion", "slice from a generator", "slice bound"],
)
def test_a_list_grown_by_host_code_after_the_first_check_is_refused_at_the_store(write, message):
    lst = made(1, value_spec=MAX2)
    GrowsTheList.target = lst
    with pytest.raises(ValueError) as e:
        write(lst)
    assert str(e.value) == message
    assert raw(lst) == [1, 7] and len(notified(lst)) == 1


def test_a_value_adopted_for_a_store_then_refused_leaves_the_list():
    class Pushy(HostDict):
        def sym_setparent(self, parent):
            if parent is not None and len(lst) < 2:
                lst.append(7)
            super().sym_setparent(parent)

    lst = made(1, value_spec=n.List(n.Any(), max_size=2))
    child = Pushy()
    with pytest.raises(ValueError, match=r"^List reached its max size 2\.$"):
        lst.append(child)
    assert raw(lst) == [1, 7] and child.sym_parent is None and child.sym_path == KeyPath()


def test_a_spec_bound_while_the_value_converts_gives_the_max_size_at_the_store():
    class Rebinds:
        __norv_custom_typing__ = True

        def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
            lst.use_value_spec(None)
            lst.use_value_spec(n.List(n.Any(), max_size=1))
            return (False, 5)

    lst = made(1, value_spec=n.List(n.Any(), max_size=3))
    with pytest.raises(ValueError, match=r"^List reached its max size 1\.$"):
        lst.append(Rebinds())
    assert raw(lst) == [1] and lst.value_spec.max_size == 1


# Threads switching inside the host's Python code (wrap_value) while they
# append: the list never ends past its max size.
def test_threads_appending_never_take_the_list_past_its_max_size():
    import sys
    import threading

    spec = n.List(n.Dict([(n.StrKey(), n.Int())]), max_size=3)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(60):
            lst = HostList(value_spec=spec)
            start = threading.Barrier(6)

            def run():
                start.wait()
                for _ in range(3):
                    try:
                        lst.append({"a": 1})
                    except ValueError as e:
                        assert str(e) == "List reached its max size 3."

            threads = [threading.Thread(target=run) for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert len(lst) == 3
    finally:
        sys.setswitchinterval(interval)


# A slice writes each value through the core write, which unwraps an
# `Insertion` and inserts it where it stands, as an item write does.
@pytest.mark.parametrize(
    "key, values, expected, paths",
    [
        (slice(0, 1), [hs.Insertion(9)], [9, 1, 2], ["r[0]"]),
        (slice(1, 1), [hs.Insertion(9)], [1, 9, 2], ["r[1]"]),
        (slice(0, 2), [hs.Insertion(9), 8], [9, 8, 2], ["r[0]", "r[1]"]),
        (slice(2, 2), [hs.Insertion(9), hs.Insertion(8)], [1, 2, 9, 8], ["r[2]", "r[3]"]),
        (slice(None, None, -1), [hs.Insertion(9), 8], [8, 9, 2], ["r[1]", "r[0]"]),
    ],
)
def test_a_slice_inserts_an_insertion_where_it_stands(key, values, expected, paths):
    lst = made(1, 2, value_spec=n.List(n.Int()))
    lst[key] = values
    assert raw(lst) == expected
    [updates] = notified(lst)
    assert [u[0] for u in updates] == paths
    assert [u[3] for u in updates if u[4] == 9] == [MISSING]


def test_a_slice_insertion_adopts_the_value_it_unwraps():
    child = HostDict(a=1)
    lst = made(1, 2)
    lst[0:1] = [hs.Insertion(child)]
    assert raw(lst) == [child, 1, 2] and child.sym_parent is lst and child.sym_path == P("r[0]")


def test_a_schemaless_list_grows_freely():
    lst = made(1)
    lst[0:0] = [1, 2, 3]
    lst[0] = hs.Insertion(0)
    assert raw(lst) == [0, 1, 2, 3, 1]


def test_slice_assignment_replacing_a_child_detaches_it():
    old = HostDict()
    lst = made(old, 1)
    lst[0:1] = [2]
    assert old.sym_parent is None and old.sym_path == P("r[0]")


def test_slice_insertion_leaves_the_paths_behind_it_stale():
    child = HostDict()
    lst = made(child)
    lst[0:0] = [5]
    assert lst == [5, child] and child.sym_path == P("r[0]")


# ---------------------------------------------------------------- one child, one index

# Insertions and deletions leave the paths behind them stale, so a child's
# path alone does not tell where the list holds it: every route stores a
# clone of a child the list holds at another index.


def children(*tags):
    return made(*[HostDict(t=t) for t in tags])


def element(lst, i):
    return list.__getitem__(lst, i)


def raw(lst):
    return list.__getitem__(lst, slice(None))


def reinit(lst, items, **kwargs):
    lst.__init__(items, root_path=P("r"), **kwargs)


@pytest.mark.parametrize(
    "op, expected",
    [
        (lambda lst: lst.insert(0, element(lst, 0)), "aabc"),
        (lambda lst: lst.insert(1, element(lst, 1)), "abbc"),
        (lambda lst: lst.__setitem__(0, hs.Insertion(element(lst, 0))), "aabc"),
        (lambda lst: lst._set_item_without_permission_check(2, hs.Insertion(element(lst, 2))), "abcc"),
        (lambda lst: lst.__setitem__(slice(0, 0), [element(lst, 0)]), "aabc"),
        (lambda lst: lst.__setitem__(slice(1, 2), [HostDict(t="x"), element(lst, 2)]), "axcc"),
        # a path made stale by an insertion or a deletion
        (lambda lst: (lst.insert(0, 5), lst.__setitem__(0, element(lst, 1))), "aabc"),
        (lambda lst: (lst.insert(0, 5), lst.__setitem__(slice(0, 1), [element(lst, 1)])), "aabc"),
        (lambda lst: (lst.pop(0), lst.append(element(lst, 1))), "bcc"),
        (lambda lst: (lst.pop(0), lst.extend([element(lst, 1)])), "bcc"),
        (lambda lst: (lst.pop(0), lst._set_item_without_permission_check(9, element(lst, 1))), "bcc"),
        # a second construction appends after the elements already there
        (lambda lst: (lst.pop(0), reinit(lst, [element(lst, 1)])), "bcc"),
        (lambda lst: (lst.pop(0), reinit(lst, [element(lst, 1)], value_spec=n.List(n.Any()))), "bcc"),
        (lambda lst: (lst.pop(0), reinit(lst, [element(lst, 1)], value_spec=n.List(n.Any()), pass_through=True)), "bcc"),
    ],
    ids=["insert-front", "insert-middle", "insertion-item", "core-insertion", "slice-insert", "slice-surplus",
         "stale-item", "stale-slice", "append", "extend", "core-append", "construct", "construct-spec",
         "construct-pass-through"],
)
def test_a_list_never_holds_one_child_at_two_indices(op, expected):
    lst = children("a", "b", "c")
    op(lst)
    stored = [e for e in raw(lst) if isinstance(e, HostDict)]
    assert "".join(e["t"] for e in stored) == expected
    assert len({id(e) for e in stored}) == len(stored)
    assert all(e.sym_parent is lst for e in stored)


def test_an_inserted_copy_is_cloned_and_the_others_keep_their_paths():
    lst = children("a", "b")
    first = element(lst, 0)
    lst.insert(0, first)
    clone = element(lst, 0)
    assert clone is not first and clone == first and clone.sym_path == P("r[0]") and clone.sym_parent is lst
    # The shifted children are not re-pathed.
    assert element(lst, 1) is first and first.sym_path == P("r[0]") and element(lst, 2).sym_path == P("r[1]")


def test_public_calls_cannot_make_a_list_contain_itself():
    lst = children("a")
    lst.insert(0, lst[0])
    lst[0] = 5  # detaches only what index 0 held
    assert element(lst, 1).sym_parent is lst
    with pytest.raises(ValueError, match=r"^Inserting 'HostList' at path 'r\[0\]\.loop' would create a cycle"):
        lst[1]["loop"] = lst
    assert "loop" not in element(lst, 1)


@pytest.mark.parametrize(
    "op",
    [
        lambda lst: lst.__setitem__(slice(0, 2), [element(lst, 0), element(lst, 1)]),
        lambda lst: lst.__setitem__(slice(None), raw(lst)),
        lambda lst: lst.__setitem__(slice(1, 2), [element(lst, 1)]),
    ],
    ids=["head", "whole", "one"],
)
def test_a_child_written_back_at_its_own_index_stays_in_place(op):
    lst = children("a", "b")
    before = raw(lst)
    op(lst)
    assert all(x is y for x, y in zip(raw(lst), before)) and notified(lst) == [] and calls("sym_clone") == []


@pytest.mark.parametrize(
    "shift, index, same",
    [(False, 0, True), (True, 0, False), (True, 1, False), (False, 2**70, False), (False, "0", False)],
)
def test_the_seams_keep_a_child_in_place_only_at_its_own_index(shift, index, same):
    lst = children("a", "b")
    first = element(lst, 0)
    if shift:
        lst.insert(0, 5)  # `first` moves to index 1 and keeps the path r[0]
    for seam in (lst._relocate_if_symbolic, lst._formalized_value):
        hs.clear()
        out = seam(index, first)
        assert (out is first) == same and (calls("sym_clone") == []) == same
        assert first.sym_parent is lst and element(lst, int(shift)) is first


# ---------------------------------------------------------------- a write stores where it decided

# Python code run while a value is formalised (an element transform, the
# value's own `sym_setparent`) may move the list after the write decided its
# position. A replacement is stored only while its slot holds the element it
# read, a slice only while no element moved; a refused value leaves the list
# again, unbound, and the list keeps what that code did.
def tagged():
    return n.Dict([("t", n.Int())])


TAGGED = n.List(tagged())


def tags(lst):
    return [e["t"] if isinstance(e, dict) else e for e in raw(lst)]


def moving(how, action, first=False):
    """A bound list of children tagged 0, 1, 2 at path r, and a value tagged 9
    whose formalisation into it runs `action(lst)` once: from the element
    spec's transform, or from the value's adoption (`first`: before its
    parent is set)."""
    if how == "adoption":
        lst, value = made(*[HostDict(t=t) for t in range(3)], value_spec=TAGGED), OnAdoption(t=9)
        on_adoption(lst, action, first)
        return lst, value
    pending = []

    def transform(v):
        if pending:
            pending.pop()(lst)
        return v

    lst = made(*[HostDict(t=t) for t in range(3)], value_spec=n.List(tagged().set_transform(transform)))
    pending.append(action)
    return lst, HostDict(t=9)


def recorded_paths(lst, value, result):
    """The paths of the change records naming `value` as stored: the one the
    core write returned, or those sent to `lst`."""
    if result is not None:
        return [str(result.path)] if result.new_value is value else []
    return [u[0] for updates in notified(lst) for u in updates if u[4] is value]


def left_alone(value):
    """No parent, an empty path, no binding: as it was before the write."""
    return value.sym_parent is None and value.sym_path == KeyPath() and value._value_spec is None


MOVED = (RuntimeError, "^list modified during the write$")
GONE = (IndexError, "^list assignment index out of range$")
REPLACING = {
    "item": lambda lst, v: lst.__setitem__(2, v),
    "negative item": lambda lst, v: lst.__setitem__(-1, v),
    "no-check": lambda lst, v: lst._set_item_without_permission_check(2, v),
    "slice": lambda lst, v: lst.__setitem__(slice(2, 3), [v]),
}
MOVES = {
    "shrink": (lambda lst: lst.pop(), [0, 1]),
    "insert in front": (lambda lst: lst.insert(0, HostDict(t=5)), [5, 0, 1, 2]),
    "reverse": (lambda lst: lst.reverse(), [2, 1, 0]),
    "replace the slot": (lambda lst: lst.__setitem__(2, HostDict(t=7)), [0, 1, 7]),
}


@pytest.mark.parametrize(
    "route, move, how",
    [
        (route, move, how)
        for route in REPLACING
        for move in MOVES
        for how in ["transform", "adoption"]
        # a slice validates its values before it reads its slots: a store in
        # place made then is what it replaces
        if (route, move, how) != ("slice", "replace the slot", "transform")
    ],
)
def test_a_replacement_whose_slot_changed_while_the_value_formalised_is_refused(route, move, how):
    action, after = MOVES[move]
    lst, value = moving(how, action)
    # the slot is gone for an item write; a slice refuses any move of its positions
    error, message = GONE if move == "shrink" and route != "slice" else MOVED
    with pytest.raises(error, match=message):
        REPLACING[route](lst, value)
    assert tags(lst) == after and all(e.sym_parent is lst for e in raw(lst))
    assert left_alone(value) and recorded_paths(lst, value, None) == []


APPENDING = {
    "append": lambda lst, v: lst.append(v),
    "extend": lambda lst, v: lst.extend([v]),
    "no-check past the end": lambda lst, v: lst._set_item_without_permission_check(7, v),
}
END_MOVES = {
    "another append": (lambda lst: lst.append(HostDict(t=5)), 4),
    "insert in front": (lambda lst: lst.insert(0, HostDict(t=5)), 4),
    "pop": (lambda lst: lst.pop(), 2),
}


# An append whose end moved meanwhile goes to the end it gets, at that
# index's path, and its change record names that index.
@pytest.mark.parametrize("how", ["transform", "adoption"])
@pytest.mark.parametrize("move", list(END_MOVES))
@pytest.mark.parametrize("route", list(APPENDING))
def test_an_append_whose_end_moved_while_the_value_formalised_takes_the_path_of_its_index(route, move, how):
    action, index = END_MOVES[move]
    lst, value = moving(how, action)
    result = APPENDING[route](lst, value)
    assert element(lst, index) is value and len(raw(lst)) == index + 1
    assert value.sym_parent is lst and value.sym_path == P(f"r[{index}]")
    assert recorded_paths(lst, value, result) == [f"r[{index}]"]


STORING = dict(
    REPLACING,
    append=APPENDING["append"],
    insert=lambda lst, v: lst.insert(1, v),
    extend=APPENDING["extend"],
    insertion=lambda lst, v: lst.__setitem__(1, hs.Insertion(v)),
)


# A hook that stores the value into the list itself, before its parent is
# set, leaves the write with a value the list holds elsewhere: refused, and
# the value stays where the hook put it, once.
@pytest.mark.parametrize("route", list(STORING))
def test_a_value_its_own_adoption_stored_at_another_index_is_refused_and_stays_there(route):
    lst, value = moving("adoption", lambda lst: lst.insert(0, value), first=True)
    with pytest.raises(MOVED[0], match=MOVED[1]):
        STORING[route](lst, value)
    assert raw(lst)[0] is value and tags(lst) == [9, 0, 1, 2]
    assert value.sym_parent is lst and value.sym_path == P("r[0]")
    assert all(e.sym_parent is lst for e in raw(lst))


# A store refused for another reason takes back its value's adoption, but
# not from a value the list holds.
@pytest.mark.parametrize(
    "route, message",
    [
        (STORING["append"], "List reached its max size 2."),
        (STORING["insert"], "List reached its max size 2."),
        (lambda lst, v: lst.__setitem__(0, hs.Insertion(v)), "List reached its max size 2."),
        (lambda lst, v: lst._set_item_without_permission_check(0, hs.Insertion(v)), "List reached its max size 2."),
        (STORING["extend"], GROWTH.format(3)),
    ],
    ids=["append", "insert", "insertion", "no-check insertion", "extend"],
)
def test_a_refused_store_leaves_the_parent_of_a_value_the_list_holds(route, message):
    spec = n.List(tagged(), max_size=2)
    lst, value = made(HostDict(t=0), value_spec=spec), OnAdoption(t=9)
    on_adoption(lst, lambda lst: lst.insert(0, value), first=True)
    with pytest.raises(ValueError) as e:
        route(lst, value)
    assert str(e.value) == message
    assert tags(lst) == [9, 0] and value.sym_parent is lst and value.sym_path == P("r[0]")


# Ordinary code on two threads: one writes the last element while the
# other pops and extends. The list holds each child once, as its parent; a
# refused value names no list; a replaced element is detached, and the
# change record names it as the old value.
def test_an_item_write_racing_pops_and_extends_keeps_the_tree_whole():
    with switching_often():
        for _ in range(40):
            lst = made(*[HostDict(k=i) for i in range(4)])
            refused = []

            def write():
                for i in range(1000):
                    value = HostDict(w=i)
                    try:
                        lst[-1] = value
                    except (IndexError, RuntimeError):
                        refused.append(value)

            def pop_and_extend():
                lst.pop()
                lst.extend([HostDict(e=0)])

            race(write, pop_and_extend)
            held = raw(lst)
            assert all(e.sym_parent is lst for e in held) and len({id(e) for e in held}) == len(held)
            assert all(v.sym_parent is None and v.sym_path == KeyPath() for v in refused)
            olds = [u[3] for updates in notified(lst) for u in updates if isinstance(u[4], dict) and "w" in u[4]]
            assert all(old.sym_parent is None for old in olds)
            hs.clear()


def test_threads_appending_give_each_element_the_path_of_its_index():
    with switching_often():
        for _ in range(40):
            lst = made()

            def append_many():
                for i in range(1000):
                    lst.append(HostDict(a=i))

            race(append_many, lambda: lst.append(HostDict(b=0)))
            assert [e.sym_path for e in raw(lst)] == [P(f"r[{i}]") for i in range(len(raw(lst)))]
            assert all(e.sym_parent is lst for e in raw(lst))
            hs.clear()


# ---------------------------------------------------------------- leaks

LEAK_SPEC = n.List(n.Any())


@pytest.mark.parametrize(
    "op, spec, raises",
    [
        (lambda lst: lst.__setitem__(0, HostDict()), None, ()),
        (lambda lst: lst.__setitem__(-1, [1]), LEAK_SPEC, ()),
        (lambda lst: lst.__setitem__(0, hs.Insertion("x")), None, ()),
        (lambda lst: lst.__setitem__(slice(1, 2), [HostDict(), "b", "c"]), LEAK_SPEC, ()),
        (lambda lst: lst.__setitem__(slice(0, 3), ["a"]), None, ()),
        (lambda lst: lst.__setitem__(slice(None, None, -2), ["a", "b"]), None, ()),
        (lambda lst: lst.__delitem__(1), LEAK_SPEC, ()),
        (lambda lst: lst._set_item_without_permission_check(9, "z"), None, ()),
        (lambda lst: lst.__setitem__(slice(None, None, 2), ["a"]), None, ValueError),
        (lambda lst: lst.__setitem__(slice(0, 3), ["a"]), LEAK_SPEC, ValueError),
        (lambda lst: lst.__setitem__(9, 1), None, IndexError),
        (lambda lst: lst.__delitem__(slice(0, 1)), None, TypeError),
    ],
    ids=["child", "negative", "insertion", "grow", "fill", "reverse", "delete", "core", "size", "refused-fill",
         "index", "del-slice"],
)
def test_no_growth_over_writes(op, spec, raises):
    assert block_growth(leak_round(rebuilt(op, spec, raises)), rounds=10_000) < 200


def test_no_growth_over_refused_writes():
    lst = HostList([1], sealed=True)
    assert block_growth(leak_round(swallow(lambda: lst.__setitem__(0, 2))), rounds=10_000) < 200
    assert block_growth(leak_round(swallow(lambda: lst.__delitem__(0))), rounds=10_000) < 200


# ---------------------------------------------------------------- faults


def test_native_faults_surface_as_panics():
    lst = made(1)
    with pytest.raises(norv_core.PanicException, match="^Already"):
        probe.holding(lst, True, lambda: lst.__setitem__(0, 2))
    assert lst == [1]


def test_signatures():
    import inspect

    expected = {
        "_set_item_without_permission_check": "(self, /, key, value)",
        "delete_and_notify": "(self, /, i)",
        "_formalized_value": "(self, /, idx, value, seen=None)",
    }
    assert {name: str(inspect.signature(getattr(n.SymList, name))) for name in expected} == expected


def test_traced_list_children():
    inner = TracedList()
    lst = made(1)
    lst[0] = inner
    assert inner.sym_parent is lst and calls("sym_setparent") == [(inner, lst)]


def test_a_slice_validates_again_a_value_whose_binding_changed_before_its_store():
    spec = n.List(n.Dict([("a", n.Int())]))
    lst, bad = HostList([HostDict(a=1), HostDict(a=2)]), HostDict(a="bad")
    on_adoption(lst, lambda target: target.use_value_spec(spec))
    try:
        with pytest.raises(TypeError, match="^Expect <class 'int'> but encountered <class 'str'>: bad"):
            lst[0:2] = [OnAdoption(a=5), bad]
    finally:
        OnAdoption.target = None
    # validated again, every value, and refused before anything is stored
    assert lst._value_spec is spec and [e["a"] for e in lst] == [1, 2]
    assert bad.sym_parent is None and bad.sym_path == KeyPath()


class Color(__import__("enum").Enum):
    RED = 1


@pytest.mark.parametrize("value", [Color.RED, (1, 2)], ids=["enum member", "tuple"])
def test_a_value_that_is_no_node_may_be_held_twice_whatever_ran_before_its_store(value):
    once = [True]

    def t(v):
        if once and v is value:
            once.pop()
            lst.append(v)  # the same value stored first, from inside the write
        return v

    lst = HostList([], value_spec=n.List(n.Any(transform=t)))
    lst.append(value)
    assert list.__len__(lst) == 2 and all(e is value for e in list.__iter__(lst))


def test_an_insertion_past_an_end_that_moved_in_takes_the_path_of_its_index():
    shrunk = [False]

    def t(v):
        if not shrunk[0] and isinstance(v, HostDict):
            shrunk[0] = True
            lst.pop()
            lst.pop()
        return v

    lst = HostList([0, 1, 2, 3], value_spec=n.List(n.Any(transform=t)), root_path=P("r"))
    v = HostDict(a=1)
    lst.insert(3, v)
    assert list.__getitem__(lst, 2) is v and v.sym_parent is lst and v.sym_path == P("r[2]")


def test_a_value_formalised_again_after_a_rebinding_keeps_only_the_new_binding():
    first = n.List(n.Dict([("a", n.Int())]))
    second = n.List(n.Dict([("a", n.Int()), ("b", n.Int(default=0))]))
    lst = HostList([], value_spec=first)
    on_adoption(lst, lambda target: (target.use_value_spec(None), target.use_value_spec(second)))
    v = OnAdoption(a=1)
    try:
        lst.append(v)
    finally:
        OnAdoption.target = None
    stored = list.__getitem__(lst, 0)
    assert lst._value_spec is second and stored["b"] == 0
    assert stored._value_spec is second.element.value


# ---------------------------------------------------------------- a slice placed in one step

# Every value is adopted before anything is stored: a node the list must
# clone (the list itself, held by a parent; an ancestor held elsewhere) is
# cloned as the tree was before the assignment.
@pytest.mark.parametrize(
    "key, values, at, expected",
    [
        (slice(1, 2), lambda lst, parent: ["X", lst], 2, [1, 2, 3]),
        (slice(0, 1), lambda lst, parent: ["X", parent], 1, {"l": [1, 2, 3]}),
        (slice(None, None, -1), lambda lst, parent: ["Z", "Y", lst], 0, [1, 2, 3]),
        (slice(0, 3), lambda lst, parent: ["X", "Y", "Z", lst], 3, [1, 2, 3]),
    ],
    ids=["list-surplus", "parent-surplus", "reversed", "after-the-replaced"],
)
def test_a_slice_clones_the_tree_as_it_was_before_the_assignment(key, values, at, expected):
    root = HostDict(p=HostDict(l=HostList([1, 2, 3])))
    parent = root["p"]
    lst = parent["l"]
    lst[key] = values(lst, parent)
    clone = raw(lst)[at]
    assert clone is not lst and clone is not parent and clone == expected
    assert clone.sym_parent is lst and clone.sym_path == P(f"p.l[{at}]")


# The values land where a plain list's slice puts them, in one notification
# holding one update per value, at the index it ends at.
@pytest.mark.parametrize(
    "start, key, values",
    [
        (range(5), slice(0, 0), list(range(10, 1010))),
        (range(5), slice(5, 5), [10, 11, 12]),
        (range(5), slice(1, 3), [10, 11, 12, 13]),
        (range(5), slice(-2, None), [10, 11, 12]),
        (range(5), slice(1, 4), [10, 11, 12]),
        (range(5), slice(7, 9), [10]),
        (range(5), slice(None, None, 2), [10, 11, 12]),
        (range(5), slice(None, None, -2), [10, 11, 12]),
        (range(1000), slice(500, 500), list(range(1000))),
    ],
)
def test_a_slice_lands_as_a_plain_lists_and_reports_each_value(start, key, values):
    lst = made(*start, value_spec=n.List(n.Int()))
    expected = list(start)
    expected[key] = values
    before = list(start)
    lst[key] = values
    assert raw(lst) == expected
    [updates] = notified(lst)
    positions = range(len(before))[key]
    count = len(positions)
    if key.step is None:  # surplus values go on after the slice
        paths = [positions[k] if k < count else positions.start + k for k in range(len(values))]
    else:
        paths = list(positions)
    assert [u[0] for u in updates] == [f"r[{i}]" for i in paths]
    assert [u[3] for u in updates] == [before[paths[k]] if k < count else MISSING for k in range(len(values))]
    assert [u[4] for u in updates] == values


def test_a_slice_whose_list_moved_while_adopting_stores_nothing_and_lets_its_values_go():
    lst = HostList([HostDict(a=1), 2], root_path=P("r"))
    first, second = OnAdoption(a=5), HostDict(a=6)
    on_adoption(lst, lambda target: target.insert(0, 9))
    try:
        with pytest.raises(RuntimeError, match="^list modified during the write$"):
            lst[0:1] = [first, second]
    finally:
        OnAdoption.target = None
    assert raw(lst)[1:] == [{"a": 1}, 2] and raw(lst)[0] == 9  # the hook's own insertion stays
    assert first.sym_parent is None and second.sym_parent is None


# ---- a node held elsewhere, written as an element of a typed list ---------------------------------


def _set_item(lst, v):
    lst[0] = v


def _set_slice(lst, v):
    lst[0:1] = [v]


def _insert_slice(lst, v):
    lst[1:1] = [v]


HELD_WRITES = {
    "item": _set_item,
    "slice": _set_slice,
    "slice insertion": _insert_slice,
    "append": lambda lst, v: lst.append(v),
    "insert": lambda lst, v: lst.insert(0, v),
    "extend": lambda lst, v: lst.extend([v]),
    "no-check write": lambda lst, v: lst._set_item_without_permission_check(0, v),
}


@pytest.mark.parametrize("write", HELD_WRITES.values(), ids=HELD_WRITES.keys())
@pytest.mark.parametrize("kind", [dict, list], ids=["a dict element", "a list element"])
@pytest.mark.parametrize("sealed", [False, True], ids=["open tree", "sealed tree"])
def test_a_node_held_elsewhere_written_into_a_typed_list_is_cloned_before_it_is_validated(write, kind, sealed):
    src = HeldElsewhere(kind, sealed)
    lst = hs.HostList([kind()], value_spec=n.List(src.spec))
    before = list(lst)
    write(lst, src.node)
    (stored,) = [e for e in lst if all(e is not b for b in before)]
    src.assert_validated_clone(stored, lst)
    src.assert_untouched()


# The list's own member given again at another slot is cloned before it is
# validated, on the slice routes as on `insert`: the member stays as it was.
MOVES_WITHIN = {
    "slice insertion": lambda lst, b: lst.__setitem__(slice(1, 1), [b]),
    "surplus value": lambda lst, b: lst.__setitem__(slice(0, 1), [hs.HostDict(d=0), b]),
    "insert": lambda lst, b: lst.insert(1, b),
}


@pytest.mark.parametrize("write", MOVES_WITHIN.values(), ids=MOVES_WITHIN.keys())
@pytest.mark.parametrize("sealed", [False, True], ids=["open", "sealed"])
def test_a_member_given_again_at_another_slot_is_cloned_before_it_is_validated(write, sealed):
    el = n.Dict([("d", n.Int(default=5))])
    lst = hs.HostList([hs.HostDict(d=1), hs.HostDict(d=2)], value_spec=n.List(el))
    b = lst[1]
    b.use_value_spec(None)
    del b["d"]  # the member left the spec
    if sealed:
        b.sym_seal()
    write(lst, b)
    assert b._value_spec is None and dict(b) == {} and b.sym_parent is lst
    clones = [e for e in lst if e is not b and e == {"d": 5}]
    assert len(clones) == 1 and clones[0]._value_spec is el


# ---------------------------------------------------------------- a seal or a re-path landing mid-write
#
# Another thread seals the tree, or re-paths it, while a write into one of
# its lists runs Python code (the element spec's transform, or the value's
# own path hook as adoption gives it its path). Either serial order is the
# answer: a write into a list sealed meanwhile is refused with the entry's
# error and changes nothing, the value it adopted leaving again with its
# former path; a stored child takes the path its list has at the store.

STEP = Stepped()


class SlowPath(HostObject):
    """An object whose path hook runs the stepped hook (pure otherwise)."""

    a: int = 0

    def on_sym_path_change(self, old, new):
        STEP()


MIDWAY = {
    "transform": (n.List(n.Dict([("a", n.Any(transform=STEP))])), lambda i: HostDict(a=i)),
    "typed": (n.List(n.Any()), lambda i: SlowPath(a=i)),
    "untyped": (None, lambda i: SlowPath(a=i)),
}

SET_SEALED = "Cannot set item for a sealed List. (path=x)"
MIDWAY_WRITES = {
    "item": (lambda lst, v: lst.__setitem__(0, v), SET_SEALED),
    "negative": (lambda lst, v: lst.__setitem__(-1, v), SET_SEALED),
    "append": (lambda lst, v: lst.append(v), "Cannot append element on a sealed List."),
    "insert": (lambda lst, v: lst.insert(1, v), "Cannot insert element into a sealed List."),
    "extend": (lambda lst, v: lst.extend([v]), "Cannot extend a sealed List."),
    "slice": (lambda lst, v: lst.__setitem__(slice(1, 1), [v]), SET_SEALED),
    "slice replacing": (lambda lst, v: lst.__setitem__(slice(0, 1), [v]), SET_SEALED),
    "extended slice": (lambda lst, v: lst.__setitem__(slice(1, None, 2), [v]), SET_SEALED),
}


def midway_tree(kind):
    spec, element = MIDWAY[kind]
    lst = HostList([element(0), element(1)], value_spec=spec)
    return lst, HostDict(x=lst), element(9)


@pytest.mark.parametrize("route", list(MIDWAY_WRITES))
@pytest.mark.parametrize("kind", list(MIDWAY))
def test_a_write_into_a_list_sealed_meanwhile_is_refused_and_changes_nothing(kind, route):
    write, message = MIDWAY_WRITES[route]
    lst, root, value = midway_tree(kind)
    before = raw(lst)
    raised = midway(STEP, lambda: write(lst, value), root.sym_seal)
    assert isinstance(raised, hs.WritePermissionError) and str(raised) == message
    assert raw(lst) == before and all(a is b for a, b in zip(raw(lst), before))
    assert value.sym_parent is None and value.sym_path == KeyPath()
    assert tree_problems(root) == []


# The core write with no permission check (an apply's write-back) passes no
# gate, but its child takes its list's path all the same.
REPATHED_WRITES = {
    **MIDWAY_WRITES,
    "no permission check": (lambda lst, v: lst._set_item_without_permission_check(0, v), None),
}


@pytest.mark.parametrize("route", list(REPATHED_WRITES))
@pytest.mark.parametrize("kind", ["typed", "untyped"])
def test_a_child_stored_into_a_list_re_pathed_meanwhile_takes_the_lists_path(kind, route):
    write, _ = REPATHED_WRITES[route]
    lst, root, value = midway_tree(kind)
    assert midway(STEP, lambda: write(lst, value), lambda: root.sym_setpath(KeyPath("top"))) is None
    # (a negative index keys its path as given, as the write without threads does)
    assert any(e is value for e in raw(lst)) and value.sym_parent is lst and value.sym_path.parent == P("top.x")
    assert tree_problems(root) == []


# A re-path of the list's own parent, not the root, lands the same way.
def test_a_child_stored_into_a_list_whose_parent_moved_meanwhile_takes_the_new_path():
    lst, root, value = midway_tree("untyped")
    outer = HostDict(y=root)
    assert midway(STEP, lambda: lst.append(value), lambda: outer.sym_setpath(KeyPath("top"))) is None
    assert value.sym_path == P("top.y.x[2]") and tree_problems(outer) == []


def slow(value):
    """A pure transform that takes a while, for threads to switch in."""
    sum(range(3000))
    return value


class SlowHook(HostObject):
    """An object whose path hook takes a while (pure)."""

    a: int = 0

    def on_sym_path_change(self, old, new):
        sum(range(3000))


RACING = {
    "transform": (n.List(n.Dict([("a", n.Any(transform=slow))])), lambda i: HostDict(a=i)),
    "path hook": (None, lambda i: SlowHook(a=i)),
}


# Ordinary code on two threads: one writes into a list, typed with a slow
# transform or holding children with a slow path hook, the other seals or
# re-paths the tree. After every run the tree holds its invariants (a
# sealed list holds sealed children, every child has its list's path); a
# write refused as sealed left the list as it was.
# A transform runs before adoption gives the value its path: a re-path
# racing it is met by the path hook rows. (A re-path racing an insertion is
# a re-path racing a reorder, a walk's own matter.)
RACING_ROWS = [
    (act, kind, route)
    for act, kind in [("seal", "transform"), ("seal", "path hook"), ("re-path", "path hook")]
    for route in ["item", "append", "insert", "extend", "slice"]
]


@pytest.mark.parametrize("act, kind, route", RACING_ROWS)
def test_writes_racing_a_seal_or_a_re_path_keep_the_tree_whole(act, kind, route):
    write, _ = MIDWAY_WRITES[route]
    spec, element = RACING[kind]
    with switching_often():
        for run in range(20):
            lst = HostList([element(0), element(1)], value_spec=spec)
            root = HostDict(x=lst)
            stored, refused = [], []

            def writes():
                for i in range(40):
                    value = element(i)
                    try:
                        write(lst, value)
                    except hs.WritePermissionError:
                        refused.append(value)
                        return
                    stored.append(value)

            def acts():
                sum(range(20000 * (run % 4)))
                if act == "seal":
                    root.sym_seal()
                else:
                    root.sym_setpath(KeyPath("top"))

            run_together(writes, acts)
            assert tree_problems(root) == []
            assert all(v.sym_parent is None and all(v is not e for e in raw(lst)) for v in refused)
            if route != "item":
                assert len(raw(lst)) == 2 + len(stored)
