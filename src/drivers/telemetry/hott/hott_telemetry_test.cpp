// hott_telemetry and hott_sensors on a serial port of the host, on the real clock: the test plays
// the HoTT receiver (or the GAM sensor) on the far end of a one-wire port and checks what goes
// over the wire, what is published and what the commands print.

#include "fuzz/hott_reply_fuzz.h"
#include "protocol.h"

#include <drivers/drv_hrt.h>
#include <lib/rc/rc_test_frames.h>
#include <support/command.h>
#include <support/serial_peer.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

extern "C" int hott_telemetry_main(int argc, char *argv[]);
extern "C" int hott_sensors_main(int argc, char *argv[]);

namespace
{

using rc_test::Bytes;
using rc_test::hex;

class HottBusTest : public vyr_test::SerialPeerTest
{
protected:
	// The receiver (or the sensor) on one wire at 19200 baud.
	static void SetUpTestSuite()
	{
		SerialPeerTest::SetUpTestSuite();
		ASSERT_EQ(vyr_serial_port_set_wiring(kPort, VYR_SERIAL_WIRING_SINGLE, 19200), 0);
	}

	void TearDown() override
	{
		stop(hott_telemetry_main, "hott_telemetry");
		stop(hott_sensors_main, "hott_sensors");
		SerialPeerTest::TearDown();
	}

	static vyr_test::CommandResult command(int (*entry)(int, char *[]), const char *name, const std::string &words)
	{
		return vyr_test::run_entry(entry, name, words);
	}

	void stop(int (*entry)(int, char *[]), const char *name)
	{
		command(entry, name, "stop");
		EXPECT_TRUE(vyr_test::wait_for([&] {
			return command(entry, name, "status").out.find("not started") != std::string::npos;
		}, 10000)) << name << " ends";
	}

	// Starts hott_telemetry with short bus pauses and waits until it listens (it has set the port
	// to one wire).
	void start_telemetry(const std::string &options = "")
	{
		const vyr_test::CommandResult r = command(hott_telemetry_main, "hott_telemetry",
						  std::string("start -d ") + kPort + " -r 500 -w 200 " + options);
		ASSERT_EQ(r.status, 0) << r.out;
		ASSERT_TRUE(vyr_test::wait_for([] {
			vyr_serial_line line{};
			return vyr_serial_port_line(kPort, &line) == 0 && line.single_wire && line.ispeed == 19200;
		}));
	}

	std::string telemetry_status() { return command(hott_telemetry_main, "hott_telemetry", "status").out; }

