/*
 * Gimbal: lets a flight task command a gimbal through the gimbal manager. It asks for primary
 * control (once per manager status that shows someone else in control), sends rate requests,
 * and hands control back (once, only after having asked for it, and when destroyed).
 *
 * Reads gimbal_device_attitude_status and gimbal_manager_status; publishes
 * gimbal_manager_set_attitude and vehicle_command (DO_GIMBAL_MANAGER_CONFIGURE). A ModuleParams
 * child of its task; no allocation.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/gimbal_device_attitude_status.h>
#include <vEDO/topics/gimbal_manager_set_attitude.h>
#include <vEDO/topics/gimbal_manager_status.h>
#include <vEDO/topics/vehicle_command.h>
#include <vyr_platform_common/module_params.h>

class Gimbal : public ModuleParams
{
public:
	static constexpr uint32_t FLAGS_ALL_AXES_LOCKED = 28;
	static constexpr uint32_t FLAGS_ROLL_PITCH_LOCKED = 12;

	explicit Gimbal(ModuleParams *parent) : ModuleParams(parent) {}
	~Gimbal() override { releaseGimbalControlIfNeeded(); }

	/* Takes a new attitude report; whether the last one is less than 2 s older than now. */
	bool checkForTelemetry(hrt_abstime now);

	void acquireGimbalControlIfNeeded();
	void releaseGimbalControlIfNeeded();

	void publishGimbalManagerSetAttitude(uint32_t flags, const matrix::Quatf &q, const matrix::Vector3f &rates);

	uint16_t telemetryFlags() const { return _telemetry_flags; }
	float telemetryYaw() const { return _telemetry_yaw; }

private:
	void publishConfigure(float param1, float param2);

	bool _tried_to_have_gimbal_control{false};
	hrt_abstime _telemetry_timestamp{0};
	uint16_t _telemetry_flags{0};
	float _telemetry_yaw{0.f};

	vEDO::Subscription _gimbal_device_attitude_status_sub{ORB_ID(gimbal_device_attitude_status)};
	vEDO::Subscription _gimbal_manager_status_sub{ORB_ID(gimbal_manager_status)};
	vEDO::Publication<gimbal_manager_set_attitude_s> _gimbal_manager_set_attitude_pub{ORB_ID(gimbal_manager_set_attitude)};
	vEDO::Publication<vehicle_command_s> _vehicle_command_pub{ORB_ID(vehicle_command)};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::MAV_SYS_ID>) _param_mav_sys_id,
		(ParamInt<vyr::params::MAV_COMP_ID>) _param_mav_comp_id
	)
};
