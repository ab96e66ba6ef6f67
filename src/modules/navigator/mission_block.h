/*
 * MissionBlock: a navigator mode with one current mission item. Decides when the item is
 * reached or completed, turns a position item into a position setpoint and every other item
 * into a vehicle_command, and offers the item builders (loiter, land, takeoff, idle, transition,
 * move-to-position) that the concrete modes use. Navigator task only.
 */
#pragma once

#include "navigation.h"
#include "navigator_mode.h"

#include <drivers/drv_hrt.h>
#include <vEDO/topics/navigator_mission_item.h>
#include <vEDO/topics/position_setpoint.h>
#include <vEDO/topics/position_setpoint_triplet.h>

#include <stdint.h>

/* A destination of the return modes: position (degrees), altitude (m AMSL), heading (rad). */
struct PositionYawSetpoint {
	double lat;
	double lon;
	float alt;
	float yaw;
};

class MissionBlock : public NavigatorMode
{
public:
	MissionBlock(Navigator *navigator, uint8_t navigator_state_id);
	~MissionBlock() override = default;

	void initialize() override;
	void updateFailsafeChecks() override { updateMaxHaglFailsafe(); }

	static bool item_contains_position(const mission_item_s &item);
	static bool item_contains_gate(const mission_item_s &item);
	static bool item_has_timeout(const mission_item_s &item);

	/* The item's time to stay (s): time_inside > 0 of a LOITER_TIME_LIMIT or DELAY item, or of a
	 * WAYPOINT on a rotary wing; 0 otherwise. */
	float get_time_inside(const mission_item_s &item) const;

	float get_absolute_altitude_for_item(const mission_item_s &mission_item) const;
	static float get_absolute_altitude_for_item(const mission_item_s &mission_item, float home_alt);

protected:
	/* Whether the current item is done: position, then heading, then waiting, then the exit
	 * checks. Called every active cycle. */
	bool is_mission_item_reached_or_completed();

	void reset_mission_item_reached();

	/* Converts a position item into a setpoint; false (sp unchanged) for any other item. */
	bool mission_item_to_position_setpoint(const mission_item_s &item, position_setpoint_s *sp);

	/* Publishes a non-position item as a vehicle_command. */
	void issue_command(const mission_item_s &item);

	void setLoiterItemCommonFields(mission_item_s *item);
	void setLoiterItemFromCurrentPositionSetpoint(mission_item_s *item);
	void setLoiterItemFromCurrentPositionWithBraking(mission_item_s *item);
	void setLoiterItemFromCurrentPosition(mission_item_s *item);
	/* The heading a rotary wing that stops where it is keeps: its current heading while the
	 * estimate's heading is good for control, else NaN (free). */
	float heldHeading() const;
	/* Asks the commander to hold at a point (a reposition that switches to the hold mode),
	 * keeping the heading the vehicle has. */
	void request_hold_at(double lat, double lon, float alt);
	void set_takeoff_item(mission_item_s *item, float abs_altitude);
	void set_land_item(mission_item_s *item);
	void set_idle_item(mission_item_s *item);
	void set_vtol_transition_item(mission_item_s *item, uint8_t new_mode);
	void copy_position_if_valid(mission_item_s *item, const position_setpoint_s *setpoint);
	void set_align_mission_item(mission_item_s *item, const mission_item_s *next_mission_item);
	void setLoiterToAltMissionItem(mission_item_s &item, const PositionYawSetpoint &pos_yaw, float loiter_radius);
	void setLoiterHoldMissionItem(mission_item_s &item, const PositionYawSetpoint &pos_yaw, float loiter_time,
				      float loiter_radius);
	void setMoveToPositionMissionItem(mission_item_s &item, const PositionYawSetpoint &pos_yaw);
	void setLandMissionItem(mission_item_s &item, const PositionYawSetpoint &pos_yaw);

	/* Starts the navigator's precision landing in the mode the item's land_precision names (1
	 * opportunistic, 2 required); nothing for other values. */
	void startPrecLand();

	/* navigator_mission_item for the block's item, with sequence as its index. */
	void fill_navigator_mission_item(navigator_mission_item_s &item, uint16_t sequence) const;

	void updateMaxHaglFailsafe();
	void updateAltToAvoidTerrainCollisionAndRepublishTriplet(mission_item_s item);

	mission_item_s _mission_item{};

	bool _waypoint_position_reached{false};
	bool _waypoint_yaw_reached{false};

	hrt_abstime _time_wp_reached{0};
	hrt_abstime _timestamp_command_timeout{0};

	float _command_timeout{0.f};

	friend class Navigator;
};
