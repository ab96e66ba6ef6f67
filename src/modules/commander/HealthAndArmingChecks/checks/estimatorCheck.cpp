// Judges the state estimate for arming and refreshes the validity flags that mode requirements
// read. checkAndReport is the entry point: it reports receiver jamming, picks the estimator
// instance to follow, and runs the status, GNSS and bias checks on it. Then
// setModeRequirementFlags rewrites the flags and lowPositionAccuracy reads them back, so that
// order matters. The flags double as memory: the value left by the former run, with the failure
// times kept in the object, decides how strict checkPosVelValidity is. The same object and flags
// must therefore serve successive runs.
#define MODULE_NAME "health_and_arming_checks"

#include "estimatorCheck.hpp"

#include <lib/parameters/param.h>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>

namespace
{

// Bits of estimator_status control_mode_flags and gps_check_fail_flags.
constexpr uint64_t kCsGnssPos = 1ull << 2;
// The GPS_CHECK_FAIL_* constants are bit positions, not masks, so each must be shifted before it
// is tested against gps_check_fail_flags.
constexpr uint16_t kGpsCheckFailSpoofed = 1u << estimator_status_s::GPS_CHECK_FAIL_SPOOFED;

// Used both as the greatest age of a sample and as the time a position or velocity must pass
// before it counts as valid again. Changing it moves both.
constexpr hrt_abstime kStaleUs = 1'000'000;

} // namespace

EstimatorChecks::EstimatorChecks()
{
	const hrt_abstime now = hrt_absolute_time();
	// Positions start invalid and need a full second of good data, counted from start-up.
	_last_gpos_fail_time_us = now;
	_last_lpos_fail_time_us = now;
	_last_lpos_relaxed_fail_time_us = now;
	_last_lvel_fail_time_us = now;
}

void EstimatorChecks::checkAndReport(const Context &context, Report &reporter)
{
	// Zeroed first because the result of copy() is not checked: with no GNSS data the state must
	// not be read from uninitialised memory.
	sensor_gps_s gps{};
	_vehicle_gps_position_sub.copy(&gps);

	if (gps.jamming_state == sensor_gps_s::JAMMING_STATE_DETECTED) {
		/* EVENT
		 * The GNSS receiver reports jamming.
		 */
		reporter.armingCheckFailure(NavModes::None, health_component_t::gps,
					    events::ID("check_estimator_gps_jamming_critical"), events::LogLevel::Critical,
					    "GPS jamming detected");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "GPS jamming detected\t");
	}

	vehicle_local_position_s lpos{};
	_vehicle_local_position_sub.copy(&lpos);

	// mode_req_attitude is a bit mask of modes, so the failures reported with required_groups
	// concern just the modes that need an attitude.
	const NavModes required_groups = NavModes(reporter.failsafeFlags().mode_req_attitude);
	bool missing_data = false;

	if (_param_sens_imu_mode.get() == 0) {
		// Follow the instance the selector chose.
		estimator_selector_status_s selector;

		if (_estimator_selector_status_sub.copy(&selector)) {
			const uint8_t primary = selector.primary_instance;
			// The && chain stops at the first subscription that cannot move, which can leave the
			// later ones on their former instance. missing_data then skips the status and status
			// flags checks for this run, so they do not mix two instances.
			const bool moved = _estimator_status_sub.ChangeInstance(primary)
					   && _estimator_status_flags_sub.ChangeInstance(primary)
					   && _estimator_sensor_bias_sub.ChangeInstance(primary);
			missing_data = !moved;

		} else {
			missing_data = true;
		}
	}

	// These stay false when no status can be read; setModeRequirementFlags then relies on the
	// validity bits and timestamps of the position topics alone.
	bool pre_flt_fail_innov_heading = false;
	bool pre_flt_fail_innov_vel_horiz = false;
	bool pre_flt_fail_innov_pos_horiz = false;

	if (!missing_data) {
		estimator_status_s status;

		if (_estimator_status_sub.copy(&status)) {
			pre_flt_fail_innov_heading = status.pre_flt_fail_innov_heading;
			pre_flt_fail_innov_vel_horiz = status.pre_flt_fail_innov_vel_horiz;
			pre_flt_fail_innov_pos_horiz = status.pre_flt_fail_innov_pos_horiz;
			checkEstimatorStatus(context, reporter, status, required_groups);
			checkEstimatorStatusFlags(context, reporter);

		} else {
			missing_data = true;
		}
	}

	// Looked up by name each time: whether the estimator is built and enabled is not ours to know.
	const param_t voz2_en = param_find_no_notification("VOZ2_EN");
	// Stays 0 when the parameter does not exist, so a build without this estimator is treated like
	// a disabled one and missing data is no failure.
	int32_t voz2_enabled = 0;

	if (voz2_en != PARAM_INVALID) {
		param_get(voz2_en, &voz2_enabled);
	}

	if (voz2_enabled == 1 && missing_data) {
		/* EVENT
		 * The estimator publishes no status: it does not run, or its sensors give it no data.
		 */
		reporter.armingCheckFailure(required_groups, health_component_t::local_position_estimate,
					    events::ID("check_estimator_missing_data"), events::LogLevel::Info,
					    "Missing data from the estimator");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: voz2 missing data");

	} else {
		// Also reached when data are missing but VOZ2_EN is not 1: another source may then provide
		// the estimate, and the bias topic is still examined.
		reporter.setIsPresent(health_component_t::local_position_estimate);
		checkSensorBias(context, reporter, required_groups);
	}

	// Runs even when estimator data are missing, because that is when the flags have to turn
	// invalid. It must precede lowPositionAccuracy, which uses the flags written here.
	setModeRequirementFlags(context, pre_flt_fail_innov_heading, pre_flt_fail_innov_vel_horiz,
				pre_flt_fail_innov_pos_horiz, lpos, gps, reporter.failsafeFlags(), reporter);
	lowPositionAccuracy(context, reporter, lpos);
}

