# Shared by the sweep scripts (sourced): the build folders, the work folder and one test process
# per shard.
#
#   sweep_prepare <test program> <variable prefix> <work folder stem>
#       checks $BUILD (required) and $UPDATE_BUILD (default: $BUILD) and makes them absolute, sets
#       TEST to the program in $BUILD/tests/e2e, makes $WORK (a new folder when empty) and removes
#       the tables and logs of an earlier sweep there
#   run_test <name> <arguments...>
#       runs $TEST with its own HOME, TMPDIR and config folder below $WORK/<name>, the release in
#       $WORK/release, <prefix>_BUILD set to $UPDATE_BUILD and <prefix>_TABLE to
#       $WORK/table-<name>.tsv; its output goes to $WORK/<name>.log

sweep_prepare() {
  local program=$1
  SWEEP_PREFIX=$2
  [ -n "$BUILD" ] || { echo "$0: --build is required" >&2; exit 2; }
  BUILD=$(cd "$BUILD" && pwd)
  UPDATE_BUILD=$(cd "${UPDATE_BUILD:-$BUILD}" && pwd)
  TEST=$BUILD/tests/e2e/$program
  [ -x "$TEST" ] || { echo "$0: build $program in $BUILD first" >&2; exit 2; }
  [ -x "$UPDATE_BUILD/src/update" ] || { echo "$0: no $UPDATE_BUILD/src/update" >&2; exit 2; }
  [ -n "$WORK" ] || WORK=$(mktemp -d "${TMPDIR:-/tmp}/$3.XXXXXX")
  mkdir -p "$WORK"
  WORK=$(cd "$WORK" && pwd)
  rm -f "$WORK"/table*.tsv "$WORK"/*.log
}

run_test() {
  local name=$1; shift
  mkdir -p "$WORK/$name/home" "$WORK/$name/tmp" "$WORK/$name/config"
  env QT_QPA_PLATFORM=offscreen HOME="$WORK/$name/home" TMPDIR="$WORK/$name/tmp" \
    VX3_CONFIG_DIR="$WORK/$name/config" "${SWEEP_PREFIX}_BUILD=$UPDATE_BUILD" \
    VX_E2E_RELEASE_DIR="$WORK/release" "${SWEEP_PREFIX}_TABLE=$WORK/table-$name.tsv" \
    QTEST_FUNCTION_TIMEOUT=86400000 "$TEST" "$@" > "$WORK/$name.log" 2>&1
}
