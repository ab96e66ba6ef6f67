/*
 * FeasibilityChecker: the item checks of a mission, fed one item at a time from index 0: item
 * validity, distances between waypoints, first-waypoint distance, takeoff placement, vehicle-type
 * fit, the landing pattern, the fixed-wing approach and the takeoff/landing requirement
 * (MIS_TKO_LAND_REQ). Reads home_position, vehicle_status, vehicle_land_detected and rtl_status.
 * Each rejection is told once, as a critical operator text, a console line and an event.
 * Navigator task only.
 */
#pragma once

#include <lib/dataman_client/navigation.h>

#include <lib/parameters/param.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/rtl_status.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

#include <math.h>
#include <stdint.h>

class FeasibilityChecker : public ModuleParams
{
public:
	FeasibilityChecker();

	/* Clears the failures and the walk state. */
	void reset();

	/* Takes the latest vehicle records and the parameters. */
	void updateData();

	/* Feeds item current_index of total_count; false stops the walk. */
	bool processNextItem(mission_item_s &mission_item, int current_index, int total_count);

	bool someCheckFailed() const { return _checks_failed.value != 0; }

	/* The handle for operator texts (the navigator's). */
	void setMavlinkLogPub(orb_advert_t *mavlink_log_pub) { _mavlink_log_pub = mavlink_log_pub; }

	enum class VehicleType {
		RotaryWing = 0,
		FixedWing = 1,
		Vtol = 2,
		Other = 3
	};

private:
	union checks_failed_u {
		struct {
			bool mission_validity_failed : 1;
			bool takeoff_failed : 1;
			bool land_pattern_validity_failed : 1;
			bool distance_between_waypoints_failed : 1;
			bool fixed_wing_land_approach_failed : 1;
			bool takeoff_land_available_failed : 1;
			bool items_fit_to_vehicle_type_failed : 1;
		} flags;
		uint16_t value;
	};

	bool checkMissionItemValidity(mission_item_s &mission_item, int current_index);
	bool checkDistancesBetweenWaypoints(const mission_item_s &mission_item);
	void checkHorizontalDistanceToFirstWaypoint(mission_item_s &mission_item);
	bool checkTakeoff(mission_item_s &mission_item);
	bool checkItemsFitToVehicleType(const mission_item_s &mission_item);
	bool checkLandPatternValidity(mission_item_s &mission_item, int current_index, int last_index);
	bool checkFixedWindLandApproach(mission_item_s &mission_item, int current_index);
	bool checkTakeoffLandAvailable();
	bool hasMissionBothOrNeitherTakeoffAndLanding();

	/* Critical operator text and the WARN console line. */
	void reject(const char *text);

	orb_advert_t *_mavlink_log_pub{nullptr};

	vEDO::Subscription _home_pos_sub{ORB_ID(home_position)};
	vEDO::Subscription _status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _land_detector_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _rtl_status_sub{ORB_ID(rtl_status)};

	float _param_fw_lnd_ang{0.f};
	float _param_mis_dist_1wp{0.f};
	int32_t _param_mis_takeoff_land_req{0};

	bool _is_landed{false};
	float _home_alt_msl{NAN};
	bool _has_vtol_approach{false};
	double _home_lat_lon[2] {static_cast<double>(NAN), static_cast<double>(NAN)};
	VehicleType _vehicle_type{VehicleType::RotaryWing};

	checks_failed_u _checks_failed{};

	bool _found_item_with_position{false};
	bool _has_takeoff{false};
	bool _landing_valid{false};
	bool _first_waypoint_found{false};
	int _do_land_start_index{-1};
	int _landing_approach_index{-1};
	mission_item_s _mission_item_previous{};
	double _last_lat{static_cast<double>(NAN)};
	double _last_lon{static_cast<double>(NAN)};
	int _last_cmd{-1};
};
