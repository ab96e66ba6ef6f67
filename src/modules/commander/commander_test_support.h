/*
 * A commander run by hand in a test: the object built as the task builds it, one cycle at a time
 * on the test clock, over a healthy multicopter on the ground (healthy_vehicle_fixture.h).
 * Acknowledgements, emitted commands, operator texts and console lines are
 * recorded as they are published.
 */
#pragma once

#include "Commander.hpp"
#include "healthy_vehicle_fixture.h"

#include <support/topic_watch.h>
#include <vEDO/topics/mavlink_log.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>
#include <string>
#include <vector>

namespace commander_test
{

constexpr hrt_abstime kCycle_us = 10'000;

/*
 * The commander and its vehicle. Records of the command and action topics left from an earlier
 * test are replaced by ones that change nothing before the commander subscribes (a new
 * subscriber sees the latest record).
 */
class Harness
{
public:
	Harness()
	{
		constexpr hrt_abstime kPastBoot = 100'000'000;

		if (hrt_absolute_time() < kPastBoot) {
			vyr_test_clock_advance(kPastBoot - hrt_absolute_time());
		}

		vehicle_command_s elsewhere{};
		elsewhere.target_system = 200;
		_command_pub.publish(elsewhere);
		action_request_s nothing{};
		nothing.action = action_request_s::ACTION_VTOL_TRANSITION_TO_MULTICOPTER;
		nothing.source = 10;
		_action_pub.publish(nothing);
	}

	~Harness()
	{
		if (commander) {
			commander->shut_down();
		}
	}

	/* Builds and starts the commander; the vehicle is published once before. */
	void start()
	{
		vehicle.publish();
		vehicle.publishLandDetected(true);
		commander = std::make_unique<Commander>();
		commander->start_up();
	}

	/* Runs n cycles, 10 ms of the test clock apart, the vehicle published before each. */
	void cycles(int n = 1)
	{
		for (int i = 0; i < n; i++) {
			vyr_test_clock_advance(kCycle_us);
			vehicle.publish();
			commander->cycle();
		}
	}

	/* Runs cycles for the given time of the test clock. */
	void run_for(hrt_abstime duration_us) { cycles(static_cast<int>(duration_us / kCycle_us)); }

	/* Publishes a command from this system (params NaN unless given) and runs two cycles. */
	vehicle_command_s command(uint32_t id, std::vector<float> params = {}, bool from_external = false,
				  uint16_t source_component = 1)
	{
		vehicle_command_s cmd{};
		float *const slots[] = {&cmd.param1, &cmd.param2, &cmd.param3, &cmd.param4, nullptr, nullptr, &cmd.param7};
		cmd.param1 = cmd.param2 = cmd.param3 = cmd.param4 = cmd.param7 = NAN;
		cmd.param5 = cmd.param6 = static_cast<double>(NAN);

		for (size_t i = 0; i < params.size() && i < 7; i++) {
			if (slots[i] != nullptr) {
				*slots[i] = params[i];

			} else if (i == 4) {
				cmd.param5 = static_cast<double>(params[i]);

			} else {
				cmd.param6 = static_cast<double>(params[i]);
			}
		}

		cmd.command = id;
		cmd.target_system = 1;
		cmd.target_component = 1;
		cmd.source_system = 255;
		cmd.source_component = source_component;
		cmd.from_external = from_external;
		cmd.timestamp = hrt_absolute_time();
		_command_pub.publish(cmd);
		cycles(2);
		return cmd;
	}

	void action(uint8_t action, uint8_t source, uint8_t mode = 0)
	{
		action_request_s request{};
		request.timestamp = hrt_absolute_time();
		request.action = action;
		request.source = source;
		request.mode = mode;
		_action_pub.publish(request);
		cycles(1);
	}

	/* The texts published since the last call. */
	std::vector<std::string> texts()
	{
		std::vector<std::string> out;

		for (const mavlink_log_s &log : _texts.take()) {
			out.emplace_back(log.text);
		}

		return out;
	}

	bool armed() const { return commander->vehicleStatus().arming_state == vehicle_status_s::ARMING_STATE_ARMED; }
	uint8_t nav_state() const { return commander->vehicleStatus().nav_state; }

	Vehicle vehicle;
	std::unique_ptr<Commander> commander;
	vyr_test::TopicRecorder<vehicle_command_ack_s> acks{ORB_ID(vehicle_command_ack)};
	vyr_test::TopicRecorder<vehicle_command_s> sent_commands{ORB_ID(vehicle_command)};

private:
	vEDO::Publication<vehicle_command_s> _command_pub{ORB_ID(vehicle_command)};
	vEDO::Publication<action_request_s> _action_pub{ORB_ID(action_request)};
	vyr_test::TopicRecorder<mavlink_log_s> _texts{ORB_ID(mavlink_log)};
};

} // namespace commander_test
