/*
 * Builds and releases the parts shared by serial range finders; opening the port and reading from
 * it are left to the derived driver.
 */
#include "serial_rangefinder.hpp"

#include <vyr/fs.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <string.h>

namespace serial_driver
{

SerialRangefinder::SerialRangefinder(const char *name, const char *port, uint8_t rotation, uint8_t devtype,
				     uint8_t rangefinder_type, const char *read_counter, const char *error_counter) :
	ScheduledWorkItem(name, vyr::serial_port_to_wq(port)),
	_vyr_rangefinder(0, rotation),
	_comms_errors(perf_alloc(PC_COUNT, error_counter)),
	_sample_perf(perf_alloc(PC_ELAPSED, read_counter))
{
	strncpy(_port, port, sizeof(_port) - 1);
	_port[sizeof(_port) - 1] = '\0';
	// The publisher was built with id 0 because the path was not yet copied. The bus digit comes
	// from the last character kept: "/dev/ttyS3" with type 0x73 gives 0x0073001d.
	_vyr_rangefinder.set_device_id(device_id(_port, devtype));
	_vyr_rangefinder.set_rangefinder_type(rangefinder_type);
}

SerialRangefinder::~SerialRangefinder()
{
	// Leaves the queue before the descriptor and counters that the runs use are released.
	Deinit();

	if (_fd >= 0) {
		vyr_close(_fd);
	}

	perf_free(_comms_errors);
	perf_free(_sample_perf);
}

void SerialRangefinder::print_info()
{
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
}

} // namespace serial_driver
