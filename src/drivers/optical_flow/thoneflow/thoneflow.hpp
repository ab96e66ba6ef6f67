/*
 * thoneflow: ThoneFlow-3901U optical-flow module on a serial port.
 *
 * Reads its 9-byte frames at 19200 baud, raw 8N1, and publishes each completed frame as
 * sensor_optical_flow (flow in rad over the module's 10.526 ms frame, its surface quality, no
 * device id). Runs on its port's work queue every frame period, 4.68 ms after a read that left a
 * frame unfinished. The command keeps one driver object.
 */
#pragma once

#include "thoneflow_parser.h"

#include <lib/drivers/serial_sensor/serial_command.hpp>
#include <lib/drivers/serial_sensor/serial_driver.hpp>
#include <drivers/drv_hrt.h>
#include <lib/conversion/rotation.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>

class Thoneflow : public vyr::ScheduledWorkItem, public serial_driver::Driver
{
public:
	explicit Thoneflow(const char *port);
	~Thoneflow() override;

	int init() override;
	void print_info() override;

	bool stop() override { return _stop.request_and_wait([this] { ScheduleNow(); }); }

private:
	void Run() override;
	int collect();

	char _port[20] {};
	Rotation _rotation{ROTATION_NONE};
	int _cycle_interval{10526};
	int _fd{-1};
	uint8_t _linebuf[5] {};
	unsigned _linebuf_index{0};
	THONEFLOW_PARSE_STATE _parse_state{THONEFLOW_PARSE_STATE0_UNSYNC};
	hrt_abstime _last_read{0};
	vEDO::PublicationMulti<sensor_optical_flow_s> _sensor_optical_flow_pub{ORB_ID(sensor_optical_flow)};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "thoneflow: read")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "thoneflow: com err")};
	serial_driver::StopFlag _stop;
};
