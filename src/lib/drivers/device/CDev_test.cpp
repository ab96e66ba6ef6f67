#include <lib/drivers/device/CDev.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

TEST(DeviceCDev, InitRegistersANodeOnlyWhenAPathWasGiven)
{
	device::CDev bus_device("bus_dev", nullptr);
	EXPECT_EQ(bus_device.init(), 0);
	EXPECT_EQ(bus_device.get_devname(), nullptr);

	device::CDev node_device("node_dev", "/dev/device_cdev0");
	ASSERT_EQ(node_device.init(), 0);
	const int fd = vyr_open("/dev/device_cdev0", O_RDWR);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	EXPECT_EQ(vyr_ioctl(fd, 0x2800, 0), -ENOTTY);
	EXPECT_EQ(vyr_close(fd), 0);

	// Registration failures still come back: the path is taken.
	device::CDev clash("clash", "/dev/device_cdev0");
	EXPECT_EQ(clash.init(), -EEXIST);
}

TEST(DeviceCDev, BothBasesSeeTheSameObject)
{
	device::CDev dev("dual", "/dev/device_cdev1");
	device::Device &as_device = dev;
	cdev::CDev &as_node = dev;

	// init through either base is the joined one (registers, since a path was given).
	ASSERT_EQ(as_device.init(), 0);
	EXPECT_EQ(as_node.init(), -EEXIST);

	cdev::file_t f{};
	EXPECT_EQ(as_node.ioctl(&f, 1, 0), -ENOTTY);
	unsigned arg = 0;
	EXPECT_EQ(dev.ioctl(1u, arg), -ENODEV); // the register-level operation of the Device part
	EXPECT_EQ(dev.read_reg(3), 237);

	dev.set_device_type(0x37);
	dev.set_device_bus_type(device::Device::DeviceBusType_SPI);
	dev.set_device_bus(1);
	EXPECT_EQ(dev.get_device_id(), 0x0037000Au);
}
