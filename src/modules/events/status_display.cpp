/*
 * The status display task (status_display.hpp).
 */
#include "status_display.hpp"

#include <drivers/drv_hrt.h>

namespace events
{
namespace status
{

StatusDisplay::StatusDisplay()
{
	// Every LED cyan, at the lowest priority, so that any other LED user wins.
	_led_control.led_mask = 0xff;
	_led_control.color = led_control_s::COLOR_CYAN;
	_led_control.mode = led_control_s::MODE_ON;
	_led_control.num_blinks = 0;
	_led_control.priority = 0;
	_led_control.timestamp = hrt_absolute_time();
	_led_control_pub.publish(_led_control);
	_led_control.priority = 1;
}

bool StatusDisplay::check_for_updates()
{
	// Each one updated, whatever the others did.
	bool got_updates = _battery_status_sub.update();
	got_updates |= _cpu_load_sub.update();
	got_updates |= _vehicle_status_sub.update();
	got_updates |= _failsafe_flags_sub.update();
	return got_updates;
}

void StatusDisplay::process()
{
	if (check_for_updates()) {
		set_leds();
	}
}

void StatusDisplay::set_leds()
{
	_old_gps_lock_valid = !_failsafe_flags_sub.get().global_position_invalid;
	_old_home_position_valid = !_failsafe_flags_sub.get().home_position_invalid;
	_old_nav_state = _vehicle_status_sub.get().nav_state;
	_old_battery_status_warning = _battery_status_sub.get().warning;
}

} // namespace status
} // namespace events
