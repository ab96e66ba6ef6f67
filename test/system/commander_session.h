/*
 * A console session on the booted firmware with what the commander's system tests share: the
 * sensors given calibration slots, the transmitter mapped and switched on, the vehicle status
 * awaited, and a preflight check asked for with the operator's texts it brings.
 */
#pragma once

#include "console_session.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr_test
{

class CommanderSession : public ConsoleSession
{
protected:
	// Stores the calibration slot of each IMU and the compass, as a finished calibration leaves
	// it (identity offsets): the checks then find every sensor calibrated.
	void calibrate_sensors()
	{
		const struct {
			const char *topic;
			int instance;
			const char *param;
		} sensors[] = {
			{"sensor_accel", 0, "CAL_ACC0_ID"}, {"sensor_accel", 1, "CAL_ACC1_ID"},
			{"sensor_gyro", 0, "CAL_GYRO0_ID"}, {"sensor_gyro", 1, "CAL_GYRO1_ID"},
			{"sensor_mag", 0, "CAL_MAG0_ID"},
		};

		for (const auto &sensor : sensors) {
			const Record r = poll(sensor.topic, sensor.instance, [](const Record & rec) { return rec.integer("device_id") != 0; });
			ASSERT_NE(r.integer("device_id"), 0) << sensor.topic << " " << sensor.instance;
			run(std::string("param set ") + sensor.param + " " + std::to_string(r.integer("device_id")));
		}
	}

	// Maps the sticks to channels 1-4 and switches the transmitter on: sticks centred, throttle
	// low (the commander then takes the transmitter as the manual control input).
	void transmitter_on()
	{
		for (const char *line : {"param set RC_MAP_ROLL 1", "param set RC_MAP_PITCH 2", "param set RC_MAP_THROTTLE 3",
					 "param set RC_MAP_YAW 4", "param set RC_CHAN_CNT 8"
					}) {
			run(line);
		}

		run("hostsim rc 1500 1500 1000 1500 1000 1000 1000 1000");
	}

	// vehicle_status until done accepts it (or the deadline, timeout_ms from now).
	template<class Done>
	Record status(Done done, int timeout_ms = kTimeoutMs) { return poll_single("vehicle_status", done, timeout_ms); }

	// Generous: the estimator settles on the firmware's clock, which a loaded host runs slowly.
	static constexpr int kSettleMs = 120000;

	// Sends `commander check` until the operator's texts that follow it hold text, or the
	// deadline; whether they did. Each check's report goes out afresh (the command forces it).
	bool check_reports(const std::string &text, int timeout_ms = kTimeoutMs)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

		do {
			const size_t from = run("commander check");

			if (_fc->wait_for(text, 1000, from) != std::string::npos) {
				return true;
			}
		} while (std::chrono::steady_clock::now() < deadline);

		return false;
	}
};

} // namespace vyr_test
