/*
 * ControlAllocationSequentialDesaturation: the pseudo-inverse mix followed by desaturation axis
 * by axis, for multirotors.
 *
 * When a command drives actuators past their limits the setpoint is shifted along one mix column
 * at a time, in order of priority, so that the most important axes are met: without air mode the
 * thrust is only ever lowered (never raised) and what saturation remains is taken out of roll,
 * then pitch, with yaw last and granted a 15 % headroom above the upper limits before thrust is
 * reduced for it. With air mode (MC_AIRMODE 1: roll/pitch, 2: roll/pitch/yaw) the thrust may also
 * be raised to keep full attitude authority at low throttle.
 */
#pragma once

#include "control_allocation_pseudo_inverse.hpp"

#include <vyr_platform_common/module_params.h>

class ControlAllocationSequentialDesaturation : public ControlAllocationPseudoInverse, public ModuleParams
{
public:
	ControlAllocationSequentialDesaturation() : ModuleParams(nullptr) {}

	void allocate() override;

	/* Re-reads MC_AIRMODE. */
	void updateParameters() override;

private:
	static constexpr float MINIMUM_YAW_MARGIN = 0.15f; // share of the range added to upper limits for yaw

	/*
	 * The gain k so that actuator_sp + k * desaturation_vector brings the actuators back within
	 * the actuator minimum and upper; entries of the vector below 0.2 in magnitude are ignored.
	 */
	float computeDesaturationGain(const ActuatorVector &desaturation_vector, const ActuatorVector &actuator_sp,
				      const ActuatorVector &upper) const;

	/*
	 * Shifts actuator_sp along desaturation_vector (with increase_only, only by a gain >= 0)
	 * towards the actuator limits, or towards upper in place of the maximum when given (the
	 * configured limits are never changed while allocating: a status read from another task
	 * would see the changed ones).
	 */
	void desaturateActuators(ActuatorVector &actuator_sp, const ActuatorVector &desaturation_vector,
				 bool increase_only = false, const ActuatorVector *upper = nullptr);

	void mixAirmodeRP();
	void mixAirmodeRPY();
	void mixAirmodeDisabled();
	void mixYaw();

	/* Column axis of the mix as an actuator vector. */
	ActuatorVector mixColumn(int axis) const;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::MC_AIRMODE>) _param_mc_airmode
	)
};
