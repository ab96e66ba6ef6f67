/*
 * Looks IMU_GYRO_RATEMAX up by name at every call and checks the handle before reading through it.
 */
#include "imu_publisher.hpp"

#include <lib/parameters/param.h>

namespace device
{
namespace imu
{

int32_t read_imu_gyro_rate_max()
{
	int32_t value = 0;
	const param_t handle = param_find("IMU_GYRO_RATEMAX");

	if (handle == PARAM_INVALID || param_get(handle, &value) != 0) {
		return 0;
	}

	return value;
}

} // namespace imu
} // namespace device
