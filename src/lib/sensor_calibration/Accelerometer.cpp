/*
 * Accelerometer calibration (see Accelerometer.hpp).
 */
#define MODULE_NAME "sensor_calibration"

#include "Accelerometer.hpp"

#include <vyr/print.h>

namespace calibration
{

Accelerometer::Accelerometer() : VectorCalibration("ACC")
{
	Reset();
}

Accelerometer::Accelerometer(uint32_t device_id) : Accelerometer()
{
	// The delegated constructor has already set the defaults, and virtual calls made from here
	// reach this class's Reset() and ParametersLoad().
	set_device_id(device_id);
}

bool Accelerometer::set_offset(const matrix::Vector3f &offset)
{
	return SetOffsetIf(offset, 1e-4f, false);
}

bool Accelerometer::set_scale(const matrix::Vector3f &scale)
{
	// Zero must be refused because BiasCorrectedSensorOffset() divides by each element.
	if (!scale.isAllFinite() || !(scale(0) > 0.f && scale(1) > 0.f && scale(2) > 0.f)) {
		return false;
	}

	// The limit is on the squared distance, so it means 0.01: changing one axis from 1 to 1.005 is
	// ignored, to 1.02 is taken and counted.
	if ((_scale - scale).norm_squared() > 1e-4f) {
		_scale = scale;
		_calibration_count++;
		return true;
	}

	return false;
}

matrix::Vector3f Accelerometer::BiasCorrectedSensorOffset(const matrix::Vector3f &bias) const
{
	// Correct() scales first and rotates last, so the bias is undone in reverse: rotated back to
	// the sensor frame, then divided by the scale. Without rotation, offset 0.1, scale 2 and bias
	// 0.4 give 0.1 + 0.2 = 0.3.
	const matrix::Vector3f raw_bias = _rotation.transpose() * bias;
	return _offset + matrix::Vector3f{raw_bias(0) / _scale(0), raw_bias(1) / _scale(1), raw_bias(2) / _scale(2)};
}

void Accelerometer::Reset()
{
	ResetVector();
	_scale = matrix::Vector3f{1.f, 1.f, 1.f};
}

bool Accelerometer::ParametersLoad()
{
	if (_calibration_index < 0 || _calibration_index >= MAX_SENSOR_COUNT) {
		return false;
	}

	const uint8_t slot = static_cast<uint8_t>(_calibration_index);
	set_rotation(SlotRotation());
	LoadPriority();
	set_offset(GetCalibrationParamsVector3f(_sensor_type, "OFF", slot));
	set_scale(GetCalibrationParamsVector3f(_sensor_type, "SCALE", slot));
	return true;
}

bool Accelerometer::ParametersSave(int desired_index, bool force)
{
	bool ok = true;
	const int8_t index = SaveSlotHeader(static_cast<int8_t>(desired_index), force, ok);

	if (index < 0) {
		return false;
	}

	const uint8_t slot = static_cast<uint8_t>(index);
	// The &= does not short-circuit, so a failed write does not stop the later ones.
	ok &= SetCalibrationParamsVector3f(_sensor_type, "OFF", slot, _offset);
	ok &= SetCalibrationParamsVector3f(_sensor_type, "SCALE", slot, _scale);
	ok &= SaveRotation(slot);
	return ok;
}

const float *Accelerometer::CorrectionOffset(const sensor_correction_s &c, int entry) const
{
	const float *offsets[4] {c.accel_offset_0, c.accel_offset_1, c.accel_offset_2, c.accel_offset_3};
	return offsets[entry];
}

void Accelerometer::PrintStatus() const
{
	PrintStatusLines(&_scale, true);
}

} // namespace calibration
