/*
 * MavlinkStream: one periodically sent message of a link.
 *
 * A stream knows its message (name, id), keeps its own interval and sends when due: update(t) is
 * called for every stream of the link's list on every pass of the link's loop. The interval of a
 * stream that is not constant-rate is divided by the link's rate multiplier, so all such streams
 * slow down together when the link's data rate demands it. A stream's send() returns true only
 * when it sent a message; get_size() is the wire size of one message (payload and 12 framing
 * bytes), 0 when there is nothing to send (its topic not advertised).
 *
 * Streams are created and destroyed only by the link's own task (mavlink_messages.h); they
 * allocate nothing while sending. The link's receive thread sends a stream's message on request
 * (REQUEST_MESSAGE) while the task goes on with the others: a stream is used by one thread at a
 * time, the task's pass leaving out a stream that a request is sending. A stream sees its link
 * only through MavlinkStreamLink (mavlink_stream_link.h).
 */
#pragma once

#include <containers/List.hpp>
#include <drivers/drv_hrt.h>
#include <vyr_common/atomic.h>

#include <stdint.h>

class MavlinkStreamLink;

class MavlinkStream : public ListNode<MavlinkStream *>
{
public:
	explicit MavlinkStream(MavlinkStreamLink *mavlink);
	virtual ~MavlinkStream() = default;

	MavlinkStream(const MavlinkStream &) = delete;
	MavlinkStream &operator=(const MavlinkStream &) = delete;

	virtual const char *get_name() const = 0;
	virtual uint16_t get_id() = 0;
	/* True: the interval is never divided by the rate multiplier. */
	virtual bool const_rate() { return false; }
	/* Bytes of one message on the wire including framing; 0 when there is nothing to send. */
	virtual unsigned get_size() = 0;
	/* A one-off request (REQUEST_MESSAGE's parameters 2 to 7): sends once; whether it sent. */
	virtual bool request_message(float param2 = 0.0f, float param3 = 0.0f, float param4 = 0.0f,
				     float param5 = 0.0f, float param6 = 0.0f, float param7 = 0.0f)
	{
		return send();
	}
	virtual unsigned get_size_avg() { return get_size(); }

	/*
	 * Sends when due at time t (the pass time of the link's loop): due when more than the
	 * interval less 30 % of the loop period has passed since the last send. After a send within
	 * 1.5 intervals of the last one the schedule advances by one interval (the average rate stays
	 * exact despite jitter); after a longer gap it restarts at t (no burst of catch-up messages).
	 */
	void update(const hrt_abstime &t);
	/* Instead of update() on every pass while the link may not transmit (a satellite link switched
	 * off): update_silent() for streams that keep statistics between messages. */
	void update_while_silent(const hrt_abstime &t);
	/* The average size for the link task's rate multiplier; 0 while a request is sending. */
	unsigned size_for_rate();

	/* The stream for a request from another thread than the link task's: waits until a pass of
	 * the task that runs it ends, and keeps the task's passes off it until release_request().
	 * Taken with the link's stream list locked, so that the stream stays in the list meanwhile. */
	void claim_for_request();
	void release_request();
	/* By the link task, before it destroys a stream it took out of its list: waits for a request
	 * that is sending it. */
	void wait_for_requests();

	/* Interval in microseconds: > 0 period, 0 disabled (sent on request only), -1 unlimited. */
	void set_interval(int interval) { _interval = interval; }
	int get_interval() const { return _interval; }
	bool first_message_sent() const { return _first_message_sent; }

protected:
	/* Sends one message if there is data; true when it sent. */
	virtual bool send() = 0;
	/* Called every pass before the interval check, for streams that look at every update. */
	virtual void update_data() {}
	virtual void update_silent(const hrt_abstime &t) {}

	MavlinkStreamLink *const _mavlink;
	int _interval{1000000};

private:
	enum User : uint8_t { kFree = 0, kLinkTask, kRequest };

	bool try_claim(User user)
	{
		uint8_t expected = kFree;
		return _user.compare_exchange(&expected, static_cast<uint8_t>(user));
	}
	void claim(User user);
	void release() { _user.store(kFree); }
	void update_claimed(const hrt_abstime &t);

	hrt_abstime _last_sent{0};
	bool _first_message_sent{false};
	vyr::atomic<uint8_t> _user{kFree}; // who uses the stream now
};
