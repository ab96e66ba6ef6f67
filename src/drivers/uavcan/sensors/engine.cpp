/*
 * Turns fuel tank and combustion engine messages from the CAN bus into topic records. Each
 * bridge's init() subscribes its callback; from then on every message handled fills a zeroed
 * record, stamped with the time of handling, and goes to the base class's publish() under the
 * sender's node id. The tank bridge also adds a capacity and fuel type that init() caches from
 * parameters.
 */
#include "engine.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>

#include <math.h>

UavcanFuelTankStatusBridge::UavcanFuelTankStatusBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_fuel_tank_status", ORB_ID(fuel_tank_status)),
	_sub_fuel_tank_status(node)
{
}

int UavcanFuelTankStatusBridge::init()
{
	// A failed subscription ends init here with its negative code, before the parameters are read.
	const int res = start_sub(_sub_fuel_tank_status, this, &UavcanFuelTankStatusBridge::fuel_tank_status_sub_cb);

	if (res < 0) {
		return res;
	}

	// Litres to cm3.
	_max_fuel_capacity_cm3 = param_value_or("UAVCAN_ECU_MAXF", 15.f) * 1000.f;
	// Both parameters are read only here, so a later change has no effect until init runs again.
	// The default capacity of 15 litres is stored as 15000 cm3.
	_fuel_type = uint32_t(param_value_or("UAVCAN_ECU_FUELT", 1));
	return 0;
}

void UavcanFuelTankStatusBridge::fuel_tank_status_sub_cb(const uavcan::ReceivedDataStructure<TankStatus> &msg)
{
	fuel_tank_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.maximum_fuel_capacity = _max_fuel_capacity_cm3;
	// Nothing here works out the fuel used so far, and NAN keeps that apart from a true zero.
	status.consumed_fuel = NAN;
	// The message's rate is per minute: 120 cm3 per minute becomes 2.
	status.fuel_consumption_rate = msg.fuel_consumption_rate_cm3pm / 60.f; // cm3 per second
	status.remaining_fuel = msg.available_fuel_volume_cm3;
	status.fuel_type = _fuel_type;
	// Infinities become NAN too, so a reader has one value to test for.
	status.temperature = isfinite(msg.fuel_temperature) ? msg.fuel_temperature : NAN;
	status.percent_remaining = msg.available_fuel_volume_percent;
	status.fuel_tank_id = msg.fuel_tank_id;
	publish(uavcan_bridge::node_of(msg), &status);
}

UavcanIceStatusBridge::UavcanIceStatusBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_ice_status", ORB_ID(internal_combustion_engine_status)),
	_sub_ice_status(node)
{
}

int UavcanIceStatusBridge::init()
{
	return start_sub(_sub_ice_status, this, &UavcanIceStatusBridge::ice_status_sub_cb);
}

void UavcanIceStatusBridge::ice_status_sub_cb(const uavcan::ReceivedDataStructure<EngineStatus> &msg)
{
	internal_combustion_engine_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.state = msg.state;
	status.flags = msg.flags;
	status.engine_load_percent = msg.engine_load_percent;
	status.engine_speed_rpm = msg.engine_speed_rpm;
	status.spark_dwell_time_ms = msg.spark_dwell_time_ms;
	status.atmospheric_pressure_kpa = msg.atmospheric_pressure_kpa;
	status.intake_manifold_pressure_kpa = msg.intake_manifold_pressure_kpa;
	status.intake_manifold_temperature = msg.intake_manifold_temperature;
	status.coolant_temperature = msg.coolant_temperature;
	status.oil_pressure = msg.oil_pressure;
	status.oil_temperature = msg.oil_temperature;
	status.fuel_pressure = msg.fuel_pressure;
	status.fuel_consumption_rate_cm3pm = msg.fuel_consumption_rate_cm3pm;
	status.estimated_consumed_fuel_volume_cm3 = msg.estimated_consumed_fuel_volume_cm3;
	status.throttle_position_percent = msg.throttle_position_percent;
	status.ecu_index = msg.ecu_index;
	status.spark_plug_usage = msg.spark_plug_usage;

	// The cylinder list may be empty, so element 0 may be read only behind this check. Without it
	// the five fields below stay at 0 from the initialisation, not NAN; further cylinders are
	// ignored.
	if (msg.cylinder_status.size() > 0) {
		const auto &cylinder = msg.cylinder_status[0];
		status.ignition_timing_deg = cylinder.ignition_timing_deg;
		status.injection_time_ms = cylinder.injection_time_ms;
		status.cylinder_head_temperature = cylinder.cylinder_head_temperature;
		status.exhaust_gas_temperature = cylinder.exhaust_gas_temperature;
		status.lambda_coefficient = cylinder.lambda_coefficient;
	}

	publish(uavcan_bridge::node_of(msg), &status);
}
