/*
 * Land: the AUTO_LAND mode. Lands at the braking point (a multicopter) or the current position,
 * reports the touchdown through mission_result.finished and mode_completed, and asks for a hold
 * MIS_LND_ABRT_ALT above the vehicle when the position controller aborts the landing. Navigator
 * task only.
 */
#pragma once

#include "mission_block.h"

#include <vyr_platform_common/module_params.h>

class Land : public MissionBlock, public ModuleParams
{
public:
	explicit Land(Navigator *navigator);
	~Land() override = default;

	void on_activation() override;
	void on_active() override;
};
