/*
 * A navigator under test: the mission record store running on a fresh root folder, one
 * Navigator object whose cycle the test calls after publishing the vehicle's records, and
 * readers of what it publishes (triplets, acknowledgements, commands, operator texts, events).
 * Time is the test clock; a test moves it.
 */
#pragma once

#include "navigator.h"

#include <support/dataman_test_support.h>
#include <support/test_params.h>
#include <support/topic_watch.h>

#include <lib/geo/geo.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/event.h>
#include <vEDO/topics/mavlink_log.h>
#include <vyr_common/log.h>

#include <memory>
#include <string>
#include <vector>

namespace navigator_test
{

constexpr double kHomeLat = 47.397742;
constexpr double kHomeLon = 8.545594;
constexpr float kHomeAlt = 488.f;
constexpr hrt_abstime kStoreTimeout = 3600ull * 1000000ull;

/* A position item at north/east metres from home, altitude above home. */
inline mission_item_s position_item(uint16_t nav_cmd, float north_m, float east_m, float altitude_rel)
{
	mission_item_s item{};
	add_vector_to_global_position(kHomeLat, kHomeLon, north_m, east_m, &item.lat, &item.lon);
	item.nav_cmd = nav_cmd;
	item.altitude = altitude_rel;
	item.altitude_is_relative = true;
	item.autocontinue = true;
	item.yaw = NAN;
	item.frame = NAV_FRAME_GLOBAL_RELATIVE_ALT;
	return item;
}

inline mission_item_s command_item(uint16_t nav_cmd, float param1 = 0.f, float param2 = 0.f, float param3 = 0.f)
{
	mission_item_s item{};
	item.nav_cmd = nav_cmd;
	item.params[0] = param1;
	item.params[1] = param2;
	item.params[2] = param3;
	item.autocontinue = true;
	return item;
}

inline mission_item_s jump_item(int16_t target, uint16_t repeat)
{
	mission_item_s item = command_item(NAV_CMD_DO_JUMP);
	item.do_jump_mission_index = target;
	item.do_jump_repeat_count = repeat;
	return item;
}

class NavigatorFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize();
		vyr_test_clock_advance(1000);
		ASSERT_EQ(dataman_test::dataman("start").status, 0);
		vyr_test::set_params({{"GF_ACTION", 1}, {"GF_MAX_HOR_DIST", 0}, {"GF_MAX_VER_DIST", 0}, {"GF_PREDICT", 0},
			{"NAV_ACC_RAD", 2.f}, {"MIS_TAKEOFF_ALT", 2.5f}, {"MIS_YAW_TMT", -1.f}, {"MIS_TKO_LAND_REQ", 0},
			{"MIS_DIST_1WP", 10000.f}, {"MPC_ACC_HOR", 3.f}, {"MPC_JERK_AUTO", 4.f}, {"NAV_MC_ALT_RAD", 0.8f}});
		_client = std::make_unique<DatamanClient>();

		// The bus keeps the last records of earlier tests: a new navigator would take them as
		// new. Leave harmless ones: an unknown command and an empty mission.
		command(vehicle_command_s::VEHICLE_CMD_CUSTOM_0);
		mission_s empty{};
		empty.timestamp = hrt_absolute_time();
		empty.land_start_index = -1;
		empty.land_index = -1;
		empty.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
		_mission_pub.publish(empty);

		_navigator = std::make_unique<Navigator>();
		_navigator->params_update();
		drain();

		_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		_status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
		_status.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER;
		_status.system_id = 1;
		_status.component_id = 1;
		_land.landed = true;
		set_position(0.f, 0.f, 0.f);
		publish_home();
		publish_status();
		publish_land();

