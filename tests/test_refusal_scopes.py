"""What a refused operation takes back: the bindings its own native steps
made on live containers it passed through, and nothing that Python code it
called (a transform, a validator, a custom-typed value, a key's `__eq__`, a
finalizer, a hook) finished meanwhile; where a construction's taking back
ends; how it ends on a fault; and what the log costs threads."""

import gc
import textwrap
import threading

import pytest

import norv_host
from list_calls import or_second_writer, race, run_together, switching_often
from norv_core import _native as n
from norv_host import objects as ho
from norv_host import records as hr
from norv_host import symbolic as hs
from norv_host import typing as ht
from tree_checks import tree_problems

norv_host.install()

OTHER_SPEC = n.List(n.Int())
Y_SPEC = n.Dict([("y", n.Int())])
MISSING = ht.MISSING_VALUE


class Side:
    """Work that Python code inside an operation finishes: a successful
    binding of a container the operation never touches."""

    def __init__(self):
        self.other = hs.HostList([1])
        self.armed = False

    def __call__(self):
        if self.armed:
            assert self.other.use_value_spec(OTHER_SPEC) is self.other

    def kept(self):
        return self.other._value_spec is OTHER_SPEC


class EqKey(str):
    """A key equal to its text, whose `__eq__` runs Python code."""

    side = None

    __hash__ = str.__hash__

    def __eq__(self, other):
        if EqKey.side is not None:
            EqKey.side()
        return str.__eq__(self, other)


class Finalized:
    def __init__(self, side):
        self.side = side

    def __del__(self):
        self.side()


class CustomTyped:
    __norv_custom_typing__ = True

    def __init__(self, side):
        self.side = side

    def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
        self.side()
        return (False, 1)


def _transform(side):
    def t(v):
        side()
        return v

    return n.Dict([("a", n.Any(transform=t)), ("b", Y_SPEC), ("x", n.Int())]), 1


def _validator(side):
    f = n.Field("a", n.Any())
    f.set_validator(lambda v: side())
    return n.Dict([f, ("b", Y_SPEC), ("x", n.Int())]), 1


def _custom_typed(side):
    return n.Dict([("a", n.Any()), ("b", Y_SPEC), ("x", n.Int())]), CustomTyped(side)


def _finalizer(side):
    holder = [Finalized(side)]

    def t(v):
        holder.clear()  # the finalizer runs here, inside the operation
        return v

    return n.Dict([("a", n.Any(transform=t)), ("b", Y_SPEC), ("x", n.Int())]), 1


def _hook(side):
    class Hooked(ho.HostObject):
        v: n.Int() = 0

        def on_sym_post_init(self):
            side()

    def t(v):
        return Hooked()

    return n.Dict([("a", n.Any(transform=t)), ("b", Y_SPEC), ("x", n.Int())]), 1


# Each gives the slot's spec and the value of its member "a", during whose
# checking Python code runs; member "b" is a live container the operation
# binds, and member "x" refuses the whole value afterwards.
PYTHON_CODE = {
    "transform": _transform,
    "validator": _validator,
    "custom-typed value": _custom_typed,
    "finalizer": _finalizer,
    "hook of an object built inside": _hook,
}


def _holder(spec):
    class Holder(ho.HostObject):
        m: spec.noneable() = None

    return Holder


def _record(spec, native):
    return hr.record_class("Holder", {"m": spec.noneable()}, native=native)


def _held(spec):
    return hs.HostDict(k=None, value_spec=n.Dict([("k", spec.noneable())]))


def _typed(spec, *items):
    return hs.HostList(list(items), value_spec=n.List(spec.noneable()))


# route(spec, make_value, arm): builds its target, arms the Python code,
# then makes the refused write of the value.
ROUTES = {
    "object attribute": lambda s, v, arm: (o := _holder(s)(), arm(), setattr(o, "m", v())),
    "store_symbolic_field": lambda s, v, arm: (
        o := _holder(s)(),
        arm(),
        o.store_symbolic_field(type(o), "m", v(), type(o).__schema__.get_field("m"), True, None),
    ),
    "object no-check": lambda s, v, arm: (
        o := _holder(s)(),
        arm(),
        n._native_object_set_item_no_check(o, "m", v()),
    ),
    "object construction": lambda s, v, arm: (C := _holder(s), arm(), C(m=v())),
    "object second __init__": lambda s, v, arm: (o := _holder(s)(), arm(), o.__init__(m=v())),
    "record native": lambda s, v, arm: (C := _record(s, True), arm(), C(m=v())),
    "record driver": lambda s, v, arm: (C := _record(s, False), arm(), C(m=v())),
    "record second __init__": lambda s, v, arm: (o := _record(s, True)(), arm(), o.__init__(m=v())),
    "dict item": lambda s, v, arm: (d := _held(s), arm(), d.__setitem__("k", v())),
    "dict construction": lambda s, v, arm: (
        arm(),
        hs.HostDict(k=v(), value_spec=n.Dict([("k", s)])),
    ),
    "dict no-check": lambda s, v, arm: (d := _held(s), arm(), d._set_item_without_permission_check("k", v())),
    "append": lambda s, v, arm: (lst := _typed(s), arm(), lst.append(v())),
    "insert": lambda s, v, arm: (lst := _typed(s), arm(), lst.insert(0, v())),
    "extend": lambda s, v, arm: (lst := _typed(s), arm(), lst.extend([v()])),
    "+": lambda s, v, arm: (lst := _typed(s), arm(), lst + [v()]),
    "item": lambda s, v, arm: (lst := _typed(s, None), arm(), lst.__setitem__(0, v())),
    "Insertion": lambda s, v, arm: (lst := _typed(s, None), arm(), lst.__setitem__(0, hs.Insertion(v()))),
    "slice": lambda s, v, arm: (lst := _typed(s, None), arm(), lst.__setitem__(slice(0, 1), [v()])),
    "list construction": lambda s, v, arm: (arm(), hs.HostList([v()], value_spec=n.List(s))),
    "list no-check": lambda s, v, arm: (
        lst := _typed(s, None),
        arm(),
        lst._set_item_without_permission_check(0, v()),
    ),
    "use_value_spec": lambda s, v, arm: (
        d := hs.HostDict(k=v()),
        arm(),
        d.use_value_spec(n.Dict([("k", s)])),
    ),
    "union": lambda s, v, arm: (arm(), n.Union([s, n.Int()]).apply(v())),
    "spec.apply": lambda s, v, arm: (arm(), s.apply(v())),
    "Schema.apply": lambda s, v, arm: (arm(), n.Schema([n.Field("k", s)]).apply({"k": v()})),
    "Field.apply": lambda s, v, arm: (arm(), n.Field("k", s).apply(v())),
}


@pytest.mark.parametrize("code", list(PYTHON_CODE), ids=list(PYTHON_CODE))
@pytest.mark.parametrize("route", list(ROUTES), ids=list(ROUTES))
def test_a_refusal_keeps_what_python_code_finished_and_takes_back_its_own_bindings(route, code):
    side = Side()
    spec, a = PYTHON_CODE[code](side)
    live = hs.HostDict(y=1)

    def value():
        return {"a": a, "b": live, "x": "bad"}

    def arm():
        side.armed = True

    with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
        ROUTES[route](spec, value, arm)
    gc.collect()
    assert side.kept(), "work Python code finished was taken back"
    assert live._value_spec is None, "the refused operation kept a binding it made"
    with pytest.raises(TypeError):
        side.other.append("str")


