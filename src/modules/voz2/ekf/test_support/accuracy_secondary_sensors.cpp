/*
 * The accuracy harness's secondary sensors: range finder, optical flow, vision odometry and
 * airspeed, each sampled from the flight's truth with seeded noise at its own rate and handed to
 * the filter stamped its delay late, as the module does.
 */
#include "accuracy_harness.h"

#include <cmath>

namespace estimator
{
namespace accuracy
{
namespace
{
constexpr double kRangePeriod = 0.05;
constexpr double kFlowPeriod = 0.04;
constexpr double kVisionPeriod = 0.02;
constexpr double kAirspeedPeriod = 0.05;
constexpr uint8_t kFlowQuality = 200;
constexpr float kRangeMin = 0.1f;  // m
constexpr float kRangeMax = 40.f;  // m
} // namespace

float AccuracyRun::groundHeight(const double north) const
{
	return (north > _sensors.ground_step_north) ? _sensors.ground_step_height : 0.f;
}

void AccuracyRun::pushSecondarySensors(const double t)
{
	const parameters &p = *_ekf.getParamHandle();

	if (_sensors.range) {
		_ekf.set_rangefinder_limits(kRangeMin, kRangeMax);
	}

	while (_sensors.range && _next_range <= t + 1e-9) {
		const double tm = _next_range;
		_next_range += kRangePeriod;
		const TruthSample s = _truth.at(tm);
		const matrix::Dcmf R(s.q);
		const float hagl = -static_cast<float>(s.pos(2)) - groundHeight(s.pos(0));
		sensor::rangeSample r{};
		r.time_us = harnessTimeUs(tm + p.voz2_rng_delay * 1e-3);
		// along the body down axis to the ground
		r.rng = fmaxf(hagl, 0.f) / R(2, 2) + _sensors.range_noise * _unit(_rng);
		r.quality = -1;
		_ekf.setRangeData(r);
	}

	if (_sensors.flow) {
		_ekf.set_optical_flow_limits(_sensors.flow_max_rate, _sensors.flow_min_distance, _sensors.flow_max_distance);
	}

	while (_sensors.flow && _next_flow <= t + 1e-9) {
		// the flow over the interval that ends now, with the sensor's own rotation over it
		const double tm = _next_flow;
		_next_flow += kFlowPeriod;
		const TruthSample a = _truth.at(tm - kFlowPeriod);
		const TruthSample s = _truth.at(tm - 0.5 * kFlowPeriod);
		const TruthSample b = _truth.at(tm);
		const matrix::Vector3f body_rate = matrix::Vector3f(matrix::AxisAnglef((a.q.inversed() * b.q).unit().canonical()))
						   / static_cast<float>(kFlowPeriod);
		const matrix::Dcmf R(s.q);
		const matrix::Vector3f vel_body = R.transpose() * s.vel;
		const float hagl = fmaxf(-static_cast<float>(s.pos(2)) - groundHeight(s.pos(0)), 0.01f);
		const float scale = R(2, 2) / hagl;

		flowSample f{};
		f.time_us = harnessTimeUs(tm + p.voz2_of_delay * 1e-3);
		// rates negated: the rotation adds -body rate, the motion v_y / d about x and -v_x / d about y
		f.flow_rate(0) = vel_body(1) * scale - body_rate(0) + _sensors.flow_noise * _unit(_rng);
		f.flow_rate(1) = -vel_body(0) * scale - body_rate(1) + _sensors.flow_noise * _unit(_rng);

		for (unsigned i = 0; i < 3; i++) {
			f.gyro_rate(i) = -body_rate(i) + _sensors.flow_gyro_noise * _unit(_rng);
		}

		f.quality = kFlowQuality;
		_ekf.setOpticalFlowData(f);
	}

	while (_sensors.vision && _next_vision <= t + 1e-9) {
		const double tm = _next_vision;
		_next_vision += kVisionPeriod;
		const TruthSample s = _truth.at(tm);
		extVisionSample ev{};
		ev.time_us = harnessTimeUs(tm + p.voz2_ev_delay * 1e-3);

		for (unsigned i = 0; i < 3; i++) {
			ev.pos(i) = static_cast<float>(s.pos(i)) + _sensors.vision_pos_noise * _unit(_rng);
			ev.vel(i) = s.vel(i) + _sensors.vision_vel_noise * _unit(_rng);
		}

		const matrix::Vector3f att_noise(_sensors.vision_att_noise * _unit(_rng), _sensors.vision_att_noise * _unit(_rng),
						 _sensors.vision_att_noise * _unit(_rng));
		ev.quat = (matrix::Quatf(matrix::AxisAnglef(att_noise)) * s.q).unit();
		const float pos_var = _sensors.vision_pos_noise * _sensors.vision_pos_noise;
		const float vel_var = _sensors.vision_vel_noise * _sensors.vision_vel_noise;
		const float att_var = _sensors.vision_att_noise * _sensors.vision_att_noise;
		ev.position_var = matrix::Vector3f(pos_var, pos_var, pos_var);
		ev.velocity_var = matrix::Vector3f(vel_var, vel_var, vel_var);
		ev.orientation_var = matrix::Vector3f(att_var, att_var, att_var);
		ev.pos_frame = PositionFrame::LOCAL_FRAME_NED;
		ev.vel_frame = VelocityFrame::LOCAL_FRAME_NED;
		ev.quality = 100;
		_ekf.setExtVisionData(ev);
	}

	while (_sensors.airspeed && _next_airspeed <= t + 1e-9) {
		const double tm = _next_airspeed;
		_next_airspeed += kAirspeedPeriod;
		const TruthSample s = _truth.at(tm);
		const matrix::Vector2f &wind = _truth.plan().wind;
		const matrix::Vector3f air_vel = s.vel - matrix::Vector3f(wind(0), wind(1), 0.f);
		airspeedSample a{};
		a.time_us = harnessTimeUs(tm + p.voz2_asp_delay * 1e-3);
		a.true_airspeed = air_vel.norm() + _sensors.airspeed_noise * _unit(_rng);
		a.eas2tas = 1.f;
		_ekf.setAirspeedData(a);
	}
}

} // namespace accuracy
} // namespace estimator
