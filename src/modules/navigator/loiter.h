/*
 * Loiter: the AUTO_LOITER mode. Holds at the current loiter circle, the braking point or the
 * current position, and flies to a reposition request (reposition, altitude change, orbit,
 * geofence hold) written into the navigator's reposition triplet. Navigator task only.
 */
#pragma once

#include "mission_block.h"

#include <vyr_platform_common/module_params.h>

class Loiter : public MissionBlock, public ModuleParams
{
public:
	explicit Loiter(Navigator *navigator);
	~Loiter() override = default;

	void on_activation() override;
	void on_active() override;

private:
	/* A reposition request younger than this is applied. */
	static constexpr hrt_abstime kRepositionMaxAgeUs = 500000;

	bool reposition_is_fresh() const;
	void reposition();
	void set_loiter_position();
	/* A multicopter's hold made before its heading was good for control takes up the heading the
	 * vehicle has once it is. */
	void keep_heading_once_known();

	bool _heading_pending{false}; // the hold was made without a heading and still waits for one
};