KEY_EQ_ROUTES = {
    "spec.apply": lambda spec, v: spec.apply(v),
    "Schema.apply": lambda spec, v: spec.schema.apply(v),
    "dict construction": lambda spec, v: hs.HostDict(k=v, value_spec=n.Dict([("k", spec)])),
    "dict item": lambda spec, v: hs.HostDict(k=None, value_spec=n.Dict([("k", spec.noneable())])).__setitem__(
        "k", v
    ),
}


@pytest.mark.parametrize("route", list(KEY_EQ_ROUTES), ids=list(KEY_EQ_ROUTES))
def test_a_refusal_keeps_what_a_keys_eq_finished(route, monkeypatch):
    side = Side()
    live = hs.HostDict(y=1)
    spec = n.Dict([("a", n.Any()), ("b", Y_SPEC), ("x", n.Int())])
    monkeypatch.setattr(EqKey, "side", side)
    value = {EqKey("a"): 1, "b": live, "x": "bad"}
    side.armed = True
    with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
        KEY_EQ_ROUTES[route](spec, value)
    assert side.kept() and live._value_spec is None


def test_a_refusal_keeps_the_bindings_of_containers_a_transform_wrote():
    """The data a transform stored stays guarded by the specs it bound."""
    keeper = hs.HostDict(m=None, value_spec=n.Dict([("m", n.Dict([(n.StrKey(), n.Int())]).noneable())]))

    def t(v):
        keeper["m"] = hs.HostDict(k=1)
        return v

    spec = n.Dict([("a", n.Any(transform=t)), ("x", n.Int())])
    with pytest.raises(TypeError):
        hs.HostList(value_spec=n.List(spec)).append(hs.HostDict(a=1, x="bad"))
    with pytest.raises(TypeError):
        keeper.m["k"] = "bad"


def test_a_custom_apply_the_apply_chain_calls_stays_in_its_operation():
    """A host class's own custom_apply, called by the chain, is the value's
    say: what it binds through the native method is taken back."""
    calls = []

    class Own(hs.HostDict):
        def custom_apply(self, path, value_spec, allow_partial, child_transform=None):
            calls.append(value_spec)
            return super().custom_apply(path, value_spec, allow_partial, child_transform)

    live = Own(y=1)
    spec = n.Dict([("b", Y_SPEC), ("x", n.Int())])
    with pytest.raises(TypeError):
        spec.apply({"b": live, "x": "bad"})
    assert calls == [Y_SPEC] and live._value_spec is None


# ---------------------------------------------------------------- a restore puts back only what is still its own

S2 = n.Dict([("y", n.Int(min_value=0))])


def _in_validator(act):
    f = n.Field("b", Y_SPEC)
    f.set_validator(lambda v: act())
    return n.Dict([f, ("a", n.Any()), ("x", n.Int())])


def _in_later_transform(act):
    def t(v):
        act()
        return v

    return n.Dict([("b", Y_SPEC), ("a", n.Any(transform=t)), ("x", n.Int())])


# Where Python code runs once the operation has bound member "b" and before
# member "x" refuses the whole value.
AFTER_THE_BINDING = {"validator of the member": _in_validator, "transform of a later member": _in_later_transform}


def _refused_with(code, route, act):
    live = hs.HostDict(y=1)
    armed = []

    def step():
        # Once the operation has bound "b": a value checked before (a copy a
        # route makes first) finds it unbound, and would bind it for good.
        if armed and live._value_spec is not None:
            act(live)

    with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
        ROUTES[route](AFTER_THE_BINDING[code](step), lambda: {"b": live, "a": 1, "x": "bad"}, lambda: armed.append(1))
    gc.collect()
    return live


@pytest.mark.parametrize("code", list(AFTER_THE_BINDING), ids=list(AFTER_THE_BINDING))
@pytest.mark.parametrize("route", list(ROUTES), ids=list(ROUTES))
def test_python_code_that_relies_on_a_binding_the_refused_operation_made_keeps_it(route, code):
    keeper = hs.HostDict(m=None, value_spec=n.Dict([("m", Y_SPEC.noneable())]))
    live = _refused_with(code, route, lambda live: keeper.__setitem__("m", live))
    assert keeper.m is live and live._value_spec is Y_SPEC
    with pytest.raises(TypeError):
        keeper.m["y"] = "bad"


@pytest.mark.parametrize("code", list(AFTER_THE_BINDING), ids=list(AFTER_THE_BINDING))
@pytest.mark.parametrize("route", list(ROUTES), ids=list(ROUTES))
def test_a_refusal_leaves_a_binding_python_code_made_over_its_own(route, code):
    def rebind(live):
        live.use_value_spec(None)
        live.use_value_spec(S2)

    live = _refused_with(code, route, rebind)
    assert live._value_spec is S2
    with pytest.raises(ValueError):
        live["y"] = -1


def test_another_threads_store_keeps_a_binding_a_refused_append_made():
    """A store on another thread that finds the binding a refused append
    made, settled (an equal spec already bound), relies on it: the append's
    refusal does not take it back from under the store. Either meeting the
    other's binding open is a second writer, refused."""
    spec = n.List(n.Dict([("b", Y_SPEC), ("x", n.Int())]))
    with switching_often():
        for _ in range(60):
            keeper = hs.HostDict(m=None, value_spec=n.Dict([("m", Y_SPEC.noneable())]))
            live = hs.HostDict(y=1)
            lst = hs.HostList(value_spec=spec)

            def refused():
                with or_second_writer(TypeError):
                    lst.append({"b": live, "x": "bad"})

            def store():
                for _ in range(20):
                    with or_second_writer():
                        keeper["m"] = live

            race(store, refused)
            if keeper.m is live:
                assert live._value_spec is Y_SPEC
            assert len(lst) == 0


def _stepped_refusals(allow_partial):
    """Two refused applies of `live`'s spec on two threads, stepped: the
    first binds `live` and holds it open while the second meets that binding
    and, a second writer of `live`, is refused at once; then the first
    refuses."""
    live = hs.HostDict(y=1)
    bound, refused = threading.Event(), threading.Event()
    checked = []

    def spec(hook):
        f = n.Field("b", Y_SPEC)
        f.set_validator(hook)
        return n.Dict([f, ("x", n.Int())])

    def first_hook(v):
        if v is live:
            bound.set()
            refused.wait(5)

    def second_hook(v):
        if v is live:
            checked.append(live._value_spec)

    first_spec, second_spec = spec(first_hook), spec(second_hook)

    def first():
        with pytest.raises(TypeError):
            first_spec.apply({"b": live, "x": "bad"})

    def second():
        bound.wait(5)
        try:
            with pytest.raises(RuntimeError, match=r"^Dict is being bound by another thread\.$"):
                second_spec.apply({"b": live, "x": "bad"}, allow_partial=allow_partial)
        finally:
            refused.set()

    run_together(first, second)
    # The second never bound `live`: it met the first's open binding first.
    assert checked == []
    return live


@pytest.mark.parametrize("allow_partial", [False, True], ids=["same flag", "flag taken over"])
def test_two_refused_operations_on_two_threads_leave_no_binding(allow_partial):
    """The second meets the first's open binding and is refused at once; the
    first's refusal takes back its own binding."""
    live = _stepped_refusals(allow_partial)
    assert live._value_spec is None and not live._allow_partial
    live["y"] = "any"


def test_threads_repeating_a_refused_apply_leave_no_binding():
    spec = n.Dict([("b", Y_SPEC), ("pad", n.List(n.Any())), ("x", n.Int())])
    with switching_often():
        for _ in range(30):
            live = hs.HostDict(y=1)

            def refused():
                pad = hs.HostList([hs.HostDict(z=i) for i in range(20)])
                for _ in range(10):
                    with or_second_writer(TypeError):
                        spec.apply({"b": live, "pad": pad, "x": "bad"}, allow_partial=True)

            run_together(refused, refused)
            assert live._value_spec is None and not live._allow_partial


