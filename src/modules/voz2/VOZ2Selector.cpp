/*
 * The estimator instance selector (see VOZ2Selector.hpp).
 */
#define MODULE_NAME "voz2"

#include "VOZ2Selector.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr_common/log.h>

#include <cmath>
#include <float.h>
#include <inttypes.h>

using matrix::Quatf;
using matrix::Vector2f;

namespace
{

constexpr uint32_t kFilterUpdatePeriodUs = 10000;   // the selector's own rhythm
constexpr uint32_t kNoPrimaryPollUs = 100000;       // while no instance has IMU data
constexpr hrt_abstime kStatusTimeoutUs = 50000;     // an instance without status for longer times out
constexpr hrt_abstime kSwitchHoldUs = 10000000;     // a score-based switch waits this long
constexpr hrt_abstime kWarningHoldUs = 1000000;
constexpr hrt_abstime kStatusRepublishUs = 1000000;

// A recovering instance agrees with the attitude being flown when its tilt and heading are this
// close to it: a switch then moves the attitude setpoint's reference by no more than a gust
// would. The attitudes compared are at most this old.
constexpr float kAgreementTilt = 0.0872665f;    // 5 deg
constexpr float kAgreementHeading = 0.174533f;  // 10 deg
constexpr hrt_abstime kAttitudeMaxAgeForAgreementUs = 200000;

// Bit of the filter's control status word set once the tilt alignment is done.
constexpr uint64_t kControlStatusTiltAlign = 1ull << 0;

// Staleness limits of the republished records (inclusive).
constexpr hrt_abstime kAttitudeMaxAgeUs = 10000;
// Odometry shares this limit with local and global position.
constexpr hrt_abstime kPositionMaxAgeUs = 20000;
constexpr hrt_abstime kWindMaxAgeUs = 100000;

/* A test ratio that says nothing (missing or not positive) counts as 1. */
float usable_ratio(float ratio)
{
	// NaN, infinity, zero and negative values all become 1, so a combined ratio built from these
	// values stays positive and a filter that reports nothing usable lands exactly on the warning
	// level.
	return (std::isfinite(ratio) && (ratio > 0.f)) ? ratio : 1.f;
}

bool fresh(hrt_abstime timestamp, hrt_abstime max_age_us)
{
	// The age is added to the timestamp rather than subtracting the timestamp from the clock: with
	// unsigned times, a record stamped slightly ahead of the clock would otherwise wrap to a huge
	// age. Such a record counts as fresh here.
	return hrt_absolute_time() <= timestamp + max_age_us;
}

} // namespace

VOZ2Selector::VOZ2Selector() :
	ModuleParams(nullptr),
	ScheduledWorkItem("voz2_selector", vyr::wq_configurations::nav_and_controllers)
{
	_estimator_selector_status_pub.advertise();
	_sensor_selection_pub.advertise();
	_vehicle_attitude_pub.advertise();
	_vehicle_global_position_pub.advertise();
	_vehicle_local_position_pub.advertise();
	_vehicle_odometry_pub.advertise();
	_wind_pub.advertise();
}

VOZ2Selector::~VOZ2Selector()
{
	Stop();
}

void VOZ2Selector::Stop()
{
	// The flag goes up before the callbacks are removed and the schedule is cleared, so a run that
	// still starts returns at the top of Run without rescheduling itself.
	_stopped.store(true);

	for (EstimatorInstance &inst : _instance) {
		inst.estimator_attitude_sub.unregisterCallback();
		inst.estimator_status_sub.unregisterCallback();
	}

	ScheduleClear();
}

