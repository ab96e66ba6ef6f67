// The parameter store through its public calls, on the compiled table.
//
// The store is one global object: every test starts from the compiled defaults (fixture), and
// the used marks, which can never be cleared, are only set on purpose. SYS_AUTOCONFIG is never
// marked used in this program, so it stands for "a parameter no module uses".

#include "param_internal.h"
#include "param_store.h"

#include <lib/parameters/param.h>
#include <lib/parameters/vyr_parameters.hpp>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/print.h>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>

#include <errno.h>
#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using vyr::params;

namespace
{

constexpr param_t handle(params p) { return vyr::param_handle(p); }

// Lets the case tables below write int and float values inline. Only the member i is set, so the
// parameter it is paired with must be an INT32.
param_value_u I(int32_t i)
{
	param_value_u v;
	v.i = i;
	return v;
}

// The float counterpart. Tests later compare such values through i, which compares the bit
// patterns.
param_value_u F(float f)
{
	param_value_u v;
	v.f = f;
	return v;
}

// The compiled default 0 is relied on below, for instance where writing 0 has to count as no
// change.
const param_t kInt = handle(params::SYS_AUTOSTART);        // INT32, compiled default 0
const param_t kFloat = handle(params::SYS_RGB_MAXBRT);     // FLOAT, compiled default 1.0
const param_t kVolatile = handle(params::SENS_DPRES_OFF);  // FLOAT, volatile
// A param_find or param_set_used on this handle in one test would break others that run later,
// such as the ones for the hash and for announcing run-time defaults. Writing a value to it is
// fine, since that does not mark it used.
const param_t kNeverUsed = handle(params::SYS_AUTOCONFIG); // INT32, never marked used here

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result; a failed read is
// reported and 0 comes back. It adds to the store's get counter, so keep it out of a stretch where
// a test counts reads.
int32_t get_int(param_t p)
{
	int32_t v = 0;
	EXPECT_EQ(param_get(p, &v), 0);
	return v;
}

float get_float(param_t p)
{
	float v = 0.f;
	EXPECT_EQ(param_get(p, &v), 0);
	return v;
}

// Asks the user layer itself instead of comparing values, so a user value equal to the default
// still counts as held.
bool holds_user_value(param_t p)
{
	return vyr::param_user_config().contains(p);
}

// Takes the place of the real autosave: request() counts and saves nothing, so unsaved marks stay
// until a test clears them. The other two answers are plain fields that the status test sets.
class CountingAutosave final : public vyr::ParamAutosaveHandler
{
public:
	void request() override { requests++; }
	bool enabled() const override { return is_enabled; }
	uint64_t last_save_time_us() const override { return last_save_us; }

	// Atomic because the writer threads of the concurrency test can cause requests at the same
	// time.
	std::atomic<int> requests{0};
	bool is_enabled{true};
	uint64_t last_save_us{0};
};

// gtest runs this once before the first test, and takes ownership of the object registered below.
// The bus and the store then live on through all tests, which is why the fixture has to restore
// state itself.
class BusEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		// Time stands still unless a test moves it.
		vyr_test_clock_enable(1000000);
		// The test clock is switched on before this, so what starts from here on already sees the
		// test time.
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
	}
};

::testing::Environment *const bus_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Gives each test a store without user values or run-time defaults, plus a view of its
// announcements and save requests. Used marks carry over from test to test, so tests compare them
// before and after instead of expecting fixed counts.
class ParamStoreTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Back to the compiled defaults: no user values, no run-time defaults, all saved.
		param_reset_all();

		// Setting the compiled default as run-time default removes the run-time one, so this loop
		// empties that layer for the whole table. param_reset_all above leaves it alone.
		for (param_t p = 0; p < param_count(); p++) {
			param_value_u compiled;
			ASSERT_EQ(param_get_system_default_value(p, &compiled), 0);
			ASSERT_EQ(param_set_default_value(p, &compiled), 0);
		}

		param_mark_all_saved();

		// A fresh record marks where this test starts.
		param_notify_changes();
		// Consumes the record just published, so a later notified() reports only what the test
		// caused. Its instance number is also the baseline for the check that instances grow.
		ASSERT_TRUE(_updates.update(&_last));
		// Attached last, so save requests caused by the cleanup above are not counted and requests
		// starts at 0.
		vyr::param_set_autosave_handler(&autosave);
	}

	// The handler is a member of the fixture and dies with it, while the store is global. Without
	// this the store would keep a dangling pointer.
	void TearDown() override { vyr::param_set_autosave_handler(nullptr); }

	// Whether parameter_update was published since the last look; keeps the newest record.
	bool notified()
	{
		// Each call consumes what it sees, so tests also call it and ignore the result to discard
		// announcements from their preparation. Several publications between two calls give a
		// single true.
		parameter_update_s record;

		if (!_updates.update(&record)) {
			return false;
		}

		EXPECT_GT(record.instance, _last.instance);
		_last = record;
		return true;
	}

	// A new record with the counters as they are now.
	parameter_update_s snapshot()
	{
		// Publishes whether or not anything changed, and consumes that record as well. A check
		// with notified() therefore has to come before a snapshot, not after it.
		param_notify_changes();
		EXPECT_TRUE(notified());
		return _last;
	}

	// gtest builds a new fixture for each test, so the count and the settings start afresh.
	CountingAutosave autosave;

private:
	vEDO::Subscription _updates{ORB_ID(parameter_update)};
	parameter_update_s _last{};
};

/* ---- Lookup ---- */

