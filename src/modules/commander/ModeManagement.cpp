// Keeps the registry of external modes, their executors and their arming checks, and answers what
// a nav state means once those are involved. update() works in a fixed order: the arming checks'
// own update, then, when registration is allowed, the removal of modes that stopped answering and
// the registration and unregistration requests, and last the control configurations and overrides
// sent by registered modes. The other methods read these records to pick replacements, control
// flags, active overrides and the executor in charge. A mode's record holds the ids that link it
// to its executor and arming check.
#define MODULE_NAME "commander"

#include "ModeManagement.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mode_util/mode_util.hpp>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>

#include <stdio.h>
#include <string.h>

using vs = vehicle_status_s;

namespace
{

// Limits how many queued messages one call handles, so a burst cannot stretch a single update
// without bound.
constexpr int kMaxRequestsPerUpdate = 5;
constexpr int kMaxOverrideRequestsPerUpdate = 4;
constexpr hrt_abstime kOverridesRepublishInterval = 500'000;

// Stops at the terminator or at max_len, so an unterminated array is read within bounds. The cast
// matters: a char above 127 may be negative, and sign extension would alter the upper bits of the
// hash.
uint32_t fnv1a32(const char *text, size_t max_len)
{
	uint32_t hash = 0x811c9dc5u;

	for (size_t i = 0; i < max_len && text[i] != '\0'; i++) {
		hash = (hash ^ static_cast<uint8_t>(text[i])) * 0x01000193u;
	}

	return hash;
}

param_t hashParam(int slot)
{
	char name[17];
	snprintf(name, sizeof(name), "COM_MODE%d_HASH", slot);
	return param_find(name);
}

// Copies a name of a record that need not be terminated, cut to fit with its terminator.
template<size_t N, size_t M>
void copyName(char (&dst)[N], const char (&src)[M])
{
	static_assert(N == M, "names of the same size");
	memcpy(dst, src, N);
	dst[N - 1] = '\0';
}

} // namespace

// ---- ModeExecutors ----

bool ModeExecutors::hasFreeExecutors() const
{
	for (const ModeExecutor &e : _mode_executors) {
		if (!e.valid) { return true; }
	}

	return false;
}

int ModeExecutors::addExecutor(const ModeExecutor &executor)
{
	for (int i = 0; i < MAX_NUM; i++) {
		if (!_mode_executors[i].valid) {
			_mode_executors[i] = executor;
			_mode_executors[i].valid = true;
			return i + FIRST_EXECUTOR_ID;
		}
	}

	VYR_ERR("logic error");
	return -1;
}

void ModeExecutors::removeExecutor(int id)
{
	if (valid(id)) {
		executor(id) = ModeExecutor{};
	}
}

void ModeExecutors::printStatus(int executor_in_charge) const
{
	for (int i = 0; i < MAX_NUM; i++) {
		if (_mode_executors[i].valid) {
			const int id = i + FIRST_EXECUTOR_ID;
			VYR_INFO("Mode Executor %i: owned nav_state: %i, in charge: %s", id, _mode_executors[i].owned_nav_state,
				 id == executor_in_charge ? "yes" : "no");
		}
	}
}

// ---- Modes ----

Modes::Mode::Mode()
{
	// Until the mode says otherwise it flies on every loop.
	config_control_setpoint.flag_control_position_enabled = true;
	config_control_setpoint.flag_control_velocity_enabled = true;
	config_control_setpoint.flag_control_altitude_enabled = true;
	config_control_setpoint.flag_control_climb_rate_enabled = true;
	config_control_setpoint.flag_control_acceleration_enabled = true;
	config_control_setpoint.flag_control_attitude_enabled = true;
	config_control_setpoint.flag_control_rates_enabled = true;
	config_control_setpoint.flag_control_allocation_enabled = true;
}

bool Modes::hasFreeExternalModes() const
{
	for (const Mode &m : _modes) {
		if (!m.valid) { return true; }
	}

	return false;
}

