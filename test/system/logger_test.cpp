// The flight logger on the host board from a fresh boot: VOri files on the SD card model, read back
// with a reader written from the file format alone, and the logger's console texts.
#include "firmware_process.h"
#include "host_root.h"

#include <support/vori_reader.h>
#include <vyr/reset.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;
using vori_test::Log;
using vori_test::Message;
using vori_test::record_size;

using vyr_test::firmware;
using vyr_test::kTimeoutMs;
constexpr uint64_t kMiB = 1024 * 1024;

// Polls a condition on the host side (files the firmware writes) until it holds or the deadline.
template<typename Pred>
bool wait_until(Pred pred, int timeout_ms = kTimeoutMs)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline) {
			return false;
		}

		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}

	return true;
}

// The rest of the line after the first text at or after from ("" when it does not come).
std::string line_after(FirmwareProcess &fc, const std::string &text, size_t from = 0)
{
	const size_t at = fc.wait_for(text, kTimeoutMs, from);

	if (at == std::string::npos) {
		return "";
	}

	const std::string &out = fc.output();
	const size_t end = out.find('\n', at);
	std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);

	while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) { line.pop_back(); }

	return line;
}

// The subscription count logger status prints after from, asked again while it is 0: a status
// asked right after the start may come before the new task has added its subscriptions.
std::string subscriptions_after(FirmwareProcess &fc, size_t from)
{
	std::string subs = line_after(fc, "Number of subscriptions: ", from);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

	while (!subs.empty() && atoi(subs.c_str()) == 0 && std::chrono::steady_clock::now() < deadline) {
		const size_t again = fc.output().size();
		fc.send("logger status\n");
		subs = line_after(fc, "Number of subscriptions: ", again);
	}

	return subs;
}

// The ordering and size rules of a whole file.
void check_structure(const Log &log)
{
	ASSERT_TRUE(log.header_ok);
	ASSERT_FALSE(log.messages.empty());
	EXPECT_EQ(log.messages[0].type, 'B');
	EXPECT_EQ(log.trailing_bytes, 0u);

	const std::map<std::string, std::string> formats = log.formats();
	size_t first_body = log.messages.size();

	for (size_t i = 0; i < log.messages.size(); i++) {
		if (strchr("ALSOD", log.messages[i].type) != nullptr) {
			first_body = i;
			break;
		}
	}

	std::set<std::string> f_seen;
	std::map<uint16_t, std::string> a_seen;

	for (size_t i = 0; i < log.messages.size(); i++) {
		const Message &m = log.messages[i];
		SCOPED_TRACE("message " + std::to_string(i) + " '" + std::string(1, m.type) + "'");

		if (i > first_body) {
			EXPECT_TRUE(m.type != 'B' && m.type != 'I' && m.type != 'F' && m.type != 'Q') << "header message after the body began";
		}

		if (m.type == 'F') {
			const std::string text(m.body.begin(), m.body.end());
			f_seen.insert(text.substr(0, text.find(':')));
			EXPECT_EQ(text.substr(text.find(':') + 1, 19), "uint64_t timestamp;") << text;

		} else if (m.type == 'A') {
			const std::string name(m.body.begin() + 3, m.body.end());
			EXPECT_TRUE(f_seen.count(name)) << "A before the F of " << name;
			a_seen[vori_test::u16(&m.body[1])] = name;

		} else if (m.type == 'D') {
			const uint16_t id = vori_test::u16(&m.body[0]);
			ASSERT_TRUE(a_seen.count(id)) << "D before the A of id " << id;
			EXPECT_EQ(m.body.size(), record_size(formats, a_seen[id], false) + 2) << a_seen[id];

		} else if (m.type == 'P') {
			EXPECT_EQ(m.body.size(), m.body[0] + 5u);

		} else if (m.type == 'Q') {
			EXPECT_EQ(m.body.size(), m.body[1] + 6u);

		} else if (m.type == 'L') {
			EXPECT_GE(m.body[0], '0');
			EXPECT_LE(m.body[0], '7');

		} else if (m.type == 'S') {
			const std::vector<uint8_t> sync = {0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12};
			EXPECT_EQ(m.body, sync);

		} else if (m.type == 'O') {
			EXPECT_EQ(m.body.size(), 2u);
		}
	}
}

