/*
 * Control blocks: a tree of small signal-processing blocks that share a time step and bind
 * their tuning values to parameters by name.
 *
 * A block's full name is its ancestors' names joined with '_': a block "FGYRO_HP" under a root
 * block "LPE" reads the parameter LPE_FGYRO_HP. Blocks are members of the module that owns the
 * root block, linked into their parent at construction, and used only in that module's thread.
 * Nothing allocates.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <containers/List.hpp>

namespace control
{

static constexpr size_t maxChildrenPerBlock = 100;
static constexpr size_t maxParamsPerBlock = 110;
static constexpr size_t blockNameLengthMax = 40;  // including the terminator

class BlockParamBase;
class SuperBlock;

class Block : public ListNode<Block *>
{
public:
	friend class BlockParamBase;

	/* Appends the block at the end of the parent's children when there is a parent. The name
	 * is not copied and must outlive the block. */
	Block(SuperBlock *parent, const char *name);
	virtual ~Block() = default;

	Block(const Block &) = delete;
	Block &operator=(const Block &) = delete;

	/* Re-reads every parameter of the block, then runs updateParamsSubclass(). */
	virtual void updateParams();

	virtual void setDt(float dt) { _dt = dt; }

	/*
	 * Full name into buf (n bytes, always terminated): the own name without a parent, else
	 * the parent's full name, then "_" and the own name when that is not empty.
	 */
	void getName(char *buf, size_t n) const;

	float getDt() const { return _dt; }

protected:
	virtual void updateParamsSubclass() {}

	SuperBlock *getParent() { return _parent; }
	List<BlockParamBase *> &getParams() { return _params; }

	const char *_name;
	SuperBlock *_parent;
	float _dt{0.0f};
	List<BlockParamBase *> _params;
};

class SuperBlock : public Block
{
public:
	friend class Block;

	SuperBlock(SuperBlock *parent, const char *name) : Block(parent, name) {}
	~SuperBlock() override = default;

	/* Stores dt and hands it to every child. */
	void setDt(float dt) override;

	/* Own parameters first, then every child's. */
	void updateParams() override;

protected:
	List<Block *> &getChildren() { return _children; }

	List<Block *> _children;
};

} // namespace control
