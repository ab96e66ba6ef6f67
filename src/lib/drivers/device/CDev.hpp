/*
 * device::CDev: a driver (device::Device) that may also be a character-device node
 * (cdev::CDev). Bus devices are created without a node (devname null); init() then registers
 * nothing and succeeds.
 */
#pragma once

#include "Device.hpp"

#include <lib/cdev/CDev.hpp>

namespace device
{

class CDev : public Device, public cdev::CDev
{
public:
	CDev(const char *name, const char *devname) : Device(name), cdev::CDev(devname) {}
	~CDev() override = default;

	/* Registers the node when a path was given; 0 without one. */
	int init() override;

	/* -ENOTTY in the base. */
	int ioctl(cdev::file_t *filep, int cmd, unsigned long arg) override;

	// Both bases name their register and file operations alike; keep both sets callable.
	using Device::read;
	using Device::write;
	using Device::ioctl;
	using cdev::CDev::read;
	using cdev::CDev::write;
};

} // namespace device
