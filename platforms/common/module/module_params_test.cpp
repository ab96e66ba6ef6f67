/*
 * Checks how ModuleParams holders and their parameter members follow the parameter store: values
 * are read at construction, then stay as they are until updateParams() is called. Leaf and Top
 * form a small parent and child tree and append to g_log on each refresh, which makes the visiting
 * order testable. Many and Bound cover members declared through DEFINE_PARAMETERS, the latter with
 * members that write into fields of an outside struct. Parameters and g_log are shared by all
 * tests, so the fixture clears the log before each test and resets the parameters after it.
 */
#include <vyr_platform_common/module_params.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/vEDO.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::string> g_log;

// A failed ASSERT leaves only this helper, and the calling test goes on. The variable's type has
// to match the parameter's, as param_set() receives just its address.
void set_int(vyr::params p, int32_t v) { ASSERT_EQ(param_set(vyr::param_handle(p), &v), 0); }
void set_float(vyr::params p, float v) { ASSERT_EQ(param_set(vyr::param_handle(p), &v), 0); }

class Leaf : public ModuleParams
{
public:
	Leaf(ModuleParams *parent, const char *name) : ModuleParams(parent), _name(name) {}

	void updateParams() override
	{
		// The base call refreshes the member first, so the logged value is the new one.
		ModuleParams::updateParams();
		g_log.push_back(std::string(_name) + " hitl=" + std::to_string(_param_sys_hitl.get()));
	}

	int32_t hitl() const { return _param_sys_hitl.get(); }

private:
	// Only the pointer is kept, so the name must outlive the object; the tests pass string
	// literals.
	const char *_name;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SYS_HITL>) _param_sys_hitl
	)
};

class Top : public ModuleParams
{
public:
	Top() : ModuleParams(nullptr) {}

	float brightness() const { return _param_sys_rgb_maxbrt.get(); }
	int32_t autostart() const { return _param_sys_autostart.get(); }
	bool stick_enabled() const { return _param_sys_stck_en.get(); }
	bool commit_brightness(float v) { return _param_sys_rgb_maxbrt.commit_no_notification(v); }

	// Children are visited in the order they were constructed, which for these members is their
	// order of declaration; the refresh test relies on "first" coming before "second".
	Leaf first{this, "first"};
	Leaf second{this, "second"};

protected:
	// The parent's own refresh comes after its children's: it may derive from their values.
	void updateParamsImpl() override
	{
		ModuleParams::updateParamsImpl();
		_param_sys_rgb_maxbrt.update();
		_param_sys_autostart.update();
		_param_sys_stck_en.update();
		// Reading a child's value here shows whether the children were already refreshed when the
		// parent's turn came.
		g_log.push_back("top sees first hitl=" + std::to_string(first.hitl()));
	}

private:
	// These members are declared without DEFINE_PARAMETERS, so each needs its own update() call in
	// updateParamsImpl(); one left out there would keep the value read at construction.
	ParamFloat<vyr::params::SYS_RGB_MAXBRT> _param_sys_rgb_maxbrt;
	ParamInt<vyr::params::SYS_AUTOSTART> _param_sys_autostart;
	ParamBool<vyr::params::SYS_STCK_EN> _param_sys_stck_en;
};

// Several members in one declaration, all refreshed by updateParams().
class Many : public ModuleParams
{
public:
	Many() : ModuleParams(nullptr) {}

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SYS_AUTOSTART>) _a,
		(ParamFloat<vyr::params::SYS_RGB_MAXBRT>) _b,
		(ParamBool<vyr::params::SYS_STCK_EN>) _c,
		(ParamInt<vyr::params::SYS_PARAM_VER>) _d
	)

public:
	int32_t a() const { return _a.get(); }
	float b() const { return _b.get(); }
	bool c() const { return _c.get(); }
	int32_t d() const { return _d.get(); }
};

class ModuleParamsTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
	}

	void SetUp() override { g_log.clear(); }
	// Parameters outlive the objects of a test, so a value set in one test would otherwise be read
	// by the constructors of the next.
	void TearDown() override { param_reset_all(); }
};

TEST_F(ModuleParamsTest, MembersMarkTheirParameterUsedAndReadItWhenConstructed)
{
	set_int(vyr::params::SYS_AUTOSTART, 4001);
	set_float(vyr::params::SYS_RGB_MAXBRT, 0.75f);
	set_int(vyr::params::SYS_STCK_EN, 1);

	// The parameters are set before this line and updateParams() is not called, so the values
	// checked below can come only from construction.
	Top top;
	EXPECT_EQ(top.autostart(), 4001);
	EXPECT_EQ(top.brightness(), 0.75f);
	EXPECT_TRUE(top.stick_enabled());
	EXPECT_TRUE(param_used(vyr::param_handle(vyr::params::SYS_AUTOSTART)));
	EXPECT_TRUE(param_used(vyr::param_handle(vyr::params::SYS_RGB_MAXBRT)));
	EXPECT_TRUE(param_used(vyr::param_handle(vyr::params::SYS_HITL)));
}

TEST_F(ModuleParamsTest, UpdateRefreshesChildrenInOrderBeforeTheParent)
{
	Top top;
	set_int(vyr::params::SYS_HITL, 2);
	set_int(vyr::params::SYS_AUTOSTART, 13000);
	EXPECT_NE(top.first.hitl(), 2) << "members keep their value until refreshed";

	g_log.clear();
	top.updateParams();

	EXPECT_EQ(g_log, (std::vector<std::string> {"first hitl=2", "second hitl=2", "top sees first hitl=2"}));
	EXPECT_EQ(top.autostart(), 13000);
}

