// Turns received parameter messages into answers on the link and into requests on the uavcan
// topics, and streams whatever could not or need not go out at once. handle_message() decodes a
// message, replies directly where it can, and leaves the rest as state: a list position, queued
// replies, a ring of relayed reads. send() then works that state off a little per call, choosing
// the next message by priority. Both sides share this state without a lock, so they must run on
// the same thread. The send helpers share one convention: a negative result means try the same
// message again, zero or positive means it is finished with.
#define MODULE_NAME "mavlink"

#include "mavlink_parameters.h"

#include "mavlink_main.h"

#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <errno.h>
#include <string.h>

namespace
{

// Exactly 11 characters, so it fits the 16-byte name field with its terminator. It stands for the
// hash and not for a table entry, so reads and sets of it branch off before any parameter lookup.
constexpr char kHashCheckName[] = "_HASH_CHECK";
// A whole PARAM_VALUE frame: less room than this and the link would drop it.
constexpr unsigned kParamValueFrameLength = MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_MSG_ID_PARAM_VALUE_LEN;
constexpr int kMaxSendUsb = 20;
constexpr int kMaxSendSerial = 3;
// send_params() waits until the update's own timestamp is this old: an update stamped 1,000,000 us
// is acted on from 1,005,000 us.
constexpr hrt_abstime kReannounceDelayUs = 5000;

// The names looked up once so that they count as used and are listed even when no running module
// uses them (a ground station's set-up pages read them).
const char *const kAlwaysListed[] = {
	"BAT_CRIT_THR", "BAT_EMERGEN_THR", "BAT_LOW_THR", "CAL_ACC0_ID", "CAL_GYRO0_ID", "CAL_MAG0_ID", "CAL_MAG0_ROT",
	"CAL_MAG1_ID", "CAL_MAG1_ROT", "CAL_MAG2_ID", "CAL_MAG2_ROT", "CAL_MAG3_ID", "CAL_MAG3_ROT", "SENS_BOARD_ROT",
	"SENS_BOARD_X_OFF", "SENS_BOARD_Y_OFF", "SENS_BOARD_Z_OFF", "SENS_DPRES_OFF", "TRIG_MODE", "UAVCAN_ENABLE",
	"SYS_PARAM_VER",
};

// A name into a 16-character field (unterminated when 16 long).
void set_name(char (&field)[16], const char *name)
{
	// strnlen() stops at 16, so a longer name is cut and an exactly 16-character one fills the
	// field. Clearing first leaves zeros behind shorter names instead of old bytes.
	const size_t len = strnlen(name, sizeof(field));
	memset(field, 0, sizeof(field));
	memcpy(field, name, len);
}

// A 16-character name field that may lack its terminator.
void name_of(const char (&field)[16], char (&name)[17])
{
	// The extra 17th byte is what makes the result usable with strcmp() and "%s" when the field is
	// full.
	memcpy(name, field, sizeof(field));
	name[16] = '\0';
}

} // namespace

MavlinkParametersManager::MavlinkParametersManager(Mavlink &mavlink) :
	_mavlink(mavlink)
{
}

// MAV_COMP_ID_ALL is the broadcast id 0. For it both this check and relay_to_uavcan() hold, so one
// request is answered here and also passed on to the nodes.
bool MavlinkParametersManager::to_this_component(uint8_t target_component) const
{
	return target_component == mavlink_system.compid || target_component == MAV_COMP_ID_ALL;
}

// With an own component id of 1: target 50 is relayed, 1 is not, 101 is not (a camera), 200 is not
// (above the node range), and 0 is.
bool MavlinkParametersManager::relay_to_uavcan(uint8_t target_component) const
{
	// Node ids are at most 127; 100 to 105 are the cameras' component ids.
	return target_component == MAV_COMP_ID_ALL
	       || (target_component <= 126 && !(target_component >= 100 && target_component <= 105)
		   && target_component != mavlink_system.compid);
}

// ---- received messages ----

void MavlinkParametersManager::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_PARAM_REQUEST_LIST: handle_param_request_list(msg); break;

	case MAVLINK_MSG_ID_PARAM_REQUEST_READ: handle_param_request_read(msg); break;

	case MAVLINK_MSG_ID_PARAM_SET: handle_param_set(msg); break;

	case MAVLINK_MSG_ID_PARAM_MAP_RC: handle_param_map_rc(msg); break;

	default: break;
	}
}

