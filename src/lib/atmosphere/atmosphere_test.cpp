#include <gtest/gtest.h>

#include <lib/atmosphere/atmosphere.h>

#include <cmath>

namespace
{

// International Standard Atmosphere, published table values (geopotential altitude).
struct IsaRow {
	float altitude_m, pressure_pa, temperature_k, density_kg_m3;
};
const IsaRow kIsaTable[] = {
	{-500.f, 107477.7f, 291.40f, 1.28486f},
	{0.f, 101325.0f, 288.15f, 1.22500f},
	{500.f, 95460.8f, 284.90f, 1.16727f},
	{1000.f, 89874.6f, 281.65f, 1.11166f},
	{2000.f, 79495.2f, 275.15f, 1.00655f},
	{3000.f, 70108.5f, 268.65f, 0.909122f},
	{5000.f, 54019.9f, 255.65f, 0.736116f},
	{8000.f, 35599.8f, 236.15f, 0.525168f},
	{11000.f, 22632.1f, 216.65f, 0.363918f},
};

TEST(Atmosphere, PressureAltitudeFollowsTheStandardTable)
{
	for (const IsaRow &row : kIsaTable) {
		SCOPED_TRACE(row.altitude_m);
		// The rounded exponent 0.19029434 (table: 0.190263) moves the result by up to 1.6 m at
		// 11 km; float pow adds millimetres.
		const float tol = 1.f + 1e-4f * std::fabs(row.altitude_m);
		EXPECT_NEAR(atmosphere::getAltitudeFromPressure(row.pressure_pa, 101325.f), row.altitude_m, tol);
	}
}

TEST(Atmosphere, AltitudeIsZeroAtTheReferencePressureAndPositiveBelowIt)
{
	for (float p : {101325.f, 95000.f, 103000.f, 70000.f}) {
		SCOPED_TRACE(p);
		EXPECT_EQ(atmosphere::getAltitudeFromPressure(p, p), 0.f);
	}

	// 675 Pa below a QNH of 1020 hPa: near sea level the pressure falls by rho g = 12.0 Pa per
	// metre, so about 56 m (0.5 m for the curvature of the profile over that height).
	EXPECT_NEAR(atmosphere::getAltitudeFromPressure(101325.f, 102000.f), 56.2f, 0.5f);
	EXPECT_LT(atmosphere::getAltitudeFromPressure(102000.f, 101325.f), 0.f);
}

TEST(Atmosphere, DensityFollowsTheStandardTable)
{
	for (const IsaRow &row : kIsaTable) {
		SCOPED_TRACE(row.altitude_m);
		// The gas constant 287.1 (table: 287.053) costs 1.6e-4 relative.
		const float density = atmosphere::getDensityFromPressureAndTemp(row.pressure_pa, row.temperature_k - 273.15f);
		EXPECT_NEAR(density, row.density_kg_m3, 3e-4f * row.density_kg_m3);
	}

	// The reference value: 1013.25 hPa and 15 deg C give about 1.225 kg/m^3.
	EXPECT_NEAR(atmosphere::getDensityFromPressureAndTemp(101325.f, 15.f), 1.225f, 5e-4f);
}

} // namespace
