// The battery bridge on the running node, with library nodes playing the battery monitors:
// BatteryInfo alone (raw mode), with BatteryInfoAux, the smart-battery CBAT, slots bound by the
// first BatteryInfo (three at most), and filter mode.
#include "battery.hpp"
#include "bridge_test_support.hpp"

#include <support/platform_environment.h>

#include <math.h>
#include <string.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace bridge_test;
using uavcan::equipment::power::BatteryInfo;

using BatteryBridgeTest = BridgeFixture;

BatteryInfo info(float voltage, float current, uint8_t soc_pct, uint32_t model_instance_id = 1234)
{
	BatteryInfo m;
	m.voltage = voltage;
	m.current = current;
	m.state_of_charge_pct = soc_pct;
	m.temperature = 298.15f;
	m.status_flags = BatteryInfo::STATUS_FLAG_IN_USE;
	m.full_charge_capacity_wh = 80.f;
	m.remaining_capacity_wh = 64.f;
	m.model_instance_id = model_instance_id;
	return m;
}

bool status_of(uint8_t node_id, battery_status_s &out, int *instance = nullptr)
{
	return BridgeFixture::latest<battery_status_s>(ORB_ID(battery_status), [](const battery_status_s & s) { return uint32_t(s.id); },
			node_id, out, instance);
}

TEST_F(BatteryBridgeTest, BatteryInfoAloneGivesOneCellAndTheIntegratedDischarge)
{
	start_with({{"UAVCAN_SUB_BAT", 1}});
	Peer &pack = peer(40);
	int instance = -1;

	send(pack, info(16.f, 2.5f, 80));
	battery_status_s s{};
	ASSERT_TRUE(status_of(40, s, &instance));
	EXPECT_FLOAT_EQ(s.voltage_v, 16.f);
	EXPECT_FLOAT_EQ(s.current_a, 2.5f);
	EXPECT_FLOAT_EQ(s.remaining, 0.8f);
	EXPECT_EQ(s.cell_count, 1);
	EXPECT_FLOAT_EQ(s.voltage_cell_v[0], 16.f);
	// 298.15 K is 298.25 as a 16-bit float.
	EXPECT_NEAR(s.temperature, 25.1f, 1e-3f);
	EXPECT_EQ(s.source, 1);
	EXPECT_FLOAT_EQ(s.scale, -1.f);
	EXPECT_TRUE(s.connected);
	EXPECT_TRUE(isnan(s.time_remaining_s));
	EXPECT_FLOAT_EQ(s.full_charge_capacity_wh, 80.f);
	EXPECT_FLOAT_EQ(s.remaining_capacity_wh, 64.f);
	EXPECT_EQ(s.warning, battery_status_s::WARNING_NONE);
	EXPECT_FLOAT_EQ(s.discharged_mah, 0.f);

	battery_info_s bi{};
	vEDO::Subscription info_sub{ORB_ID(battery_info)};
	ASSERT_TRUE(info_sub.copy(&bi));
	EXPECT_EQ(bi.id, 40);
	EXPECT_STREQ(bi.serial_number, "1234");

	// A discharging and a charging second both count: |current| x time.
	step(1000000 - 4 * kStepUs);
	send(pack, info(16.f, -3.5f, 80));
	ASSERT_TRUE(status_of(40, s));
	EXPECT_NEAR(s.discharged_mah, 3.5f * 1000.f / 3600.f, 0.01f);

	// The warning follows the thresholds.
	struct Row {
		uint8_t soc_pct;
		uint8_t warning;
	};

	const Row rows[] = {
		{16, battery_status_s::WARNING_NONE},
		{14, battery_status_s::WARNING_LOW},
		{6, battery_status_s::WARNING_CRITICAL},
		{4, battery_status_s::WARNING_EMERGENCY},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(int(row.soc_pct));
		send(pack, info(16.f, 2.5f, row.soc_pct));
		ASSERT_TRUE(status_of(40, s));
		EXPECT_EQ(s.warning, row.warning);
	}

	// One instance for the node all along; no battery_info without a model instance id.
	int same = -1;
	ASSERT_TRUE(status_of(40, s, &same));
	EXPECT_EQ(same, instance);
	vyr_test::PublicationCounter infos{ORB_ID(battery_info)};
	send(pack, info(16.f, 2.5f, 80, 0));
	EXPECT_EQ(infos.take(), 0u);
}

