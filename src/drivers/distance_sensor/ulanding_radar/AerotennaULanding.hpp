/*
 * ulanding_radar: uLanding radar altimeter on a serial port.
 *
 * Reads the radar's 6-byte frames (115200 baud, raw) every 12 ms and publishes the distance of
 * the last valid frame of each read through VyrRangefinder (device type 0x98, radar, 0.315 to
 * 50 m, quality unknown). Runs on its port's work queue; the command keeps one driver object.
 */
#pragma once

#include "../parsers/range_parsers.h"

#include <drivers/drv_hrt.h>
#include <lib/drivers/rangefinder/VyrRangefinder.hpp>
#include <lib/drivers/serial_sensor/serial_command.hpp>
#include <lib/drivers/serial_sensor/serial_driver.hpp>
#include <lib/perf/perf_counter.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>

class AerotennaULanding : public vyr::ScheduledWorkItem, public serial_driver::Driver
{
public:
	static constexpr uint8_t DEVTYPE = 0x98;

	AerotennaULanding(const char *port, uint8_t rotation = distance_sensor_s::ROTATION_DOWNWARD_FACING);
	~AerotennaULanding() override;

	int init() override;
	void print_info() override;

	bool stop() override { return _stop.request_and_wait([this] { ScheduleNow(); }); }

private:
	void Run() override;
	int collect();
	bool open_serial_port();

	VyrRangefinder _vyr_rangefinder;
	char _port[20] {};
	int _file_descriptor{-1};
	uint8_t _buffer[18] {};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "ulanding_radar: com_err")};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "ulanding_radar: read")};
	serial_driver::StopFlag _stop;
};
