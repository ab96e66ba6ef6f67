/*
 * The parameters of the other nodes: forwarding between the ground station's topics
 * (uavcan_parameter_request in, uavcan_parameter_value out) and the nodes' GetSet service, the
 * storage command (vehicle_command 245: save or erase on every node that needs it, then restart
 * it), and the shell's `param` and `reset` verbs.
 *
 * The topic steps and the answer handlers run in the node's cycle under the node lock; only one
 * GetSet request of the forwarding is outstanding at a time, and one ExecuteOpcode or
 * RestartNode request of the storage chain. The shell verbs run in the shell's task and take the
 * node lock around every use of the node, never while they sleep.
 */
#define MODULE_NAME "uavcan"

#include "uavcan_main.hpp"

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <math.h>
#include <new>
#include <stdlib.h>
#include <string.h>

using uavcan::protocol::RestartNode;
using uavcan::protocol::param::ExecuteOpcode;
using uavcan::protocol::param::GetSet;
using uavcan::protocol::param::NumericValue;
using uavcan::protocol::param::Value;

namespace
{

// MAVLink parameter types of the forwarded values.
constexpr uint8_t kMavParamTypeUint8 = 1;
// On a set request, type 1 is sent to the node as a boolean, 9 as a real, and any other type
// number as an integer. Values coming back use the same three types, with 8 for integers.
constexpr uint8_t kMavParamTypeInt64 = 8;
constexpr uint8_t kMavParamTypeReal32 = 9;

// The GetSet index is 13 bits wide on the wire.
constexpr uint16_t kMaxParamIndex = 8191;

// How often a shell verb looks whether its call has completed.
constexpr uint64_t kShellPollIntervalUs = 10000;

// Gives 0 when the bound is absent or is held as a real, so the caller gets a number for either
// kind of bound.
int64_t bound_as_integer(const NumericValue &bound)
{
	return bound.is(NumericValue::Tag::integer_value) ? bound.integer_value : 0;
}

float bound_as_real(const NumericValue &bound)
{
	return bound.is(NumericValue::Tag::real_value) ? bound.real_value : 0.F;
}

void print_param(const GetSet::Response &param)
{
	// One byte more than the longest name the type can hold, to leave room for the terminating
	// zero.
	char name[decltype(GetSet::Response::name)::capacity() + 1];
	param.name.copyTo(name, sizeof(name));

	switch (param.value.union_tag) {
	case Value::Tag::integer_value:
		vyr_printf("name: %s %lld\n", name, (long long)param.value.integer_value);
		break;

	case Value::Tag::real_value:
		vyr_printf("name: %s %.4f\n", name, double(param.value.real_value));
		break;

	case Value::Tag::boolean_value:
		vyr_printf("name: %s %d\n", name, int(param.value.boolean_value));
		break;

	case Value::Tag::string_value: {
			char text[decltype(Value::string_value)::capacity() + 1];
			param.value.string_value.copyTo(text, sizeof(text));
			vyr_printf("name: %s '%s'\n", name, text);
			break;
		}

	case Value::Tag::empty:
		vyr_printf("name: %s\n", name);
		break;
	}
}

} // namespace

// Looks for the lowest id above base that the node info retriever knows, skipping our own. base
// itself is excluded, so passing the last result back in walks the bus in ascending order. Callers
// detect the end by comparing with NodeID::Max, so NoNode has to stay above that limit.
uint8_t UavcanNode::get_next_active_node_id(uint8_t base)
{
	// Counting in unsigned keeps base + 1 from wrapping: a base of 255 gives 256, which ends the
	// loop at once.
	for (unsigned id = unsigned(base) + 1; id <= uavcan::NodeID::Max; id++) {
		if (id != _node.getNodeID().get() && _node_info_retriever.isNodeKnown(uavcan::NodeID(uint8_t(id)))) {
			return uint8_t(id);
		}
	}

	return NoNode;
}