void MavlinkParametersManager::handle_param_request_list(const mavlink_message_t *msg)
{
	mavlink_param_request_list_t req;
	mavlink_msg_param_request_list_decode(msg, &req);

	if (req.target_system != mavlink_system.sysid) {
		return;
	}

	if (to_this_component(req.target_component)) {
		// A new list starts with the hash; a request during a list restarts it without.
		_send_all_index = _send_all_index < 0 ? kSendHashThenList : 0;
	}

	if (relay_to_uavcan(req.target_component)) {
		// Lists bypass the read queue and are published at once. The index of -1 marks that no
		// single parameter is meant.
		uavcan_parameter_request_s request{};
		request.message_type = uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_LIST;
		request.node_id = req.target_component;
		request.param_index = -1;
		publish_uavcan_request(request);
	}
}

// An index of -1 selects by name, zero or more selects by position among the used parameters, and
// other negative indexes get no local answer. The relay below runs independently of the local
// part.
void MavlinkParametersManager::handle_param_request_read(const mavlink_message_t *msg)
{
	mavlink_param_request_read_t req;
	mavlink_msg_param_request_read_decode(msg, &req);

	if (req.target_system != mavlink_system.sysid) {
		return;
	}

	char name[17];
	name_of(req.param_id, name);

	if (to_this_component(req.target_component)) {
		if (req.param_index == -1) {
			if (strcmp(name, kHashCheckName) == 0) {
				if (send_hash() != 0) {
					// The hash has no param_t handle, so it cannot wait in _pending_replies. This
					// flag makes send_pending_reply() try it again.
					_hash_reply_pending = true;
				}

			} else {
				// A read does not make a parameter part of the running configuration.
				reply_param(param_find_no_notification(name));
			}

		} else if (req.param_index >= 0) {
			// The index on the wire counts used parameters, not table entries. A negative result
			// needs no message here because reply_param() has already queued the answer.
			const int ret = reply_param(param_for_used_index(static_cast<unsigned>(req.param_index)));

			if (ret == 1) {
				VYR_ERR("unknown param ID: %i", req.param_index);

			} else if (ret == 2) {
				VYR_ERR("failed loading param from storage ID: %i", req.param_index);
			}
		}
	}

	if (relay_to_uavcan(req.target_component)) {
		uavcan_parameter_request_s request{};
		request.message_type = uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_READ;
		request.node_id = req.target_component;
		request.param_index = req.param_index;
		memcpy(request.param_id, name, sizeof(request.param_id));
		// Unlike lists and sets, reads go through the ring, so that one is outstanding at a time.
		queue_uavcan_read(request);
	}
}

void MavlinkParametersManager::handle_param_set(const mavlink_message_t *msg)
{
	mavlink_param_set_t set;
	mavlink_msg_param_set_decode(msg, &set);

	if (set.target_system != mavlink_system.sysid) {
		return;
	}

	char name[17];
	name_of(set.param_id, name);

	// Handled before both the local and the relay branch, so a hash acknowledgement never reaches
	// a node as a parameter set.
	if (strcmp(name, kHashCheckName) == 0) {
		// The ground station's cache matches the hash: the list is not needed.
		if (to_this_component(set.target_component) && _mavlink.hash_check_enabled()) {
			_send_all_index = -1;
		}

		return;
	}

	if (to_this_component(set.target_component)) {
		const param_t param = param_find_no_notification(name);
		const param_type_t type = param_type(param);

		if (param == PARAM_INVALID) {
			VYR_ERR("unknown param: %s", name);

		} else if ((type == PARAM_TYPE_INT32 && set.param_type == MAV_PARAM_TYPE_INT32)
			   || (type == PARAM_TYPE_FLOAT && set.param_type == MAV_PARAM_TYPE_REAL32)) {
			// The 4 value bytes are the parameter's own representation. A value the definition does
			// not allow is refused; the echo then carries the value kept, the text says why.
			if (param_set_checked(param, &set.param_value) != 0) {
				char text[80];
				param_refusal_text(param, &set.param_value, text, sizeof(text));
				mavlink_vasprintf(MAVLINK_LOG_SEVERITY_WARNING, &_mavlink_log_pub, "%s", text);
				VYR_WARN("%s", text);
			}

			reply_param(param);

		} else {
			VYR_ERR("param types mismatch param: %s", name);
		}
	}

	if (relay_to_uavcan(set.target_component)) {
		uavcan_parameter_request_s request{};
		request.message_type = uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_SET;
		request.node_id = set.target_component;
		request.param_index = -1;
		memcpy(request.param_id, name, sizeof(request.param_id));

		if (set.param_type == MAV_PARAM_TYPE_REAL32) {
			request.param_type = MAV_PARAM_TYPE_REAL32;
			request.real_value = set.param_value;

		} else {
			// For integer types the float field carries the integer's bit pattern, so the bytes
			// are copied and not converted. A set of -7 arrives as the bits of int32 -7 and widens
			// to int_value -7.
			int32_t value;
			memcpy(&value, &set.param_value, sizeof(value));
			request.param_type = MAV_PARAM_TYPE_INT64;
			request.int_value = value;
		}

		publish_uavcan_request(request);
	}
}

