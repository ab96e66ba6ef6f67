// The `commander` shell verbs. They run in the shell's task and only publish vehicle_command
// records, as a ground station would: the running commander handles them in its cycle.
#define MODULE_NAME "commander"

#include "Commander.hpp"
#include "commander_text.hpp"

#include <modules/mavlink/vyr_custom_mode.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr float kForceArmDisarm = 21196.f;

bool send_vehicle_command(uint32_t cmd, float param1 = NAN, float param2 = NAN, float param3 = NAN,
			  float param4 = NAN, double param5 = static_cast<double>(NAN),
			  double param6 = static_cast<double>(NAN), float param7 = NAN)
{
	vehicle_status_s status{};
	vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
	status_sub.copy(&status);

	vehicle_command_s vcmd{};
	vcmd.timestamp = hrt_absolute_time();
	vcmd.param1 = param1;
	vcmd.param2 = param2;
	vcmd.param3 = param3;
	vcmd.param4 = param4;
	vcmd.param5 = param5;
	vcmd.param6 = param6;
	vcmd.param7 = param7;
	vcmd.command = cmd;
	vcmd.target_system = status.system_id;
	vcmd.target_component = static_cast<uint8_t>(status.component_id);
	vcmd.source_system = status.system_id;
	vcmd.source_component = status.component_id;
	vcmd.confirmation = 0;
	vcmd.from_external = false;

	vEDO::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
	return pub.publish(vcmd);
}

struct ModeName {
	const char *name;
	uint8_t main_mode;
	int sub_mode; // -1: none (NaN)
};

constexpr ModeName kModes[] = {
	{"manual", VYR_CUSTOM_MAIN_MODE_MANUAL, -1},
	{"altctl", VYR_CUSTOM_MAIN_MODE_ALTCTL, -1},
	{"posctl", VYR_CUSTOM_MAIN_MODE_POSCTL, -1},
	{"position:slow", VYR_CUSTOM_MAIN_MODE_POSCTL, VYR_CUSTOM_SUB_MODE_POSCTL_SLOW},
	{"altitude_cruise", VYR_CUSTOM_MAIN_MODE_ALTITUDE_CRUISE, -1},
	{"auto:mission", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_MISSION},
	{"auto:loiter", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_LOITER},
	{"auto:rtl", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_RTL},
	{"acro", VYR_CUSTOM_MAIN_MODE_ACRO, -1},
	{"offboard", VYR_CUSTOM_MAIN_MODE_OFFBOARD, -1},
	{"stabilized", VYR_CUSTOM_MAIN_MODE_STABILIZED, -1},
	{"auto:takeoff", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_TAKEOFF},
	{"auto:land", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_LAND},
	{"auto:precland", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_PRECLAND},
	{"ext1", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_EXTERNAL1},
};

// Calibration commands: which parameter (1..7) gets which value, the others 0.
struct Calibration {
	const char *type;
	bool quick;
	int param_index;
	float value;
};

constexpr Calibration kCalibrations[] = {
	{"gyro", false, 1, 1.f},
	{"mag", false, 2, 1.f},
	{"baro", false, 3, 1.f},
	{"accel", false, 5, 1.f},
	{"accel", true, 5, 4.f},
	{"level", false, 5, 2.f},
	{"airspeed", false, 6, 2.f},
	{"esc", false, 7, 1.f},
};

int calibrate(int argc, char *argv[])
{
	const char *type = argv[1];
	const bool quick = argc > 2 && strcmp(argv[2], "quick") == 0;

	if (strcmp(type, "mag") == 0 && quick) {
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_FIXED_MAG_CAL_YAW);
		return 0;
	}

	for (const Calibration &c : kCalibrations) {
		if (strcmp(type, c.type) == 0 && (c.quick == quick || (!c.quick && strcmp(c.type, "accel") != 0))) {
			float p[7] {};
			p[c.param_index - 1] = c.value;
			send_vehicle_command(vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION, p[0], p[1], p[2], p[3],
					     static_cast<double>(p[4]), static_cast<double>(p[5]), p[6]);
			return 0;
		}
	}

	VYR_ERR("argument %s unsupported.", type);
	return 1;
}

// After a NAV_TAKEOFF: arm only once the commander accepted the takeoff, waiting < 100 ms.
void arm_after_accepted_takeoff(vEDO::Subscription &ack_sub)
{
	const hrt_abstime start = hrt_absolute_time();

	while (hrt_elapsed_time(&start) <= 99'999) {
		vehicle_command_ack_s command_ack;

		while (ack_sub.update(&command_ack)) {
			if (command_ack.command == vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF) {
				if (command_ack.result == vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
					send_vehicle_command(vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM, 1.f, 0.f);
				}

				return;
			}
		}

		vyr_usleep(10'000);
	}
}

} // namespace