uint8_t UavcanNode::get_next_dirty_node_id(uint8_t base)
{
	for (unsigned id = unsigned(base) + 1; id <= uavcan::NodeID::Max; id++) {
		// One bit per node id, 32 to a word: id 37 is word 37 >> 5 = 1, bit 37 & 31 = 5, and id
		// 127 is word 3, bit 31.
		if (_param_dirty_bitmap[id >> 5] & (1U << (id & 31U))) {
			return uint8_t(id);
		}
	}

	return NoNode;
}

// Starts counting a node's parameters by asking for index 0; handle_count_answer() then asks for
// one index after another. A call that could not be sent leaves _count_in_progress false, which
// callers read as "no answer will come".
void UavcanNode::param_count(uint8_t remote_node_id)
{
	GetSet::Request request{};
	request.index = 0;
	const int call_res = _param_getset_client.call(uavcan::NodeID(remote_node_id), request);

	if (call_res < 0) {
		// A node id the library refuses (outside 1..127, or our own) is no failure worth a line.
		if (call_res != -uavcan::ErrInvalidParam) {
			VYR_ERR("couldn't start parameter count: %d", call_res);
		}

		return;
	}

	_count_in_progress = true;
	_count_index = 0;
}

// Starts the work for one ground station request. A stored count of 0 means the node has not been
// counted yet (or has nothing to show), so the count comes first. param_step() calls this with no
// list, request or count running, which is why the state can be overwritten here without a check.
void UavcanNode::handle_param_request(const uavcan_parameter_request_s &request)
{
	// Ids index _param_counts below, so anything above the highest node id has to be turned away
	// first.
	if (request.node_id > uavcan::NodeID::Max) {
		return;
	}

	if (_param_counts[request.node_id] == 0) {
		// Id 0 addresses all nodes. Of the requests to it, only the list is acted on; it starts at
		// the lowest active node and param_step() moves it on from there.
		if (request.node_id == 0) {
			if (request.message_type == uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_LIST) {
				_param_index = 0;
				_param_list_in_progress = true;
				_param_list_all_nodes = true;
				_param_list_node_id = get_next_active_node_id(0);

				if (_param_list_node_id > uavcan::NodeID::Max) {
					_param_list_in_progress = false; // nobody to list

				} else if (_param_counts[_param_list_node_id] == 0) {
					param_count(_param_list_node_id);
				}
			}

		} else {
			// Count first; the request is carried out once the count has ended, so the ground
			// station gets its answer instead of waiting for one that never comes.
			param_count(request.node_id);

			if (_count_in_progress) {
				_deferred_request = request;
				_deferred_request_valid = true;
			}
		}

		return;
	}

	switch (request.message_type) {
	case uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_READ:
	case uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_SET: {
			GetSet::Request getset{};

			// A negative index means the parameter is addressed by name.
			if (request.param_index >= 0) {
				getset.index = uint16_t(request.param_index);

			} else {
				char name[sizeof(request.param_id) + 1] {};
				memcpy(name, request.param_id, sizeof(request.param_id));
				// Ends the name within the size of param_id, so a field that arrives without a
				// terminator cannot run on.
				name[sizeof(request.param_id) - 1] = '\0';
				getset.name.assign(name);
			}

			if (request.message_type == uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_SET) {
				if (request.param_type == kMavParamTypeReal32) {
					getset.value.union_tag = Value::Tag::real_value;
					getset.value.real_value = request.real_value;

				} else if (request.param_type == kMavParamTypeUint8) {
					getset.value.union_tag = Value::Tag::boolean_value;
					getset.value.boolean_value = uint8_t(request.int_value & 0xFF);

				} else {
					getset.value.union_tag = Value::Tag::integer_value;
					getset.value.integer_value = request.int_value;
				}

				// Marks the node so that a later storage command with action 1 visits it. The mark
				// stays until the node has confirmed a restart, see cb_restart().
				set_node_params_dirty(request.node_id);
			}

			const int call_res = _param_getset_client.call(uavcan::NodeID(request.node_id), getset);

			if (call_res < 0) {
				VYR_ERR("couldn't send GetSet: %d", call_res);

			} else {
				_param_in_progress = true;
				// Kept for cb_getset(), which publishes it with the value. For a request by name
				// this is the negative index that was asked for.
				_param_index = request.param_index;
			}

			break;
		}

	// Nothing is sent here: param_step() runs on after this returns and asks for index 0 in the
	// same cycle.
	case uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_LIST:
		_param_list_node_id = request.node_id;
		_param_index = 0;
		_param_list_in_progress = true;
		_param_list_all_nodes = false;
		break;

	default:
		break;
	}
}

