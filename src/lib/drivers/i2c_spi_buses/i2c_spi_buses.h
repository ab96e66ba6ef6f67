/*
 * Bus-driver framework: start, stop and status of I2C and SPI drivers from the shell.
 *
 * A driver's command entry fills BusCLIArguments with its defaults, parses the common bus
 * options with getOpt(), builds a BusInstanceIterator over the buses the options select and
 * calls I2CSPIDriver<T>::module_start / module_stop / module_status / module_custom_method:
 *
 *   extern "C" int mydrv_main(int argc, char *argv[])
 *   {
 *       BusCLIArguments cli{true, false};          // I2C only
 *       cli.default_i2c_frequency = 400000;
 *       cli.i2c_address = 0x1E;                     // default address, -a accepted
 *       int ch;
 *       while ((ch = cli.getOpt(argc, argv, "T:")) != EOF) { ... own options ... }
 *       const char *verb = cli.optArg();
 *       if (!verb) { MyDriver::print_usage(); return -1; }
 *       BusInstanceIterator iterator(MODULE_NAME, cli, DRV_TYPE);
 *       if (!strcmp(verb, "start")) return MyDriver::module_start(cli, iterator);
 *       ...
 *   }
 *
 * bus_sensor_command.hpp holds this parsing and dispatch once for all drivers
 * (bus_sensor_main() and bus_driver_main<Driver>()).
 *
 * Common options: -I/-X internal/external I2C, -a address, -s/-S internal/external SPI, -c chip
 * select, -m SPI mode, -k keep running, -b bus, -f frequency (kHz), -q quiet, -R rotation.
 *
 * Each started instance is a scheduled work item on its bus's queue (device_bus_to_wq), so all
 * devices of one bus are served by one thread; it is constructed on that thread. Running
 * instances of all drivers are kept in one list; every command walks it with
 * i2c_spi_module_instances_mutex held (for the iterator's lifetime).
 *
 * Messages are console log lines of module "SPI_I2C"; the line that reports a started instance
 * is plain console output.
 */
#pragma once

#include <lib/conversion/rotation.h>
#include <lib/drivers/device/bus_tables.h>
#include <containers/List.hpp>
#include <vyr/sem.h>
#include <vyr/spi.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>

#include <stdint.h>

#include <new>

enum class I2CSPIBusOption : uint8_t {
	All = 0,
	I2CInternal = 1,
	I2CExternal = 2,
	SPIInternal = 3,
	SPIExternal = 4,
};

enum board_bus_types {
	BOARD_INVALID_BUS = 0,
	BOARD_SPI_BUS = 1,
	BOARD_I2C_BUS = 2,
};

/* The common bus options of a driver's command line, and the driver's defaults for them. */
class BusCLIArguments
{
public:
	BusCLIArguments(bool i2c_support, bool spi_support) : _i2c_support(i2c_support), _spi_support(spi_support) {}

	/*
	 * Parses the next option. Common options are consumed here; each of the driver's own option
	 * letters (options, as for vyr_getopt) is returned with its value in optArg(). -1 at the end
	 * of the options (optArg() is then the verb, or null), and on any error: a driver without
	 * its default frequencies, a driver letter that clashes with a common one ("conflicting
	 * option: %c"), too many letters ("too many options"), an unknown option or a missing value,
	 * an invalid rotation. After an error optArg() is null.
	 */
	int getOpt(int argc, char *argv[], const char *options);

	/* The value of the last driver option, or after the end the verb (null when there is none). */
	const char *optArg() const { return _optarg; }
	const char *optarg() const { return _optarg; }

	/* Parses the common options only; returns the verb, or null on error or without one. */
	const char *parseDefaultArguments(int argc, char *argv[]);

	I2CSPIBusOption bus_option{I2CSPIBusOption::All};
	int requested_bus{-1};        // -b, -1 = any
	int bus_frequency{0};         // Hz; the driver's default for the chosen bus kind without -f
	int chipselect{-1};           // -c, -1 = any
	spi_mode_e spi_mode{SPIDEV_MODE3};
	uint8_t i2c_address{0};       // the driver's default (0: the driver takes no -a), or -a
	bool quiet_start{false};      // -q: no message when nothing started
	bool keep_running{false};     // -k (drivers that set support_keep_running)
	Rotation rotation{ROTATION_NONE}; // -R
	int custom1{0};               // free for the driver
	int custom2{0};
	void *custom_data{nullptr};

	int default_spi_frequency{-1}; // Hz, -1 = not set; must be set by SPI drivers
	int default_i2c_frequency{-1}; // Hz, -1 = not set; must be set by I2C drivers
	bool support_keep_running{false};

private:
	enum class State : uint8_t { fresh, parsing, done, failed };

	bool validateConfiguration();
	bool buildOptions(const char *driver_options);
	int fail();

