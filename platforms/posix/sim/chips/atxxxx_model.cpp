/*
 * Model of the analog OSD chip (see the header).
 */
#include "atxxxx_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

constexpr uint8_t VM0 = 0x00;
constexpr uint8_t DMAH = 0x05;
constexpr uint8_t DMAL = 0x06;
constexpr uint8_t DMDI = 0x07;
constexpr uint8_t kReset = 0x02;

} // namespace

AtxxxxModel::AtxxxxModel() :
	SPIRegisterModel(0x80), ChipModel("atxxxx", *static_cast<SPIRegisterModel *>(this))
{
	set_supported_modes(0x1);
}

std::string AtxxxxModel::row(int y) const
{
	BusModelLock lock;

	if (y < 0 || y >= kRows) {
		return std::string();
	}

	// The length is explicit, so zero codes stay in the string and a valid row always has 30
	// characters.
	return std::string(reinterpret_cast<const char *>(&_memory[y * kColumns]), kColumns);
}

uint8_t AtxxxxModel::at(int x, int y) const
{
	BusModelLock lock;
	return x >= 0 && x < kColumns && y >= 0 && y < kRows ? _memory[y * kColumns + x] : 0;
}

void AtxxxxModel::fill(uint8_t code)
{
	BusModelLock lock;
	memset(_memory, code, sizeof(_memory));
}

uint32_t AtxxxxModel::resets() const
{
	BusModelLock lock;
	return _resets;
}

uint32_t AtxxxxModel::characters_written() const
{
	BusModelLock lock;
	return _characters;
}

void AtxxxxModel::answer_register(uint8_t reg, int value)
{
	BusModelLock lock;
	// No register number equals -1, so a negative value ends the override. One register can be
	// overridden at a time.
	_answer_reg = value < 0 ? -1 : reg;
	_answer_value = static_cast<uint8_t>(value);
}

uint8_t AtxxxxModel::read_register(uint8_t reg)
{
	return static_cast<int>(reg) == _answer_reg ? _answer_value : _regs[reg];
}

void AtxxxxModel::write_register(uint8_t reg, uint8_t value)
{
	if (reg == VM0 && (value & kReset) != 0) {
		// Returning without storing value makes the reset bit read 0 again and drops the other
		// bits of the same write.
		memset(_regs, 0, sizeof(_regs));
		_resets++;
		return;
	}

	if (reg == DMDI) {
		// DMAH 1 and DMAL 0x2C give 256 + 44 = 300, the start of row 10. The address does not
		// advance after a write, so the driver sets it for each new place.
		const unsigned address = static_cast<unsigned>(_regs[DMAH] & 0x1) << 8 | _regs[DMAL];

		// Nine address bits reach 511, but display memory ends at 479.
		if (fault() != ChipFault::stop && address < sizeof(_memory)) {
			_memory[address] = value;
			_characters++;
		}

		return;
	}

	_regs[reg] = value;
}

} // namespace sim
} // namespace vyr
