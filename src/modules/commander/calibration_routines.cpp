// Holds the common machinery of the sensor calibrations, with calibrate_from_orientation as its
// main loop. Each turn it looks for a cancel, lists the pending sides, lets detect_orientation
// wait for rest, hands the side to the caller's worker and marks it done once the worker succeeds.
// Operator texts go through calibration_log, which sends them to the ground station and the
// console and then pauses. The tune and LED publications and the time of the last answered command
// are function statics without a lock, kept from one calibration to the next, so calls must come
// from one thread at a time.
#define MODULE_NAME "commander"

#include "calibration_routines.hpp"
#include "calibration_messages.h"

#include <lib/geo/geo.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionBlocking.hpp>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Formats once into a buffer for both outputs, because a va_list can be walked only once; the
// caller opens and closes it. Text beyond 126 characters is cut. The result is passed on through
// "%s", so a percent sign in the finished text is not read as a format again.
void calibration_log(int severity, int level, orb_advert_t *mavlink_log_pub, const char *fmt, va_list args)
{
	char text[127];
	vsnprintf(text, sizeof(text), fmt, args);
	mavlink_vasprintf(severity, mavlink_log_pub, "%s", text);
	vyr_log_modulename(level, MODULE_NAME, "%s", text);
	calibration_pause_ms(10);
}

} // namespace

void calibration_pause_ms(uint32_t ms)
{
	// Widened before the multiplication: in 32 bits the product would wrap above 4294967 ms.
	vyr_usleep(static_cast<uint64_t>(ms) * 1000);
}

int calibration_result(orb_advert_t *mavlink_log_pub, const char *sensor, bool ok)
{
	if (ok) {
		calibration_log_info(mavlink_log_pub, CAL_GCS_DONE_MSG, sensor);

	} else {
		calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, sensor);
	}

	// Comes on top of the 10 ms pause of the log call, so the function blocks for about 610 ms.
	calibration_pause_ms(600);
	return ok ? 0 : -1;
}

void calibration_log_info(orb_advert_t *mavlink_log_pub, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	calibration_log(MAVLINK_LOG_SEVERITY_INFO, VYR_LOG_LEVEL_INFO, mavlink_log_pub, fmt, args);
	va_end(args);
}

void calibration_log_critical(orb_advert_t *mavlink_log_pub, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	calibration_log(MAVLINK_LOG_SEVERITY_CRITICAL, VYR_LOG_LEVEL_WARN, mavlink_log_pub, fmt, args);
	va_end(args);
}

void calibration_log_emergency(orb_advert_t *mavlink_log_pub, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	calibration_log(MAVLINK_LOG_SEVERITY_EMERGENCY, VYR_LOG_LEVEL_ERROR, mavlink_log_pub, fmt, args);
	va_end(args);
}

void calibration_set_tune(uint8_t tune_id)
{
	// One calibration runs at a time, on the worker thread: these publications have one user.
	static vEDO::Publication<tune_control_s> tune_pub{ORB_ID(tune_control)};
	tune_control_s tune{};
	tune.tune_id = tune_id;
	tune.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	tune.tune_override = false;
	tune.timestamp = hrt_absolute_time();
	tune_pub.publish(tune);
}

void calibration_rgbled(uint8_t color, uint8_t mode, uint8_t blinks, uint8_t prio)
{
	static vEDO::Publication<led_control_s> led_pub{ORB_ID(led_control)};
	led_control_s led{};
	led.led_mask = 0xff;
	led.color = color;
	led.mode = mode;
	led.num_blinks = blinks;
	led.priority = prio;
	led.timestamp = hrt_absolute_time();
	led_pub.publish(led);
}

void calibration_tune_positive()
{
	calibration_rgbled(led_control_s::COLOR_GREEN, led_control_s::MODE_BLINK_FAST, 0, 0);
	calibration_set_tune(tune_control_s::TUNE_ID_NOTIFY_POSITIVE);
}

void calibration_tune_negative()
{
	calibration_rgbled(led_control_s::COLOR_RED, led_control_s::MODE_BLINK_FAST, 0, 0);
	calibration_set_tune(tune_control_s::TUNE_ID_NOTIFY_NEGATIVE);
}

