// The whole application on the lockstep clock: two runs with the same seed log the same
// sensor_combined records, and the same GNSS solutions (the receiver's model on a serial port),
// byte for byte, at the same time stamps.
#include "firmware_process.h"

#include <support/vori_reader.h>
#include <vEDO/topics/sensor_gps.h>

#include <gtest/gtest.h>

#include <stddef.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

// A run of the whole application on the lockstep clock, slower than real time on a loaded host.
constexpr int kRunTimeoutMs = 120000;

using Records = std::map<uint64_t, std::vector<uint8_t>>;
// The records of each topic (instance 0) asked for, by topic name.
using TopicRecords = std::map<std::string, Records>;

std::string find_log(const std::string &root)
{
	const std::filesystem::path dir = root + "/fs/microsd/log";

	if (!std::filesystem::exists(dir)) {
		return "";
	}

	for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
		if (entry.path().extension() == ".vori") {
			return entry.path().string();
		}
	}

	return "";
}

// Boots on a fresh root folder with the logger on from boot, lets `sim_us` of platform time pass
// after the console is up, and returns the logged records of the topics (instance 0) by time
// stamp.
TopicRecords run_and_log(uint32_t seed, uint64_t sim_us, const std::vector<std::string> &topics)
{
	TempFolder root;
	std::filesystem::create_directories(root.path() + "/fs/microsd/etc");
	// The seed is set before any sensor runs; the logger logs from its start at boot.
	std::ofstream(root.path() + "/fs/microsd/etc/extras.txt")
			<< "hostsim seed " << seed << "\nparam set SDLOG_BACKEND 1\nparam set SDLOG_MODE 2\n";
	TopicRecords records;
	{
		FirmwareProcess fc({VYR_FIRMWARE_PATH, "--root", root.path(), "--lockstep"});
		EXPECT_TRUE(fc.started());
		EXPECT_NE(fc.wait_for("nsh> ", kRunTimeoutMs), std::string::npos) << fc.output();
		fc.send("usleep " + std::to_string(sim_us) + "\nlogger stop\necho run-over\n");
		EXPECT_NE(fc.wait_for("run-over\n", kRunTimeoutMs), std::string::npos) << fc.output();
		fc.close_input();
		EXPECT_EQ(fc.wait_exit(kRunTimeoutMs), 0) << fc.output();
	}

	const std::string file = find_log(root.path());
	EXPECT_FALSE(file.empty()) << "no log";

	if (file.empty()) {
		return records;
	}

	const vori_test::Log log = vori_test::parse_file(file);
	std::map<int, std::string> ids;

	for (const auto &sub : log.subscriptions()) {
		for (const std::string &topic : topics) {
			if (sub.second.first == topic && sub.second.second == 0) {
				ids[sub.first] = topic;
			}
		}
	}

	EXPECT_EQ(ids.size(), topics.size()) << "a topic is not logged";

	for (const vori_test::Message &m : log.messages) {
		if (m.type == 'D' && m.body.size() >= 10 && ids.count(vori_test::u16(&m.body[0])) > 0) {
			records[ids.at(vori_test::u16(&m.body[0]))][vori_test::u64(&m.body[2])] =
				std::vector<uint8_t>(m.body.begin() + 2, m.body.end());
		}
	}

	return records;
}

// Checks that two runs' records of a topic are the same, at the same time stamps, over the
// stretch both logs cover (the console's lines come in at moments of the host's): from the later
// first record to the earlier last one. At least `least` of them. The `skip_len` bytes at
// `skip_at` of a record are not compared.
void expect_same_records(const Records &first, const Records &second, size_t least, size_t skip_at = 0,
			 size_t skip_len = 0)
{
	ASSERT_GT(first.size(), least);
	ASSERT_GT(second.size(), least);
	const uint64_t begin = std::max(first.begin()->first, second.begin()->first);
	const uint64_t end = std::min(first.rbegin()->first, second.rbegin()->first);
	const auto times_within = [begin, end](const Records & records) {
		std::vector<uint64_t> times;

		for (const auto &r : records) {
			if (r.first >= begin && r.first <= end) {
				times.push_back(r.first);
			}
		}

		return times;
	};
	const std::vector<uint64_t> first_times = times_within(first);
	const std::vector<uint64_t> second_times = times_within(second);

	ASSERT_GT(first_times.size(), least);
	ASSERT_EQ(first_times, second_times) << "the same time stamps";

	const auto compared = [skip_at, skip_len](std::vector<uint8_t> record) {
		for (size_t i = skip_at; i < skip_at + skip_len && i < record.size(); i++) {
			record[i] = 0;
		}

		return record;
	};

	for (uint64_t t : first_times) {
		ASSERT_EQ(compared(first.at(t)), compared(second.at(t))) << "record at " << t << " us";
	}
}

TEST(SystemLockstep, TheSameSeedLogsTheSameSensorRecordsAtTheSameTimes)
{
	// Long enough for the GNSS driver to find and configure the receiver and take its solutions.
	const std::vector<std::string> topics{"sensor_combined", "vehicle_gps_position"};
	TopicRecords first_run = run_and_log(7, 6000000, topics);
	TopicRecords second_run = run_and_log(7, 6000000, topics);

	{
		SCOPED_TRACE("sensor_combined");
		expect_same_records(first_run["sensor_combined"], second_run["sensor_combined"], 100);
	}

	{
		// The receiver's UTC is the host's date, which the world takes when it starts.
		SCOPED_TRACE("vehicle_gps_position");
		expect_same_records(first_run["vehicle_gps_position"], second_run["vehicle_gps_position"], 10,
				    offsetof(sensor_gps_s, time_utc_usec), sizeof(sensor_gps_s::time_utc_usec));
	}

	const Records &first = first_run["sensor_combined"];

	// And the equality is not that of a still world: with another seed (other sensor noise) no
	// record holds the same values as any of the first run's, whatever its time stamp.
	const Records other = run_and_log(8, 500000, {"sensor_combined"})["sensor_combined"];
	ASSERT_GT(other.size(), 50u);
	std::set<std::vector<uint8_t>> first_values;

	for (const auto &r : first) {
		first_values.insert(std::vector<uint8_t>(r.second.begin() + 8, r.second.end()));
	}

	int alike = 0;

	for (const auto &r : other) {
		alike += first_values.count(std::vector<uint8_t>(r.second.begin() + 8, r.second.end())) > 0;
	}

	EXPECT_EQ(alike, 0) << "records of another seed equal to the first run's";
}

} // namespace
