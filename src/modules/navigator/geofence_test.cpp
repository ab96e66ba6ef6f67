/*
 * The geofence against the running store (file back end) with a navigator stand-in: the file
 * import and its checksum, the loader, the fence list with its admission checks, the geometry
 * and the home limits.
 */
#include "geofence.h"

#include <support/dataman_test_support.h>
#include <support/platform_environment.h>
#include <support/stdout_capture.h>

#include <vEDO/topics/event.h>
#include <vEDO/topics/mavlink_log.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <memory>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using dataman_test::dataman;
using dataman_test::StoreRoot;

namespace
{

// One hour in microseconds. The product is 3 600 000 000, above the largest signed 32-bit value,
// so the ull suffixes keep the multiplication from overflowing in int.
constexpr hrt_abstime kTimeout = 3600ull * 1000000ull;
// Belongs to the fence text of the first import test, which finds it as opaque_id in the state
// record and then waits for the loader to publish it as geofence_id.
constexpr uint32_t kImportedChecksum = 1243641790u;

// Each getter hands out the address of a member, so whatever a test writes into this object is
// what the geofence sees on its next call. A fresh object has no valid home, a position timestamp
// of 0 and a vehicle that has not landed.
struct TestNavigator : GeofenceNavigator {
	const home_position_s *get_home_position() override { return &home; }
	const vehicle_global_position_s *get_global_position() override { return &position; }
	const vehicle_land_detected_s *get_land_detected() override { return &land; }
	orb_advert_t *get_mavlink_log_pub() override { return &mavlink_log_pub; }

	// Marks altitude and horizontal position valid together. A test that needs only one of the two
	// writes the home member itself.
	void set_home(double lat, double lon, float alt)
	{
		home.lat = lat;
		home.lon = lon;
		home.alt = alt;
		home.valid_alt = true;
		home.valid_hpos = true;
	}

	void set_position(double lat, double lon, float alt)
	{
		// The timestamp tells a received position from none: cases without a global position skip
		// this method and leave it at 0.
		position.timestamp = hrt_absolute_time();
		position.lat = lat;
		position.lon = lon;
		position.alt = alt;
	}

	home_position_s home{};
	vehicle_global_position_s position{};
	vehicle_land_detected_s land{};
	orb_advert_t mavlink_log_pub{nullptr};
};

struct LatLon {
	double lat;
	double lon;
};

// Builds one item per vertex, in the order given, and puts the full count into each: kSquare gives
// four items with vertex_count 4. The first vertex is not repeated to close the outline. An empty
// list gives no item at all, so an empty polygon has to come from fence_command_item().
std::vector<mission_fence_point_s> polygon(uint16_t nav_cmd, const std::vector<LatLon> &vertices, uint8_t frame = 0)
{
	std::vector<mission_fence_point_s> items;

	for (const LatLon &v : vertices) {
		mission_fence_point_s item{};
		item.lat = v.lat;
		item.lon = v.lon;
		item.vertex_count = static_cast<uint16_t>(vertices.size());
		item.nav_cmd = nav_cmd;
		item.frame = frame;
		items.push_back(item);
	}

	return items;
}

// A circle is one item, with its radius in metres. Unlike a polygon it takes a single index in the
// stored list.
mission_fence_point_s circle(uint16_t nav_cmd, LatLon center, float radius, uint8_t frame = 0)
{
	mission_fence_point_s item{};
	item.lat = center.lat;
	item.lon = center.lon;
	item.circle_radius = radius;
	item.nav_cmd = nav_cmd;
	item.frame = frame;
	return item;
}

// Everything but the command stays zero. With a polygon command this makes a polygon of 0
// vertices, with other numbers an item that the list walk has to pass over or report.
mission_fence_point_s fence_command_item(uint16_t nav_cmd)
{
	mission_fence_point_s item{};
	item.nav_cmd = nav_cmd;
	return item;
}

// The left operand is taken by value, so the result is a new list and both arguments stay as they
// were. The order of the sum is the order of the stored indices, which keeps the vertices of a
// polygon next to each other. A braced list cannot be an operand, which is why callers spell out
// the vector type.
std::vector<mission_fence_point_s> operator+(std::vector<mission_fence_point_s> a, const std::vector<mission_fence_point_s> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The square of the import example and points inside and outside it.
const std::vector<LatLon> kSquare{{46.499, 6.599}, {46.502, 6.599}, {46.502, 6.603}, {46.499, 6.603}};
constexpr LatLon kInside{46.5005, 6.601};
constexpr LatLon kOutside{46.51, 6.601};

// Takes a float for both parameter types and truncates it for an integer one. A failed ASSERT
// leaves only this helper, so the calling test goes on. Once the geofence exists, the caller
// follows up with updateParams() so that it takes the new value.
void set_param(const char *name, float value)
{
	const param_t p = param_find(name);
	ASSERT_NE(p, PARAM_INVALID) << name;

	if (param_type(p) == PARAM_TYPE_FLOAT) {
		ASSERT_EQ(param_set(p, &value), 0);

	} else {
		const int32_t v = static_cast<int32_t>(value);
		ASSERT_EQ(param_set(p, &v), 0);
	}
}

class GeofenceTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize();
		vyr_test_clock_advance(1000);
		// The store has to run before the geofence and the test's client are created, since both
		// work through it.
		ASSERT_EQ(dataman("start").status, 0);
		// A known starting point, set before the geofence is constructed. Action 2 keeps the check
		// against the vehicle position on, which action 0 turns off, and a distance of 0 means no
		// limit around home.
		set_param("GF_ACTION", 2);
		set_param("GF_MAX_HOR_DIST", 0);
		set_param("GF_MAX_VER_DIST", 0);
		_geofence = std::make_unique<Geofence>(&_params, &_navigator);
		_client = std::make_unique<DatamanClient>();
	}

