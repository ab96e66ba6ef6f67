#include "systemChecks.hpp"

#include "../../Arming/ArmAuthorization/ArmAuthorization.h"

#include <lib/circuit_breaker/circuit_breaker.h>
#include <lib/parameters/param.h>
#include <vEDO/topics/failure_detector_status.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr/fs.h>

#include <dirent.h>
#include <float.h>
#include <math.h>
#include <string.h>
#include <sys/statfs.h>

CpuResourceChecks::CpuResourceChecks()
{
	// A load spike shorter than 2 s is no failure; a failure clears after 2 s of normal load.
	_high_cpu_load_hysteresis.set_hysteresis_time_from(false, 2'000'000);
	_high_cpu_load_hysteresis.set_hysteresis_time_from(true, 2'000'000);
}

void CpuResourceChecks::checkAndReport(const Context &context, Report &reporter)
{
	const float cpu_max = _param_com_cpu_max.get();
	const float ram_max = _param_com_ram_max.get();

	if (cpu_max <= FLT_EPSILON && ram_max <= FLT_EPSILON) {
		return;
	}

	cpuload_s cpuload;

	if (!_cpuload_sub.copy(&cpuload) || hrt_elapsed_time(&cpuload.timestamp) > 2'000'000) {
		/* EVENT
		 * The load monitor publishes no CPU and RAM load.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::system, events::ID("check_missing_cpuload"),
				       events::LogLevel::Error, "No CPU and RAM load information");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: No CPU and RAM load information");
		return;
	}

	const float cpu = cpuload.load * 100.f;
	_high_cpu_load_hysteresis.set_state_and_update(cpu > cpu_max, hrt_absolute_time());

	if (cpu_max > FLT_EPSILON && _high_cpu_load_hysteresis.get_state()) {
		/* EVENT
		 * @arg1 load
		 * The processor load has been above COM_CPU_MAX for 2 s.
		 */
		reporter.healthFailure<float>(NavModes::All, health_component_t::system, events::ID("check_cpuload_too_high"),
					      events::LogLevel::Error, "CPU load too high: {1:.1}%", cpu);
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: CPU load too high: %3.1f%%",
			  (double)cpu);
	}

	const float ram = cpuload.ram_usage * 100.f;

	if (ram_max > FLT_EPSILON && ram > ram_max) {
		/* EVENT
		 * @arg1 usage
		 * The memory usage is above COM_RAM_MAX.
		 */
		reporter.healthFailure<float>(NavModes::All, health_component_t::system, events::ID("check_ram_usage_too_high"),
					      events::LogLevel::Error, "RAM usage too high: {1:.1}%", ram);
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: RAM usage too high: %3.1f%%",
			  (double)ram);
	}
}

LoggerChecks::LoggerChecks() :
	_param_sdlog_mode_handle(param_find("SDLOG_MODE"))
{
	if (_param_sdlog_mode_handle != PARAM_INVALID) {
		param_get(_param_sdlog_mode_handle, &_sdlog_mode);
	}
}

void LoggerChecks::checkAndReport(const Context &context, Report &reporter)
{
	logger_status_s status;
	const bool present = _sdlog_mode >= 0 && _logger_status_sub.advertised() && _logger_status_sub.copy(&status)
			     && hrt_elapsed_time(&status.timestamp) <= 2'999'999 && status.is_logging;
	reporter.setHealth(health_component_t::logging, present, false, false);
}

