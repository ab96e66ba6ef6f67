#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{
constexpr uint64_t kMagT0 = 10000000; // us
constexpr uint64_t kMagStep = 20000; // 50 Hz
constexpr float kMagDeg = 0.017453292f;
// A field of 0.5 gauss, inclination 60 deg, declination 0.
const Vector3f kEarthField(0.25f, 0.f, 0.4330127f);

/* A level filter with tilt aligned and magnetometer samples pushed by hand. */
class MagFilter : public TestEkf
{
public:
	MagFilter()
	{
		setTime(kMagT0);
		initialiseCovariance();
		_params.voz2_mag_type = 0;
		_params.voz2_mag_check = 0;
		_params.voz2_decl_type = 0;
		_control_status.flags.tilt_align = true;
		_control_status.flags.in_air = false;
		_control_status_prev = _control_status;
	}

	/* The field a level sensor at `heading` (rad) measures. */
	static Vector3f bodyField(float heading = 0.f)
	{
		return Dcmf(matrix::Eulerf(0.f, 0.f, heading)).transpose() * kEarthField;
	}

	void stepWith(uint64_t t, const Vector3f &field, bool reset = false)
	{
		setTime(t);

		if (_mag_buffer == nullptr) {
			_mag_buffer = new RingBuffer<magSample>(12);
		}

		magSample s{};
		s.time_us = t;
		s.mag = field;
		s.reset = reset;
		_mag_buffer->push(s);
		_time_last_mag_buffer_push = t;
		beginStep();
		controlMagFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
	}

	uint64_t runFor(uint64_t from, uint64_t duration_us, float heading = 0.f)
	{
		uint64_t t = from;

		for (; t < from + duration_us; t += kMagStep) {
			stepWith(t, bodyField(heading));
		}

		return t;
	}
};

