// The block tree against the real parameter store. The compiled table holds no block
// parameters of its own yet, so these tests bind blocks to two float parameters that exist in
// every build, SYS_RGB_MAXBRT and SENS_DPRES_OFF, and set their values explicitly.

#include <gtest/gtest.h>
#include <support/stdout_capture.h>

#include <memory>
#include <string>
#include <vector>

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>

#include "Block.hpp"
#include "BlockParam.hpp"
#include "blocks.hpp"

using namespace control;

namespace
{

// The parameter store and the console log read the system clock: start it once for the whole
// program (blocks_test.cpp included).
class ClockEnvironment : public testing::Environment
{
public:
	void SetUp() override
	{
		hrt_init();
		param_init();
	}
};

testing::Environment *const clock_environment = testing::AddGlobalTestEnvironment(new ClockEnvironment);

class BlockTreeTest : public testing::Test
{
protected:
	void SetUp() override
	{
		_brightness = param_find("SYS_RGB_MAXBRT");
		_offset = param_find("SENS_DPRES_OFF");
		ASSERT_NE(_brightness, PARAM_INVALID);
		ASSERT_NE(_offset, PARAM_INVALID);
		set(_brightness, 1.5f);
		set(_offset, 2.5f);
	}

	void TearDown() override
	{
		param_reset_no_notification(_brightness);
		param_reset_no_notification(_offset);
	}

	static void set(param_t p, float value) { ASSERT_EQ(param_set_no_notification(p, &value), 0); }