int Commander::custom_command(int argc, char *argv[])
{
	if (!is_running()) {
		print_usage("not running");
		return 1;
	}

	const char *verb = argv[0];

	if (strcmp(verb, "calibrate") == 0 || strcmp(verb, "mode") == 0) {
		if (argc <= 1) {
			// Without an argument the verb is matched against nothing more.
			VYR_ERR("missing argument");
			return print_usage("unknown command");
		}
	}

	if (strcmp(verb, "calibrate") == 0) {
		return calibrate(argc, argv);
	}

	if (strcmp(verb, "check") == 0) {
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_RUN_PREARM_CHECKS);
		vehicle_status_s status{};
		vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
		status_sub.copy(&status);
		preflight_check_text(status.pre_flight_checks_pass);
		return 0;
	}

	if (strcmp(verb, "arm") == 0 || strcmp(verb, "disarm") == 0) {
		const bool forced = argc > 1 && strcmp(argv[1], "-f") == 0;
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM, strcmp(verb, "arm") == 0 ? 1.f : 0.f,
				     forced ? kForceArmDisarm : 0.f);
		return 0;
	}

	if (strcmp(verb, "takeoff") == 0) {
		vEDO::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
		ack_sub.subscribe();
		vehicle_command_ack_s earlier;

		while (ack_sub.update(&earlier)) {}

		if (send_vehicle_command(vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF)) {
			arm_after_accepted_takeoff(ack_sub);
		}

		return 0;
	}

	if (strcmp(verb, "land") == 0) {
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_NAV_LAND);
		return 0;
	}

	if (strcmp(verb, "transition") == 0) {
		vehicle_status_s status{};
		vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
		status_sub.copy(&status);
		const float to_fw = 4.f;
		const float to_mc = 3.f;
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION,
				     status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING ? to_fw : to_mc, 0.f);
		return 0;
	}

	if (strcmp(verb, "mode") == 0) {
		for (const ModeName &m : kModes) {
			if (strcmp(argv[1], m.name) == 0) {
				send_vehicle_command(vehicle_command_s::VEHICLE_CMD_DO_SET_MODE, 1.f, m.main_mode,
						     m.sub_mode < 0 ? NAN : static_cast<float>(m.sub_mode));
				return 0;
			}
		}

		VYR_ERR("argument %s unsupported.", argv[1]);
		return 0;
	}

	if (strcmp(verb, "termination") == 0) {
		return send_vehicle_command(vehicle_command_s::VEHICLE_CMD_DO_FLIGHTTERMINATION, 1.f, 0.f) ? 0 : 1;
	}

	if (strcmp(verb, "pair") == 0) {
		vehicle_status_s status{};
		vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
		status_sub.copy(&status);

		vehicle_command_s vcmd{};
		vcmd.timestamp = hrt_absolute_time();
		vcmd.command = vehicle_command_s::VEHICLE_CMD_START_RX_PAIR;
		vcmd.param1 = 10.f;
		vcmd.param2 = vcmd.param3 = vcmd.param4 = vcmd.param7 = NAN;
		vcmd.param5 = vcmd.param6 = static_cast<double>(NAN);
		vcmd.target_system = 0;
		vcmd.target_component = 0;
		vcmd.source_system = status.system_id;
		vcmd.source_component = status.component_id;

		vEDO::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
		return pub.publish(vcmd) ? 0 : 1;
	}

	if (strcmp(verb, "set_ekf_origin") == 0) {
		if (argc < 4) {
			VYR_ERR("missing argument");
			return 0;
		}

		const double lat = atof(argv[1]);
		const double lon = atof(argv[2]);
		const float alt = static_cast<float>(atof(argv[3]));
		return send_vehicle_command(vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN, 0.f, 0.f, 0.f, 0.f, lat, lon,
					    alt) ? 0 : 1;
	}

	if (strcmp(verb, "set_heading") == 0) {
		if (argc < 2) {
			VYR_ERR("missing argument");
			return 0;
		}

		const float heading_deg = static_cast<float>(atof(argv[1]));
		return send_vehicle_command(vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE, 0.f, 0.f, heading_deg, 0.f,
					    0., 0., NAN) ? 0 : 1;
	}

	if (strcmp(verb, "poweroff") == 0) {
		return send_vehicle_command(vehicle_command_s::VEHICLE_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 2.f) ? 0 : 1;
	}

	return print_usage("unknown command");
}

int Commander::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_INFO("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("commander", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('h', "Enable HIL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("calibrate", "Run sensor calibration");
	PRINT_MODULE_USAGE_ARG("mag|baro|accel|gyro|level|esc|airspeed", "Calibration type", false);
	PRINT_MODULE_USAGE_ARG("quick", "Quick calibration [mag, accel (not recommended)]", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("check", "Run preflight checks");
	PRINT_MODULE_USAGE_COMMAND_DESCR("arm", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('f', "Force arming (do not run preflight checks)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("disarm", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('f', "Force disarming (disarm in air)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("takeoff", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("land", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("transition", "VTOL transition");
	PRINT_MODULE_USAGE_COMMAND_DESCR("mode", "Change flight mode");
	PRINT_MODULE_USAGE_ARG("manual|acro|offboard|stabilized|altctl|posctl|altitude_cruise|position:slow|auto:mission|auto:loiter|auto:rtl|auto:takeoff|auto:land|auto:precland|ext1",
			       "Flight mode", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("pair", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("termination", nullptr);
	PRINT_MODULE_USAGE_ARG("on|off", "Turn lockdown on or off", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("set_ekf_origin", nullptr);
	PRINT_MODULE_USAGE_ARG("lat, lon, alt", "Origin Latitude, Longitude, Altitude", false);
	PRINT_MODULE_USAGE_ARG("lat|lon|alt", "Origin latitude longitude altitude", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("set_heading", "Set current heading");
	PRINT_MODULE_USAGE_ARG("heading", "degrees from True North [0 360]", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("poweroff", "Power off board (if supported)");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 1;
}
