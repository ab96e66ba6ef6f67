/*
 * GHSTTelemetry (ghst_telemetry.hpp).
 */
#include "ghst_telemetry.hpp"

#include <lib/rc/common_rc.h>
#include <lib/rc/ghst.h>

#include <math.h>
#include <matrix/constants.hpp>

// The descriptor is only borrowed: nothing here configures or closes it, so the owner must have
// set up the line and must keep it open while update() is called.
GHSTTelemetry::GHSTTelemetry(int uart_fd) :
	_uart_fd(uart_fd)
{
}

bool GHSTTelemetry::update(const hrt_abstime &now)
{
	// 1000000 / (10 x 3) is 33333 us in integer division, the gap after a sent frame before
	// another may follow.
	static constexpr hrt_abstime kMinIntervalUs = 1000000 / (UPDATE_RATE_HZ * NUM_DATA_TYPES);

	if (now - _last_update <= kMinIntervalUs) {
		return false;
	}

	bool sent = false;

	switch (_next_type) {
	case 0: sent = send_battery_status(); break;

	case 1: sent = send_gps1_status(); break;

	case 2: sent = send_gps2_status(); break;
	}

	// The turn passes on even when nothing went out, so a silent topic cannot hold up the other
	// two.
	_next_type = (_next_type + 1) % NUM_DATA_TYPES;

	// Only a sent frame restarts the interval; after an empty turn or a failed write the next call
	// may try the next type at once.
	if (sent) {
		_last_update = now;
	}

	return sent;
}

bool GHSTTelemetry::send_battery_status()
{
	battery_status_s battery;

	if (!_battery_status_sub.update(&battery)) {
		return false;
	}

	// With the scale factors, 16 V becomes 1600, 2.5 A becomes 250 and 1200 mAh becomes 120.
	return ghst_send_telemetry_battery_status(_uart_fd,
			rc_saturated<uint16_t>(battery.voltage_v * FACTOR_VOLTS_TO_10MV),
			rc_saturated<uint16_t>(battery.current_a * FACTOR_AMPS_TO_10MA),
			rc_saturated<uint16_t>(battery.discharged_mah * FACTOR_MAH_TO_10MAH));
}

bool GHSTTelemetry::send_gps1_status()
{
	sensor_gps_s gps;

	if (!_vehicle_gps_position_sub.update(&gps)) {
		return false;
	}

	// Below sea level the field carries the two's complement of the negative altitude.
	const int16_t altitude = rc_saturated<int16_t>(round(gps.altitude_msl_m));
	// Degrees go out as integers scaled by 1e7, so 46.5 becomes 465000000. The scaling is done
	// before rounding to keep the fraction.
	return ghst_send_telemetry_gps1_status(_uart_fd, rc_saturated<int32_t>(round(gps.latitude_deg * 1e7)),
					       rc_saturated<int32_t>(round(gps.longitude_deg * 1e7)), static_cast<uint16_t>(altitude));
}

bool GHSTTelemetry::send_gps2_status()
{
	sensor_gps_s gps;

	if (!_vehicle_gps_position_secondary_sub.update(&gps)) {
		return false;
	}

	// Ground speed in cm/s; the course in hundredths of a degree.
	const uint16_t ground_speed = rc_saturated<uint16_t>(static_cast<double>(gps.vel_m_s) * 100.0);
	// Radians to degrees to hundredths: pi / 2 gives 90 degrees and is sent as 9000.
	const uint16_t course = rc_saturated<uint16_t>(static_cast<double>(gps.cog_rad) * 180.0 / matrix::kPi * 100.0);
	return ghst_send_telemetry_gps2_status(_uart_fd, ground_speed, course, gps.satellites_used, 0, 0, 0);
}
