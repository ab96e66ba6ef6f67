/*
 * Chip-model list, faults, mounting and noise.
 */
#include "chip_model.hpp"

#include "world.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{
// Keeps the chip models in one linked list in construction order, where a chip name and an index
// identify a model. The constructors append and the destructor unlinks, under the same
// BusModelLock that guards fault changes. Each model also draws noise from its own generator,
// reseeded when the world's seed generation changes.
ChipModel *g_first = nullptr;
} // namespace

void NoiseSource::seed(uint32_t seed)
{
	// xorshift32 must not start at 0; mix the seed so neighbouring seeds differ at once.
	uint32_t s = seed * 0x9E3779B9u + 0x7F4A7C15u;
	s ^= s >> 16;
	_state = s != 0 ? s : 1;
	// A spare left from the old stream would make the first value after seeding depend on earlier
	// draws.
	_have_spare = false;
}

float NoiseSource::uniform()
{
	_state ^= _state << 13;
	_state ^= _state >> 17;
	_state ^= _state << 5;
	// The top 24 bits plus one give (0, 1]: 0 becomes 2^-24 and 16777215 becomes 1, so logf in
	// gaussian() never sees zero.
	return (static_cast<float>(_state >> 8) + 1.f) * (1.f / 16777216.f);
}

float NoiseSource::gaussian()
{
	if (_have_spare) {
		_have_spare = false;
		return _spare;
	}

	// Box-Muller: two independent values per pair of uniforms.
	const float r = sqrtf(-2.f * logf(uniform()));
	const float a = 2.f * static_cast<float>(M_PI) * uniform();
	_spare = r * sinf(a);
	_have_spare = true;
	return r * cosf(a);
}

ChipModel::ChipModel(const char *chip, BusDeviceModel &device) : ChipModel(chip, &device)
{
}

ChipModel::ChipModel(const char *chip) : ChipModel(chip, nullptr)
{
}

ChipModel::ChipModel(const char *chip, BusDeviceModel *device) : _chip(chip), _device(device)
{
	BusModelLock lock;
	ChipModel **tail = &g_first;

	while (*tail != nullptr) {
		tail = &(*tail)->_next;
	}

	*tail = this;
}

ChipModel::~ChipModel()
{
	BusModelLock lock;

	for (ChipModel **p = &g_first; *p != nullptr; p = &(*p)->_next) {
		if (*p == this) {
			*p = _next;
			break;
		}
	}
}

void ChipModel::set_place(const char *place)
{
	BusModelLock lock;
	// The last byte is never written, so it must already be zero to end a long name.
	strncpy(_place, place, sizeof(_place) - 1);
}

int ChipModel::index() const
{
	BusModelLock lock;
	int index = 0;

	// Counts earlier models of the same chip, so destroying one lowers the index of those after
	// it.
	for (const ChipModel *m = g_first; m != nullptr && m != this; m = m->_next) {
		if (strcmp(m->_chip, _chip) == 0) {
			index++;
		}
	}

	return index;
}

bool ChipModel::set_fault(ChipFault fault)
{
	BusModelLock lock;

	if (!supports_fault(fault)) {
		return false;
	}

	// catch_up() runs once under the old fault and once under the new, so the assignment must stay
	// between the calls.
	catch_up();
	_fault = fault;
	catch_up();

	if (_device != nullptr) {
		switch (fault) {
		case ChipFault::garbage: _device->inject_fault(BusFault::garbage, -1); break;

		case ChipFault::nack: _device->inject_fault(BusFault::nack, -1); break;

		// Faults without a bus equivalent, such as stop and stale, clear an earlier injection.
		default: _device->inject_fault(BusFault::none); break;
		}
	}

	fault_changed(fault);
	return true;
}

ChipFault ChipModel::fault() const
{
	BusModelLock lock;
	return _fault;
}

const char *ChipModel::state_name() const
{
	switch (fault()) {
	case ChipFault::stop: return "stopped";

	case ChipFault::stale: return "stale";

	case ChipFault::garbage: return "garbage";

	case ChipFault::nack: return "nack";

	default: return "ok";
	}
}

void ChipModel::set_mount(Rotation mount)
{
	BusModelLock lock;
	// A rotation matrix's transpose is its inverse, which reverses the mount's direction.
	_board_to_chip = get_rot_matrix(mount).transpose();
}

ChipModel *ChipModel::find(const char *chip, int index)
{
	BusModelLock lock;

	for (ChipModel *m = g_first; m != nullptr; m = m->_next) {
		// The index drops only on a name match: 1 skips the first match and returns the second.
		if (strcmp(m->_chip, chip) == 0 && index-- == 0) {
			return m;
		}
	}

	return nullptr;
}

ChipModel *ChipModel::first()
{
	return g_first;
}

float ChipModel::sensor_noise(const WorldState &w, float sigma)
{
	if (!w.noise) {
		return 0.f;
	}

	if (_noise_generation != w.seed_generation) {
		// Each model has its own stream, so one chip's reads never shift another's noise.
		uint32_t name_hash = 2166136261u;

		for (const char *c = _chip; *c != '\0'; c++) {
			name_hash = (name_hash ^ static_cast<uint8_t>(*c)) * 16777619u;
		}

		_noise.seed(w.seed ^ name_hash ^ static_cast<uint32_t>(index() + 1) * 0x85EBCA6Bu);
		_noise_generation = w.seed_generation;
	}

	return sigma * _noise.gaussian();
}

} // namespace sim
} // namespace vyr
