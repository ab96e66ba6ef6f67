/*
 * The BMP581 on I2C and on SPI.
 */
#include "bmp581.hpp"

#include <string.h>

namespace
{
// Bit 7 of the first SPI byte tells a read from a write, so register addresses use just the low
// seven bits.
constexpr uint8_t kBmp581DirRead = 0x80;
constexpr uint8_t kBmp581LongestRead = 32;
} // namespace

uint8_t BMP581_I2C::get_reg(uint8_t addr)
{
	uint8_t value = 0;
	// A failed transfer reads as 0, which a caller cannot tell from a register holding 0.
	return transfer(&addr, 1, &value, 1) == 0 ? value : 0;
}

int BMP581_I2C::get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len)
{
	return transfer(&addr, 1, buf, len);
}

int BMP581_I2C::set_reg(uint8_t value, uint8_t addr)
{
	const uint8_t cmd[2] = {addr, value};
	return transfer(cmd, sizeof(cmd), nullptr, 0);
}

uint8_t BMP581_SPI::get_reg(uint8_t addr)
{
	uint8_t value = 0;
	return get_reg_buf(addr, &value, 1) == 0 ? value : 0;
}

int BMP581_SPI::get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len)
{
	if (len > kBmp581LongestRead) {
		return -EINVAL;
	}

	// The reply starts one byte after the address: reading 6 registers clocks 7 bytes and copies
	// data[1] to data[6].
	uint8_t data[kBmp581LongestRead + 1] {};
	data[0] = addr | kBmp581DirRead;
	const int ret = transfer(data, data, len + 1u);

	if (ret == 0) {
		memcpy(buf, data + 1, len);
	}

	return ret;
}

int BMP581_SPI::set_reg(uint8_t value, uint8_t addr)
{
	uint8_t cmd[2] = {static_cast<uint8_t>(addr & 0x7F), value};
	return transfer(cmd, nullptr, sizeof(cmd));
}
