// The Emlid Reach (ERB), Femtomes and MTK protocol drivers against their receiver models and
// hand-made frames, on the test clock.
#include "emlid_reach.h"
#include "femtomes.h"
#include "gnss_test_link.h"
#include "mtk.h"
#include "rtcm.h"

#include <sim/chips/binary_receiver_models.hpp>
#include <sim/world.hpp>
#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

// One platform for the whole program (the other protocol test files of it use it too).
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

namespace
{

using gnss_test::Link;
using gnss_test::logged;
using vyr::sim::ErbReceiverModel;
using vyr::sim::FemtomesReceiverModel;
using vyr::sim::MtkReceiverModel;
using vyr::sim::world;

using gnss_test::kGpsOnly;
// The configuration that all three drivers must refuse with a negative result.
constexpr GPSHelper::GPSConfig kWithRtcm{GPSHelper::OutputMode::GPSAndRTCM, GPSHelper::RECEIVER_DEFAULTS,
					 GPSHelper::ALL_DISABLED, false};

// Writes a value in the host's byte order at any offset, aligned or not: an MTK packet has its
// 32-bit latitude at offset 3. Nothing checks the range, so the vector must already hold offset +
// sizeof(T) bytes.
template<typename T>
void put(std::vector<uint8_t> &p, size_t offset, T value)
{
	memcpy(p.data() + offset, &value, sizeof(T));
}

// Each test starts from the same noiseless world, so expected values can be compared to within
// rounding, and from an empty console list, so logged() finds only lines of that test.
class BinaryProtocolsTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		gnss_test::install_test_platform();
		gnss_test::log_lines().clear();
		world().reset();
		world().set_noise(false);
		world().set_position(47.123456, 7.654321, 512.25f);
		// North 3, east 4 and down -1 m/s: the ground speed is sqrt(9 + 16) = 5, which the MTK
		// test expects.
		world().set_velocity(matrix::Vector3f(3.f, 4.f, -1.f));
	}

	void TearDown() override { world().reset(); }
};

// ---- ERB ----

std::vector<uint8_t> erb(uint8_t id, const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> f{'E', 'R', id, static_cast<uint8_t>(payload.size() & 0xFF),
			       static_cast<uint8_t>(payload.size() >> 8)};
	f.insert(f.end(), payload.begin(), payload.end());
	uint8_t a = 0;
	uint8_t b = 0;

	// Starts after the two sync letters, as the driver's own sum does, and takes in the id and
	// both length bytes.
	for (size_t i = 2; i < f.size(); i++) {
		a = static_cast<uint8_t>(a + f[i]);
		b = static_cast<uint8_t>(b + a);
	}

	f.push_back(a);
	f.push_back(b);
	return f;
}

// Nine bytes are the shortest status the driver accepts; type, status and satellite count are the
// last three.
std::vector<uint8_t> erb_stat(uint8_t type, uint8_t status, uint8_t satellites)
{
	std::vector<uint8_t> p(9, 0);
	p[6] = type;
	p[7] = status;
	p[8] = satellites;
	return erb(3, p);
}

// Sets only time and latitude. The other fields stay zero, but the full 44 bytes are needed or the
// driver ignores the message.
std::vector<uint8_t> erb_pos(uint32_t time, double lat)
{
	std::vector<uint8_t> p(44, 0);
	put<uint32_t>(p, 0, time);
	put<double>(p, 12, lat);
	return erb(2, p);
}

std::vector<uint8_t> erb_vel(uint32_t time)
{
	std::vector<uint8_t> p(28, 0);
	put<uint32_t>(p, 0, time);
	put<int32_t>(p, 4, 300);
	return erb(5, p);
}

