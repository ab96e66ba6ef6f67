/*
 * Record builders of the MSP OSD: each turns topic records into one MSP payload record, as the
 * goggles' display expects it (texts, font symbols, units). Pure functions apart from the status
 * line, which feeds the scrolling display; times are the caller's microseconds.
 */
#pragma once

#include "MessageDisplay.hpp"
#include "msp_defines.h"

#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>

#include <stdint.h>

namespace msp_osd
{

// Font symbols of the receiving display.
enum Symbol : uint8_t {
	SYM_RSSI = 1,
	SYM_HEADING_LINE = 3,
	SYM_ROLL = 20,
	SYM_PITCH = 21,
	SYM_SAT_L = 30,
	SYM_SAT_R = 31,
	SYM_HOMEFLAG = 113,
	SYM_ALTITUDE = 127,
	SYM_LAT = 137,
	SYM_BATT_FULL = 145,
	SYM_BATT_5 = 147,
	SYM_BATT_3 = 149,
	SYM_BATT_EMPTY = 150,
	SYM_LON = 152,
};

/* What the status line keeps between cycles: when the shown warning came. */
struct StatusLineState {
	uint64_t warning_stamp_us{0};
};

msp_fc_variant_t construct_FC_VARIANT();
msp_status_t construct_STATUS(const vehicle_status_s &vehicle_status);
msp_rc_t construct_RC(const input_rc_s &input_rc);
msp_battery_state_t construct_BATTERY_STATE(const battery_status_s &battery_status);

msp_rendor_rssi_t construct_rendor_RSSI(const input_rc_s &input_rc);
msp_rendor_battery_state_t construct_rendor_BATTERY_STATE(const battery_status_s &battery_status);
msp_rendor_latitude_t construct_rendor_GPS_LAT(const sensor_gps_s &gps);
msp_rendor_longitude_t construct_rendor_GPS_LON(const sensor_gps_s &gps);
msp_rendor_satellites_used_t construct_rendor_GPS_NUM(const sensor_gps_s &gps);
/* Distance to home in whole metres: 0 unless home has its horizontal and local position and the
 * global position is less than 1 s old at now (one from the future counts as fresh). */
msp_rendor_distanceToHome_t construct_rendor_distanceToHome(const home_position_s &home,
		const vehicle_global_position_s &global_position, uint64_t now);
msp_rendor_pitch_t construct_rendor_PITCH(const vehicle_attitude_s &attitude);
msp_rendor_roll_t construct_rendor_ROLL(const vehicle_attitude_s &attitude);
msp_rendor_altitude_t construct_ALTITUDE(const sensor_gps_s &gps, const vehicle_local_position_s &local_position);

/*
 * The status line at now: the arming state and flight mode from vehicle_status ("???" for both
 * when it is more than 1 s old), the heading from the attitude's yaw ("N?" when it is more than
 * 1 s old, unchanged for a yaw that is not a number), the text of log_message as the warning when
 * one arrived (non-null) with a severity of log_level or lower; a warning is cleared once its
 * stamp is more than 30 s old. The display scrolls it; the result holds its 12 characters, a
 * terminator and zeros.
 */
msp_name_t construct_display_message(const vehicle_status_s &vehicle_status, const vehicle_attitude_s &attitude,
				     const log_message_s *log_message, int32_t log_level, MessageDisplay &display,
				     StatusLineState &state, uint64_t now);

} // namespace msp_osd
