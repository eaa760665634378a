"""The invariants of symbolic trees, for rows that race threads over one
tree: `tree_problems(root)` lists what a run broke, empty when it holds.

- every node a node holds names that node as its parent (an object's
  members name the object), and no node is held at two places;
- neither the parent links nor the member links close a cycle;
- a sealed node's symbolic children (those with `sym_clone`) are sealed;
- a dict's or object's child sits at its holder's path plus its key; a
  list's child at the list's path plus an index (its own index may be stale
  after a reorder, which does not re-path, but never its prefix).
"""

from norv_core import _native as n
from norv_host import records as hr

KeyPath = n.KeyPath


def kind(value):
    if isinstance(value, n.SymDict):
        return "dict"
    if isinstance(value, n.SymList):
        return "list"
    if isinstance(value, n.SymObject):
        return "object"
    if isinstance(value, hr.HostRecord):
        return "record"
    return None


def members(node):
    """The node's stored members as (key, value) pairs, read raw."""
    k = kind(node)
    if k == "dict":
        return list(dict.items(node))
    if k == "list":
        return list(enumerate(list.__getitem__(node, slice(None))))
    if k == "object":
        return list((node.field_dict() or {}).items())
    return [(name, getattr(node, name)) for name in type(node).__slot_field_names__]


def children(node):
    return [(key, value) for key, value in members(node) if kind(value)]


def sealed(node):
    return n._slot_node_get(node, 2) if kind(node) == "record" else node._sealed


def describe(node):
    return f"{type(node).__name__}@{id(node):#x}(path={str(node.sym_path)!r})"


def tree_problems(*roots):
    """What the trees under `roots` break; each node is looked at once."""
    problems, holders, order, seen = [], {}, [], set()
    todo = list(roots)
    while todo:
        node = todo.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        order.append(node)
        for key, child in children(node):
            holders.setdefault(id(child), []).append((node, key))
            todo.append(child)
    for node in order:
        places = holders.get(id(node), [])
        if len(places) > 1:
            where = ", ".join(f"{describe(h)}[{k!r}]" for h, k in places)
            problems.append(f"{describe(node)} is held at two places: {where}")
        cur, chain = node, {id(node)}
        while cur.sym_parent is not None:
            cur = cur.sym_parent
            if id(cur) in chain:
                problems.append(f"the parent chain of {describe(node)} loops")
                break
            chain.add(id(cur))
        for key, child in children(node):
            if child.sym_parent is not node:
                problems.append(f"{describe(node)} holds {describe(child)} at {key!r}, which names {child.sym_parent!r}")
                continue
            # a seal reaches the symbolic children (a record of the stand-in
            # host has no `sym_clone`: a seal passes it by)
            if sealed(node) and hasattr(child, "sym_clone") and not sealed(child):
                problems.append(f"sealed {describe(node)} holds unsealed {describe(child)} at {key!r}")
            path = child.sym_path
            if kind(node) == "list":
                if path.parent != node.sym_path or not isinstance(path.key, int):
                    problems.append(f"{describe(child)} held by {describe(node)} is not at an index of it")
            elif path != KeyPath(key, node.sym_path):
                problems.append(f"{describe(child)} held at {key!r} by {describe(node)} is not at its place")
    problems += [f"{describe(h)} holds its own ancestor {describe(a)}" for h, a in member_cycles(order)]
    return problems


def member_cycles(nodes, children_of=children):
    """(holder, ancestor) for each member link of the trees under `nodes` that
    closes a cycle: a node reached again below itself."""
    found, state = [], {}
    for start in nodes:
        if id(start) in state:
            continue
        stack = [(start, iter(children_of(start)))]
        state[id(start)] = "open"
        while stack:
            cur, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                state[id(cur)] = "done"
                stack.pop()
            elif state.get(id(nxt[1])) == "open":
                found.append((cur, nxt[1]))
            elif id(nxt[1]) not in state:
                state[id(nxt[1])] = "open"
                stack.append((nxt[1], iter(children_of(nxt[1]))))
    return found
