// Stored data and the operator's input in the booted firmware: the parameter files on the SD card
// (saved in flight on a stalled card, imported whole or not at all, exported to a path that cannot
// be opened), the flight log on a full card, and console commands given what is not a number.
#include "flight_session.h"

#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using vyr_test::FlightSession;
using vyr_test::GeoPosition;
using vyr_test::HoverCheck;

std::string file_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The messages that tell of a module stalled in flight.
const char *const kStallSigns[] = {"primary EKF changed", "fault", "Failsafe", "timeout"};

class SystemStoredDataFlight : public FlightSession
{
protected:
	std::string backup_path() const { return _root.path() + "/fs/microsd/parameters_backup.bson"; }

	/* What bsondump shows of the backup, asked again until it holds text or the deadline passes. */
	std::string backup_holding(const std::string &text)
	{
		std::string dump;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		do {
			dump = output_of("bsondump /fs/microsd/parameters_backup.bson");
		} while (dump.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline
			 && run("usleep 200000") > 0);

		return dump;
	}
};

// A save in a hover while the SD card does not answer: the flight goes on untouched (no module
// waits on the card), the command returns once the flash holds the values, the backup on the card
// stays as it was until the new one is complete, and the new one arrives once the card answers.
TEST_F(SystemStoredDataFlight, AParamSaveOnAStalledCardLeavesTheFlightAndTheOldBackupAlone)
{
	make_ready_to_fly();
	const GeoPosition ground = truth();
	ASSERT_TRUE(ground.valid());
	run("param set MPC_XY_VEL_MAX 7.5");
	ASSERT_EQ(output_of("param save").find("failed"), std::string::npos);
	ASSERT_NE(backup_holding("MPC_XY_VEL_MAX = 7.5").find("MPC_XY_VEL_MAX = 7.5"), std::string::npos)
			<< "a backup on the card before the flight";
	const std::string before = file_bytes(backup_path());

	take_off();
	EXPECT_NEAR(truth().alt_m - ground.alt_m, kTakeoffAltitude_m, 1.0);

	run("hostsim fault sdcard 0 stop");
	run("param set MPC_XY_VEL_MAX 9.5");
	const size_t from = _fc->output().size();
	_fc->send("param save\n");
	ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs, from), std::string::npos)
			<< "param save does not return while the card is stalled\n" << _fc->output().substr(from);

	const HoverCheck hover = watch_hover(10.0);
	EXPECT_GE(hover.span_s(), 10.0);
	EXPECT_EQ(hover.invalid_samples(), 0);
	EXPECT_LE(hover.max_drift_m(), 1.0);
	const std::string during = vyr_test::without_background_lines(_fc->output().substr(from));

	for (const char *sign : kStallSigns) {
		EXPECT_EQ(during.find(sign), std::string::npos) << sign << "\n" << during;
	}

	EXPECT_EQ(file_bytes(backup_path()), before) << "the old backup stays whole while the card is stalled";

	run("hostsim fault sdcard 0 resume");
	const std::string dump = backup_holding("MPC_XY_VEL_MAX = 9.5");
	EXPECT_NE(dump.find("MPC_XY_VEL_MAX = 9.5"), std::string::npos) << "the new backup once the card answers\n" << dump;
	EXPECT_FALSE(std::filesystem::exists(backup_path() + ".tmp")) << "nothing left beside it";
	land();
}

class SystemStoredData : public vyr_test::ConsoleSession
{
protected:
	std::string card(const std::string &path) const { return _root.path() + "/fs/microsd/" + path; }

	/* Runs a line, then asks the shell for its exit code; what it printed, the code last. */
	std::string with_status(const std::string &line)
	{
		const std::string out = output_of(line);
		return out + output_of("echo rc=$?");
	}

	void reboot()
	{
		shut_down();
		boot();
	}

	/* Breaks every parameter entry of the flash image: one byte of each document changed, so that
	 * its checksum fails and the flash holds no valid document. */
	void break_flash_documents()
	{
		const std::string path = _root.path() + "/board/internal_flash.bin";
		std::string image = file_bytes(path);
		int broken = 0;

		for (size_t at = image.find("parm"); at != std::string::npos; at = image.find("parm", at + 4)) {
			image[at + 4 + 6] ^= 0x40;
			broken++;
		}

		ASSERT_GT(broken, 0) << "no parameter entry in the flash image";
		std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
	}

