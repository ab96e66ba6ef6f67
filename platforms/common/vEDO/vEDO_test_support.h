/*
 * Test helpers of the message bus: a fresh bus per test, the test clock and access to a node's
 * generation counter.
 */
#pragma once

#include <vEDO/vEDO.h>
#include <vEDO/vEDOManager.hpp>

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/print.h>

#include <gtest/gtest.h>

#include <support/stdout_capture.h>
#include <support/wait_for.h>

namespace vEDO
{

/* Tears the bus down between tests, so that every test starts with no nodes. Every handle and
 * descriptor must be gone by then. */
class ManagerTestAccess
{
public:
	static void reset()
	{
		Manager *manager = Manager::_Instance.exchange(nullptr);
		delete manager;
	}

	static DeviceMaster *master() { return Manager::get_instance()->get_device_master(); }
};

class DeviceNodeTestAccess
{
public:
	static void set_generation(orb_advert_t handle, uint32_t generation)
	{
		static_cast<DeviceNode *>(handle)->_generation.store(generation);
	}

	static uint32_t generation(orb_advert_t handle) { return static_cast<DeviceNode *>(handle)->generation(); }

	static bool has_ring(orb_advert_t handle) { return static_cast<DeviceNode *>(handle)->_data.load() != nullptr; }

	/* How many descriptors of the node wait in a poll now. */
	static unsigned poll_waiters(orb_advert_t handle) { return static_cast<DeviceNode *>(handle)->poll_waiter_count(); }
};

} // namespace vEDO

namespace vedo_test
{

/* The whole test program runs on the test clock; the timer starts once. */
class ClockEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		vyr_test_clock_enable(1000000);
		hrt_init();
	}
};

inline ::testing::Environment *const clock_environment =
	::testing::AddGlobalTestEnvironment(new ClockEnvironment);

/* A started bus, torn down after the test. */
class BusTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_EQ(vedo_start(), 0); }
	void TearDown() override { vEDO::ManagerTestAccess::reset(); }
};

} // namespace vedo_test