void MavlinkParametersManager::handle_param_map_rc(const mavlink_message_t *msg)
{
	mavlink_param_map_rc_t map_rc;
	mavlink_msg_param_map_rc_decode(msg, &map_rc);

	if (map_rc.target_system != mavlink_system.sysid || !to_this_component(map_rc.target_component)) {
		return;
	}

	const unsigned i = map_rc.parameter_rc_channel_index;

	// sizeof gives the number of slots because each valid entry is one byte. The check must come
	// before the writes below, which use i unchecked.
	if (i >= sizeof(_rc_param_map.valid)) {
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_WARNING, &_mavlink_log_pub, "parameter_rc_channel_index out of bounds\t");
		VYR_WARN("parameter_rc_channel_index out of bounds\t");
		/* EVENT
		 * PARAM_MAP_RC named an RC parameter slot beyond the three there are.
		 */
		events::send(events::ID("mavlink_param_rc_chan_out_of_bounds"), events::LogLevel::Warning,
			     "Parameter RC channel index out of bounds");
		return;
	}

	_rc_param_map.param_index[i] = map_rc.param_index;
	// The names lie in one flat array at 17 bytes per slot: slot 1 takes bytes 17 to 32 for the
	// name and byte 33 for the terminator.
	memcpy(&_rc_param_map.param_id[i * 17], map_rc.param_id, 16);
	_rc_param_map.param_id[i * 17 + 16] = '\0';
	_rc_param_map.scale[i] = map_rc.scale;
	_rc_param_map.value0[i] = map_rc.param_value0;
	_rc_param_map.value_min[i] = map_rc.param_value_min;
	_rc_param_map.value_max[i] = map_rc.param_value_max;
	// A parameter index of -2 takes the slot out of use.
	_rc_param_map.valid[i] = map_rc.param_index != -2;
	_rc_param_map.timestamp = hrt_absolute_time();

	if (_rc_param_map_pub == nullptr) {
		_rc_param_map_pub = orb_advertise(ORB_ID(rc_parameter_map), &_rc_param_map);

	} else {
		orb_publish(ORB_ID(rc_parameter_map), _rc_param_map_pub, &_rc_param_map);
	}
}

// ---- DroneCAN relay ----

void MavlinkParametersManager::publish_uavcan_request(const uavcan_parameter_request_s &request)
{
	// Copied so that the timestamp is the moment of publishing. A read that waited in the ring is
	// stamped when it goes out, not when it was queued.
	uavcan_parameter_request_s out = request;
	out.timestamp = hrt_absolute_time();

	if (_uavcan_parameter_request_pub == nullptr) {
		_uavcan_parameter_request_pub = orb_advertise(ORB_ID(uavcan_parameter_request), &out);

	} else {
		orb_publish(ORB_ID(uavcan_parameter_request), _uavcan_parameter_request_pub, &out);
	}
}

