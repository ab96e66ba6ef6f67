/*
 * Costs of the voz2 module around its filter:
 * - one instance cycle (an IMU record in: intake, output prediction, publications) without the
 *   filter step, with verbose logging on and off;
 * - one selector cycle with three instances (scores, switching rules, republication);
 * - nine instances (four IMUs, three magnetometers) on the four estimator queues for 10 s of
 *   IMU data at 200 Hz, filter steps included.
 *
 * `voz2_bench --count <workload>` runs one workload and prints its units, so that
 * Tools/bench/callgrind_budget.py can count its instructions with callgrind (inside the module's
 * Run(), with the filter step toggled off where it is excluded) and hold them to the budgets in
 * bench/CMakeLists.txt. A counting allocator watches the measured cycles: any heap allocation in
 * them makes the program fail. Run plainly, the program times the cycles (Google Benchmark).
 *
 * Workloads: instance_cycle, instance_cycle_quiet, selector_cycle, nine_instances.
 */

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/voz2/VOZ2Selector.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/sensors_status_imu.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"
#include "support/platform.h"
#include "support/counting_allocator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <thread>
#include <string>
#include <vector>

extern "C" int voz2_main(int argc, char *argv[]);

namespace
{

constexpr uint64_t kImuIntervalUs = 5000;      // 200 Hz integrals, as the integrators publish
constexpr int kWarmUpRecords = 2000;           // 10 s: every topic advertised, every ring sized
constexpr int kCountedRecords = 2000;

void set_param(const char *name, float value)
{
	const param_t handle = param_find(name);

	if (param_type(handle) == PARAM_TYPE_INT32) {
		const int32_t i = static_cast<int32_t>(value);
		param_set_no_notification(handle, &i);

	} else {
		param_set_no_notification(handle, &value);
	}
}

int voz2(const char *verb)
{
	char *argv[] = {const_cast<char *>("voz2"), const_cast<char *>(verb), nullptr};
	return voz2_main(2, argv);
}

/* Waits until everything queued on a queue before the call has run. Each queue's marker lives
 * for the whole program, so that the queue's thread does too (a queue without items ends, and
 * starting its thread again would allocate in the measured cycles). */
void settle(const vyr::wq_config_t &queue)
{
	static vyr::WorkItemSingleShot *markers[5] {};
	const vyr::wq_config_t *queues[5] {&vyr::wq_configurations::INS0, &vyr::wq_configurations::INS1,
					   &vyr::wq_configurations::INS2, &vyr::wq_configurations::INS3,
					   &vyr::wq_configurations::nav_and_controllers
					  };

	for (int i = 0; i < 5; i++) {
		if (queues[i] == &queue) {
			if (markers[i] == nullptr) {
				markers[i] = new vyr::WorkItemSingleShot(queue, [](void *) {}, nullptr);
			}

			markers[i]->ScheduleNow();
			markers[i]->wait();
		}
	}
}

void settle_estimator_queues()
{
	settle(vyr::wq_configurations::INS0);
	settle(vyr::wq_configurations::INS1);
	settle(vyr::wq_configurations::INS2);
	settle(vyr::wq_configurations::INS3);
	settle(vyr::wq_configurations::nav_and_controllers);
}

/* The IMUs' integrators: one vehicle_imu instance each, at rest with a little motion. */
class Imus
{
public:
	explicit Imus(int count)
	{
		for (int i = 0; i < count; i++) {
			_pubs.push_back(std::make_unique<vEDO::PublicationMulti<vehicle_imu_s>>(ORB_ID(vehicle_imu)));
		}

		publish();
	}

	void publish()
	{
		const uint64_t now = hrt_absolute_time();
		_n++;

		for (size_t i = 0; i < _pubs.size(); i++) {
			vehicle_imu_s r{};
			r.timestamp_sample = now;
			r.accel_device_id = r.gyro_device_id = 0x370012u + static_cast<uint32_t>(i << 3);
			const float wobble = 0.002f * static_cast<float>(static_cast<int>(_n % 7) - 3);
			r.delta_angle[0] = wobble * 0.005f;
			r.delta_angle[1] = -wobble * 0.005f;
			r.delta_velocity[0] = wobble * 0.005f;
			r.delta_velocity[2] = -9.80665f * 0.005f;
			r.delta_angle_dt = r.delta_velocity_dt = kImuIntervalUs;
			r.timestamp = now;
			_pubs[i]->publish(r);
		}
	}

