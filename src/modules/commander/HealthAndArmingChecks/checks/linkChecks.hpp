/*
 * Checks of the operator links and of navigation: RC calibration plausibility, manual-control
 * and ground-station link loss, switch positions that forbid arming, the offboard signal, home,
 * mission, navigator, geofence and VTOL failures; and ModeChecks, which turns the failsafe flags
 * and the mode requirements into the modes that can arm and run.
 */
#pragma once

#include "../Common.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/geofence_result.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/manual_control_switches.h>
#include <vEDO/topics/mission_result.h>
#include <vEDO/topics/navigator_status.h>
#include <vEDO/topics/offboard_control_mode.h>
#include <vEDO/topics/vtol_vehicle_status.h>

class RcCalibrationChecks : public HealthAndArmingCheckBase
{
public:
	static constexpr int kChannels = 18;

	RcCalibrationChecks();
	void checkAndReport(const Context &context, Report &reporter) override;

	/* Refreshes the own members, then reads RCn_MIN, _TRIM and _MAX of every channel (0 for a
	 * parameter that does not exist). */
	void updateParams() override;

private:
	struct ParamHandles {
		param_t min;
		param_t trim;
		param_t max;
	};
	struct ParamValues {
		float min;
		float trim;
		float max;
	};

	ParamHandles _param_handles[kChannels];
	ParamValues _param_values[kChannels] {};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::COM_RC_IN_MODE>) _param_com_rc_in_mode
	)
};

class RcAndDataLinkChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	hrt_abstime _last_valid_manual_control_setpoint{0};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::COM_RC_LOSS_T>) _param_com_rc_loss_t,
		(ParamInt<vyr::params::NAV_DLL_ACT>) _param_nav_dll_act
	)
};

class ManualControlChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _manual_control_switches_sub{ORB_ID(manual_control_switches)};
};

class OffboardChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _offboard_control_mode_sub{ORB_ID(offboard_control_mode)};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::COM_OF_LOSS_T>) _param_com_of_loss_t
	)
};

class HomePositionChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _home_position_sub{ORB_ID(home_position)};
};

class MissionChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _mission_result_sub{ORB_ID(mission_result)};
};

class NavigatorChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _navigator_status_sub{ORB_ID(navigator_status)};
};

class GeofenceChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _geofence_result_sub{ORB_ID(geofence_result)};
};

class VtolChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	vEDO::Subscription _vtol_vehicle_status_sub{ORB_ID(vtol_vehicle_status)};
};

class ModeChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::COM_ARM_MIS_REQ>) _param_com_arm_mis_req,
		(ParamInt<vyr::params::COM_RC_IN_MODE>) _param_com_rc_in_mode
	)
};
