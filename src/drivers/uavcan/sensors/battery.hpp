/*
 * The battery bridge: the battery monitors on the bus (BatteryInfo, with the auxiliary
 * BatteryInfoAux and the smart-battery CBAT) become battery_status (one instance per node) and
 * battery_info. Up to three batteries are followed, one slot each, bound to a node by its first
 * BatteryInfo; each slot has a Battery model (parameters BAT1_ .. BAT3_) for the discharge sum,
 * the warnings, the remaining time and, with UAVCAN_SUB_BAT 2 (filter mode), the whole estimate.
 *
 * A slot's mode: Raw (BatteryInfo publishes), RawAux after its first BatteryInfoAux (which then
 * publishes, with the cells), CBAT after its first CBAT (final: only CBAT publishes), or Filter
 * for every slot with UAVCAN_SUB_BAT 2 (never changes). Runs in the node's cycle.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <ardupilot/equipment/power/BatteryInfoAux.hpp>
#include <cuav/equipment/power/CBAT.hpp>
#include <lib/battery/battery.h>
#include <uavcan/equipment/power/BatteryInfo.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/battery_info.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/parameter_update.h>
#include <vyr_platform_common/module_params.h>

class UavcanBatteryBridge : public UavcanSensorBridgeBase, public ModuleParams
{
public:
	static constexpr const char *NAME = "battery";
	static constexpr int BATTERY_INDEX_1 = 1;
	static constexpr int BATTERY_INDEX_2 = 2;
	static constexpr int BATTERY_INDEX_3 = 3;
	static constexpr int SAMPLE_INTERVAL_US = 500000;
	static constexpr unsigned SLOTS = 3;

	enum class BatteryDataType : uint8_t {
		Raw = 0,
		RawAux = 1,
		Filter = 2,
		CBAT = 3,
	};

	explicit UavcanBatteryBridge(uavcan::NodeCore &node);

	const char *get_name() const override { return NAME; }
	int init() override;
	void update() override;

private:
	using BatteryInfo = uavcan::equipment::power::BatteryInfo;
	using BatteryInfoAux = ardupilot::equipment::power::BatteryInfoAux;
	using CBAT = cuav::equipment::power::CBAT;

	void battery_sub_cb(const uavcan::ReceivedDataStructure<BatteryInfo> &msg);
	void battery_aux_sub_cb(const uavcan::ReceivedDataStructure<BatteryInfoAux> &msg);
	void cbat_sub_cb(const uavcan::ReceivedDataStructure<CBAT> &msg);
	void filterData(const uavcan::ReceivedDataStructure<BatteryInfo> &msg, int slot);

	/* The slot bound to node_id, or (bind_free) the first free one; -1 when none. */
	int slot_for_node(int node_id, bool bind_free) const;
	void publish_info(int slot, int node_id, const char *serial);

	uavcan::Subscriber<BatteryInfo> _sub_battery;
	uavcan::Subscriber<BatteryInfoAux> _sub_battery_aux;
	uavcan::Subscriber<CBAT> _sub_cbat;

	struct InfoPublication : vEDO::PublicationMulti<battery_info_s> {
		InfoPublication() : PublicationMulti(ORB_ID(battery_info)) {}
	};

	InfoPublication _battery_info_pub[SLOTS];
	battery_status_s _battery_status[SLOTS] {};
	BatteryDataType _batt_update_mod[SLOTS] {};

	Battery battery1;
	Battery battery2;
	Battery battery3;
	Battery *const _battery[SLOTS];

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
};