std::vector<std::string> l_lines(const Log &log, char level)
{
	std::vector<std::string> out;

	for (const Message &m : log.messages) {
		if (m.type == 'L' && m.body[0] == level) {
			out.emplace_back(m.body.begin() + 9, m.body.end());
		}
	}

	return out;
}

bool has_line(const std::vector<std::string> &lines, const std::string &text)
{
	for (const std::string &l : lines) {
		if (l.find(text) != std::string::npos) { return true; }
	}

	return false;
}

size_t count_type(const Log &log, char type)
{
	return log.indexes(type).size();
}

// The first word sha256sum prints for a file ("" when it cannot run).
std::string sha256sum(const std::string &path)
{
	const std::string command = "sha256sum '" + path + "'";
	FILE *p = popen(command.c_str(), "r");

	if (p == nullptr) {
		return "";
	}

	char line[256] {};
	const bool read = fgets(line, sizeof(line), p) != nullptr;
	pclose(p);
	return read ? std::string(line, strcspn(line, " \n")) : "";
}

TEST(SystemLogger, FullLogHoldsHeaderIdentityFormatsParametersAndOrderedBody)
{
	TempFolder root;
	FirmwareProcess fc(firmware(root.path()));
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();

	fc.send("param set SDLOG_UTC_OFFSET 60\nver vyrguid\n");
	const std::string guid = line_after(fc, "VyrGUID: ");
	ASSERT_EQ(guid.size(), 36u) << guid;

	fc.send("logger start -b 64 -t -f\n");
	const std::string path = line_after(fc, "Opened full log file: ");
	ASSERT_TRUE(std::regex_match(path, std::regex("/fs/microsd/log/\\d{4}-\\d{2}-\\d{2}/\\d{2}_\\d{2}_\\d{2}\\.vori")))
			<< path;
	const std::string file = root.path() + path;

	// Lines of three levels while logging, and the RC receiver's topic appearing only once the
	// records flow.
	ASSERT_TRUE(wait_until([&] { return !vori_test::parse_file(file).indexes('D').empty(); })) << fc.output();
	// One command at a time: each answer is on the console before the next command runs.
	fc.send("logger nosuch\n");
	ASSERT_NE(fc.wait_for("unknown command", kTimeoutMs), std::string::npos) << fc.output();
	fc.send("logger start\n");
	ASSERT_NE(fc.wait_for("Task already running", kTimeoutMs), std::string::npos) << fc.output();
	fc.send("hostsim rc 1500 1500\n");

	// Long enough for several sync markers and the preflight load table.
	ASSERT_TRUE(wait_until([&] {
		const Log log = vori_test::parse_file(file);
		return count_type(log, 'S') >= 5 && !log.info_multiple("perf_top_preflight").empty()
		       && log.subscriptions().size() > 0 && [&] {
			for (const auto &a : log.subscriptions()) { if (a.second.first == "input_rc") { return true; } }

			return false;
		}();
	})) << fc.output();

	fc.send("cat /fs/bbr3\necho\nlogger status\n");
	const std::string subs = line_after(fc, "Number of subscriptions: ");
	std::smatch m;
	ASSERT_TRUE(std::regex_search(subs, m, std::regex("(\\d+) \\((\\d+) bytes\\)"))) << subs;
	const int n = std::stoi(m[1]);
	EXPECT_GE(n, 111);
	EXPECT_EQ(std::stoi(m[2]), 32 * n);
	ASSERT_NE(fc.wait_for("Full File Logging Running:", kTimeoutMs), std::string::npos);
	EXPECT_NE(fc.wait_for("Log file: " + path, kTimeoutMs), std::string::npos);
	EXPECT_NE(fc.output().find(path + "\n"), std::string::npos) << "/fs/bbr3 names the open log";

	fc.send("logger stop\n");
	const std::string closed = line_after(fc, "closed logfile, bytes written: ");
	ASSERT_FALSE(closed.empty()) << fc.output();
	EXPECT_EQ(closed, std::to_string(std::filesystem::file_size(file)));
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN) << fc.output();

	const std::vector<uint8_t> bytes = vori_test::read_file(file);
	const uint8_t magic[8] = {0x56, 0x4F, 0x72, 0x69, 0x01, 0x12, 0x35, 0x01};
	ASSERT_GE(bytes.size(), 16u);
	EXPECT_EQ(0, memcmp(bytes.data(), magic, 8));

	const Log log = vori_test::parse(bytes);
	EXPECT_GT(log.start_time, 0u);
	check_structure(log);

	// B: msg_size 40, compat byte 0 = 1, the rest zero.
	ASSERT_EQ(log.messages[0].body.size(), 40u);
	EXPECT_EQ(log.messages[0].body[0], 1);

	// Identity in the table's order.
	const std::vector<std::string> table = {
		"char[40] ver_sw", "uint32_t ver_sw_release", "uint32_t ver_vendor_sw_release", "char[11] ver_hw", "char[3] sys_name",
		"sys_os_name", "ver_sw_branch", "sys_os_ver", "ver_oem", "uint32_t sys_os_ver_release", "sys_toolchain",
		"sys_toolchain_ver", "sys_mcu", "uint32_t ver_data_format", "char[36] sys_uuid", "int32_t time_ref_utc",
		"uint64_t boot_time_utc_us", "char[64] metadata_events_sha256",
	};
	size_t next = 0;

	for (const std::string &key : log.info_keys()) {
		const std::string name = key.substr(key.find(' ') + 1);

		while (next < table.size() && table[next].substr(table[next].find(' ') + 1) != name) { next++; }

		ASSERT_LT(next, table.size()) << key << " out of order or unknown";
	}

	const auto info = log.info();
	EXPECT_EQ(log.info_string("ver_hw"), "MORVET_H743");
	EXPECT_EQ(log.info_string("sys_name"), "Vyr");
	EXPECT_EQ(info.at("uint32_t ver_data_format"), (std::vector<uint8_t> {2, 0, 0, 0}));
	EXPECT_EQ(log.info_string("sys_uuid"), guid);
	EXPECT_EQ(info.at("int32_t time_ref_utc"), (std::vector<uint8_t> {0x10, 0x0e, 0, 0})) << "60 minutes = 3600 s";

	// Formats of every logged topic and of the types nested in them.
	const auto formats = log.formats();
	EXPECT_TRUE(formats.count("esc_status"));
	EXPECT_TRUE(formats.count("esc_report")) << "nested in esc_status";
	EXPECT_NE(formats.at("esc_status").find("esc_report[8] esc;"), std::string::npos);

	// Every used parameter, the console of the boot and the preflight counters.
	EXPECT_GT(count_type(log, 'P'), 100u);
	EXPECT_NE(log.info_multiple("boot_console_output").find("nsh"), std::string::npos);
	EXPECT_FALSE(log.info_multiple("perf_counter_preflight").empty());
	EXPECT_FALSE(log.info_multiple("perf_counter_postflight").empty());

	// The event catalogue of the image, whole, and right behind its last part the catalogue's
	// SHA-256 as sha256sum gives it.
	const std::string catalogue_path = root.path() + "/etc/extras/all_events.json.xz";
	const std::vector<uint8_t> catalogue = vori_test::read_file(catalogue_path);
	ASSERT_FALSE(catalogue.empty());
	EXPECT_TRUE(log.info_multiple("metadata_events") == std::string(catalogue.begin(), catalogue.end()));
	const std::string digest = sha256sum(catalogue_path);
	ASSERT_EQ(digest.size(), 64u);
	EXPECT_EQ(log.info_string("metadata_events_sha256"), digest);
	size_t last_part = 0;

	for (size_t i = 0; i < log.messages.size(); i++) {
		const Message &m = log.messages[i];

		if (m.type == 'M' && std::string(m.body.begin() + 2, m.body.begin() + 2 + m.body[1]).find(" metadata_events")
		    != std::string::npos) {
			last_part = i;
		}
	}

	ASSERT_GT(last_part, 0u);
	ASSERT_LT(last_part + 1, log.messages.size());
	const Message &after = log.messages[last_part + 1];
	EXPECT_EQ(after.type, 'I');
	EXPECT_EQ(std::string(after.body.begin() + 1, after.body.begin() + 1 + after.body[0]), "char[64] metadata_events_sha256");

	// Console lines with their level digits.
	EXPECT_TRUE(has_line(l_lines(log, '6'), "[logger] Opened full log file: " + path));
	EXPECT_TRUE(has_line(l_lines(log, '4'), "[logger] unknown command"));
	EXPECT_TRUE(has_line(l_lines(log, '3'), "Task already running"));

	// The topic that appeared while logging: its A right before its first D.
	bool checked = false;

	for (size_t i = 0; i + 1 < log.messages.size(); i++) {
		const Message &a = log.messages[i];

		if (a.type == 'A' && std::string(a.body.begin() + 3, a.body.end()) == "input_rc") {
			const Message &d = log.messages[i + 1];
			EXPECT_EQ(d.type, 'D');
			EXPECT_EQ(vori_test::u16(&d.body[0]), vori_test::u16(&a.body[1]));
			EXPECT_GT(i, log.indexes('D').front()) << "announced after logging began";
			checked = true;
		}
	}

	EXPECT_TRUE(checked);

	// A sync marker at least every 500 ms: count them against the time from the log's start (the
	// file header) to its newest record.
	const uint64_t first_ts = log.start_time;
	uint64_t last_ts = 0;

	for (size_t i : log.indexes('D')) {
		last_ts = std::max(last_ts, vori_test::u64(&log.messages[i].body[2]));
	}

	ASSERT_GT(last_ts, first_ts);
	EXPECT_GE(count_type(log, 'S') + 1, (last_ts - first_ts) / 500000);
}

