/*
 * CAN lights: the status LED's colour (LED 0 of the system's LED requests, led_control) on light
 * 0, and the anti-collision, strobe, navigation and landing lights switched by the arming state
 * (actuator_armed) after their modes UAVCAN_LGT_ANTCL / _STROB / _NAV / _LAND (0 never on, 1
 * when armed, 2 when armed or prearmed, 3 always). Every 50 ms on a library timer, in the node's
 * cycle under the node lock: one uavcan.equipment.indication.LightsCommand with whatever changed,
 * nothing when nothing did.
 */
#pragma once

#include <lib/led/led.h>
#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/scheduler.hpp>
#include <uavcan/equipment/indication/LightsCommand.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

class UavcanRGBController : public ModuleParams
{
public:
	static constexpr unsigned MAX_RATE_HZ = 20;

	UavcanRGBController(uavcan::NodeCore &node, ModuleParams *parent);

	/* Starts the timer; 0. */
	int init();

	using RGB565 = uavcan::equipment::indication::RGB565;

	/* The 5/6/5-bit colour of an LED colour (led_control COLOR_*) at brightness 0..255. */
	static RGB565 led_color_to_rgb565(uint8_t color, uint8_t brightness);

	/* A white light at brightness 0..255 (green on 62 steps, as red and blue on 31). */
	static RGB565 brightness_to_rgb565(uint8_t brightness);

private:
	using LightsCommand = uavcan::equipment::indication::LightsCommand;

	void periodic_update(const uavcan::TimerEvent &event);
	void add_light(LightsCommand &cmd, uint8_t light_id, int32_t mode, uint8_t state);

	uavcan::Publisher<LightsCommand> _uavcan_pub_lights_cmd;
	uavcan::Timer _timer;
	vEDO::Subscription _armed_sub{ORB_ID(actuator_armed)};
	LedController _led_controller;
	LightsCommand _cmd{};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::UAVCAN_LGT_ANTCL>) _param_mode_anti_col,
		(ParamInt<vyr::params::UAVCAN_LGT_STROB>) _param_mode_strobe,
		(ParamInt<vyr::params::UAVCAN_LGT_NAV>) _param_mode_nav,
		(ParamInt<vyr::params::UAVCAN_LGT_LAND>) _param_mode_land
	)
};
