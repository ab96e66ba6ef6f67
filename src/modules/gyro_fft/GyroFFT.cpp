/*
 * The gyro FFT (see GyroFFT.hpp).
 */
#define MODULE_NAME "gyro_fft"

#include "GyroFFT.hpp"

#include <lib/parameters/param.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>
#include <string.h>
#include <matrix/constants.hpp>

// Finds the strongest vibration frequencies of the selected gyro on each axis and publishes them.
// init() has to succeed before the first Run(), because it sizes the buffers and fills the window.
// Run() is woken by gyro callbacks or by its watchdog, settles the sensor and its sample rate, and
// hands the records to Update(). A full axis buffer then goes through the transform, FindPeaks()
// and UpdateOutput(), which writes into _sensor_gyro_fft and sets _publish for Run() to send. That
// message is also the tracking memory: FindPeaks() and UpdateOutput() compare new peaks with the
// frequencies it holds.
extern "C" int gyro_fft_main(int argc, char *argv[]);

namespace
{
constexpr hrt_abstime kWatchdogInterval = 500'000;
constexpr hrt_abstime kPeakTimeout = 100'000;     // an output not updated for this long is cleared
constexpr float kRadToMilliDeg = 17.453293f;      // 1000 pi / 180: single samples to raw counts

// Quinn's second estimator's correction term.
float tau(float x)
{
	// Called with squares only. For x >= 0 both logarithms have positive arguments; at x = 0,
	// part1 is still about 0.18.
	const float p1 = logf(3.f * x * x + 6.f * x + 1.f);
	const float part1 = x + 1.f - sqrtf(2.f / 3.f);
	const float part2 = x + 1.f + sqrtf(2.f / 3.f);
	const float p2 = logf(part1 / part2);
	return 0.25f * p1 - sqrtf(6.f) / 24.f * p2;
}
} // namespace

GyroFFT::GyroFFT() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::hp_default)
{
	// NAN marks an output without a peak: comparisons with it fail in FindPeaks(), and
	// UpdateOutput() tests for it with isfinite().
	for (int i = 0; i < MAX_NUM_PEAKS; i++) {
		_sensor_gyro_fft.peak_frequencies_x[i] = NAN;
		_sensor_gyro_fft.peak_frequencies_y[i] = NAN;
		_sensor_gyro_fft.peak_frequencies_z[i] = NAN;
		_sensor_gyro_fft.peak_snr_x[i] = NAN;
		_sensor_gyro_fft.peak_snr_y[i] = NAN;
		_sensor_gyro_fft.peak_snr_z[i] = NAN;
	}

	_sensor_gyro_fft_pub.advertise();
}

GyroFFT::~GyroFFT()
{
	// Run() uses the buffers and counters, so everything that can schedule it is stopped before
	// they are freed.
	_sensor_gyro_sub.unregisterCallback();
	_sensor_gyro_fifo_sub.unregisterCallback();
	ScheduleClear();

	perf_free(_cycle_perf);
	perf_free(_cycle_interval_perf);
	perf_free(_fft_perf);
	perf_free(_gyro_generation_gap_perf);
	perf_free(_gyro_fifo_generation_gap_perf);

	FreeBuffers();
}

void GyroFFT::FreeBuffers()
{
	// Works after a partly failed init() too, as delete[] ignores null. Clearing the pointers lets
	// the destructor call this again after init() has already done so.
	delete[] _gyro_data_buffer_x;
	delete[] _gyro_data_buffer_y;
	delete[] _gyro_data_buffer_z;
	delete[] _hanning_window;
	delete[] _fft_input_buffer;
	delete[] _fft_outupt_buffer;
	delete[] _peak_magnitudes_all;
	_gyro_data_buffer_x = nullptr;
	_gyro_data_buffer_y = nullptr;
	_gyro_data_buffer_z = nullptr;
	_hanning_window = nullptr;
	_fft_input_buffer = nullptr;
	_fft_outupt_buffer = nullptr;
	_peak_magnitudes_all = nullptr;
}

