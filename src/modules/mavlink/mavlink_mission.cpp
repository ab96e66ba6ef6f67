#define MODULE_NAME "mavlink"

#include "mavlink_mission.h"

#include "mavlink_main.h"

#include <vyr/sem.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>

#include <new>
#include <stdio.h>

using mavlink_mission::WireItem;

MavlinkMissionManager::Shared MavlinkMissionManager::_shared;

namespace
{

// The one lock of the shared mission state (see the header).
vyr_mutex_t g_mission_lock = VYR_MUTEX_INITIALIZER;

bool is_fence_or_rally_command(uint16_t command)
{
	return command == MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION || command == MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION
	       || command == MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION || command == MAV_CMD_NAV_FENCE_CIRCLE_EXCLUSION
	       || command == MAV_CMD_NAV_RALLY_POINT;
}

} // namespace

class MavlinkMissionManager::Lock
{
public:
	Lock() { vyr_mutex_lock(&g_mission_lock); }
	~Lock() { vyr_mutex_unlock(&g_mission_lock); }
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;
};

MavlinkMissionManager::MavlinkMissionManager(Mavlink &mavlink) :
	_mavlink(mavlink)
{
}

MavlinkMissionManager::~MavlinkMissionManager()
{
	Lock lock;

	if (_state == MAVLINK_WPM_STATE_GETLIST) {
		_shared.transfer_in_progress = false;
	}

	delete _dataman_client;
}

dm_item_t MavlinkMissionManager::other_area(uint8_t mission_type, dm_item_t active)
{
	switch (mission_type) {
	case MAV_MISSION_TYPE_MISSION:
		return active == DM_KEY_WAYPOINTS_OFFBOARD_0 ? DM_KEY_WAYPOINTS_OFFBOARD_1 : DM_KEY_WAYPOINTS_OFFBOARD_0;

	case MAV_MISSION_TYPE_FENCE:
		return active == DM_KEY_FENCE_POINTS_0 ? DM_KEY_FENCE_POINTS_1 : DM_KEY_FENCE_POINTS_0;

	case MAV_MISSION_TYPE_RALLY:
		return active == DM_KEY_SAFE_POINTS_0 ? DM_KEY_SAFE_POINTS_1 : DM_KEY_SAFE_POINTS_0;

	default:
		return active;
	}
}

// ---- the store ----

void MavlinkMissionManager::init_store()
{
	if (_dataman_client != nullptr) {
		return;
	}

	// Without a running store (none configured, or not started yet) nothing waits for one: a
	// client would wait for its id and the first read would wait 5 s, on every link, and a link
	// could not stop meanwhile. The store advertises its answers while it runs.
	if (orb_exists(ORB_ID(dataman_response), 0) != 0) {
		return;
	}

	_dataman_client = new (std::nothrow) DatamanClient();

	if (!_shared.dataman_init) {
		_shared.dataman_init = true;
		mission_s mission_state{};

		if (read_store(DM_KEY_MISSION_STATE, 0, &mission_state, sizeof(mission_state))) {
			init_offboard_mission(mission_state);
			load_geofence_stats();
			load_safepoint_stats();

		} else {
			VYR_WARN("offboard mission init failed");
		}

		update_active_mission(_shared.mission_dataman_id, _shared.count[kMission], _shared.current_seq,
				      _shared.crc32[kMission], false);
	}

	_my_mission_dataman_id = _shared.mission_dataman_id;
	_my_fence_dataman_id = _shared.fence_dataman_id;
	_my_safepoint_dataman_id = _shared.safepoint_dataman_id;
}

bool MavlinkMissionManager::read_store(dm_item_t item, uint32_t index, void *buffer, uint32_t length)
{
	return _dataman_client != nullptr
	       && _dataman_client->readSync(item, index, static_cast<uint8_t *>(buffer), length, kStoreTimeoutUs);
}

bool MavlinkMissionManager::write_store(dm_item_t item, uint32_t index, const void *buffer, uint32_t length,
					hrt_abstime timeout)
{
	return _dataman_client != nullptr
	       && _dataman_client->writeSync(item, index, static_cast<const uint8_t *>(buffer), length, timeout);
}

void MavlinkMissionManager::init_offboard_mission(const mission_s &mission)
{
	_shared.mission_dataman_id = static_cast<dm_item_t>(mission.mission_dataman_id);
	_my_mission_dataman_id = _shared.mission_dataman_id;
	_shared.count[kMission] = mission.count;
	_shared.crc32[kMission] = mission.mission_id;
	_shared.current_seq = mission.current_seq;
	_land_start_marker = mission.land_start_index;
	_land_marker = mission.land_index;
}

bool MavlinkMissionManager::load_geofence_stats()
{
	mission_stats_entry_s stats{};

	if (!read_store(DM_KEY_FENCE_POINTS_STATE, 0, &stats, sizeof(stats))) {
		return false;
	}

	_shared.count[kFence] = stats.num_items;
	_shared.crc32[kFence] = stats.opaque_id;
	_shared.fence_dataman_id = static_cast<dm_item_t>(stats.dataman_id);
	_my_fence_dataman_id = _shared.fence_dataman_id;
	return true;
}

bool MavlinkMissionManager::load_safepoint_stats()
{
	mission_stats_entry_s stats{};

	if (!read_store(DM_KEY_SAFE_POINTS_STATE, 0, &stats, sizeof(stats))) {
		return false;
	}

	_shared.count[kRally] = stats.num_items;
	_shared.crc32[kRally] = stats.opaque_id;
	_shared.safepoint_dataman_id = static_cast<dm_item_t>(stats.dataman_id);
	_my_safepoint_dataman_id = _shared.safepoint_dataman_id;
	return true;
}

