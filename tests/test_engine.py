"""The engine shared by every value spec: defaults, the apply pipeline's
stages, validation, the text form and the SpecBase surface."""

import copy
import gc
import sys
import threading

import pytest

import norv_core
from norv_core import _native as n
import norv_host
from norv_host import symbolic as hs
from norv_host import typing as ht
from small_stack import outcome_in_child

norv_host.install()

Bool, Str, Int, Float, Any = n.Bool, n.Str, n.Int, n.Float, n.Any
MISSING = ht.MISSING_VALUE
Panic = norv_core.PanicException


def kp(text):
    return n.KeyPath.parse(text)


# ---- defaults ------------------------------------------------------------------------------------


def test_default_is_applied_at_construction():
    assert Float(default=1).default == 1.0 and type(Float(default=1).default) is float
    assert Any(default=None).default is None
    assert Int(default=None, is_noneable=True).default is None


def test_default_and_factory():
    def f():
        return 7

    spec = Int(default=MISSING, default_factory=f)
    assert spec.default_factory is f and spec.default is MISSING and spec.has_default
    assert Int(default_factory=None).default_factory is None
    assert not Int().has_default and Int(default=0).has_default


def test_missing_default_is_stored_as_the_bridge_sentinel():
    assert Int(default=n.MissingValue()).default is MISSING


def test_set_default_factory_and_set_default():
    spec = Int(default=3)
    assert spec.set_default_factory(None) is spec and spec.default == 3
    spec.set_default_factory(list)
    assert spec.default is MISSING and spec.default_factory is list
    spec.set_default(5)
    assert spec.default == 5 and spec.default_factory is None
    with pytest.raises(TypeError, match=r"Expect <class 'int'> but encountered <class 'str'>: x\. \(path=a\)"):
        spec.set_default("x", root_path=kp("a"))
    assert spec.default == 5
    spec.set_default("x", use_default_apply=False)
    assert spec.default == "x"
    with pytest.raises(TypeError, match="`default_factory` must be a zero-arg callable. Encountered: 'f'."):
        spec.set_default_factory("f")


# ---- pipeline stages ------------------------------------------------------------------------------


