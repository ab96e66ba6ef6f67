/*
 * Gyroscope calibration (see Gyroscope.hpp).
 */
#define MODULE_NAME "sensor_calibration"

#include "Gyroscope.hpp"

#include <vyr/print.h>

namespace calibration
{

// Binds one gyroscope to its parameter slot and turns the stored offset and rotation into the
// state used for raw samples. Construction resets first and sets the device id afterwards, so the
// id acts on a clean state. Loading and saving both depend on a slot index and return false
// without touching the offset when there is none; the rules for accepting an offset sit in the
// base class.
Gyroscope::Gyroscope() : VectorCalibration("GYRO")
{
	Reset();
}

Gyroscope::Gyroscope(uint32_t device_id) : Gyroscope()
{
	set_device_id(device_id);
}

bool Gyroscope::set_offset(const matrix::Vector3f &offset)
{
	// While the count is 0, even (0, 0, 0) is stored and counted. After that a move of 0.001
	// (squared 1e-6) is refused and one of 0.011 (1.21e-4) passes.
	return SetOffsetIf(offset, 1e-4f, _calibration_count == 0);
}

void Gyroscope::Reset()
{
	ResetVector();
}

bool Gyroscope::ParametersLoad()
{
	if (_calibration_index < 0 || _calibration_index >= MAX_SENSOR_COUNT) {
		return false;
	}

	const uint8_t slot = static_cast<uint8_t>(_calibration_index);
	set_rotation(SlotRotation());
	LoadPriority();
	set_offset(GetCalibrationParamsVector3f(_sensor_type, "OFF", slot));
	return true;
}

bool Gyroscope::ParametersSave(int desired_index, bool force)
{
	bool ok = true;
	const int8_t index = SaveSlotHeader(static_cast<int8_t>(desired_index), force, ok);

	if (index < 0) {
		return false;
	}

	const uint8_t slot = static_cast<uint8_t>(index);
	ok &= SetCalibrationParamsVector3f(_sensor_type, "OFF", slot, _offset);
	ok &= SaveRotation(slot);
	return ok;
}

const float *Gyroscope::CorrectionOffset(const sensor_correction_s &c, int entry) const
{
	const float *offsets[4] {c.gyro_offset_0, c.gyro_offset_1, c.gyro_offset_2, c.gyro_offset_3};
	return offsets[entry];
}

void Gyroscope::PrintStatus() const
{
	PrintStatusLines(nullptr, true);
}

} // namespace calibration