	char _options[32] {};
	size_t _common_options{0}; // leading letters of _options that are the common ones
	int _optind{1};
	const char *_optarg{nullptr};
	State _state{State::fresh};
	const bool _i2c_support;
	const bool _spi_support;
};

/* SPI buses and device slots of the board's SPI table that match the options. */
class SPIBusIterator
{
public:
	enum class FilterType : uint8_t {
		InternalBus = 0,
		ExternalBus = 1,
	};

	/* chipselect: -1 = any; bus: -1 = any (internal), the external bus index (external). */
	SPIBusIterator(FilterType filter, uint16_t devid_driver_index, int16_t chipselect, int bus);

	/* Moves to the next matching device slot; false when there is none. */
	bool next();

	/* Valid after next() returned true. */
	int bus() const { return vyr_spi_buses[_index].bus; }
	uint32_t devid() const { return device().devid; }
	uint32_t DRDYGPIO() const { return device().drdy_gpio; }
	bool external() const { return vyr_spi_bus_external(vyr_spi_buses[_index]); }
	int externalBusIndex() const { return _external_bus_counter; }
	int busDeviceIndex() const { return _bus_device_index; }

private:
	const vyr_spi_bus_device_t &device() const { return vyr_spi_buses[_index].devices[_bus_device_index]; }

	const FilterType _filter;
	const uint16_t _devid_driver_index;
	const int16_t _chipselect;
	const int _bus;
	int _index{0};
	int _external_bus_counter{1};
	int _bus_device_index{-1};
};

/* I2C buses of the board's I2C table that match the options. */
class I2CBusIterator
{
public:
	enum class FilterType : uint8_t {
		All = 0,
		InternalBus = 1,
		ExternalBus = 2,
	};

	/* bus: the bus number, -1 = any. */
	I2CBusIterator(FilterType filter, int bus) : _filter(filter), _bus(bus) {}

	bool next();

	/* Valid after next() returned true. */
	int bus() const { return vyr_i2c_buses[_index].bus; }
	bool external() const { return vyr_i2c_buses[_index].is_external; }
	int externalBusIndex() const { return _external_bus_counter; }

private:
	const FilterType _filter;
	const int _bus;
	int _index{-1};
	int _external_bus_counter{0};
};

class I2CSPIInstance;
class I2CSPIDriverBase;
struct I2CSPIDriverConfig;

/*
 * Walks the bus positions the options select (bus option I2C or SPI), or, without a bus option,
 * the running instances of the module. At each position instance() is the running instance of
 * the module there, or null. Holds i2c_spi_module_instances_mutex for its whole life, so it is
 * built inside the command's task and not kept.
 */
class BusInstanceIterator
{
public:
	BusInstanceIterator(const char *module_name, const BusCLIArguments &cli, uint16_t devid_driver_index);
	~BusInstanceIterator();

	BusInstanceIterator(const BusInstanceIterator &) = delete;
	BusInstanceIterator &operator=(const BusInstanceIterator &) = delete;

	bool next();

	I2CSPIInstance *instance() const { return _current_instance; }
	/* Unlinks the current instance from the running list (the caller deletes it). */
	void removeInstance();
	/* Appends a new instance to the running list. */
	void addInstance(I2CSPIInstance *instance);

	board_bus_types busType() const;
	I2CSPIBusOption configuredBusOption() const { return _bus_option; }
	int bus() const;
	uint32_t devid() const;
	uint32_t DRDYGPIO() const;
	bool external() const;
	int externalBusIndex() const;
	int busDeviceIndex() const;
	/* Running instances of this module (all buses). */
	int runningInstancesCount() const;

	const char *moduleName() const { return _module_name; }
	uint16_t devidDriverIndex() const { return _devid_driver_index; }
	uint8_t i2cAddress() const { return _i2c_address; }

private:
	const char *const _module_name;
	const I2CSPIBusOption _bus_option;
	const uint16_t _devid_driver_index;
	const uint8_t _i2c_address;
	SPIBusIterator _spi_bus_iterator;
	I2CBusIterator _i2c_bus_iterator;
	I2CSPIInstance *_current_instance{nullptr};
	I2CSPIInstance *_next_candidate{nullptr}; // walk of the running list (no bus option)
	bool _walk_started{false};
};

/* Everything a new driver instance needs, from the arguments and the iterator's position. */
struct I2CSPIDriverConfig {
	I2CSPIDriverConfig(const BusCLIArguments &cli, const BusInstanceIterator &iterator, const vyr::wq_config_t &wq);

	const char *module_name;
	uint16_t devid_driver_index;
	I2CSPIBusOption bus_option;
	board_bus_types bus_type;
	int bus;
	uint8_t i2c_address;
	int bus_frequency;
	uint32_t drdy_gpio;
	spi_mode_e spi_mode;
	uint32_t spi_devid;
	int bus_device_index;
	Rotation rotation;
	bool quiet_start;
	bool keep_running;
	int custom1;
	int custom2;
	void *custom_data;
	const vyr::wq_config_t &wq_config;
};

