#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (from Debian) and runs each for a bounded time.
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_TARGETS  which targets (default: all of fuzz/*_fuzzer.cpp)
# Inputs that crash a target are kept in build/fuzz/findings/TARGET/; copy them into
# tests/fuzz_regressions/TARGET/ so the normal tests replay them (tests/cpp/fuzz_regression_test.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_PACKAGES=(clang-19 libclang-rt-19-dev)
missing=()
for pkg in "${CLANG_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

BUILD=build/fuzz
# The embedded interpreter keeps its allocations until the process ends: leaks at exit are not ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
SECONDS_EACH=${FUZZ_SECONDS:-60}
TARGETS=${FUZZ_TARGETS:-$(cd fuzz && ls *_fuzzer.cpp | sed 's/\.cpp$//' | tr '\n' ' ')}
PY=.venv/bin/python

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DVELMORA_BUILD_FUZZ=ON \
  -DPython_EXECUTABLE="$(pwd)/$PY" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD" --target $TARGETS

# Seed corpora: the committed seeds, plus Python sources from the standard library and our tests.
stdlib=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')
found=0
for target in $TARGETS; do
  name=${target%_fuzzer}
  corpus=$BUILD/corpus/$name
  findings=$BUILD/findings/$name
  mkdir -p "$corpus" "$findings"
  [ -d "fuzz/seeds/$name" ] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  if [ "$name" = python_source ]; then
    find "$stdlib" -maxdepth 1 -name '*.py' -size -64k | head -200 | while read -r f; do cp -n "$f" "$corpus/stdlib_$(basename "$f")"; done
    find tests examples -name '*.py' -size -64k | while read -r f; do cp -n "$f" "$corpus/$(echo "$f" | tr / _)"; done
  fi
  if [ "$name" = pyproject ]; then
    cp -n pyproject.toml "$corpus/project_pyproject.toml"
  fi
  [ -d "tests/fuzz_regressions/$name" ] && cp -n tests/fuzz_regressions/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $name for ${SECONDS_EACH}s"
  if ! "$BUILD/$target" "$corpus" -max_total_time="$SECONDS_EACH" -artifact_prefix="$findings/" \
      -max_len=65536 -timeout=20 -rss_limit_mb=4096 -detect_leaks=0 -print_final_stats=1 >"$BUILD/$name.log" 2>&1; then
    found=1
    echo "fuzz: $name found a failing input:"
    grep -E "fuzz finding|ERROR: |SUMMARY|artifact" "$BUILD/$name.log" | head -10
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$BUILD/$name.log" | tail -2 || true
done
if [ "$found" -ne 0 ]; then
  echo "fuzz: findings are in $BUILD/findings/; fix them and copy each input into tests/fuzz_regressions/TARGET/"
  exit 1
fi
echo "fuzz: no findings"
