#!/usr/bin/env bash
# Runs `make test` RUNS times in a row (default 5) beside a load of twice as many busy processes as
# the host has processors, at the normal priority, and stops at the first run that fails. A test
# whose result depends on how fast the host gives it the processor fails here sooner or later.
# Not part of CI (it keeps every processor of the machine busy for the whole time).
#
# The tests labelled host_clock run the firmware on the host's clock, to show it at its real-time
# rates: it holds them against the load with the real-time priorities that the host stand-in gives
# its tasks there. A host that refuses real-time priorities (not root, no CAP_SYS_NICE) leaves
# them at the normal priority, and such a load then takes their rates away as an overloaded
# processor would: they are left out there, with a message saying so.
#
#   Tools/test_under_load.sh [RUNS]
#
# Extra arguments for make (BUILD_DIR=..., JOBS=...) come from the environment variable MAKE_ARGS.
set -u

runs=${1:-5}

case "$runs" in
'' | *[!0-9]*)
	echo "usage: $0 [RUNS]" >&2
	exit 2
	;;
esac

cd "$(dirname "$0")/.." || exit 2

load_pids=()

stop_load() {
	for pid in "${load_pids[@]}"; do
		kill "$pid" 2>/dev/null
	done

	for pid in "${load_pids[@]}"; do
		wait "$pid" 2>/dev/null
	done

	load_pids=()
}

trap stop_load EXIT
trap 'exit 130' INT TERM

# The tests are built before the load starts: the load is for the tests, not for the compiler.
# shellcheck disable=SC2086
make test-build ${MAKE_ARGS:-} || exit 1

processors=$(nproc 2>/dev/null || echo 2)

for _ in $(seq $((2 * processors))); do
	(while :; do :; done) &
	load_pids+=($!)
done

echo "load: ${#load_pids[@]} busy processes on $processors processors"

ctest_args=""
if ! chrt -f 1 true 2>/dev/null; then
	echo "no real-time priorities on this host: the tests labelled host_clock are left out"
	ctest_args="--label-exclude host_clock"
fi

for run in $(seq "$runs"); do
	echo "== make test, run $run of $runs, $(date -u +%H:%M:%S)"

	# shellcheck disable=SC2086
	if ! make test ${MAKE_ARGS:-} CTEST_ARGS="$ctest_args"; then
		echo "== run $run of $runs failed under load"
		exit 1
	fi
done

echo "== $runs runs of make test passed under load"