// Moves the forwarding on by at most one listed parameter per call. New requests are taken only
// when nothing is running, a deferred one before the topic, so the state of one request is not
// mixed with that of another. Answers arrive through cb_getset(), which frees the way for the next
// step.
void UavcanNode::param_step()
{
	if (!_param_list_in_progress && !_param_in_progress && !_count_in_progress) {
		if (_deferred_request_valid) {
			// Cleared before the request is handled, since handling it may defer it again.
			_deferred_request_valid = false;
			handle_param_request(_deferred_request);

		} else {
			uavcan_parameter_request_s request;

			if (_param_request_sub.update(&request)) {
				handle_param_request(request);
			}
		}
	}

	// A list waits here for the answer to its last request, and also for the count of a node it
	// has just moved to.
	if (!_param_list_in_progress || _param_in_progress || _count_in_progress) {
		return;
	}

	if (_param_index >= _param_counts[_param_list_node_id]) {
		// This node is done (a node whose count failed has 0 parameters and is passed over).
		_param_list_in_progress = false;

		if (_param_list_all_nodes) {
			const uint8_t next = get_next_active_node_id(_param_list_node_id);

			// A node not counted before is counted first. The step then returns, and the next ones
			// wait at the check above until the count has ended, so the index is compared with the
			// finished count.
			if (next <= uavcan::NodeID::Max) {
				_param_list_node_id = next;

				if (_param_counts[next] == 0) {
					param_count(next);
				}

				_param_index = 0;
				_param_list_in_progress = true;
			}
		}

		return;
	}

	GetSet::Request request{};
	request.index = uint16_t(_param_index);
	const int call_res = _param_getset_client.call(uavcan::NodeID(_param_list_node_id), request);

	if (call_res < 0) {
		VYR_ERR("couldn't send param list GetSet: %d", call_res);
		// A send failure ends the whole list, including the remaining nodes of a list over all
		// nodes.
		_param_list_in_progress = false;

	} else {
		_param_in_progress = true;
	}
}

// Finds the number of parameters by asking for rising indexes until an answer has an empty name.
// With three parameters, the answers to index 0, 1 and 2 raise the count to 1, 2 and 3, and the
// empty answer to index 3 ends it at 3. The count stops at 255, the most the 8-bit index can hold.
void UavcanNode::handle_count_answer(const uavcan::ServiceCallResult<GetSet> &result)
{
	const uint8_t node_id = result.server_node_id.get();

	if (!result.isSuccessful()) {
		// A partial count is thrown away: 0 makes the next request for this node count again, and
		// makes a running list pass over it.
		_param_counts[node_id] = 0;
		_count_in_progress = false;
		VYR_ERR("GetSet error during param count");

	} else if (result.response.name.empty() || _count_index == UINT8_MAX) {
		_count_in_progress = false;

	} else {
		_count_index++;
		_param_counts[node_id] = _count_index;

		GetSet::Request request{};
		request.index = _count_index;
		const int call_res = _param_getset_client.call(result.server_node_id, request);

		if (call_res < 0) {
			VYR_ERR("couldn't send GetSet during param count: %d", call_res);
			_count_in_progress = false;
		}
	}

	// A request waiting for this count is dropped when the node has no parameters to show.
	if (!_count_in_progress && _deferred_request_valid && _deferred_request.node_id == node_id
	    && _param_counts[node_id] == 0) {
		// If it were kept, param_step() would hand it in again, find the count still 0 and start
		// another count, without end.
		_deferred_request_valid = false;
	}
}

