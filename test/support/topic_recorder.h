/*
 * Recording every record of a topic as it is published (a callback inside each publication), for
 * tests of topics with a short queue, where a reader that looks later would only find the last
 * few. Records published before the recorder exists are not recorded.
 */
#pragma once

#include <vEDO/SubscriptionCallback.hpp>

#include <vector>

namespace vyr_test
{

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

	/* The records since the last take, oldest first. Call while no publication runs (the test's
	 * own thread publishing, or the publisher idle). */
	std::vector<T> take()
	{
		std::vector<T> out;
		out.swap(_records);
		return out;
	}

private:
	std::vector<T> _records;
};

} // namespace vyr_test
