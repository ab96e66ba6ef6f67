// The u-blox protocol driver against the u-blox receiver models of the host world (ZED-F9P,
// u-blox 8, u-blox 6), on the test clock, and against hand-made frames.
#include "gnss_test_link.h"
#include "ubx.h"

#include <sim/chips/ublox_model.hpp>
#include <sim/world.hpp>
#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <math.h>
#include <memory>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

namespace
{

using gnss_test::Link;
using gnss_test::logged;
using gnss_test::ubx_frame;
using vyr::sim::UbloxModel;
using vyr::sim::world;

using gnss_test::kGpsOnly;

// A receiver on a link, and a driver for it.
struct Bench {
	// The driver writes its results straight into gps and sat, and talks through link to model, so
	// those members must outlive it. They are declared before driver, which is therefore destroyed
	// first.
	explicit Bench(UbloxModel::Generation generation = UbloxModel::Generation::f9p, bool with_satellites = false,
		       GPSDriverUBX::UBXMode mode = GPSDriverUBX::UBXMode::Normal, float heading_offset = 0.f) :
		model(generation), link(&model)
	{
		gps = sensor_gps_s{};
		// NaN marks a heading no message has written. Tests look for it afterwards to prove that
		// the driver left the field alone.
		gps.heading = NAN;
		sat = satellite_info_s{};
		// A null satellite pointer makes the driver do without satellite messages, which is how
		// tests choose between the two set-ups.
		driver.reset(new GPSDriverUBX(GPSHelper::Interface::UART, Link::callback, link.user(), &gps,
					      with_satellites ? &sat : nullptr, 7, heading_offset, 230400, mode));
	}

	// Brings the model to the rate by the same path a driver would (so it starts there).
	void start_model_at(uint32_t baud)
	{
		// The model is driven directly here, without the link, so the lock is held over the whole
		// exchange.
		vyr::BusModelLock lock;
		// A CFG-VALSET payload: four leading bytes, then key 0x40520001 and its value, both low
		// byte first. A rate of 115200 (0x0001C200) goes out as 00 C2 01 00.
		const uint8_t valset[] = {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x52, 0x40,
					  static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8),
					  static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24)
					 };
		const std::vector<uint8_t> frame = ubx_frame(0x06, 0x8A, std::vector<uint8_t>(valset, valset + sizeof(valset)));
		model.receive(frame.data(), frame.size(), vyr_clock_us());
		uint8_t sink[4096];

		// Takes out whatever the model has queued in answer, so that the driver under test does
		// not start by reading the acknowledgement of a frame it never sent.
		while (model.transmit(sink, sizeof(sink), vyr_clock_us()) > 0) {}
	}

	// baud works both ways: 0 lets the driver search for the receiver, another value holds it to
	// that rate, and after a success it contains the rate in use.
	int configure(unsigned &baud, const GPSHelper::GPSConfig &config = kGpsOnly)
	{
		return driver->configure(baud, config);
	}

	UbloxModel model;
	Link link;
	sensor_gps_s gps{};
	satellite_info_s sat{};
	std::unique_ptr<GPSDriverUBX> driver;
};

// Rates at which the driver asked the receiver anything while probing (each rate once).
std::vector<uint32_t> probed_rates(const Link &link)
{
	std::vector<uint32_t> rates;

	for (uint32_t b : link.baud_history) {
		// Only neighbouring repeats are merged. A rate that the driver comes back to is listed
		// again, as in 38400, 57600, 9600, 38400 for a u-blox 6, where the last entry is the move
		// after the find.
		if (rates.empty() || rates.back() != b) {
			rates.push_back(b);
		}
	}

	return rates;
}

// Clears the log and the simulated world before each test, since both are reached through global
// functions and would carry state from one test into the next. Noise is switched off because the
// tests compare against exact values.
class UbxTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		gnss_test::install_test_platform();
		gnss_test::log_lines().clear();
		world().reset();
		world().set_noise(false);
	}

	void TearDown() override { world().reset(); }
};

