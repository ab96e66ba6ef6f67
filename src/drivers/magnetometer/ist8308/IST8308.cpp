/*
 * IST8308 driver: probe, reset, configuration and read cycle.
 */
#include "IST8308.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr/print.h>

namespace iSentek_IST8308
{
namespace
{

// Supplies the IST8308-specific steps to TableDrivenMagnetometer: identify the chip, soft-reset
// it, load the register table, then read and publish samples. The table leaves the chip measuring
// continuously, so this class has no step that starts a measurement. Read hands complete samples
// to _vyr_mag together with the error total of the shared counters.
constexpr uint8_t reg(Register r) { return static_cast<uint8_t>(r); }

// Written in this order; checked round-robin in this order.
constexpr register_config_t kRegisterConfig[] = {
	{reg(Register::ACTR), 0x00, 0x02},
	{reg(Register::CNTL1), 0x00, 0x60},
	{reg(Register::CNTL2), 0x06, 0x09},
	{reg(Register::CNTL3), 0x00, CNTL3_BIT::SRST},
	{reg(Register::CNTL4), 0x01, 0x02},
	{reg(Register::OSRCNTL), 0x2D, 0x12},
};

constexpr TableMachineTiming kTiming{50000, 10000, 10000, 1000000, false, 20000, false};

const MagnetometerCommand kCommand{
	"ist8308", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &IST8308::module_start,
};

} // namespace
} // namespace iSentek_IST8308

MAGNETOMETER_COMMAND_ENTRY(ist8308, IST8308, iSentek_IST8308::kCommand)

IST8308::IST8308(const I2CSPIDriverConfig &config) :
	TableDrivenMagnetometer(config, iSentek_IST8308::kTiming, iSentek_IST8308::kRegisterConfig,
				sizeof(iSentek_IST8308::kRegisterConfig) / sizeof(iSentek_IST8308::kRegisterConfig[0]),
				"ist8308: reset", "ist8308: bad register", "ist8308: bad transfer"),
	_vyr_mag(get_device_id(), config.rotation)
{
}

// Tries WAI up to three times, so one failed or wrong answer does not reject the chip. _retries is
// set to 1 only after the chip has identified itself.
int IST8308::probe()
{
	using namespace iSentek_IST8308;

	for (int i = 0; i < 3; i++) {
		const int wai = RegisterRead(reg(Register::WAI));

		if (wai == Device_ID) {
			_retries = 1;
			return 0;
		}

		if (_debug_enabled) {
			// The mask keeps the low byte, so a negative read result still prints as two digits:
			// -5 shows as 0xfb.
			vyr_printf("%s unexpected WAI 0x%02x\n", _name, wai & 0xff);
		}
	}

	return -1;
}

void IST8308::WriteReset()
{
	using namespace iSentek_IST8308;

	RegisterWrite(reg(Register::CNTL3), CNTL3_BIT::SRST);
}

bool IST8308::ResetComplete()
{
	using namespace iSentek_IST8308;

	const int cntl3 = RegisterRead(reg(Register::CNTL3));
	// The sign test is needed beside the mask: a failed read returning -2 has bit 0 clear and
	// would otherwise pass as a finished reset.
	return RegisterRead(reg(Register::WAI)) == Device_ID && cntl3 >= 0 && (cntl3 & CNTL3_BIT::SRST) == 0;
}

bool IST8308::Configure()
{
	if (!ConfigureRegisters()) {
		return false;
	}

	_vyr_mag.set_scale(0.00075757579f); // 1320 LSB/gauss
	return true;
}

bool IST8308::Read(hrt_abstime now)
{
	using namespace iSentek_IST8308;

	int16_t raw[3];

	// Any result but 1 means there is no complete new sample, so raw is not used and nothing is
	// published.
	if (ReadStatusAndAxes(reg(Register::STAT), STAT_BIT::DRDY, raw) != 1) {
		return false;
	}

	_vyr_mag.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf));
	_vyr_mag.update(now, raw[0], raw[1], negate(raw[2]));
	return true;
}
