/*
 * MavlinkMissionManager: the mission protocol of one link - upload and download of the mission,
 * the geofence and the rally points, clearing them, setting the current mission item, and the
 * progress reports MISSION_CURRENT (once a second) and MISSION_ITEM_REACHED.
 *
 * Items live in the mission record store (DatamanClient, 5 s per request, 2 s for a rally item
 * write). Each kind has two areas; an upload writes the area that is not active and switches to
 * it when the last item is stored, so the active set stays whole during a transfer and an upload
 * cut short (power loss included) leaves it untouched. The active set is kept in the store's
 * state records and announced on the topic mission, which the navigator reads and every link's
 * manager follows.
 *
 * One manager per link, owned by the link's receiver and run on its receive thread:
 * handle_message() for every received message, check_active_mission() and send() every 10 ms.
 * The active set and the one-upload-at-a-time flag are shared by the managers of all links; every
 * call takes one lock shared by all managers, so two uploads started at once on two links cannot
 * both begin, and no manager sees the shared set half changed. A manager may hold the lock while
 * it waits for the store.
 *
 * Reads: mission (other writers), mission_result, vehicle_status. Publishes: mission, mavlink_log
 * and events (operator texts).
 */
#pragma once

#include "mavlink_mission_items.h"
#include "mavlink_rate_limiter.h"

#include <drivers/drv_hrt.h>
#include <lib/dataman_client/DatamanClient.hpp>
#include <lib/mavlink/mavlink.h>
#include <lib/dataman_client/dataman.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mission.h>
#include <vEDO/topics/mission_result.h>
#include <vEDO/topics/vehicle_status.h>

#include <stdint.h>

class Mavlink;

enum MAVLINK_WPM_STATES : uint8_t {
	MAVLINK_WPM_STATE_IDLE = 0,
	MAVLINK_WPM_STATE_SENDLIST = 1, // download running
	MAVLINK_WPM_STATE_GETLIST = 2,  // upload running
};

// Whether the vehicle flies the mission, as MISSION_CURRENT reports it.
enum MISSION_MODE : uint8_t {
	MISSION_MODE_UNKNOWN = 0,
	MISSION_MODE_ACTIVE = 1,
	MISSION_MODE_SUSPENDED = 2,
};

class MavlinkMissionManager
{
public:
	static constexpr hrt_abstime kProtocolTimeoutUs = 5000000; // partner silent this long: transfer ends
	static constexpr hrt_abstime kRetryTimeoutUs = 250000;     // an item request is repeated after this
	static constexpr hrt_abstime kStoreTimeoutUs = 5000000;
	static constexpr hrt_abstime kRallyWriteTimeoutUs = 2000000;
	// The acknowledgement of a new mission waits this long at most for the navigator's verdict.
	static constexpr hrt_abstime kVerdictTimeoutUs = 1000000;
	static constexpr uint16_t kMaxCount[3] = {DM_KEY_WAYPOINTS_OFFBOARD_0_MAX, DM_KEY_FENCE_POINTS_MAX, DM_KEY_SAFE_POINTS_MAX};

	/* The first manager of the program reads the active set from the store and announces it. */
	explicit MavlinkMissionManager(Mavlink &mavlink);
	/* A manager that ends while its upload runs gives the upload up, so others can start one. */
	~MavlinkMissionManager();

	MavlinkMissionManager(const MavlinkMissionManager &) = delete;
	MavlinkMissionManager &operator=(const MavlinkMissionManager &) = delete;

	/* The mission messages (39, 40, 41, 43, 44, 45, 47, 51, 73) addressed to this vehicle and to
	 * its component, the mission planner (190) or all; everything else is ignored. */
	void handle_message(const mavlink_message_t *msg);

	/* Adopts changes other writers announced on the topic mission. */
	void check_active_mission();

	/* Progress reports, request repeats and the transfer timeout. */
	void send();

	/* The area an upload of a kind writes when `active` is active: the second area of a kind when
	 * its first is active, its first area for anything else (also an area an empty store names). */
	static dm_item_t other_area(uint8_t mission_type, dm_item_t active);

private:
	enum { kMission = 0, kFence = 1, kRally = 2 };

	// State shared by the managers of every link, guarded by the lock.
	struct Shared {
		bool dataman_init{false};
		dm_item_t mission_dataman_id{DM_KEY_WAYPOINTS_OFFBOARD_0};
		dm_item_t fence_dataman_id{DM_KEY_FENCE_POINTS_0};
		dm_item_t safepoint_dataman_id{DM_KEY_SAFE_POINTS_0};
		uint16_t count[3] {};
		uint32_t crc32[3] {};
		int32_t current_seq{0};
		bool transfer_in_progress{false};
		// One publication of the topic mission for every manager: it is never withdrawn, since
		// withdrawing it would hide the active set from the navigator when a link stops.
		orb_advert_t mission_pub{nullptr};
	};
	static Shared _shared;
	class Lock;

