"""tools/check-layers: every include of src/, in either style, points down the layers."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "tools", "check-layers")


def check(src):
    return subprocess.run([sys.executable, SCRIPT, str(src)], capture_output=True, text=True, timeout=60)


def test_the_tree_passes():
    proc = check(os.path.join(ROOT, "src"))
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize(
    "folder, include, fault",
    [
        # Both styles reach src/ (it is on the include path), and both are read.
        ("containers", '#include "objects/sym_object.hpp"', "'containers' includes objects/sym_object.hpp"),
        ("containers", "#include <objects/sym_object.hpp>", "'containers' includes objects/sym_object.hpp"),
        ("containers", "#include<objects/sym_object.hpp>", "'containers' includes objects/sym_object.hpp"),
        ("core", "#include <typing/bridge/typing_bridge.hpp>", "'core' includes typing/bridge/typing_bridge.hpp"),
        ("typing/field", "#include <typing/schema/schema.hpp>", "'typing/field' includes typing/schema/schema.hpp"),
        ("containers", '#include "module.hpp"', "'containers' includes module.hpp of the higher '.'"),
        ("containers", '#include "elsewhere/x.hpp"', "of unknown folder 'elsewhere'"),
        ("objects", '#include "containers/dict.hpp"', None),
        ("objects", "#include <containers/dict.hpp>", None),
        ("objects", '#include "objects/sym_object.hpp"', None),
        # Not a folder of src/: the system's and the interpreter's headers.
        ("containers", "#include <Python.h>", None),
        ("containers", "#include <vector>", None),
        ("containers", "#include <sys/types.h>", None),
    ],
)
def test_includes(tmp_path, folder, include, fault):
    for layer in ("core", "typing/bridge", "typing/field", "typing/schema", "containers", "objects"):
        (tmp_path / layer).mkdir(parents=True, exist_ok=True)
    (tmp_path / folder / "probe.cpp").write_text(f"// a source\n{include}\n")
    proc = check(tmp_path)
    if fault is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode == 1
        assert f"src/{folder}/probe.cpp:2: " in proc.stderr and fault in proc.stderr
