/*
 * IST8310 driver: probe, reset, configuration and read cycle.
 */
#include "IST8310.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr/clock.h>

namespace iSentek_IST8310
{
namespace
{

// Supplies the IST8310-specific steps to TableDrivenMagnetometer: find the chip, soft-reset it,
// load the register table, then alternate between starting a measurement and reading it. Unlike
// the IST8308, this chip measures once per command, so each sample depends on an earlier
// StartMeasurement. Read passes complete samples and the shared error counts to _vyr_mag.
constexpr uint8_t reg(Register r) { return static_cast<uint8_t>(r); }

// Written in this order; checked round-robin in this order.
constexpr register_config_t kRegisterConfig[] = {
	{reg(Register::CNTL2), 0x00, CNTL2_BIT::SRST},
	{reg(Register::CNTL3), 0x70, 0x00},
	{reg(Register::AVGCNTL), 0x24, 0x1B},
	{reg(Register::PDCNTL), 0xC0, 0x00},
};

constexpr TableMachineTiming kTiming{50000, 10000, 10000, 1000000, false, 20000, true};

const MagnetometerCommand kCommand{
	"ist8310", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &IST8310::module_start,
};

} // namespace
} // namespace iSentek_IST8310

MAGNETOMETER_COMMAND_ENTRY(ist8310, IST8310, iSentek_IST8310::kCommand)

IST8310::IST8310(const I2CSPIDriverConfig &config) :
	TableDrivenMagnetometer(config, iSentek_IST8310::kTiming, iSentek_IST8310::kRegisterConfig,
				sizeof(iSentek_IST8310::kRegisterConfig) / sizeof(iSentek_IST8310::kRegisterConfig[0]),
				"ist8310: reset", "ist8310: bad register", "ist8310: bad transfer"),
	_vyr_mag(get_device_id(), config.rotation)
{
}

int IST8310::probe()
{
	using namespace iSentek_IST8310;

	// A chip can come up answering at another of its four addresses: a soft reset sent to each
	// brings it back to the configured one, which is polled for 50 ms.
	const uint16_t address = get_device_address();
	const hrt_abstime start = hrt_absolute_time();

	// Bounded by time, not by tries: with a 10 ms sleep in each pass, 50 ms allows about five
	// passes. WAI is read before the first resets go out, so a chip already at its configured
	// address is accepted without one.
	while (hrt_elapsed_time(&start) < 50000) {
		set_device_address(address);

		if (RegisterRead(reg(Register::WAI)) == Device_ID) {
			return 0;
		}

		// The range includes the configured address, so a chip there that failed to identify
		// itself is reset too. Write results are ignored because most of these addresses normally
		// have nothing to acknowledge them.
		for (uint16_t other = 0x0C; other <= 0x0F; other++) {
			set_device_address(other);
			RegisterWrite(reg(Register::CNTL2), CNTL2_BIT::SRST);
		}

		// Restored before the wait, so that the driver is back on its configured address when the
		// loop times out as well.
		set_device_address(address);
		vyr_usleep(10000);
	}

	return -1;
}

void IST8310::WriteReset()
{
	using namespace iSentek_IST8310;

	RegisterWrite(reg(Register::CNTL2), CNTL2_BIT::SRST);
}

bool IST8310::ResetComplete()
{
	using namespace iSentek_IST8310;

	const int cntl2 = RegisterRead(reg(Register::CNTL2));
	// A negative cntl2 is a failed read; its bit 0 may happen to be clear, so the mask alone would
	// not do.
	return RegisterRead(reg(Register::WAI)) == Device_ID && cntl2 >= 0 && (cntl2 & CNTL2_BIT::SRST) == 0;
}

bool IST8310::Configure()
{
	if (!ConfigureRegisters()) {
		return false;
	}

	_vyr_mag.set_scale(1.f / 1320.f); // 1320 LSB/gauss
	return true;
}

void IST8310::StartMeasurement()
{
	using namespace iSentek_IST8310;

	RegisterWrite(reg(Register::CNTL1), CNTL1_BIT::MODE_SINGLE_MEASUREMENT);
}

bool IST8310::Read(hrt_abstime now)
{
	using namespace iSentek_IST8310;

	int16_t raw[3];

	if (ReadStatusAndAxes(reg(Register::STAT1), STAT1_BIT::DRDY, raw) != 1) {
		return false;
	}

	_vyr_mag.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf));
	// The chip's z axis is published with its sign turned. -32768 becomes 32767, since +32768 does
	// not fit in 16 bits.
	_vyr_mag.update(now, raw[0], raw[1], negate(raw[2]));
	return true;
}