	param_t _brightness{PARAM_INVALID};
	param_t _offset{PARAM_INVALID};
};

std::string fullName(const Block &b, size_t n = blockNameLengthMax)
{
	char buf[blockNameLengthMax] {};
	b.getName(buf, n);
	return buf;
}

class CountingBlock : public Block
{
public:
	CountingBlock(SuperBlock *parent, const char *name) : Block(parent, name) {}
	int subclass_updates{0};
	float value_seen_by_subclass{-1.f};
	const BlockParamFloat *watched{nullptr};

protected:
	void updateParamsSubclass() override
	{
		subclass_updates++;

		if (watched != nullptr) {
			value_seen_by_subclass = watched->get();
		}
	}
};

TEST_F(BlockTreeTest, FullNamesJoinTheAncestors)
{
	SuperBlock root(nullptr, "LPE");
	SuperBlock group(&root, "FLOW");
	Block leaf(&group, "X_LP");
	Block unnamed(&root, "");
	Block unnamed_deep(&group, "");

	const struct {
		const char *name;
		const Block &block;
		const char *expected;
	} cases[] = {
		{"root", root, "LPE"},
		{"child", group, "LPE_FLOW"},
		{"grandchild", leaf, "LPE_FLOW_X_LP"},
		{"unnamed child takes the parent's name", unnamed, "LPE"},
		{"unnamed grandchild", unnamed_deep, "LPE_FLOW"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(fullName(c.block), c.expected);
	}

	// The buffer length cuts the name and always terminates it.
	EXPECT_EQ(fullName(root, 3), "LP");
	EXPECT_EQ(fullName(leaf, 6), "LPE_F");
}

TEST_F(BlockTreeTest, FilterParametersCarryTheBlocksFullName)
{
	SuperBlock sens(nullptr, "SENS");
	SuperBlock dpres(&sens, "DPRES");
	BlockLowPass nested(&dpres, "OFF");          // SENS_DPRES_OFF
	SuperBlock sys(nullptr, "SYS_RGB_MAXBRT");
	BlockHighPass unnamed(&sys, "");             // the parent's name: SYS_RGB_MAXBRT

	EXPECT_EQ(nested.getFCut(), 2.5f);
	EXPECT_EQ(unnamed.getFCut(), 1.5f);
}

TEST_F(BlockTreeTest, ParameterNamesFromPrefixFlagAndParent)
{
	SuperBlock sys(nullptr, "SYS");
	Block sens_dpres_off(nullptr, "SENS_DPRES_OFF");

	BlockParamFloat prefixed(&sys, "RGB_MAXBRT");               // SYS_RGB_MAXBRT
	BlockParamFloat plain(&sys, "SENS_DPRES_OFF", false);       // the name alone
	BlockParamFloat orphan(nullptr, "SYS_RGB_MAXBRT");          // no parent: the name alone
	BlockParamFloat parents_name(&sens_dpres_off, "");          // empty: the parent's name

	const struct {
		const char *name;
		const BlockParamFloat &param;
		param_t handle;
		float value;
	} cases[] = {
		{"prefixed", prefixed, _brightness, 1.5f},
		{"without prefix", plain, _offset, 2.5f},
		{"without parent", orphan, _brightness, 1.5f},
		{"empty name", parents_name, _offset, 2.5f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.param.handle(), c.handle);
		EXPECT_EQ(c.param.get(), c.value);
	}
}

TEST_F(BlockTreeTest, UnknownAndOverlongNamesAreLogged)
{
	SuperBlock root(nullptr, "SYS");
	vyr_test::StdoutCapture capture;
	BlockParamFloat missing(&root, "NOPE");
	// 4 + 36 characters: more than 39.
	BlockParamFloat overlong(&root, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
	const std::string out = capture.text();

	EXPECT_NE(out.find("ERROR [controllib] error finding param: SYS_NOPE\n"), std::string::npos) << out;
	EXPECT_NE(out.find("ERROR [controllib] param too long: ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n"),
		  std::string::npos) << out;
	// The name is cut to 39 characters before the look-up.
	EXPECT_NE(out.find("error finding param: SYS_ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678\n"), std::string::npos) << out;

	// Not found: the handle is invalid and the value keeps its initial 0.
	EXPECT_EQ(missing.handle(), PARAM_INVALID);
	EXPECT_EQ(missing.get(), 0.f);
	EXPECT_FALSE(missing.update());
	EXPECT_EQ(missing.get(), 0.f);
}

TEST_F(BlockTreeTest, UpdateParamsRereadsTheWholeTree)
{
	SuperBlock root(nullptr, "SENS");
	CountingBlock leaf(&root, "DPRES_OFF");
	BlockParamFloat offset(&leaf, "");
	leaf.watched = &offset;
	SuperBlock sys(nullptr, "SYS");
	SuperBlock group(&sys, "RGB");
	BlockLowPass deep(&group, "MAXBRT");

	set(_offset, 10.f);
	set(_brightness, 20.f);
	EXPECT_EQ(offset.get(), 2.5f);
	EXPECT_EQ(deep.getFCut(), 1.5f);

	root.updateParams();
	sys.updateParams();
	EXPECT_EQ(offset.get(), 10.f);
	EXPECT_EQ(deep.getFCut(), 20.f);
	// The subclass hook runs once, after the block's own parameters were read.
	EXPECT_EQ(leaf.subclass_updates, 1);
	EXPECT_EQ(leaf.value_seen_by_subclass, 10.f);
}

TEST_F(BlockTreeTest, SetDtReachesEveryDescendant)
{
	SuperBlock root(nullptr, "LPE");
	Block leaf(&root, "A");
	SuperBlock group(&root, "G");
	Block deep(&group, "B");
	Block other(nullptr, "X");

	EXPECT_EQ(deep.getDt(), 0.f);
	root.setDt(0.02f);
	EXPECT_EQ(root.getDt(), 0.02f);
	EXPECT_EQ(leaf.getDt(), 0.02f);
	EXPECT_EQ(group.getDt(), 0.02f);
	EXPECT_EQ(deep.getDt(), 0.02f);
	EXPECT_EQ(other.getDt(), 0.f);

	// A subtree can be given its own step.
	group.setDt(0.5f);
	EXPECT_EQ(deep.getDt(), 0.5f);
	EXPECT_EQ(leaf.getDt(), 0.02f);
}

TEST_F(BlockTreeTest, ParameterWalkStopsAfter111)
{
	SuperBlock root(nullptr, "LPE");
	std::vector<std::unique_ptr<BlockParamFloat>> params;

	for (size_t i = 0; i < maxParamsPerBlock + 2; i++) {
		params.emplace_back(new BlockParamFloat(&root, "SYS_RGB_MAXBRT", false));
	}

	set(_brightness, 7.f);
	vyr_test::StdoutCapture capture;
	root.updateParams();
	const std::string out = capture.text();

	for (size_t i = 0; i < params.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(params[i]->get(), (i < maxParamsPerBlock + 1) ? 7.f : 1.5f);
	}

	EXPECT_NE(out.find("ERROR [controllib] exceeded max params for block: LPE\n"), std::string::npos) << out;
}

TEST_F(BlockTreeTest, ChildWalkStopsAfter101)
{
	SuperBlock root(nullptr, "LPE");
	std::vector<std::unique_ptr<CountingBlock>> children;

	for (size_t i = 0; i < maxChildrenPerBlock + 2; i++) {
		children.emplace_back(new CountingBlock(&root, "C"));
	}

	vyr_test::StdoutCapture capture;
	root.setDt(0.1f);
	root.updateParams();
	const std::string out = capture.text();

	for (size_t i = 0; i < children.size(); i++) {
		SCOPED_TRACE(i);
		const bool handled = i < maxChildrenPerBlock + 1;
		EXPECT_EQ(children[i]->getDt(), handled ? 0.1f : 0.f);
		EXPECT_EQ(children[i]->subclass_updates, handled ? 1 : 0);
	}

	// One line for each of the two walks.
	const std::string line = "ERROR [controllib] exceeded max children for block: LPE\n";
	const size_t first = out.find(line);
	ASSERT_NE(first, std::string::npos) << out;
	EXPECT_NE(out.find(line, first + 1), std::string::npos) << out;
}

} // namespace
