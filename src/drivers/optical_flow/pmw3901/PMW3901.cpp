/*
 * pmw3901: sensor initialisation, the integrating read cycle and the shell command.
 */
#define MODULE_NAME "pmw3901"

#include "PMW3901.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>
#include <vyr/clock.h>
#include <vyr/print.h>

#include <math.h>

namespace
{

constexpr uint32_t kCycleUs = 10000;
constexpr uint32_t kFirstRunUs = 1000;
// Limit per axis for a single read; exactly 240 or -240 is still accepted.
constexpr int16_t kMaxCounts = 240;
// About 385 counts to a radian, so a sum of 77 counts is 0.2 rad.
constexpr float kRadPerCount = 0.0025974025f;

// The chip maker's performance optimisation settings, after the trim.
constexpr uint8_t kPerformance[][2] = {
	{0x7F, 0x00}, {0x61, 0xAD}, {0x7F, 0x03}, {0x40, 0x00}, {0x7F, 0x05}, {0x41, 0xB3}, {0x43, 0xF1}, {0x45, 0x14},
	{0x5B, 0x32}, {0x5F, 0x34}, {0x7B, 0x08}, {0x7F, 0x06}, {0x44, 0x1B}, {0x40, 0xBF}, {0x4E, 0x3F}, {0x7F, 0x08},
	{0x65, 0x20}, {0x6A, 0x18}, {0x7F, 0x09}, {0x4F, 0xAF}, {0x5F, 0x40}, {0x48, 0x80}, {0x49, 0x80}, {0x57, 0x77},
	{0x60, 0x78}, {0x61, 0x78}, {0x62, 0x08}, {0x63, 0x50}, {0x7F, 0x0A}, {0x45, 0x60}, {0x7F, 0x00}, {0x4D, 0x11},
	{0x55, 0x80}, {0x74, 0x21}, {0x75, 0x1F}, {0x4A, 0x78}, {0x4B, 0x78}, {0x44, 0x08}, {0x45, 0x50}, {0x64, 0xFF},
	{0x65, 0x1F}, {0x7F, 0x14}, {0x65, 0x67}, {0x66, 0x08}, {0x63, 0x70}, {0x7F, 0x15}, {0x48, 0x48}, {0x7F, 0x07},
	{0x41, 0x0D}, {0x43, 0x14}, {0x4B, 0x0E}, {0x45, 0x0F}, {0x44, 0x42}, {0x4C, 0x80}, {0x7F, 0x10}, {0x5B, 0x02},
	{0x7F, 0x07}, {0x40, 0x41}, {0x70, 0x00},
};

// Kept apart from kPerformance because sensorInit() waits 10 ms between the two.
constexpr uint8_t kFinish[][2] = {
	{0x32, 0x44}, {0x7F, 0x07}, {0x40, 0x40}, {0x7F, 0x06}, {0x62, 0xF0}, {0x63, 0x00}, {0x7F, 0x0D}, {0x48, 0xC0},
	{0x6F, 0xD5}, {0x7F, 0x00}, {0x5B, 0xA0}, {0x4E, 0xA8}, {0x5A, 0x50}, {0x40, 0x80},
};

} // namespace

// Before C++17, static constexpr members need these definitions if they are odr-used, for example
// bound to a reference.
constexpr uint16_t PMW3901::DEVTYPE;
constexpr uint32_t PMW3901::SPI_SPEED;
constexpr uint8_t PMW3901::PRODUCT_ID;

PMW3901::PMW3901(const I2CSPIDriverConfig &config) :
	SPI(config),
	I2CSPIDriver(config),
	_yaw_rotation(config.rotation)
{
}

PMW3901::~PMW3901()
{
	perf_free(_sample_perf);
	perf_free(_comms_errors);
}

// Bit 7 clear marks a read. One buffer serves both directions, and the reply starts one byte late,
// behind the register address: a count of 5 transfers 6 bytes and copies cmd[1] to cmd[5]. At most
// 15 bytes fit. On an error data is left untouched.
int PMW3901::readRegister(uint8_t reg, uint8_t *data, uint8_t count)
{
	uint8_t cmd[16] {static_cast<uint8_t>(reg & 0x7F)};

	if (count > sizeof(cmd) - 1) {
		return -EINVAL;
	}

	const int ret = transfer(cmd, cmd, count + 1u);

	if (ret != 0) {
		perf_count(_comms_errors);
		vyr_printf("%s spi::transfer returned %d\n", _name, ret);
		return ret;
	}

	for (uint8_t i = 0; i < count; i++) {
		data[i] = cmd[i + 1];
	}

	return 0;
}