bool GyroFFT::init()
{
	int32_t length = _param_imu_gyro_fft_len.get();
	bool length_invalid = false;

	if (!q15_fft::RealFft::supported_length(length)) {
		VYR_ERR("Invalid IMU_GYRO_FFT_LEN=%ld, resetting", static_cast<long>(length));
		length = 256;
		length_invalid = true;
	}

	const int n = static_cast<int>(length);
	_gyro_data_buffer_x = new (std::nothrow) q15_t[n];
	_gyro_data_buffer_y = new (std::nothrow) q15_t[n];
	_gyro_data_buffer_z = new (std::nothrow) q15_t[n];
	_hanning_window = new (std::nothrow) q15_t[n];
	_fft_input_buffer = new (std::nothrow) q15_t[n];
	// A real transform of n values gives n / 2 + 1 complex bins, stored as real and imaginary
	// pairs: 129 bins and 258 values for n = 256.
	_fft_outupt_buffer = new (std::nothrow) q15_t[n + 2];
	_peak_magnitudes_all = new (std::nothrow) float[n / 2 + 1];

	if (_gyro_data_buffer_x == nullptr || _gyro_data_buffer_y == nullptr || _gyro_data_buffer_z == nullptr
	    || _hanning_window == nullptr || _fft_input_buffer == nullptr || _fft_outupt_buffer == nullptr
	    || _peak_magnitudes_all == nullptr || !_rfft_q15.init(n)) {
		VYR_ERR("failed to allocate buffers");
		FreeBuffers();
		return false;
	}

	// The replacement length is written back only once its buffers exist.
	if (length_invalid) {
		param_set(_param_imu_gyro_fft_len.handle(), &length);
		_param_imu_gyro_fft_len.update();
	}

	_imu_gyro_fft_len = length;

	for (int i = 0; i < n; i++) {
		// Hann window: zero at i = 0 and i = n - 1, with its maximum in the middle. It fades out
		// the ends of the block, which would otherwise leak energy across the bins.
		const float w = 0.5f * (1.f - cosf(2.f * static_cast<float>(matrix::kPi) * static_cast<float>(i) / static_cast<float>(n - 1)));
		_hanning_window[i] = q15_fft::float_to_q15(w);
	}

	memset(_peak_magnitudes_all, 0, sizeof(float) * (n / 2 + 1));

	// Without a gyro there is no callback to trigger the first Run(), so the watchdog delay is
	// started here.
	if (!SensorSelectionUpdate(true)) {
		ScheduleDelayed(kWatchdogInterval);
	}

	return true;
}

// Returns true only when a different gyro has just been subscribed; Run() uses that to force a new
// look at the sample rate. As long as no gyro is held, the search is repeated at each call, even
// without a new selection.
bool GyroFFT::SensorSelectionUpdate(bool force)
{
	if (!_sensor_selection_sub.updated() && (_selected_sensor_device_id != 0) && !force) {
		return false;
	}

	// Zero-initialised, so a copy that delivers nothing leaves device id 0 and ends the search
	// below.
	sensor_selection_s sensor_selection{};
	_sensor_selection_sub.copy(&sensor_selection);

	const uint32_t device_id = sensor_selection.gyro_device_id;

	if ((device_id == 0) || (device_id == _selected_sensor_device_id)) {
		return false;
	}

	// FIFO instances are searched first, so a device that publishes both kinds is read through its
	// FIFO.
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		vEDO::Subscription sub{ORB_ID(sensor_gyro_fifo), i};
		sensor_gyro_fifo_s record;

		if (!sub.copy(&record) || (record.device_id != device_id)) {
			continue;
		}

		_sensor_gyro_fifo_sub.unregisterCallback();

		if (_sensor_gyro_fifo_sub.ChangeInstance(i) && _sensor_gyro_fifo_sub.registerCallback()) {
			// The other kind's callback is dropped only after this one is registered, so a failed
			// attempt does not silence it.
			_sensor_gyro_sub.unregisterCallback();
			_sensor_gyro_fifo_sub.set_required_updates(2);
			_selected_sensor_device_id = device_id;
			// Cleared so that a sensor which goes missing later is reported again.
			_missing_sensor_reported = 0;
			_gyro_fifo = true;

			// Allocated the first time this kind of gyro is used and kept over later switches.
			if (_gyro_fifo_generation_gap_perf == nullptr) {
				_gyro_fifo_generation_gap_perf = perf_alloc(PC_COUNT, MODULE_NAME": gyro FIFO data gap");
			}

			return true;
		}
	}

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		vEDO::Subscription sub{ORB_ID(sensor_gyro), i};
		sensor_gyro_s record;

		if (!sub.copy(&record) || (record.device_id != device_id)) {
			continue;
		}

		_sensor_gyro_sub.unregisterCallback();

		if (_sensor_gyro_sub.ChangeInstance(i) && _sensor_gyro_sub.registerCallback()) {
			_sensor_gyro_fifo_sub.unregisterCallback();
			_sensor_gyro_sub.set_required_updates(4);
			_selected_sensor_device_id = device_id;
			_missing_sensor_reported = 0;
			_gyro_fifo = false;

			if (_gyro_generation_gap_perf == nullptr) {
				_gyro_generation_gap_perf = perf_alloc(PC_COUNT, MODULE_NAME": gyro data gap");
			}

			return true;
		}
	}

	// Retried at every run while the selection names it: reported once.
	if (device_id != _missing_sensor_reported) {
		VYR_ERR("unable to find or subscribe to selected sensor (%lu)", static_cast<unsigned long>(device_id));
		_missing_sensor_reported = device_id;
	}

	return false;
}

