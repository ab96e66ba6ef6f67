/*
 * Checks of the flight controller itself and of flight limits: CPU and RAM load, the logger, the
 * SD card, crash dumps and the mission storage on it, system conditions (termination, USB, GNSS and home needs, the safety
 * button, VTOL state, arm authorization), the user's lock-out, remote identification, the
 * parachute, the failure detector's verdicts, the maximum flight time and the wind limits.
 */
#pragma once

#include "../Common.hpp"

#include <lib/hysteresis/hysteresis.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/dataman_status.h>
#include <vEDO/topics/logger_status.h>
#include <vEDO/topics/wind.h>

class CpuResourceChecks : public HealthAndArmingCheckBase
{
public:
	CpuResourceChecks();
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _cpuload_sub{ORB_ID(cpuload)};
	systemlib::Hysteresis _high_cpu_load_hysteresis{false};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::COM_CPU_MAX>) _param_com_cpu_max,
		(ParamFloat<vyr::params::COM_RAM_MAX>) _param_com_ram_max
	)
};

class LoggerChecks : public HealthAndArmingCheckBase
{
public:
	LoggerChecks();
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _logger_status_sub{ORB_ID(logger_status)};
	const param_t _param_sdlog_mode_handle;
	int32_t _sdlog_mode{-1};
};

class SdCardChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	static constexpr const char *kRoot = "/fs/microsd";

	/* The mission store's own report (dataman_status): a file it could not use, a store it found
	 * unreadable and reset, records it refused. */
	void checkMissionStorage(Report &reporter);

	vEDO::Subscription _dataman_status_sub{ORB_ID(dataman_status)};
	bool _sdcard_detected{false};
	bool _hardfault_checked_once{false};
	bool _hardfault_file_present{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::COM_ARM_SDCARD>) _param_com_arm_sdcard,
		(ParamBool<vyr::params::COM_ARM_HFLT_CHK>) _param_com_arm_hardfault_check
	)
};

class SystemChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _actuator_armed_sub{ORB_ID(actuator_armed)};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::CBRK_VTOLARMING>) _param_cbrk_vtolarming,
		(ParamInt<vyr::params::CBRK_USB_CHK>) _param_cbrk_usb_chk,
		(ParamBool<vyr::params::COM_ARM_WO_GPS>) _param_com_arm_wo_gps,
		(ParamBool<vyr::params::COM_ARM_AUTH_REQ>) _param_com_arm_auth_req,
		(ParamInt<vyr::params::GF_ACTION>) _param_gf_action
	)
};

class ArmPermissionChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::COM_ARMABLE>) _param_com_armable
	)
};

class OpenDroneIDChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::COM_ARM_ODID>) _param_com_arm_odid
	)
};

class ParachuteChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::COM_PARACHUTE>) _param_com_parachute
	)
};

class FailureDetectorChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;
};

class FlightTimeChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	int _last_flight_time_warning_sec{-1};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::COM_FLT_TIME_MAX>) _param_com_flt_time_max
	)
};

class WindChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _wind_sub{ORB_ID(wind)};
	hrt_abstime _last_wind_warning{0};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::COM_WIND_MAX>) _param_com_wind_max,
		(ParamFloat<vyr::params::COM_WIND_WARN>) _param_com_wind_warn,
		(ParamInt<vyr::params::COM_WIND_MAX_ACT>) _param_com_wind_max_act
	)
};
