/*
 * device::SPI: one device at one chip select of one of the board's SPI buses.
 *
 * A driver derives from it and talks to the chip with transfer(): one chip-select assertion per
 * call, full duplex. The device id carries bus type SPI, the bus number, bits 8-15 of the
 * board's chip-select device id as the address, and the driver's device type.
 *
 * Locking (_locking_mode): LOCK_THREADS holds the bus lock around the exchange (a bus shared by
 * several threads), LOCK_NONE takes no lock (a bus served by one work-queue thread only; the
 * board table decides the default), LOCK_PREEMPTION masks interrupts around the exchange.
 * Called from an interrupt handler no lock is taken.
 *
 * Messages: progress and failure lines on standard output with the driver's name first, only
 * with _debug_enabled. Calling context: the driver's work-queue thread.
 */
#pragma once

#include "CDev.hpp"

#include <vyr/spi.h>

struct I2CSPIDriverConfig;

namespace device
{

class SPI : public CDev
{
public:
	enum LockMode : uint8_t {
		LOCK_PREEMPTION = 0,
		LOCK_THREADS = 1,
		LOCK_NONE = 2,
	};

	SPI(uint8_t device_type, const char *name, int bus, uint32_t device, spi_mode_e mode, uint32_t frequency);
	explicit SPI(const I2CSPIDriverConfig &config);
	/* The bus handle is shared by every device of the bus and stays open. */
	~SPI() override = default;

	/*
	 * Opens the bus, releases the chip select, probes and registers (no node for bus devices).
	 * 0, -ENOENT (no such bus), or the failure of probe() or device::CDev::init().
	 */
	int init() override;

	/* Whether the board's SPI table marks the device's bus external (a bus not listed counts so). */
	bool external() const override;

	void set_frequency(uint32_t frequency) { _frequency = frequency; }
	uint32_t get_frequency() const { return _frequency; }
	void set_lockmode(LockMode mode) { _locking_mode = mode; }

protected:
	/* Whether the chip is there and is the expected one: 0 if so. Called by init(). */
	virtual int probe() { return 0; }

	/*
	 * Exchanges len bytes with the chip under one chip-select assertion: send is clocked out
	 * (zeros when null), what the chip sends goes to recv (dropped when null). 0, -EINVAL
	 * when both are null, -ENODEV before init() has opened the bus, or the bus's error when
	 * the transfer failed (-EIO).
	 */
	int transfer(const uint8_t *send, uint8_t *recv, unsigned len);

private:
	int exchange(const uint8_t *send, uint8_t *recv, unsigned len);

	const uint32_t _device;
	const spi_mode_e _mode;
	uint32_t _frequency;
	spi_dev_s *_dev{nullptr};
	LockMode _locking_mode{LOCK_THREADS};
};

} // namespace device
