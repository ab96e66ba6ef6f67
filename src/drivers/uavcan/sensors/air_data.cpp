/*
 * Turns air-data messages into barometer, differential pressure and airspeed topics. The barometer
 * and airspeed bridges each join two message streams: one callback only stores its value, and the
 * other publishes, adding whatever was stored last. That stored value is a single member of the
 * bridge, not one per node. The barometer publishes through an object per channel, while the other
 * two hand a report and the node id to the base class's publish().
 */
#include "air_data.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>

UavcanBarometerBridge::UavcanBarometerBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_baro", ORB_ID(sensor_baro), 0x81),
	_sub_air_pressure_data(node),
	_sub_air_temperature_data(node)
{
}

int UavcanBarometerBridge::init()
{
	int res = start_sub(_sub_air_pressure_data, this, &UavcanBarometerBridge::air_pressure_sub_cb);
	// The first failure is returned as it is, and the temperature subscription is then not tried.
	return res < 0 ? res : start_sub(_sub_air_temperature_data, this, &UavcanBarometerBridge::air_temperature_sub_cb);
}

int UavcanBarometerBridge::init_driver(uavcan_bridge::Channel *channel)
{
	return make_channel_object(_baros, channel, "UavcanBaro: Unable to get an instance");
}

float UavcanBarometerBridge::temperature_kelvin(float reading)
{
	// NaN is the only value that compares unequal to itself.
	if (!(reading == reading)) {
		return NAN;
	}

	// Zero and above is taken as kelvin, so only negative readings reach the Celsius test: -10
	// becomes 263.15, while -40 and below is ignored.
	if (reading >= 0.f) {
		return reading;
	}

	if (reading > -40.f && reading < 120.f) {
		return reading + uavcan_bridge::kKelvinOffset;
	}

	return NAN;
}

void UavcanBarometerBridge::air_temperature_sub_cb(const uavcan::ReceivedDataStructure<Temperature> &msg)
{
	const float kelvin = temperature_kelvin(msg.static_temperature);

	// A rejected reading leaves the last good temperature in place for the next pressure message.
	if (kelvin == kelvin) {
		_last_temperature_kelvin = kelvin;
	}
}

void UavcanBarometerBridge::air_pressure_sub_cb(const uavcan::ReceivedDataStructure<Pressure> &msg)
{
	uavcan_bridge::Channel *channel = get_channel_for_node(uavcan_bridge::node_of(msg));
	BaroPublication *baro = channel != nullptr ? _baros.get(channel_index(channel)) : nullptr;

	if (baro == nullptr) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	sensor_baro_s report{};
	report.timestamp_sample = now;
	report.device_id = baro->device_id;
	report.pressure = msg.static_pressure;
	// The member is NaN until a temperature has been accepted, and pressure is then published with
	// a NaN temperature rather than held back. A stored 298.15 K goes out as 25 degrees.
	report.temperature = (isfinite(_last_temperature_kelvin) && _last_temperature_kelvin >= 0.f)
			     ? _last_temperature_kelvin - uavcan_bridge::kKelvinOffset : NAN;
	report.error_count = 0;
	report.timestamp = now;
	baro->publish(report);
}

UavcanDifferentialPressureBridge::UavcanDifferentialPressureBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_differential_pressure", ORB_ID(differential_pressure), 0x83),
	_sub_air(node)
{
}

int UavcanDifferentialPressureBridge::init()
{
	return start_sub(_sub_air, this, &UavcanDifferentialPressureBridge::air_sub_cb);
}

void UavcanDifferentialPressureBridge::air_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::air_data::RawAirData>
		&msg)
{
	const int node_id = uavcan_bridge::node_of(msg);
	// Read at every message, so that a change takes effect at once.
	const bool reversed = param_value_or("SENS_DPRES_REV", 0) == 1;

	const hrt_abstime now = hrt_absolute_time();
	differential_pressure_s report{};
	report.timestamp_sample = now;
	report.device_id = device_id_for_node(node_id);
	// With the parameter at 1, a reading of 50 goes out as -50.
	report.differential_pressure_pa = reversed ? -msg.differential_pressure : msg.differential_pressure;
	report.temperature = msg.static_air_temperature - uavcan_bridge::kKelvinOffset;
	report.timestamp = now;
	publish(node_id, &report);
}

UavcanAirspeedBridge::UavcanAirspeedBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_airspeed", ORB_ID(airspeed)),
	_sub_ias_data(node),
	_sub_tas_data(node)
{
}

int UavcanAirspeedBridge::init()
{
	int res = start_sub(_sub_ias_data, this, &UavcanAirspeedBridge::ias_sub_cb);
	return res < 0 ? res : start_sub(_sub_tas_data, this, &UavcanAirspeedBridge::tas_sub_cb);
}

void UavcanAirspeedBridge::tas_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::air_data::TrueAirspeed> &msg)
{
	// Nothing is published here; the value waits for the next indicated airspeed.
	_last_tas_m_s = msg.true_airspeed;
}

void UavcanAirspeedBridge::ias_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::air_data::IndicatedAirspeed>
				      &msg)
{
	airspeed_s report{};
	report.timestamp = hrt_absolute_time();
	report.indicated_airspeed_m_s = msg.indicated_airspeed;
	// This is 0 until the first TrueAirspeed arrives.
	report.true_airspeed_m_s = _last_tas_m_s;
	publish(uavcan_bridge::node_of(msg), &report);
}