/* Where a running instance sits: the list node of the running-instance list. */
class I2CSPIInstance : public ListNode<I2CSPIInstance *>
{
public:
	virtual ~I2CSPIInstance() = default;

	/* The address the driver talks to (it may move to another one while probing). */
	virtual int8_t get_i2c_address() { return _i2c_address; }

protected:
	explicit I2CSPIInstance(const I2CSPIDriverConfig &config);

	friend class BusInstanceIterator;
	friend class I2CSPIDriverBase;

	const char *_module_name;
	const I2CSPIBusOption _bus_option;
	const int _bus;
	const uint16_t _devid_driver_index;
	const int8_t _bus_device_index;
	int8_t _i2c_address;
};

/* Base of every bus driver instance: a scheduled work item on its bus's queue. */
class I2CSPIDriverBase : public vyr::ScheduledWorkItem, public I2CSPIInstance
{
public:
	using instantiate_method = I2CSPIDriverBase *(*)(const I2CSPIDriverConfig &config, int runtime_instance);

	/*
	 * Starts one instance on each selected bus position that has none yet, constructing it on
	 * the bus's work-queue thread. 0 when at least one started; -1 otherwise (with the reasons
	 * printed unless -q), and with the usage when no bus option was given.
	 */
	static int module_start(const BusCLIArguments &cli, BusInstanceIterator &iterator, void (*print_usage)(),
				instantiate_method instantiate);

	/*
	 * Stops and deletes each matching running instance (it finishes its current cycle first).
	 * 0; -1 when none runs ("Not running") or one did not confirm its exit within 2 s (it is
	 * then left running in the list rather than deleted under its queue).
	 */
	static int module_stop(BusInstanceIterator &iterator);

	/* print_status() of each matching instance; -1 with "Not running" when none. */
	static int module_status(BusInstanceIterator &iterator);

	/* custom_method(cli) of each matching instance, on the instance's queue (waiting for it) or
	 * directly. 0 (also when none runs). */
	static int module_custom_method(const BusCLIArguments &cli, BusInstanceIterator &iterator,
					bool run_on_work_queue = true);

	virtual void print_status();
	virtual void custom_method(const BusCLIArguments &cli) {}

protected:
	explicit I2CSPIDriverBase(const I2CSPIDriverConfig &config);
	~I2CSPIDriverBase() override = default;

	/* Clears the schedule and marks the instance exited (last thing its work item does). */
	virtual void exit_and_cleanup();

	bool should_exit() const { return _task_should_exit.load(); }

	vyr::atomic<bool> _task_should_exit{false};
	vyr::atomic<bool> _task_exited{false};

private:
	/* Asks the instance to stop; true once it confirmed within 2 s. */
	bool request_stop_and_wait();
};

/*
 * I2CSPIDriver<T>: the base of driver T. T provides:
 *   void RunImpl();                       one cycle on the bus's queue
 *   static void print_usage();
 *   int init();                           (through device::I2C / device::SPI) 0 = started
 * and optionally its own
 *   static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance);
 * which otherwise is instantiate_default (construct from the configuration, then init()).
 */
template<class T>
class I2CSPIDriver : public I2CSPIDriverBase
{
public:
	static int module_start(const BusCLIArguments &cli, BusInstanceIterator &iterator)
	{
		return I2CSPIDriverBase::module_start(cli, iterator, &T::print_usage, &T::instantiate);
	}

	static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance)
	{
		return instantiate_default(config, runtime_instance);
	}

	/* Creates a T from the configuration and runs its init(); null (and the object deleted)
	 * when init() fails, null with "alloc failed" when memory runs out. */
	static I2CSPIDriverBase *instantiate_default(const I2CSPIDriverConfig &config, int runtime_instance);

protected:
	explicit I2CSPIDriver(const I2CSPIDriverConfig &config) : I2CSPIDriverBase(config) {}
	~I2CSPIDriver() override = default;

	void Run() final
	{
		if (_task_exited.load()) {
			return; // a run that the stop request queued after the instance had confirmed
		}

		static_cast<T *>(this)->RunImpl();

		if (should_exit()) {
			exit_and_cleanup();
		}
	}
};

/* Prints "alloc failed" (module "SPI_I2C"). */
void i2c_spi_report_alloc_failure();

template<class T>
I2CSPIDriverBase *I2CSPIDriver<T>::instantiate_default(const I2CSPIDriverConfig &config, int runtime_instance)
{
	T *instance = new (std::nothrow) T(config);

	if (instance == nullptr) {
		i2c_spi_report_alloc_failure();
		return nullptr;
	}

	if (instance->init() != 0) {
		delete instance;
		return nullptr;
	}

	return instance;
}

/* The running instances of all bus drivers and the mutex that guards the list. */
extern List<I2CSPIInstance *> i2c_spi_module_instances;
extern vyr_mutex_t i2c_spi_module_instances_mutex;
