/*
 * calibration::Magnetometer: one magnetometer bound to its slot (CAL_MAG<n>_*): hard-iron offset,
 * soft-iron matrix (diagonal SCALE, symmetric off-diagonal ODIAG), power compensation, rotation
 * (a table rotation or a custom roll/pitch/yaw) and priority.
 *
 * Owned by the work item or task that reads the sensor. No allocation.
 */
#pragma once

#include "VectorCalibration.hpp"

namespace calibration
{

class Magnetometer : public VectorCalibration
{
public:
	Magnetometer();
	explicit Magnetometer(uint32_t device_id);

	/* A table rotation (values above 40 mean none); clears the custom angles. */
	void set_rotation(enum Rotation rotation) override;
	/* A custom mounting rotation (roll, pitch, yaw in radians). */
	void set_custom_rotation(const matrix::Eulerf &rotation);

	/* Accepted when finite and at a squared distance above 2.5e-5 from the current offset. */
	bool set_offset(const matrix::Vector3f &offset);
	/* The soft-iron diagonal: accepted when finite, positive and at a squared distance above
	 * 1e-4 from the current diagonal. */
	bool set_scale(const matrix::Vector3f &scale);
	/* The soft-iron elements (0,1), (0,2), (1,2), mirrored: accepted when finite and at a
	 * squared distance above 1e-4. */
	bool set_offdiagonal(const matrix::Vector3f &offdiagonal);

	/* The present power measure for the power compensation. */
	void UpdatePower(float power) { _power = power; }

	const matrix::SquareMatrix3f &scale() const { return _scale; }
	const matrix::Vector3f &power_compensation() const { return _power_compensation; }
	const matrix::Eulerf &custom_rotation() const { return _rotation_custom_euler; }

	/* Body-frame field of a raw sample: R * (S * ((raw + power * compensation) - offset)). */
	matrix::Vector3f Correct(const matrix::Vector3f &raw) const
	{
		return _rotation * (_scale * ((raw + _power_compensation * _power) - _offset));
	}

	/* The raw offset that removes a bias measured on corrected values; the offset unchanged when
	 * the soft-iron matrix cannot be inverted. */
	matrix::Vector3f BiasCorrectedSensorOffset(const matrix::Vector3f &bias) const;

	void Reset() override;
	bool ParametersLoad() override;

	/* Writes ID, PRIO, OFF, SCALE, ODIAG, COMP, ROT and the custom angles (degrees) into a slot
	 * chosen as the accelerometer's ParametersSave() does; true when every write succeeded. */
	bool ParametersSave(int desired_index = -1, bool force = false);

	void PrintStatus() const;

protected:
	const uint32_t *CorrectionIds(const sensor_correction_s &c) const override { return c.mag_device_ids; }
	const float *CorrectionOffset(const sensor_correction_s &c, int entry) const override;

private:
	matrix::Vector3f offdiagonal() const { return matrix::Vector3f{_scale(0, 1), _scale(0, 2), _scale(1, 2)}; }

	matrix::Eulerf _rotation_custom_euler{0.f, 0.f, 0.f};
	matrix::SquareMatrix3f _scale{};
	matrix::Vector3f _power_compensation{};
	float _power{0.f};
};

} // namespace calibration
