#include "HealthAndArmingChecks.hpp"

HealthAndArmingChecks::HealthAndArmingChecks(ModuleParams *parent, const vehicle_status_s &status) :
	ModuleParams(parent),
	_context(status)
{
	// Until the checks have said otherwise, nothing the modes need is there.
	_failsafe_flags.angular_velocity_invalid = true;
	_failsafe_flags.attitude_invalid = true;
	_failsafe_flags.local_altitude_invalid = true;
	_failsafe_flags.local_position_invalid = true;
	_failsafe_flags.local_position_invalid_relaxed = true;
	_failsafe_flags.local_velocity_invalid = true;
	_failsafe_flags.global_position_invalid = true;
	_failsafe_flags.global_position_invalid_relaxed = true;
	_failsafe_flags.auto_mission_missing = true;
	_failsafe_flags.offboard_control_signal_lost = true;
	_failsafe_flags.home_position_invalid = true;
	_reporter.setDirectLogPub(&_mavlink_log_pub);
}

HealthAndArmingChecks::~HealthAndArmingChecks() = default;

void HealthAndArmingChecks::evaluate()
{
	_reporter.reset();
	const vehicle_status_s &status = _context.status();
	_reporter.prepare(status.in_transition_mode ? uint8_t(vehicle_status_s::VEHICLE_TYPE_FIXED_WING)
			  : status.vehicle_type);

	for (HealthAndArmingCheckBase *check : _checks) {
		if (check == nullptr) {
			break;
		}

		_reporter.beginCheck();
		check->checkAndReport(_context, _reporter);
	}
}

bool HealthAndArmingChecks::update(bool force_reporting, bool is_arming_request)
{
	_context._is_arming_request = is_arming_request;
	evaluate();
	const bool changed = _reporter.finalize();
	const bool reported = _reporter.report(force_reporting);

	if (reported) {
		// The same evaluation once more, with the texts on; its results replace the first.
		_reporter.setMavlinkLogPub(&_mavlink_log_pub);
		evaluate();
		_reporter.finalize();
		_reporter.report(false);
		_reporter.setMavlinkLogPub(nullptr);

		health_report_s health_report{};
		_reporter.getHealthReport(health_report);
		health_report.timestamp = hrt_absolute_time();
		_health_report_pub.publish(health_report);
	}

	publishFailsafeFlags(changed);
	return reported;
}

void HealthAndArmingChecks::publishFailsafeFlags(bool results_changed)
{
	const hrt_abstime now = hrt_absolute_time();
	// A flag may change without any event changing (a battery warning while armed): compare
	// the record itself too, so the failsafe logic never runs on an old flag for 0.5 s.
	_published_failsafe_flags.timestamp = _failsafe_flags.timestamp;
	const bool flags_changed = memcmp(&_published_failsafe_flags, &_failsafe_flags, sizeof(_failsafe_flags)) != 0;

	if (now >= _failsafe_flags.timestamp + 500'000 || results_changed || flags_changed) {
		_failsafe_flags.timestamp = now;
		_failsafe_flags_pub.publish(_failsafe_flags);
		_published_failsafe_flags = _failsafe_flags;
	}
}

void HealthAndArmingChecks::reportIfUnreportedDifferences()
{
	_reporter.reportIfUnreportedDifferences();
}

void HealthAndArmingChecks::updateParams()
{
	ModuleParams::updateParams();

	for (HealthAndArmingCheckBase *check : _checks) {
		if (check == nullptr) {
			break;
		}

		check->updateParams();
	}
}
