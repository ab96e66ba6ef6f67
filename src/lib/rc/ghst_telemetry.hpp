/*
 * GHSTTelemetry: battery and GPS telemetry to a GHST receiver, on the receiver's own wire.
 *
 * Reads battery_status and vehicle_gps_position. Each update() call sends at most one frame, the
 * next of battery, GPS primary and GPS secondary in turn, and only when its topic has a record it
 * has not sent yet; frames that are sent are at least 1 s / (10 Hz x 3 types) apart. Runs in its
 * owner's thread (the RC driver's work item); writes never block.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/sensor_gps.h>

#include <stdint.h>

class GHSTTelemetry
{
public:
	explicit GHSTTelemetry(int uart_fd);
	~GHSTTelemetry() = default;

	GHSTTelemetry(const GHSTTelemetry &) = delete;
	GHSTTelemetry &operator=(const GHSTTelemetry &) = delete;

	/* True when a frame was sent. */
	bool update(const hrt_abstime &now);

private:
	bool send_battery_status();
	bool send_gps1_status();
	bool send_gps2_status();

	static constexpr uint32_t NUM_DATA_TYPES = 3;
	static constexpr uint32_t UPDATE_RATE_HZ = 10;
	static constexpr float FACTOR_VOLTS_TO_10MV = 100.f;
	static constexpr float FACTOR_AMPS_TO_10MA = 100.f;
	static constexpr float FACTOR_MAH_TO_10MAH = 0.1f;

	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	// The secondary frame has its own subscription: with one, the primary frame would take every
	// new record and the secondary frame would hardly ever be sent.
	vEDO::Subscription _vehicle_gps_position_secondary_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _battery_status_sub{ORB_ID(battery_status)};

	int _uart_fd;
	hrt_abstime _last_update{0};
	uint32_t _next_type{0};
};
