/*
 * tf02pro: measure/collect cycle and the shell command.
 */
#define MODULE_NAME "tf02pro"

#include "TF02PRO.hpp"

#include "../common/i2c_range_command.hpp"

#include <vyr/clock.h>

#include <errno.h>

namespace
{

// "Obtain a data frame, distance in millimetres".
constexpr uint8_t kMeasureCommand[] = {0x5A, 0x05, 0x00, 0x06, 0x65};
constexpr uint32_t kStartDelayUs = 100000;
constexpr uint16_t kMinStrength = 60;
constexpr uint16_t kNoTarget_mm = 45000;

} // namespace

constexpr uint8_t TF02PRO::DEVTYPE;
constexpr uint8_t TF02PRO::DEFAULT_ADDRESS;
constexpr int TF02PRO::DEFAULT_FREQUENCY;

TF02PRO::TF02PRO(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	_vyr_rangefinder(get_device_id(), static_cast<uint8_t>(config.rotation))
{
	_vyr_rangefinder.set_rangefinder_type(distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	_vyr_rangefinder.set_min_distance(0.1f);
	_vyr_rangefinder.set_max_distance(35.f);
	_vyr_rangefinder.set_fov(0.05236f);
}

TF02PRO::~TF02PRO()
{
	perf_free(_comms_errors);
	perf_free(_sample_perf);
}

int TF02PRO::init()
{
	if (I2C::init() != 0) {
		return -1;
	}

	_vyr_rangefinder.set_device_id(get_device_id());
	_vyr_rangefinder.set_device_type(DEVTYPE);

	// The sensor needs a moment after power-up before it answers.
	vyr_usleep(kStartDelayUs);

	if (measure() != 0) {
		return -1;
	}

	// The first command is already out, so the first RunImpl() starts by collecting its answer,
	// 100 ms from now.
	_collect_phase = true;
	ScheduleDelayed(static_cast<uint32_t>(_interval));
	return 0;
}

int TF02PRO::measure()
{
	if (transfer(kMeasureCommand, sizeof(kMeasureCommand), nullptr, 0) != 0) {
		perf_count(_comms_errors);
		return -EIO;
	}

	return 0;
}

// Returns 0 when the bus read worked, even if the reading was then dropped as too weak or out of
// range; only a failed transfer gives -EIO.
int TF02PRO::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	uint8_t frame[9] {};

	if (transfer(nullptr, 0, frame, sizeof(frame)) != 0) {
		perf_count(_comms_errors);
		perf_end(_sample_perf);
		return -EIO;
	}

	// Low byte first: frame[2] = 0xD2 and frame[3] = 0x04 give 0x04D2, 1234 mm, published as 1.234
	// m.
	const uint16_t distance_mm = static_cast<uint16_t>(frame[2] | frame[3] << 8);
	const uint16_t strength = static_cast<uint16_t>(frame[4] | frame[5] << 8);

	if (strength >= kMinStrength && distance_mm < kNoTarget_mm) {
		_vyr_rangefinder.update(timestamp_sample, distance_mm * 0.001f);
	}

	perf_end(_sample_perf);
	return 0;
}

// Each run collects the answer to the previous command and then sends the next one, so a single
// interval serves both as the sensor's measuring time and as the publishing period.
void TF02PRO::RunImpl()
{
	if (_collect_phase) {
		// Cleared before the read, so that after a failed collect() the next run skips reading and
		// sends a fresh command.
		_collect_phase = false;

		if (collect() != 0) {
			// Ask again at once rather than wait a whole interval on a lost answer.
			ScheduleNow();
			return;
		}
	}

	// If the command fails, the flag stays false and the next run sends it again without trying to
	// read an answer.
	if (measure() == 0) {
		_collect_phase = true;
	}

	ScheduleDelayed(static_cast<uint32_t>(_interval));
}

void TF02PRO::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_comms_errors);
	perf_print_counter(_sample_perf);
}

namespace
{

const BusSensorCommand kCommand = i2c_range_finder_command("tf02pro", TF02PRO::DEFAULT_ADDRESS,
		TF02PRO::DEFAULT_FREQUENCY, TF02PRO::DEVTYPE, TF02PRO::module_start);

} // namespace

BUS_SENSOR_COMMAND_ENTRY(tf02pro, TF02PRO, kCommand)
