#include "perf_counter.h"

#include <containers/LockGuard.hpp>
#include <vyr/irq.h>
#include <vyr/sem.h>
#include <vyr_common/log.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct perf_ctr_header {
	perf_ctr_header *link;
	uint8_t type;
	const char *name;
};

struct perf_ctr_count {
	perf_ctr_header hdr;
	uint64_t event_count;
};

struct perf_ctr_elapsed {
	perf_ctr_header hdr;
	uint64_t event_count;
	uint64_t time_start;  // 0 when no measurement is running
	uint64_t time_total;
	uint32_t time_least;  // 0 = none yet
	uint32_t time_most;
	float mean;           // seconds
	float M2;             // sum of squared deviations, seconds squared
};

struct perf_ctr_interval {
	perf_ctr_header hdr;
	uint64_t event_count;
	uint64_t time_event;
	uint64_t time_first;
	uint64_t time_last;
	uint32_t time_least;
	uint32_t time_most;
	float mean;
	float M2;
};

// The list of all counters, newest first.
perf_ctr_header *perf_counters = nullptr;
vyr_mutex_t perf_counters_mutex = VYR_MUTEX_INITIALIZER;

namespace
{

// Times above this do not fit the least/most fields; they are recorded as the largest value.
uint32_t clamp_u32(uint64_t us)
{
	return us > UINT32_MAX ? UINT32_MAX : (uint32_t)us;
}

// One Welford step: n is the number of samples including x (seconds).
void welford_add(float &mean, float &M2, uint64_t n, float x)
{
	const float delta = x - mean;
	mean += delta / (float)n;
	M2 += delta * (x - mean);
}

// Sample standard deviation in microseconds; 0 until it is defined (two or more events).
double rms_us(uint64_t count, float M2)
{
	if (count < 2) {
		return 0.0;
	}

	return sqrt((double)M2 / (double)(count - 1)) * 1e6;
}

// Average interval in microseconds: the span from the first to the last event over the
// intervals between them (one fewer than the events); 0 until there is an interval.
double interval_average_us(const perf_ctr_interval *pci)
{
	if (pci->event_count < 2) {
		return 0.0;
	}

	return (double)(pci->time_last - pci->time_first) / (double)(pci->event_count - 1);
}

double elapsed_average_us(const perf_ctr_elapsed *pce)
{
	return pce->event_count == 0 ? 0.0 : (double)pce->time_total / (double)pce->event_count;
}

// The counter as an elapsed-time counter, or null for null or another kind.
perf_ctr_elapsed *elapsed_counter(perf_counter_t handle)
{
	return (handle != nullptr && handle->type == PC_ELAPSED) ? (perf_ctr_elapsed *)handle : nullptr;
}

// Formats the counter's line, without newline, into buffer (snprintf rules). The console line
// gives the unit of an interval's average; the buffer line, read by the logger, does not.
int format_counter(char *buffer, size_t length, perf_counter_t handle, bool console)
{

	switch (handle->type) {
	case PC_COUNT: {
			const perf_ctr_count *pcc = (const perf_ctr_count *)handle;
			return snprintf(buffer, length, "%s: %llu events", handle->name,
					(unsigned long long)pcc->event_count);
		}

	case PC_ELAPSED: {
			const perf_ctr_elapsed *pce = (const perf_ctr_elapsed *)handle;
			return snprintf(buffer, length, "%s: %llu events, %lluus elapsed, %.2fus avg, min %luus max %luus %5.3fus rms",
					handle->name, (unsigned long long)pce->event_count, (unsigned long long)pce->time_total,
					elapsed_average_us(pce), (unsigned long)pce->time_least, (unsigned long)pce->time_most,
					rms_us(pce->event_count, pce->M2));
		}

	case PC_INTERVAL: {
			const perf_ctr_interval *pci = (const perf_ctr_interval *)handle;
			return snprintf(buffer, length, console ? "%s: %llu events, %.2fus avg, min %luus max %luus %5.3fus rms"
					: "%s: %llu events, %.2f avg, min %luus max %luus %5.3fus rms",
					handle->name, (unsigned long long)pci->event_count, interval_average_us(pci),
					(unsigned long)pci->time_least, (unsigned long)pci->time_most,
					rms_us(pci->event_count, pci->M2));
		}

	default:
		if (length > 0) {
			buffer[0] = '\0';
		}

		return 0;
	}
}

} // namespace

