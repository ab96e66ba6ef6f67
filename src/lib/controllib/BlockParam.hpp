/*
 * Parameters of control blocks: each binds one block value to the parameter of its full name.
 */
#pragma once

#include <stdint.h>

#include <containers/List.hpp>

#include <lib/parameters/param.h>

#include "Block.hpp"

namespace control
{

class BlockParamBase : public ListNode<BlockParamBase *>
{
public:
	/*
	 * Builds the parameter's name and links it into the parent's parameter list:
	 * - with a parent, an empty name gives the parent's full name; with parent_prefix the name
	 *   is "<parent full name>_<name>" (a name longer than 39 characters is logged and cut);
	 *   otherwise the name alone;
	 * - without a parent, the name alone.
	 * A name the store does not know is logged and leaves the handle invalid (0xffff), so the
	 * value keeps its initial value.
	 */
	BlockParamBase(Block *parent, const char *name, bool parent_prefix = true);
	virtual ~BlockParamBase() = default;

	BlockParamBase(const BlockParamBase &) = delete;
	BlockParamBase &operator=(const BlockParamBase &) = delete;

	/* Re-reads the value; true when the store delivered it. */
	virtual bool update() = 0;

	param_t handle() const { return _handle; }

protected:
	param_t _handle{PARAM_INVALID};
};

template<class T>
class BlockParam : public BlockParamBase
{
public:
	BlockParam(Block *block, const char *name, bool parent_prefix = true) :
		BlockParamBase(block, name, parent_prefix)
	{
		update();
	}

	T get() const { return _val; }
	void set(T val) { _val = val; }

	bool update() override { return param_get(_handle, &_val) == 0; }

protected:
	T _val{0};
};

using BlockParamFloat = BlockParam<float>;

} // namespace control
