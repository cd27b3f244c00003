#!/usr/bin/env bash
# Builds the release files (scripts/release) and tests them (scripts/test-release):
# the portable Linux programs, the Debian package and the update channel, the
# Windows program's update under Wine included. ORVANTIS_SKIP_RELEASE=1 leaves it
# out. $1: the main build dir (its dev Edge, and its program as the previous build).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${ORVANTIS_SKIP_RELEASE:-}" = 1 ]; then
  echo "release: skipped (ORVANTIS_SKIP_RELEASE=1)"
  exit 0
fi
start=$SECONDS
bash scripts/release
echo "release: built in $((SECONDS - start)) s"
start=$SECONDS
bash scripts/test-release "$1"
echo "release: tested in $((SECONDS - start)) s"