void MavlinkParametersManager::queue_uavcan_read(const uavcan_parameter_request_s &request)
{
	if (_uavcan_queued_request_items >= kMaxQueuedUavcanRequests) {
		return; // full: dropped, the ground station asks again
	}

	// The first free place behind the waiting reads, wrapping at the end of the array: with the
	// head at 8 and 5 items, (8 + 5) % 10 gives slot 3.
	const unsigned tail = (_uavcan_queue_head + _uavcan_queued_request_items) % kMaxQueuedUavcanRequests;
	_uavcan_open_requests[tail] = request;
	_uavcan_queued_request_items++;

	// The waiting flag is clear only while the ring is empty, so here the entry just added is the
	// head. Otherwise it is published when the reads before it are done.
	if (!_uavcan_waiting_for_request_response) {
		publish_uavcan_head();
	}
}

void MavlinkParametersManager::publish_uavcan_head()
{
	if (_uavcan_queued_request_items == 0) {
		_uavcan_waiting_for_request_response = false;
		return;
	}

	// The head stays in the ring while it is outstanding: take_uavcan_value() needs it to
	// recognise the answer, and send() removes it on timeout. Both then call this method again,
	// which clears the waiting flag once the ring is empty.
	publish_uavcan_request(_uavcan_open_requests[_uavcan_queue_head]);
	_uavcan_waiting_for_request_response = true;
	_uavcan_request_published = hrt_absolute_time();
}

bool MavlinkParametersManager::send_uavcan()
{
	// One framed answer is held at a time. Until it is written no further value is taken from the
	// subscription, which would overwrite _uavcan_value_msg.
	if (!_uavcan_value_pending) {
		if (!take_uavcan_value()) {
			return false;
		}

		_uavcan_value_pending = true;
	}

	// A node's answer the link dropped goes out again next time: the node answers only once.
	if (mavlink_resend_uart(_mavlink.get_channel(), &_uavcan_value_msg) != 0) {
		return false;
	}

	_uavcan_value_pending = false;
	_last_param_sent = hrt_absolute_time();
	return true;
}

bool MavlinkParametersManager::take_uavcan_value()
{
	uavcan_parameter_value_s value;

	if (!_uavcan_parameter_value_sub.update(&value)) {
		return false;
	}

	if (_uavcan_queued_request_items > 0) {
		const uavcan_parameter_request_s &head = _uavcan_open_requests[_uavcan_queue_head];

		// An answer to the outstanding read frees its place and lets the next read go out. A value
		// that does not match leaves the ring alone but is still forwarded below.
		if (head.param_index == value.param_index && head.node_id == value.node_id) {
			_uavcan_queue_head = (_uavcan_queue_head + 1) % kMaxQueuedUavcanRequests;
			_uavcan_queued_request_items--;
			publish_uavcan_head();
		}
	}

	mavlink_param_value_t pv{};
	pv.param_count = value.param_count;
	pv.param_index = static_cast<uint16_t>(value.param_index);
	memcpy(pv.param_id, value.param_id, sizeof(pv.param_id));

	if (value.param_type == MAV_PARAM_TYPE_REAL32) {
		pv.param_type = MAV_PARAM_TYPE_REAL32;
		pv.param_value = value.real_value;

	} else {
		const int32_t v = static_cast<int32_t>(value.int_value);
		pv.param_type = MAV_PARAM_TYPE_INT32;
		memcpy(&pv.param_value, &v, sizeof(v));
	}

	// Framed as the node's own message: this system, the node id as component.
	_uavcan_value_msg = mavlink_message_t{};
	_uavcan_value_msg.msgid = MAVLINK_MSG_ID_PARAM_VALUE;
	mavlink_msg_param_value_pack_payload(&pv, _uavcan_value_msg.payload);
	// The frame is completed here, once, with a sequence counter separate from the link's own. A
	// retry in send_uavcan() therefore repeats the identical frame.
	mavlink_finalize_message(&_uavcan_value_msg, mavlink_system.sysid, value.node_id, _uavcan_sequence++,
				 MAVLINK_MSG_ID_PARAM_VALUE_LEN, MAVLINK_MSG_ID_PARAM_VALUE_CRC);
	return true;
}

// ---- sending ----

