#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "gnss_checks.h"

using namespace estimator;

namespace
{
constexpr uint64_t kChecksT0 = 5000000;
constexpr uint64_t kStep = 200000; // 5 Hz

// Settings at the module's defaults, owned by the fixture as the filter owns its own.
struct Settings {
	int32_t check_mask{2047};
	int32_t req_nsats{6};
	float req_pdop{2.5f};
	float req_eph{3.f};
	float req_epv{5.f};
	float req_sacc{0.5f};
	float req_hdrift{0.1f};
	float req_vdrift{0.2f};
	int32_t req_fix{3};
	float vel_lim{100.f};
	uint32_t min_health_time_us{10000000};
};

class GnssChecksTest : public ::testing::Test
{
protected:
	GnssChecksTest()
	{
		_status.value = 0;
		_status.flags.vehicle_at_rest = true;
	}

	static gnssSample good(uint64_t time_us)
	{
		gnssSample s{};
		s.time_us = time_us;
		s.lat = 47.4;
		s.lon = 8.5;
		s.alt = 400.f;
		s.hacc = 0.5f;
		s.vacc = 0.8f;
		s.sacc = 0.2f;
		s.fix_type = 3;
		s.nsats = 12;
		s.pdop = 1.2f;
		return s;
	}

	// Runs samples at 5 Hz from `from` until `until` (exclusive); returns the last result.
	bool runUntil(uint64_t from, uint64_t until, const std::function<void(gnssSample &)> &edit = nullptr)
	{
		return runUntil(_checks, from, until, edit);
	}

	static bool runUntil(GnssChecks &checks, uint64_t from, uint64_t until,
			     const std::function<void(gnssSample &)> &edit)
	{
		bool result = false;

		for (uint64_t t = from; t < until; t += kStep) {
			gnssSample s = good(t);

			if (edit) { edit(s); }

			result = checks.run(s, t);
		}

		return result;
	}

