// The offset filter fed with simulated exchanges on the test clock. The remote clock runs
// kOffset behind the local one, so every correct estimate of local minus remote is kOffset.

#include "Timesync.hpp"

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <stdlib.h>

namespace
{

constexpr int64_t kOffset = -1'700'000'000'000'000; // remote: a calendar time in us

VYR_TEST_PLATFORM_ENVIRONMENT(0, false);

class TimesyncTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		vyr_test_clock_advance(10'000'000);

		// Forget what an earlier test published on the instance.
		timesync_status_s old;

		while (_status_sub.update(&old)) {}
	}

	void TearDown() override
	{
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}

	// One exchange: the request travels up_us to the remote side, the answer down_us back.
	// The remote clock may be shifted by remote_jump_us from where it should be.
	void exchange(Timesync &ts, int64_t up_us, int64_t down_us, int64_t remote_jump_us = 0)
	{
		const int64_t sent = static_cast<int64_t>(hrt_absolute_time());
		vyr_test_clock_advance(up_us);
		const int64_t remote_us = static_cast<int64_t>(hrt_absolute_time()) - kOffset + remote_jump_us;
		vyr_test_clock_advance(down_us);
		ts.update(hrt_absolute_time(), remote_us * 1000, sent * 1000);
		vyr_test_clock_advance(100'000 - up_us - down_us); // one exchange every 100 ms
	}

	// The newest timesync_status since the last call; false when none was published.
	bool newest_status(timesync_status_s &status)
	{
		bool any = false;

		while (_status_sub.update(&status)) { any = true; }

		return any;
	}

	int64_t estimated_offset()
	{
		timesync_status_s status{};
		EXPECT_TRUE(newest_status(status));
		return status.estimated_offset;
	}

	bool converted(const Timesync &ts)
	{
		// A converged filter maps a remote time to local time; before that, "now" comes back.
		const uint64_t remote = static_cast<uint64_t>(static_cast<int64_t>(hrt_absolute_time()) - 5'000'000 - kOffset);
		const uint64_t stamp = ts.sync_stamp(remote);

		if (stamp == hrt_absolute_time()) {
			return false;
		}

		EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(hrt_absolute_time() - 5'000'000), 2000.0);
		return true;
	}

	vEDO::Subscription _status_sub{ORB_ID(timesync_status)};
};

// Asymmetric links: each row's error of the observed offset is (down - up) / 2, between -1 ms
// and +1 ms, averaging 0 over the table.
struct Link {
	int64_t up_us;
	int64_t down_us;
};

const Link kJitteryLink[] = {
	{1000, 1000}, {500, 2500}, {2500, 500}, {3000, 1000}, {1000, 3000},
	{2000, 2000}, {800, 1200}, {1200, 800}, {4000, 2000}, {2000, 4000},
};

TEST_F(TimesyncTest, ConvergesOnJitteryRoundTripsAfter500Samples)
{
	Timesync ts;

	for (int i = 0; i < 499; i++) {
		const Link &l = kJitteryLink[i % 10];
		exchange(ts, l.up_us, l.down_us);
	}

	EXPECT_FALSE(converted(ts)) << "499 samples";

	exchange(ts, 1000, 1000);
	EXPECT_TRUE(converted(ts)) << "500 samples";

	for (int i = 0; i < 300; i++) {
		const Link &l = kJitteryLink[i % 10];
		exchange(ts, l.up_us, l.down_us);
	}

	// The observed offsets scatter by up to 1 ms; the filter holds well inside that.
	EXPECT_NEAR(static_cast<double>(estimated_offset() - kOffset), 0.0, 300.0);
	EXPECT_EQ(ts.high_rtt_count(), 0u);
	EXPECT_EQ(ts.high_deviation_count(), 0u);
}

TEST_F(TimesyncTest, TheFirstSampleSetsTheOffset)
{
	Timesync ts;
	exchange(ts, 3000, 1000); // observed = kOffset - 1000
	EXPECT_EQ(estimated_offset(), kOffset - 1000);
}

