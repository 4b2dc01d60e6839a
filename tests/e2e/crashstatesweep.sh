#!/usr/bin/env bash
# Every crash state of the real two-step update (crashstate_test, tests/e2e/crashstatetest.cpp):
# one clean update is recorded, the states a power loss can leave are built from it under the
# "ordered" and the "weak" file system model (tests/tools/crashstate/crashstatemodel.h), and each
# is materialised and followed by the installed updater's next start and a clean run.  Shards of
# the states run in parallel; at the end a table of every state's outcome is printed (and kept
# as <work>/table.tsv).
#
#   tests/e2e/crashstatesweep.sh --build <build dir> [--update-build <build dir>] [--jobs <n>]
#                                [--work <dir>] [--sample]
#
# --build         the build holding crashstate_test and the injector (tests/tools/iofault)
# --update-build  the build whose src/update is tested (default: --build)
# --jobs          shards run at once (default 6)
# --sample        the CI sample instead of every state
#
# Exit status 0 when every state passed, 1 otherwise.
set -euo pipefail

BUILD=""
UPDATE_BUILD=""
JOBS=6
WORK=""
FUNCTION=all
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --update-build) UPDATE_BUILD=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --sample) FUNCTION=sample; shift ;;
    *) echo "usage: $0 --build <dir> [--update-build <dir>] [--jobs <n>] [--work <dir>] [--sample]" >&2
       exit 2 ;;
  esac
done
. "$(dirname "$0")/sweepshards.sh"
sweep_prepare crashstate_test VX_CRASHSTATE vx-crashstate

START=$SECONDS
echo "== release and record ($WORK)"
VX_E2E_RELEASE_BUILD=1 run_test release releaseAndRecord || true
grep -E '^(QINFO|PASS|FAIL)' "$WORK/release.log" | grep -v 'TestCase()$' || { tail -20 "$WORK/release.log"; exit 1; }
grep -q '^PASS   : CrashStateTest::releaseAndRecord' "$WORK/release.log" || { tail -20 "$WORK/release.log"; exit 1; }

echo "== $FUNCTION states in $JOBS shards"
pids=()
for ((i = 0; i < JOBS; i++)); do
  VX_CRASHSTATE_ALL=1 VX_CRASHSTATE_SHARD="$i/$JOBS" run_test "shard$i" "$FUNCTION" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

TABLE=$WORK/table.tsv
printf 'state\tmodel\tvariant\tnext start\tbundle\tms\tverdict\twhy\tdescription\n' > "$TABLE"
cat "$WORK"/table-shard*.tsv >> "$TABLE" 2>/dev/null || true
rows=$(($(wc -l < "$TABLE") - 1))
failed=$(awk -F'\t' 'NR > 1 && $7 != "PASS"' "$TABLE" | wc -l)
# The table: the state, its model and variant, what the next start reported, the bundle after it,
# the verdict and its reason.
cut -f1-5,7,8 "$TABLE" | column -t -s $'\t'
echo
for model in ordered weak; do
  awk -F'\t' -v m="$model" 'NR > 1 && $2 == m { n++; if ($7 == "PASS") p++ }
    END { printf "   %-8s %4d states, %4d passed, %4d failed\n", m, n, p, n - p }' "$TABLE"
done
echo "== $rows states, $((rows - failed)) passed, $failed failed, in $((SECONDS - START)) s (table: $TABLE)"
# States by verdict and the first words of the reason.
awk -F'\t' 'NR > 1 { r = $8; sub(/^; /, "", r); sub(/[:(].*/, "", r); n[$7 "  " r]++ }
  END { for (k in n) printf "   %5d  %s\n", n[k], k }' "$TABLE" | sort -rn
[ "$failed" -eq 0 ]
