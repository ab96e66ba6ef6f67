/*
 * The PixArt optical-flow drivers' state machine, register access, read cycle and publication.
 */
#define MODULE_NAME "pixart_flow"

#include "PixArtFlow.hpp"

#include <vyr/clock.h>
#include <vyr/gpio.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr uint8_t kProductIdReg = 0x00;
constexpr uint8_t kRevisionIdReg = 0x01;
constexpr uint8_t kMotionReg = 0x02;
constexpr uint8_t kDeltaYHReg = 0x06;
constexpr uint8_t kMotionBurstReg = 0x16;
constexpr uint8_t kPowerUpResetReg = 0x3A;
constexpr uint8_t kInverseProductIdReg = 0x5F;
constexpr uint8_t kMotionBit = 0x80;
constexpr uint8_t kMaxRawDataSum = 0x98;

constexpr hrt_abstime kResetWaitUs = 1000;
constexpr hrt_abstime kResetRetryUs = 100000;
constexpr hrt_abstime kResetGiveUpUs = 1000000;
constexpr hrt_abstime kBackupAfterConfigureUs = 1000000;
constexpr hrt_abstime kKeepAliveUs = 20000;
constexpr int32_t kMaxFailures = 10;

// This table and those below are indexed by Mode, in the order bright, low light, super low light;
// their entries must stay in step.
constexpr uint32_t kModeInterval[] = {3968, 3968, 10000};
constexpr uint32_t kModeTimespan[] = {PixArtFlow::SAMPLE_INTERVAL_MODE_0, PixArtFlow::SAMPLE_INTERVAL_MODE_1,
				      PixArtFlow::SAMPLE_INTERVAL_MODE_2
				     };
constexpr uint8_t kModeRecord[] = {sensor_optical_flow_s::MODE_BRIGHT, sensor_optical_flow_s::MODE_LOWLIGHT,
				   sensor_optical_flow_s::MODE_SUPER_LOWLIGHT
				  };
constexpr uint8_t kFalseMotionSqual[] = {24, 69, 84};

/* Busy-waits what is missing of gap_us since since (the chip's minimum gaps are microseconds). */
void wait_gap(hrt_abstime since, uint32_t gap_us)
{
	const hrt_abstime elapsed = hrt_absolute_time() - since;

	// Comparing first keeps the unsigned subtraction from wrapping. With a gap of 10 and 4 already
	// elapsed it waits 6; with 10 or more elapsed it does not wait.
	if (elapsed < gap_us) {
		vyr_udelay(static_cast<uint32_t>(gap_us - elapsed));
	}
}

} // namespace

// Before C++17 a static constexpr member needs a definition outside the class as soon as it is
// bound to a reference or has its address taken.
constexpr uint32_t PixArtFlow::SAMPLE_INTERVAL_MODE_0;
constexpr uint32_t PixArtFlow::SAMPLE_INTERVAL_MODE_1;
constexpr uint32_t PixArtFlow::SAMPLE_INTERVAL_MODE_2;
constexpr uint32_t PixArtFlow::SPI_SPEED;
constexpr uint32_t PixArtFlow::kBackupScheduleIntervalUs;
constexpr float PixArtFlow::kRadPerCount;

