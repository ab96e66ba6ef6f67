/*
 * The BMP388 on SPI.
 */
#include "bmp388.hpp"

#include <string.h>

namespace
{
// Bit 7 of the address byte marks a read; set_reg clears it for a write.
constexpr uint8_t kDirRead = 0x80;
constexpr uint8_t kLongestRead = 32;
} // namespace

BMP388_SPI::BMP388_SPI(const I2CSPIDriverConfig &config) : SPI(config)
{
}

int BMP388_SPI::get_reg(uint8_t addr, uint8_t *value)
{
	return get_reg_buf(addr, value, 1);
}

int BMP388_SPI::get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len)
{
	// Keeps the transfer inside the stack buffer below, which is one byte longer than the longest
	// read to hold the command.
	if (len > kLongestRead) {
		return -EINVAL;
	}

	uint8_t data[kLongestRead + 1] {};
	data[0] = addr | kDirRead;
	// One buffer is both sent and filled; what arrives during the command byte lands in data[0]
	// and is not copied.
	const int ret = transfer(data, data, len + 1u);

	// buf stays untouched when the transfer fails.
	if (ret == 0) {
		memcpy(buf, data + 1, len);
	}

	return ret;
}

int BMP388_SPI::set_reg(uint8_t value, uint8_t addr)
{
	uint8_t cmd[2] = {static_cast<uint8_t>(addr & 0x7F), value};
	return transfer(cmd, nullptr, sizeof(cmd));
}

const uint8_t *BMP388_SPI::get_calibration(uint8_t addr)
{
	// One transaction: the command byte and the 21 coefficient bytes after it.
	return get_reg_buf(addr, _cal, sizeof(_cal)) == 0 ? _cal : nullptr;
}
