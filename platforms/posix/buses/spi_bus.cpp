/*
 * Host model of the processor's SPI buses: the buses of the board's SPI table, each with device
 * models at chip-select pins. A model takes part in a transfer while its chip-select pin is an
 * output driven low; with no device selected the data line is pulled up and reads 0xFF.
 */
#include "bus_internal.h"

#include <vyr/bus_tables.h>
#include <vyr/bus_model.h>
#include <vyr/gpio.h>
#include <vyr/lockstep.h>
#include <vyr/spi.h>
#include <vyr/tim_model.h>

#include <errno.h>
#include <string.h>

// Parts of spi_dev_s, the interface's own type, so not in an anonymous namespace.
struct SpiSlot {
	uint32_t cs_pin; // port and pin bits only
	vyr::SPIDeviceModel *model;
	bool selected;
};

using spi_select_fn = void (*)(spi_dev_s *, uint32_t, bool);

struct spi_dev_s {
	int bus;
	spi_select_fn select;
	pthread_mutex_t lock;
	bool locked;
	uint32_t frequency;
	int mode;
	int bits;
	uint32_t exchanges;
	uint32_t empty_exchanges;
	uint32_t selects;
	SpiSlot slots[VYR_SPI_BUS_MAX_DEVICES];
};

namespace
{

constexpr uint32_t kPinMask = VYR_GPIO_PORT_MASK | VYR_GPIO_PIN_MASK;

spi_dev_s g_spi_buses[VYR_SPI_BUS_ENTRIES];
pthread_once_t g_spi_once = PTHREAD_ONCE_INIT;

void init_spi_buses()
{
	for (spi_dev_s &dev : g_spi_buses) {
		pthread_mutexattr_t attr;
		pthread_mutexattr_init(&attr);
		// The bus lock is not recursive; taking it twice is a driver bug the chip would hang on.
		pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
		pthread_mutex_init(&dev.lock, &attr);
		pthread_mutexattr_destroy(&attr);
		dev.bits = 8;
	}
}

spi_select_fn select_of(int bus)
{
	switch (bus) {
	case 1: return stm32_spi1select;

	case 2: return stm32_spi2select;

	case 3: return stm32_spi3select;

	case 4: return stm32_spi4select;

	default: return nullptr;
	}
}

/* The bus state of bus number `bus`, or null when the board has no such bus. */
spi_dev_s *find_spi_bus(int bus)
{
	pthread_once(&g_spi_once, init_spi_buses);

	for (int i = 0; i < VYR_SPI_BUS_ENTRIES; i++) {
		if (vyr_spi_buses[i].bus != -1 && vyr_spi_buses[i].bus == bus) {
			spi_dev_s &dev = g_spi_buses[i];
			dev.bus = bus;
			dev.select = select_of(bus);

			if (dev.select == nullptr) {
				// The chip's driver is built for buses 1-4; a table with another bus is a board
				// that this build cannot run.
				vyr::buses::fault("SPI%d is in the board's table but has no chip-select function", bus);
			}

			return &dev;
		}
	}

	return nullptr;
}

spi_dev_s *checked_spi(spi_dev_s *dev)
{
	for (spi_dev_s &b : g_spi_buses) {
		if (dev == &b) {
			return dev;
		}
	}

	vyr::buses::fault("not an SPI bus handle: %p", static_cast<void *>(dev));
}

bool asserted(uint32_t cs_pin)
{
	const vyr_gpio_view pin = vyr_gpio_model_pin(cs_pin);
	return pin.configured && pin.mode == VYR_GPIO_OUTPUT && !pin.level;
}

/* Follows the chip-select pins: tells models their pin went low or high. */
void update_selection(spi_dev_s *dev)
{
	for (SpiSlot &slot : dev->slots) {
		if (slot.model == nullptr) {
			continue;
		}

		const bool now = asserted(slot.cs_pin);

		if (now && !slot.selected) {
			slot.selected = true;
			slot.model->spi_select();

		} else if (!now && slot.selected) {
			slot.selected = false;
			slot.model->spi_deselect();
		}
	}
}

bool is_chip_select(int bus, uint32_t cs_pin)
{
	for (const vyr_spi_bus_t &entry : vyr_spi_buses) {
		if (entry.bus != bus) {
			continue;
		}

		for (const vyr_spi_bus_device_t &d : entry.devices) {
			if (d.cs_gpio != 0 && (d.cs_gpio & kPinMask) == (cs_pin & kPinMask)) {
				return true;
			}
		}
	}

	return false;
}

} // namespace

spi_dev_s *vyr_spibus_initialize(int bus)
{
	vyr::buses::Lock lock;
	return find_spi_bus(bus);
}

int vyr_spi_bus_number(const spi_dev_s *dev)
{
	return dev ? dev->bus : -1;
}

int vyr_spi_lock(spi_dev_s *dev, bool lock)
{
	checked_spi(dev);
	// A driver holds the bus across its waits: on the lockstep clock another task that wants it
	// meanwhile must park on the clock's books, not block in the host with the turn held.
	int r = 0;

	if (!lock) {
		r = pthread_mutex_unlock(&dev->lock);

		if (r == 0 && vyr_lockstep_active()) {
			vyr_lockstep_host_mutex_unlocked(&dev->lock);
		}

	} else {
		r = vyr_lockstep_active() ? -vyr_lockstep_host_mutex_lock(&dev->lock) : pthread_mutex_lock(&dev->lock);
	}

	if (r != 0) {
		vyr::buses::fault("SPI%d: bus lock %s failed (%d): taken twice or given back by another thread",
				  dev->bus, lock ? "take" : "give", r);
	}

	vyr::buses::Lock model_lock;
	dev->locked = lock;
	return 0;
}

