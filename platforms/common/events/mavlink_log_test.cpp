/*
 * Checks mavlink_vasprintf() end to end by publishing through it and reading the mavlink_log topic
 * back. The suite setup starts the clock and vEDO once for both tests, so each test first drains
 * its reader before it judges what its own calls published.
 */
#include <vyr_platform_common/mavlink_log.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/vEDO.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace
{

class MavlinkLog : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
	}
};

TEST_F(MavlinkLog, NullHandlePointerOrFormatDoesNothing)
{
	// A descriptor sees any record published after it was opened.
	const int fd = orb_subscribe(ORB_ID(mavlink_log));
	ASSERT_GE(fd, 0);
	mavlink_log_s msg;
	bool updated = false;

	// An older record left unread here would keep updated true and fail the last check.
	while (orb_check(fd, &updated) == 0 && updated) {
		orb_copy(ORB_ID(mavlink_log), fd, &msg);
	}

	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, nullptr, "lost %d", 1);

	orb_advert_t pub = nullptr;
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &pub, nullptr);
	// A null format returns before the advertise, so the handle stays null.
	EXPECT_EQ(pub, nullptr);

	ASSERT_EQ(orb_check(fd, &updated), 0);
	EXPECT_FALSE(updated);
	orb_unsubscribe(fd);
}

TEST_F(MavlinkLog, FirstUseAdvertisesThenTheHandleIsReused)
{
	orb_advert_t pub = nullptr;
	vEDO::Subscription sub{ORB_ID(mavlink_log)};
	mavlink_log_s msg;
	while (sub.update(&msg)) {}

	const hrt_abstime before = hrt_absolute_time();
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_WARNING, &pub, "battery %d%%\t", 15);
	ASSERT_NE(pub, nullptr);
	const orb_advert_t first = pub;

	ASSERT_TRUE(sub.update(&msg));
	EXPECT_STREQ(msg.text, "battery 15%\t");
	EXPECT_EQ(msg.severity, MAVLINK_LOG_SEVERITY_WARNING);
	EXPECT_GE(msg.timestamp, before);

	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &pub, "%s", std::string(200, 'z').c_str());
	EXPECT_EQ(pub, first);
	ASSERT_TRUE(sub.update(&msg));
	// 126 of the 200 characters fit, plus the terminating null, in a 127-byte field.
	EXPECT_EQ(strlen(msg.text), 126u) << "the text is cut to its field";
	EXPECT_EQ(msg.severity, MAVLINK_LOG_SEVERITY_INFO);
}

} // namespace