TEST_F(BatteryBridgeTest, AuxiliaryDataTakeOverPublishing)
{
	start_with({{"UAVCAN_SUB_BAT", 1}});
	Peer &pack = peer(40);
	send(pack, info(16.f, 2.5f, 80));
	int instance = -1;
	battery_status_s s{};
	ASSERT_TRUE(status_of(40, s, &instance));
	vyr_test::PublicationCounter published{ORB_ID(battery_status), uint8_t(instance)};

	ardupilot::equipment::power::BatteryInfoAux aux;

	for (float v : {4.0f, 4.01f, 3.99f, 4.02f}) { aux.voltage_cell.push_back(v); }

	aux.cycle_count = 42;
	aux.over_discharge_count = 2;
	aux.nominal_voltage = 16.f;
	aux.is_powering_off = false;
	send(pack, aux);
	EXPECT_EQ(published.take(), 1u);
	ASSERT_TRUE(status_of(40, s));
	EXPECT_EQ(s.cell_count, 4);
	EXPECT_NEAR(s.voltage_cell_v[2], 3.99f, 2e-3f);
	EXPECT_FLOAT_EQ(s.voltage_cell_v[4], 0.f);
	EXPECT_EQ(s.cycle_count, 42);
	EXPECT_EQ(s.over_discharge_count, 2);
	EXPECT_FLOAT_EQ(s.nominal_voltage, 16.f);
	// 80 Wh at 16 V.
	EXPECT_EQ(s.capacity, 5000);
	// The model's remaining time: 80 % of 5000 mAh at the expected current (BAT_AVRG_CURRENT,
	// 15 A, while disarmed).
	EXPECT_NEAR(s.time_remaining_s, 5000.f * 0.8f / 15000.f * 3600.f, 1.f);
	EXPECT_FLOAT_EQ(s.current_average_a, 15.f);

	// BatteryInfo now only updates the record; the next Aux publishes it.
	send(pack, info(15.5f, 3.f, 70));
	EXPECT_EQ(published.take(), 0u);
	send(pack, aux);
	EXPECT_EQ(published.take(), 1u);
	ASSERT_TRUE(status_of(40, s));
	EXPECT_FLOAT_EQ(s.voltage_v, 15.5f);
	EXPECT_FLOAT_EQ(s.remaining, 0.7f);
	EXPECT_EQ(s.cell_count, 4);
}

TEST_F(BatteryBridgeTest, SmartBatteryRecordsAreFinal)
{
	start_with({{"UAVCAN_SUB_BAT", 1}});
	Peer &pack = peer(41);
	send(pack, info(16.f, 2.5f, 80));

	cuav::equipment::power::CBAT cbat;
	cbat.voltage = 22.2f;
	cbat.current = -12.f;
	cbat.average_current = -11.f;
	cbat.temperature = 303.15f;
	cbat.full_charge_capacity = 5000.f;
	cbat.remaining_capacity = 3000.f;
	cbat.nominal_voltage = 22.2f;
	cbat.state_of_charge = 60;
	cbat.state_of_health = 95;
	cbat.cycle_count = 17;
	cbat.serial_number = 4321;
	cbat.cell_count = 6;

	for (float v : {3.7f, 3.71f, 3.72f, 3.73f}) { cbat.voltage_cell.push_back(v); }

	cbat.status_flags = (1u << 5) | (1u << 3) | (1u << 0);
	send(pack, cbat);

	battery_status_s s{};
	ASSERT_TRUE(status_of(41, s));
	EXPECT_FLOAT_EQ(s.current_a, 12.f);
	EXPECT_FLOAT_EQ(s.current_average_a, 11.f);
	EXPECT_FLOAT_EQ(s.discharged_mah, 2000.f);
	EXPECT_FLOAT_EQ(s.remaining, 0.6f);
	EXPECT_NEAR(s.temperature, 30.f, 1e-3f);
	EXPECT_NEAR(s.full_charge_capacity_wh, 111.f, 1e-3f);
	EXPECT_NEAR(s.remaining_capacity_wh, 66.6f, 1e-3f);
	EXPECT_EQ(s.capacity, 5000);
	EXPECT_EQ(s.cycle_count, 17);
	EXPECT_EQ(s.state_of_health, 95);
	EXPECT_EQ(s.cell_count, 6);
	// Cells beyond the list take the last listed voltage.
	EXPECT_FLOAT_EQ(s.voltage_cell_v[3], 3.73f);
	EXPECT_FLOAT_EQ(s.voltage_cell_v[5], 3.73f);
	EXPECT_FLOAT_EQ(s.voltage_cell_v[6], 0.f);
	EXPECT_EQ(s.faults, (1u << battery_status_s::FAULT_OVER_CURRENT) | (1u << battery_status_s::FAULT_OVER_TEMPERATURE));
	EXPECT_EQ(s.source, 1);

	battery_info_s bi{};
	vEDO::Subscription info_sub{ORB_ID(battery_info)};
	ASSERT_TRUE(info_sub.copy(&bi));
	EXPECT_STREQ(bi.serial_number, "4321");

	struct Row {
		uint16_t flags;
		uint16_t faults;
	};

	const Row rows[] = {
		{1u << 6, 1u << battery_status_s::FAULT_HARDWARE_FAILURE},
		{1u << 4, 1u << battery_status_s::FAULT_UNDER_TEMPERATURE},
		{(1u << 1) | (1u << 2) | (1u << 7), 0},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.flags);
		cbat.status_flags = row.flags;
		send(pack, cbat);
		ASSERT_TRUE(status_of(41, s));
		EXPECT_EQ(s.faults, row.faults);
	}

	// From now on neither BatteryInfo nor its auxiliary data change the record.
	send(pack, info(10.f, 1.f, 10));
	ardupilot::equipment::power::BatteryInfoAux aux;
	aux.voltage_cell.push_back(1.f);
	aux.nominal_voltage = 3.f;
	send(pack, aux);
	ASSERT_TRUE(status_of(41, s));
	EXPECT_FLOAT_EQ(s.voltage_v, 22.2f);
	EXPECT_EQ(s.cell_count, 6);
}