	void TearDown() override
	{
		// Both users of the store go away before the store itself is stopped.
		_geofence.reset();
		_client.reset();
		dataman_test::stop_store();
	}

	/* Stores fence items in an area and names them in the fence state record. */
	void store(const std::vector<mission_fence_point_s> &items, uint32_t opaque_id,
		   dm_item_t area = DM_KEY_FENCE_POINTS_0)
	{
		for (size_t i = 0; i < items.size(); i++) {
			// writeSync() takes a pointer to mutable bytes, so it gets a copy and the caller's
			// list stays const.
			mission_fence_point_s item = items[i];
			ASSERT_TRUE(_client->writeSync(area, static_cast<uint32_t>(i), reinterpret_cast<uint8_t *>(&item), sizeof(item),
						     kTimeout));
		}

		// Written after the items, so the record never names a fence that is only partly stored.
		// Its count also bounds the fence: items of a longer, earlier fence may remain behind it
		// in the area. For an empty list this is the only write.
		mission_stats_entry_s stats{opaque_id, static_cast<uint16_t>(items.size()), static_cast<uint8_t>(area), 0};
		ASSERT_TRUE(_client->writeSync(DM_KEY_FENCE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&stats), sizeof(stats),
					       kTimeout));
	}

	// Reads through the test's own client, so the result does not depend on what the geofence has
	// loaded. ASSERT needs a void function, hence EXPECT here: a failed read is recorded and a
	// zeroed record returned.
	mission_stats_entry_s stored_state()
	{
		mission_stats_entry_s stats{};
		EXPECT_TRUE(_client->readSync(DM_KEY_FENCE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&stats), sizeof(stats),
					    kTimeout));
		return stats;
	}

	/* Asks for a reload and runs the loader until it publishes READY with this id; returns
	 * what the loader logged. */
	std::string load(uint32_t opaque_id)
	{
		vyr_test::StdoutCapture out;
		_geofence->updateFence();
		geofence_status_s status{};
		// Each round runs the loader once and then takes one status message, if there is a new
		// one. Both the state and the id have to match, so neither LOADING nor a READY for another
		// fence ends the wait.
		EXPECT_TRUE(vyr_test::wait_for([&] {
			_geofence->run();
			return _status_sub.update(&status) && status.status == geofence_status_s::GF_STATUS_READY &&
			       status.geofence_id == opaque_id;
		})) << "no READY with id " << opaque_id;
		return out.text();
	}

	std::string status_line()
	{
		vyr_test::StdoutCapture out;
		_geofence->printStatus();
		return out.text();
	}

	// The path is the one the import reads. The tests pass loadFromFile() different names, an
	// empty one and null, and get this file each time.
	void write_fence_file(const std::string &text)
	{
		const std::string path = _root.host("/fs/microsd/etc/geofence.txt");
		_root.write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
	}

	// Asks about polygons and circles only, not about the home limits. The default altitude of 500
	// lies within the 0 to 1000 band of the first imported file.
	bool inside(LatLon p, float alt = 500.f) { return _geofence->isInsidePolygonOrCircle(p.lat, p.lon, alt); }

	// Declared first, so it is constructed before the other members and destroyed after them.
	StoreRoot _root;
	ModuleParams _params{nullptr};
	// The geofence keeps the address of this member. Tests therefore reset it by assigning a new
	// value in place and never replace the object.
	TestNavigator _navigator;
	std::unique_ptr<Geofence> _geofence;
	std::unique_ptr<DatamanClient> _client; // the test's own view of the store
	vEDO::Subscription _status_sub{ORB_ID(geofence_status)};
};

