"""The environment of a child interpreter whose greenlets switch stacks.

Under AddressSanitizer (the `test-asan` target) greenlet's own copies of a
switched-out stack read the sanitizer's redzones; the child is told to pass
over those two copies only, so everything else it runs is still checked."""

import os

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "greenlet_asan.supp")


def child_env():
    options = os.environ.get("ASAN_OPTIONS")
    if options is None:
        return {}
    return {"ASAN_OPTIONS": f"{options}:suppressions={SUPPRESSIONS}"}
