"""Parse throughput over the running interpreter's standard library: the native parser (single
thread, through the dump tool's timing mode) against `ast.parse` of the same bytes, in the same
run. Each side is measured several times, alternating, and its best time is kept."""

from __future__ import annotations

import ast
import subprocess
import sysconfig
import tempfile
import time
import warnings
from pathlib import Path


def stdlib_files() -> list[Path]:
    root = Path(sysconfig.get_paths()["stdlib"])
    return sorted(p for p in root.rglob("*.py")
                  if "site-packages" not in p.parts and "dist-packages" not in p.parts and p.is_file())


def time_ast_parse(sources: list[bytes]) -> float:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        for data in sources:
            try:
                ast.parse(data)
            except (SyntaxError, ValueError, MemoryError, RecursionError):
                pass
        return time.perf_counter() - start


def time_native(tool: Path, listing: Path, repeat: int) -> float:
    out = subprocess.run([str(tool), "--time", str(repeat), f"@{listing}"],
                         check=True, capture_output=True, text=True).stdout
    fields = dict(part.split("=", 1) for part in out.split())
    return float(fields["seconds"]) / repeat


def run_all(build_dir: Path, quick: bool = False) -> list[tuple[str, str, float]]:
    files = stdlib_files()
    if quick:
        files = files[::4]
    sources = [p.read_bytes() for p in files]
    total = sum(map(len, sources))
    tool = build_dir / "velmora_parse_dump"
    rounds = 2 if quick else 3
    with tempfile.TemporaryDirectory() as tmp:
        listing = Path(tmp) / "files.txt"
        listing.write_text("".join(f"{p}\n" for p in files), encoding="utf-8")
        python_best = native_best = float("inf")
        for _ in range(rounds):
            python_best = min(python_best, time_ast_parse(sources))
            native_best = min(native_best, time_native(tool, listing, 3))
    mb = total / 1e6
    print(f"== parser throughput: {len(files)} files, {mb:.1f} MB; native {mb / native_best:.1f} MB/s, "
          f"ast.parse {mb / python_best:.1f} MB/s: native is {python_best / native_best:.1f}x ast.parse")
    return [
        ("parser", "anchor:ast.parse stdlib", python_best * 1000.0),
        ("parser", "native single thread stdlib", native_best * 1000.0),
    ]