void SdCardChecks::checkAndReport(const Context &context, Report &reporter)
{
	const int32_t sdcard = _param_com_arm_sdcard.get();

	if (sdcard > 0) {
		if (!_sdcard_detected) {
			struct statfs buf {};
			_sdcard_detected = vyr_statfs(kRoot, &buf) == 0 && buf.f_blocks > 0 && buf.f_bsize > 0;
		}

		if (!_sdcard_detected) {
			/* EVENT
			 * No SD card is inserted: the flight cannot be logged.
			 */
			reporter.armingCheckFailure(sdcard == 2 ? NavModes::All : NavModes::None, health_component_t::system,
						    events::ID("check_missing_fmu_sdcard"), events::LogLevel::Error, "Missing FMU SD Card");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Missing FMU SD Card");
		}
	}

	checkMissionStorage(reporter);

	if (_param_com_arm_hardfault_check.get()) {
		// One scan per boot: a file that appears later is found after the next start.
		if (!_hardfault_checked_once) {
			_hardfault_checked_once = true;
			DIR *dir = vyr_opendir(kRoot);

			if (dir != nullptr) {
				while (const dirent *entry = readdir(dir)) {
					const size_t len = strlen(entry->d_name);

					if (strncmp(entry->d_name, "fault_", 6) == 0 && len >= 10
					    && strcmp(entry->d_name + len - 4, ".log") == 0) {
						_hardfault_file_present = true;
						break;
					}
				}

				closedir(dir);
			}
		}

		if (_hardfault_file_present) {
			/* EVENT
			 * The SD card holds crash dumps: report them, then remove them from the card.
			 */
			reporter.healthFailure(NavModes::All, health_component_t::system, events::ID("check_hardfault_present"),
					       events::LogLevel::Error, "Crash dumps present on SD card");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Crash dumps present on SD");
		}
	}
}

void SdCardChecks::checkMissionStorage(Report &reporter)
{
	dataman_status_s status;

	if (!_dataman_status_sub.copy(&status)) {
		return;
	}

	if (status.storage_failed) {
		// Missions can still be uploaded and flown; they are gone at the next start. Blocking
		// arming for it follows the choice made for a missing card.
		/* EVENT
		 * The mission storage file on the SD card cannot be used: missions, fences and safe
		 * points are kept in RAM only and are lost at the next start.
		 */
		reporter.armingCheckFailure(_param_com_arm_sdcard.get() == 2 ? NavModes::All : NavModes::None,
					    health_component_t::system, events::ID("check_mission_storage_failed"),
					    events::LogLevel::Error, "Mission storage failed, missions are kept in RAM only");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
			  "Preflight Fail: Mission storage failed, missions are kept in RAM only");
	}

	if (status.stored_data_lost) {
		/* EVENT
		 * The mission storage file held no readable store at start (cut short, emptied or
		 * damaged) and was reset: the stored mission, fence and safe points are gone. Upload
		 * them again.
		 */
		reporter.armingCheckFailure(NavModes::None, health_component_t::system, events::ID("check_mission_storage_reset"),
					    events::LogLevel::Warning, "Stored mission lost: mission storage was unreadable and reset");
		checkText(MAVLINK_LOG_SEVERITY_WARNING, reporter.mavlink_log_pub(),
			  "Preflight Fail: Stored mission lost: mission storage was unreadable and reset");
	}

	if (status.corrupt_records > 0) {
		/* EVENT
		 * @arg1 count
		 * Records of the mission storage failed their check and were not used: the mission,
		 * fence or safe points they belong to are refused. Upload them again.
		 */
		reporter.armingCheckFailure<uint32_t>(NavModes::None, health_component_t::system,
						      events::ID("check_mission_storage_corrupt"), events::LogLevel::Warning,
						      "Mission storage: {1} damaged records not used", status.corrupt_records);
		checkText(MAVLINK_LOG_SEVERITY_WARNING, reporter.mavlink_log_pub(),
			  "Preflight Fail: Mission storage: %lu damaged records not used",
			  static_cast<unsigned long>(status.corrupt_records));
	}
}