// Receives the answers to counts and to forwarded requests alike, as both use the same client.
// With one request outstanding at a time, _count_in_progress is enough to tell them apart.
void UavcanNode::cb_getset(const uavcan::ServiceCallResult<GetSet> &result)
{
	if (_count_in_progress) {
		handle_count_answer(result);
		return;
	}

	if (!result.isSuccessful()) {
		VYR_ERR("GetSet error");

	} else {
		const GetSet::Response &param = result.response;
		const uint8_t node_id = result.server_node_id.get();
		uavcan_parameter_value_s value{};
		value.timestamp = hrt_absolute_time();
		value.node_id = node_id;
		param.name.copyTo(value.param_id, sizeof(value.param_id));
		value.param_index = _param_index;
		value.param_count = _param_counts[node_id];

		switch (param.value.union_tag) {
		case Value::Tag::integer_value:
			value.param_type = kMavParamTypeInt64;
			value.int_value = param.value.integer_value;
			break;

		case Value::Tag::real_value:
			value.param_type = kMavParamTypeReal32;
			value.real_value = param.value.real_value;
			break;

		case Value::Tag::boolean_value:
			value.param_type = kMavParamTypeUint8;
			value.int_value = param.value.boolean_value;
			break;

		default:
			break; // a string (or nothing): no type and no value
		}

		_param_response_pub.publish(value);
	}

	// Done after a failed answer as well: the flag must drop or the forwarding would stand still,
	// and the higher index makes a list go on with the next parameter instead of repeating the one
	// that failed.
	_param_in_progress = false;
	_param_index++;
}

// Takes the storage command and starts a chain over the marked nodes: param_opcode() sends the
// request, cb_opcode() has the node restarted, and cb_restart() goes on to the next id. Other
// commands read from the topic are dropped here. While a chain runs the topic is not read.
void UavcanNode::storage_command_step()
{
	if (_cmd_in_progress) {
		return;
	}

	vehicle_command_s cmd;

	if (!_vcmd_sub.update(&cmd) || cmd.command != vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE) {
		return;
	}

	// A parameter that is not a number asks for nothing (and must not reach the conversion).
	const int action = (isfinite(cmd.param1) && fabsf(cmd.param1) < 1000.F) ? int(cmd.param1 + 0.5F) : -1;

	// Adding 0.5 before the cut rounds to the nearest whole number: 1.0 becomes 1.5 and gives 1,
	// and 1.6 becomes 2.1 and gives 2.
	if (action == 1) {
		_param_save_opcode = ExecuteOpcode::Request::OPCODE_SAVE;
		const uint8_t first = get_next_dirty_node_id(1);

		if (first <= uavcan::NodeID::Max) {
			param_opcode(first);
		}

	} else if (action == 2) {
		_param_save_opcode = ExecuteOpcode::Request::OPCODE_ERASE;
		set_node_params_dirty(1);

		// An erase concerns nodes whose parameters were not changed from here too, so the active
		// ones are marked before the chain looks for its first node.
		for (uint8_t id = get_next_active_node_id(1); id <= uavcan::NodeID::Max; id = get_next_active_node_id(id)) {
			set_node_params_dirty(id);
		}

		const uint8_t first = get_next_dirty_node_id(1);

		if (first <= uavcan::NodeID::Max) {
			param_opcode(first);
		}
	}

	vehicle_command_ack_s ack{};
	ack.timestamp = hrt_absolute_time();
	ack.command = cmd.command;
	// Tells the sender that the command was taken, not that the nodes have carried it out: their
	// answers come in later cycles.
	ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;
	ack.target_system = cmd.source_system;
	ack.target_component = cmd.source_component;
	_command_ack_pub.publish(ack);
}

