/*
 * EFI_STATUS on a new internal_combustion_engine_status: the engine's state, speed, fuel,
 * pressures, temperatures and timing.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/internal_combustion_engine_status.h>

// Passes engine data on to the ground station, one message for each record that send() picks up.
// The values are copied without scaling, so their units are those named in the record's fields. On
// a vehicle where nobody advertises the topic, get_size() is 0 and send() finds nothing.
class MavlinkStreamEfiStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamEfiStatus, "EFI_STATUS", MAVLINK_MSG_ID_EFI_STATUS)

	unsigned get_size() override
	{
		return _engine_status_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_EFI_STATUS_LEN) : 0;
	}

private:
	explicit MavlinkStreamEfiStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _engine_status_sub{ORB_ID(internal_combustion_engine_status)};

	bool send() override
	{
		internal_combustion_engine_status_s engine;

		// On false the record has not been filled, so the method must leave before reading it.
		if (!_engine_status_sub.update(&engine)) {
			return false;
		}

		// Zeroing first means that a message field not assigned below goes out as 0 instead of
		// stack contents.
		mavlink_efi_status_t msg{};
		msg.health = engine.state;
		msg.ecu_index = engine.ecu_index;
		msg.rpm = static_cast<float>(engine.engine_speed_rpm);
		msg.fuel_consumed = engine.estimated_consumed_fuel_volume_cm3;
		msg.fuel_flow = engine.fuel_consumption_rate_cm3pm;
		msg.engine_load = engine.engine_load_percent;
		msg.throttle_position = engine.throttle_position_percent;
		// The record's one throttle reading fills both throttle fields, so they are equal in every
		// message.
		msg.throttle_out = engine.throttle_position_percent;
		msg.spark_dwell_time = engine.spark_dwell_time_ms;
		msg.barometric_pressure = engine.atmospheric_pressure_kpa;
		msg.intake_manifold_pressure = engine.intake_manifold_pressure_kpa;
		msg.intake_manifold_temperature = engine.intake_manifold_temperature;
		msg.cylinder_head_temperature = engine.cylinder_head_temperature;
		msg.exhaust_gas_temperature = engine.exhaust_gas_temperature;
		msg.ignition_timing = engine.ignition_timing_deg;
		msg.injection_time = engine.injection_time_ms;
		msg.pt_compensation = engine.lambda_coefficient;
		mavlink_msg_efi_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