void MavlinkMissionManager::update_active_mission(dm_item_t dataman_id, uint16_t count, int32_t seq, uint32_t crc32,
		bool write)
{
	_shared.mission_dataman_id = dataman_id;
	_my_mission_dataman_id = dataman_id;
	_shared.count[kMission] = count;
	_shared.crc32[kMission] = crc32;
	_shared.current_seq = seq;

	mission_s mission{};
	mission.timestamp = hrt_absolute_time();
	mission.current_seq = seq;
	mission.land_start_index = _land_start_marker;
	mission.land_index = _land_marker;
	mission.mission_id = crc32;
	mission.geofence_id = _shared.crc32[kFence];
	mission.safe_points_id = _shared.crc32[kRally];
	mission.count = count;
	mission.mission_dataman_id = dataman_id;
	mission.fence_dataman_id = _shared.fence_dataman_id;
	mission.safepoint_dataman_id = _shared.safepoint_dataman_id;

	// The items are in their area before this record names it: the record is what makes a new
	// set active, also for the next start.
	if (write && !write_store(DM_KEY_MISSION_STATE, 0, &mission, sizeof(mission))) {
		VYR_ERR("Can't update mission state in Dataman");
	}

	if (_shared.mission_pub == nullptr) {
		_shared.mission_pub = orb_advertise(ORB_ID(mission), &mission);

	} else {
		orb_publish(ORB_ID(mission), _shared.mission_pub, &mission);
	}
}

int MavlinkMissionManager::update_geofence_count(dm_item_t dataman_id, uint16_t count, uint32_t crc32)
{
	const mission_stats_entry_s stats{crc32, count, static_cast<uint8_t>(dataman_id), 0};

	// The area becomes active only together with its count and id: a failed write keeps the
	// previous fence whole.
	if (write_store(DM_KEY_FENCE_POINTS_STATE, 0, &stats, sizeof(stats))) {
		_shared.fence_dataman_id = dataman_id;
		_my_fence_dataman_id = dataman_id;
		_shared.count[kFence] = count;
		_shared.crc32[kFence] = crc32;
		update_active_mission(_shared.mission_dataman_id, _shared.count[kMission], _shared.current_seq,
				      _shared.crc32[kMission], false);
		return 0;
	}

	if (_filesystem_errcount++ < 2) {
		_mavlink.send_statustext_critical("Mission storage: Unable to write to microSD\t");
		/* EVENT
		 * The fence could not be stored: the previous fence stays in use.
		 */
		events::send(events::ID("mavlink_mission_storage_write_failure2"), events::LogLevel::Critical,
			     "Mission storage: unable to write to sdcard");
	}

	return -1;
}

int MavlinkMissionManager::update_safepoint_count(dm_item_t dataman_id, uint16_t count, uint32_t crc32)
{
	const mission_stats_entry_s stats{crc32, count, static_cast<uint8_t>(dataman_id), 0};

	if (write_store(DM_KEY_SAFE_POINTS_STATE, 0, &stats, sizeof(stats))) {
		_shared.safepoint_dataman_id = dataman_id;
		_my_safepoint_dataman_id = dataman_id;
		_shared.count[kRally] = count;
		_shared.crc32[kRally] = crc32;
		update_active_mission(_shared.mission_dataman_id, _shared.count[kMission], _shared.current_seq,
				      _shared.crc32[kMission], false);
		return 0;
	}

	if (_filesystem_errcount++ < 2) {
		_mavlink.send_statustext_critical("Mission storage: Unable to write to microSD\t");
		/* EVENT
		 * The rally points could not be stored: the previous rally points stay in use.
		 */
		events::send(events::ID("mavlink_mission_storage_write_failure3"), events::LogLevel::Critical,
			     "Mission storage: unable to write to sdcard");
	}

	return -1;
}

bool MavlinkMissionManager::clear_kind(uint8_t mission_type)
{
	switch (mission_type) {
	case MAV_MISSION_TYPE_MISSION:
		_land_start_marker = -1;
		_land_marker = -1;
		update_active_mission(other_area(MAV_MISSION_TYPE_MISSION, _shared.mission_dataman_id), 0, 0, 0, true);
		return true;

	case MAV_MISSION_TYPE_FENCE:
		return update_geofence_count(other_area(MAV_MISSION_TYPE_FENCE, _shared.fence_dataman_id), 0, 0) == 0;

	case MAV_MISSION_TYPE_RALLY:
		return update_safepoint_count(other_area(MAV_MISSION_TYPE_RALLY, _shared.safepoint_dataman_id), 0, 0) == 0;

	default:
		VYR_ERR("mission type %u not handled", mission_type);
		return true;
	}
}

// ---- helpers ----

uint16_t MavlinkMissionManager::current_max_item_count() const
{
	return _mission_type < 3 ? kMaxCount[_mission_type] : 0;
}

uint16_t MavlinkMissionManager::current_item_count() const
{
	return _mission_type < 3 ? _shared.count[_mission_type] : 0;
}

bool MavlinkMissionManager::addressed_to_us(uint8_t target_system, uint8_t target_component) const
{
	return target_system == mavlink_system.sysid
	       && (target_component == mavlink_system.compid || target_component == MAV_COMP_ID_MISSIONPLANNER
		   || target_component == 0);
}

bool MavlinkMissionManager::from_partner(const mavlink_message_t *msg) const
{
	return msg->sysid == _transfer_partner_sysid && msg->compid == _transfer_partner_compid;
}

void MavlinkMissionManager::switch_to_idle_state()
{
	_state = MAVLINK_WPM_STATE_IDLE;
}

void MavlinkMissionManager::end_transfer()
{
	switch_to_idle_state();
	_shared.transfer_in_progress = false;
}

// ---- sending ----

void MavlinkMissionManager::send_mission_ack(uint8_t sysid, uint8_t compid, uint8_t type, uint32_t opaque_id)
{
	send_mission_ack(sysid, compid, type, static_cast<uint8_t>(_mission_type), opaque_id);
}