void EstimatorChecks::checkEstimatorStatus(const Context &context, Report &reporter, const estimator_status_s &status,
		NavModes required_groups)
{
	// Innovation failures count only before arming. The chain reports one cause per run, in the
	// order heading, horizontal velocity, vertical velocity, horizontal position, height; a later
	// cause shows up once the earlier ones have cleared.
	if (!context.isArmed()) {
		if (status.pre_flt_fail_innov_heading) {
			/* EVENT
			 * The heading innovations of the estimator are too large: wait, or move the vehicle away from
			 * magnetic interference.
			 */
			reporter.armingCheckFailure(required_groups, health_component_t::local_position_estimate,
						    events::ID("check_estimator_heading_not_stable"), events::LogLevel::Error,
						    "Heading estimate not stable");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: heading estimate not stable");

		} else if (status.pre_flt_fail_innov_vel_horiz) {
			/* EVENT
			 * The horizontal velocity innovations of the estimator are too large.
			 */
			reporter.armingCheckFailure(required_groups, health_component_t::local_position_estimate,
						    events::ID("check_estimator_hor_vel_not_stable"), events::LogLevel::Error,
						    "Horizontal velocity estimate not stable");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: horizontal velocity unstable");

		} else if (status.pre_flt_fail_innov_vel_vert) {
			/* EVENT
			 * The vertical velocity innovations of the estimator are too large.
			 */
			reporter.armingCheckFailure(required_groups, health_component_t::local_position_estimate,
						    events::ID("check_estimator_vert_vel_not_stable"), events::LogLevel::Error,
						    "Vertical velocity estimate not stable");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: vertical velocity unstable");

		} else if (status.pre_flt_fail_innov_pos_horiz) {
			/* EVENT
			 * The horizontal position innovations of the estimator are too large.
			 */
			reporter.armingCheckFailure(required_groups, health_component_t::local_position_estimate,
						    events::ID("check_estimator_hor_pos_not_stable"), events::LogLevel::Error,
						    "Horizontal position estimate not stable");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: horizontal position unstable");

		} else if (status.pre_flt_fail_innov_height) {
			/* EVENT
			 * The height innovations of the estimator are too large.
			 */
			reporter.armingCheckFailure(required_groups, health_component_t::local_position_estimate,
						    events::ID("check_estimator_hgt_not_stable"), events::LogLevel::Error,
						    "Height estimate not stable");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: height estimate not stable");
		}
	}

	const int32_t mag_strictness = _param_com_arm_mag_str.get();

	// COM_ARM_MAG_STR selects the effect: 0 or less skips the test, 1 reports against the modes
	// that need an attitude, and a larger value reports with NavModes::None, so that no mode is
	// blocked. The text is sent in both reporting cases.
	if (mag_strictness > 0 && !context.isArmed() && status.pre_flt_fail_mag_field_disturbed) {
		const NavModes modes = mag_strictness == 1 ? required_groups : NavModes::None;
		/* EVENT
		 * @arg1 strength
		 * @arg2 strength_ref
		 * @arg3 inclination
		 * @arg4 inclination_ref
		 * The measured magnetic field differs from the expected one in strength or inclination: move the
		 * vehicle away from metal, or recalibrate the magnetometers.
		 */
		reporter.armingCheckFailure<float, float, float, float>(modes, health_component_t::local_position_estimate,
				events::ID("check_estimator_mag_interference"), events::LogLevel::Warning,
				"Strong magnetic interference", status.mag_strength_gs, status.mag_strength_ref_gs,
				status.mag_inclination_deg, status.mag_inclination_ref_deg);
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Strong magnetic interference");
	}

	// Without a GNSS receiver configured nothing in checkGps runs, so neither a missing fusion nor
	// a spoofing bit is reported.
	if (_param_sys_has_gps.get()) {
		checkGps(context, reporter, status);
	}
}