def _storing_once(keeper, value):
    """A transform that stores `value` into `keeper["m"]` the first time it
    runs, and the list of the errors that store raised."""
    stored, refused = [], []

    def store(v):
        if not stored:
            stored.append(v)
            try:
                keeper["m"] = value
            except TypeError as e:
                refused.append(e)
        return v

    return store, refused


def test_a_binding_whose_members_are_being_checked_is_checked_by_who_relies_on_it():
    """A member's transform stores the container while its members are
    being checked: the store checks them itself, and is refused."""
    keeper = hs.HostDict(m=None, value_spec=n.Dict([("m", n.Dict([("z", n.Any()), ("y", n.Int())]).noneable())]))
    live = hs.HostDict(z=1, y="bad")
    store, refused = _storing_once(keeper, live)
    checked = n.Dict([("z", n.Any().set_transform(store)), ("y", n.Int())])
    with pytest.raises(TypeError):
        n.Dict([("b", checked)]).apply({"b": live})
    assert len(refused) == 1 and keeper.m is None and live._value_spec is None


def test_another_threads_store_checks_a_binding_whose_members_are_being_checked():
    Y2 = n.Dict([("z", n.Any()), ("y", n.Int())])
    outer = n.Dict([("b", Y2)])
    with switching_often():
        for _ in range(30):
            keeper = hs.HostDict(m=None, value_spec=n.Dict([("m", Y2.noneable())]))
            live = hs.HostDict(z=1, y="bad")

            def refused():
                for _ in range(10):
                    with or_second_writer(TypeError):
                        outer.apply({"b": live})

            def store():
                for _ in range(10):
                    with or_second_writer(TypeError):
                        keeper["m"] = live

            run_together(refused, store)
            assert keeper.m is None and live._value_spec is None


NESTED_Y = n.Dict([("inner", Y_SPEC)])


def test_python_code_that_relies_on_a_pending_binding_relies_on_its_members_bindings_too():
    keeper = hs.HostDict(m=None, value_spec=n.Dict([("m", NESTED_Y.noneable())]))
    inner = hs.HostDict(y=1)
    live = hs.HostDict(inner=inner)
    f = n.Field("b", NESTED_Y)
    f.set_validator(lambda v: keeper.__setitem__("m", v) if v is live else None)
    with pytest.raises(TypeError):
        n.Dict([f, ("x", n.Int())]).apply({"b": live, "x": "bad"})
    assert keeper.m is live and live._value_spec is NESTED_Y and inner._value_spec is Y_SPEC
    with pytest.raises(TypeError):
        keeper.m["inner"]["y"] = "bad"


def test_another_threads_store_relies_on_the_members_bindings_a_refused_append_made():
    spec = n.List(n.Dict([("b", NESTED_Y), ("pad", n.List(n.Any())), ("x", n.Int())]))
    with switching_often():
        for _ in range(40):
            keeper = hs.HostDict(m=None, value_spec=n.Dict([("m", NESTED_Y.noneable())]))
            inner = hs.HostDict(y=1)
            live = hs.HostDict(inner=inner)
            lst = hs.HostList(value_spec=spec)

            def refused():
                with or_second_writer(TypeError):
                    lst.append({"b": live, "pad": [hs.HostDict(z=i) for i in range(10)], "x": "bad"})

            def store():
                for _ in range(10):
                    with or_second_writer():
                        keeper["m"] = live

            race(store, refused)
            # Bound by the append or by the store, whichever came first.
            if keeper.m is live:
                assert live._value_spec is not None and inner._value_spec is not None
                with pytest.raises(TypeError):
                    inner["y"] = "bad"


# The keeper's spec for `m`, by kind: a spec of its own that equals the one
# the refused apply binds, but is a distinct object, and a looser compatible
# one. Either relies on the pending binding once stored.
KEEPER_SPECS = {
    "equal, distinct": lambda: n.Dict([("y", n.Int())]).noneable(),
    "looser": lambda: n.Dict([("y", n.Union([n.Int(), n.Str()]))]).noneable(),
}


@pytest.mark.parametrize("kind", list(KEEPER_SPECS))
def test_another_threads_store_under_a_spec_of_its_own_keeps_a_binding_a_refused_apply_made(kind):
    outer = n.Dict([("b", Y_SPEC), ("pad", n.List(n.Dict([("q", n.Int())]))), ("x", n.Int())])
    keeper_spec = n.Dict([("m", KEEPER_SPECS[kind]())])
    with switching_often():
        for _ in range(40):
            keeper = hs.HostDict(m=None, value_spec=keeper_spec)
            live = hs.HostDict(y=1)
            done = threading.Event()

            def refused():
                try:
                    for _ in range(4):
                        # Refused for x, or, once the store bound its own
                        # spec, for that spec.
                        with or_second_writer(TypeError, ValueError):
                            outer.apply({"b": live, "pad": [hs.HostDict(q=i) for i in range(20)], "x": "bad"})
                finally:
                    done.set()

            def store():
                while not done.is_set():
                    with or_second_writer():
                        keeper["m"] = live

            run_together(refused, store)
            # The store may not have run before the applies ended.
            if keeper.m is live:
                assert live._value_spec is not None
                with pytest.raises(TypeError):
                    live["y"] = [1]


# The native routes that make a list from another, taking its binding.
NATIVE_COPIES = {
    "sym_clone": lambda lst: lst.sym_clone(),
    "copy": lambda lst: lst.copy(),
    "multiply": lambda lst: lst * 1,
    "add": lambda lst: lst + [],
}


@pytest.mark.parametrize("route", list(NATIVE_COPIES))
def test_a_copy_made_while_the_members_are_being_checked_takes_no_binding(route):
    live = hs.HostList([1, "bad"])
    copies = []

    def take_copy(v):
        if not copies:
            copies.append(NATIVE_COPIES[route](live))
        return v

    with pytest.raises(TypeError):
        n.Dict([("b", n.List(n.Int().set_transform(take_copy)))]).apply({"b": live})
    assert copies[0]._value_spec is None and list(list.__iter__(copies[0])) == [1, "bad"]


def test_a_copy_made_while_a_strict_check_takes_the_flag_over_takes_no_binding():
    """The members were validated as a whole under the spec, partially: a
    strict apply takes the flag over and checks them again, and a copy made
    meanwhile takes neither the binding nor the strict flag's say."""
    copies, made = [], []

    def take_copy(v):
        if made and not copies:
            copies.append(made[0].copy())
        return v

    spec = n.List(n.Any(transform=take_copy))
    live = hs.HostList([1, MISSING], value_spec=spec, allow_partial=True)
    made.append(live)
    with pytest.raises(ValueError):
        spec.apply(live)
    assert copies[0]._value_spec is None


@pytest.mark.parametrize("route", ["use_value_spec", "spec.apply"])
def test_a_refused_binding_of_a_sealed_list_puts_back_the_member_it_replaced_in_place(route):
    """With the seal lifted by the thread's scope, the apply converts a
    sealed list in place; refused, it puts the sealed member back."""
    spec = n.List(
        n.Union([n.Dict([("x", n.Int())]), n.Int(min_value=0)]).set_transform(
            lambda v: hs.HostDict(x=v["x"] + 1) if isinstance(v, dict) else v
        )
    )
    a = hs.HostDict(x=1)
    lst = hs.HostList([a, -5])
    lst.sym_seal()
    n._flag_scope_set(n._FLAG_SEALED, False)
    try:
        with pytest.raises(ValueError):
            lst.use_value_spec(spec) if route == "use_value_spec" else spec.apply(lst)
    finally:
        n._flag_scope_del(n._FLAG_SEALED)
    assert list.__getitem__(lst, 0) is a and a.sym_parent is lst and a._sealed
    assert lst._value_spec is None and tree_problems(lst) == []


