/*
 * Slot binding shared by the calibration objects (see CalibrationBase.hpp).
 */
#define MODULE_NAME "sensor_calibration"

#include "CalibrationBase.hpp"

#include <vyr_common/log.h>

namespace calibration
{

void CalibrationBase::set_device_id(uint32_t device_id)
{
	const bool external = DeviceExternal(device_id);

	// Rebinding the same sensor is free of side effects: loaded values and the change count
	// survive.
	if (device_id == _device_id && external == _external) {
		return;
	}

	// Id and external flag must be set before Reset(), which picks the default priority from the
	// flag, and before the two loads, which look the sensor up by id. Reset() comes first so that
	// nothing of the previous sensor remains if the new one has no slot.
	_device_id = device_id;
	_external = external;
	Reset();
	ParametersUpdate();
	SensorCorrectionsUpdate(true);
}

bool CalibrationBase::set_calibration_index(int index)
{
	if (index < 0 || index >= MAX_SENSOR_COUNT) {
		return false;
	}

	_calibration_index = static_cast<int8_t>(index);
	return true;
}

void CalibrationBase::ParametersUpdate()
{
	if (_device_id == 0) {
		return;
	}

	const int8_t index = FindCurrentCalibrationIndex(_sensor_type, _device_id);

	if (index < 0) {
		Reset();
		return;
	}

	_calibration_index = index;
	ParametersLoad();
}

void CalibrationBase::ResetCommon()
{
	_calibration_count = 0;
	_priority = default_priority();
	_calibration_index = -1;
}

void CalibrationBase::LoadPriority()
{
	int32_t priority = GetCalibrationParamInt32(_sensor_type, "PRIO", static_cast<uint8_t>(_calibration_index));

	// -1 is a valid stored value meaning the default, so it is not logged. A stored 150 is logged,
	// replaced by -1 in the parameter, and becomes 50 or 75 here.
	if ((priority < 0 || priority > 100) && priority != -1) {
		VYR_ERR("%s %lu (%d) invalid priority %ld, resetting", _sensor_type, static_cast<unsigned long>(_device_id),
			_calibration_index, static_cast<long>(priority));
		SetCalibrationParam(_sensor_type, "PRIO", static_cast<uint8_t>(_calibration_index), static_cast<int32_t>(-1));
	}

	if (priority < 0 || priority > 100) {
		priority = default_priority();
	}

	_priority = priority;
}

int8_t CalibrationBase::SaveSlotHeader(int8_t desired_index, bool force, bool &ok)
{
	int8_t index;

	// A forced save takes the requested slot even if another sensor holds it. A forced -1 keeps
	// the current slot; without one, the search below decides, as it does for unforced saves.
	if (force && desired_index >= 0 && desired_index < MAX_SENSOR_COUNT) {
		index = desired_index;

	} else if (force && _calibration_index >= 0 && (desired_index == -1 || desired_index == _calibration_index)) {
		index = _calibration_index;

	} else {
		index = FindAvailableCalibrationIndex(_sensor_type, _device_id, desired_index);

		if (_calibration_index >= 0 && _calibration_index != index) {
			VYR_WARN("%s %lu calibration index changed %i -> %i", _sensor_type, static_cast<unsigned long>(_device_id),
				 _calibration_index, index);
		}
	}

	if (index < 0 || index >= MAX_SENSOR_COUNT) {
		ok = false;
		return -1;
	}

	// The object moves to the slot before writing, so it stays bound there even when a write
	// fails.
	_calibration_index = index;
	const uint8_t slot = static_cast<uint8_t>(index);
	ok = SetCalibrationParam(_sensor_type, "ID", slot, static_cast<int32_t>(_device_id));
	ok &= SetCalibrationParam(_sensor_type, "PRIO", slot, _priority);
	return index;
}

int CalibrationBase::FindCorrectionEntry(const uint32_t device_ids[4]) const
{
	for (int i = 0; i < 4; i++) {
		if (device_ids[i] == _device_id) {
			return i;
		}
	}

	return -1;
}

bool CalibrationBase::CopySensorCorrection(bool force, sensor_correction_s &correction)
{
	if (!_sensor_correction_sub.updated() && !force) {
		return false;
	}

	// An id of 0 would match a zero entry in FindCorrectionEntry().
	if (_device_id == 0) {
		return false;
	}

	correction = sensor_correction_s{};

	if (!_sensor_correction_sub.copy(&correction)) {
		// Nothing to take: the caller zeroes its thermal offset (no entry names the sensor).
		correction = sensor_correction_s{};
	}

	return true;
}

} // namespace calibration
