// Receiver telemetry in the booted firmware: a FrSky receiver at the far end of a free serial port
// (dev/ttyS2 of the root folder) polls the S.Port sensors and gets the vehicle's own battery and
// flight mode; the telemetry drivers' default devices, which this board lacks, are reported.
#include "console_session.h"

#include <drivers/telemetry/frsky_telemetry/frsky_protocol.h>
#include <lib/rc/rc_test_frames.h>
#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace
{

using rc_test::Bytes;
using vyr_test::Record;

class SystemTelemetry : public vyr_test::ConsoleSession
{
protected:
	void SetUp() override
	{
		// The receiver polls in real time.
		_real_time = true;
		ConsoleSession::SetUp();
	}

	void TearDown() override
	{
		if (_peer >= 0) {
			close(_peer);
		}

		ConsoleSession::TearDown();
	}

	// Bytes of a data frame on the wire, a stuffed pair counted once.
	static size_t unstuffed_size(const Bytes &b) { return static_cast<size_t>(std::count_if(b.begin(), b.end(), [](uint8_t x) { return x != 0x7D; })); }

	// Polls a sensor id until a whole data frame comes or the deadline passes: a
	// poll that finds the driver's rate limit unexpired, or the driver not yet listening, goes
	// unanswered and is repeated (as a receiver does). The last answer read.
	Bytes poll_sensor(uint8_t id)
	{
		Bytes got;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		do {
			// Whatever came late for an earlier poll is not this one's answer.
			uint8_t stale[64];

			while (read(_peer, stale, sizeof(stale)) > 0) {
			}

			got.clear();
			const uint8_t poll[] = {frsky::SPORT_START, id};
			EXPECT_EQ(write(_peer, poll, sizeof(poll)), 2);
			vyr_test::wait_for([&] {
				uint8_t buf[64];
				const ssize_t r = read(_peer, buf, sizeof(buf));

				if (r > 0) {
					got.insert(got.end(), buf, buf + r);
				}

				return unstuffed_size(got) >= 8;
			}, 1000);
		} while (unstuffed_size(got) < 8 && std::chrono::steady_clock::now() < deadline);

		return got;
	}

	// An answer's value when it is the whole data frame of id, its stuffing and CRC right.
	static bool decode(const Bytes &frame, uint16_t id, uint32_t *value)
	{
		Bytes plain;

		for (size_t i = 0; i < frame.size(); i++) {
			plain.push_back(frame[i] == 0x7D && i + 1 < frame.size() ? static_cast<uint8_t>(frame[++i] ^ 0x20) : frame[i]);
		}

		if (plain.size() != 8 || plain[1] != (id & 0xff) || plain[2] != (id >> 8)) {
			return false;
		}

		*value = static_cast<uint32_t>(plain[3] | plain[4] << 8 | plain[5] << 16 | static_cast<uint32_t>(plain[6]) << 24);
		return sport(id, *value) == frame;
	}

	static Bytes sport(uint16_t id, uint32_t value)
	{
		uint8_t out[frsky::SPORT_FRAME_MAX];
		return Bytes(out, out + frsky::sport_frame(id, value, out));
	}

	int _peer{-1};
};

TEST_F(SystemTelemetry, AFrskyReceiverGetsTheVehiclesBatteryAndFlightMode)
{
	// The world's battery at 16.0 V with a load of 2.5 A.
	run("hostsim set battery 16.0 2.5");
	const Record battery = poll("battery_status", 0, [](const Record & r) {
		return fabsf(r.number("voltage_v") - 16.f) < 0.005f && fabsf(r.number("current_a") - 2.5f) < 0.005f;
	}, 2 * kTimeoutMs);
	ASSERT_NEAR(battery.number("current_a"), 2.5f, 0.005f) << _fc->output();
	const Record status = poll_single("vehicle_status", [](const Record &) { return true; });
	ASSERT_TRUE(status.found()) << _fc->output();
	const int nav_state = static_cast<int>(status.integer("nav_state"));

	_peer = open((_root.path() + "/dev/ttyS2").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(_peer, 0);
	run("frsky_telemetry start -d /dev/ttyS2 -m sport");

	// The answers carry the battery as the firmware measures it (the exact bytes of given values
	// are the unit tests' business): each a well-formed frame of its id, its value near the record's.
	struct Answer {
		const char *name;
		uint8_t poll;
		uint16_t id;
		float expected;
		float tolerance;
	};
	const Answer answers[] = {
		{"BATV", 0x1B, frsky::SPORT_ID_BATV, battery.number("voltage_v") * 100.f, 2.f},
		{"CUR", 0x34, frsky::SPORT_ID_CUR, battery.number("current_a") * 10.f, 1.f},
	};

	for (const Answer &a : answers) {
		SCOPED_TRACE(a.name);
		const Bytes got = poll_sensor(a.poll);
		uint32_t value = 0;
		ASSERT_TRUE(decode(got, a.id, &value)) << ::testing::PrintToString(got);
		EXPECT_NEAR(static_cast<float>(value), a.expected, a.tolerance);
	}

	const Bytes mode = poll_sensor(0xC6);
	EXPECT_EQ(mode, sport(frsky::SPORT_ID_FLIGHT_MODE, frsky::get_telemetry_flight_mode(nav_state))) << "nav_state " << nav_state;

	const std::string out = output_of("frsky_telemetry status");
	EXPECT_NE(out.find("running: SPORT\n"), std::string::npos) << out;
	EXPECT_NE(out.find("port: /dev/ttyS2"), std::string::npos) << out;
	EXPECT_NE(out.find("packets sent: "), std::string::npos) << out;

	EXPECT_NE(output_of("frsky_telemetry stop").find("terminated."), std::string::npos);
}

TEST_F(SystemTelemetry, TheTelemetryDriversReportTheDevicesThisBoardLacks)
{
	struct Case {
		const char *start;
		const char *status;
		const char *message;
		const char *stopped;
	};
	const Case cases[] = {
		{"frsky_telemetry start", "frsky_telemetry status", "Error opening port: /dev/ttyS6", "not running"},
		{"hott_telemetry start", "hott_telemetry status", "Failed opening HoTT UART, exiting.", "not started"},
		{"bst start -X", "bst status", "no devices found", "Not running"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.start);
		const size_t from = run(c.start);
		EXPECT_NE(_fc->wait_for(c.message, kTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
		const std::string status = output_of(c.status);
		EXPECT_NE(status.find(c.stopped), std::string::npos) << status;
	}
}

} // namespace
