/*
 * IST8310 driver: probe, register state machine and read cycle.
 */
#define MODULE_NAME "ist8310"

#include "IST8310.hpp"

#include <vyr/clock.h>
#include <vyr_common/log.h>

using namespace iSentek_IST8310;

namespace
{

// Written in this order; checked round-robin in this order.
constexpr register_config_t kRegisterConfig[] = {
	{static_cast<uint8_t>(Register::CNTL2), 0x00, CNTL2_BIT::SRST},
	{static_cast<uint8_t>(Register::CNTL3), 0x70, 0x00},
	{static_cast<uint8_t>(Register::AVGCNTL), 0x24, 0x1B},
	{static_cast<uint8_t>(Register::PDCNTL), 0xC0, 0x00},
};

constexpr uint8_t reg(Register r) { return static_cast<uint8_t>(r); }

// What one burst from STAT1 brings.
struct TransferBuffer {
	uint8_t STAT1;
	uint8_t DATAXL;
	uint8_t DATAXH;
	uint8_t DATAYL;
	uint8_t DATAYH;
	uint8_t DATAZL;
	uint8_t DATAZH;
};
static_assert(sizeof(TransferBuffer) == 7, "7 bytes from STAT1");

} // namespace

IST8310::IST8310(const I2CSPIDriverConfig &config) :
	RegisterTableDevice(config, kRegisterConfig, sizeof(kRegisterConfig) / sizeof(kRegisterConfig[0]),
			    "ist8310: bad register", "ist8310: bad transfer"),
	I2CSPIDriver(config),
	_vyr_mag(get_device_id(), config.rotation)
{
}

IST8310::~IST8310()
{
	perf_free(_reset_perf);
}

bool IST8310::Reset()
{
	_state = STATE::RESET;
	ScheduleClear();
	ScheduleNow();
	return true;
}

void IST8310::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_reset_perf);
	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
}

int IST8310::probe()
{
	// A chip can come up answering at another of its four addresses: a soft reset sent to each
	// brings it back to the configured one, which is polled for 50 ms.
	const uint16_t address = get_device_address();
	const hrt_abstime start = hrt_absolute_time();

	while (hrt_elapsed_time(&start) < 50000) {
		set_device_address(address);

		if (RegisterRead(reg(Register::WAI)) == Device_ID) {
			return 0;
		}

		for (uint16_t other = 0x0C; other <= 0x0F; other++) {
			set_device_address(other);
			RegisterWrite(reg(Register::CNTL2), CNTL2_BIT::SRST);
		}

		set_device_address(address);
		vyr_usleep(10000);
	}

	return -1;
}

void IST8310::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		RegisterWrite(reg(Register::CNTL2), CNTL2_BIT::SRST);
		_reset_timestamp = now;
		_failure_count = 0;
		_state = STATE::WAIT_FOR_RESET;
		perf_count(_reset_perf);
		ScheduleDelayed(50000);
		break;

	case STATE::WAIT_FOR_RESET: {
			const int cntl2 = RegisterRead(reg(Register::CNTL2));

			if (RegisterRead(reg(Register::WAI)) == Device_ID && cntl2 >= 0 && (cntl2 & CNTL2_BIT::SRST) == 0) {
				_state = STATE::CONFIGURE;
				ScheduleDelayed(10000);

			} else if (hrt_elapsed_time(&_reset_timestamp) > 1000000) {
				_state = STATE::RESET;
				ScheduleDelayed(100000);

			} else {
				ScheduleDelayed(10000);
			}
		}

		break;

	case STATE::CONFIGURE:
		if (ConfigureRegisters()) {
			_vyr_mag.set_scale(1.f / 1320.f); // 1320 LSB/gauss
			_state = STATE::MEASURE;
			ScheduleDelayed(20000);

		} else {
			if (hrt_elapsed_time(&_reset_timestamp) > 1000000) {
				_state = STATE::RESET;
			}

			ScheduleDelayed(100000);
		}

		break;

	case STATE::MEASURE:
		RegisterWrite(reg(Register::CNTL1), CNTL1_BIT::MODE_SINGLE_MEASUREMENT);
		_state = STATE::READ;
		ScheduleDelayed(20000);
		break;

	case STATE::READ: {
			TransferBuffer buffer{};
			bool success = false;

			if (RegisterRead(reg(Register::STAT1), reinterpret_cast<uint8_t *>(&buffer), sizeof(buffer)) != 0) {
				perf_count(_bad_transfer_perf);

			} else if (buffer.STAT1 & STAT1_BIT::DRDY) {
				const int16_t x = combine(buffer.DATAXL, buffer.DATAXH);
				const int16_t y = combine(buffer.DATAYL, buffer.DATAYH);
				const int16_t z = negate(combine(buffer.DATAZL, buffer.DATAZH));
				_vyr_mag.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf));
				_vyr_mag.update(now, x, y, z);
				success = true;
			}

			if (!ReadDone(success, now)) {
				Reset();
				return;
			}

			// Start the next measurement.
			RegisterWrite(reg(Register::CNTL1), CNTL1_BIT::MODE_SINGLE_MEASUREMENT);
			ScheduleDelayed(20000);
		}

		break;
	}
}
