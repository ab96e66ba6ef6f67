/*
 * events::status::StatusDisplay: the status display task of send_event. At construction it
 * lights every LED cyan (one led_control record); afterwards it only follows the vehicle's state
 * (battery_status, cpuload, vehicle_status, failsafe_flags) and remembers it, so that the cyan
 * state stays until another LED user takes over.
 */
#pragma once

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/vehicle_status.h>

#include <stdint.h>

namespace events
{
namespace status
{

class StatusDisplay
{
public:
	StatusDisplay();

	/* Takes the new records; remembers the state when any came. */
	void process();

	bool gps_lock_valid() const { return _old_gps_lock_valid; }
	bool home_position_valid() const { return _old_home_position_valid; }
	int nav_state() const { return _old_nav_state; }
	int battery_status_warning() const { return _old_battery_status_warning; }

private:
	bool check_for_updates();
	void set_leds();

	vEDO::SubscriptionData<battery_status_s> _battery_status_sub{ORB_ID(battery_status)};
	vEDO::SubscriptionData<cpuload_s> _cpu_load_sub{ORB_ID(cpuload)};
	vEDO::SubscriptionData<vehicle_status_s> _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::SubscriptionData<failsafe_flags_s> _failsafe_flags_sub{ORB_ID(failsafe_flags)};

	led_control_s _led_control{};
	vEDO::Publication<led_control_s> _led_control_pub{ORB_ID(led_control)};

	bool _old_gps_lock_valid{false};
	bool _old_home_position_valid{false};
	int _old_nav_state{-1};
	int _old_battery_status_warning{-1};
};

} // namespace status
} // namespace events