TEST_F(ParamStoreTest, TableIsSortedAndEveryNameIsFoundAtItsIndex)
{
	ASSERT_EQ(param_count(), vyr::PARAM_COUNT);

	for (unsigned i = 0; i < param_count(); i++) {
		const char *name = param_name(param_for_index(i));
		ASSERT_NE(name, nullptr);
		EXPECT_LE(strlen(name), 16u) << name;

		if (i > 0) {
			EXPECT_LT(strcmp(param_name(static_cast<param_t>(i - 1)), name), 0) << name;
		}

		// A handle is the table index itself, which is what allows the loops in these tests to run
		// p from 0 to param_count().
		EXPECT_EQ(param_find_no_notification(name), i) << name;
		EXPECT_EQ(param_get_index(static_cast<param_t>(i)), static_cast<int>(i));
	}

	// Pins down the types and flags that the other tests assume for these constants.
	EXPECT_EQ(param_type(kInt), PARAM_TYPE_INT32);
	EXPECT_EQ(param_type(kFloat), PARAM_TYPE_FLOAT);
	EXPECT_TRUE(param_is_volatile(kVolatile));
	EXPECT_FALSE(param_is_volatile(kFloat));
}

// The cases aim at the edges of a search in a sorted table: before the first name, after the last,
// in a gap, and near misses that a comparison of just the shared characters would accept. "0"
// sorts first because digits precede capitals in ASCII, "~" last because it follows all letters.
TEST_F(ParamStoreTest, NamesNotInTheTableAreNotFound)
{
	const struct {
		const char *what;
		const char *name;
	} cases[] = {
		{"sorts before every name", "0"},
		{"empty", ""},
		{"sorts after every name", "~"},
		{"between two names", "CBRK_ZZZ"},
		{"prefix of a name", "SYS_"},
		{"a name with more after it", "SYS_AUTOSTARTX"},
		{"lower case", "sys_autostart"},
		{"null", nullptr},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(param_find(c.name), PARAM_INVALID);
		EXPECT_EQ(param_find_no_notification(c.name), PARAM_INVALID);
	}
}

TEST_F(ParamStoreTest, FindMarksUsedButFindWithoutNotificationDoesNot)
{
	EXPECT_EQ(param_find_no_notification("SYS_AUTOCONFIG"), kNeverUsed);
	EXPECT_FALSE(param_used(kNeverUsed));

	// No check that it was unused before: another test may have marked it already, and the mark
	// cannot be taken back.
	const param_t p = param_find("CBRK_BUZZER");
	EXPECT_EQ(p, handle(params::CBRK_BUZZER));
	EXPECT_TRUE(param_used(p));
}

TEST_F(ParamStoreTest, InvalidHandlesAreRejectedWithTheirMessages)
{
	// The first handle past the table catches an off-by-one in the bounds check; 0x8000 would turn
	// negative if it were narrowed to a signed 16-bit index.
	const param_t invalid[] = {static_cast<param_t>(vyr::PARAM_COUNT), 0x8000, PARAM_INVALID};

	for (param_t p : invalid) {
		SCOPED_TRACE(p);
		EXPECT_EQ(param_for_index(p), PARAM_INVALID);
		EXPECT_EQ(param_get_index(p), -1);
		EXPECT_EQ(param_name(p), nullptr);
		EXPECT_EQ(param_type(p), PARAM_TYPE_UNKNOWN);
		EXPECT_FALSE(param_is_volatile(p));
		EXPECT_FALSE(param_used(p));
		EXPECT_FALSE(param_value_unsaved(p));
		// With no parameter there is no user value that could differ, so the answer is true
		// although the other queries say false.
		EXPECT_TRUE(param_value_is_default(p));
		EXPECT_EQ(param_get_used_index(p), -1);

		// Compared before and after, since the count depends on which tests ran earlier.
		const unsigned used = param_count_used();
		param_set_used(p);
		EXPECT_EQ(param_count_used(), used);

		int32_t v = 7;
		EXPECT_EQ(param_get_system_default_value(p, &v), -1);
		EXPECT_EQ(param_get_default_value(p, &v), -1);

		// The capture starts after the two default getters, so the exact text below covers just
		// the three calls that follow.
		vyr_test::StdoutCapture log;
		EXPECT_EQ(param_get(p, &v), -1);
		EXPECT_EQ(param_set(p, &v), -1);
		EXPECT_EQ(param_set_default_value(p, &v), -1);
		// The failed reads must leave the caller's variable as it was.
		EXPECT_EQ(v, 7);
		const std::string n = std::to_string(p);
		EXPECT_EQ(log.text(), "ERROR [parameters] get: param " + n + " invalid\n"
			  "ERROR [parameters] set invalid param " + n + "\n"
			  "ERROR [parameters] set default value invalid param " + n + "\n");

		// A reset of an invalid handle does nothing but ask for a save.
		const int requests = autosave.requests;
		EXPECT_EQ(param_reset(p), -1);
		EXPECT_EQ(autosave.requests, requests + 1);
		// Covers the refused writes above as well as the reset: none of them may publish.
		EXPECT_FALSE(notified());
	}
}

TEST_F(ParamStoreTest, NullValuesAreRejected)
{
	vyr_test::StdoutCapture log;
	EXPECT_EQ(param_get(kInt, nullptr), -1);
	EXPECT_EQ(param_get_default_value(kInt, nullptr), -1);
	EXPECT_EQ(param_get_system_default_value(kInt, nullptr), -1);
	EXPECT_EQ(param_set(kInt, nullptr), -1);
	EXPECT_EQ(param_set_default_value(kInt, nullptr), -1);
	// Just the two setters report a null pointer. param_get is silent here, although it does log
	// an invalid handle.
	EXPECT_EQ(log.text(), "ERROR [parameters] set invalid value\n"
		  "ERROR [parameters] set default value invalid value\n");
	EXPECT_FALSE(holds_user_value(kInt));
	EXPECT_FALSE(param_value_unsaved(kInt));
}

/* ---- Layers ---- */