TEST_F(TimesyncTest, RoundTripsOf10msOrMoreAreNeverUsed)
{
	Timesync ts;

	for (int i = 0; i < 600; i++) {
		exchange(ts, 10'000, 10'000);
		timesync_status_s status{};
		ASSERT_TRUE(newest_status(status)) << "every exchange is published";
		ASSERT_EQ(status.estimated_offset, 0);
		ASSERT_EQ(status.round_trip_time, 20'000u);
	}

	EXPECT_EQ(ts.high_rtt_count(), 600u);
	EXPECT_FALSE(converted(ts));

	// Exactly 10 ms is too long as well; 9.999 ms is used and clears the count.
	exchange(ts, 5000, 5000);
	EXPECT_EQ(ts.high_rtt_count(), 601u);
	exchange(ts, 5000, 4999);
	EXPECT_EQ(ts.high_rtt_count(), 0u);
	EXPECT_NEAR(static_cast<double>(estimated_offset() - kOffset), 0.0, 1.0);
}

TEST_F(TimesyncTest, AfterConvergenceOutliersAreDroppedAndAJumpRestartsTheFilter)
{
	Timesync ts;

	for (int i = 0; i < 600; i++) { exchange(ts, 1000, 1000); }

	ASSERT_TRUE(converted(ts));
	const int64_t settled = estimated_offset();
	ASSERT_NEAR(static_cast<double>(settled - kOffset), 0.0, 1.0);

	// A deviation under 100 ms is taken in (slowly).
	exchange(ts, 1000, 1000, -50'000);
	EXPECT_GT(estimated_offset(), settled);
	EXPECT_EQ(ts.high_deviation_count(), 0u);

	for (int i = 0; i < 200; i++) { exchange(ts, 1000, 1000); }

	// Ten samples of a remote clock 1 s ahead are dropped; a good one in between clears the count.
	for (int i = 0; i < 10; i++) {
		exchange(ts, 1000, 1000, 1'000'000);
		EXPECT_NEAR(static_cast<double>(estimated_offset() - kOffset), 0.0, 200.0) << i;
	}

	EXPECT_EQ(ts.high_deviation_count(), 10u);
	exchange(ts, 1000, 1000);
	EXPECT_EQ(ts.high_deviation_count(), 0u);

	// After the jump, the 11th deviating sample in a row restarts the filter...
	for (int i = 0; i < 10; i++) { exchange(ts, 1000, 1000, 1'000'000); }

	EXPECT_TRUE(converted(ts));
	exchange(ts, 1000, 1000, 1'000'000);
	EXPECT_EQ(estimated_offset(), 0);
	EXPECT_FALSE(converted(ts));
	EXPECT_EQ(ts.high_deviation_count(), 0u);

	// ...and the next sample sets the new offset.
	exchange(ts, 1000, 1000, 1'000'000);
	EXPECT_EQ(estimated_offset(), kOffset - 1'000'000);
}

TEST_F(TimesyncTest, ResetFilterForgetsTheEstimate)
{
	Timesync ts;

	for (int i = 0; i < 500; i++) { exchange(ts, 1000, 1000); }

	ASSERT_TRUE(converted(ts));
	ts.reset_filter();
	EXPECT_FALSE(converted(ts));

	exchange(ts, 1000, 1000, 123'000);
	EXPECT_EQ(estimated_offset(), kOffset - 123'000) << "the first sample after a reset is taken as it is";
}

TEST_F(TimesyncTest, PublishesEachExchangeAndIgnoresMissingRemoteStamps)
{
	Timesync ts;
	ts.set_source(timesync_status_s::SOURCE_PROTOCOL_DDS);

	timesync_status_s status{};
	const uint64_t now = hrt_absolute_time();
	ts.update(now, 0, (now - 1000) * 1000);
	ts.update(now, -5, (now - 1000) * 1000);
	EXPECT_FALSE(newest_status(status)) << "no remote stamp, nothing published";

	// Sent 3 ms ago; the remote stamp 1 ms after sending, in nanoseconds with a fraction.
	const int64_t remote_us = static_cast<int64_t>(now) - 2000 - kOffset;
	ts.update(now, remote_us * 1000 + 999, static_cast<int64_t>(now - 3000) * 1000 + 999);
	ASSERT_TRUE(newest_status(status));
	EXPECT_EQ(status.timestamp, now);
	EXPECT_EQ(status.source_protocol, timesync_status_s::SOURCE_PROTOCOL_DDS);
	EXPECT_EQ(status.remote_timestamp, static_cast<uint64_t>(remote_us));
	EXPECT_EQ(status.round_trip_time, 3000u);
	EXPECT_EQ(status.observed_offset, kOffset + 500);
	EXPECT_EQ(status.estimated_offset, kOffset + 500);

	// An echo of a time not yet reached is published but neither used nor counted.
	ts.update(now, remote_us * 1000, static_cast<int64_t>(now + 5000) * 1000);
	ASSERT_TRUE(newest_status(status));
	EXPECT_EQ(status.round_trip_time, 0u);
	EXPECT_EQ(status.estimated_offset, kOffset + 500);
	EXPECT_EQ(ts.high_rtt_count(), 0u);
}

} // namespace