// Reads the new IMU, attitude and status records of all instances and brings health and scores up
// to date. The order matters: IMU faults first, then attitudes, then statuses, because the health
// decision needs the other two. Returns true when the primary reported, an instance appeared or
// some health state flipped; Run considers a switch only then.
bool VOZ2Selector::UpdateErrorScores()
{
	// Both flags describe this pass alone. They come back only with a new IMU status that still
	// shows an excess.
	_gyro_fault_detected = false;
	_accel_fault_detected = false;

	bool updated = false;
	bool primary_updated = false;

	uint32_t faulty_gyro_id = 0;
	uint32_t faulty_accel_id = 0;

	sensors_status_imu_s imu_status;

	if (_sensors_status_imu_sub.update(&imu_status)) {
		// The signed difference makes a timestamp that went backwards a step of 0, and a gap
		// longer than 20 ms counts as 20 ms, so one late record can't charge a sensor with a long
		// stretch of error.
		const float time_step_s = math::constrain(static_cast<float>(static_cast<int64_t>(imu_status.timestamp -
					  _last_update_us)) * 1e-6f, 0.f, 0.02f);
		_last_update_us = imu_status.timestamp;

		// A sensor keeps accumulating its disagreement with the mean of all while it exceeds
		// the allowed rate; one that accumulated too much is faulty. Only with three or more
		// sensors can the faulty one be told.
		{
			const float rate_allowed = math::radians(_param_voz2_sel_imu_rat.get());
			const float limit = math::radians(_param_voz2_sel_imu_angle.get());
			uint8_t present = 0;
			uint8_t exceeding = 0;
			float largest = 0.f;
			uint8_t largest_index = 0;

			for (uint8_t i = 0; i < kImuStatusSize; i++) {
				if (imu_status.gyro_device_ids[i] != 0) {
					present++;
					// The excess over the allowed rate is integrated, giving an angle. With 0.1
					// rad/s allowed, an inconsistency of 0.3 over 0.01 s adds 0.002 rad; one of
					// 0.05 takes 0.0005 rad off again, down to zero at the lowest.
					const float error = _accumulated_gyro_error[i] + (imu_status.gyro_inconsistency_rad_s[i] - rate_allowed) *
							    time_step_s;
					// fmaxf returns the other operand when one is NaN, so a sensor that was
					// absent, and therefore holds NAN, starts again from 0 as soon as it has a
					// device id.
					_accumulated_gyro_error[i] = fmaxf(error, 0.f);

					if (_accumulated_gyro_error[i] > limit) {
						exceeding++;
					}

					if (_accumulated_gyro_error[i] > largest) {
						largest = _accumulated_gyro_error[i];
						largest_index = i;
					}

				} else {
					// NAN marks an empty slot, also in the published status, and keeps an old sum
					// from being charged to a sensor that appears here later.
					_accumulated_gyro_error[i] = NAN;
				}
			}

			// With two sensors both lie equally far from their mean, so the flag is raised but no
			// id is named and no instance is marked unhealthy for it. A single sensor has nothing
			// to be compared with and raises nothing.
			if (exceeding > 0) {
				if (present >= 3) {
					faulty_gyro_id = imu_status.gyro_device_ids[largest_index];
					_gyro_fault_detected = true;

				} else if (present == 2) {
					_gyro_fault_detected = true;
				}
			}
		}

		{
			// Same scheme as for the gyros, but an integrated acceleration error is a velocity, so
			// the limits are used without the conversion from degrees.
			const float rate_allowed = _param_voz2_sel_imu_accel.get();
			const float limit = _param_voz2_sel_imu_velocity.get();
			uint8_t present = 0;
			uint8_t exceeding = 0;
			float largest = 0.f;
			uint8_t largest_index = 0;

			for (uint8_t i = 0; i < kImuStatusSize; i++) {
				if (imu_status.accel_device_ids[i] != 0) {
					present++;
					const float error = _accumulated_accel_error[i] + (imu_status.accel_inconsistency_m_s_s[i] - rate_allowed) *
							    time_step_s;
					_accumulated_accel_error[i] = fmaxf(error, 0.f);

					if (_accumulated_accel_error[i] > limit) {
						exceeding++;
					}

					if (_accumulated_accel_error[i] > largest) {
						largest = _accumulated_accel_error[i];
						largest_index = i;
					}

				} else {
					_accumulated_accel_error[i] = NAN;
				}
			}

			if (exceeding > 0) {
				if (present >= 3) {
					faulty_accel_id = imu_status.accel_device_ids[largest_index];
					_accel_fault_detected = true;

				} else if (present == 2) {
					_accel_fault_detected = true;
				}
			}
		}
	}

	const hrt_abstime now = hrt_absolute_time();

	for (EstimatorInstance &inst : _instance) {
		vehicle_attitude_s attitude;

		// The check uses its own subscription, so reading here doesn't consume the record that
		// PublishVehicleAttitude takes from estimator_attitude_sub.
		if (inst.attitude_check_sub.update(&attitude)) {
			inst.attitude = Quatf(attitude.q);
			inst.attitude_time = attitude.timestamp;
		}
	}

	// Chosen once, after all attitudes are read and before any status is handled, so every
	// instance in this pass is compared with the same reference. The health states it looks at are
	// those left by the previous pass.
	const EstimatorInstance *reference = AttitudeReference(now);

	for (uint8_t i = 0; i < kMaxInstances; i++) {
		EstimatorInstance &inst = _instance[i];
		const bool healthy_prev = inst.healthy.get_state();

		estimator_status_s status;

		if (inst.estimator_status_sub.update(&status)) {
			inst.timestamp_last = status.timestamp;
			inst.accel_device_id = status.accel_device_id;
			inst.gyro_device_id = status.gyro_device_id;
			inst.baro_device_id = status.baro_device_id;
			inst.mag_device_id = status.mag_device_id;

			// The count is the highest reporting index plus one: if instance 2 is the first to
			// report, it becomes 3 and includes 0 and 1, which have yet to report. It doesn't
			// shrink when an instance goes silent.
			if (i >= _available_instances) {
				_available_instances = i + 1;
				updated = true;
			}

			const float vel = usable_ratio(status.vel_test_ratio);
			const float pos = usable_ratio(status.pos_test_ratio);
			const float hgt = usable_ratio(status.hgt_test_ratio);
			// Velocity and position are averaged, and height can only raise the result. Ratios of
			// 0.4, 0.8 and 0.5 give max(0.6, 0.5) = 0.6; with a height ratio of 1.2 the result is
			// 1.2 and the instance is in warning.
			const float combined = fmaxf(0.5f * (vel + pos), hgt);
			inst.combined_test_ratio = combined;

			inst.tilt_aligned = (status.control_mode_flags & kControlStatusTiltAlign) != 0;
			const bool own_checks = (status.filter_fault_flags == 0) && (combined > 0.f) && inst.tilt_aligned;
			// Only a recovering instance has to match the reference attitude before it may be
			// healthy again. The selected one is exempt because its attitude is the one being
			// flown, and without a reference there is nothing to compare, so its own checks
			// decide.
			const bool agrees = !inst.recovering || (i == _selected_instance) || (reference == nullptr)
					    || (reference == &inst) || AttitudeAgrees(inst, *reference, now);
			inst.healthy.set_state_and_update(own_checks && agrees, status.timestamp);
			inst.timeout = false;
			inst.warning = (combined >= 1.f);
			inst.filter_fault = (status.filter_fault_flags != 0);

			// Set after the health update, so the fault itself fails the checks in this pass and
			// the agreement test applies from the next status on.
			if (inst.filter_fault) {
				inst.recovering = true;
			}

			// While the warning lasts this time stands still; Run measures from it how long the
			// primary has been in warning.
			if (combined < 1.f) {
				inst.time_last_no_warning = status.timestamp;
			}

			// A NaN score would stay NaN through every later addition, so it is brought to 0
			// before the instance takes part in the scoring.
			if (!std::isfinite(inst.relative_test_ratio)) {
				inst.relative_test_ratio = 0.f;
			}

			if (i == _selected_instance) {
				primary_updated = true;
			}

		} else if (!inst.timeout && (now > inst.timestamp_last + kStatusTimeoutUs)) {
			inst.healthy.set_state_and_update(false, now);
			inst.timeout = true;
			inst.recovering = true;
		}

		// Every instance on an identified faulty IMU is unhealthy at once.
		if (((faulty_gyro_id != 0) && (faulty_gyro_id == inst.gyro_device_id))
		    || ((faulty_accel_id != 0) && (faulty_accel_id == inst.accel_device_id))) {
			// This comes after the status handling so that it overrides a healthy verdict given a
			// few lines earlier in the same pass. Marking the instance as recovering makes it
			// prove its attitude before it returns.
			inst.healthy.set_state_and_update(false, now);
			inst.recovering = true;
		}

		if (healthy_prev != inst.healthy.get_state()) {
			_selector_status_publish = true;
			updated = true;

			// Becoming healthy ends the recovery, so the agreement test isn't asked for again
			// until the next filter fault, timeout or IMU fault. The count lets SelectInstance
			// tell a lost instance from one that has not been healthy yet.
			if (inst.healthy.get_state()) {
				inst.healthy_count++;
				inst.recovering = false;
			}
		}
	}

	// The others' scores move against the primary's at each of its statuses: a worse instance
	// always, a better one only when it is better by more than the threshold (any margin while
	// a gyro fault is flagged).
	if (primary_updated) {
		// The threshold doesn't go below 0.05, however small the parameter. With a primary at 0.6
		// and a threshold of 0.2, an instance at 0.5 keeps its score; with a gyro fault flagged
		// the same instance gains -0.1.
		const float threshold = _gyro_fault_detected ? 0.f : fmaxf(_param_voz2_sel_err_red.get(), 0.05f);
		const float primary_ratio = _instance[_selected_instance].combined_test_ratio;

		for (uint8_t i = 0; i < _available_instances; i++) {
			if (i == _selected_instance) {
				continue;
			}

			EstimatorInstance &inst = _instance[i];
			const float error_delta = inst.combined_test_ratio - primary_ratio;

			if (error_delta > 0.f) {
				// Scores are sums over time, negative meaning better than the primary. A steady
				// difference of -0.3 gives -1.2 after four primary statuses, if the limit allows
				// it. The clamp bounds how much history a later change of fortune has to undo.
				inst.relative_test_ratio = math::constrain(inst.relative_test_ratio + error_delta, -_rel_err_score_lim,
							   _rel_err_score_lim);

			} else if (-error_delta > threshold) {
				inst.relative_test_ratio = math::constrain(inst.relative_test_ratio + error_delta, -_rel_err_score_lim,
							   _rel_err_score_lim);
				_selector_status_publish = true;
			}
		}
	}

	return updated || primary_updated;
}

