/*
 * The host's CAN bus as `hostsim` sees it: the model "can" (index 0 is the board's CAN1), with
 * the bus's faults: stop (the peripherals on the bus neither send nor acknowledge), garbage
 * (protocol errors on every frame), nack (one bus-off event of the board's controller; the
 * driver's recovery brings it back) and resume. `stale` does not apply to a bus.
 *
 * The application's start puts CAN1 with its serial-line adapter endpoint at /dev/can0 of the
 * root folder (can_bus_start).
 */
#pragma once

#include "chip_model.hpp"

#include <can/can_bus.hpp>

namespace vyr
{
namespace sim
{

class CanBusChip : public ChipModel
{
public:
	explicit CanBusChip(can::Bus &bus);

protected:
	bool supports_fault(ChipFault fault) const override;
	void fault_changed(ChipFault fault) override;

private:
	can::Bus &_bus;
};

/* CAN1 for the application: its chip model for hostsim and the adapter endpoint at /dev/can0
 * (the pseudo-terminal linked in the root folder; none without a root folder). 0 or a negated
 * errno; once per process. */
int can_bus_start();

} // namespace sim
} // namespace vyr
