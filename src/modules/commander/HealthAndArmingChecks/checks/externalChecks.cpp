// Runs a request-and-answer exchange with external components and turns their latest answers into
// arming results. A bit in _active_registrations_mask decides whether a slot counts; while it is
// clear, the slot's other fields may be stale. addRegistration() sets the bit, and
// removeRegistration() or a run of missed answers in update() clears it. update() copies answers
// to the current request into the slot's store, which checkAndReport() merges, so new answers
// reach the report only after update() has run.
#define MODULE_NAME "health_and_arming_checks"

#include "externalChecks.hpp"

#include <vyr_common/log.h>

#include <new>

ExternalChecks::~ExternalChecks()
{
	// Removed slots still own their store, so this covers all slots, not just the active ones.
	for (Registration &r : _registrations) {
		delete r.reply;
		r.reply = nullptr;
	}
}

int ExternalChecks::addRegistration(int8_t nav_mode_id, int8_t replaces_nav_state)
{
	for (int i = 0; i < MAX_NUM_REGISTRATIONS; i++) {
		if (_active_registrations_mask & (1u << i)) {
			continue;
		}

		Registration &r = _registrations[i];
		arming_check_reply_s *reply = r.reply;

		if (reply == nullptr) {
			// Without a store the slot still works; its answers are just not kept.
			reply = new (std::nothrow) arming_check_reply_s{};

		} else {
			// A new component must not inherit the previous one's answer (its "can arm").
			*reply = arming_check_reply_s{};
		}

		// The reset also nulls the slot's reply pointer, so the store is held in a local variable
		// and put back below; otherwise reusing a slot would leak it.
		r = Registration{};
		r.nav_mode_id = nav_mode_id;
		r.replaces_nav_state = replaces_nav_state;
		r.reply = reply;
		_active_registrations_mask |= 1u << i;
		return i;
	}

	return -1;
}

bool ExternalChecks::removeRegistration(int registration_id, int8_t nav_mode_id)
{
	if (registration_id < 0 || registration_id >= MAX_NUM_REGISTRATIONS) {
		return false;
	}

	// The mode must match too, so a late request from a former owner cannot free a slot that now
	// provides another mode.
	if (registrationActive(registration_id) && _registrations[registration_id].nav_mode_id == nav_mode_id) {
		_active_registrations_mask &= ~(1u << registration_id);
		return true;
	}

	VYR_ERR("trying to remove inactive external check");
	return false;
}

bool ExternalChecks::isUnresponsive(int registration_id) const
{
	// The flag outlives a removal until the slot is reused, hence the test of the active bit.
	return registrationActive(registration_id) && _registrations[registration_id].unresponsive;
}

void ExternalChecks::setExternalNavStates(uint8_t first_external_nav_state, uint8_t last_external_nav_state)
{
	_first_external_nav_state = first_external_nav_state;
	_last_external_nav_state = last_external_nav_state;
}

