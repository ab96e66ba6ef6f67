// The Ashtech protocol driver against the Ashtech receiver model and hand-made sentences, on the
// test clock.
#include "ashtech.h"
#include "gnss_test_link.h"

#include <sim/chips/ashtech_receiver_model.hpp>
#include <sim/world.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <math.h>
#include <memory>
#include <stdio.h>

namespace
{

using gnss_test::Link;
using vyr::sim::AshtechReceiverModel;
using vyr::sim::world;

using gnss_test::kGpsOnly;

// Frames a body as an NMEA sentence. The checksum is the XOR of the characters between '$' and
// '*', so the body "A" becomes "$A*41" and a line end.
std::vector<uint8_t> sentence(const std::string &body)
{
	uint8_t cs = 0;

	for (char c : body) {
		cs ^= static_cast<uint8_t>(c);
	}

	char tail[8];
	snprintf(tail, sizeof(tail), "*%02X\r\n", cs);
	const std::string s = "$" + body + tail;
	return std::vector<uint8_t>(s.begin(), s.end());
}

bool wrote(const Link &link, const std::string &text)
{
	const std::string w(link.written.begin(), link.written.end());
	return w.find(text) != std::string::npos;
}

class AshtechTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		gnss_test::install_test_platform();
		gnss_test::log_lines().clear();
		// The world is shared by the tests, so it is reset before and after each one; with noise
		// off, the tight tolerances below can hold.
		world().reset();
		world().set_noise(false);
	}

	void TearDown() override { world().reset(); }
};

TEST_F(AshtechTest, TheReceiverIsFoundMovedTo115200AndSetUp)
{
	const struct {
		uint32_t receiver;
		bool mb_two;
		bool speed_command;
	} cases[] = {
		{38400, false, true},
		{9600, true, true},
		{115200, false, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.receiver);
		AshtechReceiverModel model(c.receiver, c.mb_two);
		Link link(&model);
		sensor_gps_s gps{};
		// Marks the heading as unwritten, so the check at the end can tell that a board without
		// HDT never set it.
		gps.heading = NAN;
		satellite_info_s sat{};
		GPSDriverAshtech driver(Link::callback, link.user(), &gps, &sat);
		// Zero makes configure() try its whole rate table.
		unsigned baud = 0;
		ASSERT_EQ(driver.configure(baud, kGpsOnly), 0);
		EXPECT_EQ(baud, 115200u);
		EXPECT_EQ(link.port_baud, 115200u);
		EXPECT_EQ(wrote(link, "$PASHS,SPD,A,9\r\n"), c.speed_command) << "only a receiver below 115200 is told";
		EXPECT_EQ(driver.board(), c.mb_two ? GPSDriverAshtech::AshtechBoard::trimble_mb_two
			  : GPSDriverAshtech::AshtechBoard::other);
		EXPECT_TRUE(wrote(link, c.mb_two ? "$PASHS,SNS,DUO,2\r\n" : "$PASHS,SNS,SOL\r\n"));
		EXPECT_EQ(wrote(link, "$PASHS,NME,HDT,A,ON,0.05\r\n"), c.mb_two);
		{
			// The inner scope releases the lock before the driver talks to the model again.
			vyr::BusModelLock lock;
			EXPECT_EQ(model.baud(), 115200u);
		}

		world().set_position(47.123456, 7.654321, 512.25f);
		world().set_velocity(matrix::Vector3f(3.f, 4.f, -1.f));
		world().set_attitude(0.f, 0.f, 30.f);

		// A call returns after one position or one completed satellite cycle, so it is repeated to
		// let the other sentences come in as well.
		for (int i = 0; i < 30; i++) {
			driver.receive(500);
		}

		EXPECT_NEAR(gps.latitude_deg, 47.123456, 1e-7);
		EXPECT_NEAR(gps.longitude_deg, 7.654321, 1e-7);
		EXPECT_NEAR(gps.altitude_msl_m, 512.25, 1e-3);
		// North and east are rebuilt from a speed in knots and a course, so they get a wider
		// tolerance than the down speed, which just changes sign.
		EXPECT_NEAR(gps.vel_n_m_s, 3.f, 1e-2f);
		EXPECT_NEAR(gps.vel_e_m_s, 4.f, 1e-2f);
		EXPECT_NEAR(gps.vel_d_m_s, -1.f, 1e-3f);
		EXPECT_EQ(gps.fix_type, 3);
		EXPECT_NEAR(gps.eph, 0.8f, 1e-3f);
		EXPECT_EQ(sat.count, 16);

		if (c.mb_two) {
			EXPECT_NEAR(gps.heading, gps_deg_to_rad(30.f), 1e-4f);

		} else {
			EXPECT_TRUE(isnan(gps.heading));
		}
	}
}

