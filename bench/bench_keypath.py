"""KeyPath parse + render + hash, failing parses, and child-path building: the
native class against what a host would otherwise keep in pure Python, a small
class holding a tuple of keys with a cached path string, whose parser splits
the text at dots and brackets with `str.split` (the fastest pure-Python
reading of this grammar; it handles the texts below, not every corner of the
native scanner). Navigation: a walk that finds its value against the same
lookups written out in Python (over plain dicts and lists, and over the
host's symbolic containers through `sym_hasattr` and `sym_getattr`), and
misses that `get` and `exists` absorb against the plain lookup that misses
(`dict.get`, `in`), whatever the value they miss in holds. Ratios are native / peer (below 1: native is faster).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host"))

import sidebyside  # noqa: E402
from norv_core import _native as n  # noqa: E402
import norv_host  # noqa: E402
from norv_host import symbolic as hs  # noqa: E402

norv_host.install()

LOOPS = 1000


class PyKeyPath:
    __slots__ = ("keys", "_text")

    def __init__(self, keys, parent=None):
        self.keys = parent.keys + keys if parent is not None else keys
        self._text = None

    @classmethod
    def parse(cls, text):
        keys = []
        for part in text.split("."):
            if "[" in part:
                head, *rest = part.split("[")
                if head:
                    keys.append(head)
                for r in rest:
                    index, closed, tail = r.partition("]")
                    if not closed or tail:
                        raise ValueError(f"KeyPath parse failed: unmatched open bracket: {text!r}")
                    keys.append(int(index) if index.isdigit() else index)
            elif "]" in part:
                raise ValueError(f"KeyPath parse failed: unmatched close bracket: {text!r}")
            elif part:
                keys.append(part)
        return cls(tuple(keys))

    def __str__(self):
        text = self._text
        if text is None:
            text = self._text = "".join([f"[{k}]" if type(k) is int else f".{k}" for k in self.keys]).lstrip(".")
        return text

    def __hash__(self):
        return hash(str(self))


def parse_render_hash(cls, text):
    def run():
        parse = cls.parse
        for _ in range(LOOPS):
            p = parse(text)
            str(p)
            hash(p)

    return run


def failing_parse(cls, text):
    def run():
        parse = cls.parse
        for _ in range(LOOPS):
            try:
                parse(text)
            except ValueError:
                pass
            else:
                raise AssertionError("expected a failure")

    return run


NATIVE_PARENT = n.KeyPath.parse("root.items[3].spec")
PY_PARENT = PyKeyPath.parse("root.items[3].spec")


def native_child_paths():
    cls, parent = n.KeyPath, NATIVE_PARENT
    for _ in range(LOOPS):
        cls("field", parent)
        cls(7, parent)


def python_child_paths():
    cls, parent = PyKeyPath, PY_PARENT
    for _ in range(LOOPS):
        cls(("field",), parent)
        cls((7,), parent)


NESTED = {"a": {"b": [{"c": 1}]}}
WALK = n.KeyPath.parse("a.b[0].c")


def native_walk():
    query, src = WALK.query, NESTED
    for _ in range(LOOPS):
        query(src)


def python_walk():
    src = NESTED
    for _ in range(LOOPS):
        src["a"]["b"][0]["c"]


SYMBOLIC = None


def symbolic_tree():
    global SYMBOLIC
    if SYMBOLIC is None:
        SYMBOLIC = hs.HostDict(a=hs.HostDict(b=hs.HostList([hs.HostDict(c=1)])))
    return SYMBOLIC


def native_symbolic_walk():
    query, src = WALK.query, symbolic_tree()
    for _ in range(LOOPS):
        query(src)


def python_symbolic_walk():
    keys, src = ("a", "b", 0, "c"), symbolic_tree()
    for _ in range(LOOPS):
        v = src
        for k in keys:
            if not v.sym_hasattr(k):
                raise KeyError(k)
            v = v.sym_getattr(k)


MISS_LOOPS = 100
BIG = None
MISS = n.KeyPath("zz")


def big_dict():
    global BIG
    if BIG is None:
        BIG = {str(i): i for i in range(500_000)}
    return BIG


def native_get_miss():
    get, src = MISS.get, big_dict()
    for _ in range(MISS_LOOPS):
        get(src, None)


def dict_get_miss():
    src = big_dict()
    for _ in range(MISS_LOOPS):
        src.get("zz", None)


DEEP = None
ABSENT = n.KeyPath("a")


def deep_list():
    global DEEP
    if DEEP is None:
        DEEP = cur = []
        for _ in range(3000):
            nxt = []
            cur.append(nxt)
            cur = nxt
    return DEEP


def native_exists_miss():
    exists, src = ABSENT.exists, deep_list()
    for _ in range(MISS_LOOPS):
        exists(src)


def in_miss():
    src = deep_list()
    for _ in range(MISS_LOOPS):
        "a" in src  # noqa: B015 (the lookup timed)


def check():
    for text in ("a.b[0].c", "a.b[0].c[12].d"):
        ours, peer = n.KeyPath.parse(text), PyKeyPath.parse(text)
        assert ours.keys == list(peer.keys) and str(ours) == str(peer) == text, text
        assert hash(ours) == hash(peer) == hash(text), text
    for text in ("a.b[0", "a]b"):
        for parse in (n.KeyPath.parse, PyKeyPath.parse):
            try:
                parse(text)
            except ValueError:
                continue
            raise AssertionError(text)
    assert WALK.query(NESTED) == 1 and WALK.query(symbolic_tree()) == 1
    assert MISS.get(big_dict(), None) is None and ABSENT.exists(deep_list()) is False


CASES = [
    ("KeyPath.parse('a.b[0].c') + str + hash",
     parse_render_hash(n.KeyPath, "a.b[0].c"),
     [("split-based python class", parse_render_hash(PyKeyPath, "a.b[0].c"))]),
    ("KeyPath.parse('a.b[0].c[12].d') + str + hash",
     parse_render_hash(n.KeyPath, "a.b[0].c[12].d"),
     [("split-based python class", parse_render_hash(PyKeyPath, "a.b[0].c[12].d"))]),
    ("failing KeyPath.parse('a.b[0')",
     failing_parse(n.KeyPath, "a.b[0"),
     [("split-based python class", failing_parse(PyKeyPath, "a.b[0"))]),
    ("two child paths", native_child_paths, [("split-based python class", python_child_paths)]),
    ("KeyPath('a.b[0].c').query hit", native_walk, [("python subscripts", python_walk)]),
    ("KeyPath('a.b[0].c').query hit on symbolic containers", native_symbolic_walk,
     [("sym_hasattr + sym_getattr in python", python_symbolic_walk)]),
    ("KeyPath('zz').get miss on a 500,000-key dict", native_get_miss, [("dict.get", dict_get_miss)], MISS_LOOPS),
    ("KeyPath('a').exists miss on a 3,000-deep list", native_exists_miss, [("'a' in list", in_miss)], MISS_LOOPS),
]


if __name__ == "__main__":
    check()
    sidebyside.run(CASES, LOOPS)
