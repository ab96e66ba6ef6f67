/*
 * Airspeed from the dynamic pressure of a pitot probe: indicated airspeed with the corrections of
 * the flow-based SDP3x sensors and of the pressure lost in the tube, and true airspeed from
 * calibrated airspeed.
 *
 * Pure functions; no allocation; any context.
 */
#pragma once

enum AIRSPEED_SENSOR_MODEL {
	AIRSPEED_SENSOR_MODEL_MEMBRANE = 0,
	AIRSPEED_SENSOR_MODEL_SDP3X = 1,
};

enum AIRSPEED_COMPENSATION_MODEL {
	AIRSPEED_COMPENSATION_MODEL_PITOT = 0,
	AIRSPEED_COMPENSATION_MODEL_NO_PITOT = 1,
	AIRSPEED_COMPENSATION_TUBE_PRESSURE_LOSS = 2,
};

/*
 * Indicated airspeed (m/s), signed like the differential pressure (a pressure of 0 or less gives
 * a speed of 0 or less). differential_pressure and pressure_ambient in Pa, tube_len in m,
 * tube_dia_mm in mm, temperature_celsius in deg C (15 when not finite). Only an SDP3x sensor is
 * corrected; a membrane sensor gives sqrt(2 dp / 1.225).
 */
float calc_IAS_corrected(enum AIRSPEED_COMPENSATION_MODEL pmodel, enum AIRSPEED_SENSOR_MODEL smodel, float tube_len,
			 float tube_dia_mm, float differential_pressure, float pressure_ambient, float temperature_celsius);

/* True airspeed (m/s) of a calibrated airspeed at the given static pressure (Pa) and temperature
 * (deg C; 15 when not finite): speed_calibrated * sqrt(1.225 / rho). */
float calc_TAS_from_CAS(float speed_calibrated, float pressure_ambient, float temperature_celsius);
