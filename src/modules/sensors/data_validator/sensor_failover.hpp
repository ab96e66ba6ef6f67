/*
 * The arguments of the sensor_failover event, shared by the voters of the IMUs and the
 * magnetometers.
 */
#pragma once

#include "DataValidator.hpp"

#include <stdint.h>

namespace sensors
{

// EVENT ENUM: the kind of sensor
enum class sensor_type_t : uint8_t {
	accel = 0, // accelerometer
	gyro = 1, // gyroscope
	mag = 2, // magnetometer
};

// EVENT ENUM bitfield: reasons of a sensor failover
enum class sensor_failover_reason_t : uint16_t {
	no_data = 1, // no data
	stale_data = 2, // stale data
	timeout = 4, // timeout
	high_error_count = 8, // high error count
	high_error_density = 16, // high error density
};

/* The reasons of a validator's error flags (the flags and the reasons share their bits). */
inline sensor_failover_reason_t failover_reasons(uint32_t flags)
{
	return static_cast<sensor_failover_reason_t>(flags & (DataValidator::ERROR_FLAG_NO_DATA |
			DataValidator::ERROR_FLAG_STALE_DATA | DataValidator::ERROR_FLAG_TIMEOUT |
			DataValidator::ERROR_FLAG_HIGH_ERRCOUNT | DataValidator::ERROR_FLAG_HIGH_ERRDENSITY));
}

} // namespace sensors
