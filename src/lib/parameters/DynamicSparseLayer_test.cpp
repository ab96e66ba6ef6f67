/*
 * Checks the sparse layer against a stub parent whose answers differ from the stored values, so a
 * result shows which layer it came from. The fixture owns the slot array and hands it to the
 * layer, which lets tests inspect the slots directly as well as through the public methods. The
 * cases cover growth of the reported capacity, ordering, the bitset, forwarding to the parent and
 * full or absent storage.
 */
#include "DynamicSparseLayer.h"

#include <gtest/gtest.h>

using vyr::DynamicSparseLayer;
using vyr::ParamLayer;

namespace
{

// A parent that answers every parameter with ten times its handle, so a fallback is visible.
class TenfoldLayer final : public ParamLayer
{
public:
	TenfoldLayer() : ParamLayer(nullptr) {}
	bool store(param_t, param_value_u) override { return false; }
	bool contains(param_t) const override { return true; }
	vyr::ParamBitset containedAsBitset() const override { return {}; }
	param_value_u get(param_t param) const override { return value(param * 10); }
	void reset(param_t) override {}
	void refresh(param_t param) const override { refreshed = param; }
	int size() const override { return 0; }
	size_t byteSize() const override { return 0; }

	static param_value_u value(int32_t i)
	{
		param_value_u v;
		v.i = i;
		return v;
	}

	// Mutable because refresh() is const yet has to record the handle it received.
	mutable param_t refreshed{PARAM_INVALID};
};

class DynamicSparseLayerTest : public ::testing::Test
{
protected:
	// Larger than the starting 32 slots, so the reported capacity has room to grow.
	static constexpr uint16_t STORAGE = 64;
	TenfoldLayer parent;
	DynamicSparseLayer::Slot slots[STORAGE];
	// Declared after the parent and the slots because it keeps pointers to both; members are
	// constructed in declaration order.
	DynamicSparseLayer layer{&parent, slots, STORAGE};
};

TEST_F(DynamicSparseLayerTest, StartsEmptyWith32SlotsAndFallsBackToItsParent)
{
	EXPECT_EQ(layer.size(), 0);
	EXPECT_EQ(layer.capacity(), 32);
	EXPECT_EQ(layer.byteSize(), 32u * 8u);
	EXPECT_FALSE(layer.contains(5));
	EXPECT_EQ(layer.get(5).i, 50);
}

TEST_F(DynamicSparseLayerTest, The33rdValueGrowsTheCapacityTo36)
{
	for (param_t p = 0; p < 32; p++) {
		ASSERT_TRUE(layer.store(p, TenfoldLayer::value(1000 + p)));
	}

	EXPECT_EQ(layer.size(), 32);
	EXPECT_EQ(layer.capacity(), 32);

	// Handle 40 leaves a gap after 31, so 35 below is not held and comes from the parent as 350.
	ASSERT_TRUE(layer.store(40, TenfoldLayer::value(1040)));
	EXPECT_EQ(layer.size(), 33);
	EXPECT_EQ(layer.capacity(), 36);
	EXPECT_EQ(layer.byteSize(), 36u * 8u);

	for (param_t p = 0; p < 32; p++) {
		EXPECT_EQ(layer.get(p).i, 1000 + p) << p;
	}

	EXPECT_EQ(layer.get(40).i, 1040);
	EXPECT_EQ(layer.get(35).i, 350);
}

TEST_F(DynamicSparseLayerTest, KeepsSlotsSortedWithFreeOnesLastAcrossStoresAndResets)
{
	// Unsorted on purpose: 2 and 1 go in at the front, 7 and 20 in the middle, 9 and 30 at the
	// end.
	const param_t order[] = {9, 2, 30, 7, 1, 20};

	for (param_t p : order) {
		ASSERT_TRUE(layer.store(p, TenfoldLayer::value(-p)));
	}

	ASSERT_TRUE(layer.store(7, TenfoldLayer::value(77))); // overwrite, no new slot
	EXPECT_EQ(layer.size(), 6);

	// The slots hold 1, 2, 7, 9, 20, 30 here; removing 9 moves 20 and 30 down by one and frees
	// index 5.
	layer.reset(9);
	layer.reset(9); // not held any more: nothing happens
	layer.reset(3); // never held
	EXPECT_EQ(layer.size(), 5);

	const param_t expected[] = {1, 2, 7, 20, 30};

	for (size_t i = 0; i < 5; i++) {
		EXPECT_EQ(slots[i].param, expected[i]) << i;
	}

	for (size_t i = 5; i < STORAGE; i++) {
		EXPECT_EQ(slots[i].param, PARAM_INVALID) << i;
		EXPECT_EQ(slots[i].value.i, 0) << i;
	}

	EXPECT_EQ(layer.get(7).i, 77);
	EXPECT_EQ(layer.get(30).i, -30);
	EXPECT_FALSE(layer.contains(9));
	EXPECT_EQ(layer.get(9).i, 90);
}

TEST_F(DynamicSparseLayerTest, ReportsHeldParametersAsABitset)
{
	// The lowest and highest valid handles, which are the two ends of the bitset.
	const param_t held[] = {0, vyr::PARAM_COUNT - 1};

	for (param_t p : held) {
		ASSERT_TRUE(layer.store(p, TenfoldLayer::value(1)));
	}

	const vyr::ParamBitset set = layer.containedAsBitset();
	EXPECT_EQ(set.count(), 2u);

	for (param_t p : held) {
		EXPECT_TRUE(set[p]);
	}
}

TEST_F(DynamicSparseLayerTest, PassesRefreshToItsParent)
{
	layer.refresh(12);
	EXPECT_EQ(parent.refreshed, 12);
}

TEST(DynamicSparseLayerStorage, RejectsANewParameterWhenTheStorageIsFullButStillOverwrites)
{
	TenfoldLayer parent;
	DynamicSparseLayer::Slot slots[3];
	DynamicSparseLayer layer{&parent, slots, 3};
	// The default start of 32 is limited to the 3 slots of the storage.
	EXPECT_EQ(layer.capacity(), 3);

	for (param_t p = 0; p < 3; p++) {
		ASSERT_TRUE(layer.store(p, TenfoldLayer::value(p)));
	}

	// The handle is not held and both the used and the reported slots equal the storage size, so
	// nothing is inserted; get(3) below still yields the parent's 30.
	EXPECT_FALSE(layer.store(3, TenfoldLayer::value(3)));
	EXPECT_EQ(layer.size(), 3);
	EXPECT_TRUE(layer.store(1, TenfoldLayer::value(11)));
	EXPECT_EQ(layer.get(1).i, 11);
	EXPECT_EQ(layer.get(3).i, 30);

	// With no slots the search ends before its first read and the store returns before writing, so
	// the null storage is not dereferenced.
	DynamicSparseLayer empty{&parent, nullptr, 0};
	EXPECT_FALSE(empty.store(0, TenfoldLayer::value(1)));
	EXPECT_EQ(empty.get(0).i, 0);
}

} // namespace
