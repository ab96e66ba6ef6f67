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

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/commander/HealthAndArmingChecks/HealthAndArmingChecks.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/mission_result.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

constexpr size_t kEvaluations = 1000;
constexpr hrt_abstime kEvaluationPeriodUs = 100'000; // the commander's 10 Hz
constexpr uint32_t kAccel = 0x2a0011;
constexpr uint32_t kGyro = 0x2a0021;
constexpr uint32_t kMag = 0x0c0141;
constexpr uint32_t kBaro = 0x4c0131;

void set_int(const char *name, int32_t value) { param_set(param_find(name), &value); }

// The topics of a healthy vehicle on the ground, published again before each evaluation.
class Vehicle
{
public:
	Vehicle()
	{
		set_int("CAL_ACC0_ID", kAccel);
		set_int("CAL_GYRO0_ID", kGyro);
		set_int("CAL_MAG0_ID", kMag);
		set_int("CAL_MAG0_PRIO", 50);
		set_int("COM_ARM_WO_GPS", 1);
		set_int("CBRK_SUPPLY_CHK", 671943); // as the board sets it: no power module on the bench
		status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
		status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		status.nav_state = vehicle_status_s::NAVIGATION_STATE_POSCTL;
		status.power_input_valid = true;
	}

	void publish()
	{
		const hrt_abstime now = hrt_absolute_time();
		_accel.publish(sample<sensor_accel_s>(kAccel, now));
		_gyro.publish(sample<sensor_gyro_s>(kGyro, now));
		_mag.publish(sample<sensor_mag_s>(kMag, now));
		_baro.publish(sample<sensor_baro_s>(kBaro, now));

		estimator_status_s estimator{};
		estimator.timestamp = now;
		estimator.accel_device_id = kAccel;
		estimator.gyro_device_id = kGyro;
		estimator.mag_device_id = kMag;
		estimator.baro_device_id = kBaro;
		estimator.control_mode_flags = 1u << 2;
		_estimator.publish(estimator);

		vehicle_local_position_s lpos{};
		lpos.timestamp = now;
		lpos.xy_valid = lpos.z_valid = lpos.v_xy_valid = true;
		lpos.eph = 0.5f;
		lpos.evh = 0.1f;
		_lpos.publish(lpos);
		vehicle_global_position_s gpos{};
		gpos.timestamp = now;
		gpos.lat_lon_valid = gpos.alt_valid = true;
		gpos.eph = 0.5f;
		_gpos.publish(gpos);
		vehicle_attitude_s att{};
		att.timestamp = now;
		att.q[0] = 1.f;
		_attitude.publish(att);
		vehicle_angular_velocity_s rates{};
		rates.timestamp = now;
		_rates.publish(rates);

		battery_status_s battery{};
		battery.timestamp = now;
		battery.connected = true;
		battery.remaining = 0.9f;
		_battery.publish(battery);
		cpuload_s load{};
		load.timestamp = now;
		load.load = 0.3f;
		load.ram_usage = 0.4f;
		_cpuload.publish(load);
		manual_control_setpoint_s sticks{};
		sticks.timestamp = now;
		sticks.valid = true;
		_sticks.publish(sticks);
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
	template<typename T>
	static T sample(uint32_t device_id, hrt_abstime now)
	{
		T s{};
		s.timestamp = now;
		s.device_id = device_id;
		return s;
	}

	vEDO::PublicationMulti<sensor_accel_s> _accel{ORB_ID(sensor_accel)};
	vEDO::PublicationMulti<sensor_gyro_s> _gyro{ORB_ID(sensor_gyro)};
	vEDO::PublicationMulti<sensor_mag_s> _mag{ORB_ID(sensor_mag)};
	vEDO::PublicationMulti<sensor_baro_s> _baro{ORB_ID(sensor_baro)};
	vEDO::PublicationMulti<estimator_status_s> _estimator{ORB_ID(estimator_status)};
	vEDO::Publication<vehicle_local_position_s> _lpos{ORB_ID(vehicle_local_position)};
	vEDO::Publication<vehicle_global_position_s> _gpos{ORB_ID(vehicle_global_position)};
	vEDO::Publication<vehicle_attitude_s> _attitude{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_angular_velocity_s> _rates{ORB_ID(vehicle_angular_velocity)};
	vEDO::PublicationMulti<battery_status_s> _battery{ORB_ID(battery_status)};
	vEDO::Publication<cpuload_s> _cpuload{ORB_ID(cpuload)};
	vEDO::Publication<manual_control_setpoint_s> _sticks{ORB_ID(manual_control_setpoint)};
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