TEST_F(UbxTest, AZedF9PAtPowerUpIsFoundAt38400MovedTo115200AndIdentified)
{
	Bench b;
	unsigned baud = 0;
	ASSERT_EQ(b.configure(baud), 0);

	EXPECT_EQ(baud, 115200u);
	EXPECT_EQ(b.link.port_baud, 115200u);
	// The receiver answers at the first rate tried, so the second entry is no probe but the rate
	// the link is moved to. Both ends of the link are checked, as the move has to happen on the
	// port and in the receiver.
	EXPECT_EQ(probed_rates(b.link), (std::vector<uint32_t> {38400, 115200}));
	{
		vyr::BusModelLock lock;
		EXPECT_EQ(b.model.baud(), 115200u);
		EXPECT_FALSE(b.model.nmea_output());
		EXPECT_EQ(b.model.measurement_period_ms(), 200) << "5 Hz on an F9P";
		EXPECT_EQ(b.model.output_rate(0x01, 0x07), 1) << "NAV-PVT every solution";
		EXPECT_EQ(b.model.output_rate(0x01, 0x35), 0) << "no NAV-SAT without a satellite record";
		EXPECT_EQ(b.model.config_item(0x20110021), 7u) << "dynamic model";
		EXPECT_EQ(b.model.config_item(0x20910007), 1u) << "NAV-PVT on UART1";
		EXPECT_EQ(b.model.config_item(0x20910009), 1u) << "and on USB";
	}
	EXPECT_EQ(b.driver->board(), GPSDriverUBX::Board::u_blox9_F9P_L1L2);
	EXPECT_TRUE(b.driver->protocol_27_or_higher());
	EXPECT_TRUE(logged("u-blox firmware version: HPG 1.32"));
	EXPECT_TRUE(logged("u-blox protocol version: 27.31"));
	EXPECT_TRUE(logged("u-blox module: ZED-F9P"));
}

TEST_F(UbxTest, ProbingTriesTheRatesInOrderAndStopsWhereTheReceiverAnswers)
{
	// With a given rate of 0 the whole list is searched; otherwise only that rate is tried. The
	// last row therefore fails: the receiver talks at 115200 while the driver is held to 57600. In
	// the third row the find and the final rate are both 115200 and merge into one entry.
	const struct {
		uint32_t receiver;
		unsigned given;
		std::vector<uint32_t> probed;
		unsigned ends;
	} cases[] = {
		{38400, 0, {38400, 115200}, 115200},
		{57600, 0, {38400, 57600, 115200}, 115200},
		{115200, 0, {38400, 57600, 9600, 115200}, 115200},
		{921600, 0, {38400, 57600, 9600, 115200, 230400, 460800, 921600, 115200}, 115200},
		{230400, 230400, {230400}, 230400},
		{115200, 57600, {57600}, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.receiver) + " given " + std::to_string(c.given));
		Bench b;
		b.start_model_at(c.receiver);
		unsigned baud = c.given;
		// Taken after the model has been moved to its rate, so the time measured is that of
		// configure() alone.
		const uint64_t start = vyr_clock_us();
		const int ret = b.configure(baud);
		// A failed configuration is compared as 0, whatever it left in baud.
		EXPECT_EQ(ret == 0 ? baud : 0u, c.ends);
		EXPECT_EQ(probed_rates(b.link), c.probed);

		if (c.ends != 0 && c.given == 0) {
			// Each rate without an answer costs the 2 s wait for CFG-VALSET's acknowledgement and
			// the 250 ms one of the older port message.
			const size_t unanswered = std::find(c.probed.begin(), c.probed.end(), c.receiver) - c.probed.begin();
			// The position of the receiver's rate in the list equals the number of silent rates
			// before it. A receiver at 57600 has one, giving 2.25 to 2.85 s; one at 921600 has
			// six, giving 13.5 to 14.6 s on the test clock.
			EXPECT_GE(vyr_clock_us() - start, unanswered * 2250000ull);
			EXPECT_LT(vyr_clock_us() - start, unanswered * 2350000ull + 500000ull);
		}
	}
}

