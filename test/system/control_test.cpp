// The control modules of the default airframe from a fresh boot: the allocator's configuration
// as the console shows it, the work items on their queues, their cycle counters (the rate
// controller running on the filtered gyro), and the motor commands and allocator status the
// allocator keeps publishing without any setpoint.
#include "firmware_process.h"

#include <vyr/reset.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;
using vyr_test::expect_in_order;

using vyr_test::kTimeoutMs;

// The "timestamp" values of the records that `listener <topic> -n N` printed from position from.
std::vector<uint64_t> timestamps(const std::string &out, size_t from)
{
	std::vector<uint64_t> values;
	const std::string field = "\n    timestamp: ";

	for (size_t at = out.find(field, from); at != std::string::npos; at = out.find(field, at + 1)) {
		values.push_back(strtoull(out.c_str() + at + field.size(), nullptr, 10));
	}

	return values;
}

TEST(SystemControl, DefaultAirframeAllocatorQueuesAndCounters)
{
	TempFolder root;
	FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();

	fc.send("control_allocator status\nwork_queue status\nperf\necho done\n");
	ASSERT_NE(fc.wait_for_reply("nsh> done\n", kTimeoutMs), std::string::npos) << fc.output();

	expect_in_order(fc.output(), {
		"INFO  [control_allocator] Running\n",
		"INFO  [control_allocator] Method: Auto\n",
		"INFO  [control_allocator] Effectiveness Source: Multirotor\n",
		"  Effectiveness.T =\n",
		"  | 0      | 1      | 2      | 3      | 4      | 5      \n",
		// The airframe's quad X, 0.15 m arms: front right and rear left turn counter-clockwise.
		" 0|-0.97500  0.97500  0.32500  0        0       -6.50000 \n",
		" 1| 0.97500 -0.97500  0.32500  0        0       -6.50000 \n",
		" 2| 0.97500  0.97500 -0.32500  0        0       -6.50000 \n",
		" 3|-0.97500 -0.97500 -0.32500  0        0       -6.50000 \n",
		" 4| 0        0        0        0        0        0       \n",
		"  minimum =\n",
		" 0| 0        0        0        0        0        0 ",
		"  maximum =\n",
		" 0| 1.00000  1.00000  1.00000  1.00000  0        0 ",
		"  Configured actuators: 4\n",
		"control_allocator: cycle: ",
		// The three work items on their queues.
		"wq:rate_ctrl",
		"control_allocator",
		"mc_rate_control",
		"vehicle_angular_velocity",
		"wq:nav_and_controllers",
		"mc_att_control",
		// Their cycle counters (the attitude controller's runs once the estimator, told by the
		// land detector that the vehicle is landed and at rest, publishes an attitude).
		"mc_att_control: cycle: ",
		"mc_rate_control: cycle: ",
		"control_allocator: cycle: ",
	});

	// Once the IMUs deliver (they start with the boot), the rate controller runs on the filtered
	// gyro (system_spine_test counts one cycle per sample).
	const std::string rate_cycle = "mc_rate_control: cycle: ";
	uint64_t cycles = 0;

	for (int attempt = 0; attempt < 100 && cycles == 0; attempt++) {
		const size_t from = fc.output().size();
		fc.send("perf\necho counted\n");
		ASSERT_NE(fc.wait_for_reply("nsh> counted\n", kTimeoutMs, from), std::string::npos);
		const size_t at = fc.output().find(rate_cycle, from);
		ASSERT_NE(at, std::string::npos) << fc.output().substr(from);
		cycles = strtoull(fc.output().c_str() + at + rate_cycle.size(), nullptr, 10);

		if (cycles == 0) {
			fc.send("usleep 50000\n");
		}
	}

	EXPECT_GT(cycles, 0u);

	// The allocator publishes the motor commands (stopped: 0) and its status at least every 50 ms:
	// on each torque setpoint of the rate controller, which runs in the commander's Hold while
	// disarmed, and every 50 ms without setpoints. A host that holds a thread back now and then
	// stretches a gap: the middle gap of seven is the period.
	// (The listener watches the console for a key while it listens: the next command goes only
	// after it is done.)
	for (const char *topic : {"actuator_motors", "control_allocator_status"}) {
		SCOPED_TRACE(topic);
		const size_t from = fc.output().size();
		fc.send(std::string("listener ") + topic + " -n 8\n");
		const size_t last = fc.wait_for(std::string("TOPIC: ") + topic + " instance 0 #8\n", kTimeoutMs, from);
		ASSERT_NE(last, std::string::npos) << fc.output().substr(from);
		ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs, last), std::string::npos);
		const std::vector<uint64_t> t = timestamps(fc.output(), from);
		ASSERT_EQ(t.size(), 8u) << fc.output().substr(from);
		std::vector<uint64_t> gaps;

		for (size_t i = 1; i < t.size(); i++) {
			EXPECT_LT(t[i] - t[i - 1], 1000000u);
			gaps.push_back(t[i] - t[i - 1]);
		}

		std::sort(gaps.begin(), gaps.end());
		EXPECT_LT(gaps[gaps.size() / 2], 75000u) << fc.output().substr(from);
	}

	const size_t from = fc.output().size();
	fc.send("listener actuator_motors\necho listened\n");
	ASSERT_NE(fc.wait_for_reply("nsh> listened\n", kTimeoutMs, from), std::string::npos);
	// Four motors, the rest unused (NaN); disarmed on the ground the rate controller only answers
	// the gyro's noise, so the commands stay near zero.
	const size_t control = fc.output().find("control: [", from);
	ASSERT_NE(control, std::string::npos) << fc.output().substr(from);
	const char *p = fc.output().c_str() + control + strlen("control: [");

	for (int motor = 0; motor < 4; motor++) {
		char *end = nullptr;
		const float value = strtof(p, &end);
		EXPECT_TRUE(value >= 0.f && value < 0.05f) << "motor " << motor << ": " << fc.output().substr(control, 120);
		p = end + 2; // ", "
	}

	EXPECT_EQ(std::string(p, 3), "nan") << fc.output().substr(control, 120);

	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);
}

} // namespace
