/*
 * Standard-atmosphere relations used by the barometer and airspeed code: air density from
 * pressure and temperature (ideal gas, dry air) and pressure altitude in the troposphere
 * (constant lapse rate of -6.5 K/km from 288.15 K at the reference level).
 *
 * Pure functions; no allocation; any context.
 */
#pragma once

namespace atmosphere
{

/* Density of dry air, kg/m^3, at pressure_pa (Pa) and temperature_celsius (deg C). */
float getDensityFromPressureAndTemp(float pressure_pa, float temperature_celsius);

/*
 * Altitude in m above the level where the pressure is pressure_sealevel_pa (usually the QNH),
 * for the measured pressure_pa, by the standard troposphere. 0 when both pressures are equal.
 */
float getAltitudeFromPressure(float pressure_pa, float pressure_sealevel_pa);

} // namespace atmosphere