PixArtFlow::PixArtFlow(const I2CSPIDriverConfig &config, const Chip &chip) :
	SPI(config),
	I2CSPIDriver(config),
	_chip(chip),
	_drdy_gpio(config.drdy_gpio)
{
	// The position of each suffix ties it to the perf_alloc() call with the same index below, so
	// the two must be reordered together.
	const char *const suffixes[] = {"bad register", "bad transfer", "reset", "false motion report",
					"mode change bright (0)", "mode change low light (1)",
					"mode change super low light (2)", "no motion interrupt"
				       };

	for (int i = 0; i < 8; i++) {
		snprintf(_perf_names[i], sizeof(_perf_names[i]), "%s: %s", chip.name, suffixes[i]);
	}

	_bad_register_perf = perf_alloc(PC_COUNT, _perf_names[0]);
	_bad_transfer_perf = perf_alloc(PC_COUNT, _perf_names[1]);
	_reset_perf = perf_alloc(PC_COUNT, _perf_names[2]);
	_false_motion_perf = perf_alloc(PC_COUNT, _perf_names[3]);
	_mode_change_bright_perf = perf_alloc(PC_COUNT, _perf_names[4]);
	_mode_change_low_light_perf = perf_alloc(PC_COUNT, _perf_names[5]);
	_mode_change_super_low_light_perf = perf_alloc(PC_COUNT, _perf_names[6]);

	// Only interrupt mode counts this event, and that mode needs the pin.
	if (_drdy_gpio != 0) {
		_no_motion_interrupt_perf = perf_alloc(PC_COUNT, _perf_names[7]);
	}

	// A negative value means that no yaw was given, while 0 is a valid angle. The factor is pi /
	// 180: 90 degrees become about 1.571 rad.
	if (config.custom1 >= 0) {
		const float yaw_rad = static_cast<float>(config.custom1) * 0.017453292f;
		_rotation = matrix::Dcmf{matrix::Eulerf{0.f, 0.f, yaw_rad}};
		vyr_log_modulename(VYR_LOG_LEVEL_INFO, chip.name, "using yaw rotation %.3f degrees (%.3f radians)",
				   static_cast<double>(config.custom1), static_cast<double>(yaw_rad));

	} else {
		_rotation.setIdentity();
	}
}

PixArtFlow::~PixArtFlow()
{
	perf_free(_bad_register_perf);
	perf_free(_bad_transfer_perf);
	perf_free(_reset_perf);
	perf_free(_false_motion_perf);
	perf_free(_mode_change_bright_perf);
	perf_free(_mode_change_low_light_perf);
	perf_free(_mode_change_super_low_light_perf);
	perf_free(_no_motion_interrupt_perf);
}

bool PixArtFlow::yaw_option(BusCLIArguments &cli, int letter, const char *value)
{
	char *end = nullptr;
	const long yaw = letter == 'Y' ? strtol(value, &end, 10) : -1;

	// The letter is tested first, so end is not dereferenced while it is still null. "90" is
	// accepted; an empty value, "90x" and "360" are refused.
	if (letter != 'Y' || end == value || *end != '\0' || yaw < 0 || yaw > 359) {
		return false;
	}

	cli.custom1 = static_cast<int>(yaw);
	return true;
}

void PixArtFlow::yaw_usage()
{
	PRINT_MODULE_USAGE_PARAM_INT('Y', -1, 0, 359, "custom yaw rotation (degrees)", true);
}

int PixArtFlow::init()
{
	const int ret = SPI::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s SPI::init failed (%i)\n", _name, ret);
		}

		return ret;
	}

	Reset();
	return 0;
}

// Reads all three identity registers, then reports the first that differs. RegisterRead() returns
// no transfer error, so a failed transfer can show up only as a wrong value.
int PixArtFlow::probe()
{
	const uint8_t product_id = RegisterRead(kProductIdReg);
	const uint8_t revision_id = RegisterRead(kRevisionIdReg);
	const uint8_t inverse = RegisterRead(kInverseProductIdReg);

	if (product_id != _chip.product_id) {
		if (_debug_enabled) {
			vyr_printf("%s unexpected Product_ID 0x%02x\n", _name, product_id);
		}

		return -1;
	}

	if (revision_id != _chip.revision_id) {
		if (_debug_enabled) {
			vyr_printf("%s unexpected Revision_ID 0x%02x\n", _name, revision_id);
		}

		return -1;
	}

	if (inverse != _chip.product_id_inverse) {
		if (_debug_enabled) {
			vyr_printf("%s unexpected Inverse_Product_ID 0x%02x\n", _name, inverse);
		}

		return -1;
	}

	return 0;
}

// Restarts the state machine from any state. The interrupt and the pending runs go first, and the
// stored edge time is cleared so that it cannot date a reading after the reset; the run queued
// last then enters RESET.
void PixArtFlow::Reset()
{
	_state = STATE::RESET;
	DataReadyInterruptDisable();
	_drdy_timestamp_sample.store(0);
	ScheduleClear();
	ScheduleNow();
}

