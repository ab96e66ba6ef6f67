// The Remote ID messages: the Location fields from the vehicle's records (a controller of the
// test's own, at chosen times), then the running node's messages heard on the bus once a second
// in order, SelfID and OperatorID once per record, System from the ground station's record or from
// home and the fix, and the transmitter's ArmStatus as open_drone_id_arm_status.
#include "../listener_test_support.hpp"
#include "remoteid.hpp"

#include <lib/open_drone_id/open_drone_id_translations.h>
#include <lib/uavcan/publisher.hpp>
#include <lib/version/board_identity.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>

#include <support/platform_environment.h>

#include <math.h>
#include <string.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace uavcan_node_test;
using dronecan::remoteid::Location;

// As whole seconds this is 1700000123, and it lies 923.456 s into its hour; the expected message
// times below derive from these two.
constexpr uint64_t kUtcUs = 1700000123456789ULL; // 2023-11-14, 22:15:23.456789

/* The records the Remote ID output reads; a timestamp of 0 leaves a record out (published as
 * absent: it never counts as fresh). */
struct Records {
	vehicle_land_detected_s land{};
	vehicle_status_s status{};
	sensor_gps_s gps{};
	vehicle_air_data_s air{};
	vehicle_local_position_s lpos{};
	home_position_s home{};
};

// Holds a publication for each record the controller reads, so a test can set the vehicle's whole
// state and then look at the messages made from it.
class UavcanRemoteIdTest : public NodeFixture
{
protected:
	void publish(const Records &r)
	{
		// Publishes all six records each time, including the zeroed ones, so that nothing from an
		// earlier call stays fresh.
		_land_pub.publish(r.land);
		_status_pub.publish(r.status);
		_gps_pub.publish(r.gps);
		_air_pub.publish(r.air);
		_home_pub.publish(r.home);
		_lpos_pub.publish(r.lpos);
	}

	// A fix with easily traced numbers: 3 north and 4 east make a speed of 5, and the two
	// altitudes differ by 47.25. Tests change single fields for their special cases.
	static sensor_gps_s fix(uint8_t fix_type, uint64_t at_us)
	{
		sensor_gps_s gps{};
		gps.timestamp = at_us;
		gps.fix_type = fix_type;
		gps.latitude_deg = 47.3977419;
		gps.longitude_deg = 8.5455938;
		gps.altitude_msl_m = 488.25;
		gps.altitude_ellipsoid_m = 535.5;
		gps.eph = 2.f;
		gps.epv = 5.f;
		gps.s_variance_m_s = 0.5f;
		gps.vel_ned_valid = true;
		gps.vel_n_m_s = 3.f;
		gps.vel_e_m_s = 4.f;
		gps.vel_d_m_s = -2.346f;
		gps.time_utc_usec = kUtcUs;
		return gps;
	}

	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<sensor_gps_s> _gps_pub{ORB_ID(vehicle_gps_position)};
	vEDO::Publication<vehicle_air_data_s> _air_pub{ORB_ID(vehicle_air_data)};
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<home_position_s> _home_pub{ORB_ID(home_position)};
	vEDO::Publication<open_drone_id_self_id_s> _self_id_pub{ORB_ID(open_drone_id_self_id)};
	vEDO::Publication<open_drone_id_operator_id_s> _operator_id_pub{ORB_ID(open_drone_id_operator_id)};
	vEDO::Publication<open_drone_id_system_s> _system_pub{ORB_ID(open_drone_id_system)};
};

