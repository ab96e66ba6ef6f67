/*
 * Host model of the processor's I2C buses: the buses of the board's I2C table, each with a table
 * of device models by 7-bit address. An address without a model is not acknowledged.
 */
#include "bus_internal.h"

#include <vyr/bus_tables.h>
#include <vyr/bus_model.h>
#include <vyr/i2c.h>

#include <errno.h>
#include <string.h>

// One bus of the board. `models` is indexed by the 7-bit address, hence 128 slots, and the bus
// does not free what it points to. `log` is a ring: log_next is the slot to be written next, and
// log_count stops at VYR_I2C_LOG_SIZE.
struct i2c_master_s {
	int bus;
	unsigned opens;
	uint32_t transfers;
	uint32_t resets;
	vyr::I2CDeviceModel *models[128];
	vyr_i2c_log_entry log[VYR_I2C_LOG_SIZE];
	unsigned log_next;
	unsigned log_count;
};

namespace
{

i2c_master_s g_i2c_buses[VYR_I2C_BUS_ENTRIES];

/* The bus state of bus number `bus`, or null when the board has no such bus. */
i2c_master_s *find_i2c_bus(int bus)
{
	// Entry i of the board's table and g_i2c_buses[i] belong together. An entry with bus -1 does
	// not match even when -1 is asked for.
	for (int i = 0; i < VYR_I2C_BUS_ENTRIES; i++) {
		if (vyr_i2c_buses[i].bus != -1 && vyr_i2c_buses[i].bus == bus) {
			g_i2c_buses[i].bus = bus;
			return &g_i2c_buses[i];
		}
	}

	return nullptr;
}

// Compares addresses only, so a stray pointer is turned down without being read.
bool valid_i2c_bus(const i2c_master_s *dev)
{
	for (const i2c_master_s &b : g_i2c_buses) {
		if (dev == &b) {
			return true;
		}
	}

	return false;
}

void record_i2c_entry(i2c_master_s *dev, const vyr_i2c_log_entry &entry)
{
	dev->log[dev->log_next] = entry;
	dev->log_next = (dev->log_next + 1) % VYR_I2C_LOG_SIZE;

	if (dev->log_count < VYR_I2C_LOG_SIZE) {
		dev->log_count++;
	}
}

// Plays the messages against the models and stops at the first error. `current` is the device last
// addressed, so a message flagged I2C_M_NOSTART goes on with it. Message 0 takes the address phase
// whatever its flags, so `current` is set before the data phase. The caller has checked addresses
// and buffers and holds the lock.
int run_i2c_transaction(i2c_master_s *dev, i2c_msg_s *msgs, int count, vyr_i2c_log_entry &entry)
{
	vyr::I2CDeviceModel *current = nullptr;
	vyr::BusFault fault = vyr::BusFault::none;
	bool misuse = false;
	int result = 0;

	for (int i = 0; i < count && result == 0; i++) {
		i2c_msg_s &msg = msgs[i];
		const bool read = (msg.flags & I2C_M_READ) != 0;

		if (i == 0 || !(msg.flags & I2C_M_NOSTART)) {
			// Address phase (start or repeated start).
			vyr::I2CDeviceModel *model = dev->models[msg.addr];

			if (model == nullptr || !model->i2c_acknowledges()) {
				result = -ENXIO;
				break;
			}

			if (model != current) {
				// A repeated start to the same device continues its transaction; another
				// device's address ends the first one's part.
				if (current != nullptr) {
					current->i2c_stop();
				}

				current = model;
				// Drawn once per device part: a register-pointer write followed by a read from the
				// same address uses up one injected fault, not two, and the frequency checked is
				// that of the first message.
				fault = model->begin_transfer(msg.frequency);
				misuse = model->max_frequency() != 0 && msg.frequency > model->max_frequency();

				if (fault == vyr::BusFault::nack) {
					result = -ENXIO;
					break;
				}

				if (fault == vyr::BusFault::fail) {
					result = -EIO;
					break;
				}

				model->i2c_start();
			}
		}

		if (read) {
			result = current->i2c_read(msg.buffer, static_cast<size_t>(msg.length));

			// The model is read first, so a register model's pointer moves as usual, and then the
			// bytes are overwritten with noise. Running too fast spoils reads only; written data
			// reaches the model unchanged.
			if (result == 0 && (fault == vyr::BusFault::garbage || misuse)) {
				current->noise(msg.buffer, static_cast<size_t>(msg.length));
			}

		} else {
			result = current->i2c_write(msg.buffer, static_cast<size_t>(msg.length));
		}
	}

	if (current != nullptr) {
		current->i2c_stop();
	}

	return result;
}

} // namespace

i2c_master_s *vyr_i2cbus_initialize(int bus)
{
	vyr::buses::Lock lock;
	i2c_master_s *dev = find_i2c_bus(bus);

	if (dev != nullptr) {
		dev->opens++;
	}

	return dev;
}

int vyr_i2cbus_uninitialize(i2c_master_s *dev)
{
	vyr::buses::Lock lock;

	if (dev == nullptr || !valid_i2c_bus(dev) || dev->opens == 0) {
		return -EINVAL;
	}

	dev->opens--;
	return 0;
}

int vyr_i2c_bus_number(const i2c_master_s *dev)
{
	return dev ? dev->bus : -1;
}