int MavlinkParametersManager::send_param(param_t param)
{
	// Tested before the room check, so that an invalid handle gives the final result 1 and is
	// never queued for another try.
	if (param == PARAM_INVALID) {
		return 1;
	}

	if (_mavlink.get_free_tx_buf() < kParamValueFrameLength) {
		return -ENOSPC; // not even tried: the link would drop it and count an overrun
	}

	mavlink_param_value_t pv{};

	if (param_get(param, &pv.param_value) != 0) {
		return 2;
	}

	pv.param_count = static_cast<uint16_t>(param_count_used());
	// The index sent is the position among used parameters: if table entries 1 and 3 are unused,
	// table entry 4 goes out with index 2. It matches what param_for_used_index() takes in a read.
	pv.param_index = static_cast<uint16_t>(param_get_used_index(param));
	set_name(pv.param_id, param_name(param));
	pv.param_type = param_type(param) == PARAM_TYPE_INT32 ? MAV_PARAM_TYPE_INT32 : MAV_PARAM_TYPE_REAL32;
	const int ret = mavlink_msg_param_value_send_struct(_mavlink.get_channel(), &pv);

	if (ret != 0) {
		// A positive error is turned into -EIO because callers take positive results as final and
		// would drop the entry instead of retrying it.
		return ret < 0 ? ret : -EIO;
	}

	_last_param_sent = hrt_absolute_time();
	return 0;
}

int MavlinkParametersManager::reply_param(param_t param)
{
	const int ret = send_param(param);

	// Results 1 and 2 are not queued, since sending them again would depend on nothing the link
	// can change.
	if (ret < 0) {
		queue_reply(param);
	}

	return ret;
}

void MavlinkParametersManager::queue_reply(param_t param)
{
	// The queue holds handles, not values. An answer sent late therefore carries the value at that
	// moment, and one entry is enough for several requests for the same parameter.
	for (unsigned i = 0; i < _pending_reply_count; i++) {
		if (_pending_replies[i] == param) {
			return; // asked twice before it went out: answered once
		}
	}

	// Full: this one is left to the ground station, which asks again when no answer comes.
	if (_pending_reply_count < kMaxPendingReplies) {
		_pending_replies[_pending_reply_count++] = param;
	}
}

int MavlinkParametersManager::send_pending_reply()
{
	// While a hash reply is owed it goes before the queued parameters, and a failure here holds
	// those back too.
	if (_hash_reply_pending) {
		const int ret = send_hash();

		if (ret == 0) {
			_hash_reply_pending = false;
			return 1;
		}

		return ret;
	}

	if (_pending_reply_count == 0) {
		return 0;
	}

	const int ret = send_param(_pending_replies[0]);

	if (ret < 0) {
		return ret;
	}

	// Sent, or no longer readable: either way it leaves the queue.
	_pending_reply_count--;
	// The count is already reduced, so it equals the entries left to shift: with 3 queued, entries
	// 1 and 2 move to 0 and 1. The order of the requests is kept.
	memmove(&_pending_replies[0], &_pending_replies[1], _pending_reply_count * sizeof(_pending_replies[0]));
	return 1;
}

int MavlinkParametersManager::send_hash()
{
	mavlink_param_value_t pv{};
	const uint32_t hash = param_hash_check();
	// The hash travels as raw bits in the float field. A numeric conversion to float would round
	// large values, and the station's comparison would fail.
	memcpy(&pv.param_value, &hash, sizeof(hash));
	pv.param_count = static_cast<uint16_t>(param_count_used());
	// Becomes 65535 in the unsigned field, which tells the station that this is not a list entry.
	pv.param_index = static_cast<uint16_t>(-1);
	set_name(pv.param_id, kHashCheckName);
	pv.param_type = MAV_PARAM_TYPE_UINT32;
	const int ret = mavlink_msg_param_value_send_struct(_mavlink.get_channel(), &pv);

	if (ret != 0) {
		return ret < 0 ? ret : -EIO;
	}

	_last_param_sent = hrt_absolute_time();
	return 0;
}