void UavcanNode::param_opcode(uint8_t remote_node_id)
{
	ExecuteOpcode::Request request{};
	request.opcode = _param_save_opcode;
	request.argument = 0;
	const int call_res = _param_opcode_client.call(uavcan::NodeID(remote_node_id), request);

	if (call_res < 0) {
		VYR_ERR("couldn't send ExecuteOpcode: %d", call_res);

	} else {
		// Set only when the request has gone out. After a failed send no callback would come to
		// clear it, and storage commands would be ignored from then on.
		_cmd_in_progress = true;
		VYR_INFO("sent ExecuteOpcode");
	}
}

// Second link of the storage chain, for save and erase alike. After a confirmed opcode the node is
// restarted and the chain waits for cb_restart(). After a refusal, a time-out or an unsent
// restart, the node keeps its mark and the chain goes straight to the next one.
void UavcanNode::cb_opcode(const uavcan::ServiceCallResult<ExecuteOpcode> &result)
{
	_cmd_in_progress = false;
	const uint8_t node_id = result.server_node_id.get();

	if (!result.isSuccessful()) {
		VYR_ERR("save request for node %hhu timed out.", node_id);

	} else if (!result.response.ok) {
		VYR_ERR("save request for node %hhu rejected.", node_id);

	} else {
		VYR_INFO("save request for node %hhu completed OK, restarting.", node_id);
		_callback_success = true;

		RestartNode::Request request{};
		request.magic_number = RestartNode::Request::MAGIC_NUMBER;
		const int call_res = _param_restartnode_client.call(result.server_node_id, request);

		if (call_res < 0) {
			VYR_ERR("couldn't send RestartNode: %d", call_res);

		} else {
			VYR_ERR("sent RestartNode");
			_cmd_in_progress = true;
		}
	}

	// Reached with the flag still set when a restart is under way; cb_restart() then picks the
	// next node. Starting it here as well would put two requests out at once.
	if (!_cmd_in_progress) {
		const uint8_t next = get_next_dirty_node_id(node_id);

		if (next <= uavcan::NodeID::Max) {
			param_opcode(next);
		}
	}
}

// Last link for one node. The mark is removed only once the restart is confirmed, so a node that
// failed is tried again by a later storage command. The search goes on above this id, so a chain
// passes each node at most once and comes to an end.
void UavcanNode::cb_restart(const uavcan::ServiceCallResult<RestartNode> &result)
{
	_cmd_in_progress = false;
	const uint8_t node_id = result.server_node_id.get();

	if (result.isSuccessful() && result.response.ok) {
		clear_node_params_dirty(node_id);
		_callback_success = true;

	} else {
		VYR_ERR("restart request for node %hhu failed.", node_id);
	}

	const uint8_t next = get_next_dirty_node_id(node_id);

	if (next <= uavcan::NodeID::Max) {
		param_opcode(next);
	}
}

void UavcanNode::cb_getset_shell(const uavcan::ServiceCallResult<GetSet> &result)
{
	if (result.isSuccessful()) {
		// The pointer is set only while getset_exchange() waits; outside that time there is
		// nowhere to copy the answer.
		if (_setget_response != nullptr) {
			*_setget_response = result.response;
		}

		_callback_success = true;
	}
}

