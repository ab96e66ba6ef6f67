/*
 * ActuatorEffectivenessRotors: the motors of an airframe from their geometry (CA_ROTOR_COUNT and
 * CA_ROTORn_PX/PY/PZ, AX/AY/AZ, CT, KM, TILT).
 *
 * A rotor at position p (m, body frame, from the centre of gravity) with unit thrust axis a,
 * thrust coefficient CT and moment ratio KM (positive for a counter-clockwise rotor) acts with
 * thrust CT a and torque CT (p x a) - CT KM a. Models combine this block with tilts and control
 * surfaces and may switch off parts of the effect (propeller drag torque, yaw by differential
 * thrust, thrust along x and y).
 *
 * A ModuleParams child of its model; parameters are re-read on every refresh.
 */
#pragma once

#include <lib/control_allocation/actuator_effectiveness.hpp>
#include <vyr_platform_common/module_params.h>

class ActuatorEffectivenessTilts;

class ActuatorEffectivenessRotors : public ModuleParams, public ActuatorEffectiveness
{
public:
	enum class AxisConfiguration {
		Configurable = 0,  // axis from CA_ROTORn_AX/AY/AZ
		FixedForward = 1,  // (1, 0, 0)
		FixedUpwards = 2,  // (0, 0, -1)
	};

	static constexpr int NUM_ROTORS_MAX = 12;

	struct RotorGeometry {
		matrix::Vector3f position;
		matrix::Vector3f axis;
		float thrust_coef;
		float moment_ratio;
		int tilt_index; // -1: none
	};

	struct Geometry {
		RotorGeometry rotors[NUM_ROTORS_MAX];
		int num_rotors{0};
		bool propeller_torque_disabled{false};
		bool yaw_by_differential_thrust_disabled{false};
		bool propeller_torque_disabled_non_upwards{false};
		bool three_dimensional_thrust_disabled{false};
	};

	ActuatorEffectivenessRotors(ModuleParams *parent, AxisConfiguration axis_config = AxisConfiguration::Configurable,
				    bool tilt_support = false);

	/*
	 * Writes the rotors' columns into effectiveness from column actuator_start_index on (at most
	 * up to column 15). Returns the number of columns used, counting rotors skipped for a zero
	 * axis or thrust coefficient (they keep a zero column and their actuator index).
	 */
	static int computeEffectivenessMatrix(const Geometry &geometry, EffectivenessMatrix &effectiveness,
					      int actuator_start_index = 0);

	/* Appends the rotors as motors to the selected matrix; false when servos came first. */
	bool addActuators(Configuration &configuration);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	const char *name() const override { return "Rotors"; }

	/* The upward axis tilted by tilt_angle (rad, 0 = up) towards tilt_direction (rad, 0 = front). */
	static matrix::Vector3f tiltedAxis(float tilt_angle, float tilt_direction);

	/*
	 * Sets the axes of the tilting rotors from the collective tilt control (-1 .. 1, spanning
	 * each tilt's minimum to maximum angle; NaN counts as -1). Returns the mask of rotors
	 * without a tilt.
	 */
	uint32_t updateAxisFromTilts(const ActuatorEffectivenessTilts &tilts, float tilt_control);

	const Geometry &geometry() const { return _geometry; }

	void enablePropellerTorque(bool enable) { _geometry.propeller_torque_disabled = !enable; }
	void enableYawByDifferentialThrust(bool enable) { _geometry.yaw_by_differential_thrust_disabled = !enable; }
	void enablePropellerTorqueNonUpwards(bool enable) { _geometry.propeller_torque_disabled_non_upwards = !enable; }
	void enableThreeDimensionalThrust(bool enable) { _geometry.three_dimensional_thrust_disabled = !enable; }

	/* Bits 0 .. num_rotors - 1. */
	uint32_t getMotors() const;
	/* Rotors whose axis points up (|x| < 0.1, |y| < 0.1, z < -0.5). */
	uint32_t getUpwardsMotors() const;
	/* Rotors whose axis points forward (x > 0.5, |y| < 0.1, |z| < 0.1). */
	uint32_t getForwardsMotors() const;

	void updateParams() override;

private:
	struct ParamHandles {
		param_t position_x;
		param_t position_y;
		param_t position_z;
		param_t axis_x;
		param_t axis_y;
		param_t axis_z;
		param_t thrust_coef;
		param_t moment_ratio;
		param_t tilt_index;
	};

	const AxisConfiguration _axis_config;
	const bool _tilt_support;

	ParamHandles _param_handles[NUM_ROTORS_MAX];
	Geometry _geometry{};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::CA_ROTOR_COUNT>) _param_ca_rotor_count
	)
};
