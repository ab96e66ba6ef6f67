/*
 * Sends light commands over CAN from a periodic timer. Each run rebuilds one shared message from
 * two sources, the LED controller's status colour and the arming state, and broadcasts it only if
 * a source had something new. Colours are reduced to 5 bits for red and blue and 6 for green.
 */
#include "rgbled.hpp"

using uavcan::equipment::indication::SingleLightCommand;

namespace
{
// Arming states compared with the light modes: a light is on when its mode is at least the state.
constexpr uint8_t kStateArmed = 1;
constexpr uint8_t kStatePrearmed = 2;
constexpr uint8_t kStateDisarmed = 3;
constexpr uint8_t kLightOn = 255;

// Only narrows the values, so callers must keep red and blue within 31 and green within 63.
UavcanRGBController::RGB565 rgb(unsigned red, unsigned green, unsigned blue)
{
	UavcanRGBController::RGB565 c;
	c.red = uint8_t(red);
	c.green = uint8_t(green);
	c.blue = uint8_t(blue);
	return c;
}
} // namespace

UavcanRGBController::UavcanRGBController(uavcan::NodeCore &node, ModuleParams *parent) :
	ModuleParams(parent),
	_uavcan_pub_lights_cmd(node),
	_timer(node)
{
	// Lights give way to all other traffic when the bus is busy.
	_uavcan_pub_lights_cmd.setPriority(uavcan::TransferPriority::Lowest);
	_uavcan_pub_lights_cmd.setTxTimeout(uavcan::MonotonicDuration::fromMSec(100));
}

int UavcanRGBController::init()
{
	_timer.setCallback(uavcan::bindMethod(this, &UavcanRGBController::periodic_update));
	_timer.startPeriodic(uavcan::MonotonicDuration::fromMSec(1000 / MAX_RATE_HZ));
	return 0;
}

UavcanRGBController::RGB565 UavcanRGBController::led_color_to_rgb565(uint8_t color, uint8_t brightness)
{
	const unsigned b = brightness;

	switch (color) {
	// Dropping 3 bits maps 255 to 31; green drops only 2 and reaches 63.
	case led_control_s::COLOR_RED: return rgb(b >> 3, 0, 0);

	case led_control_s::COLOR_GREEN: return rgb(0, b >> 2, 0);

	case led_control_s::COLOR_BLUE: return rgb(0, 0, b >> 3);

	case led_control_s::COLOR_YELLOW:
	// Mixed colours run each channel at about half scale: 255 gives red 15 and green 31.
	case led_control_s::COLOR_AMBER: return rgb(b >> 4, b >> 3, 0);

	case led_control_s::COLOR_PURPLE: return rgb(b >> 4, 0, b >> 4);

	case led_control_s::COLOR_CYAN: return rgb(0, b >> 3, b >> 4);

	// Split over three channels: 255 / 3 = 85 gives 10, 21 and 10.
	case led_control_s::COLOR_WHITE: return rgb((b / 3) >> 3, (b / 3) >> 2, (b / 3) >> 3);

	default: return rgb(0, 0, 0);
	}
}

UavcanRGBController::RGB565 UavcanRGBController::brightness_to_rgb565(uint8_t brightness)
{
	const unsigned c = brightness;
	// Green peaks at 62, twice the others, which keeps the mix neutral.
	return rgb(c * 31 / 255, c * 62 / 255, c * 31 / 255);
}

void UavcanRGBController::add_light(LightsCommand &cmd, uint8_t light_id, int32_t mode, uint8_t state)
{
	SingleLightCommand light;
	light.light_id = light_id;
	// Mode 2 lights up when armed (1) or prearmed (2) but not when disarmed (3); mode 0 stays off.
	light.color = brightness_to_rgb565(mode >= state ? kLightOn : 0);
	(void)cmd.commands.push_back(light);
}

void UavcanRGBController::periodic_update(const uavcan::TimerEvent &event)
{
	(void)event;
	// The message is a member, so the previous run's lights must be removed first.
	_cmd.commands.clear();

	LedControlData led_control_data;

	if (_led_controller.update(led_control_data) == 1) {
		SingleLightCommand status_light;
		status_light.light_id = 0;
		status_light.color = led_color_to_rgb565(led_control_data.leds[0].color, led_control_data.leds[0].brightness);
		(void)_cmd.commands.push_back(status_light);
	}

	actuator_armed_s armed;

	if (_armed_sub.update(&armed)) {
		// Armed wins if both flags are set.
		const uint8_t state = armed.armed ? kStateArmed : (armed.prearmed ? kStatePrearmed : kStateDisarmed);
		add_light(_cmd, SingleLightCommand::LIGHT_ID_ANTI_COLLISION, _param_mode_anti_col.get(), state);
		add_light(_cmd, SingleLightCommand::LIGHT_ID_STROBE, _param_mode_strobe.get(), state);
		// The navigation (position) lights go by the right-of-way light id.
		add_light(_cmd, SingleLightCommand::LIGHT_ID_RIGHT_OF_WAY, _param_mode_nav.get(), state);
		add_light(_cmd, SingleLightCommand::LIGHT_ID_LANDING, _param_mode_land.get(), state);
	}

	if (!_cmd.commands.empty()) {
		(void)_uavcan_pub_lights_cmd.broadcast(_cmd);
	}
}