void ExternalChecks::update()
{
	if (_active_registrations_mask == 0) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	arming_check_reply_s reply;

	for (int n = 0; n < 4 && _arming_check_reply_sub.update(&reply); n++) {
		const int id = reply.registration_id;
		// Adding to the timestamp, rather than subtracting it from now, avoids an unsigned wrap
		// when a reply is stamped after now was read.
		const bool fresh = reply.timestamp + UPDATE_INTERVAL >= now;

		// The id comes from the message, so it must be bounded before it serves as index and shift
		// count; 255, for instance, is dropped here. An answer to an earlier request does not
		// count as a response.
		if (!registrationActive(id) || !fresh || reply.request_id != _current_request_id) {
			continue;
		}

		Registration &r = _registrations[id];
		_reply_received_mask |= 1u << id;
		r.waiting_for_first_response = false;
		r.num_no_response = 0;

		// A component flagged more than three times stays flagged.
		if (r.total_num_unresponsive <= 3) {
			r.unresponsive = false;
		}

		if (r.reply != nullptr) {
			*r.reply = reply;
		}
	}

	// Misses must be counted before the block below clears the reply mask. For a request sent at
	// 1,000,000 us, they are counted once, in the first call after 1,050,000 us. While
	// _last_update is 0 no request has gone out, so none can be missed.
	if (_last_update != 0 && _reply_received_mask != _active_registrations_mask && now > _last_update + REQUEST_TIMEOUT
	    && !_had_timeout) {
		_had_timeout = true;

		for (int i = 0; i < MAX_NUM_REGISTRATIONS; i++) {
			Registration &r = _registrations[i];

			if (!registrationActive(i) || (_reply_received_mask & (1u << i)) || r.unresponsive) {
				continue;
			}

			r.num_no_response++;
			const uint8_t allowed = r.waiting_for_first_response ? NUM_NO_REPLY_UNTIL_UNRESPONSIVE_INIT
						: NUM_NO_REPLY_UNTIL_UNRESPONSIVE;

			// The limit itself is still tolerated: with 3 allowed, the fourth miss in a row trips
			// it, with 10 the eleventh.
			if (r.num_no_response > allowed) {
				if (r.nav_mode_id == -1) {
					VYR_WARN("No response from %i, removing", i);
					_active_registrations_mask &= ~(1u << i);

				} else {
					VYR_WARN("No response from %i, flagging unresponsive", i);
					// The fourth flagging brings the total to 4, after which answers no longer
					// clear the flag and only a new registration does.
					r.unresponsive = true;

					if (r.total_num_unresponsive < 100) {
						r.total_num_unresponsive++;
					}
				}
			}
		}
	}

	if (now >= _last_update + UPDATE_INTERVAL) {
		_reply_received_mask = 0;
		_had_timeout = false;
		_last_update = now;
		// Wraps from 255 to 0; the id is only compared for equality.
		_current_request_id++;

		arming_check_request_s request{};
		request.request_id = _current_request_id;

		for (int i = 0; i < MAX_NUM_REGISTRATIONS; i++) {
			// Flagged components are not asked, but an answer carrying the current id is still
			// accepted from them and can clear the flag.
			if (registrationActive(i) && !_registrations[i].unresponsive) {
				request.valid_registrations_mask |= 1u << i;
			}
		}

		request.timestamp = hrt_absolute_time();
		_arming_check_request_pub.publish(request);
	}
}

// A replaced state takes over the requirements of its replacement, so its bit is set or cleared,
// while the external mode's own bit is only ever set. If the mode needs a local position but no
// manual control, a replaced POSCTL gains the first bit and loses the second. Internal
// requirements must therefore be filled in beforehand.
void ExternalChecks::setOrClearRequirementBits(bool set, int8_t nav_mode_id, int8_t replaces_nav_state, uint32_t &mask)
{
	if (set) {
		mask |= uint32_t(getModeGroup(nav_mode_id));

		if (replaces_nav_state != -1) {
			mask |= uint32_t(getModeGroup(replaces_nav_state));
		}

	} else if (replaces_nav_state != -1) {
		mask &= ~uint32_t(getModeGroup(replaces_nav_state));
	}
}

void ExternalChecks::checkNonRegisteredModes(const Context &context, Report &reporter) const
{
	NavModes unregistered = NavModes::None;

	// Modes are bits of a 32-bit mask, hence the bound. With states 23 to 30 reserved and only 23
	// registered, the result is 0x7F000000.
	for (int state = _first_external_nav_state; state <= _last_external_nav_state && state < 32; state++) {
		bool provided = false;

		for (int i = 0; i < MAX_NUM_REGISTRATIONS; i++) {
			provided |= registrationActive(i) && _registrations[i].nav_mode_id == state;
		}

		if (!provided) {
			unregistered |= getModeGroup(state);
		}
	}

	if (unregistered == NavModes::None) {
		return;
	}

	reporter.clearArmingBits(unregistered);
	// ModeChecks clears the can-run bits of the modes in mode_req_other, so an unprovided mode can
	// neither arm nor run.
	reporter.failsafeFlags().mode_req_other |= uint32_t(unregistered);

	const NavModes selected = getModeGroup(context.status().nav_state_user_intention);

	if ((selected & unregistered) != NavModes::None) {
		/* EVENT
		 * The selected external mode is not registered: its provider does not run.
		 */
		reporter.armingCheckFailure(selected, health_component_t::system, events::ID("check_external_modes_unavailable"),
					    events::LogLevel::Error, "Mode is not registered");
	}
}

