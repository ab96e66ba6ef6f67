/*
 * sensors::VehicleGPSPosition: the vehicle's satellite navigation solution, a work item on
 * nav_and_controllers ("vehicle_gps_position").
 *
 * Woken by sensor_gps 0 and 1 (and every 300 ms); hands each new receiver record to GpsBlending,
 * which selects one receiver or blends both (SENS_GPS_MASK, SENS_GPS_TAU, SENS_GPS_PRIME), and
 * publishes the result as vehicle_gps_position (device id 0 for a blend). parameter_update is read
 * at most once a second.
 *
 * Created by the sensors module; nothing is allocated after construction.
 */
#pragma once

#include "gps_blending.hpp"

#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_gps.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

namespace sensors
{

class VehicleGPSPosition : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr int GPS_MAX_RECEIVERS = 2;

	VehicleGPSPosition();
	~VehicleGPSPosition() override;

	/* Reads the parameters, wakes on the receivers and schedules a first run; always true. */
	bool Start();

	/* Leaves the queue and stops waking; from the sensors module's cycle on the same queue, or
	 * before any run. Idempotent. */
	void Stop();

	void PrintStatus();

	/* One cycle, on nav_and_controllers. */
	void Run() override;

private:
	void ParametersUpdate(bool force = false);

	static constexpr uint8_t BLEND_MASK_USE_SPD_ACC = 1;
	static constexpr uint8_t BLEND_MASK_USE_HPOS_ACC = 2;
	static constexpr uint8_t BLEND_MASK_USE_VPOS_ACC = 4;

	vEDO::Publication<sensor_gps_s> _vehicle_gps_position_pub{ORB_ID(vehicle_gps_position)};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1'000'000};

	vEDO::SubscriptionCallbackWorkItem _sensor_gps_sub[GPS_MAX_RECEIVERS] {
		{this, ORB_ID(sensor_gps), 0},
		{this, ORB_ID(sensor_gps), 1}};

	perf_counter_t _cycle_perf;

	GpsBlending _gps_blending;

	vyr::atomic<bool> _stop_requested{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SENS_GPS_MASK>) _param_sens_gps_mask,
		(ParamFloat<vyr::params::SENS_GPS_TAU>) _param_sens_gps_tau,
		(ParamInt<vyr::params::SENS_GPS_PRIME>) _param_sens_gps_prime
	)
};

} // namespace sensors
