// The on-screen displays in the booted firmware: the host board has no OSD chip, and the start-up
// script starts the MSP OSD on the port MSP_OSD_CONFIG names, where the test plays the goggles.
#include "console_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace
{

using vyr_test::ConsoleSession;
using Bytes = std::vector<uint8_t>;

bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// An MSP v1 frame: '<' from the goggles, '>' from the flight controller.
Bytes frame(uint8_t id, const Bytes &payload, uint8_t direction = '<')
{
	Bytes f{'$', 'M', direction, static_cast<uint8_t>(payload.size()), id};
	uint8_t sum = static_cast<uint8_t>(payload.size()) ^ id;

	for (uint8_t b : payload) {
		f.push_back(b);
		sum ^= b;
	}

	f.push_back(sum);
	return f;
}

class SystemOsd : public ConsoleSession
{
protected:
	void SetUp() override
	{
		// The goggles read at their own pace in real time.
		_real_time = true;
		ConsoleSession::SetUp();
	}

	// Reads the goggles' end until the bytes read contain part, at most the deadline.
	bool goggles_see(int fd, const Bytes &part, Bytes &seen)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		do {
			uint8_t buf[1024];
			const ssize_t n = read(fd, buf, sizeof(buf));

			if (n > 0) {
				seen.insert(seen.end(), buf, buf + n);

				if (std::search(seen.begin(), seen.end(), part.begin(), part.end()) != seen.end()) {
					return true;
				}

				// Keep the tail only: a part never spans more than that.
				if (seen.size() > 4096) {
					seen.erase(seen.begin(), seen.end() - 256);
				}

			} else {
				run("usleep 20000");
			}
		} while (std::chrono::steady_clock::now() < deadline);

		return false;
	}
};

TEST_F(SystemOsd, TheHostBoardHasNoOsdChip)
{
	const std::string out = output_of("atxxxx -s start");
	EXPECT_TRUE(has(out, "no instance started (no device on bus?)")) << out;
	EXPECT_TRUE(has(output_of("atxxxx status"), "Not running"));
}

TEST_F(SystemOsd, TheScriptStartsTheMspOsdOnItsPortAndTheGogglesSwitchChannels)
{
	run("param set MSP_OSD_CONFIG 202");
	run("param save");
	shut_down();
	boot();
	EXPECT_TRUE(has(_fc->output(), "Starting MSP OSD on /dev/ttyS2")) << _fc->output();
	EXPECT_TRUE(has(output_of("msp_osd status"), "Running on /dev/ttyS2"));

	const int goggles = open((_root.path() + "/dev/ttyS2").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(goggles, 0);
	Bytes seen;
	// The transmitter is asked for its configuration; the screen is drawn.
	EXPECT_TRUE(goggles_see(goggles, {0x24, 0x4D, 0x3E, 0x00, 0x58, 0x58}, seen));
	EXPECT_TRUE(goggles_see(goggles, {0x24, 0x4D, 0x3E, 0x04, 0x02, 0x42, 0x54, 0x46, 0x4C, 0x1A}, seen));
	EXPECT_TRUE(goggles_see(goggles, {0x24, 0x4D, 0x3E, 0x01, 0xB6, 0x04, 0xB3}, seen));

	// The transmitter's table: configuration, band R in slot 1, one power level.
	Bytes band{1, 8, 'R', 'A', 'C', 'E', 'B', 'A', 'N', 'D', 'R', 0, 8};

	for (uint16_t f : {5658, 5695, 5732, 5769, 5806, 5843, 5880, 5917}) {
		band.push_back(static_cast<uint8_t>(f & 0xff));
		band.push_back(static_cast<uint8_t>(f >> 8));
	}

	Bytes table = frame(89, {0x1a, 0x16, 1, 0, 1, 0, 0, 1, 1, 0x1a, 0x16, 1, 8, 1, 0});
	const Bytes band_frame = frame(227, band);
	const Bytes power_frame = frame(228, {1, 25, 0, 3, '2', '5', ' '});
	table.insert(table.end(), band_frame.begin(), band_frame.end());
	table.insert(table.end(), power_frame.begin(), power_frame.end());
	ASSERT_EQ(write(goggles, table.data(), table.size()), static_cast<ssize_t>(table.size()));

	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
	std::string status;

	do {
		status = output_of("msp_osd status");
	} while (!has(status, "Transmit power: 25  mW") && std::chrono::steady_clock::now() < deadline);

	EXPECT_TRUE(has(status, "=== VTX Configuration ===")) << status;
	EXPECT_TRUE(has(status, "Channel: R1")) << status;

	EXPECT_FALSE(has(output_of("msp_osd channel r3"), "Channel not found"));
	// Type 5, band 1, channel 3, power 0, pit mode off, no frequency, not ready, low power always.
	EXPECT_TRUE(goggles_see(goggles, frame(88, {5, 1, 3, 0, 0, 0, 0, 0, 1}, '>'), seen));
	EXPECT_TRUE(has(output_of("msp_osd status"), "Frequency: 5732 MHz"));
	EXPECT_TRUE(has(output_of("msp_osd channel x9"), "Channel not found"));
	close(goggles);
}

} // namespace