def test_a_looser_spec_applied_from_a_members_transform_takes_no_binding_the_refused_one_made():
    """The inner apply checks the members under its own spec, not under the
    bound one: it does not make that binding final, and the outer refusal
    takes it back."""
    inner = []

    def loosen(v):
        if not inner:
            inner.append(n.List(n.Int()).apply(lst))
        return v

    lst = hs.HostList([0, 5])
    with pytest.raises(ValueError):
        lst.use_value_spec(n.List(n.Int(max_value=0).set_transform(loosen)))
    assert inner == [lst] and lst._value_spec is None
    lst[1] = "any"


def test_a_transform_applying_its_own_lists_spec_recurses_as_python_code_would():
    """Each apply the transform runs checks the members of a binding not yet
    earned, so runs the transform again: the recursion ends in
    RecursionError, and every binding it made is taken back."""

    def again(v):
        spec.apply(lst)
        return v

    spec = n.List(n.Any(transform=again))
    lst = hs.HostList([1])
    with pytest.raises(RecursionError):
        spec.apply(lst)
    assert lst._value_spec is None and lst == [1]


# ---------------------------------------------------------------- settling

OTHER_LIST = n.List(n.Int())


def test_a_finalizer_run_while_a_fault_unwinds_a_scope_keeps_what_it_finished():
    """The scope is still open while it settles: the finalizer's own
    operation starts behind a fence, and the restore the fault runs does
    not take back what that operation finished."""
    other = hs.HostList([1])
    seen = []

    class Finalized(hs.HostDict):
        def __del__(self):
            other.use_value_spec(OTHER_LIST)
            seen.append(other._value_spec)

    first = hs.HostDict(y=0)
    # "k" is bound, then the transform answers another dict: only the log
    # holds the bound one, released as the fault takes the binding back.
    spec = n.Dict([("a", Y_SPEC), ("k", n.Dict([("y", n.Int())]).set_transform(lambda v: hs.HostDict(y=2)))])
    with pytest.raises(n.PanicException, match="a fault after the apply"):
        n._testing.fault_after_apply(spec, {"a": first, "k": Finalized(y=1)})
    assert seen == [OTHER_LIST] and other._value_spec is OTHER_LIST
    assert first._value_spec is None
    with pytest.raises(TypeError):
        other.append("str")


# ---------------------------------------------------------------- where a construction's scope ends

INT_DICT = n.Dict([(n.StrKey(), n.Int())])


def _late_object(fail):
    class O(ho.HostObject):
        m: INT_DICT.noneable() = None

        def on_sym_post_init(self):
            if fail[0]:
                raise LookupError("no")

    return O


def _late_record(fail, native):
    def hook(self):
        if fail[0]:
            raise LookupError("no")

    return hr.record_class("R", {"m": INT_DICT.noneable()}, native=native, namespace={"on_sym_post_init": hook})


LATE = {
    "object": _late_object,
    "record native": lambda fail: _late_record(fail, True),
}


@pytest.mark.parametrize("again", [False, True], ids=["first", "again"])
@pytest.mark.parametrize("kind", list(LATE), ids=list(LATE))
def test_a_hook_refusing_after_the_store_leaves_the_kept_member_bound(kind, again):
    fail = [again is False]
    cls = LATE[kind](fail)
    o = None if not again else cls()
    fail[0] = True
    hd = hs.HostDict(k=1)
    with pytest.raises(LookupError):
        if again:
            o.__init__(m=hd)
        else:
            cls(m=hd)
    assert hd._value_spec is INT_DICT
    with pytest.raises(TypeError):
        hd["k"] = "str"
    if again:
        assert o.m is hd


# A refused construction, by route, given `live` before or after the member
# it refuses, or refused with no member refused at all (an extra key met by
# a transformed spec): it keeps no binding, on the container or on a member
# it holds, whatever the apply reached before it refused. The routes hand
# the container they construct to `made` where the caller can hold it.
def _blank(cls):
    return cls.__new__(cls)


def _handed(made, c):
    if made is not None:
        made.append(c)
    return c


OPEN_Y = n.Dict([(n.StrKey(), Y_SPEC)])
SHUT_Y = n.Dict([("b", Y_SPEC), ("x", n.Int())])

REFUSED_CONSTRUCTIONS = {
    "typed list, again": lambda given, made=None: _handed(made, hs.HostList()).__init__(
        given, value_spec=n.List(Y_SPEC)
    ),
    "typed list, blank": lambda given, made=None: _handed(made, _blank(hs.HostList)).__init__(
        given, value_spec=n.List(Y_SPEC)
    ),
    "typed list, first": lambda given, made=None: hs.HostList(given, value_spec=n.List(Y_SPEC)),
    "dict general route, again": lambda given, made=None: _handed(made, hs.HostDict(q=1)).__init__(
        dict(zip("bx" if given[0] != "bad" else "xb", given)), value_spec=OPEN_Y
    ),
    "dict general route, first": lambda given, made=None: hs.HostDict(
        dict(zip("bx" if given[0] != "bad" else "xb", given)), value_spec=OPEN_Y
    ),
    "dict single pass": lambda given, made=None: _handed(made, _blank(hs.HostDict)).__init__(
        dict(zip("bx" if given[0] != "bad" else "xb", given)), value_spec=SHUT_Y
    ),
}


def _transformed_extra_key(live):
    spec = n.Dict([("b", Y_SPEC)], transform=lambda v: v)
    hs.HostDict({"b": live, "zz": 1}, value_spec=spec)


@pytest.mark.parametrize("order", ["live first", "live last"])
@pytest.mark.parametrize("route", list(REFUSED_CONSTRUCTIONS))
def test_a_refused_construction_keeps_no_binding(route, order):
    live = hs.HostDict(y=1)
    given = [live, "bad"] if order == "live first" else ["bad", live]
    made = []
    with pytest.raises(TypeError):
        REFUSED_CONSTRUCTIONS[route](given, made)
    # Unbound, and let go by the container the refusal dropped, which keeps
    # neither its binding nor the free value it took.
    assert live._value_spec is None and live.sym_parent is None
    for c in made:
        assert not any(v is live for v in (c.values() if isinstance(c, dict) else c))
        assert c._value_spec is None


def test_a_construction_refused_with_no_member_refused_keeps_no_binding():
    live = hs.HostDict(y=1)
    with pytest.raises(KeyError):
        _transformed_extra_key(live)
    assert live._value_spec is None and live.sym_parent is None


# ---------------------------------------------------------------- routes that kept what they bound

X = n.Dict([("x", n.Int())])


def _refuse(v):
    raise ValueError("nope")


def test_a_field_refused_by_its_validator_unbinds_what_its_spec_bound():
    f = n.Field("k", X)
    f.set_validator(_refuse)
    hd = hs.HostDict(x=1)
    with pytest.raises(ValueError, match="nope"):
        f.apply(hd)
    assert hd._value_spec is None and hd._allow_partial is False
    other = n.Dict([("x", n.Int(min_value=0))])
    assert hd.use_value_spec(other) is hd and hd._value_spec is other


def test_a_field_refused_by_its_validator_restores_the_allow_partial_flag():
    f = n.Field("k", X)
    f.set_validator(_refuse)
    hd = hs.HostDict(value_spec=X, allow_partial=True)
    with pytest.raises(ValueError, match="nope"):
        f.apply(hd, allow_partial=True)
    hd2 = hs.HostDict(x=1, value_spec=X)
    with pytest.raises(ValueError, match="nope"):
        f.apply(hd2, allow_partial=True)
    assert hd2._allow_partial is False


