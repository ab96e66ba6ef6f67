#include "hil_params.hpp"
#include "hil_test_airframe.h"
#include "hil_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using vyr::sim::HilParams;

mavlink_param_value_t answer(const std::string &name, float value, bool integer)
{
	mavlink_param_value_t v{};
	strncpy(v.param_id, name.c_str(), sizeof(v.param_id));

	if (integer) {
		const int32_t i = static_cast<int32_t>(value);
		memcpy(&v.param_value, &i, sizeof(i));
		v.param_type = MAV_PARAM_TYPE_INT32;

	} else {
		v.param_value = value;
		v.param_type = MAV_PARAM_TYPE_REAL32;
	}

	return v;
}

bool is_integer(const std::string &name)
{
	return name == "CA_ROTOR_COUNT" || name.rfind("PWM_MAIN_", 0) == 0;
}

std::vector<std::string> due(HilParams &p, uint64_t now_us)
{
	const char *names[64];
	const int n = p.due(now_us, names, 64);
	return std::vector<std::string>(names, names + n);
}

TEST(HilParams, AsksAFewAtATimeAndAgainOnlyForWhatWentUnanswered)
{
	HilParams p;
	const std::vector<std::string> first = due(p, 0);
	ASSERT_EQ(first.size(), static_cast<size_t>(HilParams::kMaxOutstanding));
	EXPECT_EQ(first[0], "CA_ROTOR_COUNT");
	EXPECT_TRUE(due(p, 1000).empty()) << "all places taken";

	// Two answers free two places for the next names.
	p.on_value(answer(first[0], 4, true));
	p.on_value(answer(first[1], 0.5f, false));
	const std::vector<std::string> next = due(p, 2000);
	ASSERT_EQ(next.size(), 2u);

	for (const std::string &n : next) {
		EXPECT_EQ(std::count(first.begin(), first.end(), n), 0) << n << " asked twice";
	}

	// Past the retry time the six unanswered of the first batch are asked again, the two
	// answered are not; the later two are still within their time.
	const std::vector<std::string> again = due(p, HilParams::kRetryUs + 1000);
	EXPECT_EQ(again, std::vector<std::string>(first.begin() + 2, first.end()));
}

TEST(HilParams, TheRotorsAreWantedOnceTheirCountIsKnownAndValuesKeepTheirType)
{
	HilParams p;
	float v = 0.f;
	EXPECT_FALSE(p.value("CA_ROTOR0_PX", &v));
	EXPECT_FALSE(p.on_value(answer("SYS_AUTOSTART", 4050, true))) << "not wanted";
	EXPECT_FALSE(p.value("SYS_AUTOSTART", &v));

	EXPECT_TRUE(p.on_value(answer("CA_ROTOR_COUNT", 2, true)));
	EXPECT_TRUE(p.on_value(answer("PWM_MAIN_FUNC1", 101, true)));
	EXPECT_TRUE(p.on_value(answer("CA_ROTOR1_KM", -0.05f, false)));
	EXPECT_FALSE(p.on_value(answer("CA_ROTOR2_KM", 0.05f, false))) << "beyond the count";

	ASSERT_TRUE(p.value("PWM_MAIN_FUNC1", &v));
	EXPECT_EQ(v, 101.f) << "an integer's bytes read as the integer";
	ASSERT_TRUE(p.value("CA_ROTOR1_KM", &v));
	EXPECT_FLOAT_EQ(v, -0.05f);
	EXPECT_FALSE(p.complete());
}

// The firmware's side: answers every request from its table, except the names it lacks.
struct Firmware {
	std::map<std::string, float> table;
	std::set<std::string> asked;

	void answer_all(HilParams &p, const std::vector<std::string> &names)
	{
		for (const std::string &n : names) {
			asked.insert(n);
			const auto it = table.find(n);

			if (it != table.end()) {
				p.on_value(answer(n, it->second, is_integer(n)));
			}
		}
	}
};

TEST(HilParams, ReadingTheDefaultAirframeGivesTheWorldItsRotorsAndOutputs)
{
	Firmware fc{hil_test::quad_x(), {}};
	// The board has no CT parameters for its rotors: those are given up, the world's default
	// stands for them.
	for (int i = 0; i < 4; i++) {
		fc.table.erase("CA_ROTOR" + std::to_string(i) + "_CT");
	}

	// Outputs 5..12 are plain unused outputs of the firmware.
	for (int c = 5; c <= 12; c++) {
		fc.table["PWM_MAIN_FUNC" + std::to_string(c)] = 0.f;
	}

	HilParams p;
	uint64_t now = 0;

	for (int round = 0; round < 200 && !p.complete(); round++, now += 100000) {
		fc.answer_all(p, due(p, now));
	}

	ASSERT_TRUE(p.complete());
	EXPECT_EQ(p.given_up(), 4);
	EXPECT_EQ(fc.asked.count("CA_ROTOR3_PX"), 1u);
	EXPECT_EQ(fc.asked.count("CA_ROTOR4_PX"), 0u) << "four rotors only";
	EXPECT_EQ(fc.asked.count("PWM_MAIN_FUNC12"), 1u);
	EXPECT_EQ(fc.asked.count("PWM_MAIN_MIN1") + fc.asked.count("PWM_MAIN_MAX1"), 0u) << "the ESCs have their own calibration";

	vyr::sim::HilWorld world(1000000);
	world.set_airframe(p);
	EXPECT_EQ(world.rotor_count(), 4);
	EXPECT_FLOAT_EQ(world.hover_command(), 0.5f);

	// Output 2 drives motor 2 (1500 us: half way through the ESC's 1000..2000 us).
	const uint16_t pulses[4] = {900, 1500, 900, 900};
	world.set_outputs(pulses, 4, 1000000);
	world.run_until(1000000 + vyr::sim::HilWorld::kStepUs);
	EXPECT_FLOAT_EQ(world.commands()[1], 0.5f);
}

TEST(HilParams, ARotorCountThatNeverComesIsGivenUpToo)
{
	HilParams p;
	uint64_t now = 0;

	for (int round = 0; round < 500 && !p.complete(); round++, now += HilParams::kRetryUs) {
		due(p, now);
	}

	EXPECT_TRUE(p.complete()) << "a silent firmware does not keep the simulator waiting for ever";
	EXPECT_EQ(p.given_up(), 2 + HilParams::kOutputChannels);
}

} // namespace
