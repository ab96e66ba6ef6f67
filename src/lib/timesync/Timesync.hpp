/*
 * Timesync: estimates the offset between the local clock and a remote one (a ground station or a
 * companion computer) from time-sync exchanges, and converts remote times into local ones.
 *
 * The owner (a MAVLink or DDS link) sends a request stamped with the local time, the remote side
 * answers with its own time, and the owner passes both stamps with the local receive time to
 * update(). Each exchange is published on timesync_status (one instance per Timesync).
 *
 * The offset is filtered: exchanges with a round trip of 10 ms or more are not used; the first
 * 500 accepted samples converge with a gain falling from 0.05 to 0.003; afterwards a sample more
 * than 100 ms from the estimate is dropped, and 11 such samples in a row restart the filter (the
 * remote clock jumped). Not locked: owned by one link thread.
 */
#pragma once

#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/timesync_status.h>

#include <stdint.h>

class Timesync
{
public:
	Timesync() { reset_filter(); }

	/*
	 * Processes one exchange: now_us the local receive time, remote_timestamp_ns the remote
	 * time of the answer, originate_timestamp_ns the local send time echoed back. A remote
	 * stamp of 0 or less (no answer) is ignored; every other exchange is published.
	 */
	void update(uint64_t now_us, int64_t remote_timestamp_ns, int64_t originate_timestamp_ns);

	/* The local time (us) of remote time time_us once the filter has converged (500 samples);
	 * before that, the current local time. Never below 0. */
	uint64_t sync_stamp(uint64_t time_us) const;

	/* Forgets the estimate: offset and skew 0, no samples, start gains, counters 0. */
	void reset_filter();

	/* The protocol copied into every timesync_status record (SOURCE_PROTOCOL_*). */
	void set_source(uint8_t source_protocol) { _source = source_protocol; }

	/* The estimated offset, local minus remote time (us); 0 before the first sample. */
	int64_t offset_us() const { return static_cast<int64_t>(_time_offset); }

	/* Exchanges the filter has taken since it last started; 500 or more means converged. */
	uint32_t sample_count() const { return _sequence; }

	/* Consecutive exchanges dropped for a deviation from the estimate / for their round trip. */
	uint32_t high_deviation_count() const { return _high_deviation_count; }
	uint32_t high_rtt_count() const { return _high_rtt_count; }

	static constexpr uint32_t CONVERGENCE_SAMPLES = 500;
	static constexpr int64_t MAX_RTT_US = 10'000;
	static constexpr int64_t MAX_DEVIATION_US = 100'000;
	static constexpr uint32_t MAX_CONSECUTIVE_HIGH_DEVIATION = 10;

private:
	bool converged() const { return _sequence >= CONVERGENCE_SAMPLES; }

	vEDO::PublicationMulti<timesync_status_s> _timesync_status_pub{ORB_ID(timesync_status)};

	uint32_t _sequence{0};          // samples taken
	double _time_offset{0.0};       // local minus remote (us)
	double _time_skew{0.0};         // change of the offset per sample (us)
	double _filter_alpha{0.05};
	double _filter_beta{0.05};
	uint32_t _high_deviation_count{0};
	uint32_t _high_rtt_count{0};
	uint8_t _source{timesync_status_s::SOURCE_PROTOCOL_UNKNOWN};
};
