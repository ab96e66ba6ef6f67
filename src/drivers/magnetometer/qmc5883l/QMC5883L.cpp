/*
 * QMC5883L driver: probe, reset, configuration and read cycle.
 */
#include "QMC5883L.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>

namespace QST_QMC5883L
{
namespace
{

constexpr uint8_t reg(Register r) { return static_cast<uint8_t>(r); }

// Written in this order; checked round-robin in this order.
constexpr register_config_t kRegisterConfig[] = {
	{reg(Register::CNTL1), 0x05, 0xF0},
	{reg(Register::CNTL2), CNTL2_BIT::ROL_PNT, CNTL2_BIT::SOFT_RST},
	{reg(Register::SET_RESET_PERIOD), 0x01, 0x00},
};

constexpr TableMachineTiming kTiming{100000, 10000, 10000, 1000000, false, 20000, false};

const MagnetometerCommand kCommand{
	"qmc5883l", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &QMC5883L::module_start,
};

} // namespace
} // namespace QST_QMC5883L

MAGNETOMETER_COMMAND_ENTRY(qmc5883l, QMC5883L, QST_QMC5883L::kCommand)

QMC5883L::QMC5883L(const I2CSPIDriverConfig &config) :
	TableDrivenMagnetometer(config, QST_QMC5883L::kTiming, QST_QMC5883L::kRegisterConfig,
				sizeof(QST_QMC5883L::kRegisterConfig) / sizeof(QST_QMC5883L::kRegisterConfig[0]),
				"qmc5883l: reset", "qmc5883l: bad register", "qmc5883l: bad transfer"),
	_vyr_mag(get_device_id(), config.rotation)
{
}

int QMC5883L::probe()
{
	using namespace QST_QMC5883L;

	return ProbeIdentity(reg(Register::X_LSB), reg(Register::CHIP_ID), Chip_ID);
}

void QMC5883L::WriteReset()
{
	using namespace QST_QMC5883L;

	// ResetComplete() polls this same bit, so the reset is taken as finished once SOFT_RST reads 0
	// again.
	RegisterWrite(reg(Register::CNTL2), CNTL2_BIT::SOFT_RST);
}

bool QMC5883L::ResetComplete()
{
	using namespace QST_QMC5883L;

	// Held as an int so that a failed read, which is negative, is refused before its bits are
	// judged. 0x80 means still resetting, 0x00 means done.
	const int cntl2 = RegisterRead(reg(Register::CNTL2));
	return RegisterRead(reg(Register::CHIP_ID)) == Chip_ID && cntl2 >= 0 && (cntl2 & CNTL2_BIT::SOFT_RST) == 0;
}

bool QMC5883L::Configure()
{
	if (!ConfigureRegisters()) {
		return false;
	}

	// The factor holds for the range written through CNTL1 in the table; another range needs
	// another scale.
	_vyr_mag.set_scale(1.f / 12000.f); // 12000 LSB/gauss at +-2 G
	return true;
}

bool QMC5883L::Read(hrt_abstime now)
{
	using namespace QST_QMC5883L;

	int16_t data[3];
	uint8_t status;

	// The status byte is at offset 0x06 - 0x00 = 6, right behind the six axis bytes, so the axes
	// and their flags are fetched together.
	if (ReadAxesAndStatus(reg(Register::X_LSB), reg(Register::STATUS) - reg(Register::X_LSB), data, status) != 0) {
		return false;
	}

	// Returns before _prev_data changes, so the next reading is still compared with the last
	// published one.
	if (status & STATUS_BIT::OVL) {
		return false;
	}

	// A real field is never that still: the same three values again are a chip that stopped.
	if (data[0] == _prev_data[0] && data[1] == _prev_data[1] && data[2] == _prev_data[2]) {
		return false;
	}

	_prev_data[0] = data[0];
	_prev_data[1] = data[1];
	_prev_data[2] = data[2];
	_vyr_mag.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf));
	// Turning y and z together is a half turn about x, which keeps the axes right-handed: counts
	// (100, 20, -30) go out as (100, -20, 30).
	_vyr_mag.update(now, data[0], negate(data[1]), negate(data[2]));
	return true;
}
