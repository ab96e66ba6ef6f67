// The main battery from a fresh boot: battery_status started by the sensor script, following the
// host world's battery through the converter and the board's divider.
#include "console_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <math.h>
#include <string>

namespace
{

using vyr_test::Record;

class SystemBattery : public vyr_test::ConsoleSession
{
protected:
	// The battery record, asked for again until done accepts it or the deadline passes (the
	// cell-voltage filter needs a few seconds to follow a step); the last one read.
	template<class Done>
	Record battery(Done done)
	{
		Record r;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kTimeoutMs);

		do {
			r = record("battery_status", 0);

			if (r.found() && done(r)) {
				break;
			}

			run("usleep 50000");
		} while (std::chrono::steady_clock::now() < deadline);

		return r;
	}
};

TEST_F(SystemBattery, FollowsTheWorldsBatteryThroughTheDivider)
{
	EXPECT_NE(output_of("battery_status status").find("running"), std::string::npos);
	const std::string queues = output_of("work_queue status");
	const size_t hp = queues.find("wq:hp_default");
	ASSERT_NE(hp, std::string::npos) << queues;
	EXPECT_LT(queues.find("battery_status", hp), queues.find("wq:", hp + 1)) << queues;

	// At rest: 16.0 V, no current; without a cell count there is no charge estimate.
	Record r = battery([](const Record & rec) { return fabsf(rec.number("voltage_v") - 16.f) < 0.01f; });
	EXPECT_NEAR(r.number("voltage_v"), 16.f, 0.005f);
	EXPECT_NEAR(r.number("current_a"), 0.f, 0.01f);
	EXPECT_EQ(r.text("connected"), "True");
	EXPECT_NEAR(r.number("remaining"), -1.f, 1e-6f);

	run("param set BAT1_N_CELLS 4");
	run("hostsim set battery 16.0 5");
	r = battery([](const Record & rec) { return fabsf(rec.number("current_a") - 5.f) < 0.01f && rec.integer("cell_count") == 4; });
	EXPECT_NEAR(r.number("current_a"), 5.f, 0.05f);
	EXPECT_NEAR(r.number("voltage_v"), 16.f, 0.005f);
	EXPECT_EQ(r.text("warning"), "0");

	struct Step {
		const char *volts;
		const char *warning;
	};

	for (const Step &s : {Step{"14.6", "1"}, Step{"14.5", "2"}, Step{"14.3", "3"}, Step{"16.2", "0"}}) {
		SCOPED_TRACE(s.volts);
		run(std::string("hostsim set battery ") + s.volts + " 0");
		r = battery([&s](const Record & rec) { return rec.text("warning") == s.warning; });
		EXPECT_EQ(r.text("warning"), s.warning) << _fc->output();
		EXPECT_NEAR(r.number("voltage_v"), strtof(s.volts, nullptr), 0.01f);
	}

	run("hostsim set battery 17.2 0");
	r = battery([](const Record & rec) { return rec.text("faults") == "2"; });
	EXPECT_EQ(r.text("faults"), "2");
}

} // namespace
