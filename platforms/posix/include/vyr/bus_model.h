/*
 * Device models on the host's I2C and SPI buses (test view of vyr/i2c.h and vyr/spi.h).
 *
 * A model stands for one chip at register level: the bus hands it the bytes a driver sends and
 * takes the bytes it answers, as the chip would. Tests attach a model at an I2C address or at
 * an SPI chip-select pin of a bus of the board's tables; each bus keeps a table of its models and
 * refuses a second model at a taken place. A test usually also talks to its model in physical
 * values through the model's own methods (set the acceleration, ...).
 *
 * Faults: a model can be told to fail its next transfers (or all of them) in one of the ways a
 * real bus fails, and register models can fail chosen registers while the others work.
 *
 * Locking: all bus models share one recursive lock. The buses call models with it held, so a
 * model method never runs at the same time as a transfer to it. A test that changes a model's
 * state while drivers run holds BusModelLock around the change (the methods below take it
 * themselves). Models must not wait inside their callbacks.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyr
{

/* How an injected fault makes a transfer fail. */
enum class BusFault : uint8_t {
	none,    // no fault (clears an injection)
	fail,    // I2C: the transfer fails on the bus (-EIO); SPI: the device does not drive its
		 // data line, so every byte reads 0xFF and the transfer completes
	nack,    // I2C: the address is not acknowledged (-ENXIO), as if the device were absent;
		 // SPI (which has no acknowledge): the transfer fails (-EIO), every byte reads 0xFF
	garbage, // the transfer completes but every byte read is noise
};

/* Holds the bus-model lock for its lifetime. */
class BusModelLock
{
public:
	BusModelLock();
	~BusModelLock();
	BusModelLock(const BusModelLock &) = delete;
	BusModelLock &operator=(const BusModelLock &) = delete;
};

class BusDeviceModel
{
public:
	BusDeviceModel() = default;
	/* Leaves the bus it is attached to. A model must outlive the drivers that use it: while a
	 * transfer to it may run, detach it first. */
	virtual ~BusDeviceModel();

	BusDeviceModel(const BusDeviceModel &) = delete;
	BusDeviceModel &operator=(const BusDeviceModel &) = delete;

	/* The next `count` transfers to this model suffer `fault`; count < 0: every transfer until
	 * the fault is cleared with BusFault::none. */
	void inject_fault(BusFault fault, int count = 1);

	/* Transfers that reached this model (faulted ones included). */
	uint32_t transfer_count() const;
	/* Transfers failed by injection. */
	uint32_t faulted_count() const;
	/* Transfers at a clock or SPI mode the device does not support (they read noise or fail). */
	uint32_t misuse_count() const;

	/* Highest bus clock the device follows (Hz); 0 = any. */
	void set_max_frequency(uint32_t hz);

	bool attached() const { return _attached; }

	/* Used by the buses, with the lock held. */
	BusFault begin_transfer(uint32_t frequency_hz);
	void count_misuse() { _misuse++; }
	void set_attached(bool attached) { _attached = attached; }
	uint32_t max_frequency() const { return _max_frequency_hz; }
	/* Fills data with noise (a fixed pseudo-random sequence per model). */
	void noise(uint8_t *data, size_t len);

private:
	BusFault _fault{BusFault::none};
	int _fault_count{0};
	uint32_t _transfers{0};
	uint32_t _faulted{0};
	uint32_t _misuse{0};
	uint32_t _max_frequency_hz{0};
	uint32_t _noise_state{0x2545F491u};
	bool _attached{false};
};

/*
 * An I2C device. A transaction addressed to it is: i2c_start(), then for each message either
 * i2c_write() or i2c_read() (a repeated start separates them), then i2c_stop().
 */
class I2CDeviceModel : public BusDeviceModel
{
public:
	/* Whether the device acknowledges its address now (a device can go deaf, or be reachable
	 * only through a switch); false: the address phase fails with -ENXIO. */
	virtual bool i2c_acknowledges() { return true; }
	virtual void i2c_start() {}
	/* Bytes the driver writes. 0, or -EIO to stop acknowledging (the transfer fails). */
	virtual int i2c_write(const uint8_t *data, size_t len) = 0;
	/* Bytes the driver reads. 0, or -EIO. */
	virtual int i2c_read(uint8_t *data, size_t len) = 0;
	virtual void i2c_stop() {}
};

/*
 * An SPI device at a chip select. spi_select() when its chip select goes low, spi_exchange()
 * for the bytes clocked while it is low (tx is null when the driver sends nothing, which goes
 * out as zeros), spi_deselect() when it goes high again.
 */
class SPIDeviceModel : public BusDeviceModel
{
public:
	virtual void spi_select() {}
	virtual void spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len) = 0;
	virtual void spi_deselect() {}

	/* SPI modes the device follows, bit n for mode n (default modes 0 and 3). */
	void set_supported_modes(uint8_t mode_mask);
	uint8_t supported_modes() const { return _modes; }

private:
	uint8_t _modes{0x9};
};

