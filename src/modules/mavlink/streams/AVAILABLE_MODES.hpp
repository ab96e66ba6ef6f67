/*
 * AVAILABLE_MODES on request (one message per valid navigation state, or the n-th one), and
 * AVAILABLE_MODES_MONITOR periodically once the set of modes changed at run time (an external
 * mode registered, or the valid or settable modes changed).
 */
#pragma once

#include "stream_common.h"
#include <lib/mode_util/vyr_custom_mode.h>

#include <lib/mode_util/mode_util.hpp>
#include <vEDO/topics/register_ext_component_reply.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>

#include <math.h>
#include <string.h>

// Answers requests for the list of flight modes and separately tells the ground station when that
// list has changed. update_data() watches mode registrations and the two masks in the vehicle
// status, stores external mode names and raises a sequence number; send() then reports that
// number. request_message() walks the valid-mode mask and has send_mode() build each entry, using
// the names stored earlier. The mode entries themselves are therefore never sent by the periodic
// path.
class MavlinkStreamAvailableModes : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamAvailableModes, "AVAILABLE_MODES", MAVLINK_MSG_ID_AVAILABLE_MODES)

	~MavlinkStreamAvailableModes() override { delete[] _external_mode_names; }

	unsigned get_size() override
	{
		// Sized for the monitor message, as that is what send() emits; nothing is counted before
		// the first change.
		return _had_dynamic_update ? mavlink_wire_size(MAVLINK_MSG_ID_AVAILABLE_MODES_MONITOR_LEN) : 0;
	}

	bool request_message(float param2, float param3, float param4, float param5, float param6,
			     float param7) override
	{
		vehicle_status_s status;

		if (!_vehicle_status_sub.copy(&status)) {
			return false;
		}

		const int index = static_cast<int>(roundf(param2));
		// Also the upper limit for the index. With mask 0b10110 there are 3 modes, and index 2
		// selects nav state 2 while index 3 selects nav state 4.
		const int number_modes = __builtin_popcount(status.valid_nav_states_mask);

		if (index < 0 || index > number_modes) {
			return false;
		}

		int mode_index = 0;

		for (uint8_t nav_state = 0; nav_state < mode_util::kNavStateCount; nav_state++) {
			if (!(status.valid_nav_states_mask & (1u << nav_state))) {
				continue;
			}

			// Counts valid states only, from 1, so the numbering has no gaps and index 0 stays
			// free to mean all modes.
			mode_index++;

			if (index == 0) {
				// All modes: paced so that a slow link is not flooded.
				const float delay_us = 58.0f / static_cast<float>(_mavlink->get_data_rate()) * 1e6f;

				// At a data rate of 1000 the pause is 58000 us. At 100000 it would be 580 us,
				// below the threshold, and is skipped. Rates under about 719 hit the upper cap,
				// which bounds how long the caller is blocked per mode.
				if (delay_us >= MIN_DELAY_THRESHOLD) {
					vyr_usleep(static_cast<uint64_t>(delay_us < MAX_DELAY_US ? delay_us : MAX_DELAY_US));
				}

				send_mode(status, nav_state, mode_index, number_modes);

			} else if (index == mode_index) {
				send_mode(status, nav_state, mode_index, number_modes);
				return true;
			}
		}

		// Reaching this point with a non-zero index means that no mode matched it.
		return index == 0;
	}