perf_counter_t perf_alloc(enum perf_counter_type type, const char *name)
{
	size_t size = 0;

	switch (type) {
	case PC_COUNT: size = sizeof(perf_ctr_count); break;

	case PC_ELAPSED: size = sizeof(perf_ctr_elapsed); break;

	case PC_INTERVAL: size = sizeof(perf_ctr_interval); break;

	default: return nullptr;
	}

	perf_ctr_header *ctr = (perf_ctr_header *)calloc(1, size);

	if (ctr == nullptr) {
		return nullptr;
	}

	ctr->type = (uint8_t)type;
	ctr->name = name;

	LockGuard lg(perf_counters_mutex);
	ctr->link = perf_counters;
	perf_counters = ctr;
	return ctr;
}

void perf_free(perf_counter_t handle)
{
	if (handle == nullptr) {
		return;
	}

	{
		LockGuard lg(perf_counters_mutex);

		for (perf_ctr_header **p = &perf_counters; *p != nullptr; p = &(*p)->link) {
			if (*p == handle) {
				*p = handle->link;
				break;
			}
		}
	}

	free(handle);
}

void perf_count(perf_counter_t handle)
{
	if (handle == nullptr) {
		return;
	}

	switch (handle->type) {
	case PC_COUNT:
		((perf_ctr_count *)handle)->event_count++;
		break;

	case PC_INTERVAL:
		perf_count_interval(handle, hrt_absolute_time());
		break;

	default:
		break;
	}
}

void perf_begin(perf_counter_t handle)
{
	perf_ctr_elapsed *pce = elapsed_counter(handle);

	if (pce != nullptr) {
		pce->time_start = hrt_absolute_time();
	}
}

void perf_begin_at(perf_counter_t handle, hrt_abstime now_us)
{
	perf_ctr_elapsed *pce = elapsed_counter(handle);

	if (pce != nullptr) {
		pce->time_start = now_us;
	}
}

void perf_end(perf_counter_t handle)
{
	if (handle == nullptr || handle->type != PC_ELAPSED) {
		return;
	}

	perf_ctr_elapsed *pce = (perf_ctr_elapsed *)handle;

	if (pce->time_start != 0) {
		const hrt_abstime now = hrt_absolute_time();
		const int64_t elapsed = now > pce->time_start ? (int64_t)(now - pce->time_start) : 0;
		perf_set_elapsed(handle, elapsed);
	}
}

void perf_set_elapsed(perf_counter_t handle, int64_t elapsed_us)
{
	if (handle == nullptr || handle->type != PC_ELAPSED || elapsed_us < 0) {
		return;
	}

	perf_ctr_elapsed *pce = (perf_ctr_elapsed *)handle;
	const uint32_t elapsed32 = clamp_u32((uint64_t)elapsed_us);

	pce->event_count++;
	pce->time_total += (uint64_t)elapsed_us;

	if (pce->time_least == 0 || pce->time_least > elapsed32) {
		pce->time_least = elapsed32;
	}

	if (pce->time_most < elapsed32) {
		pce->time_most = elapsed32;
	}

	pce->time_start = 0;
	welford_add(pce->mean, pce->M2, pce->event_count, (float)elapsed_us * 1e-6f);
}

void perf_cancel(perf_counter_t handle)
{
	if (handle != nullptr && handle->type == PC_ELAPSED) {
		((perf_ctr_elapsed *)handle)->time_start = 0;
	}
}

void perf_count_interval(perf_counter_t handle, hrt_abstime now_us)
{
	if (handle == nullptr || handle->type != PC_INTERVAL) {
		return;
	}

	perf_ctr_interval *pci = (perf_ctr_interval *)handle;

	switch (pci->event_count) {
	case 0:
		pci->time_first = now_us;
		break;

	case 1: {
			const uint32_t interval = clamp_u32(now_us - pci->time_last);
			pci->time_least = interval;
			pci->time_most = interval;
			pci->mean = (float)interval * 1e-6f;
			pci->M2 = 0.f;
			break;
		}

	default: {
			const uint64_t interval64 = now_us - pci->time_last;
			const uint32_t interval = clamp_u32(interval64);

			if (interval < pci->time_least) {
				pci->time_least = interval;
			}

			if (interval > pci->time_most) {
				pci->time_most = interval;
			}

			// The count before this event is the number of intervals including this one.
			welford_add(pci->mean, pci->M2, pci->event_count, (float)interval64 * 1e-6f);
			break;
		}
	}

	pci->time_last = now_us;
	pci->event_count++;
}