TEST(SystemLogger, TopicsFileProfilesAndFifoData)
{
	TempFolder root;
	std::filesystem::create_directories(root.path() + "/fs/microsd/etc/logging");
	std::ofstream(root.path() + "/fs/microsd/etc/logging/logger_topics.txt") << "# test\nvehicle_status 100\n";
	FirmwareProcess fc(firmware(root.path()));
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();

	fc.send("logger start\nlogger status\n");
	EXPECT_NE(fc.wait_for("logging 1 topics from logger_topics.txt", kTimeoutMs), std::string::npos);
	EXPECT_EQ(subscriptions_after(fc, 0), "10 (320 bytes)") << fc.output();
	EXPECT_NE(fc.wait_for("Not logging", kTimeoutMs), std::string::npos);

	// The new task warns while it sets its subscriptions up, which may come after the status the
	// shell asked for: the count is looked for from the restart on, not from the warning.
	const size_t restart = fc.output().size();
	fc.send("logger stop\nrm /fs/microsd/etc/logging/logger_topics.txt\nparam set SDLOG_PROFILE 0\n"
		"logger start\nlogger status\n");
	EXPECT_NE(fc.wait_for("WARN  [logger] No logging profile selected. Using default set", kTimeoutMs, restart),
		  std::string::npos) << fc.output();
	const std::string subs = subscriptions_after(fc, restart);
	ASSERT_FALSE(subs.empty()) << fc.output();
	EXPECT_GE(atoi(subs.c_str()), 111) << subs;

	fc.send("logger stop\nparam set SDLOG_PROFILE 256\nlogger start\nlogger stop\n");
	EXPECT_NE(fc.wait_for("INFO  [logger] Logging FIFO data: increasing task prio and logging rate", kTimeoutMs),
		  std::string::npos) << fc.output();

	fc.send("logger on\n");
	EXPECT_NE(fc.wait_for("logger not running", kTimeoutMs), std::string::npos);

	// A verb the logger does not have is unknown, whether it runs or not.
	const size_t bogus = fc.output().size();
	fc.send("logger bogus_verb\necho @@BOGUS_DONE@@\n");
	ASSERT_NE(fc.wait_for("@@BOGUS_DONE@@\n", kTimeoutMs, bogus), std::string::npos) << fc.output();
	const std::string answer = fc.output().substr(bogus);
	EXPECT_NE(answer.find("WARN  [logger] unknown command"), std::string::npos) << answer;
	EXPECT_EQ(answer.find("logger not running"), std::string::npos) << answer;
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN) << fc.output();
}

