/*
 * ControlAllocation: maps a 6-component control vector (roll, pitch, yaw torque, thrust x, y, z,
 * all normalised) onto up to 16 normalised actuator setpoints through one effectiveness matrix.
 *
 * The base keeps the matrix, the actuator limits, trims and slew rates, and clips; the derived
 * classes compute the setpoint in allocate(). Per cycle the owner calls setControlSetpoint(),
 * allocate(), lets the airframe model edit actuatorSetpoint(), then applySlewRateLimit(dt) (when
 * slew rates are set) and clipActuatorSetpoint().
 *
 * Owned by the control allocator's work item; no locks, no allocation.
 */
#pragma once

#include "actuator_effectiveness.hpp"

#include <matrix/math.hpp>

class ControlAllocation
{
public:
	static constexpr uint8_t NUM_ACTUATORS = ActuatorEffectiveness::NUM_ACTUATORS;
	static constexpr uint8_t NUM_AXES = ActuatorEffectiveness::NUM_AXES;

	using ActuatorVector = ActuatorEffectiveness::ActuatorVector;
	using ControlVector = ActuatorEffectiveness::ControlVector;
	using EffectivenessMatrix = ActuatorEffectiveness::EffectivenessMatrix;

	enum ControlAxis {
		ROLL = 0,
		PITCH,
		YAW,
		THRUST_X,
		THRUST_Y,
		THRUST_Z,
	};

	ControlAllocation();
	virtual ~ControlAllocation() = default;

	ControlAllocation(const ControlAllocation &) = delete;
	ControlAllocation &operator=(const ControlAllocation &) = delete;

	/* Computes the actuator setpoint from the control setpoint. */
	virtual void allocate() = 0;

	/*
	 * Installs a new effectiveness matrix for num_actuators actuators (columns). The trim becomes
	 * actuator_trim + linearization_point, both clipped to the limits of the actuators configured
	 * so far. update_normalization_scale is true for a parameter-driven change; otherwise a
	 * normalising method keeps its scales (a removed motor must not rescale the others).
	 */
	virtual void setEffectivenessMatrix(const EffectivenessMatrix &effectiveness, const ActuatorVector &actuator_trim,
					    const ActuatorVector &linearization_point, int num_actuators,
					    bool update_normalization_scale);

	/* Re-reads the method's own parameters. */
	virtual void updateParameters() {}

	const EffectivenessMatrix &getEffectivenessMatrix() const { return _effectiveness; }

	void setControlSetpoint(const ControlVector &control) { _control_sp = control; }
	const ControlVector &getControlSetpoint() const { return _control_sp; }

	/* The output; also edited in place by the airframe model's post-processing. */
	const ActuatorVector &getActuatorSetpoint() const { return _actuator_sp; }
	ActuatorVector &actuatorSetpoint() { return _actuator_sp; }

	/* Sets the output (e.g. carried over from a previous allocation object), clipped. */
	void setActuatorSetpoint(const ActuatorVector &actuator_sp);

	void setActuatorMin(const ActuatorVector &actuator_min) { _actuator_min = actuator_min; }
	const ActuatorVector &getActuatorMin() const { return _actuator_min; }
	void setActuatorMax(const ActuatorVector &actuator_max) { _actuator_max = actuator_max; }
	const ActuatorVector &getActuatorMax() const { return _actuator_max; }

	/* Per actuator: seconds to traverse its full range; 0 for no limit. */
	void setSlewRateLimit(const ActuatorVector &slew_rate_limit) { _actuator_slew_rate_limit = slew_rate_limit; }

	/*
	 * Clips each of the configured actuators of vector to its limits; an actuator whose maximum
	 * is below its minimum is pinned to its trim. Entries beyond the configured ones are left.
	 */
	void clipActuatorSetpoint(ActuatorVector &vector) const;
	void clipActuatorSetpoint() { clipActuatorSetpoint(_actuator_sp); }

	/* Limits the change of the output against the previous allocation's to the slew rates. */
	void applySlewRateLimit(float dt);

	/* The control the output achieves: scale (*) (E x (output - trim)). */
	ControlVector getAllocatedControl() const;

	const ControlVector &getControlAllocationScale() const { return _control_allocation_scale; }
	const ActuatorVector &getActuatorTrim() const { return _actuator_trim; }
	const ControlVector &getControlTrim() const { return _control_trim; }
	int numConfiguredActuators() const { return _num_actuators; }

	void setNormalizeRPY(bool normalize_rpy) { _normalize_rpy = normalize_rpy; }
	void setHadActuatorFailure(bool failure) { _had_actuator_failure = failure; }
	bool hadActuatorFailure() const { return _had_actuator_failure; }

protected:
	EffectivenessMatrix _effectiveness;
	ControlVector _control_allocation_scale;
	ActuatorVector _actuator_trim;
	ActuatorVector _actuator_min;
	ActuatorVector _actuator_max;
	ActuatorVector _actuator_slew_rate_limit;
	ActuatorVector _prev_actuator_sp;
	ActuatorVector _actuator_sp;
	ControlVector _control_sp;
	ControlVector _control_trim;
	int _num_actuators{0};
	bool _normalize_rpy{false};
	bool _had_actuator_failure{false};
};
