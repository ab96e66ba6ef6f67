/*
 * CRSFTelemetry (crsf_telemetry.hpp).
 */
#include "crsf_telemetry.hpp"

#include <lib/rc/common_rc.h>
#include <lib/rc/crsf.h>
#include <matrix/math.hpp>

#include <math.h>
#include <matrix/constants.hpp>

namespace
{

// Turns vehicle topics into CRSF telemetry, one frame per time slot. update() limits the rate and
// lets _next_type choose one of four senders; the sender takes the new record of its topic, scales
// it to the integer units of the wire and writes it through a crsf_send_telemetry function. The
// turn moves on whether or not a frame went out, so a quiet topic does not hold up the others.
constexpr double kRadToDeg = 180.0 / matrix::kPi;

} // namespace

CRSFTelemetry::CRSFTelemetry(int uart_fd) :
	_uart_fd(uart_fd)
{
}

// The longest name, "Altitude Cruise", is exactly the 15 characters the frame builder keeps; a
// longer one would be cut.
const char *CRSFTelemetry::flight_mode_name(uint8_t nav_state, const char *unknown)
{
	switch (nav_state) {
	case 0: return "Manual";

	case 1: return "Altitude";

	case 2: return "Position";

	case 3: return "Mission";

	case 4: return "Auto";

	case 5: return "Return";

	case 8: return "Altitude Cruise";

	case 10: return "Acro";

	case 12: return "Auto";

	case 13: return "Terminate";

	case 14: return "Offboard";

	case 15: return "Stabilized";

	case 17:
	case 18:
	case 19:
	case 20: return "Auto";

	default: return unknown;
	}
}

bool CRSFTelemetry::update(const hrt_abstime &now)
{
	// Zero means that no slot has been used yet, so the first call goes ahead at once.
	if (_last_update != 0 && now - _last_update < kSlotUs) {
		return false;
	}

	_last_update = now;
	bool sent = false;

	switch (_next_type) {
	case 0: sent = send_battery(); break;

	case 1: sent = send_gps(); break;

	case 2: sent = send_attitude(); break;

	case 3: sent = send_flight_mode(); break;
	}

	_next_type = (_next_type + 1) % num_data_types;
	return sent;
}

bool CRSFTelemetry::send_battery()
{
	battery_status_s battery;

	if (!_battery_status_sub.update(&battery)) {
		return false;
	}

	return crsf_send_telemetry_battery(_uart_fd, rc_saturated<uint16_t>(battery.voltage_v * 10.0),
					   rc_saturated<uint16_t>(battery.current_a * 10.0),
					   rc_saturated<uint32_t>(fmin(battery.discharged_mah, 0xFFFFFF)), // 24 bits
					   rc_saturated<uint8_t>(battery.remaining * 100.0));
}

// Latitude and longitude are rounded because the product with 1e7 can land just under a whole
// number. A speed of 5 m/s gives 180 and an altitude of 400 m gives 1400.
bool CRSFTelemetry::send_gps()
{
	sensor_gps_s gps;

	if (!_vehicle_gps_position_sub.update(&gps)) {
		return false;
	}

	// Ground speed in 0.1 km/h, heading in 0.01 degrees (a negative course gives 0), altitude in
	// metres above -1000.
	return crsf_send_telemetry_gps(_uart_fd, rc_saturated<int32_t>(round(gps.latitude_deg * 1e7)),
				       rc_saturated<int32_t>(round(gps.longitude_deg * 1e7)),
				       rc_saturated<uint16_t>(static_cast<double>(gps.vel_m_s) * 3.6 * 10.0),
				       rc_saturated<uint16_t>(static_cast<double>(gps.cog_rad) * kRadToDeg * 100.0),
				       rc_saturated<uint16_t>(round(gps.altitude_msl_m + 1000.0)),
				       gps.satellites_used);
}

bool CRSFTelemetry::send_attitude()
{
	vehicle_attitude_s attitude;

	if (!_vehicle_attitude_sub.update(&attitude)) {
		return false;
	}

	// Pitch, roll, yaw is the order the frame builder takes. At 10000 units per radian half a turn
	// is 31416, which still fits int16_t.
	const matrix::Eulerf euler{matrix::Quatf(attitude.q)};
	return crsf_send_telemetry_attitude(_uart_fd, rc_saturated<int16_t>(euler.theta() * 10000.0),
					    rc_saturated<int16_t>(euler.phi() * 10000.0),
					    rc_saturated<int16_t>(euler.psi() * 10000.0));
}

bool CRSFTelemetry::send_flight_mode()
{
	vehicle_status_s status;

	if (!_vehicle_status_sub.update(&status)) {
		return false;
	}

	return crsf_send_telemetry_flight_mode(_uart_fd, flight_mode_name(status.nav_state));
}
