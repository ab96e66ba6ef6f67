/*
 * Checks of the energy and propulsion chain: the avionics supply (PowerChecks), the batteries and
 * the battery failsafe flags (BatteryChecks), and the ESC telemetry (EscChecks). CBRK_SUPPLY_CHK
 * at its engage value switches the power and battery checks off.
 */
#pragma once

#include "../Common.hpp"

#include <lib/hysteresis/hysteresis.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/rtl_time_estimate.h>
#include <vEDO/topics/system_power.h>

// Declares three arming checks run through the same checkAndReport entry point, each reading
// published records and writing its findings to the reporter. Each object keeps state between
// runs, such as voltage holds, batteries seen at arming or a start time, so the same object has to
// be run again and again; a new one starts without that memory.
class PowerChecks : public HealthAndArmingCheckBase
{
public:
	PowerChecks();
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	// Limits in volts for the avionics rail: a reading of 4.5 is low, while 5.0 lies between the
	// two.
	static constexpr float kVoltageLow = 4.7f;
	static constexpr float kVoltageHigh = 5.4f;

	vEDO::Subscription _system_power_sub{ORB_ID(system_power)};
	bool _overcurrent_warning_sent{false};
	// Starts false. Once set, the low state outlasts the recovery of the voltage: the test still
	// sees it after 14.9 s and no longer after 15.1 s.
	systemlib::Hysteresis _voltage_low_hysteresis{false};
	systemlib::Hysteresis _voltage_high_hysteresis{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::CBRK_SUPPLY_CHK>) _param_cbrk_supply_chk,
		(ParamInt<vyr::params::COM_POWER_COUNT>) _param_com_power_count
	)
};

class BatteryChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	static constexpr int kBatteries = 3;

	void reportLevel(const Context &context, Report &reporter, float worst_remaining);

	vEDO::SubscriptionMultiArray<battery_status_s, kBatteries> _battery_status_subs{ORB_ID::battery_status};
	vEDO::Subscription _rtl_time_estimate_sub{ORB_ID(rtl_time_estimate)};
	bool _last_armed{false};
	bool _battery_connected_at_arming[kBatteries] {};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::COM_ARM_BAT_MIN>) _param_com_arm_bat_min,
		(ParamInt<vyr::params::CBRK_SUPPLY_CHK>) _param_cbrk_supply_chk
	)
};

class EscChecks : public HealthAndArmingCheckBase
{
public:
	EscChecks();
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	void checkEscStatus(const Context &context, Report &reporter, const esc_status_s &esc_status);

	vEDO::Subscription _esc_status_sub{ORB_ID(esc_status)};
	// Const, so fixed at construction; missing telemetry counts only from 5 s after it.
	const hrt_abstime _start_time;

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::COM_ARM_CHK_ESCS>) _param_escs_checks_required
	)
};
