#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine and builds the module.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(build-essential cmake ninja-build pkg-config libtbb-dev libzstd-dev zlib1g-dev
  libdeflate-dev libutf8proc-dev libabsl-dev libgtest-dev zstd)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

pip_quiet() {
  local log
  log=$(mktemp)
  if ! python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "$@" >"$log" 2>&1; then
    cat "$log"; rm -f "$log"; return 1
  fi
  rm -f "$log"
}
pip_quiet "scikit-build-core>=0.9" "numpy>=2" "awkward>=2" pytest tiktoken tokenizers regex
pip_quiet --no-build-isolation -Cbuild-dir=build/python .
python3 -c "import quorvelin_rs"

