#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine and builds the module into a
# virtual environment in .venv. The system's Python is only used to create the environment:
# nothing is installed into it (Debian refuses that anyway: externally-managed-environment).
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(build-essential cmake ninja-build pkg-config python3 python3-venv python3-dev
  libtbb-dev libzstd-dev zlib1g-dev libdeflate-dev libutf8proc-dev libabsl-dev libgtest-dev
  zstd clang-16 libclang-rt-16-dev nlohmann-json3-dev)
# Every version installed is fixed by tools/constraints.txt; the bounds here say what the
# code needs. regex is the pretoken oracle on every code point: the last release on Unicode
# 17.0, the version of the class tables (later ones follow Unicode 18.0). mypy's stubtest
# checks the stub, and a release that adds a check must not fail CI unannounced. tokenizers
# 1.0 has another Python API than the one the oracle tests and benchmarks call.
python_packages=("scikit-build-core>=0.11" "numpy>=2" "awkward>=2" pytest psutil tiktoken
  "tokenizers<1" "regex==2026.8.31" "dask[distributed]" zstandard pyarrow pandas "mypy==2.4.1")
constraints=tools/constraints.txt

venv=.venv
py=$venv/bin/python

# Each stamp holds a hash of what its step depends on; a step whose hash is unchanged is
# skipped, so a second run does no apt or pip work.
hash_of() { sha256sum | cut -d' ' -f1; }
stamp_is() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

deps_key=$( { printf '%s\n' "${apt_packages[@]}" "${python_packages[@]}"; cat "$constraints"; } | hash_of)
if ! [ -x "$py" ] || ! stamp_is "$venv/.deps-stamp" "$deps_key"; then
  missing=()
  for p in "${apt_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  [ -x "$py" ] || python3 -m venv "$venv"
  rm -f "$venv/.deps-stamp" "$venv/.module-stamp"
fi

pip_quiet() {
  local log
  log=$(mktemp)
  if ! "$py" -m pip install -q --disable-pip-version-check "$@" >"$log" 2>&1; then
    cat "$log"; rm -f "$log"; return 1
  fi
  rm -f "$log"
}

if ! stamp_is "$venv/.deps-stamp" "$deps_key"; then
  pip_quiet -c "$constraints" "${python_packages[@]}"
  echo "$deps_key" >"$venv/.deps-stamp"
fi

# Every run, whatever was installed into .venv since: a package whose version differs from
# its pin, or a pinned one that is missing, is installed again under the pins (pip replaces
# an installed version that a constraint rules out), and the set-up stops if that fails.
differing=$("$py" tools/check_pins.py --requirements "$constraints")
if [ -n "$differing" ]; then
  mapfile -t reinstall <<<"$differing"
  echo "tools/setup.sh: .venv differs from $constraints; installing ${reinstall[*]}"
  pip_quiet -c "$constraints" "${reinstall[@]}" || true
  if ! "$py" tools/check_pins.py "$constraints"; then
    echo "tools/setup.sh: reinstalling under the pins did not bring .venv back to them" >&2
    exit 1
  fi
fi

# The module is rebuilt only when a file it is built from changed.
module_key=$(find src CMakeLists.txt pyproject.toml -type f -print0 | sort -z \
  | xargs -0 sha256sum | hash_of)
if ! stamp_is "$venv/.module-stamp" "$module_key"; then
  pip_quiet -c "$constraints" --no-build-isolation --config-settings=build-dir=build/python .
  "$py" -c "import quorvelin_rs"
  echo "$module_key" >"$venv/.module-stamp"
fi
