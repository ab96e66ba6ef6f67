#!/usr/bin/env bash
# Runs a command beside COUNT busy loops pinned to the processors CPUS (a taskset list such as
# 2-7), at the normal priority, and stops the loops when the command ends; exits with the
# command's status. The load CI's measurements are taken beside (docs/benchmarks-and-fuzzing.md):
#
#   Tools/busy_load.sh CPUS COUNT COMMAND [ARGUMENTS...]
#   Tools/busy_load.sh 2-7 12 /usr/bin/time -v taskset -c 0,1 bash .ci/run
set -u

if [ $# -lt 3 ]; then
	echo "usage: $0 CPUS COUNT COMMAND [ARGUMENTS...]" >&2
	exit 2
fi

cpus=$1
count=$2
shift 2

case "$count" in
'' | *[!0-9]*)
	echo "$0: COUNT must be a number" >&2
	exit 2
	;;
esac

if ! taskset -c "$cpus" true; then
	echo "$0: no such processors: $cpus" >&2
	exit 2
fi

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

for _ in $(seq "$count"); do
	taskset -c "$cpus" sh -c 'while :; do :; done' &
	load_pids+=($!)
done

echo "load: $count busy loops on processors $cpus" >&2
"$@"
