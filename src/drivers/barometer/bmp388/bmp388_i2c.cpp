/*
 * The BMP388 on I2C.
 */
#include "bmp388.hpp"

#include <vyr/clock.h>

BMP388_I2C::BMP388_I2C(const I2CSPIDriverConfig &config) : I2C(config)
{
	_retries = 1;
}

int BMP388_I2C::init()
{
	int ret = -EIO;

	// Up to ten tries with a 10 ms wait after each failure, so a chip that never answers costs
	// about 100 ms and the last error is returned.
	for (int attempt = 0; attempt < 10; attempt++) {
		ret = I2C::init();

		if (ret == 0) {
			break;
		}

		vyr_usleep(10000);
	}

	return ret;
}

int BMP388_I2C::get_reg(uint8_t addr, uint8_t *value)
{
	return transfer(&addr, 1, value, 1);
}

int BMP388_I2C::get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len)
{
	return transfer(&addr, 1, buf, len);
}

int BMP388_I2C::set_reg(uint8_t value, uint8_t addr)
{
	// The arguments come value first, but the register address goes out first.
	const uint8_t cmd[2] = {addr, value};
	return transfer(cmd, sizeof(cmd), nullptr, 0);
}

const uint8_t *BMP388_I2C::get_calibration(uint8_t addr)
{
	// The result points into the object's own buffer, which the next call overwrites.
	return transfer(&addr, 1, _cal, sizeof(_cal)) == 0 ? _cal : nullptr;
}
