#include "mavlink_stream.h"

#include "mavlink_stream_link.h"

#include <vyr/clock.h>

MavlinkStream::MavlinkStream(MavlinkStreamLink *mavlink) :
	_mavlink(mavlink)
{
	// The first send waits one interval (less the allowance) from now.
	_last_sent = hrt_absolute_time();
}

void MavlinkStream::claim(User user)
{
	// The other user holds it for one stream's send at most (a request for the modes of the
	// vehicle paces its messages, some tens of milliseconds).
	while (!try_claim(user)) {
		vyr_usleep(1000);
	}
}

void MavlinkStream::claim_for_request()
{
	claim(kRequest);
}

void MavlinkStream::release_request()
{
	release();
}

void MavlinkStream::wait_for_requests()
{
	claim(kLinkTask);
	release();
}

void MavlinkStream::update(const hrt_abstime &t)
{
	if (try_claim(kLinkTask)) {
		update_claimed(t);
		release();
	}
}

void MavlinkStream::update_while_silent(const hrt_abstime &t)
{
	if (try_claim(kLinkTask)) {
		update_silent(t);
		release();
	}
}

unsigned MavlinkStream::size_for_rate()
{
	if (!try_claim(kLinkTask)) {
		return 0;
	}

	const unsigned size = get_size_avg();
	release();
	return size;
}

void MavlinkStream::update_claimed(const hrt_abstime &t)
{
	update_data();

	if (t < _last_sent) {
		// Sent ahead of schedule already.
		return;
	}

	int interval = _interval;

	if (!const_rate()) {
		interval = static_cast<int>(static_cast<float>(interval) / _mavlink->get_rate_mult());
	}

	if (interval == 0) {
		return; // disabled
	}

	const int64_t dt = static_cast<int64_t>(t - _last_sent);
	// Up to 30 % of a loop period early, so a stream goes out in the pass just before its due
	// time rather than one whole pass late. The threshold may be negative: due at every pass.
	const int64_t loop_allowance = 3 * static_cast<int64_t>(_mavlink->get_main_loop_delay() / 10);
	const bool due = interval < 0 || dt > static_cast<int64_t>(interval) - loop_allowance;

	if (!due) {
		return;
	}

	if (send()) {
		if (interval > 0 && dt < (static_cast<int64_t>(interval) * 3) / 2) {
			_last_sent += static_cast<hrt_abstime>(interval);

		} else {
			_last_sent = t;
		}

		_first_message_sent = true;
	}
}
