/*
 * A filter for the tests of the GNSS-driven control steps: settings for GNSS use without checks,
 * tilt and heading aligned, on the ground; GNSS samples pushed into its ring at 5 Hz and the GNSS
 * control step (and, when asked, the GNSS height step) run at each sample's time.
 */
#pragma once

#include "ekf_test_access.h"

#include <cmath>

namespace estimator
{
namespace gnss_test
{
constexpr uint64_t kT0 = 10000000;  // us
constexpr uint64_t kGnssStep = 200000;
constexpr double kLat = 47.4;
constexpr double kLon = 8.5;
constexpr float kAlt = 400.f;

class GnssFilter : public TestEkf
{
public:
	GnssFilter()
	{
		setTime(kT0);
		initialiseCovariance();
		_params.voz2_gps_check = 0;
		_params.voz2_gps_ctrl = 7;
		_params.voz2_gps_v_noise = 0.3f;
		_params.voz2_req_sacc = 0.5f;
		_params.voz2_hgt_ref = 1;
		_control_status.flags.tilt_align = true;
		_control_status.flags.yaw_align = true;
		_control_status.flags.in_air = false;
		_control_status_prev = _control_status;
	}

	static gnssSample sampleAt(uint64_t t, double lat = kLat, double lon = kLon, float alt = kAlt)
	{
		gnssSample s{};
		s.time_us = t;
		s.lat = lat;
		s.lon = lon;
		s.alt = alt;
		s.hacc = 0.5f;
		s.vacc = 0.8f;
		s.sacc = 0.2f;
		s.fix_type = 3;
		s.nsats = 12;
		s.pdop = 1.f;
		return s;
	}

	void push(const gnssSample &s)
	{
		if (_gps_buffer == nullptr) {
			_gps_buffer = new RingBuffer<gnssSample>(12);
		}

		_gps_buffer->push(s);
		_time_last_gps_buffer_push = _time_latest_us;

		if (std::isfinite(s.yaw)) {
			_time_last_gnss_yaw_buffer_push = _time_latest_us;
		}
	}

	/* One filter step at t (us): the GNSS control step on a still, level IMU sample. */
	void step(uint64_t t)
	{
		setTime(t);
		beginStep();
		controlGpsFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));

		if (with_height) {
			controlGnssHeightFusion(_gps_sample_delayed);
		}
	}

	/* The sample at t pushed and stepped; the newest IMU time is t when it is pushed. */
	void pushAndStep(const gnssSample &s)
	{
		setTime(s.time_us);
		push(s);
		step(s.time_us);
	}

	/* GNSS at 5 Hz from `from` to `until` (exclusive). */
	void run(uint64_t from, uint64_t until, double lat = kLat, double lon = kLon, float alt = kAlt)
	{
		for (uint64_t t = from; t < until; t += kGnssStep) {
			pushAndStep(sampleAt(t, lat, lon, alt));
		}
	}

	bool with_height{false};
};

} // namespace gnss_test
} // namespace estimator
