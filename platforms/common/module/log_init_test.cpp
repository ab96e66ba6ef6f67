// Checks that a warning logged before vyr_log_initialize() reaches the console but not the
// log_message topic, and that initialising twice publishes a single record. The subscription is
// made before the first initialising call so that the test can see that record.
#define MODULE_NAME "log_test"

#include <vyr_common/log.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/log_message.h>
#include <vEDO/vEDO.h>

#include "test_console.h"

#include <gtest/gtest.h>

// A program of its own: the logging starts uninitialised here.
namespace
{

TEST(ConsoleLogStart, PublishesOnlyOnceInitialised)
{
	hrt_init();
	ASSERT_EQ(vedo_start(), 0);

	{
		vyr_test::ConsoleCapture console;
		VYR_WARN("early %d", 1);
		EXPECT_EQ(console.text(), "WARN  [log_test] early 1\n");
	}

	EXPECT_NE(orb_exists(ORB_ID(log_message), 0), 0) << "nothing advertised log_message yet";

	const int fd = orb_subscribe(ORB_ID(log_message));
	ASSERT_GE(fd, 0);
	const hrt_abstime before = hrt_absolute_time();
	vyr_log_initialize();
	vyr_log_initialize();  // a second call changes nothing

	log_message_s msg{};
	bool updated = false;
	ASSERT_EQ(orb_check(fd, &updated), 0);
	ASSERT_TRUE(updated);
	ASSERT_EQ(orb_copy(ORB_ID(log_message), fd, &msg), 0);
	EXPECT_EQ(msg.severity, 6);
	EXPECT_STREQ(msg.text, "initialized vEDO logging");
	EXPECT_GE(msg.timestamp, before);

	// The copy above took the initial record, so a new update here would mean that something else
	// had been published.
	ASSERT_EQ(orb_check(fd, &updated), 0);
	EXPECT_FALSE(updated) << "the early line and the second call published nothing";
	orb_unsubscribe(fd);
}

} // namespace