void MavlinkMissionManager::send_mission_ack(uint8_t sysid, uint8_t compid, uint8_t type, uint8_t mission_type,
		uint32_t opaque_id)
{
	mavlink_mission_ack_t ack{};
	ack.target_system = sysid;
	ack.target_component = compid;
	ack.type = type;
	ack.mission_type = mission_type;
	ack.opaque_id = opaque_id;
	mavlink_msg_mission_ack_send_struct(_mavlink.get_channel(), &ack);
}

void MavlinkMissionManager::send_mission_count(uint8_t sysid, uint8_t compid, uint16_t count, uint8_t mission_type,
		uint32_t opaque_id)
{
	_time_last_sent = hrt_absolute_time();
	mavlink_mission_count_t wpc{};
	wpc.target_system = sysid;
	wpc.target_component = compid;
	wpc.count = count;
	wpc.mission_type = mission_type;
	wpc.opaque_id = opaque_id;
	mavlink_msg_mission_count_send_struct(_mavlink.get_channel(), &wpc);
}

void MavlinkMissionManager::send_mission_current(int32_t seq)
{
	update_mission_state();
	const uint16_t count = _shared.count[kMission];
	mavlink_mission_current_t wpc{};
	wpc.seq = static_cast<uint16_t>(seq);
	wpc.total = count > 0 ? count : UINT16_MAX;
	wpc.mission_state = _mission_state;
	wpc.mission_mode = _mission_mode;
	wpc.mission_id = _shared.crc32[kMission];
	wpc.fence_id = _shared.crc32[kFence];
	wpc.rally_points_id = _shared.crc32[kRally];
	mavlink_msg_mission_current_send_struct(_mavlink.get_channel(), &wpc);
}

void MavlinkMissionManager::send_mission_request(uint8_t sysid, uint8_t compid, uint16_t seq)
{
	if (seq >= current_max_item_count()) {
		_mavlink.send_statustext_critical("ERROR: Waypoint index exceeds list capacity\t");
		/* EVENT
		 * @arg1 max_count
		 * The ground station sent more items than the list holds.
		 */
		events::send<uint16_t>(events::ID("mavlink_mission_wp_index_exceeds_list"), events::LogLevel::Error,
				       "Waypoint index exceeds list capacity (maximum: {1})", current_max_item_count());
		return;
	}

	_time_last_sent = hrt_absolute_time();

	if (_int_mode) {
		mavlink_mission_request_int_t wpr{};
		wpr.target_system = sysid;
		wpr.target_component = compid;
		wpr.seq = seq;
		wpr.mission_type = static_cast<uint8_t>(_mission_type);
		mavlink_msg_mission_request_int_send_struct(_mavlink.get_channel(), &wpr);

	} else {
		mavlink_mission_request_t wpr{};
		wpr.target_system = sysid;
		wpr.target_component = compid;
		wpr.seq = seq;
		wpr.mission_type = static_cast<uint8_t>(_mission_type);
		mavlink_msg_mission_request_send_struct(_mavlink.get_channel(), &wpr);
	}
}

void MavlinkMissionManager::send_mission_item(uint8_t sysid, uint8_t compid, uint16_t seq)
{
	mission_item_s item{};
	bool read_ok;

	switch (_mission_type) {
	case MAV_MISSION_TYPE_FENCE: {
			mission_fence_point_s point{};
			read_ok = read_store(_shared.fence_dataman_id, seq, &point, sizeof(point));

			if (read_ok) {
				item = mavlink_mission::fence_point_to_item(point);
			}

			break;
		}

	case MAV_MISSION_TYPE_RALLY:
		read_ok = read_store(_shared.safepoint_dataman_id, seq, &item, sizeof(item));
		break;

	case MAV_MISSION_TYPE_MISSION:
		read_ok = read_store(_shared.mission_dataman_id, seq, &item, sizeof(item));
		break;

	default:
		_mavlink.send_statustext_critical("Received unknown mission type, abort.\t");
		/* EVENT
		 * A download asked for a list kind that does not exist.
		 */
		events::send(events::ID("mavlink_mission_recv_unknown_mis_type"), events::LogLevel::Error,
			     "Received unknown mission type, abort");
		read_ok = read_store(_shared.mission_dataman_id, seq, &item, sizeof(item));
		break;
	}

	if (!read_ok) {
		send_mission_ack(sysid, compid, MAV_MISSION_ERROR);

		if (_filesystem_errcount++ < 2) {
			char text[64];
			snprintf(text, sizeof(text), "Mission storage: Unable to read from storage, type: %d\t",
				 static_cast<int>(_mission_type));
			_mavlink.send_statustext_critical(text);
			/* EVENT
			 * @arg1 mission_type
			 * An item could not be read from the mission store.
			 */
			events::send<uint8_t>(events::ID("mavlink_mission_storage_read_failure"), events::LogLevel::Error,
					      "Mission storage: unable to read from storage, type: {1}",
					      static_cast<uint8_t>(_mission_type));
		}

		return;
	}

	_time_last_sent = hrt_absolute_time();
	WireItem wire = mavlink_mission::format_mission_item(item, _int_mode, static_cast<uint8_t>(_mission_type));
	wire.seq = seq;
	wire.current = seq == _shared.current_seq ? 1 : 0;

	if (_int_mode) {
		mavlink_mission_item_int_t m;
		mavlink_mission::to_message(wire, sysid, compid, m);
		mavlink_msg_mission_item_int_send_struct(_mavlink.get_channel(), &m);

	} else {
		mavlink_mission_item_t m;
		mavlink_mission::to_message(wire, sysid, compid, m);
		mavlink_msg_mission_item_send_struct(_mavlink.get_channel(), &m);
	}
}

