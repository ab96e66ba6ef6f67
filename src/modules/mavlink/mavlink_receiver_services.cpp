// The receiver's hand-offs to the link's own services: the remote shell's input, the log
// stream's acknowledgements and the events protocol's re-send requests.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"
#include "mavlink_shell.h"
#include "mavlink_vori.h"

#include <containers/LockGuard.hpp>

namespace
{

constexpr uint8_t kSerialControlDevShell = 10;   // SERIAL_CONTROL_DEV_SHELL
constexpr uint8_t kSerialControlFlagReply = 1;   // SERIAL_CONTROL_FLAG_REPLY
constexpr uint8_t kSerialControlFlagRespond = 2; // SERIAL_CONTROL_FLAG_RESPOND

} // namespace

void MavlinkReceiver::handle_message_serial_control(const mavlink_message_t *msg)
{
	mavlink_serial_control_t serial_control;
	mavlink_msg_serial_control_decode(msg, &serial_control);

	// Only shell traffic for us, or for everyone (0), goes on. Replies are dropped so that another
	// shell's output is not typed into ours.
	if ((serial_control.target_system != 0 && serial_control.target_system != mavlink_system.sysid)
	    || (serial_control.target_component != 0 && serial_control.target_component != mavlink_system.compid)
	    || serial_control.device != kSerialControlDevShell || (serial_control.flags & kSerialControlFlagReply)) {
		return;
	}

	// Held until return, so the shell pointer stays covered by the lock through lookup, write and
	// close.
	LockGuard guard(_mavlink.shell_mutex());
	MavlinkShell *shell = _mavlink.get_shell();

	if (shell == nullptr) {
		return;
	}

	// An oversized count skips the write altogether instead of being cut short. A count of 0
	// writes nothing but still reaches the flag check below.
	if (serial_control.count > 0 && serial_control.count <= sizeof(serial_control.data)) {
		shell->set_target(msg->sysid, msg->compid);
		(void)shell->write(serial_control.data, serial_control.count);
	}

	// Without the respond flag the session ends, even if this same message has just written input.
	if ((serial_control.flags & kSerialControlFlagRespond) == 0) {
		_mavlink.close_shell();
	}
}

void MavlinkReceiver::handle_message_logging_ack(const mavlink_message_t *msg)
{
	mavlink_logging_ack_t ack;
	mavlink_msg_logging_ack_decode(msg, &ack);
	MavlinkVOri::handle_ack(_mavlink, ack);
}

void MavlinkReceiver::handle_message_request_event(const mavlink_message_t *msg)
{
	// The link may have no events protocol, in which case the request is ignored. The message is
	// handed over undecoded.
	events::SendProtocol *protocol = _mavlink.events_protocol();

	if (protocol != nullptr) {
		protocol->handle_request_event(*msg);
	}
}