	/* One record interval on, every IMU publishing, the estimator queues settled. */
	void step()
	{
		vyr_test_clock_advance(kImuIntervalUs);
		publish();
		settle_estimator_queues();
	}

private:
	std::vector<std::unique_ptr<vEDO::PublicationMulti<vehicle_imu_s>>> _pubs;
	uint32_t _n{0};
};

/* Magnetometers that exist (so that their pairs get instances); they publish once. */
void advertise_magnetometers(int count, std::vector<std::unique_ptr<vEDO::PublicationMulti<vehicle_magnetometer_s>>> &mags)
{
	for (int i = 0; i < count; i++) {
		mags.push_back(std::make_unique<vEDO::PublicationMulti<vehicle_magnetometer_s>>(ORB_ID(vehicle_magnetometer)));
		vehicle_magnetometer_s m{};
		m.device_id = 0x500 + static_cast<uint32_t>(i);
		m.magnetometer_ga[0] = 0.2f;
		m.magnetometer_ga[2] = 0.4f;
		m.timestamp = m.timestamp_sample = hrt_absolute_time();
		mags.back()->publish(m);
	}
}

/* The counted records follow the warm-up, with the instrumentation switched on between the two
 * (each step settles the queues, so no cycle is under way then). */
uint64_t run_records(Imus &imus, int warm_up, int counted)
{
	for (int i = 0; i < warm_up; i++) {
		imus.step();
	}

	vyr_bench::start_counting();
	vyr_bench::counting_allocator_start();

	for (int i = 0; i < counted; i++) {
		imus.step();
	}

	return vyr_bench::counting_allocator_stop();
}

/* The filter instances as the selector sees them: their records every 10 ms. */
class FakeInstances
{
public:
	explicit FakeInstances(int count)
	{
		for (int i = 0; i < count; i++) {
			_status.push_back(std::make_unique<vEDO::PublicationMulti<estimator_status_s>>(ORB_ID(estimator_status)));
			_attitude.push_back(std::make_unique<vEDO::PublicationMulti<vehicle_attitude_s>>(ORB_ID(estimator_attitude)));
			_lpos.push_back(std::make_unique<vEDO::PublicationMulti<vehicle_local_position_s>>(ORB_ID(estimator_local_position)));
		}
	}

