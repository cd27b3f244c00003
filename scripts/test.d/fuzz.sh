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
mapfile -t targets < <(grep -v '^$' "$bin/fuzz_targets.txt")

# fuzz_one TARGET WORK: one fuzzer from its seeds; new inputs go to the scratch
# folder WORK so the checked-in seeds stay as they are.
fuzz_one() {
  (cd "$2" && "$bin/$1" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 "$2" "$root/tests/fuzz/corpus/$1" \
    2>"$2/log")
}

# Each fuzzer is one process on one core: they run as many at a time as there
# are cores, so each still fuzzes for its whole time on a core of its own.
jobs=$(nproc)
status=0
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  declare -A work=() pid=()
  for target in "${batch[@]}"; do
    work[$target]=$(mktemp -d)
    echo "fuzz: $target for ${SECONDS_PER_TARGET}s"
    fuzz_one "$target" "${work[$target]}" &
    pid[$target]=$!
  done
  for target in "${batch[@]}"; do
    if wait "${pid[$target]}"; then
      echo "fuzz: $target: $(tail -n 1 "${work[$target]}/log")"
      rm -rf "${work[$target]}"
    else
      tail -n 60 "${work[$target]}/log"
      echo "fuzz: $target failed (crash input kept in ${work[$target]})"
      status=1
    fi
  done
  unset work pid
done
[ $status = 0 ] || exit 1
echo "fuzz: ${#targets[@]} targets ran clean"
