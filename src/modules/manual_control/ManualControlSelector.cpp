/*
 * Source selection of the manual control (ManualControlSelector.hpp).
 */
#include "ManualControlSelector.hpp"

namespace
{

// Keeps one stick sample as the current choice and decides for each new one whether it may take
// over. The chosen sample is tested against the timeout and policy first, and only then the
// newcomer, so a lost source stops blocking others in the same call. The policies rely on RC
// having a lower source number than the MAVLink sources.
bool is_mavlink(uint8_t source)
{
	return source >= manual_control_setpoint_s::SOURCE_MAVLINK_0 && source <= manual_control_setpoint_s::SOURCE_MAVLINK_5;
}

} // namespace

bool ManualControlSelector::isInputValid(const manual_control_setpoint_s &input, hrt_abstime now) const
{
	// An age equal to the timeout is already too old: with 500000 us, a sample taken at 1000000 is
	// last valid at 1499999.
	if (!input.valid || now >= input.timestamp_sample + _timeout) {
		return false;
	}

	const uint8_t source = input.data_source;
	const uint8_t chosen = _setpoint.data_source;
	const bool rc = source == manual_control_setpoint_s::SOURCE_RC;
	const bool none_chosen = !_setpoint.valid;

	switch (_rc_in_mode) {
	case RcInMode::RcOnly:
		return rc;

	case RcInMode::MavLinkOnly:
		return is_mavlink(source) && (none_chosen || source == chosen);

	case RcInMode::RcOrMavlinkWithFallback:
		return none_chosen || source == chosen;

	case RcInMode::RcOrMavlinkKeepFirst:
		return _first_valid_source == manual_control_setpoint_s::SOURCE_UNKNOWN || source == _first_valid_source;

	case RcInMode::StickInputDisabled:
		return false;

	case RcInMode::PriorityRcThenMavlinkAscending:
		return none_chosen || source <= chosen;

	case RcInMode::PriorityMavlinkAscendingThenRc:
		if (none_chosen) {
			return true;
		}

		// RC has the lowest number, so the comparison below would let it displace a MAVLink
		// source.
		if (rc) {
			return chosen == manual_control_setpoint_s::SOURCE_RC;
		}

		return is_mavlink(source) && (chosen == manual_control_setpoint_s::SOURCE_RC || source <= chosen);

	case RcInMode::PriorityRcThenMavlinkDescending:
		return none_chosen || rc || (is_mavlink(source) && is_mavlink(chosen) && source >= chosen);

	case RcInMode::PriorityMavlinkDescendingThenRc:
		return none_chosen || source >= chosen;
	}

	return false;
}

void ManualControlSelector::updateValidityOfChosenInput(hrt_abstime now)
{
	if (!isInputValid(_setpoint, now)) {
		_setpoint.valid = false;
		_instance = -1;
	}
}

void ManualControlSelector::updateWithNewInputSample(hrt_abstime now, const manual_control_setpoint_s &input,
		int instance)
{
	updateValidityOfChosenInput(now);

	if (isInputValid(input, now)) {
		if (_first_valid_source == manual_control_setpoint_s::SOURCE_UNKNOWN) {
			_first_valid_source = input.data_source;
		}

		_setpoint = input;
		_setpoint.valid = true;
		// Only the publication time is renewed; the age still counts from timestamp_sample.
		_setpoint.timestamp = now;
		_instance = instance;
	}
}
