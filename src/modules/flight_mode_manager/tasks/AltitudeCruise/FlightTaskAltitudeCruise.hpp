/*
 * FlightTaskAltitudeCruise: altitude mode in which the roll/pitch sticks change a held tilt that
 * stays when they are released, and which keeps flying without any stick input (the sticks then
 * read zero: held tilt and altitude).
 */
#pragma once

#include "../ManualAltitudeSmoothVel/FlightTaskManualAltitudeSmoothVel.hpp"

class FlightTaskAltitudeCruise : public FlightTaskManualAltitudeSmoothVel
{
public:
	FlightTaskAltitudeCruise() { _sticks_data_required = false; }
	~FlightTaskAltitudeCruise() override = default;

	/* No held tilt while waiting for takeoff. */
	void reActivate() override
	{
		FlightTaskManualAltitudeSmoothVel::reActivate();
		_stick_tilt_xy.reset();
	}

protected:
	void _updateXYSetpoint() override
	{
		_acceleration_setpoint.xy() = _stick_tilt_xy.generateAccelerationSetpointsForAltitudeCruise(
						      _sticks.getPitchRollExpo(), _deltatime, _yaw, _yaw_setpoint);
	}
};
