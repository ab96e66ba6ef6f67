# Firmware sources compiled alone in the unity build (cmake/vyr.cmake, vyr_unity_batches()), each
# with why it cannot share a batch: mostly a name at file scope (in an anonymous namespace) that
# another file of the same batch defines too. Paths from the top of the source tree.
set(VYR_UNITY_ALONE
	src/drivers/barometer/bmp581/bmp581_interfaces.cpp # file-scope kDirRead, as another file of its batch has
	src/drivers/gps/devices/ashtech.cpp # file-scope kKnotsToMs, as another file of its batch has
	src/drivers/gps/devices/emlid_reach.cpp # file-scope kProbeRates, as another file of its batch has
	src/drivers/gps/devices/femtomes.cpp # file-scope field, as another file of its batch has
	src/drivers/gps/devices/nmea.cpp # file-scope kReadBufferSize, as another file of its batch has
	src/drivers/imu/bmi270/bmi270_main.cpp # its driver's header brings the register names in with a using-directive
	src/drivers/imu/icm20948/ICM20948_AK09916.cpp # another IMU driver's header in the batch brings its register names in with a using-directive
	src/drivers/imu/icm20948/icm20948_main.cpp # another IMU driver's header in the batch brings its register names in with a using-directive
	src/drivers/magnetometer/hmc5883/HMC5883.cpp # file-scope kCommand, as another file of its batch has
	src/drivers/magnetometer/iis2mdc/IIS2MDC.cpp # file-scope kIdentity, as another file of its batch has
	src/drivers/magnetometer/ist8308/IST8308.cpp # file-scope reg, as another file of its batch has
	src/drivers/magnetometer/ist8310/IST8310.cpp # file-scope reg, as another file of its batch has
	src/drivers/magnetometer/lis3mdl/LIS3MDL.cpp # file-scope kCommand, as another file of its batch has
	src/drivers/magnetometer/mmc5983ma/MMC5983MA.cpp # file-scope kCommand, as another file of its batch has
	src/drivers/magnetometer/qmc5883l/QMC5883L.cpp # file-scope reg, as another file of its batch has
	src/drivers/uavcan/sensors/battery.cpp # file-scope kKelvinOffset, as another file of its batch has
	src/lib/parameters/param_persistence.cpp # file-scope validate_callback, as another file of its batch has
	src/lib/rc/ghst.cpp # file-scope kRcFrameLength, as another file of its batch has
	src/lib/rc/sbus.cpp # file-scope kChannels, as another file of its batch has
	src/lib/rc/st24.cpp # file-scope kMinLength, as another file of its batch has
	src/modules/commander/HealthAndArmingChecks/checks/sensorChecks.cpp # file-scope hilOn, as another file of its batch has
	src/modules/commander/accelerometer_calibration.cpp # file-scope kGravity, as another file of its batch has
	src/modules/commander/commander_shell.cpp # file-scope kForceArmDisarm, as another file of its batch has
	src/modules/commander/failure_detector/FailureInjector.cpp # file-scope kFirstMotorFunction, as another file of its batch has
	src/modules/flight_mode_manager/tasks/Auto/FlightTaskAuto.cpp # file-scope kGravity, as another file of its batch has
	src/modules/flight_mode_manager/tasks/AutoFollowTarget/FlightTaskAutoFollowTarget.cpp # file-scope kStickExpo, as another file of its batch has
	src/modules/flight_mode_manager/tasks/Descend/FlightTaskDescend.cpp # file-scope kStickExpo, as another file of its batch has
	src/modules/flight_mode_manager/tasks/Failsafe/FlightTaskFailsafe.cpp # file-scope kBlindDescentAcceleration, as another file of its batch has
	src/modules/flight_mode_manager/tasks/Transition/FlightTaskTransition.cpp # file-scope kGravity, as another file of its batch has
	src/modules/flight_mode_manager/tasks/Utility/StickAccelerationXY.cpp # file-scope kGravity, as another file of its batch has
	src/modules/flight_mode_manager/tasks/Utility/StickTiltXY.cpp # file-scope kGravity, as another file of its batch has
	src/modules/fw_att_control/fw_controllers.cpp # file-scope kGravity, as another file of its batch has
	src/modules/logger/logger.cpp # file-scope kSyncIntervalUs, as another file of its batch has
	src/modules/mavlink/mavlink_main.cpp # its own archive member: the HIL simulator links its own mavlink_*_uart_* in place of this file's
	src/modules/mavlink/mavlink_receiver_offboard.cpp # file-scope kFrameLocalNed, as another file of its batch has
	src/modules/mavlink/mavlink_receiver_services.cpp # file-scope kSerialControlDevShell, as another file of its batch has
	src/modules/mc_pos_control/takeoff_handling.cpp # file-scope kGravity, as another file of its batch has
	src/modules/navigator/navigator_main.cpp # file-scope kGeofenceFile, as another file of its batch has
	src/modules/navigator/rtl.cpp # file-scope kDegToRad, as another file of its batch has
	src/modules/sensors/vehicle_air_data/VehicleAirData.cpp # file-scope kWatchdogInterval, as another file of its batch has
	src/modules/sensors/vehicle_angular_velocity/VehicleAngularVelocity.cpp # file-scope kWatchdogInterval, as another file of its batch has
	src/modules/sensors/vehicle_gps_position/VehicleGPSPosition.cpp # file-scope kWatchdogInterval, as another file of its batch has
	src/modules/sensors/vehicle_optical_flow/VehicleOpticalFlow.cpp # file-scope kWatchdogInterval, as another file of its batch has
	src/modules/voz2/ekf/range_height_control.cpp # file-scope kVertVelResetVariance, as another file of its batch has
	src/modules/vtol_att_control/tailsitter.cpp # file-scope kPi, as another file of its batch has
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
