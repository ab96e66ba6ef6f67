/*
 * FailureDetector: in-flight failure conditions for the commander, as a 16-bit flag set: roll or
 * pitch beyond their limits, the external automatic trigger system, ESCs not armed or reporting
 * faults, an imbalanced propeller, and motors drawing too little current for their throttle or
 * whose telemetry stopped. The commander calls update() once per cycle, puts the flags into
 * vehicle_status and failure_detector_status, and the failsafe logic and the health checks act
 * on them.
 *
 * Reads vehicle_attitude, pwm_input, esc_status, sensor_selection, vehicle_imu_status (the
 * instance of the selected accelerometer) and actuator_motors; publishes nothing itself except
 * the command acknowledgements of its FailureInjector. A topic without a record leaves its flags
 * as they are.
 *
 * Runs on the commander's thread; no locks, no allocation.
 */
#pragma once

#include "FailureInjector.hpp"

#include <drivers/drv_hrt.h>
#include <lib/hysteresis/hysteresis.h>
#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/pwm_input.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

union failure_detector_status_u {
	struct {
		uint16_t roll : 1;
		uint16_t pitch : 1;
		uint16_t alt : 1; // never set here
		uint16_t ext : 1;
		uint16_t arm_escs : 1;
		uint16_t battery : 1; // never set here
		uint16_t imbalanced_prop : 1;
		uint16_t motor : 1;
	} flags;
	uint16_t value{0};
};

class FailureDetector : public ModuleParams
{
public:
	explicit FailureDetector(ModuleParams *parent);

	/* Runs every check; whether the flag set changed in this call. */
	bool update(const vehicle_status_s &vehicle_status, const vehicle_control_mode_s &vehicle_control_mode);

	const failure_detector_status_u &getStatus() const { return _status; }
	const decltype(failure_detector_status_u::flags) &getStatusFlags() const { return _status.flags; }
	float getImbalancedPropMetric() const { return _imbalanced_prop_lpf.getState(); }
	uint16_t getMotorFailures() const { return _motor_failure_esc_timed_out_mask | _motor_failure_esc_under_current_mask; }
	uint16_t getMotorStopMask() const { return static_cast<uint16_t>(_failure_injector.getMotorStopMask()); }

private:
	static constexpr int kMaxMotors = 12;

	void updateAttitudeStatus(const vehicle_status_s &vehicle_status);
	void updateExternalAtsStatus();
	void updateEscsStatus(const vehicle_status_s &vehicle_status, const esc_status_s &esc_status);
	void updateMotorStatus(const vehicle_status_s &vehicle_status, const esc_status_s &esc_status);
	void updateImbalancedPropStatus();

	failure_detector_status_u _status{};

	systemlib::Hysteresis _roll_failure_hysteresis{false};
	systemlib::Hysteresis _pitch_failure_hysteresis{false};
	systemlib::Hysteresis _ext_ats_failure_hysteresis{false};
	systemlib::Hysteresis _esc_failure_hysteresis{false};

	static constexpr float _imbalanced_prop_lpf_time_constant{5.f};
	AlphaFilter<float> _imbalanced_prop_lpf{};
	uint32_t _selected_accel_device_id{0};
	hrt_abstime _imu_status_timestamp_prev{0};

	uint8_t _motor_failure_esc_valid_current_mask{0}; // ESC has ever reported a positive current
	uint8_t _motor_failure_esc_timed_out_mask{0};
	uint8_t _motor_failure_esc_under_current_mask{0};
	bool _motor_failure_esc_has_current[kMaxMotors] {};
	hrt_abstime _motor_failure_undercurrent_start_time[kMaxMotors] {};

	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _esc_status_sub{ORB_ID(esc_status)};
	vEDO::Subscription _pwm_input_sub{ORB_ID(pwm_input)};
	vEDO::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};
	vEDO::Subscription _vehicle_imu_status_sub{ORB_ID(vehicle_imu_status)};
	vEDO::Subscription _actuator_motors_sub{ORB_ID(actuator_motors)};

	FailureInjector _failure_injector;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::FD_FAIL_P>) _param_fd_fail_p,
		(ParamInt<vyr::params::FD_FAIL_R>) _param_fd_fail_r,
		(ParamFloat<vyr::params::FD_FAIL_R_TTRI>) _param_fd_fail_r_ttri,
		(ParamFloat<vyr::params::FD_FAIL_P_TTRI>) _param_fd_fail_p_ttri,
		(ParamBool<vyr::params::FD_EXT_ATS_EN>) _param_fd_ext_ats_en,
		(ParamInt<vyr::params::FD_EXT_ATS_TRIG>) _param_fd_ext_ats_trig,
		(ParamBool<vyr::params::FD_ESCS_EN>) _param_escs_en,
		(ParamInt<vyr::params::FD_IMB_PROP_THR>) _param_fd_imb_prop_thr,
		(ParamBool<vyr::params::FD_ACT_EN>) _param_fd_actuator_en,
		(ParamFloat<vyr::params::FD_ACT_MOT_THR>) _param_fd_motor_throttle_thres,
		(ParamFloat<vyr::params::FD_ACT_MOT_C2T>) _param_fd_motor_current2throttle_thres,
		(ParamInt<vyr::params::FD_ACT_MOT_TOUT>) _param_fd_motor_time_thres
	)
};