class Frozen:
    """Equal to everything, so a frozen spec keeps its own default object."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = None


def test_frozen_spec_returns_its_default():
    d = 10**20
    spec = Int(default=d, frozen=True)
    assert spec.apply(int(str(d))) is d
    assert spec.apply(MISSING) is d
    with pytest.raises(ValueError) as info:
        spec.apply(3, root_path=kp("x"))
    assert str(info.value) == (
        "Frozen field is not assignable. (Path='x', ValueSpec=Int(default=100000000000000000000, frozen=True), "
        "AssignedValue=3)"
    )
    # The frozen rule comes before the None rule.
    with pytest.raises(ValueError, match="Frozen field is not assignable"):
        spec.apply(None)


def test_frozen_placeholder_default_applies_normally():
    spec = Any(default=ht.FROZEN_PLACEHOLDER, frozen=True)
    assert spec.apply(5) == 5


def test_missing_with_allow_partial_is_a_fresh_instance():
    spec = Int(default=1)
    got = spec.apply(MISSING, allow_partial=True)
    assert type(got) is n.MissingValue and got is not MISSING


class Custom:
    __norv_custom_typing__ = True

    def __init__(self, proceed, value):
        self.proceed, self.value, self.seen = proceed, value, None

    def custom_apply(self, path, spec, allow_partial, child_transform):
        self.seen = (path, spec, allow_partial, child_transform)
        return (self.proceed, self.value)


def test_custom_typing_values():
    spec = Int(min_value=0)
    c = Custom(False, "anything")
    assert spec.apply(c, allow_partial=True) == "anything"
    path, seen_spec, allow_partial, child_transform = c.seen
    assert seen_spec is spec and allow_partial is True and child_transform is None
    assert type(path) is n.KeyPath and str(path) == ""
    # proceed=True: the produced value goes through the rest of the pipeline.
    assert spec.apply(Custom(True, 4)) == 4
    with pytest.raises(ValueError, match="out of range"):
        spec.apply(Custom(True, -4))
    root = kp("a.b")
    c = Custom(False, 1)
    spec.apply(c, root_path=root)
    assert c.seen[0] is root


def test_custom_typing_flag_must_be_a_bool():
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        Int().apply(Custom(1, 2))


def test_any_sends_missing_and_custom_values_through_the_pipeline():
    c = Custom(False, "made")
    assert Any().apply(c) == "made"
    with pytest.raises(ValueError, match="Required value is not specified"):
        Any().apply(MISSING)


def test_transform_runs_then_the_spec_without_it():
    seen = []

    def double(x):
        seen.append(x)
        return x * 2

    spec = Int(max_value=10).set_transform(double)
    assert spec.apply(3) == 6 and seen == [3]
    with pytest.raises(ValueError, match=r"Value 12 is out of range \(min=None, max=10\)"):
        spec.apply(6)
    # Missing values skip the transform.
    assert type(spec.apply(MISSING, allow_partial=True)) is n.MissingValue
    # The rerun hands custom_apply the spec without the transform.
    c = Custom(False, 1)
    any_spec = Any(transform=lambda v: c)
    any_spec.apply(0)
    assert type(c.seen[1]) is Any and c.seen[1].transform is None


class NoStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_transform_errors_are_rewrapped_with_the_path():
    def bad(x):
        raise KeyError("nope")

    with pytest.raises(KeyError) as info:
        Any(transform=bad).apply(1, root_path=kp("a.b"))
    assert info.value.args == ("'nope' (path=a.b)",)
    assert info.value.__cause__ is None and info.value.__context__ is None

    def bad_value(x):
        raise ValueError("bad value")

    with pytest.raises(ValueError) as info:
        Any(transform=bad_value).apply(1)
    assert str(info.value) == "bad value (path=)"


# Only an ordinary error is the transform's refusal of the value; an interrupt, an exit request
# or an internal fault goes on as raised.
GRAVE = [KeyboardInterrupt, SystemExit, GeneratorExit, Panic]


def _raise(exc):
    def transform(v):
        raise exc

    return transform


# route(transform): applies a spec running `transform` under the path "a", on each route to the engine
TRANSFORM_ROUTES = {
    "spec.apply": lambda t: Int().set_transform(t).apply(1, root_path=kp("a")),
    "dict write": lambda t: hs.HostDict(value_spec=n.Dict([("a", Int().set_transform(t))]), allow_partial=True)
    .__setitem__("a", 1),
    "use_value_spec": lambda t: hs.HostDict(a=1).use_value_spec(n.Dict([("a", Int().set_transform(t))])),
    "list element": lambda t: hs.HostList([1]).use_value_spec(n.List(Int().set_transform(t))),
}


@pytest.mark.parametrize("route", TRANSFORM_ROUTES)
@pytest.mark.parametrize("cls", GRAVE, ids=lambda c: c.__name__)
def test_an_interrupt_an_exit_or_a_fault_from_a_transform_goes_on_as_raised(cls, route):
    raised = cls("stop")
    with pytest.raises(cls) as info:
        TRANSFORM_ROUTES[route](_raise(raised))
    assert info.value is raised and info.value.args == ("stop",)


@pytest.mark.parametrize("cls", [ValueError, RuntimeError, ArithmeticError])
def test_an_ordinary_error_from_a_transform_is_rebuilt_with_the_path(cls):
    raised = cls("bad")
    with pytest.raises(cls) as info:
        TRANSFORM_ROUTES["spec.apply"](_raise(raised))
    assert info.value is not raised and info.value.args == ("bad (path=a)",)


@pytest.mark.parametrize(
    "transform, status, stderr",
    [("lambda v: sys.exit(3)", 3, ""), ("lambda v: sys.exit('bye')", 1, "bye\n")],
)
def test_sys_exit_in_a_transform_exits_with_its_own_status(run_py, transform, status, stderr):
    proc = run_py(
        f"""
        import sys
        import norv_host
        from norv_core import _native as n
        norv_host.install()
        n.Int().set_transform({transform}).apply(1, root_path=n.KeyPath.parse("a"))
        """,
        check=False,
    )
    assert (proc.returncode, proc.stderr) == (status, stderr)


def test_transform_error_whose_text_fails(monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)

    def bad(x):
        raise NoStr()

    with pytest.raises(NoStr):
        Any(transform=bad).apply(1)
    assert len(unraisable) == 1


@pytest.mark.parametrize(
    "spec, value, expected",
    [
        (Int(strict=False), True, True),
        (Float(), True, 1.0),
        (Any(strict=True), True, True),
        (Bool(strict=True), True, True),
    ],
)
def test_strict_bool_rule(spec, value, expected):
    assert spec.apply(value) == expected


# ---- validation --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "spec, value, message",
    [
        (Str(regex="b"), "abc", "String 'abc' does not match regular expression 'b'. (path=)"),
        (Int(min_value=0), -1, "Value -1 is out of range (min=0, max=None). (path=)"),
        (Float(min_value=0.5, max_value=1), 2, "Value 2 is out of range (min=0.5, max=1). (path=)"),
    ],
)
def test_validate_directly(spec, value, message):
    with pytest.raises(ValueError) as info:
        spec._validate(None, value)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        spec._validate(kp("p"), value)
    assert str(info.value) == message[: -len("(path=)")] + "(path=p)"


def test_validate_and_apply_kind_skip_other_stages():
    assert Str(regex="a")._validate(None, "abc") is None
    assert Int()._apply("x", False, None, None) == "x"
    assert Int(max_value=1)._apply(5, False, None, None, inplace=False) == 5


# ---- text form ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "spec, text",
    [
        (Int(), "Int()"),
        (Int(min_value=0), "Int(min=0)"),
        (Int(min_value=0, max_value=10), "Int(min=0, max=10)"),
        (Int(min_value=0, is_noneable=True), "Int(min=0, noneable=True)"),
        (Bool(default=True), "Bool(default=True)"),
        (Str(regex="a.*"), "Str(regex='a.*')"),
        (Str(default="x", strict=False), "Str(default='x', strict=False)"),
        (Float(default_factory=float, frozen=False, strict=True), "Float(default_factory=<class 'float'>, strict=True)"),
        (Any(), "Any()"),
        (Any(default=1, frozen=True, annotation=int), "Any(default=1, frozen=True, annotation=<class 'int'>)"),
    ],
)
def test_compact_text(spec, text):
    assert repr(spec) == text
    assert spec.format(compact=True) == text


def test_verbose_text():
    assert str(Int(min_value=0)) == "Int(\n  min=0\n)"
    assert str(Int()) == "Int()"
    assert Int(min_value=0).format() == str(Int(min_value=0))


def test_format_arguments():
    spec = Int(min_value=0)
    assert spec.format(compact=True, list_wrap_threshold="x", max_str_len=3, memo=None) == "Int(min=0)"
    with pytest.raises(TypeError, match="argument 'compact': 'int' object is not an instance of 'bool'"):
        spec.format(compact=1)
    with pytest.raises(TypeError, match="argument 'verbose'"):
        spec.format(verbose=None)
    with pytest.raises(TypeError, match="argument 'root_indent'"):
        spec.format(root_indent="1")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"compact": 1}, "argument 'compact': 'int' object is not an instance of 'bool'"),
        ({"verbose": None}, "argument 'verbose': 'None' is not an instance of 'bool'"),
        ({"root_indent": "x"}, "argument 'root_indent': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_format_option_errors_chain_the_conversion_error(kwargs, message):
    with pytest.raises(TypeError) as e:
        Int(min_value=0).format(**kwargs)
    assert str(e.value) == message
    assert type(e.value.__cause__) is TypeError and str(e.value.__cause__) in message


def test_an_unconvertible_list_wrap_threshold_counts_as_not_given_unless_grave(raised):
    class Threshold:
        def __index__(self):
            raise raised.cls("no int")

    spec = n.Enum(["a", "b"])
    raised.check(lambda: spec.format(list_wrap_threshold=Threshold()), spec.format())


def test_message_text_follows_mutations():
    spec = Int()
    with pytest.raises(ValueError, match=r"ValueSpec=Int\(\)\)"):
        spec.apply(None)
    spec.noneable()
    spec.noneable(False)
    spec.set_strict(True)
    with pytest.raises(ValueError, match=r"ValueSpec=Int\(strict=True\)\)"):
        spec.apply(None)
    spec.set_default(4)
    with pytest.raises(ValueError, match=r"ValueSpec=Int\(default=4, strict=True\)\)"):
        spec.apply(None)


class SelfRendering(int):
    """An int default whose repr needs the message of its own spec."""

    spec = None

    def __repr__(self):
        try:
            SelfRendering.spec.apply(None)
        except ValueError as e:
            return str(e)
        return "?"


def test_a_default_that_renders_its_spec_ends_in_recursion_error():
    spec = Int(default=SelfRendering(3))
    SelfRendering.spec = spec
    with pytest.raises(RecursionError):
        spec.apply(None)
    # The text lock was never left held.
    spec.set_default(2)
    with pytest.raises(ValueError, match=r"ValueSpec=Int\(default=2\)"):
        spec.apply(None)


class LoneSurrogate(int):
    """An int default whose repr has no UTF-8 form."""

    def __repr__(self):
        return "\ud800"


def test_message_text_without_a_utf8_form():
    spec = Int(default=LoneSurrogate(3))
    for _ in range(2):  # the first message and the next agree
        with pytest.raises(ValueError) as info:
            spec.apply(None)
        assert str(info.value) == "Value cannot be None. (Path='', ValueSpec=Int(default=\ud800))"


@pytest.mark.parametrize(
    "wiring",
    [
        "a = n.Any(); a.set_transform(a.apply)",
        "a, b = n.Any(), n.Int(); a.set_transform(b.apply); b.set_transform(a.apply)",
    ],
)
def test_reentry_through_native_calls_alone_ends_in_recursion_error(run_py, wiring):
    # No Python frame between the levels: only the pipeline's own guard
    # stands between this and the end of the C stack.
    out = run_py(
        f"""