	Settings _s;
	filter_control_status_u _status{};
	GnssChecks _checks{{_s.check_mask, _s.req_nsats, _s.req_pdop, _s.req_eph, _s.req_epv, _s.req_sacc, _s.req_hdrift,
			_s.req_vdrift, _s.req_fix, _s.vel_lim, _s.min_health_time_us}, _status};
};

TEST_F(GnssChecksTest, EachCheckRaisesItsFlagAndFailsOnlyWithItsMaskBit)
{
	struct Case {
		const char *name;
		std::function<void(gnssSample &)> edit;
		unsigned flag_bit;
		int32_t mask_bit;
	};
	const Case cases[] = {
		{"fix", [](gnssSample & s) { s.fix_type = 2; }, 0, 1024},
		{"satellites", [](gnssSample & s) { s.nsats = 5; }, 1, 1},
		{"dilution", [](gnssSample & s) { s.pdop = 2.6f; }, 2, 2},
		{"horizontal accuracy", [](gnssSample & s) { s.hacc = 51.f; }, 3, 4},
		{"vertical accuracy", [](gnssSample & s) { s.vacc = 51.f; }, 4, 8},
		{"speed accuracy", [](gnssSample & s) { s.sacc = 11.f; }, 5, 16},
		{"horizontal speed at rest", [](gnssSample & s) { s.vel(0) = 0.5f; }, 8, 128},
		{"vertical speed at rest", [](gnssSample & s) { s.vel(2) = 0.5f; }, 9, 256},
		{"spoofed", [](gnssSample & s) { s.spoofed = true; }, 10, 512},
	};

	for (const Case &c : cases) {
		for (const bool enabled : {true, false}) {
			SCOPED_TRACE(std::string(c.name) + (enabled ? " enabled" : " disabled"));
			_s.check_mask = enabled ? 2047 : (2047 & ~c.mask_bit);
			GnssChecks checks({_s.check_mask, _s.req_nsats, _s.req_pdop, _s.req_eph, _s.req_epv, _s.req_sacc,
					   _s.req_hdrift, _s.req_vdrift, _s.req_fix, _s.vel_lim, _s.min_health_time_us}, _status);

			// 12 s of the bad value (bad for the simplified set too where that set has the check):
			// the flag is up; the result only passes when the check is off
			const bool result = runUntil(checks, kChecksT0, kChecksT0 + 12000000, c.edit);
			EXPECT_TRUE((checks.getFailStatus() >> c.flag_bit) & 1u);
			EXPECT_EQ(result, !enabled);
			EXPECT_EQ(checks.initialChecksPassed(), !enabled);
		}
	}
}

TEST_F(GnssChecksTest, HealthyTimeCountsFromTheFirstSample)
{
	// With every check off, a sample passes only once 10 s have gone by since the first one.
	_s.check_mask = 0;
	const bool bad = runUntil(kChecksT0, kChecksT0 + 10000001, [](gnssSample & s) { s.fix_type = 0; s.nsats = 0; });
	EXPECT_FALSE(bad);
	EXPECT_FALSE(_checks.passed());

	EXPECT_TRUE(_checks.run(good(kChecksT0 + 10000001), kChecksT0 + 10000001));
	EXPECT_TRUE(_checks.initialChecksPassed());
}

TEST_F(GnssChecksTest, AfterAStopGoodDataIsUsedAgainAfterOneSecond)
{
	ASSERT_TRUE(runUntil(kChecksT0, kChecksT0 + 10400000));
	_checks.reset();
	EXPECT_FALSE(_checks.passed());
	EXPECT_TRUE(_checks.initialChecksPassed());

	// the simplified set: a poor but usable receiver now passes (10 satellites not required)
	const uint64_t t1 = kChecksT0 + 20000000;
	auto poor = [](gnssSample & s) { s.nsats = 4; s.hacc = 20.f; s.pdop = 5.f; };
	EXPECT_FALSE(runUntil(t1, t1 + 1000000, poor));
	EXPECT_TRUE(runUntil(t1 + 1000000, t1 + 1000000 + 2 * kStep, poor));

	// while a bad fix restarts the second
	const uint64_t t2 = t1 + 5000000;
	_checks.run(good(t2), t2);
	gnssSample no_fix = good(t2 + kStep);
	no_fix.fix_type = 2;
	EXPECT_FALSE(_checks.run(no_fix, t2 + kStep));
	EXPECT_FALSE(runUntil(t2 + 2 * kStep, t2 + kStep + 1000000));
	EXPECT_TRUE(runUntil(t2 + kStep + 1000000, t2 + kStep + 1000000 + 2 * kStep));
}

TEST_F(GnssChecksTest, SpeedLimitFlagsStayUpUntilRestOrTakeOff)
{
	_status.flags.vehicle_at_rest = false;
	ASSERT_FALSE(runUntil(kChecksT0, kChecksT0 + 1000000, [](gnssSample & s) { s.vel(0) = 80.f; s.vel(1) = 80.f; s.vel(2) = 101.f; }));
	const uint16_t speed_bits = (1u << 8) | (1u << 9);
	EXPECT_EQ(_checks.getFailStatus() & speed_bits, speed_bits);

	// slow again, but moving on the ground: the flags are kept
	runUntil(kChecksT0 + 1000000, kChecksT0 + 3000000);
	EXPECT_EQ(_checks.getFailStatus() & speed_bits, speed_bits);
	EXPECT_TRUE(std::isnan(_checks.filtered_horizontal_velocity_m_s()));

	struct Case {
		const char *name;
		bool at_rest;
		bool in_air;
	};

	for (const Case &c : {Case{"at rest", true, false}, Case{"take-off", false, true}}) {
		SCOPED_TRACE(c.name);
		_status.flags.vehicle_at_rest = false;
		_status.flags.in_air = false;
		runUntil(kChecksT0 + 3000000, kChecksT0 + 4000000, [](gnssSample & s) { s.vel(0) = 101.f; });
		ASSERT_TRUE(_checks.getFailStatus() & (1u << 8));
		_status.flags.vehicle_at_rest = c.at_rest;
		_status.flags.in_air = c.in_air;
		runUntil(kChecksT0 + 4000000, kChecksT0 + 4000000 + kStep);
		EXPECT_EQ(_checks.getFailStatus() & speed_bits, 0);
	}
}

TEST_F(GnssChecksTest, DriftAtRestIsMeasuredFromConsecutivePositions)
{
	// 0.5 m/s of position drift north at rest, velocity reported as zero
	const double deg_per_m = 1.0 / 111195.0;
	runUntil(kChecksT0, kChecksT0 + 30000000, [&](gnssSample & s) { s.lat += 0.5 * deg_per_m * static_cast<double>(s.time_us - kChecksT0) * 1e-6; });
	EXPECT_NEAR(_checks.horizontal_position_drift_rate_m_s(), 0.5f, 0.05f);
	EXPECT_TRUE(_checks.getFailStatus() & (1u << 6));
	EXPECT_FALSE(_checks.getFailStatus() & (1u << 7));
	EXPECT_FALSE(_checks.initialChecksPassed());

	// in the air the drift is not evaluated: outputs NaN, flags clear
	_status.flags.in_air = true;
	runUntil(kChecksT0 + 30000000, kChecksT0 + 30000000 + kStep);
	EXPECT_TRUE(std::isnan(_checks.horizontal_position_drift_rate_m_s()));
	EXPECT_FALSE(_checks.getFailStatus() & (1u << 6));
}

} // namespace