void GyroFFT::VehicleIMUStatusUpdate(bool force)
{
	if (!_vehicle_imu_status_sub.updated() && !force) {
		return;
	}

	vehicle_imu_status_s status;

	if (!_vehicle_imu_status_sub.copy(&status)) {
		return;
	}

	// The subscribed instance may describe another IMU. The instances are searched for the
	// selected gyro, and the subscription moves to the match, so later calls find it directly.
	// Without a match the previous sample rate stays.
	if (status.gyro_device_id != _selected_sensor_device_id) {
		bool found = false;

		for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
			vEDO::Subscription sub{ORB_ID(vehicle_imu_status), i};
			vehicle_imu_status_s other;

			if (sub.copy(&other) && (other.gyro_device_id == _selected_sensor_device_id)
			    && _vehicle_imu_status_sub.ChangeInstance(i)) {
				status = other;
				found = true;
				break;
			}
		}

		if (!found) {
			return;
		}
	}

	if (status.gyro_rate_hz > 0.f) {
		// The FIFO's samples come at the raw rate; single samples at the record rate.
		_gyro_sample_rate_hz = _gyro_fifo ? status.gyro_raw_rate_hz : status.gyro_rate_hz;
	}
}

// Points into the message itself, so writing through it changes both the next publication and the
// frequencies that later peaks are matched against.
float *GyroFFT::PeakFrequencies(int axis)
{
	switch (axis) {
	case 0: return _sensor_gyro_fft.peak_frequencies_x;

	case 1: return _sensor_gyro_fft.peak_frequencies_y;

	default: return _sensor_gyro_fft.peak_frequencies_z;
	}
}

float *GyroFFT::PeakSnr(int axis)
{
	switch (axis) {
	case 0: return _sensor_gyro_fft.peak_snr_x;

	case 1: return _sensor_gyro_fft.peak_snr_y;

	default: return _sensor_gyro_fft.peak_snr_z;
	}
}

void GyroFFT::ResetBuffers()
{
	// Rewinding the indices is enough: Update() transforms a buffer only when it is full, and by
	// then the old samples are overwritten.
	for (int &index : _fft_buffer_index) {
		index = 0;
	}
}