TEST_F(UbxTest, OlderReceiversAreSetUpMessageByMessage)
{
	{
		SCOPED_TRACE("u-blox 6: no NAV-PVT, ends at 38400");
		Bench b(UbloxModel::Generation::m6, true);
		unsigned baud = 0;
		ASSERT_EQ(b.configure(baud), 0);
		EXPECT_EQ(baud, 38400u);
		// This receiver is found at 9600, after two silent rates, and is then moved up to 38400.
		EXPECT_EQ(probed_rates(b.link), (std::vector<uint32_t> {38400, 57600, 9600, 38400}));
		EXPECT_EQ(b.driver->board(), GPSDriverUBX::Board::u_blox6);
		EXPECT_FALSE(b.driver->protocol_27_or_higher());
		EXPECT_FALSE(b.driver->uses_nav_pvt());
		{
			vyr::BusModelLock lock;
			EXPECT_EQ(b.model.baud(), 38400u);
			EXPECT_EQ(b.model.measurement_period_ms(), 200);
			EXPECT_EQ(b.model.output_rate(0x01, 0x02), 1) << "NAV-POSLLH";
			// With a solution every 200 ms, a rate of 5 means one message a second.
			EXPECT_EQ(b.model.output_rate(0x01, 0x21), 5) << "NAV-TIMEUTC";
			EXPECT_EQ(b.model.output_rate(0x01, 0x30), 5) << "NAV-SVINFO";
		}

		world().set_position(47.123456, 7.654321, 512.25f);
		world().set_velocity(matrix::Vector3f(3.f, 4.f, -1.f));
		int got = 0;

		// The result of receive() is a set of bits: 1 for a solution, 2 for satellites. Satellites
		// come with every fifth solution only, so the bits are collected over several reads.
		for (int i = 0; i < 10 && !(got & 2); i++) {
			const int ret = b.driver->receive(500);
			ASSERT_GT(ret, 0);
			got |= ret;
		}

		EXPECT_NEAR(b.gps.latitude_deg, 47.123456, 1e-9);
		EXPECT_NEAR(b.gps.altitude_msl_m, 512.25, 1e-6);
		EXPECT_FLOAT_EQ(b.gps.vel_e_m_s, 4.f);
		EXPECT_EQ(b.gps.fix_type, 3);
		EXPECT_TRUE(got & 2) << "NAV-SVINFO fills the satellites";
		EXPECT_EQ(b.sat.count, 16);
		EXPECT_EQ(b.gps.jamming_indicator, 12) << "MON-HW in the longer layout";
	}
	{
		SCOPED_TRACE("u-blox 8: NAV-PVT, ends at 115200");
		Bench b(UbloxModel::Generation::m8);
		unsigned baud = 0;
		ASSERT_EQ(b.configure(baud), 0);
		EXPECT_EQ(baud, 115200u);
		EXPECT_EQ(b.link.port_baud, 115200u);
		EXPECT_EQ(b.driver->board(), GPSDriverUBX::Board::u_blox8);
		EXPECT_TRUE(b.driver->uses_nav_pvt());
		vyr::BusModelLock lock;
		EXPECT_EQ(b.model.baud(), 115200u);
	}
}

TEST_F(UbxTest, TheSolutionFollowsTheWorldExactlyWithoutNoise)
{
	Bench b;
	unsigned baud = 0;
	ASSERT_EQ(b.configure(baud), 0);
	world().set_position(47.123456, 7.654321, 512.25f);
	world().set_velocity(matrix::Vector3f(3.f, 4.f, -1.f));

	// Starts the rate counters afresh so that messages handled during the configuration do not
	// count. storeUpdateRates() has to follow the loop before the rates are read.
	b.driver->resetUpdateRates();
	const uint64_t start = vyr_clock_us();
	int solutions = 0;

	while (vyr_clock_us() - start < 2000000) {
		if (b.driver->receive(500) & 1) {
			solutions++;
		}
	}

	b.driver->storeUpdateRates();
	EXPECT_NEAR(b.driver->getPositionUpdateRate(), 5.f, 0.6f);
	EXPECT_NEAR(b.driver->getVelocityUpdateRate(), 5.f, 0.6f);
	// Two seconds at 5 Hz hold ten solutions; one may fall outside the window, depending on where
	// in a period it opens.
	EXPECT_GE(solutions, 9);

	const sensor_gps_s &g = b.gps;
	EXPECT_NEAR(g.latitude_deg, 47.123456, 1e-9);
	EXPECT_NEAR(g.longitude_deg, 7.654321, 1e-9);
	EXPECT_NEAR(g.altitude_msl_m, 512.25, 1e-9);
	// The ellipsoid height is the height above sea level plus a geoid separation of 48 m: 512.25 +
	// 48 = 560.25.
	EXPECT_NEAR(g.altitude_ellipsoid_m, 560.25, 1e-9);
	EXPECT_FLOAT_EQ(g.vel_n_m_s, 3.f);
	EXPECT_FLOAT_EQ(g.vel_e_m_s, 4.f);
	EXPECT_FLOAT_EQ(g.vel_d_m_s, -1.f);
	// The speed is the horizontal one, sqrt(3² + 4²) = 5; with the vertical part it would be about
	// 5.1. The course is atan2(4, 3) = 0.92730 rad, east over north.
	EXPECT_FLOAT_EQ(g.vel_m_s, 5.f);
	EXPECT_NEAR(g.cog_rad, 0.92730f, 1e-5f);
	EXPECT_FLOAT_EQ(g.eph, 0.8f);
	EXPECT_FLOAT_EQ(g.epv, 1.2f);
	EXPECT_FLOAT_EQ(g.s_variance_m_s, 0.2f);
	EXPECT_EQ(g.fix_type, 3);
	EXPECT_EQ(g.satellites_used, 16);
	EXPECT_TRUE(g.vel_ned_valid);
	EXPECT_FLOAT_EQ(g.hdop, 0.9f);
	EXPECT_FLOAT_EQ(g.vdop, 1.3f);
	EXPECT_EQ(g.jamming_indicator, 12) << "MON-RF";
	EXPECT_EQ(g.spoofing_state, 1) << "NAV-STATUS";
	EXPECT_TRUE(isnan(g.heading)) << "no heading without a moving base";
	EXPECT_GT(g.time_utc_usec, 0u);
	ASSERT_FALSE(b.link.clock_offers.empty());
	// Only the whole seconds of the offered time are compared, so it may lie up to one second from
	// the solution's time.
	EXPECT_NEAR(static_cast<double>(b.link.clock_offers.back().tv_sec) * 1e6, static_cast<double>(g.time_utc_usec), 1e6);
}

