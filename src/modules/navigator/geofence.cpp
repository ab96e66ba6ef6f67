/*
 * Geofence (see geofence.h): loader, fence list, geometry, home limits and the file import.
 */
#define MODULE_NAME "navigator"

#include "geofence.h"

#include <lib/geo/geo.h>
#include <vyr/crc32.h>
#include <vyr/fs.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <ctype.h>
#include <float.h>
#include <new>
#include <stdio.h>
#include <string.h>

namespace
{

/* Limits at or below this are "no limit". */
constexpr float kNoLimit = FLT_EPSILON;

// All four frames pass alike because the geometry below reads only latitude and longitude, so it
// makes no difference what a vertex's altitude is measured from.
bool frame_supported(uint8_t frame)
{
	return frame == NAV_FRAME_GLOBAL || frame == NAV_FRAME_GLOBAL_RELATIVE_ALT || frame == NAV_FRAME_GLOBAL_INT ||
	       frame == NAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
}

/* The bytes of one fence item that its checksum covers (as the ground link computes it). */
struct __attribute__((packed)) FenceChecksumRecord {
	// Packed matters here: the fields add up to 1 + 2 + 1 + 4 * 4 + 3 * 4 = 32 bytes, while
	// natural alignment would insert padding that would also enter the checksum.
	uint8_t frame;
	uint16_t nav_cmd;
	uint8_t zero;
	float params[4];
	float lat;
	float lon;
	float alt;
};

static_assert(sizeof(FenceChecksumRecord) == 32, "the checksum record is 32 bytes");

/* Reads lines as fgets does: at most size - 1 characters, up to and including a line feed. */
class LineReader
{
public:
	// The descriptor is borrowed: the reader never closes it, so the caller must do so on each way
	// out.
	explicit LineReader(int fd) : _fd(fd) {}

	/* False at the end of the file with nothing read. */
	bool gets(char *line, size_t size)
	{
		size_t n = 0;

		// One place is kept for the terminator, so a 120-byte buffer takes at most 119 characters;
		// the rest of a longer line comes back from the next call. The size must be at least 1.
		while (n + 1 < size) {
			const int c = next();

			if (c < 0) {
				break;
			}

			line[n++] = static_cast<char>(c);

			if (c == '\n') {
				break;
			}
		}

		line[n] = '\0';
		// A last line without a line feed still counts, since its characters were stored before
		// the end was met.
		return n > 0;
	}

private:
	// Hands out one byte from a 64-byte buffer, which saves a read call per character. The end of
	// the file and a failed read both give -1.
	int next()
	{
		// Both start at 0, so the first call reads at once.
		if (_pos == _len) {
			const ssize_t got = vyr_read(_fd, _buf, sizeof(_buf));

			if (got <= 0) {
				return -1;
			}

			_len = static_cast<size_t>(got);
			_pos = 0;
		}

		// The cast keeps bytes of 0x80 and above positive; as plain char they could be negative
		// and end the line early.
		return static_cast<unsigned char>(_buf[_pos++]);
	}

	const int _fd;
	char _buf[64];
	size_t _len{0};
	size_t _pos{0};
};

} // namespace

Geofence::Geofence(ModuleParams *parent, GeofenceNavigator *navigator) :
	ModuleParams(parent),
	_navigator(navigator)
{
	vyr_mutex_init(&_polygons_lock);
	_geofence_status_pub.advertise();
}

Geofence::~Geofence()
{
	delete[] _polygons;
	vyr_mutex_destroy(&_polygons_lock);
}

// The id sent is the one held at that moment: LOADING still carries the previous fence's id,
// because run() replaces it only after the stats record has arrived.
void Geofence::publishStatus(uint8_t status)
{
	geofence_status_s geofence_status{};
	geofence_status.geofence_id = _opaque_id;
	geofence_status.status = status;
	geofence_status.timestamp = hrt_absolute_time();
	_geofence_status_pub.publish(geofence_status);
}

void Geofence::operatorText(int severity, const char *text)
{
	// The text goes in as an argument, not as the format, so a percent sign in it is sent
	// unchanged.
	mavlink_vasprintf(severity, _navigator->get_mavlink_log_pub(), "%s", text);

	// The console line without the tab that marks a text an event replaces.
	size_t length = strlen(text);

	if (length > 0 && text[length - 1] == '\t') {
		length--;
	}

	vyr_log_modulename(severity == MAVLINK_LOG_SEVERITY_INFO ? VYR_LOG_LEVEL_INFO : VYR_LOG_LEVEL_WARN, MODULE_NAME,
			   "%.*s", static_cast<int>(length), text);
}

