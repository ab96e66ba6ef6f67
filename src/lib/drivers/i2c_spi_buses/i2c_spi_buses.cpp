// Walks the board's SPI and I2C bus tables, pairs each selected position with the driver instance
// running there, and carries out the start, stop, status and custom verbs on the result. A
// BusInstanceIterator holds the mutex of the global instance list for its whole life, so a verb
// has the list to itself. With a bus option it follows a bus iterator; with All it follows the
// list. Starting builds instances on the bus's work queue and then lists them. Stopping waits
// until the queue is done with an instance before unlisting and deleting it.
#define MODULE_NAME "SPI_I2C"

#include "i2c_spi_buses.h"

#include <lib/drivers/device/Device.hpp>
#include <containers/LockGuard.hpp>
#include <vyr/clock.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <stdio.h>
#include <string.h>

// Holds the running instances of all drivers together, which is why lookups compare the module
// name and the device type.
List<I2CSPIInstance *> i2c_spi_module_instances;
vyr_mutex_t i2c_spi_module_instances_mutex = VYR_MUTEX_INITIALIZER;

void i2c_spi_report_alloc_failure()
{
	VYR_ERR("alloc failed");
}

// ---- bus iterators ----

SPIBusIterator::SPIBusIterator(FilterType filter, uint16_t devid_driver_index, int16_t chipselect, int bus) :
	_filter(filter), _devid_driver_index(devid_driver_index), _chipselect(chipselect), _bus(bus)
{
}

// _index and _bus_device_index keep the position between calls. Internal buses yield each slot
// whose table entry matches the driver; external ones yield at most one slot, chosen by number.
bool SPIBusIterator::next()
{
	if (_filter == FilterType::InternalBus) {
		// The slot is reset only when the walk moves on to another bus, so the next call resumes
		// behind the last match and finds further devices on the same bus.
		for (; _index < VYR_SPI_BUS_ENTRIES; _index++, _bus_device_index = -1) {
			const vyr_spi_bus_t &entry = vyr_spi_buses[_index];

			// A table entry with bus -1 is unused, while _bus -1 means that no bus was requested.
			if (entry.bus == -1 || vyr_spi_bus_external(entry) || (_bus != -1 && entry.bus != _bus)) {
				continue;
			}

			for (int i = _bus_device_index + 1; i < VYR_SPI_BUS_MAX_DEVICES; i++) {
				const vyr_spi_bus_device_t &device = entry.devices[i];

				// A slot counts if it has a chip select, is a sensor and lists this driver's
				// device type. -c is compared with the low four bits of cs_gpio alone, so 11
				// matches a value whose low bits are 0xb whatever the others hold.
				if (device.cs_gpio != 0 && VYR_SPIDEV_TYPE(device.devid) == VYR_SPIDEV_TYPE_SENSOR
				    && device.devtype_driver == _devid_driver_index
				    && (_chipselect == -1 || static_cast<int>(device.cs_gpio & 0xfu) == _chipselect)) {
					_bus_device_index = i;
					return true;
				}
			}
		}

		return false;
	}

	// External buses are numbered from 1 in table order; -b picks one (default the first) and
	// -c the device slot on it (default the first).
	const int wanted = _bus == -1 ? 1 : _bus;
	// -c counts from 1 here: 2 selects slot 1. A -c of 0 gives slot -1, which the range check
	// below rejects.
	const int slot = _chipselect == -1 ? 0 : _chipselect - 1;

	for (; _index < VYR_SPI_BUS_ENTRIES; _index++) {
		const vyr_spi_bus_t &entry = vyr_spi_buses[_index];

		if (entry.bus == -1 || !vyr_spi_bus_external(entry)) {
			continue;
		}

		// With -b 2 the first external entry raises the counter from 1 to 2 and the second one
		// matches. The entry's own bus number plays no part.
		if (_external_bus_counter == wanted) {
			// _index stays on this entry, so the slot set here makes the next call return false.
			// The device type is not compared, unlike on internal buses.
			if (_bus_device_index == -1 && slot >= 0 && slot < VYR_SPI_BUS_MAX_DEVICES
			    && entry.devices[slot].cs_gpio != 0) {
				_bus_device_index = slot;
				return true;
			}

			return false;
		}

		_external_bus_counter++;
	}

	return false;
}

