#include "estimator_interface.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
/*
 * Limits a prediction interval and scales its increment by the same ratio. The prediction
 * subtracts the biases and adds gravity over the interval it is given, so an increment kept
 * whole over a shortened interval would be taken as a faster rotation or a larger acceleration
 * than was measured (a gap in the IMU data then kicks the velocity by gravity times the missing
 * time). Scaled, the increment keeps the measured rate. A non-positive interval gives no rate to
 * keep; the increment then stays as it was.
 */
void limitInterval(float &dt, Vector3f &delta, const float dt_min, const float dt_max)
{
	const float limited = math::constrain(dt, dt_min, dt_max);

	if ((limited != dt) && (dt > 0.f)) {
		delta *= limited / dt;
	}

	dt = limited;
}
} // namespace


EstimatorInterface::EstimatorInterface() = default;

EstimatorInterface::~EstimatorInterface()
{
	delete _gps_buffer;
	delete _mag_buffer;
	delete _baro_buffer;
	delete _airspeed_buffer;
	delete _range_buffer;
	delete _flow_buffer;
	delete _ext_vision_buffer;
	delete _auxvel_buffer;
	delete _system_flag_buffer;
	delete _drag_buffer;
}

void EstimatorInterface::bufferLengths(const float delay_max_ms, const int32_t predict_us, uint8_t *imu_length,
				       uint8_t *obs_length)
{
	const float period_ms = static_cast<float>(predict_us) * 0.001f;
	const float periods = delay_max_ms / period_ms;

	// fmaxf/fminf also turn a NaN ratio (a zero period and delay) into the shortest rings.
	const float imu = fminf(fmaxf(ceilf(periods), 2.f), 255.f);
	const float obs = fminf(fmaxf(roundf(1.5f * periods), 2.f), imu);

	*imu_length = static_cast<uint8_t>(imu);
	*obs_length = static_cast<uint8_t>(obs);
}

bool EstimatorInterface::initialise_interface(const uint64_t timestamp)
{
	bufferLengths(_params.voz2_delay_max, _params.voz2_predict_us, &_imu_buffer_length, &_obs_buffer_length);

	if (!_imu_buffer.allocate(_imu_buffer_length) || !_output_predictor.allocate(_imu_buffer_length)) {
		return false;
	}

	_output_predictor.reset();
	_fault_status.value = 0;
	_time_delayed_us = timestamp;
	_time_latest_us = timestamp;
	return true;
}

void EstimatorInterface::setIMUData(const imuSample &imu_sample)
{
	// A failed initialisation (rings not allocated) is tried again at the next sample.
	if (!_initialised && !init(imu_sample.time_us)) {
		return;
	}

	_time_latest_us = imu_sample.time_us;

	_output_predictor.calculateOutputStates(imu_sample.time_us, imu_sample.delta_ang, imu_sample.delta_ang_dt,
						imu_sample.delta_vel, imu_sample.delta_vel_dt);

	if (_imu_down_sampler.update(imu_sample)) {
		_imu_updated = true;

		imuSample imu_down_sampled = _imu_down_sampler.getDownSampledImuAndTriggerReset();

		const float period_s = static_cast<float>(_params.voz2_predict_us) * 1e-6f;
		limitInterval(imu_down_sampled.delta_ang_dt, imu_down_sampled.delta_ang, 0.5f * period_s, 2.f * period_s);
		limitInterval(imu_down_sampled.delta_vel_dt, imu_down_sampled.delta_vel, 0.5f * period_s, 2.f * period_s);

		_imu_buffer.push(imu_down_sampled);
		_time_delayed_us = _imu_buffer.get_oldest().time_us;

		// Spacing that keeps the observation rings from overrunning over the delay window.
		_min_obs_interval_us = static_cast<uint32_t>((_time_latest_us - _time_delayed_us) / (_obs_buffer_length - 1));
	}

	if (_params.voz2_drag_ctrl > 0) {
		setDragData(imu_sample);
	}
}

