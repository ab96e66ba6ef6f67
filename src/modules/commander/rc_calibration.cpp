#define MODULE_NAME "commander"

#include "rc_calibration.hpp"
#include "calibration_routines.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vyr_platform_common/events.h>

int do_trim_calibration(orb_advert_t *mavlink_log_pub)
{
	vEDO::Subscription manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	manual_control_setpoint_s manual_control_setpoint{};
	// A new subscription still sees the latest record: only what comes after this counts.
	manual_control_setpoint_sub.update(&manual_control_setpoint);
	calibration_pause_ms(400);

	if (!manual_control_setpoint_sub.updated()) {
		calibration_log_critical(mavlink_log_pub, "no inputs, aborting\t");
		/* EVENT
		 * @group calibration
		 * No stick input arrived: the trims stay as they were.
		 */
		events::send(events::ID("commander_cal_no_inputs"), {events::LogLevel::Error, events::LogLevel::Info},
			     "No inputs, aborting RC trim calibration");
		return -1;
	}

	manual_control_setpoint_sub.copy(&manual_control_setpoint);

	const param_t trim_params[3] = {param_find("TRIM_ROLL"), param_find("TRIM_PITCH"), param_find("TRIM_YAW")};
	const param_t scale_params[3] = {param_find("FW_MAN_R_SC"), param_find("FW_MAN_P_SC"), param_find("FW_MAN_Y_SC")};
	// Pitch stick forward is nose down: its trim moves the other way.
	const float sticks[3] = {manual_control_setpoint.roll, -manual_control_setpoint.pitch, manual_control_setpoint.yaw};
	bool ok = true;

	for (int axis = 0; axis < 3; axis++) {
		float trim = 0.f;
		float scale = 1.f;
		ok &= param_get(trim_params[axis], &trim) == 0;
		ok &= param_get(scale_params[axis], &scale) == 0;
		const float new_trim = scale * sticks[axis] + trim;
		ok &= param_set(trim_params[axis], &new_trim) == 0;
	}

	if (ok) {
		calibration_log_info(mavlink_log_pub, "trim cal done\t");
		/* EVENT
		 * @group calibration
		 */
		events::send(events::ID("commander_cal_trim_done"), events::LogLevel::Info, "RC trim calibration completed");
		return 0;
	}

	calibration_log_critical(mavlink_log_pub, "TRIM: PARAM SET FAIL\t");
	/* EVENT
	 * @group calibration
	 */
	events::send(events::ID("commander_cal_trim_param_set_failed"), events::LogLevel::Critical,
		     "RC trim calibration: failed to set parameters");
	return -1;
}