TEST_F(BinaryProtocolsTest, ErbFindsTheRateAndFollowsTheWorld)
{
	ErbReceiverModel model(115200);
	Link link(&model);
	sensor_gps_s gps{};
	GPSDriverEmlidReach driver(Link::callback, link.user(), &gps);
	unsigned baud = 0;
	ASSERT_EQ(driver.configure(baud, kGpsOnly), 0);
	EXPECT_EQ(baud, 115200u);
	// At 57600 the model's bytes arrive as noise and the probe does not count enough frames, so it
	// moves on; 115200 succeeds and 230400 is not tried.
	EXPECT_EQ(link.baud_history, (std::vector<uint32_t> {57600, 115200}));

	for (uint8_t fix : {3, 5, 6}) {
		SCOPED_TRACE(static_cast<int>(fix));
		world().set_gnss(fix, fix == 3 ? 4 : 16, 0.8f, 1.2f);
		ASSERT_EQ(driver.receive(500), 1);
		// A position frame copies the fix type that the last status left, so the first solution
		// after a change may still carry the old one; the second is the one checked.
		ASSERT_EQ(driver.receive(500), 1);
		EXPECT_EQ(gps.fix_type, fix == 3 ? 2 : fix) << "single with fewer than 5 satellites is 2D";
	}

	EXPECT_NEAR(gps.latitude_deg, 47.123456, 1e-9);
	EXPECT_NEAR(gps.altitude_ellipsoid_m, 560.25, 1e-6);
	EXPECT_FLOAT_EQ(gps.vel_e_m_s, 4.f);
	EXPECT_FLOAT_EQ(gps.vel_d_m_s, -1.f);
	EXPECT_FLOAT_EQ(gps.s_variance_m_s, 0.2f);
	EXPECT_FLOAT_EQ(gps.eph, 0.8f);
	EXPECT_FLOAT_EQ(gps.hdop, 0.9f);
	EXPECT_TRUE(gps.vel_ned_valid);

	unsigned other = 0;
	EXPECT_LT(driver.configure(other, kWithRtcm), 0);
	EXPECT_TRUE(logged("EMLIDREACH: Unsupported Output Mode 1"));
}

TEST_F(BinaryProtocolsTest, ErbNeedsPositionAndVelocityOfOneTimeWithAGoodStatus)
{
	Link link;
	sensor_gps_s gps{};
	GPSDriverEmlidReach driver(Link::callback, link.user(), &gps);

	link.script(erb_stat(1, 1, 10));
	link.script(erb_pos(1000, 47.0));
	link.script(erb_vel(1200));
	EXPECT_EQ(driver.receive(100), -1) << "different times";
	// The velocity of 1200 is still held from the call before, so this position alone completes
	// the pair.
	link.script(erb_pos(1200, 47.5));
	EXPECT_EQ(driver.receive(100), 1);
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 47.5);

	link.script(erb_stat(1, 0, 10));
	link.script(erb_pos(1400, 47.1));
	link.script(erb_vel(1400));
	EXPECT_EQ(driver.receive(100), -1) << "fix status not 1";
	// The pair of 1400 is still waiting, so this good status completes it. The pair of 1600
	// follows in the same read, and the two results are OR-ed into a single 1.
	link.script(erb_stat(1, 1, 10));
	link.script(erb_pos(1600, 47.2));
	link.script(erb_vel(1600));
	EXPECT_EQ(driver.receive(100), 1);

	// A frame longer than the buffer is dropped; the decoder starts again on the next one.
	link.script(erb(2, std::vector<uint8_t>(60, 0x45)));
	// Each 0x45 above is an 'E': the first of two moves the decoder to got_sync1, the second sends
	// it back to init. After 60 of them, an even number, it is in init and ready for this frame.
	link.script(erb_pos(1800, 47.3));
	link.script(erb_vel(1800));
	EXPECT_EQ(driver.receive(100), 1);
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 47.3);
}

// ---- Femtomes ----

std::vector<uint8_t> femto_frame(uint16_t id, const std::vector<uint8_t> &payload, bool good_crc = true)
{
	std::vector<uint8_t> f(28, 0);
	f[0] = 0xAA;
	f[1] = 0x44;
	f[2] = 0x12;
	f[3] = 28;
	put<uint16_t>(f, 4, id);
	put<uint16_t>(f, 8, static_cast<uint16_t>(payload.size()));
	f.insert(f.end(), payload.begin(), payload.end());
	// The sum is taken before its own four bytes are appended. Flipping its lowest bit gives a
	// frame that is right in all but the CRC.
	const uint32_t crc = calculateCRC32(static_cast<uint32_t>(f.size()), f.data(), 0) ^ (good_crc ? 0u : 1u);
	f.resize(f.size() + 4);
	put<uint32_t>(f, f.size() - 4, crc);
	return f;
}

