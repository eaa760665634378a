"""Live containers that a typed slot refuses, and the check that a refused
write leaves them as they were: the spec applied to a live container binds it
(or takes over its allow-partial flag) before its members are checked, and a
refusal takes that back, so the same write is refused again."""

from dataclasses import dataclass
from typing import Callable

import pytest

import norv_host
from norv_core import _native as n
from norv_host import symbolic as hs

norv_host.install()

X_INT = n.Dict([("x", n.Int())])  # bound by the partial value below: compatible with the slots' X_INT specs


@dataclass
class Refused:
    """A live container a slot of `spec` refuses with `error`; `fix` makes
    it acceptable; `fitting`, when given, is a spec it may bind instead."""

    make: Callable
    spec: Callable
    good: Callable
    error: type
    message: str
    fix: Callable
    fitting: object = None


def _set_x(v):
    v["x"] = 1


def _set_first(v):
    v[0] = 1


REFUSED = {
    # unbound, a member refused: the spec bound itself before it refused
    "dict": Refused(
        lambda: hs.HostDict(x="bad"),
        lambda: n.Dict([("x", n.Int())]),
        lambda: hs.HostDict(x=1),
        TypeError,
        "Expect <class 'int'> but encountered <class 'str'>: bad.",
        _set_x,
        n.Dict([("x", n.Str())]),
    ),
    "list": Refused(
        lambda: hs.HostList(["bad"]),
        lambda: n.List(n.Int()),
        lambda: hs.HostList([1]),
        TypeError,
        "Expect <class 'int'> but encountered <class 'str'>: bad.",
        _set_first,
        n.List(n.Str()),
    ),
    # bound and partial, offered to a slot that is not: the flag was taken over before the refusal
    "partial dict": Refused(
        lambda: hs.HostDict(value_spec=X_INT, allow_partial=True),
        lambda: X_INT,
        lambda: hs.HostDict(x=1),
        ValueError,
        "Required value is not specified.",
        _set_x,
    ),
}


def binding(v):
    return v._value_spec, v._allow_partial


def check_refused_write(write, refused):
    """`write(v)` is refused with the same error each time it is tried, and
    leaves `v`'s binding and allow-partial flag as they were; a fitting spec
    binds; once fixed, the write is taken."""
    v = refused.make()
    spec, partial = binding(v)
    with pytest.raises(refused.error) as first:
        write(v)
    assert refused.message in str(first.value)
    assert v._value_spec is spec and v._allow_partial is partial
    with pytest.raises(refused.error) as again:
        write(v)
    assert str(again.value) == str(first.value)
    assert v._value_spec is spec and v._allow_partial is partial
    if refused.fitting is not None:
        assert v.use_value_spec(refused.fitting) is v and v._value_spec is refused.fitting
        v.use_value_spec(None)
    refused.fix(v)
    write(v)
