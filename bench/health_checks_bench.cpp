/*
 * Cost of one evaluation of the commander's 33 health and arming checks (HealthAndArmingChecks
 * update(), no report due), on a fixture of a healthy vehicle: one calibrated IMU, magnetometer
 * and barometer, an estimator with a good position, a battery, load figures, manual control,
 * home and a mission.
 *
 * `health_checks_bench --count evaluation` runs 1000 evaluations, each inside the function
 * count_workload(), checks that none of them allocated, and prints its units, so that
 * Tools/bench/callgrind_budget.py counts their instructions and holds them to the budget in
 * bench/CMakeLists.txt.
 */
#include "support/counting_allocator.h"
#include "support/count_start.h"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/commander/HealthAndArmingChecks/HealthAndArmingChecks.hpp>
#include <modules/commander/healthy_vehicle_fixture.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/mission_result.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

constexpr size_t kEvaluations = 1000;
constexpr hrt_abstime kEvaluationPeriodUs = 100'000; // the commander's 10 Hz

// The topics of a healthy vehicle on the ground, with home and a mission, published again before
// each evaluation.
class Vehicle : public commander_test::Vehicle
{
public:
	Vehicle()
	{
		status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
		status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		status.nav_state = vehicle_status_s::NAVIGATION_STATE_POSCTL;
		status.power_input_valid = true;
		sticks.throttle = 0.f;
	}

	void publish()
	{
		commander_test::Vehicle::publish();
		const hrt_abstime now = hrt_absolute_time();
		home_position_s home{};
		home.timestamp = now;
		home.valid_alt = home.valid_hpos = true;
		_home.publish(home);
		mission_result_s mission{};
		mission.timestamp = now;
		mission.valid = true;
		mission.mission_id = 1;
		_mission.publish(mission);
	}

	vehicle_status_s status{};

private:
	vEDO::Publication<home_position_s> _home{ORB_ID(home_position)};
	vEDO::Publication<mission_result_s> _mission{ORB_ID(mission_result)};
};

// Checks past their first reports, evaluating a steady vehicle: positions count as valid after
// a second of good data, and a difference found within the reports' minimum interval goes out
// when the interval has passed (its first log message advertises a topic), so the checks run 5 s
// of the test clock (10 Hz, as in the commander) first.
HealthAndArmingChecks *ready_checks(Vehicle &vehicle)
{
	vehicle.publish();
	HealthAndArmingChecks *checks = new HealthAndArmingChecks(nullptr, vehicle.status);

	for (int i = 0; i < 50; i++) {
		vehicle.publish();
		checks->update();
		vyr_test_clock_advance(kEvaluationPeriodUs);
	}

	return checks;
}

void BM_health_checks_evaluation(benchmark::State &state)
{
	Vehicle vehicle;
	HealthAndArmingChecks *checks = ready_checks(vehicle);

	for (auto _ : state) {
		state.PauseTiming();
		vyr_test_clock_advance(kEvaluationPeriodUs);
		vehicle.publish();
		state.ResumeTiming();
		checks->update();
	}

	delete checks;
}
BENCHMARK(BM_health_checks_evaluation);

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noipa)) void count_workload(HealthAndArmingChecks *checks)
{
	checks->update();
	benchmark::ClobberMemory(); // not a tail call: the evaluation runs inside this function
}

int main(int argc, char **argv)
{
	// The test clock, moved by the evaluation period: what the checks see of time (reports held
	// back for their minimum interval, data ages) does not depend on how slowly a loaded host or
	// callgrind runs them.
	vyr_test_clock_enable(1'000'000);
	hrt_init();
	vedo_start();
	param_init();

	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		if (strcmp(argv[2], "evaluation") != 0) {
			fprintf(stderr, "unknown workload %s\n", argv[2]);
			return 1;
		}

		Vehicle vehicle;
		HealthAndArmingChecks *checks = ready_checks(vehicle);
		uint64_t allocations = 0;

		vyr_bench::start_counting();

		for (size_t i = 0; i < kEvaluations; i++) {
			vyr_test_clock_advance(kEvaluationPeriodUs);
			vehicle.publish();
			vyr_bench::counting_allocator_start();
			count_workload(checks);
			allocations += vyr_bench::counting_allocator_stop();
		}

		if (allocations != 0) {
			fprintf(stderr, "the evaluations allocated %llu times\n", static_cast<unsigned long long>(allocations));
			return 1;
		}

		if (!checks->canArm(vehicle_status_s::NAVIGATION_STATE_POSCTL)) {
			const Report::Results &r = checks->report().results();
			fprintf(stderr, "the fixture's vehicle cannot arm in position mode (can arm 0x%08x, arming errors 0x%08x, "
				"warnings 0x%08x, health errors 0x%08x)\n", unsigned(r.arming_checks.can_arm), unsigned(r.arming_checks.error),
				unsigned(r.arming_checks.warning), unsigned(r.health.error));
			return 1;
		}

		printf("units: evaluation=%zu\n", kEvaluations);
		return 0;
	}

	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