TEST_F(GeofenceTest, ImportOfTheFenceFileStoresOnePolygonWithItsChecksum)
{
	// The first data line is the altitude band, the following ones are vertices. Comment lines,
	// also indented ones, and empty lines may stand anywhere between them.
	write_fence_file("# test fence\n"
			 "\n"
			 "0 1000\n"
			 "46.499 6.599\n"
			 "46.502 6.599\n"
			 "  # a comment between the vertices\n"
			 "46.502 6.603\n"
			 "46.499 6.603\n");

	vEDO::Subscription log_sub{ORB_ID(mavlink_log)};
	vEDO::Subscription event_sub{ORB_ID(event)};
	mavlink_log_s text;
	event_s event;

	// Empties both topics, so that the updates further down return what the import sends. The
	// event is only tried once no text is left, and the loop ends when one pass finds neither.
	while (log_sub.update(&text) || event_sub.update(&event)) {}

	int result;
	std::string out;
	{
		// The block limits the capture to the import, so the checks below run after it has ended.
		vyr_test::StdoutCapture capture;
		result = _geofence->loadFromFile("whatever.txt");
		out = capture.text();
	}
	EXPECT_EQ(result, 0);
	EXPECT_NE(out.find("INFO  [navigator] Geofence: alt min: 0.0000, alt_max: 1000.0000\n"
			   "INFO  [navigator] Geofence: point: 0, lat 46.49900: lon: 6.59900\n"
			   "INFO  [navigator] Geofence: point: 1, lat 46.50200: lon: 6.59900\n"
			   "INFO  [navigator] Geofence: point: 2, lat 46.50200: lon: 6.60300\n"
			   "INFO  [navigator] Geofence: point: 3, lat 46.49900: lon: 6.60300\n"
			   "INFO  [navigator] Geofence imported\n"), std::string::npos) << out;

	ASSERT_TRUE(log_sub.update(&text));
	EXPECT_STREQ(text.text, "Geofence imported\t");
	EXPECT_EQ(text.severity, MAVLINK_LOG_SEVERITY_INFO);
	ASSERT_TRUE(event_sub.update(&event));
	EXPECT_EQ(event.id, events::ID("navigator_geofence_imported"));
	EXPECT_EQ(event.log_levels, events::log_levels(events::LogLevel::Info, events::LogLevel::Info));

	// A fresh store names no area, so the import went to area 3.
	const mission_stats_entry_s stats = stored_state();
	EXPECT_EQ(stats.opaque_id, kImportedChecksum);
	EXPECT_EQ(stats.num_items, 4);
	EXPECT_EQ(stats.dataman_id, DM_KEY_FENCE_POINTS_0);

	// The index in the store follows the order of the lines in the file, and each vertex repeats
	// the count of the whole polygon.
	for (uint32_t i = 0; i < 4; i++) {
		mission_fence_point_s item;
		ASSERT_TRUE(_client->readSync(DM_KEY_FENCE_POINTS_0, i, reinterpret_cast<uint8_t *>(&item), sizeof(item), kTimeout));
		EXPECT_EQ(item.vertex_count, 4);
		EXPECT_EQ(item.nav_cmd, NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION);
		EXPECT_EQ(item.frame, NAV_FRAME_GLOBAL);
		// This comparison allows only a few units in the last place of a double. A coordinate that
		// went through a float would fail, as floats near 46 are about 0.000004 degrees apart,
		// while the console lines above round to five decimals.
		EXPECT_DOUBLE_EQ(item.lat, kSquare[i].lat);
		EXPECT_DOUBLE_EQ(item.lon, kSquare[i].lon);
	}

	// The loader picks the new state up and publishes its id.
	load(kImportedChecksum);
	EXPECT_EQ(status_line(), "INFO  [navigator] Geofence: 1 inclusion, 0 exclusion polygons, 0 inclusion circles, "
		  "0 exclusion circles, 4 total vertices\n");
	EXPECT_TRUE(inside(kInside));
	EXPECT_FALSE(inside(kOutside));
	// The altitude band of the file.
	EXPECT_FALSE(inside(kInside, 1000.5f));
	// With the check above, this probes half a metre beyond each end of the band. The exact ends,
	// 0 and 1000, are not covered.
	EXPECT_FALSE(inside(kInside, -0.5f));
	EXPECT_TRUE(inside(kInside, 999.f));

	// A second import goes to the other area and takes over.
	write_fence_file("10 20\n46.0 6.0\n46.1 6.0\n46.1 6.1\n");
	ASSERT_EQ(_geofence->loadFromFile(nullptr), 0);
	// The loader has not run since this import: loadFromFile() itself moves the state record, here
	// from FENCE_POINTS_0 to FENCE_POINTS_1.
	EXPECT_EQ(stored_state().dataman_id, DM_KEY_FENCE_POINTS_1);
	EXPECT_EQ(stored_state().num_items, 3);
}

// One row: a fence file and what the import does with it.
struct ImportCase {
	const char *name;
	const char *file; // null: no file
	int result;
	const char *log;  // expected in the console output (empty: nothing in particular)
	bool imported;    // the state record names the new fence
	LatLon first;     // the first stored vertex when imported
};

