/*
 * Calibration slot parameters (see Utilities.hpp).
 */
#define MODULE_NAME "sensor_calibration"

#include "Utilities.hpp"

#include <lib/drivers/device/Device.hpp>
#include <lib/drivers/device/bus_tables.h>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <matrix/constants.hpp>

namespace calibration
{

namespace
{

// "CAL_%s%u_%s" and "CAL_%s%u_%c%s" fit this buffer for every type and field.
constexpr size_t kNameSize = 20;

// Wrapping the array in a struct lets it be returned by value, so callers own their text and no
// static buffer is shared.
struct Name {
	char text[kNameSize];
};

// ("GYRO", "ROT", 2) gives CAL_GYRO2_ROT.
Name slot_name(const char *sensor_type, const char *cal_type, uint8_t instance)
{
	Name name{};
	snprintf(name.text, sizeof(name.text), "CAL_%s%u_%s", sensor_type, instance, cal_type);
	return name;
}

// The axis letter goes in front of the field: ("MAG", "ODIAG", 1, 'Y') gives CAL_MAG1_YODIAG.
Name axis_name(const char *sensor_type, const char *cal_type, uint8_t instance, char axis)
{
	Name name{};
	snprintf(name.text, sizeof(name.text), "CAL_%s%u_%c%s", sensor_type, instance, axis, cal_type);
	return name;
}

// The slot's ID, or false when the parameter cannot be read.
bool read_slot_id(const char *sensor_type, uint8_t instance, int32_t &id)
{
	const Name name = slot_name(sensor_type, "ID", instance);
	const param_t handle = param_find_no_notification(name.text);
	// The handle is tested first so that param_get() is not called with an invalid one.
	return handle != PARAM_INVALID && param_get(handle, &id) == 0;
}

// The value is passed untyped: it must point to an int32_t or a float to match the type of the
// named parameter, since nothing here checks it.
bool set_param(const char *name, const void *value)
{
	const param_t handle = param_find(name);

	if (handle == PARAM_INVALID || param_set_no_notification(handle, value) != 0) {
		return false;
	}

	return true;
}

constexpr char kAxes[3] {'X', 'Y', 'Z'};

} // namespace

int8_t FindCurrentCalibrationIndex(const char *sensor_type, uint32_t device_id)
{
	// ID 0 marks a free slot, so without this test a device id of 0 would match the first free
	// slot as if it owned it.
	if (device_id == 0) {
		return -1;
	}

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		int32_t id = 0;

		// The parameter is signed and the device id unsigned; the cast compares the bits, so an id
		// with its top bit set, stored as a negative number, still matches. A slot that cannot be
		// read is passed over.
		if (read_slot_id(sensor_type, i, id) && static_cast<uint32_t>(id) == device_id) {
			return static_cast<int8_t>(i);
		}
	}

	return -1;
}

int8_t FindAvailableCalibrationIndex(const char *sensor_type, uint32_t device_id, int8_t preferred_index)
{
	// Looking for the sensor's own slot first keeps a repeated save from claiming a second slot
	// for the same id.
	const int8_t current = FindCurrentCalibrationIndex(sensor_type, device_id);

	if (current >= 0) {
		return current;
	}

	if (preferred_index >= 0 && preferred_index < MAX_SENSOR_COUNT) {
		int32_t id = 0;

		// Stricter than the search below: the preferred slot must be readable and hold ID 0. With
		// preferred slot 2 taken by another sensor, slot 0 taken and slot 1 free, the search below
		// returns 1.
		if (read_slot_id(sensor_type, static_cast<uint8_t>(preferred_index), id) && id == 0) {
			return preferred_index;
		}
	}

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		int32_t id = 0;

		if (!read_slot_id(sensor_type, i, id) || id == 0) {
			return static_cast<int8_t>(i);
		}
	}

	VYR_ERR("no %s calibration slots available", sensor_type);
	return -1;
}

int32_t GetCalibrationParamInt32(const char *sensor_type, const char *cal_type, uint8_t instance)
{
	const Name name = slot_name(sensor_type, cal_type, instance);
	int32_t value = 0;

	if (param_get(param_find(name.text), &value) != 0) {
		VYR_ERR("failed to get %s", name.text);
		return 0;
	}

	return value;
}

float GetCalibrationParamFloat(const char *sensor_type, const char *cal_type, uint8_t instance)
{
	const Name name = slot_name(sensor_type, cal_type, instance);
	// NaN lets a caller tell a failed read from a stored 0, which the integer form cannot do.
	float value = NAN;

	if (param_get(param_find(name.text), &value) != 0) {
		VYR_ERR("failed to get %s", name.text);
		return NAN;
	}

	return value;
}

matrix::Vector3f GetCalibrationParamsVector3f(const char *sensor_type, const char *cal_type, uint8_t instance)
{
	matrix::Vector3f values{};

	for (int axis = 0; axis < 3; axis++) {
		const Name name = axis_name(sensor_type, cal_type, instance, kAxes[axis]);
		float value = 0.f;

		if (param_get(param_find(name.text), &value) != 0) {
			VYR_ERR("failed to get %s", name.text);
			// Set again after the failure so that the result does not depend on what the failed
			// read left behind. The loop goes on, so a failure on Y gives (x, 0, z).
			value = 0.f;
		}

		values(axis) = value;
	}

	return values;
}

