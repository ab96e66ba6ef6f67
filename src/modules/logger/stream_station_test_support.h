/*
 * Tests: the ground station's side of a live log, as the MAVLink link hands it to the logger. A
 * thread takes every chunk published on vori_stream and acknowledges those that ask for it on
 * vori_stream_ack; the chunks are kept in order for the test to look at.
 */
#pragma once

#include <support/vori_reader.h>
#include <support/wait_for.h>

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vEDO/topics/vori_stream.h>
#include <vEDO/topics/vori_stream_ack.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace logger_test
{

class StreamStation
{
public:
	StreamStation()
	{
		// The topic exists from here on, so that the first chunk is not missed.
		_node_fd = orb_subscribe(ORB_ID(vori_stream));
		_sub.subscribe();

		_thread = std::thread([this] {
			vEDO::Publication<vori_stream_ack_s> pub{ORB_ID(vori_stream_ack)};

			while (!_stop.load()) {
				vori_stream_s c;

				if (!_sub.update(&c)) {
					std::this_thread::sleep_for(std::chrono::microseconds(200));
					continue;
				}

				{
					std::lock_guard<std::mutex> guard(_mutex);
					_chunks.push_back(c);
				}

				if ((c.flags & vori_stream_s::FLAGS_NEED_ACK) != 0) {
					vori_stream_ack_s ack{};
					ack.msg_sequence = c.msg_sequence;
					pub.publish(ack);
					_acked++;
				}
			}
		});
	}

	~StreamStation()
	{
		_stop.store(true);
		_thread.join();
		_sub.unsubscribe();
		orb_unsubscribe(_node_fd);
	}

	StreamStation(const StreamStation &) = delete;
	StreamStation &operator=(const StreamStation &) = delete;

	std::vector<vori_stream_s> chunks()
	{
		std::lock_guard<std::mutex> guard(_mutex);
		return _chunks;
	}

	size_t count()
	{
		std::lock_guard<std::mutex> guard(_mutex);
		return _chunks.size();
	}

	int acked() const { return _acked.load(); }

	/* The stream's messages, chunks joined by sequence from chunk `from` on. Where chunks are
	 * missing (a busy reader lost some from the topic's queue), reading goes on at the first
	 * message that begins after the gap, so every message returned is whole and in order;
	 * *trailing gets the bytes after the last whole message. */
	static std::vector<vori_test::Message> messages(const std::vector<vori_stream_s> &chunks, size_t *trailing,
			bool *gaps = nullptr)
	{
		std::vector<vori_test::Message> out;
		std::vector<uint8_t> bytes;
		size_t pos = 16; // the file header comes first
		bool gap = false;
		*trailing = 0;

		for (size_t i = 0; i < chunks.size(); i++) {
			const vori_stream_s &c = chunks[i];

			if (i > 0 && static_cast<uint16_t>(chunks[i - 1].msg_sequence + 1) != c.msg_sequence) {
				// What was read so far ends here; go on at the next message start.
				pos = vori_test::parse_messages(bytes, pos, bytes.size(), out);
				bytes.clear();
				pos = SIZE_MAX;
				gap = true;
			}

			if (pos == SIZE_MAX) {
				if (c.first_message_offset == 255) {
					continue;
				}

				pos = c.first_message_offset;
			}

			bytes.insert(bytes.end(), c.data, c.data + c.length);
		}

		if (pos != SIZE_MAX) {
			pos = vori_test::parse_messages(bytes, pos, bytes.size(), out);
			*trailing = bytes.size() - pos;
		}

		if (gaps != nullptr) { *gaps = gap; }

		return out;
	}

	/* The stream's first bytes (up to the first missing chunk) as a log file. */
	static std::vector<uint8_t> contiguous_bytes(const std::vector<vori_stream_s> &chunks)
	{
		std::vector<uint8_t> bytes;

		for (size_t i = 0; i < chunks.size(); i++) {
			if (chunks[i].msg_sequence != static_cast<uint16_t>(i)) {
				break;
			}

			bytes.insert(bytes.end(), chunks[i].data, chunks[i].data + chunks[i].length);
		}

		return bytes;
	}

private:
	int _node_fd{-1};
	vEDO::Subscription _sub{ORB_ID(vori_stream)};
	std::mutex _mutex;
	std::vector<vori_stream_s> _chunks;
	std::atomic<bool> _stop{false};
	std::atomic<int> _acked{0};
	std::thread _thread;
};

} // namespace logger_test