void MavlinkMissionManager::send_mission_item_reached(uint16_t seq)
{
	mavlink_mission_item_reached_t wp_reached{};
	wp_reached.seq = seq;
	mavlink_msg_mission_item_reached_send_struct(_mavlink.get_channel(), &wp_reached);
}

// ---- periodic work ----

void MavlinkMissionManager::check_active_mission()
{
	if (_mavlink.get_mode() == MAVLINK_MODE_IRIDIUM) {
		return;
	}

	Lock lock;
	init_store();

	if (!_mission_sub.update()) {
		return;
	}

	const mission_s &mission = _mission_sub.get();

	if (mission.geofence_id != _shared.crc32[kFence] || mission.fence_dataman_id != _my_fence_dataman_id) {
		load_geofence_stats();
	}

	if (mission.safe_points_id != _shared.crc32[kRally] || mission.safepoint_dataman_id != _my_safepoint_dataman_id) {
		load_safepoint_stats();
	}

	if (mission.mission_id != _shared.crc32[kMission] || mission.mission_dataman_id != _my_mission_dataman_id) {
		init_offboard_mission(mission);
	}
}

void MavlinkMissionManager::update_mission_state()
{
	vehicle_status_s status;

	if (!_vehicle_status_sub.update(&status)) {
		return;
	}

	const bool flying_mission = status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION
				    || status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF
				    || status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_LAND;
	_mission_mode = flying_mission ? MISSION_MODE_ACTIVE : MISSION_MODE_SUSPENDED;
	const mission_result_s &result = _mission_result_sub.get();

	if (_shared.count[kMission] == 0 || !result.valid) {
		_mission_state = MISSION_STATE_NO_MISSION;

	} else if (result.finished) {
		_mission_state = MISSION_STATE_COMPLETE;

	} else if (_mission_mode == MISSION_MODE_ACTIVE) {
		_mission_state = MISSION_STATE_ACTIVE;

	} else if (result.seq_reached >= 0) {
		_mission_state = MISSION_STATE_PAUSED;

	} else if (result.seq_current == 0) {
		_mission_state = MISSION_STATE_NOT_STARTED;
	}
}

void MavlinkMissionManager::report_mission_result(const mission_result_s &result)
{
	// A result is news when the navigator's current item moved, or when ours is unknown (an
	// upload that named none): one that repeats the navigator's last item must not undo an item
	// a MISSION_SET_CURRENT made current after it.
	const bool navigator_moved = _last_result_seq != result.seq_current;
	_last_result_seq = result.seq_current;

	if (navigator_moved || _shared.current_seq < 0) {
		_shared.current_seq = result.seq_current;

		if (result.seq_total > 0) {
			if (result.seq_current < result.seq_total) {
				send_mission_current(_shared.current_seq);

			} else {
				_mavlink.send_statustext_critical("ERROR: wp index out of bounds\t");
				/* EVENT
				 * @arg1 current
				 * @arg2 total
				 * The navigator reported a current item beyond the mission.
				 */
				events::send<uint16_t, uint16_t>(events::ID("mavlink_mission_wp_index_out_of_bounds"),
								 events::LogLevel::Error, "Waypoint index out of bounds (current {1}, total {2})",
								 result.seq_current, result.seq_total);
			}
		}
	}

	if (_last_reached != result.seq_reached) {
		_last_reached = result.seq_reached;
		_reached_sent_count = 0;

		if (result.seq_total > 0 && result.seq_reached >= 0) {
			send_mission_item_reached(static_cast<uint16_t>(result.seq_reached));
		}
	}

	if (result.item_do_jump_changed && result.seq_total > 0 && result.item_changed_index < result.seq_total
	    && _state == MAVLINK_WPM_STATE_IDLE) {
		// A jump counter changed: the ground station gets the item again.
		_mission_type = MAV_MISSION_TYPE_MISSION;
		send_mission_item(_transfer_partner_sysid, _transfer_partner_compid, result.item_changed_index);
	}
}

void MavlinkMissionManager::send()
{
	if (_mavlink.get_mode() == MAVLINK_MODE_IRIDIUM) {
		return;
	}

	Lock lock;
	init_store();
	const hrt_abstime now = hrt_absolute_time();

	// The navigator may publish several results between two rounds (the last item reached, then
	// the mission finished and the mode left, which clears the reached item): each is reported in
	// turn, so the ground station hears of every item reached. At most the topic's queue per round.
	bool new_result = false;

	for (unsigned i = 0; i < mission_result_s::ORB_QUEUE_LENGTH && _mission_result_sub.update(); i++) {
		new_result = true;
		report_mission_result(_mission_result_sub.get());
	}

	send_held_ack(now);

	if (!new_result && _slow_rate_limiter.check(now)) {
		send_mission_current(_shared.current_seq);

		if (_shared.count[kMission] > 0 && _shared.current_seq >= 0 && _last_reached >= 0 && _reached_sent_count < 10) {
			send_mission_item_reached(static_cast<uint16_t>(_last_reached));
			_reached_sent_count++;
		}
	}

	if (_state != MAVLINK_WPM_STATE_IDLE && _time_last_recv > 0 && now - _time_last_recv > kProtocolTimeoutUs) {
		_mavlink.send_statustext_critical("Operation timeout\t");
		/* EVENT
		 * The ground station stopped answering during a mission transfer.
		 */
		events::send(events::ID("mavlink_mission_op_timeout"), events::LogLevel::Error,
			     "Operation timeout, aborting transfer");

		// Only an upload holds the system's one upload slot; a download ending here must not
		// free the slot of an upload running on another link.
		if (_state == MAVLINK_WPM_STATE_GETLIST) {
			_shared.transfer_in_progress = false;
		}

		switch_to_idle_state();
	}

	// The silence is judged first: with rounds further apart than the retry interval (a busy
	// processor), every round would otherwise repeat the request and end there, and the
	// transfer would never time out.
	if (_state == MAVLINK_WPM_STATE_GETLIST && _time_last_sent > 0 && now - _time_last_sent > kRetryTimeoutUs) {
		send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, _transfer_seq);
		return;
	}

	if (_state == MAVLINK_WPM_STATE_IDLE) {
		_time_last_sent = 0;
		_time_last_recv = 0;
	}
}

