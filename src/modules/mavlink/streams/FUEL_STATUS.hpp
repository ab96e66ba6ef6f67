/*
 * FUEL_STATUS on a new fuel_tank_status: capacity, consumption, remaining fuel and temperature.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/fuel_tank_status.h>

// Passes the state of a fuel tank on to the ground station, one message per record that send()
// picks up. Values are copied without conversion, so units and any markers for unknown values are
// the publisher's.
class MavlinkStreamFuelStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamFuelStatus, "FUEL_STATUS", MAVLINK_MSG_ID_FUEL_STATUS)

	unsigned get_size() override
	{
		// Counts no bytes until a tank publisher has appeared.
		return _fuel_tank_status_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_FUEL_STATUS_LEN) : 0;
	}

private:
	explicit MavlinkStreamFuelStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _fuel_tank_status_sub{ORB_ID(fuel_tank_status)};

	bool send() override
	{
		fuel_tank_status_s tank;

		if (!_fuel_tank_status_sub.update(&tank)) {
			return false;
		}

		mavlink_fuel_status_t msg{};
		// Lets a receiver tell tanks apart, as the message holds one tank.
		msg.id = tank.fuel_tank_id;
		msg.maximum_fuel = tank.maximum_fuel_capacity;
		msg.consumed_fuel = tank.consumed_fuel;
		msg.remaining_fuel = tank.remaining_fuel;
		msg.flow_rate = tank.fuel_consumption_rate;
		msg.percent_remaining = tank.percent_remaining;
		msg.temperature = tank.temperature;
		msg.fuel_type = tank.fuel_type;
		mavlink_msg_fuel_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