// Each call performs the step of one state, so a full reload takes at least four calls: request,
// read, read result, cache load. A failure passes through Error and then waits for a new request;
// there is no retry.
void Geofence::run()
{
	bool success = false;

	switch (_dataman_state) {
	case DatamanState::UpdateRequestWait:
		if (_initiate_fence_updated.load()) {
			// Cleared before the read begins, so a request that arrives during the reload stays
			// pending and starts another round.
			_initiate_fence_updated.store(false);
			_dataman_state = DatamanState::Read;
			publishStatus(geofence_status_s::GF_STATUS_LOADING);
		}

		break;

	case DatamanState::Read:
		// The next state is set first, and a read that cannot be started then overrides it with
		// Error.
		_dataman_state = DatamanState::ReadWait;

		// Read into a separate record: a failed read brings zeros, and the fence in use must
		// keep naming its own area.
		if (!_dataman_client.readAsync(DM_KEY_FENCE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&_stats_read),
					       sizeof(mission_stats_entry_s))) {
			_error_state = DatamanState::Read;
			_dataman_state = DatamanState::Error;
		}

		break;

	case DatamanState::ReadWait:
		_dataman_client.update();

		if (_dataman_client.lastOperationCompleted(success)) {
			if (!success) {
				_error_state = DatamanState::ReadWait;
				_dataman_state = DatamanState::Error;

			} else if (_stats_read.opaque_id == _opaque_id) {
				// An unchanged id means the cached points and the fence list still hold, so
				// neither is rebuilt.
				_stats = _stats_read;
				_dataman_state = DatamanState::UpdateRequestWait;
				_fence_updated = true;
				publishStatus(geofence_status_s::GF_STATUS_READY);

			} else {
				_stats = _stats_read;
				_opaque_id = _stats.opaque_id;
				// From here until the load ends the fence test lets every point pass; the distance
				// and height limits from home stay in force.
				_fence_updated = false;
				_dataman_cache.invalidate();

				if (_dataman_cache.size() != _stats.num_items) {
					_dataman_cache.resize(_stats.num_items);
				}

				// Runs over the cache's own size, not num_items, so that it asks only for slots
				// the cache really has.
				for (uint32_t index = 0; index < _dataman_cache.size(); index++) {
					_dataman_cache.load(static_cast<dm_item_t>(_stats.dataman_id), index);
				}

				_dataman_state = DatamanState::Load;
			}
		}

		break;

	case DatamanState::Load:
		_dataman_cache.update();

		// The list can be built only once loading is over, because _updateFence() and the geometry
		// get their points through this cache.
		if (!_dataman_cache.isLoading()) {
			_dataman_state = DatamanState::UpdateRequestWait;
			// The list must be complete before _fence_updated is set, since that flag opens it to
			// isInsidePolygonOrCircle().
			_updateFence();
			_fence_updated = true;
			publishStatus(geofence_status_s::GF_STATUS_READY);
		}

		break;

	case DatamanState::Error:
		VYR_ERR("Geofence update failed! state: %u", static_cast<unsigned>(_error_state));
		_dataman_state = DatamanState::UpdateRequestWait;
		break;
	}
}

// The index counts from the start of the area named by _stats.dataman_id, so _stats must already
// describe the fence being read.
bool Geofence::readFencePoint(uint16_t index, mission_fence_point_s &point)
{
	return _dataman_cache.loadWait(static_cast<dm_item_t>(_stats.dataman_id), index, reinterpret_cast<uint8_t *>(&point),
				       sizeof(mission_fence_point_s), 0);
}