// Calls fill_location() directly on a controller whose init() is never run, so no timer or bus
// message is involved and only this test consumes its local positions.
TEST_F(UavcanRemoteIdTest, LocationFromTheFreshRecords)
{
	Peer &fc = add_peer(1);
	UavcanRemoteIDController rid(fc.node);
	// Every record age and every call uses this one value, so the limits can be tested to the
	// microsecond.
	const uint64_t now = hrt_absolute_time();

	// One case: the records to publish, whether a message is expected, and its checks. The check
	// is a plain function pointer, so its lambda can capture nothing and gets the time as an
	// argument.
	struct Row {
		const char *name;
		Records records;
		bool sent;
		// Checks of the fields the row is about; the rest keep their unknown values.
		void (*check)(const Location &msg, uint64_t now);
	};

	// What a message looks like when no record supplied a field. Latitude has no special unknown
	// value here and stays 0.
	auto unknowns = [](const Location & m, uint64_t) {
		EXPECT_EQ(m.status, 0);
		EXPECT_EQ(m.direction, 36100);
		EXPECT_EQ(m.speed_horizontal, 25500);
		EXPECT_EQ(m.speed_vertical, 6300);
		EXPECT_EQ(m.latitude, 0);
		EXPECT_EQ(m.altitude_barometric, -1000.f);
		EXPECT_EQ(m.altitude_geodetic, -1000.f);
		EXPECT_EQ(m.height, -1000.f);
		EXPECT_EQ(m.timestamp, 65535.f);
	};

	std::vector<Row> rows;
	{
		Row r{"nothing fresh: not sent", {}, false, nullptr};
		// The limit is inclusive, so an age of exactly 10000000 would still count as fresh.
		r.records.land.timestamp = now - 10000001; // just past 10 s
		r.records.air.timestamp = now - 20000000;
		rows.push_back(r);
	}
	{
		Row r{"landed: ground", {}, true, nullptr};
		r.records.land.timestamp = now;
		// The only fresh record is the landed state, so the unknown check after the table covers
		// the remaining fields too.
		r.records.land.landed = true;
		r.check = [](const Location & m, uint64_t) { EXPECT_EQ(m.status, 1); EXPECT_EQ(m.direction, 36100); };
		rows.push_back(r);
	}
	{
		Row r{"flying, armed in failsafe: emergency", {}, true, nullptr};
		r.records.land.timestamp = now;
		// At 5 s old the status is still fresh, and its emergency replaces the airborne state that
		// the landed record gives.
		r.records.status.timestamp = now - 5000000;
		r.records.status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
		r.records.status.failsafe = true;
		r.check = [](const Location & m, uint64_t) { EXPECT_EQ(m.status, 3); };
		rows.push_back(r);
	}
	{
		Row r{"flying, failsafe while disarmed: airborne", {}, true, nullptr};
		r.records.land.timestamp = now;
		r.records.status.timestamp = now;
		// The arming state keeps its zero value, which isn't the armed one, so the failsafe flag
		// alone must not raise an emergency.
		r.records.status.failsafe = true;
		r.check = [](const Location & m, uint64_t) { EXPECT_EQ(m.status, 2); };
		rows.push_back(r);
	}
	{
		Row r{"3-D fix", {}, true, nullptr};
		// The age of 250 ms matters only for the time accuracy, which is derived from how old the
		// fix is.
		r.records.gps = fix(3, now - 250000);
		r.check = [](const Location & m, uint64_t) {
			EXPECT_EQ(m.status, 0);
			EXPECT_EQ(m.direction, 5300); // atan2(4, 3) = 53.13 degrees
			// sqrt(9 + 16) = 5 m/s, in cm/s.
			EXPECT_EQ(m.speed_horizontal, 500);
			EXPECT_EQ(m.speed_vertical, 235); // 234.6 to the nearest
			// The accuracies come from the translation functions, fed with the speed variance of
			// 0.5, the eph of 2 and the epv of 5 set in fix().
			EXPECT_EQ(m.speed_accuracy, 3);
			EXPECT_EQ(m.latitude, 473977419);
			EXPECT_EQ(m.longitude, 85455938);
			EXPECT_EQ(m.altitude_geodetic, 488.25f);
			EXPECT_EQ(m.horizontal_accuracy, 11);
			EXPECT_EQ(m.vertical_accuracy, 4);
			// Same arithmetic as the code under test: 923.456 s into the hour.
			EXPECT_FLOAT_EQ(m.timestamp, float((kUtcUs / 1000) % 3600000) * 0.001f);
			EXPECT_EQ(m.timestamp_accuracy, 3) << "a 0.25 s old fix";
			EXPECT_EQ(m.altitude_barometric, -1000.f);
		};
		rows.push_back(r);
	}
	{
		Row r{"2-D fix: position without geodetic altitude", {}, true, nullptr};
		// Type 2 passes the position check but not the altitude one. Invalid velocities and a zero
		// UTC time must each leave their own fields unknown.
		r.records.gps = fix(2, now);
		r.records.gps.vel_ned_valid = false;
		r.records.gps.time_utc_usec = 0;
		r.check = [](const Location & m, uint64_t) {
			EXPECT_EQ(m.latitude, 473977419);
			EXPECT_EQ(m.altitude_geodetic, -1000.f);
			EXPECT_EQ(m.direction, 36100);
			EXPECT_EQ(m.timestamp, 65535.f);
		};
		rows.push_back(r);
	}
	{
		Row r{"no fix: velocities only", {}, true, nullptr};
		// Type 1 is below the position limit, yet velocities are judged by their own valid flag
		// and still go out.
		r.records.gps = fix(1, now);
		r.records.gps.vel_n_m_s = 1.f;
		r.records.gps.vel_e_m_s = -0.001f; // 359.94 degrees: 360, then the top of the range
		// Sinking at 100 m/s gives -10000 cm/s, held at the lower limit of -6200.
		r.records.gps.vel_d_m_s = 100.f;
		r.check = [](const Location & m, uint64_t) {
			EXPECT_EQ(m.direction, 35999);
			EXPECT_EQ(m.speed_vertical, -6200);
			EXPECT_EQ(m.latitude, 0);
			EXPECT_EQ(m.horizontal_accuracy, 0);
		};
		rows.push_back(r);
	}
	{
		Row r{"fast climb: speeds at their limits", {}, true, nullptr};
		r.records.gps = fix(3, now);
		r.records.gps.vel_n_m_s = 0.f;
		// Due west: atan2 gives -90 degrees, which becomes 270. The speed of 30000 cm/s is cut to
		// 25425.
		r.records.gps.vel_e_m_s = -300.f;
		// A climb of 7000 cm/s, cut to 6200.
		r.records.gps.vel_d_m_s = -70.f;
		r.check = [](const Location & m, uint64_t) {
			EXPECT_EQ(m.direction, 27000);
			EXPECT_EQ(m.speed_horizontal, 25425);
			EXPECT_EQ(m.speed_vertical, 6200);
		};
		rows.push_back(r);
	}
	{
		Row r{"air data", {}, true, nullptr};
		r.records.air.timestamp = now;
		// Barometric altitude alone is enough to send a message; with no landed record the status
		// stays undeclared.
		r.records.air.baro_alt_meter = 512.5f;
		r.check = [](const Location & m, uint64_t) { EXPECT_EQ(m.altitude_barometric, 512.5f); EXPECT_EQ(m.status, 0); };
		rows.push_back(r);
	}
	{
		Row r{"local position over home: height, sent on its own", {}, true, nullptr};
		// A home one minute old is accepted, since only the local position has an age limit here.
		// The height is 470 + 25 - 480 = 15. This row is used again by its index after the loop.
		r.records.home.timestamp = now - 60000000;
		r.records.home.alt = 480.f;
		r.records.home.valid_alt = true;
		r.records.lpos.timestamp = now - 100000;
		r.records.lpos.ref_alt = 470.f;
		r.records.lpos.z = -25.f;
		r.records.lpos.z_valid = true;
		r.records.lpos.z_global = true;
		r.check = [](const Location & m, uint64_t) { EXPECT_EQ(m.height, 15.f); EXPECT_EQ(m.height_reference, 0); };
		rows.push_back(r);
	}
	{
		Row r{"local position without a global altitude: not sent", {}, false, nullptr};
		r.records.home.timestamp = now;
		r.records.home.alt = 480.f;
		r.records.home.valid_alt = true;
		r.records.lpos.timestamp = now;
		// z_global stays false, so ref_alt can't be compared with home's altitude, and no other
		// record is fresh enough to justify a message.
		r.records.lpos.z_valid = true;
		rows.push_back(r);
	}
	{
		Row r{"local position older than 1 s: not sent", {}, false, nullptr};
		r.records.home.timestamp = now;
		r.records.home.valid_alt = true;
		// The local position's limit is exclusive, unlike the 10 s one, so an age of exactly
		// 1000000 us is already too old.
		r.records.lpos.timestamp = now - 1000000;
		r.records.lpos.z_valid = true;
		r.records.lpos.z_global = true;
		rows.push_back(r);
	}

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// Publishing anew also makes the local position count as new for each row, which
		// fill_location() needs for the height.
		publish(row.records);
		// The copy of vehicle_status the timer makes.
		rid.refresh_vehicle_status();
		Location msg;
		ASSERT_EQ(rid.fill_location(msg, now), row.sent);

		if (!row.sent) {
			continue;
		}

		if (row.check != nullptr) {
			row.check(msg, now);
		}

		// Rows with neither fix, air data nor local position can change only the status. With that
		// set to 0 in a copy, all the other fields must still be unknown.
		if (row.records.gps.timestamp == 0 && row.records.air.timestamp == 0 && row.records.lpos.timestamp == 0) {
			Location unknown = msg;
			unknown.status = 0;
			unknowns(unknown, now);
		}
	}

	// The same local position again: not new, so not sent on its own.
	publish(rows[9].records);
	Location msg;
	// True because the row was just published again. The second call finds no new local position,
	// and the row's only other stamped record, home, doesn't cause a message by itself.
	EXPECT_TRUE(rid.fill_location(msg, now));
	EXPECT_FALSE(rid.fill_location(msg, now));
}