TEST_F(GeofenceTest, ImportCases)
{
	std::string sixty_five = "0 100\n";

	// Latitudes from 46.000 to 46.064 on one meridian. With 65 vertices the last one has index 64,
	// and that is the write the store refuses.
	for (int i = 0; i < 65; i++) {
		sixty_five += std::to_string(46.0 + i * 0.001) + " 6.5\n";
	}

	// DMS lines give degrees, minutes and seconds: 47 30 0 is 47 + 30/60 = 47.5, and 8 15 0 is
	// 8.25. An empty line is skipped, but a line of blanks is taken as data and fails to parse.
	// The row with 65 vertices points into sixty_five, so that string must not change while the
	// cases are in use.
	const std::vector<ImportCase> cases{
		{"DMS", "0 100\nDMS 47 30 0 8 15 0\n47.6 8.3\n47.6 8.2\n", 0, "lat 47.50000: lon: 8.25000", true, {47.5, 8.25}},
		{"DMS with negative degrees", "0 100\nDMS -47 30 0 8 15 0\n47.6 8.3\n47.6 8.2\n", 0, "lat -46.50000", true, {-46.5, 8.25}},
		{"tabs, CR LF and empty lines", "\t0\t100\r\n\n46.1\t6.1\r\n46.2 6.1\r\n\n46.2 6.2\r\n", 0, "", true, {46.1, 6.1}},
		{"CR LF line with nothing else counts as a data line", "\r\n0 100\n46.1 6.1\n46.2 6.1\n46.2 6.2\n", -1, "", false, {}},
		{"DMS after blanks", "0 100\n  DMS 47 30 0 8 15 0\n", -1, "ERROR [navigator] Scanf to parse DMS geofence vertex failed.", false, {}},
		{"DMS with five numbers", "0 100\nDMS 47 30 0 8 15\n", -1, "Scanf to parse DMS geofence vertex failed.", false, {}},
		{"vertex line of blanks", "0 100\n46.1 6.1\n   \n", -1, "ERROR [navigator] Scanf to parse geofence vertex failed.", false, {}},
		{"vertex with one number", "0 100\n46.1\n", -1, "Scanf to parse geofence vertex failed.", false, {}},
		{"altitude line of blanks", "  \n46.1 6.1\n", -1, "", false, {}},
		{"two vertices", "0 100\n46.1 6.1\n46.2 6.1\n", -1, "WARN  [navigator] Geofence: import error\n", false, {}},
		{"comments only", "# nothing\n\n", -1, "Geofence: import error", false, {}},
		{"65 vertices", sixty_five.c_str(), -1, "writeSync failed! status=4, item=3, index=64", false, {}},
		{"no file", nullptr, -1, "", false, {}},
	};

	// A marker that no import produces by itself. It names FENCE_POINTS_1 although nothing is
	// stored there, which is enough to steer the import to the other area.
	const mission_stats_entry_s before{777, 4, DM_KEY_FENCE_POINTS_1, 0};

	for (const ImportCase &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = _root.host("/fs/microsd/etc/geofence.txt");
		// Removes the file of the previous row, so that the row without a file really has none. On
		// the first row there may be nothing to remove, and the result is ignored.
		unlink(path.c_str());

		if (c.file != nullptr) {
			write_fence_file(c.file);
		}

		// Written anew for each row, because a successful import replaces the record. The copy is
		// needed since writeSync() does not accept a const object.
		mission_stats_entry_s stats = before;
		ASSERT_TRUE(_client->writeSync(DM_KEY_FENCE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&stats), sizeof(stats),
					       kTimeout));

		vyr_test::StdoutCapture capture;
		EXPECT_EQ(_geofence->loadFromFile(""), c.result);
		const std::string out = capture.text();
		// An empty expected text is found at position 0, so rows that expect nothing in particular
		// pass here.
		EXPECT_NE(out.find(c.log), std::string::npos) << out;

		const mission_stats_entry_s after = stored_state();

		if (c.imported) {
			// The state named area 4, so the import went to area 3.
			EXPECT_EQ(after.dataman_id, DM_KEY_FENCE_POINTS_0);
			EXPECT_NE(after.opaque_id, before.opaque_id);
			mission_fence_point_s first;
			ASSERT_TRUE(_client->readSync(DM_KEY_FENCE_POINTS_0, 0, reinterpret_cast<uint8_t *>(&first), sizeof(first),
						      kTimeout));
			EXPECT_DOUBLE_EQ(first.lat, c.first.lat);
			EXPECT_DOUBLE_EQ(first.lon, c.first.lon);

		} else {
			// Compares all bytes of the record. This matters most for the row with 65 vertices:
			// the import fails late, at index 64, yet the record must still name the old area.
			EXPECT_EQ(memcmp(&after, &before, sizeof(before)), 0) << "the stored state is unchanged";
		}
	}
}

TEST_F(GeofenceTest, LoaderReloadsOnlyAChangedFenceAndSuspendsTheFenceMeanwhile)
{
	store(polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare), 1111);
	load(1111);
	EXPECT_FALSE(inside(kOutside));

	// Same checksum: READY again, no item is read.
	vEDO::Subscription requests{ORB_ID(dataman_request)};
	dataman_request_s request;
	requests.update(&request);
	// The id stays the same, but load() needs a new READY message to return, so its return shows
	// that this second reload has finished.
	load(1111);
	std::vector<dataman_request_s> sent;

	while (requests.update(&request)) { sent.push_back(request); }

	for (const dataman_request_s &r : sent) {
		EXPECT_EQ(r.item, DM_KEY_FENCE_POINTS_STATE) << "only the state record is read";
	}

	EXPECT_FALSE(inside(kOutside));

	// A changed fence: LOADING, and from the moment the change is seen every point passes until
	// the new list is built.
	store(polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, {{40.0, 6.0}, {40.1, 6.0}, {40.1, 6.1}}), 2222,
	      DM_KEY_FENCE_POINTS_1);
	// The steps of load() are done by hand here, because the test has to look at the state between
	// two runs of the loader.
	_geofence->updateFence();
	geofence_status_s status{};
	_geofence->run();
	ASSERT_TRUE(_status_sub.update(&status));
	EXPECT_EQ(status.status, geofence_status_s::GF_STATUS_LOADING);
	// While loading, the status still carries the id of the old fence. The new id appears only
	// with READY.
	EXPECT_EQ(status.geofence_id, 1111u);

	// (0, 0) is outside the old and the new fence: it passes only while the fence is suspended.
	bool seen_suspended = false;
	// The point is probed after every run, since the suspension lasts only for part of the reload.
	// The flag keeps a hit once it was seen.
	ASSERT_TRUE(vyr_test::wait_for([&] {
		_geofence->run();
		seen_suspended = seen_suspended || inside({0.0, 0.0});
		return _status_sub.update(&status) && status.status == geofence_status_s::GF_STATUS_READY;
	}));
	EXPECT_TRUE(seen_suspended);
	EXPECT_EQ(status.geofence_id, 2222u);
	EXPECT_FALSE(inside(kOutside));
	// In the new triangle the long side runs where latitude and longitude grow alike from (40.0,
	// 6.0). At latitude 40.05 the inside spans longitudes 6.0 to 6.05, so 6.02 is in.
	EXPECT_TRUE(inside({40.05, 6.02}));
}

