/*
 * What every range finder on a serial port has, whatever its protocol: a work item on its port's
 * queue, the publisher (laser or radar, device id from the port), the port's path (at most 19
 * characters kept) and descriptor, the read and error counters ("<name>: read", "<name>:
 * com_err") and the stop handshake. The driver adds its port set-up and read cycle, and opens the
 * descriptor in its runs; the destructor leaves the queue, closes it and frees the counters.
 */
#pragma once

#include "serial_command.hpp"
#include "serial_driver.hpp"

#include <lib/drivers/rangefinder/VyrRangefinder.hpp>
#include <lib/perf/perf_counter.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>

namespace serial_driver
{

class SerialRangefinder : public vyr::ScheduledWorkItem, public Driver
{
public:
	~SerialRangefinder() override;

	/* Asks the running item to close its port and stop; true once it did. */
	bool stop() override { return _stop.request_and_wait([this] { ScheduleNow(); }); }

	/* Prints the read and error counters. */
	void print_info() override;

	const char *port() const { return _port; }

protected:
	/* name: the item's and the log lines' (a literal, as are the counters' names, which are
	 * kept, not copied). */
	SerialRangefinder(const char *name, const char *port, uint8_t rotation, uint8_t devtype, uint8_t rangefinder_type,
			  const char *read_counter, const char *error_counter);

	VyrRangefinder _vyr_rangefinder;
	char _port[20] {};
	int _fd{-1};
	perf_counter_t _comms_errors;
	perf_counter_t _sample_perf;
	StopFlag _stop;
};

} // namespace serial_driver