// The recorded priorities of the logger task and its file writer thread, as `top` lists them in
// its first table (a fifth of a second after it starts; a key then ends it).
std::pair<int, int> logger_priorities(FirmwareProcess &fc)
{
	const size_t from = fc.output().size();
	fc.send("top\n");
	const size_t end = fc.wait_for("Uptime: ", kTimeoutMs, from);
	fc.send("q");
	EXPECT_NE(fc.wait_for("nsh> ", kTimeoutMs, end), std::string::npos);

	if (end == std::string::npos) {
		ADD_FAILURE() << "no process table";
		return {-1, -1};
	}

	const std::string table = fc.output().substr(from, end - from);
	auto prio = [&](const std::string &name) {
		std::smatch m;
		const std::regex row("\\d+ " + name + " +[\\d.]+ +[\\d.]+ +[\\d -]+/ *\\d+ +(\\d+) \\( *\\d+\\)");
		return std::regex_search(table, m, row) ? std::stoi(m[1]) : -1;
	};
	return {prio("logger"), prio("log_writer_file")};
}

TEST(SystemLogger, ManualWatchdogTriggerBoostsTheLoggerAndItsWriterOnceAndRecordsTheLoad)
{
	TempFolder root;
	FirmwareProcess fc(firmware(root.path()));
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
	fc.send("logger start -b 64 -f\n");
	const std::string path = line_after(fc, "Opened full log file: ");
	ASSERT_FALSE(path.empty()) << fc.output();
	const std::string file = root.path() + path;
	EXPECT_EQ(logger_priorities(fc), std::make_pair(230, 60));

	// A load print pending (the preflight one) would take the watchdog's place: past it first.
	ASSERT_TRUE(wait_until([&] { return !vori_test::parse_file(file).info_multiple("perf_top_preflight").empty(); }))
			<< fc.output();

	const size_t from = fc.output().size();
	const auto triggered = std::chrono::steady_clock::now();
	fc.send("logger trigger_watchdog\n");
	EXPECT_EQ(logger_priorities(fc), std::make_pair(234, 234)) << "boosted at the next timer tick";
	EXPECT_NE(fc.wait_for("ERROR [logger] Writing watchdog data...", kTimeoutMs, from), std::string::npos) << fc.output();
	EXPECT_NE(fc.wait_for("ERROR [logger] Watchdog triggers - cycle trigger: 0, ready trigger: 0", kTimeoutMs, from),
		  std::string::npos);

	// Back after 1.5 s.
	std::pair<int, int> prios;
	ASSERT_TRUE(wait_until([&] { return (prios = logger_priorities(fc)) == std::make_pair(230, 60); })) << prios.first;
	EXPECT_GE(std::chrono::steady_clock::now() - triggered, std::chrono::milliseconds(1400));

	// Once per run: a second trigger does nothing, for as long as a first one would have boosted.
	fc.send("logger trigger_watchdog\n");
	const auto second = std::chrono::steady_clock::now();

	while (std::chrono::steady_clock::now() - second < std::chrono::milliseconds(1000)) {
		ASSERT_EQ(logger_priorities(fc), std::make_pair(230, 60)) << "boosted again";
	}

	fc.send("logger stop\n");
	ASSERT_NE(fc.wait_for("closed logfile", kTimeoutMs, from), std::string::npos) << fc.output();
	const std::string out = fc.output().substr(from);
	EXPECT_EQ(out.find("Writing watchdog data..."), out.rfind("Writing watchdog data...")) << "printed twice";

	const Log log = vori_test::parse_file(file);
	EXPECT_FALSE(log.info_multiple("perf_counter_watchdog").empty());
	EXPECT_FALSE(log.info_multiple("perf_top_watchdog").empty());
	EXPECT_NE(log.info_multiple("perf_top_watchdog").find("log_writer_file"), std::string::npos);
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN) << fc.output();
}