TEST_F(GeofenceTest, AStoreFailureIsReportedAndWaitsForTheNextUpdate)
{
	store(polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare), 1111);
	load(1111);

	// The state slot on the card is damaged: its length byte claims more than a state record.
	{
		std::vector<uint8_t> file = _root.read_file(_root.store_file());
		// The first byte of a slot is its length. The file is patched directly to get a length
		// that does not fit the record.
		file[dm_key_offset(DM_KEY_FENCE_POINTS_STATE)] = 9;
		_root.write_file(_root.store_file(), file);
	}

	vEDO::Subscription requests{ORB_ID(dataman_request)};
	dataman_request_s request;
	requests.update(&request);

	dataman_test::LogLines log;
	_geofence->updateFence();

	ASSERT_TRUE(vyr_test::wait_for([&] {
		_geofence->run();
		return log.has_line("[navigator] Geofence update failed! state: 2");
	}));

	// No retry of its own, and the fence in use stays.
	while (requests.update(&request)) {}

	// Twenty runs with 0.2 s of test clock after each give 4 s in all, so a retry driven by a
	// timer within that span would show up as a request.
	for (int i = 0; i < 20; i++) {
		_geofence->run();
		vyr_test_clock_advance(200000);
	}

	EXPECT_FALSE(requests.updated());
	EXPECT_TRUE(inside(kInside));
	EXPECT_FALSE(inside(kOutside));

	// The next update reads again.
	_geofence->updateFence();
	// Two runs are enough to send the read request. Its answer is not awaited, as the record is
	// still damaged.
	_geofence->run();
	_geofence->run();
	EXPECT_TRUE(requests.updated());
}

// One row of the fence-list cases: stored items, the navigator's state, and the outcome.
struct ListCase {
	const char *name;
	std::vector<mission_fence_point_s> items;
	int gf_action;
	bool landed;
	bool home_valid;
	// Used only when home_valid is set. The row with an invalid home names a far point, but the
	// navigator is then left without any home.
	LatLon home;
	bool position_received;
	LatLon position;
	const char *status;  // printStatus line, after "Geofence: "
	const char *log;     // expected in the loader's output ("" for none)
	const char *absent;  // must not be in the loader's output ("" for none)
};