// ---- received messages ----

void MavlinkMissionManager::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_MISSION_ACK:
	case MAVLINK_MSG_ID_MISSION_SET_CURRENT:
	case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
	case MAVLINK_MSG_ID_MISSION_REQUEST:
	case MAVLINK_MSG_ID_MISSION_REQUEST_INT:
	case MAVLINK_MSG_ID_MISSION_COUNT:
	case MAVLINK_MSG_ID_MISSION_ITEM:
	case MAVLINK_MSG_ID_MISSION_ITEM_INT:
	case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
		break;

	default:
		return;
	}

	Lock lock;
	init_store();

	switch (msg->msgid) {
	case MAVLINK_MSG_ID_MISSION_ACK: handle_mission_ack(msg); break;

	case MAVLINK_MSG_ID_MISSION_SET_CURRENT: handle_mission_set_current(msg); break;

	case MAVLINK_MSG_ID_MISSION_REQUEST_LIST: handle_mission_request_list(msg); break;

	case MAVLINK_MSG_ID_MISSION_REQUEST: handle_mission_request(msg, false); break;

	case MAVLINK_MSG_ID_MISSION_REQUEST_INT: handle_mission_request(msg, true); break;

	case MAVLINK_MSG_ID_MISSION_COUNT: handle_mission_count(msg); break;

	case MAVLINK_MSG_ID_MISSION_ITEM: handle_mission_item(msg, false); break;

	case MAVLINK_MSG_ID_MISSION_ITEM_INT: handle_mission_item(msg, true); break;

	case MAVLINK_MSG_ID_MISSION_CLEAR_ALL: handle_mission_clear_all(msg); break;

	default: break;
	}
}

void MavlinkMissionManager::handle_mission_ack(const mavlink_message_t *msg)
{
	mavlink_mission_ack_t wpa;
	mavlink_msg_mission_ack_decode(msg, &wpa);

	if (!addressed_to_us(wpa.target_system, wpa.target_component)) {
		return;
	}

	if (!from_partner(msg)) {
		_mavlink.send_statustext_critical("REJ. WP CMD: partner id mismatch\t");
		/* EVENT
		 * A mission acknowledgement came from another ground station than the one of the transfer.
		 */
		events::send(events::ID("mavlink_mission_partner_id_mismatch"), events::LogLevel::Error,
			     "Rejecting mission acknowledgement: partner id mismatch");
		return;
	}

	if (_state == MAVLINK_WPM_STATE_SENDLIST && wpa.mission_type == _mission_type) {
		_time_last_recv = hrt_absolute_time();
		switch_to_idle_state();

	} else if (_state == MAVLINK_WPM_STATE_GETLIST) {
		_time_last_recv = hrt_absolute_time();

		if (wpa.type == MAV_MISSION_UNSUPPORTED) {
			// The ground station does not speak this variant: ask again in the other one.
			_int_mode = !_int_mode;
			send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, _transfer_seq);

		} else if (wpa.type == MAV_MISSION_OPERATION_CANCELLED) {
			end_transfer();

		} else if (wpa.type != MAV_MISSION_ACCEPTED) {
			VYR_WARN("Mission ack result was %d", wpa.type);
		}
	}
}

void MavlinkMissionManager::handle_mission_set_current(const mavlink_message_t *msg)
{
	mavlink_mission_set_current_t wpc;
	mavlink_msg_mission_set_current_decode(msg, &wpc);

	if (!addressed_to_us(wpc.target_system, wpc.target_component)) {
		return;
	}

	if (_state != MAVLINK_WPM_STATE_IDLE) {
		_mavlink.send_statustext_critical("WPM: IGN WP CURR CMD: Busy\t");
		/* EVENT
		 * The current mission item cannot change during a mission transfer.
		 */
		events::send(events::ID("mavlink_mission_state_busy"), events::LogLevel::Error,
			     "Ignoring set current mission item command: busy");
		return;
	}

	_time_last_recv = hrt_absolute_time();

	if (wpc.seq < _shared.count[kMission]) {
		update_active_mission(_shared.mission_dataman_id, _shared.count[kMission], wpc.seq, _shared.crc32[kMission], true);

	} else {
		VYR_ERR("WPM: MISSION_SET_CURRENT seq=%d ERROR: not in list", wpc.seq);
		_mavlink.send_statustext_critical("WPM: WP CURR CMD: Not in list\t");
		/* EVENT
		 * The item asked to become current is not in the mission.
		 */
		events::send(events::ID("mavlink_mission_seq_out_of_bounds"), events::LogLevel::Error,
			     "New mission item to set as current is not in the mission");
	}
}