// Bit 7 set marks a write. The delay also runs after a failed transfer, so the gap is kept
// whatever the caller does next.
int PMW3901::writeRegister(uint8_t reg, uint8_t data)
{
	uint8_t cmd[2] {static_cast<uint8_t>(reg | 0x80), data};
	const int ret = transfer(cmd, nullptr, sizeof(cmd));

	if (ret != 0) {
		perf_count(_comms_errors);
		vyr_printf("%s spi::transfer returned %d\n", _name, ret);
	}

	// The chip needs this much between a write and the next access.
	vyr_udelay(11);
	return ret;
}

int PMW3901::probe()
{
	uint8_t id = 0;
	return readRegister(0x00, &id, 1) == 0 && id == PRODUCT_ID ? 0 : -EIO;
}

// Results are ORed together, so the sequence runs to its end and one failed access makes the whole
// call return -EIO. The order matters: registers are accessed under the 0x7F value written last
// before them.
int PMW3901::sensorInit()
{
	uint8_t data[5] {};
	int ret = writeRegister(0x3A, 0x5A); // power-up reset
	vyr_usleep(5000);
	// The values read are not used; only the transfer result counts.
	ret |= readRegister(0x02, data, 5);
	vyr_usleep(1000);

	const uint8_t start[][2] = {{0x7F, 0x00}, {0x55, 0x01}, {0x50, 0x07}, {0x7F, 0x0E}, {0x43, 0x10}};

	for (const auto &w : start) {
		ret |= writeRegister(w[0], w[1]);
	}

	uint8_t value = 0;
	ret |= readRegister(0x67, &value, 1);
	ret |= writeRegister(0x48, (value & 0x80) != 0 ? 0x04 : 0x02);

	// Ends with 0x7F at 0x0E again, as the read of 0x73 below needs.
	const uint8_t trim[][2] = {{0x7F, 0x00}, {0x51, 0x7B}, {0x50, 0x00}, {0x55, 0x00}, {0x7F, 0x0E}};

	for (const auto &w : trim) {
		ret |= writeRegister(w[0], w[1]);
	}

	ret |= readRegister(0x73, &value, 1);

	// A chip without its trim applied gets it from its own calibration registers.
	if (value == 0) {
		uint8_t c1 = 0;
		uint8_t c2 = 0;
		ret |= readRegister(0x70, &c1, 1);

		// 0 to 28 gain 14 (20 becomes 34), 53 to 244 become 63, and the rest gain 11 (40 becomes
		// 51). From 245 up the sum wraps in eight bits, so 250 becomes 5.
		if (c1 <= 28) {
			c1 = static_cast<uint8_t>(c1 + 14);

		} else if (c1 > 52 && c1 < 245) {
			c1 = 63;

		} else {
			c1 = static_cast<uint8_t>(c1 + 11);
		}

		ret |= readRegister(0x71, &c2, 1);
		// The last pair returns 0x7F to 0x0E, so c1 and c2 go back to the registers they were read
		// from.
		const uint8_t apply[][2] = {{0x7F, 0x00}, {0x61, 0xAD}, {0x51, 0x70}, {0x7F, 0x0E}};

		for (const auto &w : apply) {
			ret |= writeRegister(w[0], w[1]);
		}

		ret |= writeRegister(0x70, c1);
		// Computed in int, multiplying first: 200 * 45 / 100 gives 90, and 255 gives 114, which
		// fits the byte.
		ret |= writeRegister(0x71, static_cast<uint8_t>(c2 * 45 / 100));
	}

	for (const auto &w : kPerformance) {
		ret |= writeRegister(w[0], w[1]);
	}

	vyr_usleep(10000);

	for (const auto &w : kFinish) {
		ret |= writeRegister(w[0], w[1]);
	}

	return ret == 0 ? 0 : -EIO;
}

int PMW3901::init()
{
	set_lockmode(LockMode::LOCK_THREADS);

	if (SPI::init() != 0 || sensorInit() != 0) {
		return -1;
	}

	// Starts the integration clock, so the first run adds only the time since here.
	_previous_collect_timestamp = hrt_absolute_time();
	ScheduleOnInterval(kCycleUs, kFirstRunUs);
	return 0;
}

