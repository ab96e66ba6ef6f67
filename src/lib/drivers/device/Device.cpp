/*
 * Turns device ids and bus types into printable text.
 */
#include "Device.hpp"

namespace device
{

const char *Device::get_device_bus_string(DeviceBusType bus)
{
	switch (bus) {
	case DeviceBusType_I2C: return "I2C";

	case DeviceBusType_SPI: return "SPI";

	case DeviceBusType_UAVCAN: return "UAVCAN";

	case DeviceBusType_SIMULATION: return "SIMULATION";

	case DeviceBusType_SERIAL: return "SERIAL";

	case DeviceBusType_MAVLINK: return "MAVLINK";

	case DeviceBusType_UNKNOWN:
	default:
		return "UNKNOWN";
	}
}

int Device::device_id_print_buffer(char *buffer, int length, uint32_t id)
{
	// The union splits the word into its fields: 0x0037000A prints as type 0x37, SPI:1, address
	// 0x00.
	DeviceId dev_id{};
	dev_id.devid = id;

	if (buffer == nullptr || length <= 0) {
		// Size 0 makes snprintf only measure; a negative length would become huge in the size_t
		// cast.
		buffer = nullptr;
		length = 0;
	}

	return snprintf(buffer, static_cast<size_t>(length), "Type: 0x%02X, %s:%d (0x%02X)",
			dev_id.devid_s.devtype,
			get_device_bus_string(static_cast<DeviceBusType>(dev_id.devid_s.bus_type)),
			dev_id.devid_s.bus, dev_id.devid_s.address);
}

} // namespace device
