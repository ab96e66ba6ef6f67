/*
 * Keeps one battery_status record per slot and fills it from three message types. battery_sub_cb()
 * binds a node to a slot; the auxiliary and CBAT callbacks only look up a slot already bound, so a
 * node's BatteryInfo has to come first. The slot's entry in _batt_update_mod decides which
 * callback may write the record and which one publishes it. One slot index ties together the
 * record, the mode, the Battery model and the battery_info publication.
 */
#include "battery.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

namespace
{
constexpr unsigned kMaxCells = sizeof(battery_status_s::voltage_cell_v) / sizeof(float);

// NaN fails both comparisons and comes back as NaN.
float clamp01(float value)
{
	return value < 0.f ? 0.f : (value > 1.f ? 1.f : value);
}

// CBAT status flag bit -> battery_status fault bit.
struct FaultMap {
	uint8_t flag_bit;
	uint8_t fault_bit;
};

// Both columns hold bit positions, not masks; cbat_sub_cb() shifts 1 by them. Status bits without
// a row here are ignored.
constexpr FaultMap kCbatFaults[] = {
	{5, battery_status_s::FAULT_OVER_CURRENT},
	{6, battery_status_s::FAULT_HARDWARE_FAILURE},
	{3, battery_status_s::FAULT_OVER_TEMPERATURE},
	{4, battery_status_s::FAULT_UNDER_TEMPERATURE},
};
}

UavcanBatteryBridge::UavcanBatteryBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_battery", ORB_ID(battery_status)),
	ModuleParams(nullptr),
	_sub_battery(node),
	_sub_battery_aux(node),
	_sub_cbat(node),
	battery1(BATTERY_INDEX_1, this, SAMPLE_INTERVAL_US, battery_status_s::SOURCE_EXTERNAL),
	battery2(BATTERY_INDEX_2, this, SAMPLE_INTERVAL_US, battery_status_s::SOURCE_EXTERNAL),
	battery3(BATTERY_INDEX_3, this, SAMPLE_INTERVAL_US, battery_status_s::SOURCE_EXTERNAL),
	_battery{&battery1, &battery2, &battery3}
{
}

int UavcanBatteryBridge::init()
{
	// Every value other than 2 selects Raw. The modes are set before subscribing, so the first
	// message already finds the right one.
	const BatteryDataType mode = param_value_or("UAVCAN_SUB_BAT", 1) == 2
				     ? BatteryDataType::Filter : BatteryDataType::Raw;

	for (BatteryDataType &m : _batt_update_mod) {
		m = mode;
	}

	int res = _sub_battery.start(uavcan::bindMethod(this, &UavcanBatteryBridge::battery_sub_cb));

	if (res >= 0) {
		res = _sub_battery_aux.start(uavcan::bindMethod(this, &UavcanBatteryBridge::battery_aux_sub_cb));
	}

	if (res >= 0) {
		res = _sub_cbat.start(uavcan::bindMethod(this, &UavcanBatteryBridge::cbat_sub_cb));
	}

	if (res < 0) {
		VYR_ERR("failed to start uavcan sub: %d", res);
		return res;
	}

	return 0;
}

void UavcanBatteryBridge::update()
{
	// The battery models' parameters (thresholds, capacities) follow changes.
	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}
}

// The first slot that fits wins. Slots fill from the lowest index and are not released here, so a
// node's own slot comes before the first free one. With nodes 40 and 41 bound, 41 gets slot 1, 42
// gets slot 2, and a fourth node gets -1.
int UavcanBatteryBridge::slot_for_node(int node_id, bool bind_free) const
{
	for (unsigned i = 0; i < SLOTS; i++) {
		if (_battery_status[i].id == node_id || (bind_free && _battery_status[i].id == 0)) {
			return int(i);
		}
	}

	return -1;
}

void UavcanBatteryBridge::publish_info(int slot, int node_id, const char *serial)
{
	battery_info_s info{};
	// The time comes from the slot's record, so the record must be filled before this call.
	info.timestamp = _battery_status[slot].timestamp;
	info.id = uint8_t(node_id);
	snprintf(info.serial_number, sizeof(info.serial_number), "%s", serial);
	_battery_info_pub[slot].publish(info);
}

