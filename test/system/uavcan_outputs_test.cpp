// What the booted firmware's DroneCAN node tells the bus, heard by a python-can tool on the CAN
// adapter at dev/can0 (uavcan_listener.py), disarmed and then armed by the test's stand-in (the
// firmware build with `standin`): ESC commands as long as the highest ESC channel with a function,
// at the highest priority and at most 400 a second, the motor running once armed; servo commands
// at the disarmed value; the arming status and safety state of the armed record; the arming
// lights; Remote ID BasicID every second with the board's serial number.
#include "console_session.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr int kRawCommand = 1030;
constexpr int kArrayCommand = 1010;
constexpr int kArmingStatus = 1100;
constexpr int kSafetyState = 20000;
constexpr int kLightsCommand = 1081;
constexpr int kBasicId = 20030;

struct Transfer {
	double at_s;
	int priority;
	std::vector<uint8_t> payload;
};

std::vector<uint8_t> from_hex(const std::string &hex)
{
	std::vector<uint8_t> out;

	for (size_t i = 0; i + 1 < hex.size(); i += 2) {
		out.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
	}

	return out;
}

/* Reads fields packed most significant bit first, as the protocol packs them. */
class BitReader
{
public:
	explicit BitReader(const std::vector<uint8_t> &bytes) : _bytes(bytes) {}

	unsigned read(unsigned width)
	{
		unsigned value = 0;

		for (unsigned i = 0; i < width; i++, _bit++) {
			const unsigned byte = _bit / 8;
			const unsigned bit = byte < _bytes.size() ? (_bytes[byte] >> (7 - _bit % 8)) & 1U : 0U;
			value = (value << 1) | bit;
		}

		return value;
	}

	bool more() const { return _bit + 8 <= _bytes.size() * 8; }

private:
	const std::vector<uint8_t> &_bytes;
	size_t _bit{0};
};

class SystemUavcanOutputs : public vyr_test::ConsoleSession
{
protected:
	// On the lockstep clock paced to real time: the rates are judged on the adapter's time stamps
	// (the firmware's clock), and the pace keeps the node's traffic within what the listener
	// outside, which reads the line at the host's pace, can take.
	SystemUavcanOutputs() { _speed = 1; }

	/* Parses the listener's transfer lines by data type id. */
	static std::map<int, std::vector<Transfer>> by_type(const std::vector<std::string> &lines)
	{
		std::map<int, std::vector<Transfer>> out;

		for (const std::string &line : lines) {
			std::istringstream in(line);
			Transfer t;
			int type = 0;
			std::string hex;

			if (in >> t.at_s >> type >> t.priority) {
				in >> hex; // empty for an empty payload
				t.payload = from_hex(hex);
				out[type].push_back(t);
			}
		}

		return out;
	}
};

