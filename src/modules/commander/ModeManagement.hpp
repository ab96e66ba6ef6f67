/*
 * ModeManagement: the flight modes and mode executors that companion components register at run
 * time. Up to 8 external modes take the nav states 23 to 30 (EXTERNAL1..8), up to 5 executors the
 * ids 1 to 5 (0 is the autopilot). A mode may replace an internal mode, declare its control loops
 * and override auto-disarm and failsafe deferral. A mode's name hash is kept in COM_MODEn_HASH so
 * that the same name gets the same nav state after a restart.
 *
 * Reads register_ext_component_request, unregister_ext_component, config_control_setpoints and
 * config_overrides_request; publishes register_ext_component_reply and config_overrides (on
 * change and at least every 500 ms). Each mode's arming check is a registration of the external
 * checks; a mode whose check stops answering is replaced by its internal mode while armed and
 * removed while disarmed.
 *
 * Runs on the commander's thread, once per cycle; no locks, no allocation.
 */
#pragma once

#include "HealthAndArmingChecks/checks/externalChecks.hpp"
#include "ModeChangeHandler.hpp"

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/config_overrides.h>
#include <vEDO/topics/register_ext_component_reply.h>
#include <vEDO/topics/register_ext_component_request.h>
#include <vEDO/topics/unregister_ext_component.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_status.h>

#include <stdint.h>

class ModeExecutors
{
public:
	static constexpr int AUTOPILOT_EXECUTOR_ID = 0;
	static constexpr int FIRST_EXECUTOR_ID = 1;
	static constexpr int MAX_NUM = 5;

	struct ModeExecutor {
		config_overrides_s overrides{};
		uint8_t owned_nav_state{0};
		bool valid{false};
	};

	bool valid(int id) const { return id >= FIRST_EXECUTOR_ID && id < FIRST_EXECUTOR_ID + MAX_NUM && _mode_executors[id - FIRST_EXECUTOR_ID].valid; }
	const ModeExecutor &executor(int id) const { return _mode_executors[id - FIRST_EXECUTOR_ID]; }
	ModeExecutor &executor(int id) { return _mode_executors[id - FIRST_EXECUTOR_ID]; }

	bool hasFreeExecutors() const;

	/* Takes the first free slot; its id, or -1 (logged) when none is free. */
	int addExecutor(const ModeExecutor &executor);

	void removeExecutor(int id);

	void printStatus(int executor_in_charge) const;

private:
	ModeExecutor _mode_executors[MAX_NUM] {};
};

class Modes
{
public:
	static constexpr int MAX_NUM = 8;
	static constexpr uint8_t FIRST_EXTERNAL_NAV_STATE = vehicle_status_s::NAVIGATION_STATE_EXTERNAL1;
	static constexpr uint8_t LAST_EXTERNAL_NAV_STATE = vehicle_status_s::NAVIGATION_STATE_EXTERNAL8;
	static_assert(LAST_EXTERNAL_NAV_STATE - FIRST_EXTERNAL_NAV_STATE + 1 == MAX_NUM, "one nav state per slot");

	struct Mode {
		static constexpr uint8_t REPLACES_NAV_STATE_NONE = 255;

		Mode();

		char name[sizeof(register_ext_component_request_s::name)] {};
		bool valid{false};
		uint8_t replaces_nav_state{REPLACES_NAV_STATE_NONE};
		bool unresponsive_reported{false};
		int arming_check_registration_id{-1};
		int mode_executor_registration_id{-1};
		config_overrides_s overrides{};
		vehicle_control_mode_s config_control_setpoint{};
	};

	static bool isExternal(uint8_t nav_state) { return nav_state >= FIRST_EXTERNAL_NAV_STATE && nav_state <= LAST_EXTERNAL_NAV_STATE; }

	bool valid(uint8_t nav_state) const { return isExternal(nav_state) && _modes[nav_state - FIRST_EXTERNAL_NAV_STATE].valid; }
	const Mode &mode(uint8_t nav_state) const { return _modes[nav_state - FIRST_EXTERNAL_NAV_STATE]; }
	Mode &mode(uint8_t nav_state) { return _modes[nav_state - FIRST_EXTERNAL_NAV_STATE]; }

	bool hasFreeExternalModes() const;

	/* Takes a slot (the one its name had before, if free) and returns its nav state; 255 after
	 * a logged error when no slot is free. */
	uint8_t addExternalMode(const Mode &mode);

	/* Frees the mode of nav_state when it is valid and its name is name; whether it did. */
	bool removeExternalMode(uint8_t nav_state, const char *name);

	void printStatus() const;

private:
	Mode _modes[MAX_NUM] {};
};

class ModeManagement : public ModeChangeHandler
{
public:
	struct UpdateRequest {
		bool change_user_intended_nav_state{false};
		uint8_t user_intended_nav_state{0};
		bool control_setpoint_update{false};
	};

	explicit ModeManagement(ExternalChecks &external_checks);
	~ModeManagement() override = default;

	/* Once per commander cycle: registrations, unregistrations, configuration requests. */
	void update(bool armed, uint8_t user_intended_nav_state, UpdateRequest &update_request);

	/* Whether a failsafe action above a warning runs: executors lose charge meanwhile. */
	void setFailsafeState(bool failsafe_action_active) { _failsafe_action_active = failsafe_action_active; }

	/* The executor in charge, 0 for the autopilot (also during a failsafe action). */
	int modeExecutorInCharge() const;

	/* The external nav state that replaces nav_state while its component answers; nav_state
	 * otherwise (told once per mode with report_error). */
	uint8_t getNavStateReplacementIfValid(uint8_t nav_state, bool report_error = true);

	/* Fills control_mode for an external nav state; leaves it for the others. */
	void updateControlMode(uint8_t nav_state, vehicle_control_mode_s &control_mode) const;

	/* The overrides in force for nav_state; publishes them on change and every 500 ms. */
	void updateActiveConfigOverrides(uint8_t nav_state, config_overrides_s &overrides_in_out);

	void getModeStatus(uint32_t &valid_nav_state_mask, uint32_t &can_set_nav_state_mask) const;

	void onUserIntendedNavStateChange(ModeChangeSource source, uint8_t user_intended_nav_state) override;
	uint8_t getReplacedModeIfAny(uint8_t nav_state) override;
	uint8_t onDisarm(uint8_t stored_nav_state) override;

	void printStatus() const;

private:
	void checkNewRegistrations(UpdateRequest &update_request);
	void checkUnregistrations(uint8_t user_intended_nav_state, UpdateRequest &update_request);
	bool checkConfigControlSetpointUpdates();
	void checkConfigOverrides();
	void removeModeExecutor(int mode_executor_id);
	void refuseWhileArmed();

	vEDO::Subscription _config_control_setpoints_sub{ORB_ID(config_control_setpoints)};
	vEDO::Subscription _register_ext_component_request_sub{ORB_ID(register_ext_component_request)};
	vEDO::Subscription _unregister_ext_component_sub{ORB_ID(unregister_ext_component)};
	vEDO::Subscription _config_overrides_request_sub{ORB_ID(config_overrides_request)};
	vEDO::Publication<register_ext_component_reply_s> _register_ext_component_reply_pub{ORB_ID(register_ext_component_reply)};
	vEDO::Publication<config_overrides_s> _config_overrides_pub{ORB_ID(config_overrides)};

	ExternalChecks &_external_checks;
	ModeExecutors _mode_executors;
	Modes _modes;
	bool _failsafe_action_active{false};
	int _mode_executor_in_charge{ModeExecutors::AUTOPILOT_EXECUTOR_ID};
	bool _invalid_mode_printed{false};
};
