/*
 * HoTT sensor messages built from vehicle topics. The builders are pure: they take the records
 * they need and fill a message (checksum included); HottMessages keeps the subscriptions and the
 * home position the telemetry task builds from.
 */
#pragma once

#include "protocol.h"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_air_data.h>

namespace hott
{

/* The EAM reply from the air data, the battery and the airspeed (checksum included). */
void build_eam(const vehicle_air_data_s &air_data, const battery_status_s &battery, const airspeed_s &airspeed,
	       eam_module_msg &msg);

/* The GAM reply from the first ESC (checksum included). */
void build_gam(const esc_status_s &esc, gam_module_msg &msg);

/* The home position the GPS reply measures distance and direction from. */
struct Home {
	bool set{false};
	double latitude_deg{0.0};
	double longitude_deg{0.0};
};

/* The GPS reply from the receiver's position (checksum included). */
void build_gps(const sensor_gps_s &gps, const Home &home, gps_module_msg &msg);

/* The records the telemetry task builds its replies from, and the home position. */
class HottMessages
{
public:
	/* Each fills buffer (MESSAGE_SIZE bytes) with the reply from the latest records. */
	void build_eam_response(uint8_t *buffer);
	void build_gam_response(uint8_t *buffer);
	void build_gps_response(uint8_t *buffer);

private:
	vEDO::Subscription _battery_sub{ORB_ID(battery_status)};
	vEDO::Subscription _gps_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _home_sub{ORB_ID(home_position)};
	vEDO::Subscription _air_data_sub{ORB_ID(vehicle_air_data)};
	vEDO::Subscription _airspeed_sub{ORB_ID(airspeed)};
	vEDO::Subscription _esc_sub{ORB_ID(esc_status)};
	Home _home;
};

} // namespace hott
