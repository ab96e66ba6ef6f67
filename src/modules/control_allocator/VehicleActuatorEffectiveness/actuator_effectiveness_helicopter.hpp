/*
 * Helicopters: mixed here rather than through an effectiveness matrix (the actuators are added
 * with zero columns, so allocation yields only their trims; updateSetpoint computes every
 * output from the control vector).
 *
 * ActuatorEffectivenessHelicopter (CA_AIRFRAME 10 tail rotor on a motor, 11 tail on a pitch
 * servo): main motor from a 5-point throttle curve of the collective thrust (ramped up over
 * COM_SPOOLUP_TIME after arming, stopped by the engage switch), collective pitch from a 5-point
 * curve, a swash plate of 3 or 4 servos (CA_SP0_*) mixing collective, roll and pitch, optional
 * servo linearisation for the servo arm's geometry (CA_MAX_SVO_THROW), and the tail with
 * compensation of the main rotor's torque.
 * ActuatorEffectivenessHelicopterCoaxial (CA_AIRFRAME 12): two counter-rotating rotors whose
 * speed difference yaws, and a swash plate of 2 to 4 servos for roll and pitch.
 *
 * Both report what they could not deliver (an output beyond its limits) as unallocated torque of
 * +1 or -1 per axis, which the rate controller uses to stop its integral in that direction.
 */
#pragma once

#include <lib/control_allocation/actuator_effectiveness.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/manual_control_switches.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

namespace helicopter
{

static constexpr int NUM_SWASH_PLATE_SERVOS_MAX = 4;

struct SwashPlateGeometry {
	float angle;      // rad, clockwise seen from above, 0 = forward
	float arm_length; // relative
	float trim;
};

struct SwashPlateParamHandles {
	param_t angle;
	param_t arm_length;
	param_t trim;
};

struct SaturationFlags {
	bool roll_pos;
	bool roll_neg;
	bool pitch_pos;
	bool pitch_neg;
	bool yaw_pos;
	bool yaw_neg;
	bool thrust_pos;
	bool thrust_neg;
};

/* Spool-up state from vehicle_status: the throttle factor 0 .. 1 after arming. */
class Spoolup
{
public:
	/* progress = time since arming / spoolup_time while armed and below 1, else 1. */
	float progress(float spoolup_time_s);

private:
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	bool _armed{false};
	uint64_t _armed_time{0};
};

} // namespace helicopter

class ActuatorEffectivenessHelicopter : public ModuleParams, public ActuatorEffectiveness
{
public:
	static constexpr int NUM_SWASH_PLATE_SERVOS_MAX = helicopter::NUM_SWASH_PLATE_SERVOS_MAX;
	static constexpr int NUM_CURVE_POINTS = 5;

	struct Geometry {
		helicopter::SwashPlateGeometry swash_plate_servos[NUM_SWASH_PLATE_SERVOS_MAX];
		int32_t num_swash_plate_servos{0};
		float throttle_curve[NUM_CURVE_POINTS];
		float pitch_curve[NUM_CURVE_POINTS];
		float yaw_collective_pitch_scale;
		float yaw_collective_pitch_offset;
		float yaw_throttle_scale;
		float yaw_sign;
		float spoolup_time;
		int linearize_servos;
		float max_servo_height;
		float inverse_max_servo_throw;
	};

	/* tail_actuator_type: MOTORS (CA_AIRFRAME 10) or SERVOS (11). */
	ActuatorEffectivenessHelicopter(ModuleParams *parent, ActuatorType tail_actuator_type);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override;

	void getUnallocatedControl(int matrix_index, control_allocator_status_s &status) override;

	const char *name() const override { return "Helicopter"; }

	void updateParams() override;

	const Geometry &geometry() const { return _geometry; }

private:
	struct ParamHandles {
		helicopter::SwashPlateParamHandles swash_plate_servos[NUM_SWASH_PLATE_SERVOS_MAX];
		param_t num_swash_plate_servos;
		param_t throttle_curve[NUM_CURVE_POINTS];
		param_t pitch_curve[NUM_CURVE_POINTS];
		param_t yaw_collective_pitch_scale;
		param_t yaw_collective_pitch_offset;
		param_t yaw_throttle_scale;
		param_t yaw_ccw;
		param_t spoolup_time;
		param_t max_servo_throw;
	};

	ParamHandles _param_handles{};
	Geometry _geometry{};
	int _first_swash_plate_servo_index{0};
	helicopter::SaturationFlags _saturation_flags{};
	helicopter::Spoolup _spoolup;

	vEDO::Subscription _manual_control_switches_sub{ORB_ID(manual_control_switches)};
	bool _main_motor_engaged{true};

	const ActuatorType _tail_actuator_type;
};

class ActuatorEffectivenessHelicopterCoaxial : public ModuleParams, public ActuatorEffectiveness
{
public:
	static constexpr int NUM_SWASH_PLATE_SERVOS_MAX = helicopter::NUM_SWASH_PLATE_SERVOS_MAX;

	struct Geometry {
		helicopter::SwashPlateGeometry swash_plate_servos[NUM_SWASH_PLATE_SERVOS_MAX];
		int32_t num_swash_plate_servos{0};
		float spoolup_time;
	};

	explicit ActuatorEffectivenessHelicopterCoaxial(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
			    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) override;

	void getUnallocatedControl(int matrix_index, control_allocator_status_s &status) override;

	const char *name() const override { return "Helicopter"; }

	void updateParams() override;

	const Geometry &geometry() const { return _geometry; }

private:
	struct ParamHandles {
		helicopter::SwashPlateParamHandles swash_plate_servos[NUM_SWASH_PLATE_SERVOS_MAX];
		param_t num_swash_plate_servos;
		param_t spoolup_time;
	};

	ParamHandles _param_handles{};
	Geometry _geometry{};
	int _first_swash_plate_servo_index{0};
	helicopter::SaturationFlags _saturation_flags{};
	helicopter::Spoolup _spoolup;
};
