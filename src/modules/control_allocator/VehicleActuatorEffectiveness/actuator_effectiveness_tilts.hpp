/*
 * ActuatorEffectivenessTilts: the servos that tilt rotors (CA_SV_TL_COUNT, CA_SV_TLn_CT, _MINA,
 * _MAXA, _TD).
 *
 * Each tilt servo moves its rotors between a minimum and a maximum angle from upright towards a
 * direction; used for yaw (tilting rotors on opposite sides in opposite directions) and/or pitch.
 * Its torque column only carries the sign of that effect, set from the rotors it tilts.
 *
 * A ModuleParams child of its model. A stored count above 4 is taken as 4.
 */
#pragma once

#include "actuator_effectiveness_rotors.hpp"

class ActuatorEffectivenessTilts : public ModuleParams, public ActuatorEffectiveness
{
public:
	static constexpr int MAX_COUNT = 4;

	enum class Control : int32_t {
		None = 0,
		Yaw = 1,
		Pitch = 2,
		YawAndPitch = 3,
	};

	// Degrees (0 .. 359) towards which the servo tilts when moving to its maximum.
	enum class TiltDirection : int32_t {
		TowardsFront = 0,
		TowardsRight = 90,
	};

	struct Params {
		Control control;
		float min_angle; // rad
		float max_angle; // rad
		TiltDirection tilt_direction;
	};

	explicit ActuatorEffectivenessTilts(ModuleParams *parent);

	/* Appends each tilt as a servo with its torque column and no thrust. */
	bool addActuators(Configuration &configuration);

	const char *name() const override { return "Tilts"; }

	int count() const { return _count; }
	const Params &config(int idx) const { return _params[idx]; }

	/*
	 * Sets the torque signs of the tilts from the rotors they tilt: yaw from which side of the
	 * tilt direction the rotor sits, pitch from whether it tilts backwards (unless disabled).
	 */
	void updateTorqueSign(const ActuatorEffectivenessRotors::Geometry &geometry, bool disable_pitch = false);

	/* Any tilt used for yaw. */
	bool hasYawControl() const;

	float getYawTorqueOfTilt(int tilt_index) const;

	void updateParams() override;

private:
	struct ParamHandles {
		param_t control;
		param_t min_angle;
		param_t max_angle;
		param_t tilt_direction;
	};

	ParamHandles _param_handles[MAX_COUNT];
	param_t _count_handle;

	Params _params[MAX_COUNT] {};
	int _count{0};

	matrix::Vector3f _torque[MAX_COUNT];
};