void SystemChecks::checkAndReport(const Context &context, Report &reporter)
{
	const vehicle_status_s &status = context.status();
	const failsafe_flags_s &flags = reporter.failsafeFlags();
	const bool armed = context.isArmed();
	actuator_armed_s actuator_armed{};
	_actuator_armed_sub.copy(&actuator_armed);

	if (actuator_armed.termination || actuator_armed.kill) {
		/* EVENT
		 * Flight termination or the kill switch is active.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_system_flight_term_active"),
					    events::LogLevel::Critical, "Flight termination active");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Flight termination active");
	}

	if (_param_cbrk_usb_chk.get() != CBRK_USB_CHK_KEY && status.usb_connected) {
		/* EVENT
		 * A USB cable is connected.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_system_usb_connected"),
					    events::LogLevel::Error, "Flying with USB is not safe");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Flying with USB is not safe");
	}

	// COM_ARM_WO_GPS 0 asks for a global position and home before arming; 1 and 2 do not.
	if (!_param_com_arm_wo_gps.get() && !armed) {
		if (flags.global_position_invalid) {
			/* EVENT
			 * Arming needs a global position (COM_ARM_WO_GPS), and there is none.
			 */
			reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_system_no_global_pos"),
						    events::LogLevel::Error, "Global position estimate required");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Global position estimate required");

		} else if (flags.home_position_invalid) {
			/* EVENT
			 * Arming needs a home position (COM_ARM_WO_GPS), and there is none.
			 */
			reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_system_no_home_pos"),
						    events::LogLevel::Error, "Home position required");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Home position required");
		}
	}

	if (status.safety_button_available && !status.safety_off && !armed) {
		/* EVENT
		 * The safety button must be pressed before arming.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_system_safety_button"),
					    events::LogLevel::Info, "Press safety button first");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Press safety button first");
	}

	if (status.is_vtol && !armed) {
		if (status.in_transition_mode) {
			/* EVENT
			 * A VTOL transition is running.
			 */
			reporter.armingCheckFailure(NavModes::All, health_component_t::system,
						    events::ID("check_system_vtol_in_transition"), events::LogLevel::Warning,
						    "Vehicle is in transition state");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Vehicle is in transition state");
		}

		if (_param_cbrk_vtolarming.get() != CBRK_VTOLARMING_KEY
		    && status.vehicle_type != vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			/* EVENT
			 * A VTOL arms in multicopter mode only (unless CBRK_VTOLARMING allows it).
			 */
			reporter.armingCheckFailure(NavModes::All, health_component_t::system,
						    events::ID("check_system_vtol_in_fw_mode"), events::LogLevel::Warning,
						    "Vehicle is not in multicopter mode");
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(),
				  "Preflight Fail: Vehicle is not in multicopter mode");
		}
	}

	// Asked only when arming is requested: the procedure may send a request and wait.
	if (_param_com_arm_auth_req.get() && !armed && context.isArmingRequest()
	    && arm_auth_check() != vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
		/* EVENT
		 * The arm authorizer did not authorize arming.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_system_arm_auth_failed"),
					    events::LogLevel::Error, "Arm authorization denied or timed out");
	}
}

void ArmPermissionChecks::checkAndReport(const Context &context, Report &reporter)
{
	if (_param_com_armable.get() <= 0) {
		/* EVENT
		 * COM_ARMABLE forbids arming.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_armable_configuration"),
					    events::LogLevel::Error, "Arming is disabled by the vehicle configuration");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Vehicle is in safety configuration");
	}
}

void OpenDroneIDChecks::checkAndReport(const Context &context, Report &reporter)
{
	const int32_t mode = _param_com_arm_odid.get();

	if (mode == 0) {
		return;
	}

	const NavModes modes = mode == 2 ? NavModes::All : NavModes::None;

	if (!context.status().open_drone_id_system_present) {
		/* EVENT
		 * No remote identification system is connected.
		 */
		reporter.armingCheckFailure(modes, health_component_t::open_drone_id, events::ID("check_open_drone_id_missing"),
					    events::LogLevel::Error, "Open Drone ID system missing");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Open Drone ID system missing");

	} else if (!context.status().open_drone_id_system_healthy) {
		/* EVENT
		 * The remote identification system is not ready.
		 */
		reporter.armingCheckFailure(modes, health_component_t::open_drone_id, events::ID("check_open_drone_id_unhealthy"),
					    events::LogLevel::Error, "Open Drone ID system not ready");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Open Drone ID system not ready");
	}
}

