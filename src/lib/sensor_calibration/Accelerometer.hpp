/*
 * calibration::Accelerometer: one accelerometer bound to its slot (CAL_ACC<n>_*): offset, scale,
 * rotation and priority, applied to raw samples by Correct() and written back by ParametersSave().
 *
 * Owned by the work item or task that reads the sensor; reads sensor_correction for the thermal
 * offset. No allocation.
 */
#pragma once

#include "VectorCalibration.hpp"

namespace calibration
{

class Accelerometer : public VectorCalibration
{
public:
	Accelerometer();
	explicit Accelerometer(uint32_t device_id);

	/* Accepted when finite and at a squared distance above 1e-4 from the current offset. */
	bool set_offset(const matrix::Vector3f &offset);
	/* Accepted when finite, every element positive and at a squared distance above 1e-4. */
	bool set_scale(const matrix::Vector3f &scale);

	const matrix::Vector3f &scale() const { return _scale; }

	/* Body-frame value of a raw sample: R * (((raw - thermal) - offset) .* scale). */
	matrix::Vector3f Correct(const matrix::Vector3f &raw) const
	{
		return _rotation * (((raw - _thermal_offset) - _offset).emult(_scale));
	}

	/* The raw offset that removes a bias measured on corrected values. */
	matrix::Vector3f BiasCorrectedSensorOffset(const matrix::Vector3f &bias) const;

	void Reset() override;
	bool ParametersLoad() override;

	/*
	 * Writes the calibration into a slot: with force, desired_index when it is 0..3, or the
	 * current slot when desired_index is -1 or the current one; otherwise the sensor's slot,
	 * else desired_index when free, else the first free slot. Writes ID, PRIO, offsets, scales
	 * and ROT without announcing them; true when every write succeeded.
	 */
	bool ParametersSave(int desired_index = -1, bool force = false);

	void PrintStatus() const;

protected:
	const uint32_t *CorrectionIds(const sensor_correction_s &c) const override { return c.accel_device_ids; }
	const float *CorrectionOffset(const sensor_correction_s &c, int entry) const override;

private:
	matrix::Vector3f _scale{1.f, 1.f, 1.f};
};

} // namespace calibration
