/*
 * The D-type (hub) frames and S.Port values built from the vehicle's topics.
 *
 * Frame 1 (every 200 ms): acceleration, barometric altitude, battery, flight mode, GPS fix.
 * Frame 2 (every 1 s): course, position, speed, altitude, fuel, GPS seconds; zeros without a
 * recent global position.
 * Frame 3 (every 5 s): GPS date and time.
 */
#pragma once

#include "frsky_protocol.h"

#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>

namespace frsky
{

/* The records the frames are built from (a record never published stays zero). */
struct FrameInputs {
	battery_status_s battery{};
	vehicle_acceleration_s acceleration{};
	vehicle_air_data_s air_data{};
	vehicle_local_position_s local_position{};
	vehicle_global_position_s global_position{};
	sensor_gps_s gps{};
	vehicle_status_s status{};
};

/* Records older than this count as missing in frame 2. */
constexpr uint64_t FRAME2_MAX_AGE_US = 20000;

void frame1(const FrameInputs &in, DtypeFrame &frame);
void frame2(const FrameInputs &in, uint64_t now_us, DtypeFrame &frame);
void frame3(const FrameInputs &in, DtypeFrame &frame);

/* Horizontal speed of the local position (m/s). */
float ground_speed(const vehicle_local_position_s &local_position);

} // namespace frsky