void MavlinkMissionManager::handle_mission_request_list(const mavlink_message_t *msg)
{
	mavlink_mission_request_list_t wprl;
	mavlink_msg_mission_request_list_decode(msg, &wprl);

	if (!addressed_to_us(wprl.target_system, wprl.target_component)) {
		return;
	}

	// A download whose last item went out ends with the next list request.
	if (_state == MAVLINK_WPM_STATE_SENDLIST && _transfer_seq == current_item_count()) {
		switch_to_idle_state();
	}

	if (_state == MAVLINK_WPM_STATE_IDLE
	    || (_state == MAVLINK_WPM_STATE_SENDLIST && _mission_type == wprl.mission_type && from_partner(msg))) {
		_state = MAVLINK_WPM_STATE_SENDLIST;
		_mission_type = wprl.mission_type;
		_time_last_recv = hrt_absolute_time();

		// The fence and rally state may have been changed by another writer of the store.
		if (_mission_type == MAV_MISSION_TYPE_FENCE) {
			load_geofence_stats();

		} else if (_mission_type == MAV_MISSION_TYPE_RALLY) {
			load_safepoint_stats();
		}

		_transfer_seq = 0;
		_transfer_count = current_item_count();
		_transfer_partner_sysid = msg->sysid;
		_transfer_partner_compid = msg->compid;
		const uint32_t opaque_id = _mission_type < 3 ? _shared.crc32[_mission_type] : 0;
		send_mission_count(_transfer_partner_sysid, _transfer_partner_compid, _transfer_count,
				   static_cast<uint8_t>(_mission_type), opaque_id);

	} else {
		_mavlink.send_statustext_info("Mission download request ignored, already active\t");
		/* EVENT
		 * A download is already running on this link.
		 */
		events::send(events::ID("mavlink_mission_req_ignored"), events::LogLevel::Warning,
			     "Mission download request ignored, already active");
	}
}

void MavlinkMissionManager::handle_mission_request(const mavlink_message_t *msg, bool int_variant)
{
	// MISSION_REQUEST and MISSION_REQUEST_INT have the same fields.
	mavlink_mission_request_int_t wpr;

	if (int_variant) {
		mavlink_msg_mission_request_int_decode(msg, &wpr);

	} else {
		mavlink_mission_request_t req;
		mavlink_msg_mission_request_decode(msg, &req);
		wpr.target_system = req.target_system;
		wpr.target_component = req.target_component;
		wpr.seq = req.seq;
		wpr.mission_type = req.mission_type;
	}

	if (!addressed_to_us(wpr.target_system, wpr.target_component)) {
		return;
	}

	_int_mode = int_variant;

	if (!from_partner(msg)) {
		_mavlink.send_statustext_critical("WPM: REJ. CMD: partner id mismatch\t");
		/* EVENT
		 * An item request came from another ground station than the one of the download.
		 */
		events::send(events::ID("mavlink_mission_partner_id_mismatch2"), events::LogLevel::Error,
			     "Rejecting mission item request: partner id mismatch");
		return;
	}

	if (_state == MAVLINK_WPM_STATE_IDLE) {
		return;
	}

	if (_state == MAVLINK_WPM_STATE_GETLIST) {
		_mavlink.send_statustext_critical("WPM: REJ. CMD: Busy\t");
		/* EVENT
		 * An item was requested while an upload runs.
		 */
		events::send(events::ID("mavlink_mission_mis_req_ignored_busy"), events::LogLevel::Error,
			     "Ignoring mission item request: busy");
		return;
	}

	if (wpr.mission_type != _mission_type) {
		VYR_WARN("WPM: Unexpected mission type (%u %u)", wpr.mission_type, _mission_type);
		return;
	}

	_time_last_recv = hrt_absolute_time();

	if (wpr.seq < current_item_count()) {
		if (wpr.seq == _transfer_seq) {
			_transfer_seq = wpr.seq + 1;
			send_mission_item(_transfer_partner_sysid, _transfer_partner_compid, wpr.seq);

		} else if (wpr.seq + 1 == _transfer_seq) {
			// The ground station lost the item: again.
			send_mission_item(_transfer_partner_sysid, _transfer_partner_compid, wpr.seq);

		} else {
			switch_to_idle_state();
			send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
			_mavlink.send_statustext_critical("WPM: REJ. CMD: Req. WP was unexpected\t");
			/* EVENT
			 * The ground station asked for an item out of order: the download ends.
			 */
			events::send(events::ID("mavlink_mission_wp_unexpected"), events::LogLevel::Error,
				     "Unexpected mission item request, aborting");
		}

	} else {
		switch_to_idle_state();
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		_mavlink.send_statustext_critical("WPM: REJ. CMD: Req. WP was unexpected\t");
		/* EVENT
		 * The ground station asked for an item beyond the list: the download ends.
		 */
		events::send(events::ID("mavlink_mission_wp_unexpected2"), events::LogLevel::Error,
			     "Requested mission item is beyond the list, aborting");
	}
}