import norv_host
from norv_core import _native as n
norv_host.install()
{wiring}
try:
    a.apply(1)
except RecursionError:
    print("RecursionError")
"""
    )
    assert out.strip() == "RecursionError"


# Specs that hold themselves, or nest 10^5 deep, built on the main thread.
DEEP_OR_SELF_HOLDING = {
    "List chain": "spec = n.Int()\nfor _ in range(100_000):\n    spec = n.List(spec)",
    "Tuple chain": "spec = n.Int()\nfor _ in range(100_000):\n    spec = n.Tuple([spec])",
    "default chain": "spec = n.Any()\nfor _ in range(100_000):\n    spec = n.Any(default=spec)",
    "Union holding itself": "spec = n.Union([n.Int(), n.Str()])\nspec.candidates.append(spec)",
    "Callable holding itself": "spec = n.Callable()\nspec.args.append(spec)",
    "Dict holding itself": (
        "schema = n.Schema([n.Field('a', n.Int(default=0))])\n"
        "spec = n.Dict(schema)\n"
        "schema.extend(n.Schema([n.Field('b', spec)]))"
    ),
}

SMALL_STACK_CALLS = {
    "to_json": "spec.to_json()",
    "deepcopy": "copy.deepcopy(spec)",
    "==": "spec == other",
}

# The wire form of a 10^5-deep spec, for the way back.
DEEP_JSON = {
    "List": "{'_type': 'norv.typing.List', 'element_value': j}",
    "Tuple": "{'_type': 'norv.typing.Tuple', 'element_values': ['__tuple__', j]}",
    "Union": "{'_type': 'norv.typing.Union', 'candidates': [j, {'_type': 'norv.typing.Str'}]}",
    "Any default": "{'_type': 'norv.typing.Any', 'default': j}",
    "Field value": (
        "{'_type': 'norv.typing.Dict', 'schema': {'_type': 'norv.typing.Schema', 'fields': [{"
        "'_type': 'norv.typing.Field', 'key_spec': {'_type': 'norv.typing.ConstStrKey', 'text': 'a'}, "
        "'value_spec': j}]}}"
    ),
}


def on_a_small_stack(run_py, setup, call):
    """Runs `call` on a thread with a 256 KiB stack; what was built stays on
    the main thread (releasing a 10^4-deep chain there would exhaust the
    small stack in CPython itself). Returns the outcome's name."""
    return outcome_in_child(run_py, setup, call, kib=256)