TEST_F(BatteryBridgeTest, ThreeSlotsBoundByBatteryInfo)
{
	start_with({{"UAVCAN_SUB_BAT", 1}});

	// Auxiliary data and smart-battery records of a node that never sent BatteryInfo.
	Peer &stranger = peer(45);
	ardupilot::equipment::power::BatteryInfoAux aux;
	aux.voltage_cell.push_back(4.f);
	aux.nominal_voltage = 4.f;
	send(stranger, aux);
	cuav::equipment::power::CBAT cbat;
	cbat.voltage = 12.f;
	send(stranger, cbat);
	EXPECT_EQ(advertised_instances(ORB_ID(battery_status)), 0);

	for (uint8_t node_id = 40; node_id <= 43; node_id++) {
		send(peer(node_id), info(12.f + node_id - 40, 1.f, 50));
	}

	battery_status_s s{};

	for (uint8_t node_id = 40; node_id <= 42; node_id++) {
		SCOPED_TRACE(int(node_id));
		ASSERT_TRUE(status_of(node_id, s));
		EXPECT_FLOAT_EQ(s.voltage_v, 12.f + node_id - 40);
	}

	EXPECT_FALSE(status_of(43, s));
	EXPECT_EQ(advertised_instances(ORB_ID(battery_status)), 3);
}

TEST_F(BatteryBridgeTest, FilterModeTakesTheRecordFromTheBatteryModel)
{
	set_int("BAT1_N_CELLS", 4);
	start_with({{"UAVCAN_SUB_BAT", 2}});
	Peer &pack = peer(40);

	for (int i = 0; i < 5; i++) {
		send(pack, info(16.f, 2.5f, 80));
		step(500000);
	}

	battery_status_s s{};
	ASSERT_TRUE(status_of(40, s));
	// The model's own record: its cell count and its voltage-based charge, not the message's
	// 80 %; the message's temperature and the node's id.
	EXPECT_EQ(s.cell_count, 4);
	EXPECT_NEAR(s.voltage_v, 16.f, 0.5f);
	EXPECT_GT(s.remaining, 0.81f);
	EXPECT_LE(s.remaining, 1.f);
	EXPECT_GT(s.discharged_mah, 0.f);
	EXPECT_NEAR(s.temperature, 25.1f, 1e-3f);
	EXPECT_EQ(s.id, 40);

	// Auxiliary data and smart-battery records do not change a filtered slot.
	ardupilot::equipment::power::BatteryInfoAux aux;
	aux.voltage_cell.push_back(1.f);
	aux.nominal_voltage = 3.f;
	send(pack, aux);
	cuav::equipment::power::CBAT cbat;
	cbat.voltage = 30.f;
	send(pack, cbat);
	ASSERT_TRUE(status_of(40, s));
	EXPECT_EQ(s.cell_count, 4);
	EXPECT_NEAR(s.voltage_v, 16.f, 0.5f);
}

} // namespace