TEST_F(GeofenceTest, FenceListAndItsAdmissionChecks)
{
	const auto square = polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare);
	// Outside the square in both latitude and longitude.
	const LatLon far{46.6, 6.7};
	// By their status lines, command 5001 is an inclusion polygon, 5002 an exclusion polygon and
	// 5003 an inclusion circle. 5000 is passed over without a message, while 4999 and 5005 just
	// beyond the range are reported. In the last row the triangle at 40 degrees does not contain
	// home and is dropped, but the walk still steps over its three vertices and finds the square
	// at index 3.
	const std::vector<ListCase> cases{
		{"no items", {}, 2, false, false, {}, false, {}, "0 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 0 total vertices", "", ""},
		{"return point skipped silently", std::vector<mission_fence_point_s>{fence_command_item(5000)} + square, 2, false, false, {}, false, {}, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "", "unhandled"},
		{"command 4999", std::vector<mission_fence_point_s>{fence_command_item(4999)} + square, 2, false, false, {}, false, {}, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "ERROR [navigator] unhandled Fence command: 4999", ""},
		{"command 5005", std::vector<mission_fence_point_s>{fence_command_item(5005)}, 2, false, false, {}, false, {}, "0 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 0 total vertices", "unhandled Fence command: 5005", ""},
		{"empty polygon", std::vector<mission_fence_point_s>{fence_command_item(5002)} + square, 2, false, false, {}, false, {}, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "ERROR [navigator] Polygon with 0 vertices. Skipping", ""},
		{"circle then polygon", std::vector<mission_fence_point_s>{circle(5003, kInside, 500.f)} + polygon(5002, {{46.0, 6.0}, {46.1, 6.0}, {46.1, 6.1}}), 2, false, false, {}, false, {}, "0 inclusion, 1 exclusion polygons, 1 inclusion circles, 0 exclusion circles, 3 total vertices", "", ""},
		{"home outside an inclusion fence", square, 2, false, true, far, false, {}, "0 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 0 total vertices", "WARN  [navigator] Geofence invalid, doesn't contain Home position\n", ""},
		{"home inside", square, 2, false, true, kInside, true, kInside, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "", "invalid"},
		{"home not valid", square, 2, false, false, far, false, {}, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "", "invalid"},
		{"vehicle outside, flying", square, 2, false, false, {}, true, far, "0 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 0 total vertices", "WARN  [navigator] Geofence invalid, doesn't contain current vehicle position\n", ""},
		{"vehicle outside, GF_ACTION 0", square, 0, false, false, {}, true, far, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "", "invalid"},
		{"vehicle outside, landed", square, 2, true, false, {}, true, far, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "", "invalid"},
		{"no global position yet", square, 2, false, false, {}, false, {}, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "", "invalid"},
		{"home and vehicle outside: both reported", square, 2, false, true, far, true, far, "0 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 0 total vertices", "doesn't contain Home position\nWARN  [navigator] Geofence invalid, doesn't contain current vehicle position", ""},
		{"rejected fence still advances the walk", polygon(5001, {{40.0, 6.0}, {40.1, 6.0}, {40.1, 6.1}}) + square, 2, false, true, kInside, false, {}, "1 inclusion, 0 exclusion polygons, 0 inclusion circles, 0 exclusion circles, 4 total vertices", "doesn't contain Home position", ""},
	};

	// Each row gets an id of its own, starting with 5001. With an unchanged id the loader would
	// not read the items again.
	uint32_t id = 5000;

	for (const ListCase &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("GF_ACTION", static_cast<float>(c.gf_action));
		_geofence->updateParams();
		// Clears home, position and landed state of the previous row. All of it has to be set
		// again before load(), because the admission checks run while the list is built.
		_navigator = TestNavigator{};

		if (c.home_valid) { _navigator.set_home(c.home.lat, c.home.lon, 400.f); }

		if (c.position_received) { _navigator.set_position(c.position.lat, c.position.lon, 450.f); }

		_navigator.land.landed = c.landed;

		store(c.items, ++id);
		const std::string out = load(id);
		EXPECT_NE(out.find(c.log), std::string::npos) << out;

		// An empty text would be found in any output and fail the check, so rows without a
		// forbidden text skip it.
		if (c.absent[0] != '\0') {
			EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
		}

		EXPECT_EQ(status_line(), std::string("INFO  [navigator] Geofence: ") + c.status + "\n");
	}
}

TEST_F(GeofenceTest, RejectionsSendTheirOperatorTextsAndEvents)
{
	// The same far point for home and vehicle, so that one fence fails both checks.
	_navigator.set_home(46.6, 6.7, 400.f);
	_navigator.set_position(46.6, 6.7, 450.f);
	vEDO::Subscription log_sub{ORB_ID(mavlink_log)};
	vEDO::Subscription event_sub{ORB_ID(event)};
	mavlink_log_s text;
	event_s event;

	while (log_sub.update(&text) || event_sub.update(&event)) {}

	store(polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare), 31);
	load(31);

	// Each update takes the next message, so the sequence of checks also fixes the order: first
	// the text about home, then the one about the vehicle.
	ASSERT_TRUE(log_sub.update(&text));
	EXPECT_STREQ(text.text, "Geofence invalid, doesn't contain Home position\t");
	EXPECT_EQ(text.severity, MAVLINK_LOG_SEVERITY_CRITICAL);
	ASSERT_TRUE(log_sub.update(&text));
	EXPECT_STREQ(text.text, "Geofence invalid, doesn't contain current vehicle position\t");
	ASSERT_TRUE(event_sub.update(&event));
	EXPECT_EQ(event.id, events::ID("navigator_geofence_invalid_against_home"));
	EXPECT_EQ(event.log_levels, events::log_levels(events::LogLevel::Critical, events::LogLevel::Warning));
	ASSERT_TRUE(event_sub.update(&event));
	EXPECT_EQ(event.id, events::ID("navigator_geofence_invalid_against_cur_pos"));

	// A failed import: its critical text and event.
	write_fence_file("0 10\n46.1 6.1\n");
	// One vertex is too few for a polygon, so the import fails although both lines parse.
	EXPECT_EQ(_geofence->loadFromFile(nullptr), -1);
	ASSERT_TRUE(log_sub.update(&text));
	EXPECT_STREQ(text.text, "Geofence: import error\t");
	EXPECT_EQ(text.severity, MAVLINK_LOG_SEVERITY_CRITICAL);
	ASSERT_TRUE(event_sub.update(&event));
	EXPECT_EQ(event.id, events::ID("navigator_geofence_import_failed"));
	EXPECT_EQ(event.log_levels, events::log_levels(events::LogLevel::Critical, events::LogLevel::Critical));
}

// One row: a point against the stored fences.
struct PointCase {
	const char *name;
	LatLon point;
	float alt;
	bool inside;
};

