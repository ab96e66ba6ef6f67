/*
 * The engine bridges: ice.FuelTankStatus becomes fuel_tank_status (the tank's capacity and fuel
 * type from UAVCAN_ECU_MAXF and UAVCAN_ECU_FUELT, read once at init) and
 * ice.reciprocating.Status becomes internal_combustion_engine_status (the first cylinder's
 * values when the message carries one). One instance per node.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <uavcan/equipment/ice/FuelTankStatus.hpp>
#include <uavcan/equipment/ice/reciprocating/Status.hpp>
#include <vEDO/topics/fuel_tank_status.h>
#include <vEDO/topics/internal_combustion_engine_status.h>

class UavcanFuelTankStatusBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "fuel_tank_status";

	explicit UavcanFuelTankStatusBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	using TankStatus = uavcan::equipment::ice::FuelTankStatus;

	void fuel_tank_status_sub_cb(const uavcan::ReceivedDataStructure<TankStatus> &msg);

	uavcan::Subscriber<TankStatus> _sub_fuel_tank_status;
	float _max_fuel_capacity_cm3{0.f};
	uint32_t _fuel_type{0};
};

class UavcanIceStatusBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "ice_status";

	explicit UavcanIceStatusBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	using EngineStatus = uavcan::equipment::ice::reciprocating::Status;

	void ice_status_sub_cb(const uavcan::ReceivedDataStructure<EngineStatus> &msg);

	uavcan::Subscriber<EngineStatus> _sub_ice_status;
};