		// The mission mode checks the (empty) mission once the fence is loaded, which takes
		// the store some real time; that check rewrites mission_result, so it is let happen
		// before the test starts.
		ASSERT_TRUE(cycle_until([&] { return _navigator->get_mission_result()->timestamp != 0; }));
		drain();
	}

	void TearDown() override
	{
		_navigator.reset();
		_client.reset();
		dataman_test::stop_store();
	}

	void publish_status()
	{
		vyr_test_clock_advance(1000); // newer than anything the navigator has done
		_status.timestamp = hrt_absolute_time();
		_status_pub.publish(_status);
	}

	void arm(uint8_t nav_state)
	{
		_status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
		_status.nav_state = nav_state;
		publish_status();
	}

	void disarm()
	{
		_status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
		publish_status();
	}

	void publish_land()
	{
		_land.timestamp = hrt_absolute_time();
		_land_pub.publish(_land);
	}

	void set_landed(bool landed)
	{
		_land.landed = landed;
		_land.maybe_landed = landed;
		publish_land();
	}

	void publish_home()
	{
		home_position_s home{};
		home.timestamp = hrt_absolute_time();
		home.lat = kHomeLat;
		home.lon = kHomeLon;
		home.alt = kHomeAlt;
		home.valid_alt = true;
		home.valid_hpos = true;
		home.update_count = 1;
		_home_pub.publish(home);
	}

	/* The vehicle at north/east metres from home, height above home, with a velocity (m/s). */
	void set_position(float north_m, float east_m, float height, float vx = 0.f, float vy = 0.f, float vz = 0.f)
	{
		vehicle_global_position_s global{};
		global.timestamp = hrt_absolute_time();
		add_vector_to_global_position(kHomeLat, kHomeLon, north_m, east_m, &global.lat, &global.lon);
		global.alt = kHomeAlt + height;
		global.lat_lon_valid = true;
		global.alt_valid = true;
		global.terrain_alt_valid = isfinite(_terrain_height);
		global.terrain_alt = kHomeAlt + _terrain_height;
		_global_pub.publish(global);

		vehicle_local_position_s local{};
		local.timestamp = hrt_absolute_time();
		local.x = north_m;
		local.y = east_m;
		local.z = -height;
		local.vx = vx;
		local.vy = vy;
		local.vz = vz;
		local.xy_valid = true;
		local.z_valid = true;
		local.xy_global = true;
		local.heading_good_for_control = _heading_good;
		local.heading = _heading;
		local.ref_lat = kHomeLat;
		local.ref_lon = kHomeLon;
		local.ref_alt = kHomeAlt;
		local.dist_bottom_valid = isfinite(_terrain_height);
		local.dist_bottom = height - _terrain_height;
		local.hagl_max_z = _hagl_max;
		local.hagl_max_xy = _hagl_max;
		_local_pub.publish(local);
	}

	/* Writes the items and announces the mission on the mission topic. */
	mission_s store_mission(const std::vector<mission_item_s> &items, uint32_t mission_id = 1, int32_t current_seq = 0,
				int32_t land_start_index = -1, int32_t land_index = -1)
	{
		for (size_t i = 0; i < items.size(); i++) {
			mission_item_s item = items[i];
			EXPECT_TRUE(_client->writeSync(DM_KEY_WAYPOINTS_OFFBOARD_0, static_cast<uint32_t>(i),
						       reinterpret_cast<uint8_t *>(&item), sizeof(item), kStoreTimeout));
		}

		mission_s mission{};
		mission.timestamp = hrt_absolute_time();
		mission.current_seq = current_seq;
		mission.land_start_index = land_start_index;
		mission.land_index = land_index;
		mission.mission_id = mission_id;
		mission.count = static_cast<uint16_t>(items.size());
		mission.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
		mission.fence_dataman_id = DM_KEY_FENCE_POINTS_0;

		// The ground link's mission service keeps the mission state with the mission it stores.
		mission_s state = mission;
		EXPECT_TRUE(_client->writeSync(DM_KEY_MISSION_STATE, 0, reinterpret_cast<uint8_t *>(&state), sizeof(state),
					       kStoreTimeout));

		_mission_pub.publish(mission);
		return mission;
	}

	mission_item_s stored_item(uint32_t index)
	{
		mission_item_s item{};
		EXPECT_TRUE(_client->readSync(DM_KEY_WAYPOINTS_OFFBOARD_0, index, reinterpret_cast<uint8_t *>(&item), sizeof(item),
					      kStoreTimeout));
		return item;
	}

	void command(uint32_t cmd, float p1 = NAN, float p2 = NAN, float p3 = NAN, float p4 = NAN, double p5 = NAN,
		     double p6 = NAN, float p7 = NAN)
	{
		vehicle_command_s c{};
		c.timestamp = hrt_absolute_time();
		c.command = cmd;
		c.param1 = p1;
		c.param2 = p2;
		c.param3 = p3;
		c.param4 = p4;
		c.param5 = p5;
		c.param6 = p6;
		c.param7 = p7;
		c.source_system = 255;
		c.source_component = 190;
		_command_pub.publish(c);
	}

	/* Runs n cycles, 50 ms apart. */
	void cycles(int n = 1)
	{
		for (int i = 0; i < n; i++) {
			vyr_test_clock_advance(50000);
			_navigator->cycle();
		}
	}

	/* Runs cycles (50 ms apart) until the condition holds; false after the real-time deadline.
	 * For what waits on the store task (mission checks, fence loading). */
	template<typename Condition>
	bool cycle_until(Condition condition)
	{
		return vyr_test::wait_for([&] {
			cycles(1);
			return condition();
		});
	}

	/* Lets the disarmed navigator take the stored mission and check it. */
	bool wait_mission_checked(uint32_t mission_id)
	{
		return cycle_until([&] {
			const mission_result_s &result = *_navigator->get_mission_result();
			return result.mission_id == mission_id && _navigator->get_mission().getMission().mission_id == mission_id
			       && result.timestamp != 0;
		});
	}

	/* Everything published so far is old. */
	void drain()
	{
		position_setpoint_triplet_s t;

		while (_triplet_sub.update(&t)) {}

		vehicle_command_ack_s a;

		while (_ack_sub.update(&a)) {}

		_command_recorder.take();
		_log_recorder.take();
		_event_recorder.take();
		_texts.clear();
		_events.clear();
	}

	std::vector<position_setpoint_triplet_s> triplets()
	{
		std::vector<position_setpoint_triplet_s> out;
		position_setpoint_triplet_s t;

		while (_triplet_sub.update(&t)) { out.push_back(t); }

		return out;
	}

	position_setpoint_triplet_s last_triplet()
	{
		position_setpoint_triplet_s t{};
		_triplet_sub.copy(&t);
		return t;
	}

	std::vector<vehicle_command_ack_s> acks()
	{
		std::vector<vehicle_command_ack_s> out;
		vehicle_command_ack_s a;

		while (_ack_sub.update(&a)) { out.push_back(a); }

		return out;
	}

	/* How many acknowledgements were published since the last look (more than the topic's
	 * queue holds are counted too). */
	uint32_t ack_count()
	{
		const uint32_t before = _ack_sub.get_last_generation();
		vehicle_command_ack_s a;

		while (_ack_sub.update(&a)) {}

		return _ack_sub.get_last_generation() - before;
	}

	/* Every command published since the last look. */
	std::vector<vehicle_command_s> commands() { return _command_recorder.take(); }

	/* Operator texts published so far (collected). */
	const std::vector<std::string> &texts()
	{
		for (const mavlink_log_s &m : _log_recorder.take()) {
			_texts.emplace_back(reinterpret_cast<const char *>(m.text));
		}

		return _texts;
	}

	bool has_text(const std::string &text)
	{
		for (const std::string &t : texts()) {
			if (t == text) { return true; }
		}

		return false;
	}

	const std::vector<uint32_t> &events()
	{
		for (const event_s &e : _event_recorder.take()) {
			_events.push_back(e.id);
		}

		return _events;
	}

	/* Whether an event with this id was sent (events::ID("name") in the test). */
	bool has_event(uint32_t wanted)
	{
		for (uint32_t id : events()) {
			if (id == wanted) { return true; }
		}

		return false;
	}

	/* North and east metres of a point from home. */
	static matrix::Vector2f offset_of(double lat, double lon)
	{
		matrix::Vector2f v;
		get_vector_to_next_waypoint(kHomeLat, kHomeLon, lat, lon, &v(0), &v(1));
		return v;
	}

	dataman_test::StoreRoot _root;
	std::unique_ptr<DatamanClient> _client;
	std::unique_ptr<Navigator> _navigator;

	vehicle_status_s _status{};
	vehicle_land_detected_s _land{};
	float _heading{0.f};
	bool _heading_good{true}; // the estimate's heading is good for control
	float _terrain_height{NAN}; // the ground under the vehicle above home (NAN: no terrain estimate)
	float _hagl_max{INFINITY};  // the highest height above ground the estimator can hold

	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<home_position_s> _home_pub{ORB_ID(home_position)};
	vEDO::Publication<vehicle_global_position_s> _global_pub{ORB_ID(vehicle_global_position)};
	vEDO::Publication<vehicle_local_position_s> _local_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<mission_s> _mission_pub{ORB_ID(mission)};
	vEDO::Publication<vehicle_command_s> _command_pub{ORB_ID(vehicle_command)};

	vEDO::Subscription _triplet_sub{ORB_ID(position_setpoint_triplet)};
	vEDO::Subscription _ack_sub{ORB_ID(vehicle_command_ack)};
	// Operator texts and events keep only their last record: record each as it is published.
	vyr_test::TopicRecorder<vehicle_command_s> _command_recorder{ORB_ID(vehicle_command)};
	vyr_test::TopicRecorder<mavlink_log_s> _log_recorder{ORB_ID(mavlink_log)};
	vyr_test::TopicRecorder<event_s> _event_recorder{ORB_ID(event)};

	std::vector<std::string> _texts;
	std::vector<uint32_t> _events;
};

} // namespace navigator_test
