/*
 * Drives the barometer and GNSS height control step by step on test filters whose parameters,
 * flags and counters are set directly. The barometer cases push one sample per step and read back
 * the innovation, bias and flags, and the dynamic pressure case calls the correction alone. The
 * GNSS case first runs a filter until its height is the reference, then shifts the receiver
 * altitude and waits for the timeout to end in a reset or a fault.
 */
#include "gnss_test_filter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{
/* A filter at altitude 0 with barometer samples pushed by hand. */
class BaroFilter : public TestEkf
{
public:
	BaroFilter()
	{
		setTime(gnss_test::kT0);
		initialiseCovariance();
		// A setting other than the barometer, so starting the fusion presets a bias instead of
		// initialising the altitude.
		_params.voz2_hgt_ref = 1;
		_params.voz2_baro_ctrl = 1;
		_control_status.flags.tilt_align = true;
		_control_status_prev = _control_status;
	}

	// Pushes a sample and runs the height control at the same time stamp. The push time has to be
	// set by hand because the buffer is filled directly, and the recency checks read it.
	void stepWith(uint64_t t, float hgt)
	{
		setTime(t);

		if (_baro_buffer == nullptr) {
			_baro_buffer = new RingBuffer<baroSample>(12);
		}

		baroSample s{};
		s.time_us = t;
		s.hgt = hgt;
		_baro_buffer->push(s);
		_time_last_baro_buffer_push = t;
		beginStep();
		controlBaroHeightFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
	}
};

TEST(HeightControl, GroundEffectDeadZoneOnlyMovesNegativeBaroInnovations)
{
	struct Case {
		float dead_zone;
		bool gnd_effect;
		float innovation;
		float expected;
	};
	const Case cases[] = {
		{4.f, true, -3.f, -0.f},
		{4.f, true, -5.f, -1.f},
		{4.f, true, -4.f, 0.f},
		{4.f, true, 2.f, 2.f},
		{4.f, false, -3.f, -3.f},
		{0.f, true, -3.f, -3.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.dead_zone << " " << c.gnd_effect << " " << c.innovation);
		BaroFilter ekf;
		ekf._params.voz2_gnd_eff_dz = c.dead_zone;
		ekf._params.voz2_baro_gate = 100.f;
		ekf._control_status.flags.gnd_effect = c.gnd_effect;
		// past the start-up samples, bias 0, altitude 0: the innovation is the measured height
		ekf._baro_counter = 100;
		ekf.stepWith(gnss_test::kT0, c.innovation);
		EXPECT_FLOAT_EQ(ekf._aid_src_baro_hgt.innovation, c.expected);
		// EXPECT_FLOAT_EQ takes -0 and +0 as equal, so the sign bit is what tells a value inside
		// the zone (-3 gives -0) from one on its edge (-4 gives +0).
		EXPECT_EQ(std::signbit(ekf._aid_src_baro_hgt.innovation), std::signbit(c.expected));
	}
}

// While the counter is at most the buffer length, each sample sets the bias to 123 - 0 and fusion
// stays off. The next sample is the first to exceed the length and starts it with a zero
// innovation.
TEST(HeightControl, TheFirstBaroSamplesOnlyPresetTheBias)
{
	BaroFilter ekf;
	uint64_t t = gnss_test::kT0;

	for (unsigned i = 0; i < ekf.obs_buffer_length(); i++, t += 40000) {
		ekf.stepWith(t, 123.f);
		EXPECT_FALSE(ekf.control_status().flags.baro_hgt);
		EXPECT_NEAR(ekf.getBaroBiasEstimator().getBias(), 123.f, 1e-3f);
	}

	ekf.stepWith(t, 123.f);
	EXPECT_TRUE(ekf.control_status().flags.baro_hgt);
	EXPECT_NEAR(ekf._aid_src_baro_hgt.innovation, 0.f, 1e-3f);
	// The barometer is not the set reference, so its start leaves the reference unclaimed.
	EXPECT_EQ(ekf._height_sensor_ref, HeightSensor::UNKNOWN);
}

