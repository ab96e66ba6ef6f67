/*
 * AK8963 driver: probe, reset, sensitivity adjustments, configuration and read cycle.
 */
#include "AK8963.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr/print.h>

namespace AKM_AK8963
{
namespace
{

constexpr uint8_t reg(Register r) { return static_cast<uint8_t>(r); }

// The register table, the reset path and Configure() share this value, so that what is written is
// also what RegisterCheck() expects.
constexpr uint8_t kContinuous16 = CNTL1_BIT::CONTINUOUS_MODE_2 | CNTL1_BIT::BIT_16;

constexpr register_config_t kRegisterConfig[] = {
	{reg(Register::CNTL1), kContinuous16, 0x00},
};

// What one burst from ST1 brings.
struct TransferBuffer {
	uint8_t ST1;
	uint8_t HXL;
	uint8_t HXH;
	uint8_t HYL;
	uint8_t HYH;
	uint8_t HZL;
	uint8_t HZH;
	uint8_t ST2;
};
static_assert(sizeof(TransferBuffer) == 8, "8 bytes from ST1");

const MagnetometerCommand kCommand{
	"ak8963", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &AK8963::module_start,
};

} // namespace
} // namespace AKM_AK8963

MAGNETOMETER_COMMAND_ENTRY(ak8963, AK8963, AKM_AK8963::kCommand)

AK8963::AK8963(const I2CSPIDriverConfig &config) :
	RegisterTableDevice(config, AKM_AK8963::kRegisterConfig,
			    sizeof(AKM_AK8963::kRegisterConfig) / sizeof(AKM_AK8963::kRegisterConfig[0]),
			    "ak8963: bad register", "ak8963: bad transfer"),
	I2CSPIDriver(config),
	_vyr_mag(get_device_id(), config.rotation)
{
}

AK8963::~AK8963()
{
	perf_free(_transfer_perf);
	perf_free(_magnetic_sensor_overflow_perf);
}

// Only prepares the reset: the command itself is sent by the RESET state on the next run.
// ScheduleClear() comes first to drop the 10 ms read interval, which would otherwise keep firing
// during the reset waits.
bool AK8963::Reset()
{
	_state = STATE::RESET;
	ScheduleClear();
	ScheduleNow();
	return true;
}

void AK8963::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_transfer_perf);
	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_magnetic_sensor_overflow_perf);
}

int AK8963::probe()
{
	using namespace AKM_AK8963;

	const int wia = RegisterRead(reg(Register::WIA));

	if (wia == Device_ID) {
		return 0;
	}

	if (_debug_enabled) {
		vyr_printf("%s unexpected WIA 0x%02x\n", _name, wia & 0xff);
	}

	return -1;
}

bool AK8963::Configure()
{
	using namespace AKM_AK8963;

	// Written as a whole: the mode and the resolution are the register's only bits.
	RegisterWrite(reg(Register::CNTL1), kContinuous16);

	// The write counts only once the register checks out; on false, RunImpl() tries again every
	// 100 ms until 1 s after the reset.
	if (!RegisterCheck(_register_cfg[0])) {
		return false;
	}

	_vyr_mag.set_scale(0.0015f); // 0.15 uT per count in 16-bit mode
	return true;
}

// Checks one table entry per call and moves on to the next; with a single entry the index stays at
// (0 + 1) % 1 = 0. On false, Reset() has already set the state and the schedule, so the caller
// must return without changing either.
bool AK8963::CheckRegister(hrt_abstime timestamp_sample)
{
	if (RegisterCheck(_register_cfg[_checked_register])) {
		_last_config_check_timestamp = timestamp_sample;
		_checked_register = static_cast<uint8_t>((_checked_register + 1) % size_register_cfg);
		return true;
	}

	perf_count(_bad_register_perf);
	Reset();
	return false;
}