TEST_F(AshtechTest, APortReplyWithoutThreeCommasIsNoAnswer)
{
	Link link;
	sensor_gps_s gps{};
	GPSDriverAshtech driver(Link::callback, link.user(), &gps);
	// The extra field makes four commas where the handler wants three. The reply is queued twice
	// because configure() asks twice, and the fixed rate below keeps it from trying others.
	link.script(sentence("PASHR,PRT,A,9,X"));
	link.script(sentence("PASHR,PRT,A,9,X"));
	unsigned baud = 115200;
	EXPECT_LT(driver.configure(baud, kGpsOnly), 0);
}

TEST_F(AshtechTest, PositionSentenceModesAndGgaIgnoredOnceItCame)
{
	const struct {
		int mode;
		uint8_t fix;
	} modes[] = {{0, 3}, {1, 4}, {9, 4}, {10, 4}, {12, 5}, {22, 5}, {13, 6}, {23, 6}};

	for (const auto &m : modes) {
		SCOPED_TRACE(m.mode);
		Link link;
		sensor_gps_s gps{};
		GPSDriverAshtech driver(Link::callback, link.user(), &gps);
		// A fresh driver and link for each mode. The motion is 1.9438 knots due east, which is 1
		// m/s, with 0.500 upwards, hence the -0.5 down.
		link.script(sentence("PASHR,POS," + std::to_string(m.mode)
				     + ",10,120000.00,4700.00000,N,00700.00000,E,100.000,,90.00,1.9438,0.500,1.6,0.9,1.3,1.0,FW01"));
		EXPECT_EQ(driver.receive(100), 1);
		EXPECT_EQ(gps.fix_type, m.fix);
		EXPECT_NEAR(gps.vel_e_m_s, 1.f, 1e-3f);
		EXPECT_FLOAT_EQ(gps.vel_d_m_s, -0.5f);
		EXPECT_FLOAT_EQ(gps.vdop, 1.3f);
	}

	Link link;
	sensor_gps_s gps{};
	GPSDriverAshtech driver(Link::callback, link.user(), &gps);
	const std::vector<uint8_t> gga = sentence("GPGGA,120000.00,4800.0,N,00800.0,E,1,10,1.0,200.0,M,0.0,M,,");
	// This GGA puts the latitude at 48 and the POS below at 47, so the value shows which sentence
	// was used last.
	link.script(gga);
	EXPECT_EQ(driver.receive(100), 1);
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 48.0) << "GGA before any POS";

	link.script(sentence("PASHR,POS,0,10,120001.00,4700.00000,N,00700.00000,E,100.000,,0.0,0.0,0.0,1.6,0.9,1.3,1.0,FW01"));
	// Both sentences are queued together: the first receive() returns at the POS and keeps the GGA
	// bytes for the second, which finds nothing to report and runs into its timeout or a read
	// error.
	link.script(gga);
	EXPECT_EQ(driver.receive(100), 1);
	EXPECT_EQ(driver.receive(100), -1) << "the GGA after it is ignored";
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 47.0);

	// Missing coordinates: no fix.
	link.script(sentence("PASHR,POS,0,10,120002.00,,N,00700.00000,E,100.000,,0.0,0.0,0.0,1.6,0.9,1.3,1.0,FW01"));
	// The sentence still counts as a position and returns 1; the empty latitude shows in the fix
	// type alone.
	EXPECT_EQ(driver.receive(100), 1);
	EXPECT_EQ(gps.fix_type, 0);
}

} // namespace
