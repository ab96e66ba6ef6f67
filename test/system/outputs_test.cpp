// The output path of the default airframe from a fresh boot: the DShot driver finds no DShot
// group and is gone, the PWM driver publishes actuator_outputs instance 0 and drives the four
// motors from wq:rate_ctrl, and a motor test on the console drives motor 1 through the mixer:
// the ramp, 1500 us in actuator_outputs, `pwm_out status` and on the pin (`hostsim outputs`),
// then back to the disarmed value when the test's time is up.
#include "firmware_process.h"

#include <vyr/reset.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctype.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::kTimeoutMs;

// Runs console commands; what they printed.
std::string run(FirmwareProcess &fc, const std::string &commands)
{
	static int marker = 0;
	const std::string done = "done" + std::to_string(++marker);
	const size_t from = fc.output().size();
	fc.send(commands + "\necho " + done + "\n");
	const size_t end = fc.wait_for_reply("nsh> " + done + "\n", kTimeoutMs, from);
	EXPECT_NE(end, std::string::npos) << fc.output().substr(from);
	return end == std::string::npos ? fc.output().substr(from) : fc.output().substr(from, end - from);
}

// The first output value of each actuator_outputs record in text. A record's line is printed in
// pieces, so another task's log line can land inside it ("    output: [INFO  [...] ...\n1031.0, ..."):
// such a record is passed over rather than read as whatever the log line starts with.
std::vector<float> first_outputs(const std::string &text)
{
	std::vector<float> values;
	const std::string field = "    output: [";

	for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
		const char *start = text.c_str() + at + field.size();
		char *end = nullptr;
		const float value = strtof(start, &end);

		if (isdigit(static_cast<unsigned char>(*start)) && (*end == ',' || *end == ']')) {
			values.push_back(value);
		}
	}

	return values;
}

