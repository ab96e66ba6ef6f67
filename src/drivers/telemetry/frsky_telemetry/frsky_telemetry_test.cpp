// frsky_telemetry on a serial port of the host, on the real clock: the test plays the receiver on
// the far end (wired as told), polls S.Port sensors or listens to D-type frames, and checks the
// scan, the answers and what the commands print.

#include "frsky_protocol.h"

#include <drivers/drv_hrt.h>
#include <lib/rc/rc_test_frames.h>
#include <support/command.h>
#include <support/serial_peer.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

extern "C" int frsky_telemetry_main(int argc, char *argv[]);

namespace
{

using rc_test::Bytes;
using rc_test::hex;

class FrskyTest : public vyr_test::SerialPeerTest
{
protected:
	void SetUp() override
	{
		SerialPeerTest::SetUp();
		battery.voltage_v = 16.f;
		battery.current_a = 2.5f;
		battery.remaining = 0.88f;
		battery.timestamp = hrt_absolute_time();
		_battery_pub.publish(battery);
		vehicle_status_s manual{}; // navigation state 0: flight-mode code 18
		manual.timestamp = hrt_absolute_time();
		_status_pub.publish(manual);
	}

	void TearDown() override
	{
		_polling = false;

		if (_poller.joinable()) {
			_poller.join();
		}

		command("stop");
		EXPECT_TRUE(vyr_test::wait_for([&] { return status().find("not running") != std::string::npos; }, 10000));
		SerialPeerTest::TearDown();
	}

	vyr_test::CommandResult command(const std::string &words)
	{
		return vyr_test::run_entry(frsky_telemetry_main, "frsky_telemetry", words);
	}

	std::string status() { return command("status").out; }

	void wiring(vyr_serial_wiring w, uint32_t baud) { ASSERT_EQ(vyr_serial_port_set_wiring(kPort, w, baud), 0); }

	// Waits for the driver to have the port at baud.
	bool port_at(uint32_t baud)
	{
		return vyr_test::wait_for([&] {
			vyr_serial_line line{};
			return vyr_serial_port_line(kPort, &line) == 0 && line.ispeed == baud && line.raw;
		});
	}

	// Polls a sensor id; the answer (empty when none came within 300 ms).
	Bytes poll_sensor(uint8_t id)
	{
		const uint8_t poll[] = {frsky::SPORT_START, id};
		EXPECT_EQ(write(_peer, poll, 2), 2);
		return receive(8, 300);
	}

	static Bytes sport(uint16_t id, uint32_t value)
	{
		uint8_t out[frsky::SPORT_FRAME_MAX];
		return Bytes(out, out + frsky::sport_frame(id, value, out));
	}

