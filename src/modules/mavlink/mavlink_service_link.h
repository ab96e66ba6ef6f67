/*
 * MavlinkServiceLink: what the link's services (file transfer, log download, log streaming,
 * events, shell output) need of the link they serve: its channel of the MAVLink library (their
 * messages go out through the library's send functions on it), the free room of its transmit
 * queue, which paces their bursts, its data rate and whether it runs in IRIDIUM mode.
 *
 * Room that a service found is still there when its message goes out only while no other thread
 * sends on the link: a service whose messages must not be lost takes the room with a TxRoom,
 * which holds the link's transmit path from the check to the end of its messages. Transfers that
 * fill the queue leave the link's streams their reserve.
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

	/* Room the services' bulk transfers (log data, file transfer bursts) leave free for the link's
	 * own streams, which another thread sends: a transfer that filled the queue to its last bytes
	 * would have their messages dropped. */
	virtual unsigned service_stream_reserve() const = 0;

	/* When the transmit queue takes at least `room` bytes now: holds the transmit path (no other
	 * thread starts a message on the link until service_release_tx()) and returns true. Else
	 * holds nothing and returns false. Not nested. */
	virtual bool service_hold_tx(unsigned room) = 0;
	virtual void service_release_tx() = 0;

	/* The room for a service's next messages, held for the object's scope when it was there. */
	class TxRoom
	{
	public:
		TxRoom(MavlinkServiceLink &link, unsigned room) : _link(link), _held(link.service_hold_tx(room)) {}
		~TxRoom()
		{
			if (_held) {
				_link.service_release_tx();
			}
		}

		TxRoom(const TxRoom &) = delete;
		TxRoom &operator=(const TxRoom &) = delete;

		explicit operator bool() const { return _held; }

	private:
		MavlinkServiceLink &_link;
		const bool _held;
	};
};