void perf_reset(perf_counter_t handle)
{
	if (handle == nullptr) {
		return;
	}

	switch (handle->type) {
	case PC_COUNT:
		((perf_ctr_count *)handle)->event_count = 0;
		break;

	case PC_ELAPSED: {
			perf_ctr_elapsed *pce = (perf_ctr_elapsed *)handle;
			pce->event_count = 0;
			pce->time_start = 0;
			pce->time_total = 0;
			pce->time_least = 0;
			pce->time_most = 0;
			pce->mean = 0.f;
			pce->M2 = 0.f;
			break;
		}

	case PC_INTERVAL: {
			perf_ctr_interval *pci = (perf_ctr_interval *)handle;
			pci->event_count = 0;
			pci->time_event = 0;
			pci->time_first = 0;
			pci->time_last = 0;
			pci->time_least = 0;
			pci->time_most = 0;
			pci->mean = 0.f;
			pci->M2 = 0.f;
			break;
		}

	default:
		break;
	}
}

uint64_t perf_event_count(perf_counter_t handle)
{
	if (handle == nullptr) {
		return 0;
	}

	switch (handle->type) {
	case PC_COUNT: return ((perf_ctr_count *)handle)->event_count;

	case PC_ELAPSED: return ((perf_ctr_elapsed *)handle)->event_count;

	case PC_INTERVAL: return ((perf_ctr_interval *)handle)->event_count;

	default: return 0;
	}
}

void perf_print_counter(perf_counter_t handle)
{
	if (handle == nullptr) {
		return;
	}

	// Larger than a console line, so a long line is cut by the log rule that keeps its newline.
	char line[2 * VYR_LOG_LINE_SIZE];
	format_counter(line, sizeof(line), handle, true);
	vyr_log_raw(VYR_LOG_LEVEL_INFO, "%s\n", line);
}

int perf_print_counter_buffer(char *buffer, int length, perf_counter_t handle)
{
	if (handle == nullptr || buffer == nullptr || length <= 0) {
		return 0;
	}

	const int n = format_counter(buffer, (size_t)length, handle, false);
	buffer[length - 1] = '\0';
	return n;
}

void perf_iterate_all(perf_callback callback, void *user)
{
	if (callback == nullptr) {
		return;
	}

	LockGuard lg(perf_counters_mutex);

	for (perf_ctr_header *h = perf_counters; h != nullptr; h = h->link) {
		callback(h, user);
	}
}

void perf_print_all(void)
{
	LockGuard lg(perf_counters_mutex);

	for (perf_ctr_header *h = perf_counters; h != nullptr; h = h->link) {
		perf_print_counter(h);
	}
}

void perf_reset_all(void)
{
	{
		LockGuard lg(perf_counters_mutex);

		for (perf_ctr_header *h = perf_counters; h != nullptr; h = h->link) {
			perf_reset(h);
		}
	}

	// The timer interrupt updates the histogram; zero it with that interrupt masked.
	vyr::IrqGuard irq;

	for (unsigned i = 0; i <= latency_bucket_count; i++) {
		latency_counters[i] = 0;
	}
}

void perf_print_latency(void)
{
	uint32_t counts[LATENCY_BUCKET_COUNT + 1];

	{
		vyr::IrqGuard irq;

		for (unsigned i = 0; i <= latency_bucket_count; i++) {
			counts[i] = latency_counters[i];
		}
	}

	vyr_log_raw(VYR_LOG_LEVEL_INFO, "bucket [us] : events\n");

	for (unsigned i = 0; i < latency_bucket_count; i++) {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "       %4i : %li\n", (int)latency_buckets[i], (long)counts[i]);
	}

	// The last bucket counts the latencies above the largest limit.
	vyr_log_raw(VYR_LOG_LEVEL_INFO, " >%4u : %lu\n", (unsigned)latency_buckets[latency_bucket_count - 1],
		    (unsigned long)counts[latency_bucket_count]);
}
