/*
 * Model of the analog OSD chip on SPI (mode 0): the characters its driver writes into display
 * memory, for a test to read back as text.
 *
 * Wire: the first byte of a selection is the register, bit 7 set for a read; the next byte is
 * the data (written, or read back).
 *
 * Registers: 0 video mode (bit 6 PAL, bit 3 display on; writing bit 1 resets the chip: every
 * register back to 0, the bit reads 0 again; display memory keeps what it holds), 4
 * display-memory mode, 5 display-memory address bit 8 (bit 0), 6 address bits 0-7, 7 the
 * character at that address: writing it stores the code. Other registers are plain storage.
 * Display memory: 16 rows of 30 characters (480 places; an address beyond them stores nothing).
 *
 * Faults: stop: the chip takes no more characters (the screen stays frozen); garbage and nack as
 * every chip model (the bytes read are noise or 0xFF). A chip that answers a register read with
 * a chosen value stands for another chip at the chip select (answer_register).
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>
#include <string>

namespace vyr
{
namespace sim
{

class AtxxxxModel : public SPIRegisterModel, public ChipModel
{
public:
	static constexpr int kColumns = 30;
	static constexpr int kRows = 16;

	AtxxxxModel();

	/* Test handle (takes the lock). A row of display memory as 30 characters (the codes as
	 * bytes); the code at a place; fills all of display memory with one code; resets seen;
	 * characters stored; a register read that answers value whatever the register holds (or
	 * -1: the register's own value). */
	std::string row(int y) const;
	uint8_t at(int x, int y) const;
	void fill(uint8_t code);
	uint32_t resets() const;
	uint32_t characters_written() const;
	void answer_register(uint8_t reg, int value);

protected:
	bool supports_fault(ChipFault fault) const override { return fault != ChipFault::stale; }
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	uint8_t _memory[kRows * kColumns] {};
	uint32_t _resets{0};
	uint32_t _characters{0};
	int _answer_reg{-1};
	uint8_t _answer_value{0};
};

} // namespace sim
} // namespace vyr