TEST_F(UbxTest, FixTypesFourToSixAndAnRtkFixedPositionFromHighPrecisionMessages)
{
	Bench b;
	unsigned baud = 0;
	ASSERT_EQ(b.configure(baud), 0);
	world().set_position(47.1234567891, 7.6543210987, 512.2537f);

	for (uint8_t fix : {4, 5, 6}) {
		SCOPED_TRACE(static_cast<int>(fix));
		world().set_gnss(fix, 20, 0.012f, 0.021f);

		// The solution after the change.
		for (int i = 0; i < 3; i++) {
			// The first read may still return a solution from before set_gnss(), so three are
			// taken before the fix type is checked.
			ASSERT_GT(b.driver->receive(500), 0);
		}

		EXPECT_EQ(b.gps.fix_type, fix);

		// The two tolerances tell the sources apart. NAV-PVT rounds the latitude to 47.1234568,
		// about 1.1e-8 degrees from the true value. A fixed solution without the high-precision
		// digits would miss the 2e-9 limit, and another fix type that used them would miss the
		// 1e-9 one.
		if (fix == 6) {
			EXPECT_NEAR(b.gps.latitude_deg, 47.1234567891, 2e-9);
			EXPECT_NEAR(b.gps.longitude_deg, 7.6543210987, 2e-9);
			EXPECT_NEAR(b.gps.altitude_msl_m, 512.2537, 1e-4);
			EXPECT_FLOAT_EQ(b.gps.eph, 0.012f) << "in 0.1 mm";

		} else {
			EXPECT_NEAR(b.gps.latitude_deg, 47.1234568, 1e-9) << "1e-7 degrees of NAV-PVT";
		}
	}
}

TEST_F(UbxTest, SatellitesOfNavSatStopAtForty)
{
	Bench b(UbloxModel::Generation::f9p, true);
	unsigned baud = 0;
	ASSERT_EQ(b.configure(baud), 0);
	{
		vyr::BusModelLock lock;
		EXPECT_EQ(b.model.output_rate(0x01, 0x35), 10) << "every 10th solution";
	}
	// The sky holds 45 satellites, five more than the record takes, so the count must stop at 40
	// and index 39 must be the last one filled.
	world().set_gnss(3, 45, 0.8f, 1.2f);
	bool got = false;

	// The satellites arrive with every tenth solution, so 30 reads give room for more than one
	// such message.
	for (int i = 0; i < 30 && !got; i++) {
		const int ret = b.driver->receive(500);
		ASSERT_GT(ret, 0);
		got = ret & 2;
	}

	ASSERT_TRUE(got);
	EXPECT_EQ(b.sat.count, 40);
	EXPECT_EQ(b.sat.svid[0], 1);
	EXPECT_EQ(b.sat.svid[39], 8) << "satellite 40 of the sky is GPS 8 again";
	EXPECT_EQ(b.sat.used[39], 1);
	EXPECT_EQ(b.sat.snr[0], 30);
	// The full circle is scaled to 255 so that an azimuth fits one byte: 57 degrees become 57 *
	// 255 / 360 = 40 after truncation.
	EXPECT_EQ(b.sat.azimuth[1], static_cast<uint8_t>(57 * 255 / 360));
}