void GyroFFT::Run()
{
	if (should_exit()) {
		_sensor_gyro_sub.unregisterCallback();
		_sensor_gyro_fifo_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	// Watchdog: the selection is retried when no gyro wakes this.
	ScheduleDelayed(kWatchdogInterval);

	perf_begin(_cycle_perf);
	perf_count(_cycle_interval_perf);

	if (_parameter_update_sub.updated()) {
		parameter_update_s param_update;
		_parameter_update_sub.copy(&param_update);
		// The band and the SNR limit take effect; the length stays that of init().
		updateParams();
	}

	// The argument is evaluated first, so the status is matched against the gyro selected in this
	// very cycle.
	VehicleIMUStatusUpdate(SensorSelectionUpdate());

	// Allows one new transform in this cycle, which bounds the work done per run.
	_fft_updated = false;

	if (_gyro_fifo) {
		sensor_gyro_fifo_s sensor_gyro_fifo;

		while (_sensor_gyro_fifo_sub.update(&sensor_gyro_fifo)) {
			const uint32_t generation = _sensor_gyro_fifo_sub.get_last_generation();

			// The transform assumes evenly spaced samples, so samples from before and after a gap
			// must not share a buffer.
			if (generation != _gyro_last_generation + 1) {
				// Records were lost: the buffers start again.
				ResetBuffers();
				perf_count(_gyro_fifo_generation_gap_perf);
			}

			_gyro_last_generation = generation;

			if (fabsf(sensor_gyro_fifo.scale - _fifo_last_scale) > FLT_EPSILON) {
				// Raw values of another scale do not join the buffered ones.
				ResetBuffers();
				_fifo_last_scale = sensor_gyro_fifo.scale;
			}

			const int16_t *input[3] {sensor_gyro_fifo.x, sensor_gyro_fifo.y, sensor_gyro_fifo.z};
			// Limits how far Update() reads into the record's arrays, whatever count the record
			// carries.
			const int samples = sensor_gyro_fifo.samples <= 32 ? sensor_gyro_fifo.samples : 32;
			Update(sensor_gyro_fifo.timestamp_sample, input, samples);
		}

	} else {
		sensor_gyro_s sensor_gyro;

		while (_sensor_gyro_sub.update(&sensor_gyro)) {
			const uint32_t generation = _sensor_gyro_sub.get_last_generation();

			if (generation != _gyro_last_generation + 1) {
				ResetBuffers();
				perf_count(_gyro_generation_gap_perf);
			}

			_gyro_last_generation = generation;

			int16_t values[3];
			const float rates[3] {sensor_gyro.x, sensor_gyro.y, sensor_gyro.z};

			for (int axis = 0; axis < 3; axis++) {
				const float v = roundf(rates[axis] * kRadToMilliDeg);
				// Limited before the cast, because converting an out-of-range float to an integer
				// is undefined. NAN fails v == v and becomes 0.
				values[axis] = static_cast<int16_t>(v >= 32767.f ? 32767 : (v <= -32768.f ? -32768 : (v == v ? v : 0.f)));
			}

			const int16_t *input[3] {&values[0], &values[1], &values[2]};
			Update(sensor_gyro.timestamp_sample, input, 1);
		}
	}

	// Sent once after all queued records, however many outputs changed.
	if (_publish) {
		_sensor_gyro_fft.sensor_sample_rate_hz = _gyro_sample_rate_hz;
		_sensor_gyro_fft.device_id = _selected_sensor_device_id;
		_sensor_gyro_fft.resolution_hz = _gyro_sample_rate_hz / static_cast<float>(_imu_gyro_fft_len);
		_sensor_gyro_fft.timestamp = hrt_absolute_time();
		_sensor_gyro_fft_pub.publish(_sensor_gyro_fft);
		_publish = false;
	}

	perf_end(_cycle_perf);
}

void GyroFFT::Update(const hrt_abstime &timestamp_sample, const int16_t *input[3], int n)
{
	const int length = static_cast<int>(_imu_gyro_fft_len);
	q15_t *buffers[3] {_gyro_data_buffer_x, _gyro_data_buffer_y, _gyro_data_buffer_z};

	// Each axis has its own fill index. When all three fill on the same sample, x is transformed
	// in this cycle, y in the next and z in the one after, and from then on they stay staggered.
	for (int axis = 0; axis < 3; axis++) {
		int &index = _fft_buffer_index[axis];
		q15_t *buffer = buffers[axis];

		for (int s = 0; s < n; s++) {
			if (index < length) {
				// Halved: headroom for the window and the transform.
				buffer[index] = static_cast<q15_t>(input[axis][s] / 2);
				index++;
			}

			// Full: one transform per cycle over all axes; until the next cycle this axis drops
			// its samples.
			if ((index >= length) && !_fft_updated) {
				// The windowed copy goes to a separate buffer because three quarters of the raw
				// samples are used again in the next block and must not be windowed twice.
				q15_fft::multiply(buffer, _hanning_window, _fft_input_buffer, length);

				perf_begin(_fft_perf);
				_rfft_q15.forward(_fft_input_buffer, _fft_outupt_buffer);
				perf_end(_fft_perf);
				_fft_updated = true;

				FindPeaks(timestamp_sample, axis, _fft_outupt_buffer);

				// 75 % overlap: the newest three quarters move to the front.
				const int keep = length * 3 / 4;
				// Source and destination overlap, hence memmove. With length 256, values 64..255
				// move to 0..191 and the next transform needs 64 new samples, which is 64 ms at
				// 1000 Hz.
				memmove(buffer, buffer + length / 4, sizeof(q15_t) * keep);
				index = keep;
			}
		}
	}
}

void GyroFFT::FindPeaks(const hrt_abstime &timestamp_sample, int axis, const q15_t *fft_output)
{
	const int length = static_cast<int>(_imu_gyro_fft_len);
	const int half = length / 2;
	const float resolution_hz = _gyro_sample_rate_hz / static_cast<float>(length);
	const float min_hz = _param_imu_gyro_fft_min.get();
	const float max_hz = _param_imu_gyro_fft_max.get();

	// Magnitudes of bins 1 .. N/2 - 1 and their sum (the noise reference of the SNR).
	float bin_mag_sum = 0.f;

	// Bin 0, the constant part of the signal, is left out so that a gyro offset is neither taken
	// for a peak nor counted as noise.
	for (int k = 1; k < half; k++) {
		const float real = fft_output[2 * k];
		const float imag = fft_output[2 * k + 1];
		const float magnitude = sqrtf(real * real + imag * imag);
		_peak_magnitudes_all[k] = magnitude;
		bin_mag_sum += magnitude;
	}

	// Up to three raw peaks in the band, the neighbours of each found one cleared.
	int raw_peak_index[MAX_NUM_PEAKS] {};
	float raw_peak_magnitude[MAX_NUM_PEAKS] {};
	int num_raw_peaks = 0;

	for (int p = 0; p < MAX_NUM_PEAKS; p++) {
		float largest = 0.f;
		int best = 0;

		for (int k = 1; k < half; k++) {
			const float frequency_hz = static_cast<float>(k) * resolution_hz;

			// The strict comparison from zero leaves best at 0 when no bin in the band has any
			// magnitude, and gives a tie to the lower bin.
			if ((frequency_hz >= min_hz) && (frequency_hz <= max_hz) && (_peak_magnitudes_all[k] > largest)) {
				largest = _peak_magnitudes_all[k];
				best = k;
			}
		}

		// Bin 0 means nothing was found. Bin 1 ends the search as well; its lower neighbour is the
		// excluded bin 0.
		if (best <= 1) {
			break;
		}

		raw_peak_index[num_raw_peaks] = best;
		raw_peak_magnitude[num_raw_peaks] = largest;
		num_raw_peaks++;

		// The window spreads a single tone over adjacent bins, so without this its flanks would be
		// picked as the next peaks. best + 1 is at most half, the last element of the array.
		for (int k = best - 1; k <= best + 1; k++) {
			_peak_magnitudes_all[k] = 0.f;
		}
	}

	const float *published = PeakFrequencies(axis);
	float previous[MAX_NUM_PEAKS];

	// A copy, so that entries can be struck out below without touching the message.
	for (int i = 0; i < MAX_NUM_PEAKS; i++) {
		previous[i] = published[i];
	}

	float peak_frequencies[MAX_NUM_PEAKS] {};
	float peak_snr[MAX_NUM_PEAKS] {};
	int num_peaks = 0;

	for (int p = 0; p < num_raw_peaks; p++) {
		const int k = raw_peak_index[p];

		// Between bins: Quinn's second estimator.
		const float real[3] {static_cast<float>(fft_output[2 * (k - 1)]), static_cast<float>(fft_output[2 * k]),
				     static_cast<float>(fft_output[2 * (k + 1)])};
		const float imag[3] {static_cast<float>(fft_output[2 * (k - 1) + 1]), static_cast<float>(fft_output[2 * k + 1]),
				     static_cast<float>(fft_output[2 * (k + 1) + 1])};
		const float divider = real[1] * real[1] + imag[1] * imag[1];
		// ap and am are the real parts of the upper and lower neighbour divided by the peak bin.
		// The divider is above zero because the peak was picked for a magnitude above zero.
		const float ap = (real[2] * real[1] + imag[2] * imag[1]) / divider;
		const float am = (real[0] * real[1] + imag[0] * imag[1]) / divider;
		const float dp = -ap / (1.f - ap);
		const float dm = am / (1.f - am);
		// The offset from bin k, in bins. With equal neighbours, ap = am = -0.5 gives dp = 1/3 and
		// dm = -1/3, the tau terms cancel and d is 0. With d = 0.25, k = 20 and 3.90625 Hz per
		// bin, the result is 79.1 Hz instead of 78.1 Hz.
		const float d = (dp + dm) / 2.f + tau(dp * dp) - tau(dm * dm);
		const float frequency_hz = resolution_hz * (static_cast<float>(k) + d);

		// A ratio of exactly 1 divides by zero above; such a peak is dropped.
		if (!isfinite(frequency_hz)) {
			continue;
		}

		// The peak against the sum of the other bins, in dB. For length 256, a flat spectrum gives
		// 255 / 126, about 3 dB, and a peak holding a tenth of the sum gives about 14.5 dB.
		const float snr = 10.f * log10f((static_cast<float>(length) - 1.f) * raw_peak_magnitude[p]
						/ (bin_mag_sum - raw_peak_magnitude[p]));

		// Written as a negation so that a NAN ratio is rejected too. The band is tested again
		// because the interpolation can carry a peak over its edge.
		if (!(snr > 1.f) || (frequency_hz < min_hz) || (frequency_hz > max_hz)) {
			continue;
		}

		// A peak that continues one of the last outputs (each taken once) is kept at any SNR;
		// a new one needs IMU_GYRO_FFT_SNR.
		bool accept = false;

		for (int i = 0; i < MAX_NUM_PEAKS; i++) {
			// Within a quarter of a bin, about 1 Hz at 3.9 Hz per bin. The matched entry becomes
			// NAN, so a second peak cannot claim the same output.
			if (fabsf(frequency_hz - previous[i]) < resolution_hz * 0.25f) {
				previous[i] = NAN;
				accept = true;
				break;
			}
		}

		if (!accept && (snr > _param_imu_gyro_fft_snr.get())) {
			accept = true;
		}

		if (accept) {
			peak_frequencies[num_peaks] = frequency_hz;
			peak_snr[num_peaks] = snr;
			num_peaks++;
		}
	}

	if (num_peaks > 0) {
		UpdateOutput(timestamp_sample, axis, peak_frequencies, peak_snr, num_peaks);
	}
}

void GyroFFT::UpdateOutput(const hrt_abstime &timestamp_sample, int axis, const float peak_frequencies[MAX_NUM_PEAKS],
			   const float peak_snr[MAX_NUM_PEAKS], int num_peaks)
{
	float *published = PeakFrequencies(axis);
	float *published_snr = PeakSnr(axis);

	// Feeds a peak into the median filter of one output and publishes the median, which keeps a
	// single outlier from moving the frequency. The SNR is that of the newest peak, unfiltered. A
	// median of zero leaves the output and its update time as they were.
	const auto take = [&](int output, int peak) {
		_median_filter[axis][output].insert(peak_frequencies[peak]);
		const float median = _median_filter[axis][output].median();

		if (median > 0.f) {
			published[output] = median;
			published_snr[output] = peak_snr[peak];
			_last_update[axis][output] = timestamp_sample;
			_sensor_gyro_fft.timestamp_sample = timestamp_sample;
			_publish = true;
			return true;
		}

		return false;
	};

	// The distance of each new peak to each output that has a frequency.
	float distance[MAX_NUM_PEAKS][MAX_NUM_PEAKS];

	for (int i = 0; i < MAX_NUM_PEAKS; i++) {
		for (int j = 0; j < MAX_NUM_PEAKS; j++) {
			// INFINITY marks a pair that cannot be matched, either for want of a peak or because
			// the output holds no frequency.
			distance[i][j] = ((i < num_peaks) && (peak_frequencies[i] > 0.f) && isfinite(published[j]) && (published[j] > 0.f)) ?
					 fabsf(peak_frequencies[i] - published[j]) : INFINITY;
		}
	}

	// Closest pairs first, each peak and each output once.
	bool peak_matched[MAX_NUM_PEAKS] {};
	bool output_filled[MAX_NUM_PEAKS] {};

	// Going by distance rather than by peak order keeps outputs on their own tone. With outputs at
	// 80 and 120 Hz and peaks at 95 and 82 Hz, 82 goes to 80 first and 95 is left for 120; in peak
	// order, 95 would have taken the 80 Hz output.
	for (int n = 0; n < num_peaks; n++) {
		float smallest = INFINITY;
		int best_peak = -1;
		int best_output = -1;

		for (int i = 0; i < num_peaks; i++) {
			for (int j = 0; j < MAX_NUM_PEAKS; j++) {
				if (!peak_matched[i] && !output_filled[j] && (distance[i][j] < smallest)) {
					smallest = distance[i][j];
					best_peak = i;
					best_output = j;
				}
			}
		}

		// No usable pair is left, and best_peak and best_output are still -1, so the loop must end
		// before they are used as indices.
		if (!isfinite(smallest)) {
			break;
		}

		// A pair is used once, whether or not its median is already above zero.
		take(best_output, best_peak);
		peak_matched[best_peak] = true;
		output_filled[best_output] = true;
	}

	// Outputs without an update for 100 ms are cleared.
	for (int j = 0; j < MAX_NUM_PEAKS; j++) {
		// Done between matching and placing the remaining peaks: an expired output gets update
		// time 0 and so becomes the first choice for a new peak.
		if ((_last_update[axis][j] != 0) && (timestamp_sample > _last_update[axis][j] + kPeakTimeout)) {
			published[j] = NAN;
			published_snr[j] = NAN;
			_last_update[axis][j] = 0;
		}
	}

	// Every other new peak goes to the output updated longest ago (before this sample).
	for (int i = 0; i < num_peaks; i++) {
		if (peak_matched[i]) {
			continue;
		}

		int oldest = -1;

		for (int j = 0; j < MAX_NUM_PEAKS; j++) {
			// The strict comparison passes over outputs already updated from this sample, so a new
			// peak cannot overwrite one matched above.
			if ((_last_update[axis][j] < timestamp_sample)
			    && ((oldest < 0) || (_last_update[axis][j] < _last_update[axis][oldest]))) {
				oldest = j;
			}
		}

		if (oldest >= 0) {
			take(oldest, i);
		}
	}
}

int GyroFFT::task_spawn(int argc, char *argv[])
{
	return start_work_item(new (std::nothrow) GyroFFT());
}

int GyroFFT::print_status()
{
	VYR_INFO("gyro sample rate: %.3f Hz", static_cast<double>(_gyro_sample_rate_hz));

	// The gap counters stay null until a gyro of their kind has been selected.
	for (perf_counter_t counter : {_cycle_perf, _cycle_interval_perf, _fft_perf, _gyro_generation_gap_perf,
				       _gyro_fifo_generation_gap_perf}) {
		if (counter != nullptr) {
			perf_print_counter(counter);
		}
	}

	return 0;
}

int GyroFFT::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int GyroFFT::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("gyro_fft", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int gyro_fft_main(int argc, char *argv[])
{
	return GyroFFT::main(argc, argv);
}
