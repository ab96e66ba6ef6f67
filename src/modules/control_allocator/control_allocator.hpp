/*
 * control_allocator: torque and thrust setpoints to normalised motor and servo commands.
 *
 * Runs on wq:rate_ctrl, woken by every vehicle_torque_setpoint (instance 0) publication and at
 * least every 50 ms. Owns the airframe's effectiveness model (chosen by CA_AIRFRAME) and one
 * allocation object per effectiveness matrix (CA_METHOD). Reads vehicle_torque_setpoint and
 * vehicle_thrust_setpoint (instance 0, and instance 1 for a VTOL's control surfaces),
 * vehicle_status (flight phase), vehicle_control_mode (whether to publish at all),
 * failure_detector_status (motor failures) and parameter_update. Publishes actuator_motors
 * (up to 12 motors), actuator_servos (up to 8 servos), actuator_servos_trim and one
 * control_allocator_status instance per matrix (at most every 5 ms), which the rate controller
 * uses for anti-windup.
 */
#pragma once

#include <lib/control_allocation/actuator_effectiveness.hpp>
#include <lib/control_allocation/control_allocation.hpp>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_servos.h>
#include <vEDO/topics/actuator_servos_trim.h>
#include <vEDO/topics/control_allocator_status.h>
#include <vEDO/topics/failure_detector_status.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class ControlAllocator : public ModuleBase<ControlAllocator>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr int NUM_ACTUATORS = ControlAllocation::NUM_ACTUATORS;
	static constexpr int NUM_AXES = ControlAllocation::NUM_AXES;
	static constexpr int MAX_NUM_MOTORS = actuator_motors_s::NUM_CONTROLS;
	static constexpr int MAX_NUM_SERVOS = actuator_servos_s::NUM_CONTROLS;

	using ActuatorVector = ActuatorEffectiveness::ActuatorVector;

	enum class EffectivenessSource {
		NONE = -1,
		MULTIROTOR = 0,
		FIXED_WING = 1,
		STANDARD_VTOL = 2,
		TILTROTOR_VTOL = 3,
		TAILSITTER_VTOL = 4,
		ROVER_ACKERMANN = 5,
		ROVER_DIFFERENTIAL = 6,
		MOTORS_6DOF = 7,
		MULTIROTOR_WITH_TILT = 8,
		CUSTOM = 9,
		HELICOPTER_TAIL_ESC = 10,
		HELICOPTER_TAIL_SERVO = 11,
		HELICOPTER_COAXIAL = 12,
		SPACECRAFT_2D = 13,
		SPACECRAFT_3D = 14,
	};

	enum class FailureMode {
		IGNORE = 0,
		REMOVE_FIRST_FAILING_MOTOR = 1,
	};

	ControlAllocator();
	~ControlAllocator() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the callback and schedules the first backup run; false when that fails. */
	bool init();

	int print_status() override;

	/* Also runs the cycle once, so that the module stops at once. */
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	void updateParams() override;

private:
	void Run() override;

	void parameters_updated();

	/* Builds the model CA_AIRFRAME selects; whether the selection was acted on. */
	bool update_effectiveness_source();

	/* (Re)builds the allocation objects when CA_METHOD changed, or when forced. */
	void update_allocation_method(bool force);

	/* Rebuilds the allocation from the effectiveness matrix when reason asks for it, or when the
	 * periodic update is due at now (the caller's cycle time). */
	void update_effectiveness_matrix_if_needed(EffectivenessUpdateReason reason, hrt_abstime now);

	void check_for_motor_failures();

	/* now: the cycle's time, the records' timestamp. */
	void publish_actuator_controls(hrt_abstime now);

	void publish_control_allocator_status(int matrix_index, hrt_abstime now);

	AllocationMethod _allocation_method_id{AllocationMethod::NONE};
	ControlAllocation *_control_allocation[ActuatorEffectiveness::MAX_NUM_MATRICES] {};
	int _num_control_allocation{0};
	hrt_abstime _last_effectiveness_update{0};

	EffectivenessSource _effectiveness_source_id{EffectivenessSource::NONE};
	ActuatorEffectiveness *_actuator_effectiveness{nullptr};

	uint8_t _control_allocation_selection_indexes[NUM_ACTUATORS * ActuatorEffectiveness::MAX_NUM_MATRICES] {};
	int _num_actuators[static_cast<int>(ActuatorType::COUNT)] {};

	vEDO::SubscriptionCallbackWorkItem _vehicle_torque_setpoint_sub{this, ORB_ID(vehicle_torque_setpoint), 0};
	vEDO::Subscription _vehicle_thrust_setpoint_sub{ORB_ID(vehicle_thrust_setpoint), 0};
	vEDO::Subscription _vehicle_torque_setpoint1_sub{ORB_ID(vehicle_torque_setpoint), 1};
	vEDO::Subscription _vehicle_thrust_setpoint1_sub{ORB_ID(vehicle_thrust_setpoint), 1};

	vEDO::PublicationMulti<control_allocator_status_s> _control_allocator_status_pub[2] {
		vEDO::PublicationMulti<control_allocator_status_s>{ORB_ID(control_allocator_status)},
		vEDO::PublicationMulti<control_allocator_status_s>{ORB_ID(control_allocator_status)}
	};

	vEDO::Publication<actuator_motors_s> _actuator_motors_pub{ORB_ID(actuator_motors)};
	vEDO::Publication<actuator_servos_s> _actuator_servos_pub{ORB_ID(actuator_servos)};
	vEDO::Publication<actuator_servos_trim_s> _actuator_servos_trim_pub{ORB_ID(actuator_servos_trim)};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _failure_detector_status_sub{ORB_ID(failure_detector_status)};

	matrix::Vector3f _torque_sp;
	matrix::Vector3f _thrust_sp;

	bool _publish_controls{true};

	uint16_t _handled_motor_failure_bitmask{0};
	uint16_t _motor_stop_mask{0};

	perf_counter_t _loop_perf;

	hrt_abstime _last_run{0};
	hrt_abstime _timestamp_sample{0};
	hrt_abstime _last_status_pub{0};

	struct ParamHandles {
		param_t slew_rate_motors[MAX_NUM_MOTORS];
		param_t slew_rate_servos[MAX_NUM_SERVOS];
	};

	struct Params {
		float slew_rate_motors[MAX_NUM_MOTORS];
		float slew_rate_servos[MAX_NUM_SERVOS];
	};

	ParamHandles _param_handles{};
	Params _params{};
	bool _has_slew_rate{false};

	// CA_AIRFRAME as the module uses it: set back to the model in force when a selection fails.
	int32_t _ca_airframe{0};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::CA_AIRFRAME>) _param_ca_airframe,
		(ParamInt<vyr::params::CA_METHOD>) _param_ca_method,
		(ParamInt<vyr::params::CA_FAILURE_MODE>) _param_ca_failure_mode,
		(ParamInt<vyr::params::CA_R_REV>) _param_r_rev
	)
};
