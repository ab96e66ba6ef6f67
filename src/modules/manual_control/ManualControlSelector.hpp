/*
 * ManualControlSelector: chooses one of the stick sources (RC and the ground links' MAVLink
 * sources) by the source policy (COM_RC_IN_MODE) and drops the chosen one once it is older than
 * the timeout. Pure logic: the caller passes the time and the samples.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/topics/manual_control_setpoint.h>

#include <stdint.h>

enum class RcInMode : int32_t {
	RcOnly = 0,
	MavLinkOnly = 1,
	RcOrMavlinkWithFallback = 2,
	RcOrMavlinkKeepFirst = 3,
	StickInputDisabled = 4,
	PriorityRcThenMavlinkAscending = 5,
	PriorityMavlinkAscendingThenRc = 6,
	PriorityRcThenMavlinkDescending = 7,
	PriorityMavlinkDescendingThenRc = 8,
};

class ManualControlSelector
{
public:
	/* Any value; those outside 0..8 accept no input. */
	void setRcInMode(int32_t rc_in_mode) { _rc_in_mode = static_cast<RcInMode>(rc_in_mode); }
	void setTimeout(hrt_abstime timeout_us) { _timeout = timeout_us; }

	/* Marks the chosen input invalid (and no instance chosen) once the policy or its age no longer
	 * allow it. */
	void updateValidityOfChosenInput(hrt_abstime now);

	/* First the validity update; then a sample the policy accepts becomes the chosen input
	 * (valid, timestamp = now) with its instance (0..2). */
	void updateWithNewInputSample(hrt_abstime now, const manual_control_setpoint_s &input, int instance);

	manual_control_setpoint_s &setpoint() { return _setpoint; }
	const manual_control_setpoint_s &setpoint() const { return _setpoint; }

	/* The chosen input's instance; -1 for none. */
	int instance() const { return _instance; }

private:
	bool isInputValid(const manual_control_setpoint_s &input, hrt_abstime now) const;

	manual_control_setpoint_s _setpoint{};
	hrt_abstime _timeout{0};
	RcInMode _rc_in_mode{RcInMode::StickInputDisabled};
	int _instance{-1};
	uint8_t _first_valid_source{manual_control_setpoint_s::SOURCE_UNKNOWN};
};
