/*
 * Checks which topic, instance and interval entries LoggedTopics ends up with when they come from
 * a topics file, from the profile bits or from single add_topic() calls. The file tests write the
 * topics file below a temporary root and then let LoggedTopics read it through its usual path; the
 * other tests call it directly. as_map() turns the resulting list into a map, so that a test can
 * compare whole sets without caring about order, while the mission test looks at the raw order.
 * Tests that publish topics change what counts as present, so the profile counts depend on what
 * has been published in the program by then.
 */
#include "logged_topics.h"

#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <vfs/vfs_test_support.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

using namespace vyr::logger;

namespace
{

using Key = std::pair<std::string, int>; // topic, instance

// Keyed by topic name and instance, so a pair listed twice would collapse into one entry with the
// later interval; subscriptions().count is what shows a duplicate.
std::map<Key, int> as_map(const LoggedTopics &t)
{
	std::map<Key, int> out;
	const auto &subs = t.subscriptions();

	for (int i = 0; i < subs.count; i++) {
		out[{get_orb_meta(subs.sub[i].id)->o_name, subs.sub[i].instance}] = subs.sub[i].interval_ms;
	}

	return out;
}

class LoggedTopicsFileTest : public ::testing::Test
{
protected:
	// The path has to match LoggedTopics::TOPICS_FILE below the temporary root. The stream is a
	// temporary, so the text is flushed and closed before the statement ends and the reader sees
	// it whole.
	void write_topics_file(const std::string &text)
	{
		std::filesystem::create_directories(root.path() + "/fs/microsd/etc/logging");
		std::ofstream(root.path() + "/fs/microsd/etc/logging/logger_topics.txt") << text;
	}