// Sparse files: the card model counts their apparent size, so a test can fill an 8000 MiB card.
void make_log_dir(const std::string &root, const std::string &name, uint64_t bytes)
{
	const std::string dir = root + "/fs/microsd/log/" + name;
	std::filesystem::create_directories(dir);
	std::ofstream(dir + "/log.vori").close();
	std::filesystem::resize_file(dir + "/log.vori", bytes);
}

TEST(SystemLogger, SessionNamesFreeSpaceAndAFullCard)
{
	TempFolder root;

	{
		FirmwareProcess fc(firmware(root.path()));
		ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
		// Without -t and a disarmed vehicle: the verb on starts a log, off stops it.
		fc.send("logger start\nlogger on\n");
		EXPECT_EQ(line_after(fc, "Opened full log file: "), "/fs/microsd/log/sess100/log100.vori");
		fc.send("logger off\n");
		ASSERT_NE(fc.wait_for("closed logfile, bytes written: ", kTimeoutMs), std::string::npos) << fc.output();
		fc.send("logger on\n");
		const size_t second = fc.wait_for("Opened full log file: ", kTimeoutMs,
						  fc.output().find("Opened full log file: ") + 1);
		ASSERT_NE(second, std::string::npos) << fc.output();
		EXPECT_EQ(fc.output().substr(second, strlen("/fs/microsd/log/sess100/log101.vori")),
			  "/fs/microsd/log/sess100/log101.vori");

		// The session's folder is kept for the rest of the boot, a logger started again too.
		fc.send("logger stop\n");
		ASSERT_NE(fc.wait_for("closed logfile, bytes written: ", kTimeoutMs, second), std::string::npos) << fc.output();
		const size_t restarted = fc.output().size();
		fc.send("logger start -f\n");
		EXPECT_EQ(line_after(fc, "Opened full log file: ", restarted), "/fs/microsd/log/sess100/log102.vori");
		fc.send("logger status\n");
		EXPECT_EQ(line_after(fc, "Log file: ", restarted), "/fs/microsd/log/sess100/log102.vori");
		fc.send("logger stop\n");
		fc.close_input();
		EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN) << fc.output();
	}

	EXPECT_FALSE(std::filesystem::exists(root.path() + "/fs/microsd/log/sess101"));

	for (const char *f : {"log100.vori", "log101.vori", "log102.vori"}) {
		const Log log = vori_test::parse_file(root.path() + "/fs/microsd/log/sess100/" + f);
		SCOPED_TRACE(f);
		check_structure(log);
	}

	// Three date folders fill an 8000 MiB card to 250 MiB free: the oldest goes.
	make_log_dir(root.path(), "2024-03-01", 2000 * kMiB);
	make_log_dir(root.path(), "2023-12-31", 2000 * kMiB);
	make_log_dir(root.path(), "2024-01-15", 3750 * kMiB);

	{
		FirmwareProcess fc(firmware(root.path()));
		ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
		fc.send("hostsim set sdcard 8000 auto\nlogger start -f\n");
		EXPECT_NE(fc.wait_for("INFO  [logger] removing log directory /fs/microsd/log/2023-12-31 to get more space (left=",
				      kTimeoutMs), std::string::npos) << fc.output();
		EXPECT_EQ(line_after(fc, "Opened full log file: "), "/fs/microsd/log/sess101/log100.vori")
				<< "the next boot's session";
		EXPECT_FALSE(std::filesystem::exists(root.path() + "/fs/microsd/log/2023-12-31"));
		EXPECT_TRUE(std::filesystem::exists(root.path() + "/fs/microsd/log/2024-03-01"));
		EXPECT_TRUE(std::filesystem::exists(root.path() + "/fs/microsd/log/2024-01-15"));

		// 40 MiB free whatever is deleted: every log directory goes, and still no logging.
		fc.send("logger stop\nhostsim set sdcard 16384 40\nhostsim status\nlogger start -f\n");
		const size_t refused = fc.wait_for("WARN  [logger] [logger] Not logging; SD almost full: 40 MiB\t\n", kTimeoutMs);
		EXPECT_NE(refused, std::string::npos) << fc.output();
		fc.send("logger status\n");
		EXPECT_NE(fc.wait_for("INFO  [logger] not running", kTimeoutMs, refused), std::string::npos) << fc.output();
		EXPECT_NE(fc.output().find("sdcard 0: fs/microsd ok"), std::string::npos);
		fc.close_input();
		EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN) << fc.output();
	}

	EXPECT_TRUE(std::filesystem::is_empty(root.path() + "/fs/microsd/log"));
}