template<typename T>
bool EstimatorInterface::queueObservation(RingBuffer<T> *&buffer, const uint8_t length, const T &sample,
		const float delay_ms)
{
	if (!_initialised) {
		return false;
	}

	if (buffer == nullptr) {
		buffer = new (std::nothrow) RingBuffer<T>(length);

		if (buffer == nullptr || !buffer->valid()) {
			// dropped; the next sample tries again
			delete buffer;
			buffer = nullptr;
			return false;
		}
	}

	const uint64_t delay_us = (delay_ms > 0.f) ? static_cast<uint64_t>(delay_ms * 1000.f) : 0;
	const uint64_t half_period_us = (_dt_ekf_avg > 0.f) ? static_cast<uint64_t>(_dt_ekf_avg * 500000.f) : 0;
	const uint64_t compensation_us = delay_us + half_period_us;

	if (sample.time_us < compensation_us) {
		return false;
	}

	const uint64_t time_us = sample.time_us - compensation_us;

	if (time_us < buffer->get_newest().time_us + _min_obs_interval_us) {
		return false;
	}

	T delayed = sample;
	delayed.time_us = time_us;
	buffer->push(delayed);
	return true;
}

void EstimatorInterface::setGpsData(const gnssSample &gnss_sample)
{
	if (queueObservation(_gps_buffer, _obs_buffer_length, gnss_sample, _params.voz2_gps_delay)) {
		_time_last_gps_buffer_push = _time_latest_us;

		if (std::isfinite(gnss_sample.yaw)) {
			_time_last_gnss_yaw_buffer_push = _time_latest_us;
		}
	}
}

void EstimatorInterface::setMagData(const magSample &mag_sample)
{
	if (queueObservation(_mag_buffer, _obs_buffer_length, mag_sample, _params.voz2_mag_delay)) {
		_time_last_mag_buffer_push = _time_latest_us;
	}
}

void EstimatorInterface::setBaroData(const baroSample &baro_sample)
{
	if (queueObservation(_baro_buffer, _obs_buffer_length, baro_sample, _params.voz2_baro_delay)) {
		_time_last_baro_buffer_push = _time_latest_us;
	}
}

void EstimatorInterface::setAirspeedData(const airspeedSample &airspeed_sample)
{
	queueObservation(_airspeed_buffer, _obs_buffer_length, airspeed_sample, _params.voz2_asp_delay);
}

void EstimatorInterface::setRangeData(const sensor::rangeSample &range_sample)
{
	if (queueObservation(_range_buffer, _obs_buffer_length, range_sample, _params.voz2_rng_delay)) {
		_time_last_range_buffer_push = _time_latest_us;
	}
}

void EstimatorInterface::setOpticalFlowData(const flowSample &flow)
{
	// Flow comes as fast as the IMU, so its ring is as long as the IMU ring.
	queueObservation(_flow_buffer, _imu_buffer_length, flow, _params.voz2_of_delay);
}

void EstimatorInterface::setExtVisionData(const extVisionSample &evdata)
{
	if (queueObservation(_ext_vision_buffer, _obs_buffer_length, evdata, _params.voz2_ev_delay)) {
		_time_last_ext_vision_buffer_push = _time_latest_us;
	}
}

void EstimatorInterface::setAuxVelData(const auxVelSample &auxvel_sample)
{
	queueObservation(_auxvel_buffer, _obs_buffer_length, auxvel_sample, _params.voz2_avel_delay);
}

bool EstimatorInterface::setSystemFlagData(const systemFlagUpdate &system_flags)
{
	return queueObservation(_system_flag_buffer, _obs_buffer_length, system_flags, 0.f);
}

void EstimatorInterface::setDragData(const imuSample &imu)
{
	if (_drag_buffer == nullptr) {
		_drag_buffer = new (std::nothrow) RingBuffer<dragSample>(_obs_buffer_length);

		if (_drag_buffer == nullptr || !_drag_buffer->valid()) {
			delete _drag_buffer;
			_drag_buffer = nullptr;
			return;
		}
	}

	// A clipped axis makes the whole average unreliable: start again.
	if (imu.delta_vel_clipping[0] || imu.delta_vel_clipping[1] || imu.delta_vel_clipping[2]) {
		_drag_down_sampled = dragSample{};
		_drag_sample_count = 0;
		_drag_sample_time_dt = 0.f;
		return;
	}

	_drag_sample_count++;
	_drag_down_sampled.accelXY(0) += imu.delta_vel(0);
	_drag_down_sampled.accelXY(1) += imu.delta_vel(1);
	_drag_down_sampled.time_us += imu.time_us;
	_drag_sample_time_dt += imu.delta_vel_dt;

	// enough raw samples to fill the drag ring over the delay window
	const int required = std::max(5, (_imu_buffer_length + _obs_buffer_length - 1) / _obs_buffer_length);

	if (_drag_sample_count >= required) {
		_drag_down_sampled.time_us /= _drag_sample_count;
		_drag_down_sampled.accelXY /= _drag_sample_time_dt;
		_drag_buffer->push(_drag_down_sampled);

		_drag_down_sampled = dragSample{};
		_drag_sample_count = 0;
		_drag_sample_time_dt = 0.f;
	}
}