void calibration_tune_neutral()
{
	calibration_rgbled(led_control_s::COLOR_WHITE, led_control_s::MODE_BLINK_FAST, 0, 0);
	calibration_set_tune(tune_control_s::TUNE_ID_NOTIFY_NEUTRAL);
}

const char *detect_orientation_str(enum detect_orientation_return orientation)
{
	// Indexed by the enum value, so the order must follow detect_orientation_return:
	// ORIENTATION_LEFT is 2 and gives "left". A value outside the enum reads as "error".
	static const char *const names[] = {"back", "front", "left", "right", "up", "down", "error"};
	const int index = static_cast<int>(orientation);
	return (index >= 0 && index <= ORIENTATION_ERROR) ? names[index] : names[ORIENTATION_ERROR];
}

// Runs a low-pass mean and a decaying peak of the squared deviation on each axis, waits until all
// three peaks stay small for the still time, then matches the mean against the six directions of
// gravity. The mean starts at 0, so even a vehicle already at rest first reads as moving until the
// filter has settled.
enum detect_orientation_return detect_orientation(orb_advert_t *mavlink_log_pub, bool lenient_still_position)
{
	vEDO::SubscriptionBlocking<vehicle_acceleration_s> accel_sub{ORB_ID(vehicle_acceleration)};

	const float still_threshold = lenient_still_position ? 0.75f : 0.25f;
	const float still_threshold2 = still_threshold * still_threshold;
	const hrt_abstime still_time_us = lenient_still_position ? 500000 : 1300000;
	constexpr float kFilterTime_s = 0.5f;
	constexpr hrt_abstime kTimeout_us = 90000000;
	constexpr unsigned kMaxErrors = 1000;
	constexpr float kAxisTolerance = 5.f;

	float mean[3] {};
	float dispersion[3] {};
	hrt_abstime t_start = hrt_absolute_time();
	hrt_abstime t_prev = t_start;
	hrt_abstime t_still = 0;
	hrt_abstime timeout = t_start + kTimeout_us;
	unsigned errors = 0;

	for (;;) {
		vehicle_acceleration_s accel{};

		if (accel_sub.updateBlocking(accel, 100000)) {
			// The record's own time: a late wake-up does not stretch the filter step.
			const hrt_abstime t = accel.timestamp > t_prev ? accel.timestamp : t_prev;
			// A record no newer than the last one gives a step of 0 and leaves the mean as it is.
			// Records 4 ms apart give a weight of 0.008.
			float w = static_cast<float>(t - t_prev) * 1e-6f / kFilterTime_s;
			// After a gap of more than 0.5 s the mean jumps to the new sample; a weight above 1
			// would overshoot it and turn the decay factor below negative.
			w = w > 1.f ? 1.f : w;
			t_prev = t;

			for (int i = 0; i < 3; i++) {
				const float e = accel.xyz[i] - mean[i];
				mean[i] += w * e;
				// The cap limits how long one shock is remembered: from 8 times the squared
				// threshold the peak decays below the still limit in about 1 s (0.5 s * ln 8).
				const float d = fminf(e * e, 8.f * still_threshold2);
				// A larger deviation takes effect at once, while a smaller one only lets the old
				// peak fade.
				dispersion[i] = fmaxf(dispersion[i] * (1.f - w), d);
			}

			const bool still = dispersion[0] < still_threshold2 && dispersion[1] < still_threshold2
					   && dispersion[2] < still_threshold2;
			// The gap between the two limits is hysteresis. In the strict case still means below
			// 0.0625 and moving above 0.25, which are deviations of 0.25 and 0.5 m/s^2. In
			// between, t_still keeps its value, so slight trembling does not restart the wait.
			const bool moving = dispersion[0] > 4.f * still_threshold2 || dispersion[1] > 4.f * still_threshold2
					    || dispersion[2] > 4.f * still_threshold2;

			if (still) {
				if (t_still == 0) {
					calibration_log_info(mavlink_log_pub, "[cal] detected rest position, hold still...");
					t_still = t;
					// A new rest position starts the 90 s again, so time spent turning the vehicle
					// is not charged to the hold.
					timeout = t + kTimeout_us;

				} else if (t > t_still + still_time_us) {
					break;
				}

			} else if (moving) {
				if (t_still != 0) {
					calibration_log_info(mavlink_log_pub, "[cal] detected motion, hold still...");
					calibration_pause_ms(200);
					t_still = 0;
				}
			}

			// The time-out does not end the wait by itself: each later record adds one error, and
			// the loop gives up at the 1001st.
			if (t > timeout) {
				errors++;
			}

		} else {
			errors++;

			// Without any records each 100 ms wait adds one error, and two once the time-out has
			// passed: about 900 in the first 90 s, then the rest in about 5 s more.
			if (hrt_absolute_time() > timeout) {
				errors++;
			}
		}

		if (errors > kMaxErrors) {
			calibration_log_critical(mavlink_log_pub, CAL_ERROR_SENSOR_MSG);
			return ORIENTATION_ERROR;
		}
	}