TEST(SystemOutputs, DefaultAirframeMotorTestThroughTheMixer)
{
	TempFolder root;
	FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path()});
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();

	// The disarmed values go out from the PWM driver's third cycle (the first switches the
	// outputs on, the second, on wq:rate_ctrl, sets up the functions).
	bool disarmed_out = false;

	for (int i = 0; i < 100 && !disarmed_out; i++) {
		disarmed_out = run(fc, "hostsim outputs").find("ch1: pwm 400 on 1000\n") != std::string::npos;

		if (!disarmed_out) {
			run(fc, "usleep 20000");
		}
	}

	ASSERT_TRUE(disarmed_out) << fc.output();

	// Every timer group is PWM on this airframe: no DShot driver, the PWM outputs on instance 0.
	const std::string boot = run(fc, "dshot status\nlistener actuator_outputs\nlistener actuator_outputs -i 1\n"
				     "pwm_out status\nwork_queue status\nhostsim outputs");
	EXPECT_NE(boot.find("INFO  [dshot] not running\n"), std::string::npos) << boot;
	EXPECT_NE(boot.find("TOPIC: actuator_outputs\n"), std::string::npos) << boot;
	EXPECT_NE(boot.find("    noutputs: 12\n"), std::string::npos) << boot;
	EXPECT_NE(boot.find("never published\n"), std::string::npos) << "no second instance\n" << boot;

	for (const char *text : {
		     "INFO  [mixer_module] Switched to rate_ctrl work queue\n",
		     "Channel 0: func: 101, value: 1000, failsafe: 1000, disarmed: 1000, min: 1100, max: 1900, center: 65535\n",
		     "Channel 3: func: 104, value: 1000, failsafe: 1000, disarmed: 1000, min: 1100, max: 1900, center: 65535\n",
		     "Channel 4: func:   0, value: 1000, failsafe: 1000, disarmed: 1000, min: 1000, max: 2000, center: 65535\n",
		     "Timer 0: rate: 400 channels: 0 1 \n",
		     "Timer 2: rate: 400 channels: 2 3 4 5 \n",
		     "ch1: pwm 400 on 1000\n", "ch4: pwm 400 on 1000\n", "ch5: pwm 400 on 0\n", "ch12: pwm 400 on 0\n",
	     }) {
		EXPECT_NE(boot.find(text), std::string::npos) << text << "--- transcript ---\n" << boot;
	}

	const size_t rate_ctrl = boot.find("wq:rate_ctrl");
	ASSERT_NE(rate_ctrl, std::string::npos) << boot;
	const size_t next_queue = boot.find("wq:", rate_ctrl + 1);
	const size_t pwm_out = boot.find("pwm_out", rate_ctrl);
	EXPECT_TRUE(pwm_out != std::string::npos && pwm_out < next_queue) << "pwm_out runs on wq:rate_ctrl\n" << boot;

	// Motor 1 at 0.5 for 3 s; the outputs follow each motor command of the allocator: up the
	// 0.5 s ramp to 1500 us. The records are listened to as they come until one
	// shows 1500 us, then 'q' ends the listener (which reads the console for a key while it
	// listens: nothing else is sent meanwhile). How many records the ramp takes is not fixed: a
	// busy host can delay the commands, and the driver publishes an extra record now and then.
	const auto requested = std::chrono::steady_clock::now();
	const size_t from = fc.output().size();
	// (The rate loop runs in the commander's Hold while disarmed, so the outputs are published at
	// its rate: the listener takes enough records for the whole ramp.)
	fc.send("actuator_test set -m 1 -v 0.5 -t 3\nlistener actuator_outputs -n 2000\n");
	const size_t top = fc.wait_for("    output: [1500.00000,", kTimeoutMs, from);
	ASSERT_NE(top, std::string::npos) << fc.output().substr(from);
	fc.send("q");
	const size_t listened = fc.wait_for("nsh> ", kTimeoutMs, top);
	ASSERT_NE(listened, std::string::npos) << fc.output().substr(from);
	const std::string ramp = fc.output().substr(from, listened - from);
	const std::vector<float> values = first_outputs(ramp);
	ASSERT_GE(values.size(), 2u) << ramp;
	bool between = false;

	for (size_t i = 1; i < values.size(); i++) {
		EXPECT_GE(values[i], values[i - 1]) << ramp;
		between |= values[i] > 1000.f && values[i] < 1500.f;
	}

	EXPECT_TRUE(between) << "a value on the ramp\n" << ramp;

	// The top of the ramp within the 3 s (a loaded host may bunch records, so twelve of them can
	// come before the ramp's end: it is waited for, polled at 0.1 s).
	std::string held;

	for (int i = 0; i < 25; i++) {
		held = run(fc, "pwm_out status\nhostsim outputs");

		if (held.find("Channel 0: func: 101, value: 1500,") != std::string::npos) {
			break;
		}

		run(fc, "usleep 100000");
	}

	EXPECT_NE(held.find("Channel 0: func: 101, value: 1500,"), std::string::npos) << held;
	EXPECT_NE(held.find("ch1: pwm 400 on 1500\n"), std::string::npos) << held;
	EXPECT_NE(held.find("ch2: pwm 400 on 1000\n"), std::string::npos) << held;

	// Back to the disarmed value once the 3 s are over (polled at 0.2 s).
	std::string after;

	for (int i = 0; i < 100; i++) {
		after = run(fc, "usleep 200000\nhostsim outputs");

		if (after.find("ch1: pwm 400 on 1000\n") != std::string::npos) {
			break;
		}
	}

	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - requested).count();
	EXPECT_NE(after.find("ch1: pwm 400 on 1000\n"), std::string::npos) << after;
	// The output driver times the 3 s from its cycle's time, which on a loaded host trails the
	// request by as much as the host delays the cycle (2.98 s was seen here): a hold that ends
	// early by more than that is a fault.
	EXPECT_GE(seconds, 2.5);

	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);
}

} // namespace
