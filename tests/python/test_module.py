"""The extension module's own functions, called from Python."""

import subprocess
import sys

import _velmora
import pytest


def test_builtin_markers_are_the_five_names_in_order_as_a_new_list():
    first = _velmora.builtin_markers()
    assert first == ["skip", "xfail", "usefixtures", "timeout", "inprocess"]
    first.append("mutated")
    assert _velmora.builtin_markers() == ["skip", "xfail", "usefixtures", "timeout", "inprocess"]


@pytest.mark.parametrize("bad", ["run", b"run", 3, None, ["run", 3]])
def test_run_refuses_anything_but_a_sequence_of_str(bad):
    with pytest.raises(TypeError):
        _velmora.run(bad)


def test_python_dash_m_velmora_behaves_like_the_command():
    via_module = subprocess.run([sys.executable, "-m", "velmora", "--bogus-option"], capture_output=True, text=True)
    assert via_module.returncode == 4