// Both tests run even if the first fails, so one fence can cause two messages. They read the
// fence's points through the cache, which must be loaded by then.
bool Geofence::admitted(const PolygonInfo &entry)
{
	bool admitted = true;
	const home_position_s &home = *_navigator->get_home_position();

	if (home.valid_alt && home.valid_hpos && !checkPointAgainstPolygonCircle(entry, home.lat, home.lon, home.alt)) {
		operatorText(MAVLINK_LOG_SEVERITY_CRITICAL, "Geofence invalid, doesn't contain Home position\t");
		/* EVENT
		 * A fence was dropped: the home position lies outside it.
		 */
		events::send(events::ID("navigator_geofence_invalid_against_home"),
			     {events::LogLevel::Critical, events::LogLevel::Warning},
			     "Geofence invalid, doesn't contain Home position");
		admitted = false;
	}

	// Without any global position yet there is no current position to test: latitude and
	// longitude 0 would drop every fence, with no reload to bring it back.
	const vehicle_global_position_s &position = *_navigator->get_global_position();
	const bool skip_position = _param_gf_action.get() == 0 || _navigator->get_land_detected()->landed ||
				   position.timestamp == 0;

	if (!skip_position && !checkPointAgainstPolygonCircle(entry, position.lat, position.lon, position.alt)) {
		operatorText(MAVLINK_LOG_SEVERITY_CRITICAL, "Geofence invalid, doesn't contain current vehicle position\t");
		/* EVENT
		 * A fence was dropped: the vehicle's current position lies outside it.
		 */
		events::send(events::ID("navigator_geofence_invalid_against_cur_pos"),
			     {events::LogLevel::Critical, events::LogLevel::Warning},
			     "Geofence invalid, doesn't contain current vehicle position");
		admitted = false;
	}

	return admitted;
}

void Geofence::_updateFence()
{
	// printStatus() takes the same lock, so it cannot walk the array while it is being replaced
	// here.
	vyr_mutex_lock(&_polygons_lock);
	// Only the count is reset; the old array stays owned by _polygons and is freed when the first
	// new entry is added.
	_num_polygons = 0;
	uint32_t index = 0;

	while (index < _dataman_cache.size()) {
		mission_fence_point_s item;

		if (!readFencePoint(static_cast<uint16_t>(index), item)) {
			VYR_ERR("loadWait failed, seq: %i", static_cast<int>(index));
			break;
		}

		PolygonInfo entry{};
		entry.fence_type = item.nav_cmd;
		entry.dataman_index = static_cast<uint16_t>(index);

		// In this switch, continue moves on to the next stored item without adding a fence, while
		// break leads to the code below that adds the entry.
		switch (item.nav_cmd) {
		case NAV_CMD_FENCE_RETURN_POINT:
			index++;
			continue;

		case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
		case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
			if (item.vertex_count == 0) {
				VYR_ERR("Polygon with 0 vertices. Skipping");
				// The index has to be advanced by hand: adding a vertex count of 0 would leave the
				// loop on this item forever.
				index++;
				continue;
			}

			entry.vertex_count = item.vertex_count;
			// Jumps over the whole polygon using the count in its first vertex: a polygon with 4
			// vertices at index 0 puts the next fence at index 4.
			index += item.vertex_count;
			break;

		case NAV_CMD_FENCE_CIRCLE_INCLUSION:
		case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
			entry.circle_radius = item.circle_radius;
			index++;
			break;

		default:
			VYR_ERR("unhandled Fence command: %i", static_cast<int>(item.nav_cmd));
			index++;
			continue;
		}

		// The list grows by one entry per fence, only when the stored fence changes.
		PolygonInfo *const grown = new (std::nothrow) PolygonInfo[_num_polygons + 1];

		if (grown == nullptr) {
			_num_polygons = 0;
			VYR_ERR("alloc failed");
			break;
		}

		for (int i = 0; i < _num_polygons; i++) {
			grown[i] = _polygons[i];
		}

		delete[] _polygons;
		_polygons = grown;
		// The entry is stored behind the accepted ones and counted only if admitted. With 2
		// accepted and the third refused, the count stays 2 and the next fence takes slot 2 again.
		_polygons[_num_polygons] = entry;

		if (admitted(entry)) {
			_num_polygons++;
		}
	}

	vyr_mutex_unlock(&_polygons_lock);
}

// True means the point is allowed by this one fence, so the exclusion types invert the geometric
// result.
bool Geofence::checkPointAgainstPolygonCircle(const PolygonInfo &entry, double lat, double lon, float altitude)
{
	switch (entry.fence_type) {
	case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
		return insidePolygon(entry, lat, lon, altitude);

	case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
		return !insidePolygon(entry, lat, lon, altitude);

	case NAV_CMD_FENCE_CIRCLE_INCLUSION:
		return insideCircle(entry, lat, lon, altitude);

	case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
		return !insideCircle(entry, lat, lon, altitude);

	default:
		return true;
	}
}