@pytest.mark.parametrize("call", SMALL_STACK_CALLS.values(), ids=SMALL_STACK_CALLS.keys())
@pytest.mark.parametrize("build", DEEP_OR_SELF_HOLDING.values(), ids=DEEP_OR_SELF_HOLDING.keys())
def test_deep_or_self_holding_specs_end_in_recursion_error_on_a_small_stack(run_py, build, call):
    setup = f"{build}\nfirst = spec\n{build}\nother, spec = spec, first"
    assert on_a_small_stack(run_py, setup, call) == "RecursionError"


@pytest.mark.parametrize("level", DEEP_JSON.values(), ids=DEEP_JSON.keys())
def test_deep_wire_forms_end_in_recursion_error_on_a_small_stack(run_py, level):
    setup = f"j = {{'_type': 'norv.typing.Int'}}\nfor _ in range(100_000):\n    j = {level}"
    assert on_a_small_stack(run_py, setup, "ht.from_json(j)") == "RecursionError"


def test_a_field_chain_through_host_specs_ends_in_recursion_error_on_a_small_stack(run_py):
    setup = """
class Holder(ht.ValueSpecBase):
    def __init__(self, inner):
        self.inner = inner
spec = n.Int()
for _ in range(20_000):
    spec = Holder(n.Field("a", spec))
"""
    assert on_a_small_stack(run_py, setup, "copy.deepcopy(spec)") == "RecursionError"


