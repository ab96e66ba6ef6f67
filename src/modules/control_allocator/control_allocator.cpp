/*
 * The control allocator (see control_allocator.hpp).
 */
#define MODULE_NAME "control_allocator"

#include "control_allocator.hpp"

#include "VehicleActuatorEffectiveness/actuator_effectiveness_custom.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_fixed_wing.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_helicopter.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_mc_tilt.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_multirotor.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_rover_ackermann.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_spacecraft.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_standard_vtol.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_tiltrotor_vtol.hpp"
#include "VehicleActuatorEffectiveness/actuator_effectiveness_uuv.hpp"

#include <drivers/drv_hrt.h>
#include <lib/control_allocation/control_allocation_pseudo_inverse.hpp>
#include <lib/control_allocation/control_allocation_sequential_desaturation.hpp>
#include <lib/mathlib/math/Functions.hpp>
#include <vyr/print.h>
#include <vyr_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>
#include <stdio.h>
#include <string.h>

using matrix::Vector3f;

// C linkage keeps the symbol name unmangled.
extern "C" int control_allocator_main(int argc, char *argv[]);

namespace
{

constexpr uint32_t kBackupIntervalUs = 50000;
// The shortest time between two periodic matrix updates. Parameter changes and motor failures do
// not wait for it.
constexpr hrt_abstime kEffectivenessUpdateIntervalUs = 100000;
constexpr hrt_abstime kStatusIntervalUs = 5000;
// Limits on the time step given to the models and the slew rate limit. After a pause of 1 s the
// step counts as 0.02 s, so a slewed output cannot jump by a full second's worth.
constexpr float kDtMin = 0.0002f; // s
constexpr float kDtMax = 0.02f;   // s

// Columns print 9 characters wide: a header of column numbers, then each row numbered.
void print_matrix(const float *data, int rows, int cols)
{
	vyr_printf("  ");

	for (int j = 0; j < cols; j++) {
		vyr_printf("|%2u      ", static_cast<unsigned>(j));
	}

	vyr_printf("\n");

	for (int i = 0; i < rows; i++) {
		vyr_printf("%2u|", static_cast<unsigned>(i));

		for (int j = 0; j < cols; j++) {
			// The data is row-major: element (1, 2) of a matrix with 16 columns is at index 18.
			const float v = data[i * cols + j];
			const float magnitude = fabsf(v);

			// Values below 1e-9 print as a plain 0 so that the entries that matter stand out. Very
			// small values and those from 10 up switch to exponent form, which keeps the columns
			// aligned.
			if (magnitude < 1e-9f) {
				vyr_printf(" 0       ");

			} else if (magnitude < 1e-4f || magnitude >= 10.f) {
				vyr_printf("% .1e ", static_cast<double>(v));

			} else {
				vyr_printf("% 6.5f ", static_cast<double>(v));
			}
		}

		vyr_printf("\n");
	}
}

// Flattens a matrix of any size into a local array for the function above.
template<size_t M, size_t N>
void print_matrix(const matrix::Matrix<float, M, N> &m)
{
	float data[M * N];
	m.copyTo(data);
	print_matrix(data, static_cast<int>(M), static_cast<int>(N));
}

} // namespace

// Looks up the slew rate handles, then builds the first model, allocations and matrix through
// parameters_updated(). That call has to come last because it reads the handles and the airframe
// copy. If building fails, the object still exists, with no allocations to run.
ControlAllocator::ControlAllocator() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::rate_ctrl),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	_control_allocator_status_pub[0].advertise();
	_control_allocator_status_pub[1].advertise();
	_actuator_motors_pub.advertise();
	_actuator_servos_pub.advertise();
	_actuator_servos_trim_pub.advertise();

	_ca_airframe = _param_ca_airframe.get();

	for (int i = 0; i < MAX_NUM_MOTORS; i++) {
		char name[17];
		snprintf(name, sizeof(name), "CA_R%u_SLEW", static_cast<unsigned>(i));
		_param_handles.slew_rate_motors[i] = param_find(name);
	}

	for (int i = 0; i < MAX_NUM_SERVOS; i++) {
		char name[17];
		snprintf(name, sizeof(name), "CA_SV%u_SLEW", static_cast<unsigned>(i));
		_param_handles.slew_rate_servos[i] = param_find(name);
	}

	parameters_updated();
}