bool Geofence::insidePolygon(const PolygonInfo &polygon, double lat, double lon, float altitude)
{
	// Even-odd rule on latitude/longitude degrees. Each vertex is looked up once: vertex i of
	// one step is vertex j of the next.
	bool c = false;
	mission_fence_point_s vertex_i;
	mission_fence_point_s vertex_j;

	// Starting with the last vertex closes the ring: for 4 vertices from index 10 the first edge
	// joins 13 and 10.
	if (!readFencePoint(polygon.dataman_index + polygon.vertex_count - 1, vertex_j)) {
		return c;
	}

	for (unsigned i = 0; i < polygon.vertex_count; i++) {
		if (!readFencePoint(polygon.dataman_index + i, vertex_i)) {
			break;
		}

		if (!frame_supported(vertex_i.frame)) {
			VYR_ERR("Frame type %i not supported", static_cast<int>(vertex_i.frame));
			break;
		}

		// True only if the edge's ends lie on different sides of the point's longitude. This also
		// rules out equal longitudes, so the division below cannot be by zero, and a corner shared
		// by two edges is not counted twice.
		if ((lon <= vertex_i.lon) != (lon <= vertex_j.lon)) {
			// The latitude at which the edge crosses the point's longitude. In a square from 0 to
			// 10 degrees, the point 5, 5 lies below the crossing at 10 but not the one at 0: one
			// toggle, inside. Latitude -1 lies below both: two toggles, outside.
			const double x = (vertex_j.lat - vertex_i.lat) * (lon - vertex_i.lon) / (vertex_j.lon - vertex_i.lon) +
					 vertex_i.lat;

			if (lat <= x) {
				c = !c;
			}
		}

		vertex_j = vertex_i;
	}

	return c;
}

bool Geofence::insideCircle(const PolygonInfo &circle, double lat, double lon, float altitude)
{
	mission_fence_point_s center;

	if (!readFencePoint(circle.dataman_index, center)) {
		VYR_ERR("dm_read failed");
		return false;
	}

	if (!frame_supported(center.frame)) {
		VYR_ERR("Frame type %i not supported", static_cast<int>(center.frame));
		return false;
	}

	// The first point ever tested becomes the origin and is kept for later calls. Point and center
	// are projected from the same origin, so their difference gives the offset in metres.
	if (!_projection_reference.isInitialized()) {
		_projection_reference.initReference(lat, lon, hrt_absolute_time());
	}

	float x1, y1, x2, y2;
	_projection_reference.project(lat, lon, x1, y1);
	_projection_reference.project(center.lat, center.lon, x2, y2);
	const float dx = x1 - x2;
	const float dy = y1 - y2;
	// Comparing squares avoids a square root. The rim counts as outside: with radius 100, offsets
	// of 60 and 80 give 10000 < 10000, which is false.
	return dx * dx + dy * dy < circle.circle_radius * circle.circle_radius;
}

bool Geofence::isInsidePolygonOrCircle(double lat, double lon, float altitude)
{
	// A changed fence is being loaded: nothing to test against yet.
	if (!_fence_updated || _num_polygons == 0) {
		return true;
	}

	const float altitude_min = _altitude_min.load();
	const float altitude_max = _altitude_max.load();

	// The band applies only if the maximum exceeds the minimum, so two equal values switch it off.
	// With 0 and 120, an altitude of 121 is refused.
	if (altitude_max > altitude_min && (altitude > altitude_max || altitude < altitude_min)) {
		return false;
	}

	// Every fence is tested, so that each reports its own item problems.
	bool inside = true;

	for (int i = 0; i < _num_polygons; i++) {
		// The call stands left of the && on purpose; the other way round, a first failure would
		// skip the remaining fences.
		inside = checkPointAgainstPolygonCircle(_polygons[i], lat, lon, altitude) && inside;
	}

	return inside;
}

bool Geofence::isCloserThanMaxDistToHome(double lat, double lon, float altitude)
{
	const float max_distance = _param_gf_max_hor_dist.get();
	const home_position_s &home = *_navigator->get_home_position();

	if (max_distance <= kNoLimit || !home.valid_alt || !home.valid_hpos) {
		return true;
	}

	float dist_xy = -1.f;
	float dist_z = -1.f;
	get_distance_to_point_global_wgs84(lat, lon, altitude, home.lat, home.lon, home.alt, &dist_xy, &dist_z);
	// Only the horizontal part is compared, and a point exactly at the limit is refused.
	return dist_xy < max_distance;
}