// Picks a slot so that a mode gets the same nav state again where it can. A parameter per slot
// holds the hash of the name it was last given to; preference goes to the free slot with this
// hash, then to a free slot with no hash, then to the first free slot, whose old hash is
// overwritten. For example, with hashes A, 0 and B in three free slots, B returns to slot 2, while
// a new C takes slot 1.
uint8_t Modes::addExternalMode(const Mode &mode)
{
	uint32_t hash = fnv1a32(mode.name, sizeof(mode.name));

	if (hash == 0) {
		hash = 1; // 0 marks a slot that never had a mode
	}

	int first_empty = -1;
	int matching = -1;
	int first_free = -1;
	param_t handles[MAX_NUM];

	for (int i = 0; i < MAX_NUM; i++) {
		handles[i] = hashParam(i);
		int32_t stored = 0;

		if (handles[i] == PARAM_INVALID || param_get(handles[i], &stored) != 0) {
			continue;
		}

		if (!_modes[i].valid && stored == 0 && first_empty == -1) {
			first_empty = i;
		}

		if (static_cast<uint32_t>(stored) == hash) {
			matching = i;
		}

		if (!_modes[i].valid && first_free == -1) {
			first_free = i;
		}
	}

	int slot = -1;

	if (matching != -1) {
		if (!_modes[matching].valid) {
			slot = matching;

		} else {
			// A second mode with the same name: it gets a slot, but not the name's memory.
			VYR_WARN("Mode '%s' already registered (as '%s')", mode.name, _modes[matching].name);

			if (first_empty != -1) {
				slot = first_empty;

			} else if (first_free != -1) {
				slot = first_free;
				// The slot still holds another name's hash. Left there, that other mode would
				// later match this slot, find it taken and be treated as a duplicate.
				const int32_t none = 0;
				param_set_no_notification(handles[slot], &none);
			}
		}

	} else {
		slot = first_empty != -1 ? first_empty : first_free;

		if (slot != -1) {
			const int32_t stored = static_cast<int32_t>(hash);
			param_set_no_notification(handles[slot], &stored);
		}
	}

	if (slot == -1) {
		VYR_ERR("logic error");
		return Mode::REPLACES_NAV_STATE_NONE; // no nav state
	}

	_modes[slot] = mode;
	_modes[slot].valid = true;
	return static_cast<uint8_t>(FIRST_EXTERNAL_NAV_STATE + slot);
}

// The name must match as well as the nav state, so a late request from a mode already gone cannot
// remove a differently named one that has since taken the slot.
bool Modes::removeExternalMode(uint8_t nav_state, const char *name)
{
	if (valid(nav_state) && strncmp(mode(nav_state).name, name, sizeof(Mode::name)) == 0) {
		mode(nav_state) = Mode{};
		return true;
	}

	VYR_ERR("trying to remove invalid mode %s", name);
	return false;
}

void Modes::printStatus() const
{
	for (int i = 0; i < MAX_NUM; i++) {
		const Mode &m = _modes[i];

		if (!m.valid) {
			continue;
		}

		VYR_INFO("External Mode %i: nav_state: %i, name: %s", i + 1, FIRST_EXTERNAL_NAV_STATE + i, m.name);

		if (m.replaces_nav_state != Mode::REPLACES_NAV_STATE_NONE) {
			const char *replaced = m.replaces_nav_state < mode_util::kNavStateCount
					       ? mode_util::nav_state_names[m.replaces_nav_state] : "Unknown";
			VYR_INFO("  Replaces mode: %s", replaced);
		}
	}
}

// ---- ModeManagement ----

ModeManagement::ModeManagement(ExternalChecks &external_checks) : _external_checks(external_checks)
{
	_external_checks.setExternalNavStates(Modes::FIRST_EXTERNAL_NAV_STATE, Modes::LAST_EXTERNAL_NAV_STATE);
}