void EstimatorChecks::checkGps(const Context &context, Report &reporter, const estimator_status_s &status)
{
	const bool fusing = (status.control_mode_flags & kCsGnssPos) != 0;

	// Presence follows from the estimator using the data, not from the receiver publishing. It is
	// set before the early return below, so it holds in flight too.
	if (fusing) {
		reporter.setIsPresent(health_component_t::gps);
	}

	// Compares with the fusion state of the former run to announce changes in flight. A change
	// while disarmed is only remembered, not announced.
	if (context.isArmed()) {
		if (_gps_was_fused && !fusing) {
			// When the local position is already invalid, the loss of GNSS is no new trouble and
			// goes out as Info. The flag read here dates from an earlier run, since
			// setModeRequirementFlags comes later in checkAndReport.
			const events::LogLevel external = reporter.failsafeFlags().local_position_invalid ? events::LogLevel::Info
							  : events::LogLevel::Error;
			/* EVENT
			 * The estimator stopped using GNSS data in flight.
			 */
			events::send(events::ID("check_estimator_gnss_fusion_stopped"), {external, events::LogLevel::Info},
				     "GNSS data fusion stopped");
			checkText(MAVLINK_LOG_SEVERITY_WARNING, reporter.directLogPub(), "GNSS data fusion stopped\t");

		} else if (!_gps_was_fused && fusing) {
			/* EVENT
			 * The estimator started using GNSS data in flight.
			 */
			events::send(events::ID("check_estimator_gnss_fusion_started"), events::LogLevel::Info,
				     "GNSS data fusion started");
			checkText(MAVLINK_LOG_SEVERITY_INFO, reporter.directLogPub(), "GNSS data fusion started\t");
		}
	}

	// Must follow the comparison above, and must also run while disarmed: otherwise arming with
	// GNSS already in use would be announced as a start of fusion.
	_gps_was_fused = fusing;

	// Announced through events::send, armed or not, and whatever COM_ARM_WO_GPS says.
	// _gnss_spoofed limits it to one message per episode; a run without the bit ends the episode
	// and allows the next message.
	if (status.gps_check_fail_flags & kGpsCheckFailSpoofed) {
		if (!_gnss_spoofed) {
			_gnss_spoofed = true;
			/* EVENT
			 * The GNSS receiver reports that its signal is spoofed.
			 */
			events::send(events::ID("check_estimator_gnss_warning_spoofing"),
				     {events::LogLevel::Alert, events::LogLevel::Info}, "GNSS signal spoofed");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.directLogPub(), "GNSS signal spoofed\t");
		}

	} else {
		_gnss_spoofed = false;
	}

	// Quality failures matter only before arming. With no failure bit set nothing is reported,
	// even when the estimator does not use GNSS, so the "not using GPS" branch below needs at
	// least one bit.
	if (context.isArmed() || status.gps_check_fail_flags == 0) {
		return;
	}

	const failsafe_flags_s &flags = reporter.failsafeFlags();
	// The first member holds the modes the message is about, the second the modes that may not
	// arm. The starting values are those of DenyArming; they also apply to a parameter value
	// outside the enum, which ends in the default case.
	NavModesMessageFail modes{NavModes::All, NavModes::All};
	events::LogLevel level = events::LogLevel::Error;
	const char *fail_word = " Fail";
	int severity = MAVLINK_LOG_SEVERITY_CRITICAL;
	bool text = true;

	switch (GnssArmingCheck(_param_com_arm_wo_gps.get())) {
	case GnssArmingCheck::WarningOnly:
		// The message goes to the modes that need a position, while the empty second member leaves
		// arming possible in all modes.
		modes = {NavModes(flags.mode_req_local_position | flags.mode_req_local_position_relaxed
				  | flags.mode_req_global_position), NavModes::None};
		level = events::LogLevel::Warning;
		// Fills the %s of the texts below: " Fail" gives "Preflight Fail: GPS fix too low", the
		// empty word gives "Preflight: GPS fix too low".
		fail_word = "";
		severity = MAVLINK_LOG_SEVERITY_WARNING;
		break;

	case GnssArmingCheck::Disabled:
		modes = {NavModes::None, NavModes::None};
		level = events::LogLevel::Disabled;
		text = false;
		break;

	default:
		break;
	}

	// Disabled hands a null publisher to the checkText calls below instead of guarding each one;
	// the event itself is still reported, at level Disabled and with no modes.
	orb_advert_t *pub = text ? reporter.mavlink_log_pub() : nullptr;
	const uint16_t f = status.gps_check_fail_flags;
	// Takes a bit position. The chain below reports the first set bit in its own order: with bits
	// 1 and 2 set (flags 6), only the satellite count is reported and the dilution of precision
	// stays silent.
	const auto failed = [f](uint8_t bit) { return (f & (1u << bit)) != 0; };

	if (failed(estimator_status_s::GPS_CHECK_FAIL_GPS_FIX)) {
		/* EVENT
		 * The GNSS fix is not good enough.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps, events::ID("check_estimator_gps_fix_too_low"), level,
					    "GPS fix too low");
		checkText(severity, pub, "Preflight%s: GPS fix too low", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MIN_SAT_COUNT)) {
		/* EVENT
		 * Too few satellites are used.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps, events::ID("check_estimator_gps_num_sats_too_low"),
					    level, "Not enough GPS Satellites");
		checkText(severity, pub, "Preflight%s: not enough GPS Satellites", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MAX_PDOP)) {
		/* EVENT
		 * The position dilution of precision is too high.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps, events::ID("check_estimator_gps_pdop_too_high"),
					    level, "GPS PDOP too high");
		checkText(severity, pub, "Preflight%s: GPS PDOP too high", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MAX_HORZ_ERR)) {
		/* EVENT
		 * The receiver's horizontal position error is too high.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps,
					    events::ID("check_estimator_gps_hor_pos_err_too_high"), level,
					    "GPS Horizontal Position Error too high");
		checkText(severity, pub, "Preflight%s: GPS Horizontal Pos Error too high", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MAX_VERT_ERR)) {
		/* EVENT
		 * The receiver's vertical position error is too high.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps,
					    events::ID("check_estimator_gps_vert_pos_err_too_high"), level,
					    "GPS Vertical Position Error too high");
		checkText(severity, pub, "Preflight%s: GPS Vertical Pos Error too high", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MAX_SPD_ERR)) {
		/* EVENT
		 * The receiver's speed accuracy is too low.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps,
					    events::ID("check_estimator_gps_speed_acc_too_low"), level,
					    "GPS Speed Accuracy too low");
		checkText(severity, pub, "Preflight%s: GPS Speed Accuracy too low", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MAX_HORZ_DRIFT)) {
		/* EVENT
		 * The GNSS position drifts horizontally while the vehicle stands still.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps,
					    events::ID("check_estimator_gps_hor_pos_drift_too_high"), level,
					    "GPS Horizontal Position Drift too high");
		checkText(severity, pub, "Preflight%s: GPS Horizontal Pos Drift too high", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MAX_VERT_DRIFT)) {
		/* EVENT
		 * The GNSS position drifts vertically while the vehicle stands still.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps,
					    events::ID("check_estimator_gps_vert_pos_drift_too_high"), level,
					    "GPS Vertical Position Drift too high");
		checkText(severity, pub, "Preflight%s: GPS Vertical Pos Drift too high", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MAX_HORZ_SPD_ERR)) {
		/* EVENT
		 * The GNSS horizontal speed is not zero while the vehicle stands still.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps,
					    events::ID("check_estimator_gps_hor_speed_drift_too_high"), level,
					    "GPS Horizontal Speed Drift too high");
		checkText(severity, pub, "Preflight%s: GPS Hor Speed Drift too high", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_MAX_VERT_SPD_ERR)) {
		/* EVENT
		 * The GNSS vertical speed is not zero while the vehicle stands still.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps,
					    events::ID("check_estimator_gps_vert_speed_drift_too_high"), level,
					    "GPS Vertical Speed Drift too high");
		checkText(severity, pub, "Preflight%s: GPS Vert Speed Drift too high", fail_word);

	} else if (failed(estimator_status_s::GPS_CHECK_FAIL_SPOOFED)) {
		/* EVENT
		 * The GNSS signal is spoofed.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps, events::ID("check_estimator_gps_spoofed"), level,
					    "GPS signal spoofed");
		checkText(severity, pub, "Preflight%s: GPS signal spoofed", fail_word);

	} else if (!fusing) {
		/* EVENT
		 * The estimator does not use the GNSS data.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps, events::ID("check_estimator_gps_not_fusing"), level,
					    "Estimator not using GPS");
		// Reached when a failure bit is set but none of those tested above. Flags of 1 << 11 with
		// no GNSS fusion end here; with fusion they end in the generic branch.
		checkText(severity, pub, "Preflight%s: Estimator not using GPS", fail_word);

	} else {
		/* EVENT
		 * The GNSS data fail a quality test.
		 */
		reporter.armingCheckFailure(modes, health_component_t::gps, events::ID("check_estimator_gps_generic"), level,
					    "Poor GPS Quality");
		checkText(severity, pub, "Preflight%s: Poor GPS Quality", fail_word);
	}
}

