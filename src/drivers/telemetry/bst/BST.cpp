/*
 * The BST telemetry driver (see BST.hpp).
 */
#define MODULE_NAME "bst"

#include "BST.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>
#include <matrix/math.hpp>
#include <vyr_common/log.h>

#include <math.h>
#include <string.h>
#include <matrix/constants.hpp>

namespace vyr
{
namespace bst
{

// Works through the bytes most significant bit first without a table, so it needs no set-up and
// returns 0 for len 0. Over the two bytes 0A 04 it gives B0, the last byte of the
// device-information request.
uint8_t crc8(const uint8_t *data, size_t len)
{
	uint8_t crc = 0;

	for (size_t i = 0; i < len; i++) {
		crc ^= data[i];

		for (int bit = 0; bit < 8; bit++) {
			// The top bit is tested before it is shifted out. The shift is done in int, so the
			// cast is what drops bit 8.
			crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0xD5) : static_cast<uint8_t>(crc << 1);
		}
	}

	return crc;
}

// The length byte counts the type, payload and CRC but not itself: a 6-byte payload gives a length
// of 8 and 9 bytes on the bus.
size_t packet(uint8_t type, const uint8_t *payload, size_t len, uint8_t *out)
{
	out[0] = static_cast<uint8_t>(len + 2);
	out[1] = type;
	memcpy(&out[2], payload, len);
	// The CRC starts at the type, out[1], so the length byte is not covered by it.
	out[len + 2] = crc8(&out[1], len + 1);
	return len + 3;
}

namespace
{

void put16(uint8_t *at, uint16_t v)
{
	at[0] = static_cast<uint8_t>(v >> 8);
	at[1] = static_cast<uint8_t>(v & 0xff);
}

// The high half goes first, which keeps the whole value big-endian: 465000000 becomes 1B B7 56 40.
void put32(uint8_t *at, uint32_t v)
{
	put16(at, static_cast<uint16_t>(v >> 16));
	put16(at + 2, static_cast<uint16_t>(v & 0xffff));
}

} // namespace

BST::BST(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config)
{
}

int BST::init()
{
	const int ret = I2C::init();

	if (ret != 0) {
		return ret;
	}

	// Only the first run is scheduled here, and only once the bus is up; from then on RunImpl()
	// schedules itself.
	ScheduleNow();
	return 0;
}

int BST::probe()
{
	const uint8_t cmd = 0x04;
	uint8_t request[4];
	(void)packet(TYPE_DEVICE_INFO_REQUEST, &cmd, 1, request);
	uint8_t reply[DEVICE_INFO_REPLY_SIZE] {};

	// The type is looked at only after a successful transfer; a failed transfer and a reply of
	// another type end the same way.
	if (transfer(request, sizeof(request), reply, sizeof(reply)) != 0 || reply[1] != TYPE_DEVICE_INFO_REPLY) {
		VYR_ERR("no devices found");
		return -EIO;
	}

	const uint8_t length = reply[0];

	// The length is used below as the index of the CRC byte, so it must stay under the buffer
	// size. At least 1 is needed to keep length - 1 from wrapping.
	if (length >= DEVICE_INFO_REPLY_SIZE || length < 1) {
		VYR_ERR("invalid reply length: %u", length);
		return -EIO;
	}

	// The length includes the CRC byte, so length - 1 bytes from the type on are covered and the
	// CRC sits at reply[length].
	const uint8_t crc = crc8(&reply[1], length - 1u);

	if (crc != reply[length]) {
		VYR_ERR("CRC error: got %02x, should be %02x", reply[length], crc);
		return -EIO;
	}

	return 0;
}

void BST::send(uint8_t type, const uint8_t *payload, size_t len)
{
	// Holds a payload of up to 29 bytes with its three bytes of framing; the longest sent here is
	// the GPS one, 15 bytes.
	uint8_t bytes[32];
	const size_t n = packet(type, payload, len, bytes);
	// Lost packets are not retried: the next period brings fresh data.
	(void)transfer(bytes, static_cast<unsigned>(n), nullptr, 0);
}

void BST::RunImpl()
{
	vehicle_attitude_s attitude;

	if (_attitude_sub.update(&attitude)) {
		const matrix::Eulerf euler{matrix::Quatf(attitude.q)};
		uint8_t payload[6];
		// Pitch, roll, yaw in units of 0.0001 rad, truncated. Going through int16_t keeps the sign
		// of negative angles, and a yaw of pi gives 31415, which still fits.
		put16(&payload[0], static_cast<uint16_t>(static_cast<int16_t>(euler.theta() * 10000.f)));
		put16(&payload[2], static_cast<uint16_t>(static_cast<int16_t>(euler.phi() * 10000.f)));
		put16(&payload[4], static_cast<uint16_t>(static_cast<int16_t>(euler.psi() * 10000.f)));
		send(TYPE_ATTITUDE, payload, sizeof(payload));
	}

	battery_status_s battery;

	if (_battery_sub.update(&battery)) {
		uint8_t payload[7];
		put16(&payload[0], static_cast<uint16_t>(battery.voltage_v * 10.f));
		put16(&payload[2], static_cast<uint16_t>(battery.current_a * 10.f));
		const uint32_t capacity = static_cast<uint32_t>(battery.discharged_mah);
		// The capacity is sent as 24 bits, high byte first: 1200 mAh is 00 04 B0.
		payload[4] = static_cast<uint8_t>((capacity >> 16) & 0xff);
		payload[5] = static_cast<uint8_t>((capacity >> 8) & 0xff);
		payload[6] = static_cast<uint8_t>(capacity & 0xff);
		send(TYPE_BATTERY, payload, sizeof(payload));
	}

	sensor_gps_s gps;

	// update() comes first, so a record that fails the fix test is used up and not sent later.
	if (_gps_sub.update(&gps) && gps.fix_type > 2 && gps.eph < 50.f) {
		uint8_t payload[15];
		put32(&payload[0], static_cast<uint32_t>(static_cast<int32_t>(lround(gps.latitude_deg * 1e7))));
		put32(&payload[4], static_cast<uint32_t>(static_cast<int32_t>(lround(gps.longitude_deg * 1e7))));
		// 360 turns m/s into hundredths of km/h: 5 m/s is 1800.
		put16(&payload[8], static_cast<uint16_t>(gps.vel_m_s * 360.f));
		put16(&payload[10], static_cast<uint16_t>(gps.cog_rad * 18000.f / static_cast<float>(matrix::kPi)));
		// The offset of 1000 m lets altitudes down to -1000 m go out unsigned: 400.4 m becomes
		// 1400.
		put16(&payload[12], static_cast<uint16_t>(lround(gps.altitude_msl_m) + 1000));
		payload[14] = gps.satellites_used;
		send(TYPE_GPS, payload, sizeof(payload));
	}

	// This keeps the cycle alive, so a return added above it would stop the telemetry.
	ScheduleDelayed(_interval);
}

namespace
{

// Shared by print_usage() and bst_main(), so the help and the command work from the same defaults.
const BusSensorCommand kCommand{
	"bst", nullptr, true, false, BST::DEFAULT_FREQUENCY, 0, SPIDEV_MODE3, BST::DEFAULT_ADDRESS, BST::DEVTYPE,
	0, -1, nullptr, "", nullptr, nullptr, nullptr, BST::module_start,
};

} // namespace

} // namespace bst
} // namespace vyr

void vyr::bst::BST::print_usage()
{
	bus_sensor_usage(vyr::bst::kCommand);
}

extern "C" int bst_main(int argc, char *argv[]);

int bst_main(int argc, char *argv[])
{
	return bus_sensor_main(vyr::bst::kCommand, argc, argv);
}
