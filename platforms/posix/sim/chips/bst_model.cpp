/*
 * BST device model (see bst_model.hpp).
 */
#include "bst_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

// The device's own CRC, not the driver's: a model that shared the driver's code would agree with
// its faults.
uint8_t crc8_dvb_s2(const uint8_t *data, size_t len)
{
	uint8_t crc = 0;

	for (size_t i = 0; i < len; i++) {
		crc ^= data[i];

		for (int bit = 0; bit < 8; bit++) {
			crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0xD5) : static_cast<uint8_t>(crc << 1);
		}
	}

	return crc;
}

constexpr char kName[] = "host BST";

} // namespace

BstModel::BstModel() = default;

std::vector<std::vector<uint8_t>> BstModel::packets() const
{
	BusModelLock lock;
	return _packets;
}

void BstModel::clear_packets()
{
	BusModelLock lock;
	_packets.clear();
}

void BstModel::set_reply_length(uint8_t length)
{
	BusModelLock lock;
	_reply_length = length;
}

void BstModel::set_bad_crc(bool bad)
{
	BusModelLock lock;
	_bad_crc = bad;
}

int BstModel::i2c_write(const uint8_t *data, size_t len)
{
	_packets.emplace_back(data, data + len);

	if (len >= 2 && data[1] == 0x0A) {
		// hw_id u32, fw_id u16, name length, name: big-endian as every BST field.
		const uint8_t name_len = sizeof(kName) - 1;
		const uint8_t payload_len = 4 + 2 + 1 + name_len;
		memset(_reply, 0, sizeof(_reply));
		_reply[0] = static_cast<uint8_t>(payload_len + 2);
		_reply[1] = 0x05;
		const uint8_t head[] = {0x00, 0x00, 0x01, 0x02, 0x00, 0x07, name_len};
		memcpy(&_reply[2], head, sizeof(head));
		memcpy(&_reply[2 + sizeof(head)], kName, name_len);
		_reply[2 + payload_len] = static_cast<uint8_t>(crc8_dvb_s2(&_reply[1], payload_len + 1) ^ (_bad_crc ? 0x5A : 0));

		if (_reply_length != 0) {
			_reply[0] = _reply_length;
		}

		_requested = true;
	}

	return 0;
}

int BstModel::i2c_read(uint8_t *data, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		data[i] = _requested && i < sizeof(_reply) ? _reply[i] : 0;
	}

	return 0;
}

} // namespace sim
} // namespace vyr
