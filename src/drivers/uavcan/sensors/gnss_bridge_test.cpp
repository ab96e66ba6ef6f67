// The GNSS bridge on the running node, with library nodes playing the receivers: time
// standards, covariance forms, Fix2 into sensor_gps (fix types, dilutions, relative heading,
// the real-time clock), Fix and Fix2 from one node, and correction data forwarded to the bus.
#include "bridge_test_support.hpp"
#include "gnss.hpp"

#include <vEDO/PublicationMulti.hpp>
#include <vyr/realtime.h>

#include <support/platform_environment.h>

#include <math.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace bridge_test;
using uavcan::equipment::gnss::Fix;
using uavcan::equipment::gnss::Fix2;

using GnssBridgeTest = BridgeFixture;

// The middle byte is the node id: 0x1E is 30, and node 32 gives 0x852003 further down. Lookups by
// this id pick out the record of one receiver when several nodes publish.
constexpr uint32_t kGnssDeviceId30 = 0x851E03;

// A complete 3D fix for the tests to alter. The latitude is 4650012345 in units of 1e-8 degrees,
// so 46.50012345, and the longitude 659993211, so 6.59993211; the odd last digits show up a loss
// of precision. The covariance is left empty and the time standard is NONE, so a test that needs
// either has to set it.
Fix2 fix2_at_rest()
{
	Fix2 m;
	m.gnss_time_standard = Fix2::GNSS_TIME_STANDARD_NONE;
	m.latitude_deg_1e8 = 4650000000LL + 12345;
	m.longitude_deg_1e8 = 660000000LL - 6789;
	m.height_msl_mm = 400123;
	m.height_ellipsoid_mm = 449876;
	m.ned_velocity = {3.f, 4.f, -12.f};
	m.sats_used = 14;
	m.status = Fix2::STATUS_3D_FIX;
	m.mode = Fix2::MODE_SINGLE;
	m.pdop = 1.5f;
	return m;
}

TEST(GnssBridgeConversions, TimeStandardsGiveUtcOrNothing)
{
	// The quarter second on top of the whole seconds would expose a conversion that drops the
	// fraction.
	constexpr uint64_t t = 1700000000ULL * 1000000ULL + 250000;

	struct Row {
		const char *name;
		uint8_t standard;
		uint8_t leap_seconds;
		uint64_t expected;
	};

	// UTC lags GPS time by the leap count minus 9 and TAI by the leap count plus 10. With 27 that
	// is 18 s and 37 s; with 5 the GPS difference is -4 s, so the result moves forward instead of
	// back. A count of 0 means unknown for these two standards and gives 0, while UTC needs no
	// count.
	const Row rows[] = {
		{"UTC as it is", Fix2::GNSS_TIME_STANDARD_UTC, 0, t},
		{"UTC ignores the leap count", Fix2::GNSS_TIME_STANDARD_UTC, 27, t},
		{"none", Fix2::GNSS_TIME_STANDARD_NONE, 27, 0},
		{"GPS with unknown leap seconds", Fix2::GNSS_TIME_STANDARD_GPS, 0, 0},
		{"TAI with unknown leap seconds", Fix2::GNSS_TIME_STANDARD_TAI, 0, 0},
		{"GPS, 27 leap seconds: 18 s behind", Fix2::GNSS_TIME_STANDARD_GPS, 27, t - 18000000},
		{"TAI, 27 leap seconds: 37 s behind", Fix2::GNSS_TIME_STANDARD_TAI, 27, t - 37000000},
		{"GPS, 5 leap seconds: 4 s ahead", Fix2::GNSS_TIME_STANDARD_GPS, 5, t + 4000000},
		{"an undefined standard", 5, 27, 0},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(UavcanGnssBridge::utc_usec(row.standard, row.leap_seconds, t), row.expected);
	}

	// A time stamp too small for the offset gives nothing rather than a wrapped time.
	EXPECT_EQ(UavcanGnssBridge::utc_usec(Fix2::GNSS_TIME_STANDARD_TAI, 27, 1000000), 0u);
}