def test_text_form_from_threads():
    spec = Float(min_value=0.0)
    errors = []

    def run():
        for _ in range(200):
            try:
                spec.apply(None)
            except ValueError as e:
                if "Float(min=0.0)" not in str(e):
                    errors.append(str(e))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---- SpecBase surface ------------------------------------------------------------------------------------


def test_properties():
    spec = Str(regex="a", default="abc", is_noneable=True)
    assert spec.value_type is str and spec._value_type is str
    assert spec.default == spec._default == "abc"
    assert spec.is_noneable and spec._is_noneable and not spec.frozen and not spec._frozen
    assert spec.type_resolved is True and spec.forward_refs is Int().forward_refs == frozenset()
    assert spec.annotation == __import__("typing").Optional[str]
    assert (spec._is_any_type, Any()._is_any_type, spec._is_inherit_marker) == (False, True, False)
    assert spec._value_type_plain is True
    assert spec._has_custom_apply is False


@pytest.mark.parametrize(
    "spec, exact, checked, noop, custom_validate",
    [
        (Int(), int, None, True, True),
        (Int(min_value=0), None, int, False, True),
        (Int().set_transform(abs), None, None, True, True),
        (Int(default=1).freeze(), None, None, True, True),
        (Any(), object, None, True, False),
        (Str(), str, None, True, True),
        (Str(regex="a"), None, str, False, True),
        (Bool(), bool, None, True, False),
        (Float(max_value=1.0), None, float, False, True),
    ],
)
def test_leaf_predicates(spec, exact, checked, noop, custom_validate):
    assert spec._exact_leaf_type is exact
    assert spec._checked_leaf_type is checked
    assert spec._validate_is_noop is noop
    assert spec._has_custom_validate is custom_validate