// The type of the argument picks the overload and with it how the stored bytes are read later, so
// an enum or a literal should be cast to the type the parameter has.
bool SetCalibrationParam(const char *sensor_type, const char *cal_type, uint8_t instance, int32_t value)
{
	const Name name = slot_name(sensor_type, cal_type, instance);

	if (!set_param(name.text, &value)) {
		VYR_ERR("failed to set %s", name.text);
		return false;
	}

	return true;
}

bool SetCalibrationParam(const char *sensor_type, const char *cal_type, uint8_t instance, float value)
{
	const Name name = slot_name(sensor_type, cal_type, instance);

	if (!set_param(name.text, &value)) {
		VYR_ERR("failed to set %s", name.text);
		return false;
	}

	return true;
}

bool SetCalibrationParamsVector3f(const char *sensor_type, const char *cal_type, uint8_t instance,
				  const matrix::Vector3f &values)
{
	bool ok = true;

	for (int axis = 0; axis < 3; axis++) {
		const Name name = axis_name(sensor_type, cal_type, instance, kAxes[axis]);
		const float value = values(axis);

		if (!set_param(name.text, &value)) {
			VYR_ERR("failed to set %s = %.4f", name.text, (double)value);
			// The remaining axes are still written after a failure, so false can mean that the
			// slot holds a mix of new and old components.
			ok = false;
		}
	}

	return ok;
}

matrix::Eulerf GetSensorLevelAdjustment()
{
	float x_offset = 0.f;
	float y_offset = 0.f;
	float z_offset = 0.f;
	param_get(param_find("SENS_BOARD_X_OFF"), &x_offset);
	param_get(param_find("SENS_BOARD_Y_OFF"), &y_offset);
	param_get(param_find("SENS_BOARD_Z_OFF"), &z_offset);

	const float deg_to_rad = static_cast<float>(matrix::kPi) / 180.f;
	// X, Y and Z become roll, pitch and yaw in that order; 10 degrees becomes about 0.1745 rad.
	return matrix::Eulerf{x_offset * deg_to_rad, y_offset * deg_to_rad, z_offset * deg_to_rad};
}

enum Rotation GetBoardRotation()
{
	int32_t board_rot = 0;
	param_get(param_find("SENS_BOARD_ROT"), &board_rot);

	// Table rotations run from 0 to ROTATION_MAX - 1. ROTATION_CUSTOM is outside that range, so
	// the board itself cannot have a custom rotation.
	if (board_rot >= 0 && board_rot < ROTATION_MAX) {
		return static_cast<enum Rotation>(board_rot);
	}

	VYR_ERR("invalid SENS_BOARD_ROT: %ld", static_cast<long>(board_rot));
	return ROTATION_NONE;
}

matrix::Dcmf GetBoardRotationMatrix()
{
	return get_rot_matrix(GetBoardRotation());
}

bool DeviceExternal(uint32_t device_id)
{
	// Bus type in bits 0-2, bus number in bits 3-7.
	const uint8_t bus_type = device_id & 0x7u;
	// For the id 0x370022 the low byte is 0x22: its low three bits give type 2 (SPI), and shifting
	// by 3 gives bus 4.
	const int bus = static_cast<int>((device_id >> 3) & 0x1fu);

	switch (bus_type) {
	case device::Device::DeviceBusType_I2C:
		return vyr_i2c_device_external(device_id);

	case device::Device::DeviceBusType_SPI:
		for (int i = 0; i < VYR_SPI_BUS_ENTRIES; i++) {
			if (vyr_spi_buses[i].bus == bus) {
				return vyr_spi_bus_external(vyr_spi_buses[i]);
			}
		}

		// A bus the board does not list is not one of its own.
		return true;

	// Simulated sensors count as being on the board, so they follow the board rotation and not a
	// ROT of their own.
	case device::Device::DeviceBusType_SIMULATION:
		return false;

	default:
		return true;
	}
}

matrix::SquareMatrix3f InverseOrZero(const matrix::SquareMatrix3f &m)
{
	matrix::SquareMatrix3f adjugate;
	// Each element is the cofactor of the mirrored position, so the transpose is already built in:
	// adjugate(0, 1) belongs to m(1, 0).
	adjugate(0, 0) = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
	adjugate(0, 1) = m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2);
	adjugate(0, 2) = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
	adjugate(1, 0) = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
	adjugate(1, 1) = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
	adjugate(1, 2) = m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2);
	adjugate(2, 0) = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
	adjugate(2, 1) = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
	adjugate(2, 2) = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
	// Expansion along the first row of m, reusing the first column of the adjugate as its
	// cofactors.
	const float determinant = m(0, 0) * adjugate(0, 0) + m(0, 1) * adjugate(1, 0) + m(0, 2) * adjugate(2, 0);

	// NaN would pass the magnitude test, hence the separate finite test. The limit is absolute: a
	// diagonal of three 0.004 has determinant 6.4e-8 and counts as singular. The zero result makes
	// an added correction vanish, which is how BiasCorrectedSensorOffset() keeps its offset.
	if (!isfinite(determinant) || (fabsf(determinant) < FLT_EPSILON)) {
		return matrix::SquareMatrix3f{};
	}

	return adjugate / determinant;
}

} // namespace calibration
