// The NMEA and Unicore protocol driver against hand-made sentences and the NMEA receiver model of
// the host world, on the test clock.
#include "gnss_test_link.h"
#include "nmea.h"

#include <sim/chips/nmea_receiver_model.hpp>
#include <sim/world.hpp>
#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

namespace
{

using gnss_test::Link;
using vyr::sim::NmeaReceiverModel;
using vyr::sim::world;

using gnss_test::kGpsOnly;

// "$" + body + "*hh\r\n".
std::vector<uint8_t> nmea(const std::string &body, bool lower_case = false)
{
	uint8_t cs = 0;

	for (char c : body) {
		cs ^= static_cast<uint8_t>(c);
	}

	char tail[8];
	snprintf(tail, sizeof(tail), lower_case ? "*%02x\r\n" : "*%02X\r\n", cs);
	const std::string s = "$" + body + tail;
	return std::vector<uint8_t>(s.begin(), s.end());
}

uint32_t crc32(const std::string &text)
{
	return calculateCRC32(static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t *>(text.data()), 0);
}

std::vector<uint8_t> unicore(const std::string &body, bool good_crc = true)
{
	char tail[16];
	snprintf(tail, sizeof(tail), "*%08x\r\n", static_cast<unsigned>(crc32(body) ^ (good_crc ? 0u : 1u)));
	const std::string s = "#" + body + tail;
	return std::vector<uint8_t>(s.begin(), s.end());
}

struct NmeaBench {
	explicit NmeaBench(bool with_satellites = false, float heading_offset = 0.f)
	{
		gps.heading = NAN;
		driver.reset(new GPSDriverNMEA(Link::callback, link.user(), &gps, with_satellites ? &sat : nullptr,
					       heading_offset));
	}

	// Feeds the sentences and returns the ORed results of receiving them.
	int feed(const std::vector<std::vector<uint8_t>> &sentences)
	{
		for (const auto &s : sentences) {
			link.script(s);
		}

		int got = 0;

		while (!link.script_empty()) {
			const int ret = driver->receive(100);

			if (ret > 0) {
				got |= ret;
			}
		}

		return got;
	}

	Link link;
	sensor_gps_s gps{};
	satellite_info_s sat{};
	std::unique_ptr<GPSDriverNMEA> driver;
};

class NmeaTest : public ::testing::Test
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

TEST_F(NmeaTest, GgaGsaGstAndRmcMakeASolution)
{
	NmeaBench b;
	const int ret = b.feed({
		nmea("GPGGA,123519.00,4707.40736,N,00739.25926,E,1,16,0.90,512.250,M,48.000,M,,"),
		nmea("GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1.60,0.90,1.30"),
		nmea("GPGST,123519.00,1.0,0.566,0.566,0.0,0.5657,0.5657,1.2000"),
		nmea("GPRMC,123519.00,A,4707.40736,N,00739.25926,E,9.7192,53.130,230394,,,A"),
	});

	EXPECT_EQ(ret & 1, 1);
	const sensor_gps_s &g = b.gps;
	EXPECT_NEAR(g.latitude_deg, 47.123456, 1e-7);
	EXPECT_NEAR(g.longitude_deg, 7.654321, 1e-7);
	EXPECT_DOUBLE_EQ(g.altitude_msl_m, 512.25);
	EXPECT_DOUBLE_EQ(g.altitude_ellipsoid_m, 560.25);
	EXPECT_EQ(g.fix_type, 3) << "quality 1 + 2";
	EXPECT_EQ(g.satellites_used, 16);
	EXPECT_FLOAT_EQ(g.hdop, 0.9f);
	EXPECT_FLOAT_EQ(g.vdop, 1.3f);
	EXPECT_NEAR(g.eph, 0.8f, 1e-4f);
	EXPECT_FLOAT_EQ(g.epv, 1.2f);
	EXPECT_NEAR(g.vel_m_s, 5.f, 1e-3f);
	EXPECT_NEAR(g.vel_n_m_s, 3.f, 1e-3f);
	EXPECT_NEAR(g.vel_e_m_s, 4.f, 1e-3f);
	EXPECT_NEAR(g.cog_rad, 0.92730f, 1e-5f);
	EXPECT_TRUE(g.vel_ned_valid);
	EXPECT_EQ(g.time_utc_usec, 0u) << "1994 is before February 2009";
}

TEST_F(NmeaTest, QualityMapsToFixTypeAndGsaWithoutFixClearsIt)
{
	const struct {
		int quality;
		uint8_t fix;
	} cases[] = {{0, 0}, {1, 3}, {2, 4}, {4, 6}, {5, 5}, {6, 8}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.quality);
		NmeaBench b;
		b.feed({nmea("GPGGA,120000.00,4700.0,N,00700.0,E," + std::to_string(c.quality) + ",10,1.0,100.0,M,0.0,M,,")});
		EXPECT_EQ(b.gps.fix_type, c.fix);
	}