// Picks the attitude that recovering instances are measured against: the selected instance's while
// it is recent, even if that instance is unhealthy, since it is what the vehicle flies on. Failing
// that, the first healthy instance that isn't itself recovering. Returns nullptr if there is none;
// otherwise the pointer refers to an element of _instance.
const VOZ2Selector::EstimatorInstance *VOZ2Selector::AttitudeReference(const hrt_abstime now) const
{
	const auto fresh_attitude = [now](const EstimatorInstance & inst) {
		return (inst.attitude_time != 0) && (now <= inst.attitude_time + kAttitudeMaxAgeForAgreementUs);
	};

	if ((_selected_instance < kMaxInstances) && fresh_attitude(_instance[_selected_instance])) {
		return &_instance[_selected_instance];
	}

	for (uint8_t i = 0; i < _available_instances; i++) {
		const EstimatorInstance &inst = _instance[i];

		if (inst.healthy.get_state() && !inst.recovering && fresh_attitude(inst)) {
			return &inst;
		}
	}

	return nullptr;
}

// True when tilt and heading both lie within their limits, the limits included. A missing or old
// attitude of inst counts as disagreement; the age of the reference is not tested here, because
// AttitudeReference has already done so.
bool VOZ2Selector::AttitudeAgrees(const EstimatorInstance &inst, const EstimatorInstance &reference,
				  const hrt_abstime now)
{
	if ((inst.attitude_time == 0) || (now > inst.attitude_time + kAttitudeMaxAgeForAgreementUs)) {
		return false;
	}

	const matrix::Dcmf r_inst(inst.attitude);
	const matrix::Dcmf r_reference(reference.attitude);
	// The body's down axis in the earth frame: the tilt, whatever the heading.
	const matrix::Vector3f down_inst(r_inst(0, 2), r_inst(1, 2), r_inst(2, 2));
	const matrix::Vector3f down_reference(r_reference(0, 2), r_reference(1, 2), r_reference(2, 2));
	// Rounding can bring the dot product of two unit vectors slightly above 1, where acosf returns
	// NaN; the comparison below would then fail for two identical attitudes.
	const float tilt = acosf(math::constrain(down_inst.dot(down_reference), -1.f, 1.f));
	// The wrap matters near south: headings of 179 and -179 degrees differ by 358 before it and by
	// 2 after it, which is within the limit.
	const float heading = fabsf(matrix::wrap_pi(matrix::Eulerf(r_inst).psi() - matrix::Eulerf(r_reference).psi()));
	return (tilt <= kAgreementTilt) && (heading <= kAgreementHeading);
}