TEST(GnssBridgeConversions, CovariancePackingsFillTheSymmetricMatrix)
{
	// Nine different values, so that each cell of the result shows which input element it came
	// from.
	const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

	struct Row {
		const char *name;
		size_t count;
		bool valid;
		float expected[3][3];
	};

	// The length alone selects the packing. With six values, v[1] = 2 lands in both [0][1] and
	// [1][0], and v[4] = 5 in both [1][2] and [2][1]. Nine values are copied row by row without
	// being made symmetric: 2 and 4 stay different across the diagonal.
	const Row rows[] = {
		{"empty", 0, false, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
		{"scalar", 1, true, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
		{"diagonal", 3, true, {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}},
		{"upper triangle", 6, true, {{1, 2, 3}, {2, 4, 5}, {3, 5, 6}}},
		{"whole matrix", 9, true, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
		{"other length", 4, false, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		float out[3][3];
		// Filled with a non-zero pattern first, so that the zeros expected below must have been
		// written by the call. This holds for the rejected lengths too: they return false and
		// still clear the matrix.
		memset(out, 0x7f, sizeof(out));
		EXPECT_EQ(UavcanGnssBridge::unpack_covariance(v, row.count, out), row.valid);

		for (int r = 0; r < 3; r++) {
			for (int c = 0; c < 3; c++) {
				EXPECT_EQ(out[r][c], row.expected[r][c]) << r << "," << c;
			}
		}
	}
}

TEST_F(GnssBridgeTest, Fix2BecomesSensorGpsOfTheNode)
{
	start_with({});
	Peer &receiver = peer(30);

	Fix2 m = fix2_at_rest();
	// Six values are read as two diagonals: position variances 4, 9 and 16, then velocity
	// variances 0.25, 1 and 0.5. The larger horizontal variance gives eph = sqrt(9) = 3, the
	// vertical one epv = sqrt(16) = 4, and the largest velocity variance, 1, is the speed
	// variance.
	m.covariance.push_back(4.f);
	m.covariance.push_back(9.f);
	m.covariance.push_back(16.f);
	m.covariance.push_back(0.25f);
	m.covariance.push_back(1.f);
	m.covariance.push_back(0.5f);
	send(receiver, m);

	sensor_gps_s gps{};
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 46.50012345);
	EXPECT_DOUBLE_EQ(gps.longitude_deg, 6.59993211);
	EXPECT_DOUBLE_EQ(gps.altitude_msl_m, 400.123);
	EXPECT_DOUBLE_EQ(gps.altitude_ellipsoid_m, 449.876);
	EXPECT_FLOAT_EQ(gps.vel_n_m_s, 3.f);
	EXPECT_FLOAT_EQ(gps.vel_e_m_s, 4.f);
	EXPECT_FLOAT_EQ(gps.vel_d_m_s, -12.f);
	// The speed covers three axes, sqrt(9 + 16 + 144) = 13, while the course below uses north and
	// east alone.
	EXPECT_FLOAT_EQ(gps.vel_m_s, 13.f);
	EXPECT_FLOAT_EQ(gps.cog_rad, atan2f(4.f, 3.f));
	EXPECT_TRUE(gps.vel_ned_valid);
	EXPECT_FLOAT_EQ(gps.eph, 3.f);
	EXPECT_FLOAT_EQ(gps.epv, 4.f);
	EXPECT_FLOAT_EQ(gps.s_variance_m_s, 1.f);
	// (0.25 * 16 + 1 * 9) / 25^2
	EXPECT_FLOAT_EQ(gps.c_variance_rad, 13.f / 625.f);
	EXPECT_EQ(gps.fix_type, 3);
	EXPECT_EQ(gps.satellites_used, 14);
	EXPECT_EQ(gps.time_utc_usec, 0u);
	// The message has no ECEF element and no relative heading came before it, so the heading is
	// NaN and the interference figures are -1.
	EXPECT_TRUE(isnan(gps.heading));
	EXPECT_EQ(gps.noise_per_ms, -1);
	EXPECT_EQ(gps.jamming_indicator, -1);
	// No Auxiliary: the position dilution stands for the horizontal one.
	EXPECT_FLOAT_EQ(gps.hdop, 1.5f);
	EXPECT_FLOAT_EQ(gps.vdop, 0.f);

	struct Row {
		const char *name;
		uint8_t mode;
		uint8_t sub_mode;
		uint8_t status;
		std::vector<float> covariance;
		uint8_t fix_type;
		float eph;
		float epv;
		float s_variance;
	};

	// The mode outranks the status where it is known: differential gives 4, RTK float 5 and RTK
	// fixed 6, although the status is 3 in those rows. An accuracy of -1 means that no usable
	// variance came. A single variance serves position and velocity alike: 2.25 gives eph = epv =
	// 1.5. In the row with non-positive variances the position half is refused while the velocity
	// half still yields 1, so the two are judged separately.
	const Row rows[] = {
		{"differential", Fix2::MODE_DGPS, 0, 3, {2.25f}, 4, 1.5f, 1.5f, 2.25f},
		{"RTK float", Fix2::MODE_RTK, Fix2::SUB_MODE_RTK_FLOAT, 3, {}, 5, -1.f, -1.f, -1.f},
		{"RTK fixed", Fix2::MODE_RTK, Fix2::SUB_MODE_RTK_FIXED, 3, {}, 6, -1.f, -1.f, -1.f},
		{"RTK, other sub-mode: the status", Fix2::MODE_RTK, 3, 2, {}, 2, -1.f, -1.f, -1.f},
		{"non-positive variances", Fix2::MODE_SINGLE, 0, 3, {0.f, -1.f, 0.f, 1.f, 1.f, 1.f}, 3, -1.f, -1.f, 1.f},
		{"full 6x6 triangle: not used", Fix2::MODE_SINGLE, 0, 3, std::vector<float>(21, 4.f), 3, -1.f, -1.f, -1.f},
		{"full 6x6 matrix: not used", Fix2::MODE_SINGLE, 0, 3, std::vector<float>(36, 4.f), 3, -1.f, -1.f, -1.f},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		m.mode = row.mode;
		m.sub_mode = row.sub_mode;
		m.status = row.status;
		// The rows share one message, so values left from the row before would change the length
		// and with it the packing.
		m.covariance.clear();

		for (float c : row.covariance) { m.covariance.push_back(c); }

		send(receiver, m);
		ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
		EXPECT_EQ(gps.fix_type, row.fix_type);
		EXPECT_FLOAT_EQ(gps.eph, row.eph);
		EXPECT_FLOAT_EQ(gps.epv, row.epv);
		EXPECT_FLOAT_EQ(gps.s_variance_m_s, row.s_variance);
	}
}

TEST_F(GnssBridgeTest, DilutionsRelativeHeadingAndTheInterferenceFields)
{
	start_with({});
	Peer &receiver = peer(30);
	Fix2 m = fix2_at_rest();

	uavcan::equipment::gnss::Auxiliary aux;
	aux.hdop = 0.75f;
	aux.vdop = 1.25f;
	// The dilutions travel in a message of their own, which the bridge keeps and merges into the
	// Fix2 that follows; hence the order of the two sends.
	send(receiver, aux);
	send(receiver, m);
	sensor_gps_s gps{};
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_FLOAT_EQ(gps.hdop, 0.75f);
	EXPECT_FLOAT_EQ(gps.vdop, 1.25f);

	// After 2.1 s without a new Auxiliary the stored dilutions are too old. The horizontal one
	// falls back to pdop, 1.5, and the vertical one to 0.
	step(2100000);
	send(receiver, m);
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_FLOAT_EQ(gps.hdop, 1.5f);
	EXPECT_FLOAT_EQ(gps.vdop, 0.f);

	// The optional element carries the heading and the interference figures.
	uavcan::equipment::gnss::ECEFPositionVelocity ecef;
	// The three velocity components stand for heading, heading offset and heading accuracy, in
	// that order.
	ecef.velocity_xyz = {1.5f, 0.25f, 0.125f};
	// The first component has a bit set above the low 32 to show that the noise figure takes the
	// low part, 0x123. The third packs two states: the high byte, 3, is the jamming state and the
	// low byte, 2, the spoofing state.
	ecef.position_xyz_mm = {0x100000123LL, 77, 0x0302};
	m.ecef_position_velocity.push_back(ecef);
	send(receiver, m);
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_FLOAT_EQ(gps.heading, 1.5f);
	EXPECT_FLOAT_EQ(gps.heading_offset, 0.25f);
	EXPECT_FLOAT_EQ(gps.heading_accuracy, 0.125f);
	EXPECT_EQ(gps.noise_per_ms, 0x123);
	EXPECT_EQ(gps.jamming_indicator, 77);
	EXPECT_EQ(gps.jamming_state, 3);
	EXPECT_EQ(gps.spoofing_state, 2);

	// A valid relative heading goes into the next RTK fixed record only, once.
	ardupilot::gnss::RelPosHeading rel;
	rel.reported_heading_acc_available = true;
	// Degrees become radians on the way: 180 gives pi, and the accuracy of 2 gives pi / 90.
	rel.reported_heading_deg = 180.f;
	rel.reported_heading_acc_deg = 2.f;
	// With the ECEF element gone, the heading checked below can come from the RelPosHeading
	// message alone.
	m.ecef_position_velocity.clear();
	m.mode = Fix2::MODE_RTK;
	m.sub_mode = Fix2::SUB_MODE_RTK_FIXED;
	send(receiver, rel);
	send(receiver, m);
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_EQ(gps.fix_type, 6);
	EXPECT_NEAR(gps.heading, M_PI, 1e-6);
	EXPECT_NEAR(gps.heading_accuracy, M_PI / 90., 1e-6);
	EXPECT_TRUE(isnan(gps.heading_offset));

	// The same RTK fixed message again with no new RelPosHeading in between: the stored heading
	// has been used up, so both fields go back to NaN.
	send(receiver, m);
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_TRUE(isnan(gps.heading));
	EXPECT_TRUE(isnan(gps.heading_accuracy));
}

TEST_F(GnssBridgeTest, TheFirstUtcFixSetsTheRealTimeClockOnce)
{
	start_with({});
	Peer &receiver = peer(30);
	Fix2 m = fix2_at_rest();
	constexpr uint64_t first_utc = 1800000000ULL * 1000000ULL;

	// A time-only solution does not set the clock.
	m.gnss_time_standard = Fix2::GNSS_TIME_STANDARD_GPS;
	m.num_leap_seconds = 27;
	// GPS time runs 27 - 9 = 18 s ahead of UTC here, so the conversion has to give back exactly
	// first_utc.
	m.gnss_timestamp.usec = first_utc + 18000000;
	m.status = Fix2::STATUS_TIME_ONLY;
	send(receiver, m);
	timespec ts{};
	ASSERT_EQ(vyr_realtime_get(&ts), 0);
	// The clock must still be more than 1000 s short of the receiver's time, a margin far wider
	// than the 2 s allowed once it has been set.
	EXPECT_LT(uint64_t(ts.tv_sec), first_utc / 1000000 - 1000);

	// The same time stamp with a position fix is accepted. The tolerance of 2 s covers the time
	// that passes between setting the clock and reading it.
	m.status = Fix2::STATUS_3D_FIX;
	send(receiver, m);
	sensor_gps_s gps{};
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_EQ(gps.time_utc_usec, first_utc);
	ASSERT_EQ(vyr_realtime_get(&ts), 0);
	EXPECT_NEAR(double(ts.tv_sec), double(first_utc / 1000000), 2.);

	// One hour later by the receiver's time. Setting the clock a second time would move it by 3600
	// s, far outside the tolerance.
	m.gnss_timestamp.usec = first_utc + 18000000 + 3600ULL * 1000000ULL;
	send(receiver, m);
	ASSERT_EQ(vyr_realtime_get(&ts), 0);
	EXPECT_NEAR(double(ts.tv_sec), double(first_utc / 1000000), 2.);
}

TEST_F(GnssBridgeTest, ANodeSendingFixAndFix2IsFollowedOnFix2Alone)
{
	vyr_test::LogLines log;
	start_with({});
	Peer &receiver = peer(30);

	Fix fix;
	fix.latitude_deg_1e8 = 100000000;
	fix.status = Fix::STATUS_2D_FIX;
	// Three values are the diagonal of the position covariance: eph = sqrt(4) = 2 and epv =
	// sqrt(9) = 3. No velocity covariance is given, so the speed variance stays at -1.
	fix.position_covariance.push_back(4.f);
	fix.position_covariance.push_back(4.f);
	fix.position_covariance.push_back(9.f);
	send(receiver, fix);
	sensor_gps_s gps{};
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 1.0);
	EXPECT_EQ(gps.fix_type, 2);
	EXPECT_FLOAT_EQ(gps.eph, 2.f);
	EXPECT_FLOAT_EQ(gps.epv, 3.f);
	EXPECT_FLOAT_EQ(gps.s_variance_m_s, -1.f);

	Fix2 m = fix2_at_rest();
	send(receiver, m);
	EXPECT_TRUE(log.contains("GNSS Fix2 msg detected for ch 0; disabling Fix msg for this node")) << log.text();
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 46.50012345);

	// The latest record must keep the latitude of the Fix2; 1.0 would mean that the Fix had been
	// published after all.
	send(receiver, fix);
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 46.50012345);

	// Another node's Fix is still taken.
	send(peer(32), fix);
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), 0x852003u, gps));
	EXPECT_DOUBLE_EQ(gps.latitude_deg, 1.0);
}