void PixArtFlow::exit_and_cleanup()
{
	// The interrupt holds a pointer to this object, so it is detached before the base class cleans
	// up.
	DataReadyInterruptDisable();
	I2CSPIDriverBase::exit_and_cleanup();
}

void PixArtFlow::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_reset_perf);
	perf_print_counter(_false_motion_perf);
	perf_print_counter(_mode_change_bright_perf);
	perf_print_counter(_mode_change_low_light_perf);
	perf_print_counter(_mode_change_super_low_light_perf);
	perf_print_counter(_no_motion_interrupt_perf);
}

void PixArtFlow::RegisterWrite(uint8_t reg, uint8_t data)
{
	wait_gap(_last_write_time, TIME_TSWW_us);
	// Bit 7 of the address marks a write: register 0x3A is sent as 0xBA.
	uint8_t cmd[2] {static_cast<uint8_t>(reg | 0x80), data};
	transfer(cmd, cmd, sizeof(cmd));
	_last_write_time = hrt_absolute_time();
}

uint8_t PixArtFlow::RegisterRead(uint8_t reg)
{
	// A read has to keep its distance from both the last write and the last read, each with its
	// own gap.
	wait_gap(_last_write_time, TIME_TSWR_us);
	wait_gap(_last_read_time, TIME_TSRW_TSRR_us);
	uint8_t cmd[2] {static_cast<uint8_t>(reg & 0x7F), 0};
	transfer(cmd, cmd, sizeof(cmd));
	_last_read_time = hrt_absolute_time();
	// The first byte came in while the address was going out; the register's value is in the
	// second.
	return cmd[1];
}

void PixArtFlow::RegisterWriteSequence(const uint8_t (*sequence)[2], unsigned count)
{
	for (unsigned i = 0; i < count; i++) {
		RegisterWrite(sequence[i][0], sequence[i][1]);
	}
}

perf_counter_t PixArtFlow::mode_change_perf(Mode mode) const
{
	switch (mode) {
	case Mode::Bright: return _mode_change_bright_perf;

	case Mode::LowLight: return _mode_change_low_light_perf;

	case Mode::SuperLowLight: break;
	}

	return _mode_change_super_low_light_perf;
}

// Records the mode and its interval and counts the change, but schedules nothing itself.
void PixArtFlow::set_mode(Mode mode)
{
	_mode = mode;
	_scheduled_interval_us = kModeInterval[static_cast<int>(mode)];
	perf_count(mode_change_perf(mode));
}

int PixArtFlow::DataReadyInterruptCallback(int irq, void *context, void *arg)
{
	// The GPIO call takes a plain function, so the object comes back through arg, which
	// DataReadyInterruptConfigure() sets to this.
	static_cast<PixArtFlow *>(arg)->DataReady();
	return 0;
}

// Runs from the pin's interrupt, so it only notes the time and queues a run; the bus transfer is
// left to ReadCycle().
void PixArtFlow::DataReady()
{
	_drdy_timestamp_sample.store(hrt_absolute_time());
	ScheduleNow();
}

// False, for want of a pin or because the event could not be set, makes RunImpl() poll at a fixed
// interval instead.
bool PixArtFlow::DataReadyInterruptConfigure()
{
	if (_drdy_gpio == 0) {
		return false;
	}

	// The motion pin goes low when the chip has motion to report.
	return vyr_gpio_setevent(_drdy_gpio, false, true, true, &DataReadyInterruptCallback, this) == 0;
}

bool PixArtFlow::DataReadyInterruptDisable()
{
	if (_drdy_gpio == 0) {
		return false;
	}

	return vyr_gpio_setevent(_drdy_gpio, false, false, false, nullptr, nullptr) == 0;
}

