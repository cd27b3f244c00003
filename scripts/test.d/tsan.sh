#!/usr/bin/env bash
# ThreadSanitizer over the suites whose code runs on several threads with locks:
# the waker and runtime (with the waker's stress test), the Yamux sessions, the
# client (sessions, streams, the real program end to end) and the tray worker.
# Any report fails the run. TSAN_STRESS_COPIES=N runs N copies of each suite at
# once (scripts/stress).
# $1: `build` or `run` for one half only (scripts/test times them apart); a main
# build dir or nothing for both (this tree is built on its own).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${TSAN_BUILD_DIR:-build-tsan}
MODE=${1:-}
if [ "$MODE" != run ]; then
  cmake --preset tsan -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target platform_tests mux_tests client_tests tray_tests orvantis orvantis-dev-edge
fi
[ "$MODE" = build ] && exit 0

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export ORVANTIS_BIN=$PWD/$BUILD/orvantis
COPIES=${TSAN_STRESS_COPIES:-1}
# The 100 MiB and many-connection load cases are left to the ASan run: under
# ThreadSanitizer they take minutes and add no new interleavings. So are the
# hostile-peer cases, whose memory bounds are set for ASan's allocator
# (ThreadSanitizer's shadow memory multiplies what the inspector holds), and
# the thousands of stuck visitors (the same interleavings as the idle case).
SKIP='-EndToEndLoad.*:EndToEndHostile.*:EndToEnd.TcpEchoOf100MiBKeepsEveryByte:EndToEndGoYamux.TcpEchoKeepsEveryByteAndManyConnectionsRunAtOnce'
SKIP+=':EndToEndStuck.ThousandsOfStuckVisitorsFromOneAddressLeaveRoomForOthers'
status=0
pids=()
for suite in platform/platform_tests mux/mux_tests client/client_tests tray/tray_tests; do
  for copy in $(seq "$COPIES"); do
    if [ "$COPIES" = 1 ]; then
      echo "tsan: $suite"
      "$BUILD/tests/$suite" --gtest_brief=1 --gtest_filter="$SKIP" || status=1
    else
      log="${PHASE_LOGS:-build-logs}/tsan-$(basename "$suite")-$copy.log"
      mkdir -p "$(dirname "$log")"
      "$BUILD/tests/$suite" --gtest_brief=1 --gtest_filter="$SKIP" >"$log" 2>&1 &
      pids+=("$!:$log")
    fi
  done
done
for entry in "${pids[@]}"; do
  wait "${entry%%:*}" || { status=1; echo "tsan: failed, log ${entry#*:}:"; cat "${entry#*:}"; }
done
[ $status = 0 ] && echo "tsan: no reports"
exit $status