	// Kept for the test: a topic whose last publisher goes away is no longer advertised.
	vEDO::Publication<vehicle_air_data_s> _air_pub{ORB_ID(vehicle_air_data)};
	vEDO::Publication<battery_status_s> _battery_pub{ORB_ID(battery_status)};
	vEDO::Publication<airspeed_s> _airspeed_pub{ORB_ID(airspeed)};
	vEDO::Publication<sensor_gps_s> _gps_pub{ORB_ID(vehicle_gps_position)};
};

TEST_F(HottBusTest, ReceiverPollsGetEamAndGpsRepliesAndADeadPollTheLastAgain)
{
	vehicle_air_data_s air{};
	air.ambient_temperature = 25.f;
	air.baro_alt_meter = 400.f;
	air.timestamp = hrt_absolute_time();
	_air_pub.publish(air);
	battery_status_s battery{};
	battery.voltage_v = 16.f;
	battery.timestamp = hrt_absolute_time();
	_battery_pub.publish(battery);
	airspeed_s airspeed{};
	airspeed.timestamp = hrt_absolute_time();
	_airspeed_pub.publish(airspeed);
	sensor_gps_s gps{};
	gps.fix_type = 3;
	gps.latitude_deg = 46.5;
	gps.longitude_deg = -12.5;
	gps.satellites_used = 9;
	gps.timestamp = hrt_absolute_time();
	_gps_pub.publish(gps);

	start_telemetry();

	send(hex("80 8E"));
	const Bytes eam = receive(45);
	const Bytes expected_eam = rc_test::concat({hex("7C 8E 00 E0"), Bytes(20, 0), hex("2D 28 84 03 00 00 A0"), Bytes(12, 0),
		hex("7D E3")});
	EXPECT_EQ(eam, expected_eam);

	// The 45 bytes the driver heard of its own reply on the one wire are not taken for polls.
	send(hex("80 8A"));
	const Bytes gps_reply = receive(45);
	ASSERT_EQ(gps_reply.size(), 45u);
	hott::gps_module_msg msg;
	memcpy(&msg, gps_reply.data(), sizeof(msg));
	EXPECT_EQ(msg.longitude_ew, 1);
	EXPECT_EQ(msg.longitude_min_L | (msg.longitude_min_H << 8), 1230);
	EXPECT_EQ(msg.longitude_sec_L | (msg.longitude_sec_H << 8), 0);
	EXPECT_EQ(msg.gps_num_sat, 9);
	EXPECT_EQ(gps_reply[44], hott::checksum(gps_reply.data()));

	send(hex("80 80"));
	EXPECT_EQ(receive(45), gps_reply) << "a dead poll gets the last reply again";
	send(hex("80 99"));
	EXPECT_TRUE(receive(1, 300).empty()) << "no answer to a module this is not";

	const std::string status = telemetry_status();
	EXPECT_NE(status.find("is running"), std::string::npos) << status;
	// The last 16 request bytes, oldest first: zeros where nothing was written yet.
	EXPECT_NE(status.find(" 0  0  0  0  0  0  0  0 80 8e 80 8a 80 80 80 99 \npoll timeout     : 3500 ms\n"
			      "post write delay : 200 us\npost read delay  : 500 us\n"), std::string::npos) << status;
	EXPECT_NE(status.find("requests        : 4 events"), std::string::npos) << status;
	EXPECT_NE(status.find("bin replies     : 2 events"), std::string::npos) << status;
	EXPECT_NE(status.find("dead replies    : 1 events"), std::string::npos) << status;
	EXPECT_NE(status.find("unknown replies : 1 events"), std::string::npos) << status;
}

TEST_F(HottBusTest, ASilentBusGetsItsPortReopenedAfterAHundredMisses)
{
	vyr_test::LogLines lines;
	start_telemetry("-t 5");
	EXPECT_TRUE(vyr_test::wait_for([&] {
		return telemetry_status().find("reopen port      : 0 events") == std::string::npos;
	}, 20000)) << telemetry_status();
	EXPECT_TRUE(lines.contains("UART timeout on TX/RX port"));

	// Still answering after the reopen. The silent bus keeps timing out, so a poll may land while
	// the port is being reopened and be lost, as on the wire: the receiver polls again.
	Bytes reply;
	ASSERT_TRUE(vyr_test::wait_for([&] {
		send(hex("80 8E"));
		reply = receive(45, 1000);
		return reply.size() >= 45;
	}, 20000)) << reply.size() << " bytes";
	EXPECT_EQ(reply[0], 0x7C) << "an EAM reply";
}

TEST_F(HottBusTest, AWrongDeviceEndsTheTaskAndWrongArgumentsPrintTheUsage)
{
	{
		// The default port, /dev/ttyS6, is not one of this board's.
		vyr_test::LogLines lines;
		ASSERT_EQ(command(hott_telemetry_main, "hott_telemetry", "start").status, 0);
		EXPECT_TRUE(vyr_test::wait_for([&] { return lines.contains("Failed opening HoTT UART, exiting."); })) << lines.text();
		EXPECT_TRUE(lines.contains("opening /dev/ttyS6")) << lines.text();
		EXPECT_TRUE(vyr_test::wait_for([&] { return telemetry_status().find("not started") != std::string::npos; }));
	}

	struct Case {
		const char *words;
		const char *message;
	};
	const Case cases[] = {
		{"", "missing command"},
		{"start -t", "missing parameter to -t"},
		{"start --read-delay", "missing parameter to -r"},
		{"start -w x", "missing parameter to -w"},
		{"start -d", "missing parameter to -d"},
		{"start -x 1", "unrecognized command"},
		{"launch", "unrecognized command"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = command(hott_telemetry_main, "hott_telemetry", c.words);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("usage: hott_telemetry start|status|stop [-d <device>] [-t <timeout ms>]"), std::string::npos);
	}

	EXPECT_NE(telemetry_status().find("not started"), std::string::npos) << "nothing started";
}

TEST_F(HottBusTest, BothTasksRefuseASecondStartAndAStopOfAStoppedTaskIsSilent)
{
	struct Case {
		const char *name;
		int (*entry)(int, char *[]);
	};
	const Case cases[] = {
		{"hott_telemetry", hott_telemetry_main},
		{"hott_sensors", hott_sensors_main},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::CommandResult r = command(c.entry, c.name, "stop");
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		r = command(c.entry, c.name, "status");
		EXPECT_EQ(r.status, 0);
		EXPECT_NE(r.out.find("INFO  [" + std::string(c.name) + "] not started"), std::string::npos) << r.out;

		ASSERT_EQ(command(c.entry, c.name, std::string("start -d ") + kPort).status, 0);
		r = command(c.entry, c.name, std::string("start -d ") + kPort);
		EXPECT_EQ(r.status, 0);
		EXPECT_NE(r.out.find("INFO  [" + std::string(c.name) + "] already running"), std::string::npos) << r.out;
		EXPECT_EQ(vyr_test::live_tasks_named(c.name), 1);
		r = command(c.entry, c.name, "status");
		EXPECT_EQ(r.status, 0);
		EXPECT_NE(r.out.find("is running"), std::string::npos) << r.out;

		stop(c.entry, c.name);
	}
}

TEST_F(HottBusTest, HottSensorsPublishesTheGamItPollsAsAnEsc)
{
	vyr_test::LogLines lines;
	vEDO::Subscription esc_sub{ORB_ID(esc_status)};
	esc_status_s esc{};

	while (esc_sub.update(&esc)) {}

	ASSERT_EQ(command(hott_sensors_main, "hott_sensors", std::string("start -d ") + kPort).status, 0);

	// The sensor hears the request, and answers as a GAM, then as another module.
	EXPECT_EQ(receive(2), hex("80 8D"));
	send(hott_gam_reply(1200, 160, 25, 45));
	ASSERT_TRUE(vyr_test::wait_for([&] { return esc_sub.update(&esc); }));
	EXPECT_EQ(esc.esc_count, 1);
	EXPECT_EQ(esc.esc[0].esc_rpm, 12000);
	EXPECT_FLOAT_EQ(esc.esc[0].esc_voltage, 16.f);
	EXPECT_FLOAT_EQ(esc.esc[0].esc_current, 2.5f);
	EXPECT_FLOAT_EQ(esc.esc[0].esc_temperature, 25.f);
	EXPECT_EQ(esc.esc[0].actuator_function, 101);

	EXPECT_EQ(receive(2), hex("80 8D"));
	Bytes eam = hott_gam_reply(0, 0, 0, 0);
	eam[1] = hott::EAM_SENSOR_ID;
	eam[44] = hott::checksum(eam.data());
	send(eam);
	EXPECT_TRUE(vyr_test::wait_for([&] { return lines.contains("Unknown sensor ID: 142"); })) << lines.text();
	EXPECT_TRUE(lines.contains("starting"));
	EXPECT_FALSE(esc_sub.update(&esc)) << "another module's reply is not published";
}

} // namespace