// The index is advanced before each look, so after a true result it still points at the entry the
// getters describe.
bool I2CBusIterator::next()
{
	while (++_index < VYR_I2C_BUS_ENTRIES) {
		const vyr_i2c_bus_t &entry = vyr_i2c_buses[_index];

		if (entry.bus == -1) {
			continue;
		}

		// Counted before the filters, so the number is the bus's place among all external entries,
		// even when -b skips the earlier ones.
		if (entry.is_external) {
			_external_bus_counter++;
		}

		// -b is compared with the entry's own bus number, for external buses too; the external SPI
		// walk compares it with a running count instead.
		if ((_filter == FilterType::InternalBus && entry.is_external)
		    || (_filter == FilterType::ExternalBus && !entry.is_external)
		    || (_bus != -1 && entry.bus != _bus)) {
			continue;
		}

		return true;
	}

	return false;
}

// ---- instance iterator ----

namespace
{

// I2C options and All also end up as InternalBus. That has no effect, because
// BusInstanceIterator::next() consults the SPI iterator only for SPI options.
SPIBusIterator::FilterType spi_filter(I2CSPIBusOption option)
{
	return option == I2CSPIBusOption::SPIExternal ? SPIBusIterator::FilterType::ExternalBus
	       : SPIBusIterator::FilterType::InternalBus;
}

I2CBusIterator::FilterType i2c_filter(I2CSPIBusOption option)
{
	switch (option) {
	case I2CSPIBusOption::I2CInternal: return I2CBusIterator::FilterType::InternalBus;

	case I2CSPIBusOption::I2CExternal: return I2CBusIterator::FilterType::ExternalBus;

	// Reached for the SPI options and All, for which the I2C iterator is not consulted.
	default: return I2CBusIterator::FilterType::All;
	}
}

bool is_i2c(I2CSPIBusOption option)
{
	return option == I2CSPIBusOption::I2CInternal || option == I2CSPIBusOption::I2CExternal;
}

bool is_spi(I2CSPIBusOption option)
{
	return option == I2CSPIBusOption::SPIInternal || option == I2CSPIBusOption::SPIExternal;
}

} // namespace

// Takes over the selection from cli, so later changes to cli, such as a new custom1, do not affect
// the walk.
BusInstanceIterator::BusInstanceIterator(const char *module_name, const BusCLIArguments &cli,
		uint16_t devid_driver_index) :
	_module_name(module_name),
	_bus_option(cli.bus_option),
	_devid_driver_index(devid_driver_index),
	_i2c_address(cli.i2c_address),
	_spi_bus_iterator(spi_filter(cli.bus_option), devid_driver_index, static_cast<int16_t>(cli.chipselect),
			  cli.requested_bus),
	_i2c_bus_iterator(i2c_filter(cli.bus_option), cli.requested_bus)
{
	// Held until the destructor, also while a verb waits for a work queue. Code run on that queue
	// must therefore not build an iterator of its own: it would block on this mutex while this
	// thread waits for it.
	vyr_mutex_lock(&i2c_spi_module_instances_mutex);
}

BusInstanceIterator::~BusInstanceIterator()
{
	vyr_mutex_unlock(&i2c_spi_module_instances_mutex);
}