TEST_F(UbxTest, MonVerGivesTheHashAndTheBoard)
{
	auto mon_ver = [](const char *sw, const char *hw, std::vector<const char *> ext) {
		// The payload is 30 bytes of software text and 10 of hardware text, followed by one
		// 30-byte block per extension, each padded with zeros. The texts must fit their places, as
		// the copies check no length.
		std::vector<uint8_t> p(40, 0);
		memcpy(p.data(), sw, strlen(sw));
		memcpy(p.data() + 30, hw, strlen(hw));

		for (const char *e : ext) {
			std::vector<uint8_t> block(30, 0);
			memcpy(block.data(), e, strlen(e));
			p.insert(p.end(), block.begin(), block.end());
		}

		return ubx_frame(0x0A, 0x04, p);
	};

	// The hardware text gives the family. Where one hardware text serves several boards, the
	// extensions decide: 00190000 is a plain u-blox 9 with MOD=ZED-F9R, and with MOD=ZED-F9P the
	// FWVER text separates L1/L2 from L1/L5.
	const struct {
		const char *name;
		const char *hw;
		std::vector<const char *> ext;
		GPSDriverUBX::Board board;
	} cases[] = {
		{"u-blox 5", "00040005", {}, GPSDriverUBX::Board::u_blox5},
		{"u-blox 6", "00040007", {"1.00 (59842)"}, GPSDriverUBX::Board::u_blox6},
		{"u-blox 7", "00070000", {}, GPSDriverUBX::Board::u_blox7},
		{"u-blox 8", "00080000", {"PROTVER=18.00"}, GPSDriverUBX::Board::u_blox8},
		{"u-blox 9", "00190000", {"MOD=ZED-F9R"}, GPSDriverUBX::Board::u_blox9},
		{"F9P L1/L2", "00190000", {"FWVER=HPG 1.32", "MOD=ZED-F9P"}, GPSDriverUBX::Board::u_blox9_F9P_L1L2},
		{"F9P L1/L5", "00190000", {"FWVER=HPGL1L5 1.40", "MOD=ZED-F9P"}, GPSDriverUBX::Board::u_blox9_F9P_L1L5},
		{"u-blox 10", "000A0000", {"MOD=MAX-M10S"}, GPSDriverUBX::Board::u_blox10},
		{"u-blox 10 L1/L5", "000A0000", {"MOD=DAN-F10N"}, GPSDriverUBX::Board::u_blox10_L1L5},
		{"X20", "000B0000", {}, GPSDriverUBX::Board::u_blox_X20},
		{"unknown", "00990000", {}, GPSDriverUBX::Board::unknown},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		gnss_test::log_lines().clear();
		sensor_gps_s gps{};
		Link link;
		GPSDriverUBX driver(GPSHelper::Interface::UART, Link::callback, link.user(), &gps, nullptr);
		const char *sw = "ROM CORE 3.01 (107888)";
		link.script(mon_ver(sw, c.hw, c.ext));
		// The driver has not been configured, yet it takes a MON-VER that arrives unasked and
		// reports 1 for it.
		EXPECT_EQ(driver.receive(100), 1);
		EXPECT_EQ(driver.board(), c.board);

		// FNV-1 over the software text continued over the hardware text.
		uint32_t hash = 0x811c9dc5u;

		for (const char *t : {sw, c.hw}) {
			for (const char *ch = t; *ch; ch++) {
				// FNV-1 multiplies before the exclusive or; the other order is FNV-1a and gives
				// another hash. The hash is not restarted between the two texts, so it depends on
				// both, and the 32-bit product wraps by design.
				hash = (hash * 16777619u) ^ static_cast<uint8_t>(*ch);
			}
		}

		EXPECT_EQ(driver.version_hash(), hash);
		EXPECT_EQ(logged(std::string("unknown board hw: ") + c.hw), c.board == GPSDriverUBX::Board::unknown);
	}
}

// A NAV-RELPOSNED payload with the given length (cm), heading (1e-5 deg) and flags.
std::vector<uint8_t> relposned(int32_t length_cm, int32_t heading_1e5, uint32_t flags)
{
	std::vector<uint8_t> p(64, 0);
	p[0] = 1;
	// The length also serves as the north component, with east and down left at zero, so that the
	// vector agrees with its stated length.
	const int32_t n = length_cm;
	memcpy(&p[8], &n, 4);
	memcpy(&p[20], &length_cm, 4);
	memcpy(&p[24], &heading_1e5, 4);
	// In units of 1e-5 degrees, so 0.2 degrees; the test below expects this as the heading
	// accuracy.
	const uint32_t acc_heading = 20000;
	memcpy(&p[52], &acc_heading, 4);
	memcpy(&p[60], &flags, 4);
	return ubx_frame(0x01, 0x3C, p);
}

