#!/usr/bin/env bash
# Runs every fuzzing target of DIR (the programs named *_fuzz) for SECONDS each, starting from the
# corpus its <target>_seeds program writes. A crash, leak or sanitizer report fails the run; the
# input that caused it is kept in DIR as <target>-crash-*.
#   run_fuzzers.sh DIR SECONDS
set -euo pipefail
dir=$1
seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=0
failed=0
for target in "$dir"/*_fuzz; do
	[ -x "$target" ] || continue
	name=$(basename "$target")
	corpus="$work/$name"
	mkdir -p "$corpus"
	if [ -x "${target}_seeds" ]; then
		"${target}_seeds" "$corpus"
	fi
	echo "fuzzing $name for $seconds s"
	if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/$name-" "$corpus" 2>"$work/$name.log"; then
		tail -n 60 "$work/$name.log"
		echo "$name: FAILED"
		failed=1
	else
		grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$work/$name.log" || true
		echo "$name: clean"
	fi
	targets=$((targets + 1))
done

if [ "$targets" -eq 0 ]; then
	echo "no fuzzing targets in $dir"
	exit 1
fi
exit "$failed"