TEST(SystemLogger, StalledCardGivesDropoutsAndAFailingOneANewFileTenSecondsLater)
{
	TempFolder root;
	FirmwareProcess fc(firmware(root.path()));
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();

	fc.send("logger start -b 8 -f\n");
	const std::string opened = line_after(fc, "Opened full log file: ");
	const auto first_open = std::chrono::steady_clock::now();
	ASSERT_FALSE(opened.empty()) << fc.output();
	const std::string file = root.path() + opened;
	// The preflight load table is written reliably (waiting for room): have it out first.
	ASSERT_TRUE(wait_until([&] { return !vori_test::parse_file(file).info_multiple("perf_top_preflight").empty(); }));

	// A card that stops answering: the 8 KiB buffer fills and messages are dropped.
	fc.send("hostsim fault sdcard 0 stop\nhostsim status\n");
	ASSERT_NE(fc.wait_for("sdcard 0: fs/microsd stopped", kTimeoutMs), std::string::npos) << fc.output();
	size_t from = fc.output().size();
	const bool dropped = wait_until([&] {
		fc.send("logger status\n");
		const std::string line = line_after(fc, "Since last status: dropouts: ", from);
		from = fc.output().size();
		return !line.empty() && line.rfind("0 ", 0) != 0;
	});
	ASSERT_TRUE(dropped) << fc.output();
	fc.send("hostsim fault sdcard 0 resume\n");

	// The next message that fits carries the dropout marker to the card.
	ASSERT_TRUE(wait_until([&] { return !vori_test::parse_file(file).indexes('O').empty(); })) << fc.output();

	// A card that fails writes: one retry, then the file is closed and a new one opens, no sooner
	// than 10 s after the failed one started.
	fc.send("hostsim fault sdcard 0 nack\n");
	EXPECT_NE(fc.wait_for("write failed errno:5 (Input/output error), retrying", kTimeoutMs), std::string::npos)
			<< fc.output();
	EXPECT_NE(fc.wait_for("write failed (-5)", kTimeoutMs), std::string::npos) << fc.output();
	fc.send("hostsim fault sdcard 0 resume\n");
	const size_t second = fc.wait_for("Opened full log file: ", 30000, fc.output().find("Opened full log file: ") + 1);
	ASSERT_NE(second, std::string::npos) << fc.output();
	const auto elapsed = std::chrono::steady_clock::now() - first_open;
	EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 9500);

	fc.send("logger stop\n");
	ASSERT_NE(fc.wait_for("closed logfile, bytes written: ", kTimeoutMs), std::string::npos) << fc.output();
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN) << fc.output();

	// The failed file holds whole messages up to the failure, the dropout marker among them.
	Log log = vori_test::parse_file(file);
	ASSERT_TRUE(log.header_ok);
	EXPECT_FALSE(log.indexes('O').empty());
}

