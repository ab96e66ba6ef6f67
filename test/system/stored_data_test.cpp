// Stored data and the operator's input in the booted firmware: the parameter files on the SD card
// (saved in flight on a stalled card, imported whole or not at all, exported to a path that cannot
// be opened), the flight log on a full card, and console commands given what is not a number.
#include "flight_session.h"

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

} // namespace