TEST_F(UbxTest, RelativePositionsArePublishedAndGiveTheHeadingOnlyForAShortFixedBaseline)
{
	constexpr uint32_t kValid = 0x004;
	constexpr uint32_t kFixed = 0x010;
	constexpr uint32_t kFloat = 0x008;
	constexpr uint32_t kHeadingValid = 0x100;
	const float offset = 0.5f;

	// Headings are in 1e-5 degrees. 9000000 is 90 degrees, and less the offset of 0.5 rad leaves
	// 1.0708 rad. 35000000 is 350 degrees or 6.1087 rad; less the offset it is 5.6087, beyond pi,
	// so a full turn is taken off and -0.6745 remains. Each NaN row changes one condition of the
	// first row.
	const struct {
		const char *name;
		GPSDriverUBX::UBXMode mode;
		int32_t length_cm;
		int32_t heading_1e5;
		uint32_t flags;
		float heading;  // NaN: unchanged
	} cases[] = {
		{"short fixed baseline", GPSDriverUBX::UBXMode::RoverWithMovingBase, 50, 9000000, kValid | kFixed | kHeadingValid,
		 static_cast<float>(M_PI / 2) - offset},
		{"wrapped past pi", GPSDriverUBX::UBXMode::RoverWithMovingBaseUART1, 50, 35000000, kValid | kFixed | kHeadingValid,
		 gps_deg_to_rad(350.f) - offset - 2.f * static_cast<float>(M_PI)},
		{"1000 cm", GPSDriverUBX::UBXMode::RoverWithMovingBase, 1000, 9000000, kValid | kFixed | kHeadingValid, NAN},
		{"floating carrier", GPSDriverUBX::UBXMode::RoverWithMovingBase, 50, 9000000, kValid | kFloat | kHeadingValid, NAN},
		{"heading not valid", GPSDriverUBX::UBXMode::RoverWithMovingBase, 50, 9000000, kValid | kFixed, NAN},
		{"not a rover", GPSDriverUBX::UBXMode::Normal, 50, 9000000, kValid | kFixed | kHeadingValid, NAN},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Bench b(UbloxModel::Generation::f9p, false, c.mode, offset);
		unsigned baud = 0;
		ASSERT_EQ(b.configure(baud), 0);
		b.link.unplug_model();
		// The order matters: the model is unplugged, what it had already sent is read, and the
		// list is cleared. The scripted message is then the first entry that the checks look at.
		b.driver->receive(100);
		b.link.relative.clear();
		b.link.script(relposned(c.length_cm, c.heading_1e5, c.flags));
		b.driver->receive(500);

		ASSERT_FALSE(b.link.relative.empty()) << "published in every case";
		const sensor_gnss_relative_s &r = b.link.relative.front();
		EXPECT_NEAR(r.position_length, c.length_cm * 0.01f, 1e-6f);
		// The published record keeps the heading as received. The offset is taken off only in
		// gps.heading, so 90 degrees stay 1.5708 rad here.
		EXPECT_NEAR(r.heading, gps_deg_to_rad(c.heading_1e5 * 1e-5f), 1e-6f);
		EXPECT_EQ(r.carrier_solution_fixed, (c.flags & kFixed) != 0);
		EXPECT_EQ(r.heading_valid, (c.flags & kHeadingValid) != 0);

		if (isnan(c.heading)) {
			// Still the NaN put there by Bench.
			EXPECT_TRUE(isnan(b.gps.heading));

		} else {
			EXPECT_NEAR(b.gps.heading, c.heading, 1e-5f);
			EXPECT_NEAR(b.gps.heading_accuracy, gps_deg_to_rad(0.2f), 1e-6f);
		}
	}
}

TEST_F(UbxTest, AMovingBaseRoverGetsTheWorldsHeadingFromTheReceiver)
{
	Bench b(UbloxModel::Generation::f9p, false, GPSDriverUBX::UBXMode::RoverWithMovingBase);
	unsigned baud = 0;
	ASSERT_EQ(b.configure(baud), 0);
	world().set_attitude(0.f, 0.f, 30.f);
	world().set_gnss(6, 20, 0.02f, 0.03f);

	for (int i = 0; i < 3; i++) {
		ASSERT_GT(b.driver->receive(1300), 0);
	}

	EXPECT_NEAR(b.gps.heading, gps_deg_to_rad(30.f), 1e-4f);
	ASSERT_FALSE(b.link.relative.empty());
	// The baseline is 0.5 m long and points along the heading: at 30 degrees that is 0.433 m north
	// and 0.25 m east. This bench has no heading offset, so the heading equals the world's yaw.
	EXPECT_NEAR(b.link.relative.back().position[0], 0.5f * cosf(gps_deg_to_rad(30.f)), 1e-4f);
	EXPECT_NEAR(b.link.relative.back().position[1], 0.5f * sinf(gps_deg_to_rad(30.f)), 1e-4f);
	EXPECT_FALSE(b.driver->shouldInjectRTCM()) << "corrections come from the base's UART2";
}

