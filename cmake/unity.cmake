# Firmware sources compiled alone in the unity build (cmake/vyr.cmake, vyr_unity_batches()), each
# with why it cannot share a batch: mostly a name at file scope (in an anonymous namespace) that
# another file of the same batch defines too. Paths from the top of the source tree.
set(VYR_UNITY_ALONE
	src/drivers/imu/bmi270/bmi270_main.cpp # its driver's header brings the register names in with a using-directive
	src/drivers/imu/icm20948/ICM20948_AK09916.cpp # another IMU driver's header in the batch brings its register names in with a using-directive
	src/drivers/imu/icm20948/icm20948_main.cpp # another IMU driver's header in the batch brings its register names in with a using-directive
	src/modules/mavlink/mavlink_main.cpp # its own archive member: the HIL simulator links its own mavlink_*_uart_* in place of this file's
)

# Where the platform is a static library (run, bench, fuzzing and board builds), the programs beside
# the firmware (the HIL simulator, the boot loader) link these sources from it: the linker takes a
# library's objects whole, so each stays an object of its own. In a batch, one would bring the
# batch's other files with it: their static constructors and memory (the boot loader's image grew
# by 16 KiB of RAM) and definitions the program makes itself (the simulator's MAVLink UART
# functions, then defined twice). The programs' link maps list them ("Archive member included").
set(VYR_UNITY_ALONE_STATIC
	boards/morvet/h743/src/bus_i2c.cpp # the HIL simulator links it
	boards/morvet/h743/src/bus_spi.cpp # the HIL simulator links it
	boards/morvet/h743/src/bus_spi_table.cpp # the HIL simulator links it
	boards/morvet/h743/src/timer_config.cpp # the HIL simulator links it
	platforms/common/module/log.cpp # the HIL simulator links it
	platforms/common/vEDO/Subscription.cpp # the HIL simulator links it
	platforms/common/vEDO/vEDO.cpp # the HIL simulator links it
	platforms/common/vEDO/vEDODeviceMaster.cpp # the HIL simulator links it
	platforms/common/vEDO/vEDODeviceNode.cpp # the HIL simulator links it
	platforms/common/vEDO/vEDOManager.cpp # the HIL simulator links it
	platforms/common/work_queue/WorkQueue.cpp # the HIL simulator links it
	platforms/nuttx/src/hrt/hrt.cpp # the HIL simulator links it
	platforms/nuttx/src/registers/registers.cpp # the boot loader links it
	platforms/posix/buses/bus_models.cpp # the HIL simulator links it
	platforms/posix/buses/i2c_bus.cpp # the HIL simulator links it
	platforms/posix/buses/spi_bus.cpp # the HIL simulator links it
	platforms/posix/chip/chip_id_host.cpp # the boot loader links it
	platforms/posix/core/core_host.cpp # the boot loader links it
	platforms/posix/flash/flash_ctrl_host.cpp # the boot loader links it
	platforms/posix/flash/flash_host.cpp # the boot loader links it
	platforms/posix/flash/flash_model.cpp # the boot loader links it
	platforms/posix/libc/crc32.cpp # the HIL simulator and the boot loader link it
	platforms/posix/reset/reset_host.cpp # the boot loader links it
	platforms/posix/rtc/rtc_backup.cpp # the boot loader links it
	platforms/posix/rtc/rtc_backup_host.cpp # the boot loader links it
	platforms/posix/serial/pty_host.cpp # the boot loader links it
	platforms/posix/serial/termios_host.cpp # the boot loader links it
	platforms/posix/serial/uart_ports.cpp # the boot loader links it
	platforms/posix/serial/usb_cdcacm.cpp # the boot loader links it
	platforms/posix/sim/aerodynamics.cpp # the HIL simulator links it
	platforms/posix/sim/chip_model.cpp # the HIL simulator links it
	platforms/posix/sim/chips/gnss_sky.cpp # the HIL simulator links it
	platforms/posix/sim/host_airframes.cpp # the HIL simulator links it
	platforms/posix/sim/hostsim_outputs.cpp # the HIL simulator links it
	platforms/posix/sim/motor_commands.cpp # the HIL simulator links it
	platforms/posix/sim/vehicle_dynamics.cpp # the HIL simulator links it
	platforms/posix/sim/world.cpp # the HIL simulator links it
	platforms/posix/src/clock.cpp # the HIL simulator and the boot loader link it
	platforms/posix/src/host_mutex.cpp # the HIL simulator and the boot loader link it
	platforms/posix/src/irq.cpp # the HIL simulator and the boot loader link it
	platforms/posix/src/lockstep.cpp # the HIL simulator and the boot loader link it
	platforms/posix/src/mmio.cpp # the boot loader links it
	platforms/posix/src/model_pump.cpp # the HIL simulator and the boot loader link it
	platforms/posix/src/nvic.cpp # the boot loader links it
	platforms/posix/src/sem.cpp # the HIL simulator and the boot loader link it
	platforms/posix/tasks/print.cpp # the HIL simulator and the boot loader link it
	platforms/posix/tasks/tasks.cpp # the HIL simulator and the boot loader link it
	platforms/posix/timer/basic_timer_host.cpp # the HIL simulator and the boot loader link it
	platforms/posix/timer/dma_host.cpp # the HIL simulator and the boot loader link it
	platforms/posix/timer/gpio_host.cpp # the HIL simulator and the boot loader link it
	platforms/posix/timer/output_timer_host.cpp # the HIL simulator and the boot loader link it
	platforms/posix/timer/output_timer_model.cpp # the HIL simulator and the boot loader link it
	platforms/posix/timer/rcc_host.cpp # the HIL simulator and the boot loader link it
	platforms/posix/timer/timer_host.cpp # the HIL simulator links it
	platforms/posix/timer/timer_model.cpp # the HIL simulator and the boot loader link it
	platforms/posix/vfs/files.cpp # the HIL simulator and the boot loader link it
	platforms/posix/vfs/path.cpp # the HIL simulator and the boot loader link it
	platforms/posix/vfs/poll.cpp # the HIL simulator and the boot loader link it
	platforms/posix/vfs/registry.cpp # the HIL simulator and the boot loader link it
	platforms/posix/vfs/sdcard.cpp # the HIL simulator and the boot loader link it
	src/drivers/uavcan/stm32h7/clock.cpp # the HIL simulator and the boot loader link it
	src/lib/cdev/CDev.cpp # the HIL simulator links it
	src/lib/conversion/rotation.cpp # the HIL simulator links it
	src/lib/drivers/device/CDev.cpp # the HIL simulator links it
	src/lib/drivers/device/bus_tables.cpp # the HIL simulator links it
	src/lib/mavlink/mavlink_channel.cpp # the HIL simulator links it
	src/lib/mavlink/mavlink_framing.cpp # the HIL simulator links it
	src/lib/mavlink/mavlink_parser.cpp # the HIL simulator links it
	src/lib/parameters/DynamicSparseLayer.cpp # the HIL simulator links it
	src/lib/parameters/param_notify.cpp # the HIL simulator links it
	src/lib/parameters/parameters.cpp # the HIL simulator links it
	src/lib/perf/perf_counter.cpp # the HIL simulator links it
)