TEST(SystemLogger, CrashWhileLoggingIsAppendedToThatLogAtTheNextBoot)
{
	TempFolder root;
	std::string file;

	{
		FirmwareProcess fc(firmware(root.path()));
		ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
		fc.send("logger start -f\n");
		const std::string opened = line_after(fc, "Opened full log file: ");
		ASSERT_FALSE(opened.empty()) << fc.output();
		file = root.path() + opened;
		ASSERT_TRUE(wait_until([&] { return vori_test::parse_file(file).indexes('D').size() > 10; }));
		ASSERT_EQ(kill(fc.pid(), SIGSEGV), 0);
		EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_CRASH) << fc.output();
	}

	const size_t before = std::filesystem::file_size(file);
	FirmwareProcess fc(firmware(root.path()));
	// A script's first line, waiting on the console before the boot looks at it: piped input is
	// no key held down, so the crash record does not halt the boot and the line reaches the
	// shell whole.
	fc.send("echo @@FIRST_LINE@@\n");
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
	EXPECT_NE(fc.output().find("Successfully appended to VOri"), std::string::npos) << fc.output();
	EXPECT_NE(fc.wait_for("@@FIRST_LINE@@\n", kTimeoutMs), std::string::npos) << fc.output();
	EXPECT_FALSE(std::regex_search(fc.output(), std::regex("nsh: [^\n]*@@: command not found"))) << "the line arrived cut";
	EXPECT_EQ(fc.output().find("Boot halted"), std::string::npos) << fc.output();
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN) << fc.output();

	const Log log = vori_test::parse_file(file);
	ASSERT_TRUE(log.header_ok);
	EXPECT_EQ(log.appended_offset, before) << "the crash record starts where the log ended";
	ASSERT_FALSE(log.appended.empty());
	EXPECT_EQ(log.appended[0].type, 'M');
	EXPECT_FALSE(log.formats().empty()) << "the log itself still reads";
	EXPECT_FALSE(log.indexes('D').empty());
}

} // namespace
