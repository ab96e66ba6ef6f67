#include "powerChecks.hpp"

#include <lib/circuit_breaker/circuit_breaker.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

namespace events
{
namespace vyr
{
namespace enums
{

// EVENT ENUM: reasons of a battery fault
enum class battery_fault_reason_t : uint8_t {
	under_voltage = 0, // under voltage
	over_voltage = 1, // over voltage
	cell_fault = 2, // cell fault
	over_current = 3, // over current
	over_temperature = 4, // over temperature
	under_temperature = 5, // under temperature
	voltage_mismatch = 6, // voltage mismatch
	incompatible_firmware = 7, // incompatible firmware
	incompatible_model = 8, // incompatible model
	hardware_fault = 9, // hardware fault
	failed_to_arm = 10, // failed to arm
};

// EVENT ENUM: reasons of an ESC fault
enum class esc_fault_reason_t : uint8_t {
	over_current = 0, // over current
	over_voltage = 1, // over voltage
	motor_critical_temperature = 2, // motor critical temperature
	over_rpm = 3, // over RPM
	control_failure = 4, // control failure
	motor_stall = 5, // motor stall
	hardware_failure = 6, // hardware failure
	motor_over_temperature = 7, // motor over temperature
	over_temperature = 8, // over temperature
	critical_temperature = 9, // critical temperature
};

// EVENT ENUM: what the pilot should do about a fault
enum class suggested_action_t : uint8_t {
	none = 0, // nothing
	land = 1, // land now
	reduce_throttle = 2, // reduce throttle
};

} // namespace enums
} // namespace vyr
} // namespace events

using events::vyr::enums::battery_fault_reason_t;
using events::vyr::enums::esc_fault_reason_t;
using events::vyr::enums::suggested_action_t;

namespace
{

const char *const kBatteryFaultWords[] = {
	"under voltage", "over voltage", "cell fault", "over current", "over temperature", "under temperature",
	"voltage mismatch", "incompatible firmware", "incompatible model", "hardware fault", "failed to arm",
};

const char *const kEscFaultWords[] = {
	"over current", "over voltage", "motor critical temperature", "over RPM", "control failure", "motor stall",
	"hardware failure", "motor over temperature", "over temperature", "critical temperature",
};

bool hilOn(const Context &context)
{
	return context.status().hil_state == vehicle_status_s::HIL_STATE_ON;
}

} // namespace

PowerChecks::PowerChecks()
{
	// An avionics voltage fault shows at once and clears only after 15 s of good voltage.
	_voltage_low_hysteresis.set_hysteresis_time_from(true, 15'000'000);
	_voltage_high_hysteresis.set_hysteresis_time_from(true, 15'000'000);
}

