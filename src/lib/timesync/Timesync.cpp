#include "Timesync.hpp"

#include <drivers/drv_hrt.h>

#include <math.h>
#include <stdlib.h>

namespace
{

constexpr double ALPHA_GAIN_INITIAL = 0.05;
constexpr double BETA_GAIN_INITIAL = 0.05;
constexpr double ALPHA_GAIN_FINAL = 0.003;
constexpr double BETA_GAIN_FINAL = 0.003;

} // namespace

void Timesync::reset_filter()
{
	_sequence = 0;
	_time_offset = 0.0;
	_time_skew = 0.0;
	_filter_alpha = ALPHA_GAIN_INITIAL;
	_filter_beta = BETA_GAIN_INITIAL;
	_high_deviation_count = 0;
	_high_rtt_count = 0;
}

void Timesync::update(uint64_t now_us, int64_t remote_timestamp_ns, int64_t originate_timestamp_ns)
{
	if (remote_timestamp_ns <= 0) {
		return;
	}

	const int64_t now = static_cast<int64_t>(now_us);
	const int64_t remote_us = remote_timestamp_ns / 1000;
	const int64_t originate_us = originate_timestamp_ns / 1000;

	const int64_t rtt_us = now - originate_us;
	// The remote stamp is taken half way through the round trip.
	const int64_t observed_offset_us = (originate_us + now - 2 * remote_us) / 2;

	if (rtt_us >= 0 && rtt_us < MAX_RTT_US) {
		bool use_sample = true;

		if (_sequence < CONVERGENCE_SAMPLES) {
			// Gains fall smoothly from the initial to the final value over the convergence
			// window, so the estimate settles fast and then holds steady.
			const double n = static_cast<double>(_sequence);
			const double schedule = exp(0.5 * (1.0 + 1.0 / (0.002 * n - 1.0)));
			_filter_alpha = ALPHA_GAIN_INITIAL * schedule + ALPHA_GAIN_FINAL * (1.0 - schedule);
			_filter_beta = BETA_GAIN_INITIAL * schedule + BETA_GAIN_FINAL * (1.0 - schedule);

		} else if (fabs(_time_offset - static_cast<double>(observed_offset_us)) > static_cast<double>(MAX_DEVIATION_US)) {
			use_sample = false;
			_high_deviation_count++;

			// Many outliers in a row mean the remote clock jumped: start over.
			if (_high_deviation_count > MAX_CONSECUTIVE_HIGH_DEVIATION) {
				reset_filter();
			}

		} else {
			_filter_alpha = ALPHA_GAIN_FINAL;
			_filter_beta = BETA_GAIN_FINAL;
		}

		if (use_sample) {
			if (_sequence == 0) {
				_time_offset = static_cast<double>(observed_offset_us);

			} else {
				const double estimate = _filter_alpha * static_cast<double>(observed_offset_us)
							+ (1.0 - _filter_alpha) * (_time_offset + _time_skew);
				_time_skew = _filter_beta * (estimate - _time_offset) + (1.0 - _filter_beta) * _time_skew;
				_time_offset = estimate;
			}

			_sequence++;
			_high_deviation_count = 0;
			_high_rtt_count = 0;
		}

	} else if (rtt_us >= MAX_RTT_US) {
		_high_rtt_count++;
	}

	timesync_status_s status{};
	status.timestamp = now_us;
	status.source_protocol = _source;
	status.remote_timestamp = static_cast<uint64_t>(remote_us);
	status.observed_offset = observed_offset_us;
	status.estimated_offset = static_cast<int64_t>(_time_offset);
	// A negative round trip (an echo of a time not yet reached) is shown as 0.
	status.round_trip_time = (rtt_us < 0) ? 0 : (rtt_us > UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(rtt_us);
	_timesync_status_pub.publish(status);
}

uint64_t Timesync::sync_stamp(uint64_t time_us) const
{
	if (!converged()) {
		return hrt_absolute_time();
	}

	const double local_us = static_cast<double>(time_us) + _time_offset;
	// A remote time from before the local clock started has no local time; 0 is the nearest.
	return (local_us > 0.0) ? static_cast<uint64_t>(local_us) : 0;
}