template<typename S>
bool UavcanNode::shell_call(uint8_t remote_node_id, const typename S::Request &request,
			    const typename uavcan::ServiceClient<S>::Callback &callback, int &send_result)
{
	// A client of the shell's own, made and destroyed under the node lock like every other use
	// of the node from this task.
	alignas(uavcan::ServiceClient<S>) unsigned char storage[sizeof(uavcan::ServiceClient<S>)];

	// The lock keeps the node's cycle out until the call is sent, so the success flag is reset
	// before any answer to this call can set it.
	vyr_mutex_lock(&_node_mutex);
	uavcan::ServiceClient<S> *client = new (storage) uavcan::ServiceClient<S>(_node, callback);
	_callback_success = false;
	send_result = client->call(uavcan::NodeID(remote_node_id), request);
	vyr_mutex_unlock(&_node_mutex);

	// A request that could not be sent gets no answer, so there is nothing to wait for.
	bool pending = send_result >= 0;

	while (pending) {
		// Sleeps with the lock released: the cycle needs it to receive the answer or to notice the
		// time-out, and either one ends the pending call.
		vyr_usleep(kShellPollIntervalUs);
		vyr_mutex_lock(&_node_mutex);
		pending = client->hasPendingCalls();
		vyr_mutex_unlock(&_node_mutex);
	}

	vyr_mutex_lock(&_node_mutex);
	// Placement new leaves destruction to us. It has to happen under the lock, because the client
	// is tied to the node that the cycle is using, and before the storage goes out of scope.
	client->~ServiceClient();
	const bool success = _callback_success;
	vyr_mutex_unlock(&_node_mutex);
	return success;
}

// One GetSet round trip for the shell. Returns the non-negative result of the send once the node
// has answered, or -1 when the send failed or no answer came. The response is filled in by
// cb_getset_shell() from the node's cycle.
int UavcanNode::getset_exchange(uint8_t remote_node_id, const GetSet::Request &request, GetSet::Response &response)
{
	vyr_mutex_lock(&_node_mutex);
	_setget_response = &response;
	vyr_mutex_unlock(&_node_mutex);

	int send_result = 0;
	const bool success = shell_call<GetSet>(remote_node_id, request, uavcan::bindMethod(this, &UavcanNode::cb_getset_shell),
						send_result);

	vyr_mutex_lock(&_node_mutex);
	// The response belongs to the caller, so the pointer must not outlive this call.
	_setget_response = nullptr;
	vyr_mutex_unlock(&_node_mutex);

	return success ? send_result : -1;
}

// Asks for index 0, 1, 2 and so on, and stops at the first answer with an empty name, which marks
// the end of the node's parameters. A node without parameters prints nothing and counts as
// success.
int UavcanNode::list_params(uint8_t remote_node_id)
{
	for (uint16_t index = 0; index <= kMaxParamIndex; index++) {
		GetSet::Request request{};
		request.index = index;
		GetSet::Response param{};
		const int result = getset_exchange(remote_node_id, request, param);

		if (result < 0) {
			vyr_printf("Failed to get param: %d\n", result);
			return -1;
		}

		if (param.name.empty()) {
			break;
		}

		print_param(param);
	}

	return 0;
}

int UavcanNode::get_param(uint8_t remote_node_id, const char *name)
{
	GetSet::Request request{};
	request.name.assign(name);
	GetSet::Response param{};
	const int result = getset_exchange(remote_node_id, request, param);

	// A node that does not know the name still answers, but with an empty name.
	if (result < 0 || param.name.empty()) {
		vyr_printf("Failed to get param: %s\n", name);
		return -1;
	}

	print_param(param);
	return 0;
}

