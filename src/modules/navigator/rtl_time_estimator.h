/*
 * RtlTimeEstimator: adds up how long a return flight takes from the legs, waits and altitude
 * changes its strategy describes, with the cruise speed and the climb and sink rates of the
 * vehicle type and, for a fixed wing, the wind. The result carries a safe estimate with the
 * configured factor and margin (RTL_TIME_FACTOR, RTL_TIME_MARGIN). Reads wind and the speed
 * parameters of the position controllers by name. Navigator task only.
 */
#pragma once

#include <lib/matrix/matrix/math.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/rtl_time_estimate.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/wind.h>
#include <vyr_platform_common/module_params.h>

class RtlTimeEstimator : public ModuleParams
{
public:
	explicit RtlTimeEstimator(ModuleParams *parent = nullptr);
	~RtlTimeEstimator() override = default;

	/* Refreshes the wind record. */
	void update();

	/* Starts a new estimate for a vehicle type (a vehicle_status_s::VEHICLE_TYPE_*). */
	void reset(uint8_t vehicle_type)
	{
		_time_estimate = 0.f;
		_is_valid = false;
		_vehicle_type = vehicle_type;
	}

	/* Switches the rates used from here on (a VTOL that lands as a multicopter). */
	void setVehicleType(uint8_t vehicle_type) { _vehicle_type = vehicle_type; }

	/* An altitude change (m, up positive) on its own. */
	void addVertDistance(float alt);

	/* A leg of hor_dist m along hor_direction (need not be normalised) while changing altitude by
	 * vert_dist m; cruising and climbing overlap, so the longer of the two counts. */
	void addDistance(float hor_dist, const matrix::Vector2f &hor_direction, float vert_dist);

	/* A wait of time_s seconds (nothing added for a negative one, but the estimate counts). */
	void addWait(float time_s);

	/* The estimate, stamped now; not valid when nothing was added or the sum is not finite. */
	rtl_time_estimate_s getEstimate() const;

	/* Ground speed of a leg in a normalised direction (m/s). */
	float getCruiseGroundSpeed(const matrix::Vector2f &direction_norm);

protected:
	void updateParamsImpl() override;

private:
	static constexpr float kNoLimitSpeed = 1e6f; // a speed that makes a leg cost no time

	float calcVertTimeEstimate(float alt);
	float getCruiseSpeed() const;
	float getClimbRate() const;
	float getDescendRate() const;
	matrix::Vector2f get_wind();

	static float read(param_t handle);

	float _time_estimate{0.f};
	bool _is_valid{false};
	uint8_t _vehicle_type{vehicle_status_s::VEHICLE_TYPE_ROTARY_WING};

	float _param_rtl_time_factor{1.1f};
	float _param_rtl_time_margin{100.f};

	const param_t _param_mpc_z_v_auto_up;
	const param_t _param_mpc_z_v_auto_dn;
	const param_t _param_fw_climb_rate;
	const param_t _param_fw_sink_rate;
	const param_t _param_fw_airspeed_trim;
	const param_t _param_mpc_xy_cruise;
	const param_t _param_rover_cruise_speed;

	vEDO::SubscriptionData<wind_s> _wind_sub{ORB_ID(wind)};
};