TEST_F(ParamStoreTest, ValueComesFromUserValueThenRuntimeDefaultThenCompiledDefault)
{
	// With 0 as the compiled default, three different numbers tell which layer answered a read: 0
	// compiled, 4001 run-time, 4050 user.
	const int32_t custom = 4001;
	const int32_t user = 4050;
	int32_t v = 0;

	EXPECT_EQ(get_int(kInt), 0);

	ASSERT_EQ(param_set_default_value(kInt, &custom), 0);
	EXPECT_EQ(get_int(kInt), custom);
	// This getter skips the user layer and the system variant further down skips the run-time
	// layer too, so the same parameter gives 4001 and then 0.
	ASSERT_EQ(param_get_default_value(kInt, &v), 0);
	EXPECT_EQ(v, custom);
	ASSERT_EQ(param_get_system_default_value(kInt, &v), 0);
	EXPECT_EQ(v, 0);

	ASSERT_EQ(param_set(kInt, &user), 0);
	EXPECT_EQ(get_int(kInt), user);
	// Still 4001 although param_get now returns 4050: a user value hides the default without
	// replacing it.
	ASSERT_EQ(param_get_default_value(kInt, &v), 0);
	EXPECT_EQ(v, custom);

	ASSERT_EQ(param_reset(kInt), 0);
	// Falls back by one layer, to 4001 and not to the compiled 0.
	EXPECT_EQ(get_int(kInt), custom);

	// The compiled default as run-time default removes the run-time default.
	const int32_t compiled = 0;
	ASSERT_EQ(param_set_default_value(kInt, &compiled), 0);
	// custom_default counts the run-time defaults held. The value alone could not tell a removed
	// entry from a stored 0.
	EXPECT_EQ(snapshot().custom_default, 0);
	EXPECT_EQ(get_int(kInt), 0);

	// Run-time defaults survive a reset of all user values.
	ASSERT_EQ(param_set_default_value(kInt, &custom), 0);
	ASSERT_EQ(param_set(kInt, &user), 0);
	param_reset_all();
	EXPECT_EQ(get_int(kInt), custom);
	EXPECT_EQ(snapshot().custom_default, 1);
}

TEST_F(ParamStoreTest, FloatRuntimeDefaultWithinEpsilonOfTheCompiledOneIsRemoved)
{
	// Floats just below 1 are FLT_EPSILON / 2 apart, so this is the neighbour of 1.0f and does not
	// round to it.
	const float near = 1.0f - FLT_EPSILON / 2;
	const float far = 0.75f;
	// A clearly different default goes in first, so that the second call has an entry to remove.
	ASSERT_EQ(param_set_default_value(kFloat, &far), 0);
	EXPECT_EQ(snapshot().custom_default, 1);
	ASSERT_EQ(param_set_default_value(kFloat, &near), 0);
	EXPECT_EQ(snapshot().custom_default, 0);
	// Reads exactly 1.0f, so the nearby value was dropped and not stored.
	EXPECT_EQ(get_float(kFloat), 1.0f);
}

TEST_F(ParamStoreTest, ValueIsDefaultComparesTheUserValueWithTheCurrentDefault)
{
	// Floats from 0.5 up to 1 are spaced FLT_EPSILON / 2 apart, so half an epsilon above 0.5 is a
	// distinct float. With a base of 1.0f the sum would round back to 1.0f and the case would test
	// nothing.
	const float base = 0.5f;
	ASSERT_EQ(param_set_default_value(kFloat, &base), 0);

	const struct {
		const char *what;
		float user;
		bool is_default;
	} cases[] = {
		{"equal", base, true},
		{"half an epsilon above", base + FLT_EPSILON / 2, true},
		{"two epsilons above", base + 2 * FLT_EPSILON, false},
		{"two epsilons below", base - 2 * FLT_EPSILON, false},
		{"far away", 0.1f, false},
	};

	EXPECT_TRUE(param_value_is_default(kFloat)); // no user value

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(param_set(kFloat, &c.user), 0);
		// Held even where the next line says default: that answer depends on the value and not on
		// whether a user value exists.
		EXPECT_TRUE(holds_user_value(kFloat));
		EXPECT_EQ(param_value_is_default(kFloat), c.is_default);
	}

	const int32_t compiled = 0;
	const int32_t other = 1;
	// Ints have no tolerance: 0 equals the default, and 1 already differs.
	ASSERT_EQ(param_set(kInt, &compiled), 0);
	EXPECT_TRUE(param_value_is_default(kInt));
	ASSERT_EQ(param_set(kInt, &other), 0);
	EXPECT_FALSE(param_value_is_default(kInt));
}

/* ---- Writing ---- */

TEST_F(ParamStoreTest, SettingTheCurrentValueStoresItAndMarksItUnsavedWithoutSaveOrNotification)
{
	const int32_t same = 0;
	ASSERT_EQ(param_set(kInt, &same), 0);
	EXPECT_TRUE(holds_user_value(kInt));
	EXPECT_TRUE(param_value_unsaved(kInt));
	EXPECT_EQ(autosave.requests, 0);
	// Must come before the snapshot below, which publishes a record of its own.
	EXPECT_FALSE(notified());
	// changed counts the user values held, so one that equals the default is included.
	EXPECT_EQ(snapshot().changed, 1);
}

