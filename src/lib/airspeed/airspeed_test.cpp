// Airspeed conversions: the membrane sensor's plain relation, the SDP3x corrections with and
// without a pitot, the tube pressure-loss model and its limit, the sign of the pressure, the
// default temperature, and true airspeed from calibrated airspeed.

#include "airspeed.h"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

constexpr float kSeaLevelPa = 101325.f;

TEST(Airspeed, IndicatedAirspeedTable)
{
	struct Case {
		const char *name;
		AIRSPEED_COMPENSATION_MODEL pmodel;
		AIRSPEED_SENSOR_MODEL smodel;
		float tube_len, tube_dia_mm, dp, temperature;
		float expected, tolerance;
	};
	const Case cases[] {
		// A membrane sensor ignores the compensation model and the tube.
		{"membrane pitot", AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_MEMBRANE, 0.2f, 1.5f, 100.f, 15.f, 12.7775f, 1e-3f},
		{"membrane no pitot", AIRSPEED_COMPENSATION_MODEL_NO_PITOT, AIRSPEED_SENSOR_MODEL_MEMBRANE, 1.f, 3.f, 100.f, 15.f, 12.7775f, 1e-3f},
		{"membrane tube loss", AIRSPEED_COMPENSATION_TUBE_PRESSURE_LOSS, AIRSPEED_SENSOR_MODEL_MEMBRANE, 2.f, 1.5f, 100.f, 15.f, 12.7775f, 1e-3f},
		{"membrane negative", AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_MEMBRANE, 0.2f, 1.5f, -100.f, 15.f, -12.7775f, 1e-3f},
		{"membrane zero", AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_MEMBRANE, 0.2f, 1.5f, 0.f, 15.f, 0.f, 0.f},
		{"membrane NaN temperature", AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_MEMBRANE, 0.2f, 1.5f, 100.f, NAN, 12.7775f, 1e-3f},
		// The SDP3x flow characteristic with the pitot and tube losses of the default 0.2 m tube.
		{"sdp3x pitot", AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_SDP3X, 0.2f, 1.5f, 100.f, 15.f, 15.564f, 2e-3f},
		{"sdp3x no pitot", AIRSPEED_COMPENSATION_MODEL_NO_PITOT, AIRSPEED_SENSOR_MODEL_SDP3X, 0.2f, 1.5f, 100.f, 15.f, 15.360f, 2e-3f},
		{"sdp3x pitot negative", AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_SDP3X, 0.2f, 1.5f, -100.f, 15.f, -15.564f, 2e-3f},
		// At 0 Pa the flow is raised to 0 but the pitot term stays: about -1.31 m/s.
		{"sdp3x pitot zero", AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_SDP3X, 0.2f, 1.5f, 0.f, 15.f, -1.3123f, 2e-3f},
		{"sdp3x no pitot zero", AIRSPEED_COMPENSATION_MODEL_NO_PITOT, AIRSPEED_SENSOR_MODEL_SDP3X, 0.2f, 1.5f, 0.f, 15.f, 0.f, 0.f},
		{"sdp3x NaN temperature", AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_SDP3X, 0.2f, 1.5f, 100.f, NAN, 15.564f, 2e-3f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const float ias = calc_IAS_corrected(c.pmodel, c.smodel, c.tube_len, c.tube_dia_mm, c.dp, kSeaLevelPa, c.temperature);
		EXPECT_NEAR(ias, c.expected, c.tolerance);
	}

	// Exactly 0 Pa gives -0 (the sign follows "not above 0").
	EXPECT_TRUE(signbit(calc_IAS_corrected(AIRSPEED_COMPENSATION_MODEL_PITOT, AIRSPEED_SENSOR_MODEL_MEMBRANE, 0.2f, 1.5f,
					       0.f, kSeaLevelPa, 15.f)));
}

TEST(Airspeed, TubePressureLossRaisesTheSpeedOfALongThinTubeAndIgnoresAnUnphysicalFactor)
{
	const auto tube = [](float len, float dia_mm, float dp) {
		return calc_IAS_corrected(AIRSPEED_COMPENSATION_TUBE_PRESSURE_LOSS, AIRSPEED_SENSOR_MODEL_SDP3X, len, dia_mm, dp,
					  kSeaLevelPa, 15.f);
	};
	const float plain = sqrtf(2.f * 100.f / 1.225f);

	// A 0.5 m tube of 1.5 mm loses pressure: the corrected speed is higher, and more so for a
	// longer tube. Worked by hand (mu = 17.963e-6 at 15 degC): c = -64 L mu 4.79e-7 (sqrt(1 + 8 dp 0.01685434) - 1) / d.
	const float rho = 101325.f / (287.1f * 288.15f);
	const float d = powf(1.5e-3f, 4.f) * static_cast<float>(M_PI) * rho * 100.f;
	const float c = -64.f * 0.5f * 17.963e-6f * 4.79e-7f * (sqrtf(1.f + 8.f * 100.f * 0.01685434f) - 1.f) / d;
	ASSERT_LT(fabsf(c), 1.f);
	ASSERT_LT(c, -0.1f);
	EXPECT_NEAR(tube(0.5f, 1.5f, 100.f), sqrtf(2.f * 100.f / (1.f + c) / 1.225f), 2e-3f);
	EXPECT_GT(tube(0.5f, 1.5f, 100.f), tube(0.2f, 1.5f, 100.f));
	EXPECT_GT(tube(0.2f, 1.5f, 100.f), plain);

	// A factor of magnitude 1 or more (here about -1.6 for a 2 m tube) is ignored: the plain speed.
	EXPECT_NEAR(tube(2.f, 1.5f, 100.f), plain, 1e-3f);
	// No diameter, no correction.
	EXPECT_NEAR(tube(2.f, 0.f, 100.f), plain, 1e-3f);
}

TEST(Airspeed, TrueAirspeedFollowsTheDensity)
{
	struct Case {
		float cas, pressure, temperature, expected;
	};
	const Case cases[] {
		{12.7775f, kSeaLevelPa, 15.f, 12.7786f},
		{12.7775f, kSeaLevelPa, 20.f, 12.8890f},
		{12.7775f, kSeaLevelPa, NAN, 12.7786f},
		{-12.7775f, kSeaLevelPa, 15.f, -12.7786f},
		// Half the pressure, the same temperature: sqrt(2) faster.
		{10.f, kSeaLevelPa / 2.f, 15.f, 14.1426f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.cas << " m/s at " << c.pressure << " Pa, " << c.temperature << " degC");
		EXPECT_NEAR(calc_TAS_from_CAS(c.cas, c.pressure, c.temperature), c.expected, 1e-3f);
	}
}

} // namespace
