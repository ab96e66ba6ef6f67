/*
 * Listening to the flight controller's broadcasts in DroneCAN tests: a recorder of the decoded
 * messages of one data type on a peer's node, and a tap that reads the raw frames off the host's
 * CAN bus.
 */
#pragma once

#include "uavcan_test_support.hpp"

#include <lib/uavcan/subscriber.hpp>

#include <string>
#include <vector>

namespace uavcan_node_test
{

/* Every message of T the node receives, with its sender, priority and arrival time; with a log,
 * the recorder's name is appended to it on each message (the order across recorders). Must go
 * before the node it listens on. */
template<typename T>
class Recorder
{
public:
	struct Entry {
		T msg;
		uint8_t source;
		uint8_t priority;
		uint64_t at_us;
	};

	explicit Recorder(uavcan::NodeCore &node, std::vector<std::string> *log = nullptr, const char *name = "") :
		_sub(node), _log(log), _name(name)
	{
		EXPECT_EQ(_sub.start([this](const uavcan::ReceivedDataStructure<T> &m) {
			got.push_back({static_cast<const T &>(m), m.getSrcNodeID().get(), m.getPriority().get(), vyr_clock_us()});

			if (_log != nullptr) {
				_log->push_back(_name);
			}
		}), 0);
	}

	/* Messages that arrived in [from_us, to_us). */
	size_t count_between(uint64_t from_us, uint64_t to_us) const
	{
		size_t n = 0;

		for (const Entry &e : got) {
			n += e.at_us >= from_us && e.at_us < to_us ? 1 : 0;
		}

		return n;
	}

	std::vector<Entry> got;

private:
	uavcan::Subscriber<T> _sub;
	std::vector<std::string> *_log;
	const char *_name;
};

/* A controller on the host bus that only listens: the frames exactly as they were on the wire. */
class FrameTap
{
public:
	FrameTap() : _driver(vyr::can::host_can_bus(), _clock, 1000000, "tap") {}

	/* The frames received since the last call. */
	std::vector<uavcan::CanFrame> take()
	{
		std::vector<uavcan::CanFrame> frames;
		uavcan::CanFrame frame;
		uavcan::MonotonicTime ts_monotonic;
		uavcan::UtcTime ts_utc;
		uavcan::CanIOFlags flags = 0;

		while (_driver.receive(frame, ts_monotonic, ts_utc, flags) > 0) {
			frames.push_back(frame);
		}

		return frames;
	}

private:
	vyr::can::HostClock _clock;
	vyr::can::HostNodeDriver _driver;
};

} // namespace uavcan_node_test
