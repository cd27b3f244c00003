#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each one for a
# bounded time from its seed corpus; any crash or sanitizer report fails.
# $1: `build` or `run` for one half only (scripts/test times them apart); a main
# build dir or nothing for both (the fuzz tree is built on its own).
set -euo pipefail
cd "$(dirname "$0")/../.."

SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
CXX_FUZZ=${FUZZ_CXX:-clang++}

lock() {
  if [ -n "${ORVANTIS_BUILD_LOCK:-}" ]; then flock "$ORVANTIS_BUILD_LOCK" "$@"; else "$@"; fi
}

MODE=${1:-}
if [ "$MODE" != run ]; then
  lock cmake -S tests/fuzz -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" >/dev/null
  lock cmake --build "$BUILD"
fi
[ "$MODE" = build ] && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

bin=$(cd "$BUILD" && pwd)
root=$(pwd)
mapfile -t targets < "$bin/fuzz_targets.txt"
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  work=$(mktemp -d)
  seeds="$root/tests/fuzz/corpus/$target"
  # New inputs go to a scratch folder so the checked-in seeds stay as they are.
  echo "fuzz: $target for ${SECONDS_PER_TARGET}s"
  (cd "$work" && "$bin/$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 \
      "$work" "$seeds" 2>"$work/log") || {
    tail -n 60 "$work/log"
    echo "fuzz: $target failed (crash input kept in $work)"
    exit 1
  }
  tail -n 1 "$work/log"
  rm -rf "$work"
done
echo "fuzz: ${#targets[@]} targets ran clean"
