#!/usr/bin/env bash
# The fast style checks `make test` runs: every C++ file as .clang-format writes it, and ruff's
# lint rules of pyproject.toml over the Python code. `scripts/check_format.sh --fix` rewrites in place.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t cpp < <(find src tests/cpp bench fuzz \( -name '*.cpp' -o -name '*.h' \) -type f | sort)
python_dirs=(python tests/python tests/e2e bench examples scripts)
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${cpp[@]}"
  .venv/bin/ruff check --fix --quiet "${python_dirs[@]}"
  exit 0
fi
clang-format --dry-run --Werror "${cpp[@]}"
.venv/bin/ruff check --quiet "${python_dirs[@]}"