// Aiding-source counts --------------------------------------------------------------------------

int EstimatorInterface::getNumberOfActiveHorizontalPositionAidingSources() const
{
	const auto &f = _control_status.flags;
	return int(f.gnss_pos) + int(f.ev_pos) + int(f.aux_gpos);
}

int EstimatorInterface::getNumberOfActiveHorizontalVelocityAidingSources() const
{
	const auto &f = _control_status.flags;
	// airspeed and sideslip together observe the horizontal velocity, as one source
	return int(f.gnss_vel) + int(f.ev_vel) + int(f.opt_flow) + int(f.fuse_aspd && f.fuse_beta);
}

int EstimatorInterface::getNumberOfActiveHorizontalAidingSources() const
{
	return getNumberOfActiveHorizontalPositionAidingSources() + getNumberOfActiveHorizontalVelocityAidingSources();
}

int EstimatorInterface::getNumberOfActiveVerticalPositionAidingSources() const
{
	const auto &f = _control_status.flags;
	return int(f.baro_hgt) + int(f.gps_hgt) + int(f.rng_hgt) + int(f.ev_hgt);
}

int EstimatorInterface::getNumberOfActiveVerticalVelocityAidingSources() const
{
	const auto &f = _control_status.flags;
	return int(f.gnss_vel) + int(f.ev_vel);
}

namespace
{
bool isOtherSource(const bool aiding_flag, const int count)
{
	return (count - (aiding_flag ? 1 : 0)) > 0;
}

bool isOnlySource(const bool aiding_flag, const int count)
{
	return aiding_flag && (count <= 1);
}
} // namespace

bool EstimatorInterface::isOtherSourceOfHorizontalAidingThan(const bool aiding_flag) const
{
	return isOtherSource(aiding_flag, getNumberOfActiveHorizontalAidingSources());
}

bool EstimatorInterface::isOtherSourceOfHorizontalPositionAidingThan(const bool aiding_flag) const
{
	return isOtherSource(aiding_flag, getNumberOfActiveHorizontalPositionAidingSources());
}

bool EstimatorInterface::isOtherSourceOfHorizontalVelocityAidingThan(const bool aiding_flag) const
{
	return isOtherSource(aiding_flag, getNumberOfActiveHorizontalVelocityAidingSources());
}

bool EstimatorInterface::isOtherSourceOfVerticalPositionAidingThan(const bool aiding_flag) const
{
	return isOtherSource(aiding_flag, getNumberOfActiveVerticalPositionAidingSources());
}

bool EstimatorInterface::isOnlyActiveSourceOfHorizontalAiding(const bool aiding_flag) const
{
	return isOnlySource(aiding_flag, getNumberOfActiveHorizontalAidingSources());
}

bool EstimatorInterface::isOnlyActiveSourceOfHorizontalPositionAiding(const bool aiding_flag) const
{
	return isOnlySource(aiding_flag, getNumberOfActiveHorizontalPositionAidingSources());
}

bool EstimatorInterface::isOnlyActiveSourceOfHorizontalVelocityAiding(const bool aiding_flag) const
{
	return isOnlySource(aiding_flag, getNumberOfActiveHorizontalVelocityAidingSources());
}

bool EstimatorInterface::isOnlyActiveSourceOfVerticalPositionAiding(const bool aiding_flag) const
{
	return isOnlySource(aiding_flag, getNumberOfActiveVerticalPositionAidingSources());
}

Vector3f EstimatorInterface::getPosition() const
{
	// The output predictor's position already has the IMU offset taken back to the body origin.
	const LatLonAlt position = _output_predictor.getLatLonAlt();

	Vector2f local_ne;

	if (_local_origin_lat_lon.isInitialized()) {
		_local_origin_lat_lon.project(position.latitude_deg(), position.longitude_deg(), local_ne(0), local_ne(1));

	} else {
		const MapProjection zero_reference(0.0, 0.0, 0);
		zero_reference.project(position.latitude_deg(), position.longitude_deg(), local_ne(0), local_ne(1));
	}

	const float origin_alt = std::isfinite(_local_origin_alt) ? _local_origin_alt : 0.f;
	return Vector3f(local_ne(0), local_ne(1), origin_alt - position.altitude());
}

} // namespace estimator
