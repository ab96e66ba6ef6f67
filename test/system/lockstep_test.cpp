// The whole application on the lockstep clock: two runs with the same seed log the same
// sensor_combined records, byte for byte, at the same time stamps.
#include "firmware_process.h"

#include <support/vori_reader.h>

#include <gtest/gtest.h>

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
// after the console is up, and returns the logged sensor_combined records by time stamp.
Records run_and_log(uint32_t seed, uint64_t sim_us)
{
	TempFolder root;
	std::filesystem::create_directories(root.path() + "/fs/microsd/etc");
	// The seed is set before any sensor runs; the logger logs from its start at boot.
	std::ofstream(root.path() + "/fs/microsd/etc/extras.txt")
			<< "hostsim seed " << seed << "\nparam set SDLOG_BACKEND 1\nparam set SDLOG_MODE 2\n";
	Records records;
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
	int id = -1;

	for (const auto &sub : log.subscriptions()) {
		if (sub.second.first == "sensor_combined" && sub.second.second == 0) {
			id = sub.first;
		}
	}

	EXPECT_GE(id, 0) << "sensor_combined is not logged";

	for (const vori_test::Message &m : log.messages) {
		if (m.type == 'D' && m.body.size() >= 10 && vori_test::u16(&m.body[0]) == id) {
			records[vori_test::u64(&m.body[2])] = std::vector<uint8_t>(m.body.begin() + 2, m.body.end());
		}
	}

	return records;
}

TEST(SystemLockstep, TheSameSeedLogsTheSameSensorRecordsAtTheSameTimes)
{
	const Records first = run_and_log(7, 2000000);
	const Records second = run_and_log(7, 2000000);
	ASSERT_GT(first.size(), 100u);
	ASSERT_GT(second.size(), 100u);

	// The console's lines come in at moments of the host's: the stretch both logs cover is
	// compared, from the later first record to the earlier last one.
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

	ASSERT_GT(first_times.size(), 100u);
	ASSERT_EQ(first_times, second_times) << "the same time stamps";

	for (uint64_t t : first_times) {
		ASSERT_EQ(first.at(t), second.at(t)) << "record at " << t << " us";
	}

	// And the equality is not that of a still world: with another seed (other sensor noise) no
	// record holds the same values as any of the first run's, whatever its time stamp.
	const Records other = run_and_log(8, 500000);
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
