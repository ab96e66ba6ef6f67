/*
 * Shared state of the host's bus models (I2C buses, SPI buses, device models): one recursive
 * lock taken by every entry point, held while a model runs.
 */
#pragma once

#include <pthread.h>

#include <vyr/lockstep.h>

namespace vyr
{
class BusDeviceModel;

namespace buses
{

extern pthread_mutex_t g_lock;

class Lock
{
public:
	Lock()
	{
		pthread_mutex_lock(&g_lock);
		vyr_lockstep_model_lock(true);
	}
	~Lock()
	{
		vyr_lockstep_model_lock(false);
		pthread_mutex_unlock(&g_lock);
	}
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;
};

/* Stops the program with a message: misuse of a bus that the chip would punish silently. */
[[noreturn]] void fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Remove a model from every bus table (lock held). */
void i2c_detach_locked(const BusDeviceModel *model);
void spi_detach_locked(const BusDeviceModel *model);

/* Return the buses to their idle state (lock held). */
void i2c_reset_locked();
void spi_reset_locked();

} // namespace buses
} // namespace vyr
