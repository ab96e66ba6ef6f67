/*
 * Work-queue manager: the compiled table of queue configurations and the manager task that
 * creates one thread per queue on demand.
 *
 * A queue thread's priority is the highest real-time priority (255) plus its relative priority.
 * Everything on the gyro-to-motor path shares rate_ctrl; each bus has its own queue; each
 * estimator instance has its own INS queue; housekeeping runs on lp_default.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyr
{

class WorkQueue; // forward declaration

struct wq_config_t {
	const char *name;
	uint16_t stacksize;
	int8_t relative_priority; // added to the highest real-time priority
};

namespace wq_configurations
{
static constexpr wq_config_t rate_ctrl{"wq:rate_ctrl", 3150, 0};

static constexpr wq_config_t SPI0{"wq:SPI0", 2392, -1};
static constexpr wq_config_t SPI1{"wq:SPI1", 2392, -2};
static constexpr wq_config_t SPI2{"wq:SPI2", 2392, -3};
static constexpr wq_config_t SPI3{"wq:SPI3", 2392, -4};
static constexpr wq_config_t SPI4{"wq:SPI4", 2392, -5};
static constexpr wq_config_t SPI5{"wq:SPI5", 2392, -6};
static constexpr wq_config_t SPI6{"wq:SPI6", 2392, -7};

static constexpr wq_config_t I2C0{"wq:I2C0", 2336, -8};
static constexpr wq_config_t I2C1{"wq:I2C1", 2336, -9};
static constexpr wq_config_t I2C2{"wq:I2C2", 2336, -10};
static constexpr wq_config_t I2C3{"wq:I2C3", 2336, -11};
static constexpr wq_config_t I2C4{"wq:I2C4", 2336, -12};

static constexpr wq_config_t nav_and_controllers{"wq:nav_and_controllers", 2240, -13};

static constexpr wq_config_t INS0{"wq:INS0", 6000, -14};
static constexpr wq_config_t INS1{"wq:INS1", 6000, -15};
static constexpr wq_config_t INS2{"wq:INS2", 6000, -16};
static constexpr wq_config_t INS3{"wq:INS3", 6000, -17};

static constexpr wq_config_t hp_default{"wq:hp_default", 2800, -18};
static constexpr wq_config_t uavcan{"wq:uavcan", 3624, -19};

static constexpr wq_config_t ttyS0{"wq:ttyS0", 1728, -21};
static constexpr wq_config_t ttyS1{"wq:ttyS1", 1728, -22};
static constexpr wq_config_t ttyS2{"wq:ttyS2", 1728, -23};
static constexpr wq_config_t ttyS3{"wq:ttyS3", 1728, -24};
static constexpr wq_config_t ttyS4{"wq:ttyS4", 1728, -25};
static constexpr wq_config_t ttyS5{"wq:ttyS5", 1728, -26};
static constexpr wq_config_t ttyS6{"wq:ttyS6", 1728, -27};
static constexpr wq_config_t ttyS7{"wq:ttyS7", 1728, -28};
static constexpr wq_config_t ttyS8{"wq:ttyS8", 1728, -29};
static constexpr wq_config_t ttyS9{"wq:ttyS9", 1728, -30};
static constexpr wq_config_t ttyACM0{"wq:ttyACM0", 1728, -31};
static constexpr wq_config_t ttyUnknown{"wq:ttyUnknown", 1728, -32};

static constexpr wq_config_t lp_default{"wq:lp_default", 3500, -50};
} // namespace wq_configurations

/* Starts the manager task "wq:manager"; 0 when it came up, -1 (or -errno) otherwise. */
int WorkQueueManagerStart();

/* Stops the manager; refuses (-1) while any queue runs. */
int WorkQueueManagerStop();

/* Prints the queues and their items. */
int WorkQueueManagerStatus();

/* Returns the running queue of that configuration, asking the manager to create it when
 * missing (waits at most 10 s); null when the manager is not running or creation failed. */
WorkQueue *WorkQueueFindOrCreate(const wq_config_t &config);

class WorkItem;

/* Finds or creates the queue of config and attaches item to it, so that the queue cannot exit
 * between the two; null when the queue cannot be had. Used by WorkItem::Init. */
WorkQueue *WorkQueueFindOrCreateAndAttach(const wq_config_t &config, WorkItem *item);

/* Queue of a bus driver by its device id (I2C0-4, SPI0-6, else hp_default). */
const wq_config_t &device_bus_to_wq(uint32_t device_id);

/* Queue of a serial-port driver by the port's path (ttyS0-9, ttyACM0, else ttyUnknown). */
const wq_config_t &serial_port_to_wq(const char *path);

/* Queue of estimator instance / IMU integrator `instance` (INS0-3; others INS0 with a warning). */
const wq_config_t &ins_instance_to_wq(uint8_t instance);

} // namespace vyr

extern "C" int work_queue_main(int argc, char *argv[]);