void EstimatorChecks::checkEstimatorStatusFlags(const Context &context, Report &reporter)
{
	estimator_status_flags_s flags;

	// Without flags there is nothing to judge, and the lack of them is not reported as a failure
	// here.
	if (!_estimator_status_flags_sub.copy(&flags)) {
		return;
	}

	// Unlike the innovation checks, this one and the next also apply in flight, and they are
	// independent: both faults can be reported in the same run.
	if (flags.cs_mag_fault) {
		/* EVENT
		 * The estimator stopped using the magnetometer: its data are inconsistent. Land and recalibrate.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::local_position_estimate,
					    events::ID("check_estimator_mag_fault"), events::LogLevel::Critical,
					    "Stopping compass use! Check calibration on landing");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Compass needs calibration - Land now!\t");
	}

	if (flags.cs_gnss_yaw_fault) {
		/* EVENT
		 * The estimator stopped using the GNSS heading: it is inconsistent.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::local_position_estimate,
					    events::ID("check_estimator_gnss_fault"), events::LogLevel::Critical,
					    "GNSS heading not reliable");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "GNSS heading not reliable - Land now!\t");
	}
}

void EstimatorChecks::checkSensorBias(const Context &context, Report &reporter, NavModes required_groups)
{
	estimator_sensor_bias_s bias;

	// Accepts a sample up to 29.999999 s old. An older or missing one ends the check without a
	// failure.
	if (!_estimator_sensor_bias_sub.copy(&bias) || hrt_elapsed_time(&bias.timestamp) > 29'999'999) {
		return;
	}

	if (bias.accel_bias_valid) {
		// The test fires at three quarters of the estimator's own limit, so that it reports before
		// the estimate reaches that limit.
		const float limit = 0.75f * bias.accel_bias_limit;

		for (uint8_t axis = 0; axis < 3; axis++) {
			// Three standard deviations widen the threshold, so an axis whose bias is still poorly
			// known does not fail by chance. fmaxf keeps a negative variance from giving NaN,
			// which would make the comparison below false and hide a large bias.
			const float uncertainty = 3.f * sqrtf(fmaxf(bias.accel_bias_variance[axis], 0.f));

			// With a limit of 0.4 and a variance of 0.0001 the threshold is 0.3 + 0.03 = 0.33: a
			// bias of 0.5 or -0.5 fails, 0.32 passes.
			if (fabsf(bias.accel_bias[axis]) > limit + uncertainty) {
				/* EVENT
				 * @arg1 axis
				 * @arg2 bias
				 * @arg3 limit
				 * @arg4 uncertainty
				 * The estimated accelerometer bias is large: recalibrate the accelerometer.
				 */
				reporter.armingCheckFailure<uint8_t, float, float, float>(required_groups,
						health_component_t::local_position_estimate, events::ID("check_estimator_high_accel_bias"),
						events::LogLevel::Error, "High accelerometer bias", axis, bias.accel_bias[axis], limit,
						uncertainty);
				checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: High Accelerometer Bias");
				// One bias report per run: the remaining axes and the whole gyroscope test wait
				// until this axis passes.
				return;
			}
		}
	}

	if (bias.gyro_bias_valid) {
		// Same rule as for the accelerometer: a limit of 0.1 with no variance gives a threshold of
		// 0.075.
		const float limit = 0.75f * bias.gyro_bias_limit;

		for (uint8_t axis = 0; axis < 3; axis++) {
			const float uncertainty = 3.f * sqrtf(fmaxf(bias.gyro_bias_variance[axis], 0.f));

			if (fabsf(bias.gyro_bias[axis]) > limit + uncertainty) {
				/* EVENT
				 * @arg1 axis
				 * @arg2 bias
				 * @arg3 limit
				 * @arg4 uncertainty
				 * The estimated gyroscope bias is large: recalibrate the gyroscope.
				 */
				reporter.armingCheckFailure<uint8_t, float, float, float>(required_groups,
						health_component_t::local_position_estimate, events::ID("check_estimator_high_gyro_bias"),
						events::LogLevel::Error, "High gyro bias", axis, bias.gyro_bias[axis], limit, uncertainty);
				checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: High Gyro Bias");
				return;
			}
		}
	}
}

