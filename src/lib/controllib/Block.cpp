// Links control blocks into a tree and walks it to build names, hand down the time step and
// re-read parameters. Blocks and parameters add themselves to their parent's lists while being
// constructed, so the parent must exist first. A parameter's name is resolved once, from the
// ancestors' names; later updates use the stored handle. Log lines carry MODULE_NAME as their tag.
#define MODULE_NAME "controllib"

#include "Block.hpp"
#include "BlockParam.hpp"

#include <stdio.h>
#include <string.h>

#include <vyr_common/log.h>

namespace control
{

Block::Block(SuperBlock *parent, const char *name) :
	_name(name),
	_parent(parent)
{
	if (_parent != nullptr) {
		_parent->getChildren().add(this);
	}
}

void Block::getName(char *buf, size_t n) const
{
	if (buf == nullptr || n == 0) {
		return;
	}

	if (_parent == nullptr) {
		snprintf(buf, n, "%s", _name);
		return;
	}

	char parent_name[blockNameLengthMax];
	_parent->getName(parent_name, sizeof(parent_name));

	if (_name[0] == '\0') {
		snprintf(buf, n, "%s", parent_name);

	} else {
		// A name longer than the buffer is cut; parameter lookups then fail by name, visibly.
		if (snprintf(buf, n, "%s_%s", parent_name, _name) >= static_cast<int>(n)) {
			buf[n - 1] = '\0';
		}
	}
}

void Block::updateParams()
{
	size_t count = 0;

	for (BlockParamBase *param : getParams()) {
		// The old count is compared, so 111 parameters are read and the 112th ends the walk; the
		// subclass hook below still runs.
		if (count++ > maxParamsPerBlock) {
			char name[blockNameLengthMax];
			getName(name, sizeof(name));
			VYR_ERR("exceeded max params for block: %s", name);
			break;
		}

		param->update();
	}

	updateParamsSubclass();
}

void SuperBlock::setDt(float dt)
{
	Block::setDt(dt);
	size_t count = 0;

	for (Block *child : getChildren()) {
		if (count++ > maxChildrenPerBlock) {
			char name[blockNameLengthMax];
			getName(name, sizeof(name));
			VYR_ERR("exceeded max children for block: %s", name);
			break;
		}

		// Virtual, so a child that is itself a SuperBlock passes the step on to its own children.
		child->setDt(dt);
	}
}

void SuperBlock::updateParams()
{
	Block::updateParams();

	if (getChildren().empty()) {
		return;
	}

	size_t count = 0;

	for (Block *child : getChildren()) {
		if (count++ > maxChildrenPerBlock) {
			char name[blockNameLengthMax];
			getName(name, sizeof(name));
			VYR_ERR("exceeded max children for block: %s", name);
			break;
		}

		child->updateParams();
	}
}

BlockParamBase::BlockParamBase(Block *parent, const char *name, bool parent_prefix)
{
	char fullname[blockNameLengthMax];

	if (parent == nullptr) {
		snprintf(fullname, sizeof(fullname), "%s", name);

	} else {
		char parent_name[blockNameLengthMax];
		parent->getName(parent_name, sizeof(parent_name));

		// Tested before parent_prefix, so an empty name gives the parent's name even without the
		// prefix.
		if (name[0] == '\0') {
			snprintf(fullname, sizeof(fullname), "%s", parent_name);

		} else if (parent_prefix) {
			if (snprintf(fullname, sizeof(fullname), "%s_%s", parent_name, name) >= int(sizeof(fullname))) {
				VYR_ERR("param too long: %s", name);
			}

		} else {
			snprintf(fullname, sizeof(fullname), "%s", name);
		}

		// Linking only: update() is still pure virtual here, so the first read is left to
		// BlockParam's constructor.
		parent->getParams().add(this);
	}

	_handle = param_find(fullname);

	if (_handle == PARAM_INVALID) {
		VYR_ERR("error finding param: %s", fullname);
	}
}

} // namespace control
