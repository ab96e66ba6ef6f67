/*
 * Sticks: the operator's stick input for the flight tasks. Reads manual_control_setpoint (and
 * failsafe_flags for a lost signal), decides whether the input is usable, and offers the stick
 * positions raw or shaped (dead zone MAN_DEADZONE, then expo), plus two geometric helpers for
 * horizontal stick vectors.
 *
 * A ModuleParams child of its owner, called from the owner's cycle; no allocation.
 */
#pragma once

#include <matrix/math.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vyr_platform_common/module_params.h>

class Sticks : public ModuleParams
{
public:
	explicit Sticks(ModuleParams *parent);

	/* Takes a new stick record (or a lost signal); whether the input is usable. Positions are
	 * zero while it is not. */
	bool checkAndUpdateStickInputs();

	bool isAvailable() const { return _input_available; }

	/* roll, pitch, yaw, throttle (zero-centred), each in [-1, 1]. */
	const matrix::Vector4f &getPosition() const { return _positions; }
	float getRoll() const { return _positions(0); }
	float getPitch() const { return _positions(1); }
	float getYaw() const { return _positions(2); }
	float getThrottleZeroCentered() const { return _positions(3); }

	matrix::Vector2f getPitchRoll() const { return {getPitch(), getRoll()}; }
	matrix::Vector2f getPitchRollExpo() const;
	float getYawExpo(float expo) const;
	float getThrottleZeroCenteredExpo(float expo) const;

	const matrix::Vector<float, 6> &getAux() const { return _aux_positions; }

	/* A diagonal stick does not exceed full deflection. */
	static void limitStickUnitLengthXY(matrix::Vector2f &v);

	/* Stick forward/right into north/east, by the heading setpoint when finite, else the heading. */
	static void rotateIntoHeadingFrameXY(matrix::Vector2f &v, float yaw, float yaw_setpoint);

private:
	bool _input_available{false};
	matrix::Vector4f _positions;
	matrix::Vector<float, 6> _aux_positions;

	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	vEDO::Subscription _failsafe_flags_sub{ORB_ID(failsafe_flags)};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::MAN_DEADZONE>) _param_man_deadzone
	)
};
