/*
 * A layer that holds values for a few parameters: the run-time defaults and the user values.
 *
 * Slots (parameter, value) are kept sorted by parameter, used ones first; a free slot holds
 * PARAM_INVALID and 0 and sorts after every used one. Lookups are binary searches.
 *
 * The storage is handed in by the owner and sized for every parameter of the table, so a store
 * of a valid handle never allocates and never fails. The layer still reports the capacity a
 * growing array would have: _n_slots starts at 32 and grows by _n_grow (4) slots whenever all
 * are used, so the 33rd value makes it 36 (size and byteSize() follow that capacity, which is
 * what the status report shows).
 *
 * Every operation is one critical section, so a reader never sees a slot half moved.
 */
#pragma once

#include "ParamLayer.h"

namespace vyr
{

class DynamicSparseLayer final : public ParamLayer
{
public:
	struct Slot {
		param_t param{PARAM_INVALID};
		param_value_u value{};
	};

	/*
	 * storage: capacity slots, all free (as constructed); the layer uses them until it is
	 * destroyed. n_slots: the starting capacity report (at most capacity); n_grow: its step.
	 */
	constexpr DynamicSparseLayer(const ParamLayer *parent, Slot *storage, uint16_t capacity,
				     uint16_t n_slots = 32, uint16_t n_grow = 4) :
		ParamLayer(parent),
		_n_slots(n_slots < capacity ? n_slots : capacity),
		_n_grow(n_grow),
		_capacity(capacity),
		_slots(storage)
	{}

	bool store(param_t param, param_value_u value) override;
	bool contains(param_t param) const override;
	ParamBitset containedAsBitset() const override;
	param_value_u get(param_t param) const override;
	void reset(param_t param) override;
	void refresh(param_t param) const override;
	int size() const override;
	size_t byteSize() const override;

	/* The reported capacity (slots). */
	int capacity() const;

private:
	/* Index of the parameter's slot, -1 when not held. Call inside the critical section. */
	int search(param_t param) const;

	uint16_t _next_slot{0};  // used slots
	uint16_t _n_slots;       // reported capacity
	const uint16_t _n_grow;  // reported growth step
	const uint16_t _capacity; // slots of the storage
	Slot *const _slots;
};

} // namespace vyr
