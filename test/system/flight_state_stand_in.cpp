/*
 * standin: a system test's stand-in for the commander and the attitude controller, linked only
 * into the system tests' build of the firmware (test/CMakeLists.txt adds it to the command
 * table), with a watch on the road from the gyro records to the output pulses.
 *
 *   standin start    publishes once (the controllers keep the latest record): armed
 *                    (actuator_armed, and vehicle_control_mode with rate control and allocation
 *                    on) and a zero rate setpoint with thrust z -0.5; the watch starts
 *   standin status   what the watch saw since the start:
 *                    "<topic> published by: <thread> ..." for the stages of the road;
 *                    "gyro publications: <n>, rate control cycles: <n>" (the counter of
 *                    "mc_rate_control: cycle", read right after the publications);
 *                    "gyro instances watched: <n>" (the sensor_gyro_fifo instances that were
 *                    advertised at the start);
 *                    "motor commands: <n>, stamped with a gyro record's sample time: <n>,
 *                    last gyro: <device id>";
 *                    "flight state records from others: <n>" (anyone else publishing the
 *                    stand-in's topics would make what the test sees not its own doing)
 *
 * The watch's callbacks run inside the publications with interrupts masked: they only copy a
 * record and note counts, times and the publishing thread's name.
 */
#define MODULE_NAME "standin"

#include <support/perf_value.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/vEDO.h>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vEDO/topics/sensor_gyro_fifo.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vyr/irq.h>
#include <vyr/print.h>
#include <vyr/tasks.h>
#include <vyr_platform_common/module_usage.h>

#include <new>
#include <stdint.h>
#include <string.h>

extern "C" int standin_main(int argc, char *argv[]);

namespace
{

// The names of the threads that published a topic (the first few different ones).
class PublisherThreads : public vEDO::SubscriptionCallback
{
public:
	explicit PublisherThreads(const orb_metadata *meta) : SubscriptionCallback(meta) {}

	void call() override
	{
		_count++;
		const char *name = vyr_get_taskname();

		for (int i = 0; i < kNames; i++) {
			if (_names[i][0] == '\0') {
				strncpy(_names[i], name != nullptr ? name : "?", sizeof(_names[i]) - 1);
				return;
			}

			if (strcmp(_names[i], name != nullptr ? name : "?") == 0) {
				return;
			}
		}
	}

	// Called with interrupts masked (a consistent copy).
	void names(char *out, size_t size) const
	{
		out[0] = '\0';

		for (int i = 0; i < kNames && _names[i][0] != '\0'; i++) {
			strncat(out, " ", size - strlen(out) - 1);
			strncat(out, _names[i], size - strlen(out) - 1);
		}
	}

	uint32_t count() const { return _count; }

private:
	static constexpr int kNames = 4;
	char _names[kNames][24] {};
	uint32_t _count{0};
};

// The sample times of the latest gyro records of every gyro instance, with their devices.
class GyroRecords
{
public:
	struct Entry {
		uint64_t timestamp_sample;
		uint32_t device_id;
	};

	void add(const sensor_gyro_fifo_s &fifo)
	{
		_entries[_next] = Entry{fifo.timestamp_sample, fifo.device_id};
		_next = (_next + 1) % kEntries;
	}

	// The device whose record had this sample time, or 0.
	uint32_t device_of(uint64_t timestamp_sample) const
	{
		for (const Entry &e : _entries) {
			if (e.timestamp_sample == timestamp_sample && timestamp_sample != 0) {
				return e.device_id;
			}
		}

		return 0;
	}

private:
	// 0.16 s of two gyros at 800 records/s: more than the allocator's 50 ms backup looks back.
	static constexpr int kEntries = 256;
	Entry _entries[kEntries] {};
	int _next{0};
};

class GyroRecordWatch : public vEDO::SubscriptionCallback
{
public:
	GyroRecordWatch(uint8_t instance, GyroRecords &records) :
		SubscriptionCallback(ORB_ID(sensor_gyro_fifo), 0, instance), _records(records) {}

	// The topic keeps a queue of records and a subscription reads the oldest unread one: all of
	// them are read, so the newest is never left behind.
	void call() override
	{
		sensor_gyro_fifo_s fifo;

		while (update(&fifo)) {
			_records.add(fifo);
		}
	}

private:
	GyroRecords &_records;
};

class MotorWatch : public PublisherThreads
{
public:
	explicit MotorWatch(const GyroRecords &records) : PublisherThreads(ORB_ID(actuator_motors)), _records(records) {}

	void call() override
	{
		PublisherThreads::call();
		actuator_motors_s motors;

		if (update(&motors)) {
			const uint32_t device = _records.device_of(motors.timestamp_sample);

			if (device != 0) {
				_stamped++;
				_last_device = device;
			}
		}
	}