	struct Side {
		float x, y, z;
		detect_orientation_return orientation;
	};
	// At rest the sensor measures +g on the axis that points up, so a level vehicle reads about
	// -9.81 on Z and matches the last entry.
	static constexpr Side sides[] = {
		{CONSTANTS_STANDARD_GRAVITY, 0.f, 0.f, ORIENTATION_TAIL_DOWN},
		{-CONSTANTS_STANDARD_GRAVITY, 0.f, 0.f, ORIENTATION_NOSE_DOWN},
		{0.f, CONSTANTS_STANDARD_GRAVITY, 0.f, ORIENTATION_LEFT},
		{0.f, -CONSTANTS_STANDARD_GRAVITY, 0.f, ORIENTATION_RIGHT},
		{0.f, 0.f, CONSTANTS_STANDARD_GRAVITY, ORIENTATION_UPSIDE_DOWN},
		{0.f, 0.f, -CONSTANTS_STANDARD_GRAVITY, ORIENTATION_RIGHTSIDE_UP},
	};

	for (const Side &side : sides) {
		// The tolerance allows a tilt of about 30 degrees: there the tilted axis reads 9.81 * 0.5
		// = 4.9 and still passes. At 45 degrees two axes read 6.9 and no side matches.
		if (fabsf(mean[0] - side.x) < kAxisTolerance && fabsf(mean[1] - side.y) < kAxisTolerance
		    && fabsf(mean[2] - side.z) < kAxisTolerance) {
			return side.orientation;
		}
	}

	calibration_log_critical(mavlink_log_pub, "ERROR: invalid orientation");
	return ORIENTATION_ERROR;
}

// Flags already set on entry count as done, so a caller can leave sides out by setting them
// beforehand. The worker runs on this thread and its data pointer is passed through untouched.
enum calibrate_return calibrate_from_orientation(orb_advert_t *mavlink_log_pub,
		bool side_data_collected[detect_orientation_side_count],
		calibration_from_orientation_worker_t calibration_worker, void *worker_data, bool lenient_still_detection)
{
	const hrt_abstime calibration_started = hrt_absolute_time();
	unsigned failures = 0;

	for (;;) {
		// Looked at once per turn. detect_orientation does not check for a cancel, so a request
		// sent during its wait is seen only after it returns.
		if (calibrate_cancel_check(mavlink_log_pub, calibration_started)) {
			return calibrate_return_cancelled;
		}

		if (failures >= 5) {
			calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "timeout: no motion");
			return calibrate_return_error;
		}

		unsigned done = 0;
		char pending[80] = "";

		for (unsigned side = 0; side < detect_orientation_side_count; side++) {
			if (side_data_collected[side]) {
				done++;

			} else {
				// Appends at the current end of the string. All six names with their spaces take
				// 30 characters, well within the buffer.
				const size_t used = strlen(pending);
				snprintf(pending + used, sizeof(pending) - used, " %s",
					 detect_orientation_str(static_cast<detect_orientation_return>(side)));
			}
		}

		if (done == detect_orientation_side_count) {
			return calibrate_return_ok;
		}

		calibration_log_info(mavlink_log_pub, "[cal] pending:%s", pending);
		calibration_pause_ms(10);
		calibration_log_info(mavlink_log_pub, "[cal] hold vehicle still on a pending side");
		calibration_pause_ms(10);

		const detect_orientation_return orient = detect_orientation(mavlink_log_pub, lenient_still_detection);

		// Must come before the flags are indexed: ORIENTATION_ERROR is 6, one past the last of the
		// six entries.
		if (orient == ORIENTATION_ERROR) {
			calibration_log_info(mavlink_log_pub, "[cal] detected motion, hold still...");
			failures++;
			calibration_pause_ms(10);
			continue;
		}

		// A finished side is not measured again. It counts as a failure, so a vehicle left lying
		// on it ends the loop after five turns.
		if (side_data_collected[orient]) {
			calibration_set_tune(tune_control_s::TUNE_ID_NOTIFY_NEGATIVE);
			calibration_log_info(mavlink_log_pub, "[cal] %s side already completed", detect_orientation_str(orient));
			failures++;
			calibration_pause_ms(10);
			continue;
		}

		for (int i = 0; i < 2; i++) {
			calibration_log_info(mavlink_log_pub, CAL_GCS_ORIENTATION_DETECTED_MSG, detect_orientation_str(orient));
			calibration_pause_ms(10);
		}

		const calibrate_return result = calibration_worker(orient, worker_data);

		if (result != calibrate_return_ok) {
			return result;
		}

		for (int i = 0; i < 2; i++) {
			calibration_log_info(mavlink_log_pub, CAL_GCS_SIDE_DONE_MSG, detect_orientation_str(orient));
			calibration_pause_ms(10);
		}

		// Set only after the worker has succeeded, so the flags left behind by an error or a
		// cancel show just the sides with complete data.
		side_data_collected[orient] = true;
		calibration_set_tune(tune_control_s::TUNE_ID_NOTIFY_NEUTRAL);
		calibration_rgbled(led_control_s::COLOR_WHITE, led_control_s::MODE_BLINK_FAST, 3, 1);
		// Only failures in a row count; a completed side gives the operator five new attempts.
		failures = 0;
		calibration_pause_ms(200);
	}
}