// Moves to the next running instance with All, or to the next bus position otherwise. In the
// second case true does not mean that something runs there: callers have to look at instance().
bool BusInstanceIterator::next()
{
	if (_bus_option == I2CSPIBusOption::All) {
		// _walk_started tells the first call from one after the end. In both cases _next_candidate
		// may be null, but only the first may begin at the head of the list.
		I2CSPIInstance *candidate = _walk_started ? _next_candidate : i2c_spi_module_instances.getHead();
		_walk_started = true;

		for (; candidate != nullptr; candidate = candidate->getSibling()) {
			if (strcmp(candidate->_module_name, _module_name) == 0
			    && candidate->_devid_driver_index == _devid_driver_index) {
				_current_instance = candidate;
				// Kept apart so that removing the current instance does not end the walk.
				_next_candidate = candidate->getSibling();
				return true;
			}
		}

		_current_instance = nullptr;
		_next_candidate = nullptr;
		return false;
	}

	// All has returned above, so whatever is not SPI here is I2C.
	const bool found = is_spi(_bus_option) ? _spi_bus_iterator.next() : _i2c_bus_iterator.next();
	// Cleared before the search, so that a position without a match does not keep the instance of
	// the previous one.
	_current_instance = nullptr;

	if (!found) {
		return false;
	}

	for (I2CSPIInstance *instance : i2c_spi_module_instances) {
		// The whole identity has to match. The address counts for I2C only, so one bus can carry
		// several instances of a driver at different addresses. It is narrowed as in the
		// I2CSPIInstance constructor, so both sides compare alike.
		if (strcmp(instance->_module_name, _module_name) == 0 && instance->_bus_option == _bus_option
		    && instance->_bus == bus() && instance->_devid_driver_index == _devid_driver_index
		    && instance->_bus_device_index == busDeviceIndex()
		    && (is_spi(_bus_option) || instance->_i2c_address == static_cast<int8_t>(_i2c_address))) {
			_current_instance = instance;
			break;
		}
	}

	return true;
}

// Unlinks the current instance, which must not be null, and leaves deleting it to the caller. The
// iterator already holds the lock.
void BusInstanceIterator::removeInstance()
{
	i2c_spi_module_instances.remove(_current_instance);
	_current_instance = nullptr;
}

// Needs no locking of its own, since the iterator holds the mutex. The current instance stays as
// it was.
void BusInstanceIterator::addInstance(I2CSPIInstance *instance)
{
	i2c_spi_module_instances.add(instance);
}

board_bus_types BusInstanceIterator::busType() const
{
	if (is_i2c(_bus_option)) {
		return BOARD_I2C_BUS;
	}

	if (is_spi(_bus_option)) {
		return BOARD_SPI_BUS;
	}

	return BOARD_INVALID_BUS;
}

// With All there is no table position, so the number comes from the current instance, or is -1
// before the first and after the last.
int BusInstanceIterator::bus() const
{
	if (is_spi(_bus_option)) {
		return _spi_bus_iterator.bus();
	}

	if (is_i2c(_bus_option)) {
		return _i2c_bus_iterator.bus();
	}

	return _current_instance ? _current_instance->_bus : -1;
}

uint32_t BusInstanceIterator::devid() const
{
	return is_spi(_bus_option) ? _spi_bus_iterator.devid() : 0;
}

uint32_t BusInstanceIterator::DRDYGPIO() const
{
	return is_spi(_bus_option) ? _spi_bus_iterator.DRDYGPIO() : 0;
}

// With All the answer is false whichever bus the current instance is on, because only the bus
// iterators know about external buses.
bool BusInstanceIterator::external() const
{
	if (is_spi(_bus_option)) {
		return _spi_bus_iterator.external();
	}

	if (is_i2c(_bus_option)) {
		return _i2c_bus_iterator.external();
	}

	return false;
}

int BusInstanceIterator::externalBusIndex() const
{
	if (is_spi(_bus_option)) {
		return _spi_bus_iterator.externalBusIndex();
	}

	if (is_i2c(_bus_option)) {
		return _i2c_bus_iterator.externalBusIndex();
	}

	return 0;
}

// An I2C position gives -1, and module_start stores that same value in the instance through the
// config, so the comparison in next() holds for I2C as well.
int BusInstanceIterator::busDeviceIndex() const
{
	if (is_spi(_bus_option)) {
		return _spi_bus_iterator.busDeviceIndex();
	}

	if (is_i2c(_bus_option)) {
		return -1;
	}

	return _current_instance ? _current_instance->_bus_device_index : -1;
}

// Counts by module name alone, across buses and device types. module_start uses the count as the
// number of the new instance, so the first one is #0.
int BusInstanceIterator::runningInstancesCount() const
{
	int count = 0;

	for (I2CSPIInstance *instance : i2c_spi_module_instances) {
		if (strcmp(instance->_module_name, _module_name) == 0) {
			count++;
		}
	}

	return count;
}

// ---- configuration and instances ----