TEST_F(ParamStoreTest, OnlyAChangeRequestsASaveAndIsAnnounced)
{
	// One NaN serves the whole table, so the stored copy can be compared bit for bit at the end.
	const float nan = NAN;
	// Comparisons with NaN are false, so a plain test for |old - new| > epsilon would treat 0.5 to
	// NaN as unchanged and nobody would hear of it. The three NaN cases fail unless the store
	// handles NaN separately.
	const struct {
		const char *what;
		param_t param;
		param_value_u from;
		param_value_u to;
		bool changed;
	} cases[] = {
		{"int equal", kInt, I(5), I(5), false},
		{"int different", kInt, I(5), I(6), true},
		{"float half an epsilon up", kFloat, F(0.5f), F(0.5f + FLT_EPSILON / 2), false},
		{"float two epsilons up", kFloat, F(0.5f), F(0.5f + 2 * FLT_EPSILON), true},
		{"float two epsilons down", kFloat, F(0.5f), F(0.5f - 2 * FLT_EPSILON), true},
		{"float to NaN", kFloat, F(0.5f), F(nan), true},
		{"float from NaN", kFloat, F(nan), F(0.5f), true},
		{"float NaN to NaN", kFloat, F(nan), F(nan), false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(param_set(c.param, &c.from), 0);
		// Discards the announcement of the starting value. Together with clearing the unsaved
		// marks, this leaves the second write as the sole cause of what is checked.
		notified();
		param_mark_all_saved();
		const int requests = autosave.requests;

		ASSERT_EQ(param_set(c.param, &c.to), 0);
		EXPECT_EQ(autosave.requests - requests, c.changed ? 1 : 0);
		EXPECT_EQ(notified(), c.changed);
		// Expected for the unchanged cases too: the mark follows from the write, the save request
		// from the change.
		EXPECT_TRUE(param_value_unsaved(c.param));

		// The new value is stored also when it counts as unchanged.
		param_value_u now;
		ASSERT_EQ(param_get(c.param, &now), 0);
		// Compares bits through the union. That works for both types and also for NaN, which as a
		// float is not even equal to itself.
		EXPECT_EQ(now.i, c.to.i);
	}
}

TEST_F(ParamStoreTest, SetterVariantsChooseSavedMarkAndNotification)
{
	// Lambdas without captures convert to plain function pointers, which brings setters with
	// different parameter lists under one signature.
	const struct {
		const char *what;
		int (*set)(param_t, const void *);
		bool saved;
		bool notify;
	} cases[] = {
		{"param_set", [](param_t p, const void *v) { return param_set(p, v); }, false, true},
		{"param_set_no_notification", [](param_t p, const void *v) { return param_set_no_notification(p, v); }, false, false},
		{"external, saved, notify", [](param_t p, const void *v) { return param_set_external(p, v, true, true); }, true, true},
		{"external, saved, quiet", [](param_t p, const void *v) { return param_set_external(p, v, true, false); }, true, false},
		{"external, unsaved, quiet", [](param_t p, const void *v) { return param_set_external(p, v, false, false); }, false, false},
	};

	int32_t value = 100;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		param_set_external(kInt, &value, false, false); // leaves the unsaved mark set
		// The new value must differ from the one just stored, as an unchanged write requests no
		// save and announces nothing. The first round stores 100 and then sets 101.
		value++;
		// Read after the preparing write, which can request a save itself; the notified() below
		// drains in the same way.
		const int requests = autosave.requests;
		notified();

		ASSERT_EQ(c.set(kInt, &value), 0);
		EXPECT_EQ(get_int(kInt), value);
		EXPECT_EQ(param_value_unsaved(kInt), !c.saved);
		// A value passed as already saved clears the mark left above and needs no save request.
		EXPECT_EQ(autosave.requests - requests, c.saved ? 0 : 1);
		EXPECT_EQ(notified(), c.notify);
	}
}

TEST_F(ParamStoreTest, RuntimeDefaultIsAnnouncedOnlyForAUsedParameter)
{
	const int32_t custom = 3;
	ASSERT_EQ(param_set_default_value(kNeverUsed, &custom), 0);
	EXPECT_EQ(get_int(kNeverUsed), custom);
	// The value did change to 3, but with no user of the parameter there is no announcement.
	EXPECT_FALSE(notified());

	param_set_used(kInt);
	ASSERT_EQ(param_set_default_value(kInt, &custom), 0);
	EXPECT_TRUE(notified());
	// Run-time defaults are not part of what gets saved, so they neither request a save nor leave
	// an unsaved mark.
	EXPECT_EQ(autosave.requests, 0);
	EXPECT_FALSE(param_value_unsaved(kInt));
}

/* ---- Resets ---- */

TEST_F(ParamStoreTest, ResetRequestsASaveAndAnnouncesOnlyARemovedValue)
{
	const int32_t v = 9;
	ASSERT_EQ(param_set(kInt, &v), 0);
	notified();
	// Taken after the write, which made a request of its own.
	const int requests = autosave.requests;

	ASSERT_EQ(param_reset(kInt), 0);
	EXPECT_FALSE(holds_user_value(kInt));
	EXPECT_EQ(get_int(kInt), 0);
	EXPECT_EQ(autosave.requests, requests + 1);
	EXPECT_TRUE(notified());

	// Removes nothing and so stays silent, yet it still asks for a save.
	ASSERT_EQ(param_reset(kInt), 0); // nothing held any more
	EXPECT_EQ(autosave.requests, requests + 2);
	EXPECT_FALSE(notified());

	ASSERT_EQ(param_set(kInt, &v), 0);
	notified();
	ASSERT_EQ(param_reset_no_notification(kInt), 0);
	EXPECT_FALSE(holds_user_value(kInt));
	// Two requests came from the resets above, the third from the param_set just before, and the
	// fourth from this quiet reset.
	EXPECT_EQ(autosave.requests, requests + 4);
	EXPECT_FALSE(notified());
}