bool EstimatorChecks::checkPosVelValidity(hrt_abstime now, bool data_valid, float accuracy, float required_accuracy,
		hrt_abstime data_timestamp_us, hrt_abstime *last_fail_time_us, bool was_valid)
{
	// Adds to the timestamp rather than subtracting it from now: a sample may be newer than now,
	// because callers read the clock before they copy a topic, and an unsigned difference would
	// wrap and look very old. A timestamp of 0 means never published.
	const bool stale = data_timestamp_us == 0 || data_timestamp_us + kStaleUs < now;

	if (was_valid) {
		// With a limit of 5, a valid quantity lasts while its error is below 12.5, but an invalid
		// one needs less than 5 to recover. An infinite limit stays infinite.
		required_accuracy *= 2.5f;
	}

	// The comparison is negated so that a NaN accuracy fails. An accuracy equal to the limit fails
	// as well.
	if (!data_valid || stale || !(accuracy < required_accuracy)) {
		*last_fail_time_us = now;
		return false;
	}

	// A valid quantity needs no waiting time. For an invalid one the comparison is strict: exactly
	// 1 s after the last failure it is still invalid, one microsecond later it is valid. Any
	// failure in between restarts the wait.
	return was_valid || now > *last_fail_time_us + kStaleUs;
}

