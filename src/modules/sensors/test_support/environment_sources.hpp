/*
 * Fixtures of the environment sensors' tests (air data, airspeed, GNSS, optical flow), on the test
 * clock of sensors_test_bench.hpp: periodic record sources publishing driver records directly
 * (sensor_baro, differential_pressure, sensor_gps, sensor_optical_flow, distance_sensor) with the
 * values a test sets, and a stepper that moves the clock from one record to the next, settling
 * the pipeline's queue after each.
 */
#pragma once

#include "sensors_test_bench.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/SensorPublication.hpp>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_optical_flow.h>

#include <algorithm>
#include <functional>
#include <math.h>
#include <stdint.h>
#include <vector>

namespace vyr_test
{

/* The queue the environment sensors' items run on. */
inline const vyr::wq_config_t &kEnvironmentQueue = vyr::wq_configurations::nav_and_controllers;

/* Device id: bus type, bus, address and device type in their bit positions. */
constexpr uint32_t make_device_id(uint32_t bus_type, uint32_t bus, uint32_t address, uint32_t devtype)
{
	return bus_type | (bus << 3) | (address << 8) | (devtype << 16);
}

/* A driver publishing one kind of record at a fixed rate; the record is filled by the test's
 * function at each publication time. */
class PeriodicSource
{
public:
	virtual ~PeriodicSource() = default;

	uint64_t next_record() const { return _next; }
	void set_stopped(bool stopped) { _stopped = stopped; }
	void set_rate(float rate_hz) { _interval = static_cast<uint64_t>(llroundf(1e6f / rate_hz)); }

	/* Publishes every record due up to t; the clock must be at t. */
	void publish_until(uint64_t t)
	{
		while (_next <= t) {
			if (!_stopped) {
				publish(_next);
			}

			_next += _interval;
		}
	}

protected:
	PeriodicSource(float rate_hz, uint64_t start) : _next(start) { set_rate(rate_hz); }
	virtual void publish(uint64_t t) = 0;

private:
	uint64_t _next;
	uint64_t _interval{0};
	bool _stopped{false};
};

template<class T>
class RecordSourceOf : public PeriodicSource
{
public:
	using Fill = std::function<void(T &, uint64_t)>;

	RecordSourceOf(ORB_ID id, float rate_hz, Fill fill, uint64_t start = hrt_absolute_time()) :
		PeriodicSource(rate_hz, start), _pub(id), _fill(fill) {}

	void set_fill(Fill fill) { _fill = fill; }
	int instance() { return _pub.get_instance(); }
	/* Publishes one record now, out of the schedule. */
	void publish_now() { publish(hrt_absolute_time()); }

	/* The number of records published. */
	int count() const { return _count; }

protected:
	void publish(uint64_t t) override
	{
		T record{};
		record.timestamp = t;
		_fill(record, t);
		_pub.publish(record);
		_count++;
	}

private:
	device::SensorPublication<T> _pub;
	Fill _fill;
	int _count{0};
};

/* Stops the clock at every period without publishing anything, so that a module's timer fires
 * with the clock at its own time instead of while a later record is being published. */
class Ticker : public PeriodicSource
{
public:
	explicit Ticker(float rate_hz) : PeriodicSource(rate_hz, hrt_absolute_time()) {}

protected:
	void publish(uint64_t) override {}
};

/* Moves the test clock from record to record of the sources up to `us` from now, settling the
 * queue after each step; `each_step` runs after each settle. */
inline void step_records(const std::vector<PeriodicSource *> &sources, const vyr::wq_config_t &queue, uint64_t us,
			 const std::function<void(uint64_t)> &each_step = nullptr)
{
	const uint64_t end = hrt_absolute_time() + us;

	while (true) {
		const uint64_t now = hrt_absolute_time();
		uint64_t next = end;

		for (PeriodicSource *source : sources) {
			next = std::min(next, std::max(source->next_record(), now));
		}

		vyr_test_clock_advance(next - now);

		for (PeriodicSource *source : sources) {
			source->publish_until(next);
		}

		settle(queue);

		if (each_step) {
			each_step(next);
		}

		if (next >= end) {
			break;
		}
	}
}

} // namespace vyr_test
