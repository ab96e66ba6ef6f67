#include "safety_button.hpp"

namespace
{
constexpr uint8_t kLongPressTenths = 10;           // a press of one second or more
constexpr hrt_abstime kPairingWindowUs = 2000000;  // the pairing gesture's presses fall within 2 s
constexpr hrt_abstime kTenthUs = 100000;
}

UavcanSafetyButtonBridge::UavcanSafetyButtonBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_safety_button", ORB_ID(safety_button)),
	_sub_button(node)
{
}

int UavcanSafetyButtonBridge::init()
{
	return start_sub(_sub_button, this, &UavcanSafetyButtonBridge::button_sub_cb);
}

void UavcanSafetyButtonBridge::button_sub_cb(const uavcan::ReceivedDataStructure<Button> &msg)
{
	if (msg.button != Button::BUTTON_SAFETY) {
		return;
	}

	if (msg.press_time >= kLongPressTenths) {
		_button_publisher.safetyButtonTriggerEvent();
	}

	const hrt_abstime now = hrt_absolute_time();

	if (now - _start_timestamp > kPairingWindowUs) {
		_pairing_button_counter = 0;
		_start_timestamp = now;
	}

	// A node repeats its message while the button is held: a new press is one that comes later
	// than the previous one's press time.
	if (now - _new_press_timestamp > hrt_abstime(msg.press_time) * kTenthUs) {
		_pairing_button_counter++;
		_new_press_timestamp = now;
	}

	if (_pairing_button_counter == ButtonPublisher::PAIRING_BUTTON_EVENT_COUNT) {
		_button_publisher.pairingButtonTriggerEvent();
		_start_timestamp = 0;
	}
}
