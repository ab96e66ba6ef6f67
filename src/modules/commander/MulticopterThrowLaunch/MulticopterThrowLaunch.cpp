#define MODULE_NAME "MulticopterThrowLaunch"

#include "MulticopterThrowLaunch.hpp"

#include <vEDO/topics/vehicle_local_position.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>

MulticopterThrowLaunch::MulticopterThrowLaunch(ModuleParams *parent) : ModuleParams(parent)
{
}

void MulticopterThrowLaunch::update(bool armed)
{
	if (!_param_com_throw_en.get()) {
		_throw_launch_state = ThrowLaunchState::DISABLED;
		return;
	}

	vehicle_local_position_s local_position;

	if (_vehicle_local_position_sub.update(&local_position)) {
		_last_velocity = matrix::Vector3f(local_position.vx, local_position.vy, local_position.vz);
	}

	if (!armed) {
		if (_throw_launch_state != ThrowLaunchState::IDLE) {
			/* EVENT
			 * The vehicle is disarmed: throwing it would not start the motors.
			 */
			events::send(events::ID("mc_throw_launch_not_ready"), events::LogLevel::Critical, "Disarmed, don't throw");
			_throw_launch_state = ThrowLaunchState::IDLE;
		}

		return;
	}

	switch (_throw_launch_state) {
	case ThrowLaunchState::IDLE:
		/* EVENT
		 * Armed with the motors held off: the motors start once the vehicle was thrown and falls.
		 */
		events::send(events::ID("mc_throw_launch_ready"), events::LogLevel::Critical, "Ready for throw launch");
		_throw_launch_state = ThrowLaunchState::ARMED;
		break;

	case ThrowLaunchState::ARMED: {
			const float min_speed = _param_com_throw_min_speed.get();

			if (_last_velocity.norm_squared() > min_speed * min_speed) {
				VYR_INFO("Throw detected, motors will start once falling");
				_throw_launch_state = ThrowLaunchState::UNSAFE;
			}

			break;
		}

	case ThrowLaunchState::UNSAFE:
		if (_last_velocity(2) > 0.f) {
			VYR_INFO("Throw and fall detected, starting motors");
			_throw_launch_state = ThrowLaunchState::FLYING;
		}

		break;

	case ThrowLaunchState::FLYING:
	case ThrowLaunchState::DISABLED:
		// Enabling the throw launch while armed takes effect after the next disarm.
		break;
	}
}
