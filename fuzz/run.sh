#!/usr/bin/env bash
# Builds the daemon's libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on every library) and runs each for a while. A crash is written into fuzz/corpus/<target>/,
# where it becomes a regression case that every build's tests run.
#
#   fuzz/run.sh [seconds per target, default 300] [target ...]
#   targets: common_socket slot_dispatch (default: both)
set -euo pipefail
. "$(dirname "$0")/../scripts/common.sh"

seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(common_socket slot_dispatch)

zanb_ensure_packages
build="$ZANB_ROOT/build-fuzz"
# The stand-in USB bus, plainly built: clang cannot put its sanitizer runtimes into a shared object.
cmake -S "$ZANB_ROOT" -B "$build/standin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANB_BENCH=OFF >/dev/null
cmake --build "$build/standin" -j "$ZANB_JOBS" --target vusb vtokenctl
CC=clang CXX=clang++ cmake -S "$ZANB_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZANB_FUZZ=ON -DZANB_BENCH=OFF -DZANB_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DZANB_FUZZ_STANDIN_DIR="$build/standin/vtoken/usb" -DZANB_FUZZ_STANDIN_TOOL="$build/standin/vtoken/vtokenctl" \
  >/dev/null
cmake --build "$build" -j "$ZANB_JOBS" --target $(printf 'fuzz_%s ' "${targets[@]}")

status=0
for t in "${targets[@]}"; do
  corpus="$ZANB_ROOT/fuzz/corpus/$t"
  work="$build/corpus-work/$t"
  mkdir -p "$work"
  echo "== fuzz_$t for ${seconds}s"
  # New interesting inputs go to the work corpus; the stored seeds are only read.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$corpus/" "$work" "$corpus" || status=1
done
[ $status -eq 0 ] || echo "crashes were saved in fuzz/corpus/<target>/: they run as regression tests now"
exit $status
