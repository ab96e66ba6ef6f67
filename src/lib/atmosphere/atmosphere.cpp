#include "atmosphere.h"

#include <cmath>

namespace atmosphere
{
namespace
{
constexpr float kAirGasConstantInverse = 0.0034831068f; // 1 / 287.1 J/(kg K), dry air
constexpr float kCelsiusToKelvin = 273.15f;             // K at 0 deg C
constexpr float kSeaLevelTemperature_K = 288.15f;       // standard temperature at the reference level
constexpr float kInverseLapseRate_m_K = -153.84615f;    // 1 / (-6.5 K/km)
constexpr float kPressureExponent = 0.19029434f;        // R L / (g M) of the standard troposphere
} // namespace

float getDensityFromPressureAndTemp(float pressure_pa, float temperature_celsius)
{
	return pressure_pa * kAirGasConstantInverse / (temperature_celsius + kCelsiusToKelvin);
}

float getAltitudeFromPressure(float pressure_pa, float pressure_sealevel_pa)
{
	// T = T0 (p / p0)^(R L / g M), h = (T - T0) / L
	const float pressure_ratio = pressure_pa / pressure_sealevel_pa;
	return (std::pow(pressure_ratio, kPressureExponent) * kSeaLevelTemperature_K - kSeaLevelTemperature_K) * kInverseLapseRate_m_K;
}

} // namespace atmosphere
