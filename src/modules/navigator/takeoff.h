/*
 * Takeoff: the AUTO_TAKEOFF mode. Climbs to the commanded altitude (or MIS_TAKEOFF_ALT above the
 * current one), then loiters; a fixed wing climbs out and flies to its loiter point. Completion
 * is reported through mission_result.finished and mode_completed. Navigator task only.
 */
#pragma once

#include "mission_block.h"

#include <vyr_platform_common/module_params.h>

class Takeoff : public MissionBlock, public ModuleParams
{
public:
	explicit Takeoff(Navigator *navigator);
	~Takeoff() override = default;

	void on_activation() override;
	void on_active() override;

	/* The loiter point of a fixed-wing takeoff (degrees and m AMSL; NaN = unset), written by the
	 * navigator's takeoff command. */
	void setLoiterPosition(double lat, double lon) { _loiter_position_lat_lon[0] = lat; _loiter_position_lat_lon[1] = lon; }
	void setLoiterAltitudeAmsl(float altitude) { _loiter_altitude_msl = altitude; }

	enum class fw_takeoff_state {
		CLIMBOUT = 0,
		GO_TO_LOITER = 1
	};

private:
	void set_takeoff_position();
	void fixed_wing_on_active();

	fw_takeoff_state _fw_takeoff_state{fw_takeoff_state::CLIMBOUT};
	double _loiter_position_lat_lon[2] {static_cast<double>(NAN), static_cast<double>(NAN)};
	float _loiter_altitude_msl{NAN};
};
