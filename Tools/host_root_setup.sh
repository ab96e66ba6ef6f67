#!/usr/bin/env bash
# First-boot set-up of a fresh root folder for the host application, as a board leaves its
# factory: the host's sensor chips are models without offsets or scale errors, so their identity
# calibration (device ids, unit scales) is right for them, and the host's transmitter sends 18
# channels (16 proportional, 2 digital) with the sticks on channels 1 to 4 (roll, pitch,
# throttle, yaw) through an SBUS receiver, as a radio calibration and a first flight would record
# it. Both go into the SD card's etc/config.txt, which the start-up script runs before the sensors
# start; each value is set only while its slot is still unset, so a calibration of the user's own
# is kept. The firmware's defaults stay uncalibrated: a real board refuses to arm until it is
# calibrated.
#
#   host_root_setup.sh ROOT
#
# A root folder that exists and holds anything (one that has booted) is left as it is.
set -eu

if [ $# -ne 1 ]; then
	echo "usage: $0 ROOT" >&2
	exit 2
fi

root=$1

if [ -d "$root" ] && [ -n "$(ls -A "$root")" ]; then
	exit 0
fi

mkdir -p "$root/fs/microsd/etc"

# slot PARAM VALUE [PARAM VALUE...]: the lines that set the pairs while the first is 0 (UNSET=-1
# slot ...: while it is -1).
slot() {
	printf 'if param compare -s %s %s\nthen\n' "$1" "${UNSET:-0}"

	while [ $# -ge 2 ]; do
		printf '\tparam set %s %s\n' "$1" "$2"
		shift 2
	done

	printf 'fi\n'
}

{
	echo "# Written by Tools/host_root_setup.sh into a fresh root folder: the identity calibration of"
	echo "# the host's sensor models and the host transmitter's channels, each set only while unset."
	echo "# Remove these lines to start uncalibrated."
	# The device ids of the two IMUs (BMI270 on SPI) and the compass (on I2C), as the
	# drivers publish them.
	slot CAL_ACC0_ID 3604490 CAL_ACC0_XSCALE 1 CAL_ACC0_YSCALE 1 CAL_ACC0_ZSCALE 1
	slot CAL_ACC1_ID 3604514 CAL_ACC1_XSCALE 1 CAL_ACC1_YSCALE 1 CAL_ACC1_ZSCALE 1
	slot CAL_GYRO0_ID 3604490
	slot CAL_GYRO1_ID 3604514
	slot CAL_MAG0_ID 396809 CAL_MAG0_XSCALE 1 CAL_MAG0_YSCALE 1 CAL_MAG0_ZSCALE 1
	slot RC_CHAN_CNT 18
	slot RC_MAP_ROLL 1
	slot RC_MAP_PITCH 2
	slot RC_MAP_THROTTLE 3
	slot RC_MAP_YAW 4
	# The receiver's protocol (SBUS, 2), as the RC input driver remembers it once it has held for
	# a while: with it the driver takes the transmitter within a frame of its switching on,
	# instead of when its scan of the protocols comes round to SBUS (up to 1.7 s).
	UNSET=-1 slot RC_INPUT_PROTO 2
} >"$root/fs/microsd/etc/config.txt"

echo "[setup] fresh root folder $root: calibrated for the host's sensor models and transmitter (fs/microsd/etc/config.txt)"
