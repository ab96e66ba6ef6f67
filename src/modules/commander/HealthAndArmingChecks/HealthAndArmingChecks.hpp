/*
 * The health and arming checks of the commander: 33 checks evaluated in a fixed order against
 * one Report, about every 100 ms from the commander's loop (and once more for an arming request).
 *
 * Reads the topics of every check (sensors, estimator, power, links, navigation, system).
 * Publishes failsafe_flags (at least every 0.5 s, and at once when the results or the flags
 * change), health_report (after each report), and through the report the summary events and
 * the checks' events and texts (at most every 2 s unless forced).
 *
 * The order of the list is part of the behaviour: a check sees the failsafe flags as the checks
 * before it in this evaluation left them, and those of later checks from the previous one.
 */
#pragma once

#include "Common.hpp"
#include "checks/estimatorCheck.hpp"
#include "checks/externalChecks.hpp"
#include "checks/linkChecks.hpp"
#include "checks/powerChecks.hpp"
#include "checks/sensorChecks.hpp"
#include "checks/systemChecks.hpp"

#include <vEDO/Publication.hpp>

class HealthAndArmingChecks : public ModuleParams
{
public:
	static constexpr int kMaxChecks = 40;

	/* status: the commander's vehicle status, read by every evaluation. */
	HealthAndArmingChecks(ModuleParams *parent, const vehicle_status_s &status);
	~HealthAndArmingChecks() override;

	/*
	 * Runs one evaluation; force_reporting sends a report whatever changed, is_arming_request
	 * lets the checks that act only on an arming request (arm authorization) act. Whether a
	 * report was sent.
	 */
	bool update(bool force_reporting = false, bool is_arming_request = false);

	/* Sends at once a report that the 2 s limit held back. */
	void reportIfUnreportedDifferences();

	/* Refreshes the parameters of every check (they are not part of the parent's tree). */
	void updateParams() override;

	bool canArm(uint8_t nav_state) const { return _reporter.canArm(nav_state); }
	bool canRun(uint8_t nav_state) const { return _reporter.canRun(nav_state); }

	const failsafe_flags_s &failsafeFlags() const { return _failsafe_flags; }

	/* For mode management: registrations of external components. */
	ExternalChecks &externalChecks() { return _external_checks; }

	const Report &report() const { return _reporter; }

	/* The checks in evaluation order, null-terminated. */
	HealthAndArmingCheckBase *const *checks() const { return _checks; }

private:
	void evaluate();
	void publishFailsafeFlags(bool results_changed);

	failsafe_flags_s _failsafe_flags{};
	failsafe_flags_s _published_failsafe_flags{};
	Context _context;
	Report _reporter{_failsafe_flags};
	orb_advert_t _mavlink_log_pub{nullptr};

	vEDO::Publication<health_report_s> _health_report_pub{ORB_ID(health_report)};
	vEDO::Publication<failsafe_flags_s> _failsafe_flags_pub{ORB_ID(failsafe_flags)};

	ExternalChecks _external_checks;
	AccelerometerChecks _accelerometer_checks;
	AirspeedChecks _airspeed_checks;
	ArmPermissionChecks _arm_permission_checks;
	BaroChecks _baro_checks;
	CpuResourceChecks _cpu_resource_checks;
	DistanceSensorChecks _distance_sensor_checks;
	OpticalFlowCheck _optical_flow_check;
	EscChecks _esc_checks;
	EstimatorChecks _estimator_checks;
	FailureDetectorChecks _failure_detector_checks;
	NavigatorChecks _navigator_checks;
	GyroChecks _gyro_checks;
	ImuConsistencyChecks _imu_consistency_checks;
	LoggerChecks _logger_checks;
	MagnetometerChecks _magnetometer_checks;
	ManualControlChecks _manual_control_checks;
	HomePositionChecks _home_position_checks;
	MissionChecks _mission_checks;
	OffboardChecks _offboard_checks;
	ModeChecks _mode_checks;
	OpenDroneIDChecks _open_drone_id_checks;
	ParachuteChecks _parachute_checks;
	PowerChecks _power_checks;
	RcCalibrationChecks _rc_calibration_checks;
	SdCardChecks _sd_card_checks;
	SystemChecks _system_checks;
	BatteryChecks _battery_checks;
	WindChecks _wind_checks;
	GeofenceChecks _geofence_checks;
	FlightTimeChecks _flight_time_checks;
	RcAndDataLinkChecks _rc_and_data_link_checks;
	VtolChecks _vtol_checks;

	HealthAndArmingCheckBase *_checks[kMaxChecks] {
		&_external_checks,
		&_accelerometer_checks,
		&_airspeed_checks,
		&_arm_permission_checks,
		&_baro_checks,
		&_cpu_resource_checks,
		&_distance_sensor_checks,
		&_optical_flow_check,
		&_esc_checks,
		&_estimator_checks,
		&_failure_detector_checks,
		&_navigator_checks,
		&_gyro_checks,
		&_imu_consistency_checks,
		&_logger_checks,
		&_magnetometer_checks,
		&_manual_control_checks,
		&_home_position_checks,
		&_mission_checks,
		&_offboard_checks,
		&_mode_checks,
		&_open_drone_id_checks,
		&_parachute_checks,
		&_power_checks,
		&_rc_calibration_checks,
		&_sd_card_checks,
		&_system_checks,
		&_battery_checks,
		&_wind_checks,
		&_geofence_checks,
		&_flight_time_checks,
		&_rc_and_data_link_checks,
		&_vtol_checks,
	};
};
