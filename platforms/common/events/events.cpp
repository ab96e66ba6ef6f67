#include <vyr_platform_common/events.h>

#include <containers/LockGuard.hpp>
#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vyr/sem.h>

// Guards the sequence and the shared publication of all senders.
vyr_mutex_t publish_event_mutex = VYR_MUTEX_INITIALIZER;

namespace
{

// Starts close to the wrap, so that every reader meets a wrap soon after start.
uint16_t event_sequence = 65525;
orb_advert_t event_pub = nullptr;

} // namespace

namespace events
{

void send(event_s &event)
{
	event.timestamp = hrt_absolute_time();

	LockGuard lg(publish_event_mutex);
	event.event_sequence = ++event_sequence;

	if (event_pub == nullptr) {
		event_pub = orb_advertise(ORB_ID(event), &event);

	} else {
		(void)orb_publish(ORB_ID(event), event_pub, &event);
	}
}

} // namespace events