def test_fast_apply_info():
    assert Int().fast_apply_info == ht.FastApplyInfo(is_eligible=True, value_type=int)
    assert Int(min_value=0).fast_apply_info == ht.FastApplyInfo()
    assert Int(default=1, frozen=True).fast_apply_info == ht.FastApplyInfo()


def test_strictness():
    spec = Int()
    assert (spec.strict, spec._strict) == (False, None)
    assert spec.set_strict(False) is spec and (spec.strict, spec._strict) == (False, False)
    spec.set_strict(True)
    assert (spec.strict, spec._strict) == (True, True)
    spec.set_strict(None)
    assert (spec.strict, spec._strict) == (False, None)
    with pytest.raises(TypeError, match="argument 'strict'"):
        spec.set_strict(1)
    spec._materialize_strict()
    assert spec._strict is True
    explicit = Int(strict=False)
    explicit._materialize_strict()
    assert explicit._strict is False


def test_set_transform():
    spec = Int()
    with pytest.raises(TypeError) as info:
        spec.set_transform(5)
    assert str(info.value) == "`transform` must be a single-arg callable. Encountered: 5."
    assert spec.set_transform(abs).transform is abs
    assert spec.set_transform(None).transform is None


def test_apply_arguments():
    with pytest.raises(TypeError, match="argument 'allow_partial': 'int' object is not an instance of 'bool'"):
        Int().apply(1, allow_partial=1)
    with pytest.raises(TypeError, match="argument 'inplace'"):
        Int().apply(1, inplace=None)
    with pytest.raises(TypeError, match=r"apply\(\) missing 1 required positional argument: 'value'"):
        Int().apply()
    assert Int().apply(1, False, None, None, True) == 1


def test_call():
    calls = []

    def factory():
        calls.append(1)
        return 1

    assert Int()() == 0 and Str()() == "" and Bool()() is False and Float()() == 0.0
    assert Int(default=3)() == 3
    assert Int(default=3)(5) == 5
    assert Int(default_factory=factory)() is MISSING and calls == []
    assert Int()("10", base=2) == 10  # keywords are not passed on
    assert Str(default="a", frozen=True)("b") == "a"
    assert Str()(12) == "12"
    with pytest.raises(ValueError, match="out of range"):
        Int(min_value=0)(-1)
    with pytest.raises(TypeError) as info:
        Any(default=1)()
    assert str(info.value) == "Any(default=1) cannot be instantiated."


def test_union_operator_on_either_side():
    ht.calls.clear()
    a, b = Int(), Str()
    assert (a | b).candidates == [a, b]
    left = float | a
    assert type(left.candidates[0]) is n.Float and left.candidates[1] is a
    assert ("union_cls", (float, a)) in ht.calls
    # a None operand folds into noneability: the other operand itself
    assert (None | a) is a and a.is_noneable
    assert ("union_cls", (None, a)) in ht.calls
    with pytest.raises(TypeError):
        n.SpecBase.__or__  # noqa: B018 - the slot exists only as an operator
        1 | 2.5  # noqa: B018


def test_no_hash_no_ordering():
    with pytest.raises(TypeError, match="unhashable"):
        hash(Int())
    assert (Int() == 5) is False and (Int() != 5) is True
    with pytest.raises(TypeError):
        Int() < Int()  # noqa: B015


def test_noneable():
    def f():
        return 1

    assert Int().noneable().default is None
    assert Int(default=1).noneable().default == 1
    assert Int(default_factory=f).noneable().default is MISSING
    assert Int().noneable().noneable(False).default is MISSING
    spec = Int().noneable(use_none_as_default=False)
    assert spec.is_noneable and spec.default is MISSING
    with pytest.raises(TypeError, match="argument 'is_noneable'"):
        Int().noneable(1)


def test_freeze():
    calls = []

    def factory():
        calls.append(1)
        return 2

    spec = Int(default_factory=factory).freeze()
    assert spec.frozen and spec.default == 2 and calls == [1] and spec.default_factory is None
    assert Int().freeze(5).default == 5
    assert Float().freeze(5).default == 5.0
    assert Float().freeze(5, apply_before_use=False).default == 5
    unfrozen = Int()
    with pytest.raises(ValueError) as info:
        unfrozen.freeze()
    assert str(info.value) == "Cannot freeze Int() without a default value."
    assert not unfrozen.frozen
    assert Int(default=1).freeze().default == 1