// Needs no node or fixture, as the conversion is a static function of its argument.
TEST(UavcanRemoteIdTimestamps, SecondsSince2019)
{
	struct Row {
		uint64_t utc_us;
		uint32_t seconds;
	};
	// The first row expects 153699323. The second lies one second after the epoch, the smallest
	// time that gives a result other than 0.
	const Row rows[] = {
		{kUtcUs, 1700000123 - 1546300800},
		{1546300801000000ULL, 1},
		{0, 0},                      // no time
		{1000000000000000ULL, 0},    // a clock before 2019: unknown, not wrapped
	};

	for (const Row &row : rows) {
		EXPECT_EQ(UavcanRemoteIDController::odid_timestamp(row.utc_us), row.seconds) << row.utc_us;
	}
}

// Runs the real node and listens from another one, in three stages: no usable records, then the
// vehicle's records with the ground station's texts, then the ground station's System record.
TEST_F(UavcanRemoteIdTest, MessagesOnTheBusEverySecondInOrder)
{
	using namespace dronecan::remoteid;
	Peer &listener = add_peer(60);
	// All recorders write their names to this one list, which makes the order across message types
	// visible.
	std::vector<std::string> order;
	Recorder<BasicID> basic(listener.node, &order, "BasicID");
	Recorder<Location> location(listener.node, &order, "Location");
	Recorder<SelfID> self_id(listener.node, &order, "SelfID");
	Recorder<System> system(listener.node, &order, "System");
	Recorder<OperatorID> operator_id(listener.node, &order, "OperatorID");

	// Everything the earlier tests left is more than 10 s old by now.
	vyr_test_clock_advance(11000000);
	start_node(5);
	// Slightly over two periods, so at least two timer runs are expected.
	step(2100000);
	// BasicID alone: no fresh record, no ground station, no home.
	ASSERT_GE(basic.got.size(), 2U);
	EXPECT_TRUE(location.got.empty());
	EXPECT_TRUE(system.got.empty());
	EXPECT_TRUE(self_id.got.empty());
	EXPECT_TRUE(operator_id.got.empty());

	const BasicID &b = basic.got.back().msg;
	EXPECT_EQ(b.id_type, BasicID::ODID_ID_TYPE_SERIAL_NUMBER);
	// The BasicID step never sets this field.
	EXPECT_TRUE(b.id_or_mac.empty());
	char guid[20] {};
	ASSERT_EQ(board_get_vyr_guid_formated(guid, sizeof(guid)), 18);
	// The whole 20-byte buffer is sent: 18 characters of text followed by zeros.
	ASSERT_EQ(b.uas_id.size(), 20U);
	EXPECT_EQ(std::string(b.uas_id.begin(), b.uas_id.begin() + 18), std::string(guid));
	EXPECT_EQ(b.uas_id[18], 0);

	for (char c : std::string(guid)) {
		EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
	}

	// A quadrotor with a fix, home, and the ground station's texts.
	Records r;
	// Stamped with the current clock, so these records stay under 10 s old through the steps that
	// follow.
	r.status.timestamp = hrt_absolute_time();
	r.status.system_type = 2; // quadrotor
	r.gps = fix(3, hrt_absolute_time());
	r.land.timestamp = hrt_absolute_time();
	r.home.timestamp = hrt_absolute_time();
	r.home.lat = 47.39;
	r.home.lon = 8.54;
	r.home.alt = 480.f;
	r.home.valid_alt = true;
	r.home.valid_hpos = true;
	publish(r);

	open_drone_id_self_id_s sid{};
	sid.timestamp = hrt_absolute_time();
	sid.description_type = 0;
	// The text has 19 characters and strncpy fills the rest of the field with zeros; reading it
	// back as a C string below relies on them.
	strncpy(sid.description, "survey flight north", sizeof(sid.description));
	sid.id_or_mac[0] = 0xAB;
	_self_id_pub.publish(sid);
	open_drone_id_operator_id_s oid{};
	oid.timestamp = hrt_absolute_time();
	oid.operator_id_type = 0;
	strncpy(oid.operator_id, "FIN87astrdge12k8", sizeof(oid.operator_id));
	_operator_id_pub.publish(oid);

	// Cleared so that the first five names come from the first timer run after the records were
	// published.
	order.clear();
	basic.got.clear();
	step(3000000);
	ASSERT_GE(basic.got.size(), 3U);
	const std::vector<std::string> first_second(order.begin(), order.begin() + 5);
	EXPECT_EQ(first_second, (std::vector<std::string> {"BasicID", "Location", "SelfID", "System", "OperatorID"}));
	EXPECT_EQ(basic.got.back().msg.ua_type, open_drone_id_translations::odidTypeForMavType(2));
	// The step covers several runs, but update() reports a record only once.
	EXPECT_EQ(self_id.got.size(), 1U) << "only on a new record";
	EXPECT_EQ(operator_id.got.size(), 1U) << "only on a new record";
	EXPECT_EQ(system.got.size(), basic.got.size()) << "every second while home and the fix are there";

	const SelfID &s = self_id.got[0].msg;
	ASSERT_EQ(s.description.size(), 23U);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.description.data())), "survey flight north");
	ASSERT_EQ(s.id_or_mac.size(), 20U);
	EXPECT_EQ(s.id_or_mac[0], 0xAB);
	const OperatorID &o = operator_id.got[0].msg;
	ASSERT_EQ(o.operator_id.size(), 20U);
	// Built with an explicit length, as the message carries 20 bytes and the text only 16.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.operator_id.data()), 16), "FIN87astrdge12k8");

	// System from home and the fix.
	const System &sys = system.got.back().msg;
	// Home's 47.39 degrees, not the fix's 47.3977419: the operator is placed at home.
	EXPECT_EQ(sys.operator_latitude, 473900000);
	EXPECT_EQ(sys.operator_longitude, 85400000);
	EXPECT_EQ(sys.area_count, 1);
	EXPECT_EQ(sys.area_ceiling, -1000.f);
	EXPECT_EQ(sys.area_floor, -1000.f);
	// 480 + 47.25 = 527.25, home's altitude moved from sea level to the ellipsoid.
	EXPECT_FLOAT_EQ(sys.operator_altitude_geo, 480.f + (535.5f - 488.25f));
	EXPECT_EQ(sys.timestamp, 1700000123U - 1546300800U);

	// The ground station's system record takes over.
	open_drone_id_system_s gcs{};
	gcs.timestamp = hrt_absolute_time();
	gcs.operator_location_type = 1;
	gcs.classification_type = 1;
	// Needs more digits than a float holds, so a detour through one on the way would change the
	// value.
	gcs.operator_latitude = 473000001;
	gcs.operator_longitude = 85000002;
	gcs.area_count = 3;
	gcs.area_radius = 150;
	gcs.area_ceiling = 120.f;
	gcs.area_floor = 5.f;
	gcs.category_eu = 2;
	gcs.class_eu = 4;
	gcs.operator_altitude_geo = 431.5f;
	// Marks the last byte, which arrives only if the full 20 bytes are copied.
	gcs.id_or_mac[19] = 0x42;
	_system_pub.publish(gcs);
	// Drops the messages made from home, so whatever arrives next was sent after the ground
	// station's record appeared.
	system.got.clear();
	step(1100000);
	ASSERT_FALSE(system.got.empty());
	const System &g = system.got.back().msg;
	EXPECT_EQ(g.operator_location_type, 1);
	EXPECT_EQ(g.classification_type, 1);
	EXPECT_EQ(g.operator_latitude, 473000001);
	EXPECT_EQ(g.operator_longitude, 85000002);
	EXPECT_EQ(g.area_count, 3);
	EXPECT_EQ(g.area_radius, 150);
	EXPECT_EQ(g.area_ceiling, 120.f);
	EXPECT_EQ(g.area_floor, 5.f);
	EXPECT_EQ(g.category_eu, 2);
	EXPECT_EQ(g.class_eu, 4);
	EXPECT_EQ(g.operator_altitude_geo, 431.5f);
	ASSERT_EQ(g.id_or_mac.size(), 20U);
	EXPECT_EQ(g.id_or_mac[19], 0x42);
	// Still the fix's time: the ground station record's own timestamp counts from boot and isn't
	// used.
	EXPECT_EQ(g.timestamp, 1700000123U - 1546300800U);
}

