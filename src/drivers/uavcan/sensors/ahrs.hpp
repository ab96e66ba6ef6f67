/*
 * The inertial and magnetic bridges: MagneticFieldStrength and MagneticFieldStrength2 become
 * sensor_mag (gauss, device type 0x88), RawIMU becomes sensor_accel (0x80) and sensor_gyro
 * (0x86), one instance per sending node, through the same publishing objects the on-board chips
 * use (no rotation: a CAN sensor reports in the vehicle's frame).
 */
#pragma once

#include "sensor_bridge.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>
#include <uavcan/equipment/ahrs/MagneticFieldStrength.hpp>
#include <uavcan/equipment/ahrs/MagneticFieldStrength2.hpp>
#include <uavcan/equipment/ahrs/RawIMU.hpp>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_gyro.h>

class UavcanMagnetometerBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "mag";

	explicit UavcanMagnetometerBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	using Field1 = uavcan::equipment::ahrs::MagneticFieldStrength;
	using Field2 = uavcan::equipment::ahrs::MagneticFieldStrength2;

	void mag_sub_cb(const uavcan::ReceivedDataStructure<Field1> &msg);
	void mag2_sub_cb(const uavcan::ReceivedDataStructure<Field2> &msg);
	void publish_field(int node_id, const std::array<float, 3> &field_ga);
	int init_driver(uavcan_bridge::Channel *channel) override;

	uavcan::Subscriber<Field1> _sub_mag;
	uavcan::Subscriber<Field2> _sub_mag2;
	uavcan_bridge::ChannelObjects<VyrMagnetometer> _mags;
};

/* One RawIMU bridge per sensor kind: Kind names the publishing object, the topic, the device
 * type and the texts, and picks the kind's sample out of the message. */
template<typename Kind>
class UavcanRawImuBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = Kind::NAME;

	explicit UavcanRawImuBridge(uavcan::NodeCore &node) :
		UavcanSensorBridgeBase(Kind::DEVICE_NAME, Kind::topic(), Kind::DEVTYPE),
		_sub_imu_data(node)
	{
	}

	const char *get_name() const override { return NAME; }

	int init() override { return start_sub(_sub_imu_data, this, &UavcanRawImuBridge::imu_sub_cb); }

private:
	using RawIMU = uavcan::equipment::ahrs::RawIMU;

	int init_driver(uavcan_bridge::Channel *channel) override
	{
		return make_channel_object(_sensors, channel, Kind::ERROR_TEXT, ROTATION_NONE);
	}

	void imu_sub_cb(const uavcan::ReceivedDataStructure<RawIMU> &msg)
	{
		uavcan_bridge::Channel *channel = get_channel_for_node(uavcan_bridge::node_of(msg));
		typename Kind::Publisher *sensor = channel != nullptr ? _sensors.get(channel_index(channel)) : nullptr;

		if (sensor != nullptr) {
			const std::array<float, 3> &sample = Kind::sample(msg);
			sensor->set_error_count(0);
			sensor->update(hrt_absolute_time(), sample[0], sample[1], sample[2]);
		}
	}

	uavcan::Subscriber<RawIMU> _sub_imu_data;
	uavcan_bridge::ChannelObjects<typename Kind::Publisher> _sensors;
};

struct AccelKind {
	using Publisher = VyrAccelerometer;
	static constexpr const char *NAME = "accel";
	static constexpr const char *DEVICE_NAME = "uavcan_accel";
	static constexpr const char *ERROR_TEXT = "UavcanAccel: Unable to get a class instance";
	static constexpr uint8_t DEVTYPE = 0x80;
	static const orb_metadata *topic() { return ORB_ID(sensor_accel); }
	static const std::array<float, 3> &sample(const uavcan::equipment::ahrs::RawIMU &m) { return m.accelerometer_latest; }
};

struct GyroKind {
	using Publisher = VyrGyroscope;
	static constexpr const char *NAME = "gyro";
	static constexpr const char *DEVICE_NAME = "uavcan_gyro";
	static constexpr const char *ERROR_TEXT = "UavcanGyro: Unable to get a class instance";
	static constexpr uint8_t DEVTYPE = 0x86;
	static const orb_metadata *topic() { return ORB_ID(sensor_gyro); }
	static const std::array<float, 3> &sample(const uavcan::equipment::ahrs::RawIMU &m) { return m.rate_gyro_latest; }
};

using UavcanAccelBridge = UavcanRawImuBridge<AccelKind>;
using UavcanGyroBridge = UavcanRawImuBridge<GyroKind>;