ControlAllocator::~ControlAllocator()
{
	// Comes first so that no further cycle is run on the objects deleted below.
	Deinit();

	for (ControlAllocation *allocation : _control_allocation) {
		delete allocation;
	}

	delete _actuator_effectiveness;
	perf_free(_loop_perf);
}

bool ControlAllocator::init()
{
	if (!_vehicle_torque_setpoint_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	// Starts the backup timer, which Run() renews, so the module also cycles before the first
	// torque setpoint arrives.
	ScheduleDelayed(kBackupIntervalUs);
	return true;
}

void ControlAllocator::updateParams()
{
	ModuleParams::updateParams();
	// A working copy of the parameter, which update_effectiveness_source() sets back to the
	// airframe in force if it cannot make a model.
	_ca_airframe = _param_ca_airframe.get();
}

// Rebuilds whatever depends on parameters, in order of dependence: slew rates, model, allocation
// objects, then the matrix. The matrix step copies the slew rates into the allocations and needs
// both model and allocations, so it has to be last.
void ControlAllocator::parameters_updated()
{
	_has_slew_rate = false;

	for (int i = 0; i < MAX_NUM_MOTORS; i++) {
		param_get(_param_handles.slew_rate_motors[i], &_params.slew_rate_motors[i]);
		// One limit above zero on any actuator is enough to switch slew limiting on; with none,
		// Run() skips that step.
		_has_slew_rate |= _params.slew_rate_motors[i] > FLT_EPSILON;
	}

	for (int i = 0; i < MAX_NUM_SERVOS; i++) {
		param_get(_param_handles.slew_rate_servos[i], &_params.slew_rate_servos[i]);
		_has_slew_rate |= _params.slew_rate_servos[i] > FLT_EPSILON;
	}

	const bool source_changed = update_effectiveness_source();
	// A new model may use another number of matrices or other methods, so a changed source forces
	// new allocation objects even if the method parameter is the same.
	update_allocation_method(source_changed);

	if (_num_control_allocation == 0) {
		return;
	}

	for (int i = 0; i < _num_control_allocation; i++) {
		_control_allocation[i]->updateParameters();
	}

	update_effectiveness_matrix_if_needed(EffectivenessUpdateReason::CONFIGURATION_UPDATE, hrt_absolute_time());
}

// Swaps the model when the airframe parameter names another one. The result tells the caller to
// rebuild the allocation objects; it is also true after a failure, when the old model stays in
// force.
bool ControlAllocator::update_effectiveness_source()
{
	const EffectivenessSource source = static_cast<EffectivenessSource>(_ca_airframe);

	if (source == _effectiveness_source_id) {
		return false;
	}

	ActuatorEffectiveness *model = nullptr;

	switch (source) {
	// No airframe chosen is treated as a multirotor.
	case EffectivenessSource::NONE:
	case EffectivenessSource::MULTIROTOR:
		model = new (std::nothrow) ActuatorEffectivenessMultirotor(this);
		break;

	case EffectivenessSource::FIXED_WING:
		model = new (std::nothrow) ActuatorEffectivenessFixedWing(this);
		break;

	case EffectivenessSource::STANDARD_VTOL:
		model = new (std::nothrow) ActuatorEffectivenessStandardVTOL(this);
		break;

	case EffectivenessSource::TILTROTOR_VTOL:
		model = new (std::nothrow) ActuatorEffectivenessTiltrotorVTOL(this);
		break;

	case EffectivenessSource::TAILSITTER_VTOL:
		model = new (std::nothrow) ActuatorEffectivenessTailsitterVTOL(this);
		break;

	case EffectivenessSource::ROVER_ACKERMANN:
		model = new (std::nothrow) ActuatorEffectivenessRoverAckermann();
		break;

	case EffectivenessSource::ROVER_DIFFERENTIAL:
		// No model for this airframe: keep the one in force.
		break;

	case EffectivenessSource::MOTORS_6DOF:
		model = new (std::nothrow) ActuatorEffectivenessUUV(this);
		break;

	case EffectivenessSource::MULTIROTOR_WITH_TILT:
		model = new (std::nothrow) ActuatorEffectivenessMCTilt(this);
		break;

	case EffectivenessSource::CUSTOM:
		model = new (std::nothrow) ActuatorEffectivenessCustom(this);
		break;

	case EffectivenessSource::HELICOPTER_TAIL_ESC:
		model = new (std::nothrow) ActuatorEffectivenessHelicopter(this, ActuatorType::MOTORS);
		break;

	case EffectivenessSource::HELICOPTER_TAIL_SERVO:
		model = new (std::nothrow) ActuatorEffectivenessHelicopter(this, ActuatorType::SERVOS);
		break;

	case EffectivenessSource::HELICOPTER_COAXIAL:
		model = new (std::nothrow) ActuatorEffectivenessHelicopterCoaxial(this);
		break;

	case EffectivenessSource::SPACECRAFT_2D:
	case EffectivenessSource::SPACECRAFT_3D:
		model = new (std::nothrow) ActuatorEffectivenessSpacecraft(this);
		break;

	default:
		VYR_ERR("Unknown airframe");
		break;
	}

	if (model == nullptr) {
		VYR_ERR("Actuator effectiveness init failed");
		// Puts the copy back to the model still in force, so it does not name an airframe that is
		// not running.
		_ca_airframe = static_cast<int32_t>(_effectiveness_source_id);
		return true;
	}

	// The old model is deleted only once the new one exists, so a failed allocation leaves a
	// usable model behind.
	delete _actuator_effectiveness;
	_actuator_effectiveness = model;
	_effectiveness_source_id = source;
	return true;
}

// Replaces the allocation objects, one per matrix of the current model. It runs after
// update_effectiveness_source(), since the number of matrices, the preferred methods and the
// normalisation come from the model. The new objects hold no matrix yet; parameters_updated()
// provides it next.
void ControlAllocator::update_allocation_method(bool force)
{
	if (_actuator_effectiveness == nullptr) {
		VYR_ERR("_actuator_effectiveness null");
		return;
	}

	const AllocationMethod configured = static_cast<AllocationMethod>(_param_ca_method.get());

	if (configured == _allocation_method_id && !force) {
		return;
	}

	// The new objects start from what the old ones commanded, so the outputs do not jump.
	ActuatorVector actuator_sp[ActuatorEffectiveness::MAX_NUM_MATRICES];

	for (int i = 0; i < ActuatorEffectiveness::MAX_NUM_MATRICES; i++) {
		if (_control_allocation[i] != nullptr) {
			// The setpoint has to be copied out before the object that holds it is deleted.
			// Matrices without an old object start from the vector's initial value.
			actuator_sp[i] = _control_allocation[i]->getActuatorSetpoint();
			delete _control_allocation[i];
			_control_allocation[i] = nullptr;
		}
	}

	_num_control_allocation = _actuator_effectiveness->numMatrices();

	AllocationMethod desired_methods[ActuatorEffectiveness::MAX_NUM_MATRICES];
	bool normalize_rpy[ActuatorEffectiveness::MAX_NUM_MATRICES];
	_actuator_effectiveness->getDesiredAllocationMethod(desired_methods);
	_actuator_effectiveness->getNormalizeRPY(normalize_rpy);

	for (int i = 0; i < _num_control_allocation; i++) {
		// A method set by parameter applies to every matrix; with the automatic setting each
		// matrix gets the one its model asks for.
		const AllocationMethod method = (configured == AllocationMethod::AUTO) ? desired_methods[i] : configured;

		switch (method) {
		case AllocationMethod::PSEUDO_INVERSE:
			_control_allocation[i] = new (std::nothrow) ControlAllocationPseudoInverse();
			break;

		case AllocationMethod::SEQUENTIAL_DESATURATION:
			_control_allocation[i] = new (std::nothrow) ControlAllocationSequentialDesaturation();
			break;

		default:
			VYR_ERR("Unknown allocation method");
			break;
		}

		if (_control_allocation[i] == nullptr) {
			VYR_ERR("alloc failed");
			// Zero matrices is the state in which Run() returns early and no matrix is set up, so
			// a partly built set is not used.
			_num_control_allocation = 0;
			break;
		}

		_control_allocation[i]->setNormalizeRPY(normalize_rpy[i]);
		_control_allocation[i]->setActuatorSetpoint(actuator_sp[i]);
	}

	_allocation_method_id = configured;
}

// Asks the model for a matrix and passes it on with limits, slew rates and trims. A periodic call
// is rate limited and the model may decline it; the other reasons go straight to the model. If the
// model returns false, the previous matrix, limits and actuator counts stay as they are.
void ControlAllocator::update_effectiveness_matrix_if_needed(EffectivenessUpdateReason reason, hrt_abstime now)
{
	if (reason == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		// The times are unsigned, so a last update later than now would wrap to a huge interval
		// and let the update through; it counts as 0 instead.
		const hrt_abstime elapsed = now > _last_effectiveness_update ? now - _last_effectiveness_update : 0;

		if (elapsed < kEffectivenessUpdateIntervalUs) {
			return;
		}
	}

	ActuatorEffectiveness::Configuration config{};

	if (!_actuator_effectiveness->getEffectivenessMatrix(config, reason)) {
		return;
	}

	_last_effectiveness_update = now;
	// publish_actuator_controls() uses these indexes to find each output again, so they must
	// change together with the matrix.
	memcpy(_control_allocation_selection_indexes, config.matrix_selection_indexes,
	       sizeof(_control_allocation_selection_indexes));

	ActuatorVector minimum[ActuatorEffectiveness::MAX_NUM_MATRICES];
	ActuatorVector maximum[ActuatorEffectiveness::MAX_NUM_MATRICES];
	ActuatorVector slew_rate[ActuatorEffectiveness::MAX_NUM_MATRICES];
	int actuator_idx = 0;
	// One running column per matrix. With four motors on matrix 0, a surface on matrix 1 and a
	// tilt on matrix 0, the columns are 0 to 3, then 0, then 4.
	int actuator_idx_matrix[ActuatorEffectiveness::MAX_NUM_MATRICES] {};

	actuator_servos_trim_s trims{};

	for (int type = 0; type < static_cast<int>(ActuatorType::COUNT); type++) {
		_num_actuators[type] = config.num_actuators[type];

		for (int type_idx = 0; type_idx < config.num_actuators[type]; type_idx++) {
			if (actuator_idx >= NUM_ACTUATORS) {
				// With a count of zero the outputs of this type are published as NaN.
				_num_actuators[type] = 0;
				VYR_ERR("Too many actuators");
				break;
			}

			const int matrix = _control_allocation_selection_indexes[actuator_idx];
			const int column = actuator_idx_matrix[matrix];

			if (type == static_cast<int>(ActuatorType::MOTORS)) {
				if (type_idx >= MAX_NUM_MOTORS) {
					VYR_ERR("Too many motors");
					_num_actuators[type] = 0;
					break;
				}

				// Bit n of the parameter marks motor n as reversible: a value of 4 (bit 2) lets
				// motor 2 go down to -1, while the others stop at 0.
				minimum[matrix](column) = (_param_r_rev.get() & (1 << type_idx)) ? -1.f : 0.f;
				slew_rate[matrix](column) = _params.slew_rate_motors[type_idx];

			} else {
				if (type_idx >= MAX_NUM_SERVOS) {
					VYR_ERR("Too many servos");
					_num_actuators[type] = 0;
					break;
				}

				minimum[matrix](column) = -1.f;
				slew_rate[matrix](column) = _params.slew_rate_servos[type_idx];
				// Trims are published by servo number but stored by matrix and column, so they are
				// reordered here.
				trims.trim[type_idx] = config.trim[matrix](column);
			}

			maximum[matrix](column) = 1.f;
			actuator_idx_matrix[matrix]++;
			actuator_idx++;
		}
	}

	// A failed motor keeps its place but no longer acts on anything.
	if (_handled_motor_failure_bitmask != 0) {
		// The count starts again from zero because the loop above has moved past the servos.
		// Motors come first, so walking them alone is enough to find their columns.
		actuator_idx = 0;
		memset(actuator_idx_matrix, 0, sizeof(actuator_idx_matrix));

		for (int motor = 0; motor < _num_actuators[0] && motor < MAX_NUM_MOTORS; motor++) {
			const int matrix = _control_allocation_selection_indexes[actuator_idx];

			if (_handled_motor_failure_bitmask & (1 << motor)) {
				for (int row = 0; row < NUM_AXES; row++) {
					// Clearing the column rather than removing it keeps the later actuators on
					// their places, so the published order does not shift.
					config.effectiveness_matrices[matrix](row, actuator_idx_matrix[matrix]) = 0.f;
				}
			}

			actuator_idx_matrix[matrix]++;
			actuator_idx++;
		}
	}

	for (int i = 0; i < _num_control_allocation; i++) {
		_control_allocation[i]->setActuatorMin(minimum[i]);
		_control_allocation[i]->setActuatorMax(maximum[i]);
		_control_allocation[i]->setSlewRateLimit(slew_rate[i]);

		// An axis that no actuator acts on noticeably is left out of the inverse altogether.
		ActuatorEffectiveness::EffectivenessMatrix &effectiveness = config.effectiveness_matrices[i];
		const int num_actuators = config.num_actuators_matrix[i];

		for (int row = 0; row < NUM_AXES; row++) {
			bool all_small = true;

			for (int col = 0; col < num_actuators; col++) {
				// For example, a yaw row whose largest entry is 0.03 is cleared. Inverting it
				// would ask for very large commands to gain a tiny torque.
				if (fabsf(effectiveness(row, col)) > 0.05f) {
					all_small = false;
					break;
				}
			}

			if (all_small) {
				for (int col = 0; col < NUM_ACTUATORS; col++) {
					effectiveness(row, col) = 0.f;
				}
			}
		}

		// The last argument is true only for a parameter change. A tilt change or a lost motor
		// thereby keeps the earlier normalisation, and the meaning of a setpoint does not shift in
		// flight.
		_control_allocation[i]->setEffectivenessMatrix(effectiveness, config.trim[i], config.linearization_point[i],
				num_actuators, reason == EffectivenessUpdateReason::CONFIGURATION_UPDATE);
	}

	trims.timestamp = now;
	_actuator_servos_trim_pub.publish(trims);
}

// One cycle: take in parameters and vehicle state, allocate if a torque setpoint is waiting, then
// publish. The torque setpoint drives the allocation; a cycle started by the backup timer finds
// none and repeats the stored outputs. Status is published at its own, limited rate.
void ControlAllocator::Run()
{
	if (should_exit()) {
		_vehicle_torque_setpoint_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);

	// Backup: run at least every 50 ms, also without torque setpoints.
	ScheduleDelayed(kBackupIntervalUs);

	if (_parameter_update_sub.updated()) {
		parameter_update_s parameter_update;
		_parameter_update_sub.copy(&parameter_update);

		// A removed motor must stay removed: no reconfiguration while a failure is handled.
		if (_handled_motor_failure_bitmask == 0) {
			updateParams();
			parameters_updated();
		}
	}

	// Without a model and allocations there is nothing to publish from, and the code below uses
	// both without further checks.
	if (_num_control_allocation == 0 || _actuator_effectiveness == nullptr) {
		perf_end(_loop_perf);
		return;
	}

	vehicle_status_s vehicle_status;

	if (_vehicle_status_sub.update(&vehicle_status)) {
		ActuatorEffectiveness::FlightPhase flight_phase = ActuatorEffectiveness::FlightPhase::HOVER_FLIGHT;

		if (vehicle_status.vehicle_type != vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			flight_phase = ActuatorEffectiveness::FlightPhase::FORWARD_FLIGHT;
		}

		// Checked second because a VTOL in transition also has a vehicle type; the transition has
		// to win over the phase chosen from it.
		if (vehicle_status.is_vtol && vehicle_status.in_transition_mode) {
			flight_phase = vehicle_status.in_transition_to_fw ? ActuatorEffectiveness::FlightPhase::TRANSITION_HF_TO_FF :
				       ActuatorEffectiveness::FlightPhase::TRANSITION_FF_TO_HF;
		}

		_actuator_effectiveness->setFlightPhase(flight_phase);
	}

	vehicle_control_mode_s vehicle_control_mode;

	if (_vehicle_control_mode_sub.update(&vehicle_control_mode)) {
		// Gates the outputs alone: allocation and status carry on, so the stored setpoints are
		// current when publishing is enabled.
		_publish_controls = vehicle_control_mode.flag_control_allocation_enabled;
	}

	const hrt_abstime now = hrt_absolute_time();
	// Measured from the last cycle that had a torque setpoint, not from the last backup run,
	// because slewing happens only in such cycles.
	const float dt = math::constrain(static_cast<float>(now - _last_run) * 1e-6f, kDtMin, kDtMax);

	vehicle_torque_setpoint_s torque_setpoint;
	vehicle_thrust_setpoint_s thrust_setpoint;

	if (_vehicle_torque_setpoint_sub.update(&torque_setpoint)) {
		_torque_sp = Vector3f(torque_setpoint.xyz);
		_timestamp_sample = torque_setpoint.timestamp_sample;

		// If no new thrust came with the torque, the last one is used again.
		if (_vehicle_thrust_setpoint_sub.update(&thrust_setpoint)) {
			_thrust_sp = Vector3f(thrust_setpoint.xyz);
		}

		_last_run = now;

		if (_param_ca_failure_mode.get() > static_cast<int32_t>(FailureMode::IGNORE)) {
			// Comes before the periodic update and the allocation, so a motor found failed in this
			// cycle is already out of the matrix when the commands are computed.
			check_for_motor_failures();
		}

		// The cycle's time: a motor change handled just above stamped a later one, which holds
		// this periodic update back as a time read here would.
		update_effectiveness_matrix_if_needed(EffectivenessUpdateReason::NO_EXTERNAL_UPDATE, now);

		ActuatorEffectiveness::ControlVector control[ActuatorEffectiveness::MAX_NUM_MATRICES];

		for (int axis = 0; axis < 3; axis++) {
			// Elements 0 to 2 are torque and 3 to 5 thrust, the same order as the rows of the
			// effectiveness matrix.
			control[0](axis) = _torque_sp(axis);
			control[0](3 + axis) = _thrust_sp(axis);
		}

		if (_num_control_allocation > 1) {
			// The second matrix (a VTOL's control surfaces) takes the latest of instance 1.
			if (_vehicle_torque_setpoint1_sub.copy(&torque_setpoint)) {
				// Copied whether or not the message is new, so a slower second publisher does not
				// drop the surfaces to zero between its messages.
				for (int axis = 0; axis < 3; axis++) {
					control[1](axis) = torque_setpoint.xyz[axis];
				}
			}

			if (_vehicle_thrust_setpoint1_sub.copy(&thrust_setpoint)) {
				for (int axis = 0; axis < 3; axis++) {
					control[1](3 + axis) = thrust_setpoint.xyz[axis];
				}
			}
		}

		for (int i = 0; i < _num_control_allocation; i++) {
			ControlAllocation &allocation = *_control_allocation[i];
			allocation.setControlSetpoint(control[i]);
			allocation.allocate();
			// The order matters from here on: the model adds its own parts to the allocated
			// setpoint, slewing then limits the change of that sum, and clipping comes last. A
			// tilt servo at 0.3 plus a collective tilt of 1 gives 1.3 and leaves as 1 without a
			// slew limit.
			_actuator_effectiveness->allocateAuxilaryControls(dt, i, allocation.actuatorSetpoint());
			_actuator_effectiveness->updateSetpoint(control[i], i, allocation.actuatorSetpoint(),
								allocation.getActuatorMin(), allocation.getActuatorMax());

			if (_has_slew_rate) {
				allocation.applySlewRateLimit(dt);
			}

			allocation.clipActuatorSetpoint();
		}

	} else if (_vehicle_thrust_setpoint_sub.update(&thrust_setpoint)) {
		// Kept for the next torque setpoint; thrust alone does not start an allocation.
		_thrust_sp = Vector3f(thrust_setpoint.xyz);
	}

	// Also on a backup run: the outputs keep receiving the last commands.
	if (_publish_controls) {
		publish_actuator_controls(now);
	}

	if (now - _last_status_pub >= kStatusIntervalUs) {
		for (int i = 0; i < _num_control_allocation; i++) {
			publish_control_allocator_status(i, now);
		}

		// One timestamp serves all matrices, so their status messages come out together.
		_last_status_pub = now;
	}

	perf_end(_loop_perf);
}

// Follows the failure detector: takes over its stop mask, removes one failed motor from the matrix
// and restores it once the detector no longer reports a motor failure. The stop mask just silences
// outputs; the handled failure mask also changes the matrix.
void ControlAllocator::check_for_motor_failures()
{
	failure_detector_status_s failure_detector_status;

	if (!_failure_detector_status_sub.update(&failure_detector_status)) {
		return;
	}

	if (failure_detector_status.motor_stop_mask != _motor_stop_mask) {
		_motor_stop_mask = failure_detector_status.motor_stop_mask;
		VYR_WARN("Stopping motors (%d)", static_cast<int>(_motor_stop_mask));
	}

	if (!failure_detector_status.fd_motor) {
		if (_handled_motor_failure_bitmask != 0) {
			VYR_INFO("Restoring all motors");
			// Cleared before the matrix update below, which reads the mask to decide which columns
			// to zero.
			_handled_motor_failure_bitmask = 0;

			for (int i = 0; i < _num_control_allocation; i++) {
				_control_allocation[i]->setHadActuatorFailure(false);
			}

			// Uses its own reason so that the update skips the rate limit, and reads the time
			// again because some of the cycle has passed.
			update_effectiveness_matrix_if_needed(EffectivenessUpdateReason::MOTOR_ACTIVATION_UPDATE, hrt_absolute_time());
		}

		return;
	}

	const uint16_t failed = failure_detector_status.motor_failure_mask;
	// Clearing the lowest set bit leaves zero only if a single bit was set: 0b0100 & 0b0011 is 0,
	// while 0b0110 & 0b0101 is 0b0100.
	const bool one_motor = failed != 0 && (failed & (failed - 1)) == 0;

	// Only the first failure is handled: with two motors out the vehicle is not controllable by
	// reallocation anyway, and a second change would disturb the one that still works.
	if (failed != _handled_motor_failure_bitmask
	    && _param_ca_failure_mode.get() == static_cast<int32_t>(FailureMode::REMOVE_FIRST_FAILING_MOTOR)
	    && _handled_motor_failure_bitmask == 0 && one_motor) {
		// Set before the update so the motor's column is zeroed in it. While it is set, Run()
		// applies no parameter changes and publishing stops this motor.
		_handled_motor_failure_bitmask = failed;
		VYR_WARN("Removing motor from allocation (0x%x)", static_cast<unsigned>(failed));

		for (int i = 0; i < _num_control_allocation; i++) {
			_control_allocation[i]->setHadActuatorFailure(true);
		}

		update_effectiveness_matrix_if_needed(EffectivenessUpdateReason::MOTOR_ACTIVATION_UPDATE, hrt_absolute_time());
	}
}

// Maps the per-matrix setpoints back to motor and servo numbers by walking the actuators in the
// order used when the matrix was built. NaN stands for no command: stopped or unconfigured outputs
// and values that are not finite.
void ControlAllocator::publish_actuator_controls(hrt_abstime now)
{
	actuator_motors_s motors{};
	motors.timestamp = now;
	motors.timestamp_sample = _timestamp_sample;
	motors.reversible_flags = static_cast<uint16_t>(_param_r_rev.get());

	// Three independent reasons to stop a motor: a handled failure, the detector's stop mask and
	// the model's flight phase. Any one is enough.
	const uint32_t stopped_motors = _handled_motor_failure_bitmask | _motor_stop_mask
					| _actuator_effectiveness->getStoppedMotors();

	int actuator_idx = 0;
	int actuator_idx_matrix[ActuatorEffectiveness::MAX_NUM_MATRICES] {};

	int motor = 0;

	for (; motor < _num_actuators[0] && motor < MAX_NUM_MOTORS; motor++) {
		const int matrix = _control_allocation_selection_indexes[actuator_idx];
		float value = NAN;

		if (matrix < _num_control_allocation) {
			value = _control_allocation[matrix]->getActuatorSetpoint()(actuator_idx_matrix[matrix]);
		}

		motors.control[motor] = (isfinite(value) && !(stopped_motors & (1u << motor))) ? value : NAN;
		// Advanced for stopped motors too, otherwise the next motor would get the stopped one's
		// value.
		actuator_idx_matrix[matrix]++;
		actuator_idx++;
	}

	for (; motor < MAX_NUM_MOTORS; motor++) {
		motors.control[motor] = NAN;
	}

	_actuator_motors_pub.publish(motors);

	actuator_servos_s servos{};
	servos.timestamp = now;
	servos.timestamp_sample = _timestamp_sample;

	int servo = 0;

	// Carries on from the indexes the motor loop left, since the servos follow the motors in the
	// selection list.
	for (; servo < _num_actuators[1] && servo < MAX_NUM_SERVOS && actuator_idx < NUM_ACTUATORS * 2; servo++) {
		const int matrix = _control_allocation_selection_indexes[actuator_idx];
		float value = NAN;

		if (matrix < _num_control_allocation) {
			value = _control_allocation[matrix]->getActuatorSetpoint()(actuator_idx_matrix[matrix]);
		}

		// A servo that the model holds with NaN is passed on as NaN rather than as a position.
		servos.control[servo] = isfinite(value) ? value : NAN;
		actuator_idx_matrix[matrix]++;
		actuator_idx++;
	}

	for (; servo < MAX_NUM_SERVOS; servo++) {
		servos.control[servo] = NAN;
	}

	_actuator_servos_pub.publish(servos);
}

// Reports how well one matrix met its setpoint. What was allocated is computed from the final
// setpoint, after model changes, slewing and clipping, so losses in those steps show up as well.
void ControlAllocator::publish_control_allocator_status(int matrix_index, hrt_abstime now)
{
	const ControlAllocation &allocation = *_control_allocation[matrix_index];
	control_allocator_status_s status{};

	const ActuatorEffectiveness::ControlVector unallocated = allocation.getControlSetpoint()
			- allocation.getAllocatedControl();

	for (int axis = 0; axis < 3; axis++) {
		status.unallocated_torque[axis] = unallocated(axis);
		status.unallocated_thrust[axis] = unallocated(3 + axis);
	}

	// Called before the achieved flags are set, so that a model's corrections to the unallocated
	// values count in them.
	_actuator_effectiveness->getUnallocatedControl(matrix_index, status);

	// The squared length is compared, so 1e-6 means a remaining error of less than 0.001.
	status.torque_setpoint_achieved = Vector3f(status.unallocated_torque).norm_squared() < 1e-6f;
	status.thrust_setpoint_achieved = Vector3f(status.unallocated_thrust).norm_squared() < 1e-6f;

	const ActuatorVector &sp = allocation.getActuatorSetpoint();
	const ActuatorVector &min = allocation.getActuatorMin();
	const ActuatorVector &max = allocation.getActuatorMax();

	for (int i = 0; i < NUM_ACTUATORS; i++) {
		// The small margin catches values clipped exactly to a limit: a motor at 1 is above 1
		// minus the margin and reads as saturated.
		if (sp(i) > max(i) - FLT_EPSILON) {
			status.actuator_saturation[i] = control_allocator_status_s::ACTUATOR_SATURATION_UPPER;

		} else if (sp(i) < min(i) + FLT_EPSILON) {
			status.actuator_saturation[i] = control_allocator_status_s::ACTUATOR_SATURATION_LOWER;

		} else {
			status.actuator_saturation[i] = control_allocator_status_s::ACTUATOR_SATURATION_OK;
		}
	}

	status.handled_motor_failure_mask = _handled_motor_failure_bitmask;
	status.motor_stop_mask = _motor_stop_mask;
	status.timestamp = now;
	_control_allocator_status_pub[matrix_index].publish(status);
}

int ControlAllocator::print_status()
{
	VYR_INFO("Running");

	switch (_allocation_method_id) {
	case AllocationMethod::PSEUDO_INVERSE:
		VYR_INFO("Method: Pseudo-inverse");
		break;

	case AllocationMethod::SEQUENTIAL_DESATURATION:
		VYR_INFO("Method: Sequential desaturation");
		break;

	case AllocationMethod::AUTO:
		VYR_INFO("Method: Auto");
		break;

	default:
		VYR_INFO("Method: None");
		break;
	}

	if (_actuator_effectiveness != nullptr) {
		VYR_INFO("Effectiveness Source: %s", _actuator_effectiveness->name());
	}

	for (int i = 0; i < _num_control_allocation; i++) {
		const ControlAllocation &allocation = *_control_allocation[i];

		if (_num_control_allocation > 1) {
			VYR_INFO("Instance: %i", i);
		}

		vyr_printf("  Effectiveness.T =\n");
		// Transposed for reading: each actuator gets a row with its effect on the six axes.
		print_matrix(allocation.getEffectivenessMatrix().transpose());
		vyr_printf("  minimum =\n");
		print_matrix(allocation.getActuatorMin().transpose());
		vyr_printf("  maximum =\n");
		print_matrix(allocation.getActuatorMax().transpose());
		vyr_printf("  Configured actuators: %i\n", allocation.numConfiguredActuators());
	}

	if (_handled_motor_failure_bitmask != 0) {
		VYR_INFO("Failed motors: %i (0x%x)", __builtin_popcount(_handled_motor_failure_bitmask),
			 static_cast<unsigned>(_handled_motor_failure_bitmask));
	}

	perf_print_counter(_loop_perf);
	return 0;
}

// Creates the module and registers it as running on a work queue instead of in a task of its own.
// If init() fails, the object is deleted and both the pointer and the task id are reset, so a
// later start begins afresh.
int ControlAllocator::task_spawn(int argc, char *argv[])
{
	ControlAllocator *instance = new (std::nothrow) ControlAllocator();

	if (instance == nullptr) {
		VYR_ERR("alloc failed");
		return -1;
	}

	_object.store(instance);
	_task_id = task_id_is_work_queue;

	if (instance->init()) {
		return 0;
	}

	delete instance;
	_object.store(nullptr);
	_task_id = -1;
	return -1;
}

int ControlAllocator::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

// A null reason prints just the usage text, without a warning first.
int ControlAllocator::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("control_allocator", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int control_allocator_main(int argc, char *argv[])
{
	return ControlAllocator::main(argc, argv);
}