// Works in two exchanges: the first reads the parameter to learn its kind and bounds, the second
// sends the same request again with the value filled in. The text is converted by the kind the
// node reported, so a wrong entry is refused before anything is written.
int UavcanNode::set_param(uint8_t remote_node_id, const char *name, const char *value)
{
	GetSet::Request request{};
	request.name.assign(name);
	GetSet::Response param{};
	int result = getset_exchange(remote_node_id, request, param);

	if (result < 0 || param.name.empty()) {
		vyr_printf("Failed to retrieve param: %s\n", name);
		return -1;
	}

	// The new value takes the kind of the current one, within its bounds.
	switch (param.value.union_tag) {
	case Value::Tag::integer_value: {
			// The whole text a number: a mistyped value is refused, never sent as 0.
			char *end = nullptr;
			// strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE
			// would reject a good number.
			errno = 0;
			const long long v = strtoll(value, &end, 10);
			const long long min = bound_as_integer(param.min_value);
			const long long max = bound_as_integer(param.max_value);

			// "12x" is refused because parsing stops at the x, an empty text because nothing was
			// parsed, and a number too large for 64 bits by ERANGE, although strtoll() then
			// returns the largest value.
			if (end == value || *end != '\0' || errno == ERANGE || v < min || v > max) {
				vyr_printf("Invalid value for: %s must be between %lld and %lld\n", name, min, max);
				return -1;
			}

			request.value.union_tag = Value::Tag::integer_value;
			request.value.integer_value = v;
			break;
		}

	case Value::Tag::real_value: {
			char *end = nullptr;
			const float v = strtof(value, &end);
			const float min = bound_as_real(param.min_value);
			const float max = bound_as_real(param.max_value);

			// Written as a negated "within bounds" so that "nan", which strtof() accepts, is
			// refused: comparisons with it are false.
			if (end == value || *end != '\0' || !(v >= min && v <= max)) {
				vyr_printf("Invalid value for: %s must be between %.4f and %.4f\n", name, double(min), double(max));
				return -1;
			}

			request.value.union_tag = Value::Tag::real_value;
			request.value.real_value = v;
			break;
		}

	case Value::Tag::boolean_value:
		// True from '1' or 't', false from '0' or 'f'; any other text is a typing error, not false.
		if (value[0] != '1' && value[0] != 't' && value[0] != '0' && value[0] != 'f') {
			vyr_printf("Invalid value for: %s must be 0, 1, true or false\n", name);
			return -1;
		}

		request.value.union_tag = Value::Tag::boolean_value;
		request.value.boolean_value = (value[0] == '1' || value[0] == 't') ? 1 : 0;
		break;

	case Value::Tag::string_value:
		request.value.union_tag = Value::Tag::string_value;
		request.value.string_value.assign(value);
		break;

	case Value::Tag::empty:
		// A parameter without a value kind cannot be given one.
		vyr_printf("Failed to set param: %s\n", name);
		return -1;
	}

	GetSet::Response answer{};
	result = getset_exchange(remote_node_id, request, answer);

	if (result == 0) {
		(void)save_params(remote_node_id);
		return 0;
	}

	// A named answer shows that the node knows the parameter. The value it returns is not compared
	// with the one sent.
	if (result > 0 && !answer.name.empty()) {
		return 0;
	}

	vyr_printf("Failed to set param: %s\n", name);
	return -1;
}

// Uses the answer handler of the storage chain, so a confirmed save is followed by a restart
// request to the node. This call waits for the answer to the save, not for the restart.
int UavcanNode::save_params(uint8_t remote_node_id)
{
	ExecuteOpcode::Request request{};
	request.opcode = ExecuteOpcode::Request::OPCODE_SAVE;
	request.argument = 0;
	int send_result = 0;

	if (shell_call<ExecuteOpcode>(remote_node_id, request, uavcan::bindMethod(this, &UavcanNode::cb_opcode), send_result)) {
		return 0;
	}

	// The number is the result of the send: it is not negative when the request went out but the
	// node refused it or did not answer.
	vyr_printf("Failed to save parameters: %d\n", send_result);
	return -1;
}

// Succeeds when the node confirms the request. cb_restart() then also removes the node's mark for
// unsaved parameters, just as at the end of a storage command.
int UavcanNode::reset_node(uint8_t remote_node_id)
{
	RestartNode::Request request{};
	request.magic_number = RestartNode::Request::MAGIC_NUMBER;
	int send_result = 0;

	if (shell_call<RestartNode>(remote_node_id, request, uavcan::bindMethod(this, &UavcanNode::cb_restart), send_result)) {
		return 0;
	}

	vyr_printf("Failed to reset node: %d\n", int(remote_node_id));
	return -1;
}
