/*
 * ESC_INFO and ESC_STATUS on a new esc_status record: one message per batch of 4 ESC reports.
 * A record holds 8 reports; a count above 8 gives no batch beyond them.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/esc_status.h>

namespace esc_batches
{

static constexpr int kPerBatch = 4;
static constexpr int kReports = sizeof(esc_status_s::esc) / sizeof(esc_status_s::esc[0]);

/* Batches of the record: ceil(esc_count / 4), at most those its 8 reports fill. */
inline uint8_t count(const esc_status_s &status)
{
	const int escs = status.esc_count < kReports ? status.esc_count : kReports;
	return static_cast<uint8_t>((escs + kPerBatch - 1) / kPerBatch);
}

} // namespace esc_batches

/* The common part: on a new esc_status record, one message per batch (send_batch). */
class MavlinkStreamEscBatches : public MavlinkStream
{
protected:
	MavlinkStreamEscBatches(MavlinkStreamLink *mavlink, unsigned payload_len) : MavlinkStream(mavlink), _payload_len(payload_len) {}

	unsigned get_size() override
	{
		return _esc_status_sub.advertised() ? mavlink_wire_size(_payload_len) * _number_of_batches : 0;
	}

	/* Sends the batch of the 4 reports from index on. */
	virtual void send_batch(const esc_status_s &status, uint8_t index) = 0;

private:
	vEDO::Subscription _esc_status_sub{ORB_ID(esc_status)};
	const unsigned _payload_len;
	uint8_t _number_of_batches{0};

	bool send() override
	{
		esc_status_s status;

		if (!_esc_status_sub.update(&status)) {
			return false;
		}

		_number_of_batches = esc_batches::count(status);

		for (int batch = 0; batch < _number_of_batches; batch++) {
			send_batch(status, static_cast<uint8_t>(batch * esc_batches::kPerBatch));
		}

		return true;
	}
};

class MavlinkStreamESCInfo : public MavlinkStreamEscBatches
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamESCInfo, "ESC_INFO", MAVLINK_MSG_ID_ESC_INFO)

private:
	explicit MavlinkStreamESCInfo(MavlinkStreamLink *mavlink) : MavlinkStreamEscBatches(mavlink, MAVLINK_MSG_ID_ESC_INFO_LEN) {}

	void send_batch(const esc_status_s &status, uint8_t index) override
	{
		mavlink_esc_info_t msg{};
		msg.index = index;
		msg.time_usec = status.timestamp;
		msg.counter = status.counter;
		msg.count = status.esc_count;
		msg.connection_type = status.esc_connectiontype;
		msg.info = status.esc_online_flags;

		for (int k = 0; k < esc_batches::kPerBatch; k++) {
			const esc_report_s &report = status.esc[index + k];
			msg.failure_flags[k] = report.failures;
			msg.error_count[k] = report.esc_errorcount;
			msg.temperature[k] = static_cast<int16_t>(report.esc_temperature * 100.0f);
		}

		mavlink_msg_esc_info_send_struct(_mavlink->get_channel(), &msg);
	}
};

class MavlinkStreamESCStatus : public MavlinkStreamEscBatches
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamESCStatus, "ESC_STATUS", MAVLINK_MSG_ID_ESC_STATUS)

private:
	explicit MavlinkStreamESCStatus(MavlinkStreamLink *mavlink) : MavlinkStreamEscBatches(mavlink, MAVLINK_MSG_ID_ESC_STATUS_LEN) {}

	void send_batch(const esc_status_s &status, uint8_t index) override
	{
		mavlink_esc_status_t msg{};
		msg.index = index;
		msg.time_usec = status.timestamp;

		for (int k = 0; k < esc_batches::kPerBatch; k++) {
			const esc_report_s &report = status.esc[index + k];
			msg.rpm[k] = report.esc_rpm;
			msg.voltage[k] = report.esc_voltage;
			msg.current[k] = report.esc_current;
		}

		mavlink_msg_esc_status_send_struct(_mavlink->get_channel(), &msg);
	}
};
