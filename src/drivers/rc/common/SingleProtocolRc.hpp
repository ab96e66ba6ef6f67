/*
 * SingleProtocolRc<T>: what the single-protocol RC drivers (sbus_rc, dsm_rc, ghst_rc) share: the
 * command line, the port life cycle, the lock and the input_rc record.
 *
 * Each driver reads one receiver protocol on one serial port, every 4 ms on the port's work queue,
 * without scanning. The first cycle opens (read/write, non-blocking) and sets up the port; while
 * no valid channel has come for 3 s since then, the port is closed and the next cycle opens it
 * anew. Decoded data with at least one valid channel locks the driver ("RC input locked" once per
 * lock); 1 s without data unlocks it (a driver may hold the lock longer: dsm_rc while armed).
 * Every decoded frame is published on input_rc (multi-instance).
 *
 * The decoders keep file-level state, so the driver claims its decoder family when it starts
 * and is refused while another driver holds it ("<family> decoder in use by <owner>").
 *
 * T supplies (called on the work queue unless said otherwise):
 *   static constexpr const char *kName;         the command's name
 *   static constexpr unsigned kReadSize;         bytes read per cycle
 *   static constexpr RcDecoderFamily kFamily;    the decoder it feeds
 *   static constexpr uint8_t kInputSource;       input_rc.input_source of its records
 *   void update_inputs();                        start of each cycle (parameters, commands)
 *   int configure_port(int fd);                  line set-up; 0 or negative
 *   bool decode(hrt_abstime now, const uint8_t *bytes, unsigned n, input_rc_s &rc);
 *       true when a frame was decoded: rc (zeroed by the caller) then holds values,
 *       channel_count and the driver's own fields; the base sets the timestamps, rc_lost and
 *       input_source
 * and may hide the defaults of these:
 *   bool may_unlock() const;                     whether silence may end the lock now (true)
 *   void port_closed();                          the descriptor is gone (nothing to do)
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <lib/rc/decoder_claim.h>
#include <lib/rc/rc_driver.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>

#include <stdint.h>

template<class T>
class SingleProtocolRc : public ModuleBase<T>, public vyr::ScheduledWorkItem
{
public:
	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	/* Completed cycles (tests wait on it). */
	uint32_t runs() const { return _runs.load(); }
	bool locked() const { return _rc_scan_locked; }

protected:
	SingleProtocolRc(const char *device, const char *cycle_perf_name, const char *interval_perf_name);
	~SingleProtocolRc() override;

	bool may_unlock() const { return true; }
	void port_closed() {}

	void Run() override;

	int _rcs_fd{-1};

private:
	static constexpr hrt_abstime _current_update_interval = 4000;
	static constexpr hrt_abstime kReopenUs = 3000000;
	static constexpr hrt_abstime kSignalLostUs = 1000000;

	void close_port();

	T &self() { return *static_cast<T *>(this); }

	hrt_abstime _rc_scan_begin{0};
	hrt_abstime _timestamp_last_signal{0};
	bool _rc_scan_locked{false};

	vEDO::PublicationMulti<input_rc_s> _input_rc_pub{ORB_ID(input_rc)};
	char _device[20] {};
	// T is incomplete where this class is instantiated as its base: the buffer takes the largest
	// read of the drivers, and a cycle reads T::kReadSize of it.
	static constexpr unsigned kBufferSize = 64;
	uint8_t _rcs_buf[kBufferSize] {};

	perf_counter_t _cycle_perf;
	perf_counter_t _publish_interval_perf;
	uint32_t _bytes_rx{0};
	vyr::atomic<uint32_t> _runs{0};
};
