/*
 * Magnetometer calibration (see Magnetometer.hpp).
 */
#define MODULE_NAME "sensor_calibration"

#include "Magnetometer.hpp"

#include <vyr/print.h>

#include <float.h>
#include <math.h>
#include <matrix/constants.hpp>

namespace calibration
{

namespace
{

// Holds a magnetometer's offset, symmetric soft-iron matrix, power compensation and mounting
// rotation, and moves them between memory and the parameters of its slot. Angles are radians in
// memory and degrees in the parameters, so load and save convert in opposite directions. Loading
// settles the rotation first and then passes offset and matrix through the setters, which refuse
// bad or barely changed values and count the accepted ones. Saving writes the same fields back in
// a form from which a later load picks the same kind of rotation.
constexpr float kDegToRad = static_cast<float>(matrix::kPi) / 180.f;
constexpr float kRadToDeg = 180.f / static_cast<float>(matrix::kPi);

} // namespace

Magnetometer::Magnetometer() : VectorCalibration("MAG")
{
	Reset();
}

Magnetometer::Magnetometer(uint32_t device_id) : Magnetometer()
{
	set_device_id(device_id);
}

void Magnetometer::set_rotation(enum Rotation rotation)
{
	// ROTATION_CUSTOM (100) lies past the table and would become ROTATION_NONE here, so a custom
	// mounting has to go through set_custom_rotation().
	VectorCalibration::set_rotation(rotation < ROTATION_MAX ? rotation : ROTATION_NONE);
	_rotation_custom_euler = matrix::Eulerf{0.f, 0.f, 0.f};
}

void Magnetometer::set_custom_rotation(const matrix::Eulerf &rotation)
{
	_rotation_enum = ROTATION_CUSTOM;
	_rotation_custom_euler = rotation;
	// The right-hand factor acts first: a sample is turned by the mounting angles, then by the
	// board's level adjustment.
	_rotation = matrix::Dcmf{GetSensorLevelAdjustment()} * matrix::Dcmf{rotation};
}

bool Magnetometer::set_offset(const matrix::Vector3f &offset)
{
	return SetOffsetIf(offset, 2.5e-5f, false);
}

bool Magnetometer::set_scale(const matrix::Vector3f &scale)
{
	if (!scale.isAllFinite() || !(scale(0) > 0.f && scale(1) > 0.f && scale(2) > 0.f)) {
		return false;
	}

	// From (1, 1, 1), a new (1, 1, 1.005) differs by 2.5e-5 squared and is refused, while (1, 1,
	// 1.02) differs by 4e-4 and is taken.
	if ((_scale.diag() - scale).norm_squared() > 1e-4f) {
		for (int i = 0; i < 3; i++) {
			_scale(i, i) = scale(i);
		}

		_calibration_count++;
		return true;
	}

	return false;
}

bool Magnetometer::set_offdiagonal(const matrix::Vector3f &offdiagonal)
{
	if (!offdiagonal.isAllFinite()) {
		return false;
	}

	if ((this->offdiagonal() - offdiagonal).norm_squared() > 1e-4f) {
		// Both mirrored elements are written together; offdiagonal() reads just the upper ones and
		// relies on this symmetry.
		_scale(0, 1) = _scale(1, 0) = offdiagonal(0);
		_scale(0, 2) = _scale(2, 0) = offdiagonal(1);
		_scale(1, 2) = _scale(2, 1) = offdiagonal(2);
		_calibration_count++;
		return true;
	}

	return false;
}

matrix::Vector3f Magnetometer::BiasCorrectedSensorOffset(const matrix::Vector3f &bias) const
{
	const matrix::SquareMatrix3f inverse = InverseOrZero(_scale);
	// Correct() yields R * S * (raw - offset), so removing a bias b from its result takes offset +
	// S^-1 * R^T * b, the transpose being the inverse of a rotation. Without rotation and with a
	// diagonal of (2, 1, 1), a bias of 0.02 on x moves the x offset by 0.01.
	return _offset + inverse * (_rotation.transpose() * bias);
}

void Magnetometer::Reset()
{
	ResetVector();
	_rotation_custom_euler = matrix::Eulerf{0.f, 0.f, 0.f};
	// The member starts as a zero matrix, which would turn corrected samples into zero; identity
	// means no soft-iron correction.
	_scale.setIdentity();
	_power_compensation.setZero();
	_power = 0.f;
}

bool Magnetometer::ParametersLoad()
{
	if (_calibration_index < 0 || _calibration_index >= MAX_SENSOR_COUNT) {
		return false;
	}

	const uint8_t slot = static_cast<uint8_t>(_calibration_index);

	if (!_external) {
		set_rotation(GetBoardRotation());

	} else {
		const int32_t rot = GetCalibrationParamInt32(_sensor_type, "ROT", slot);
		const matrix::Eulerf custom{GetCalibrationParamFloat(_sensor_type, "ROLL", slot) * kDegToRad,
					    GetCalibrationParamFloat(_sensor_type, "PITCH", slot) * kDegToRad,
					    GetCalibrationParamFloat(_sensor_type, "YAW", slot) * kDegToRad};
		// An angle that could not be read is NaN and compares false here, so it does not select
		// the custom rotation by itself.
		const bool custom_angles = fabsf(custom(0)) > FLT_EPSILON || fabsf(custom(1)) > FLT_EPSILON
					   || fabsf(custom(2)) > FLT_EPSILON;

		if (rot == ROTATION_CUSTOM || custom_angles) {
			// Angles given with a table rotation: the angles win and the slot says so.
			if (rot != ROTATION_CUSTOM) {
				SetCalibrationParam(_sensor_type, "ROT", slot, static_cast<int32_t>(ROTATION_CUSTOM));
			}

			set_custom_rotation(custom);

		} else if (rot >= 0 && rot < ROTATION_MAX) {
			set_rotation(static_cast<enum Rotation>(rot));

		} else {
			// Reached for instance by ROT -1, the value SaveRotation() stores for a sensor on the
			// board.
			set_rotation(ROTATION_NONE);
		}
	}

	LoadPriority();
	set_offset(GetCalibrationParamsVector3f(_sensor_type, "OFF", slot));
	// A component that cannot be read arrives as 0, which set_scale() refuses, so the present
	// diagonal stays in place. The setters' results do not affect the return value.
	set_scale(GetCalibrationParamsVector3f(_sensor_type, "SCALE", slot));
	set_offdiagonal(GetCalibrationParamsVector3f(_sensor_type, "ODIAG", slot));
	_power_compensation = GetCalibrationParamsVector3f(_sensor_type, "COMP", slot);
	return true;
}

bool Magnetometer::ParametersSave(int desired_index, bool force)
{
	bool ok = true;
	const int8_t index = SaveSlotHeader(static_cast<int8_t>(desired_index), force, ok);

	if (index < 0) {
		return false;
	}

	const uint8_t slot = static_cast<uint8_t>(index);
	ok &= SetCalibrationParamsVector3f(_sensor_type, "OFF", slot, _offset);
	ok &= SetCalibrationParamsVector3f(_sensor_type, "SCALE", slot, _scale.diag());
	ok &= SetCalibrationParamsVector3f(_sensor_type, "ODIAG", slot, offdiagonal());
	ok &= SetCalibrationParamsVector3f(_sensor_type, "COMP", slot, _power_compensation);
	ok &= SaveRotation(slot);

	// With a table rotation the angles are written as 0, because a leftover angle would make the
	// next ParametersLoad() switch the slot to ROTATION_CUSTOM.
	const bool custom = _rotation_enum == ROTATION_CUSTOM;
	ok &= SetCalibrationParam(_sensor_type, "ROLL", slot, custom ? _rotation_custom_euler(0) * kRadToDeg : 0.f);
	ok &= SetCalibrationParam(_sensor_type, "PITCH", slot, custom ? _rotation_custom_euler(1) * kRadToDeg : 0.f);
	ok &= SetCalibrationParam(_sensor_type, "YAW", slot, custom ? _rotation_custom_euler(2) * kRadToDeg : 0.f);
	return ok;
}

const float *Magnetometer::CorrectionOffset(const sensor_correction_s &c, int entry) const
{
	// Indexing needs entry in 0..3; SensorCorrectionsUpdate() has already turned away negative
	// ones. The chosen array supplies three floats.
	const float *offsets[4] {c.mag_offset_0, c.mag_offset_1, c.mag_offset_2, c.mag_offset_3};
	return offsets[entry];
}

void Magnetometer::PrintStatus() const
{
	// No thermal offset line: the magnetometer's correction has no thermal term.
	const matrix::Vector3f diagonal = _scale.diag();
	PrintStatusLines(&diagonal, false);
}

} // namespace calibration
