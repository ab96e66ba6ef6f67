#!/usr/bin/env bash
# `make run`: the flight controller on the host with the console on this terminal. The root
# folder gets its first-boot set-up when fresh; the supervisor runs the boot loader and then the
# application (Tools/run_supervisor.sh), and the uploader, beside it, puts IMAGE into the flash
# when the flash holds another one and has the loader start it (Tools/upload.py --if-changed).
#
#   run.sh LOADER APP IMAGE ROOT [OPTION...]
#
# The options go to the application (the supervisor passes them on). PYTHON names the
# interpreter of the uploader (python3 when unset).
#
# The uploader talks to the boot loader only: it follows the supervisor's record of the program
# that runs (ROOT.program) and ends as soon as the application runs, whose USB port belongs to a
# ground station from its first byte on. A loader window it missed is reached again with
# `reboot -b` on the console and `make upload`.
set -u

if [ $# -lt 4 ]; then
	echo "usage: $0 LOADER APP IMAGE ROOT [OPTION...]" >&2
	exit 2
fi

loader=$1
app=$2
image=$3
root=${4%/}
shift 4
tools=$(dirname "$0")
state=$root.program

bash "$tools/host_root_setup.sh" "$root" || exit
mkdir -p "$root" && rm -f "$root/dev/ttyACM0"
# No program yet: the uploader waits for the supervisor's first record.
echo "starting 0" >"$state"

"${PYTHON:-python3}" "$tools/upload.py" --port "$root/dev/ttyACM0" --state "$state" --if-changed "$image" &
uploader=$!
bash "$tools/run_supervisor.sh" --state "$state" "$loader" "$app" "$root" "$@"
code=$?
kill "$uploader" 2>/dev/null
wait "$uploader" 2>/dev/null
rm -f "$state"
exit $code