I2CSPIDriverConfig::I2CSPIDriverConfig(const BusCLIArguments &cli, const BusInstanceIterator &iterator,
				       const vyr::wq_config_t &wq) :
	module_name(iterator.moduleName()),
	devid_driver_index(iterator.devidDriverIndex()),
	bus_option(iterator.configuredBusOption()),
	bus_type(iterator.busType()),
	bus(iterator.bus()),
	i2c_address(cli.i2c_address),
	bus_frequency(cli.bus_frequency),
	drdy_gpio(iterator.DRDYGPIO()),
	spi_mode(cli.spi_mode),
	spi_devid(iterator.devid()),
	bus_device_index(iterator.busDeviceIndex()),
	rotation(cli.rotation),
	quiet_start(cli.quiet_start),
	keep_running(cli.keep_running),
	custom1(cli.custom1),
	custom2(cli.custom2),
	custom_data(cli.custom_data),
	wq_config(wq)
{
}

// Records the values by which BusInstanceIterator::next() finds this instance again. They must be
// those the instance was started with, or later verbs will not match it.
I2CSPIInstance::I2CSPIInstance(const I2CSPIDriverConfig &config) :
	_module_name(config.module_name),
	_bus_option(config.bus_option),
	_bus(config.bus),
	_devid_driver_index(config.devid_driver_index),
	_bus_device_index(static_cast<int8_t>(config.bus_device_index)),
	_i2c_address(static_cast<int8_t>(config.i2c_address))
{
}

// The config feeds both bases: the work item gets the name and the queue, the list entry gets the
// identity used for lookups.
I2CSPIDriverBase::I2CSPIDriverBase(const I2CSPIDriverConfig &config) :
	ScheduledWorkItem(config.module_name, config.wq_config),
	I2CSPIInstance(config)
{
}

void I2CSPIDriverBase::exit_and_cleanup()
{
	ScheduleClear();
	// Set after the schedule is cleared, because request_stop_and_wait() takes this flag as the
	// sign that the instance has finished its work.
	_task_exited.store(true);
}

void I2CSPIDriverBase::print_status()
{
	// module_start refuses All, so an instance it started has an I2C or an SPI option and the
	// other branch means SPI.
	if (is_i2c(_bus_option)) {
		VYR_INFO("Running on I2C Bus %i, Address 0x%02X", _bus, static_cast<unsigned>(get_i2c_address()));

	} else {
		VYR_INFO("Running on SPI Bus %i", _bus);
	}
}

namespace
{
// Does no work: request_stop_and_wait() only needs to know that the queue has got as far as this
// job.
void nothing(void *) {}
} // namespace

// Returns true once the instance has confirmed its exit, false after about two seconds (100 waits
// of 20 ms) without an answer. On false the caller must keep the instance, as its queue may still
// run it.
bool I2CSPIDriverBase::request_stop_and_wait()
{
	// The flag is set before the wake-up, so the run that the wake-up causes already sees it.
	_task_should_exit.store(true);
	ScheduleNow();

	// 100 checks 20 ms apart: the instance runs once more and confirms from its queue.
	bool exited = _task_exited.load();

	for (int i = 0; i < 100 && !exited; i++) {
		vyr_usleep(20000);
		exited = _task_exited.load();
	}

	if (!exited) {
		VYR_ERR("Module did not respond to stop request");
		return false;
	}

	// The instance may have confirmed before the wake-up above was queued, so one more run can
	// be queued or running now. Take it off the queue and let the queue's thread finish whatever
	// it runs, so that the caller can delete the instance.
	WorkItem::ScheduleClear();
	// Attached to the instance's own queue. When this empty job has run, a run of the instance
	// that was in progress before it has ended.
	vyr::WorkItemSingleShot barrier(*this, nothing, nullptr);

	if (barrier.attached()) {
		barrier.ScheduleNow();
		barrier.wait();
	}

	return true;
}

// ---- shell verbs ----