void ModeManagement::update(bool armed, uint8_t user_intended_nav_state, UpdateRequest &update_request)
{
	_external_checks.update();

	if (!armed || _external_checks.allowRegistrationWhileArmed()) {
		// A mode that stopped answering goes, unless it is the one flown.
		for (uint8_t nav_state = Modes::FIRST_EXTERNAL_NAV_STATE; nav_state <= Modes::LAST_EXTERNAL_NAV_STATE; nav_state++) {
			if (!_modes.valid(nav_state) || nav_state == user_intended_nav_state) {
				continue;
			}

			Modes::Mode &mode = _modes.mode(nav_state);

			if (_external_checks.isUnresponsive(mode.arming_check_registration_id)) {
				// The ids are read from the record before removeExternalMode() resets it. The name
				// is copied for the same reason: the argument would otherwise point into the
				// record being reset.
				_external_checks.removeRegistration(mode.arming_check_registration_id, nav_state);
				removeModeExecutor(mode.mode_executor_registration_id);
				char name[sizeof(mode.name)];
				memcpy(name, mode.name, sizeof(name));
				_modes.removeExternalMode(nav_state, name);
			}
		}

		checkNewRegistrations(update_request);
		// Handles nothing when a registration has just asked for a mode change: its loop tests the
		// same flag, so one update carries at most one change of intention.
		checkUnregistrations(user_intended_nav_state, update_request);

	} else {
		refuseWhileArmed();
	}

	update_request.control_setpoint_update = checkConfigControlSetpointUpdates();
	checkConfigOverrides();
}

// Takes one request per update and answers it with -1 for each id, so that the sender learns of
// the refusal instead of waiting for a reply.
void ModeManagement::refuseWhileArmed()
{
	register_ext_component_request_s request;

	if (!_register_ext_component_request_sub.update(&request)) {
		return;
	}

	VYR_ERR("Not accepting registration requests while armed");
	register_ext_component_reply_s reply{};
	copyName(reply.name, request.name);
	reply.request_id = request.request_id;
	reply.vyr_ros2_api_version = register_ext_component_request_s::LATEST_VYR_ROS2_API_VERSION;
	reply.success = false;
	reply.arming_check_id = -1;
	reply.mode_id = -1;
	reply.mode_executor_id = -1;
	reply.timestamp = hrt_absolute_time();
	_register_ext_component_reply_pub.publish(reply);
}

// First checks that the request is consistent and that slots are free, and only then allocates. A
// request refused by these checks therefore leaves nothing half registered, and each request read
// gets a reply either way.
void ModeManagement::checkNewRegistrations(UpdateRequest &update_request)
{
	register_ext_component_request_s request;

	// The flag is tested before the subscription is read, so once a mode change is pending no
	// further request is consumed and dropped.
	for (int n = 0; n < kMaxRequestsPerUpdate && !update_request.change_user_intended_nav_state
	     && _register_ext_component_request_sub.update(&request); n++) {

		register_ext_component_reply_s reply{};
		reply.arming_check_id = -1;
		reply.mode_id = -1;
		reply.mode_executor_id = -1;
		copyName(reply.name, request.name);
		reply.request_id = request.request_id;
		reply.vyr_ros2_api_version = register_ext_component_request_s::LATEST_VYR_ROS2_API_VERSION;
		reply.success = false;

		// An executor drives a mode, and a mode needs an arming check to tell whether it can run.
		const bool consistent = (!request.register_mode_executor || request.register_mode)
					&& (!request.register_mode || request.register_arming_check);

		if (consistent) {
			reply.success = true;

			if (request.register_arming_check && !_external_checks.hasFreeRegistrations()) {
				VYR_WARN("No free slots for arming checks");
				reply.success = false;
			}

			if (request.register_mode) {
				if (!_modes.hasFreeExternalModes()) {
					VYR_WARN("No free slots for modes");
					reply.success = false;

				} else if (request.enable_replace_internal_mode) {
					// Only one external mode may replace a given internal one;
					// getNavStateReplacementIfValid() relies on this by stopping at the first
					// match.
					for (uint8_t s = Modes::FIRST_EXTERNAL_NAV_STATE; s <= Modes::LAST_EXTERNAL_NAV_STATE; s++) {
						if (_modes.valid(s) && _modes.mode(s).replaces_nav_state == request.replace_internal_mode) {
							VYR_ERR("Trying to replace an already replaced mode (%i)", request.replace_internal_mode);
							reply.success = false;
							break;
						}
					}
				}
			}

			if (request.register_mode_executor && !_mode_executors.hasFreeExecutors()) {
				VYR_WARN("No free slots for executors");
				reply.success = false;
			}
		}

		if (reply.success) {
			int nav_mode_id = -1;

			if (request.register_mode) {
				Modes::Mode mode{};
				copyName(mode.name, request.name);

				if (request.enable_replace_internal_mode) {
					mode.replaces_nav_state = request.replace_internal_mode;
				}

				// The mode comes first because the executor and the arming check are both given
				// its nav state; their ids are then written back into the mode's record, where
				// update() finds them for removal.
				const uint8_t nav_state = _modes.addExternalMode(mode);
				nav_mode_id = Modes::isExternal(nav_state) ? nav_state : -1;
				reply.mode_id = static_cast<int8_t>(nav_mode_id);
			}

			const bool mode_registered = nav_mode_id != -1;

			if (request.register_mode_executor) {
				ModeExecutors::ModeExecutor executor{};
				executor.owned_nav_state = static_cast<uint8_t>(nav_mode_id);
				const int id = _mode_executors.addExecutor(executor);
				reply.mode_executor_id = static_cast<int8_t>(id);

				if (mode_registered) {
					_modes.mode(nav_mode_id).mode_executor_registration_id = id;
				}
			}

			if (request.register_arming_check) {
				const int8_t replaces = request.enable_replace_internal_mode ? static_cast<int8_t>(request.replace_internal_mode) : -1;
				const int id = _external_checks.addRegistration(static_cast<int8_t>(nav_mode_id), replaces);
				reply.arming_check_id = static_cast<int8_t>(id);

				if (mode_registered) {
					_modes.mode(nav_mode_id).arming_check_registration_id = id;
				}
			}

			if (request.register_mode_executor && request.activate_mode_immediately && mode_registered) {
				update_request.change_user_intended_nav_state = true;
				update_request.user_intended_nav_state = static_cast<uint8_t>(nav_mode_id);
			}
		}

		reply.timestamp = hrt_absolute_time();
		_register_ext_component_reply_pub.publish(reply);
	}
}

