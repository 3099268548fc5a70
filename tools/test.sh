#!/usr/bin/env bash
# Sets up, builds and runs every test: checks of the source tree, C++ (plain and under
# ASan+UBSan), the fuzz targets for a while, then Python (the module's suite, the README's
# examples and the Dask example) in the project's virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
py=$PWD/.venv/bin/python
# The C++ oracle tests run the environment's python (tiktoken, tokenizers, regex), named
# outright: a version manager's shim in front of ctest may put another python3 first on PATH.
export QUORVEL_TEST_PYTHON="$py"
export PATH="$PWD/.venv/bin:$PATH"

if [ -z "${QUORVEL_TEST_DATA:-}" ] && [ -d ../shared/data ]; then
  export QUORVEL_TEST_DATA="$(cd ../shared/data && pwd)"
fi
# ctest shows no reasons for skipped tests, so the one they share is said here.
if [ -z "${QUORVEL_TEST_DATA:-}" ]; then
  echo "QUORVEL_TEST_DATA is not set and there is no ../shared/data: the tests on real vocabularies and corpora skip"
fi
jobs=$(nproc)

# --- Checks of the source tree (one line each) ---
"$py" tools/gen_unicode_tables.py --check
"$py" tools/gen_nfc_tables.py --check
# The layout rules: pretokenize/ needs nothing of bpe/; headers declare their own file's functions.
"$py" tools/check_layout.py
# No Python code runs inside a handler of the Python-facing code (a thread ended there aborts).
"$py" tools/check_handlers.py

# --- C++ suites ---
cmake -S . -B build/tests -G Ninja -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_EXTENSION=OFF -DQUORVEL_WERROR=ON >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

cmake -S . -B build/asan -G Ninja -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_EXTENSION=OFF \
  -DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 QUORVEL_SANITIZED=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# --- Fuzz targets of the readers of untrusted input, briefly from their seeds ---
bash tools/fuzz.sh 20

# --- Python suite ---
# A fixed mmap threshold keeps glibc from moving it after a large free, which would make
# the resident-memory checks of the leak tests see a one-time rise that is no leak.
# The suite runs on an in-tree module built with its test hooks, next to the test-only
# extension _quorvel_testing that serves them; an installed module has neither.
cmake -S . -B build/ext -G Ninja -DQUORVEL_BUILD_EXTENSION=ON -DQUORVEL_BUILD_TEST_EXTENSION=ON -DQUORVEL_WERROR=ON \
  -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/ext -j "$jobs"
# -rs prints why each skipped test was skipped (most need QUORVEL_TEST_DATA).
PYTHONPATH="$PWD/build/ext" MALLOC_MMAP_THRESHOLD_=1048576 "$py" -m pytest tests/python -q -rs
