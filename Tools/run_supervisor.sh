#!/usr/bin/env bash
# Runs the flight controller on the host the way the board runs it: the boot loader first, which
# starts the application (or waits for an upload); a reset ends the application's process and the
# chain starts again from the boot loader on the same root folder.
#
#   run_supervisor.sh LOADER APP ROOT [OPTION...]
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

if [ $# -lt 3 ]; then
	echo "usage: $0 LOADER APP ROOT [OPTION...]" >&2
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

program=$loader

while true; do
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
