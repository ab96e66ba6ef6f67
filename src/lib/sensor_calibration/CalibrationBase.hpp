/*
 * What every calibration object shares: the sensor it is bound to (device id and whether it sits
 * off the board), its calibration slot, its voting priority and the count of accepted calibration
 * changes; the slot choice when saving and the priority rules when loading.
 *
 * A derived class (Accelerometer, Gyroscope, Magnetometer, Barometer) supplies Reset() and
 * ParametersLoad() for its own values. Objects belong to one work item or task; no locking.
 */
#pragma once

#include "Utilities.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/sensor_correction.h>

#include <stdint.h>

namespace calibration
{

class CalibrationBase
{
public:
	CalibrationBase(const CalibrationBase &) = delete;
	CalibrationBase &operator=(const CalibrationBase &) = delete;

	uint32_t device_id() const { return _device_id; }
	int8_t calibration_index() const { return _calibration_index; }
	int32_t priority() const { return _priority; }
	bool enabled() const { return _priority > 0; }
	/* Bound to a sensor that owns a slot. */
	bool calibrated() const { return _device_id != 0 && _calibration_index >= 0; }
	bool external() const { return _external; }
	/* Accepted changes of offset, scale or off-diagonal since the last reset (wraps at 256). */
	uint8_t calibration_count() const { return _calibration_count; }
	void disable() { _priority = 0; }
	/* "ACC", "GYRO", "MAG" or "BARO". */
	const char *SensorString() const { return _sensor_type; }

	/* Binds the object to a sensor: when the id or its external flag changed, resets and loads
	 * the sensor's slot. */
	void set_device_id(uint32_t device_id);

	/* Takes slot 0..3 (false, unchanged, otherwise). */
	bool set_calibration_index(int index);

	/* Reloads the slot of the current sensor (defaults when it has none); nothing for id 0. */
	void ParametersUpdate();

	/* Back to the values of a sensor without a slot. */
	virtual void Reset() = 0;

	/* Loads the values of the current slot; false when the object has none. */
	virtual bool ParametersLoad() = 0;

	/* Takes the thermal offset of this sensor from sensor_correction when a new record came (or
	 * force); zero when no entry names the sensor. */
	virtual void SensorCorrectionsUpdate(bool force = false) = 0;

protected:
	explicit CalibrationBase(const char *sensor_type) : _sensor_type(sensor_type) {}
	virtual ~CalibrationBase() = default;

	/* The priority of the sensor kind: 75 off the board, 50 on it. */
	int32_t default_priority() const { return _external ? DEFAULT_EXTERNAL_PRIORITY : DEFAULT_PRIORITY; }

	/* The common part of Reset(): count 0, default priority, no slot. */
	void ResetCommon();

	/* Loads PRIO of the current slot; an invalid stored value is logged and written back as -1,
	 * and every value outside 0..100 becomes the default. */
	void LoadPriority();

	/* Chooses the slot to save into (see ParametersSave of the derived classes), takes it and
	 * writes ID and PRIO there; -1 when there is none (nothing written). ok is false when a
	 * write failed. */
	int8_t SaveSlotHeader(int8_t desired_index, bool force, bool &ok);

	/* Index 0..3 of the sensor_correction entry naming this sensor, or -1. */
	int FindCorrectionEntry(const uint32_t device_ids[4]) const;

	/* Copies sensor_correction when a new record came or force; false when nothing should be
	 * looked at (no record, or no sensor bound). */
	bool CopySensorCorrection(bool force, sensor_correction_s &correction);

	vEDO::Subscription _sensor_correction_sub{ORB_ID(sensor_correction)};

	const char *const _sensor_type;
	int8_t _calibration_index{-1};
	uint32_t _device_id{0};
	int32_t _priority{-1};
	bool _external{false};
	uint8_t _calibration_count{0};
};

} // namespace calibration
