/*
 * The air-data bridges: StaticPressure with StaticTemperature becomes sensor_baro (device type
 * 0x81), RawAirData becomes differential_pressure (0x83; negated when SENS_DPRES_REV is 1),
 * IndicatedAirspeed with the last TrueAirspeed becomes airspeed. One topic instance per node;
 * temperatures arrive in kelvin and leave in degrees Celsius.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <lib/drivers/device/SensorPublication.hpp>
#include <uavcan/equipment/air_data/IndicatedAirspeed.hpp>
#include <uavcan/equipment/air_data/RawAirData.hpp>
#include <uavcan/equipment/air_data/StaticPressure.hpp>
#include <uavcan/equipment/air_data/StaticTemperature.hpp>
#include <uavcan/equipment/air_data/TrueAirspeed.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/sensor_baro.h>

#include <math.h>

class UavcanBarometerBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "baro";

	explicit UavcanBarometerBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

	/* The kelvin value a static temperature reading leaves in the bridge, or NaN when the reading
	 * is to be ignored (the previous value stays). A negative reading between -40 and 120 comes
	 * from a sensor that sends degrees Celsius: it is taken as such. */
	static float temperature_kelvin(float reading);

private:
	using Pressure = uavcan::equipment::air_data::StaticPressure;
	using Temperature = uavcan::equipment::air_data::StaticTemperature;

	void air_pressure_sub_cb(const uavcan::ReceivedDataStructure<Pressure> &msg);
	void air_temperature_sub_cb(const uavcan::ReceivedDataStructure<Temperature> &msg);
	int init_driver(uavcan_bridge::Channel *channel) override;

	struct BaroPublication : device::SensorPublication<sensor_baro_s> {
		explicit BaroPublication(uint32_t device_id) : SensorPublication(ORB_ID::sensor_baro), device_id(device_id) {}
		const uint32_t device_id;
	};

	uavcan::Subscriber<Pressure> _sub_air_pressure_data;
	uavcan::Subscriber<Temperature> _sub_air_temperature_data;
	uavcan_bridge::ChannelObjects<BaroPublication> _baros;
	float _last_temperature_kelvin{NAN};
};

class UavcanDifferentialPressureBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "differential_pressure";

	explicit UavcanDifferentialPressureBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	void air_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::air_data::RawAirData> &msg);

	uavcan::Subscriber<uavcan::equipment::air_data::RawAirData> _sub_air;
};

class UavcanAirspeedBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "airspeed";

	explicit UavcanAirspeedBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	void ias_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::air_data::IndicatedAirspeed> &msg);
	void tas_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::air_data::TrueAirspeed> &msg);

	uavcan::Subscriber<uavcan::equipment::air_data::IndicatedAirspeed> _sub_ias_data;
	uavcan::Subscriber<uavcan::equipment::air_data::TrueAirspeed> _sub_tas_data;
	float _last_tas_m_s{0.f};
};
