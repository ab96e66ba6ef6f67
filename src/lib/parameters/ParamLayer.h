/*
 * Value layers of the parameter store.
 *
 * A layer holds values for some parameters and answers for the others from its parent: the
 * user values lie over the run-time defaults, which lie over the compiled defaults (ConstLayer).
 * Reads and writes of a layer are short critical sections, so a value is never seen half
 * written. Handles passed in are valid (the store checks them).
 */
#pragma once

#include <lib/parameters/param.h>
#include <lib/parameters/vyr_parameters.hpp>

#include <containers/Bitset.hpp>

namespace vyr
{

using ParamBitset = Bitset<PARAM_COUNT>;

class ParamLayer
{
public:
	explicit constexpr ParamLayer(const ParamLayer *parent) : _parent(parent) {}

	ParamLayer(const ParamLayer &) = delete;
	ParamLayer &operator=(const ParamLayer &) = delete;

	/* Stores the value; false when the layer cannot hold it. */
	virtual bool store(param_t param, param_value_u value) = 0;
	/* Whether this layer (not its parents) holds a value for the parameter. */
	virtual bool contains(param_t param) const = 0;
	/* The parameters this layer holds. */
	virtual ParamBitset containedAsBitset() const = 0;
	/* This layer's value, else its parent's. */
	virtual param_value_u get(param_t param) const = 0;
	/* Drops this layer's value of the parameter. */
	virtual void reset(param_t param) = 0;
	/* Tells the layer that a value below it changed (layers that cache derived values). */
	virtual void refresh(param_t param) const = 0;
	/* Number of values held. */
	virtual int size() const = 0;
	/* Bytes the layer's storage takes. */
	virtual size_t byteSize() const = 0;

protected:
	// Not virtual, so the layers are trivially destructible: the store's layers are never torn
	// down at process exit while tasks may still read them. Layers are not deleted through a
	// base pointer.
	~ParamLayer() = default;

	const ParamLayer *const _parent;
};

/* The compiled defaults: holds every parameter, changes nothing. */
class ConstLayer final : public ParamLayer
{
public:
	constexpr ConstLayer() : ParamLayer(nullptr) {}

	bool store(param_t param, param_value_u value) override { return false; }
	bool contains(param_t param) const override { return param < PARAM_COUNT; }

	ParamBitset containedAsBitset() const override
	{
		ParamBitset set;

		for (size_t i = 0; i < PARAM_COUNT; i++) {
			set.set(i);
		}

		return set;
	}

	param_value_u get(param_t param) const override { return parameters[param].val; }
	void reset(param_t param) override {}
	void refresh(param_t param) const override {}
	int size() const override { return PARAM_COUNT; }
	size_t byteSize() const override { return PARAM_COUNT * sizeof(param_info_s); }
};

} // namespace vyr