TEST_F(ModuleParamsTest, BooleanIsTrueForAnyNonZeroValue)
{
	struct Case {
		int32_t value;
		bool expected;
	};

	const Case cases[] = {{0, false}, {1, true}, {2, true}, {-1, true}};
	Top top;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		set_int(vyr::params::SYS_STCK_EN, c.value);
		top.updateParams();
		EXPECT_EQ(top.stick_enabled(), c.expected);
	}
}

TEST_F(ModuleParamsTest, CommitStoresOnlyAChangeAndAnnouncesNothing)
{
	set_float(vyr::params::SYS_RGB_MAXBRT, 0.5f);
	Top top;
	vEDO::Subscription updates{ORB_ID(parameter_update)};
	parameter_update_s pu;
	// Setting the parameter may have left an announcement; once it is read, updated() at the end
	// can report only what the commits caused.
	while (updates.update(&pu)) {}

	// Within FLT_EPSILON of the member: no change.
	EXPECT_FALSE(top.commit_brightness(0.5f + FLT_EPSILON / 2));
	// The refused value is the next float above 0.5f, so this exact comparison would notice if the
	// member had taken it.
	EXPECT_EQ(top.brightness(), 0.5f);

	EXPECT_TRUE(top.commit_brightness(0.625f));
	EXPECT_EQ(top.brightness(), 0.625f);
	float stored = 0.f;
	// Reads the store itself, since the member alone would not show that the value was written
	// there.
	ASSERT_EQ(param_get(vyr::param_handle(vyr::params::SYS_RGB_MAXBRT), &stored), 0);
	EXPECT_EQ(stored, 0.625f);
	EXPECT_FALSE(updates.updated()) << "a learned value is not announced";
}

TEST_F(ModuleParamsTest, DefineParametersRefreshesEveryMember)
{
	Many many;
	// Set after construction, so the checks below pass only if updateParams() reaches all four
	// members.
	set_int(vyr::params::SYS_AUTOSTART, 50000);
	set_float(vyr::params::SYS_RGB_MAXBRT, 0.125f);
	set_int(vyr::params::SYS_STCK_EN, 1);
	set_int(vyr::params::SYS_PARAM_VER, 7);

	many.updateParams();
	EXPECT_EQ(many.a(), 50000);
	EXPECT_EQ(many.b(), 0.125f);
	EXPECT_TRUE(many.c());
	EXPECT_EQ(many.d(), 7);
}

// A settings record of a library, written by the members bound to its fields.
struct Settings {
	// Both fields start at values that the test never sets, so a field the members did not write
	// would show.
	float brightness{-1.f};
	int32_t autostart{-1};
};

class Bound : public ModuleParams
{
public:
	// The members are bound to the fields of settings and write there on each refresh, so settings
	// must outlive this object.
	explicit Bound(Settings &settings) :
		ModuleParams(nullptr),
		_param_sys_rgb_maxbrt(settings.brightness),
		_param_sys_autostart(settings.autostart)
	{
	}

	DEFINE_PARAMETERS(
		(ParamExtFloat<vyr::params::SYS_RGB_MAXBRT>) _param_sys_rgb_maxbrt,
		(ParamExtInt<vyr::params::SYS_AUTOSTART>) _param_sys_autostart
	)
};

TEST_F(ModuleParamsTest, ExternalMembersWriteTheBoundFields)
{
	set_float(vyr::params::SYS_RGB_MAXBRT, 0.25f);
	set_int(vyr::params::SYS_AUTOSTART, 4050);
	Settings settings;
	Bound bound(settings);

	EXPECT_EQ(settings.brightness, 0.25f) << "read at construction";
	EXPECT_EQ(settings.autostart, 4050);
	EXPECT_TRUE(param_used(vyr::param_handle(vyr::params::SYS_RGB_MAXBRT)));

	set_float(vyr::params::SYS_RGB_MAXBRT, 0.5f);
	set_int(vyr::params::SYS_AUTOSTART, 13000);
	EXPECT_EQ(settings.brightness, 0.25f) << "until refreshed";

	bound.updateParams();
	EXPECT_EQ(settings.brightness, 0.5f);
	EXPECT_EQ(settings.autostart, 13000);
}

TEST_F(ModuleParamsTest, HoldersLeaveTheTreeWhenDestroyed)
{
	Top top;
	{
		Leaf extra{&top, "extra"};
		g_log.clear();
		top.updateParams();
		// One line each from first, second, extra and top; after the inner scope has destroyed
		// extra, three remain.
		EXPECT_EQ(g_log.size(), 4u);
	}

	// The destroyed child is no longer visited.
	g_log.clear();
	top.updateParams();
	EXPECT_EQ(g_log.size(), 3u);

	// A parent that goes first leaves its children without a parent.
	Top *parent = new Top();
	Leaf *orphan = new Leaf(parent, "orphan");
	delete parent;
	g_log.clear();
	orphan->updateParams();
	// Just one line, as the orphan has no children and its parent is gone. No value is set in this
	// test, so 0 is the parameter's default.
	EXPECT_EQ(g_log, (std::vector<std::string> {"orphan hitl=0"}));
	// Deleting the child last also runs the destructor of a holder whose parent no longer exists.
	delete orphan;
}

} // namespace