def test_the_funnel_probe_refused_by_a_validator_unbinds_what_its_spec_bound():
    f = n.Field("k", X)
    f.set_validator(_refuse)
    schema = n.Schema([f])
    hd = hs.HostDict(x=1)
    with pytest.raises(ValueError, match="nope"):
        schema._funnel_validate_field("k", hd)
    assert hd._value_spec is None


class _Unadoptable(hs.HostDict):
    def sym_setparent(self, parent):
        if parent is not None:
            raise LookupError("no parent")
        super().sym_setparent(parent)


def _refuse_insertion(self, value):
    raise LookupError("no insertion")


# A slice adopts and wraps every value before it stores any: refused there,
# it stores nothing and unbinds every value it bound.
@pytest.mark.parametrize("where", ["an adoption that raises", "the insertion class"])
def test_a_slice_refused_before_storing_unbinds_every_value(where, monkeypatch):
    lst = hs.HostList([hs.HostDict(y=0)], value_spec=n.List(Y_SPEC))
    first = hs.HostDict(y=1)
    if where == "an adoption that raises":
        rest = _Unadoptable(y=2)
        target = slice(0, 2)
        lst.append(hs.HostDict(y=3))
    else:
        rest = hs.HostDict(y=2)
        monkeypatch.setattr(hs.Insertion, "__init__", _refuse_insertion)
        target = slice(0, 1)  # the second value is surplus: it goes in as an insertion
    before = list.__getitem__(lst, slice(None))
    with pytest.raises(LookupError):
        lst[target] = [first, rest]
    assert list.__getitem__(lst, slice(None)) == before and all(e is not first and e is not rest for e in before)
    assert first._value_spec is None and first.sym_parent is None
    assert rest._value_spec is None


@pytest.mark.parametrize("nested", [False, True], ids=["outermost", "nested"])
def test_a_fault_unwinding_a_scope_restores_what_it_bound(nested):
    live = hs.HostDict(y=1)
    spec = n.Dict([("k", Y_SPEC)])
    fault = lambda: n._testing.fault_after_apply(spec, {"k": live})  # noqa: E731
    if nested:
        # Behind the fence of a transform: the fault ends that inner operation only.
        outer_live = hs.HostDict(y=2)

        def t(v):
            with pytest.raises(n.PanicException, match="a fault after the apply"):
                fault()
            return v

        outer = n.Dict([("o", Y_SPEC), ("t", n.Any(transform=t))])
        assert outer.apply({"o": outer_live, "t": 1})["o"] is outer_live
        assert outer_live._value_spec is Y_SPEC
    else:
        with pytest.raises(n.PanicException, match="a fault after the apply"):
            fault()
    assert live._value_spec is None


# ---------------------------------------------------------------- the open dict's entries are one operation

OPEN_Y = n.Dict([(n.StrKey(), Y_SPEC)])


def _non_init(spec, store=None):
    """A class whose field "m" is validated but not an init field: written
    through its field's apply and then the host's setter (refused by a
    read-only property when `store` is given)."""

    class Holder(ho.HostObject):
        pass

    Holder._update_schema([n.Field("m", spec.noneable(), enable_init=False, enable_validation=True)])
    if "m" in vars(Holder):
        delattr(Holder, "m")
    if store is not None:
        Holder.m = property(store)
    return Holder


# The routes that reach an open dict, and those with no wrapping of their
# own. A route that wraps the dict in a symbolic dict applies its field to
# each member on construction, inside the operation: those are controls.
OPEN_ROUTES = {
    **ROUTES,
    "typed list wrap=False": lambda s, v, arm: hs.HostList([v()], value_spec=n.List(s), wrap=False),
    "typed dict wrap=False": lambda s, v, arm: hs.HostDict(k=v(), value_spec=n.Dict([("k", s)]), wrap=False),
    "List.apply": lambda s, v, arm: n.List(s).apply([v()]),
    "object non-init field": lambda s, v, arm: setattr(_non_init(s)(), "m", v()),
}
OPEN_UNWRAPPED = {"union", "spec.apply", "Schema.apply", "Field.apply", *list(OPEN_ROUTES)[len(ROUTES) :]}


@pytest.mark.parametrize(
    "route", [r if r in OPEN_UNWRAPPED else pytest.param(r, id=f"{r} (control)") for r in OPEN_ROUTES]
)
def test_a_refusal_at_a_later_open_entry_takes_back_an_earlier_entrys_binding(route):
    live = hs.HostDict(y=1)
    with pytest.raises(TypeError, match="encountered <class 'str'>: bad"):
        OPEN_ROUTES[route](OPEN_Y, lambda: {"b": live, "x": "bad"}, lambda: None)
    assert live._value_spec is None
    other = n.Dict([("y", n.Int(min_value=0))])
    assert live.use_value_spec(other) is live and live._value_spec is other


@pytest.mark.parametrize("wildcard", ["open dict", "open field with a validator"])
def test_a_field_refused_by_its_validator_unbinds_what_its_open_entries_bound(wildcard):
    if wildcard == "open dict":
        f = n.Field("k", OPEN_Y)
    else:
        inner = n.Field(n.StrKey(), Y_SPEC)
        inner.set_validator(lambda v: None)
        f = n.Field("k", n.Dict(n.Schema([inner], allow_nonconst_keys=True)))
    f.set_validator(_refuse)
    live = hs.HostDict(y=1)
    with pytest.raises(ValueError, match="nope"):
        f.apply({"b": live})
    assert live._value_spec is None


def test_a_non_init_field_whose_store_is_refused_unbinds_what_its_apply_bound():
    live = hs.HostDict(x=1)
    o = _non_init(X, store=lambda self: None)()
    with pytest.raises(AttributeError, match="has no setter"):
        o.m = live
    assert live._value_spec is None


# ---------------------------------------------------------------- a union or an Any and a partial container


def _partial():
    return hs.HostDict(value_spec=X, allow_partial=True)


def _strict_object(spec):
    class O(ho.HostObject):
        m: spec

    return O


@pytest.mark.parametrize(
    "slot",
    [X, n.Union([X, n.Int()]), n.Union([n.Int(), X]), n.Union([X, n.Int()]).noneable()],
    ids=["own spec", "union", "union, candidate second", "noneable union"],
)
def test_a_partial_container_offered_to_a_strict_slot_is_checked(slot):
    v = _partial()
    with pytest.raises(ValueError, match="Required value is not specified"):
        _strict_object(slot)(m=v)
    assert v._allow_partial is True


@pytest.mark.parametrize("spec", [n.Any(), n.Union([X, n.Int()]).noneable().freeze(None)], ids=["Any", "frozen"])
def test_a_spec_that_checks_no_member_leaves_the_flag(spec):
    v = _partial()
    try:
        spec.apply(v)
    except ValueError:
        pass
    assert v._allow_partial is True
    with pytest.raises(ValueError, match="Required value is not specified"):
        _strict_object(X)(m=v)


def test_a_partial_container_still_passes_a_partial_slot_through_a_union():
    v = _partial()
    assert n.Union([X, n.Int()]).apply(v, allow_partial=True) is v
    assert v._allow_partial is True


# ---------------------------------------------------------------- the log's memory

