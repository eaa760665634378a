"""The environment of a child interpreter whose greenlets switch stacks.

Under AddressSanitizer (the `test-asan` target) a switch copies stack memory
but not the sanitizer's record of it: a frame switched back in meets the
redzones another greenlet's frames left there. The child keeps the frames of
instrumented code off the C stack (`detect_stack_use_after_return`, which also
checks more), and passes over greenlet's own two copies of a switched-out
stack, which read the redzones; everything else it runs is still checked."""

import os

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "greenlet_asan.supp")


def child_env():
    options = os.environ.get("ASAN_OPTIONS")
    if options is None:
        return {}
    return {"ASAN_OPTIONS": f"{options}:detect_stack_use_after_return=1:suppressions={SUPPRESSIONS}"}