/* What a receiver hears of the forwarded corrections. */
struct CorrectionListener {
	// Both callbacks capture this, so the listener has to stay at its address, and alive, while
	// the peer's node runs.
	explicit CorrectionListener(Peer &peer) : rtcm(peer.node), mbd(peer.node)
	{
		EXPECT_EQ(rtcm.start([this](const uavcan::ReceivedDataStructure<uavcan::equipment::gnss::RTCMStream> &m) {
			rtcm_sizes.push_back(m.data.size());
			rtcm_protocols.push_back(m.protocol_id);
			rtcm_priority = m.getPriority().get();

			for (uint8_t b : m.data) { rtcm_bytes.push_back(b); }
		}), 0);
		EXPECT_EQ(mbd.start([this](const uavcan::ReceivedDataStructure<ardupilot::gnss::MovingBaselineData> &m) {
			mbd_sizes.push_back(m.data.size());
		}), 0);
	}

	uavcan::Subscriber<uavcan::equipment::gnss::RTCMStream> rtcm;
	uavcan::Subscriber<ardupilot::gnss::MovingBaselineData> mbd;
	// The size vectors hold one entry per message in order of arrival, while rtcm_bytes joins the
	// payloads end to end, so a test can check both how a correction was split and that nothing
	// was lost or reordered.
	std::vector<size_t> rtcm_sizes;
	std::vector<uint8_t> rtcm_protocols;
	std::vector<uint8_t> rtcm_bytes;
	std::vector<size_t> mbd_sizes;
	uint8_t rtcm_priority{0};
};

