/*
 * Offsets, thermal offsets and rotation of the three-axis calibrations (see VectorCalibration.hpp).
 */
#define MODULE_NAME "sensor_calibration"

#include "VectorCalibration.hpp"

#include <vyr/print.h>

#include <math.h>
#include <stdio.h>

namespace calibration
{

// Maintains the offset, thermal offset and sensor-to-body rotation shared by the three-axis
// sensors, while derived classes supply the correction fields of their kind. The rotation matrix
// is computed when a rotation is set, so a later change of the level parameters takes effect at
// the next call. Resets go through the virtual set_rotation(), so an override runs as well.
// Accepted offsets raise the calibration count; thermal offsets are replaced without counting.
void VectorCalibration::set_rotation(enum Rotation rotation)
{
	_rotation_enum = rotation;
	_rotation = matrix::Dcmf{GetSensorLevelAdjustment()} * get_rot_matrix(rotation);
}

void VectorCalibration::SensorCorrectionsUpdate(bool force)
{
	sensor_correction_s correction;

	// With nothing copied, the previous thermal offset stays in use.
	if (!CopySensorCorrection(force, correction)) {
		return;
	}

	const int entry = FindCorrectionEntry(CorrectionIds(correction));

	if (entry < 0) {
		// A record that no longer lists this sensor must not leave an old offset behind.
		_thermal_offset.setZero();
		return;
	}

	_thermal_offset = matrix::Vector3f{CorrectionOffset(correction, entry)};
}

void VectorCalibration::ResetVector()
{
	// An external sensor has no known mounting until its slot is loaded, so it starts unrotated.
	set_rotation(_external ? ROTATION_NONE : GetBoardRotation());
	_offset.setZero();
	_thermal_offset.setZero();
	ResetCommon();
}

enum Rotation VectorCalibration::SlotRotation() const
{
	if (!_external) {
		return GetBoardRotation();
	}

	const int32_t rot = GetCalibrationParamInt32(_sensor_type, "ROT", static_cast<uint8_t>(_calibration_index));
	return (rot >= 0 && rot < ROTATION_MAX) ? static_cast<enum Rotation>(rot) : ROTATION_NONE;
}

bool VectorCalibration::SetOffsetIf(const matrix::Vector3f &offset, float min_distance_sq, bool always)
{
	if (!offset.isAllFinite()) {
		return false;
	}

	// The limit is a squared distance: 1e-4 stands for 0.01 and 2.5e-5 for 0.005. The comparison
	// is strict, so an equal offset passes just with always.
	if (always || (_offset - offset).norm_squared() > min_distance_sq) {
		_offset = offset;
		_calibration_count++;
		return true;
	}

	return false;
}

bool VectorCalibration::SaveRotation(uint8_t slot)
{
	// On the board the rotation comes from SENS_BOARD_ROT, so -1 is stored in place of a copy.
	const int32_t rot = _external ? static_cast<int32_t>(_rotation_enum) : -1;
	return SetCalibrationParam(_sensor_type, "ROT", slot, rot);
}

void VectorCalibration::PrintStatusLines(const matrix::Vector3f *scale, bool thermal) const
{
	char scale_text[48] {};

	if (scale != nullptr) {
		snprintf(scale_text, sizeof(scale_text), ", scale: [%05.3f %05.3f %05.3f]", (double)(*scale)(0),
			 (double)(*scale)(1), (double)(*scale)(2));
	}

	if (_external) {
		vyr_printf("%s %lu EN: %d, offset: [%05.3f %05.3f %05.3f]%s, Ext ROT: %d\n", _sensor_type,
			   static_cast<unsigned long>(_device_id), enabled(), (double)_offset(0), (double)_offset(1),
			   (double)_offset(2), scale_text, static_cast<int>(_rotation_enum));

	} else {
		vyr_printf("%s %lu EN: %d, offset: [%05.3f %05.3f %05.3f]%s, Internal\n", _sensor_type,
			   static_cast<unsigned long>(_device_id), enabled(), (double)_offset(0), (double)_offset(1),
			   (double)_offset(2), scale_text);
	}

	if (thermal && _thermal_offset.norm_squared() > 0.f) {
		vyr_printf("%s %lu temperature offset: [%.4f %.4f %.4f]\n", _sensor_type, static_cast<unsigned long>(_device_id),
			   (double)_thermal_offset(0), (double)_thermal_offset(1), (double)_thermal_offset(2));
	}
}

} // namespace calibration
