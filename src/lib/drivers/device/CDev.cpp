/*
 * Skips node registration for drivers without a path and refuses ioctls.
 */
#include "CDev.hpp"

namespace device
{

int CDev::init()
{
	if (get_devname() == nullptr) {
		return 0;
	}

	return cdev::CDev::init();
}

int CDev::ioctl(cdev::file_t *filep, int cmd, unsigned long arg)
{
	return -ENOTTY;
}

} // namespace device
