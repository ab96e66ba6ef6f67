/*
 * ActuatorEffectivenessControlSurfaces: aerodynamic surfaces, flaps and spoilers
 * (CA_SV_CS_COUNT, CA_SV_CSn_TYPE, _TRQ_R/P/Y, _TRIM, _FLAP, _SPOIL).
 *
 * A surface acts on roll, pitch and yaw with its torque scales and carries a trim; flaps, air
 * brakes, spoilers and steering wheels have no torque column and are driven only through the
 * flaps and spoilers commands, which are slewed at 0.5 per second. When the PWM outputs carry
 * their own centre values (PWM_MAIN_CENTn) the surface trims would count twice, so they are reset
 * to 0 with an operator event.
 *
 * A ModuleParams child of its model. A stored count above 8 is taken as 8.
 */
#pragma once

#include <lib/control_allocation/actuator_effectiveness.hpp>
#include <lib/mathlib/math/SlewRate.hpp>
#include <vyr_platform_common/module_params.h>

class ActuatorEffectivenessControlSurfaces : public ModuleParams, public ActuatorEffectiveness
{
public:
	static constexpr int MAX_COUNT = 8;

	enum class Type : int32_t {
		LeftAileron = 1,
		RightAileron = 2,
		Elevator = 3,
		Rudder = 4,
		LeftElevon = 5,
		RightElevon = 6,
		LeftVTail = 7,
		RightVTail = 8,
		LeftFlap = 9,
		RightFlap = 10,
		Airbrake = 11,
		Custom = 12,
		LeftATail = 13,
		RightATail = 14,
		SingleChannelAileron = 15,
		SteeringWheel = 16,
		LeftSpoiler = 17,
		RightSpoiler = 18,
	};

	struct Params {
		Type type;
		matrix::Vector3f torque;
		float trim;
		float scale_flap;
		float scale_spoiler;
	};

	explicit ActuatorEffectivenessControlSurfaces(ModuleParams *parent);

	/* Appends each surface as a servo with its torque column; its trim goes into the configuration. */
	bool addActuators(Configuration &configuration);

	const char *name() const override { return "Control Surfaces"; }

	int count() const { return _count; }
	const Params &config(int idx) const { return _params[idx]; }

	/* Slews the flaps state (0 .. 1) towards flaps_control and adds each surface's share. */
	void applyFlaps(float flaps_control, int first_actuator_idx, float dt, ActuatorVector &actuator_sp);

	/* Slews the spoilers state (0 .. 1) towards spoilers_control and adds each surface's share. */
	void applySpoilers(float spoilers_control, int first_actuator_idx, float dt, ActuatorVector &actuator_sp);

	void updateParams() override;

private:
	/* Clamps out-of-range PWM centre values; whether any output has a centre value of its own. */
	static bool checkPwmCenters();

	struct ParamHandles {
		param_t type;
		param_t torque[3];
		param_t trim;
		param_t scale_flap;
		param_t scale_spoiler;
	};

	ParamHandles _param_handles[MAX_COUNT];
	param_t _count_handle;

	Params _params[MAX_COUNT] {};
	int _count{0};

	SlewRate<float> _flaps_setpoint_with_slewrate;
	SlewRate<float> _spoilers_setpoint_with_slewrate;
};