	void handle_mission_ack(const mavlink_message_t *msg);
	void handle_mission_set_current(const mavlink_message_t *msg);
	void handle_mission_request_list(const mavlink_message_t *msg);
	void handle_mission_request(const mavlink_message_t *msg, bool int_variant);
	void handle_mission_count(const mavlink_message_t *msg);
	void handle_mission_item(const mavlink_message_t *msg, bool int_variant);
	void handle_mission_clear_all(const mavlink_message_t *msg);

	void send_mission_ack(uint8_t sysid, uint8_t compid, uint8_t type, uint32_t opaque_id = 0);
	void send_mission_ack(uint8_t sysid, uint8_t compid, uint8_t type, uint8_t mission_type, uint32_t opaque_id);
	void send_mission_count(uint8_t sysid, uint8_t compid, uint16_t count, uint8_t mission_type, uint32_t opaque_id);
	void send_mission_current(int32_t seq);
	void send_mission_request(uint8_t sysid, uint8_t compid, uint16_t seq);
	void send_mission_item(uint8_t sysid, uint8_t compid, uint16_t seq);
	void send_mission_item_reached(uint16_t seq);

	/* Builds the store client and, in the first manager of the program, reads the active set. */
	void init_store();
	bool read_store(dm_item_t item, uint32_t index, void *buffer, uint32_t length);
	bool write_store(dm_item_t item, uint32_t index, const void *buffer, uint32_t length,
			 hrt_abstime timeout = kStoreTimeoutUs);

	void store_item(const mavlink_mission::WireItem &wire, const mission_item_s &item);
	void finish_upload();
	void end_transfer();
	/* The acknowledgement held back for the navigator's verdict on the new mission, sent once the
	 * verdict came or after kVerdictTimeoutUs (a navigator that cannot check a mission yet). */
	void send_held_ack(hrt_abstime now);
	void switch_to_idle_state();

	void init_offboard_mission(const mission_s &mission);
	bool load_geofence_stats();
	bool load_safepoint_stats();
	void update_active_mission(dm_item_t dataman_id, uint16_t count, int32_t seq, uint32_t crc32, bool write);
	int update_geofence_count(dm_item_t dataman_id, uint16_t count, uint32_t crc32);
	int update_safepoint_count(dm_item_t dataman_id, uint16_t count, uint32_t crc32);
	/* Clears one kind (count 0 in its other area); false when a fence or rally state write failed
	 * or the type is unknown. */
	bool clear_kind(uint8_t mission_type);
	void update_mission_state();
	/* MISSION_CURRENT, MISSION_ITEM_REACHED and a changed jump item for one navigator result. */
	void report_mission_result(const mission_result_s &result);

	uint16_t current_max_item_count() const;
	uint16_t current_item_count() const;
	bool addressed_to_us(uint8_t target_system, uint8_t target_component) const;
	bool from_partner(const mavlink_message_t *msg) const;

	MAVLINK_WPM_STATES _state{MAVLINK_WPM_STATE_IDLE};
	uint16_t _mission_type{MAV_MISSION_TYPE_MISSION};
	uint8_t _mission_state{MISSION_STATE_UNKNOWN};
	uint8_t _mission_mode{MISSION_MODE_UNKNOWN};

	// Built by the first call on the receive thread: obtaining a client id waits for the store,
	// which a link must not do while it starts.
	DatamanClient *_dataman_client{nullptr};

	hrt_abstime _time_last_recv{0};
	hrt_abstime _time_last_sent{0};

	uint8_t _reached_sent_count{0};
	bool _int_mode{true};
	uint32_t _filesystem_errcount{0};

	dm_item_t _my_mission_dataman_id{DM_KEY_WAYPOINTS_OFFBOARD_0};
	dm_item_t _my_safepoint_dataman_id{DM_KEY_SAFE_POINTS_0};
	dm_item_t _my_fence_dataman_id{DM_KEY_FENCE_POINTS_0};

	int32_t _last_reached{-1};
	// The current item of the navigator's last result (-1 before the first).
	int32_t _last_result_seq{-1};

	dm_item_t _transfer_dataman_id{DM_KEY_WAYPOINTS_OFFBOARD_1};
	uint16_t _transfer_count{0};
	uint32_t _transfer_current_crc32{0};
	uint16_t _transfer_seq{0};
	int32_t _transfer_current_seq{-1};
	uint8_t _transfer_partner_sysid{0};
	uint8_t _transfer_partner_compid{0};
	int32_t _transfer_land_start_marker{-1};
	int32_t _transfer_land_marker{-1};
	hrt_abstime _ack_held_since{0}; // the upload's acknowledgement waits for the verdict (0: none)

	vEDO::SubscriptionData<mission_result_s> _mission_result_sub{ORB_ID(mission_result)};
	vEDO::SubscriptionData<mission_s> _mission_sub{ORB_ID(mission)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	int32_t _land_start_marker{-1};
	int32_t _land_marker{-1};

	MavlinkRateLimiter _slow_rate_limiter{1000000};

	Mavlink &_mavlink;
};
