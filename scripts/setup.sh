#!/usr/bin/env bash
# Idempotent set-up: Debian packages when missing, the .venv, and an editable install of velmora
# with its test extras. Safe to run again; only what is missing or changed is redone.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ cmake make pkg-config ccache git
  libfmt-dev libspdlog-dev libtomlplusplus-dev nlohmann-json3-dev libre2-dev libtbb-dev
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev libpugixml-dev clang-format)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=$(scripts/find-python.sh)
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' 2>/dev/null; then
  echo "setup: creating .venv with $PYTHON"
  rm -rf .venv
  "$PYTHON" -m venv .venv
fi

# Build requirements are installed into the venv so the editable build can reuse its build
# directory (no build isolation); the stamp skips pip when nothing changed.
stamp=.venv/.velmora-deps
want="scikit-build-core>=0.10 ninja pytest>=8 coverage>=7 pytest-xdist jsonschema xmlschema mypy>=1.11 ruff"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  # pytest-xdist runs our Python tests on two workers and is the benchmark peer (`make bench` times
  # `pytest -n 2`); jsonschema and xmlschema check the report files against the CTRF and JUnit
  # schemas in the tests; mypy checks that the public API stays typed (tests/python/test_typing.py);
  # ruff lints the Python code (scripts/check_format.sh).
  .venv/bin/python -m pip install -q $want
  echo "$want" > "$stamp"
fi