void vyr_spi_select(spi_dev_s *dev, uint32_t devid, bool selected)
{
	checked_spi(dev);
	dev->select(dev, devid, selected);

	vyr::buses::Lock lock;

	if (selected) {
		dev->selects++;
	}

	update_selection(dev);
}

uint32_t vyr_spi_setfrequency(spi_dev_s *dev, uint32_t frequency)
{
	vyr::buses::Lock lock;
	checked_spi(dev)->frequency = frequency;
	return frequency;
}

void vyr_spi_setmode(spi_dev_s *dev, spi_mode_e mode)
{
	vyr::buses::Lock lock;
	checked_spi(dev)->mode = mode;
}

void vyr_spi_setbits(spi_dev_s *dev, int nbits)
{
	vyr::buses::Lock lock;

	if (nbits != 8) {
		vyr::buses::fault("SPI%d: %d-bit words are not modelled", checked_spi(dev)->bus, nbits);
	}

	checked_spi(dev)->bits = nbits;
}

int vyr_spi_exchange(spi_dev_s *dev, const void *txbuffer, void *rxbuffer, size_t nwords)
{
	vyr::buses::Lock lock;
	checked_spi(dev);
	dev->exchanges++;
	update_selection(dev);

	SpiSlot *selected = nullptr;

	for (SpiSlot &slot : dev->slots) {
		if (slot.model != nullptr && slot.selected) {
			if (selected != nullptr) {
				vyr::buses::fault("SPI%d: two devices selected at once", dev->bus);
			}

			selected = &slot;
		}
	}

	const uint8_t *tx = static_cast<const uint8_t *>(txbuffer);
	uint8_t *rx = static_cast<uint8_t *>(rxbuffer);

	if (selected == nullptr) {
		dev->empty_exchanges++;

		if (rx) {
			memset(rx, 0xff, nwords);
		}

		return 0;
	}

	vyr::SPIDeviceModel *model = selected->model;
	const vyr::BusFault fault = model->begin_transfer(dev->frequency);
	bool misuse = model->max_frequency() != 0 && dev->frequency > model->max_frequency();

	if (!(model->supported_modes() & (1u << dev->mode))) {
		model->count_misuse();
		misuse = true;
	}

	if (fault == vyr::BusFault::fail || fault == vyr::BusFault::nack) {
		// The device does not answer: the pulled-up line reads ones. A nack moreover fails the
		// transfer itself, as a bus error does on the chip.
		if (rx) {
			memset(rx, 0xff, nwords);
		}

		return fault == vyr::BusFault::nack ? -EIO : 0;
	}

	model->spi_exchange(tx, rx, nwords);

	if (rx && (fault == vyr::BusFault::garbage || misuse)) {
		model->noise(rx, nwords);
	}

	return 0;
}

int vyr_spi_model_attach(int bus, uint32_t cs_pin, vyr::SPIDeviceModel *model)
{
	vyr::buses::Lock lock;
	spi_dev_s *dev = find_spi_bus(bus);

	if (dev == nullptr) {
		return -ENODEV;
	}

	if (model == nullptr || !is_chip_select(bus, cs_pin)) {
		return -EINVAL;
	}

	if (model->attached()) {
		return -EBUSY;
	}

	SpiSlot *free_slot = nullptr;

	for (SpiSlot &slot : dev->slots) {
		if (slot.model != nullptr && slot.cs_pin == (cs_pin & kPinMask)) {
			return -EEXIST;
		}

		if (slot.model == nullptr && free_slot == nullptr) {
			free_slot = &slot;
		}
	}

	// There are as many slots as chip selects in a table entry, so one is always free here.
	free_slot->cs_pin = cs_pin & kPinMask;
	free_slot->model = model;
	free_slot->selected = false;
	model->set_attached(true);
	return 0;
}

int vyr_spi_model_detach(int bus, uint32_t cs_pin)
{
	vyr::buses::Lock lock;
	spi_dev_s *dev = find_spi_bus(bus);

	if (dev == nullptr) {
		return -ENODEV;
	}

	for (SpiSlot &slot : dev->slots) {
		if (slot.model != nullptr && slot.cs_pin == (cs_pin & kPinMask)) {
			slot.model->set_attached(false);
			slot = SpiSlot{};
			return 0;
		}
	}

	return -ENOENT;
}

int vyr_spi_model_bus(int bus, vyr_spi_bus_view *view)
{
	vyr::buses::Lock lock;
	const spi_dev_s *dev = find_spi_bus(bus);

	if (dev == nullptr || view == nullptr) {
		return -ENODEV;
	}

	view->frequency = dev->frequency;
	view->mode = dev->mode;
	view->bits = dev->bits;
	view->exchanges = dev->exchanges;
	view->empty_exchanges = dev->empty_exchanges;
	view->selects = dev->selects;
	view->locked = dev->locked;
	return 0;
}

namespace vyr
{
namespace buses
{

void spi_detach_locked(const BusDeviceModel *model)
{
	for (spi_dev_s &dev : g_spi_buses) {
		for (SpiSlot &slot : dev.slots) {
			if (slot.model == model) {
				slot = SpiSlot{};
			}
		}
	}
}

void spi_reset_locked()
{
	pthread_once(&g_spi_once, init_spi_buses);

	for (spi_dev_s &dev : g_spi_buses) {
		for (SpiSlot &slot : dev.slots) {
			if (slot.model != nullptr) {
				slot.model->set_attached(false);
			}

			slot = SpiSlot{};
		}

		dev.exchanges = 0;
		dev.empty_exchanges = 0;
		dev.selects = 0;
	}
}

} // namespace buses
} // namespace vyr