	vfs_test::TempRoot root;
};

// A line without an instance field stands for instances 0 to 9, yet the message counts it as one
// topic. Profile 1 would add the default set, so the exact match also shows that nothing was
// merged in.
TEST_F(LoggedTopicsFileTest, AFileLineLogsAllInstancesAndReplacesTheProfile)
{
	write_topics_file("# my topics\nvehicle_status 100\n");
	LoggedTopics topics;
	vyr_test::StdoutCapture out;
	ASSERT_TRUE(topics.initialize_logged_topics(1));
	EXPECT_NE(out.text().find("logging 1 topics from logger_topics.txt"), std::string::npos) << out.text();

	std::map<Key, int> expected;

	for (int i = 0; i < 10; i++) { expected[{"vehicle_status", i}] = 100; }

	EXPECT_EQ(as_map(topics), expected);
}

TEST_F(LoggedTopicsFileTest, FileLinesAreParsedAsNameIntervalInstance)
{
	// Comma and space both separate fields. The lone "x" and the unknown name are not counted,
	// which leaves 1 entry for sensor_accel and 10 for vehicle_attitude: 11 in the map from 2
	// counted lines.
	write_topics_file("sensor_accel, 50 2\n"
			  "x\n"
			  "no_such_topic 10\n"
			  "vehicle_attitude\n");
	LoggedTopics topics;
	EXPECT_EQ(topics.add_topics_from_file(LoggedTopics::TOPICS_FILE), 2);
	const std::map<Key, int> got = as_map(topics);
	EXPECT_EQ(got.at({"sensor_accel", 2}), 50);
	EXPECT_EQ(got.count({"sensor_accel", 0}), 0u) << "one instance when all three fields are given";
	EXPECT_EQ(got.at({"vehicle_attitude", 9}), 0);
	EXPECT_EQ(got.size(), 11u);
}

TEST_F(LoggedTopicsFileTest, AFileOfCommentsOnlyFallsBackToTheProfile)
{
	write_topics_file("# nothing\n#vehicle_status 100\n");
	LoggedTopics topics;
	// 4 is bit 2, THERMAL_CALIBRATION: four sensors with four instances each, 16 entries at 100
	// ms. The 64 further down is bit 6, SENSOR_COMPARISON.
	ASSERT_TRUE(topics.initialize_logged_topics(4));
	std::map<Key, int> expected;

	for (const char *name : {"sensor_accel", "sensor_baro", "sensor_gyro", "sensor_mag"}) {
		for (int i = 0; i < 4; i++) { expected[{name, i}] = 100; }
	}

	EXPECT_EQ(as_map(topics), expected);

	LoggedTopics comparison;
	comparison.initialize_configured_topics(64);
	EXPECT_EQ(as_map(comparison), expected) << "sensor comparison logs the thermal calibration set";
}

TEST(LoggedTopics, DefaultProfileHasItsNonOptionalInstances)
{
	LoggedTopics topics;
	topics.initialize_configured_topics(1, 0);
	const std::map<Key, int> got = as_map(topics);
	EXPECT_EQ(topics.subscriptions().count, 111) << "nothing optional is published in this program";
	EXPECT_EQ(got.at({"vehicle_magnetometer", 0}), 500) << "listed at 200 ms, then set by the four-instance entry";
	EXPECT_EQ(got.at({"battery_info", 2}), 5000);
	EXPECT_EQ(got.at({"dronecan_node_status", 9}), 250);
	EXPECT_EQ(got.count({"vehicle_attitude_groundtruth", 0}), 0u);

	// Optional topics left out at start are listed once each, and none of them is logged.
	const auto &subs = topics.subscriptions();
	std::set<ORB_ID> excluded;

	for (int i = 0; i < subs.num_excluded_optional_topic_ids; i++) {
		const ORB_ID id = subs.excluded_optional_topic_ids[i];
		EXPECT_TRUE(excluded.insert(id).second) << "listed twice: " << get_orb_meta(id)->o_name;
		EXPECT_EQ(got.count({get_orb_meta(id)->o_name, 0}), 0u) << get_orb_meta(id)->o_name;
	}

	EXPECT_EQ(subs.num_excluded_optional_topic_ids, LoggedTopics::MAX_EXCLUDED_OPTIONAL_TOPICS_NUM)
			<< "more optional topics are absent than the list holds";

	LoggedTopics hitl;
	hitl.initialize_configured_topics(1, 1);
	EXPECT_EQ(hitl.subscriptions().count, 115) << "four ground-truth topics in hardware-in-the-loop";
}

TEST(LoggedTopics, PublishedOptionalTopicsJoinWithTheLastInterval)
{
	estimator_status_s status{};
	vEDO::Publication<estimator_status_s> status_pub{ORB_ID::estimator_status};
	ASSERT_TRUE(status_pub.publish(status));
	vehicle_magnetometer_s mag{};
	vEDO::Publication<vehicle_magnetometer_s> mag_pub{ORB_ID::vehicle_magnetometer};
	ASSERT_TRUE(mag_pub.publish(mag));

	LoggedTopics topics;
	topics.initialize_configured_topics(1, 0);
	// 112 is the 111 of the plain default profile plus estimator_status instance 0. The
	// magnetometer is in the default set even when unpublished, so publishing it adds no entry.
	const std::map<Key, int> got = as_map(topics);
	EXPECT_EQ(topics.subscriptions().count, 112);
	EXPECT_EQ(got.at({"estimator_status", 0}), 200) << "the single entry replaces the estimator walk's 500 ms";
	EXPECT_EQ(got.count({"estimator_status", 1}), 0u) << "instance 1 is not published";
	EXPECT_EQ(got.at({"vehicle_magnetometer", 0}), 500) << "the four-instance entry comes last";
}

TEST(LoggedTopics, RateFactorDividesEveryInterval)
{
	LoggedTopics topics;
	topics.set_rate_factor(2.0f);
	ASSERT_TRUE(topics.add_topic("battery_info", 5000));
	ASSERT_TRUE(topics.add_topic("vehicle_status", 1));
	ASSERT_TRUE(topics.add_topic("vehicle_attitude", 15));
	const std::map<Key, int> got = as_map(topics);
	// Fractions are cut off: 5000 / 2 = 2500, 1 / 2 becomes 0, which means no rate limit, and 15 /
	// 2 = 7.5 becomes 7.
	EXPECT_EQ(got.at({"battery_info", 0}), 2500);
	EXPECT_EQ(got.at({"vehicle_status", 0}), 0);
	EXPECT_EQ(got.at({"vehicle_attitude", 0}), 7);
}

TEST(LoggedTopics, The256thEntryIsRefused)
{
	LoggedTopics topics;
	const orb_metadata *const *all = orb_get_topics();
	int added = 0;

	// Bounded by successful additions, not by the table's length, so there must be at least 255
	// topics to add.
	for (size_t i = 0; added < LoggedTopics::MAX_TOPICS_NUM; i++) {
		added += topics.add_topic(all[i], 100) ? 1 : 0;
	}

	vyr_test::StdoutCapture out;
	// Instance 3 is not listed yet, since the loop added instance 0 alone; a listed pair would be
	// accepted, as the next check shows.
	EXPECT_FALSE(topics.add_topic("vehicle_status", 0, 3));
	EXPECT_NE(out.text().find("WARN  [logger] Too many subscriptions, failed to add: vehicle_status 3"),
		  std::string::npos) << out.text();
	EXPECT_TRUE(topics.add_topic(all[0], 7)) << "a listed one still gets its interval replaced";
	EXPECT_EQ(topics.subscriptions().count, 255);
}

TEST(LoggedTopics, MissionTopicsComeFirst)
{
	LoggedTopics topics;
	topics.initialize_mission_topics(MissionLogType::Complete);
	EXPECT_EQ(topics.num_mission_topics(), 4);
	// The default topics are added behind the mission ones. The logger picks the mission topics by
	// index below num_mission_topics(), so these four must keep places 0 to 3.
	topics.initialize_configured_topics(1, 0);
	const auto &subs = topics.subscriptions();
	EXPECT_EQ(subs.sub[0].id, ORB_ID::camera_capture);
	EXPECT_EQ(subs.sub[1].id, ORB_ID::mission_result);
	EXPECT_EQ(subs.sub[2].id, ORB_ID::vehicle_global_position);
	EXPECT_EQ(subs.sub[3].id, ORB_ID::vehicle_status);

	LoggedTopics geotagging;
	geotagging.initialize_mission_topics(MissionLogType::Geotagging);
	EXPECT_EQ(geotagging.num_mission_topics(), 1);
}

} // namespace