void ParachuteChecks::checkAndReport(const Context &context, Report &reporter)
{
	if (!_param_com_parachute.get()) {
		return;
	}

	if (!context.status().parachute_system_present) {
		/* EVENT
		 * COM_PARACHUTE requires a parachute, and none is connected.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::parachute, events::ID("check_parachute_missing"),
				       events::LogLevel::Error, "Parachute system missing");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Parachute system missing");
		return;
	}

	reporter.setIsPresent(health_component_t::parachute);

	if (!context.status().parachute_system_healthy) {
		/* EVENT
		 * The parachute system is not ready.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::parachute, events::ID("check_parachute_unhealthy"),
				       events::LogLevel::Error, "Parachute system not ready");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Parachute system not ready");
	}
}

void FailureDetectorChecks::checkAndReport(const Context &context, Report &reporter)
{
	using fd = failure_detector_status_s;
	const uint16_t status = context.status().failure_detector_status;
	failsafe_flags_s &flags = reporter.failsafeFlags();

	if (status & fd::FAILURE_ROLL) {
		/* EVENT
		 * The failure detector found the roll angle beyond its limit.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_failure_detector_roll"),
					    events::LogLevel::Critical, "Attitude failure (roll)");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Attitude failure (roll)");

	} else if (status & fd::FAILURE_PITCH) {
		/* EVENT
		 * The failure detector found the pitch angle beyond its limit.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_failure_detector_pitch"),
					    events::LogLevel::Critical, "Attitude failure (pitch)");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Attitude failure (pitch)");
	}

	if (status & fd::FAILURE_ALT) {
		/* EVENT
		 * The failure detector found an altitude failure.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_failure_detector_alt"),
					    events::LogLevel::Critical, "Altitude failure");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Altitude failure");
	}

	if (status & fd::FAILURE_EXT) {
		/* EVENT
		 * An external system triggered the failure detector.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_failure_detector_ext"),
					    events::LogLevel::Critical, "Failure triggered by external system");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: triggered by external system");
	}

	if (status & fd::FAILURE_ARM_ESC) {
		/* EVENT
		 * An ESC failed when the vehicle armed.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::motors_escs, events::ID("check_failure_detector_arm_esc"),
				       events::LogLevel::Critical, "ESC failure");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: ESC failure detected");
	}

	if (status & fd::FAILURE_IMBALANCED_PROP) {
		/* EVENT
		 * A propeller is imbalanced: check the propellers.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::system,
				       events::ID("check_failure_detector_imbalanced_prop"), events::LogLevel::Critical,
				       "Imbalanced propeller detected");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Imbalanced propeller detected");
	}

	if (status & fd::FAILURE_MOTOR) {
		/* EVENT
		 * A motor failed.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::motors_escs, events::ID("check_failure_detector_motor"),
				       events::LogLevel::Critical, "Motor failure detected");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Motor failure detected");
	}

	flags.fd_critical_failure = (status & (fd::FAILURE_ROLL | fd::FAILURE_PITCH | fd::FAILURE_ALT | fd::FAILURE_EXT)) != 0;
	flags.fd_esc_arming_failure = (status & fd::FAILURE_ARM_ESC) != 0;
	flags.fd_imbalanced_prop = (status & fd::FAILURE_IMBALANCED_PROP) != 0;
	flags.fd_motor_failure = (status & fd::FAILURE_MOTOR) != 0;
}

void FlightTimeChecks::checkAndReport(const Context &context, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	const hrt_abstime now = hrt_absolute_time();
	const hrt_abstime takeoff_time = context.status().takeoff_time;
	const int32_t max_s = _param_com_flt_time_max.get();
	const bool limited = max_s > 0 && takeoff_time != 0;

	flags.flight_time_limit_exceeded = limited && now > takeoff_time && now - takeoff_time > static_cast<hrt_abstime>(max_s) * 1'000'000;

	if (flags.flight_time_limit_exceeded) {
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Maximum flight time reached\t");
		/* EVENT
		 * The flight time has reached COM_FLT_TIME_MAX.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::system, events::ID("check_flight_time_limit"),
					    events::LogLevel::Error, "Maximum flight time reached");
		_last_flight_time_warning_sec = -1;
		return;
	}

	if (!limited) {
		_last_flight_time_warning_sec = -1;
		return;
	}

	const float remaining = takeoff_time > now ? static_cast<float>(max_s)
				: static_cast<float>(max_s) - static_cast<float>(now - takeoff_time) * 1e-6f;

	if (remaining >= 0.1f * static_cast<float>(max_s)) {
		_last_flight_time_warning_sec = -1;
		return;
	}

	const int r = static_cast<int>(remaining);

	if (r <= 60 && _last_flight_time_warning_sec == -1) {
		checkText(MAVLINK_LOG_SEVERITY_WARNING, reporter.directLogPub(),
			  "Approaching max flight time (system will RTL in %i seconds)\t", r);
		/* EVENT
		 * @arg1 seconds
		 * The maximum flight time is near: the vehicle will return soon.
		 */
		events::send<int16_t>(events::ID("commander_max_flight_time_warning_seconds"), events::LogLevel::Warning,
				      "Approaching max flight time (system will RTL in {1} seconds)", static_cast<int16_t>(r));

	} else if (r % 60 == 0 && r >= 60 && r != _last_flight_time_warning_sec) {
		const int16_t minutes = static_cast<int16_t>(static_cast<int>(remaining / 60.f));
		checkText(MAVLINK_LOG_SEVERITY_WARNING, reporter.directLogPub(),
			  "Approaching max flight time (system will RTL in %i minutes)\t", minutes);
		/* EVENT
		 * @arg1 minutes
		 * The maximum flight time is near: the vehicle will return soon.
		 */
		events::send<int16_t>(events::ID("commander_max_flight_time_warning_minutes"), events::LogLevel::Warning,
				      "Approaching max flight time (system will RTL in {1} minutes)", minutes);
	}

	_last_flight_time_warning_sec = r;
}