bool Geofence::isBelowMaxAltitude(float altitude)
{
	const float max_height = _param_gf_max_ver_dist.get();
	const home_position_s &home = *_navigator->get_home_position();

	if (max_height > kNoLimit && home.valid_alt) {
		// Height counts from home: with a limit of 120 and home at 500, an altitude of 619 passes
		// and 620 does not.
		return altitude - home.alt < max_height;
	}

	return true;
}

bool Geofence::checkPointAgainstAllGeofences(double lat, double lon, float altitude)
{
	// Evaluation stops at the first failing check, so the stored fences are looked at only for
	// points within both home limits.
	return isCloserThanMaxDistToHome(lat, lon, altitude) && isBelowMaxAltitude(altitude) &&
	       isInsidePolygonOrCircle(lat, lon, altitude);
}

bool Geofence::isHomeRequired()
{
	// Both limits pass every point while home is not valid, so they have an effect only once home
	// is known.
	return _param_gf_max_hor_dist.get() > kNoLimit || _param_gf_max_ver_dist.get() > kNoLimit ||
	       _param_gf_action.get() == 3;
}

void Geofence::printStatus()
{
	int polygons_inclusion = 0;
	int polygons_exclusion = 0;
	int circles_inclusion = 0;
	int circles_exclusion = 0;
	int total_vertices = 0;

	vyr_mutex_lock(&_polygons_lock);

	for (int i = 0; i < _num_polygons; i++) {
		switch (_polygons[i].fence_type) {
		case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
			polygons_inclusion++;
			total_vertices += _polygons[i].vertex_count;
			break;

		case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
			polygons_exclusion++;
			total_vertices += _polygons[i].vertex_count;
			break;

		case NAV_CMD_FENCE_CIRCLE_INCLUSION:
			circles_inclusion++;
			break;

		case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
			circles_exclusion++;
			break;
		}
	}

	// Released before printing, so that console output does not hold up a fence update.
	vyr_mutex_unlock(&_polygons_lock);

	VYR_INFO("Geofence: %i inclusion, %i exclusion polygons, %i inclusion circles, %i exclusion circles, %i total vertices",
		 polygons_inclusion, polygons_exclusion, circles_inclusion, circles_exclusion, total_vertices);
}

