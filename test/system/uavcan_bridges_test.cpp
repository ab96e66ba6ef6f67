// CAN sensors in the booted firmware: a python-can tool on the CAN adapter at dev/can0
// (uavcan_sensor_peer.py) plays a magnetometer (node 20), a GNSS receiver (node 30) and a battery
// monitor (node 40); their records reach the pipeline's topics with device ids that name the
// nodes, and `uavcan status` lists each bridge's channels.
#include "console_session.h"
#include "uavcan_peer_tool.h"

#include <uavcan/equipment/gnss/Fix2.hpp>
#include <uavcan/equipment/power/BatteryInfo.hpp>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

namespace
{

using vyr_test::hex64;

class SystemUavcanBridges : public vyr_test::ConsoleSession
{
protected:
	// The peer runs on the host's clock.
	SystemUavcanBridges() { _real_time = true; }

	/* The topic instance a bridge's status gives the node, -1 when it has none (yet). */
	static int instance_of(const std::string &status, const std::string &bridge, int node_id)
	{
		const size_t section = status.find("Sensor '" + bridge + "':");

		if (section == std::string::npos) {
			return -1;
		}

		const size_t end = status.find("\n\n", section);
		const std::string key = ": node id " + std::to_string(node_id) + " --> instance ";
		const size_t at = status.find(key, section);
		return at == std::string::npos || at > end ? -1 : atoi(status.c_str() + at + key.size());
	}
};

TEST_F(SystemUavcanBridges, SensorNodesOnTheBusFeedThePipeline)
{
	run("param set UAVCAN_SUB_BAT 1");
	EXPECT_NE(output_of("uavcan start").find("nsh> "), std::string::npos);

	const std::string done_file = _root.path() + "/peer_done";
	const std::string command = "timeout 90 /usr/bin/python3 -B " UAVCAN_SENSOR_PEER_SCRIPT " " + _root.path() +
				    "/dev/can0 " + done_file + " " + hex64(uavcan::equipment::gnss::Fix2::DataTypeSignature) + " " +
				    hex64(uavcan::equipment::power::BatteryInfo::DataTypeSignature) + " 2>&1";
	FILE *peer = popen(command.c_str(), "r");
	ASSERT_NE(peer, nullptr);
	char line[256];
	ASSERT_NE(fgets(line, sizeof(line), peer), nullptr);
	ASSERT_STREQ(line, "ready\n");

	// Wait until every bridge has taken its node.
	std::string status;
	int mag = -1, gnss = -1, battery = -1;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);

	while (std::chrono::steady_clock::now() < deadline) {
		status = output_of("uavcan status");
		mag = instance_of(status, "mag", 20);
		gnss = instance_of(status, "gnss", 30);
		battery = instance_of(status, "battery", 40);

		if (mag >= 0 && gnss >= 0 && battery >= 0) {
			break;
		}

		run("usleep 200000");
	}

	ASSERT_GE(mag, 0) << status;
	ASSERT_GE(gnss, 0) << status;
	ASSERT_GE(battery, 0) << status;

	const vyr_test::Record m = poll("sensor_mag", mag, [](const vyr_test::Record & r) { return r.integer("device_id") == 8918019; });
	EXPECT_EQ(m.integer("device_id"), 8918019) << status;
	EXPECT_FLOAT_EQ(m.number("x"), 0.25f);
	EXPECT_FLOAT_EQ(m.number("y"), -0.125f);
	EXPECT_FLOAT_EQ(m.number("z"), 0.5f);

	const vyr_test::Record g = poll("sensor_gps", gnss, [](const vyr_test::Record & r) { return r.integer("device_id") == 0x851E03; });
	EXPECT_EQ(g.integer("device_id"), 0x851E03);
	EXPECT_NEAR(g.number("latitude_deg"), 46.5f, 1e-5f);
	EXPECT_NEAR(g.number("longitude_deg"), 6.6f, 1e-5f);
	EXPECT_NEAR(g.number("altitude_msl_m"), 400.f, 1e-3f);
	EXPECT_EQ(g.integer("fix_type"), 3);
	EXPECT_FLOAT_EQ(g.number("vel_m_s"), 5.f);
	EXPECT_FLOAT_EQ(g.number("eph"), 2.f);
	EXPECT_FLOAT_EQ(g.number("epv"), 3.f);

	// The discharge sum starts with the node's second record.
	const vyr_test::Record b = poll("battery_status", battery, [](const vyr_test::Record & r) {
		return r.integer("id") == 40 && r.number("discharged_mah") > 0.f;
	});
	EXPECT_EQ(b.integer("id"), 40);
	EXPECT_FLOAT_EQ(b.number("voltage_v"), 16.f);
	EXPECT_FLOAT_EQ(b.number("current_a"), 2.5f);
	EXPECT_FLOAT_EQ(b.number("remaining"), 0.8f);
	EXPECT_EQ(b.integer("cell_count"), 1);
	EXPECT_NEAR(b.number("temperature"), 25.1f, 1e-3f);
	EXPECT_GT(b.number("discharged_mah"), 0.f);

	std::ofstream(done_file) << "done\n";
	std::string rest;

	while (fgets(line, sizeof(line), peer) != nullptr) { rest += line; }

	EXPECT_EQ(pclose(peer), 0) << rest;
}

} // namespace
