import re

_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def case_id(value):
    """A parameter's repr without object addresses, so that every run (and
    every parallel worker) collects the same test ids."""
    try:
        text = repr(value)
    except Exception:
        return type(value).__name__
    return _ADDRESS.sub("", text)