// What an outside write may set: finite, normal floats inside the declared range, or one of the
// listed values of a parameter that lists them without a range; parameters declaring neither are
// open. Bounds are inclusive.
TEST_F(ParamStoreTest, OutsideWritesAreHeldToTheDeclaredBounds)
{
	// A quarter of the smallest normal float: not zero, but below the normal range.
	const float denormal = FLT_MIN / 4;
	// -EINVAL marks a value that is no usable number, whatever the bounds say, and -ERANGE a
	// usable one that the declaration excludes. That is why NaN fails even for a parameter without
	// bounds.
	const struct {
		const char *what;
		params param;
		param_value_u value;
		int expected;
	} cases[] = {
		{"NaN", params::MC_ROLLRATE_P, F(NAN), -EINVAL},
		{"+Inf", params::MC_ROLLRATE_P, F(INFINITY), -EINVAL},
		{"-Inf", params::MC_ROLLRATE_I, F(-INFINITY), -EINVAL},
		{"denormal", params::MC_ROLLRATE_I, F(denormal), -EINVAL},
		{"negative denormal in an open parameter", params::CAL_ACC0_XOFF, F(-denormal), -EINVAL},
		{"NaN in an open parameter", params::CAL_ACC0_XOFF, F(NAN), -EINVAL},
		{"range minimum", params::MC_ROLLRATE_P, F(0.01f), 0},
		{"range maximum", params::MC_ROLLRATE_P, F(0.5f), 0},
		{"above the range", params::MC_ROLLRATE_P, F(0.500001f), -ERANGE},
		{"below the range", params::MPC_THR_HOVER, F(-5.f), -ERANGE},
		{"open maximum", params::MC_ROLLRATE_I, F(1e6f), 0},
		{"below an open maximum's minimum", params::MC_ROLLRATE_I, F(-0.001f), -ERANGE},
		{"zero and minus zero", params::MC_ROLLRATE_I, F(-0.f), 0},
		{"height its meaning bounds", params::MIS_TAKEOFF_ALT, F(1e9f), -ERANGE},
		{"largest float in an open parameter", params::CAL_ACC0_XOFF, F(-FLT_MAX), 0},
		{"int above its range", params::COM_RC_IN_MODE, I(99), -ERANGE},
		{"int below its range", params::SYS_AUTOSTART, I(-1), -ERANGE},
		{"int in its range though no value is listed for it", params::SYS_AUTOSTART, I(4001), 0},
		{"open int", params::CAL_ACC0_ID, I(INT32_MIN), 0},
		{"listed value", params::NAV_RCL_ACT, I(5), 0},
		{"value not listed", params::NAV_RCL_ACT, I(0), -ERANGE},
		{"listed float", params::RC1_REV, F(-1.f), 0},
		{"float not listed", params::RC1_REV, F(0.5f), -ERANGE},
		{"every bit of a mask", params::GPS_UBX_CFG_INTF, I(63), 0},
		{"a bit beyond a mask", params::GPS_UBX_CFG_INTF, I(64), -ERANGE},
		{"bool", params::SYS_AUTOCONFIG, I(2), -ERANGE},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(param_check_value(handle(c.param), &c.value), c.expected);

		// Taken anew for each case, because accepted values stay for the later rows: MC_ROLLRATE_P
		// already holds 0.5 when 0.500001 is tried.
		const param_value_u before = vyr::param_user_config().get(handle(c.param));
		const bool held = holds_user_value(handle(c.param));
		EXPECT_EQ(param_set_checked(handle(c.param), &c.value), c.expected);

		if (c.expected == 0) {
			param_value_u now;
			ASSERT_EQ(param_get(handle(c.param), &now), 0);
			// Comparing bits also shows that -0.f kept its sign, which a float comparison would
			// miss because -0 equals 0.
			EXPECT_EQ(now.i, c.value.i);

		} else {
			// Refused: nothing stored, the parameter keeps its value.
			EXPECT_EQ(holds_user_value(handle(c.param)), held);
			EXPECT_EQ(vyr::param_user_config().get(handle(c.param)).i, before.i);
		}
	}

	const int32_t any = 0;
	// The checked calls answer a bad handle or null with -EINVAL, where the unchecked setters
	// return -1.
	EXPECT_EQ(param_check_value(PARAM_INVALID, &any), -EINVAL);
	EXPECT_EQ(param_check_value(kInt, nullptr), -EINVAL);
	EXPECT_EQ(param_set_checked(PARAM_INVALID, &any), -EINVAL);
}

// The generated bounds and value lists agree with the table: every compiled default may be set
// again from outside.
TEST_F(ParamStoreTest, EveryCompiledDefaultIsAllowed)
{
	for (param_t p = 0; p < param_count(); p++) {
		param_value_u compiled;
		ASSERT_EQ(param_get_system_default_value(p, &compiled), 0);
		// param_check_value stores nothing, so the loop leaves the store as it was. A default that
		// failed here could never be written back through param_set_checked.
		EXPECT_EQ(param_check_value(p, &compiled), 0) << param_name(p);
	}
}

TEST_F(ParamStoreTest, RefusalTextNamesTheValueAndTheReason)
{
	// The wording follows what is declared: both bounds give "outside a .. b", a single bound
	// gives "below its minimum" or "above its maximum", and a list gives "not one of its values".
	// Floats appear with six significant digits, so FLT_MIN / 2 reads 5.87747e-39.
	const struct {
		params param;
		param_value_u value;
		const char *text;
	} cases[] = {
		{params::MC_ROLLRATE_P, F(NAN), "MC_ROLLRATE_P: nan refused, not a finite number"},
		{params::MC_ROLLRATE_P, F(-INFINITY), "MC_ROLLRATE_P: -inf refused, not a finite number"},
		{params::MC_ROLLRATE_I, F(FLT_MIN / 2), "MC_ROLLRATE_I: 5.87747e-39 refused, a denormal number"},
		{params::MPC_THR_HOVER, F(-5.f), "MPC_THR_HOVER: -5 refused, outside 0.1 .. 0.8"},
		{params::MIS_TAKEOFF_ALT, F(1e9f), "MIS_TAKEOFF_ALT: 1e+09 refused, outside 0 .. 10000"},
		{params::MC_ROLLRATE_I, F(-1.f), "MC_ROLLRATE_I: -1 refused, below its minimum 0"},
		{params::VOZ2_VEL_LIM, F(3e8f), "VOZ2_VEL_LIM: 3e+08 refused, above its maximum 2.99792e+08"},
		{params::SYS_AUTOSTART, I(-1), "SYS_AUTOSTART: -1 refused, outside 0 .. 9999999"},
		{params::NAV_RCL_ACT, I(0), "NAV_RCL_ACT: 0 refused, not one of its values"},
	};

	for (const auto &c : cases) {
		// Large enough for the longest expected text, 58 characters, so nothing is cut in this
		// loop.
		char text[80];
		param_refusal_text(handle(c.param), &c.value, text, sizeof(text));
		EXPECT_STREQ(text, c.text);
	}

	// A short buffer holds a terminated start of the text.
	char text[8];
	const param_value_u nan = F(NAN);
	param_refusal_text(handle(params::MC_ROLLRATE_P), &nan, text, sizeof(text));
	// Eight bytes hold seven characters and the terminator.
	EXPECT_STREQ(text, "MC_ROLL");
}

