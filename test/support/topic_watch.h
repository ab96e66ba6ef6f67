/*
 * Watching topics from tests without polling races: PublicationCounter counts every publication
 * on a topic instance as it happens; TopicRecorder keeps every record of a topic as it is
 * published (for topics with a short queue, where a reader that looks later finds only the last
 * few); LogLines keeps the console log lines published on log_message (also those a work-queue
 * thread logs, whose output a test cannot capture).
 */
#pragma once

#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/log_message.h>
#include <vyr/irq.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string.h>
#include <string>
#include <vector>

namespace vyr_test
{

class PublicationCounter : public vEDO::SubscriptionCallback
{
public:
	explicit PublicationCounter(const orb_metadata *meta, uint8_t instance = 0) :
		SubscriptionCallback(meta, 0, instance)
	{
		EXPECT_TRUE(registerCallback());
	}

	~PublicationCounter() override { unregisterCallback(); }

	void call() override { _count++; }

	/* Publications since the previous call. */
	uint32_t take()
	{
		const uint32_t now = _count.load();
		const uint32_t n = now - _taken;
		_taken = now;
		return n;
	}

private:
	std::atomic<uint32_t> _count{0};
	uint32_t _taken{0};
};

/* Records published before the recorder exists are not recorded. */
template<typename T>
class TopicRecorder : public vEDO::SubscriptionCallback
{
public:
	explicit TopicRecorder(const orb_metadata *meta, uint8_t instance = 0) : SubscriptionCallback(meta, 0, instance)
	{
		registerCallback();
		T earlier;

		while (update(&earlier)) {}
	}

	~TopicRecorder() override { unregisterCallback(); }

	void call() override
	{
		T record;

		if (update(&record)) {
			_records.push_back(record);
		}
	}

	/* The records since the last take, oldest first. Safe while another thread publishes: a
	 * publication runs the callbacks holding the interrupt mask, which the take holds too. */
	std::vector<T> take()
	{
		std::vector<T> out;
		vyr::IrqGuard irq;
		out.swap(_records);
		return out;
	}

private:
	std::vector<T> _records;
};

class LogLines : public vEDO::SubscriptionCallback
{
public:
	LogLines() : SubscriptionCallback(ORB_ID(log_message))
	{
		// Lines published before are not this watcher's.
		log_message_s line;

		while (_subscription.update(&line)) {}

		EXPECT_TRUE(registerCallback());
	}

	~LogLines() override { unregisterCallback(); }

	// Runs inside each publication: takes the new lines in order (log_message is queued) into
	// fixed slots (the first kMaxLines).
	void call() override
	{
		log_message_s line{};

		while (_subscription.update(&line)) {
			const uint32_t slot = _count.load();

			if (slot < kMaxLines) {
				memcpy(_lines[slot], line.text, sizeof(line.text));
				_lines[slot][sizeof(line.text) - 1] = '\0';
				_count = slot + 1;
			}
		}
	}

	/* Whether a line published since construction (or clear()) contains text. */
	bool contains(const char *text) const
	{
		const uint32_t n = _count.load();

		for (uint32_t i = 0; i < n; i++) {
			if (strstr(_lines[i], text) != nullptr) {
				return true;
			}
		}

		return false;
	}

	/* The lines kept, one per line, for failure messages. */
	std::string text() const
	{
		std::string all;

		for (uint32_t i = 0; i < _count.load(); i++) {
			all += _lines[i];
			all += "\n";
		}

		return all;
	}

	void clear() { _count = 0; }

private:
	static constexpr uint32_t kMaxLines = 64;
	char _lines[kMaxLines][128] {};
	std::atomic<uint32_t> _count{0};
};

} // namespace vyr_test