void MavlinkMissionManager::handle_mission_count(const mavlink_message_t *msg)
{
	mavlink_mission_count_t wpc;
	mavlink_msg_mission_count_decode(msg, &wpc);

	if (!addressed_to_us(wpc.target_system, wpc.target_component)) {
		return;
	}

	if (_state == MAVLINK_WPM_STATE_GETLIST) {
		if (!from_partner(msg)) {
			send_mission_ack(msg->sysid, msg->compid, MAV_MISSION_ERROR, wpc.mission_type, 0);
			return;
		}

		_time_last_recv = hrt_absolute_time();

		if (_transfer_seq == 0) {
			// The first request got lost: again.
			send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, 0);

		} else {
			_mavlink.send_statustext_critical("WPM: REJ. CMD: Busy\t");
			/* EVENT
			 * A new item count arrived in the middle of an upload; the upload goes on.
			 */
			events::send(events::ID("mavlink_mission_getlist_busy"), events::LogLevel::Error,
				     "Mission upload busy, rejecting new item count");
			send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		}

		return;
	}

	if (_state == MAVLINK_WPM_STATE_SENDLIST) {
		_mavlink.send_statustext_critical("WPM: IGN MISSION_COUNT: Busy\t");
		/* EVENT
		 * An upload cannot start during a download on the same link.
		 */
		events::send(events::ID("mavlink_mission_ignore_mis_count"), events::LogLevel::Error,
			     "Mission download busy, ignoring item count");
		send_mission_ack(msg->sysid, msg->compid, MAV_MISSION_ERROR, wpc.mission_type, 0);
		return;
	}

	// Idle: one upload at a time in the whole system. The test and the claim happen under the
	// lock every manager takes, so a second link cannot claim it in between.
	if (_shared.transfer_in_progress) {
		send_mission_ack(msg->sysid, msg->compid, MAV_MISSION_ERROR, wpc.mission_type, 0);
		return;
	}

	_shared.transfer_in_progress = true;
	_upload_accepted_count = 0;
	_transfer_partner_sysid = msg->sysid;
	_transfer_partner_compid = msg->compid;
	_transfer_current_crc32 = 0;
	_mission_type = wpc.mission_type;
	_last_reached = -1;
	// The count is the partner's last message: an upload that never gets an item times out too.
	_time_last_recv = hrt_absolute_time();

	if (_mission_type < 3 && wpc.count > current_max_item_count()) {
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_NO_SPACE);
		_shared.transfer_in_progress = false;
		return;
	}

	if (wpc.count == 0) {
		const bool cleared = clear_kind(static_cast<uint8_t>(_mission_type));
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid,
				 cleared ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
		_shared.transfer_in_progress = false;
		return;
	}

	switch (_mission_type) {
	case MAV_MISSION_TYPE_MISSION:
		_transfer_dataman_id = other_area(MAV_MISSION_TYPE_MISSION, _shared.mission_dataman_id);
		break;

	case MAV_MISSION_TYPE_FENCE:
		_transfer_dataman_id = other_area(MAV_MISSION_TYPE_FENCE, _shared.fence_dataman_id);
		break;

	case MAV_MISSION_TYPE_RALLY:
		_transfer_dataman_id = other_area(MAV_MISSION_TYPE_RALLY, _shared.safepoint_dataman_id);
		break;

	default:
		VYR_ERR("mission type %u not handled", _mission_type);
		_shared.transfer_in_progress = false;
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_INVALID);
		return;
	}

	_transfer_count = wpc.count;
	_state = MAVLINK_WPM_STATE_GETLIST;
	_transfer_seq = 0;
	_transfer_current_seq = -1;
	_transfer_land_start_marker = -1;
	_transfer_land_marker = -1;
	send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, 0);
}

void MavlinkMissionManager::handle_mission_item(const mavlink_message_t *msg, bool int_variant)
{
	WireItem wire;
	uint8_t target_system;
	uint8_t target_component;

	if (int_variant) {
		mavlink_mission_item_int_t m;
		mavlink_msg_mission_item_int_decode(msg, &m);
		wire = mavlink_mission::from_message(m);
		target_system = m.target_system;
		target_component = m.target_component;

	} else {
		mavlink_mission_item_t m;
		mavlink_msg_mission_item_decode(msg, &m);
		wire = mavlink_mission::from_message(m);
		target_system = m.target_system;
		target_component = m.target_component;
	}

	if (!addressed_to_us(target_system, target_component)) {
		return;
	}

	_int_mode = int_variant;

	if (!from_partner(msg)) {
		_mavlink.send_statustext_critical("REJ. MIS ITEM: partner id mismatch\t");
		/* EVENT
		 * An item came from another ground station than the one of the upload.
		 */
		events::send(events::ID("mavlink_mission_item_partner_id_mismatch"), events::LogLevel::Error,
			     "Rejecting mission item: partner id mismatch");
		return;
	}

	if (wire.mission_type != _mission_type) {
		VYR_WARN("WPM: Unexpected mission type (%d %d)", wire.mission_type, _mission_type);
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		return;
	}

	if (_state == MAVLINK_WPM_STATE_IDLE) {
		if (wire.seq < _upload_accepted_count) {
			// An item of the upload that ended accepted comes again: the station resent one whose
			// answer was late, or missed the acknowledgement. The acknowledgement goes out again
			// (a held one goes out with the verdict); an error would undo the upload for it.
			if (_ack_held_since == 0) {
				send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ACCEPTED,
						 _transfer_current_crc32);
			}

		} else {
			_mavlink.send_statustext_critical("IGN MISSION_ITEM: No transfer\t");
			/* EVENT
			 * An item arrived without an upload.
			 */
			events::send(events::ID("mavlink_mission_no_transfer"), events::LogLevel::Error,
				     "Ignoring mission item: no transfer");
			send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		}

		return;
	}

	if (_state == MAVLINK_WPM_STATE_SENDLIST) {
		if (wire.seq < _upload_accepted_count) {
			return; // a late copy of an uploaded item while the station reads the list back
		}

		_mavlink.send_statustext_critical("IGN MISSION_ITEM: Busy\t");
		/* EVENT
		 * An item arrived during a download.
		 */
		events::send(events::ID("mavlink_mission_mis_item_busy"), events::LogLevel::Error,
			     "Ignoring mission item: busy");
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		return;
	}

	_time_last_recv = hrt_absolute_time();

	if (wire.seq != _transfer_seq) {
		return; // the expected item is requested again after the retry time
	}

	mission_item_s item;
	const uint8_t result = mavlink_mission::parse_mission_item(wire, item);

	if (result != MAV_MISSION_ACCEPTED) {
		_mavlink.send_statustext_critical("IGN MISSION_ITEM: Invalid item\t");
		/* EVENT
		 * An item of the upload has a frame, command or parameter this system does not take.
		 */
		events::send(events::ID("mavlink_mission_mis_item_invalid"), events::LogLevel::Error,
			     "Ignoring mission item: invalid item");
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, result);
		end_transfer();
		return;
	}

	_transfer_current_crc32 = mavlink_mission::crc32_for_mission_item(wire, _transfer_current_crc32);
	store_item(wire, item);
}

