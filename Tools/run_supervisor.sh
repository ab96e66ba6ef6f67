#!/usr/bin/env bash
# Runs the flight controller on the host the way the board runs it: the boot loader first, which
# starts the application (or waits for an upload); a reset ends the application's process and the
# chain starts again from the boot loader on the same root folder.
#
#   run_supervisor.sh [--state FILE] LOADER APP ROOT [OPTION...]
#
# With --state, FILE records the program that runs, for an upload host beside it
# (Tools/upload.py --state): "bootloader N" or "application N" (N counts the programs started),
# written before the program starts and after the ports of the one before are gone; the file is
# removed when the supervisor ends.
#
# The options are passed to the application at every start (--dynamic: the host world moves
# with the motors; --lockstep, --speed FACTOR, --host-clock: the clock); the boot loader takes none.
#
# Exit codes of the two programs (platforms/common/include/vyr/reset.h):
#   0   end of the console's input (the power switch): stop
#   10  reset: the boot loader, then the application
#   11  reset into the boot loader: the boot loader, which stays (the reset-mode word in
#       ROOT/board/rtc_backup.bin holds 0xB007B007 until it has read it)
#   12  reset into the processor's own loader: none on the host, stop
#   13  reset after a crash: the boot loader, then the application
#   20  the boot loader starts the application
# Any other code (a wrong command line, a sanitizer report, a signal) stops the supervisor with
# that code.
#
# The ports of a program that ended are gone: their links in ROOT/dev are removed before the next
# program starts, so an upload host finds only the ports of the program that runs.
set -u

state=
if [ "${1:-}" = "--state" ] && [ $# -ge 2 ]; then
	state=$2
	shift 2
fi

if [ $# -lt 3 ]; then
	echo "usage: $0 [--state FILE] LOADER APP ROOT [OPTION...]" >&2
	exit 2
fi

loader=$1
app=$2
root=$3
shift 3

remove_port_links() {
	if [ -d "$root/dev" ]; then
		find "$root/dev" -maxdepth 1 -type l -delete
	fi
}

# record NAME: the program about to start, replaced in one step (a reader sees the old or the new).
started=0
record() {
	if [ -n "$state" ]; then
		started=$((started + 1))
		echo "$1 $started" >"$state.tmp" && mv -f "$state.tmp" "$state"
	fi
}

if [ -n "$state" ]; then
	trap 'rm -f "$state" "$state.tmp"' EXIT
fi

program=$loader

while true; do
	if [ "$program" = "$app" ]; then
		record application
	else
		record bootloader
	fi

	if [ "$program" = "$app" ]; then
		"$program" --root "$root" "$@"
	else
		"$program" --root "$root"
	fi
	code=$?
	remove_port_links

	case $code in
	0)
		exit 0
		;;
	20)
		echo "[supervisor] boot loader: starting the application" >&2
		program=$app
		;;
	10)
		echo "[supervisor] reset: starting again" >&2
		program=$loader
		;;
	11)
		echo "[supervisor] reset into the boot loader" >&2
		program=$loader
		;;
	13)
		echo "[supervisor] reset after a crash: starting again" >&2
		program=$loader
		;;
	12)
		echo "[supervisor] reset into the processor's loader: there is none on the host, stopping" >&2
		exit $code
		;;
	*)
		echo "[supervisor] $(basename "$program") ended with exit code $code, stopping" >&2
		exit $code
		;;
	esac
done