// Sends six register addresses in one transfer, each followed by a filler byte, so the replies
// land at the odd indexes. data[3] is the low and data[5] the high byte of delta_x. The reply for
// 0x02 is not used. On an error the outputs are zeroed, which makes RunImpl() skip the sample.
int PMW3901::readMotionCount(int16_t &delta_x, int16_t &delta_y, uint8_t &quality)
{
	uint8_t data[12] = {0x02, 0, 0x03, 0, 0x04, 0, 0x05, 0, 0x06, 0, 0x07, 0};
	const int ret = transfer(data, data, sizeof(data));

	if (ret != 0) {
		perf_count(_comms_errors);
		vyr_printf("%s spi::transfer returned %d\n", _name, ret);
		delta_x = 0;
		delta_y = 0;
		quality = 0;
		return ret;
	}

	delta_x = static_cast<int16_t>(data[5] << 8 | data[3]);
	delta_y = static_cast<int16_t>(data[9] << 8 | data[7]);
	quality = data[11];
	return 0;
}

void PMW3901::RunImpl()
{
	perf_begin(_sample_perf);
	const hrt_abstime now = hrt_absolute_time();
	// Time is added even when the sample is rejected below, so the reported timespan covers the
	// whole window, not just the accepted reads.
	_flow_dt_sum_usec += now - _previous_collect_timestamp;
	_previous_collect_timestamp = now;

	int16_t delta_x = 0;
	int16_t delta_y = 0;
	uint8_t quality = 0;
	readMotionCount(delta_x, delta_y, quality);

	if (delta_x > kMaxCounts || delta_x < -kMaxCounts || delta_y > kMaxCounts || delta_y < -kMaxCounts) {
		quality = 0;
	}

	// A quality of 0 stands for a failed transfer, an out-of-range count or a zero from the chip;
	// none of them enters the sums or the average.
	if (quality > 0) {
		_flow_sum_x += delta_x;
		_flow_sum_y += delta_y;
		_flow_sample_counter++;
		_flow_quality_sum += quality;
	}

	if (_flow_dt_sum_usec < _collect_time) {
		perf_end(_sample_perf);
		return;
	}

	sensor_optical_flow_s report{};
	report.timestamp_sample = now;
	report.device_id = get_device_id();
	float x = _flow_sum_x * kRadPerCount;
	float y = _flow_sum_y * kRadPerCount;
	float z = 0.f;
	rotate_3f(_yaw_rotation, x, y, z);
	report.pixel_flow[0] = x;
	report.pixel_flow[1] = y;
	report.integration_timespan_us = static_cast<uint32_t>(_flow_dt_sum_usec);
	// Mean over accepted samples: 60, 70 and 80 give 70. With none accepted it is 0, which also
	// avoids dividing by zero.
	report.quality = _flow_sample_counter > 0 ? static_cast<uint8_t>(_flow_quality_sum / _flow_sample_counter) : 0;
	// NAN says that no rotation was measured; 0 would read as a measured lack of rotation.
	report.delta_angle[0] = NAN;
	report.delta_angle[1] = NAN;
	report.delta_angle[2] = NAN;
	report.max_flow_rate = 5.f;
	report.min_ground_distance = 0.1f;
	report.max_ground_distance = 30.f;

	// Cleared only after the report has taken its values; the next window counts from this run's
	// timestamp.
	_flow_dt_sum_usec = 0;
	_flow_sum_x = 0;
	_flow_sum_y = 0;
	_flow_sample_counter = 0;
	_flow_quality_sum = 0;

	report.timestamp = hrt_absolute_time();
	_sensor_optical_flow_pub.publish(report);
	perf_end(_sample_perf);
}

void PMW3901::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
}

namespace
{

// Filled in by hand because PMW3901 does not derive from PixArtFlow, whose command() would set SPI
// mode 3 and the -Y option.
const BusSensorCommand kCommand{
	"pmw3901", "optical_flow",
	false, true, 0, PMW3901::SPI_SPEED, SPIDEV_MODE0, 0,
	PMW3901::DEVTYPE,
	0, 35, "Rotation",
	"", nullptr, nullptr, nullptr,
	PMW3901::module_start,
};

} // namespace

BUS_SENSOR_COMMAND_ENTRY(pmw3901, PMW3901, kCommand)