	NmeaBench b;
	b.feed({nmea("GPGGA,120000.00,4700.0,N,00700.0,E,1,10,1.0,100.0,M,0.0,M,,"),
		nmea("GPGSA,A,1,,,,,,,,,,,,,,,")});
	EXPECT_EQ(b.gps.fix_type, 0);
}

TEST_F(NmeaTest, AnOlderPositionDoesNotCountButTheNextDayDoes)
{
	NmeaBench b;
	const std::vector<uint8_t> vtg = nmea("GPVTG,0.0,T,,M,1.0,N,1.9,K,A");
	auto gga = [](const char *time) {
		return nmea(std::string("GPGGA,") + time + ",4700.0,N,00700.0,E,1,10,1.0,100.0,M,0.0,M,,");
	};

	EXPECT_EQ(b.feed({gga("120000.00"), vtg}), 1);
	EXPECT_EQ(b.feed({gga("115959.00"), vtg}), 0) << "an older position does not count";
	EXPECT_EQ(b.feed({gga("120002.00")}), 1) << "a newer one completes the solution";

	// After midnight the time of day starts again.
	EXPECT_EQ(b.feed({gga("235959.00"), vtg}), 1);
	EXPECT_EQ(b.feed({gga("000000.00"), vtg}), 1);
}

TEST_F(NmeaTest, EpochsWithoutAValidGgaKeepItsAltitude)
{
	// A receiver whose GGA goes bad for a while (here a wrong checksum) while its RMC goes on: the
	// solutions of those epochs move with the RMC and keep the last valid GGA's altitude and
	// satellites, however many epochs pass.
	NmeaBench b;
	EXPECT_EQ(b.feed({nmea("GPGGA,123519.00,4707.40736,N,00739.25926,E,1,16,0.90,512.250,M,48.000,M,,"),
			 nmea("GPRMC,123519.00,A,4707.40736,N,00739.25926,E,9.7192,53.130,230394,,,A")}) & 1, 1);

	for (int epoch = 1; epoch <= 10; epoch++) {
		SCOPED_TRACE(epoch);
		char time[16];
		snprintf(time, sizeof(time), "1235%02d.00", 19 + epoch);
		std::vector<uint8_t> bad = nmea(std::string("GPGGA,") + time
						+ ",4707.40736,N,00739.25926,E,1,12,0.90,777.000,M,48.000,M,,");
		bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
		EXPECT_EQ(b.feed({bad, nmea(std::string("GPRMC,") + time
					    + ",A,4800.00000,N,00739.25926,E,9.7192,53.130,230394,,,A")}) & 1, 1);
		EXPECT_NEAR(b.gps.latitude_deg, 48.0, 1e-9);
		EXPECT_DOUBLE_EQ(b.gps.altitude_msl_m, 512.25);
		EXPECT_DOUBLE_EQ(b.gps.altitude_ellipsoid_m, 560.25);
		EXPECT_EQ(b.gps.satellites_used, 16);
	}
}