void EstimatorChecks::setModeRequirementFlags(const Context &context, bool pre_flt_fail_innov_heading,
		bool pre_flt_fail_innov_vel_horiz, bool pre_flt_fail_innov_pos_horiz, const vehicle_local_position_s &lpos,
		const sensor_gps_s &gps, failsafe_flags_s &flags, Report &reporter)
{
	const hrt_abstime now = hrt_absolute_time();

	vehicle_global_position_s gpos{};
	_vehicle_global_position_sub.copy(&gpos);

	const float eph = _param_com_pos_fs_eph.get();
	// A negative COM_POS_FS_EPH switches the accuracy limit off; the data must still be valid and
	// fresh.
	const float thr = eph < 0.f ? INFINITY : eph;

	bool xy_valid = lpos.xy_valid;
	bool v_xy_valid = lpos.v_xy_valid;

	// Large innovations veto the local position and velocity only before arming. In flight the
	// estimator's own validity bits decide, so a passing innovation failure cannot take the
	// position away. A bad heading vetoes the position too, but not the velocity.
	if (!context.isArmed()) {
		if (pre_flt_fail_innov_heading || pre_flt_fail_innov_pos_horiz) {
			xy_valid = false;
		}

		if (pre_flt_fail_innov_vel_horiz) {
			v_xy_valid = false;
		}
	}

	const bool gpos_data_valid = gpos.lat_lon_valid && gpos.alt_valid;
	// The flag is input and output: its old value, negated, is was_valid. The strict and relaxed
	// variants each need a flag and a failure time of their own, or a failure of one would delay
	// the recovery of the other.
	flags.global_position_invalid = !checkPosVelValidity(now, gpos_data_valid, gpos.eph, thr, gpos.timestamp,
					&_last_gpos_fail_time_us, !flags.global_position_invalid);
	flags.global_position_invalid_relaxed = !checkPosVelValidity(now, gpos_data_valid, gpos.eph, INFINITY,
						gpos.timestamp, &_last_gpos_relaxed_fail_time_us,
						!flags.global_position_invalid_relaxed);

	estimator_status_flags_s status_flags;

	// Flags of 5 s or older neither raise the warning nor re-arm it.
	if (_estimator_status_flags_sub.copy(&status_flags) && hrt_elapsed_time(&status_flags.timestamp) <= 4'999'999) {
		const bool dead_reckoning = status_flags.cs_inertial_dead_reckoning || status_flags.cs_wind_dead_reckoning;
		// The position fails at 2.5 times the limit; the warning starts at 90 % of that or 10 m
		// before it, whichever is later. A limit of 5 m gives max(11.25, 2.5) = 11.25 m with
		// failure at 12.5 m; a limit of 50 m gives max(112.5, 115) = 115 m with failure at 125 m.
		// With an infinite limit no error exceeds it and no warning comes.
		const float warn_thr = fmaxf(2.25f * thr, fmaxf(2.5f * thr - 10.f, 0.f));

		// Needs the global position flag just computed above: once the position is invalid the
		// warning would come too late to help.
		if (!flags.global_position_invalid && flags.mode_req_global_position != 0 && !_nav_failure_imminent_warned
		    && gpos.eph > warn_thr && dead_reckoning) {
			/* EVENT
			 * The position error grows while the estimator dead-reckons: the position failsafe will
			 * trigger soon.
			 */
			events::send(events::ID("check_estimator_position_failure_imminent"),
				     {events::LogLevel::Error, events::LogLevel::Info}, "Estimated position error is approaching the failsafe threshold");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.directLogPub(),
				  "Estimated position error is approaching the failsafe threshold\t");
			_nav_failure_imminent_warned = true;
		}

		// Only the end of dead reckoning allows another warning. An error that moves back and
		// forth across the threshold does not repeat it.
		if (!dead_reckoning) {
			_nav_failure_imminent_warned = false;
		}
	}

	flags.local_position_invalid = !checkPosVelValidity(now, xy_valid, lpos.eph, thr, lpos.timestamp,
				       &_last_lpos_fail_time_us, !flags.local_position_invalid);
	// Relaxed means no accuracy limit: the data must be valid and fresh, and the error merely
	// finite. This flag can thus stay good while the strict one fails.
	flags.local_position_invalid_relaxed = !checkPosVelValidity(now, xy_valid, lpos.eph, INFINITY, lpos.timestamp,
					       &_last_lpos_relaxed_fail_time_us, !flags.local_position_invalid_relaxed);
	flags.local_velocity_invalid = !checkPosVelValidity(now, v_xy_valid, lpos.evh, _param_com_vel_fs_evh.get(),
				       lpos.timestamp, &_last_lvel_fail_time_us, !flags.local_velocity_invalid);

	// The altitude has no accuracy limit and no recovery time: it follows z_valid and the age of
	// the sample at once.
	flags.local_altitude_invalid = !lpos.z_valid || lpos.timestamp + kStaleUs < now;

	vehicle_attitude_s attitude;

	if (_vehicle_attitude_sub.copy(&attitude)) {
		// An attitude is usable only as a unit quaternion. Both tests are written as a negated <=,
		// so that a NaN in any element makes the attitude invalid instead of slipping through.
		const float norm = sqrtf(attitude.q[0] * attitude.q[0] + attitude.q[1] * attitude.q[1]
					 + attitude.q[2] * attitude.q[2] + attitude.q[3] * attitude.q[3]);
		bool element_too_large = false;

		for (float q : attitude.q) {
			element_too_large |= !(fabsf(q) <= 1.00001f);
		}

		flags.attitude_invalid = attitude.timestamp + kStaleUs < now || !(fabsf(1.f - norm) <= 1e-5f)
					 || element_too_large;

	} else {
		flags.attitude_invalid = true;
	}

	vehicle_angular_velocity_s rates{};
	_vehicle_angular_velocity_sub.copy(&rates);
	// Stricter by one microsecond than the position check: rates exactly 1 s old are already stale
	// here. Zeroed rates have timestamp 0 and count as no data.
	const bool fresh = rates.timestamp != 0 && rates.timestamp + kStaleUs > now;
	const bool finite = isfinite(rates.xyz[0]) && isfinite(rates.xyz[1]) && isfinite(rates.xyz[2]);
	const bool was_invalid = flags.angular_velocity_invalid;
	flags.angular_velocity_invalid = !(fresh && finite);

	// Logs on the change from valid to invalid alone, so a lasting outage does not fill the log.
	// The old flag has to be saved before it is overwritten.
	if (!was_invalid && flags.angular_velocity_invalid) {
		// Non-finite values take precedence over age in the reason given; "timeout" then means
		// that data came once and stopped.
		const char *reason = !finite ? "non-finite values" : (rates.timestamp != 0 ? "timeout" : "no data");
		VYR_ERR("%s (%s)", "angular velocity no longer valid", reason);
	}
}

