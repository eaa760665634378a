"""Copies of deep trees: each copy route of a chain 300 and 1,000 deep against
building the same chain from the root down (each node written into its parent,
as a user builds a tree), and against `copy.deepcopy` of the same chain of plain
dicts as a peer that keeps no paths. Ratios are copy / peer: a copy gives each
node its path once, so it costs about what the build does.
"""

import copy
import os
import pickle
import sys
import typing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host"))

import norv_host  # noqa: E402
from norv_host import objects as ho  # noqa: E402
from norv_host import symbolic as hs  # noqa: E402
import sidebyside  # noqa: E402

norv_host.install()
# The host's clones and the copy module recurse in Python, a few frames a level.
sys.setrecursionlimit(50_000)


class Node(ho.HostObject):
    child: typing.Any = None


LINKS = {
    hs.HostDict: lambda node, child: node.__setitem__("k", child),
    hs.HostList: lambda node, child: node.append(child),
    Node: lambda node, child: setattr(node, "child", child),
    dict: lambda node, child: node.__setitem__("k", child),
}


def chain(classes, depth):
    """A chain `depth` below its root, built from the root down, its classes in turn."""
    top = cur = classes[0]()
    for level in range(1, depth + 1):
        child = classes[level % len(classes)]()
        LINKS[type(cur)](cur, child)
        cur = child
    return top


def held(top):
    """The root's child: a subtree its tree holds."""
    return dict.__getitem__(top, "k") if isinstance(top, dict) else list.__getitem__(top, 0)


def into_dict(top):
    sub = held(top)
    return lambda: hs.HostDict().__setitem__("x", sub)


ROUTES = {
    "sym_clone": lambda top: top.sym_clone,
    "copy.copy": lambda top: lambda: copy.copy(top),
    "copy.deepcopy": lambda top: lambda: copy.deepcopy(top),
    "pickle round trip": lambda top: lambda: pickle.loads(pickle.dumps(top)),
    "held subtree written into a dict": into_dict,
}

SHAPES = {
    "dicts": [hs.HostDict],
    "lists": [hs.HostList],
    "objects": [Node],
    "dicts and lists": [hs.HostDict, hs.HostList],
}
CONTAINER_ROUTES = ("copy.copy", "copy.deepcopy", "pickle round trip", "held subtree written into a dict")


def cases():
    out = []
    for depth in (300, 1000):
        plain = chain([dict], depth)
        for shape, classes in SHAPES.items():
            top = chain(classes, depth)
            for route, make in ROUTES.items():
                if route in CONTAINER_ROUTES and Node in classes:
                    continue
                peers = [
                    ("top-down build", lambda classes=classes, depth=depth: chain(classes, depth)),
                    ("plain deepcopy", lambda plain=plain: copy.deepcopy(plain)),
                ]
                out.append((f"{route} of a chain of {shape} {depth} deep", make(top), peers, depth + 1, "node"))
    return out


if __name__ == "__main__":
    sidebyside.run(cases(), loops=1, unit="node")