void ModeManagement::checkUnregistrations(uint8_t user_intended_nav_state, UpdateRequest &update_request)
{
	unregister_ext_component_s request;

	for (int n = 0; n < kMaxRequestsPerUpdate && !update_request.change_user_intended_nav_state
	     && _unregister_ext_component_sub.update(&request); n++) {

		// The name comes from a message and need not be terminated, while removeExternalMode()
		// prints it with %s on failure.
		request.name[sizeof(request.name) - 1] = '\0';

		if (request.arming_check_id != -1) {
			_external_checks.removeRegistration(request.arming_check_id, request.mode_id);
		}

		if (request.mode_id != -1) {
			const uint8_t nav_state = static_cast<uint8_t>(request.mode_id);

			if (_modes.removeExternalMode(nav_state, request.name)) {
				removeModeExecutor(request.mode_executor_id);
			}

			if (user_intended_nav_state == nav_state) {
				// The mode flown went away: hold where we are.
				update_request.change_user_intended_nav_state = true;
				update_request.user_intended_nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
			}
		}
	}
}

// Returns true when at least one stored configuration was replaced, whichever mode it belongs to.
// The error for an unknown source is logged once, so that repeated messages do not flood the log.
bool ModeManagement::checkConfigControlSetpointUpdates()
{
	bool had_update = false;
	vehicle_control_mode_s config;

	for (int n = 0; n < kMaxRequestsPerUpdate && _config_control_setpoints_sub.update(&config); n++) {
		if (_modes.valid(config.source_id)) {
			_modes.mode(config.source_id).config_control_setpoint = config;
			had_update = true;

		} else if (!_invalid_mode_printed) {
			VYR_ERR("Control sp config request for invalid mode: %i", config.source_id);
			_invalid_mode_printed = true;
		}
	}

	return had_update;
}

void ModeManagement::checkConfigOverrides()
{
	config_overrides_s request;

	for (int n = 0; n < kMaxOverrideRequestsPerUpdate && _config_overrides_request_sub.update(&request); n++) {
		if (request.source_type == config_overrides_s::SOURCE_TYPE_MODE) {
			if (_modes.valid(request.source_id)) {
				_modes.mode(request.source_id).overrides = request;
			}

		} else if (request.source_type == config_overrides_s::SOURCE_TYPE_MODE_EXECUTOR) {
			if (_mode_executors.valid(request.source_id)) {
				_mode_executors.executor(request.source_id).overrides = request;
			}
		}
	}
}