private:
	explicit MavlinkStreamAvailableModes(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr int MAX_NUM_EXTERNAL_MODES = 8;
	static constexpr int kNameLength = 25;
	static constexpr float MAX_DELAY_US = 80645.0f;
	static constexpr float MIN_DELAY_THRESHOLD = 1000.0f;

	// Allocated on the first successful registration, so links without external modes do not pay
	// for the table; owned here and freed in the destructor.
	char (*_external_mode_names)[kNameLength] {nullptr};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _register_ext_component_reply_sub{ORB_ID(register_ext_component_reply)};
	bool _had_dynamic_update{false};
	uint8_t _dynamic_update_seq{0};
	uint32_t _last_valid_nav_states_mask{0};
	uint32_t _last_can_set_nav_states_mask{0};

	void update_data() override
	{
		bool dynamic_update = false;
		register_ext_component_reply_s reply;

		// Drains all queued replies, so several modes registered between two calls each get their
		// name stored.
		while (_register_ext_component_reply_sub.update(&reply)) {
			if (reply.success && reply.mode_id != -1) {
				if (_external_mode_names == nullptr) {
					_external_mode_names = new (std::nothrow) char[MAX_NUM_EXTERNAL_MODES][kNameLength] {};
				}

				// Turns the mode id into a table row, with EXTERNAL1 as row 0. The range check
				// below keeps other ids from writing outside the table.
				const int slot = reply.mode_id - vehicle_status_s::NAVIGATION_STATE_EXTERNAL1;

				if (_external_mode_names != nullptr && slot >= 0 && slot < MAX_NUM_EXTERNAL_MODES) {
					memcpy(_external_mode_names[slot], reply.name, kNameLength);
					_external_mode_names[slot][kNameLength - 1] = '\0';
				}

				// Set even when the name could not be stored: the set of modes has changed
				// regardless.
				dynamic_update = true;
			}
		}

		vehicle_status_s status;

		if (_vehicle_status_sub.update(&status)) {
			// Zero stands for no mask seen yet. The first status becomes the baseline and is not
			// reported as a change.
			if (_last_valid_nav_states_mask == 0) {
				_last_valid_nav_states_mask = status.valid_nav_states_mask;
			}

			if (_last_can_set_nav_states_mask == 0) {
				_last_can_set_nav_states_mask = status.can_set_nav_states_mask;
			}

			if (status.valid_nav_states_mask != _last_valid_nav_states_mask) {
				_last_valid_nav_states_mask = status.valid_nav_states_mask;
				dynamic_update = true;
			}

			if (status.can_set_nav_states_mask != _last_can_set_nav_states_mask) {
				_last_can_set_nav_states_mask = status.can_set_nav_states_mask;
				dynamic_update = true;
			}
		}

		if (dynamic_update) {
			_had_dynamic_update = true;
			// One step per call, however many changes were found. The 8-bit counter wraps from 255
			// to 0, so a receiver should compare for inequality, not order.
			_dynamic_update_seq++;
		}
	}

	bool send() override
	{
		// The flag is never cleared, so after the first change the current number is repeated at
		// each call and a lost message is made up for by the next.
		if (_had_dynamic_update) {
			mavlink_available_modes_monitor_t msg{};
			msg.seq = _dynamic_update_seq;
			mavlink_msg_available_modes_monitor_send_struct(_mavlink->get_channel(), &msg);
		}

		return _had_dynamic_update;
	}

	void send_mode(const vehicle_status_s &status, uint8_t nav_state, int mode_index, int number_modes)
	{
		using vs = vehicle_status_s;
		mavlink_available_modes_t msg{};
		msg.number_modes = static_cast<uint8_t>(number_modes);
		msg.mode_index = static_cast<uint8_t>(mode_index);
		msg.custom_mode = get_vyr_custom_mode(nav_state);
		msg.standard_mode = mode_util::getStandardModeFromNavState(nav_state, status.vehicle_type, status.is_vtol);
		const bool external = nav_state >= vs::NAVIGATION_STATE_EXTERNAL1 && nav_state <= vs::NAVIGATION_STATE_EXTERNAL8;
		const bool basic = nav_state == vs::NAVIGATION_STATE_ALTCTL || nav_state == vs::NAVIGATION_STATE_POSCTL
				   || nav_state == vs::NAVIGATION_STATE_ALTITUDE_CRUISE || external;
		const bool can_set = (status.can_set_nav_states_mask & (1u << nav_state)) != 0;
		msg.properties = basic ? 0u : static_cast<uint32_t>(MAV_MODE_PROPERTY_ADVANCED);
		msg.properties |= can_set ? 0u : static_cast<uint32_t>(MAV_MODE_PROPERTY_NOT_USER_SELECTABLE);

		const char *name = "";

		if (msg.standard_mode != 0) {
			name = ""; // a standard mode is named by the ground station

		} else if (external) {
			const int slot = nav_state - vs::NAVIGATION_STATE_EXTERNAL1;
			// An external mode that cannot be set now shows a fixed text instead of its registered
			// name. The null check covers a table that was never allocated.
			name = !can_set ? "(Mode not available)"
			       : (_external_mode_names != nullptr ? _external_mode_names[slot] : "");

		} else if (nav_state <= vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF) {
			name = mode_util::nav_state_names[nav_state];
		}

		// Copies at most one byte less than the field; as msg starts zeroed, a longer name is cut
		// and still terminated.
		strncpy(msg.mode_name, name, sizeof(msg.mode_name) - 1);
		mavlink_msg_available_modes_send_struct(_mavlink->get_channel(), &msg);
	}
};
