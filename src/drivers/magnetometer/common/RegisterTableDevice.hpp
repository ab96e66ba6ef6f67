/*
 * RegisterTableDevice: the I2C side shared by the magnetometers configured through a table of
 * registers (IST8310, IST8308, AK09916, AK8963, QMC5883L, QMC5883P, BMM150).
 *
 * Each table entry names a register, the bits that must read 1 and the bits that must read 0.
 * Configuring writes every entry (read, set and clear, write only when it changed) and then checks
 * every entry; while the chip is read, one entry is checked again now and then (round robin), so
 * that a chip that lost its settings (brown-out, hot plug) is found and reset.
 *
 * The read cycle keeps a failure score: a good sample lowers it by one, a failed read raises it;
 * above 10 the chip is reset. Register reads report a failed transfer as -1, so a check or a
 * comparison never passes on a transfer that did not happen.
 *
 * Calling context: the driver's work-queue thread.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/perf/perf_counter.h>

#include <stdint.h>

struct register_config_t {
	uint8_t reg;
	uint8_t set_bits;    // bits that must read 1
	uint8_t clear_bits;  // bits that must read 0
};

class RegisterTableDevice : public device::I2C
{
public:
	static constexpr uint8_t kMaxRegisters = 6;
	static constexpr uint8_t kMaxAxesAndStatusBytes = 16;

	~RegisterTableDevice() override;

	/* Opens the bus and probes; on success resets the chip (Reset()) and returns 0, otherwise
	 * the error. */
	int init() override;

protected:
	/* table: the constant configuration table, copied; the counter names stay referenced. */
	RegisterTableDevice(const I2CSPIDriverConfig &config, const register_config_t *table, uint8_t size,
			    const char *bad_register_name, const char *bad_transfer_name);

	/* Back to the driver's first state, run at once. */
	virtual bool Reset() = 0;

	/* The register's value, or -1 when the transfer failed. */
	int RegisterRead(uint8_t reg);
	/* count bytes from reg on: 0, or -1 when the transfer failed. */
	int RegisterRead(uint8_t reg, uint8_t *buffer, unsigned count);
	/* 0, or -1 when the transfer failed. */
	int RegisterWrite(uint8_t reg, uint8_t value);
	/* Reads, sets and clears the bits, writes only a changed value (nothing when the read fails). */
	void RegisterSetAndClearBits(uint8_t reg, uint8_t setbits, uint8_t clearbits);
	/* Whether every set bit reads 1 and every clear bit 0 (false when the read fails). */
	virtual bool RegisterCheck(const register_config_t &reg_cfg);

	/* One burst of a status byte and x, y, z (16-bit, low byte first) from reg, as several chips
	 * deliver a sample: 1 with the axes when the status has a ready bit set, 0 without new data,
	 * -1 after a failed transfer (counted as a bad transfer). */
	int ReadStatusAndAxes(uint8_t reg, uint8_t ready_bits, int16_t xyz[3]);

	/* The other order, of the chips that put the status after the axes: one burst from reg of x,
	 * y, z (16-bit, low byte first), then status_offset - 6 bytes passed over, then the status
	 * byte. 0, or -1 after a failed transfer (counted as a bad transfer). */
	int ReadAxesAndStatus(uint8_t reg, uint8_t status_offset, int16_t xyz[3], uint8_t &status);

	/* A probe that reads first_reg (the chip answers at all) and then id_reg against id, three
	 * times at the most, with one retry per transfer: 0 when the chip was found, else -1. */
	int ProbeIdentity(uint8_t first_reg, uint8_t id_reg, uint8_t id);

	/* Sets and clears every entry in order, then checks every entry: true when all pass. */
	bool ConfigureRegisters();

	/* Checks the next entry of the round robin: passed, it moves on (and notes now); failed, it
	 * counts a bad register. */
	bool CheckNextRegister(hrt_abstime now);

	/*
	 * The end of one read cycle. A good sample lowers the failure score and checks the next entry
	 * when the last check is more than 100 ms old; a failure raises the score and, unless the
	 * score is now above 10, checks the next entry. False when the chip must be reset (score
	 * above 10, or a failed check).
	 */
	bool ReadDone(bool success, hrt_abstime now);

	perf_counter_t _bad_register_perf;
	perf_counter_t _bad_transfer_perf;

	hrt_abstime _reset_timestamp{0};
	hrt_abstime _last_config_check_timestamp{0};
	int32_t _failure_count{0};
	uint8_t _checked_register{0};

	const uint8_t size_register_cfg;
	register_config_t _register_cfg[kMaxRegisters];
};

/* A chip axis negated into the board's convention: -32768 has no opposite and gives 32767. */
inline int16_t negate(int16_t value)
{
	return value == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-value);
}

/* Little-endian signed 16-bit value from two bytes. */
inline int16_t combine(uint8_t lsb, uint8_t msb)
{
	return static_cast<int16_t>(static_cast<uint16_t>(msb << 8 | lsb));
}