TEST(MagControl, FieldCheckNeedsMoreThanOneSecondOfGoodField)
{
	struct Case {
		const char *name;
		int32_t checks;
		float model_strength;    // NaN: no model
		float model_inclination; // deg, NaN: no model
		float strength;
		float inclination;       // deg of the measured field
		bool passes;
		bool disturbed;
	};
	const float nan = NAN;
	const Case cases[] = {
		{"no checks: any field", 0, nan, nan, 3.f, 0.f, true, false},
		{"strength, no model: within 0.45 +- 0.4", 1, nan, nan, 0.8f, 60.f, true, false},
		{"strength, no model: too strong", 1, nan, nan, 0.9f, 60.f, false, true},
		{"strength against the model", 1, 0.5f, nan, 0.65f, 60.f, true, false},
		{"strength off the model", 1, 0.5f, nan, 0.75f, 60.f, false, true},
		{"inclination against the model", 2, nan, 60.f, 0.5f, 75.f, true, false},
		{"inclination off the model", 2, nan, 60.f, 0.5f, 85.f, false, true},
		{"model required but missing", 1 | 4, nan, nan, 0.5f, 60.f, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MagFilter ekf;
		ekf._params.voz2_mag_check = c.checks;
		ekf._wmm_field_strength_gauss = c.model_strength;
		ekf._wmm_inclination_rad = c.model_inclination * kMagDeg;
		const float inc = c.inclination * kMagDeg;
		const Vector3f field = Vector3f(cosf(inc), 0.f, sinf(inc)) * c.strength;

		const uint64_t times[] = {kMagT0, kMagT0 + 500000, kMagT0 + 1000000, kMagT0 + 1000001};
		const bool expected[] = {c.checks == 0, c.checks == 0, c.checks == 0, c.passes};

		for (unsigned i = 0; i < 4; i++) {
			ekf.setTime(times[i]);
			EXPECT_EQ(ekf.checkMagField(field), expected[i]) << i;
		}

		EXPECT_EQ(static_cast<bool>(ekf.control_status().flags.mag_field_disturbed), c.disturbed);

		if (c.checks != 0) {
			EXPECT_NEAR(ekf.getMagStrength(), c.strength, 1e-5f);
			EXPECT_NEAR(ekf.getMagInclination(), inc, 1e-4f);
		}
	}
}

TEST(MagControl, SyntheticZTakesTheModelStrengthAndThePredictedSign)
{
	struct Case {
		const char *name;
		float roll;        // rad
		Vector3f measured;
		float expected_z;
	};
	// |field|^2 = 0.0625 + 0.1875 = 0.25
	const Case cases[] = {
		{"level", 0.f, {0.3f, 0.f, 9.f}, 0.4f},
		{"upside down", static_cast<float>(M_PI), {0.3f, 0.f, 9.f}, -0.4f},
		{"horizontal part larger than the field", 0.f, {0.4f, 0.35f, 0.1f}, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.setAttitude(Quatf(matrix::Eulerf(c.roll, 0.f, 0.f)));
		EXPECT_NEAR(ekf.calculate_synthetic_mag_z_measurement(c.measured, kEarthField), c.expected_z, 1e-5f);
	}
}

TEST(MagControl, StartAlignsTheHeadingAndAResetSampleDropsItOnTheGround)
{
	MagFilter ekf;
	ekf.setAttitude(Quatf(matrix::Eulerf(0.f, 0.f, 0.7f)));
	// the sensor says the heading is 1.2 rad
	const uint64_t t = ekf.runFor(kMagT0, 200000, 1.2f);
	ASSERT_TRUE(ekf.control_status().flags.mag);
	EXPECT_TRUE(ekf.control_status().flags.yaw_align);
	EXPECT_NEAR(matrix::wrap_pi(matrix::Eulerf(ekf.state().quat_nominal).psi() - 1.2f), 0.f, 1e-3f);

	struct Case {
		const char *name;
		bool in_air;
		bool yaw_align_after;
	};

	for (const Case &c : {Case{"in the air", true, true}, Case{"on the ground", false, false}}) {
		SCOPED_TRACE(c.name);
		MagFilter other;
		other.runFor(kMagT0, 200000);
		ASSERT_TRUE(other.control_status().flags.mag);
		other._control_status.flags.in_air = c.in_air;
		// with north-east aiding the stop itself keeps the heading
		other._control_status.flags.gnss_vel = true;
		other.stepWith(t, MagFilter::bodyField(), true);
		EXPECT_FALSE(other.control_status().flags.mag);
		EXPECT_EQ(static_cast<bool>(other.control_status().flags.yaw_align), c.yaw_align_after);
		EXPECT_EQ(other._mag_counter, 1u);
	}
}

// The sensor falls silent for 2 s (a chip being reset on a disturbed bus) and comes back. The
// heading is aligned again from the field on the way back: on the ground without other aiding
// because the heading was the magnetometer's alone, in the air because the alignment above the
// ground's disturbances is done again. It is the field measured after the outage that counts, not
// what the filter held from before it (the body may have turned meanwhile; a failing sensor's last
// samples, turned away by the innovation gate, may be in it).
TEST(MagControl, AfterAnOutageTheHeadingIsAlignedFromTheFieldMeasuredSince)
{
	struct Case {
		const char *name;
		bool in_air;          // hovering 2.5 m up with velocity aiding, else on the ground without
		float heading_after;  // rad, the body's heading when the sensor is back
		bool garbled_sample;  // a garbled sample just before the outage
	};
	const Case cases[] = {
		{"on the ground, turned during the outage", false, 1.f, false},
		{"on the ground, a garbled sample before the outage", false, 0.f, true},
		{"in the air, turned during the outage", true, 1.f, false},
		{"in the air, a garbled sample before the outage", true, 0.f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MagFilter ekf;

		if (c.in_air) {
			ekf._control_status.flags.in_air = true;
			ekf._control_status.flags.gnss_vel = true;
			ekf._control_status_prev = ekf._control_status;
			// took off from 2.5 m below the filter's height
			ekf._last_on_ground_posD = ekf._state.pos(2) + 2.5f;
		}

		uint64_t t = ekf.runFor(kMagT0, 1000000);
		ASSERT_TRUE(ekf.control_status().flags.mag);

		if (c.garbled_sample) {
			ekf.stepWith(t, Vector3f(19.5f, -2.7f, 22.7f));
			t += kMagStep;
		}

		for (const uint64_t end = t + 2000000; t < end; t += kMagStep) {
			ekf.setTime(t);
			ekf.beginStep();
			ekf.controlMagFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
		}

		ASSERT_FALSE(ekf.control_status().flags.mag) << "the outage stops the fusion";
		ASSERT_EQ(static_cast<bool>(ekf.control_status().flags.yaw_align), c.in_air) << "the aiding keeps the heading";
		ekf.setAttitude(Quatf(matrix::Eulerf(0.f, 0.f, c.heading_after)));

		ekf.runFor(t, 400000, c.heading_after);
		ASSERT_TRUE(ekf.control_status().flags.mag);
		ASSERT_TRUE(ekf.control_status().flags.yaw_align);
		EXPECT_EQ(static_cast<bool>(ekf.control_status().flags.mag_aligned_in_flight), c.in_air);
		const float heading = matrix::Eulerf(ekf.state().quat_nominal).psi();
		EXPECT_NEAR(matrix::wrap_pi(heading - c.heading_after), 0.f, 0.2f * kMagDeg);
	}
}

TEST(MagControl, HeadingConsistencyIsJudgedOnTheCircle)
{
	// The sensor's heading is off the filter's by `error_a` and `error_b` (deg) in turn.
	struct Case {
		const char *name;
		float error_a;
		float error_b;
		bool consistent;
	};
	const Case cases[] = {
		{"steady small error", 5.f, 5.f, true},
		{"small error alternating about zero", 10.f, -10.f, true},
		{"steady error of half a turn", 179.f, 179.f, false},
		{"half a turn, alternating across +-180", 179.f, -179.f, false},
		{"half a turn, alternating wider across +-180", 170.f, -170.f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MagFilter ekf;
		ekf._control_status.flags.yaw_align = true;
		// aiding while accelerating: a consistent heading is proven, an inconsistent one is not
		ekf._control_status.flags.gnss_vel = true;
		ekf._accel_horiz_lpf.reset(Vector2f(1.f, 0.f));
		ekf._control_status.flags.mag_heading_consistent = !c.consistent;

		for (int i = 0; i < 100; i++) {
			const float error = ((i % 2) == 0) ? c.error_a : c.error_b;
			magSample s{};
			s.mag = MagFilter::bodyField(-error * kMagDeg);
			ekf.checkMagHeadingConsistency(s);
		}

		EXPECT_EQ(static_cast<bool>(ekf.control_status().flags.mag_heading_consistent), c.consistent);
		// the filtered error is the mean of the two on the circle
		const float a = c.error_a * kMagDeg;
		const float b = c.error_b * kMagDeg;
		const float mean = atan2f(sinf(a) + sinf(b), cosf(a) + cosf(b));
		EXPECT_NEAR(fabsf(ekf._mag_heading_innov_lpf.getState()), fabsf(mean), 0.05f);
	}
}

TEST(MagControl, TypeNoneStopsTheMagnetometer)
{
	MagFilter ekf;
	ekf.runFor(kMagT0, 200000);
	ASSERT_TRUE(ekf.control_status().flags.mag);
	ekf._params.voz2_mag_type = 5;
	ekf.stepWith(kMagT0 + 200000, MagFilter::bodyField());
	EXPECT_FALSE(ekf.control_status().flags.mag);
	EXPECT_FALSE(ekf.control_status().flags.mag_hdg);
	// the heading it held is lost without other aiding
	EXPECT_FALSE(ekf.control_status().flags.yaw_align);
}

TEST(MagControl, DeclinationFusionChangesOnlyWhatItsFlagsAllow)
{
	struct Case {
		const char *name;
		bool update_all;
		bool update_tilt;
	};
	const Case cases[] = {
		{"magnetic states only", false, false},
		{"heading, no tilt", true, false},
		{"all states", true, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.setTime(kMagT0);
		ekf.setCorrelatedCovariance(3);
		ekf._control_status.flags.mag = true;
		ekf._state.mag_I = Vector3f(0.2f, 0.06f, 0.4f); // declination 0.29 rad
		const Quatf q_before = ekf._state.quat_nominal;
		const Vector3f gyro_bias_before = ekf._state.gyro_bias;
		const Vector3f vel_before = ekf._state.vel;

		ASSERT_TRUE(ekf.fuseDeclination(0.f, 0.25f, c.update_all, c.update_tilt));

		const float decl = atan2f(ekf._state.mag_I(1), ekf._state.mag_I(0));
		EXPECT_LT(decl, 0.29f);
		const bool vel_changed = (ekf._state.vel - vel_before).norm() > 0.f;
		EXPECT_EQ(vel_changed, c.update_all);

		const Quatf dq = ekf._state.quat_nominal * q_before.inversed();
		const Vector3f rotation = 2.f * Vector3f(dq(1), dq(2), dq(3));
		EXPECT_EQ(fabsf(rotation(0)) + fabsf(rotation(1)) > 1e-6f, c.update_tilt);
		EXPECT_EQ(ekf._state.gyro_bias(0) != gyro_bias_before(0), c.update_tilt);
	}
}

TEST(MagControl, DeclinationInUse)
{
	struct Case {
		const char *name;
		int32_t decl_type;
		float wmm_declination; // rad
		float stored_deg;
		bool aligned_in_flight;
		float expected;        // rad
	};
	const float nan = NAN;
	const Case cases[] = {
		{"type 0: none", 0, 0.2f, 10.f, false, 0.f},
		{"model", 1, 0.2f, 10.f, false, 0.2f},
		{"model missing, stored", 3, nan, 10.f, false, 10.f * kMagDeg},
		{"stored 0 counts as none", 2, nan, 0.f, false, 0.f},
		{"learned in flight", 3, 0.2f, 10.f, true, 0.3f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf._params.voz2_decl_type = c.decl_type;
		ekf._params.voz2_mag_decl = c.stored_deg;
		ekf._wmm_declination_rad = c.wmm_declination;
		ekf._control_status.flags.mag_aligned_in_flight = c.aligned_in_flight;
		ekf._state.mag_I = Vector3f(cosf(0.3f), sinf(0.3f), 1.f) * 0.2f;
		EXPECT_NEAR(ekf.getMagDeclination(), c.expected, 1e-6f);
	}
}

TEST(MagControl, TheWorldModelUpdatesOnlyOnARealChange)
{
	TestEkf ekf;
	ASSERT_TRUE(ekf.updateWorldMagneticModel(47.4, 8.5));
	const Vector3f field = ekf._wmm_earth_field_gauss;
	EXPECT_NEAR(field.norm(), ekf.getWmmFieldStrength(), 1e-5f);
	EXPECT_NEAR(asinf(field(2) / field.norm()), ekf.getWmmInclination(), 1e-4f);
	EXPECT_FALSE(ekf.updateWorldMagneticModel(47.41, 8.51));
	EXPECT_TRUE(ekf.updateWorldMagneticModel(-30.0, 120.0));
}

} // namespace
