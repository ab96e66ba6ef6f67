/*
 * Health and arming checks of components outside the flight controller: a companion that
 * provides an external mode (registered with the navigation state it provides, and the internal
 * one it replaces, if any) or that only adds checks (nav_mode_id -1).
 *
 * Every 300 ms while a registration exists, update() publishes arming_check_request; the
 * components answer on arming_check_reply within 50 ms with their health, their mode's
 * requirements and their events, which checkAndReport() merges into the report as if they came
 * from a local check. A new registration may miss 10 requests before it is flagged unresponsive,
 * an established one 3; a check-only component is removed instead.
 *
 * Called from the commander's thread only. Allocates one reply store per slot, on the slot's
 * first registration, and keeps it until destruction.
 */
#pragma once

#include "../Common.hpp"

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/arming_check_reply.h>
#include <vEDO/topics/arming_check_request.h>

class ExternalChecks : public HealthAndArmingCheckBase
{
public:
	static constexpr int MAX_NUM_REGISTRATIONS = 8;
	static constexpr hrt_abstime REQUEST_TIMEOUT = 50'000;
	static constexpr hrt_abstime UPDATE_INTERVAL = 300'000;
	static constexpr uint8_t NUM_NO_REPLY_UNTIL_UNRESPONSIVE = 3;
	static constexpr uint8_t NUM_NO_REPLY_UNTIL_UNRESPONSIVE_INIT = 10;

	ExternalChecks() = default;
	~ExternalChecks() override;

	/* Takes the lowest free slot for a component providing nav_mode_id (-1: checks only) and
	 * replacing replaces_nav_state (-1: none); the slot number, or -1 when all are used. */
	int addRegistration(int8_t nav_mode_id, int8_t replaces_nav_state);

	/* Frees the slot when it is active and provides nav_mode_id; whether it did. An id above 7
	 * gives false silently, a mismatch logs an error. */
	bool removeRegistration(int registration_id, int8_t nav_mode_id);

	/* Whether a slot is free for addRegistration(). */
	bool hasFreeRegistrations() const { return _active_registrations_mask != (1u << MAX_NUM_REGISTRATIONS) - 1; }

	/* Whether the slot's component stopped answering (false for an unknown or free slot). */
	bool isUnresponsive(int registration_id) const;

	/* The range of navigation states reserved for external modes. */
	void setExternalNavStates(uint8_t first_external_nav_state, uint8_t last_external_nav_state);

	/* One protocol step: takes the replies, counts missed ones, sends the next request. Once per
	 * commander loop. */
	void update();

	void checkAndReport(const Context &context, Report &reporter) override;

	/* COM_MODE_ARM_CHK: whether registrations are accepted while armed. */
	bool allowRegistrationWhileArmed() const { return _param_com_mode_arm_chk.get(); }

private:
	struct Registration {
		int8_t nav_mode_id{-1};
		int8_t replaces_nav_state{-1};
		bool waiting_for_first_response{true};
		uint8_t num_no_response{0};
		bool unresponsive{false};
		uint8_t total_num_unresponsive{0};
		arming_check_reply_s *reply{nullptr};
	};

	bool registrationActive(int id) const { return id >= 0 && id < MAX_NUM_REGISTRATIONS && (_active_registrations_mask & (1u << id)); }
	void checkNonRegisteredModes(const Context &context, Report &reporter) const;
	static void setOrClearRequirementBits(bool set, int8_t nav_mode_id, int8_t replaces_nav_state, uint32_t &mask);

	uint32_t _active_registrations_mask{0};
	Registration _registrations[MAX_NUM_REGISTRATIONS] {};
	uint8_t _first_external_nav_state{vehicle_status_s::NAVIGATION_STATE_MAX};
	uint8_t _last_external_nav_state{vehicle_status_s::NAVIGATION_STATE_MAX};
	hrt_abstime _last_update{0};
	uint32_t _reply_received_mask{0};
	bool _had_timeout{false};
	uint8_t _current_request_id{0};

	vEDO::Subscription _arming_check_reply_sub{ORB_ID(arming_check_reply)};
	vEDO::Publication<arming_check_request_s> _arming_check_request_pub{ORB_ID(arming_check_request)};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::COM_MODE_ARM_CHK>) _param_com_mode_arm_chk
	)
};