// Tests pattern resets from the other side: every parameter first gets a user value, then the ones
// that lost it are listed. This shows parameters reset by mistake as well as ones left out.
class ParamResetPatternTest : public ParamStoreTest
{
protected:
	// Gives every parameter a user value.
	void set_all()
	{
		for (param_t p = 0; p < param_count(); p++) {
			param_value_u v;
			ASSERT_EQ(param_get(p, &v), 0);

			if (param_type(p) == PARAM_TYPE_FLOAT) {
				// Adding to a very large float may not change it. That does no harm, since the
				// helper needs a value to be held, not a particular one.
				v.f += 0.25f;

			} else {
				v.i += 1;
			}

			// The quiet setter avoids publishing a record for each parameter in the table.
			ASSERT_EQ(param_set_no_notification(p, &v), 0);
		}
	}

	// Names of the parameters without a user value.
	std::vector<std::string> reset_names()
	{
		// Filled in table order, so expected lists must be in that order too: SYS_HITL before
		// SYS_STCK_EN.
		std::vector<std::string> names;

		for (param_t p = 0; p < param_count(); p++) {
			if (!holds_user_value(p)) {
				names.emplace_back(param_name(p));
			}
		}

		return names;
	}

	// With starting false it returns the complement. An empty prefix matches every name, because
	// strncmp over zero characters gives 0; the "*" case relies on that.
	static std::vector<std::string> names_starting_with(const char *prefix, bool starting)
	{
		std::vector<std::string> names;

		for (param_t p = 0; p < param_count(); p++) {
			if ((strncmp(param_name(p), prefix, strlen(prefix)) == 0) == starting) {
				names.emplace_back(param_name(p));
			}
		}

		return names;
	}
};

TEST_F(ParamResetPatternTest, ResetSpecificResetsNamesMatchingAPattern)
{
	// A trailing star makes the pattern a prefix; without it the whole name must match, so SYS_HIT
	// selects nothing while SYS_HIT* finds SYS_HITL.
	const struct {
		const char *what;
		std::vector<const char *> patterns;
		std::vector<std::string> expected;
	} cases[] = {
		{"prefix", {"CBRK_*"}, names_starting_with("CBRK_", true)},
		{"exact name", {"SYS_HITL"}, {"SYS_HITL"}},
		{"no star: prefix alone matches nothing", {"SYS_HIT"}, {}},
		{"not in the table", {"MPC_XY_VEL_MAXIMUM"}, {}},
		{"two patterns", {"SYS_HIT*", "SYS_STCK_EN"}, {"SYS_HITL", "SYS_STCK_EN"}},
		{"star alone matches all", {"*"}, names_starting_with("", true)},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Run for each case, as the previous one removed values. Without it the names reset
		// earlier would show up again.
		set_all();
		param_reset_specific(c.patterns.data(), static_cast<int>(c.patterns.size()));
		EXPECT_EQ(reset_names(), c.expected);
	}
}

TEST_F(ParamResetPatternTest, ResetExcludesKeepsNamesMatchingAPattern)
{
	set_all();
	const char *const keep[] = {"CBRK_*", "SYS_HITL"};
	param_reset_excludes(keep, 2);

	// Here the patterns name what stays, so the expected list is everything outside CBRK_ with
	// SYS_HITL taken out as well.
	std::vector<std::string> expected = names_starting_with("CBRK_", false);
	// Relies on SYS_HITL being in the list: erasing at end() would be undefined.
	expected.erase(std::find(expected.begin(), expected.end(), "SYS_HITL"));
	EXPECT_EQ(reset_names(), expected);
}

TEST_F(ParamStoreTest, ResetAllRemovesEveryUserValueAndKeepsRuntimeDefaults)
{
	const int32_t custom = 5;
	const int32_t v = 6;
	const float f = 0.25f;
	// Placed on a parameter without a user value, so the check at the end shows the run-time layer
	// on its own.
	ASSERT_EQ(param_set_default_value(kNeverUsed, &custom), 0);
	ASSERT_EQ(param_set(kInt, &v), 0);
	ASSERT_EQ(param_set(kFloat, &f), 0);
	notified();
	const int requests = autosave.requests;

	param_reset_all();
	// One request for the whole reset, although two values were removed.
	EXPECT_EQ(autosave.requests, requests + 1);
	EXPECT_TRUE(notified());
	EXPECT_EQ(get_int(kInt), 0);
	EXPECT_EQ(get_float(kFloat), 1.0f);
	EXPECT_EQ(get_int(kNeverUsed), custom);

	const parameter_update_s r = snapshot();
	EXPECT_EQ(r.changed, 0);
	EXPECT_EQ(r.custom_default, 1);
}

/* ---- Used and unsaved marks, iteration ---- */