namespace
{

// Carries the arguments and the result of one construction across threads through a single void
// pointer. It lives on module_start's stack, which works because module_start waits for the job
// before leaving the scope.
struct Instantiation {
	const I2CSPIDriverConfig *config;
	int runtime_instance;
	I2CSPIDriverBase::instantiate_method instantiate;
	I2CSPIDriverBase *instance;
};

void run_instantiation(void *arg)
{
	Instantiation *job = static_cast<Instantiation *>(arg);
	// Runs on the bus's work queue. module_start reads the result only after wait() has returned.
	job->instance = job->instantiate(*job->config, job->runtime_instance);
}

// Pointers for one custom_method() call on the queue. Both targets must outlive the job, which
// module_custom_method ensures by waiting for it.
struct CustomCall {
	I2CSPIDriverBase *instance;
	const BusCLIArguments *cli;
};

void run_custom_method(void *arg)
{
	CustomCall *call = static_cast<CustomCall *>(arg);
	call->instance->custom_method(*call->cli);
}

} // namespace

// Tries each selected position that has no instance yet and goes on after a failure. Returns 0 if
// at least one instance was started in this call, -1 otherwise.
int I2CSPIDriverBase::module_start(const BusCLIArguments &cli, BusInstanceIterator &iterator,
				   void (*print_usage)(), instantiate_method instantiate)
{
	// All selects from instances that already run, so it offers no bus position to start on.
	if (iterator.configuredBusOption() == I2CSPIBusOption::All) {
		VYR_ERR("need to specify a bus type");
		print_usage();
		return -1;
	}

	bool started = false;

	while (iterator.next()) {
		// A position already in use does not count as started: if all selected ones are taken, the
		// call still returns -1.
		if (iterator.instance() != nullptr) {
			VYR_WARN("Already running on bus %i", iterator.bus());
			continue;
		}

		// Only the bus type and number are filled in, as this id serves just to look up the work
		// queue of that bus.
		device::Device::DeviceId device_id{};
		device_id.devid_s.bus_type = iterator.busType() == BOARD_I2C_BUS ? device::Device::DeviceBusType_I2C
					     : device::Device::DeviceBusType_SPI;
		device_id.devid_s.bus = static_cast<uint8_t>(iterator.bus());

		const vyr::wq_config_t &wq = vyr::device_bus_to_wq(device_id.devid);
		const I2CSPIDriverConfig config{cli, iterator, wq};
		// The count is taken before the new instance is listed. Two free positions with nothing
		// running therefore become #0 and #1 in one call.
		Instantiation job{&config, iterator.runningInstancesCount(), instantiate, nullptr};

		{
			// Construct on the bus's own thread, so the first register accesses of the new
			// instance never run beside those of the bus's other devices.
			vyr::WorkItemSingleShot initializer(wq, run_instantiation, &job);

			if (!initializer.attached()) {
				continue; // the queue could not be had (reported by the work item)
			}

			initializer.ScheduleNow();
			// job and config are local to this pass of the loop, so the queue has to be done with
			// them before it goes on.
			initializer.wait();
		}

		I2CSPIDriverBase *instance = job.instance;

		// The driver made no instance at this position; the remaining positions are still tried.
		if (instance == nullptr) {
			continue;
		}

		// With a stored address of 0 the lookup in next() would compare it with the real one and
		// miss this instance on I2C. The message is the only consequence here: the instance is
		// still listed.
		if (cli.i2c_address != 0 && instance->_i2c_address == 0) {
			VYR_ERR("Bug: driver %s does not pass the I2C address to I2CSPIDriverBase", iterator.moduleName());
		}

		iterator.addInstance(instance);
		started = true;

		char line[VYR_LOG_LINE_SIZE];
		int len;

		if (iterator.busType() == BOARD_SPI_BUS) {
			len = snprintf(line, sizeof(line), "%s #%i on SPI bus %d", iterator.moduleName(), job.runtime_instance,
				       iterator.bus());

			if (iterator.external()) {
				// External SPI buses are selected by their place in the table, not by the bus
				// number printed before. The first external bus is -b 1 even if its number is 5,
				// so the line spells out the value to use.
				len += snprintf(line + len, sizeof(line) - len, " (external, equal to '-b %i')",
						iterator.externalBusIndex());
			}

		} else {
			len = snprintf(line, sizeof(line), "%s #%i on I2C bus %d", iterator.moduleName(), job.runtime_instance,
				       iterator.bus());

			if (iterator.external()) {
				len += snprintf(line + len, sizeof(line) - len, " (external)");
			}

			if (instance->get_i2c_address() != 0) {
				len += snprintf(line + len, sizeof(line) - len, " address 0x%X",
						static_cast<unsigned>(instance->get_i2c_address()));
			}
		}

		if (cli.rotation != 0 && len < static_cast<int>(sizeof(line))) {
			snprintf(line + len, sizeof(line) - len, " rotation %d", static_cast<int>(cli.rotation));
		}

		VYR_INFO_RAW("%s\n", line);
	}

	if (started) {
		return 0;
	}

	// A quiet start drops the messages only; the result is still -1.
	if (!cli.quiet_start) {
		static constexpr char kNoInstance[] = "no instance started (no device on bus?)";

		// The milder warning applies only if -b names an external I2C bus. Without -b the failure
		// is logged as an error.
		if (iterator.busType() == BOARD_I2C_BUS && cli.requested_bus != -1
		    && vyr_i2c_bus_external(cli.requested_bus)) {
			// An external bus may simply have nothing plugged in.
			VYR_WARN("%s: %s", vyr_get_taskname(), kNoInstance);

		} else {
			VYR_ERR("%s: %s", vyr_get_taskname(), kNoInstance);
		}

		if (iterator.busType() == BOARD_I2C_BUS && cli.i2c_address == 0) {
			VYR_ERR("%s: driver does not set i2c address", vyr_get_taskname());
		}
	}

	return -1;
}

