/*
 * Costs of the message bus's hot paths on the host: publishing a sensor_accel record and
 * copying it out with 0, 1 and 4 subscribers, the subscription's updated() and copy(), the
 * wake-up of a work item through a topic callback, and as the baseline a plain copy of the same
 * record under the same critical section.
 */
#include <drivers/drv_hrt.h>
#include <vyr/irq.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/vEDO.h>
#include <vEDO/topics/sensor_accel.h>

#include "support/bench_main.h"

#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

namespace
{

sensor_accel_s make_record(uint64_t i)
{
	sensor_accel_s rec{};
	rec.timestamp = i;
	rec.timestamp_sample = i;
	rec.device_id = 0x123456;
	rec.x = 1.f;
	rec.y = 2.f;
	rec.z = 9.81f;
	return rec;
}

// What every publication and copy must at least cost: the record copied once with interrupts
// masked.
void BM_baseline_memcpy_in_critical_section(benchmark::State &state)
{
	sensor_accel_s src = make_record(1);
	sensor_accel_s dst{};

	for (auto _ : state) {
		src.timestamp++;
		const irqstate_t flags = vyr_enter_critical_section();
		memcpy(&dst, &src, sizeof(dst));
		vyr_leave_critical_section(flags);
		benchmark::DoNotOptimize(dst);
	}
}
BENCHMARK(BM_baseline_memcpy_in_critical_section);

// One publication, then every subscriber copies the new record.
void BM_publish_and_copy(benchmark::State &state)
{
	const int subscribers = static_cast<int>(state.range(0));
	vEDO::Publication<sensor_accel_s> pub{ORB_ID(sensor_accel)};
	sensor_accel_s rec = make_record(1);
	pub.publish(rec); // advertises and allocates the ring

	std::vector<std::unique_ptr<vEDO::Subscription>> subs;

	for (int i = 0; i < subscribers; i++) {
		subs.emplace_back(new vEDO::Subscription{ORB_ID(sensor_accel)});
	}

	sensor_accel_s out{};

	for (auto _ : state) {
		rec.timestamp++;
		pub.publish(rec);

		for (auto &sub : subs) {
			sub->update(&out);
		}

		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_publish_and_copy)->Arg(0)->Arg(1)->Arg(4);

void BM_subscription_updated(benchmark::State &state)
{
	vEDO::Publication<sensor_accel_s> pub{ORB_ID(sensor_accel)};
	pub.publish(make_record(1));
	vEDO::Subscription sub{ORB_ID(sensor_accel)};
	sensor_accel_s out{};
	sub.update(&out);

	for (auto _ : state) {
		benchmark::DoNotOptimize(sub.updated());
	}
}
BENCHMARK(BM_subscription_updated);

void BM_subscription_copy(benchmark::State &state)
{
	vEDO::Publication<sensor_accel_s> pub{ORB_ID(sensor_accel)};
	pub.publish(make_record(1));
	vEDO::Subscription sub{ORB_ID(sensor_accel)};
	sensor_accel_s out{};

	for (auto _ : state) {
		sub.copy(&out);
		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_subscription_copy);

// Woken by each sensor_accel publication; copies the record and reports the run.
class AccelItem : public vyr::WorkItem
{
public:
	AccelItem() : WorkItem("vedo_bench_item", vyr::wq_configurations::rate_ctrl), callback(this, ORB_ID(sensor_accel)) {}

	void Run() override
	{
		sensor_accel_s rec;
		callback.update(&rec);
		runs.fetch_add(1, std::memory_order_release);
	}

	vEDO::SubscriptionCallbackWorkItem callback;
	std::atomic<uint64_t> runs{0};
};

// Created once: the benchmark function runs several times, and the item keeps its queue thread.
AccelItem *g_accel_item = nullptr;

// Publication to the end of the woken item's run on its queue thread (thread hand-over
// included).
void BM_publish_and_work_item_wakeup(benchmark::State &state)
{
	vEDO::Publication<sensor_accel_s> pub{ORB_ID(sensor_accel)};
	sensor_accel_s rec = make_record(1);
	pub.publish(rec);

	if (g_accel_item == nullptr) {
		g_accel_item = new AccelItem();
	}

	AccelItem &item = *g_accel_item;

	if (!item.attached() || !item.callback.registerCallback()) {
		state.SkipWithError("work item not attached to its queue");
		return;
	}

	uint64_t expected = item.runs.load();

	for (auto _ : state) {
		rec.timestamp++;
		pub.publish(rec);
		expected++;

		while (item.runs.load(std::memory_order_acquire) < expected) {
		}
	}

	item.callback.unregisterCallback();
}
BENCHMARK(BM_publish_and_work_item_wakeup);

} // namespace

int main(int argc, char **argv)
{
	hrt_init();

	if (vyr::WorkQueueManagerStart() != 0 || vedo_start() != 0) {
		return 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