TEST_F(ParamStoreTest, UsedParametersAreCountedAndIndexedInTableOrder)
{
	// Marked out of table order on purpose: the used index must follow the table and not the order
	// of marking.
	param_set_used(handle(params::SYS_HITL));
	param_set_used(handle(params::CBRK_IO_SAFETY));
	param_set_used(kInt);

	const unsigned used = param_count_used();
	// A lower bound, since marks set by earlier tests remain and can raise the count.
	ASSERT_GE(used, 3u);
	int previous = -1;

	for (unsigned n = 0; n < used; n++) {
		const param_t p = param_for_used_index(n);
		ASSERT_NE(p, PARAM_INVALID) << n;
		EXPECT_TRUE(param_used(p));
		// Strictly rising handles rule out repeats as well as a wrong order. The cast makes the
		// comparison signed, so that handle 0 passes against the starting value -1.
		EXPECT_GT(static_cast<int>(p), previous);
		EXPECT_EQ(param_get_used_index(p), static_cast<int>(n));
		previous = p;
	}

	EXPECT_EQ(param_for_used_index(used), PARAM_INVALID);
	EXPECT_EQ(param_get_used_index(kNeverUsed), -1);
	EXPECT_EQ(snapshot().active, used);
}

TEST_F(ParamStoreTest, SavedMarkIsClearedBySavedWritesAndBySaving)
{
	const int32_t v = 1;
	ASSERT_EQ(param_set(kInt, &v), 0);
	EXPECT_TRUE(param_value_unsaved(kInt));
	param_mark_all_saved();
	EXPECT_FALSE(param_value_unsaved(kInt));
	// The same value again: nothing changes, yet the mark returns, so the external write below has
	// something to clear.
	ASSERT_EQ(param_set(kInt, &v), 0);
	ASSERT_EQ(param_set_external(kInt, &v, true, false), 0);
	EXPECT_FALSE(param_value_unsaved(kInt));
}

TEST_F(ParamStoreTest, ForeachVisitsInTableOrderLeavingOutWhatIsAskedFor)
{
	// Two parameters get user values but just one of them is marked used, so each filter and their
	// combination give a different list.
	param_set_used(kInt);
	const int32_t v = 2;
	ASSERT_EQ(param_set(kInt, &v), 0);
	ASSERT_EQ(param_set(kNeverUsed, &v), 0);

	// param_foreach takes a plain callback, so the lambda captures nothing and receives the result
	// vector through its void pointer argument.
	auto collect = [](bool only_changed, bool only_used) {
		std::vector<param_t> seen;
		param_foreach([](void *arg, param_t p) { static_cast<std::vector<param_t> *>(arg)->push_back(p); },
			      &seen, only_changed, only_used);
		return seen;
	};

	std::vector<param_t> all;
	std::vector<param_t> used;

	// The used list is built from the current marks, since those depend on the tests that ran
	// before.
	for (param_t p = 0; p < param_count(); p++) {
		all.push_back(p);

		if (param_used(p)) {
			used.push_back(p);
		}
	}

	// The visit goes by handle, so the expected order is worked out from the handles instead of
	// being written down.
	const std::vector<param_t> changed = kInt < kNeverUsed ? std::vector<param_t> {kInt, kNeverUsed}
					     : std::vector<param_t> {kNeverUsed, kInt};

	EXPECT_EQ(collect(false, false), all);
	EXPECT_EQ(collect(false, true), used);
	EXPECT_EQ(collect(true, false), changed);
	EXPECT_EQ(collect(true, true), std::vector<param_t> {kInt});
}

/* ---- parameter_update ---- */

TEST_F(ParamStoreTest, ParameterUpdateCarriesInstanceCountersAndLayerSizes)
{
	// The counters run on over the life of the process, so the checks below use differences from
	// this record.
	const parameter_update_s before = snapshot();

	int32_t v = 0;
	const float f = 0.5f;
	const int32_t custom = 7;

	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(param_get(kInt, &v), 0);
	}

	// Both kinds of lookup count, which gives the find difference of 2. This one also marks
	// SYS_HITL used, so active is compared with the current count and not with the earlier record.
	EXPECT_NE(param_find("SYS_HITL"), PARAM_INVALID);
	EXPECT_NE(param_find_no_notification("SYS_HITL"), PARAM_INVALID);
	// Neither this write nor the default below announces anything, the latter because its
	// parameter is unused. The snapshot is thus the sole publication, and instance rises by
	// exactly 1.
	ASSERT_EQ(param_set_no_notification(kFloat, &f), 0);
	ASSERT_EQ(param_set_default_value(kNeverUsed, &custom), 0);

	// Moves time away from that of the first record. The clock then stands still, so the time read
	// on the next line is also the time of publication.
	vyr_test_clock_advance(1000);
	const hrt_abstime now = hrt_absolute_time();
	const parameter_update_s after = snapshot();
	EXPECT_EQ(after.instance, before.instance + 1);
	EXPECT_EQ(after.get_count - before.get_count, 3u);
	EXPECT_EQ(after.find_count - before.find_count, 2u);
	// Just the param_set_no_notification counts; setting a run-time default does not.
	EXPECT_EQ(after.set_count - before.set_count, 1u);
	EXPECT_EQ(after.export_count, before.export_count);
	EXPECT_EQ(after.active, param_count_used());
	EXPECT_EQ(after.changed, 1);
	EXPECT_EQ(after.custom_default, 1);
	EXPECT_EQ(after.timestamp, now);
}

/* ---- Hash ---- */

TEST_F(ParamStoreTest, HashFollowsUsedNonVolatileValuesOnly)
{
	// Both are marked used, so if the volatile one has no effect on the hash, it is because it is
	// volatile and not because it is unused.
	param_set_used(kFloat);
	param_set_used(kVolatile);
	const uint32_t initial = param_hash_check();

	const float changed = 0.5f;
	ASSERT_EQ(param_set(kFloat, &changed), 0);
	const uint32_t with_change = param_hash_check();
	EXPECT_NE(with_change, initial);

	const float offset = 12.5f;
	ASSERT_EQ(param_set(kVolatile, &offset), 0);
	// Compared with the hash after the float change, as that change is still in place.
	EXPECT_EQ(param_hash_check(), with_change);

	const int32_t unused_value = 1;
	ASSERT_EQ(param_set(kNeverUsed, &unused_value), 0);
	EXPECT_EQ(param_hash_check(), with_change);

	// Same values, same hash.
	ASSERT_EQ(param_reset(kFloat), 0);
	// Back to the first hash although two other parameters still hold user values: the result
	// depends on the values that count and not on the history of writes.
	EXPECT_EQ(param_hash_check(), initial);

	// Marking another parameter used adds it to the hash.
	param_t unused = PARAM_INVALID;

	// Searched at run time because earlier tests may have marked any fixed choice. kNeverUsed is
	// skipped to keep it unmarked for other tests, and volatile ones because they would not alter
	// the hash.
	for (param_t p = 0; p < param_count() && unused == PARAM_INVALID; p++) {
		if (!param_used(p) && p != kNeverUsed && !param_is_volatile(p)) {
			unused = p;
		}
	}

	ASSERT_NE(unused, PARAM_INVALID);
	param_set_used(unused);
	// The newly marked parameter need not hold a user value: joining the used set is enough to
	// change the hash.
	EXPECT_NE(param_hash_check(), initial);
}

