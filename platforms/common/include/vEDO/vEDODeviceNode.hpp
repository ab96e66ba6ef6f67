/*
 * vEDO::DeviceNode: one instance of one topic, a character device at "/obj/<topic><instance>".
 *
 * Keeps the record ring (o_size x o_queue bytes, 32-byte aligned, zero-filled, allocated by the
 * first write and never freed) and the generation counter, the number of records ever written:
 * the record of generation g lies in slot g mod o_queue. Counters and subscribers' generations
 * are unsigned 32-bit and compared only by difference, so they may wrap.
 *
 * Publication copies the record in, steps the generation and runs every registered callback, in
 * registration order, all with interrupts masked: a callback must be short and must not block.
 * Once the ring exists a node may be written from an interrupt handler.
 *
 * Nodes are created by the registry (DeviceMaster) and live until reboot.
 */
#pragma once

#include <lib/cdev/CDev.hpp>

#include <containers/IntrusiveSortedList.hpp>
#include <containers/List.hpp>
#include <vyr_common/atomic.h>

#include <vEDO/vEDO.h>

#include <stdint.h>
#include <string.h>

namespace vEDO
{

class SubscriptionCallback;
class DeviceNodeTestAccess;

namespace detail
{
// Holds the node's path ahead of the device base, which keeps only a pointer to it.
struct DeviceNodePath {
	explicit DeviceNodePath(const char *path);
	char _path[ORB_MAXPATH];
};
} // namespace detail

class DeviceNode : private detail::DeviceNodePath, public cdev::CDev, public IntrusiveSortedListNode<DeviceNode *>
{
public:
	/* path: the node's device path (copied; shorter than ORB_MAXPATH). Call init() to register. */
	DeviceNode(const struct orb_metadata *meta, uint8_t instance, const char *path);
	~DeviceNode() override;

	DeviceNode(const DeviceNode &) = delete;
	DeviceNode &operator=(const DeviceNode &) = delete;

	/* Read-only (VYR_F_RDONLY): the descriptor gets its own SubscriptionInterval. Write-only:
	 * marks the node advertised. Anything else: -EINVAL. */
	int open(cdev::file_t *filep) override;
	int close(cdev::file_t *filep) override;

	/* Copies the descriptor's next record: buflen must be o_size (else -EIO); returns o_size, or
	 * 0 when nothing was copied. */
	ssize_t read(cdev::file_t *filep, char *buffer, size_t buflen) override;

	/*
	 * Publishes one record (filep may be null). Returns o_size, -ENOMEM when the ring cannot be
	 * allocated (always so from an interrupt handler before the first record), or -EIO when
	 * buflen is not o_size.
	 */
	ssize_t write(cdev::file_t *filep, const char *buffer, size_t buflen) override;

	int ioctl(cdev::file_t *filep, int cmd, unsigned long arg) override;

	/* orb_publish: 0, or -1 with errno EFAULT / EINVAL / the write's error. */
	static int publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data);

	/*
	 * Copies a record for a subscriber whose generation is `generation` and moves it on.
	 * Queue of 1: the latest record. Deeper queue: the record after the subscriber's (the oldest
	 * one kept when it fell behind the ring), or the latest again when none is new.
	 * False when the node is not advertised, dst is null, nothing was ever written, or
	 * only_if_updated is set and nothing is new.
	 */
	bool copy(void *dst, uint32_t &generation, bool only_if_updated);

	/* Generation a new subscriber starts from: the latest record counts as new. */
	uint32_t initial_generation();

	/* Records published since `generation` (unsigned difference). */
	uint32_t updates_available(uint32_t generation) const { return _generation.load() - generation; }

	uint32_t generation() const { return _generation.load(); }

	/* Appends cb to the callbacks run by every publication (once only). False for null. */
	bool register_callback(SubscriptionCallback *cb);
	void unregister_callback(SubscriptionCallback *cb);

	void add_internal_subscriber();
	void remove_internal_subscriber();

	bool is_advertised() const { return _advertised.load(); }
	void mark_as_advertised() { _advertised.store(true); }
	void unadvertise() { _advertised.store(false); }

	const struct orb_metadata *get_meta() const { return _meta; }
	const char *get_name() const { return _meta->o_name; }
	ORB_ID id() const { return static_cast<ORB_ID>(_meta->o_id); }
	uint8_t get_instance() const { return _instance; }
	uint8_t get_queue_size() const { return _queue_size; }
	int8_t subscriber_count() const { return _subscriber_count; }

	/* Order of the registry's list: by device path. */
	bool operator<(const DeviceNode &other) const { return strcmp(_path, other._path) < 0; }

protected:
	pollevent_t poll_state(cdev::file_t *filep) override;

	/* Wakes a poller only when its descriptor sees the record (its interval has passed). */
	void poll_notify_one(cdev::vyr_pollfd_t *fds, pollevent_t events) override;

private:
	friend class DeviceNodeTestAccess;

	int allocate_ring();

	const struct orb_metadata *const _meta;
	vyr::atomic<uint8_t *> _data{};
	bool _data_valid{false};
	vyr::atomic<uint32_t> _generation{};
	List<SubscriptionCallback *> _callbacks;
	const uint8_t _instance;
	const uint8_t _queue_size;
	vyr::atomic<bool> _advertised{};
	int8_t _subscriber_count{0};
};

} // namespace vEDO