// Uses EXPECT, so one wrong point does not hide the others. The rows run in the given order, which
// matters where the first tested point sets the projection.
void check_points(Geofence &geofence, const std::vector<PointCase> &cases)
{
	for (const PointCase &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(geofence.isInsidePolygonOrCircle(c.point.lat, c.point.lon, c.alt), c.inside);
	}
}

TEST_F(GeofenceTest, PolygonsAndCirclesInclusionAndExclusion)
{
	// Nothing stored: everything is inside.
	load(0);
	check_points(*_geofence, {{"no fence", kOutside, 500.f, true}});

	// An inclusion square with an exclusion triangle cut out of it, an inclusion circle that
	// covers the square, and an exclusion circle in its corner.
	const LatLon corner{46.4992, 6.5993};
	// Being in one inclusion fence is not enough. The point north of the square is 0.002 degrees,
	// about 222 m, from the circle's centre and so well within its 2000 m, yet it counts as
	// outside.
	store(polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare) +
	      polygon(NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION, {{46.5005, 6.6005}, {46.5015, 6.6005}, {46.5015, 6.6015}}) +
	      std::vector<mission_fence_point_s> {circle(NAV_CMD_FENCE_CIRCLE_INCLUSION, kInside, 2000.f),
			      circle(NAV_CMD_FENCE_CIRCLE_EXCLUSION, corner, 20.f)
					 }, 42);
	load(42);

	// One degree of latitude is about 111195 m, so the divisions turn metres north into degrees:
	// 15 m is within the 20 m radius, 25 m is beyond it and still in the square. The triangle's
	// long side runs where both offsets from (46.5005, 6.6005) are equal. (46.5012, 6.6008) is
	// 0.0007 north and 0.0003 east of that corner, hence inside; (46.5007, 6.6012) is 0.0002 and
	// 0.0007, hence outside.
	check_points(*_geofence, {
		{"inside everything", kInside, 500.f, true},
		{"north of the square", {46.5025, 6.601}, 500.f, false},
		{"west of the square", {46.5005, 6.5985}, 500.f, false},
		{"in the excluded triangle", {46.5012, 6.6008}, 500.f, false},
		{"beside the triangle", {46.5007, 6.6012}, 500.f, true},
		{"in the excluded circle", corner, 500.f, false},
		{"15 m from the excluded circle's centre", {46.4992 + 15.0 / 111195.0, 6.5993}, 500.f, false},
		{"25 m from the excluded circle's centre", {46.4992 + 25.0 / 111195.0, 6.5993}, 500.f, true},
		{"altitudes are not used without a band", kInside, -10000.f, true},
	});
}

TEST_F(GeofenceTest, APointOnACirclesBoundaryIsOutside)
{
	// The circle test projects both points around the first point ever tested: the centre here,
	// so a point due north lies at x exactly, y = 0.
	const LatLon center{47.0, 8.0};
	const LatLon north{47.001, 8.0};
	const MapProjection projection(center.lat, center.lon, 0);
	float x, y;
	projection.project(north.lat, north.lon, x, y);
	// x equals the distance from the centre only if y is exactly 0. Otherwise the radius below
	// would not put the point on the boundary.
	ASSERT_EQ(y, 0.f);

	// With x as the radius, distance and radius are the same float, about 111.2 m, and equality
	// counts as outside. The last row is 0.0000001 degrees, about 1 cm, nearer. The centre row has
	// to stay first, since it sets the reference of the projection.
	store({circle(NAV_CMD_FENCE_CIRCLE_INCLUSION, center, x)}, 77);
	load(77);
	check_points(*_geofence, {
		{"centre", center, 0.f, true},
		{"on the boundary", north, 0.f, false},
		{"just inside", {47.0009999, 8.0}, 0.f, true},
	});
}