	/* The value param show prints for a parameter. */
	std::string value_of(const std::string &name)
	{
		const std::string out = vyr_test::without_background_lines(output_of("param show -q " + name));
		return out.substr(0, out.find('\n'));
	}
};

// A saved set whose flash document is damaged, then its backup damaged too (cut short, or one bit
// of a value flipped): the start-up script's imports fail, and not a single value of either is
// applied (nor made permanent by the next save).
TEST_F(SystemStoredData, ADamagedFlashDocumentAndADamagedBackupApplyNothing)
{
	// BAT_LOW_THR sorts before the sensors' calibration entries: it lies within the first 150
	// bytes of the document.
	const std::string low_default = value_of("BAT_LOW_THR");
	run("param set BAT_LOW_THR 0.3");
	run("param set MPC_XY_VEL_MAX 7.5");
	run("param set MPC_Z_VEL_MAX_UP 2.5");
	run("param save");
	std::string dump;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

	while ((dump = output_of("bsondump /fs/microsd/parameters_backup.bson")).find("MPC_XY_VEL_MAX = 7.5") == std::string::npos
	       && std::chrono::steady_clock::now() < deadline) {
		run("usleep 100000");
	}

	ASSERT_NE(dump.find("MPC_Z_VEL_MAX_UP = 2.5"), std::string::npos) << dump;
	shut_down();
	const std::string backup = file_bytes(card("parameters_backup.bson"));
	const size_t value_at = backup.find("MPC_XY_VEL_MAX") + sizeof("MPC_XY_VEL_MAX");
	ASSERT_GT(backup.size(), 150u);
	ASSERT_LT(backup.find("BAT_LOW_THR"), 140u);

	const struct {
		const char *name;
		std::string file;
	} cases[] = {
		{"cut to 150 bytes", backup.substr(0, 150)},
		// 7.5 is 0x401E000000000000: the low bit of its second byte from the top makes it 7.75.
		{"one bit flipped", backup.substr(0, value_at + 6) + static_cast<char>(backup[value_at + 6] ^ 0x01) + backup.substr(value_at + 7)},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(break_flash_documents());
		std::ofstream(card("parameters_backup.bson"), std::ios::binary | std::ios::trunc) << c.file;
		boot();
		const std::string out = _fc->output();
		EXPECT_NE(out.find("ERROR [init] parameter import failed"), std::string::npos) << out;
		EXPECT_NE(out.find("ERROR [param] importing from '/fs/microsd/parameters_backup.bson' failed"), std::string::npos) << out;
		EXPECT_EQ(value_of("BAT_LOW_THR"), low_default) << "nothing before the damage is applied";
		EXPECT_EQ(value_of("MPC_XY_VEL_MAX"), "12.0000");
		EXPECT_EQ(value_of("MPC_Z_VEL_MAX_UP"), "3.0000");
		run("param save");
		reboot();
		EXPECT_EQ(value_of("BAT_LOW_THR"), low_default) << "nothing of the damaged backup was saved";
		EXPECT_EQ(value_of("MPC_Z_VEL_MAX_UP"), "3.0000");
		shut_down();
	}

	boot(); // for the session's end
}

