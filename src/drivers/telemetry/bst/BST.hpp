/*
 * bst: attitude, battery and GPS telemetry written to a BST device on an I2C bus (address 0x76 by
 * default, 100 kHz). At start the device must answer a device-information request; then every
 * 100 ms the driver sends a packet for each of vehicle_attitude, battery_status and
 * vehicle_gps_position (a 3D fix better than 50 m) that has new data.
 *
 * A packet is one I2C write: length (type, payload and CRC), type, payload (big-endian fields),
 * CRC-8/DVB-S2 over type and payload. Runs on the bus's work queue. Publishes nothing.
 */
#pragma once

#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace bst
{

// Packet types.
constexpr uint8_t TYPE_DEVICE_INFO_REQUEST = 0x0A;
constexpr uint8_t TYPE_DEVICE_INFO_REPLY = 0x05;
constexpr uint8_t TYPE_ATTITUDE = 0x1E;
constexpr uint8_t TYPE_BATTERY = 0x08;
constexpr uint8_t TYPE_GPS = 0x02;

/* The longest device-information reply read. */
constexpr size_t DEVICE_INFO_REPLY_SIZE = 42;

/* CRC-8/DVB-S2 (polynomial 0xD5, initial 0). */
uint8_t crc8(const uint8_t *data, size_t len);

/* Builds the packet of type and payload into out (len + 3 bytes); its length on the bus. */
size_t packet(uint8_t type, const uint8_t *payload, size_t len, uint8_t *out);

class BST : public device::I2C, public I2CSPIDriver<BST>
{
public:
	static constexpr uint8_t DEFAULT_ADDRESS = 0x76;
	static constexpr int DEFAULT_FREQUENCY = 100000;
	static constexpr uint8_t DEVTYPE = 0x8B;

	explicit BST(const I2CSPIDriverConfig &config);
	~BST() override = default;

	static void print_usage();

	int init() override;
	void RunImpl();

private:
	int probe() override;
	void send(uint8_t type, const uint8_t *payload, size_t len);

	static constexpr uint32_t _interval = 100000;

	vEDO::Subscription _gps_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _battery_sub{ORB_ID(battery_status)};
};

} // namespace bst
} // namespace vyr
