"""scripts/check_layers.py on small source trees: what it lets through and what it stops."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

CASES = [
    # (files under src/, expected exit code, expected text in the complaint)
    ({"types/a.h": "namespace velmora {\n}\n", "config/b.h": '#include "types/a.h"\nnamespace velmora::config::cli {\n}\n'},
     0, ""),
    ({"types/a.h": '#include "config/b.h"\n', "config/b.h": "namespace velmora::config {\n}\n"},
     1, "types/a.h (core test model) includes config/b.h (command line and configuration), a higher layer"),
    ({"cache/c.h": "namespace velmora::pipeline {\n}\n"}, 1, "cache/c.h opens namespace velmora::pipeline, outside velmora::cache"),
    ({"cache/c.h": "namespace velmora::cachex {\n}\n"}, 1, "outside velmora::cache"),
    ({"config/c.h": "namespace velmora {\n}\n"}, 1, "config/c.h opens namespace velmora, outside velmora::config"),
    ({"elsewhere/c.h": "\n"}, 1, "elsewhere/c.h: in no layer"),
]


@pytest.mark.parametrize(("files", "code", "complaint"), CASES)
def test_layer_check(tmp_path: Path, files: dict[str, str], code: int, complaint: str) -> None:
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == code, done.stderr
    assert complaint in done.stderr


def test_this_repository_passes() -> None:
    done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