// Charge goes back to the autopilot before the record is reset, so _mode_executor_in_charge does
// not keep naming a freed slot that a later executor could take.
void ModeManagement::removeModeExecutor(int mode_executor_id)
{
	if (mode_executor_id == -1) {
		return;
	}

	if (mode_executor_id == _mode_executor_in_charge) {
		_mode_executor_in_charge = ModeExecutors::AUTOPILOT_EXECUTOR_ID;
	}

	_mode_executors.removeExecutor(mode_executor_id);
}

// An active failsafe action hides the executor without forgetting it: the stored id applies again
// once the action ends.
int ModeManagement::modeExecutorInCharge() const
{
	return _failsafe_action_active ? ModeExecutors::AUTOPILOT_EXECUTOR_ID : _mode_executor_in_charge;
}

uint8_t ModeManagement::getNavStateReplacementIfValid(uint8_t nav_state, bool report_error)
{
	for (uint8_t s = Modes::FIRST_EXTERNAL_NAV_STATE; s <= Modes::LAST_EXTERNAL_NAV_STATE; s++) {
		if (!_modes.valid(s) || _modes.mode(s).replaces_nav_state != nav_state) {
			continue;
		}

		Modes::Mode &mode = _modes.mode(s);

		if (!_external_checks.isUnresponsive(mode.arming_check_registration_id)) {
			return s;
		}

		// The flag sits on the mode's record, so repeated calls send the event once rather than
		// each time.
		if (report_error && !mode.unresponsive_reported) {
			mode.unresponsive_reported = true;
			/* EVENT
			 * The external mode that replaces the selected one stopped answering its arming
			 * check; the vehicle flies the internal mode instead.
			 */
			events::send(events::ID("commander_mode_fallback_internal"), {events::LogLevel::Critical, events::LogLevel::Critical},
				     "External mode is unresponsive, falling back to internal");
		}

		return nav_state;
	}

	return nav_state;
}

// Internal states leave control_mode untouched. A registered external mode overwrites the whole
// record, not just the flags, so fields the caller set beforehand are lost.
void ModeManagement::updateControlMode(uint8_t nav_state, vehicle_control_mode_s &control_mode) const
{
	if (!Modes::isExternal(nav_state)) {
		return;
	}

	if (_modes.valid(nav_state)) {
		control_mode = _modes.mode(nav_state).config_control_setpoint;

	} else {
		control_mode.flag_control_position_enabled = true;
		control_mode.flag_control_velocity_enabled = true;
		control_mode.flag_control_altitude_enabled = true;
		control_mode.flag_control_climb_rate_enabled = true;
		control_mode.flag_control_acceleration_enabled = true;
		control_mode.flag_control_attitude_enabled = true;
		control_mode.flag_control_rates_enabled = true;
		control_mode.flag_control_allocation_enabled = true;
	}
}

// Merges the overrides of the given mode with those of the executor in charge. The executor can
// only add: its false values do not switch off what the mode asked for, but where both defer
// failsafes its timeout wins. If the mode asks for 10 s and the executor for 30 s, the result is
// 30 s.
void ModeManagement::updateActiveConfigOverrides(uint8_t nav_state, config_overrides_s &overrides_in_out)
{
	config_overrides_s current{};

	if (_modes.valid(nav_state)) {
		current = _modes.mode(nav_state).overrides;
	}

	const int executor_in_charge = modeExecutorInCharge();

	if (_mode_executors.valid(executor_in_charge)) {
		const config_overrides_s &executor = _mode_executors.executor(executor_in_charge).overrides;

		if (executor.disable_auto_disarm) {
			current.disable_auto_disarm = true;
		}

		if (executor.defer_failsafes) {
			current.defer_failsafes = true;
			current.defer_failsafes_timeout_s = executor.defer_failsafes_timeout_s;
		}
	}

	// Carrying over the old timestamp lets an unchanged record age from its last publication:
	// published at 2.0 s, it goes out again on the first call after 2.5 s, while a change goes out
	// at once.
	current.timestamp = overrides_in_out.timestamp;
	const config_overrides_s &old = overrides_in_out;
	const bool changed = current.disable_auto_disarm != old.disable_auto_disarm
			     || current.defer_failsafes != old.defer_failsafes
			     || current.defer_failsafes_timeout_s != old.defer_failsafes_timeout_s
			     || current.source_type != old.source_type
			     || current.source_id != old.source_id;
	const hrt_abstime now = hrt_absolute_time();

	if (changed || now > current.timestamp + kOverridesRepublishInterval) {
		current.timestamp = now;
		_config_overrides_pub.publish(current);
		overrides_in_out = current;
	}
}