void UavcanBatteryBridge::battery_sub_cb(const uavcan::ReceivedDataStructure<BatteryInfo> &msg)
{
	const int node_id = uavcan_bridge::node_of(msg);

	// Slots are bound by node id, 0 meaning free: a sender without an id cannot own one.
	if (node_id < 1 || node_id > uavcan::NodeID::Max) {
		return;
	}

	// This only picks a slot; the binding takes hold when the node id is written to the record's
	// id.
	const int slot = slot_for_node(node_id, true);

	if (slot < 0 || _batt_update_mod[slot] == BatteryDataType::CBAT) {
		return;
	}

	if (_batt_update_mod[slot] == BatteryDataType::Filter) {
		filterData(msg, slot);
		return;
	}

	// Only Raw and RawAux get this far, so false means RawAux.
	const bool raw = _batt_update_mod[slot] == BatteryDataType::Raw;
	battery_status_s &status = _battery_status[slot];
	Battery &battery = *_battery[slot];
	const hrt_abstime now = hrt_absolute_time();

	status.timestamp = now;
	battery.updateDt(now);
	status.voltage_v = msg.voltage;
	status.current_a = msg.current;

	if (raw) {
		// The absolute value makes charging count like discharging: 3.5 A for one second adds
		// about 0.97 mAh either way.
		status.discharged_mah = battery.sumDischarged(fabsf(msg.current));
		status.time_remaining_s = NAN;
	}

	status.remaining = float(msg.state_of_charge_pct) * 0.01f;
	status.scale = -1.f;
	status.connected = true;
	status.temperature = msg.temperature - uavcan_bridge::kKelvinOffset;
	status.source = msg.status_flags & BatteryInfo::STATUS_FLAG_IN_USE;
	status.full_charge_capacity_wh = msg.full_charge_capacity_wh;
	status.remaining_capacity_wh = msg.remaining_capacity_wh;
	status.id = uint8_t(node_id);

	// In RawAux the cell count and voltages belong to the auxiliary message and must not be
	// overwritten here.
	if (raw) {
		status.cell_count = 1;
		status.voltage_cell_v[0] = msg.voltage;
	}

	status.warning = battery.determineWarning(status.remaining);

	// With auxiliary data, BatteryInfoAux publishes the completed record.
	if (!raw) {
		return;
	}

	publish(node_id, &status);

	if (msg.model_instance_id != 0) {
		// The largest 32-bit number has 10 digits, so 12 bytes hold it with its terminator.
		char serial[12];
		snprintf(serial, sizeof(serial), "%lu", (unsigned long)msg.model_instance_id);
		publish_info(slot, node_id, serial);
	}
}

void UavcanBatteryBridge::filterData(const uavcan::ReceivedDataStructure<BatteryInfo> &msg, int slot)
{
	const int node_id = uavcan_bridge::node_of(msg);
	Battery &battery = *_battery[slot];

	battery.setConnected(true);
	battery.updateVoltage(msg.voltage);
	battery.updateCurrent(msg.current);
	battery.updateBatteryStatus(hrt_absolute_time());

	battery_status_s &status = _battery_status[slot];
	// This replaces the whole record, id included. The node id must be written again afterwards,
	// or the slot would lose its binding.
	status = battery.getBatteryStatus();
	status.temperature = msg.temperature - uavcan_bridge::kKelvinOffset;
	status.id = uint8_t(node_id);
	publish(node_id, &status);

	if (msg.model_instance_id != 0) {
		char serial[12];
		snprintf(serial, sizeof(serial), "%lu", (unsigned long)msg.model_instance_id);
		publish_info(slot, node_id, serial);
	}
}

void UavcanBatteryBridge::battery_aux_sub_cb(const uavcan::ReceivedDataStructure<BatteryInfoAux> &msg)
{
	const int node_id = uavcan_bridge::node_of(msg);
	// The range check matters because free slots carry id 0: a lookup for node 0 would match one
	// even with bind_free false.
	const int slot = node_id >= 1 && node_id <= uavcan::NodeID::Max ? slot_for_node(node_id, false) : -1;

	if (slot < 0 || _batt_update_mod[slot] == BatteryDataType::Filter || _batt_update_mod[slot] == BatteryDataType::CBAT) {
		return;
	}

	_batt_update_mod[slot] = BatteryDataType::RawAux;
	battery_status_s &status = _battery_status[slot];
	Battery &battery = *_battery[slot];

	const unsigned cells = msg.voltage_cell.size() < kMaxCells ? unsigned(msg.voltage_cell.size()) : kMaxCells;
	status.cell_count = uint8_t(cells);
	status.cycle_count = msg.cycle_count;
	status.over_discharge_count = msg.over_discharge_count;
	status.nominal_voltage = msg.nominal_voltage;
	status.is_powering_off = msg.is_powering_off;

	if (msg.nominal_voltage > FLT_EPSILON) {
		// Watt-hours over volts, times 1000, gives mAh: 80 Wh at 16 V is 5000. The energy comes
		// from the last BatteryInfo. Without a usable nominal voltage the earlier capacity stays.
		const float capacity_mah = status.full_charge_capacity_wh * 1000.f / msg.nominal_voltage;
		// Converting a float outside the range of uint16_t is undefined, so it is limited first;
		// fmaxf also turns NaN into 0.
		status.capacity = uint16_t(fminf(fmaxf(capacity_mah, 0.f), 65535.f));
	}

	battery.setCapacityMah(status.capacity);
	battery.setStateOfCharge(clamp01(status.remaining));
	// Capacity and charge are given to the model first, as the estimate rests on them: 80 % of
	// 5000 mAh at 15 A lasts 960 s.
	status.time_remaining_s = battery.computeRemainingTime(fabsf(status.current_a));
	const float average = battery.getCurrentAverage();
	status.current_average_a = isfinite(average) ? average : -1.f;

	// Running over the full array clears cells that an earlier, longer list had filled.
	for (unsigned i = 0; i < kMaxCells; i++) {
		status.voltage_cell_v[i] = i < cells ? msg.voltage_cell[i] : 0.f;
	}

	if (status.timestamp != 0) {
		publish(node_id, &status);
	}
}