	battery_status_s battery{};
	vEDO::Publication<battery_status_s> _battery_pub{ORB_ID(battery_status)};
	vEDO::Publication<sensor_gps_s> _gps_pub{ORB_ID(vehicle_gps_position)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	std::atomic<bool> _polling{false};
	std::thread _poller;
};

TEST_F(FrskyTest, SportAnswersPollsAtTheirRatesAndAlternatesDateAndTime)
{
	sensor_gps_s gps{};
	gps.fix_type = 3;
	gps.satellites_used = 10;
	gps.latitude_deg = 46.5;
	gps.longitude_deg = 6.6;
	gps.time_utc_usec = 1797341045ull * 1000000;
	gps.timestamp = hrt_absolute_time();
	_gps_pub.publish(gps);

	wiring(VYR_SERIAL_WIRING_NORMAL, 57600);
	ASSERT_EQ(command(std::string("start -d ") + kPort + " -m sport").status, 0);
	ASSERT_TRUE(port_at(57600));
	ASSERT_TRUE(vyr_test::wait_for([&] { return status().find("running: SPORT\n") != std::string::npos; })) << status();

	EXPECT_EQ(poll_sensor(0x1B), hex("10 10 02 40 06 00 00 97"));
	EXPECT_TRUE(poll_sensor(0x1B).empty()) << "BATV once a second";
	EXPECT_EQ(poll_sensor(0x34), hex("10 00 02 19 00 00 00 D4"));
	EXPECT_EQ(poll_sensor(0xB7), hex("10 00 06 58 00 00 00 91"));
	EXPECT_EQ(poll_sensor(0xC6), sport(frsky::SPORT_ID_FLIGHT_MODE, 18));
	EXPECT_EQ(poll_sensor(0xC6), sport(frsky::SPORT_ID_GPS_INFO, 103));

	// 0xBA: the navigation state, and within its 500 ms the GPS fix instead.
	vehicle_status_s vehicle_status{};
	vehicle_status.nav_state = 2;
	vehicle_status.timestamp = hrt_absolute_time();
	_status_pub.publish(vehicle_status);
	const auto nav_polled = std::chrono::steady_clock::now();
	EXPECT_EQ(poll_sensor(0xBA), hex("10 00 50 82 00 00 00 1D"));
	const Bytes fix = poll_sensor(0xBA);

	if (std::chrono::steady_clock::now() - nav_polled < std::chrono::milliseconds(400)) {
		EXPECT_EQ(fix, hex("10 01 50 67 00 00 00 37"));
	}

	EXPECT_EQ(poll_sensor(0xC6), sport(frsky::SPORT_ID_FLIGHT_MODE, 22)) << "position mode";

	// The GPS values in turn; TIME gives the date, and the next time round the time.
	const Bytes gps_round[] = {
		hex("10 00 08 C0 6C 3C 80 FD"), hex("10 00 08 60 B8 A9 01 24"), sport(frsky::SPORT_ID_GPS_CRS, 0),
		sport(frsky::SPORT_ID_GPS_ALT, 0), sport(frsky::SPORT_ID_SPD, 0),
		sport(frsky::SPORT_ID_GPS_TIME, frsky::sport_date(gps.time_utc_usec)),
	};

	for (const Bytes &answer : gps_round) {
		EXPECT_EQ(poll_sensor(0x83), answer);
	}

	poll_sensor(0x83);

	for (int i = 0; i < 5; i++) {
		poll_sensor(0x83);
	}

	EXPECT_EQ(poll_sensor(0x83), sport(frsky::SPORT_ID_GPS_TIME, frsky::sport_time(gps.time_utc_usec)));
	EXPECT_NE(status().find("packets sent: "), std::string::npos);
}

TEST_F(FrskyTest, TheScanFindsPollsOnASingleInvertedWire)
{
	wiring(VYR_SERIAL_WIRING_SINGLE_INVERTED, 57600);
	_polling = true;
	_poller = std::thread([this] {
		const uint8_t poll[] = {frsky::SPORT_START, 0x1B};

		while (_polling.load()) {
			(void)write(_peer, poll, sizeof(poll));
			usleep(12000);
		}
	});

	ASSERT_EQ(command(std::string("start -d ") + kPort).status, 0);
	EXPECT_TRUE(vyr_test::wait_for([&] {
		return status().find("running: SPORT (single wire, inverted)") != std::string::npos;
	}, 15000)) << status();
	_polling = false;
	_poller.join();
	receive(SIZE_MAX, 300); // the answers to the last polls
	EXPECT_EQ(poll_sensor(0xC6), sport(frsky::SPORT_ID_FLIGHT_MODE, 18)) << "answers on the wire it was found on";
}

TEST_F(FrskyTest, AScanThatHearsNothingEndsAtItsTimeout)
{
	vyr_test::LogLines lines;
	wiring(VYR_SERIAL_WIRING_NORMAL, 57600);
	ASSERT_EQ(command(std::string("start -d ") + kPort + " -t 2").status, 0);
	EXPECT_NE(status().find("running: SCANNING"), std::string::npos);
	EXPECT_TRUE(vyr_test::wait_for([&] { return lines.contains("Scanning timeout: exiting"); }, 10000)) << lines.text();
	EXPECT_TRUE(vyr_test::wait_for([&] { return status().find("not running") != std::string::npos; }));
}

TEST_F(FrskyTest, DtypeSendsFrameOneEvery200msFrameTwoEverySecondAndFrameThreeEveryFiveSeconds)
{
	wiring(VYR_SERIAL_WIRING_NORMAL, 9600);
	ASSERT_EQ(command(std::string("start -d ") + kPort + " -m dtype").status, 0);
	ASSERT_TRUE(port_at(9600));

	// The frames as they come, told apart by their first value (acceleration x, course, day);
	// a frame ends where the next one starts (0x5E 0x5E: stuffing keeps 0x5E out of values).
	struct Frame {
		char kind;
		Bytes bytes;
		std::chrono::steady_clock::time_point at;
	};
	std::vector<Frame> frames;
	Bytes pending;
	int frame3_seen = 0;
	const bool two_frame3 = vyr_test::wait_for([&] {
		uint8_t buf[256];
		const ssize_t r = read(_peer, buf, sizeof(buf));

		for (ssize_t i = 0; i < r; i++) {
			pending.push_back(buf[i]);
			const size_t n = pending.size();

			if (n >= 3 && pending[n - 1] == 0x5E && pending[n - 2] == 0x5E) {
				Bytes frame(pending.begin(), pending.end() - 1);
				const char kind = frame[1] == 0x24 ? '1' : frame[1] == 0x14 ? '2' : frame[1] == 0x15 ? '3' : '?';
				frame3_seen += kind == '3';
				frames.push_back({kind, frame, std::chrono::steady_clock::now()});
				pending.assign(1, 0x5E);
			}
		}

		return frame3_seen >= 2;
	}, 20000);
	ASSERT_TRUE(two_frame3) << frames.size() << " frames";

	// All three at once, then frame 1 every second run of the 100 ms loop, frame 2 every tenth
	// and frame 3 every fiftieth, each after frame 1 of the same run.
	std::string kinds;

	for (const Frame &f : frames) {
		kinds += f.kind;
	}

	const std::string second = "1111" "12";
	EXPECT_EQ(kinds, "123" + second + second + second + second + "1111" "123") << "frames in order of arrival";

	// Five seconds between the frame-3 bursts (the loop's own pauses; generous for a busy host).
	std::vector<std::chrono::steady_clock::time_point> frame3_at;

	for (const Frame &f : frames) {
		if (f.kind == '3') {
			frame3_at.push_back(f.at);
		}
	}

	ASSERT_EQ(frame3_at.size(), 2u);
	const auto period_ms = std::chrono::duration_cast<std::chrono::milliseconds>(frame3_at[1] - frame3_at[0]).count();
	EXPECT_GE(period_ms, 4800);
	EXPECT_LE(period_ms, 9000);

	// Frame 1 carries the battery published by the test: 0x39 = 160 (16.0 V), 0x28 = 25 (2.5 A).
	const Bytes &frame1 = frames[0].bytes;

	for (const Bytes &value : {hex("5E 39 A0 00"), hex("5E 28 19 00")}) {
		EXPECT_NE(std::search(frame1.begin(), frame1.end(), value.begin(), value.end()), frame1.end()) << "value id " << int(value[1]);
	}

	EXPECT_NE(status().find("running: DTYPE"), std::string::npos) << status();
}

TEST_F(FrskyTest, ASecondStartIsRefusedAndStopReturnsOnceTheTaskIsGone)
{
	ASSERT_EQ(command(std::string("start -d ") + kPort + " -m dtype").status, 0);
	const vyr_test::CommandResult again = command(std::string("start -d ") + kPort);
	EXPECT_EQ(again.status, 0);
	EXPECT_NE(again.out.find("INFO  [frsky_telemetry] frsky_telemetry already running"), std::string::npos) << again.out;
	EXPECT_EQ(vyr_test::live_tasks_named("frsky_telemetry"), 1);

	const vyr_test::CommandResult stop = command("stop");
	EXPECT_EQ(stop.status, 0);
	EXPECT_NE(stop.out.find("INFO  [frsky_telemetry] terminated."), std::string::npos) << stop.out;
	const vyr_test::CommandResult status = command("status");
	EXPECT_EQ(status.status, 0);
	EXPECT_NE(status.out.find("INFO  [frsky_telemetry] not running"), std::string::npos) << status.out;
}

TEST_F(FrskyTest, TheDefaultPortIsNotOnThisBoardAndWrongCommandsPrintTheUsage)
{
	vyr_test::LogLines lines;
	ASSERT_EQ(command("start").status, 0);
	EXPECT_TRUE(vyr_test::wait_for([&] { return lines.contains("Error opening port: /dev/ttyS6"); })) << lines.text();
	EXPECT_TRUE(vyr_test::wait_for([&] { return status().find("not running") != std::string::npos; }));

	EXPECT_EQ(command("").status, 1);
	const vyr_test::CommandResult r = command("fly");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("unrecognized command"), std::string::npos) << r.out;
	EXPECT_NE(command("stop").out.find("frsky_telemetry already stopped"), std::string::npos);
}

} // namespace
