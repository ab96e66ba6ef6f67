/*
 * Tests only: a link on a port of the host's model with a ground station (255/190) at the other
 * end, for the receiver's input handlers, on the real clock. Records are waited for on the bus
 * with deadlines; that a message published nothing is shown by a later message that does publish
 * (the receive thread handles messages in order).
 */
#pragma once

#include "mavlink_test_peer.h"

#include <support/wait_for.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/debug_value.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/mavlink_log.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace mavlink_test
{

/*
 * New records of a topic on any of its instances (a link takes the first free one; an instance of
 * a queued topic is not given back when its link stops, so later links move up). Only
 * records stamped from the watch's start on count: an instance that a stopped link gave back
 * still holds that link's records, and they show as new once another link takes the instance.
 */
template<class T>
class Watch
{
public:
	static constexpr int kInstances = ORB_MULTI_MAX_INSTANCES;

	explicit Watch(const orb_metadata *meta)
	{
		for (int i = 0; i < kInstances; i++) {
			_subs.push_back(std::make_unique<vEDO::Subscription>(meta, static_cast<uint8_t>(i)));
		}

		drain();
	}

	/* Forgets what was published so far. */
	void drain()
	{
		_since = hrt_absolute_time();
		T old;

		for (auto &s : _subs) {
			while (s->update(&old)) {}
		}
	}

	/* The next new record, waiting up to timeout_ms. */
	bool next(T &out, int timeout_ms = 3000)
	{
		return vyr_test::wait_for([&]() { return take(out); }, timeout_ms);
	}

	/* Whether something new is there now (call after the receiver is known to be idle). */
	bool any()
	{
		T out;
		return take(out);
	}

private:
	bool take(T &out)
	{
		for (auto &s : _subs) {
			while (s->update(&out)) {
				if (out.timestamp >= _since) {
					return true;
				}
			}
		}

		return false;
	}

	std::vector<std::unique_ptr<vEDO::Subscription>> _subs;
	hrt_abstime _since{0};
};

class InputLinkTest : public ::testing::Test
{
protected:
	static constexpr const char *kPort = "/dev/ttyS6";

	void SetUp() override
	{
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
		start();
		drain_texts_and_events();
	}

	void TearDown() override
	{
		console.run("stop-all");
		_peer.reset();
		vyr_serial_port_remove(kPort);
	}

	void start(const std::string &options = "-m minimal -r 100000")
	{
		ASSERT_EQ(console.run(std::string("start -d ") + kPort + " " + options), 0) << console.text();
		_peer = std::make_unique<Peer>(g_root + kPort);
	}

	void restart(const std::string &options = "-m minimal -r 100000")
	{
		console.run("stop-all");
		_peer.reset();
		start(options);
	}

	Peer &peer() { return *_peer; }

	template<class T>
	void send(uint32_t msgid, void (*pack)(const T *, uint8_t *), const T &in, uint8_t sysid = 255,
		  uint8_t compid = 190)
	{
		ASSERT_TRUE(_peer->send(frame(msgid, pack, in, sysid, compid, _seq++)));
	}

	/* Sends a DEBUG message and waits until its record is out: everything sent before has been
	 * handled. */
	void sync()
	{
		const int8_t marker = static_cast<int8_t>(++_marker);
		mavlink_debug_t debug{};
		debug.ind = static_cast<uint8_t>(marker);
		debug.value = 1.5f;
		const hrt_abstime sent = hrt_absolute_time();
		send(MAVLINK_MSG_ID_DEBUG, mavlink_msg_debug_pack_payload, debug);
		ASSERT_TRUE(vyr_test::wait_for([&]() {
			debug_value_s v;
			return _debug_sub.update(&v) && v.ind == marker && v.timestamp >= sent;
		}, 3000)) << "the marker after the messages";
	}

	/* Events published since the last call. */
	std::vector<event_s> events()
	{
		std::vector<event_s> out;
		event_s e;

		while (_event_sub.update(&e)) {
			out.push_back(e);
		}

		return out;
	}

	bool event_sent(uint32_t id)
	{
		for (const event_s &e : events()) {
			if (e.id == id) {
				return true;
			}
		}

		return false;
	}

	/* The operator texts published since the last call. */
	std::vector<mavlink_log_s> texts()
	{
		std::vector<mavlink_log_s> out;
		mavlink_log_s t;

		while (_log_sub.update(&t)) {
			out.push_back(t);
		}

		return out;
	}

	bool critical_text(const std::string &text)
	{
		for (const mavlink_log_s &t : texts()) {
			if (t.severity == 2 && text == t.text) {
				return true;
			}
		}

		return false;
	}

	void drain_texts_and_events()
	{
		events();
		texts();
	}

	LinkConsole console;

private:
	std::unique_ptr<Peer> _peer;
	uint8_t _seq{0};
	int _marker{0};
	vEDO::Subscription _debug_sub{ORB_ID(debug_value)};
	vEDO::Subscription _event_sub{ORB_ID(event)};
	vEDO::Subscription _log_sub{ORB_ID(mavlink_log)};
};

/* Sets a parameter, notifying its readers. */
inline void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

inline void set_param(const char *name, float value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

} // namespace mavlink_test
