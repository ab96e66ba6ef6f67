/*
 * Feeds an outside global position into the navigation filter. An update moves at most one bus
 * record into a delay-corrected ring and takes at most one sample out for the delayed IMU time;
 * that sample drives a state machine from stopped through starting to active. The status record is
 * filled before any decision, because fusion and resets work on it and it is published at the end.
 * A step without a sample can do no more than stop a lost source.
 */
#include "aux_global_position.h"

#include <cmath>

#include <drivers/drv_hrt.h>

#include "ekf.h"

namespace estimator
{
namespace
{
constexpr float kNoiseMin = 0.01f;       // m; below it the variance floor applies
constexpr float kVarianceFloor = 1e-4f;  // m^2
} // namespace

AuxGlobalPosition::AuxGlobalPosition() : ModuleParams(nullptr)
{
	_estimator_aid_src_aux_global_position_pub.advertise();
}

void AuxGlobalPosition::update(Ekf &ekf, const imuSample &imu_delayed)
{
	vehicle_global_position_s record;

	if (_aux_global_position_sub.update(&record)) {
		AuxGlobalPositionSample sample{};
		// Milliseconds become microseconds, and a negative setting means no delay. The subtraction
		// ends at 0 because an unsigned time would wrap: a 50 ms delay turns 20000000 into
		// 19950000.
		const float delay_us = _param_voz2_agp_delay.get() * 1000.f;
		const uint64_t delay = (delay_us > 0.f) ? static_cast<uint64_t>(delay_us) : 0;
		sample.time_us = (record.timestamp_sample > delay) ? record.timestamp_sample - delay : 0;
		sample.latitude = record.lat;
		sample.longitude = record.lon;
		sample.altitude_amsl = record.alt;
		sample.eph = record.eph;
		sample.epv = record.epv;
		sample.lat_lon_reset_counter = record.lat_lon_reset_counter;

		if (_aux_global_position_buffer.valid()) {
			_aux_global_position_buffer.push(sample);
			_time_last_buffer_push = imu_delayed.time_us;
		}
	}

	AuxGlobalPositionSample sample;

	if (!_aux_global_position_buffer.pop_first_older_than(imu_delayed.time_us, &sample)) {
		if ((_state != State::kStopped) && ekf.isTimedOut(_time_last_buffer_push, kSourceLostTimeoutUs)) {
			stop(ekf);
		}

		return;
	}

	// Tested after the pop, so samples keep leaving the ring while horizontal use is off, and no
	// status is published.
	if ((_param_voz2_agp_ctrl.get() & static_cast<int32_t>(Ctrl::kHPos)) == 0) {
		return;
	}

	estimator_aid_source2d_s &aid_src = _aid_src_aux_global_position;
	const auto &flags = ekf.control_status().flags;

	const Vector2f innovation = -ekf.computeDeltaHorizontalPosition(sample.latitude, sample.longitude);
	// With a setting of 0.9 m, an accuracy of 2 m gives 4 m^2; with a setting of 0, 0.005 m falls
	// to the floor of 1e-4. A NaN accuracy leaves the setting, since fmaxf ignores it.
	const float sigma = fmaxf(_param_voz2_agp_noise.get(), sample.eph);
	const float variance = (sigma > kNoiseMin) ? sigma * sigma : kVarianceFloor;
	const Vector3f pos_var = ekf.getStateVariance<estimator::State::pos>();
	const Vector2f innovation_var(pos_var(0) + variance, pos_var(1) + variance);

	ekf.updateAidSourceStatus(aid_src, sample.time_us, matrix::Vector2<double>(sample.latitude, sample.longitude),
				  Vector2f(variance, variance), innovation, innovation_var, fmaxf(_param_voz2_agp_gate.get(), 1.f));

	const bool sample_valid = std::isfinite(sample.latitude) && std::isfinite(sample.longitude);

	if (!sample_valid || !flags.yaw_align) {
		if (_state != State::kStopped) {
			stop(ekf);
		}

	} else if ((_state == State::kStopped) || (_state == State::kStarting)) {
		_state = State::kStarting;
		bool start = false;

		if (ekf.global_origin_valid()) {
			// Fusion is tried first; the position jumps to the sample only if fusion is refused
			// and the mode permits it. Otherwise the state stays at starting and the next sample
			// tries again.
			if (ekf.fuseHorizontalPosition(aid_src)) {
				start = true;

			} else if (isResetAllowed(ekf)) {
				resetToSample(ekf, sample, variance);
				start = true;
			}

		} else if (ekf.resetLatLonTo(sample.latitude, sample.longitude, sigma * sigma)) {
			// the first position of any source sets the origin
			ekf.initialiseAltitudeTo(sample.altitude_amsl, sample.epv * sample.epv);
			ekf.resetAidSourceStatusZeroInnovation(aid_src);
			start = true;
		}

		if (start) {
			ekf._control_status.flags.aux_gpos = true;
			_state = State::kActive;
			// Remembered at the start so that the source's present counter is not taken for a
			// change on the next sample.
			_reset_counters.lat_lon = sample.lat_lon_reset_counter;
		}

	} else if (!ekf.global_origin_valid()) {
		stop(ekf);

	} else {
		ekf.fuseHorizontalPosition(aid_src);

		// Checked after the fusion attempt. The counter is compared for inequality, so a wrap from
		// 255 to 0 also counts as a reset.
		if (ekf.isTimedOut(aid_src.time_last_fuse, ekf.getParamHandle()->reset_timeout_max)
		    || (sample.lat_lon_reset_counter != _reset_counters.lat_lon)) {
			if (isResetAllowed(ekf)) {
				resetToSample(ekf, sample, variance);
				_reset_counters.lat_lon = sample.lat_lon_reset_counter;

			} else {
				stop(ekf);
			}
		}
	}

	aid_src.timestamp = hrt_absolute_time();
	_estimator_aid_src_aux_global_position_pub.publish(aid_src);
	_test_ratio_filtered = fmaxf(fabsf(aid_src.test_ratio_filtered[0]), fabsf(aid_src.test_ratio_filtered[1]));
}

void AuxGlobalPosition::resetToSample(Ekf &ekf, const AuxGlobalPositionSample &sample, const float variance)
{
	ekf.resetHorizontalPositionTo(sample.latitude, sample.longitude, Vector2f(variance, variance));
	// The stored innovation was computed against the position before the move, so it no longer
	// applies.
	ekf.resetAidSourceStatusZeroInnovation(_aid_src_aux_global_position);
}

bool AuxGlobalPosition::isResetAllowed(const Ekf &ekf) const
{
	const auto &flags = ekf.control_status().flags;

	switch (static_cast<Mode>(_param_voz2_agp_mode.get())) {
	case Mode::kAuto:
		return !flags.gnss_pos && !flags.ev_pos;

	case Mode::kDeadReckoning:
		// Stricter than automatic mode, where just GNSS or vision position blocks a reset: here
		// another source of horizontal aiding is enough.
		return !ekf.isOtherSourceOfHorizontalAidingThan(flags.aux_gpos);

	default:
		return false;
	}
}

void AuxGlobalPosition::stop(Ekf &ekf)
{
	ekf._control_status.flags.aux_gpos = false;
	_state = State::kStopped;
}

} // namespace estimator