void ExternalChecks::checkAndReport(const Context &context, Report &reporter)
{
	// Comes before the early return because without registrations all reserved modes lack a
	// provider.
	checkNonRegisteredModes(context, reporter);

	if (_active_registrations_mask == 0) {
		return;
	}

	failsafe_flags_s &flags = reporter.failsafeFlags();
	NavModes unresponsive_modes = NavModes::None;

	for (int i = 0; i < MAX_NUM_REGISTRATIONS; i++) {
		const Registration &r = _registrations[i];

		// The store of slot i only ever holds answers to slot i (a zeroed store included).
		if (!registrationActive(i) || r.reply == nullptr) {
			continue;
		}

		const arming_check_reply_s &reply = *r.reply;

		// The last answer is ignored once the mode is flagged, and the state it replaces is left
		// untouched.
		if (r.unresponsive && r.nav_mode_id != -1) {
			unresponsive_modes |= getModeGroup(r.nav_mode_id);
			flags.mode_req_other |= uint32_t(getModeGroup(r.nav_mode_id));
			continue;
		}

		// A check-only component speaks for all modes, so its refusal blocks arming in every one.
		NavModes modes = NavModes::All;

		if (r.nav_mode_id != -1) {
			modes = getModeGroup(r.nav_mode_id);

			if (r.replaces_nav_state != -1) {
				modes |= getModeGroup(r.replaces_nav_state);
			}

			if (!reply.can_arm_and_run) {
				setOrClearRequirementBits(true, r.nav_mode_id, r.replaces_nav_state, flags.mode_req_other);
			}

			const struct {
				bool set;
				uint32_t &mask;
			} requirements[] = {
				{reply.mode_req_angular_velocity, flags.mode_req_angular_velocity},
				{reply.mode_req_attitude, flags.mode_req_attitude},
				{reply.mode_req_local_alt, flags.mode_req_local_alt},
				{reply.mode_req_local_position, flags.mode_req_local_position},
				{reply.mode_req_local_position_relaxed, flags.mode_req_local_position_relaxed},
				{reply.mode_req_global_position, flags.mode_req_global_position},
				{reply.mode_req_global_position_relaxed, flags.mode_req_global_position_relaxed},
				{reply.mode_req_mission, flags.mode_req_mission},
				{reply.mode_req_home_position, flags.mode_req_home_position},
				{reply.mode_req_prevent_arming, flags.mode_req_prevent_arming},
				{reply.mode_req_manual_control, flags.mode_req_manual_control},
			};

			for (const auto &req : requirements) {
				setOrClearRequirementBits(req.set, r.nav_mode_id, r.replaces_nav_state, req.mask);
			}
		}

		if (!reply.can_arm_and_run) {
			reporter.clearArmingBits(modes);
		}

		// Index 0 means no health to report, as in a zeroed store; the upper bound keeps the shift
		// within 32 bits.
		if (reply.health_component_index != 0 && reply.health_component_index < 32) {
			reporter.setHealth(health_component_t(1u << reply.health_component_index), reply.health_component_is_present,
					   reply.health_component_warning, reply.health_component_error);
		}

		const int num_events = reply.num_events < 5 ? reply.num_events : 5;

		for (int e = 0; e < num_events; e++) {
			// Works on a copy because the stored reply is reported again until a newer answer
			// replaces it. The first four argument bytes are overwritten with the affected modes.
			event_s event = reply.events[e];
			const uint32_t mode_bits = uint32_t(modes);
			memcpy(event.arguments, &mode_bits, sizeof(mode_bits));
			reporter.addExternalEvent(event, modes);
		}
	}

	if (unresponsive_modes != NavModes::None) {
		/* EVENT
		 * The component that provides the mode stopped answering the arming checks.
		 */
		reporter.armingCheckFailure(unresponsive_modes, health_component_t::system,
					    events::ID("check_external_modes_unresponsive"), events::LogLevel::Critical,
					    "Mode is unresponsive");
	}
}
