#!/usr/bin/env bash
# Prints the path of a Python >= 3.13 interpreter, or fails with a clear message.
set -u
ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' >/dev/null 2>&1; }
candidates=()
[ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
for name in python3.14 python3.13 python3; do
  p=$(command -v "$name" 2>/dev/null) && candidates+=("$p")
done
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
for p in "$pyenv_root"/versions/3.1[3-9]*/bin/python3 /usr/local/bin/python3.1[3-9] /usr/bin/python3.1[3-9]; do
  [ -x "$p" ] && candidates+=("$p")
done
for p in "${candidates[@]}"; do
  if ok "$p"; then
    # Resolve pyenv shims to the real interpreter so the venv does not depend on the shim.
    "$p" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done
echo "error: velmora needs Python >= 3.13 (with its headers); none was found. Set PYTHON=/path/to/python3.13." >&2
exit 1
