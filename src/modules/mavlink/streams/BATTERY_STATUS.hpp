/*
 * BATTERY_STATUS: one message per new record of each of the 3 batteries: charge, current,
 * temperature, state and the cell voltages (or the pack voltage spread over the cell fields when
 * the cells are not measured).
 */
#pragma once

#include "stream_common.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/battery_status.h>

#include <math.h>

namespace battery_message
{

static constexpr int kVoltages = 10;
static constexpr int kVoltagesExt = 4;
static constexpr uint8_t kFunctionAll = 1;
static constexpr uint8_t kTypeLipo = 1;

/* MAV_BATTERY_CHARGE_STATE of a battery warning. */
inline uint8_t charge_state(uint8_t warning)
{
	switch (warning) {
	case battery_status_s::WARNING_NONE: return 1;      // OK

	case battery_status_s::WARNING_LOW: return 2;

	case battery_status_s::WARNING_CRITICAL: return 3;

	case battery_status_s::WARNING_EMERGENCY: return 4;

	case battery_status_s::WARNING_FAILED: return 5;

	case battery_status_s::STATE_UNHEALTHY: return 6;

	case battery_status_s::STATE_CHARGING: return 7;

	default: return 0;                                  // undefined
	}
}

/* The cell voltage fields in mV (65535 = no cell). Without measured cells the pack voltage goes
 * into the first fields, up to 65534 mV each, as long as it fits into the ten. */
inline void cell_voltages(const battery_status_s &b, uint16_t voltages[kVoltages], uint16_t voltages_ext[kVoltagesExt])
{
	for (int i = 0; i < kVoltages; i++) {
		voltages[i] = UINT16_MAX;
	}

	for (int i = 0; i < kVoltagesExt; i++) {
		voltages_ext[i] = 0;
	}

	if (!b.connected) {
		return;
	}

	if (b.cell_count == 0 || b.voltage_cell_v[0] < 0.0001f) {
		const uint32_t mv = static_cast<uint32_t>(b.voltage_v * 1000.0f);
		static constexpr uint32_t kFieldMax = UINT16_MAX - 1;

		// Up to this the full fields and the rest fit into the ten; above it none is filled.
		if (mv < kFieldMax * kVoltages) {
			const uint32_t full = mv / kFieldMax;

			for (uint32_t i = 0; i < full; i++) {
				voltages[i] = static_cast<uint16_t>(kFieldMax);
			}

			voltages[full] = static_cast<uint16_t>(mv - full * kFieldMax);
		}

		return;
	}

	constexpr int kCells = sizeof(b.voltage_cell_v) / sizeof(b.voltage_cell_v[0]);
	const int cells = b.cell_count < kCells ? b.cell_count : kCells;

	for (int i = 0; i < cells; i++) {
		const uint16_t mv = static_cast<uint16_t>(b.voltage_cell_v[i] * 1000.0f);

		if (i < kVoltages) {
			voltages[i] = mv;

		} else {
			voltages_ext[i - kVoltages] = mv;
		}
	}
}

inline mavlink_battery_status_t build(const battery_status_s &b)
{
	mavlink_battery_status_t msg{};
	msg.id = static_cast<uint8_t>(b.id - 1);
	msg.battery_function = kFunctionAll;
	msg.type = kTypeLipo;
	msg.energy_consumed = -1;
	msg.fault_bitmask = b.faults;

	if (b.connected) {
		msg.current_consumed = static_cast<int32_t>(b.discharged_mah);
		msg.current_battery = static_cast<int16_t>(b.current_a * 100.0f);
		msg.battery_remaining = static_cast<int8_t>(roundf(b.remaining * 100.0f));
		msg.time_remaining = isfinite(b.time_remaining_s) ? static_cast<int32_t>(fmaxf(b.time_remaining_s, 1.0f)) : 0;
		msg.temperature = isfinite(b.temperature) ? static_cast<int16_t>(b.temperature * 100.0f) : INT16_MAX;

	} else {
		msg.current_consumed = -1;
		msg.current_battery = -1;
		msg.battery_remaining = -1;
		msg.time_remaining = 0;
		msg.temperature = INT16_MAX;
	}

	msg.charge_state = charge_state(b.warning);
	cell_voltages(b, msg.voltages, msg.voltages_ext);
	return msg;
}

} // namespace battery_message

class MavlinkStreamBatteryStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamBatteryStatus, "BATTERY_STATUS", MAVLINK_MSG_ID_BATTERY_STATUS)

	unsigned get_size() override
	{
		return mavlink_wire_size(MAVLINK_MSG_ID_BATTERY_STATUS_LEN) * static_cast<unsigned>(_battery_status_subs.advertised_count());
	}

private:
	explicit MavlinkStreamBatteryStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::SubscriptionMultiArray<battery_status_s, battery_status_s::MAX_INSTANCES> _battery_status_subs{ORB_ID::battery_status};

	bool send() override
	{
		bool sent = false;

		for (int i = 0; i < battery_status_s::MAX_INSTANCES; i++) {
			battery_status_s battery;

			if (_battery_status_subs[i].update(&battery)) {
				const mavlink_battery_status_t msg = battery_message::build(battery);
				mavlink_msg_battery_status_send_struct(_mavlink->get_channel(), &msg);
				sent = true;
			}
		}

		return sent;
	}
};
