/*
 * Airspeed conversions (see airspeed.h).
 */
#include "airspeed.h"

#include <lib/atmosphere/atmosphere.h>

#include <math.h>
#include <matrix/constants.hpp>

namespace
{

// Turns a differential pressure into indicated airspeed and rescales calibrated airspeed to true
// airspeed. Both conversions take the air density from the ambient pressure and temperature, with
// a fallback temperature when the reading is not finite. For an SDP3x sensor the pressure is first
// corrected by the chosen compensation model; every path then ends in the same square root with
// the sea-level density, and the sign is put back last.
constexpr float kAirDensitySeaLevelStandard = 1.225f;         // kg/m^3
constexpr float kAirDensitySeaLevelStandardInv = 0.8163265f;  // 1 / 1.225
// Reference conditions of the SDP3x flow characteristic.
constexpr float kSdp3xReferencePressure = 96600.f;            // Pa
constexpr float kSdp3xReferenceDensity = 1.29f;               // kg/m^3
constexpr float kSdp3xReferenceDensityInv = 0.7751938f;       // 1 / 1.29
constexpr float kDefaultTemperature = 15.f;                   // deg C

float temperature_or_default(float temperature_celsius)
{
	return isfinite(temperature_celsius) ? temperature_celsius : kDefaultTemperature;
}

} // namespace

float calc_IAS_corrected(enum AIRSPEED_COMPENSATION_MODEL pmodel, enum AIRSPEED_SENSOR_MODEL smodel, float tube_len,
			 float tube_dia_mm, float differential_pressure, float pressure_ambient, float temperature_celsius)
{
	const float temperature = temperature_or_default(temperature_celsius);
	const float rho_air = atmosphere::getDensityFromPressureAndTemp(pressure_ambient, temperature);
	// The corrections and the square root need a non-negative pressure, so the sign is dropped
	// here and restored at the return.
	float dp = fabsf(differential_pressure);
	float speed_term = 0.f;

	if (smodel == AIRSPEED_SENSOR_MODEL_SDP3X) {
		switch (pmodel) {
		case AIRSPEED_COMPENSATION_MODEL_PITOT:
		case AIRSPEED_COMPENSATION_MODEL_NO_PITOT: {
				// The sensor's flow characteristic at its reference conditions, then the pressure
				// lost in the tube and, with a pitot, at the pitot.
				const float dp_norm = dp * kSdp3xReferencePressure / pressure_ambient;
				float flow_sdp3x = (300.805f - 300.878f / (0.00344205f * powf(dp_norm, 0.68698f) + 1.f))
						   * kSdp3xReferenceDensity / rho_air;

				// With no pressure the bracket above is 300.805 - 300.878 = -0.073, so small
				// pressures would otherwise give a negative flow.
				if (flow_sdp3x < 0.f) {
					flow_sdp3x = 0.f;
				}

				// The density factor here cancels the one in flow_sdp3x, so the tube loss depends
				// on the flow at reference density.
				const float dp_tube = flow_sdp3x * 0.674f / 450.f * tube_len * rho_air * kSdp3xReferenceDensityInv;
				const float dp_pitot = (pmodel == AIRSPEED_COMPENSATION_MODEL_PITOT) ?
						       (1.f + 0.0123f * flow_sdp3x + 0.0032f * flow_sdp3x * flow_sdp3x) * kSdp3xReferenceDensity / rho_air :
						       0.f;

				dp = dp_norm + dp_tube + dp_pitot;
				// This part is linear in the flow and is added outside the square root below.
				speed_term = 0.125f * flow_sdp3x;
				break;
			}

		case AIRSPEED_COMPENSATION_TUBE_PRESSURE_LOSS: {
				float correction = 0.f;

				if (tube_dia_mm > 0.f && dp > 0.f) {
					const float d_tubePow4 = powf(tube_dia_mm * 1e-3f, 4.f);
					const float denominator = static_cast<float>(matrix::kPi) * d_tubePow4 * rho_air * dp;

					if (fabsf(denominator) > 1e-32f) {
						const float viscosity = (18.205f + 0.0484f * (temperature - 20.f)) * 1e-6f;
						correction = -64.f * tube_len * viscosity * 4.79f * 1e-7f
							     * (sqrtf(1.f + 8.f * dp * 0.01685434f) - 1.f) / denominator;

						// A correction of the pressure by its whole value or more is not physical.
						if (fabsf(correction) >= 1.f) {
							correction = 0.f;
						}
					}
				}

				// The correction is negative for a positive tube length, so the divisor is below 1
				// and raises the pressure: -0.2 gives dp / 0.8 = 1.25 dp. The limit above keeps
				// the divisor positive.
				dp = dp / (1.f + correction);
				break;
			}
		}
	}

	const float airspeed = speed_term + sqrtf(2.f * dp * kAirDensitySeaLevelStandardInv);
	return differential_pressure > 0.f ? airspeed : -airspeed;
}

float calc_TAS_from_CAS(float speed_calibrated, float pressure_ambient, float temperature_celsius)
{
	const float rho = atmosphere::getDensityFromPressureAndTemp(pressure_ambient,
			  temperature_or_default(temperature_celsius));
	// Only the magnitude is scaled, so a negative speed stays negative.
	return speed_calibrated * sqrtf(kAirDensitySeaLevelStandard / rho);
}
