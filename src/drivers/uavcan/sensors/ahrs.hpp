/*
 * The inertial and magnetic bridges: MagneticFieldStrength and MagneticFieldStrength2 become
 * sensor_mag (gauss, device type 0x88), RawIMU becomes sensor_accel (0x80) and sensor_gyro
 * (0x86), one instance per sending node, through the same publishing objects the on-board chips
 * use (no rotation: a CAN sensor reports in the vehicle's frame).
 */
#pragma once

#include "sensor_bridge.hpp"

#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>
#include <uavcan/equipment/ahrs/MagneticFieldStrength.hpp>
#include <uavcan/equipment/ahrs/MagneticFieldStrength2.hpp>
#include <uavcan/equipment/ahrs/RawIMU.hpp>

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

class UavcanAccelBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "accel";

	explicit UavcanAccelBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	void imu_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::ahrs::RawIMU> &msg);
	int init_driver(uavcan_bridge::Channel *channel) override;

	uavcan::Subscriber<uavcan::equipment::ahrs::RawIMU> _sub_imu_data;
	uavcan_bridge::ChannelObjects<VyrAccelerometer> _accels;
};

class UavcanGyroBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "gyro";

	explicit UavcanGyroBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;

private:
	void imu_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::ahrs::RawIMU> &msg);
	int init_driver(uavcan_bridge::Channel *channel) override;

	uavcan::Subscriber<uavcan::equipment::ahrs::RawIMU> _sub_imu_data;
	uavcan_bridge::ChannelObjects<VyrGyroscope> _gyros;
};
