/*
 * Overlays a parent layer with a sorted array of values, found by binary search; a parameter
 * missing from the array is answered by the parent. Storing a new parameter and resetting a held
 * one shift the slots behind it, which keeps the order the search depends on. The search takes no
 * guard itself, so its callers enter the critical section first.
 */
#include "DynamicSparseLayer.h"

#include <vyr/irq.h>

namespace vyr
{

int DynamicSparseLayer::search(param_t param) const
{
	int front = 0;
	// An empty layer gives -1 here, so the loop is skipped and no slot is read.
	int last = static_cast<int>(_next_slot) - 1;

	while (front <= last) {
		const int middle = front + (last - front) / 2;
		const param_t p = _slots[middle].param;

		if (p == param) {
			return middle;
		}

		if (p < param) {
			front = middle + 1;

		} else {
			last = middle - 1;
		}
	}

	return -1;
}

bool DynamicSparseLayer::store(param_t param, param_value_u value)
{
	IrqGuard irq;
	const int index = search(param);

	if (index >= 0) {
		_slots[index].value = value;
		return true;
	}

	if (_next_slot >= _n_slots) {
		if (_n_slots >= _capacity) {
			return false;
		}

		// Added as unsigned, so the sum cannot wrap at 16 bits before it is limited to the
		// storage: 32 + 4 with 34 slots gives 34.
		const unsigned grown = static_cast<unsigned>(_n_slots) + _n_grow;
		_n_slots = static_cast<uint16_t>(grown < _capacity ? grown : _capacity);
	}

	// Insert in order: move the larger ones up by one (the slot at _next_slot is free).
	int pos = _next_slot;

	while (pos > 0 && _slots[pos - 1].param > param) {
		_slots[pos] = _slots[pos - 1];
		pos--;
	}

	_slots[pos].param = param;
	_slots[pos].value = value;
	_next_slot++;
	return true;
}

bool DynamicSparseLayer::contains(param_t param) const
{
	IrqGuard irq;
	return search(param) >= 0;
}

ParamBitset DynamicSparseLayer::containedAsBitset() const
{
	ParamBitset set;
	IrqGuard irq;

	for (int i = 0; i < _next_slot; i++) {
		// A handle outside the table has no bit in the set.
		if (_slots[i].param < PARAM_COUNT) {
			set.set(_slots[i].param);
		}
	}

	return set;
}

param_value_u DynamicSparseLayer::get(param_t param) const
{
	IrqGuard irq;
	const int index = search(param);

	if (index >= 0) {
		return _slots[index].value;
	}

	return _parent->get(param);
}

void DynamicSparseLayer::reset(param_t param)
{
	IrqGuard irq;
	const int index = search(param);

	if (index < 0) {
		return;
	}

	for (int i = index; i + 1 < _next_slot; i++) {
		_slots[i] = _slots[i + 1];
	}

	_next_slot--;
	// After the shift this slot still duplicates the last value, so it is cleared.
	_slots[_next_slot] = Slot{};
}

void DynamicSparseLayer::refresh(param_t param) const
{
	_parent->refresh(param);
}

int DynamicSparseLayer::size() const
{
	IrqGuard irq;
	return _next_slot;
}

int DynamicSparseLayer::capacity() const
{
	IrqGuard irq;
	return _n_slots;
}

size_t DynamicSparseLayer::byteSize() const
{
	return static_cast<size_t>(capacity()) * sizeof(Slot);
}

} // namespace vyr
