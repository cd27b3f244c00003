#!/usr/bin/env bash
# ThreadSanitizer over the suites whose code runs on several threads with locks:
# the Yamux sessions, the client (sessions, streams, the real program end to
# end) and the tray worker. Any report fails the run.
# $1: `build` or `run` for one half only (scripts/test times them apart); a main
# build dir or nothing for both (this tree is built on its own).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${TSAN_BUILD_DIR:-build-tsan}
MODE=${1:-}
if [ "$MODE" != run ]; then
  cmake --preset tsan -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target mux_tests client_tests tray_tests orvantis orvantis-dev-edge
fi
[ "$MODE" = build ] && exit 0

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export ORVANTIS_BIN=$PWD/$BUILD/orvantis
status=0
for suite in mux/mux_tests client/client_tests tray/tray_tests; do
  echo "tsan: $suite"
  # The 100 MiB and many-connection load cases are left to the ASan run: under
  # ThreadSanitizer they take minutes and add no new interleavings. So are the
  # hostile-peer cases, whose memory bounds are set for ASan's allocator
  # (ThreadSanitizer's shadow memory multiplies what the inspector holds).
  "$BUILD/tests/$suite" --gtest_brief=1 \
    --gtest_filter='-EndToEndLoad.*:EndToEndHostile.*:EndToEnd.TcpEchoOf100MiBKeepsEveryByte:EndToEndGoYamux.TcpEchoKeepsEveryByteAndManyConnectionsRunAtOnce' \
    || status=1
done
[ $status = 0 ] && echo "tsan: no reports"
exit $status