def test_materialize_default():
    spec = Int(max_value=10).set_default_factory(lambda: 3)
    assert spec.materialize_default() == 3
    assert type(spec.materialize_default(allow_partial=True)) is n.MissingValue
    lst = [1]
    got = Any(default=lst).materialize_default()
    assert got == [1] and got is not lst


# ---- re-entrant access ----------------------------------------------------------------------------------


def test_reading_a_spec_while_it_is_being_frozen_is_a_runtime_error():
    spec = Int()

    def factory():
        return spec.default

    spec.set_default_factory(factory)
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        spec.freeze()
    assert not spec.frozen


def test_mutating_a_spec_from_inside_its_apply_is_an_internal_fault():
    spec = Any()
    spec.set_transform(lambda v: spec.noneable())
    with pytest.raises(Panic, match="^Already borrowed"):
        spec.apply(1)
    # The fault released the access: the spec works again.
    assert spec.set_transform(None).apply(2) == 2


def test_applying_a_spec_from_inside_its_mutation_is_an_internal_fault():
    spec = Int()
    spec.set_default_factory(lambda: spec.apply(1))
    with pytest.raises(Panic, match="^Already mutably borrowed"):
        spec.freeze()


def test_annotate_while_in_use_is_an_internal_fault():
    spec = Any()
    spec.set_transform(lambda v: spec.annotate(int))
    with pytest.raises(Panic, match="^Already borrowed"):
        spec.apply(1)


def test_method_conversion_errors_chain_to_the_conversion_error():
    with pytest.raises(TypeError) as info:
        Int().apply(1, allow_partial=1)
    assert type(info.value.__cause__) is TypeError


def test_missing_type_instance_hook_takes_part(run_py):
    # A host missing class whose metaclass claims more instances: the missing
    # test goes through isinstance, so the hook decides, even for a str.
    out = run_py(
        """
from norv_host import symbolic as hs
from norv_host import typing as ht
from norv_core import _native as n

class Meta(type):
    def __instancecheck__(cls, value):
        return value in ("MISSING", 7) or type.__instancecheck__(cls, value)

class Missing(metaclass=Meta):
    pass

sentinel = Missing()
n._install_typing_bridge(**dict(ht.HANDLES, missing_value=sentinel, missing_type=Missing))
got = n.Int().apply("MISSING", allow_partial=True)
print(type(got).__name__, got is sentinel)
try:
    n.Int().apply("MISSING")
except ValueError as e:
    print(e)
print(n.Str().apply("MISSING"))  # an exact str passes before the missing test
print(type(n.Float().apply(7, allow_partial=True)).__name__, n.Float().apply(8))
"""
    )
    assert out.splitlines() == [
        "Missing False",
        "Required value is not specified. (Path='', ValueSpec=Int())",
        "MISSING",
        "Missing 8.0",
    ]


def test_a_default_applied_to_a_missing_value_keeps_the_factory():
    produced = n.MissingValue()
    spec = Any(default_factory=list)
    spec.set_default(Custom(False, produced))
    assert spec.default is produced and spec.default_factory is list


def test_specs_release_what_they_hold():
    default = 10**50
    annotation = object()
    before = (sys.getrefcount(default), sys.getrefcount(annotation))
    for _ in range(200):
        spec = Int(default=default, max_value=default)
        copy.copy(spec), copy.deepcopy(spec), spec.skip_user_transform
        repr(spec)
        any_spec = Any(annotation=annotation, transform=abs)
        any_spec.skip_user_transform
        any_spec.annotate(annotation)
        with pytest.raises(ValueError):
            Int(default=default, max_value=0)
    del spec, any_spec
    gc.collect()
    assert (sys.getrefcount(default), sys.getrefcount(annotation)) == before
