/*
 * AK09916 driver: probe, reset, configuration and read cycle.
 */
#define MODULE_NAME "ak09916"

#include "AK09916.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr_common/log.h>

using namespace AKM_AK09916;

namespace
{

constexpr uint8_t reg(Register r) { return static_cast<uint8_t>(r); }

// Continuous measurement at 50 Hz.
constexpr register_config_t kRegisterConfig[] = {
	{reg(Register::CNTL2), CNTL2_BIT::MODE3, 0x19},
};

// The times are in microseconds: 20000 is the 20 ms read period that goes with the chip's 50 Hz,
// and 30000000 the 30 s after which a failing reset or configuration starts over.
constexpr TableMachineTiming kTiming{100000, 100000, 100000, 30000000, true, 20000, false};

// What one burst from ST1 brings.
struct TransferBuffer {
	uint8_t ST1;
	uint8_t HXL;
	uint8_t HXH;
	uint8_t HYL;
	uint8_t HYH;
	uint8_t HZL;
	uint8_t HZH;
	// Read() makes no use of this byte, but it lies between HZH and ST2, so the burst has to carry
	// it to reach the overflow bit.
	uint8_t TMPS;
	uint8_t ST2;
};
// Read() fills the struct as raw bytes, so the members must stay in register order and without
// padding.
static_assert(sizeof(TransferBuffer) == 9, "9 bytes from ST1");

const MagnetometerCommand kCommand{
	"ak09916", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &AK09916::module_start,
};

} // namespace

MAGNETOMETER_COMMAND_ENTRY(ak09916, AK09916, kCommand)

AK09916::AK09916(const I2CSPIDriverConfig &config) :
	TableDrivenMagnetometer(config, kTiming, kRegisterConfig, sizeof(kRegisterConfig) / sizeof(kRegisterConfig[0]),
				"ak09916: reset", "ak09916: bad register", "ak09916: bad transfer"),
	_vyr_mag(get_device_id(), config.rotation)
{
}

AK09916::~AK09916()
{
	perf_free(_magnetic_sensor_overflow_perf);
}

void AK09916::print_status()
{
	I2CSPIDriverBase::print_status();

	const char *variant = "Unknown";

	switch (_device) {
	case AKTYPE::AK09916: variant = "AK09916"; break;

	case AKTYPE::AK09918: variant = "AK09918"; break;

	case AKTYPE::AK09915: variant = "AK09915"; break;
	}

	VYR_INFO("Variant: %s", variant);
	perf_print_counter(reset_perf());
	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_magnetic_sensor_overflow_perf);
}

// A wrong company ID fails at once; only an unrecognised WIA2 is read again, up to three passes in
// all. The variant found is kept in _device for ResetComplete() and print_status().
int AK09916::probe()
{
	for (int i = 0; i < 3; i++) {
		if (RegisterRead(reg(Register::WIA1)) != Company_ID) {
			return -1;
		}

		const int wia2 = RegisterRead(reg(Register::WIA2));

		if (wia2 == static_cast<int>(AKTYPE::AK09916) || wia2 == static_cast<int>(AKTYPE::AK09918)
		    || wia2 == static_cast<int>(AKTYPE::AK09915)) {
			_device = static_cast<AKTYPE>(wia2);
			return 0;
		}
	}

	return -1;
}

void AK09916::WriteReset()
{
	RegisterWrite(reg(Register::CNTL3), CNTL3_BIT::SRST);
}

// The chip has to answer with the same variant that probe() found, not just with one of the
// family.
bool AK09916::ResetComplete()
{
	return RegisterRead(reg(Register::WIA1)) == Company_ID
	       && RegisterRead(reg(Register::WIA2)) == static_cast<int>(_device);
}

bool AK09916::Configure()
{
	_retries = 2;

	if (!ConfigureRegisters()) {
		return false;
	}

	// One gauss is 100 uT, so 200 counts are 30 uT, published as 0.3 gauss.
	_vyr_mag.set_scale(0.0015f); // 0.15 uT per count
	return true;
}

bool AK09916::Read(hrt_abstime now)
{
	TransferBuffer buffer{};

	if (RegisterRead(reg(Register::ST1), reinterpret_cast<uint8_t *>(&buffer), sizeof(buffer)) != 0) {
		perf_count(_bad_transfer_perf);
		return false;
	}

	// Tested before DRDY, so an overflow is counted whether or not the sample is flagged as new.
	if (buffer.ST2 & ST2_BIT::HOFL) {
		perf_count(_magnetic_sensor_overflow_perf);
		return false;
	}

	// No new sample also returns false, but raises none of the counters here.
	if (!(buffer.ST1 & ST1_BIT::DRDY)) {
		return false;
	}

	// Set before update() so that the sample going out already carries the failures before it: ten
	// overflows in a row show as 10 in the next good sample.
	_vyr_mag.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf)
				 + perf_event_count(_magnetic_sensor_overflow_perf));
	_vyr_mag.update(now, combine(buffer.HXL, buffer.HXH), combine(buffer.HYL, buffer.HYH),
			combine(buffer.HZL, buffer.HZH));
	return true;
}
