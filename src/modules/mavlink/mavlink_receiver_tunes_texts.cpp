// Tunes from a ground station (PLAY_TUNE, PLAY_TUNE_V2), played note by note on the buzzer by the
// link's TunePublisher, and status texts of the vehicle's other components (STATUSTEXT), joined
// and republished on log_message so that they reach the flight log like the vehicle's own.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"
#include "tune_publisher.h"

#include <vyr_common/log.h>

#include <new>
#include <string.h>

namespace
{

constexpr uint32_t kTuneFormatQbasic = 1;

bool tune_for_us(uint8_t target_system, uint8_t target_component)
{
	return (target_system == 0 || target_system == mavlink_system.sysid)
	       && (target_component == 0 || target_component == mavlink_system.compid);
}

} // namespace

void MavlinkReceiver::handle_message_play_tune(const mavlink_message_t *msg)
{
	mavlink_play_tune_t in;
	mavlink_msg_play_tune_decode(msg, &in);

	if (!tune_for_us(in.target_system, in.target_component)) {
		return;
	}

	// The tune runs on from the first field into the second; the last byte ends it.
	char tune[sizeof(in.tune) + sizeof(in.tune2)];
	memcpy(tune, in.tune, sizeof(in.tune));
	memcpy(tune + sizeof(in.tune), in.tune2, sizeof(in.tune2));
	tune[sizeof(tune) - 1] = '\0';
	schedule_tune(tune);
}

void MavlinkReceiver::handle_message_play_tune_v2(const mavlink_message_t *msg)
{
	mavlink_play_tune_v2_t in;
	mavlink_msg_play_tune_v2_decode(msg, &in);

	if (!tune_for_us(in.target_system, in.target_component)) {
		return;
	}

	if (in.format != kTuneFormatQbasic) {
		VYR_ERR("Tune format %lu not supported", static_cast<unsigned long>(in.format));
		return;
	}

	in.tune[sizeof(in.tune) - 1] = '\0';
	schedule_tune(in.tune);
}

void MavlinkReceiver::schedule_tune(const char *tune)
{
	if (_tune_publisher == nullptr) {
		_tune_publisher = new (std::nothrow) TunePublisher();

		if (_tune_publisher == nullptr) {
			VYR_ERR("Could not allocate tune publisher");
			return;
		}
	}

	const hrt_abstime now = hrt_absolute_time();
	_tune_publisher->set_tune_string(tune, now);
	_tune_publisher->publish_next_tune(now);
}

void MavlinkReceiver::handle_message_statustext(const mavlink_message_t *msg)
{
	if (msg->sysid != mavlink_system.sysid) {
		return; // only the texts of this vehicle's own components
	}

	mavlink_statustext_t in;
	mavlink_msg_statustext_decode(msg, &in);

	if (_mavlink_statustext_handler.should_publish_previous(in)) {
		_input_pubs.log_message.publish(_mavlink_statustext_handler.log_message());
	}

	if (_mavlink_statustext_handler.should_publish_current(in, hrt_absolute_time())) {
		_input_pubs.log_message.publish(_mavlink_statustext_handler.log_message());
	}
}
