/*
 * MavlinkServiceLink: what the link's services (file transfer, log download, log streaming,
 * events, shell output) need of the link they serve: its channel of the MAVLink library (their
 * messages go out through the library's send functions on it), the free room of its transmit
 * queue, which paces their bursts, its data rate and whether it runs in IRIDIUM mode.
 *
 * Mavlink implements it; the services' tests give them a link of their own.
 */
#pragma once

#include <lib/mavlink/mavlink.h>

class MavlinkServiceLink
{
public:
	virtual ~MavlinkServiceLink() = default;

	virtual mavlink_channel_t service_channel() const = 0;
	/* Bytes the transmit queue takes now (0 when it cannot be read). */
	virtual unsigned service_free_tx_buf() = 0;
	/* Bytes per second the link may send. */
	virtual int service_data_rate() const = 0;
	virtual bool service_iridium_mode() const = 0;
};