	// The records go out kind by kind, each kind followed by `between()`: the selector wakes on
	// the primary's status and attitude, and a wake-up that falls between two publications of one
	// step would make the count of its cycles (and what each one finds) depend on the host's timing.
	template<typename Between>
	void publish(Between between)
	{
		const uint64_t now = hrt_absolute_time();
		_n++;

		for (size_t i = 0; i < _status.size(); i++) {
			estimator_status_s s{};
			s.timestamp = s.timestamp_sample = now;
			// Ratios that move, so that the scores work.
			s.vel_test_ratio = 0.3f + 0.05f * static_cast<float>(i) + 0.01f * static_cast<float>(_n % 5);
			s.pos_test_ratio = 0.2f;
			s.hgt_test_ratio = 0.25f;
			s.accel_device_id = s.gyro_device_id = 11 + static_cast<uint32_t>(i);
			_status[i]->publish(s);
		}

		between();

		for (size_t i = 0; i < _status.size(); i++) {
			vehicle_attitude_s a{};
			a.timestamp = a.timestamp_sample = now;
			a.q[0] = 1.f;
			_attitude[i]->publish(a);
		}

		between();

		for (size_t i = 0; i < _status.size(); i++) {
			vehicle_local_position_s l{};
			l.timestamp = l.timestamp_sample = now;
			l.x = 0.01f * static_cast<float>(i);
			_lpos[i]->publish(l);
		}

		sensors_status_imu_s imu{};
		imu.timestamp = now;

		for (size_t i = 0; i < _status.size(); i++) {
			imu.gyro_device_ids[i] = imu.accel_device_ids[i] = 11 + static_cast<uint32_t>(i);
			imu.gyro_inconsistency_rad_s[i] = 0.01f;
			imu.accel_inconsistency_m_s_s[i] = 0.05f;
		}

		_imu_pub.publish(imu);
	}

private:
	std::vector<std::unique_ptr<vEDO::PublicationMulti<estimator_status_s>>> _status;
	std::vector<std::unique_ptr<vEDO::PublicationMulti<vehicle_attitude_s>>> _attitude;
	std::vector<std::unique_ptr<vEDO::PublicationMulti<vehicle_local_position_s>>> _lpos;
	vEDO::Publication<sensors_status_imu_s> _imu_pub{ORB_ID(sensors_status_imu)};
	uint32_t _n{0};
};

/* Only the counted cycles count, not the warm-up's: each figure is per counted cycle. */
int count(const std::string &workload)
{
	param_reset_all();
	// Aligned at once, so that every publication runs from the start.
	set_param("VOZ2_ANGERR_INIT", 0.02f);
	set_param("SENS_IMU_MODE", 0.f);
	uint64_t allocations = 0;

	if ((workload == "instance_cycle") || (workload == "instance_cycle_quiet")) {
		set_param("VOZ2_LOG_VERBOSE", (workload == "instance_cycle") ? 1.f : 0.f);
		set_param("VOZ2_MULTI_IMU", 1.f);
		Imus imus(1);

		if (voz2("start") != 0) {
			return 1;
		}

		allocations = run_records(imus, kWarmUpRecords, kCountedRecords);
		printf("units: cycle=%d\n", kCountedRecords);

	} else if (workload == "nine_instances") {
		set_param("SENS_MAG_MODE", 0.f);
		set_param("VOZ2_MULTI_IMU", 4.f);
		set_param("VOZ2_MULTI_MAG", 3.f);
		std::vector<std::unique_ptr<vEDO::PublicationMulti<vehicle_magnetometer_s>>> mags;
		advertise_magnetometers(3, mags);
		Imus imus(4);

		if (voz2("start") != 0) {
			return 1;
		}

		allocations = run_records(imus, kWarmUpRecords, kCountedRecords);
		// 2000 records of each of the four IMUs, each feeding the instances of its IMU.
		printf("units: second=%d cycle=%d\n", kCountedRecords * 5 / 1000, kCountedRecords * 9);

	} else if (workload == "selector_cycle") {
		FakeInstances instances(3);
		const auto settle_selector = []() { settle(vyr::wq_configurations::nav_and_controllers); };
		instances.publish(settle_selector);
		VOZ2Selector selector;
		selector.ScheduleNow();

		auto step = [&]() {
			vyr_test_clock_advance(10'000);
			settle_selector();
			instances.publish(settle_selector);
			settle_selector();
		};

		for (int i = 0; i < 500; i++) {
			step();
		}

		const uint32_t runs_before = selector.run_count();
		vyr_bench::start_counting();
		vyr_bench::counting_allocator_start();

		for (int i = 0; i < kCountedRecords; i++) {
			step();
		}

		allocations = vyr_bench::counting_allocator_stop();
		printf("units: cycle=%u\n", selector.run_count() - runs_before);
		selector.Stop();
		settle(vyr::wq_configurations::nav_and_controllers);

	} else {
		fprintf(stderr, "unknown workload %s\n", workload.c_str());
		return 1;
	}

	printf("heap allocations in the measured cycles: %llu\n", static_cast<unsigned long long>(allocations));
	return allocations == 0 ? 0 : 1;
}

// Wall time of one instance cycle with its filter step, verbose logging on.
void BM_instance_cycle(benchmark::State &state)
{
	param_reset_all();
	set_param("VOZ2_ANGERR_INIT", 0.02f);
	set_param("SENS_IMU_MODE", 0.f);
	set_param("VOZ2_MULTI_IMU", 1.f);
	Imus imus(1);
	voz2("start");

	for (int i = 0; i < 400; i++) {
		imus.step();
	}

	for (auto _ : state) {
		imus.step();
	}

	// Stopping sleeps on the platform clock: it is moved on meanwhile.
	std::atomic<bool> done{false};
	std::thread clock([&done] { while (!done) { vyr_test_clock_advance(1000); std::this_thread::yield(); } });
	voz2("stop");
	done = true;
	clock.join();
}
BENCHMARK(BM_instance_cycle);

} // namespace

int main(int argc, char **argv)
{
	vyr_bench::start_platform();

	if (const char *workload = vyr_bench::count_argument(argc, argv)) {
		return count(workload);
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