// Each run handles one state and schedules the next. The first start goes through the reset twice:
// RESET, WAIT_FOR_RESET, READ_SENSITIVITY_ADJUSTMENTS, then RESET, WAIT_FOR_RESET, CONFIGURE,
// READ. Later resets skip the adjustments, which stay loaded in the object.
void AK8963::RunImpl()
{
	using namespace AKM_AK8963;

	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		RegisterWrite(reg(Register::CNTL2), CNTL2_BIT::SRST);
		// The 1 s limits of both WAIT_FOR_RESET and CONFIGURE count from here.
		_reset_timestamp = now;
		_consecutive_failures = 0;
		_state = STATE::WAIT_FOR_RESET;
		ScheduleDelayed(100000);
		break;

	case STATE::WAIT_FOR_RESET:
		if (RegisterRead(reg(Register::WIA)) == Device_ID) {
			if (!_sensitivity_adjustments_loaded) {
				RegisterWrite(reg(Register::CNTL1), CNTL1_BIT::FUSE_ROM_ACCESS_MODE | CNTL1_BIT::BIT_16);
				_state = STATE::READ_SENSITIVITY_ADJUSTMENTS;

			} else {
				// The mode is set one 100 ms wait ahead of CONFIGURE, which writes it again and
				// checks it.
				RegisterWrite(reg(Register::CNTL1), kContinuous16);
				_state = STATE::CONFIGURE;
			}

		} else if (now - _reset_timestamp > 1000000) {
			_state = STATE::RESET;
		}

		ScheduleDelayed(100000);
		break;

	case STATE::READ_SENSITIVITY_ADJUSTMENTS: {
			uint8_t asa[3] {};

			if (RegisterRead(reg(Register::ASAX), asa, sizeof(asa)) == 0) {
				bool all_valid = true;

				for (int i = 0; i < 3; i++) {
					// The fuse ROM of a chip that lost it reads all zeros or all ones.
					if (asa[i] != 0x00 && asa[i] != 0xFF) {
						// A byte of 128 means a factor of 1; 0xC0 (192) gives 64 / 256 + 1 = 1.25
						// and 0x60 (96) gives -32 / 256 + 1 = 0.875.
						_sensitivity[i] = (static_cast<float>(asa[i]) - 128.f) / 256.f + 1.f;

					} else {
						all_valid = false;
					}
				}

				// One bad byte leaves the flag false, as does a failed transfer, and all three are
				// read again after the next reset. Factors already stored from such a pass are not
				// used, since CONFIGURE and READ are reached only with the flag set.
				_sensitivity_adjustments_loaded = all_valid;
			}

			// Leave fuse ROM access through power-down; the next pass through the reset configures.
			RegisterWrite(reg(Register::CNTL1), CNTL1_BIT::POWER_DOWN_MODE);
			_state = STATE::RESET;
			ScheduleDelayed(100000);
		}

		break;

	case STATE::CONFIGURE:
		if (Configure()) {
			_state = STATE::READ;
			ScheduleOnInterval(10000, 10000);

		} else {
			if (now - _reset_timestamp > 1000000) {
				_state = STATE::RESET;
			}

			ScheduleDelayed(100000);
		}

		break;

	case STATE::READ: {
			TransferBuffer buffer{};
			perf_begin(_transfer_perf);
			// Taken right before the transfer, so the sample's time does not include the time on
			// the bus.
			const hrt_abstime timestamp_sample = hrt_absolute_time();
			const bool read = RegisterRead(reg(Register::ST1), reinterpret_cast<uint8_t *>(&buffer), sizeof(buffer)) == 0;
			perf_end(_transfer_perf);
			// Stays false also for a sample that is not ready or lacks the 16-bit flag; these
			// count as consecutive failures but in no performance counter.
			bool success = false;

			if (!read) {
				perf_count(_bad_transfer_perf);

			} else if (buffer.ST2 & ST2_BIT::HOFL) {
				perf_count(_magnetic_sensor_overflow_perf);

			} else if ((buffer.ST1 & ST1_BIT::DRDY) && (buffer.ST2 & ST2_BIT::BITM)) {
				// Each chip axis times its own adjustment, then turned: x = HY, y = -HX, z = HZ.
				const float x = static_cast<float>(combine(buffer.HYL, buffer.HYH)) * _sensitivity[1];
				// Negated as an integer before scaling; raw -32768 has no positive counterpart in
				// 16 bits and becomes 32767.
				const float y = static_cast<float>(negate(combine(buffer.HXL, buffer.HXH))) * _sensitivity[0];
				const float z = static_cast<float>(combine(buffer.HZL, buffer.HZH)) * _sensitivity[2];
				_vyr_mag.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf)
							 + perf_event_count(_magnetic_sensor_overflow_perf));
				_vyr_mag.update(timestamp_sample, x, y, z);
				success = true;
			}

			if (success) {
				_consecutive_failures = 0;

				// While reads succeed, the register is checked only once more than 100 ms have
				// passed since the last good check, which keeps bus traffic low.
				if (timestamp_sample - _last_config_check_timestamp > 100000 && !CheckRegister(timestamp_sample)) {
					return;
				}

			} else {
				_consecutive_failures++;

				// After a failed read the register is checked at once, since a chip that lost its
				// configuration would go on failing. Returning here avoids a second Reset().
				if (!CheckRegister(timestamp_sample)) {
					return;
				}

				// Ten failures in a row are tolerated and the eleventh resets; one good sample
				// sets the count back to zero.
				if (_consecutive_failures > 10) {
					Reset();
				}
			}
		}

		break;
	}
}
