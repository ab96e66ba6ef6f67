/*
 * SingleProtocolRc<T> member definitions. Included by a driver's own source only (after it
 * defines MODULE_NAME), which then instantiates the template for its class.
 */
#pragma once

#include "SingleProtocolRc.hpp"

#include <vyr/fs.h>
#include <vyr/serial.h>

#include <fcntl.h>
#include <math.h>
#include <new>
#include <string.h>

// The work item runs on the queue of the device's serial port. Nothing is scheduled here: cycles
// begin with the interval that task_spawn sets.
template<class T>
SingleProtocolRc<T>::SingleProtocolRc(const char *device, const char *cycle_perf_name,
				      const char *interval_perf_name) :
	ScheduledWorkItem(T::kName, vyr::serial_port_to_wq(device)),
	_cycle_perf(perf_alloc(PC_ELAPSED, cycle_perf_name)),
	_publish_interval_perf(perf_alloc(PC_INTERVAL, interval_perf_name))
{
	// The array starts zeroed and at most 19 of its 20 bytes are written, so the path stays
	// terminated.
	strncpy(_device, device, sizeof(_device) - 1);
}

template<class T>
SingleProtocolRc<T>::~SingleProtocolRc()
{
	// Comes first, because a cycle uses the descriptor and the counters given up below.
	ScheduleClear();

	if (_rcs_fd >= 0) {
		vyr_close(_rcs_fd);
	}

	rc_decoders_release(rc_decoder_bit(T::kFamily), T::kName);
	perf_free(_cycle_perf);
	perf_free(_publish_interval_perf);
}

template<class T>
int SingleProtocolRc<T>::task_spawn(int argc, char *argv[])
{
	const char *device = nullptr;

	if (rc_single::device_option(argc, argv, &device) != 0) {
		print_usage("unrecognized flag");
		return -EINVAL;
	}

	if (device == nullptr || device[0] == '\0') {
		VYR_ERR("valid device required");
		return -EINVAL;
	}

	// The longest accepted path has 19 characters, which leaves room for the terminator and keeps
	// the constructor's copy from cutting a name short.
	if (strlen(device) >= sizeof(_device) || !rc_single::device_accessible(device)) {
		VYR_ERR("invalid device (-d) %s", device);
		return -EINVAL;
	}

	// The decoder's state is shared by every driver of its protocol: one user at a time.
	RcDecoderFamily busy = T::kFamily;

	// Claimed before the object exists. From here the claim is given back by the destructor, or
	// below when the allocation fails.
	if (rc_decoders_claim(rc_decoder_bit(T::kFamily), T::kName, &busy) != 0) {
		const char *owner = rc_decoder_owner(busy); // may have let go since
		VYR_ERR("%s decoder in use by %s", rc_decoder_name(busy), owner != nullptr ? owner : "another driver");
		return -EBUSY;
	}

	T *instance = new (std::nothrow) T(device);

	if (instance == nullptr) {
		rc_decoders_release(rc_decoder_bit(T::kFamily), T::kName);
	}

	return ModuleBase<T>::start_work_item(instance, [](T &started) {
		started.ScheduleOnInterval(_current_update_interval);
	}, -ENOMEM);
}

template<class T>
int SingleProtocolRc<T>::custom_command(int argc, char *argv[])
{
	// Any other verb starts the driver first (when it is not running).
	if (!ModuleBase<T>::is_running()) {
		const int ret = task_spawn(argc, argv);

		if (ret != 0) {
			return ret;
		}
	}

	return print_usage("unknown command");
}

template<class T>
int SingleProtocolRc<T>::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	rc_single::print_driver_usage(T::kName);
	return 0;
}

template<class T>
int SingleProtocolRc<T>::print_status()
{
	VYR_INFO("Max update rate: %u Hz", static_cast<unsigned>(1000000 / _current_update_interval));

	if (_device[0] != '\0') {
		VYR_INFO("UART device: %s", _device);
		VYR_INFO("UART RX bytes: %lu", static_cast<unsigned long>(_bytes_rx));
	}

	VYR_INFO("RC state: %s", _rc_scan_locked ? "found" : "searching for signal");
	perf_print_counter(_cycle_perf);
	perf_print_counter(_publish_interval_perf);
	return 0;
}

// Resetting the descriptor to -1 makes Run skip its read and keeps the destructor from closing it
// again. The driver's hook is called even if no port was open.
template<class T>
void SingleProtocolRc<T>::close_port()
{
	if (_rcs_fd >= 0) {
		vyr_close(_rcs_fd);
		_rcs_fd = -1;
	}

	self().port_closed();
}

template<class T>
void SingleProtocolRc<T>::Run()
{
	if (ModuleBase<T>::should_exit()) {
		ScheduleClear();
		close_port();
		ModuleBase<T>::exit_and_cleanup();
		return;
	}

	perf_begin(_cycle_perf);
	self().update_inputs();

	const hrt_abstime now = hrt_absolute_time();
	static_assert(T::kReadSize <= kBufferSize, "read size");
	// With an empty non-blocking port the read returns a negative value, which counts as zero
	// bytes below.
	const ssize_t n = _rcs_fd >= 0 ? vyr_read(_rcs_fd, _rcs_buf, T::kReadSize) : -1;
	const unsigned bytes = n > 0 ? static_cast<unsigned>(n) : 0;
	_bytes_rx += bytes;

	const bool was_locked = _rc_scan_locked;
	bool rc_updated = false;

	// Zero marks a port still to be opened, in the first cycle and in the one after a close.
	if (_rc_scan_begin == 0) {
		_rc_scan_begin = now;

		if (_rcs_fd < 0) {
			// A port that does not open stays closed: reads fail and the reopen below retries.
			_rcs_fd = vyr_open(_device, O_RDWR | O_NONBLOCK);
		}

		if (_rcs_fd >= 0) {
			self().configure_port(_rcs_fd);
			// Drops input that arrived before the line settings applied.
			vyr_tcflush(_rcs_fd, TCIFLUSH);
		}

	} else if (!_rc_scan_locked && now - _rc_scan_begin >= kReopenUs) {
		// No valid channel for a while: start over with a freshly opened and set-up port.
		close_port();
		// The next cycle reopens: 750 cycles of 4 ms reach 3 s, so attempts are 3.004 s apart. A
		// lock does not renew this time, so losing one on a port open for longer closes it in the
		// following cycle.
		_rc_scan_begin = 0;

	} else if (bytes > 0) {
		input_rc_s rc{};

		if (self().decode(now, _rcs_buf, bytes, rc)) {
			const unsigned valid = rc.channel_count;
			rc.timestamp_last_signal = now;
			// A frame without valid channels is published as lost. It still restarts the silence
			// timer, so it can prolong a lock but not begin one.
			rc.rc_lost = valid == 0;
			rc.input_source = T::kInputSource;
			rc.timestamp = now;
			_input_rc_pub.publish(rc);
			perf_count(_publish_interval_perf);
			_timestamp_last_signal = now;
			rc_updated = true;

			if (valid > 0) {
				_rc_scan_locked = true;
			}
		}
	}

	// The limit is exclusive: silence of exactly 1 s (250 cycles) keeps the lock, and the next
	// cycle ends it.
	if (!rc_updated && self().may_unlock() && now - _timestamp_last_signal > kSignalLostUs) {
		_rc_scan_locked = false;
	}

	if (!was_locked && _rc_scan_locked) {
		VYR_INFO("RC input locked");
	}

	perf_end(_cycle_perf);
	// Counted last, so a waiting reader sees the cycle's results. The exiting cycle returns
	// earlier and is not counted.
	_runs.fetch_add(1);
}
