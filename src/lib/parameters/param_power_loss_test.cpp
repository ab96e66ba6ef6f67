// Power loss during a save: the power fails after each flash operation of a save in turn (and,
// in a second round, in the middle of that operation); the next start must find every
// parameter with its old value or every parameter with its new value.
//
// Two saves are tried: one that appends its entry behind the current one, and one that finds
// the sector full and must erase it first. With the store's single sector, a cut between that
// erase and the end of the new entry leaves no document in flash: the start then runs on the
// defaults (and the start-up script falls back to the backup file). The table printed by each
// test shows the outcome of every cut.

#include "param_internal.h"
#include "param_persistence_internal.h"
#include "persistence_test_support.h"

#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vyr/flash_model.h>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>

#include <map>
#include <string>
#include <vector>

using namespace persistence_test;

namespace
{

class Environment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
	}
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The user values of the store: parameter -> raw 32 bits.
using Values = std::map<param_t, int32_t>;

Values user_values()
{
	Values values;

	for (param_t p = 0; p < param_count(); p++) {
		if (holds_user_value(p) && !param_value_is_default(p)) {
			int32_t raw;
			param_get(p, &raw);
			values[p] = raw;
		}
	}

	return values;
}

void apply(const Values &values)
{
	vyr::ParamAutosaveSuppress suppress;

	for (param_t p = 0; p < param_count(); p++) {
		if (values.count(p) == 0) {
			param_reset_no_notification(p);
		}
	}

	for (const auto &v : values) {
		param_set_no_notification(v.first, &v.second);
	}
}

enum class Outcome { Old, New, Defaults, Other };

const char *outcome_name(Outcome o)
{
	switch (o) {
	case Outcome::Old: return "old";

	case Outcome::New: return "new";

	case Outcome::Defaults: return "defaults";

	default: return "OTHER";
	}
}

class PowerLossTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		reset_store();
		ASSERT_EQ(board.power_up(), 0);
	}

	void TearDown() override
	{
		board.power_down();
		reset_store();
	}

	// A start on the flash as it is: the store's memory is gone, the flash document imported.
	Outcome boot(const Values &old_values, const Values &new_values)
	{
		reset_store();
		board.power_down();
		EXPECT_EQ(board.power_up(), 0);
		flash_param_import();
		const Values now = user_values();

		if (now == old_values) { return Outcome::Old; }

		if (now == new_values) { return Outcome::New; }

		if (now.empty()) { return Outcome::Defaults; }

		return Outcome::Other;
	}

	std::vector<uint8_t> image() const { return root.read(VYR_FLASH_IMAGE_PATH); }

	void restore(const std::vector<uint8_t> &bytes)
	{
		board.power_down();
		root.write(VYR_FLASH_IMAGE_PATH, bytes);
		ASSERT_EQ(board.power_up(), 0);
	}

	// Cuts the power after each operation of the save from old_values to new_values in turn.
	// Returns the outcome of each cut; index n is the cut after n completed operations.
	std::vector<Outcome> cut_each_operation(const std::vector<uint8_t> &before, const Values &old_values,
						const Values &new_values, bool torn, uint32_t *operations)
	{
		// The whole save once, to count its operations.
		restore(before);
		EXPECT_EQ(boot(old_values, new_values), Outcome::Old);
		apply(new_values);
		vyr_flash_model_reset_stats();
		EXPECT_EQ(param_save_default(true), 0);
		*operations = vyr_flash_model_get_stats().operations;
		EXPECT_EQ(boot(old_values, new_values), Outcome::New);

		std::vector<Outcome> outcomes;

		for (uint32_t n = 0; n < *operations; n++) {
			SCOPED_TRACE(testing::Message() << "cut after " << n << (torn ? ", torn" : ""));
			restore(before);
			EXPECT_EQ(boot(old_values, new_values), Outcome::Old);

			apply(new_values);
			vyr_flash_model_power_cut(n, torn);
			{
				vyr_test::StdoutCapture quiet;
				EXPECT_NE(param_save_default(true), 0);
			}
			EXPECT_FALSE(vyr_flash_model_powered());
			outcomes.push_back(boot(old_values, new_values));

			// Whatever the cut left, the store takes the next save and gives it back.
			apply(new_values);
			EXPECT_EQ(param_save_default(true), 0);
			EXPECT_EQ(boot(old_values, new_values), Outcome::New);
		}

		return outcomes;
	}

	static void print_table(const char *title, const std::vector<Outcome> &clean, const std::vector<Outcome> &torn)
	{
		printf("%s\n  cut after op:", title);

		for (size_t n = 0; n < clean.size(); n++) { printf(" %3zu", n); }

		printf("\n  clean cut:   ");

		for (Outcome o : clean) { printf(" %3.3s", outcome_name(o)); }

		printf("\n  torn op:     ");

		for (Outcome o : torn) { printf(" %3.3s", outcome_name(o)); }

		printf("\n");
	}

	static Values values_of(std::initializer_list<std::pair<const char *, float>> floats,
				std::initializer_list<std::pair<const char *, int32_t>> ints)
	{
		Values v;

		for (const auto &f : floats) {
			int32_t raw;
			memcpy(&raw, &f.second, sizeof(raw));
			v[param_find_no_notification(f.first)] = raw;
		}

		for (const auto &i : ints) {
			v[param_find_no_notification(i.first)] = i.second;
		}

		return v;
	}

	TempRoot root;
	FlashBoard board;
};