TEST_F(UbxTest, UtcBeforeFebruary2009ReadsAsNoTimeAndSetsNoClock)
{
	const struct {
		int64_t utc_s;
		bool valid;
	} cases[] = {
		{1234567890, false},  // 2009-02-13 23:31:30, one second early
		{1104537600, false},  // 2005-01-01
		{1234567891, true},
		{1700000000, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.utc_s);
		Bench b;
		unsigned baud = 0;
		ASSERT_EQ(b.configure(baud), 0);
		// Drops offers made during the configuration, so the count below covers only the solution
		// under test.
		b.link.clock_offers.clear();
		// The next solution (on a whole period) falls on the second given.
		const uint64_t next = (vyr_clock_us() / 200000 + 1) * 200000;
		// Ties the given second to the next multiple of 200 ms. At a clock of 1234567 us that is
		// 1400000; exactly on a multiple, the following one is taken.
		world().set_utc(c.utc_s * 1000000, next);
		ASSERT_GT(b.driver->receive(500), 0);

		if (c.valid) {
			EXPECT_EQ(b.gps.time_utc_usec, static_cast<uint64_t>(c.utc_s) * 1000000u);
			ASSERT_EQ(b.link.clock_offers.size(), 1u);
			EXPECT_EQ(b.link.clock_offers[0].tv_sec, c.utc_s);

		} else {
			EXPECT_EQ(b.gps.time_utc_usec, 0u);
			EXPECT_TRUE(b.link.clock_offers.empty());
		}
	}
}

TEST_F(UbxTest, ARefusingReceiverFailsTheConfigurationAtEveryRate)
{
	Bench b;
	// The receiver answers but refuses, which the driver has to treat like silence and go on to
	// the next rate. As none succeeds, there is no closing move to 115200 and the list ends at
	// 921600.
	b.model.set_fault(vyr::sim::ChipFault::nack);
	unsigned baud = 0;
	EXPECT_LT(b.configure(baud), 0);
	EXPECT_EQ(probed_rates(b.link), (std::vector<uint32_t> {38400, 57600, 9600, 115200, 230400, 460800, 921600}));
}

TEST_F(UbxTest, ResetSendsAControlledSoftwareResetOfTheRequestedDepth)
{
	// Hot and None both expect a mask of 0, so only the reset count tells a hot reset from a
	// request that was turned down with -2 and sent nothing.
	const struct {
		GPSRestartType type;
		int ret;
		uint16_t mask;
	} cases[] = {
		{GPSRestartType::Hot, 0, 0x0000},
		{GPSRestartType::Warm, 0, 0x0001},
		{GPSRestartType::Cold, 0, 0xFFFF},
		{GPSRestartType::None, -2, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.type));
		Bench b;
		unsigned baud = 0;
		ASSERT_EQ(b.configure(baud), 0);
		EXPECT_EQ(b.driver->reset(c.type), c.ret);
		vyr::BusModelLock lock;
		EXPECT_EQ(b.model.resets(), c.ret == 0 ? 1u : 0u);
		EXPECT_EQ(b.model.last_reset_mask(), c.mask);

		if (c.ret == 0) {
			EXPECT_EQ(b.model.baud(), 38400u) << "its configuration is gone";
			EXPECT_TRUE(b.model.nmea_output());
		}
	}
}