void WindChecks::checkAndReport(const Context &context, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	const float wind_max = _param_com_wind_max.get();
	const float wind_warn = _param_com_wind_warn.get();

	if (wind_warn < FLT_EPSILON && wind_max < FLT_EPSILON) {
		flags.wind_limit_exceeded = false;
		return;
	}

	wind_s wind;

	if (!_wind_sub.copy(&wind)) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	const float speed_sq = wind.windspeed_north * wind.windspeed_north + wind.windspeed_east * wind.windspeed_east;
	const float speed = sqrtf(speed_sq);
	const bool timeout_passed = _last_wind_warning == 0 || now - _last_wind_warning > 60'000'000;
	const uint8_t nav_state = context.status().nav_state;
	const bool returning_or_landing = nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_RTL
					  || nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_LAND;
	const bool exceeded = wind_max > FLT_EPSILON && speed_sq > wind_max * wind_max;
	const int32_t action = _param_com_wind_max_act.get();
	flags.wind_limit_exceeded = false;

	if (action > 1 && exceeded) {
		flags.wind_limit_exceeded = true;
		/* EVENT
		 * @arg1 speed
		 * The wind is stronger than COM_WIND_MAX.
		 */
		reporter.armingCheckFailure<float>(NavModes::All, health_component_t::system, events::ID("check_wind_too_high"),
						   events::LogLevel::Warning, "Wind speed is above limit ({1:.1} m/s)", speed);
		return;
	}

	if (action == 1 && exceeded && timeout_passed && !returning_or_landing) {
		/* EVENT
		 * @arg1 speed
		 * The wind is stronger than COM_WIND_MAX: land soon.
		 */
		events::send<float>(events::ID("check_above_wind_limits_warning"), events::LogLevel::Warning,
				    "Wind speed above limit ({1:.1} m/s), landing advised", speed);
		_last_wind_warning = now;
		return;
	}

	if (wind_warn > FLT_EPSILON && speed_sq > wind_warn * wind_warn && timeout_passed && !returning_or_landing) {
		/* EVENT
		 * @arg1 speed
		 * The wind is stronger than COM_WIND_WARN.
		 */
		events::send<float>(events::ID("check_high_wind_warning"), {events::LogLevel::Warning, events::LogLevel::Info},
				    "High wind speed detected ({1:.1} m/s)", speed);
		_last_wind_warning = now;
	}
}