void PowerChecks::checkAndReport(const Context &context, Report &reporter)
{
	if (_param_cbrk_supply_chk.get() == CBRK_SUPPLY_CHK_KEY || hilOn(context)) {
		return;
	}

	if (!context.status().power_input_valid) {
		/* EVENT
		 * The avionics power input is not valid: connect the power module.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::system, events::ID("check_avionics_power_missing"),
				       events::LogLevel::Error, "Power module not connected");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Power module not connected");
		return;
	}

	system_power_s power;

	if (!_system_power_sub.copy(&power)) {
		/* EVENT
		 * No system power measurement is published.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::system, events::ID("check_missing_system_power"),
				       events::LogLevel::Error, "System power unavailable");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: system power unavailable");
		return;
	}

	if (power.usb_connected) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	const float voltage = power.voltage5v_v;
	_voltage_low_hysteresis.set_state_and_update(voltage < kVoltageLow, now);
	_voltage_high_hysteresis.set_state_and_update(voltage > kVoltageHigh, now);

	if (_voltage_low_hysteresis.get_state()) {
		/* EVENT
		 * @arg1 voltage
		 * @arg2 limit
		 * The 5 V avionics supply is too low.
		 */
		reporter.healthFailure<float, float>(NavModes::All, health_component_t::system,
						     events::ID("check_avionics_power_low"), events::LogLevel::Error,
						     "Avionics Power low: {1:.2} Volt", voltage, kVoltageLow);
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Avionics Power low: %6.2f Volt",
			  (double)voltage);

	} else if (_voltage_high_hysteresis.get_state()) {
		/* EVENT
		 * @arg1 voltage
		 * @arg2 limit
		 * The 5 V avionics supply is too high.
		 */
		reporter.healthFailure<float, float>(NavModes::All, health_component_t::system,
						     events::ID("check_avionics_power_high"), events::LogLevel::Error,
						     "Avionics Power high: {1:.2} Volt", voltage, kVoltageHigh);
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Avionics Power high: %6.2f Volt",
			  (double)voltage);
	}

	const int count = __builtin_popcount(power.brick_valid);

	if (count < _param_com_power_count.get()) {
		/* EVENT
		 * @arg1 count
		 * @arg2 required
		 * Fewer valid power bricks than COM_POWER_COUNT requires.
		 */
		reporter.armingCheckFailure<uint8_t, uint8_t>(NavModes::All, health_component_t::system,
				events::ID("check_avionics_power_redundancy"), events::LogLevel::Error,
				"Power redundancy not met: {1} instead of {2}", count, _param_com_power_count.get());
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Power redundancy not met: %d of %ld",
			  count, static_cast<long>(_param_com_power_count.get()));
	}

	if (power.hipower_5v_oc) {
		/* EVENT
		 * The high-power 5 V rail reports an overcurrent.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::system, events::ID("check_power_oc_hipower"),
				       events::LogLevel::Error, "High-power 5V rail overcurrent");
	}

	if (power.periph_5v_oc) {
		/* EVENT
		 * The peripheral 5 V rail reports an overcurrent.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::system, events::ID("check_power_oc_periph"),
				       events::LogLevel::Error, "Peripheral 5V rail overcurrent");
	}

	if ((power.hipower_5v_oc || power.periph_5v_oc) && context.isArmed() && !_overcurrent_warning_sent) {
		_overcurrent_warning_sent = true;
		/* EVENT
		 * A 5 V rail reported an overcurrent in flight.
		 */
		events::send(events::ID("check_power_oc_report"), events::LogLevel::Error, "Overcurrent detected");
	}
}

