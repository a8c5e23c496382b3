#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and runs the whole test suite: formatting check, the tests with warnings as errors,
# the resize and quantiser vector paths under emulated CPU models (qemu-x86_64), the tests
# again under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a bounded run of every decoder fuzz target.
#   FUZZ_SECONDS=N   seconds per fuzz target (default 45; 0 skips fuzzing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs=2
fuzz_seconds="${FUZZ_SECONDS:-45}"
bash "$root/scripts/setup.sh"

step() { printf '\n=== %s\n' "$*"; }

step "Formatting"
mapfile -t sources < <(cd "$root" && git ls-files '*.cpp' '*.h')
(cd "$root" && clang-format --dry-run --Werror "${sources[@]}")

step "Layers"
# Dependencies point down: the jobs, the image core, the codecs and the platform never include
# the application shell.
if (cd "$root" && grep -rln '#include "app/' jobs image codecs platform); then
  echo "FAILED: the files above include the application shell"
  exit 1
fi

configure() {  # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja -DPIXOLIND_WERROR=ON "$@" >/dev/null
}

step "Build and test"
configure build-ci -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$root/build-ci" -j"$jobs"
ctest --test-dir "$root/build-ci" -j"$jobs" --output-on-failure

step "Vector paths under emulated CPUs (qemu-x86_64, build-ci test binaries)"
# The resize and quantiser byte-identity tests at the level each CPU model has as its widest:
# EPYC-Rome has AVX2 without AVX-512, Nehalem has neither. The "UncappedLevel" tests also check
# that the program detects that level. Emulation is slow: only the small pictures.
emulate() {  # CPU model, its level (as PIXOLIND_EXPECT_CPU_LEVEL), test executable, filter
  local model="$1" level="$2" test="$3" filter="$4" status=0 start=$SECONDS errors
  echo "--- CPU model $model (level $level): $test --gtest_filter=$filter"
  errors="$(mktemp)"
  PIXOLIND_EXPECT_CPU_LEVEL="$level" qemu-x86_64 -cpu "$model" "$root/build-ci/tests/$test" \
    --gtest_filter="$filter" 2>"$errors" || status=$?
  # QEMU names each host feature of the model that it does not emulate, once per thread.
  grep -v "TCG doesn't support requested feature" "$errors" >&2 || true
  rm -f "$errors"
  echo "--- CPU model $model: $test done in $((SECONDS - start)) s"
  return "$status"
}
if [[ "$(uname -m)" == x86_64 ]]; then
  emulate EPYC-Rome avx2 scale_image_test '*UncappedLevel*:Levels/*/Avx2'
  emulate EPYC-Rome avx2 palette_quantizer_test '*UncappedLevel*:Levels/*SmallPictures*/Avx2'
  emulate Nehalem scalar scale_image_test '*UncappedLevel*:Levels/*/Scalar'
  emulate Nehalem scalar palette_quantizer_test '*UncappedLevel*:Levels/*SmallPictures*/Scalar'
else
  echo "Not an x86-64 machine: the build has only the plain loops; nothing to emulate."
fi

step "AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DPIXOLIND_SANITIZE=address,undefined -DPIXOLIND_BUILD_GUI=OFF \
  -DPIXOLIND_BUILD_BENCH=OFF
ninja -C "$root/build-asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure

step "ThreadSanitizer (tests that start threads)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DPIXOLIND_SANITIZE=thread -DPIXOLIND_BUILD_GUI=OFF \
  -DPIXOLIND_BUILD_BENCH=OFF
ninja -C "$root/build-tsan" -j"$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$root/build-tsan" -L threads -j"$jobs" --output-on-failure

if [[ "$fuzz_seconds" != 0 ]]; then
  step "Fuzzing (${fuzz_seconds}s per target)"
  CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXOLIND_BUILD_FUZZ=ON \
    -DPIXOLIND_SANITIZE=address,undefined -DPIXOLIND_BUILD_TESTS=OFF -DPIXOLIND_BUILD_BENCH=OFF \
    -DPIXOLIND_BUILD_GUI=OFF
  # Only the targets and their instrumented core (the plain core is built and tested above).
  mapfile -t fuzz_targets < <(cd "$root/fuzz" && ls -- *_fuzzer.cpp | sed 's/\.cpp$//')
  ninja -C "$root/build-fuzz" -j"$jobs" "${fuzz_targets[@]}"
  # The targets load with a budget of 64 MB (fuzz/fuzz_support.h): a single allocation above
  # 80 MB, or a process above 256 MB (the budget with the sanitizer's shadow, a small quarantine
  # of freed blocks, and the fuzzer's own corpus and tables, some 130 MB after ten minutes), is a
  # load that costs more than its estimate.
  export ASAN_OPTIONS="quarantine_size_mb=32:malloc_context_size=10"
  for fuzzer in "$root"/build-fuzz/fuzz/*_fuzzer; do
    name="$(basename "$fuzzer")"
    corpus="$root/build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    echo "--- $name"
    log="$root/build-fuzz/$name.log"
    if ! "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=256 -malloc_limit_mb=80 -timeout=20 \
      -artifact_prefix="$root/build-fuzz/$name-" "$corpus" "$root/tests/fixtures/seeds/${name%_fuzzer}" \
      "$root/tests/fixtures" >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "FAILED: $name found a problem (input kept as $root/build-fuzz/$name-*)"
      exit 1
    fi
    grep -E "^(stat::number_of_executed_units|Done)" "$log" | tail -n 1 || true
  done
fi

step "All tests passed"