TEST_F(BinaryProtocolsTest, FemtomesAsksFor20HzAndKeeps10HzWhenRefused)
{
	for (bool licensed : {true, false}) {
		SCOPED_TRACE(licensed);
		// Both passes share the console list, so without this a warning of one pass would still be
		// there in the next.
		gnss_test::log_lines().clear();
		FemtomesReceiverModel model(licensed);
		Link link(&model);
		sensor_gps_s gps{};
		gps.heading = NAN;
		satellite_info_s sat{};
		GPSDriverFemto driver(Link::callback, link.user(), &gps, &sat, 0.f);
		unsigned baud = 0;
		ASSERT_EQ(driver.configure(baud, kGpsOnly), 0);
		EXPECT_EQ(baud, 115200u);
		{
			vyr::BusModelLock lock;
			EXPECT_EQ(model.solution_period_ms(), licensed ? 50u : 100u);
			EXPECT_EQ(model.status_period_ms(), 1000u);
		}
		EXPECT_EQ(gnss_test::logged("Femto: command LOG UAVGPSB 0.05 failed,maybe no authorization"), !licensed);

		world().set_attitude(0.f, 0.f, 20.f);
		// Bit 1 stands for a solution, bit 2 for satellites. The status comes only once a second,
		// so up to 40 calls are allowed: at 20 Hz that is about 2 s.
		int got = 0;

		for (int i = 0; i < 40 && got != 3; i++) {
			const int ret = driver.receive(500);
			ASSERT_GT(ret, 0);
			got |= ret;
		}

		EXPECT_EQ(got, 3);
		EXPECT_NEAR(gps.latitude_deg, 47.123456, 1e-7);
		EXPECT_NEAR(gps.altitude_msl_m, 512.25, 1e-3);
		EXPECT_FLOAT_EQ(gps.vel_n_m_s, 3.f);
		EXPECT_EQ(gps.fix_type, 3);
		EXPECT_NEAR(gps.heading, gps_deg_to_rad(20.f), 1e-5f);
		EXPECT_EQ(sat.count, 16);
		EXPECT_EQ(sat.svid[15], 16);
	}
}

TEST_F(BinaryProtocolsTest, FemtomesRefusesCorrectionOutputAndOtherRates)
{
	Link link;
	sensor_gps_s gps{};
	GPSDriverFemto driver(Link::callback, link.user(), &gps);
	unsigned baud = 0;
	EXPECT_LT(driver.configure(baud, kWithRtcm), 0);
	EXPECT_TRUE(link.written.empty()) << "refused before any command";
	baud = 57600;
	EXPECT_LT(driver.configure(baud, kGpsOnly), 0);
	EXPECT_TRUE(link.written.empty());
}

TEST_F(BinaryProtocolsTest, FemtomesDropsAFrameWithABadCrc)
{
	Link link;
	sensor_gps_s gps{};
	GPSDriverFemto driver(Link::callback, link.user(), &gps);
	// Exactly the 88 bytes the driver asks for. Byte 87, the heading type, stays 0, so the
	// accepted frame replaces the initial heading of 0 with NAN.
	std::vector<uint8_t> p(88, 0);
	put<int32_t>(p, 8, 471234560);
	p[84] = 3;
	link.script(femto_frame(8001, p, false));
	EXPECT_EQ(driver.receive(100), -1);
	EXPECT_EQ(gps.latitude_deg, 0.0);
	link.script(femto_frame(8001, p));
	EXPECT_EQ(driver.receive(100), 1);
	EXPECT_NEAR(gps.latitude_deg, 47.123456, 1e-9);
	EXPECT_TRUE(isnan(gps.heading)) << "heading type not dual-antenna";
}

// ---- MTK ----

std::vector<uint8_t> mtk_packet(uint8_t sync, int32_t lat, int32_t lon)
{
	std::vector<uint8_t> f(37, 0);
	f[0] = sync;
	f[1] = 0xDD;
	put<int32_t>(f, 3, lat);
	put<int32_t>(f, 7, lon);
	put<uint32_t>(f, 11, 51225);           // cm
	put<uint32_t>(f, 15, 500);             // cm/s
	put<int32_t>(f, 19, 9000);             // 0.01 deg
	f[23] = 9;
	f[24] = 3;
	put<uint32_t>(f, 25, 140224);          // 14 February 2024
	put<uint32_t>(f, 29, 123456789);       // 12:34:56.789
	put<uint16_t>(f, 33, 120);
	uint8_t a = 0;
	uint8_t b = 0;

	// Covers bytes 2 to 34, without the two leading bytes; the sums go into the last two bytes.
	for (int i = 2; i < 35; i++) {
		a = static_cast<uint8_t>(a + f[i]);
		b = static_cast<uint8_t>(b + a);
	}

	f[35] = a;
	f[36] = b;
	return f;
}

