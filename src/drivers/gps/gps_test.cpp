// The GNSS driver module's object: the dump of the traffic, the corrections a receiver makes, the
// clock. Its tasks with receivers at the ports: gps_task_test.cpp.
#include "gps.hpp"

#include <lib/parameters/param.h>
#include <support/platform_environment.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/gps_dump.h>
#include <vEDO/topics/gps_inject_data.h>
#include <vyr/realtime.h>

#include <gtest/gtest.h>

#include <string.h>

// Drives the GPS object directly through its static callback, the entry a receiver driver uses,
// with no port opened and no task started. Each test builds a driver, hands it bytes or a time,
// then reads back what came out: records on the dump and injection topics, or the system clock.
// Parameters, topics and the clock are shared by the tests, so each test puts what it depends on
// into a known state first.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

// A failed ASSERT in a void helper returns only from the helper: the calling test is marked failed
// but runs on.
void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

class GpsTest : public ::testing::Test
{
protected:
	// Parameter values outlive a test, so a dump mode set by one is switched off before the next.
	void SetUp() override { set_param("GPS_DUMP_COMM", 0); }
};

TEST_F(GpsTest, TrafficToTheReceiverIsDumpedInRecordsOf79Bytes)
{
	set_param("GPS_DUMP_COMM", 1);
	GPS driver("/dev/ttyS5", gps_driver_mode_t::UBX, GPSHelper::Interface::UART, GPS::Instance::Main, 0);
	vEDO::Subscription dump{ORB_ID(gps_dump)};
	gps_dump_s record;

	// Drain what is already on the topic, so that the updates below see only this test's records.
	while (dump.update(&record)) {}

	uint8_t bytes[158];

	// 158 is two records of 79, and the values 0 to 157 are all different, so a shifted or
	// repeated record fails the comparison.
	for (size_t i = 0; i < sizeof(bytes); i++) {
		bytes[i] = static_cast<uint8_t>(i);
	}

	GPS::callback(GPSCallbackType::writeDeviceData, bytes, 100, &driver);
	ASSERT_TRUE(dump.update(&record)) << "79 of the 100 bytes make a record";
	EXPECT_FALSE(dump.update(&record)) << "21 wait for more";
	// The 21 bytes held back plus these 58 make exactly 79, so a record spans two callbacks.
	GPS::callback(GPSCallbackType::writeDeviceData, bytes + 100, 58, &driver);
	ASSERT_TRUE(dump.update(&record));
	// The top bit marks bytes sent to the receiver; the length is in the lower seven.
	EXPECT_EQ(record.len, 79 | 0x80);
	EXPECT_EQ(record.instance, 0);
	EXPECT_EQ(memcmp(record.data, bytes + 79, 79), 0);
	EXPECT_FALSE(dump.update(&record)) << "158 bytes are two records";
}

TEST_F(GpsTest, CorrectionsTheReceiverMakesArePublishedInChunksOf300Bytes)
{
	set_param("GPS_DUMP_COMM", 2);
	GPS driver("/dev/ttyS5", gps_driver_mode_t::UBX, GPSHelper::Interface::UART, GPS::Instance::Main, 0);
	vEDO::Subscription inject{ORB_ID(gps_inject_data)};
	vEDO::Subscription dump{ORB_ID(gps_dump)};
	gps_inject_data_s msg;
	gps_dump_s record;

	while (inject.update(&msg)) {}

	while (dump.update(&record)) {}

	std::vector<uint8_t> long_message(650);

	for (size_t i = 0; i < long_message.size(); i++) {
		// Values repeat every 256 bytes, not every 300, so swapped chunks would not compare equal.
		long_message[i] = static_cast<uint8_t>(i * 3);
	}

	// The first publication creates the topic's instance; then every record is seen.
	GPS::callback(GPSCallbackType::gotRTCMMessage, long_message.data(), 25, &driver);
	ASSERT_TRUE(inject.update(&msg));
	EXPECT_EQ(msg.len, 25);
	EXPECT_EQ(msg.flags, 0) << "one piece";

	GPS::callback(GPSCallbackType::gotRTCMMessage, long_message.data(), 650, &driver);
	const uint16_t lengths[] = {300, 300, 50};

	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(inject.update(&msg)) << i;
		EXPECT_EQ(msg.len, lengths[i]);
		EXPECT_EQ(msg.flags, 1) << "fragmented";
		EXPECT_EQ(msg.device_id, driver.get_device_id());
		EXPECT_EQ(memcmp(msg.data, long_message.data() + 300 * i, lengths[i]), 0);
	}

	EXPECT_FALSE(inject.update(&msg));

	// The RTCM dump carries the corrections as they came from the receiver.
	int records = 0;

	while (dump.update(&record)) {
		EXPECT_EQ(record.len, 79) << "from the receiver";
		records++;
	}

	// 25 + 650 bytes give 8 full records, and the remaining 43 stay unpublished.
	EXPECT_EQ(records, 675 / 79) << "the queue keeps 8";
}

TEST_F(GpsTest, TheClockIsSetOnlyWhenGnssTimeIsFiveSecondsOrMoreOff)
{
	GPS driver("/dev/ttyS5", gps_driver_mode_t::UBX, GPSHelper::Interface::UART, GPS::Instance::Main, 0);
	const struct {
		int offset_s;
		bool set;
	} cases[] = {{4, false}, {-4, false}, {5, true}, {-5, true}, {3600, true}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset_s);
		// Start each case from the same time, as the previous one may have moved the clock.
		timespec base{};
		base.tv_sec = 1700000000;
		ASSERT_EQ(vyr_realtime_set(&base), 0);
		timespec gnss = base;
		gnss.tv_sec += c.offset_s;
		GPS::callback(GPSCallbackType::setClock, &gnss, 0, &driver);
		timespec now{};
		ASSERT_EQ(vyr_realtime_get(&now), 0);
		// One second of tolerance absorbs running time, yet stays well below the smallest offset
		// of 4.
		EXPECT_NEAR(static_cast<double>(now.tv_sec), static_cast<double>(c.set ? gnss.tv_sec : base.tv_sec), 1.0);
	}
}

} // namespace
