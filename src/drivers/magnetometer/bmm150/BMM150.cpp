/*
 * BMM150 driver: probe, reset, self test, trim coefficients, configuration and read cycle.
 */
#define MODULE_NAME "bmm150"

#include "BMM150.hpp"

#include "bmm150_compensation.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr_common/log.h>

using namespace Bosch_BMM150;

namespace
{

constexpr uint8_t reg(Register r) { return static_cast<uint8_t>(r); }

// Written in this order; checked round-robin in this order. REPXY and REPZ hold exactly 0x17
// and 0x52 (repetitions of the x/y and z measurements).
constexpr register_config_t kRegisterConfig[] = {
	{reg(Register::POWER_CONTROL), POWER_CONTROL_BIT::PowerControl, POWER_CONTROL_BIT::SoftReset},
	{reg(Register::OP_MODE), OP_MODE_BIT::ODR_20HZ_SET, 0x17},
	{reg(Register::REPXY), 0x17, 0xE8},
	{reg(Register::REPZ), 0x52, 0xAD},
};

// Self tests that may fail, each followed by a reset, before the driver measures anyway.
constexpr uint64_t kSelfTestResets = 4;

// What one burst from DATAX_LSB brings.
struct TransferBuffer {
	uint8_t DATAX_LSB;
	uint8_t DATAX_MSB;
	uint8_t DATAY_LSB;
	uint8_t DATAY_MSB;
	uint8_t DATAZ_LSB;
	uint8_t DATAZ_MSB;
	uint8_t RHALL_LSB;
	uint8_t RHALL_MSB;
	uint8_t STATUS;
};
// Read() lets the burst write straight over this struct, so a padding byte would shift the fields
// behind it onto the wrong registers.
static_assert(sizeof(TransferBuffer) == 9, "9 bytes from DATAX_LSB");

const MagnetometerCommand kCommand{
	"bmm150", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &BMM150::module_start,
};

} // namespace

MAGNETOMETER_COMMAND_ENTRY(bmm150, BMM150, kCommand)

BMM150::BMM150(const I2CSPIDriverConfig &config) :
	RegisterTableDevice(config, kRegisterConfig, sizeof(kRegisterConfig) / sizeof(kRegisterConfig[0]),
			    "bmm150: bad register", "bmm150: bad transfer"),
	I2CSPIDriver(config),
	_vyr_mag(get_device_id(), config.rotation)
{
}

BMM150::~BMM150()
{
	perf_free(_reset_perf);
	perf_free(_overflow_perf);
	perf_free(_self_test_failed_perf);
}

bool BMM150::Reset()
{
	// From suspend, so that the soft reset starts from the chip's power-on state.
	RegisterWrite(reg(Register::POWER_CONTROL), 0);
	_state = STATE::RESET;
	// The 50 ms interval of the READ state has to be cancelled first; the RESET state then runs
	// once, 1 ms later, and sends the soft reset itself.
	ScheduleClear();
	ScheduleDelayed(1000);
	return true;
}

void BMM150::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_reset_perf);
	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_overflow_perf);
	perf_print_counter(_self_test_failed_perf);
}

int BMM150::probe()
{
	// A powered or a suspended chip is accepted. An identity of 0 counts only when the power bit
	// was read as clear, so a powered device answering 0 is turned down, and so is a failed read
	// of POWER_CONTROL. Three misses give -1.
	for (int i = 0; i < 3; i++) {
		const int power_control = RegisterRead(reg(Register::POWER_CONTROL));
		const int chip_id = RegisterRead(reg(Register::CHIP_ID));

		if (chip_id == chip_identification_number) {
			return 0;
		}

		// A chip in suspend mode answers its identity with 0.
		if (chip_id == 0 && power_control >= 0 && (power_control & POWER_CONTROL_BIT::PowerControl) == 0) {
			return 0;
		}
	}

	return -1;
}

float BMM150::compensate_x(int16_t x, uint16_t rhall) const
{
	return Bosch_BMM150::compensate_x(_trim_data, x, rhall);
}

float BMM150::compensate_y(int16_t y, uint16_t rhall) const
{
	return Bosch_BMM150::compensate_y(_trim_data, y, rhall);
}

