/*
 * device::I2C: one device at one address on one of the board's I2C buses.
 *
 * A driver derives from it, sets _retries after a successful probe if it wants failed transfers
 * repeated, and talks to the chip with transfer(). The device id carries bus type I2C, the bus
 * number, the 7-bit address and the driver's device type.
 *
 * Bus clocks: every bus runs at one clock, _bus_clocks[bus - 1] (100 kHz at start). A device
 * whose maximum clock is below its bus's clock refuses to start, so a slow device never slows
 * down a bus whose other devices were set up for it.
 *
 * Messages: progress and failure lines on standard output with the driver's name first, only
 * with _debug_enabled; the "too slow" line always; "I2C device not opened" is a console error.
 * Calling context: the driver's work-queue thread.
 */
#pragma once

#include "CDev.hpp"

#include <vyr/i2c.h>

struct I2CSPIDriverConfig;

namespace device
{

class I2C : public CDev
{
public:
	/* Number of buses whose clock is kept. */
	static constexpr int kBusCount = 4;

	I2C(uint8_t device_type, const char *name, int bus, uint16_t address, uint32_t frequency);
	explicit I2C(const I2CSPIDriverConfig &config);
	~I2C() override;

	/*
	 * Opens the bus, checks the bus clock, probes and registers (no node for bus devices).
	 * 0, -ENOENT (no such bus), -EINVAL (the device is slower than its bus), or the failure of
	 * probe() or device::CDev::init(); the bus is released on failure.
	 */
	int init() override;

	/* Whether the board lists the device's bus as external (a bus not listed counts so). */
	bool external() const override;

	static uint32_t _bus_clocks[kBusCount];

protected:
	/* Whether the chip is there and is the expected one: 0 if so. Called by init(). */
	virtual int probe() { return 0; }

	/*
	 * Writes send_len bytes, then reads recv_len bytes after a repeated start (either may be
	 * 0, not both). 0, -EINVAL (both lengths 0), or -1 after _retries + 1 failed attempts (the
	 * bus is reset between attempts) or when the bus is not open.
	 */
	int transfer(const uint8_t *send, unsigned send_len, uint8_t *recv, unsigned recv_len);

	uint8_t _retries{0};

private:
	const uint32_t _frequency;
	i2c_master_s *_dev{nullptr};
};

} // namespace device