// Makes the instance the primary and returns true, or returns false and changes nothing if it is
// out of range or already selected. Run passes INVALID_INSTANCE when it found no candidate, so
// that value must not be below kMaxInstances. Health isn't checked here; that is the caller's
// part.
bool VOZ2Selector::SelectInstance(const uint8_t instance)
{
	if ((instance >= kMaxInstances) || (instance == _selected_instance)) {
		return false;
	}

	const hrt_abstime now = hrt_absolute_time();

	sensor_selection_s selection{};
	selection.timestamp = now;
	selection.accel_device_id = _instance[instance].accel_device_id;
	selection.gyro_device_id = _instance[instance].gyro_device_id;
	_sensor_selection_pub.publish(selection);

	// On the first selection there is no old primary to detach or report.
	if (_selected_instance != INVALID_INSTANCE) {
		EstimatorInstance &old = _instance[_selected_instance];
		old.estimator_attitude_sub.unregisterCallback();
		old.estimator_status_sub.unregisterCallback();

		// The first matching cause is the one reported. A switch made on scores alone usually
		// finds none, and then no message is printed.
		const char *reason = nullptr;

		if (old.filter_fault) {
			reason = " (filter fault)";

		} else if (old.timeout) {
			reason = " (timeout)";

		} else if (_gyro_fault_detected) {
			reason = " (gyro fault)";

		} else if (_accel_fault_detected) {
			reason = " (accel fault)";

		} else if (!old.healthy.get_state() && (old.healthy_count > 0)) {
			reason = " (unhealthy)";
		}

		const bool user_selected = (instance == _request_instance.load());

		if ((reason != nullptr) || user_selected) {
			VYR_WARN("primary EKF changed %u%s -> %u%s", _selected_instance, (reason != nullptr) ? reason : "", instance,
				 user_selected ? " (user selected)" : "");
		}
	}

	// From here on, the new primary's attitude and status drive the selector in place of the old
	// one's.
	_instance[instance].estimator_attitude_sub.registerCallback();
	_instance[instance].estimator_status_sub.registerCallback();

	_selected_instance = instance;
	_instance_changed_count++;
	_last_instance_change = now;
	// This is the moment of selection, not of leaving. Run counts the hold before an instance may
	// be chosen again on its score from here.
	_instance[instance].time_last_selected = now;

	// Scores start again against the new primary.
	for (uint8_t i = 0; i < _available_instances; i++) {
		_instance[i].relative_test_ratio = 0.f;
	}

	return true;
}

