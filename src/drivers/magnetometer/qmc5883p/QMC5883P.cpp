/*
 * QMC5883P driver: probe, reset, configuration and read cycle.
 */
#define MODULE_NAME "qmc5883p"

#include "QMC5883P.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr_common/log.h>

using namespace QST_QMC5883P;

namespace
{

constexpr uint8_t reg(Register r) { return static_cast<uint8_t>(r); }

// Written in this order; checked round-robin in this order.
constexpr register_config_t kRegisterConfig[] = {
	{reg(Register::CNTL1), 0x37, 0xC0},
	{reg(Register::CNTL2), CNTL2_BIT::RNG_2G, CNTL2_BIT::SELF_TEST},
};

constexpr TableMachineTiming kTiming{100000, 10000, 10000, 1000000, false, 20000, false};

const MagnetometerCommand kCommand{
	"qmc5883p", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &QMC5883P::module_start,
};

} // namespace

MAGNETOMETER_COMMAND_ENTRY(qmc5883p, QMC5883P, kCommand)

QMC5883P::QMC5883P(const I2CSPIDriverConfig &config) :
	TableDrivenMagnetometer(config, kTiming, kRegisterConfig, sizeof(kRegisterConfig) / sizeof(kRegisterConfig[0]),
				"qmc5883p: reset", "qmc5883p: bad register", "qmc5883p: bad transfer"),
	_vyr_mag(get_device_id(), config.rotation)
{
}

int QMC5883P::probe()
{
	return ProbeIdentity(reg(Register::CHIP_ID), reg(Register::CHIP_ID), Chip_ID);
}

// Says which bits are wrong, and changes nothing on the chip. A failed read returns false without
// a log line, since there is no value to show.
bool QMC5883P::RegisterCheck(const register_config_t &reg_cfg)
{
	const int value = RegisterRead(reg_cfg.reg);

	if (value < 0) {
		return false;
	}

	bool success = true;

	// For CNTL1 a value of 0x03 gives 0x03 & 0x37 = 0x03, not 0x37, so the bits are reported as
	// not set.
	if (reg_cfg.set_bits && (value & reg_cfg.set_bits) != reg_cfg.set_bits) {
		VYR_INFO("0x%02hhX: 0x%02hhX (0x%02hhX not set)", reg_cfg.reg, static_cast<uint8_t>(value), reg_cfg.set_bits);
		// No return here: one value can fail both tests, as 0x40 in CNTL2 does, and then both
		// lines are logged.
		success = false;
	}

	if (reg_cfg.clear_bits && (value & reg_cfg.clear_bits) != 0) {
		VYR_INFO("0x%02hhX: 0x%02hhX (0x%02hhX not cleared)", reg_cfg.reg, static_cast<uint8_t>(value),
			 reg_cfg.clear_bits);
		success = false;
	}

	return success;
}

void QMC5883P::WriteReset()
{
	// SOFT_RST is 0, so no bit is left to poll afterwards; ResetComplete() goes by the chip ID
	// instead.
	RegisterWrite(reg(Register::CNTL2), CNTL2_BIT::SOFT_RST);
}

bool QMC5883P::ResetComplete()
{
	RegisterRead(reg(Register::CNTL2)); // read, as the chip's start-up sequence wants, not judged
	return RegisterRead(reg(Register::CHIP_ID)) == Chip_ID;
}

bool QMC5883P::Configure()
{
	if (!ConfigureRegisters()) {
		return false;
	}

	_vyr_mag.set_scale(1.f / 12000.f); // 12000 LSB/gauss at +-2 G
	return true;
}

bool QMC5883P::Read(hrt_abstime now)
{
	int16_t data[3];
	uint8_t status;

	// The offset is 0x09 - 0x01 = 8: six axis bytes, then N_LSB and N_MSB, then the status.
	if (ReadAxesAndStatus(reg(Register::X_LSB), reg(Register::STATUS) - reg(Register::X_LSB), data, status) != 0) {
		return false;
	}

	// A reading without DRDY is a failure here, so old values are not published a second time.
	if ((status & STATUS_BIT::OVL) || !(status & STATUS_BIT::DRDY)) {
		return false;
	}

	_vyr_mag.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf));
	// Swaps x and y and negates all three, which is still a pure rotation: counts (100, 20, -30)
	// go out as (-20, -100, 30).
	_vyr_mag.update(now, negate(data[1]), negate(data[0]), negate(data[2]));
	return true;
}