// Follows the reverse path: a second node broadcasts ArmStatus, and the test reads the record
// which the running node publishes from it.
TEST_F(UavcanRemoteIdTest, ArmStatusFromTheTransmitter)
{
	Peer &transmitter = add_peer(70);
	uavcan::Publisher<dronecan::remoteid::ArmStatus> pub(transmitter.node);
	start_node(5);
	vEDO::Subscription arm_status_sub{ORB_ID(open_drone_id_arm_status)};
	// Takes any record already waiting, so the update() in the loop can only succeed on one caused
	// by that row.
	open_drone_id_arm_status_s stale;
	(void)arm_status_sub.update(&stale);

	struct Row {
		uint8_t status;
		std::string error;
	};
	// The long text must arrive uncut. The empty one comes last to show that no characters of the
	// previous message remain.
	const Row rows[] = {
		{1, "operator id missing"},
		{1, std::string(50, 'x')},
		{0, ""},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.error);
		dronecan::remoteid::ArmStatus msg;
		msg.status = row.status;
		msg.error.assign(row.error.c_str());
		ASSERT_EQ(pub.broadcast(msg), 0);
		// The sending node has to run first to put its frames on the bus; then the node under test
		// gets a few steps to receive and publish.
		transmitter.spin();
		step(4 * kStepUs);

		open_drone_id_arm_status_s got{};
		ASSERT_TRUE(arm_status_sub.update(&got));
		EXPECT_EQ(got.status, row.status);
		// strnlen stops at the field's end, since a text that fills it has no terminator.
		EXPECT_EQ(std::string(got.error, strnlen(got.error, sizeof(got.error))), row.error);
		// The record is stamped on reception rather than by the sender, so it may lag the clock
		// only by the few steps just made.
		EXPECT_NEAR(double(got.timestamp), double(hrt_absolute_time()), 3000.0);
	}
}

} // namespace