// Stops each selected instance in turn and goes on after one that does not respond. Returns 0 only
// if at least one was found and all of them stopped.
int I2CSPIDriverBase::module_stop(BusInstanceIterator &iterator)
{
	bool found = false;
	bool all_stopped = true;

	while (iterator.next()) {
		if (iterator.instance() == nullptr) {
			continue;
		}

		found = true;
		// The list holds the I2CSPIInstance base. The downcast is valid because module_start adds
		// I2CSPIDriverBase objects.
		I2CSPIDriverBase *instance = static_cast<I2CSPIDriverBase *>(iterator.instance());

		if (instance->request_stop_and_wait()) {
			// Unlinked before it is deleted, because the list runs through the instances
			// themselves and would otherwise keep a pointer to freed memory.
			iterator.removeInstance();
			delete instance;

		} else {
			// Its queue may still run it: keep it listed rather than free it.
			all_stopped = false;
		}
	}

	if (!found) {
		VYR_ERR("Not running");
		return -1;
	}

	return all_stopped ? 0 : -1;
}

// Prints from the calling thread, not from the work queue. The iterator's lock keeps another stop
// from deleting an instance in the meantime.
int I2CSPIDriverBase::module_status(BusInstanceIterator &iterator)
{
	bool found = false;

	while (iterator.next()) {
		if (iterator.instance() != nullptr) {
			found = true;
			static_cast<I2CSPIDriverBase *>(iterator.instance())->print_status();
		}
	}

	if (!found) {
		VYR_INFO("Not running");
		return -1;
	}

	return 0;
}

// Calls custom_method() on each selected instance, one after the other. The result is 0 even if
// none was running.
int I2CSPIDriverBase::module_custom_method(const BusCLIArguments &cli, BusInstanceIterator &iterator,
		bool run_on_work_queue)
{
	while (iterator.next()) {
		if (iterator.instance() == nullptr) {
			continue;
		}

		I2CSPIDriverBase *instance = static_cast<I2CSPIDriverBase *>(iterator.instance());

		// On the instance's own queue the method takes its turn with the driver's regular runs.
		// Otherwise it runs on the caller's thread and may overlap with them, so the driver has to
		// allow for that.
		if (run_on_work_queue) {
			CustomCall call{instance, &cli};
			vyr::WorkItemSingleShot runner(*instance, run_custom_method, &call);

			if (runner.attached()) {
				runner.ScheduleNow();
				// call is on this stack frame and is used by the queue's thread, so the loop must
				// not go on before the job is done.
				runner.wait();
			}

		} else {
			instance->custom_method(cli);
		}
	}

	return 0;
}