/* ---- Status ---- */

TEST_F(ParamStoreTest, StatusReportsCountsStorageAndAutosave)
{
	const int32_t v = 1;
	ASSERT_EQ(param_set(kInt, &v), 0);
	autosave.is_enabled = false;

	std::string text;
	{
		vyr_test::StdoutCapture log;
		param_print_status();
		text = log.text();
	}

	const std::string summary = "INFO  [parameters] summary: " + std::to_string(param_count_used()) + "/" +
				    std::to_string(param_count()) + " (used/total)\n";
	// Read from the layer instead of being fixed here. The byte total expects 8 bytes per element,
	// so a capacity of 16 would be printed as 128.
	const int capacity = static_cast<int>(vyr::param_user_config_layer().capacity());
	const std::string storage = "INFO  [parameters] storage array: 1/" + std::to_string(capacity) +
				    " elements (" + std::to_string(capacity * 8) + " bytes total)\n";
	// Position 0, so the summary has to be the first thing printed; the other lines may stand
	// anywhere.
	EXPECT_EQ(text.find(summary), 0u) << text;
	EXPECT_NE(text.find(storage), std::string::npos) << text;
	EXPECT_NE(text.find("INFO  [parameters] storage array (custom defaults): 0/"), std::string::npos) << text;
	EXPECT_NE(text.find("INFO  [parameters] auto save: off\n"), std::string::npos) << text;
	// While autosave is off, the line about the last save is left out altogether.
	EXPECT_EQ(text.find("last auto save"), std::string::npos) << text;
	EXPECT_NE(text.find("param: find: "), std::string::npos) << text;
	EXPECT_NE(text.find("param: export: "), std::string::npos) << text;

	autosave.is_enabled = true;
	// Test time starts at 1000000 us, so without this step, subtracting 1500000 below could go
	// under zero and wrap around.
	vyr_test_clock_advance(2000000);
	autosave.last_save_us = hrt_absolute_time() - 1500000;
	{
		vyr_test::StdoutCapture log;
		param_print_status();
		text = log.text();
	}
	EXPECT_NE(text.find("INFO  [parameters] auto save: on\n"), std::string::npos) << text;
	EXPECT_NE(text.find("INFO  [parameters] last auto save: 1.500 seconds ago\n"), std::string::npos) << text;
}

/* ---- Concurrency ---- */

TEST_F(ParamStoreTest, ConcurrentReadersNeverSeeATornValue)
{
	// Two values whose halves differ, on a parameter whose slot moves while others come and go.
	const param_value_u a = I(0x12345678);
	// The bitwise complement of a, so a value put together from parts of both, such as 0x1234A987,
	// equals neither.
	const param_value_u b = I(static_cast<int32_t>(0xEDCBA987u));
	const param_t target = handle(params::SYS_HITL);
	// All three sort before SYS_HITL in the table, so adding or removing them can shift the place
	// of its value.
	const param_t movers[] = {handle(params::CBRK_BUZZER), handle(params::CBRK_FLIGHTTERM), handle(params::SENS_DPRES_OFF)};
	// Needed before the readers start: they would otherwise see the compiled default, which is
	// neither a nor b, and count it as torn.
	ASSERT_EQ(param_set_no_notification(target, &a), 0);

	constexpr int ROUNDS = 20000;
	std::atomic<int> writers_done{0};
	std::atomic<int> torn{0};
	std::vector<std::thread> threads;

	for (int w = 0; w < 2; w++) {
		// w is captured by value because the loop moves on while the thread runs. The rest is
		// shared by reference and outlives the threads, which are joined below.
		threads.emplace_back([&, w] {
			for (int i = 0; i < ROUNDS; i++) {
				// The two writers run in opposite phase: at i = 0 writer 0 stores b and writer 1
				// stores a.
				param_set_no_notification(target, ((i + w) & 1) ? &a : &b);
				const param_t m = movers[i % 3];
				param_value_u v;
				param_get_system_default_value(m, &v);

				// i & 2 changes every two rounds and i % 3 every round, so over 12 rounds each
				// mover is both set and reset, for example the first one reset at 0 and 9 and set
				// at 3 and 6.
				if (i & 2) {
					param_set_no_notification(m, &v);

				} else {
					param_reset_no_notification(m);
				}
			}

			writers_done++;
		});
	}

	for (int r = 0; r < 2; r++) {
		threads.emplace_back([&] {
			// Reading goes on until both writers have finished, so the readers overlap with the
			// writing for its whole length.
			while (writers_done.load() < 2) {
				param_value_u v;

				// A failed read counts as well. The threads just count, and the verdict is given
				// once on the main thread.
				if (param_get(target, &v) != 0 || (v.i != a.i && v.i != b.i)) {
					torn++;
				}
			}
		});
	}

	for (auto &t : threads) {
		// The threads use local variables of this test, so they have to end before the final check
		// and before those variables go away.
		t.join();
	}

	EXPECT_EQ(torn.load(), 0);
}

} // namespace
