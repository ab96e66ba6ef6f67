#include "can_bus_chip.hpp"

#include <can/fdcan_model.hpp>
#include <can/slcan_endpoint.hpp>
#include <vyr/fs.h>

#include <errno.h>
#include <new>

namespace vyr
{
namespace sim
{

CanBusChip::CanBusChip(can::Bus &bus) : ChipModel("can"), _bus(bus)
{
	set_place(bus.name());
}

bool CanBusChip::supports_fault(ChipFault fault) const
{
	return fault != ChipFault::stale;
}

void CanBusChip::fault_changed(ChipFault fault)
{
	switch (fault) {
	case ChipFault::stop:
		_bus.set_fault(can::BusFault::stop);
		break;

	case ChipFault::garbage:
		_bus.set_fault(can::BusFault::garbage);
		break;

	case ChipFault::nack:
		_bus.set_fault(can::BusFault::none);
		_bus.bus_off_board();
		break;

	default:
		_bus.set_fault(can::BusFault::none);
		break;
	}
}

int can_bus_start()
{
	static bool started = false;

	if (started) {
		return 0;
	}

	// Without a root folder (a test of the world alone) there is no dev/ to publish the
	// adapter in: the bus and its chip model are there all the same.
	char link[VYR_FS_PATH_MAX];
	int ret = vyr_fs_map_path("/dev/can0", link, sizeof(link));
	const bool with_endpoint = ret != -ENOENT;

	if (ret != 0 && with_endpoint) {
		return ret;
	}

	// FDCAN1 is on the bus from power-on; the chip model and the endpoint live as long as the
	// process.
	can::Bus &bus = can::host_can_bus();
	can::fdcan1();
	CanBusChip *chip = new (std::nothrow) CanBusChip(bus);
	can::SlcanEndpoint *endpoint = with_endpoint ? new (std::nothrow) can::SlcanEndpoint(bus, "slcan0") : nullptr;

	if (chip == nullptr || (with_endpoint && endpoint == nullptr)) {
		delete chip;
		delete endpoint;
		return -ENOMEM;
	}

	ret = with_endpoint ? endpoint->open(link) : 0;

	if (ret != 0) {
		delete chip;
		delete endpoint;
		return ret;
	}

	started = true;
	return 0;
}

} // namespace sim
} // namespace vyr
