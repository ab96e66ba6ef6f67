// The navigation filter with the host board's downward laser on the lockstep clock: the world's
// ground under the landed vehicle becomes the filter's terrain, the range is used for height
// while the ground is close, and a ground that drops away moves the terrain after the height
// timeout and ends the height use.
#include "console_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string>

namespace
{

using vyr_test::Record;

// The filter's tilt alignment and its timeouts in the firmware's time, with a wide margin of the
// host's time for a loaded machine.
constexpr int kRangeWaitMs = 120000;

class SystemVoz2Range : public vyr_test::ConsoleSession
{
protected:
	Record wait_for_flags(const char *flag, const char *value)
	{
		return poll("estimator_status_flags", 0, [&](const Record & r) { return r.text(flag) == value; }, kRangeWaitMs);
	}

	Record wait_for_distance(float metres, float tolerance)
	{
		return poll("estimator_local_position", 0, [&](const Record & r) {
			return fabsf(r.number("dist_bottom") - metres) <= tolerance;
		}, kRangeWaitMs);
	}
};

TEST_F(SystemVoz2Range, TheLaserSetsTheTerrainAndTheHeightCloseToTheGround)
{
	run("param set SENS_EN_SF1XX 6");
	shut_down();
	boot();
	run("hostsim set range 2");

	const Record terrain = wait_for_flags("cs_rng_terrain", "True");
	ASSERT_EQ(terrain.text("cs_rng_terrain"), "True") << _fc->output();
	EXPECT_EQ(wait_for_flags("cs_rng_hgt", "True").text("cs_rng_hgt"), "True") << "close to the ground, at rest";
	EXPECT_TRUE(wait_for_distance(2.f, 0.2f).found()) << _fc->output();

	// The ground 8 m down: beyond the conditional mode's 5 m the range is no height source, and
	// the terrain follows the range once its fusion has timed out.
	run("hostsim set range 8");
	EXPECT_EQ(wait_for_flags("cs_rng_hgt", "False").text("cs_rng_hgt"), "False");
	EXPECT_TRUE(wait_for_distance(8.f, 0.3f).found()) << _fc->output();
	// Right after the ground drop the terrain fusion may pause while the range is checked again;
	// the terrain must come back to the range.
	EXPECT_EQ(wait_for_flags("cs_rng_terrain", "True").text("cs_rng_terrain"), "True") << _fc->output();
}

} // namespace