TEST_F(PowerLossTest, AnAppendedSaveLeavesTheOldOrTheNewValuesAfterEveryCut)
{
	// Old: three values. New: one changed, one removed, one added, one kept.
	const Values old_values = values_of({{"MPC_XY_VEL_MAX", 11.5f}, {"SENS_DPRES_OFF", 0.5f}}, {{"SYS_AUTOSTART", 4001}});
	const Values new_values = values_of({{"SENS_DPRES_OFF", 0.75f}, {"MPC_XY_P", 2.0f}}, {{"SYS_AUTOSTART", 4001}, {"SYS_HITL", 1}});
	apply(old_values);
	ASSERT_EQ(param_save_default(true), 0);
	ASSERT_EQ(boot(old_values, new_values), Outcome::Old);

	const std::vector<uint8_t> before = image();
	uint32_t operations = 0;
	const std::vector<Outcome> clean = cut_each_operation(before, old_values, new_values, false, &operations);
	const std::vector<Outcome> torn = cut_each_operation(before, old_values, new_values, true, &operations);
	ASSERT_EQ(clean.size(), operations);
	ASSERT_EQ(torn.size(), operations);
	print_table("Appended save", clean, torn);

	// The new entry's words, then the erase mark of the old entry: until the last word of the
	// new entry is in, the old document counts; from then on (the mark is the last operation)
	// the new one.
	ASSERT_GE(operations, 3u);

	for (uint32_t n = 0; n < operations; n++) {
		SCOPED_TRACE(testing::Message() << "cut after " << n);
		const Outcome expected = n + 1 < operations ? Outcome::Old : Outcome::New;
		EXPECT_EQ(clean[n], expected);
		EXPECT_EQ(torn[n], expected);
	}
}

TEST_F(PowerLossTest, ASaveThatErasesTheFullSectorLosesTheDocumentOnlyBetweenEraseAndEnd)
{
	// Documents of about 1 KB (every 25th parameter of the table changed): some hundred saves
	// fill the sector.
	auto big = [](int32_t delta) {
		Values v;

		for (param_t p = 0; p < param_count(); p += 25) {
			param_value_u value;
			param_get_system_default_value(p, &value);

			if (param_type(p) == PARAM_TYPE_INT32) {
				value.i += delta;

			} else {
				value.f += static_cast<float>(delta);
			}

			v[p] = value.i;
		}

		return v;
	};

	// Fill the sector until the next save must erase it.
	int32_t round = 1;
	Values old_values;

	for (;; round++) {
		old_values = big(round);
		apply(old_values);
		vyr_flash_model_reset_stats();
		ASSERT_EQ(param_save_default(true), 0);

		if (vyr_flash_model_get_stats().blocks_erased > 0) {
			break;
		}
	}

	// Fill it once more, so that the old document is the last entry of a full sector.
	for (;; round++) {
		const std::vector<uint8_t> before = image();
		const Values next = big(round + 1);
		apply(next);
		vyr_flash_model_reset_stats();
		ASSERT_EQ(param_save_default(true), 0);

		if (vyr_flash_model_get_stats().blocks_erased > 0) {
			// This save erased: go back to before it.
			restore(before);
			break;
		}

		old_values = next;
	}

	const Values new_values = big(round + 2);
	ASSERT_EQ(boot(old_values, new_values), Outcome::Old);

	const std::vector<uint8_t> before = image();
	uint32_t operations = 0;
	const std::vector<Outcome> clean = cut_each_operation(before, old_values, new_values, false, &operations);
	const std::vector<Outcome> torn = cut_each_operation(before, old_values, new_values, true, &operations);
	ASSERT_EQ(clean.size(), operations);
	ASSERT_EQ(torn.size(), operations);
	ASSERT_GE(operations, 2u);
	print_table("Save that erases the full sector (first operation: the erase)", clean, torn);

	// Operation 0 is the erase: a cut before it keeps the old document; once it has run, the
	// document is gone until the new entry is complete (the save ends with the new entry's last
	// word, so every cut inside the save falls before that).
	EXPECT_EQ(clean[0], Outcome::Old);

	for (uint32_t n = 1; n < operations; n++) {
		SCOPED_TRACE(testing::Message() << "cut after " << n);
		EXPECT_EQ(clean[n], Outcome::Defaults);

		// Half of the last word may be all the entry still needed (the rest is fill).
		if (n + 1 < operations) {
			EXPECT_EQ(torn[n], Outcome::Defaults);

		} else {
			EXPECT_TRUE(torn[n] == Outcome::Defaults || torn[n] == Outcome::New) << outcome_name(torn[n]);
		}
	}

	// A torn erase destroys the first half of the sector; the old entry, the last one, lies in
	// the second half and survives.
	EXPECT_EQ(torn[0], Outcome::Old);
}

} // namespace