void MavlinkMissionManager::store_item(const WireItem &wire, const mission_item_s &item)
{
	bool written = false;

	switch (_mission_type) {
	case MAV_MISSION_TYPE_MISSION:
		if (is_fence_or_rally_command(item.nav_cmd)) {
			send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
			end_transfer();
			return;
		}

		written = write_store(_transfer_dataman_id, wire.seq, &item, sizeof(item));

		if (item.nav_cmd == MAV_CMD_DO_LAND_START && _transfer_land_start_marker < 0) {
			_transfer_land_start_marker = wire.seq;

		} else if (item.nav_cmd == MAV_CMD_NAV_LAND || item.nav_cmd == MAV_CMD_NAV_VTOL_LAND) {
			if (_transfer_land_marker < 0) {
				_transfer_land_marker = wire.seq;
			}

			if (_transfer_land_start_marker < 0) {
				_transfer_land_start_marker = wire.seq;
			}
		}

		break;

	case MAV_MISSION_TYPE_FENCE: {
			if ((item.nav_cmd == MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION
			     || item.nav_cmd == MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION) && item.vertex_count <= 2) {
				VYR_ERR("Fence: too few vertices");
				send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
				end_transfer();
				return;
			}

			const mission_fence_point_s point = mavlink_mission::item_to_fence_point(item);
			written = write_store(_transfer_dataman_id, wire.seq, &point, sizeof(point));
			break;
		}

	case MAV_MISSION_TYPE_RALLY:
		written = write_store(_transfer_dataman_id, wire.seq, &item, sizeof(item), kRallyWriteTimeoutUs);
		break;

	default:
		break;
	}

	if (!written) {
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		_mavlink.send_statustext_critical("Unable to write on micro SD\t");
		/* EVENT
		 * An uploaded item could not be stored: the upload ends and the previous list stays.
		 */
		events::send(events::ID("mavlink_mission_storage_failure"), events::LogLevel::Error,
			     "Mission: unable to write to storage");
		end_transfer();
		return;
	}

	if (wire.current) {
		_transfer_current_seq = wire.seq;
	}

	_transfer_seq = wire.seq + 1;

	if (_transfer_seq < _transfer_count) {
		send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, _transfer_seq);

	} else {
		finish_upload();
	}
}

void MavlinkMissionManager::finish_upload()
{
	uint8_t result = MAV_MISSION_ACCEPTED;

	switch (_mission_type) {
	case MAV_MISSION_TYPE_MISSION:
		_land_start_marker = _transfer_land_start_marker;
		_land_marker = _transfer_land_marker;

		// The same items as the active mission: nothing to switch, nothing to announce.
		if (_transfer_current_crc32 != _shared.crc32[kMission]) {
			update_active_mission(_transfer_dataman_id, _transfer_count, _transfer_current_seq, _transfer_current_crc32,
					      true);
		}

		break;

	case MAV_MISSION_TYPE_FENCE:
		if (_transfer_current_crc32 != _shared.crc32[kFence]
		    && update_geofence_count(_transfer_dataman_id, _transfer_count, _transfer_current_crc32) != 0) {
			result = MAV_MISSION_ERROR;
		}

		break;

	case MAV_MISSION_TYPE_RALLY:
		if (_transfer_current_crc32 != _shared.crc32[kRally]
		    && update_safepoint_count(_transfer_dataman_id, _transfer_count, _transfer_current_crc32) != 0) {
			result = MAV_MISSION_ERROR;
		}

		break;

	default:
		break;
	}

	end_transfer();
	_upload_accepted_count = result == MAV_MISSION_ACCEPTED ? _transfer_count : 0;

	// A station starts a mission as soon as it is acknowledged: the acknowledgement of a new
	// mission waits until the navigator has checked it, so that a start right after it finds the
	// mission valid (or refuses it for what the check found), not "no mission" for a moment.
	if (_mission_type == MAV_MISSION_TYPE_MISSION && _transfer_count > 0 && _mission_result_sub.advertised()
	    && _mission_result_sub.get().mission_id != _transfer_current_crc32) {
		_ack_held_since = hrt_absolute_time();
		return;
	}

	send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, result,
			 result == MAV_MISSION_ACCEPTED ? _transfer_current_crc32 : 0);
}

void MavlinkMissionManager::send_held_ack(hrt_abstime now)
{
	if (_ack_held_since == 0) {
		return;
	}

	if (_state != MAVLINK_WPM_STATE_IDLE) {
		_ack_held_since = 0; // the station went on with another transfer
		return;
	}

	if (_mission_result_sub.get().mission_id == _transfer_current_crc32 || now - _ack_held_since > kVerdictTimeoutUs) {
		_ack_held_since = 0;
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ACCEPTED, MAV_MISSION_TYPE_MISSION,
				 _transfer_current_crc32);
	}
}

void MavlinkMissionManager::handle_mission_clear_all(const mavlink_message_t *msg)
{
	mavlink_mission_clear_all_t wpca;
	mavlink_msg_mission_clear_all_decode(msg, &wpca);

	if (!addressed_to_us(wpca.target_system, wpca.target_component)) {
		return;
	}

	if (_state != MAVLINK_WPM_STATE_IDLE) {
		_mavlink.send_statustext_critical("WPM: IGN CLEAR CMD: Busy\t");
		/* EVENT
		 * The lists cannot be cleared during a transfer on this link.
		 */
		events::send(events::ID("mavlink_mission_ignore_clear"), events::LogLevel::Error,
			     "Ignoring mission clear command: busy");
		return;
	}

	_time_last_recv = hrt_absolute_time();
	_mission_type = wpca.mission_type;
	_upload_accepted_count = 0; // what was uploaded is gone
	bool cleared = true;

	if (wpca.mission_type == MAV_MISSION_TYPE_ALL) {
		cleared = clear_kind(MAV_MISSION_TYPE_MISSION);
		cleared = clear_kind(MAV_MISSION_TYPE_FENCE) && cleared;
		cleared = clear_kind(MAV_MISSION_TYPE_RALLY) && cleared;

	} else {
		cleared = clear_kind(wpca.mission_type);
	}

	send_mission_ack(msg->sysid, msg->compid, cleared ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
}