TEST_F(SystemUavcanOutputs, PeripheralsAndOutputsHearTheNode)
{
	// The stand-in arms the vehicle in the commander's place: the commander, which the start-up
	// script started, would publish its own arming state over it.
	run("commander stop");
	run("param set UAVCAN_ENABLE 3");
	run("param set UAVCAN_EC_FUNC3 103");
	run("param set UAVCAN_SV_FUNC1 201");
	run("param set UAVCAN_PUB_ARM 1");

	const std::string guid_line = output_of("ver vyrguid");
	const size_t guid_at = guid_line.find("VyrGUID: ");
	ASSERT_NE(guid_at, std::string::npos) << guid_line;
	const std::string guid = guid_line.substr(guid_at + 9, 36);

	const std::string done_file = _root.path() + "/listener_done";
	const std::string types = std::to_string(kRawCommand) + " " + std::to_string(kArrayCommand) + " " +
				  std::to_string(kArmingStatus) + " " + std::to_string(kSafetyState) + " " +
				  std::to_string(kLightsCommand) + " " + std::to_string(kBasicId);
	const std::string command = "timeout 120 /usr/bin/python3 -B " UAVCAN_LISTENER_SCRIPT " " + _root.path() +
				    "/dev/can0 1 " + done_file + " " + types + " 2>&1";
	FILE *listener = popen(command.c_str(), "r");
	ASSERT_NE(listener, nullptr);
	char line[1024];
	ASSERT_NE(fgets(line, sizeof(line), listener), nullptr);
	ASSERT_STREQ(line, "ready\n");

	EXPECT_NE(output_of("uavcan start").find("nsh> "), std::string::npos);

	// Disarmed until the first Remote ID round, then armed by the stand-in (with thrust), until
	// four more rounds have been heard. Servo and ESC commands keep the lines coming.
	std::vector<std::string> lines;
	int basic_ids = 0;
	double armed_at_s = -1.;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

	while (basic_ids < 5 && std::chrono::steady_clock::now() < deadline && fgets(line, sizeof(line), listener) != nullptr) {
		lines.push_back(line);
		int type = 0;
		double at = 0;

		if (sscanf(line, "%lf %d", &at, &type) == 2 && type == kBasicId && ++basic_ids == 1) {
			const std::string started = output_of("standin start");
			EXPECT_EQ(started.find("standin:"), std::string::npos) << started;
			armed_at_s = at;
		}
	}

	std::ofstream(done_file) << "done\n";

	while (fgets(line, sizeof(line), listener) != nullptr) { lines.push_back(line); }

	EXPECT_EQ(pclose(listener), 0);
	// The adapter dropped no frame for want of room on its line.
	EXPECT_NE(std::find(lines.begin(), lines.end(), "flags 00\n"), lines.end()) << (lines.empty() ? "" : lines.back());

	std::map<int, std::vector<Transfer>> heard = by_type(lines);
	const std::vector<Transfer> &basic = heard[kBasicId];
	ASSERT_GE(basic.size(), 5U) << "heard " << lines.size() << " transfers";
	ASSERT_GE(armed_at_s, 0.);

	// ESC commands: three values (channel 3 is the highest with a function), the first two
	// without a function at 0, at the highest priority, at most 400 a second.
	const std::vector<Transfer> &esc = heard[kRawCommand];
	ASSERT_FALSE(esc.empty());
	size_t esc_in_window = 0;
	int spinning = 0;

	for (const Transfer &t : esc) {
		EXPECT_EQ(t.priority, 0);
		ASSERT_EQ(t.payload.size(), 6U);
		BitReader r(t.payload);
		int values[3];

		for (int &v : values) {
			const unsigned low = r.read(8);
			const unsigned raw = (r.read(6) << 8) | low;
			v = raw & 0x2000U ? int(raw) - 0x4000 : int(raw);
		}

		EXPECT_EQ(values[0], 0);
		EXPECT_EQ(values[1], 0);
		EXPECT_GE(values[2], 0);
		EXPECT_LE(values[2], 8191);

		if (t.at_s < armed_at_s) {
			EXPECT_EQ(values[2], 0) << "disarmed";
		}

		spinning += values[2] > 0 ? 1 : 0;
		esc_in_window += (t.at_s >= basic[1].at_s && t.at_s < basic.back().at_s) ? 1 : 0;
	}

	EXPECT_GT(spinning, 0) << "armed with thrust, motor 3 runs";
	const double window_s = basic.back().at_s - basic[1].at_s;
	ASSERT_GT(window_s, 1.0);
	// At least 2.5 ms apart on the firmware's clock: one more at the window's edge, and one for
	// the stamps' millisecond steps.
	EXPECT_LE(double(esc_in_window), 400.0 * window_s + 2.0);

	// Servo commands: eight entries, ids 0 to 7; the channels without a function, and servo 1
	// while disarmed, at the disarmed value (0.0).
	const std::vector<Transfer> &servo = heard[kArrayCommand];
	ASSERT_FALSE(servo.empty());

	for (const Transfer &t : servo) {
		ASSERT_EQ(t.payload.size(), 32U);

		for (unsigned i = 0; i < 8; i++) {
			EXPECT_EQ(t.payload[4 * i], i);
			EXPECT_EQ(t.payload[4 * i + 1], 0);

			if (i > 0 || t.at_s < armed_at_s) {
				EXPECT_EQ(t.payload[4 * i + 2] | t.payload[4 * i + 3], 0) << i;
			}
		}
	}

	EXPECT_LE(double(servo.size()) / (servo.back().at_s - servo.front().at_s + 1.0), 55.0);

	// The stand-in's one armed record: fully armed and safety off, once each (before it, the
	// commander's last record may be heard: disarmed).
	const std::vector<Transfer> &arming = heard[kArmingStatus];
	const std::vector<Transfer> &safety = heard[kSafetyState];
	ASSERT_FALSE(arming.empty());
	ASSERT_FALSE(safety.empty());
	EXPECT_EQ(arming.back().payload, std::vector<uint8_t> {255});
	EXPECT_EQ(safety.back().payload, std::vector<uint8_t> {255});
	EXPECT_LE(arming.size(), 2U);
	EXPECT_LE(safety.size(), 2U);

	for (const Transfer &t : arming) {
		if (t.at_s < armed_at_s) {
			EXPECT_EQ(t.payload, std::vector<uint8_t> {0});
		}
	}

	// The arming lights: anti-collision, strobe and navigation on, landing off.
	const std::vector<uint8_t> armed_lights{0xF6, 0xFF, 0xDF, 0xF8, 0xFF, 0xDF, 0xF7, 0xFF, 0xDF, 0xFE, 0, 0};
	bool lights_seen = false;

	for (const Transfer &t : heard[kLightsCommand]) {
		if (t.payload.size() >= armed_lights.size()
		    && std::equal(armed_lights.begin(), armed_lights.end(), t.payload.end() - armed_lights.size())) {
			lights_seen = true;
		}
	}

	EXPECT_TRUE(lights_seen) << heard[kLightsCommand].size() << " light commands";

	// BasicID about once a second: no MAC, serial number type, the GUID's last 18 characters.
	const double rounds_per_s = double(basic.size() - 1) / (basic.back().at_s - basic.front().at_s);
	EXPECT_GE(rounds_per_s, 0.5);
	EXPECT_LE(rounds_per_s, 1.5);
	BitReader r(basic.back().payload);
	EXPECT_EQ(r.read(5), 0U);
	EXPECT_EQ(r.read(8), 1U);
	(void)r.read(8); // the aircraft type of the airframe
	std::string uas_id;

	while (r.more()) {
		uas_id.push_back(char(r.read(8)));
	}

	ASSERT_EQ(uas_id.size(), 20U);
	EXPECT_EQ(uas_id.substr(0, 18), guid.substr(18, 18));
	EXPECT_EQ(uas_id.substr(18), std::string(2, '\0'));
}

} // namespace