TEST_F(GeofenceTest, UnsupportedFramesAndMissingItems)
{
	// Loading succeeds with an unsupported frame. The error appears only when a point is tested,
	// and the answer is then outside, even for a point within the outline.
	store(polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare, NAV_FRAME_LOCAL_NED), 90);
	load(90);
	{
		vyr_test::StdoutCapture capture;
		EXPECT_FALSE(inside(kInside));
		EXPECT_NE(capture.text().find("ERROR [navigator] Frame type 1 not supported"), std::string::npos);
	}

	store({circle(NAV_CMD_FENCE_CIRCLE_INCLUSION, kInside, 100.f, NAV_FRAME_GLOBAL_TERRAIN_ALT)}, 91);
	load(91);
	{
		vyr_test::StdoutCapture capture;
		EXPECT_FALSE(inside(kInside));
		EXPECT_NE(capture.text().find("Frame type 10 not supported"), std::string::npos);
	}

	// Every supported frame works.
	for (const uint8_t frame : {NAV_FRAME_GLOBAL, NAV_FRAME_GLOBAL_RELATIVE_ALT, NAV_FRAME_GLOBAL_INT,
				    NAV_FRAME_GLOBAL_RELATIVE_ALT_INT}) {
		// Converted because a uint8_t would be printed as a character.
		SCOPED_TRACE(unsigned(frame));
		// Adding the frame gives each pass a different id, so the loader reads the new items.
		store(polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare, frame), 100u + frame);
		load(100u + frame);
		EXPECT_TRUE(inside(kInside));
		EXPECT_FALSE(inside(kOutside));
	}

	// A polygon whose vertex count runs past the stored items: its test misses a vertex and
	// gives the result so far (outside).
	auto items = polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare);
	items[0].vertex_count = 9;
	store(items, 150);
	load(150);
	EXPECT_FALSE(inside(kInside));

	// An item the store cannot read (its slot on the card is damaged) ends the walk with its
	// message; the fences found so far stay.
	store(std::vector<mission_fence_point_s> {circle(NAV_CMD_FENCE_CIRCLE_EXCLUSION, {40.0, 6.0}, 10.f)} +
	      polygon(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, kSquare), 200);
	{
		std::vector<uint8_t> file = _root.read_file(_root.store_file());
		// The start of the area plus one slot leads to index 1, the first vertex of the square
		// behind the circle at index 0. The damage has to come after store(), whose write would
		// replace the slot, and before load().
		file[dm_key_offset(DM_KEY_FENCE_POINTS_0) + 1 * g_per_item_size_with_hdr[DM_KEY_FENCE_POINTS_0]] = 33;
		_root.write_file(_root.store_file(), file);
	}
	const std::string out = load(200);
	EXPECT_NE(out.find("ERROR [dataman_client] Caching: item 3, index 1, status 3"), std::string::npos) << out;
	EXPECT_NE(out.find("ERROR [navigator] loadWait failed, seq: 1"), std::string::npos) << out;
	EXPECT_EQ(status_line(), "INFO  [navigator] Geofence: 0 inclusion, 0 exclusion polygons, 0 inclusion circles, "
		  "1 exclusion circles, 0 total vertices\n");
}

TEST_F(GeofenceTest, HorizontalAndVerticalLimitsAroundHome)
{
	const LatLon home{47.0, 8.0};
	// Due north of home, so the whole distance comes from the latitude: 90 m is about 0.00081
	// degrees.
	const LatLon north_90m{47.0 + 90.0 / 111195.0, 8.0};
	const LatLon north_110m{47.0 + 110.0 / 111195.0, 8.0};

	struct LimitCase {
		const char *name;
		float max_hor;
		float max_ver;
		bool home_valid;
		LatLon point;
		float alt;
		bool closer;
		bool below;
		bool all;
		// Follows from the parameters alone: it is true also in the row without a valid home.
		bool home_required;
	};

	// Home is at 500, so 540 is 40 above it and passes the limit of 50, while 550 is exactly 50
	// above and already fails. Without a valid home neither limit can be measured and both checks
	// pass.
	const std::vector<LimitCase> cases{
		{"no limits", 0.f, 0.f, true, north_110m, 10000.f, true, true, true, false},
		{"inside both limits", 100.f, 50.f, true, north_90m, 540.f, true, true, true, true},
		{"too far", 100.f, 0.f, true, north_110m, 500.f, false, true, false, true},
		{"too high", 0.f, 50.f, true, north_90m, 550.f, true, false, false, true},
		{"too far and too high, no valid home", 100.f, 50.f, false, north_110m, 600.f, true, true, true, true},
		{"limit at the float epsilon is no limit", 1.1920929e-7f, 1.1920929e-7f, true, north_110m, 600.f, true, true, true, false},
	};

	for (const LimitCase &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("GF_MAX_HOR_DIST", c.max_hor);
		set_param("GF_MAX_VER_DIST", c.max_ver);
		_geofence->updateParams();
		_navigator = TestNavigator{};

		if (c.home_valid) { _navigator.set_home(home.lat, home.lon, 500.f); }

		EXPECT_EQ(_geofence->isCloserThanMaxDistToHome(c.point.lat, c.point.lon, c.alt), c.closer);
		EXPECT_EQ(_geofence->isBelowMaxAltitude(c.alt), c.below);
		// No fence is loaded in this test, so the combined result depends on the two home limits
		// only.
		EXPECT_EQ(_geofence->checkPointAgainstAllGeofences(c.point.lat, c.point.lon, c.alt), c.all);
		EXPECT_EQ(_geofence->isHomeRequired(), c.home_required);
	}

	// Only the home altitude matters for the height limit.
	set_param("GF_MAX_VER_DIST", 50.f);
	_geofence->updateParams();
	_navigator = TestNavigator{};
	// Set directly because set_home() would also mark the horizontal position valid. At 551 the
	// vehicle is 51 above home, over the limit of 50.
	_navigator.home.alt = 500.f;
	_navigator.home.valid_alt = true;
	EXPECT_FALSE(_geofence->isBelowMaxAltitude(551.f));
	EXPECT_TRUE(_geofence->isCloserThanMaxDistToHome(north_110m.lat, north_110m.lon, 500.f));

	// Return mode as the breach action needs a home.
	set_param("GF_MAX_VER_DIST", 0.f);
	// The last row left the horizontal limit at the epsilon, which counts as none. With the
	// vertical limit back at 0, the action is the only reason left to require a home.
	set_param("GF_ACTION", 3);
	_geofence->updateParams();
	EXPECT_TRUE(_geofence->isHomeRequired());
	EXPECT_EQ(_geofence->getGeofenceAction(), 3);
}

} // namespace
