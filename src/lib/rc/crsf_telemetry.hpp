/*
 * CRSFTelemetry: battery, GPS, attitude and flight-mode telemetry to a CRSF receiver, on the
 * receiver's own wire.
 *
 * Reads battery_status, vehicle_gps_position, vehicle_attitude and vehicle_status. Each update()
 * call at least 25 ms after the previous slot takes the next of the four types in turn and sends
 * it when its topic has a record not yet sent (otherwise the slot passes without a frame). Runs in
 * its owner's thread (the RC driver's work item); writes never block.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_status.h>

#include <stdint.h>

class CRSFTelemetry
{
public:
	explicit CRSFTelemetry(int uart_fd);
	~CRSFTelemetry() = default;

	CRSFTelemetry(const CRSFTelemetry &) = delete;
	CRSFTelemetry &operator=(const CRSFTelemetry &) = delete;

	/* True when a frame was sent. */
	bool update(const hrt_abstime &now);

	/* The text sent for a navigation state; unknown for the states without a name. */
	static const char *flight_mode_name(uint8_t nav_state, const char *unknown = "(unknown)");

private:
	bool send_battery();
	bool send_gps();
	bool send_attitude();
	bool send_flight_mode();

	static constexpr int num_data_types = 4;
	static constexpr hrt_abstime kSlotUs = 25000;

	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _battery_status_sub{ORB_ID(battery_status)};
	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	hrt_abstime _last_update{0};
	int _next_type{0};
	int _uart_fd;
};