// Blocks on storage, unlike run(). Vertices are written as they are parsed, a second pass adds the
// total count and builds the checksum, and the stats record then switches areas. Returns 0 only if
// that last write succeeds.
int Geofence::loadFromFile(const char *filename)
{
	(void)filename; // the import file is always the one on the SD card

	mission_stats_entry_s stats;

	if (!_dataman_client.readSync(DM_KEY_FENCE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&stats),
				      sizeof(mission_stats_entry_s), kImportTimeoutUs)) {
		VYR_ERR("Could not read fence dataman state");
		return -1;
	}

	// Write the area not in use, so that the fence in force stays intact until the end.
	const dm_item_t target = stats.dataman_id == DM_KEY_FENCE_POINTS_0 ? DM_KEY_FENCE_POINTS_1 : DM_KEY_FENCE_POINTS_0;

	const int fd = vyr_open(kGeofenceFile, O_RDONLY);

	if (fd < 0) {
		return -1;
	}

	LineReader reader(fd);
	char line[120];
	bool altitude_line_read = false;
	int vertices = 0;
	int result = -1;

	while (reader.gets(line, sizeof(line))) {
		const char *p = line;

		while (isspace(static_cast<unsigned char>(*p))) {
			p++;
		}

		// Comment lines may be indented, but an empty line must have its line feed in the first
		// column.
		if (*p == '#' || line[0] == '\n') {
			continue;
		}

		// The first line that is not skipped must hold the two altitudes; each one after it is a
		// vertex.
		if (!altitude_line_read) {
			float altitude_min, altitude_max;

			if (sscanf(p, "%f %f", &altitude_min, &altitude_max) != 2) {
				vyr_close(fd);
				return -1;
			}

			_altitude_min.store(altitude_min);
			_altitude_max.store(altitude_max);
			VYR_INFO("Geofence: alt min: %.4f, alt_max: %.4f", static_cast<double>(altitude_min),
				 static_cast<double>(altitude_max));
			altitude_line_read = true;
			continue;
		}

		mission_fence_point_s vertex{};
		// Every vertex gets the same type, so a file describes a single inclusion polygon. Its
		// vertex_count stays 0 for now, because the total is known only at the end of the file.
		vertex.nav_cmd = NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION;
		vertex.frame = NAV_FRAME_GLOBAL;

		if (strncmp(p, "DMS", 3) == 0) {
			// The pattern is matched from the start of the line: blanks before "DMS" fail.
			double lat_d, lat_m, lat_s, lon_d, lon_m, lon_s;

			if (sscanf(line, "DMS %lf %lf %lf %lf %lf %lf", &lat_d, &lat_m, &lat_s, &lon_d, &lon_m, &lon_s) != 6) {
				VYR_ERR("Scanf to parse DMS geofence vertex failed.");
				vyr_close(fd);
				return -1;
			}

			// For example, 47 23 51 becomes 47 + 0.38333 + 0.01417 = 47.3975 degrees.
			vertex.lat = lat_d + lat_m / 60.0 + lat_s / 3600.0;
			vertex.lon = lon_d + lon_m / 60.0 + lon_s / 3600.0;

		} else if (sscanf(line, "%lf %lf", &vertex.lat, &vertex.lon) != 2) {
			VYR_ERR("Scanf to parse geofence vertex failed.");
			vyr_close(fd);
			return -1;
		}

		if (!_dataman_client.writeSync(target, vertices, reinterpret_cast<uint8_t *>(&vertex),
					       sizeof(mission_fence_point_s), kImportTimeoutUs)) {
			// The stats record still names the other area here, so the points already written are
			// not picked up by a reload.
			vyr_close(fd);
			return -1;
		}

		VYR_INFO("Geofence: point: %d, lat %.5lf: lon: %.5lf", vertices, vertex.lat, vertex.lon);
		vertices++;
	}

	if (altitude_line_read && vertices > 2) {
		operatorText(MAVLINK_LOG_SEVERITY_INFO, "Geofence imported\t");
		/* EVENT
		 * The fence file on the SD card was imported.
		 */
		events::send(events::ID("navigator_geofence_imported"), events::LogLevel::Info, "Geofence imported");

		uint32_t crc = 0;

		for (int index = 0; index < vertices; index++) {
			mission_fence_point_s vertex;

			if (!_dataman_client.readSync(target, index, reinterpret_cast<uint8_t *>(&vertex), sizeof(mission_fence_point_s),
						      kImportTimeoutUs)) {
				continue;
			}

			// Each vertex gets the total, though _updateFence() takes it from the first one only.
			vertex.vertex_count = static_cast<uint16_t>(vertices);

			// Starting from zero keeps params and the zero byte at 0; the vertex count is
			// therefore not part of the checksum.
			FenceChecksumRecord record{};
			record.frame = vertex.frame;
			record.nav_cmd = vertex.nav_cmd;
			record.lat = static_cast<float>(vertex.lat);
			record.lon = static_cast<float>(vertex.lon);
			record.alt = vertex.alt;
			// Each step continues from the previous value, so the result depends on the order of
			// the vertices as well as their content.
			crc = crc32part(reinterpret_cast<const uint8_t *>(&record), sizeof(record), crc);

			(void)_dataman_client.writeSync(target, index, reinterpret_cast<uint8_t *>(&vertex),
							sizeof(mission_fence_point_s), kImportTimeoutUs);
		}

		mission_stats_entry_s new_stats{};
		// run() compares this id with the one in use, so importing the same points again does not
		// reload them.
		new_stats.opaque_id = crc;
		new_stats.num_items = static_cast<uint16_t>(vertices);
		new_stats.dataman_id = target;

		// Written last, because this record is what makes the new area the valid one.
		if (_dataman_client.writeSync(DM_KEY_FENCE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&new_stats),
					      sizeof(mission_stats_entry_s), kImportTimeoutUs)) {
			result = 0;
		}

	} else {
		operatorText(MAVLINK_LOG_SEVERITY_CRITICAL, "Geofence: import error\t");
		/* EVENT
		 * The fence file on the SD card has no altitude line or fewer than three vertices.
		 */
		events::send(events::ID("navigator_geofence_import_failed"), events::LogLevel::Critical,
			     "Geofence: import error");
	}

	// Also set after an import error: run() then finds the stored id unchanged and goes back to
	// READY with the same fence.
	_initiate_fence_updated.store(true);
	vyr_close(fd);
	return result;
}
