/*
 * MissionBlock: a navigator mode with one current mission item. Decides when the item is
 * reached or completed, turns a position item into a position setpoint and every other item
 * into a vehicle_command, and offers the item builders (loiter, land, takeoff, idle, transition,
 * move-to-position) that the concrete modes use. Navigator task only.
 */
#pragma once

#include <lib/dataman_client/navigation.h>
#include "navigator_mode.h"

#include <drivers/drv_hrt.h>
#include <vEDO/topics/navigator_mission_item.h>
#include <vEDO/topics/position_setpoint.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_status.h>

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
	/* Whether the command is done once it is sent: an action that neither flies anywhere nor
	 * waits for anything (camera, gimbal set-up, speed, home, region of interest, ...). */
	static bool command_completes_at_once(uint16_t nav_cmd);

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

private:
	/* What the item's command alone says: completed, not completed, or up to the item's progress
	 * (position, heading, time inside). */
	enum class CommandCompletion : uint8_t { kCompleted, kNotCompleted, kCheckProgress };
	CommandCompletion completion_by_command(hrt_abstime now, const vehicle_status_s &status);

	/* Vehicle to a point (m): straight, horizontal and vertical. */
	struct DistanceToPoint {
		float total{-1.f};
		float xy{-1.f};
		float z{-1.f};
	};
	/* To the item's horizontal position at alt_amsl. */
	DistanceToPoint distance_to(float alt_amsl, const vehicle_global_position_s &global) const;
	/* Within the acceptance radius of a circle of loiter_radius around the point, and within the
	 * altitude acceptance. */
	bool on_loiter_circle(const DistanceToPoint &d, float loiter_radius) const;

	/* Sets _waypoint_position_reached (and the time it was reached) once the vehicle, in the air,
	 * has reached the item's position the way its command asks. */
	void update_position_reached(hrt_abstime now, const vehicle_status_s &status,
				     const vehicle_global_position_s &global, position_setpoint_triplet_s &triplet);
	bool rotary_wing_takeoff_reached(float altitude_amsl, const vehicle_global_position_s &global) const;
	bool takeoff_reached(float altitude_amsl, const vehicle_global_position_s &global,
			     const DistanceToPoint &to_item) const;
	/* Lowers or raises the current setpoint to the item's altitude once on the circle at the
	 * entry altitude; reached on the circle at the item's altitude. */
	bool loiter_to_alt_reached(float altitude_amsl, float loiter_radius, const DistanceToPoint &to_item,
				   const vehicle_global_position_s &global, position_setpoint_triplet_s &triplet);
	bool gate_passed(hrt_abstime now, const vehicle_global_position_s &global,
			 const position_setpoint_triplet_s &triplet) const;
	bool waypoint_reached(const vehicle_status_s &status, const DistanceToPoint &to_item,
			      const vehicle_global_position_s &global, const position_setpoint_triplet_s &triplet) const;
	/* Beyond the current setpoint along the leg from the previous one. */
	static bool passed_current_waypoint(const vehicle_global_position_s &global,
					    const position_setpoint_triplet_s &triplet);

	/* Sets _waypoint_yaw_reached once the heading is good (or need not be); reports a heading
	 * timeout of a forced heading. */
	void update_yaw_reached(hrt_abstime now);

	/* The exit checks of a reached item: a fixed wing leaves a circle only heading for the next
	 * setpoint; an item that exits on the tangent moves the current setpoint there. */
	bool may_leave_item(const vehicle_global_position_s &global, position_setpoint_triplet_s &triplet);
	bool heading_for_setpoint(const vehicle_global_position_s &global, const position_setpoint_s &sp) const;
};
