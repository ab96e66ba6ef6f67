/*
 * HomePosition: the vehicle's home, set automatically while it stands disarmed on the ground (and
 * again whenever it is carried beyond the accuracy-scaled distance), at arming and at takeoff,
 * corrected in altitude from GNSS and barometer during the first two minutes after a takeoff,
 * turned with the estimator's heading resets, completed in the air when one half (local or
 * global) is missing, or given by the operator (manual home, left alone by the automatic
 * setting until a forced set).
 *
 * Reads vehicle_gps_position, vehicle_global_position, vehicle_local_position, vehicle_attitude,
 * vehicle_air_data and the validity flags of failsafe_flags; publishes home_position (every new
 * home a whole record built from zero; the yaw update and the altitude correction start from the
 * kept copy). Plays the home-set notification once per boot.
 *
 * Runs inside the commander's cycle, on its thread only.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vyr_platform_common/module_params.h>

#include <math.h>

class HomePosition : public ModuleParams
{
public:
	HomePosition(ModuleParams *parent, const failsafe_flags_s &failsafe_flags);

	/* Once per commander cycle: inputs, altitude correction, heading reset, and, when asked,
	 * the automatic (re)setting on the ground. */
	void update(bool set_automatically, bool check_if_changed);

	/* Home at the current position; whether a record was published. A manual home is kept
	 * unless forced. */
	bool setHomePosition(bool force = false);

	/* Completes the missing global or local half of home, in the air. */
	void setInAirHomePosition();

	/* Home given by the operator; false when it cannot be placed in the local frame. */
	bool setManually(double lat, double lon, float alt, float roll, float pitch, float yaw);

	void setTakeoffTime(uint64_t takeoff_time) { _takeoff_time = takeoff_time; }

	const home_position_s &get() { return _home_position_pub.get(); }
	bool valid() const { return _valid; }

private:
	bool hasMovedFromCurrentHomeLocation();
	void setHomePosValid();
	void updateHomePositionYaw(float yaw);
	void updateBaro();
	void updateGps();
	void altitudeCorrection(const sensor_gps_s &gps);
	void fillLocalHomePos(home_position_s &home, const vehicle_local_position_s &lpos) const;

	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::SubscriptionData<vehicle_global_position_s> _global_position_sub{ORB_ID(vehicle_global_position)};
	vEDO::SubscriptionData<vehicle_local_position_s> _local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::SubscriptionData<vehicle_attitude_s> _attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_air_data_sub{ORB_ID(vehicle_air_data)};

	uint64_t _last_gps_timestamp{0};
	uint64_t _last_baro_timestamp{0};
	AlphaFilter<float> _lpf_baro{};
	float _gps_vel_integral{NAN};
	float _home_altitude_offset_applied{0.f};
	float _baro_gps_static_offset{0.f};
	uint64_t _takeoff_time{0};

	vEDO::PublicationData<home_position_s> _home_position_pub{ORB_ID(home_position)};

	uint8_t _heading_reset_counter{0};
	bool _valid{false};
	const failsafe_flags_s &_failsafe_flags;
	bool _gps_position_for_home_valid{false};
	double _gps_lat{0.};
	double _gps_lon{0.};
	double _gps_alt{0.};
	float _gps_eph{0.f};
	float _gps_epv{0.f};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::COM_HOME_EN>) _param_com_home_en
	)
};