TEST(HeightControl, DynamicPressureCorrection)
{
	struct Case {
		const char *name;
		float xp, xn, yp, yn, z;
		Vector3f air_velocity_body;
		float expected_change; // m
	};
	// 0.5 C v^2 / g
	const Case cases[] = {
		{"all coefficients 0", 0.f, 0.f, 0.f, 0.f, 0.f, {15.f, -5.f, 2.f}, 0.f},
		{"forward flight", 0.3f, -0.2f, 0.f, 0.f, 0.f, {10.f, 0.f, 0.f}, 0.5f * 0.3f * 100.f / 9.80665f},
		{"backward flight", 0.3f, -0.2f, 0.f, 0.f, 0.f, {-10.f, 0.f, 0.f}, 0.5f * -0.2f * 100.f / 9.80665f},
		{"sideways left, capped at 20 m/s", 0.f, 0.f, 0.1f, 0.4f, 0.f, {0.f, -30.f, 0.f}, 0.5f * 0.4f * 400.f / 9.80665f},
		{"climbing", 0.f, 0.f, 0.f, 0.f, 0.5f, {0.f, 0.f, -4.f}, 0.5f * 0.5f * 16.f / 9.80665f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf._params.voz2_pcoef_xp = c.xp;
		ekf._params.voz2_pcoef_xn = c.xn;
		ekf._params.voz2_pcoef_yp = c.yp;
		ekf._params.voz2_pcoef_yn = c.yn;
		ekf._params.voz2_pcoef_z = c.z;
		// heading east: body x is earth east; a wind of (1, 2) is taken off the ground speed
		ekf.setAttitude(Quatf(matrix::Eulerf(0.f, 0.f, static_cast<float>(M_PI_2))));
		ekf._state.wind_vel = Vector2f(1.f, 2.f);
		// Inverts what the function does: the wanted air velocity is turned to earth axes and the
		// wind added. The attitude must be set before this, since _R_to_earth is used here.
		ekf._state.vel = ekf._R_to_earth * c.air_velocity_body + Vector3f(1.f, 2.f, 0.f);
		// The zero angle increment keeps the IMU lever arm out of the result. The speed cap is not
		// set here, so the sideways case relies on a default of 20 m/s.
		const float corrected = ekf.compensateBaroForDynamicPressure(imuSampleOf(gnss_test::kT0, Vector3f(), kLevelForce, 0.01f), 100.f);
		EXPECT_NEAR(corrected - 100.f, c.expected_change, 1e-3f);
	}
}

TEST(HeightControl, GnssHeightInDeadReckoningModeIsNeverResetOnceTheOriginIsSet)
{
	struct Case {
		const char *name;
		int32_t mode;
		bool fault;
		float altitude_after;
	};
	const Case cases[] = {
		{"auto: the altitude is reset to GNSS", 0, false, 450.f},
		{"dead reckoning with baro: GNSS height stops faulty", 1, true, 400.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gnss_test::GnssFilter ekf;
		ekf.with_height = true;
		// Long enough for GNSS height to start and take the reference, which the assertions below
		// confirm before the mode is changed.
		ekf.run(gnss_test::kT0, gnss_test::kT0 + 10400000);
		ASSERT_TRUE(ekf.control_status().flags.gps_hgt);
		ASSERT_EQ(ekf._height_sensor_ref, HeightSensor::GNSS);
		ASSERT_NEAR(ekf.getLatLonAlt().altitude(), gnss_test::kAlt, 1e-3f);

		ekf._params.voz2_gps_mode = c.mode;
		ekf._control_status.flags.baro_hgt = true;

		// the receiver jumps 50 m up: rejected, and 5 s after the last fusion (0.2 s before the
		// jump) the height fusion times out
		const uint64_t t0 = gnss_test::kT0 + 10400000;
		uint64_t t = t0;

		// Ends at the first sign of either outcome, a fault or an altitude more than 1 m off; the
		// 7 s bound leaves room beyond the expected 5 s.
		for (; t < t0 + 7000000; t += gnss_test::kGnssStep) {
			ekf._time_good_vert_accel = t; // the vertical acceleration is healthy
			ekf.pushAndStep(gnss_test::GnssFilter::sampleAt(t, gnss_test::kLat, gnss_test::kLon, gnss_test::kAlt + 50.f));

			if (ekf.control_status().flags.gnss_hgt_fault
			    || fabsf(ekf.getLatLonAlt().altitude() - gnss_test::kAlt) > 1.f) {
				break;
			}
		}

		// The timeout runs from the last fusion, 0.2 s before the jump, and is noticed on a GNSS
		// step, so the tolerance is just over one such step.
		EXPECT_NEAR(static_cast<double>(t - t0), 5.0e6, 2.1e5);
		EXPECT_EQ(static_cast<bool>(ekf.control_status().flags.gnss_hgt_fault), c.fault);
		EXPECT_EQ(static_cast<bool>(ekf.control_status().flags.gps_hgt), !c.fault);
		// A permitted reset takes the altitude to 400 + 50 and fusion goes on; a forbidden one
		// stops the fusion and leaves it at 400.
		EXPECT_NEAR(ekf.getLatLonAlt().altitude(), c.altitude_after, 0.1f);
	}
}

} // namespace