CHURN = textwrap.dedent(
    """
    import sys, threading
    import norv_host; norv_host.install()
    from norv_core import _native as n
    from norv_host import symbolic as hs
    spec = n.List(n.Dict([("a", n.Int())]))

    def work():
        hs.clear()  # the stand-in host's call log
        hs.HostList([hs.HostDict(a=1) for _ in range(1000)], value_spec=spec)

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    def churn(threads):
        before = rss()
        for _ in range(1000):
            if threads:
                t = threading.Thread(target=work); t.start(); t.join()
            else:
                work()
        return rss() - before

    for _ in range(20):  # the allocator's arenas settle
        t = threading.Thread(target=work); t.start(); t.join()
    print(churn(False), churn(True))
    """
)


def test_threads_that_bind_many_members_leave_no_log_behind(run_py):
    one_thread, threads = map(int, run_py(CHURN).split())
    # Each thread logs 1,000 bindings (32 KiB of log): kept at thread exit,
    # 1,000 threads would hold over 30 MiB more than one thread doing it all.
    assert threads - one_thread < 8 * 2**20, (one_thread, threads)


def test_a_large_operation_gives_its_log_back():
    spec = n.List(n.Dict([("a", n.Int())]))
    for _ in range(3):
        hs.HostList([hs.HostDict(a=1) for _ in range(5000)], value_spec=spec)
    assert n._testing.undo_log_capacity() == 0


MANY = n.List(n.Dict([("a", n.Int())]))

REFUSED_LARGE = {
    "spec.apply": lambda members: MANY.apply(members),
    "list construction": lambda members: hs.HostList(members, value_spec=MANY),
    "use_value_spec": lambda members: hs.HostList(members).use_value_spec(MANY),
    "dict item": lambda members: hs.HostDict(k=None, value_spec=n.Dict([("k", MANY.noneable())])).__setitem__(
        "k", members
    ),
}


@pytest.mark.parametrize("route", list(REFUSED_LARGE), ids=list(REFUSED_LARGE))
def test_a_large_refused_operation_gives_its_log_back(route):
    members = [hs.HostDict(a=1) for _ in range(5000)] + ["bad"]
    with pytest.raises(TypeError):
        REFUSED_LARGE[route](members)
    assert n._testing.undo_log_capacity() == 0
    assert all(m._value_spec is None for m in members[:-1])


# Each gives the container and its binding, whose first change the log
# cannot take: its own allocation fails.
FAILED_LOG = {
    "use_value_spec": (lambda: hs.HostDict(x=1), lambda hd: hd.use_value_spec(X, allow_partial=True)),
    "custom_apply over a bound spec": (
        lambda: hs.HostDict(x=1, value_spec=X),
        lambda hd: X.apply(hd, allow_partial=True),
    ),
}


@pytest.mark.parametrize("route", list(FAILED_LOG), ids=list(FAILED_LOG))
def test_a_binding_whose_log_entry_cannot_be_made_changes_nothing(route):
    make, bind = FAILED_LOG[route]
    hd = make()
    spec = hd._value_spec
    n._testing.fail_next_undo_record()
    with pytest.raises(MemoryError):
        bind(hd)
    assert hd._allow_partial is False and hd._value_spec is spec


# ---------------------------------------------------------------- a store refused after the value was formalised

GROWING = {
    "append": lambda lst, v: lst.append(v),
    "insert": lambda lst, v: lst.insert(0, v),
    "extend": lambda lst, v: lst.extend([v]),
    "Insertion": lambda lst, v: lst.__setitem__(0, hs.Insertion(v)),
    "no-check past the end": lambda lst, v: lst._set_item_without_permission_check(1, v),
    "slice": lambda lst, v: lst.__setitem__(slice(1, 1), [v]),
}


@pytest.mark.parametrize("route", list(GROWING), ids=list(GROWING))
def test_a_store_the_max_size_refuses_takes_back_the_binding_of_its_value(route):
    grow = []

    def t(v):
        if grow:
            grow.clear()
            lst.append(hs.HostDict(a=0))  # Python code the write runs fills the list
        return v

    spec = n.Dict([("a", n.Int())]).set_transform(t)
    lst = hs.HostList([hs.HostDict(a=-1)], value_spec=n.List(spec, max_size=2))
    hd = hs.HostDict(a=1)
    grow.append(1)
    with pytest.raises(ValueError, match="max size"):
        GROWING[route](lst, hd)
    assert len(lst) == 2 and all(e is not hd for e in lst)
    assert hd.sym_parent is None and hd._value_spec is None
    assert hd.use_value_spec(n.Dict([("a", n.Int(min_value=0))])) is hd


# ---------------------------------------------------------------- a record's first construction refused in adoption


class _Refusing(hs.HostDict):
    """Refuses to be adopted, after telling `seen` who adopted it."""

    seen = None

    def sym_setparent(self, parent):
        if parent is not None:
            _Refusing.seen.append(parent)
            raise LookupError("no adoption")
        super().sym_setparent(parent)


@pytest.mark.parametrize("order", ["kept member first", "kept member last"])
def test_a_records_first_construction_refused_in_adoption_keeps_nothing(order, monkeypatch):
    seen = []
    monkeypatch.setattr(_Refusing, "seen", seen)
    fields = {"b": n.Dict([("x", n.Int())]), "a": (n.Any(), None)}
    if order == "kept member last":
        fields = dict(reversed(list(fields.items())))
    R = hr.record_class("R", fields, native=True)
    hd = hs.HostDict(x=1)
    with pytest.raises(LookupError, match="no adoption"):
        R(b=hd, a=_Refusing())
    (r,) = seen
    # As a refused object keeps no field dict, the record keeps no cell: the
    # member it adopted leaves it, unbound again.
    assert n._slot_record_inline_fields(r, ["a", "b"]) is None
    assert hd.sym_parent is None and hd._value_spec is None
    r.__init__(b=hd, a=1)
    assert r.b is hd and hd.sym_parent is r and hd._value_spec is fields["b"]


def test_a_records_first_construction_refused_for_a_cycle_holds_no_ancestor():
    R = hr.record_class("R", {"a": (n.Any(), None), "b": (n.Any(), None)}, native=True)
    p = hs.HostDict()
    done = []

    class Hook(hs.HostDict):
        def sym_setparent(self, parent):
            super().sym_setparent(parent)
            if parent is not None and not done:
                done.append(1)
                p["x"] = parent  # p now holds the record under construction

    with pytest.raises(ValueError, match="would create a cycle"):
        R(a=Hook(), b=p)
    r = dict.__getitem__(p, "x")
    assert n._slot_record_inline_fields(r, ["a", "b"]) is None and p.sym_parent is None


# ---- a refused binding's write-backs ---------------------------------------------------------


