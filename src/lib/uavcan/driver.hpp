/*
 * What the DroneCAN library asks of the platform: CAN interfaces, a driver that owns them and
 * waits for readiness, and a system clock. The board's CAN controller driver and the in-process
 * loop-back bus implement these.
 *
 * Every call is made from the node's processing context (one thread, under the node lock); the
 * implementations synchronise with their interrupt handlers themselves.
 */
#pragma once

#include <stdint.h>
#include <string.h>

#include "time.hpp"

namespace uavcan
{

/* A classic CAN frame. The id word carries the frame's flags in its top three bits. */
struct CanFrame {
	static constexpr uint32_t MaskStdID = 0x000007FFU;
	static constexpr uint32_t MaskExtID = 0x1FFFFFFFU;
	static constexpr uint32_t FlagEFF = 1U << 31; // extended (29-bit) identifier
	static constexpr uint32_t FlagRTR = 1U << 30; // remote transmission request
	static constexpr uint32_t FlagERR = 1U << 29; // error frame
	static constexpr uint8_t MaxDataLen = 8;

	uint32_t id{0};
	uint8_t data[MaxDataLen] {};
	uint8_t dlc{0};

	CanFrame() = default;
	CanFrame(uint32_t can_id, const uint8_t *bytes, uint8_t length) : id(can_id), dlc(length > MaxDataLen ? MaxDataLen : length)
	{
		if (dlc > 0) {
			memcpy(data, bytes, dlc);
		}
	}

	bool isExtended() const { return (id & FlagEFF) != 0; }
	bool isRemote() const { return (id & FlagRTR) != 0; }
	bool isError() const { return (id & FlagERR) != 0; }

	/*
	 * True when this frame wins bus arbitration against other: the identifier bits compare from
	 * the most significant one, a dominant (0) bit winning; a standard frame beats an extended one
	 * with the same 11 leading bits, and a data frame beats a remote frame with the same id.
	 */
	bool priorityHigherThan(const CanFrame &other) const;

	bool operator==(const CanFrame &o) const { return id == o.id && dlc == o.dlc && memcmp(data, o.data, dlc) == 0; }
	bool operator!=(const CanFrame &o) const { return !(*this == o); }
};

/* Options of one transmission. */
enum CanIOFlag : uint16_t {
	CanIOFlagLoopback = 1,     // deliver the frame back to the sender once it is on the bus
	CanIOFlagAbortOnError = 2, // withdraw the frame if the bus reports an error meanwhile
};
using CanIOFlags = uint16_t;

struct CanFilterConfig {
	uint32_t id{0};
	uint32_t mask{0};
};

class CanIface
{
public:
	virtual ~CanIface() = default;

	/*
	 * Queues frame for transmission until tx_deadline. Returns 1 when queued, 0 when the
	 * controller has no room now (try again later), or a negative driver error.
	 */
	virtual int16_t send(const CanFrame &frame, MonotonicTime tx_deadline, CanIOFlags flags) = 0;

	/*
	 * Takes the oldest received frame. Returns 1 with a frame, 0 when none is waiting, or a
	 * negative driver error. out_ts_utc is 0 when the interface has no UTC time; out_flags tells
	 * a frame that came back because it was sent with CanIOFlagLoopback.
	 */
	virtual int16_t receive(CanFrame &out_frame, MonotonicTime &out_ts_monotonic, UtcTime &out_ts_utc,
				CanIOFlags &out_flags) = 0;

	/* Sets acceptance filters; 0 or a negative driver error. */
	virtual int16_t configureFilters(const CanFilterConfig *configs, uint16_t num_configs) = 0;

	virtual uint16_t getNumFilters() const = 0;

	/* Hardware errors and lost frames counted by the driver. */
	virtual uint64_t getErrorCount() const = 0;
};

struct CanSelectMasks {
	uint8_t read{0};  // bit i: interface i has a frame to receive
	uint8_t write{0}; // bit i: interface i can take a frame now
};

class CanDriver
{
public:
	static constexpr uint8_t MaxIfaces = 3;

	virtual ~CanDriver() = default;

	virtual CanIface *getIface(uint8_t index) = 0;
	virtual uint8_t getNumIfaces() const = 0;

	/*
	 * Waits until an interface asked for in inout_masks is ready, or until blocking_deadline
	 * (return at once when it has passed). pending_tx[i] is the frame the library would send next
	 * on interface i (null when none), so that the driver can judge whether it has room for it.
	 * On return inout_masks holds the ready interfaces. Returns a non-negative count or a
	 * negative driver error.
	 */
	virtual int16_t select(CanSelectMasks &inout_masks, const CanFrame *(&pending_tx)[MaxIfaces],
			       MonotonicTime blocking_deadline) = 0;
};

class SystemClock
{
public:
	virtual ~SystemClock() = default;

	virtual MonotonicTime getMonotonic() const = 0;

	/* The network time; 0 until it has been set. */
	virtual UtcTime getUtc() const = 0;

	/* Moves the UTC time by adjustment (the driver decides between a jump and steering its rate). */
	virtual void adjustUtc(UtcDuration adjustment) = 0;
};

} // namespace uavcan