int vyr_i2c_reset(i2c_master_s *dev)
{
	vyr::buses::Lock lock;

	if (dev == nullptr || !valid_i2c_bus(dev)) {
		return -EINVAL;
	}

	dev->resets++;
	return 0;
}

int vyr_i2c_transfer(i2c_master_s *dev, i2c_msg_s *msgs, int count)
{
	if (dev == nullptr || msgs == nullptr || count <= 0) {
		return -EINVAL;
	}

	// All messages are checked before any model is touched, so a bad one later in the list cannot
	// leave a half-done transaction. A length of 0 may come with a null buffer.
	for (int i = 0; i < count; i++) {
		if (msgs[i].addr > 0x7f || msgs[i].length < 0 || (msgs[i].length > 0 && msgs[i].buffer == nullptr)) {
			return -EINVAL;
		}
	}

	vyr::buses::Lock lock;

	if (!valid_i2c_bus(dev)) {
		return -EINVAL;
	}

	if (dev->opens == 0) {
		vyr::buses::fault("I2C%d: transfer on a bus that is not open", dev->bus);
	}

	vyr_i2c_log_entry entry{};
	entry.addr = msgs[0].addr;
	entry.frequency = msgs[0].frequency;
	entry.messages = static_cast<uint8_t>(count > 255 ? 255 : count);

	for (int i = 0; i < count; i++) {
		if (msgs[i].flags & I2C_M_READ) {
			entry.read_len = static_cast<uint16_t>(entry.read_len + msgs[i].length);
			continue;
		}

		// write_len goes on growing past what `written` can hold, so a reader of the entry must
		// cap it at VYR_I2C_LOG_BYTES.
		for (int b = 0; b < msgs[i].length && entry.write_len + b < VYR_I2C_LOG_BYTES; b++) {
			entry.written[entry.write_len + b] = msgs[i].buffer[b];
		}

		entry.write_len = static_cast<uint16_t>(entry.write_len + msgs[i].length);
	}

	dev->transfers++;
	entry.result = run_i2c_transaction(dev, msgs, count, entry);
	record_i2c_entry(dev, entry);
	return entry.result;
}

int vyr_i2c_model_attach(int bus, uint8_t address, vyr::I2CDeviceModel *model)
{
	vyr::buses::Lock lock;
	i2c_master_s *dev = find_i2c_bus(bus);

	if (dev == nullptr) {
		return -ENODEV;
	}

	if (model == nullptr || address > 0x7f) {
		return -EINVAL;
	}

	// A model sits at one bus address at a time, because attached() is a single flag for the whole
	// model.
	if (model->attached()) {
		return -EBUSY;
	}

	if (dev->models[address] != nullptr) {
		return -EEXIST;
	}

	dev->models[address] = model;
	model->set_attached(true);
	return 0;
}

int vyr_i2c_model_detach(int bus, uint8_t address)
{
	vyr::buses::Lock lock;
	i2c_master_s *dev = find_i2c_bus(bus);

	if (dev == nullptr) {
		return -ENODEV;
	}

	if (address > 0x7f) {
		return -EINVAL;
	}

	if (dev->models[address] == nullptr) {
		return -ENOENT;
	}

	dev->models[address]->set_attached(false);
	dev->models[address] = nullptr;
	return 0;
}

int vyr_i2c_model_bus(int bus, vyr_i2c_bus_view *view)
{
	vyr::buses::Lock lock;
	const i2c_master_s *dev = find_i2c_bus(bus);

	if (dev == nullptr || view == nullptr) {
		return -ENODEV;
	}

	view->opens = dev->opens;
	view->transfers = dev->transfers;
	view->resets = dev->resets;
	return 0;
}

int vyr_i2c_model_log(int bus, vyr_i2c_log_entry *entries, int max)
{
	vyr::buses::Lock lock;
	const i2c_master_s *dev = find_i2c_bus(bus);

	if (dev == nullptr) {
		return -ENODEV;
	}

	int n = 0;
	// Oldest entry first: after 3 transfers into a longer ring, log_next and log_count are both 3,
	// so first is 0. In a full ring the slot to be written next holds the oldest.
	const unsigned first = (dev->log_next + VYR_I2C_LOG_SIZE - dev->log_count) % VYR_I2C_LOG_SIZE;

	for (unsigned i = 0; i < dev->log_count && n < max; i++) {
		entries[n++] = dev->log[(first + i) % VYR_I2C_LOG_SIZE];
	}

	return n;
}

namespace vyr
{
namespace buses
{

// The model's destructor calls this with the lock held; it only empties the slots, and the
// destructor clears the attached flag.
void i2c_detach_locked(const BusDeviceModel *model)
{
	for (i2c_master_s &dev : g_i2c_buses) {
		for (I2CDeviceModel *&slot : dev.models) {
			if (slot == model) {
				slot = nullptr;
			}
		}
	}
}

// `opens` is kept, so handles that drivers already hold stay usable after a reset.
void i2c_reset_locked()
{
	for (i2c_master_s &dev : g_i2c_buses) {
		for (I2CDeviceModel *&model : dev.models) {
			if (model != nullptr) {
				model->set_attached(false);
				model = nullptr;
			}
		}

		dev.transfers = 0;
		dev.resets = 0;
		dev.log_next = 0;
		dev.log_count = 0;
	}
}

} // namespace buses
} // namespace vyr
