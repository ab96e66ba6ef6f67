#!/usr/bin/env bash
# Runs the flight controller on the host the way the board runs it: a reset ends the
# application's process, and the supervisor starts it again on the same root folder, so a
# reboot behaves as on the board.
#
#   run_supervisor.sh APP ROOT [OPTION...]
#
# The options are passed to the application at every start (--dynamic: the host world moves
# with the motors).
#
# Exit codes of the application (platforms/posix/include/vyr/reset.h):
#   0   end of the console's input: stop
#   10  reset: start again
#   11  reset into the boot loader: there is no boot loader for the host yet, so the
#       supervisor stops (the reset-mode word in ROOT/board/rtc_backup.bin stays 0xB007B007)
#   12  reset into the processor's own loader: none on the host, stop
#   13  reset after a crash: start again
# Any other code (a wrong command line, a sanitizer report, a signal) stops the supervisor
# with that code.
set -u

if [ $# -lt 2 ]; then
	echo "usage: $0 APP ROOT [OPTION...]" >&2
	exit 2
fi

app=$1
root=$2
shift 2

while true; do
	"$app" --root "$root" "$@"
	code=$?

	case $code in
	0)
		exit 0
		;;
	10)
		echo "[supervisor] reset: starting again" >&2
		;;
	13)
		echo "[supervisor] reset after a crash: starting again" >&2
		;;
	11)
		echo "[supervisor] reset into the boot loader: no boot loader is built for the host yet, stopping" >&2
		exit $code
		;;
	12)
		echo "[supervisor] reset into the processor's loader: there is none on the host, stopping" >&2
		exit $code
		;;
	*)
		echo "[supervisor] the application ended with exit code $code, stopping" >&2
		exit $code
		;;
	esac
done