float BMM150::compensate_z(int16_t z, uint16_t rhall) const
{
	return Bosch_BMM150::compensate_z(_trim_data, z, rhall);
}

// Fills _trim_data from three bursts, and only after the last has succeeded, so a failed transfer
// leaves the old coefficients whole. False also covers coefficients read as 0; RunImpl() answers
// both with a reset.
bool BMM150::ReadTrim()
{
	uint8_t xy1[2] {};
	uint8_t z4[4] {};
	uint8_t z2[10] {};

	if (RegisterRead(reg(Register::DIG_X1), xy1, sizeof(xy1)) != 0
	    || RegisterRead(reg(Register::DIG_Z4_LSB), z4, sizeof(z4)) != 0
	    || RegisterRead(reg(Register::DIG_Z2_LSB), z2, sizeof(z2)) != 0) {
		return false;
	}

	_trim_data.dig_x1 = static_cast<int8_t>(xy1[0]);
	_trim_data.dig_y1 = static_cast<int8_t>(xy1[1]);
	_trim_data.dig_z4 = combine(z4[0], z4[1]);
	_trim_data.dig_x2 = static_cast<int8_t>(z4[2]);
	_trim_data.dig_y2 = static_cast<int8_t>(z4[3]);
	_trim_data.dig_z2 = combine(z2[0], z2[1]);
	_trim_data.dig_z1 = static_cast<uint16_t>(z2[3] << 8 | z2[2]);
	// Bit 7 of the high byte is not part of this 15-bit value: bytes 0xD7 and 0x19 give 0x19 * 256
	// + 215 = 6615.
	_trim_data.dig_xyz1 = static_cast<uint16_t>((z2[5] & 0x7F) << 8 | z2[4]);
	_trim_data.dig_z3 = combine(z2[6], z2[7]);
	_trim_data.dig_xy2 = static_cast<int8_t>(z2[8]);
	_trim_data.dig_xy1 = z2[9];

	// With one of these at 0 the compensation returns 0 for z, and with dig_xyz1 at 0 also for x
	// and y, so the driver would publish zeros as a field.
	return _trim_data.dig_xyz1 != 0 && _trim_data.dig_z2 != 0 && _trim_data.dig_z1 != 0;
}

bool BMM150::Read(hrt_abstime now)
{
	TransferBuffer buffer{};

	if (RegisterRead(reg(Register::DATAX_LSB), reinterpret_cast<uint8_t *>(&buffer), sizeof(buffer)) != 0) {
		perf_count(_bad_transfer_perf);
		return false;
	}

	// 14 bits, with the low two bits of RHALL_LSB left out: 0x6D and 0x61 give 109 * 64 + 24 =
	// 7000, and bit 0 of 0x61 marks the sample as new.
	const uint16_t rhall = static_cast<uint16_t>(buffer.RHALL_MSB << 6 | buffer.RHALL_LSB >> 2);

	if (!(buffer.RHALL_LSB & 0x01) || rhall == 0) {
		return false; // no new data
	}

	// 13-bit x and y, 15-bit z, left-aligned in their registers.
	const int16_t x = static_cast<int16_t>(static_cast<int8_t>(buffer.DATAX_MSB) * 32 | buffer.DATAX_LSB >> 3);
	// The high byte carries the sign, and its product has five clear low bits for the OR to fill:
	// 0xDA and 0x80 give -38 * 32 = -1216, then | 16 = -1200.
	const int16_t y = static_cast<int16_t>(static_cast<int8_t>(buffer.DATAY_MSB) * 32 | buffer.DATAY_LSB >> 3);
	const int16_t z = static_cast<int16_t>(static_cast<int8_t>(buffer.DATAZ_MSB) * 128 | buffer.DATAZ_LSB >> 1);

	// Has to come before the compensation, which turns an overflowed axis into 0 and would pass it
	// off as a real reading. High byte 0x80 with a zero low byte gives -4096 for x.
	if ((buffer.STATUS & STATUS_BIT::Overflow) || x == OVERFLOW_XYAXES || y == OVERFLOW_XYAXES || z == OVERFLOW_ZAXIS) {
		perf_count(_overflow_perf);
		return false;
	}

	_vyr_mag.set_error_count(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf)
				 + perf_event_count(_self_test_failed_perf));
	_vyr_mag.update(now, compensate_x(x, rhall), compensate_y(y, rhall), compensate_z(z, rhall));
	return true;
}