void BatteryChecks::checkAndReport(const Context &context, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();

	if (_param_cbrk_supply_chk.get() == CBRK_SUPPLY_CHK_KEY) {
		flags.battery_unhealthy = false;
		flags.battery_low_remaining_time = false;
		flags.battery_warning = battery_status_s::WARNING_NONE;
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	const bool armed = context.isArmed();
	const bool just_armed = armed && !_last_armed;

	bool missing = false;
	bool has_fault = false;
	int num_connected = 0;
	uint8_t worst_warning = battery_status_s::WARNING_NONE;
	float worst_remaining = 1.f;
	float worst_time_remaining = NAN;
	hrt_abstime oldest_update = now;

	for (uint8_t i = 0; i < kBatteries; i++) {
		battery_status_s battery;

		if (!_battery_status_subs[i].copy(&battery)) {
			continue;
		}

		const uint8_t number = i + 1;

		if (battery.is_required && !battery.connected) {
			missing = true;
			/* EVENT
			 * @arg1 battery
			 * A battery the vehicle requires is not connected.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::battery, events::ID("check_battery_missing"),
							events::LogLevel::Error, "Battery {1} missing", number);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Battery %i missing\t", number);
		}

		if (just_armed) {
			_battery_connected_at_arming[i] = battery.connected;
		}

		if (armed && !battery.connected && _battery_connected_at_arming[i]) {
			/* EVENT
			 * @arg1 battery
			 * A battery that was connected at arming is disconnected in flight.
			 */
			reporter.healthFailure<uint8_t>(NavModes::All, health_component_t::battery,
							events::ID("check_battery_disconnected"), events::LogLevel::Emergency,
							"Battery {1} disconnected", number);
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Battery %i disconnected\t", number);
			worst_warning = battery_status_s::WARNING_CRITICAL > worst_warning ? battery_status_s::WARNING_CRITICAL
					: worst_warning;
		}

		if (!battery.connected) {
			continue;
		}

		num_connected++;
		worst_warning = battery.warning > worst_warning ? battery.warning : worst_warning;
		worst_remaining = fminf(worst_remaining, battery.remaining);
		oldest_update = battery.timestamp < oldest_update ? battery.timestamp : oldest_update;

		if (isfinite(battery.time_remaining_s)) {
			worst_time_remaining = isfinite(worst_time_remaining) ? fminf(worst_time_remaining, battery.time_remaining_s)
					       : battery.time_remaining_s;
		}

		for (uint8_t fault = 0; fault < 11; fault++) {
			if (!(battery.faults & (1u << fault))) {
				continue;
			}

			const suggested_action_t action = armed ? suggested_action_t::land : suggested_action_t::none;
			/* EVENT
			 * @arg1 battery
			 * @arg2 reason
			 * @arg3 action
			 * The battery reports a fault.
			 */
			reporter.healthFailure<uint8_t, battery_fault_reason_t, suggested_action_t>(NavModes::All,
					health_component_t::battery, events::ID("check_battery_fault"),
					{events::LogLevel::Emergency, events::LogLevel::Warning}, "Battery {1}: {2}. {3}", number,
					battery_fault_reason_t(fault), action);
			checkText(MAVLINK_LOG_SEVERITY_EMERGENCY, reporter.mavlink_log_pub(), "Battery %d: %s. %s \t", number,
				  kBatteryFaultWords[fault], armed ? "Land now!" : "");
			has_fault = true;
		}
	}

	// In flight the warning only rises: a battery that recovers under load does not lower it.
	if (armed) {
		if (worst_warning > flags.battery_warning) {
			flags.battery_warning = worst_warning;
		}

	} else {
		flags.battery_warning = worst_warning;
	}

	reportLevel(context, reporter, worst_remaining);

	const float margin = flags.battery_low_remaining_time ? 1.1f : 1.f;
	rtl_time_estimate_s rtl_time;
	flags.battery_low_remaining_time = false;

	if (_rtl_time_estimate_sub.copy(&rtl_time) && hrt_elapsed_time(&rtl_time.timestamp) <= 2'999'999 && rtl_time.valid
	    && armed && isfinite(worst_time_remaining)) {
		flags.battery_low_remaining_time = rtl_time.safe_time_estimate * margin >= worst_time_remaining;
	}

	if (flags.battery_low_remaining_time) {
		/* EVENT
		 * The flight time left on the battery is about what the return takes.
		 */
		reporter.armingCheckFailure(NavModes::All, health_component_t::battery,
					    events::ID("check_battery_rem_flight_time_low"), events::LogLevel::Error,
					    "Remaining flight time low");
	}

	flags.battery_unhealthy = now - oldest_update > 5'000'000 || missing || has_fault
				  || flags.battery_warning == battery_status_s::WARNING_FAILED;

	if (flags.battery_unhealthy && !missing && !has_fault) {
		/* EVENT
		 * The battery data are older than 5 s, or the battery reports a failed state.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::battery, events::ID("check_battery_unhealthy"),
				       events::LogLevel::Error, "Battery unhealthy");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: Battery unhealthy");
	}

	if (num_connected > 0) {
		reporter.setIsPresent(health_component_t::battery);
	}

	_last_armed = armed;
}

void BatteryChecks::reportLevel(const Context &context, Report &reporter, float worst_remaining)
{
	enum class Level { None, Low, Critical, Emergency };
	const uint8_t warning = reporter.failsafeFlags().battery_warning;
	const float arm_min = _param_com_arm_bat_min.get();
	Level level = Level::None;
	NavModes modes = NavModes::None;

	const auto levelOf = [](uint8_t w) {
		return w == battery_status_s::WARNING_LOW ? Level::Low
		       : w == battery_status_s::WARNING_CRITICAL ? Level::Critical
		       : w == battery_status_s::WARNING_EMERGENCY ? Level::Emergency : Level::None;
	};

	if (context.isArmed() || arm_min < -FLT_EPSILON) {
		level = levelOf(warning);
		modes = level == Level::Low ? NavModes::None : NavModes::All;

	} else {
		const bool below_minimum = worst_remaining < arm_min;
		modes = below_minimum ? NavModes::All : NavModes::None;
		level = levelOf(warning);

		if (level == Level::None && below_minimum) {
			level = Level::Low;
		}
	}

	switch (level) {
	case Level::Low:
		/* EVENT
		 * The battery is low.
		 */
		reporter.armingCheckFailure(modes, health_component_t::battery, events::ID("check_battery_low"),
					    events::LogLevel::Critical, "Low battery");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Low battery\t");
		break;

	case Level::Critical:
		/* EVENT
		 * The battery is critically low.
		 */
		reporter.armingCheckFailure(modes, health_component_t::battery, events::ID("check_battery_critical"),
					    events::LogLevel::Critical, "Critical battery");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Critical battery\t");
		break;

	case Level::Emergency:
		/* EVENT
		 * The battery is at its emergency level.
		 */
		reporter.armingCheckFailure(modes, health_component_t::battery, events::ID("check_battery_emergency"),
					    events::LogLevel::Emergency, "Emergency battery level");
		checkText(MAVLINK_LOG_SEVERITY_EMERGENCY, reporter.mavlink_log_pub(), "Emergency battery level\t");
		break;

	case Level::None:
		break;
	}
}

EscChecks::EscChecks() :
	_start_time(hrt_absolute_time())
{
}

void EscChecks::checkAndReport(const Context &context, Report &reporter)
{
	const hrt_abstime now = hrt_absolute_time();
	esc_status_s esc_status;

	if (_esc_status_sub.copy(&esc_status) && now < esc_status.timestamp + 700'000) {
		checkEscStatus(context, reporter, esc_status);
		reporter.setIsPresent(health_component_t::motors_escs);

	} else if (_param_escs_checks_required.get() && now - _start_time > 5'000'000) {
		/* EVENT
		 * COM_ARM_CHK_ESCS requires ESC telemetry, but none arrives.
		 */
		reporter.healthFailure(NavModes::All, health_component_t::motors_escs, events::ID("check_escs_telem_missing"),
				       events::LogLevel::Critical, "ESC telemetry missing");
		checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "Preflight Fail: ESC telemetry missing");
	}
}