/*
 * Register file of 256 bytes behind a register pointer, the layout of most sensors.
 * Derived models give registers side effects by overriding read_register / write_register
 * (called with the bus-model lock held).
 */
class RegisterFile
{
public:
	uint8_t get_register(uint8_t reg) const;
	void set_register(uint8_t reg, uint8_t value);
	/* Accesses to reg fail (I2C: -EIO; SPI: the byte reads 0xFF) until cleared. */
	void fail_register(uint8_t reg, bool fail = true);
	/* Writes the driver made to reg. */
	uint32_t register_writes(uint8_t reg) const;

protected:
	virtual ~RegisterFile() = default;
	virtual uint8_t read_register(uint8_t reg) { return _regs[reg]; }
	virtual void write_register(uint8_t reg, uint8_t value) { _regs[reg] = value; }
	/* The start of a transaction (I2C start, SPI chip select), before its first access: the
	 * moment a chip latches what a burst will read. */
	virtual void transaction_start() {}

	bool register_fails(uint8_t reg) const { return (_fail[reg / 32] >> (reg % 32)) & 1u; }
	uint8_t access_read(uint8_t reg);
	void access_write(uint8_t reg, uint8_t value);

	uint8_t _regs[256] {};

private:
	uint32_t _fail[8] {};
	uint32_t _writes[256] {};
};

/* I2C register device: a write sets the pointer with its first byte and stores the following
 * bytes at successive registers; a read returns successive registers from the pointer. */
class I2CRegisterModel : public I2CDeviceModel, public RegisterFile
{
public:
	void i2c_start() override { transaction_start(); }
	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

protected:
	uint8_t _pointer{0};
};

/* SPI register device: the first byte of a selection is the register address, with read_flag
 * set for a read; the following bytes read or write successive registers. With an
 * increment_flag, the address moves on only when that bit of the first byte is set (else every
 * byte reads or writes the same register). */
class SPIRegisterModel : public SPIDeviceModel, public RegisterFile
{
public:
	explicit SPIRegisterModel(uint8_t read_flag = 0x80, uint8_t increment_flag = 0) :
		_read_flag(read_flag), _increment_flag(increment_flag) {}

	void spi_select() override;
	void spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len) override;

protected:
	const uint8_t _read_flag;
	const uint8_t _increment_flag;
	bool _increment{true};
	bool _have_address{false};
	bool _reading{false};
	uint8_t _pointer{0};
};

} // namespace vyr

/*
 * Attaching models. Results: 0, -ENODEV (no such bus on this board), -EINVAL (null model, an
 * address above 0x7F, a pin that is no chip select of that bus in the board's table), -EEXIST
 * (the place is taken), -EBUSY (the model is attached elsewhere), -ENOENT (detach: nothing
 * there). The model stays owned by the caller.
 */
int vyr_i2c_model_attach(int bus, uint8_t address, vyr::I2CDeviceModel *model);
int vyr_i2c_model_detach(int bus, uint8_t address);
/* cs_pin: the chip-select pin descriptor of the board's SPI table (port and pin are compared). */
int vyr_spi_model_attach(int bus, uint32_t cs_pin, vyr::SPIDeviceModel *model);
int vyr_spi_model_detach(int bus, uint32_t cs_pin);

/* Detaches every model and clears every bus's counters and log (tests, between cases). */
void vyr_bus_models_reset(void);

/* Bytes of the start of each message a log entry keeps. */
#define VYR_I2C_LOG_BYTES 8
/* Transactions a bus log keeps (the latest ones). */
#define VYR_I2C_LOG_SIZE 32

/* One I2C transaction as the driver asked for it, with its result. */
struct vyr_i2c_log_entry {
	uint16_t addr;
	uint32_t frequency;  /* of the first message */
	uint8_t messages;
	uint16_t write_len;  /* bytes to write, all messages */
	uint16_t read_len;   /* bytes to read, all messages */
	uint8_t written[VYR_I2C_LOG_BYTES]; /* first bytes to write */
	int result;          /* of vyr_i2c_transfer */
};

struct vyr_i2c_bus_view {
	unsigned opens;      /* open handles */
	uint32_t transfers;  /* transactions */
	uint32_t resets;     /* vyr_i2c_reset calls */
};

/* Counters of a bus: 0 or -ENODEV. */
int vyr_i2c_model_bus(int bus, struct vyr_i2c_bus_view *view);

/* Copies the latest transactions of a bus, oldest first, at most max; returns the count or
 * -ENODEV. */
int vyr_i2c_model_log(int bus, struct vyr_i2c_log_entry *entries, int max);

struct vyr_spi_bus_view {
	uint32_t frequency;       /* last set (Hz) */
	int mode;                 /* last set */
	int bits;                 /* last set */
	uint32_t exchanges;       /* vyr_spi_exchange calls */
	uint32_t empty_exchanges; /* of those, with no device selected */
	uint32_t selects;         /* vyr_spi_select calls that asserted a chip select */
	bool locked;              /* bus lock held now */
};

/* State of a bus: 0 or -ENODEV. */
int vyr_spi_model_bus(int bus, struct vyr_spi_bus_view *view);