bool MavlinkParametersManager::send_one()
{
	// Negative means that no list is running. Otherwise the value is a position in the whole
	// parameter table, or kSendHashThenList while the hash is still owed.
	if (_send_all_index < 0) {
		return false;
	}

	const hrt_abstime now = hrt_absolute_time();

	// The spacing uses _last_param_sent_timestamp, which is written only in this method, so
	// replies and relayed answers do not delay the list. Zero means no list entry has gone out yet
	// and the first may go at once.
	if (_mavlink.get_mode() == MAVLINK_MODE_LOW_BANDWIDTH
	    && _last_param_sent_timestamp != 0 && now - _last_param_sent_timestamp < kLowBandwidthIntervalUs) {
		return false;
	}

	if (_send_all_index == kSendHashThenList) {
		if (send_hash() != 0) {
			return false; // the hash again next time
		}

		_last_param_sent_timestamp = now;
		_send_all_index = 0;
		return true;
	}

	const unsigned count = param_count();

	// Skips unused entries without spending a send on them. If none is left, the list ends below
	// with nothing sent.
	while (static_cast<unsigned>(_send_all_index) < count && !param_used(param_for_index(_send_all_index))) {
		_send_all_index++;
	}

	if (static_cast<unsigned>(_send_all_index) >= count) {
		_send_all_index = -1;
		return false;
	}

	const int ret = send_param(param_for_index(_send_all_index));

	if (ret < 0) {
		return false; // not sent: the same entry next time
	}

	_last_param_sent_timestamp = now;
	_send_all_index++;

	// Ending right after the last entry, and not on the next call, makes a request that arrives in
	// between count as a new list that starts with the hash.
	if (static_cast<unsigned>(_send_all_index) >= count) {
		_send_all_index = -1;
	}

	return ret == 0;
}

bool MavlinkParametersManager::send_params()
{
	// A nonzero _param_update_time marks a pass under way. A change signalled meanwhile stays
	// unread in the subscription and starts a fresh pass from index 0 afterwards, so entries
	// already passed are looked at again.
	if (_param_update_time == 0 && _parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		_param_update_time = update.timestamp;
		_param_update_index = 0;
	}

	if (_param_update_time == 0 || hrt_absolute_time() < _param_update_time + kReannounceDelayUs) {
		return false;
	}

	bool sent = false;
	const unsigned count = param_count();

	while (static_cast<unsigned>(_param_update_index) < count) {
		// Returning here keeps both the time and the index, so the next call resumes at this
		// entry.
		if (_mavlink.get_free_tx_buf() < kParamValueFrameLength || _mavlink.radio_status_critical()) {
			return sent;
		}

		const param_t param = param_for_index(_param_update_index);

		if (param_used(param) && param_value_unsaved(param)) {
			const int ret = send_param(param);

			if (ret < 0) {
				return sent; // the same one next time
			}

			sent = sent || ret == 0;
		}

		_param_update_index++;
	}

	// Reached only when the whole table has been walked; clearing the time lets the next update be
	// taken.
	_param_update_time = 0;
	return sent;
}

void MavlinkParametersManager::send()
{
	if (_first_send) {
		_first_send = false;

		for (const char *name : kAlwaysListed) {
			(void)param_find(name);
		}
	}

	// A read whose node never answers must not hold up the reads behind it.
	if (_uavcan_waiting_for_request_response
	    && hrt_elapsed_time(&_uavcan_request_published) > kUavcanRequestTimeoutUs) {
		// Drops the unanswered head. The waiting flag implies at least one item, so the count
		// cannot wrap below zero.
		_uavcan_queue_head = (_uavcan_queue_head + 1) % kMaxQueuedUavcanRequests;
		_uavcan_queued_request_items--;
		publish_uavcan_head();
	}

	const int max_send = _mavlink.is_usb_uart() ? kMaxSendUsb : kMaxSendSerial;

	for (int i = 0; i < max_send; i++) {
		// Checked again on each round, because the previous round and the link's other streams
		// both use up room.
		if (_mavlink.get_free_tx_buf() < kParamValueFrameLength || _mavlink.radio_status_critical()) {
			break;
		}

		// Answers the link dropped go first, in the order they were asked for.
		const int pending = send_pending_reply();

		if (pending < 0) {
			break;
		}

		// The short-circuit sets the priority: queued replies, then node answers, then the list,
		// then re-announcements. A later source is tried only when those before it sent nothing,
		// and the loop ends when none did.
		if (pending == 0 && !send_uavcan() && !send_one() && !send_params()) {
			break;
		}
	}
}