void EscChecks::checkEscStatus(const Context &context, Report &reporter, const esc_status_s &esc_status)
{
	const NavModes modes = _param_escs_checks_required.get() ? NavModes::All : NavModes::None;
	const int count = esc_status.esc_count < 8 ? esc_status.esc_count : 8;

	if (count == 0) {
		return;
	}

	const bool armed = context.isArmed();
	const uint8_t all_online = static_cast<uint8_t>((1u << count) - 1u);

	if (esc_status.esc_online_flags != all_online) {
		char offline[50] {};
		size_t len = 0;

		for (int i = 0; i < count; i++) {
			if (esc_status.esc_online_flags & (1u << i)) {
				continue;
			}

			const uint8_t motor = static_cast<uint8_t>(esc_status.esc[i].actuator_function - 100);
			/* EVENT
			 * @arg1 motor
			 * The ESC of the motor does not answer.
			 */
			reporter.healthFailure<uint8_t>(modes, health_component_t::motors_escs, events::ID("check_escs_offline"),
							events::LogLevel::Critical, "ESC {1} offline", motor);

			if (len < sizeof(offline) - 1) {
				const int n = snprintf(offline + len, sizeof(offline) - len, "ESC%d ", motor);
				len = n > 0 ? len + static_cast<size_t>(n) : len;
				len = len < sizeof(offline) - 1 ? len : sizeof(offline) - 1;
			}
		}

		if (len > 0) {
			checkText(MAVLINK_LOG_SEVERITY_CRITICAL, reporter.mavlink_log_pub(), "%soffline. %s\t", offline,
				  armed ? "Land now!" : "");
		}
	}

	for (int i = 0; i < count; i++) {
		const uint8_t motor = static_cast<uint8_t>(esc_status.esc[i].actuator_function - 100);

		for (uint8_t fault = 0; fault < 10; fault++) {
			if (!(esc_status.esc[i].failures & (1u << fault))) {
				continue;
			}

			suggested_action_t action = suggested_action_t::none;
			const char *action_word = "";

			if (armed) {
				const bool temperature = fault == esc_report_s::FAILURE_MOTOR_OVER_TEMPERATURE
							 || fault == esc_report_s::FAILURE_OVER_ESC_TEMPERATURE;
				action = temperature ? suggested_action_t::reduce_throttle : suggested_action_t::land;
				action_word = temperature ? "Reduce throttle" : "Land now!";
			}

			/* EVENT
			 * @arg1 motor
			 * @arg2 reason
			 * @arg3 action
			 * The ESC of the motor reports a fault.
			 */
			reporter.healthFailure<uint8_t, esc_fault_reason_t, suggested_action_t>(modes,
					health_component_t::motors_escs, events::ID("check_escs_fault"), events::LogLevel::Critical,
					"ESC {1}: {2}. {3}", motor, esc_fault_reason_t(fault), action);
			checkText(MAVLINK_LOG_SEVERITY_EMERGENCY, reporter.mavlink_log_pub(), "ESC%d: %s. %s \t", motor,
				  kEscFaultWords[fault], action_word);
		}
	}
}
