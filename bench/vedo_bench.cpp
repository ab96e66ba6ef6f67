/*
 * Costs of the message bus's hot paths on the host: publishing a sensor_accel record and
 * copying it out with 0, 1 and 4 subscribers, the subscription's updated() and copy(), and as
 * the baseline a plain copy of the same record under the same critical section.
 */
#include <drivers/drv_hrt.h>
#include <vyr/irq.h>

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vEDO/topics/sensor_accel.h>

#include <benchmark/benchmark.h>

#include <string.h>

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

} // namespace

int main(int argc, char **argv)
{
	hrt_init();

	if (vedo_start() != 0) {
		return 1;
	}

	benchmark::Initialize(&argc, argv);

	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