// Handles one state per run, and each state arranges the next run itself, so a new path through
// here must leave something scheduled.
void PixArtFlow::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		RegisterWrite(kPowerUpResetReg, 0x5A);
		_failure_count = 0;
		ResetCounters();
		_reset_timestamp = now;
		_state = STATE::WAIT_FOR_RESET;
		perf_count(_reset_perf);
		ScheduleDelayed(kResetWaitUs);
		break;

	case STATE::WAIT_FOR_RESET:
		if (RegisterRead(kProductIdReg) == _chip.product_id) {
			// Reading the motion registers once clears what the chip gathered before.
			for (uint8_t reg = kMotionReg; reg <= kDeltaYHReg; reg++) {
				RegisterRead(reg);
			}

			// ReadCycle() counts this down before testing it for 0: the first two readings after a
			// reset are refused and the third is the first that can be published.
			_discard_reading = 3;
			_state = STATE::CONFIGURE;
			ScheduleNow();

		} else {
			// The retries fall at about 1, 101, ... 1001 ms after the reset; the one at 1001 ms is
			// past the limit, and the reset is written again 100 ms later.
			if (now - _reset_timestamp > kResetGiveUpUs) {
				_state = STATE::RESET;
			}

			ScheduleDelayed(kResetRetryUs);
		}

		break;

	case STATE::CONFIGURE:
		Configure();
		_state = STATE::READ;

		if (DataReadyInterruptConfigure()) {
			_motion_interrupt_enabled = true;
			// A backup run, in case no motion edge arrives after configuration.
			ScheduleDelayed(kBackupAfterConfigureUs);

		} else {
			_motion_interrupt_enabled = false;
			ScheduleOnInterval(_scheduled_interval_us, _scheduled_interval_us);
		}

		break;

	case STATE::READ:
		ReadCycle(now);
		break;
	}
}