void VOZ2Selector::Run()
{
	// Returning without a new ScheduleDelayed is what ends the periodic work after Stop.
	if (_stopped.load()) {
		return;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	// Taken before UpdateErrorScores, which can already raise the instance count; the comparison
	// near the end would miss that if these were read later.
	const uint8_t available_instances_prev = _available_instances;
	const uint8_t selected_instance_prev = _selected_instance;
	const uint32_t instance_changed_count_prev = _instance_changed_count;
	const hrt_abstime last_instance_change_prev = _last_instance_change;

	const bool updated = UpdateErrorScores();

	if (_selected_instance == INVALID_INSTANCE) {
		// The first instance with IMU data.
		for (uint8_t i = 0; i < kMaxInstances; i++) {
			// Only device ids are required, not health, so that there is a primary to publish from
			// early on. The health rules below can replace it in the same run.
			if ((_instance[i].accel_device_id != 0) && (_instance[i].gyro_device_id != 0) && (i < _available_instances)) {
				SelectInstance(i);
				break;
			}
		}

		// The publish methods index _instance with _selected_instance unchecked, so this return
		// must stay ahead of them.
		if (_selected_instance == INVALID_INSTANCE) {
			ScheduleDelayed(kNoPrimaryPollUs);
			return;
		}
	}

	if (updated) {
		const hrt_abstime now = hrt_absolute_time();
		const EstimatorInstance &primary = _instance[_selected_instance];

		bool lower_error_available = false;
		float alternative_test_ratio = 0.f;
		uint8_t alternative_instance = INVALID_INSTANCE;

		float best_test_ratio = FLT_MAX;
		uint8_t best_instance = INVALID_INSTANCE;
		uint8_t best_instance_alternate = INVALID_INSTANCE;

		for (uint8_t i = 0; i < _available_instances; i++) {
			const EstimatorInstance &inst = _instance[i];

			if ((i == _selected_instance) || !inst.healthy.get_state()) {
				continue;
			}

			// The search starts at 0, so only a negative score, meaning better than the primary,
			// can qualify. lower_error_available is set again with each new lowest score and so
			// belongs to alternative_instance.
			if (inst.relative_test_ratio < alternative_test_ratio) {
				alternative_test_ratio = inst.relative_test_ratio;
				alternative_instance = i;
				lower_error_available = (alternative_test_ratio <= -_rel_err_thresh)
							&& (now > inst.time_last_selected + kSwitchHoldUs);
			}

			if ((inst.combined_test_ratio > 0.f) && (inst.combined_test_ratio < best_test_ratio)) {
				best_test_ratio = inst.combined_test_ratio;
				best_instance = i;

				// Prefer one on another accelerometer.
				if (inst.accel_device_id != primary.accel_device_id) {
					// This remembers the last best candidate on another accelerometer, even if one
					// sharing the primary's later beats it. With ratios 0.5 (other sensor) and
					// then 0.4 (same sensor), best_instance is the second and
					// best_instance_alternate the first.
					best_instance_alternate = i;
				}
			}
		}

		// An unhealthy primary is left at once, without any hold time. If no candidate is healthy,
		// both calls get INVALID_INSTANCE, return false, and the old primary stays.
		if (!primary.healthy.get_state()) {
			if (!SelectInstance(best_instance_alternate)) {
				SelectInstance(best_instance);
			}

		} else if (lower_error_available && ((now > _last_instance_change + kSwitchHoldUs)
						     || (primary.warning && (now > primary.time_last_no_warning + kWarningHoldUs)))) {
			SelectInstance(alternative_instance);

		} else {
			// A user request comes last. While one of the cases above applies it stays stored and
			// is tried in a later run; once tried, it is cleared whether it worked or not.
			const uint8_t request = _request_instance.load();

			if (request != INVALID_INSTANCE) {
				if ((request >= _available_instances) || !SelectInstance(request)) {
					VYR_ERR("unable to switch to user selected instance %d", request);
				}

				_request_instance.store(INVALID_INSTANCE);
			}
		}

		// Every change is reported at once, and otherwise the status is repeated about once a
		// second. While an IMU fault is flagged, each deciding pass publishes.
		if (_selector_status_publish || (now > _last_status_publish + kStatusRepublishUs)
		    || (_available_instances != available_instances_prev) || (_selected_instance != selected_instance_prev)
		    || (_instance_changed_count != instance_changed_count_prev) || (_last_instance_change != last_instance_change_prev)
		    || _gyro_fault_detected || _accel_fault_detected) {
			PublishEstimatorSelectorStatus();
			_selector_status_publish = false;
		}
	}

	PublishVehicleAttitude();
	PublishVehicleLocalPosition();
	PublishVehicleGlobalPosition();
	PublishVehicleOdometry();
	PublishWindEstimate();

	// Keeps the work going even if the primary stops publishing; otherwise its timeout would go
	// unnoticed.
	ScheduleDelayed(kFilterUpdatePeriodUs);
}

void VOZ2Selector::PublishEstimatorSelectorStatus()
{
	estimator_selector_status_s status{};
	status.primary_instance = _selected_instance;
	status.instances_available = _available_instances;
	status.instance_changed_count = _instance_changed_count;
	status.last_instance_change = _last_instance_change;

	if (_selected_instance < kMaxInstances) {
		const EstimatorInstance &primary = _instance[_selected_instance];
		status.accel_device_id = primary.accel_device_id;
		status.baro_device_id = primary.baro_device_id;
		status.gyro_device_id = primary.gyro_device_id;
		status.mag_device_id = primary.mag_device_id;
	}

	status.gyro_fault_detected = _gyro_fault_detected;
	status.accel_fault_detected = _accel_fault_detected;

	// All slots are filled, including those beyond instances_available.
	for (uint8_t i = 0; i < kMaxInstances; i++) {
		status.combined_test_ratio[i] = _instance[i].combined_test_ratio;
		status.relative_test_ratio[i] = _instance[i].relative_test_ratio;
		status.healthy[i] = _instance[i].healthy.get_state();
	}

	for (uint8_t i = 0; i < kImuStatusSize; i++) {
		status.accumulated_gyro_error[i] = _accumulated_gyro_error[i];
		status.accumulated_accel_error[i] = _accumulated_accel_error[i];
	}

	status.timestamp = hrt_absolute_time();
	_estimator_selector_status_pub.publish(status);
	_last_status_publish = status.timestamp;
}

// Republishes the primary's attitude as one continuous stream. The selector keeps its own reset
// counter, because the instances count independently and a subscriber must see one step for each
// jump, whichever instance caused it.
void VOZ2Selector::PublishVehicleAttitude()
{
	vehicle_attitude_s attitude;

	// With nothing new, _attitude_instance_prev stays as it is too, so a switch is noticed at the
	// new primary's first record and not missed.
	if (!_instance[_selected_instance].estimator_attitude_sub.update(&attitude)) {
		return;
	}

	const bool instance_change = (_attitude_instance_prev != _selected_instance);
	_attitude_instance_prev = _selected_instance;

	if (_attitude_last.timestamp == 0) {
		_quat_reset_counter = attitude.quat_reset_counter;
		_delta_q_reset = Quatf{attitude.delta_q_reset};

	} else if (instance_change) {
		// A switch jumps by the difference between the two instances.
		++_quat_reset_counter;
		// This is the rotation that, multiplied from the left, takes the last attitude to the new
		// one: delta * old = new.
		_delta_q_reset = (Quatf(attitude.q) * Quatf(_attitude_last.q).inversed()).unit();

	} else if (attitude.quat_reset_counter == static_cast<uint8_t>(_attitude_last.quat_reset_counter + 1)) {
		++_quat_reset_counter;
		_delta_q_reset = Quatf{attitude.delta_q_reset};

	} else if (attitude.quat_reset_counter != _attitude_last.quat_reset_counter) {
		++_quat_reset_counter;
		_delta_q_reset = (Quatf(attitude.q) * Quatf(_attitude_last.q).inversed()).unit();
	}

	const bool newer = (attitude.timestamp_sample > _attitude_last.timestamp_sample);
	// Saved before the fields are rewritten below, so the next comparison uses the instance's own
	// counter and times. The newer test has to come first, as it needs the previous record.
	_attitude_last = attitude;

	// A record that isn't published has still updated the counter and delta, so a jump it brought
	// goes out with the next published record.
	if (newer && fresh(attitude.timestamp, kAttitudeMaxAgeUs)) {
		_delta_q_reset.copyTo(attitude.delta_q_reset);
		attitude.quat_reset_counter = _quat_reset_counter;
		attitude.timestamp = hrt_absolute_time();
		_vehicle_attitude_pub.publish(attitude);
	}
}

void VOZ2Selector::PublishVehicleLocalPosition()
{
	vehicle_local_position_s lpos;

	if (!_instance[_selected_instance].estimator_local_position_sub.update(&lpos)) {
		return;
	}

	// This is a reference, not a copy: all steps must be computed before _local_position_last is
	// overwritten further down, or they would come out as zero.
	const vehicle_local_position_s &last = _local_position_last;
	const bool instance_change = (_local_position_instance_prev != _selected_instance);
	_local_position_instance_prev = _selected_instance;

	// The first record supplies the starting counters and deltas, as there is no earlier position
	// to measure a step from.
	if (last.timestamp == 0) {
		_xy_reset_counter = lpos.xy_reset_counter;
		_z_reset_counter = lpos.z_reset_counter;
		_vxy_reset_counter = lpos.vxy_reset_counter;
		_vz_reset_counter = lpos.vz_reset_counter;
		_heading_reset_counter = lpos.heading_reset_counter;
		_dist_bottom_reset_counter = lpos.dist_bottom_reset_counter;
		_delta_xy_reset = Vector2f{lpos.delta_xy};
		_delta_z_reset = lpos.delta_z;
		_delta_vxy_reset = Vector2f{lpos.delta_vxy};
		_delta_vz_reset = lpos.delta_vz;
		_delta_heading_reset = lpos.delta_heading;
		_delta_dist_bottom_reset = lpos.delta_dist_bottom;

	} else if (instance_change) {
		// All six counters rise together, since any of the quantities may differ between two
		// estimators. A subscriber can then shift its setpoints by the deltas.
		++_xy_reset_counter;
		++_z_reset_counter;
		++_vxy_reset_counter;
		++_vz_reset_counter;
		++_heading_reset_counter;
		++_dist_bottom_reset_counter;
		_delta_xy_reset = Vector2f(lpos.x - last.x, lpos.y - last.y);
		_delta_z_reset = lpos.z - last.z;
		_delta_vxy_reset = Vector2f(lpos.vx - last.vx, lpos.vy - last.vy);
		_delta_vz_reset = lpos.vz - last.vz;
		// Without the wrap, going from 3.1 to -3.1 rad would be reported as -6.2 instead of about
		// 0.08.
		_delta_heading_reset = matrix::wrap_pi(lpos.heading - last.heading);
		_delta_dist_bottom_reset = lpos.dist_bottom - last.dist_bottom;

	} else {
		// Within one instance: a reset reported in order carries its own step; any other
		// counter change (a missed record) the step seen between the two records.
		if (lpos.xy_reset_counter == static_cast<uint8_t>(last.xy_reset_counter + 1)) {
			++_xy_reset_counter;
			_delta_xy_reset = Vector2f{lpos.delta_xy};

		} else if (lpos.xy_reset_counter != last.xy_reset_counter) {
			++_xy_reset_counter;
			_delta_xy_reset = Vector2f(lpos.x - last.x, lpos.y - last.y);
		}

		if (lpos.z_reset_counter == static_cast<uint8_t>(last.z_reset_counter + 1)) {
			++_z_reset_counter;
			_delta_z_reset = lpos.delta_z;

		} else if (lpos.z_reset_counter != last.z_reset_counter) {
			++_z_reset_counter;
			_delta_z_reset = lpos.z - last.z;
		}

		if (lpos.vxy_reset_counter == static_cast<uint8_t>(last.vxy_reset_counter + 1)) {
			++_vxy_reset_counter;
			_delta_vxy_reset = Vector2f{lpos.delta_vxy};

		} else if (lpos.vxy_reset_counter != last.vxy_reset_counter) {
			++_vxy_reset_counter;
			_delta_vxy_reset = Vector2f(lpos.vx - last.vx, lpos.vy - last.vy);
		}

		if (lpos.vz_reset_counter == static_cast<uint8_t>(last.vz_reset_counter + 1)) {
			++_vz_reset_counter;
			_delta_vz_reset = lpos.delta_vz;

		} else if (lpos.vz_reset_counter != last.vz_reset_counter) {
			++_vz_reset_counter;
			_delta_vz_reset = lpos.vz - last.vz;
		}

		if (lpos.heading_reset_counter == static_cast<uint8_t>(last.heading_reset_counter + 1)) {
			++_heading_reset_counter;
			_delta_heading_reset = lpos.delta_heading;

		} else if (lpos.heading_reset_counter != last.heading_reset_counter) {
			++_heading_reset_counter;
			_delta_heading_reset = matrix::wrap_pi(lpos.heading - last.heading);
		}

		if (lpos.dist_bottom_reset_counter == static_cast<uint8_t>(last.dist_bottom_reset_counter + 1)) {
			++_dist_bottom_reset_counter;
			_delta_dist_bottom_reset = lpos.delta_dist_bottom;

		} else if (lpos.dist_bottom_reset_counter != last.dist_bottom_reset_counter) {
			++_dist_bottom_reset_counter;
			_delta_dist_bottom_reset = lpos.dist_bottom - last.dist_bottom;
		}
	}

	const bool newer = (lpos.timestamp_sample > _local_position_last.timestamp_sample);
	_local_position_last = lpos;

	if (newer && fresh(lpos.timestamp, kPositionMaxAgeUs)) {
		// The deltas are those of the latest reset and are repeated in each record; a subscriber
		// recognises a new one by the counter, not by a delta that isn't zero.
		_delta_xy_reset.copyTo(lpos.delta_xy);
		lpos.delta_z = _delta_z_reset;
		_delta_vxy_reset.copyTo(lpos.delta_vxy);
		lpos.delta_vz = _delta_vz_reset;
		lpos.delta_heading = _delta_heading_reset;
		lpos.delta_dist_bottom = _delta_dist_bottom_reset;
		lpos.xy_reset_counter = _xy_reset_counter;
		lpos.z_reset_counter = _z_reset_counter;
		lpos.vxy_reset_counter = _vxy_reset_counter;
		lpos.vz_reset_counter = _vz_reset_counter;
		lpos.heading_reset_counter = _heading_reset_counter;
		lpos.dist_bottom_reset_counter = _dist_bottom_reset_counter;
		// The timestamp becomes the time of republishing, while timestamp_sample still tells when
		// the data was sampled.
		lpos.timestamp = hrt_absolute_time();
		_vehicle_local_position_pub.publish(lpos);
	}
}

void VOZ2Selector::PublishVehicleGlobalPosition()
{
	vehicle_global_position_s gpos;

	if (!_instance[_selected_instance].estimator_global_position_sub.update(&gpos)) {
		return;
	}

	const vehicle_global_position_s &last = _global_position_last;
	const bool instance_change = (_global_position_instance_prev != _selected_instance);
	_global_position_instance_prev = _selected_instance;

	if (last.timestamp == 0) {
		_lat_lon_reset_counter = gpos.lat_lon_reset_counter;
		_alt_reset_counter = gpos.alt_reset_counter;
		_delta_alt_reset = gpos.delta_alt;

	} else if (instance_change) {
		++_lat_lon_reset_counter;
		++_alt_reset_counter;
		++_terrain_reset_counter;
		// As with the local position, the step is taken between the old primary's last record and
		// the new one's first: from 100.0 m to 101.5 m gives 1.5.
		_delta_alt_reset = gpos.alt - last.alt;
		_delta_terrain_reset = gpos.terrain_alt - last.terrain_alt;

	} else {
		// For latitude and longitude only the counter is kept, so any difference, in order or not,
		// is simply one more reset.
		if (gpos.lat_lon_reset_counter != last.lat_lon_reset_counter) {
			++_lat_lon_reset_counter;
		}

		if (gpos.alt_reset_counter == static_cast<uint8_t>(last.alt_reset_counter + 1)) {
			++_alt_reset_counter;
			_delta_alt_reset = gpos.delta_alt;

		} else if (gpos.alt_reset_counter != last.alt_reset_counter) {
			++_alt_reset_counter;
			_delta_alt_reset = gpos.alt - last.alt;
		}

		if (gpos.terrain_reset_counter == static_cast<uint8_t>(last.terrain_reset_counter + 1)) {
			++_terrain_reset_counter;
			_delta_terrain_reset = gpos.delta_terrain;

		} else if (gpos.terrain_reset_counter != last.terrain_reset_counter) {
			++_terrain_reset_counter;
			_delta_terrain_reset = gpos.terrain_alt - last.terrain_alt;
		}
	}

	const bool newer = (gpos.timestamp_sample > _global_position_last.timestamp_sample);
	// last refers to this member, so it too must be overwritten only after the steps above are
	// computed.
	_global_position_last = gpos;

	if (newer && fresh(gpos.timestamp, kPositionMaxAgeUs)) {
		gpos.lat_lon_reset_counter = _lat_lon_reset_counter;
		gpos.alt_reset_counter = _alt_reset_counter;
		gpos.terrain_reset_counter = _terrain_reset_counter;
		gpos.delta_alt = _delta_alt_reset;
		gpos.delta_terrain = _delta_terrain_reset;
		gpos.timestamp = hrt_absolute_time();
		_vehicle_global_position_pub.publish(gpos);
	}
}

void VOZ2Selector::PublishVehicleOdometry()
{
	vehicle_odometry_s odom;

	if (!_instance[_selected_instance].estimator_odometry_sub.update(&odom)) {
		return;
	}

	const bool instance_change = (_odometry_instance_prev != _selected_instance);
	_odometry_instance_prev = _selected_instance;

	if (_odometry_last.timestamp == 0) {
		_odometry_reset_counter = odom.reset_counter;

	} else if (instance_change || (odom.reset_counter != _odometry_last.reset_counter)) {
		++_odometry_reset_counter;
	}

	const bool newer = (odom.timestamp_sample > _odometry_last.timestamp_sample);
	_odometry_last = odom;

	if (newer && fresh(odom.timestamp, kPositionMaxAgeUs)) {
		odom.reset_counter = _odometry_reset_counter;
		odom.timestamp = hrt_absolute_time();
		_vehicle_odometry_pub.publish(odom);
	}
}

void VOZ2Selector::PublishWindEstimate()
{
	wind_s wind;

	if (!_instance[_selected_instance].estimator_wind_sub.update(&wind)) {
		return;
	}

	// Wind has no reset counter to carry on, so a switch needs no special handling; a record
	// passes if it was sampled after the last one read and is at most 100 ms old.
	const bool newer = (wind.timestamp_sample > _wind_last.timestamp_sample);
	_wind_last = wind;

	if (newer && fresh(wind.timestamp, kWindMaxAgeUs)) {
		wind.timestamp = hrt_absolute_time();
		_wind_pub.publish(wind);
	}
}

void VOZ2Selector::PrintStatus()
{
	VYR_INFO("available instances: %u", _available_instances);

	if (_selected_instance == INVALID_INSTANCE) {
		VYR_WARN("selected instance: None");
	}

	for (uint8_t i = 0; i < _available_instances; i++) {
		const EstimatorInstance &inst = _instance[i];
		// The first ratio is the instance's own, the one in brackets its score against the
		// primary, and the star marks the primary. The casts match the arguments to %lu and %f,
		// whatever type the ids have on the platform.
		VYR_INFO("%u: ACC: %lu, GYRO: %lu, MAG: %lu, %s, test ratio: %.7f (%.5f) %s", i,
			 static_cast<unsigned long>(inst.accel_device_id), static_cast<unsigned long>(inst.gyro_device_id),
			 static_cast<unsigned long>(inst.mag_device_id), inst.healthy.get_state() ? "healthy" : "unhealthy",
			 static_cast<double>(inst.combined_test_ratio), static_cast<double>(inst.relative_test_ratio),
			 (i == _selected_instance) ? "*" : "");
	}
}
