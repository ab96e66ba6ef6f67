/*
 * SDP3X driver: configuration, scale factor and the read cycle.
 */
#define MODULE_NAME "sdp3x"

#include "SDP3X.hpp"

#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

namespace
{

// RunImpl() is a three-state cycle that schedules its own next pass. configure() starts the
// measurement, read_scale() confirms it 10 ms later and stores the divisor, and collect() then
// publishes once per 10 ms cycle. probe() makes the first configuration attempt and init() picks
// the first delay from the state that attempt left behind. A failed configuration waits the longer
// 300 ms before the next.
constexpr hrt_abstime kCycle_us = 10000;
constexpr hrt_abstime kRetry_us = 300000;

} // namespace

SDP3X::SDP3X(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	_keep_retrying(config.keep_running),
	_sample_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": read")),
	_comms_errors(perf_alloc(PC_COUNT, MODULE_NAME": communication errors"))
{
}

SDP3X::~SDP3X()
{
	perf_free(_sample_perf);
	perf_free(_comms_errors);
}

void SDP3X::print_usage()
{
	PRINT_MODULE_USAGE_NAME("sdp3x", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("airspeed_sensor");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, false);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_PARAMS_I2C_KEEP_RUNNING_FLAG();
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

// Works from the highest bit down, with no final inversion. For 0xBE the register starts as 0xFF ^
// 0xBE = 0x41, shifts to 0x82, then to 0x04 ^ 0x31 = 0x35 because the top bit was set.
uint8_t SDP3X::crc(uint8_t high, uint8_t low)
{
	const uint8_t bytes[2] = {high, low};
	uint8_t crc = 0xFF;

	for (uint8_t byte : bytes) {
		crc ^= byte;

		for (int bit = 0; bit < 8; bit++) {
			crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x31) : static_cast<uint8_t>(crc << 1);
		}
	}

	return crc;
}

// With _keep_retrying, success here does not mean that a chip answered: the state may still be
// RequireConfig, and then RunImpl() goes on trying.
int SDP3X::init()
{
	const int ret = I2C::init();

	if (ret != 0) {
		return ret;
	}

	// A configured chip has its first result after a few milliseconds.
	ScheduleDelayed(_state == State::Configuring ? kCycle_us : kRetry_us);
	return 0;
}

int SDP3X::probe()
{
	_retries = 1;

	if (configure()) {
		return 0;
	}

	if (_keep_retrying) {
		VYR_INFO("no sensor found, but will keep retrying");
		return 0;
	}

	return -1;
}

// The high byte goes first: 0x3615 is sent as 0x36, 0x15.
int SDP3X::write_command(uint16_t command)
{
	const uint8_t cmd[2] = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command & 0xFF)};
	return transfer(cmd, sizeof(cmd), nullptr, 0);
}

// Sets _state itself on both outcomes, so callers only choose the delay. Success means that both
// commands were accepted; read_scale() has yet to see a valid reply.
bool SDP3X::configure()
{
	// After a failed read the chip may still be measuring, so it is stopped before the mode is set
	// again.
	int ret = write_command(SDP3X_CONT_MEAS_STOP);

	if (ret == 0) {
		vyr_usleep(500);
		ret = write_command(SDP3X_CONT_MEAS_AVG_MODE);
	}

	if (ret != 0) {
		perf_count(_comms_errors);
		_state = State::RequireConfig;

		if (_debug_enabled) {
			vyr_printf("%s config failed\n", MODULE_NAME);
		}

		return false;
	}

	_state = State::Configuring;
	return true;
}

// _scale changes only once the whole reply has passed its checks.
int SDP3X::read_scale()
{
	// Pressure, temperature and scale factor, each word with its checksum.
	uint8_t data[9] {};

	if (transfer(nullptr, 0, data, sizeof(data)) != 0) {
		perf_count(_comms_errors);
		VYR_WARN("get scale failed");
		return -EIO;
	}

	// Word n takes bytes 3n and 3n + 1, with its checksum in 3n + 2; the scale factor is word 2,
	// bytes 6 to 8.
	for (int word = 0; word < 3; word++) {
		if (crc(data[3 * word], data[3 * word + 1]) != data[3 * word + 2]) {
			perf_count(_comms_errors);
			return -EAGAIN;
		}
	}

	const uint16_t scale = static_cast<uint16_t>(data[6] << 8 | data[7]);

	// The bytes 00 00 with checksum 0x81 pass the loop above, so a zero has to be caught
	// separately.
	if (scale == 0) {
		perf_count(_comms_errors); // no chip has it; dividing by it would publish infinities
		return -EAGAIN;
	}

	_scale = scale;

	// A factor not listed, such as 100, counts as an SDP31 and is still used as the divisor. The
	// type is set before the first publication because collect() sends the device id with each
	// record.
	switch (_scale) {
	case 240: set_device_type(DEVTYPE_SDP32); break;

	case 20: set_device_type(DEVTYPE_SDP33); break;

	default: set_device_type(DEVTYPE_SDP31); break;
	}

	return 0;
}

int SDP3X::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();

	// Six bytes are enough here: the scale factor that would follow is already stored.
	uint8_t data[6] {};

	if (transfer(nullptr, 0, data, sizeof(data)) != 0) {
		perf_count(_comms_errors);
		// Cancelling keeps failed reads out of the read counter, which therefore counts published
		// samples.
		perf_cancel(_sample_perf);
		return -EIO;
	}

	if (crc(data[0], data[1]) != data[2] || crc(data[3], data[4]) != data[5]) {
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return -EAGAIN;
	}

	// The cast restores the sign: 0xFF 0x88 is -120, which at a factor of 60 gives -2 Pa. A
	// temperature word of 0x10CC is 4300, or 21.5 degC.
	const int16_t pressure_raw = static_cast<int16_t>(data[0] << 8 | data[1]);
	const int16_t temperature_raw = static_cast<int16_t>(data[3] << 8 | data[4]);

	// Division by zero cannot happen here, since Running is entered only after read_scale() stored
	// a factor other than zero.
	_differential_pressure_pub.publish(get_device_id(), timestamp_sample,
					   static_cast<float>(pressure_raw) / static_cast<float>(_scale),
					   static_cast<float>(temperature_raw) * 0.005f,
					   static_cast<uint32_t>(perf_event_count(_comms_errors)));
	perf_end(_sample_perf);
	return 0;
}

void SDP3X::RunImpl()
{
	switch (_state) {
	case State::RequireConfig:
		ScheduleDelayed(configure() ? kCycle_us : kRetry_us);
		break;

	case State::Configuring:
		// A bad checksum also leads back to configuration here, unlike in Running, because without
		// a scale factor nothing can be published.
		_state = read_scale() == 0 ? State::Running : State::RequireConfig;
		ScheduleDelayed(kCycle_us);
		break;

	case State::Running: {
			const int ret = collect();

			// A bad checksum drops the reply only; anything else needs the chip set up again.
			if (ret != 0 && ret != -EAGAIN) {
				// The next pass, 10 ms later, calls configure(); the 300 ms wait applies only if
				// that fails too.
				_state = State::RequireConfig;

				if (_debug_enabled) {
					vyr_printf("%s measure error\n", MODULE_NAME);
				}
			}

			ScheduleDelayed(kCycle_us);
		}
		break;
	}
}

void SDP3X::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
}
