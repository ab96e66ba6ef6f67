/*
 * Barometer calibration (see Barometer.hpp).
 */
#define MODULE_NAME "sensor_calibration"

#include "Barometer.hpp"

#include <vyr/print.h>

#include <math.h>

namespace calibration
{

Barometer::Barometer() : CalibrationBase("BARO")
{
	Reset();
}

Barometer::Barometer(uint32_t device_id) : Barometer()
{
	set_device_id(device_id);
}

bool Barometer::set_offset(float offset)
{
	// The current value stays, and the count with it, for a step of 0.01 or less: from 0, an
	// offset of 0.005 is ignored and 0.02 is taken.
	if (isfinite(offset) && fabsf(_offset - offset) > 0.01f) {
		_offset = offset;
		_calibration_count++;
		return true;
	}

	return false;
}

void Barometer::Reset()
{
	_offset = 0.f;
	_thermal_offset = 0.f;
	ResetCommon();
}

bool Barometer::ParametersLoad()
{
	// The index is -1 until a slot is found or set, and the casts to uint8_t below would turn that
	// into 255.
	if (_calibration_index < 0 || _calibration_index >= MAX_SENSOR_COUNT) {
		return false;
	}

	LoadPriority();
	set_offset(GetCalibrationParamFloat(_sensor_type, "OFF", static_cast<uint8_t>(_calibration_index)));
	return true;
}

void Barometer::SensorCorrectionsUpdate(bool force)
{
	sensor_correction_s correction;

	// Without a new record or force the last thermal offset stays in use.
	if (!CopySensorCorrection(force, correction)) {
		return;
	}

	const float offsets[4] {correction.baro_offset_0, correction.baro_offset_1, correction.baro_offset_2, correction.baro_offset_3};
	const int entry = FindCorrectionEntry(correction.baro_device_ids);
	// A sensor that is no longer listed goes back to 0, so it does not keep an old correction.
	_thermal_offset = entry < 0 ? 0.f : offsets[entry];
}

bool Barometer::ParametersSave(int desired_index, bool force)
{
	bool ok = true;
	// Sets ok from its own ID and PRIO writes, so the result below covers all three parameters.
	const int8_t index = SaveSlotHeader(static_cast<int8_t>(desired_index), force, ok);

	if (index < 0) {
		return false;
	}

	ok &= SetCalibrationParam(_sensor_type, "OFF", static_cast<uint8_t>(index), _offset);
	return ok;
}

void Barometer::PrintStatus() const
{
	vyr_printf("%s %lu EN: %d, offset: %.4f Pa, %s\n", _sensor_type, static_cast<unsigned long>(_device_id), enabled(),
		   (double)_offset, _external ? "External" : "Internal");
}

} // namespace calibration
