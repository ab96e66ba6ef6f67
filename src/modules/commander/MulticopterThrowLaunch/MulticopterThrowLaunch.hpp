/*
 * MulticopterThrowLaunch: a multicopter armed with its motors held off, thrown by hand, starts
 * its motors only once it moved faster than COM_THROW_SPEED and then began to fall. While armed
 * and waiting the commander keeps the outputs in lockdown, auto-disarm and the kill timer quiet,
 * and plays the arming warning with a yellow blinking LED.
 *
 * Reads vehicle_local_position (velocity) and COM_THROW_EN / COM_THROW_SPEED; sends the ready and
 * not-ready events. Runs on the commander's thread, once per cycle.
 */
#pragma once

#include <lib/matrix/matrix/math.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_local_position.h>
#include <vyr_platform_common/module_params.h>

class MulticopterThrowLaunch : public ModuleParams
{
public:
	enum class ThrowLaunchState : uint8_t {
		DISABLED = 0,
		IDLE = 1,
		ARMED = 2,
		UNSAFE = 3,
		FLYING = 4,
	};

	explicit MulticopterThrowLaunch(ModuleParams *parent);

	void update(bool armed);

	/* The outputs stay locked: enabled and not yet flying. */
	bool isThrowLaunchInProgress() const
	{
		return _throw_launch_state != ThrowLaunchState::DISABLED && _throw_launch_state != ThrowLaunchState::FLYING;
	}

	bool isReadyToThrow() const { return _throw_launch_state == ThrowLaunchState::ARMED; }

	ThrowLaunchState state() const { return _throw_launch_state; }

private:
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	ThrowLaunchState _throw_launch_state{ThrowLaunchState::DISABLED};
	matrix::Vector3f _last_velocity{};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::COM_THROW_EN>) _param_com_throw_en,
		(ParamFloat<vyr::params::COM_THROW_SPEED>) _param_com_throw_min_speed
	)
};