bool calibrate_cancel_check(orb_advert_t *mavlink_log_pub, const hrt_abstime &calibration_started)
{
	// A new subscription sees the latest command again at every check: each command is answered
	// once, or a refused request would be refused (texts, tune, answer) at every sample.
	static hrt_abstime last_answered = 0;

	vEDO::Subscription command_sub{ORB_ID(vehicle_command)};
	vehicle_command_s cmd{};

	while (command_sub.update(&cmd)) {
		// The start time filters out the command that began this calibration, which would
		// otherwise be refused as a second request.
		if (cmd.command != vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION || cmd.timestamp <= calibration_started
		    || cmd.timestamp <= last_answered || !cmd.from_external) {
			continue;
		}

		// Noted before the answer goes out, and for both outcomes, so that the next check skips
		// this command.
		last_answered = cmd.timestamp;
		const double params[] = {cmd.param1, cmd.param2, cmd.param3, cmd.param4, cmd.param5, cmd.param6};
		bool all_zero = true;

		for (double p : params) {
			// Truncated as integer parameters are; an unused parameter (NaN) reads as 0.
			if (fabs(p) >= 1.0) {
				all_zero = false;
			}
		}

		vehicle_command_ack_s ack{};
		ack.command = cmd.command;
		// The sender of the command becomes the target of the answer, which routes it back to the
		// station that asked.
		ack.target_system = cmd.source_system;
		ack.target_component = cmd.source_component;
		bool cancelled = false;

		if (all_zero) {
			calibration_log_critical(mavlink_log_pub, CAL_GCS_CANCELLED_MSG);
			calibration_tune_positive();
			ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;
			cancelled = true;

		} else {
			// A refusal leaves the running calibration alone: the function answers, returns false
			// and the caller carries on.
			calibration_log_critical(mavlink_log_pub, "command denied during calibration: %lu\t",
						 static_cast<unsigned long>(cmd.command));
			/* EVENT
			 * @group calibration
			 * @arg1 cmd
			 * Another calibration was requested while one runs; it is refused.
			 */
			events::send<uint32_t>(events::ID("commander_cal_cmd_denied"), {events::LogLevel::Error, events::LogLevel::Info},
					       "Command denied during calibration: {1}", cmd.command);
			calibration_tune_negative();
			ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_DENIED;
		}

		ack.timestamp = hrt_absolute_time();
		vEDO::Publication<vehicle_command_ack_s> ack_pub{ORB_ID(vehicle_command_ack)};
		ack_pub.publish(ack);
		// Ends after the first command answered, so one call gives at most one answer.
		return cancelled;
	}

	return false;
}