TEST_F(NmeaTest, GsvSeriesFillsTheSlotsAndSetsFortySatellites)
{
	NmeaBench b(true);
	const int ret = b.feed({
		nmea("GPGSV,3,1,10,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"),
		nmea("GPGSV,3,2,10,15,30,100,30,17,50,150,00,19,20,200,35,22,60,250,42"),
		nmea("GPGSV,3,3,10,24,10,300,33,25,70,350,44"),
	});

	EXPECT_EQ(ret, 2);
	EXPECT_EQ(b.sat.count, 40);
	const uint8_t svids[10] = {1, 2, 12, 14, 15, 17, 19, 22, 24, 25};

	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(b.sat.svid[i], svids[i]) << i;
	}

	EXPECT_EQ(b.sat.svid[10], 0);
	EXPECT_EQ(b.sat.used[5], 0) << "no signal, not used";
	EXPECT_EQ(b.sat.used[9], 1);
	EXPECT_EQ(b.sat.elevation[9], 70);
	EXPECT_EQ(b.sat.snr[0], 46);

	// A message number outside the series is ignored.
	EXPECT_EQ(b.feed({nmea("GPGSV,3,4,10,30,10,300,33")}), 0);
}

TEST_F(NmeaTest, ChecksumsMustBeRightAndUpperCaseAndSentencesNotTooLong)
{
	const std::string gga = "GPGGA,120000.00,4700.0,N,00700.0,E,1,10,1.0,100.0,M,0.0,M,,";
	const std::string vtg = "GPVTG,0.0,T,,M,1.0,N,1.9,K,A";

	std::vector<uint8_t> wrong = nmea(gga);
	wrong[wrong.size() - 3] = wrong[wrong.size() - 3] == '0' ? '1' : '0';
	std::string padded = "GPGGA,120000.00,4700.0,N,00700.0,E,1,10,1.0,100.0,M,0.0,M,,";
	padded += std::string(1100, ' ');

	const struct {
		const char *name;
		std::vector<uint8_t> gga;
		bool taken;
	} cases[] = {
		{"right", nmea(gga), true},
		{"lower-case digits", nmea(gga, true), false},
		{"wrong checksum", wrong, false},
		{"over-long", nmea(padded), false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		NmeaBench b;
		const int ret = b.feed({c.gga, nmea(vtg)});
		EXPECT_EQ(ret == 1, c.taken);
		EXPECT_EQ(b.gps.altitude_msl_m == 100.0, c.taken);
	}
}

TEST_F(NmeaTest, UnicoreHeadingIsTurnedBy180DegreesAndNeedsAStandardDeviation)
{
	const float offset = 0.25f;
	const struct {
		const char *name;
		const char *heading;
		const char *stddev;
		float expected;  // NaN: unchanged
	} cases[] = {
		{"forward", "10.0000", "0.2000", gps_deg_to_rad(190.f) - offset},
		{"wraps", "270.0000", "0.2000", gps_deg_to_rad(90.f) - offset},
		{"no standard deviation", "10.0000", "0.0000", NAN},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		NmeaBench b(false, offset);
		b.feed({unicore(std::string("UNIHEADINGA,97,GPS,FINE,2190,1000,0,0,18;SOL_COMPUTED,NARROW_INT,0.5000,") + c.heading
				+ ",0.0,0.0," + c.stddev + ",0.3000,\"999\",20,18,18,0,3,00,1,f3")});

		if (isnan(c.expected)) {
			EXPECT_TRUE(isnan(b.gps.heading));

		} else {
			EXPECT_NEAR(b.gps.heading, gps_wrap_heading(c.expected), 1e-5f);
			EXPECT_NEAR(b.gps.heading_accuracy, gps_deg_to_rad(0.2f), 1e-6f);
		}
	}

	NmeaBench b;
	b.feed({unicore("UNIHEADINGA,97,GPS,FINE,2190,1000,0,0,18;SOL_COMPUTED,NARROW_INT,0.5000,10.0,0.0,0.0,0.2,0.3", false)});
	EXPECT_TRUE(isnan(b.gps.heading)) << "wrong CRC";
	b.feed({unicore("UNIHEADINGA,97,GPS,FINE,2190,1000,0,0,18;SOL_COMPUTED,NARROW_INT,0.5000")});
	EXPECT_TRUE(isnan(b.gps.heading)) << "fields missing";
}

TEST_F(NmeaTest, AgricaVelocityReplacesVtgAndAsksForTheUnicoreSentences)
{
	NmeaBench b;
	std::string agrica = "AGRICA,88,GPS,FINE,2270,1000,0,0,18;";

	for (int i = 0; i < 22; i++) {
		agrica += "0,";
	}

	agrica += "5.100,3.000,4.000,1.000,0.030,0.040,0.050,0";
	const std::string vtg = "GPVTG,90.0,T,,M,19.4384,N,36.0,K,A";

	// VTG alone is taken.
	b.feed({nmea(vtg)});
	EXPECT_NEAR(b.gps.vel_e_m_s, 10.f, 1e-3f);

	b.feed({unicore(agrica)});
	EXPECT_FLOAT_EQ(b.gps.vel_m_s, 5.1f);
	EXPECT_FLOAT_EQ(b.gps.vel_n_m_s, 3.f);
	EXPECT_FLOAT_EQ(b.gps.vel_e_m_s, 4.f);
	EXPECT_FLOAT_EQ(b.gps.vel_d_m_s, -1.f) << "up is negative down";
	EXPECT_NEAR(b.gps.s_variance_m_s, (0.03f * 0.03f + 0.04f * 0.04f + 0.05f * 0.05f) / 3.f, 1e-7f);
	EXPECT_NEAR(b.gps.cog_rad, atan2f(4.f, 3.f), 1e-6f);

	const std::string written(b.link.written.begin(), b.link.written.end());
	EXPECT_EQ(written, "GPGGA COM1 0.2\r\nUNIAGRICA COM1 0.2\r\nUNIHEADINGA COM1 0.2\r\n"
		  "GPGST COM1 1.0\r\nGPGSA COM1 1.0\r\nGPRMC COM1 1.0\r\n")
			<< "no heading for a second: the receiver is asked for its sentences";

	// After the first AGRICA, VTG leaves the velocity untouched.
	b.feed({nmea(vtg)});
	EXPECT_FLOAT_EQ(b.gps.vel_e_m_s, 4.f);
}

TEST_F(NmeaTest, ProbingFindsTheReceiversRateOrKeepsTheGivenOne)
{
	const struct {
		uint32_t receiver;
		unsigned given;
		unsigned ends;
	} cases[] = {
		{9600, 0, 9600},
		{57600, 0, 57600},
		{115200, 9600, 115200},
		{38400, 38400, 38400},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.receiver);
		NmeaReceiverModel model(c.receiver);
		Link link(&model);
		sensor_gps_s gps{};
		GPSDriverNMEA driver(Link::callback, link.user(), &gps, nullptr);
		unsigned baud = c.given;
		ASSERT_EQ(driver.configure(baud, kGpsOnly), 0);
		EXPECT_EQ(baud, c.ends);
		EXPECT_EQ(link.port_baud, c.ends);
	}

	// Nobody there: the given rate (115200 when none) and success.
	Link silent;
	sensor_gps_s gps{};
	GPSDriverNMEA driver(Link::callback, silent.user(), &gps, nullptr);
	unsigned baud = 0;
	EXPECT_EQ(driver.configure(baud, kGpsOnly), 0);
	EXPECT_EQ(baud, 115200u);
	EXPECT_EQ(silent.port_baud, 115200u);
}

TEST_F(NmeaTest, AUnicoreReceiverIsAskedForItsHeadingAndFollowsTheWorld)
{
	NmeaReceiverModel model(115200, true);
	Link link(&model);
	sensor_gps_s gps{};
	gps.heading = NAN;
	GPSDriverNMEA driver(Link::callback, link.user(), &gps, nullptr);
	unsigned baud = 115200;
	ASSERT_EQ(driver.configure(baud, kGpsOnly), 0);
	world().set_attitude(0.f, 0.f, 45.f);
	world().set_velocity(matrix::Vector3f(3.f, 4.f, -1.f));

	for (int i = 0; i < 10; i++) {
		driver.receive(500);
	}

	vyr::BusModelLock lock;
	EXPECT_TRUE(model.sends_heading());
	EXPECT_NEAR(gps.heading, gps_deg_to_rad(45.f), 1e-4f);
	EXPECT_FLOAT_EQ(gps.vel_d_m_s, -1.f);
}

} // namespace
