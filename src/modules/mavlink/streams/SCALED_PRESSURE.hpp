/*
 * SCALED_PRESSURE, SCALED_PRESSURE2 and SCALED_PRESSURE3: barometer and differential pressure of
 * instance 0, 1 and 2 in hPa with their temperatures, on a new record of either.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/sensor_baro.h>

#include <math.h>
#include <string.h>

// Merges the barometer and the differential pressure sensor of one instance into a message, for
// three message types that share a layout. N selects the instance, name and id. News from either
// sensor triggers sending, and the other sensor then contributes its latest record, or zeros if it
// has none.
template<int N>
class MavlinkStreamScaledPressureN : public MavlinkStream
{
public:
	static_assert(N >= 0 && N <= 2, "three instances");

	MAVLINK_STREAM_IDENTITY(MavlinkStreamScaledPressureN<N>,
				N == 0 ? "SCALED_PRESSURE" : N == 1 ? "SCALED_PRESSURE2" : "SCALED_PRESSURE3",
				N == 0 ? MAVLINK_MSG_ID_SCALED_PRESSURE : N == 1 ? MAVLINK_MSG_ID_SCALED_PRESSURE2 : MAVLINK_MSG_ID_SCALED_PRESSURE3)

	unsigned get_size() override
	{
		return _sensor_baro_sub.advertised() || _differential_pressure_sub.advertised()
		       ? mavlink_wire_size(MAVLINK_MSG_ID_SCALED_PRESSURE_LEN) : 0;
	}

private:
	explicit MavlinkStreamScaledPressureN(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _differential_pressure_sub{ORB_ID(differential_pressure), N};
	vEDO::Subscription _sensor_baro_sub{ORB_ID(sensor_baro), N};

	bool send() override
	{
		// Only asks whether there is news; the records are fetched below, so this early return
		// takes nothing.
		if (!_sensor_baro_sub.updated() && !_differential_pressure_sub.updated()) {
			return false;
		}

		sensor_baro_s baro;
		differential_pressure_s diff;
		// The results are ignored: copy() below decides whether a sensor has data, whether or not
		// the record is new.
		_sensor_baro_sub.update(&baro);
		_differential_pressure_sub.update(&diff);

		mavlink_scaled_pressure_t msg{};

		if (_sensor_baro_sub.copy(&baro)) {
			msg.time_boot_ms = static_cast<uint32_t>(baro.timestamp / 1000);
			// Pa to hPa: 101325 becomes 1013.25.
			msg.press_abs = baro.pressure * 0.01f;
			// Hundredths of a degree, rounded to nearest: 21.5 becomes 2150. The 16-bit field
			// reaches up to 327.67 degrees.
			msg.temperature = static_cast<int16_t>(roundf(baro.temperature * 100.0f));
		}

		if (_differential_pressure_sub.copy(&diff)) {
			// The barometer's time has priority; 0 means that it gave none, and the differential
			// sensor's time is used.
			if (msg.time_boot_ms == 0) {
				msg.time_boot_ms = static_cast<uint32_t>(diff.timestamp / 1000);
			}

			msg.press_diff = diff.differential_pressure_pa * 0.01f;
			msg.temperature_press_diff = static_cast<int16_t>(roundf(diff.temperature * 100.0f));
		}

		// The message is filled as the first type and copied bytewise into the other two, which
		// relies on the same field order and not just the asserted equal size.
		if (N == 0) {
			mavlink_msg_scaled_pressure_send_struct(_mavlink->get_channel(), &msg);

		} else if (N == 1) {
			mavlink_scaled_pressure2_t msg2{};
			static_assert(sizeof(msg2) == sizeof(msg), "the same layout");
			memcpy(&msg2, &msg, sizeof(msg));
			mavlink_msg_scaled_pressure2_send_struct(_mavlink->get_channel(), &msg2);

		} else {
			mavlink_scaled_pressure3_t msg3{};
			static_assert(sizeof(msg3) == sizeof(msg), "the same layout");
			memcpy(&msg3, &msg, sizeof(msg));
			mavlink_msg_scaled_pressure3_send_struct(_mavlink->get_channel(), &msg3);
		}

		return true;
	}
};

using MavlinkStreamScaledPressure = MavlinkStreamScaledPressureN<0>;
using MavlinkStreamScaledPressure2 = MavlinkStreamScaledPressureN<1>;
using MavlinkStreamScaledPressure3 = MavlinkStreamScaledPressureN<2>;
