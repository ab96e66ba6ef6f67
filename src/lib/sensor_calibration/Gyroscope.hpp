/*
 * calibration::Gyroscope: one gyroscope bound to its slot (CAL_GYRO<n>_*): offset, rotation and
 * priority, applied to raw samples by Correct() and written back by ParametersSave().
 *
 * Owned by the work item or task that reads the sensor; reads sensor_correction for the thermal
 * offset. No allocation.
 */
#pragma once

#include "VectorCalibration.hpp"

namespace calibration
{

class Gyroscope : public VectorCalibration
{
public:
	Gyroscope();
	explicit Gyroscope(uint32_t device_id);

	/* Accepted when finite and at a squared distance above 1e-4 from the current offset; the
	 * first offset after a reset is accepted even when equal, so it counts as a calibration. */
	bool set_offset(const matrix::Vector3f &offset);

	/* Body-frame value of a raw sample: R * ((raw - thermal) - offset). */
	matrix::Vector3f Correct(const matrix::Vector3f &raw) const
	{
		return _rotation * ((raw - _thermal_offset) - _offset);
	}

	void Reset() override;
	bool ParametersLoad() override;

	/* Writes ID, PRIO, offsets and ROT into a slot chosen as the accelerometer's
	 * ParametersSave() does; true when every write succeeded. */
	bool ParametersSave(int desired_index = -1, bool force = false);

	void PrintStatus() const;

protected:
	const uint32_t *CorrectionIds(const sensor_correction_s &c) const override { return c.gyro_device_ids; }
	const float *CorrectionOffset(const sensor_correction_s &c, int entry) const override;
};

} // namespace calibration
