/*
 * The part of the accelerometer, gyroscope and magnetometer calibrations that is alike: a
 * three-axis offset, a thermal offset and the rotation from the sensor into the vehicle body,
 * which is the board's level adjustment times the mounting rotation.
 */
#pragma once

#include "CalibrationBase.hpp"

#include <lib/conversion/rotation.h>
#include <matrix/math.hpp>

namespace calibration
{

class VectorCalibration : public CalibrationBase
{
public:
	/* Mounting rotation; the rotation matrix gets the level adjustment in front. */
	virtual void set_rotation(enum Rotation rotation);

	const matrix::Dcmf &rotation() const { return _rotation; }
	enum Rotation rotation_enum() const { return _rotation_enum; }
	const matrix::Vector3f &offset() const { return _offset; }
	const matrix::Vector3f &thermal_offset() const { return _thermal_offset; }

	void SensorCorrectionsUpdate(bool force = false) override;

protected:
	explicit VectorCalibration(const char *sensor_type) : CalibrationBase(sensor_type) {}

	/* The common part of Reset(): no offsets, rotation of an external or internal sensor. */
	void ResetVector();

	/* The rotation of an accelerometer or gyroscope slot: the board's for an internal sensor,
	 * ROT (0..40, else none) for an external one. */
	enum Rotation SlotRotation() const;

	/* Accepts a finite offset whose squared distance from the current one exceeds
	 * min_distance_sq (or any finite offset when always); counts the change. */
	bool SetOffsetIf(const matrix::Vector3f &offset, float min_distance_sq, bool always);

	/* Writes ROT of the slot: the mounting rotation of a sensor off the board, -1 on it. */
	bool SaveRotation(uint8_t slot);

	/* The status line: type, id, enabled, offset, the scale when given, and the rotation of an
	 * external sensor or "Internal"; with thermal, then the thermal offset when there is one. */
	void PrintStatusLines(const matrix::Vector3f *scale, bool thermal) const;

	/* The entries of sensor_correction of this kind of sensor. */
	virtual const uint32_t *CorrectionIds(const sensor_correction_s &correction) const = 0;
	virtual const float *CorrectionOffset(const sensor_correction_s &correction, int entry) const = 0;

	enum Rotation _rotation_enum {ROTATION_NONE};
	matrix::Dcmf _rotation{};
	matrix::Vector3f _offset{};
	matrix::Vector3f _thermal_offset{};
};

} // namespace calibration
