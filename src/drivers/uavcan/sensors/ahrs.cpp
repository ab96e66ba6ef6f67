#include "ahrs.hpp"

#include <drivers/drv_hrt.h>
#include <vyr_common/log.h>

UavcanMagnetometerBridge::UavcanMagnetometerBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_mag", ORB_ID(sensor_mag), 0x88),
	_sub_mag(node),
	_sub_mag2(node)
{
}

int UavcanMagnetometerBridge::init()
{
	int res = _sub_mag.start(uavcan::bindMethod(this, &UavcanMagnetometerBridge::mag_sub_cb));

	if (res < 0) {
		VYR_ERR("failed to start uavcan sub: %d", res);
		return res;
	}

	res = _sub_mag2.start(uavcan::bindMethod(this, &UavcanMagnetometerBridge::mag2_sub_cb));

	if (res < 0) {
		VYR_ERR("failed to start uavcan sub: %d", res);
		return res;
	}

	return 0;
}

int UavcanMagnetometerBridge::init_driver(uavcan_bridge::Channel *channel)
{
	return make_channel_object(_mags, channel, "UavcanMag: Unable to get an instance", ROTATION_NONE);
}

void UavcanMagnetometerBridge::publish_field(int node_id, const std::array<float, 3> &field_ga)
{
	uavcan_bridge::Channel *channel = get_channel_for_node(node_id);
	VyrMagnetometer *mag = channel != nullptr ? _mags.get(channel_index(channel)) : nullptr;

	if (mag != nullptr) {
		mag->update(hrt_absolute_time(), field_ga[0], field_ga[1], field_ga[2]);
	}
}

void UavcanMagnetometerBridge::mag_sub_cb(const uavcan::ReceivedDataStructure<Field1> &msg)
{
	publish_field(uavcan_bridge::node_of(msg), msg.magnetic_field_ga);
}

void UavcanMagnetometerBridge::mag2_sub_cb(const uavcan::ReceivedDataStructure<Field2> &msg)
{
	// The message's sensor id is not used: one magnetometer per node.
	publish_field(uavcan_bridge::node_of(msg), msg.magnetic_field_ga);
}

UavcanAccelBridge::UavcanAccelBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_accel", ORB_ID(sensor_accel), 0x80),
	_sub_imu_data(node)
{
}

int UavcanAccelBridge::init()
{
	return start_sub(_sub_imu_data, this, &UavcanAccelBridge::imu_sub_cb);
}

int UavcanAccelBridge::init_driver(uavcan_bridge::Channel *channel)
{
	return make_channel_object(_accels, channel, "UavcanAccel: Unable to get a class instance", ROTATION_NONE);
}

void UavcanAccelBridge::imu_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::ahrs::RawIMU> &msg)
{
	uavcan_bridge::Channel *channel = get_channel_for_node(uavcan_bridge::node_of(msg));
	VyrAccelerometer *accel = channel != nullptr ? _accels.get(channel_index(channel)) : nullptr;

	if (accel != nullptr) {
		accel->set_error_count(0);
		accel->update(hrt_absolute_time(), msg.accelerometer_latest[0], msg.accelerometer_latest[1],
			      msg.accelerometer_latest[2]);
	}
}

UavcanGyroBridge::UavcanGyroBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_gyro", ORB_ID(sensor_gyro), 0x86),
	_sub_imu_data(node)
{
}

int UavcanGyroBridge::init()
{
	return start_sub(_sub_imu_data, this, &UavcanGyroBridge::imu_sub_cb);
}

int UavcanGyroBridge::init_driver(uavcan_bridge::Channel *channel)
{
	return make_channel_object(_gyros, channel, "UavcanGyro: Unable to get a class instance", ROTATION_NONE);
}

void UavcanGyroBridge::imu_sub_cb(const uavcan::ReceivedDataStructure<uavcan::equipment::ahrs::RawIMU> &msg)
{
	uavcan_bridge::Channel *channel = get_channel_for_node(uavcan_bridge::node_of(msg));
	VyrGyroscope *gyro = channel != nullptr ? _gyros.get(channel_index(channel)) : nullptr;

	if (gyro != nullptr) {
		gyro->update(hrt_absolute_time(), msg.rate_gyro_latest[0], msg.rate_gyro_latest[1], msg.rate_gyro_latest[2]);
	}
}
