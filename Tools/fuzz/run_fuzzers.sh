#!/usr/bin/env bash
# Runs every fuzzing target of DIR (the programs named *_fuzz) for SECONDS each, starting from the
# corpus its <target>_seeds program writes; as many at once as there are processors (FUZZ_JOBS
# overrides). A crash, leak or sanitizer report fails the run; the input that caused it is kept in
# DIR as <target>-crash-*.
#   run_fuzzers.sh DIR SECONDS
set -euo pipefail
dir=$1
seconds=$2
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: its verdict and summary go to $work/<name>.result, its exit status is the verdict.
fuzz_one() {
	local target=$1
	local name
	name=$(basename "$target")
	local corpus="$work/$name"
	mkdir -p "$corpus"
	if [ -x "${target}_seeds" ]; then
		"${target}_seeds" "$corpus"
	fi
	if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/$name-" "$corpus" 2>"$work/$name.log"; then
		{ tail -n 60 "$work/$name.log"; echo "$name: FAILED"; } >"$work/$name.result"
		return 1
	fi
	{ grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$work/$name.log" || true
	  echo "$name: clean"; } >"$work/$name.result"
}

targets=()
for target in "$dir"/*_fuzz; do
	[ -x "$target" ] && targets+=("$target")
done

if [ ${#targets[@]} -eq 0 ]; then
	echo "no fuzzing targets in $dir"
	exit 1
fi

failed=0
running=()
for target in "${targets[@]}"; do
	echo "fuzzing $(basename "$target") for $seconds s"
	fuzz_one "$target" &
	running+=($!)
	if [ ${#running[@]} -ge "$jobs" ]; then
		wait "${running[0]}" || failed=1
		running=("${running[@]:1}")
	fi
done
for pid in "${running[@]}"; do
	wait "$pid" || failed=1
done

for target in "${targets[@]}"; do
	cat "$work/$(basename "$target").result"
done
exit "$failed"