class Is:
    """Equal only to the very object: members compared by identity."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Is) and other.value is self.value

    def __repr__(self):
        return f"Is({self.value!r})"


def _items(c):
    return list(dict.items(c)) if isinstance(c, dict) else list(enumerate(list.__iter__(c)))


def _state(v):
    """A scalar's value; a node's identity, parent, path, binding and members."""
    if isinstance(v, (hs.HostDict, hs.HostList)):
        return (Is(v), Is(v.sym_parent), v.sym_path, Is(v._value_spec), [(k, _state(m)) for k, m in _items(v)])
    return v


def _rewrite(v):
    # the node holding x == 1 gives way to a new node; another node stays, its x rewritten by its own spec
    if isinstance(v, dict):
        return hs.HostDict(x=100) if v["x"] == 1 else v
    return v * 10


def _element():
    return n.Union([n.Int(min_value=0), n.Dict([("x", n.Int().set_transform(lambda x: x * 10))])]).set_transform(
        _rewrite
    )


def _refuse_30(v):
    if v == 30:
        raise ValueError("refused 30")


def _refuse_containers(v):
    if isinstance(v, (hs.HostDict, hs.HostList)):
        raise ValueError("refused")


def _spec(container, kind, nested):
    """The container's spec; the last member (-5, else 3) is written last. A validator refuses the last
    member (its element field's) or, nested, the whole container once its own apply is done (the
    field holding it)."""
    validates = kind == "validator" and not nested
    if container == "list":
        spec = n.List(_element(), max_size=3) if kind == "max size" else n.List(_element())
        if validates:
            spec.element.set_validator(_refuse_30)
        return spec
    last = n.Field("d", _element()).set_validator(_refuse_30) if validates else ("d", _element())
    return n.Dict([("a", _element()), ("b", _element()), ("c", _element()), last])


def _members(container, kind):
    last = -5 if kind == "member refused" else 3
    a, b = hs.HostDict(x=1), hs.HostDict(x=2)
    if container == "list":
        return [1, a, b, last]
    return {"a": 1, "b": a, "c": b, "d": last}


def _construct(cls, members, spec):
    built = cls.__new__(cls)
    try:
        built.__init__(members, value_spec=spec)
    finally:
        _construct.built = built


# route(cls, target, spec): binds `spec` to `target`, or constructs a `cls` of the members `target`.
WRITE_BACK_ROUTES = {
    "use_value_spec": lambda cls, target, spec: target.use_value_spec(spec),
    "construction": _construct,
    "spec.apply": lambda cls, target, spec: spec.apply(target),
}

WRITE_BACK_ROWS = [
    pytest.param(container, route, kind, nested, id=f"{container}-{route}-{kind}{'-nested' if nested else ''}")
    for container in ("list", "dict")
    for route in WRITE_BACK_ROUTES
    for kind in ("member refused", "max size", "validator")
    for nested in (False, True)
    # a dict has no max size; a list's `spec.apply` checks its elements by the element spec alone (no
    # field validator runs)
    if not (container == "dict" and kind == "max size")
    and not (container, route, kind, nested) == ("list", "spec.apply", "validator", False)
]


@pytest.mark.parametrize(("container", "route", "kind", "nested"), WRITE_BACK_ROWS)
def test_a_refused_binding_leaves_the_members_as_they_were(container, route, kind, nested):
    spec = _spec(container, kind, nested)
    given = _members(container, kind)
    cls = hs.HostDict if nested else hs.HostList if container == "list" else hs.HostDict
    constructs = route == "construction"
    # a top-level construction is given the members themselves; every other route a container of them
    c = given if constructs and not nested else (hs.HostList if container == "list" else hs.HostDict)(given)
    if nested:
        spec = n.Dict([n.Field("m", spec).set_validator(_refuse_containers) if kind == "validator" else ("m", spec)])
        target = {"m": c} if constructs else hs.HostDict(m=c)
    else:
        target = c
    nodes = [v for _, v in _items(given) if isinstance(v, hs.HostDict)]
    state = lambda: ([_state(v) for v in nodes], _state(c) if c is not given else None)  # noqa: E731
    before = state()
    with pytest.raises(ValueError):
        WRITE_BACK_ROUTES[route](cls, target, spec)
    if constructs:
        target = _construct.built
    assert state() == before
    assert target._value_spec is None and (not nested or c._value_spec is None)
    if c is given:
        held = [v for _, v in _items(target)]
        assert all(any(v is g for g in nodes) for v in held if isinstance(v, hs.HostDict))
        if container == "list":
            # the general route stored the members as given before its binding rewrote them
            assert [v for v in held if isinstance(v, int)] == [v for v in given if isinstance(v, int)]
    assert tree_problems(target) == []


def test_a_refused_binding_puts_back_a_missing_member_it_removed_in_its_place():
    d = hs.HostDict(value_spec=n.Dict([("a", n.Int()), ("b", n.Any(default=None)), ("c", n.Int(default=1))]),
                    allow_partial=True)
    d.use_value_spec(None)
    before = list(dict.items(d))
    assert before == [("a", MISSING), ("b", None), ("c", 1)]
    # an open key drops the missing member; "b" then refuses the binding
    with pytest.raises(ValueError, match=r"^Value cannot be None\. \(Path='b'"):
        d.use_value_spec(n.Dict([(n.StrKey(), n.Int())]), allow_partial=True)
    assert list(dict.items(d)) == before and d._value_spec is None


def _take_a_elsewhere(c, a, other):
    other["k"] = a


def _store_over_the_slot(c, a, other):
    c[1 if isinstance(c, list) else "a"] = 99


def _reverse(c, a, other):
    c.reverse()


# What Python code a later member's transform runs, after the first member's write-back.
AFTER_THE_WRITE_BACK = {
    "the old member taken elsewhere": _take_a_elsewhere,
    "the slot written over": _store_over_the_slot,
    "the slot moved": _reverse,  # a list's (the dict's member is required)
}


@pytest.mark.parametrize(
    ("code", "container"),
    [(code, container) for code in AFTER_THE_WRITE_BACK for container in ("list", "dict")
     if (code, container) != ("the slot moved", "dict")],
)
def test_a_refused_binding_leaves_what_python_code_did_to_a_written_back_slot(code, container):
    # b's own member is rewritten (its own write-back, taken back whatever happens to its holder's
    # slots); a gives way to a new node; the last member runs the Python code, then is refused
    a, b, other, ran = hs.HostDict(x=1), hs.HostDict(x=2), hs.HostDict(), []
    holder = []

    def member(v):
        if isinstance(v, dict):
            return hs.HostDict(x=5) if v["x"] == 1 else v
        if not ran:
            ran.append(1)
            AFTER_THE_WRITE_BACK[code](holder[0], a, other)
        return v * 10

    node = n.Dict([("x", n.Int().set_transform(lambda x: x * 10))])
    if container == "list":
        c = hs.HostList([b, a, -5])
        spec = n.List(n.Union([node, n.Int(min_value=0)]).set_transform(member))
    else:
        c = hs.HostDict(b=b, a=a, c=-5)
        spec = n.Dict([("b", node), ("a", n.Any().set_transform(member)),
                       ("c", n.Int(min_value=0).set_transform(member))])
    holder.append(c)
    with pytest.raises((ValueError, RuntimeError)):
        c.use_value_spec(spec)
    assert c._value_spec is None and tree_problems(c, other) == []
    assert dict.__getitem__(b, "x") == 2 and b._value_spec is None and b.sym_parent is c
    held = list.__getitem__(c, 1) if container == "list" else dict.__getitem__(c, "a")
    if code == "the old member taken elsewhere":
        # the new member stays where the old one is held elsewhere now (its own rewrite taken back)
        assert a.sym_parent is other and dict.__getitem__(other, "k") is a
        assert held == {"x": 5} and held is not a and held.sym_parent is c
    elif code == "the slot written over":
        # what Python code stored there stays (validated by the binding it found)
        assert isinstance(held, int) and a.sym_parent is None
    else:
        # a list reordered since keeps its slots as they are
        assert a not in [v for _, v in _items(c)] and a.sym_parent is None


# ---- a refused binding's put-backs reported as its write-backs were ---------------------------


def _heard(node, mark):
    """(key, old, new) of every update `node` was sent since `mark`, in order."""
    return [
        (u.path.key, u.old_value, u.new_value)
        for c in hs.calls[mark:]
        if c[0] == "_notify_field_updates" and c[1] is node
        for u in c[2]
    ]


def _mirrored(members, heard):
    """What a listener that mirrors a dict from its updates holds (a missing member counts as absent)."""
    mirror = {k: v for k, v in members.items() if not isinstance(v, type(MISSING))}
    for key, old, new in heard:
        assert mirror.get(key, MISSING) == old
        if isinstance(new, type(MISSING)):
            mirror.pop(key, None)
        else:
            mirror[key] = new
    return mirror


def _times_10():
    return n.Int().set_transform(lambda v: v * 10)


A_SPEC = n.Dict([("a", _times_10()), ("b", n.Str())])
NESTED_SPEC = n.Dict([("m", n.Dict([("a", _times_10())])), ("b", n.Str())])


# route(d): makes a refused binding that rewrites the member a=1 of the dict `d` to 10 before it is refused
PUT_BACK_ROUTES = {
    "use_value_spec": lambda d: d.use_value_spec(A_SPEC),
    "spec.apply": lambda d: A_SPEC.apply(d),
    "Schema.apply": lambda d: A_SPEC.schema.apply(d),
    "nested use_value_spec": lambda d: hs.HostDict(m=d, b=2).use_value_spec(NESTED_SPEC),
    "nested spec.apply": lambda d: NESTED_SPEC.apply(hs.HostDict(m=d, b=2)),
    "construction's binding": lambda d: hs.HostDict(m=d, b=2, value_spec=NESTED_SPEC),
    "in a list": lambda d: hs.HostList([d, 2]).use_value_spec(n.List(n.Dict([("a", _times_10())]))),
    "in a list, spec.apply": lambda d: n.List(n.Dict([("a", _times_10())])).apply(hs.HostList([d, 2])),
}


@pytest.mark.parametrize("route", PUT_BACK_ROUTES)
def test_a_refused_binding_reports_the_member_it_puts_back(route):
    d = hs.HostDict(a=1, b=2) if route in ("use_value_spec", "spec.apply", "Schema.apply") else hs.HostDict(a=1)
    mark = len(hs.calls)
    with pytest.raises(TypeError):
        PUT_BACK_ROUTES[route](d)
    assert dict.__getitem__(d, "a") == 1 and d._value_spec is None
    assert _heard(d, mark) == [("a", 1, 10), ("a", 10, 1)]
    assert _mirrored({"a": 1}, _heard(d, mark)) == {"a": 1}


@pytest.mark.parametrize("cls", [hs.HostDict, hs.HostList])
def test_a_refused_construction_reports_nothing_of_its_own_members(cls):
    # a construction's stores, its binding's write-backs included, go unreported: so do their put-backs
    c = cls.__new__(cls)
    mark = len(hs.calls)
    with pytest.raises(TypeError):
        if cls is hs.HostDict:
            c.__init__(a=1, b=2, value_spec=A_SPEC)
        else:
            c.__init__([1, "x"], value_spec=n.List(_times_10()))
    assert _heard(c, mark) == []


def test_a_put_back_reports_a_default_filled_in_taken_out_again():
    d = hs.HostDict(b=2)
    mark = len(hs.calls)
    with pytest.raises(TypeError):
        d.use_value_spec(n.Dict([("a", n.Int(default=5)), ("b", n.Str())]))
    assert dict(d) == {"b": 2}
    [(key, old, new), back] = _heard(d, mark)
    assert (key, new) == ("a", 5) and isinstance(old, type(MISSING))
    assert back[:2] == ("a", 5) and isinstance(back[2], type(MISSING))
    assert _mirrored({"b": 2}, _heard(d, mark)) == {"b": 2}


def test_a_put_back_reports_a_missing_member_put_back_in_its_place():
    d = hs.HostDict(value_spec=n.Dict([("a", n.Int()), ("b", n.Any(default=None))]), allow_partial=True)
    d.use_value_spec(None)
    removed = dict.__getitem__(d, "a")
    mark = len(hs.calls)
    with pytest.raises(ValueError):
        d.use_value_spec(n.Dict([(n.StrKey(), n.Int())]), allow_partial=True)
    assert list(dict.items(d)) == [("a", removed), ("b", None)]
    [gone, back] = _heard(d, mark)
    assert gone[:2] == ("a", removed) and isinstance(gone[2], type(MISSING))
    assert back[0] == "a" and isinstance(back[1], type(MISSING)) and back[2] is removed


class _SeamDict(hs.HostDict):
    """Item assignment in Python over the seam, reporting what the seam answers (the caller's choice)."""

    def __setitem__(self, key, value):
        update = self._set_item_without_permission_check(key, value)
        if update is not None:
            self._notify_field_updates([update])


class _ReportingList(hs.HostList):
    """The no-check write an apply writes back through, made by the reporting item assignment."""

    def _set_item_without_permission_check(self, key, value):
        self[key] = value


@pytest.mark.parametrize("cls", [_SeamDict, _ReportingList])
def test_a_put_back_is_reported_where_the_hosts_own_write_reported_the_write_back(cls):
    if cls is _SeamDict:
        c, spec, before = cls(a=1, b=2), A_SPEC, {"a": 1, "b": 2}
        key = "a"
    else:
        c, spec, before = cls([1, "x"]), n.List(_times_10()), [1, "x"]
        key = 0
    mark = len(hs.calls)
    with pytest.raises(TypeError):
        c.use_value_spec(spec)
    assert type(before)(c) == before and c._value_spec is None
    assert _heard(c, mark) == [(key, 1, 10), (key, 10, 1)]


@pytest.mark.parametrize("case", ["notification off", "a list's no-check write-back"])
def test_a_put_back_is_not_reported_where_its_write_back_was_not(case):
    if case == "notification off":
        c, bind, before = hs.HostDict(a=1, b=2), lambda c: c.use_value_spec(A_SPEC), {"a": 1, "b": 2}
    else:
        c, bind, before = hs.HostList([1, "x"]), lambda c: c.use_value_spec(n.List(_times_10())), [1, "x"]
    mark = len(hs.calls)
    n._flag_scope_set(n._FLAG_CHANGE_NOTIFICATION, case != "notification off")
    try:
        with pytest.raises(TypeError):
            bind(c)
    finally:
        n._flag_scope_del(n._FLAG_CHANGE_NOTIFICATION)
    assert type(before)(c) == before and _heard(c, mark) == []


def test_a_slot_python_code_wrote_since_keeps_it_and_reports_no_put_back():
    d = hs.HostDict(a=1, b=2)

    def overwrite(v):
        d["a"] = 99  # after a's write-back; reported by its own write
        return v

    mark = len(hs.calls)
    with pytest.raises(TypeError):
        d.use_value_spec(n.Dict([("a", n.Int().set_transform(lambda v: 10 if v == 1 else v)),
                                 ("b", n.Str().set_transform(overwrite))]))
    assert dict(d) == {"a": 99, "b": 2}
    assert _heard(d, mark) == [("a", 1, 10), ("a", 10, 99)]
    assert _mirrored({"a": 1, "b": 2}, _heard(d, mark)) == dict(d)


class _Listener(hs.HostDict):
    """Refuses to hear of a put-back (an update back to 1) with `refusal`."""

    refusal = None

    def _notify_field_updates(self, updates):
        super()._notify_field_updates(updates)
        if updates[0].new_value == 1:
            raise self.refusal


@pytest.mark.parametrize("cls", [ZeroDivisionError, KeyboardInterrupt])
def test_a_listener_refusing_a_put_back_drops_an_ordinary_error_and_passes_a_graver_one(cls):
    d = _Listener(a=1, b=2)
    d.refusal = cls("put back")
    with pytest.raises(TypeError if issubclass(cls, Exception) else cls) as info:
        d.use_value_spec(A_SPEC)
    if not issubclass(cls, Exception):
        assert isinstance(info.value.__context__, TypeError)
    assert dict(d) == {"a": 1, "b": 2} and d._value_spec is None
