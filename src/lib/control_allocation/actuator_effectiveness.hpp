/*
 * ActuatorEffectiveness: what an airframe model tells the control allocator.
 *
 * A model describes how each actuator acts on the six control axes (roll, pitch and yaw torque,
 * thrust along body x, y and z, all normalised) in one or two 6 x 16 effectiveness matrices, one
 * per allocation. Motors always come before servos in the global actuator order. The allocator
 * asks the model for a Configuration (on a parameter change, a motor failure, and every 100 ms in
 * case the model's own state changed), tells it the flight phase, and lets it post-process the
 * allocated setpoints of each matrix.
 *
 * Models are created and used by the allocator's work item only; no locks, no allocation after
 * construction.
 */
#pragma once

#include <matrix/math.hpp>
#include <vEDO/topics/control_allocator_status.h>

#include <stdint.h>

enum class AllocationMethod {
	NONE = -1,
	PSEUDO_INVERSE = 0,
	SEQUENTIAL_DESATURATION = 1,
	AUTO = 2,
};

enum class ActuatorType {
	MOTORS = 0,
	SERVOS = 1,
	COUNT = 2,
};

enum class EffectivenessUpdateReason {
	NO_EXTERNAL_UPDATE = 0,       // periodic request: answer only when the model's own state changed
	CONFIGURATION_UPDATE = 1,     // parameters changed
	MOTOR_ACTIVATION_UPDATE = 2,  // a motor was removed or restored
};

class ActuatorEffectiveness
{
public:
	static constexpr int NUM_ACTUATORS = 16;
	static constexpr int NUM_AXES = 6;
	static constexpr int MAX_NUM_MATRICES = 2;

	enum ControlAxis : uint8_t {
		ROLL = 0,
		PITCH,
		YAW,
		THRUST_X,
		THRUST_Y,
		THRUST_Z,
	};

	enum class FlightPhase {
		HOVER_FLIGHT = 0,
		FORWARD_FLIGHT = 1,
		TRANSITION_HF_TO_FF = 2,
		TRANSITION_FF_TO_HF = 3,
	};

	using EffectivenessMatrix = matrix::Matrix<float, NUM_AXES, NUM_ACTUATORS>;
	using ActuatorVector = matrix::Vector<float, NUM_ACTUATORS>;
	using ControlVector = matrix::Vector<float, NUM_AXES>;

	/* Built zeroed by the allocator and filled by the model. */
	struct Configuration {
		/*
		 * Appends an actuator to the selected matrix with its torque and thrust column. Returns
		 * its column index in that matrix, or -1 ("Too many actuators", or a motor added after a
		 * servo).
		 */
		int addActuator(ActuatorType type, const matrix::Vector3f &torque, const matrix::Vector3f &thrust);

		/* Books count actuators whose columns the model filled directly into the selected matrix. */
		void actuatorsAdded(ActuatorType type, int count);

		int totalNumActuators() const;

		EffectivenessMatrix effectiveness_matrices[MAX_NUM_MATRICES];
		int num_actuators_matrix[MAX_NUM_MATRICES] {};
		ActuatorVector trim[MAX_NUM_MATRICES];
		ActuatorVector linearization_point[MAX_NUM_MATRICES];
		int selected_matrix{0};
		uint8_t matrix_selection_indexes[NUM_ACTUATORS * MAX_NUM_MATRICES] {};
		int num_actuators[static_cast<int>(ActuatorType::COUNT)] {};
	};

	ActuatorEffectiveness() = default;
	virtual ~ActuatorEffectiveness() = default;

	ActuatorEffectiveness(const ActuatorEffectiveness &) = delete;
	ActuatorEffectiveness &operator=(const ActuatorEffectiveness &) = delete;

	virtual void setFlightPhase(const FlightPhase &flight_phase) { _flight_phase = flight_phase; }

	virtual int numMatrices() const { return 1; }

	/* The method each matrix is best allocated with (used when CA_METHOD is automatic). */
	virtual void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const
	{
		for (int i = 0; i < MAX_NUM_MATRICES; i++) {
			allocation_method_out[i] = AllocationMethod::PSEUDO_INVERSE;
		}
	}

	/* Whether the roll, pitch and yaw columns of each matrix's mix are normalised. */
	virtual void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const
	{
		for (int i = 0; i < MAX_NUM_MATRICES; i++) {
			normalize[i] = false;
		}
	}

	/* Fills the configuration; false when there is nothing (new) to configure. */
	virtual bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update)
	{
		return false;
	}

	virtual const char *name() const = 0;

	/* Adds controls that the matrix does not carry (flaps, spoilers) to a matrix's setpoint. */
	virtual void allocateAuxilaryControls(const float dt, int matrix_index, ActuatorVector &actuator_sp) {}

	/* Post-processing of a matrix's allocated setpoint (stopping motors, tilts, helicopter mixing). */
	virtual void updateSetpoint(const ControlVector &control_sp, int matrix_index, ActuatorVector &actuator_sp,
				    const ActuatorVector &actuator_min, const ActuatorVector &actuator_max) {}

	/* Bit i: motor i is stopped (published as NaN). */
	virtual uint32_t getStoppedMotors() const { return _stopped_motors_mask; }

	/* Lets the model report saturation the matrix does not show (tilts, helicopter mixing). */
	virtual void getUnallocatedControl(int matrix_index, control_allocator_status_s &status) {}

	/* For each actuator in the mask: stopped below a magnitude of 0.02, running from 0.02 on. */
	void stopMaskedMotorsWithZeroThrust(uint32_t stoppable_motors_mask, ActuatorVector &actuator_sp);

protected:
	FlightPhase _flight_phase{FlightPhase::HOVER_FLIGHT};
	uint32_t _stopped_motors_mask{0};
};
