# Shared by scripts/test: runs each step as a timed phase with its output in a
# log of its own, and prints a table of phases at the end.
#
# phase NAME COMMAND...        runs COMMAND; a failure prints its whole log
# build_phase NAME COMMAND...  the same, and adds the compiler cache's hit rate
# phase_beside NAME COMMAND... starts COMMAND as a phase that runs beside the
#                              next ones (one that mostly waits, measures a program
#                              that is not being built, or fills the cores a build
#                              leaves idle); phase_join waits for every such phase
#                              and adds their rows
# phase_table                  prints every phase, then the total; returns 1 when
#                              one failed

PHASE_LOGS=${PHASE_LOGS:-build-logs}
PHASE_CCACHE_DIR=${ORVANTIS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvantis}/ccache
PHASE_ROWS=()
PHASE_FAILED=0
declare -A PHASE_FAILURES=() # name -> 1 for each phase that failed
PHASE_START=$SECONDS
mkdir -p "$PHASE_LOGS"

# ccache_counts: "hits misses" of the cache so far.
ccache_counts() {
  command -v ccache >/dev/null || { echo "0 0"; return; }
  CCACHE_DIR=$PHASE_CCACHE_DIR ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
    $1 == "cache_miss" { m += $2 }
    END { print h + 0, m + 0 }'
}

# phase_done NAME STATUS START NOTE [END]: adds the phase's row; a failure prints its log.
phase_done() {
  local name=$1 status=$2 start=$3 note=$4 end=${5:-$SECONDS} result=ok log="$PHASE_LOGS/$1.log"
  if [ "$status" != 0 ]; then
    result="FAILED ($status)"
    PHASE_FAILED=1
    PHASE_FAILURES[$name]=1
    echo "phase: $name failed; its log ($log):"
    cat "$log"
  fi
  PHASE_ROWS+=("$(printf '%-24s %6d s  %-8s %s' "$name" $((end - start)) "${result%% *}" "$note")")
  echo "phase: $name $result in $((end - start)) s${note:+, $note}"
}

# run_phase NAME CACHE_COLUMN COMMAND...
run_phase() {
  local name=$1 with_cache=$2 start status=0 before after rate=""
  shift 2
  start=$SECONDS
  [ "$with_cache" = 1 ] && before=$(ccache_counts)
  echo "phase: $name ..."
  "$@" >"$PHASE_LOGS/$name.log" 2>&1 </dev/null || status=$?
  if [ "$with_cache" = 1 ]; then
    after=$(ccache_counts)
    rate=$(echo "$before $after" | awk '{ h = $3 - $1; m = $4 - $2;
      if (h + m == 0) print "nothing to compile"; else printf "ccache %d/%d hits (%d%%)", h, h + m, 100 * h / (h + m) }')
  fi
  phase_done "$name" $status "$start" "$rate"
}

phase() { run_phase "$1" 0 "${@:2}"; }

BESIDE_PIDS=() BESIDE_NAMES=() BESIDE_STARTS=()
phase_beside() {
  BESIDE_NAMES+=("$1") BESIDE_STARTS+=("$SECONDS")
  echo "phase: $1 (beside the next phases) ..."
  # The phase writes its status and end time itself: it may end long before the join.
  {
    local status=0
    "${@:2}" >"$PHASE_LOGS/$1.log" 2>&1 </dev/null || status=$?
    echo "$status $SECONDS" >"$PHASE_LOGS/.$1.end"
  } &
  BESIDE_PIDS+=($!)
}

# Waits for every phase started beside, in the order they were started.
phase_join() {
  local i name status end
  for i in "${!BESIDE_PIDS[@]}"; do
    name=${BESIDE_NAMES[$i]} status=1 end=$SECONDS
    wait "${BESIDE_PIDS[$i]}" || true
    [ -f "$PHASE_LOGS/.$name.end" ] && read -r status end <"$PHASE_LOGS/.$name.end"
    rm -f "$PHASE_LOGS/.$name.end"
    phase_done "$name" "$status" "${BESIDE_STARTS[$i]}" "(beside the phases above it)" "$end"
  done
  BESIDE_PIDS=() BESIDE_NAMES=() BESIDE_STARTS=()
}
build_phase() { run_phase "$1" 1 "${@:2}"; }

phase_table() {
  echo
  printf '%-24s %8s  %-8s %s\n' phase time result "compiler cache"
  local row
  for row in "${PHASE_ROWS[@]}"; do echo "$row"; done
  printf '%-24s %6d s\n' total $((SECONDS - PHASE_START))
  echo "logs: $PHASE_LOGS/"
  return $PHASE_FAILED
}