void UavcanBatteryBridge::cbat_sub_cb(const uavcan::ReceivedDataStructure<CBAT> &msg)
{
	const int node_id = uavcan_bridge::node_of(msg);
	const int slot = node_id >= 1 && node_id <= uavcan::NodeID::Max ? slot_for_node(node_id, false) : -1;

	if (slot < 0 || _batt_update_mod[slot] == BatteryDataType::Filter) {
		return;
	}

	// No callback leaves this mode again, so from here on the other two return early for this
	// slot.
	_batt_update_mod[slot] = BatteryDataType::CBAT;
	battery_status_s &status = _battery_status[slot];
	Battery &battery = *_battery[slot];
	const hrt_abstime now = hrt_absolute_time();

	status.timestamp = now;
	status.voltage_v = msg.voltage;
	// The pack reports charging current as positive; the system counts discharge as positive.
	status.current_a = -msg.current;
	status.current_average_a = -msg.average_current;
	status.discharged_mah = msg.full_charge_capacity - msg.remaining_capacity;
	status.remaining = float(msg.state_of_charge) * 0.01f;
	status.scale = -1.f;
	status.temperature = msg.temperature - uavcan_bridge::kKelvinOffset;
	// mAh times volts times 0.001 gives watt-hours: 5000 mAh at 22.2 V is 111 Wh.
	status.full_charge_capacity_wh = msg.full_charge_capacity * msg.nominal_voltage * 0.001f;
	status.remaining_capacity_wh = msg.remaining_capacity * msg.nominal_voltage * 0.001f;
	status.nominal_voltage = msg.nominal_voltage;
	status.capacity = uint16_t(fminf(fmaxf(msg.full_charge_capacity, 0.f), 65535.f));
	status.cycle_count = msg.cycle_count;
	status.average_time_to_empty = msg.average_time_to_empty;
	status.manufacture_date = msg.manufacture_date;
	status.state_of_health = msg.state_of_health;
	status.max_error = msg.max_error;
	status.over_discharge_count = msg.over_discharge_count;
	status.is_powering_off = msg.is_powering_off;
	status.connected = true;
	status.source = battery_status_s::SOURCE_EXTERNAL;
	status.id = uint8_t(node_id);

	battery.updateDt(now);
	battery.setStateOfCharge(clamp01(status.remaining));
	battery.setCapacityMah(status.capacity);
	status.time_remaining_s = battery.computeRemainingTime(status.current_a);

	const unsigned cells = msg.cell_count < kMaxCells ? msg.cell_count : kMaxCells;
	status.cell_count = uint8_t(cells);
	const size_t sent = msg.voltage_cell.size();

	// A pack may count more cells than it lists: those take the last listed voltage.
	for (unsigned i = 0; i < kMaxCells; i++) {
		// With 6 cells counted and 4 listed, entries 4 and 5 repeat entry 3 and the rest are 0.
		// The test for an empty list keeps the unsigned sent - 1 from wrapping.
		if (i >= cells || sent == 0) {
			status.voltage_cell_v[i] = 0.f;

		} else {
			status.voltage_cell_v[i] = msg.voltage_cell[i < sent ? i : sent - 1];
		}
	}

	status.warning = battery.determineWarning(status.remaining);

	// The loop only sets bits, so without this a fault would outlast the message that reported it.
	status.faults = 0;

	for (const FaultMap &map : kCbatFaults) {
		if (msg.status_flags & (1u << map.flag_bit)) {
			status.faults |= uint16_t(1u << map.fault_bit);
		}
	}

	publish(node_id, &status);

	char serial[8];
	snprintf(serial, sizeof(serial), "%u", unsigned(msg.serial_number));
	publish_info(slot, node_id, serial);
}