void PixArtFlow::ReadCycle(hrt_abstime now)
{
	hrt_abstime timestamp_sample = now;

	if (_motion_interrupt_enabled) {
		// Taking and clearing the time in one atomic step lets an edge date at most one reading.
		// Without an edge the value is 0, so the test below counts a missing interrupt and the
		// reading keeps now. In bright mode an edge 300 us old is used, one 3968 us old is not.
		const hrt_abstime drdy = _drdy_timestamp_sample.exchange(0);

		if (now >= drdy + _scheduled_interval_us) {
			perf_count(_no_motion_interrupt_perf);

		} else {
			timestamp_sample = drdy;
		}

		// Armed before the transfer, so the early returns below still leave a next run.
		ScheduleDelayed(kBackupScheduleIntervalUs);
	}

	uint8_t raw[16] {};
	// The command takes the first byte and the reply starts at raw[1], so burst_length can be at
	// most 15.
	raw[0] = kMotionBurstReg;
	wait_gap(_last_write_time, TIME_TSWR_us);
	wait_gap(_last_read_time, TIME_TSRW_TSRR_us);

	if (transfer(raw, raw, 1u + _chip.burst_length) != 0) {
		perf_count(_bad_transfer_perf);

		// Ten failures are tolerated; the eleventh resets the chip.
		if (++_failure_count > kMaxFailures) {
			Reset();
		}

		return;
	}

	_last_read_time = hrt_absolute_time();
	Burst burst{};
	ParseBurst(&raw[1], burst);

	if (_discard_reading > 0) {
		_discard_reading--;
	}

	if (burst.raw_data_sum > kMaxRawDataSum) {
		perf_count(_bad_register_perf);
		vyr_log_modulename(VYR_LOG_LEVEL_ERROR, _chip.name, "invalid RawData_Sum > 0x98");
	}

	bool valid = true;

	// False ends the run at once, without a publication, a failure count or an update of the
	// previous values. The call can also clear valid and let the run go on.
	if (!CheckChip(burst, valid)) {
		return;
	}

	// A reply of all zeros fails here, as surface quality, raw data sum and shutter must each be
	// non-zero.
	valid = valid && burst.squal != 0 && burst.raw_data_sum >= 1 && burst.raw_data_sum <= kMaxRawDataSum
		&& burst.shutter != 0 && _discard_reading == 0;

	const int mode = static_cast<int>(_mode);
	const uint32_t limit = _chip.false_motion_shutter[mode];
	const bool at_or_above = _mode == Mode::SuperLowLight && _chip.super_low_light_at_or_above;
	// The shutter limit itself counts as dark only in super low light, and only on chips that ask
	// for it.
	const bool dark = at_or_above ? burst.shutter >= limit : burst.shutter > limit;

	// Low quality alone is not enough: in bright mode a quality of 24 is refused only if the
	// shutter is also dark, and 25 is kept.
	if (burst.squal <= kFalseMotionSqual[mode] && dark) {
		perf_count(_false_motion_perf);
		valid = false;
	}

	// Called after all the checks, so that it sees the final verdict. Publish() reads _mode
	// afterwards and reports whatever mode is then set.
	UpdateMode(burst, valid);

	if (valid) {
		// One valid reading is published at most once: as flow if the motion bit is set, as zero
		// flow if the chip is still but some value differs from the previous reading, or else as a
		// keep-alive. An unchanged still reading therefore goes out only 20 ms or more after the
		// last publication, with quality 0.
		const bool small_motion = abs(burst.delta_x) <= 1 && abs(burst.delta_y) <= 1;

		if ((burst.motion & kMotionBit) != 0) {
			Publish(burst, timestamp_sample, false, burst.squal);
			_last_motion = timestamp_sample;

		} else if (burst.delta_x == 0 && burst.delta_y == 0 && _last_motion < timestamp_sample
			   && (burst.delta_x != _delta_x_raw_prev || burst.delta_y != _delta_y_raw_prev
			       || burst.shutter != _shutter_prev || burst.raw_data_sum != _raw_data_sum_prev
			       || burst.squal != _quality_prev)) {
			Publish(burst, timestamp_sample, true, burst.squal);

		} else if (timestamp_sample >= _last_publish + kKeepAliveUs) {
			Publish(burst, timestamp_sample, true, 0);
		}

		// A still chip may raise no further edge, so it is looked at again after one integration
		// time. The state test keeps this from replacing the run that a Reset() has queued.
		if (_motion_interrupt_enabled && small_motion && _state == STATE::READ) {
			ScheduleDelayed(kModeTimespan[static_cast<int>(_mode)]);
		}

		if (_failure_count > 0) {
			_failure_count--;
		}
	}

	// Refused readings are remembered too, so the next comparison is with the last reading that
	// got this far, published or not.
	_delta_x_raw_prev = burst.delta_x;
	_delta_y_raw_prev = burst.delta_y;
	_shutter_prev = burst.shutter;
	_raw_data_sum_prev = burst.raw_data_sum;
	_quality_prev = burst.squal;

	// The count is raised only for a refused reading, because && skips the increment when valid is
	// true.
	if (!valid && ++_failure_count > kMaxFailures) {
		Reset();
	}
}

void PixArtFlow::Publish(const Burst &burst, hrt_abstime timestamp_sample, bool zero, uint8_t quality)
{
	sensor_optical_flow_s report{};
	report.timestamp_sample = timestamp_sample;
	report.device_id = get_device_id();

	// With zero set, pixel_flow keeps the 0 from the initialiser, whatever the deltas were.
	if (!zero) {
		// The yaw turns the counts about z: at 90 degrees, (10, 0) becomes (0, 10).
		const matrix::Vector3f flow = _rotation * matrix::Vector3f{static_cast<float>(burst.delta_x),
					      static_cast<float>(burst.delta_y), 0.f};
		report.pixel_flow[0] = flow(0) * kRadPerCount;
		report.pixel_flow[1] = flow(1) * kRadPerCount;
	}

	const int mode = static_cast<int>(_mode);
	report.integration_timespan_us = kModeTimespan[mode];
	report.mode = kModeRecord[mode];
	report.quality = quality;
	report.error_count = static_cast<uint32_t>(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf));
	report.max_flow_rate = 7.4f;
	report.min_ground_distance = 0.08f;
	report.max_ground_distance = INFINITY;
	report.delta_angle_available = false;
	report.distance_available = false;
	report.timestamp = hrt_absolute_time();
	_sensor_optical_flow_pub.publish(report);
	// Holds the sample's time, not the time of publication, because the keep-alive test compares
	// it with sample times.
	_last_publish = timestamp_sample;
}