// A card that fills up while logging: the log in progress keeps what it got, and the logger's
// retries every 10 s leave no empty files behind.
TEST_F(SystemStoredData, AFullCardGetsNoEmptyLogFilesFromTheRetries)
{
	const size_t started = run("logger start -f");
	ASSERT_NE(_fc->wait_for("Opened full log file: ", kTimeoutMs, started), std::string::npos) << _fc->output();
	const size_t at = _fc->output().find("Opened full log file: ", started) + sizeof("Opened full log file: ") - 1;
	const std::string first = _root.path() + _fc->output().substr(at, _fc->output().find('\n', at) - at);
	const std::string folder = first.substr(0, first.rfind('/'));
	ASSERT_TRUE(vyr_test::wait_for([&] { return std::filesystem::file_size(first) > 0; }, kTimeoutMs));

	const size_t full = run("hostsim set sdcard 16384 0");
	ASSERT_NE(_fc->wait_for("write failed (-28)", kTimeoutMs, full), std::string::npos) << _fc->output().substr(full);

	// Three retries, 10 s of the firmware's time apart, each failing on the full card.
	size_t retried = full;

	for (int retry = 1; retry <= 3; retry++) {
		retried = _fc->wait_for("Opened full log file: ", 60000, retried);
		ASSERT_NE(retried, std::string::npos) << "retry " << retry << "\n" << _fc->output().substr(full);
	}

	ASSERT_NE(_fc->wait_for("removed the empty log file", kTimeoutMs, full), std::string::npos);
	run("logger stop");
	std::vector<std::string> files;

	for (const auto &entry : std::filesystem::directory_iterator(folder)) {
		files.push_back(entry.path().string());
	}

	EXPECT_EQ(files, std::vector<std::string> {first}) << "only the log that got its bytes before the card filled";
	EXPECT_GT(std::filesystem::file_size(first), 0u);
	run("hostsim set sdcard 16384 auto");
}

// Numbers typed wrong on the console: each command refuses them with its usage and a non-zero
// exit code, and nothing is changed (the estimator's origin stays where it is).
TEST_F(SystemStoredData, ConsoleCommandsRefuseWhatIsNotANumberInItsRange)
{
	const vyr_test::Record before = poll_single("vehicle_local_position", [](const vyr_test::Record & r) {
		return r.text("xy_global") == "True";
	}, 60000);
	ASSERT_EQ(before.text("xy_global"), "True") << "an origin to keep";

	const struct {
		const char *line;
		const char *usage; // a line of the command's usage
	} cases[] = {
		{"commander set_ekf_origin a b c", "set_ekf_origin"},
		{"commander set_ekf_origin 91 0 0", "set_ekf_origin"},
		{"commander set_ekf_origin 46.5", "set_ekf_origin"},
		{"commander set_heading abc", "set_heading"},
		{"commander set_heading nan", "set_heading"},
		{"commander set_heading 1e30", "set_heading"},
		{"commander set_heading -720", "set_heading"},
		{"commander set_heading", "set_heading"},
		{"mavlink stream -d /dev/ttyACM0 -s HEARTBEAT -r nan", "Configure the sending rate of a stream"},
		{"listener vehicle_status -i abc", "Topic instance"},
		{"listener vehicle_status -i 10", "Topic instance"},
		{"hostsim set pressure -1", "set pressure <pa>"},
		{"hostsim push 1e9 0 0", "push <roll> <pitch> <yaw>"},
		{"voz2 select_instance x", "select_instance"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		const std::string out = with_status(c.line);
		EXPECT_NE(out.find(c.usage), std::string::npos) << out;
		EXPECT_EQ(out.find("rc=0"), std::string::npos) << out;
		EXPECT_NE(out.find("rc="), std::string::npos) << out;
	}

	run("usleep 500000");
	const vyr_test::Record after = poll_single("vehicle_local_position", [](const vyr_test::Record &) { return true; });
	EXPECT_EQ(after.text("ref_lat"), before.text("ref_lat")) << "the origin did not move";
	EXPECT_EQ(after.text("ref_lon"), before.text("ref_lon"));
	EXPECT_NE(output_of("hostsim status").find("pressure"), std::string::npos);
}

// param save to a path that cannot be opened: the command fails naming the path and the error.
TEST_F(SystemStoredData, ParamSaveToAPathThatCannotBeOpenedFails)
{
	const struct {
		const char *path;
		const char *error;
	} cases[] = {
		{"/etc", "Is a directory"},
		{"/fs/microsd/missing/params.bson", "No such file or directory"},
		{"/../../escape.bson", "Permission denied"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		const std::string out = with_status(std::string("param save ") + c.path);
		EXPECT_NE(out.find(std::string("cannot open '") + c.path + "': " + c.error), std::string::npos) << out;
		EXPECT_NE(out.find(std::string("exporting to '") + c.path + "' failed"), std::string::npos) << out;
		EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
	}

	EXPECT_FALSE(std::filesystem::exists(_root.path() + "/../escape.bson"));
}

} // namespace
