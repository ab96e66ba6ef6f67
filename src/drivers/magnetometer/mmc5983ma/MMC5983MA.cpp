/*
 * MMC5983MA driver: the SET and RESET measurement pair.
 */
#include "MMC5983MA.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr/clock.h>

namespace mmc5983ma
{
namespace
{

const MagnetometerIdentity kIdentity{
	MMC5983MA_ADDR_PRODUCT_ID, 1, {MMC5983MA_PRODUCT_ID, 0, 0}, "%s MMC5983MA bad ID: %02x\n", "%s read_reg fail\n",
	false,
};

// Polls of a measurement that may find it not done before a new one is started.
constexpr uint8_t kMaxCollectRetries = 3;

// An 18-bit output in gauss about the middle of its scale.
float gauss(uint32_t value)
{
	// Each count adds 0.0000625 gauss, and 128000 counts give 0. The constant 8 drops out in
	// publish(), which only uses differences of two results.
	return static_cast<float>(value) * 0.0625f * 0.001f - 8.f;
}

const MagnetometerCommand kCommand{
	"mmc5983ma", true, true, I2C_SPEED, SPI_SPEED, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr,
	nullptr, nullptr, &MMC5983MA::module_start,
};

} // namespace
} // namespace mmc5983ma

MAGNETOMETER_COMMAND_ENTRY(mmc5983ma, MMC5983MA, mmc5983ma::kCommand)

MMC5983MA_I2C::MMC5983MA_I2C(const I2CSPIDriverConfig &config) : MagnetometerI2C(config, mmc5983ma::kIdentity) {}

MMC5983MA_SPI::MMC5983MA_SPI(const I2CSPIDriverConfig &config) : MagnetometerSPI(config, mmc5983ma::kIdentity, 0xC0) {}

MMC5983MA::MMC5983MA(device::Device *interface, const I2CSPIDriverConfig &config) :
	InterfaceDriver(interface, config)
{
}

MMC5983MA::~MMC5983MA()
{
	perf_free(_sample_count);
	perf_free(_comms_errors);
}

int MMC5983MA::init()
{
	using namespace mmc5983ma;

	// The reset comes first and gets 20 ms to finish, so that it cannot undo the bandwidth setting
	// written after it. Only then is the first measurement scheduled.
	interface_write_reg(*_interface, MMC5983MA_ADDR_CTRL_REG2, MMC5983MA_CTRL_REG2_RESET, _comms_errors);
	vyr_usleep(20000);
	interface_write_reg(*_interface, MMC5983MA_ADDR_CTRL_REG1, MMC5983MA_CTRL_REG1_BW, _comms_errors);
	ScheduleNow();
	return 0;
}

void MMC5983MA::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_count);
	perf_print_counter(_comms_errors);
}

void MMC5983MA::publish()
{
	using namespace mmc5983ma;

	const SensorData &s = _measurements[0]; // after the SET pulse
	const SensorData &r = _measurements[1]; // after the RESET pulse
	// Joins an 18-bit output: out0 is bits 17 to 10, out1 bits 9 to 2, and the low two bits come
	// from the byte the axes share, at the axis's own shift. 0x80, 0x00 and 0x40 with shift 6 give
	// 131073.
	const auto axis = [](uint8_t out0, uint8_t out1, uint8_t out2, int shift) {
		return static_cast<uint32_t>(out0) << 10 | static_cast<uint32_t>(out1) << 2 | ((out2 >> shift) & 3u);
	};

	// The pulses flip the sign of the field but not of the offset. A field of 0.22 with an offset
	// of 0.4 reads 0.62 and 0.18, and half the difference is 0.22. For y the terms are swapped,
	// which negates that axis.
	const float x = (gauss(axis(s.xout0, s.xout1, s.xyzout2, 6)) - gauss(axis(r.xout0, r.xout1, r.xyzout2, 6))) / 2.f;
	const float y = (gauss(axis(r.yout0, r.yout1, r.xyzout2, 4)) - gauss(axis(s.yout0, s.yout1, s.xyzout2, 4))) / 2.f;
	const float z = (gauss(axis(s.zout0, s.zout1, s.xyzout2, 2)) - gauss(axis(r.zout0, r.zout1, r.xyzout2, 2))) / 2.f;
	// Set before update(), so that this sample already carries the current count.
	_vyr_mag.set_error_count(perf_event_count(_comms_errors));
	_vyr_mag.update(hrt_absolute_time(), x, y, z);
}

void MMC5983MA::RunImpl()
{
	using namespace mmc5983ma;

	switch (_state) {
	case State::Measure:
		interface_write_reg(*_interface, MMC5983MA_ADDR_CTRL_REG0,
				    _sample_index == 0 ? MMC5983MA_CTRL_REG0_MEASURE_SET : MMC5983MA_CTRL_REG0_MEASURE_RESET, _comms_errors);
		_collect_retries = 0;
		_state = State::Collect;
		ScheduleDelayed(MMC5983MA_CONVERSION_INTERVAL);
		break;

	case State::Collect: {
			const uint8_t status = interface_read_reg(*_interface, MMC5983MA_ADDR_STATUS_REG, _comms_errors);

			if (!(status & MMC5983MA_STATUS_MEAS_DONE)) {
				perf_count(_comms_errors);
				_collect_retries++;

				// The fourth poll in vain gives up. _sample_index is kept, so a finished SET
				// reading is still used and only the missing one is repeated.
				if (_collect_retries > kMaxCollectRetries) {
					_state = State::Measure; // a new measurement of the same pulse
				}

				ScheduleDelayed(MMC5983MA_CONVERSION_INTERVAL);
				break;
			}

			// One read fills the whole struct, so its fields must stay in register order. A
			// failure discards the pair and pauses for 100 ms before starting over with SET.
			if (_interface->read(MMC5983MA_ADDR_XOUT_0, &_measurements[_sample_index], sizeof(SensorData)) != 0) {
				perf_count(_comms_errors);
				_sample_index = 0;
				_state = State::Measure;
				ScheduleDelayed(100000);
				break;
			}

			// The first reading moves the index to 1 and selects the RESET pulse; the second
			// completes the pair.
			if (++_sample_index == 2) {
				publish();
				_sample_index = 0;
				perf_count(_sample_count);
			}

			_state = State::Measure;
			ScheduleNow();
		}
		break;
	}
}