void EstimatorChecks::lowPositionAccuracy(const Context &context, Report &reporter, const vehicle_local_position_s &lpos)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	// The warning makes sense only for a position that some mode requires and that still counts as
	// valid; an invalid one is covered by its own flag.
	const bool position_in_use = (flags.mode_req_global_position != 0 && !flags.global_position_invalid)
				     || (flags.mode_req_global_position_relaxed != 0 && !flags.global_position_invalid_relaxed)
				     || (flags.mode_req_local_position != 0 && !flags.local_position_invalid);
	const float low_eph = _param_com_low_eph.get();
	// A COM_POS_LOW_EPH of 0 or less switches the test off. The error compared is that of the
	// local position, also when a global position is the one required.
	const bool low_accuracy = position_in_use && low_eph > FLT_EPSILON && lpos.eph > low_eph;

	// The event needs an armed vehicle and a configured action, while the flag below is set
	// without either, so it also shows low accuracy on the ground.
	if (low_accuracy && _param_com_pos_low_act.get() != 0 && context.isArmed()) {
		/* EVENT
		 * The horizontal position error exceeds COM_POS_LOW_EPH.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::local_position_estimate,
					    events::ID("check_estimator_low_position_accuracy"), events::LogLevel::Error,
					    "Local position estimate has low accuracy");
		checkText(MAVLINK_LOG_SEVERITY_WARNING, reporter.mavlink_log_pub(), "Position estimate has low accuracy\t");
	}

	flags.position_accuracy_low = low_accuracy;
}
