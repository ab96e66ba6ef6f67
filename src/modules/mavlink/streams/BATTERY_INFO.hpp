/*
 * BATTERY_INFO: for each new battery_status record of a battery whose battery_info (id and
 * serial number) is known, its capacities, cycle count, manufacture date and serial number.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/battery_info.h>
#include <vEDO/topics/battery_status.h>

#include <stdio.h>

namespace battery_info_message
{

/* The packed date (day bits 0-4, month 5-8, years since 1980 9-15) as "DDMMYYYY"; an empty text
 * for 0. */
inline void manufacture_date(uint16_t packed, char out[9])
{
	out[0] = '\0';

	if (packed == 0) {
		return;
	}

	const unsigned day = packed & 0x1f;
	const unsigned month = (packed >> 5) & 0xf;
	const unsigned year = 1980 + (packed >> 9);
	// Example: 22127 = (43 << 9) + (3 << 5) + 15 gives "15032023". The bit widths limit the day to
	// 31, the month to 15 and the year to 2107, so the text is at most 8 characters and fits with
	// its terminator.
	snprintf(out, 9, "%02u%02u%04u", day, month, year);
}

} // namespace battery_info_message

// Joins two topics by battery id. send() first refreshes the cached ids and serial numbers, then
// looks up each new status record in that cache, so info and status published together already
// match in the same call.
class MavlinkStreamBatteryInfo : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamBatteryInfo, "BATTERY_INFO", MAVLINK_MSG_ID_BATTERY_INFO)

	unsigned get_size() override
	{
		return mavlink_wire_size(MAVLINK_MSG_ID_BATTERY_INFO_LEN) * static_cast<unsigned>(_battery_status_subs.advertised_count());
	}

private:
	explicit MavlinkStreamBatteryInfo(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr int kInstances = battery_status_s::MAX_INSTANCES;

	vEDO::SubscriptionMultiArray<battery_status_s, kInstances> _battery_status_subs{ORB_ID::battery_status};
	vEDO::SubscriptionMultiArray<battery_info_s, kInstances> _battery_info_subs{ORB_ID::battery_info};
	// Row i belongs to battery_info instance i and holds the id it last reported; 0 marks a row
	// without information.
	uint8_t _serial_number_ids[kInstances] {};
	// One byte longer than the topic's field, leaving room for a terminator when the serial number
	// fills it.
	char _serial_numbers[kInstances][sizeof(battery_info_s::serial_number) + 1] {};

	bool send() override
	{
		for (int i = 0; i < kInstances; i++) {
			battery_info_s info;

			if (_battery_info_subs[i].update(&info)) {
				_serial_number_ids[i] = info.id;
				memcpy(_serial_numbers[i], info.serial_number, sizeof(info.serial_number));
				_serial_numbers[i][sizeof(info.serial_number)] = '\0';
			}
		}

		bool sent = false;

		for (int i = 0; i < kInstances; i++) {
			battery_status_s battery;

			if (!_battery_status_subs[i].update(&battery)) {
				continue;
			}

			int slot = -1;

			// Searches by id rather than reusing i, because a battery's info and status may sit at
			// different instance numbers.
			for (int k = 0; k < kInstances; k++) {
				if (_serial_number_ids[k] != 0 && _serial_number_ids[k] == battery.id) {
					slot = k;
					break;
				}
			}

			if (slot < 0) {
				// The record has already been consumed by update(), so this battery is reported
				// with its next status after its info arrives.
				continue;
			}

			mavlink_battery_info_t msg{};
			// The field is 32 characters without a terminator when full.
			memcpy(msg.serial_number, _serial_numbers[slot], sizeof(msg.serial_number));
			// The topic counts batteries from 1, the message from 0.
			msg.id = static_cast<uint8_t>(battery.id - 1);
			msg.design_capacity = static_cast<float>(battery.capacity) / 1000.0f;
			// state_of_health is a percentage: capacity 5000 at 90 gives 5000 * 90 * 0.01 / 1000 =
			// 4.5, against a design capacity of 5.0.
			msg.full_charge_capacity = static_cast<float>(battery.capacity) * static_cast<float>(battery.state_of_health)
						   * 0.01f / 1000.0f;
			msg.cycle_count = battery.cycle_count;
			battery_info_message::manufacture_date(battery.manufacture_date, msg.manufacture_date);
			mavlink_msg_battery_info_send_struct(_mavlink->get_channel(), &msg);
			sent = true;
		}

		return sent;
	}
};