TEST_F(UbxTest, RtcmOutputIsSplitOffTheStreamAndUbxStillDecodes)
{
	Bench b;
	unsigned baud = 0;
	const GPSHelper::GPSConfig config{GPSHelper::OutputMode::GPSAndRTCM, GPSHelper::RECEIVER_DEFAULTS,
					  GPSHelper::ALL_DISABLED, false};
	ASSERT_EQ(b.configure(baud, config), 0);
	{
		vyr::BusModelLock lock;
		EXPECT_EQ(b.model.output_rate(0xF5, 0x05), 5) << "1005 every 5th solution";
		// The message id is the RTCM number less 1000: 0x4D is 77, for 1077 with every solution.
		EXPECT_EQ(b.model.output_rate(0xF5, 0x4D), 1);
		EXPECT_EQ(b.model.config_item(0x10740004), 1u) << "RTCM 3 out on UART1";
	}

	// Six solutions are enough to include one with the 1005 that comes every fifth time.
	for (int i = 0; i < 6; i++) {
		ASSERT_GT(b.driver->receive(500), 0);
	}

	ASSERT_GE(b.link.rtcm_messages.size(), 6u);
	bool saw_1005 = false;

	for (const std::vector<uint8_t> &m : b.link.rtcm_messages) {
		// Six bytes are the least a frame can have, three of header and three of CRC; the check
		// also keeps the reads of m[3] and m[4] below within bounds.
		ASSERT_GE(m.size(), 6u);
		EXPECT_EQ(m[0], 0xD3);
		EXPECT_EQ(m.size(), (((m[1] & 3u) << 8) | m[2]) + 6u);
		// The message number is the first 12 bits of the payload. 1005 is 0x3ED, which lies in the
		// bytes as 3E and Dx.
		saw_1005 |= ((m[3] << 4) | (m[4] >> 4)) == 1005;
	}

	EXPECT_TRUE(saw_1005);
	EXPECT_EQ(b.gps.fix_type, 3);
}

TEST_F(UbxTest, UnwantedMessagesAreAskedToStopAtMostOnceASecond)
{
	Bench b;
	unsigned baud = 0;
	ASSERT_EQ(b.configure(baud), 0);
	const std::vector<uint8_t> rawx = ubx_frame(0x02, 0x15, std::vector<uint8_t>(16, 0));

	auto disable_requests = [&b]() {
		// CFG-VALSET frames setting RXM-RAWX on UART1 (0x209102A5) to 0.
		int n = 0;
		const std::vector<uint8_t> &w = b.link.written;

		// The payload starts at i + 6 and its first key at i + 10, low byte first, so A5 02 91 is
		// the start of 0x209102A5. The loop bound keeps the furthest read, i + 12, inside the
		// buffer. Everything written since the bench was made is searched, so the count only
		// grows.
		for (size_t i = 0; i + 12 < w.size(); i++) {
			if (w[i] == 0xB5 && w[i + 1] == 0x62 && w[i + 2] == 0x06 && w[i + 3] == 0x8A && w[i + 10] == 0xA5
			    && w[i + 11] == 0x02 && w[i + 12] == 0x91) {
				n++;
			}
		}

		return n;
	};

	b.link.unplug_model();
	b.link.script(rawx);
	b.link.script(rawx);
	b.driver->receive(500);
	// Two unwanted messages in quick succession cause a single request. After 1.1 s on the test
	// clock a further message causes the second.
	EXPECT_EQ(disable_requests(), 1);

	vyr_test_clock_advance(1100000);
	b.link.script(rawx);
	b.driver->receive(500);
	EXPECT_EQ(disable_requests(), 2);
}

TEST_F(UbxTest, BadChecksumsWrongLengthsAndInfoMessages)
{
	Bench b;
	unsigned baud = 0;
	ASSERT_EQ(b.configure(baud), 0);
	world().set_position(10.0, 20.0, 30.f);
	ASSERT_GT(b.driver->receive(500), 0);
	const double latitude = b.gps.latitude_deg;
	b.link.unplug_model();

	// A NAV-PVT claiming 50 degrees with a broken checksum, one of a wrong length.
	std::vector<uint8_t> pvt(92, 0);
	// Validity flag and a 3D fix are set so that the frame would count as a good solution but for
	// the one defect given to it.
	pvt[21] = 0x01;
	pvt[20] = 3;
	const int32_t lat = 500000000;
	memcpy(&pvt[28], &lat, 4);
	std::vector<uint8_t> broken = ubx_frame(0x01, 0x07, pvt);
	// An exclusive or with a non-zero value changes the byte whatever it was, so the checksum
	// cannot match by chance.
	broken.back() ^= 0x55;
	// The shortened payload is framed afresh below with a right checksum, which leaves the length
	// as its only defect.
	pvt.resize(90);
	b.link.script(broken);
	b.link.script(ubx_frame(0x01, 0x07, pvt));
	const char text[] = "antenna short";
	b.link.script(ubx_frame(0x04, 0x01, std::vector<uint8_t>(text, text + sizeof(text) - 1)));
	EXPECT_LT(b.driver->receive(500), 0) << "no solution came";
	EXPECT_NEAR(b.gps.latitude_deg, latitude, 1e-9) << "neither frame was taken";
	EXPECT_TRUE(logged("ubx msg: antenna short"));
}

} // namespace
