/*
 * MAVLink link loop cost (benchmark MAV-2): the streams' part of one pass of a link's loop (the
 * rate multiplier, then every stream of the list) for a link in ONBOARD mode with its default
 * streams, with no new record on any topic, and with a new record on every topic those streams
 * read before each pass (records of zeros with the pass time as timestamp; the publishing is not
 * counted).
 *
 * The link has no port and no channel of its own (it is not started), so what it sends is framed
 * and dropped by the transmit hooks, and the streams that first ask the port for room find none:
 * the passes measure the scheduling of every stream, the topic checks that find nothing new, and
 * the few constant streams that go out when due. The passes run 1.5 ms apart (a USB link's loop)
 * for 3 s of link time.
 *
 * Run plainly for times (Google Benchmark); `mavlink_link_bench --count pass` runs the passes once
 * inside count_workload() and prints "units: pass=N" for Tools/bench/callgrind_budget.py;
 * `--count pass_new_data` publishes before each pass and runs the pass in count_pass(), the
 * function to collect in.
 */

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/mavlink/mavlink_command_sender.h>
#include <modules/mavlink/mavlink_main.h>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/camera_capture.h>
#include <vEDO/topics/camera_trigger.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/gimbal_device_attitude_status.h>
#include <vEDO/topics/gimbal_device_set_attitude.h>
#include <vEDO/topics/gimbal_manager_status.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/internal_combustion_engine_status.h>
#include <vEDO/topics/mount_orientation.h>
#include <vEDO/topics/obstacle_distance.h>
#include <vEDO/topics/open_drone_id_arm_status.h>
#include <vEDO/topics/orbit_status.h>
#include <vEDO/topics/position_controller_status.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/rpm.h>
#include <vEDO/topics/satellite_info.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_hygrometer.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/tecs_status.h>
#include <vEDO/topics/transponder_report.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_local_position_setpoint.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/vehicle_optical_flow.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

constexpr hrt_abstime kLoopPeriodUs = 1500;
constexpr int kPasses = 2000;

void platform_start()
{
	static bool started = false;

	if (!started) {
		vyr_tim2_reset();
		vyr_test_clock_enable(1000000);
		hrt_init();
		vedo_start();
		param_init();
		MavlinkCommandSender::initialize(); // as the first `mavlink start` does
		started = true;
	}
}

struct OnboardLink {
	OnboardLink()
	{
		link.set_data_rate(100000);
		link.set_mode(MAVLINK_MODE_ONBOARD);
		link.configure_initial_streams();
		t = hrt_absolute_time();
	}

	void passes(int n)
	{
		for (int i = 0; i < n; i++) {
			t += kLoopPeriodUs;
			link.update_streams(t);
		}
	}

	Mavlink link;
	hrt_abstime t{0};
};

// Every topic the ONBOARD streams read: one publication each, a record of zeros with a fresh
// timestamp (the first field of every record) before each pass.
struct AllTopics {
	AllTopics()
	{
		for (const orb_metadata *meta : kTopics) {
			int instance = 0;
			_handles[_count++] = orb_advertise_multi(meta, _zeros, &instance);
		}
	}

	void publish(hrt_abstime t)
	{
		memcpy(_zeros, &t, sizeof(t));

		for (int i = 0; i < _count; i++) {
			orb_publish(kTopics[i], _handles[i], _zeros);
		}
	}

	static constexpr const orb_metadata *kTopics[] = {
		ORB_ID(vehicle_attitude), ORB_ID(vehicle_angular_velocity), ORB_ID(vehicle_local_position),
		ORB_ID(vehicle_global_position), ORB_ID(vehicle_odometry), ORB_ID(vehicle_air_data), ORB_ID(home_position),
		ORB_ID(vehicle_imu), ORB_ID(sensor_selection), ORB_ID(vehicle_magnetometer), ORB_ID(differential_pressure),
		ORB_ID(distance_sensor), ORB_ID(esc_status), ORB_ID(mount_orientation), ORB_ID(obstacle_distance_fused),
		ORB_ID(transponder_report), ORB_ID(vehicle_attitude_setpoint), ORB_ID(vehicle_rates_setpoint),
		ORB_ID(battery_status), ORB_ID(camera_capture), ORB_ID(camera_trigger), ORB_ID(internal_combustion_engine_status),
		ORB_ID(estimator_status), ORB_ID(estimator_selector_status), ORB_ID(vehicle_status), ORB_ID(vehicle_land_detected),
		ORB_ID(vehicle_control_mode), ORB_ID(actuator_armed), ORB_ID(gimbal_device_attitude_status),
		ORB_ID(gimbal_device_set_attitude), ORB_ID(gimbal_manager_status), ORB_ID(sensor_gps), ORB_ID(vehicle_gps_position),
		ORB_ID(satellite_info), ORB_ID(sensor_hygrometer), ORB_ID(position_controller_status), ORB_ID(tecs_status),
		ORB_ID(open_drone_id_arm_status), ORB_ID(vehicle_optical_flow), ORB_ID(orbit_status), ORB_ID(rpm), ORB_ID(input_rc),
		ORB_ID(vehicle_local_position_setpoint), ORB_ID(position_setpoint_triplet), ORB_ID(airspeed_validated),
		ORB_ID(vehicle_thrust_setpoint),
	};
	static constexpr int kTopicCount = sizeof(kTopics) / sizeof(kTopics[0]);

	orb_advert_t _handles[kTopicCount] {};
	int _count{0};
	alignas(8) uint8_t _zeros[4096] {};
};

void BM_link_pass_onboard(benchmark::State &state)
{
	platform_start();
	OnboardLink l;

	for (auto _ : state) {
		l.passes(1);
	}

	state.counters["streams"] = static_cast<double>(l.link.streams().size());
}
BENCHMARK(BM_link_pass_onboard);

void BM_link_pass_onboard_new_data(benchmark::State &state)
{
	platform_start();
	OnboardLink l;
	static AllTopics topics;

	for (auto _ : state) {
		state.PauseTiming();
		topics.publish(l.t + kLoopPeriodUs);
		state.ResumeTiming();
		l.passes(1);
	}
}
BENCHMARK(BM_link_pass_onboard_new_data);

} // namespace

// One pass, the function callgrind collects in for the workload with new data.
extern "C" __attribute__((noinline)) void count_pass(OnboardLink *l)
{
	l->passes(1);
}

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(OnboardLink *l, size_t *units)
{
	l->passes(kPasses);
	units[0] = kPasses;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0 && strcmp(argv[2], "pass") == 0) {
		platform_start();
		OnboardLink l; // built outside the counted function
		l.passes(1);   // the first pass sends what is due right away
		size_t units[1] = {0};
		vyr_bench::start_counting();
		count_workload(&l, units);
		printf("streams: %zu\n", l.link.streams().size());
		printf("units: pass=%zu\n", units[0]);
		return units[0] > 0 ? 0 : 1;
	}

	if (argc == 3 && strcmp(argv[1], "--count") == 0 && strcmp(argv[2], "pass_new_data") == 0) {
		platform_start();
		OnboardLink l;
		AllTopics topics;
		l.passes(1);

		vyr_bench::start_counting();

		for (int i = 0; i < kPasses; i++) {
			topics.publish(l.t + kLoopPeriodUs);
			count_pass(&l);
		}

		printf("streams: %zu, topics: %d\n", l.link.streams().size(), AllTopics::kTopicCount);
		printf("units: pass=%d\n", kPasses);
		return 0;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