TEST_F(BinaryProtocolsTest, MtkIsSetUpAt38400AndRefusesOtherRates)
{
	MtkReceiverModel model;
	Link link(&model);
	sensor_gps_s gps{};
	GPSDriverMTK driver(Link::callback, link.user(), &gps);
	unsigned baud = 57600;
	EXPECT_LT(driver.configure(baud, kGpsOnly), 0);
	EXPECT_TRUE(link.written.empty());

	baud = 0;
	const uint64_t start = vyr_clock_us();
	ASSERT_EQ(driver.configure(baud, kGpsOnly), 0);
	EXPECT_EQ(baud, 38400u);
	// Five sentences have four gaps: 4 x 10 ms = 40000 us.
	EXPECT_GE(vyr_clock_us() - start, 40000u) << "10 ms between the sentences";
	{
		vyr::BusModelLock lock;
		EXPECT_EQ(model.commands(), (std::vector<std::string> {"$PMTK220,200*2C", "$PGCMD,16,0,0,0,0,0*6A",
					     "$PMTK313,1*2E", "$PMTK301,2*2E", "$PMTK397,0*23"
					    }));
	}

	const uint64_t before = vyr_clock_us();
	ASSERT_EQ(driver.receive(1000), 1);
	ASSERT_EQ(driver.receive(1000), 1);
	// Two packets 200 ms apart take about 400 ms, which leaves 50 ms to spare.
	EXPECT_LE(vyr_clock_us() - before, 450000u) << "5 Hz after the set-up";
	EXPECT_NEAR(gps.latitude_deg, 47.123456, 1e-9);
	EXPECT_NEAR(gps.altitude_msl_m, 512.25, 1e-9);
	EXPECT_FLOAT_EQ(gps.vel_m_s, 5.f);
	EXPECT_EQ(gps.fix_type, 3);
	EXPECT_FLOAT_EQ(gps.eph, 0.9f);

	unsigned rtcm_baud = 0;
	EXPECT_LT(driver.configure(rtcm_baud, kWithRtcm), 0);
	EXPECT_TRUE(logged("MTK: Unsupported Output Mode 1"));
}

TEST_F(BinaryProtocolsTest, MtkRevisionsScaleThePositionAndABadChecksumDropsThePacket)
{
	// The same place in two scales: 47123456 x 1e-6 and 471234560 x 1e-7 are both 47.123456
	// degrees.
	const struct {
		uint8_t sync;
		int32_t lat;
		int32_t lon;
	} revisions[] = {{0xD0, 47123456, 7654321}, {0xD1, 471234560, 76543210}};

	for (const auto &r : revisions) {
		SCOPED_TRACE(static_cast<int>(r.sync));
		Link link;
		sensor_gps_s gps{};
		GPSDriverMTK driver(Link::callback, link.user(), &gps);
		link.script(mtk_packet(r.sync, r.lat, r.lon));
		ASSERT_EQ(driver.receive(100), 1);
		EXPECT_NEAR(gps.latitude_deg, 47.123456, 1e-9);
		EXPECT_NEAR(gps.longitude_deg, 7.654321, 1e-9);
		EXPECT_NEAR(gps.cog_rad, M_PI / 2, 1e-6);
		EXPECT_EQ(gps.satellites_used, 9);
		EXPECT_EQ(gps.time_utc_usec, (static_cast<uint64_t>(gps_utc_epoch(2024, 2, 14, 12, 34, 56)) * 1000 + 789) * 1000);
		ASSERT_EQ(link.clock_offers.size(), 1u);
		EXPECT_EQ(link.clock_offers[0].tv_nsec, 789000000);
	}

	// The two checksum bytes are spoiled one at a time, so a driver that compared just one of them
	// would fail a pass.
	for (int which : {35, 36}) {
		SCOPED_TRACE(which);
		Link link;
		sensor_gps_s gps{};
		GPSDriverMTK driver(Link::callback, link.user(), &gps);
		std::vector<uint8_t> packet = mtk_packet(0xD1, 471234560, 0);
		packet[which] ^= 0x01;
		link.script(packet);
		EXPECT_EQ(driver.receive(100), -1);
		EXPECT_EQ(gps.latitude_deg, 0.0);
	}
}

} // namespace