	uint32_t stamped() const { return _stamped; }
	uint32_t last_device() const { return _last_device; }

private:
	const GyroRecords &_records;
	uint32_t _stamped{0};
	uint32_t _last_device{0};
};

class StandIn
{
public:
	bool start()
	{
		// The gyros running now (a callback on a missing instance would create its node).
		const int gyros = orb_group_count(ORB_ID(sensor_gyro_fifo));

		for (int i = 0; i < gyros && i < kGyroInstances; i++) {
			if (!_fifo[i].registerCallback()) {
				return false;
			}

			_watched_gyros++;
		}

		for (vEDO::SubscriptionCallback *cb : _watches) {
			if (!cb->registerCallback()) {
				return false;
			}
		}

		const hrt_abstime now = hrt_absolute_time();

		vehicle_control_mode_s mode{};
		mode.flag_armed = true;
		mode.flag_control_rates_enabled = true;
		mode.flag_control_allocation_enabled = true;
		mode.timestamp = now;

		actuator_armed_s armed{};
		armed.armed = true;
		armed.ready_to_arm = true;
		armed.timestamp = now;

		vehicle_rates_setpoint_s setpoint{};
		setpoint.thrust_body[2] = -0.5f;
		setpoint.timestamp = now;

		return _mode_pub.publish(mode) && _armed_pub.publish(armed) && _rates_pub.publish(setpoint);
	}

	void status()
	{
		static constexpr int kStages = 4;
		PublisherThreads *stages[kStages] {&_gyro, &_torque, &_motors, &_outputs};
		char names[kStages][128];
		uint32_t gyro_publications;
		uint32_t motor_commands;
		uint32_t stamped;
		uint32_t last_device;
		uint32_t others;

		// One consistent copy; the printing comes after.
		const irqstate_t flags = vyr_enter_critical_section();

		for (int i = 0; i < kStages; i++) {
			stages[i]->names(names[i], sizeof(names[i]));
		}

		gyro_publications = _gyro.count();
		motor_commands = _motors.count();
		stamped = _motors.stamped();
		last_device = _motors.last_device();
		// One record each is the stand-in's own.
		others = _mode.count() + _armed.count() + _rates.count() - 3;
		vyr_leave_critical_section(flags);

		const uint64_t rate_control_cycles = vyr_test::perf_value("mc_rate_control: cycle");

		for (int i = 0; i < kStages; i++) {
			vyr_printf("%s published by:%s\n", stages[i]->get_topic()->o_name, names[i]);
		}

		vyr_printf("gyro publications: %u, rate control cycles: %llu\n", static_cast<unsigned>(gyro_publications),
			   static_cast<unsigned long long>(rate_control_cycles));
		vyr_printf("gyro instances watched: %d\n", _watched_gyros);
		vyr_printf("motor commands: %u, stamped with a gyro record's sample time: %u, last gyro: %u\n",
			   static_cast<unsigned>(motor_commands), static_cast<unsigned>(stamped), static_cast<unsigned>(last_device));
		vyr_printf("flight state records from others: %u\n", static_cast<unsigned>(others));
	}

private:
	static constexpr int kGyroInstances = 4;

	GyroRecords _records;
	int _watched_gyros{0};
	GyroRecordWatch _fifo[kGyroInstances] {{0, _records}, {1, _records}, {2, _records}, {3, _records}};
	PublisherThreads _gyro{ORB_ID(vehicle_angular_velocity)};
	PublisherThreads _torque{ORB_ID(vehicle_torque_setpoint)};
	MotorWatch _motors{_records};
	PublisherThreads _outputs{ORB_ID(actuator_outputs)};
	PublisherThreads _mode{ORB_ID(vehicle_control_mode)};
	PublisherThreads _armed{ORB_ID(actuator_armed)};
	PublisherThreads _rates{ORB_ID(vehicle_rates_setpoint)};
	vEDO::SubscriptionCallback *const _watches[7] {&_gyro, &_torque, &_motors, &_outputs, &_mode, &_armed, &_rates};

	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<vehicle_rates_setpoint_s> _rates_pub{ORB_ID(vehicle_rates_setpoint)};
};

// Made once and never freed: its callbacks stay registered until the process ends, when the
// bus's threads may still publish.
StandIn *g_stand_in = nullptr;

void usage()
{
	PRINT_MODULE_USAGE_NAME_SIMPLE("standin", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "armed, rate control and allocation on, zero rates, thrust z -0.5");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "what the watch on the gyro-to-pulse road saw");
}

} // namespace

int standin_main(int argc, char *argv[])
{
	if (argc == 2 && strcmp(argv[1], "start") == 0) {
		if (g_stand_in != nullptr) {
			vyr_printf("standin: already started\n");
			return 1;
		}

		g_stand_in = new (std::nothrow) StandIn();

		if (g_stand_in == nullptr || !g_stand_in->start()) {
			vyr_printf("standin: start failed\n");
			return 1;
		}

		return 0;
	}

	if (argc == 2 && strcmp(argv[1], "status") == 0) {
		if (g_stand_in == nullptr) {
			vyr_printf("standin: not started\n");
			return 1;
		}

		g_stand_in->status();
		return 0;
	}

	usage();
	return 1;
}
