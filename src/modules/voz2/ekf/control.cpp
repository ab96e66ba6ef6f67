/*
 * Fusion control of the navigation filter: after every prediction each aid source runs its
 * control step in a fixed order, so that each can start, fuse, reset or stop on the state the
 * earlier ones left. Also the system-flag intake, the height-reference fallback, the vertical
 * acceleration health, the ground effect and the dead-reckoning bookkeeping.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
// Tilt counts as aligned once the north and east attitude error variances sum below (3 deg)^2.
constexpr float kTiltAlignedVariance = 0.0027415568f;

// A zero or negative setting gives a timeout of 0; cast straight to uint64_t, -1 would become
// about 1.8e19 us, a timeout that never runs out.
uint64_t timeoutUs(const int32_t t) { return (t > 0) ? static_cast<uint64_t>(t) : 0; }
} // namespace

// The table order is the run order. An entry too many does not compile, but a missing one would
// leave a null run pointer at the end, so kFusionStepCount has to change together with the table.
const Ekf::FusionStep Ekf::kFusionSteps[Ekf::kFusionStepCount] = {
	{"status_snapshot", &Ekf::snapshotControlStatus},
	{"system_flags", &Ekf::controlSystemFlags},
	{"tilt_alignment", &Ekf::controlTiltAlignment},
	{"magnetometer", &Ekf::controlMagFusion},
	{"optical_flow", &Ekf::controlOpticalFlowFusion},
	{"gnss", &Ekf::controlGnssStep},
	{"aux_global_position", &Ekf::controlAuxGlobalPosition},
	{"air_data", &Ekf::controlAirDataSteps},
	{"height", &Ekf::controlHeightFusion},
	{"gravity", &Ekf::controlGravityFusion},
	{"external_vision", &Ekf::controlExternalVisionFusion},
	{"aux_velocity", &Ekf::controlAuxVelFusion},
	{"terrain", &Ekf::controlTerrainSteps},
	{"zero_innovation_updates", &Ekf::controlZeroUpdates},
	{"fake_measurements", &Ekf::controlFakeSteps},
	{"dead_reckoning", &Ekf::controlDeadReckoningStep},
};

void Ekf::controlFusionModes(const imuSample &imu_delayed)
{
	for (const FusionStep &step : kFusionSteps) {
		(this->*step.run)(imu_delayed);
	}
}

void Ekf::snapshotControlStatus(const imuSample &imu_delayed)
{
	(void)imu_delayed;
	// Copied before the next step writes the new flags: a change such as in_air from false to true
	// then shows as a difference between the two copies for one pass and is gone in the next.
	_control_status_prev = _control_status;
	_state_reset_count_prev = _state_reset_status.reset_count;
}

void Ekf::controlSystemFlags(const imuSample &imu_delayed)
{
	(void)imu_delayed;

	if (_system_flag_buffer == nullptr) {
		return;
	}

	systemFlagUpdate system_flags;

	// At most one report is taken per filter step, once the delayed time has reached it. Without
	// one the flags hold their last values.
	if (_system_flag_buffer->pop_first_older_than(_time_delayed_us, &system_flags)) {
		_control_status.flags.vehicle_at_rest = system_flags.at_rest;

		if (system_flags.in_air) {
			_time_last_in_air = _time_delayed_us;

		} else {
			_time_last_on_ground_us = _time_delayed_us;
		}

		_control_status.flags.in_air = system_flags.in_air;
		_control_status.flags.fixed_wing = system_flags.is_fixed_wing;

		// A report can set the flag but not clear it. Clearing is left to updateGroundEffect() in
		// the later height step, which counts its timeout from the last report that had it set.
		if (system_flags.gnd_effect) {
			_control_status.flags.gnd_effect = true;
			_time_last_gnd_effect_on = _time_delayed_us;
		}

		_control_status.flags.constant_pos = system_flags.constant_pos;
	}
}

// Latches: nothing in this step clears the flag again. A standard deviation of 2 deg on both axes
// sums to 2 * 0.001218 = 0.00244, which is aligned; 2.2 deg gives 0.00295, which is not.
void Ekf::controlTiltAlignment(const imuSample &imu_delayed)
{
	(void)imu_delayed;

	if (!_control_status.flags.tilt_align) {
		const float tilt_var = P(State::quat_nominal.idx, State::quat_nominal.idx)
				       + P(State::quat_nominal.idx + 1, State::quat_nominal.idx + 1);

		if (tilt_var < kTiltAlignedVariance) {
			_control_status.flags.tilt_align = true;
		}
	}
}

void Ekf::controlGnssStep(const imuSample &imu_delayed)
{
	if ((_gps_buffer != nullptr) && (_params.voz2_gps_ctrl != 0)) {
		controlGpsFusion(imu_delayed);

	} else {
		// without the GNSS step no sample of this filter step is ready; an old one must not
		// be taken by the GNSS height step
		_gps_data_ready = false;
		stopGnssFusion();
	}
}

void Ekf::controlAuxGlobalPosition(const imuSample &imu_delayed)
{
	_aux_global_position.update(*this, imu_delayed);
}

void Ekf::controlAirDataSteps(const imuSample &imu_delayed)
{
	controlAirDataFusion(imu_delayed);
	controlBetaFusion(imu_delayed);
	controlDragFusion(imu_delayed);
}

void Ekf::controlTerrainSteps(const imuSample &imu_delayed)
{
	(void)imu_delayed;
	// The validity check comes second so that it judges the terrain state the fake fusion left.
	// The ground-effect check has already run in the height step, so it sees this verdict in the
	// next filter step at the earliest.
	controlTerrainFakeFusion();
	updateTerrainValidity();
}

void Ekf::controlZeroUpdates(const imuSample &imu_delayed)
{
	controlZeroInnovationHeadingUpdate();
	_zero_velocity_update.update(*this, imu_delayed);

	if ((_params.voz2_imu_ctrl & static_cast<int32_t>(ImuCtrl::GyroBias)) != 0) {
		_zero_gyro_update.update(*this, imu_delayed);
	}
}

void Ekf::controlFakeSteps(const imuSample &imu_delayed)
{
	(void)imu_delayed;
	controlFakePosFusion();
	controlFakeHgtFusion();
}

void Ekf::controlDeadReckoningStep(const imuSample &imu_delayed)
{
	(void)imu_delayed;
	updateDeadReckoningStatus();
}

// Height ------------------------------------------------------------------------------------------

void Ekf::controlHeightFusion(const imuSample &imu_delayed)
{
	// Runs ahead of the height sources so that they find this step's verdict on the accelerometer;
	// it judges the innovations as they stand before this step's height fusion.
	checkVerticalAccelerationHealth(imu_delayed);
	updateGroundEffect();

	controlBaroHeightFusion(imu_delayed);
	controlGnssHeightFusion(_gps_sample_delayed);
	controlRangeHaglFusion(imu_delayed);

	// A reference that is already set is not replaced here, even if a preferred source is active.
	// External vision runs later in the table, so a vision height started in this pass can be
	// chosen from the next one on.
	if (_height_sensor_ref == HeightSensor::UNKNOWN) {
		checkHeightSensorRefFallback();
	}
}

// Walks the preference order that belongs to voz2_hgt_ref and takes the first source whose flag is
// on; with none active the reference stays as it was. With range wanted and baro and GNSS active,
// range and vision are passed over and baro is chosen.
void Ekf::checkHeightSensorRefFallback()
{
	static constexpr HeightSensor kOrderBaro[] = {HeightSensor::BARO, HeightSensor::GNSS, HeightSensor::EV, HeightSensor::RANGE};
	static constexpr HeightSensor kOrderRange[] = {HeightSensor::RANGE, HeightSensor::EV, HeightSensor::BARO, HeightSensor::GNSS};
	static constexpr HeightSensor kOrderEv[] = {HeightSensor::EV, HeightSensor::RANGE, HeightSensor::BARO, HeightSensor::GNSS};
	static constexpr HeightSensor kOrderGnss[] = {HeightSensor::GNSS, HeightSensor::BARO, HeightSensor::EV, HeightSensor::RANGE};

	// Also the order for a setting that matches no case, such as 7.
	const HeightSensor *order = kOrderGnss;

	switch (_params.voz2_hgt_ref) {
	case static_cast<int32_t>(HeightSensor::BARO): order = kOrderBaro; break;

	case static_cast<int32_t>(HeightSensor::RANGE): order = kOrderRange; break;

	case static_cast<int32_t>(HeightSensor::EV): order = kOrderEv; break;

	default: break;
	}

	for (unsigned i = 0; i < 4; i++) {
		bool active = false;

		switch (order[i]) {
		case HeightSensor::BARO: active = _control_status.flags.baro_hgt; break;

		case HeightSensor::GNSS: active = _control_status.flags.gps_hgt; break;

		case HeightSensor::RANGE: active = _control_status.flags.rng_hgt; break;

		case HeightSensor::EV: active = _control_status.flags.ev_hgt; break;

		case HeightSensor::UNKNOWN: break;
		}

		if (active) {
			_height_sensor_ref = order[i];
			return;
		}
	}
}

// Either cause is enough. _time_good_vert_accel stands still only while falling is detected, so
// one good step restarts the first delay even if bad_acc_vertical is still held by its probation
// time.
bool Ekf::isHeightResetRequired() const
{
	return isTimedOut(_time_good_vert_accel, _params.bad_acc_reset_delay_us)
	       || isTimedOut(_time_last_hgt_fuse, _params.hgt_fusion_timeout_max);
}

// Vertical acceleration health ----------------------------------------------------------------------

Likelihood Ekf::estimateInertialNavFallingLikelihood() const
{
	// Sensors with the same reference do not confirm each other: range and vision both count as
	// GROUND.
	enum class ReferenceType { PRESSURE, GNSS, GROUND };

	// One slot for each of the six sources tested below; a seventh needs a larger array.
	struct {
		ReferenceType ref_type{};
		float innov{0.f};
		float innov_var{0.f};
		bool failed_min{false};
		bool failed_lim{false};
	} checks[6] {};

	unsigned n = 0;
	const auto &flags = _control_status.flags;

	if (flags.baro_hgt) {
		checks[n++] = {ReferenceType::PRESSURE, _aid_src_baro_hgt.innovation, _aid_src_baro_hgt.innovation_variance};
	}

	if (flags.gps_hgt) {
		checks[n++] = {ReferenceType::GNSS, _aid_src_gnss_hgt.innovation, _aid_src_gnss_hgt.innovation_variance};
	}

	if (flags.gnss_vel) {
		checks[n++] = {ReferenceType::GNSS, _aid_src_gnss_vel.innovation[2], _aid_src_gnss_vel.innovation_variance[2]};
	}

	if (flags.rng_hgt) {
		// the range measures up from the ground: its innovation has the opposite sign
		checks[n++] = {ReferenceType::GROUND, -_aid_src_rng_hgt.innovation, _aid_src_rng_hgt.innovation_variance};
	}

	if (flags.ev_hgt) {
		checks[n++] = {ReferenceType::GROUND, _aid_src_ev_hgt.innovation, _aid_src_ev_hgt.innovation_variance};
	}

	if (flags.ev_vel) {
		checks[n++] = {ReferenceType::GROUND, _aid_src_ev_vel.innovation[2], _aid_src_ev_vel.innovation_variance[2]};
	}

	// Only positive innovations count: the filter believes it is higher (or climbing faster)
	// than the sensors say.
	for (unsigned i = 0; i < n; i++) {
		// With a variance near zero or NaN the ratio would mean nothing; such a check keeps both
		// failed flags false, so it neither raises nor confirms a fall.
		if (checks[i].innov_var >= FLT_EPSILON) {
			const float ratio = checks[i].innov / sqrtf(checks[i].innov_var);
			checks[i].failed_min = ratio > _params.vert_innov_test_min;
			checks[i].failed_lim = ratio > _params.vert_innov_test_lim;
		}
	}

	bool any_failed_lim = false;

	// One source beyond the upper limit gives MEDIUM; HIGH also needs a source with another
	// reference beyond the lower one. Baro at 4 sigma with GNSS height at 1.5 is HIGH, GNSS height
	// at 4 with GNSS velocity at 2 stays MEDIUM.
	for (unsigned i = 0; i < n; i++) {
		if (!checks[i].failed_lim) {
			continue;
		}

		any_failed_lim = true;

		// confirmed by a sensor of another kind
		for (unsigned k = 0; k < n; k++) {
			if ((checks[k].ref_type != checks[i].ref_type) && checks[k].failed_min) {
				return Likelihood::HIGH;
			}
		}
	}

	return any_failed_lim ? Likelihood::MEDIUM : Likelihood::LOW;
}

// Joins the innovation verdict with accelerometer clipping. HIGH is enough by itself; MEDIUM,
// which no other kind of sensor confirms, counts as falling only with clipping as a second sign.
void Ekf::checkVerticalAccelerationHealth(const imuSample &imu_delayed)
{
	const Likelihood falling_likelihood = estimateInertialNavFallingLikelihood();

	// About one second of filter steps.
	const uint16_t clip_count_limit = static_cast<uint16_t>(1.f / _dt_ekf_avg);

	bool clip_warning[3];
	bool clip_critical[3];

	// Clipped samples count up and clean ones down, so scattered clipping fades. The cap keeps
	// recovery short: from 100 of 100, one clean sample ends critical and 51 end the warning.
	for (unsigned i = 0; i < 3; i++) {
		if (imu_delayed.delta_vel_clipping[i]) {
			if (_clip_counter[i] < clip_count_limit) {
				_clip_counter[i]++;
			}

		} else if (_clip_counter[i] > 0) {
			_clip_counter[i]--;
		}

		clip_warning[i] = _clip_counter[i] >= clip_count_limit / 2;
		clip_critical[i] = _clip_counter[i] >= clip_count_limit;
	}

	_fault_status.flags.bad_acc_clipping = clip_critical[0] || clip_critical[1] || clip_critical[2]
					       || (clip_warning[0] && clip_warning[1] && clip_warning[2]);

	const bool is_falling = (falling_likelihood == Likelihood::HIGH)
				|| ((falling_likelihood == Likelihood::MEDIUM)
				    && (clip_warning[2] || _fault_status.flags.bad_acc_clipping));

	if (is_falling) {
		_time_bad_vert_accel = imu_delayed.time_us;

	} else {
		_time_good_vert_accel = imu_delayed.time_us;
	}

	if (_fault_status.flags.bad_acc_vertical) {
		// held for a probation time after the last detection
		_fault_status.flags.bad_acc_vertical = isRecent(_time_bad_vert_accel, BADACC_PROBATION);

	} else {
		_fault_status.flags.bad_acc_vertical = is_falling;
	}
}

// On the ground or as a fixed wing the flag is cleared. In the air a valid terrain estimate
// decides both ways and overrides the reports; without one, a flag set by a report runs out after
// GNDEFFECT_TIMEOUT and cannot be set here.
void Ekf::updateGroundEffect()
{
	if (_control_status.flags.in_air && !_control_status.flags.fixed_wing) {
		if (isTerrainEstimateValid()) {
			_control_status.flags.gnd_effect = getHagl() < _params.voz2_gnd_max_hgt;

		} else if (_control_status.flags.gnd_effect && isTimedOut(_time_last_gnd_effect_on, GNDEFFECT_TIMEOUT)) {
			_control_status.flags.gnd_effect = false;
		}

	} else {
		_control_status.flags.gnd_effect = false;
	}
}

// Dead reckoning ---------------------------------------------------------------------------------

void Ekf::updateDeadReckoningStatus()
{
	updateHorizontalDeadReckoningstatus();
	updateVerticalDeadReckoningStatus();
}

// Starts from dead reckoning and lets a source clear the verdict if it is both active and recently
// fused; the flag or the time alone is not enough.
void Ekf::updateHorizontalDeadReckoningstatus()
{
	const auto &flags = _control_status.flags;
	const uint64_t timeout = _params.no_aid_timeout_max;

	bool inertial_dead_reckoning = true;

	if (flags.gnss_vel || flags.ev_vel) {
		inertial_dead_reckoning = !isRecent(_time_last_hor_vel_fuse, timeout);
	}

	if ((flags.gnss_pos || flags.ev_pos || flags.aux_gpos) && isRecent(_time_last_hor_pos_fuse, timeout)) {
		inertial_dead_reckoning = false;
	}

	// Sources that can only start once flying: while they are ready on the ground, the
	// stillness observations stand in for them.
	bool aiding_expected_in_air = false;

	if (flags.opt_flow && isRecent(_aid_src_optical_flow.time_last_fuse, timeout)) {
		inertial_dead_reckoning = false;

	} else if (!flags.in_air && (_params.voz2_of_ctrl == 1) && isRecent(_aid_src_optical_flow.timestamp_sample, timeout)) {
		aiding_expected_in_air = true;
	}

	if (flags.fuse_aspd && flags.fuse_beta && isRecent(_aid_src_airspeed.time_last_fuse, timeout)
	    && isRecent(_aid_src_sideslip.time_last_fuse, timeout)) {
		// Must be stored before the next line clears it: wind dead reckoning means that the air
		// data are the sole horizontal aid left.
		_control_status.flags.wind_dead_reckoning = inertial_dead_reckoning;
		inertial_dead_reckoning = false;

	} else {
		_control_status.flags.wind_dead_reckoning = false;

		if (flags.fixed_wing && !flags.in_air && (_params.voz2_fuse_beta == 1) && (_params.voz2_arsp_thr > 0.f)
		    && isRecent(_aid_src_airspeed.timestamp_sample, timeout)) {
			aiding_expected_in_air = true;
		}
	}

	const bool held_until_take_off = aiding_expected_in_air
					 && (isRecent(_zero_velocity_update.time_last_fuse(), timeout)
					     || (flags.valid_fake_pos && isRecent(_aid_src_fake_pos.time_last_fuse, timeout)));

	if (inertial_dead_reckoning && !held_until_take_off) {
		if (isTimedOut(_time_last_horizontal_aiding, timeoutUs(_params.voz2_noaid_tout))) {
			_horizontal_deadreckon_time_exceeded = true;
		}

		_control_status.flags.inertial_dead_reckoning = true;

	} else {
		// Lost aiding is noticed one timeout after the last fusion, so the time is put back by
		// that much and the limit counts from about the last fusion. At 10 s with a timeout of 1 s
		// it becomes 9 s. The check keeps the unsigned difference from wrapping early after start.
		if (_time_delayed_us > timeout) {
			_time_last_horizontal_aiding = _time_delayed_us - timeout;
		}

		_horizontal_deadreckon_time_exceeded = false;
		_control_status.flags.inertial_dead_reckoning = false;
	}
}

// While a source's flag is on, its last fusion time is copied and the exceeded flag cleared,
// however old that time is. Once the flags are off, the copy ages until voz2_noaid_tout has
// passed.
void Ekf::updateVerticalDeadReckoningStatus()
{
	const auto &flags = _control_status.flags;
	const uint64_t noaid_timeout = timeoutUs(_params.voz2_noaid_tout);

	if (flags.baro_hgt || flags.gps_hgt || flags.rng_hgt || flags.ev_hgt) {
		_time_last_v_pos_aiding = _time_last_hgt_fuse;
		_vertical_position_deadreckon_time_exceeded = false;

	} else if (isTimedOut(_time_last_v_pos_aiding, noaid_timeout)) {
		_vertical_position_deadreckon_time_exceeded = true;
	}

	// Must follow the position block: the velocity becomes exceeded only if the position is too,
	// so a height source alone holds it back.
	if (flags.gnss_vel || flags.ev_vel) {
		_time_last_v_vel_aiding = _time_last_ver_vel_fuse;
		_vertical_velocity_deadreckon_time_exceeded = false;

	} else if (isTimedOut(_time_last_v_vel_aiding, noaid_timeout) && _vertical_position_deadreckon_time_exceeded) {
		_vertical_velocity_deadreckon_time_exceeded = true;
	}
}

} // namespace estimator