// Builds a record stamped with the present time, so that it counts as fresh. The payload counts up
// from the seed and wraps at 256: with seed 7, byte 249 is 0. The length must fit the topic's data
// array.
gps_inject_data_s correction(uint16_t len, uint8_t seed)
{
	gps_inject_data_s d{};
	d.timestamp = hrt_absolute_time();
	d.len = len;

	for (uint16_t i = 0; i < len; i++) { d.data[i] = uint8_t(seed + i); }

	return d;
}

TEST_F(GnssBridgeTest, CorrectionsOfTheFreshInstanceGoOutInPieces)
{
	start_with({{"UAVCAN_PUB_RTCM", 1}, {"UAVCAN_PUB_MBD", 1}});
	Peer &receiver = peer(30);
	CorrectionListener heard(receiver);

	// Instance 0 exists but stays silent; corrections arrive on instance 1.
	vEDO::PublicationMulti<gps_inject_data_s> silent{ORB_ID(gps_inject_data)};
	vEDO::PublicationMulti<gps_inject_data_s> corrections{ORB_ID(gps_inject_data)};
	// The order of advertising decides the instances: the silent publisher takes 0, which leaves 1
	// for the corrections.
	ASSERT_TRUE(silent.advertise());
	ASSERT_TRUE(corrections.advertise());
	ASSERT_EQ(corrections.get_instance(), 1);

	ASSERT_TRUE(corrections.publish(correction(300, 7)));
	ASSERT_TRUE(step_until([&] { return heard.rtcm_sizes.size() >= 3 && heard.mbd_sizes.size() >= 1; }, 200000));
	// The extra time lets a surplus message arrive, so that the exact comparisons below would
	// catch it.
	step(20000);
	// An RTCMStream message takes up to 128 bytes, so 300 bytes become 128 + 128 + 44.
	// MovingBaselineData carries the same record in one piece.
	EXPECT_EQ(heard.rtcm_sizes, std::vector<size_t>({128, 128, 44}));
	EXPECT_EQ(heard.rtcm_protocols, std::vector<uint8_t>({3, 3, 3}));
	EXPECT_EQ(heard.mbd_sizes, std::vector<size_t>({300}));
	// 31 is the lowest transfer priority in UAVCAN, so corrections give way to other traffic on
	// the bus.
	EXPECT_EQ(heard.rtcm_priority, 31);
	ASSERT_EQ(heard.rtcm_bytes.size(), 300u);

	for (size_t i = 0; i < 300; i++) { ASSERT_EQ(heard.rtcm_bytes[i], uint8_t(7 + i)) << i; }

	send(receiver, fix2_at_rest());
	sensor_gps_s gps{};
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_EQ(gps.selected_rtcm_instance, 1);

	// A burst fuller than the topic's queue: the newest eight go out, in order.
	heard.rtcm_sizes.clear();
	heard.rtcm_bytes.clear();

	// Twelve records are published without running the node in between, with first bytes 0, 10, 20
	// and so on up to 110.
	for (uint8_t i = 0; i < 12; i++) { ASSERT_TRUE(corrections.publish(correction(10, uint8_t(i * 10)))); }

	ASSERT_TRUE(step_until([&] { return heard.rtcm_sizes.size() >= 8; }, 200000));
	step(20000);
	ASSERT_EQ(heard.rtcm_sizes.size(), 8u);

	// Each record is ten bytes long, so byte i * 10 is the first of record i. Records 0 to 3 were
	// overwritten in the queue, so the sequence starts at 40 and ends at 110.
	for (size_t i = 0; i < 8; i++) { EXPECT_EQ(heard.rtcm_bytes[i * 10], uint8_t((i + 4) * 10)) << i; }

	// The rate: records forwarded per second over the 5 s windows.
	step(5100000);

	// Ten records at intervals of 0.4 s count as 10 / 5 = 2 per second, because the rate divides
	// by the window and not by the 4 s of sending. The tolerance leaves room for one record
	// counted in a neighbouring window: 9 / 5 = 1.8.
	for (int i = 0; i < 10; i++) {
		ASSERT_TRUE(corrections.publish(correction(10, 0)));
		step(400000);
	}

	// Brings the time since the first of the ten to 5.5 s, so that a 5 s window has closed before
	// the next Fix2 reports the rate.
	step(1500000);
	send(receiver, fix2_at_rest());
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gps), kGnssDeviceId30, gps));
	EXPECT_NEAR(gps.rtcm_injection_rate, 2.f, 0.25f);
}

TEST_F(GnssBridgeTest, OldCorrectionsAreNotSelectedAndNothingGoesOutUnlessAsked)
{
	start_with({{"UAVCAN_PUB_RTCM", 1}});
	Peer &receiver = peer(30);
	CorrectionListener heard(receiver);
	vEDO::PublicationMulti<gps_inject_data_s> corrections{ORB_ID(gps_inject_data)};

	gps_inject_data_s stale = correction(20, 1);
	// Five seconds old, which is too old for its instance to be selected.
	stale.timestamp -= 5000000;
	ASSERT_TRUE(corrections.publish(stale));
	step(50000);
	EXPECT_TRUE(heard.rtcm_sizes.empty());

	ASSERT_TRUE(corrections.publish(correction(20, 1)));
	ASSERT_TRUE(step_until([&] { return heard.rtcm_sizes.size() == 1; }, 200000));
	// UAVCAN_PUB_MBD is not set in this test, so the fresh record goes out as RTCMStream alone.
	EXPECT_TRUE(heard.mbd_sizes.empty());
}

} // namespace