void BMM150::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		RegisterWrite(reg(Register::POWER_CONTROL), POWER_CONTROL_BIT::SoftReset | POWER_CONTROL_BIT::PowerControl);
		// The time limits of the later states count from here: 1 s for the reset and the
		// configuration, 3 s for the self test.
		_reset_timestamp = now;
		_failure_count = 0;
		_state = STATE::WAIT_FOR_RESET;
		perf_count(_reset_perf);
		ScheduleDelayed(10000);
		break;

	case STATE::WAIT_FOR_RESET: {
			const int power_control = RegisterRead(reg(Register::POWER_CONTROL));

			// Ready means powered, both soft-reset bits back at 0 and OP_MODE reading exactly
			// sleep. A failed read is negative and could show set bits, hence the sign check
			// before the masks.
			if (RegisterRead(reg(Register::CHIP_ID)) == chip_identification_number && power_control >= 0
			    && (power_control & POWER_CONTROL_BIT::PowerControl)
			    && (power_control & POWER_CONTROL_BIT::SoftReset) == 0
			    && RegisterRead(reg(Register::OP_MODE)) == OP_MODE_BIT::Opmode_Sleep) {
				RegisterSetAndClearBits(reg(Register::OP_MODE), OP_MODE_BIT::Self_Test, 0);
				_state = STATE::SELF_TEST_CHECK;
				ScheduleDelayed(10000);

			} else if (now - _reset_timestamp > 1000000) {
				_state = STATE::RESET;
				ScheduleDelayed(100000);

			} else {
				ScheduleDelayed(10000);
			}
		}

		break;

	case STATE::SELF_TEST_CHECK: {
			const int op_mode = RegisterRead(reg(Register::OP_MODE));

			if (op_mode < 0 || (op_mode & OP_MODE_BIT::Self_Test)) {
				if (now - _reset_timestamp >= 3000000) {
					_state = STATE::RESET;
					ScheduleDelayed(10000);

				} else {
					ScheduleDelayed(100000);
				}

				break;
			}

			const int x = RegisterRead(reg(Register::DATAX_LSB));
			const int y = RegisterRead(reg(Register::DATAY_LSB));
			const int z = RegisterRead(reg(Register::DATAZ_LSB));

			// Bit 0 of each low byte is that axis's verdict, and the AND needs it set in all
			// three. Without the sign checks an error of -1, which has bit 0 set, would pass.
			if (x >= 0 && y >= 0 && z >= 0 && (x & y & z & 0x01)) {
				_state = STATE::READ_TRIM;
				ScheduleDelayed(10000);

			} else if (perf_event_count(_self_test_failed_perf) >= kSelfTestResets) {
				// The counter stands at 4 or more here and is not raised for this failure. Nothing
				// in this driver clears it, so after a later reset a single failing self test
				// leads straight here.
				VYR_ERR("self test still failing after 5 attempts");
				_state = STATE::READ_TRIM;
				ScheduleDelayed(10000);

			} else {
				VYR_ERR("self test failed, resetting");
				perf_count(_self_test_failed_perf);
				_state = STATE::RESET;
				ScheduleDelayed(1000000);
			}
		}

		break;

	case STATE::READ_TRIM:
		if (ReadTrim()) {
			_state = STATE::CONFIGURE;
			ScheduleDelayed(1000);

		} else {
			perf_count(_bad_register_perf);
			_state = STATE::RESET;
			ScheduleDelayed(100000);
		}

		break;

	case STATE::CONFIGURE:
		if (ConfigureRegisters()) {
			_vyr_mag.set_scale(0.01f); // microtesla to gauss
			_state = STATE::READ;
			// READ does not schedule itself; this interval keeps it running until Reset() clears
			// it.
			ScheduleOnInterval(50000, 50000);

		} else {
			if (now - _reset_timestamp > 1000000) {
				_state = STATE::RESET;
			}

			ScheduleDelayed(100000);
		}

		break;

	case STATE::READ:
		if (!ReadDone(Read(now), now)) {
			Reset();
		}

		break;
	}
}
