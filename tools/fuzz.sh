#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under ASan+UBSan and runs each from its
# seed corpus for a while: usage tools/fuzz.sh [SECONDS per target, default 20] [TARGET...].
# New inputs go to a scratch copy of the seeds, so the repository's corpus stays as it is;
# a finding is kept as build/fuzz/crash-* (or leak-*, timeout-*) and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "fuzz: skipped (no clang++; tools/setup.sh installs clang-16)"
  exit 0
fi
CXX="$cxx" cmake -S . -B build/fuzz -G Ninja -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build build/fuzz -j "$(nproc)" >build/fuzz/build.log 2>&1; then
  tail -n 40 build/fuzz/build.log
  exit 1
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(gzip zstd jsonl tokenizer_json)
for t in "${targets[@]}"; do
  scratch=build/fuzz/corpus-$t
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cp fuzz/corpus/"$t"/* "$scratch"/
  echo "fuzz_$t: $seconds s"
  # -max_len bounds what one input may decode to (a zstd frame of 4 KiB can expand to
  # about 170 MB); leaks count as findings.
  status=0
  (cd build/fuzz && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ./fuzz_"$t" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 "corpus-$t" >"fuzz_$t.log" 2>&1) || status=$?
  grep -E "^stat::(number_of_executed_units|new_units_added)" "build/fuzz/fuzz_$t.log" | tr '\n' ' '
  echo
  if [ "$status" -ne 0 ]; then
    tail -n 60 "build/fuzz/fuzz_$t.log"
    exit "$status"
  fi
done
