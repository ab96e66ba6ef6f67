/*
 * calibration::Barometer: one barometer bound to its slot (CAL_BARO<n>_*): pressure offset and
 * priority.
 *
 * Owned by the work item that reads the sensor; reads sensor_correction for the thermal offset.
 * No allocation.
 */
#pragma once

#include "CalibrationBase.hpp"

namespace calibration
{

class Barometer : public CalibrationBase
{
public:
	Barometer();
	explicit Barometer(uint32_t device_id);

	/* Accepted when finite and more than 0.01 Pa from the current offset. */
	bool set_offset(float offset);

	float offset() const { return _offset; }
	float thermal_offset() const { return _thermal_offset; }

	/* Corrected pressure (Pa): (raw - thermal) - offset. */
	float Correct(float raw) const { return (raw - _thermal_offset) - _offset; }

	void Reset() override;
	bool ParametersLoad() override;
	void SensorCorrectionsUpdate(bool force = false) override;

	/* Writes ID, PRIO and OFF into a slot chosen as the accelerometer's ParametersSave() does;
	 * true when every write succeeded. */
	bool ParametersSave(int desired_index = -1, bool force = false);

	void PrintStatus() const;

private:
	float _offset{0.f};
	float _thermal_offset{0.f};
};

} // namespace calibration