// The valid mask covers each external slot, registered or not; the can-set mask only those
// registered. A replaced internal mode stays in the valid mask but can no longer be set itself: an
// external mode replacing state 4 clears bit 4 (0x10) and sets its own.
void ModeManagement::getModeStatus(uint32_t &valid_nav_state_mask, uint32_t &can_set_nav_state_mask) const
{
	constexpr uint32_t kInternalModes = 0x7EE57F;
	constexpr uint32_t kTermination = 1u << vs::NAVIGATION_STATE_TERMINATION;
	uint32_t external_bits = 0;

	for (uint8_t s = Modes::FIRST_EXTERNAL_NAV_STATE; s <= Modes::LAST_EXTERNAL_NAV_STATE; s++) {
		external_bits |= 1u << s;
	}

	valid_nav_state_mask = kInternalModes | external_bits;
	can_set_nav_state_mask = kInternalModes & ~kTermination;

	for (uint8_t s = Modes::FIRST_EXTERNAL_NAV_STATE; s <= Modes::LAST_EXTERNAL_NAV_STATE; s++) {
		if (!_modes.valid(s)) {
			continue;
		}

		can_set_nav_state_mask |= 1u << s;
		const uint8_t replaced = _modes.mode(s).replaces_nav_state;

		// Shifting a 32-bit value by 32 or more is undefined, and the field may hold a value that
		// is no nav state.
		if (replaced < 32) {
			can_set_nav_state_mask &= ~(1u << replaced);
		}
	}
}

// A mode with its own executor puts that executor in charge, whoever selected it. For other modes
// only the user takes charge back; an executor that switches to, say, an internal mode stays in
// charge and can go on from there.
void ModeManagement::onUserIntendedNavStateChange(ModeChangeSource source, uint8_t user_intended_nav_state)
{
	if (_modes.valid(user_intended_nav_state)
	    && _mode_executors.valid(_modes.mode(user_intended_nav_state).mode_executor_registration_id)) {
		_mode_executor_in_charge = _modes.mode(user_intended_nav_state).mode_executor_registration_id;

	} else if (source == ModeChangeSource::User) {
		_mode_executor_in_charge = ModeExecutors::AUTOPILOT_EXECUTOR_ID;
	}
}

uint8_t ModeManagement::getReplacedModeIfAny(uint8_t nav_state)
{
	if (_modes.valid(nav_state) && _modes.mode(nav_state).replaces_nav_state != Modes::Mode::REPLACES_NAV_STATE_NONE) {
		return _modes.mode(nav_state).replaces_nav_state;
	}

	return nav_state;
}

// An executor in charge overrides the stored intention: the vehicle returns to the mode that
// executor owns, or to loiter if that mode no longer answers. Without one, the stored state is
// kept.
uint8_t ModeManagement::onDisarm(uint8_t stored_nav_state)
{
	if (_mode_executors.valid(_mode_executor_in_charge)) {
		stored_nav_state = _mode_executors.executor(_mode_executor_in_charge).owned_nav_state;

		if (_modes.valid(stored_nav_state)
		    && _external_checks.isUnresponsive(_modes.mode(stored_nav_state).arming_check_registration_id)) {
			stored_nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
		}
	}

	// Runs on the final choice: an owned mode keeps its executor in charge, while the fallback to
	// loiter gives charge back to the autopilot.
	onUserIntendedNavStateChange(ModeChangeSource::User, stored_nav_state);
	return stored_nav_state;
}

void ModeManagement::printStatus() const
{
	_modes.printStatus();
	// Shows the stored executor, so during a failsafe action this can differ from
	// modeExecutorInCharge().
	_mode_executors.printStatus(_mode_executor_in_charge);
}
