/*
 * Client of the mission record store and its cache (see DatamanClient.hpp).
 */
#define MODULE_NAME "dataman_client"

#include "DatamanClient.hpp"

#include <vEDO/vEDO.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <new>
#include <string.h>

namespace
{

// All clients publish their requests on the one instance of dataman_request. Ending its
// advertisement hides the instance from the store for every publisher, so it ends only with the
// last client.
vyr_mutex_t g_request_pub_lock = VYR_MUTEX_INITIALIZER;
// Number of clients holding an advertised handle; guarded by g_request_pub_lock.
unsigned g_clients = 0;

orb_advert_t advertise_requests()
{
	// Advertising and counting form one step under the lock. Otherwise another client's destructor
	// could bring the count to zero and end the advertisement between the two.
	vyr_mutex_lock(&g_request_pub_lock);
	const orb_advert_t handle = orb_advertise(ORB_ID(dataman_request), nullptr);

	// A failed advertisement is not counted, which matches the null test in
	// unadvertise_requests().
	if (handle != nullptr) {
		g_clients++;
	}

	vyr_mutex_unlock(&g_request_pub_lock);
	return handle;
}

void unadvertise_requests(orb_advert_t handle)
{
	vyr_mutex_lock(&g_request_pub_lock);

	// The null test comes first, so a client that never advertised leaves the count alone. With
	// two clients, the first destructor takes the count to 1 and the second to 0, which ends the
	// advertisement.
	if (handle != nullptr && --g_clients == 0) {
		orb_unadvertise(handle);
	}

	vyr_mutex_unlock(&g_request_pub_lock);
}

} // namespace

// Subscribes, then obtains a client id in a blocking exchange of up to about one second. If either
// step fails the object still exists, but without an assigned id.
DatamanClient::DatamanClient()
{
	_fds.fd = -1; // nothing to wait on until subscribed
	_sync_perf = perf_alloc(PC_ELAPSED, "DatamanClient: sync");
	_dataman_request_pub = advertise_requests();

	_dataman_response_sub = orb_subscribe(ORB_ID(dataman_response));

	if (_dataman_response_sub < 0) {
		VYR_ERR("Failed to subscribe (%i)", errno);
		return;
	}

	// Only answers published from now on count as new.
	dataman_response_s response;
	orb_copy(ORB_ID(dataman_response), _dataman_response_sub, &response);

	_fds.fd = _dataman_response_sub;
	_fds.events = POLLIN;

	dataman_request_s request{};
	request.timestamp = hrt_absolute_time();
	// With no id to match on, syncHandler() can recognise the answer by this request's time stamp,
	// echoed at the start of response.data.
	request.client_id = CLIENT_ID_NOT_SET;
	request.request_type = DM_GET_ID;

	const bool success = syncHandler(request, response, request.timestamp, 1000000);

	if (success && response.client_id != CLIENT_ID_NOT_SET) {
		_client_id = response.client_id;

	} else {
		VYR_ERR("Failed to get client ID!");
	}
}

DatamanClient::~DatamanClient()
{
	perf_free(_sync_perf);

	if (_dataman_response_sub >= 0) {
		orb_unsubscribe(_dataman_response_sub);
	}

	unadvertise_requests(_dataman_request_pub);
}

void DatamanClient::publishRequest(const dataman_request_s &request)
{
	orb_publish(ORB_ID(dataman_request), _dataman_request_pub, &request);
}

// Publishes the request and blocks until its answer arrives, the timeout runs out or the poll
// fails. On true, response holds the matching answer, whose status the caller must still check. On
// false it may hold another client's answer and must not be used. The timeout counts from
// start_time, so publishing again does not extend it.
bool DatamanClient::syncHandler(const dataman_request_s &request, dataman_response_s &response,
				const hrt_abstime &start_time, hrt_abstime timeout)
{
	bool response_received = false;
	int ret = 0;
	perf_begin(_sync_perf);
	publishRequest(request);

	while (!response_received && hrt_elapsed_time(&start_time) < timeout) {
		// Waiting in steps lets the loop publish again in between; the timeout can be overrun by
		// about one step.
		ret = vyr_poll(&_fds, 1, kPollStepMs);

		if (ret < 0) {
			VYR_ERR("vyr_poll returned error: %lu", static_cast<unsigned long>(ret));
			break;
		}

		if (ret == 0) {
			// Nothing within a step: the request or its answer may have been overwritten by
			// another client's on the one-record topics.
			publishRequest(request);
			continue;
		}

		if (orb_copy(ORB_ID(dataman_response), _dataman_response_sub, &response) != 0) {
			continue;
		}

		if (request.client_id == CLIENT_ID_NOT_SET) {
			// Without an id this client may also know its answer by its own time stamp.
			if (memcmp(&request.timestamp, response.data, sizeof(request.timestamp)) == 0) {
				response_received = true;
				break;
			}
		}

		// The response topic is shared, so all four fields must match. An answer to another
		// client, or a late one to this client for a different record, fails the test and the loop
		// waits on.
		if (response.client_id == request.client_id && response.request_type == request.request_type &&
		    response.item == request.item && response.index == request.index) {
			response_received = true;
		}
	}

	perf_end(_sync_perf);

	// A poll failure has already been reported, so only running out of time is logged here.
	if (!response_received && ret >= 0) {
		VYR_ERR("timeout after %lu ms!", static_cast<unsigned long>(timeout / 1000));
	}

	return response_received;
}

// The item is tested first because it indexes g_per_item_size. A length equal to the record size
// still passes.
bool DatamanClient::checkLength(dm_item_t item, uint32_t length)
{
	if (item >= DM_KEY_NUM_KEYS || length > g_per_item_size[item]) {
		VYR_ERR("Length  %lu can't fit in data size for item  %i", static_cast<unsigned long>(length), item);
		return false;
	}

	return true;
}

// The buffer is written only after a successful answer; on false it keeps its old content.
bool DatamanClient::readSync(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length, hrt_abstime timeout)
{
	if (!checkLength(item, length)) {
		return false;
	}

	dataman_request_s request{};
	// This stamp also serves as the start of the timeout in syncHandler().
	request.timestamp = hrt_absolute_time();
	request.index = index;
	request.data_length = length;
	request.client_id = _client_id;
	request.request_type = DM_READ;
	request.item = item;

	dataman_response_s response{};

	if (!syncHandler(request, response, request.timestamp, timeout)) {
		return false;
	}

	if (response.status != dataman_response_s::STATUS_SUCCESS) {
		VYR_ERR("readSync failed! status=%u, item=%u, index=%lu, length=%lu", response.status, item,
			static_cast<unsigned long>(index), static_cast<unsigned long>(length));
		return false;
	}

	memcpy(buffer, response.data, length);
	return true;
}

bool DatamanClient::writeSync(dm_item_t item, uint32_t index, const uint8_t *buffer, uint32_t length,
			      hrt_abstime timeout)
{
	if (!checkLength(item, length)) {
		return false;
	}

	dataman_request_s request{};
	request.timestamp = hrt_absolute_time();
	request.index = index;
	request.data_length = length;
	request.client_id = _client_id;
	request.request_type = DM_WRITE;
	request.item = item;
	// The length check above bounds this copy by the record size of the item.
	memcpy(request.data, buffer, length);

	dataman_response_s response{};

	if (!syncHandler(request, response, request.timestamp, timeout)) {
		return false;
	}

	if (response.status != dataman_response_s::STATUS_SUCCESS) {
		VYR_ERR("writeSync failed! status=%u, item=%u, index=%lu, length=%lu", response.status, item,
			static_cast<unsigned long>(index), static_cast<unsigned long>(length));
		return false;
	}

	return true;
}

bool DatamanClient::clearSync(dm_item_t item, hrt_abstime timeout)
{
	// The index stays 0 from this initialisation, and an answer must carry 0 there as well to be
	// accepted.
	dataman_request_s request{};
	request.timestamp = hrt_absolute_time();
	request.client_id = _client_id;
	request.request_type = DM_CLEAR;
	request.item = item;

	dataman_response_s response{};

	if (!syncHandler(request, response, request.timestamp, timeout)) {
		return false;
	}

	if (response.status != dataman_response_s::STATUS_SUCCESS) {
		VYR_ERR("clearSync failed! status=%u, item=%u", response.status, item);
		return false;
	}

	return true;
}

// Common start of the asynchronous operations. Only one runs at a time: a new one is refused until
// lastOperationCompleted() has collected the result or abortCurrentOperation() has dropped it. The
// buffer is kept as a pointer, so it must stay valid until then: update() writes read data into
// it, and each repeat of a write reads from it again.
bool DatamanClient::startAsync(dm_function_t type, dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length)
{
	if (_state != State::Idle) {
		return false;
	}

	_active_request.timestamp = hrt_absolute_time();
	_active_request.request_type = type;
	_active_request.item = item;
	_active_request.index = index;
	_active_request.buffer = buffer;
	_active_request.length = length;
	_state = State::RequestSent;
	publishActiveRequest();
	return true;
}

// True means only that the request went out; the result comes through update() and
// lastOperationCompleted().
bool DatamanClient::readAsync(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length)
{
	return checkLength(item, length) && startAsync(DM_READ, item, index, buffer, length);
}

bool DatamanClient::writeAsync(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length)
{
	return checkLength(item, length) && startAsync(DM_WRITE, item, index, buffer, length);
}

// The null buffer is never touched, since only writes copy from it and only reads copy into it.
bool DatamanClient::clearAsync(dm_item_t item)
{
	return startAsync(DM_CLEAR, item, 0, nullptr, 0);
}

// Builds the message anew from _active_request each time, so a repeat carries the latest time
// stamp and, for a write, the buffer's content at that moment.
void DatamanClient::publishActiveRequest()
{
	dataman_request_s request{};
	request.timestamp = _active_request.timestamp;
	request.index = _active_request.index;
	request.data_length = _active_request.length;
	request.client_id = _client_id;
	request.request_type = _active_request.request_type;
	request.item = _active_request.item;

	if (_active_request.request_type == DM_WRITE) {
		memcpy(request.data, _active_request.buffer, _active_request.length);
	}

	publishRequest(request);
}

// Advances the pending operation without waiting: each call takes at most one answer, so it has to
// be called repeatedly. An answer that does not match falls through to the resend check.
void DatamanClient::update()
{
	if (_state != State::RequestSent) {
		return;
	}

	bool updated = false;

	if (_dataman_response_sub >= 0 && orb_check(_dataman_response_sub, &updated) == 0 && updated) {
		dataman_response_s response;

		if (orb_copy(ORB_ID(dataman_response), _dataman_response_sub, &response) == 0 &&
		    response.client_id == _client_id && response.request_type == _active_request.request_type &&
		    response.item == _active_request.item && response.index == _active_request.index) {

			// The copy comes before the status is examined, so the buffer counts as valid only
			// once lastOperationCompleted() reports success.
			if (_active_request.request_type == DM_READ) {
				memcpy(_active_request.buffer, response.data, _active_request.length);
			}

			_response_status = response.status;

			if (_response_status != dataman_response_s::STATUS_SUCCESS) {
				VYR_ERR("Async request type %u failed! status=%u item=%u index=%lu", response.request_type,
					_response_status, response.item, static_cast<unsigned long>(response.index));
			}

			// A refused request ends here too: the state says that an answer came,
			// _response_status whether it was good.
			_state = State::ResponseReceived;
			return;
		}
	}

	const hrt_abstime since_sent = hrt_elapsed_time(&_active_request.timestamp);

	// The time counts from the latest publication, not the first. A clear is repeated only after
	// its own interval, kClearResendIntervalUs. Repeats go on without limit until an answer
	// arrives or the operation is aborted.
	if ((since_sent > kResendIntervalUs && _active_request.request_type != DM_CLEAR) ||
	    since_sent > kClearResendIntervalUs) {
		_active_request.timestamp = hrt_absolute_time();
		publishActiveRequest();
	}
}

// Returns true once per operation, because collecting the result sets the state back to Idle and
// so permits the next start. A false return means that nothing has finished, not that the
// operation failed.
bool DatamanClient::lastOperationCompleted(bool &success)
{
	if (_state != State::ResponseReceived) {
		success = false;
		return false;
	}

	success = _response_status == dataman_response_s::STATUS_SUCCESS;
	_state = State::Idle;
	return true;
}

// Nothing is sent to the store, so a write or clear already published may still take effect. A
// later answer is ignored while the state is Idle.
void DatamanClient::abortCurrentOperation()
{
	_state = State::Idle;
}

DatamanCache::DatamanCache(const char *cache_miss_perf_name, uint32_t num_items)
{
	_cache_miss_perf = perf_alloc(PC_COUNT, cache_miss_perf_name);

	if (num_items > 0) {
		_items = new (std::nothrow) Item[num_items] {};

		if (_items == nullptr) {
			VYR_ERR("alloc failed");
			return;
		}

		// Set only once the array exists, so a failed allocation never leaves a count without
		// slots.
		_num_items = num_items;
	}
}

DatamanCache::~DatamanCache()
{
	delete[] _items;
	perf_free(_cache_miss_perf);
}

void DatamanCache::resize(uint32_t num_items)
{
	// Allocated before the old array is released, so a failure leaves the cache as it was.
	Item *const items = new (std::nothrow) Item[num_items] {};

	if (items == nullptr) {
		VYR_ERR("alloc failed");
		return;
	}

	const uint32_t keep = num_items < _num_items ? num_items : _num_items;

	for (uint32_t i = 0; i < keep; i++) {
		items[i] = _items[i];
	}

	delete[] _items;
	_items = items;
	_num_items = num_items;
}

void DatamanCache::invalidate()
{
	// Resetting the state is enough to drop the content, since loadWait() serves data only from
	// slots in ResponseReceived.
	for (uint32_t i = 0; i < _num_items; i++) {
		_items[i].cache_state = State::Idle;
	}

	_load_index = 0;
	_update_index = 0;
	_item_counter = 0;
	// The client may have been reading straight into a slot. Aborting keeps a late answer out of
	// it and leaves the client ready for the next readAsync().
	_client.abortCurrentOperation();
}

// Only queues the record; update() sends the request later. The slots form a ring: _load_index is
// the next slot to fill, _update_index the one being worked on, and _item_counter the number not
// yet passed by update(). Slots in Idle or Error do not count as duplicates, so a failed record
// can be queued again.
bool DatamanCache::load(dm_item_t item, uint32_t index)
{
	if (_num_items == 0) {
		return false;
	}

	for (uint32_t i = 0; i < _num_items; i++) {
		const Item &entry = _items[i];

		if (entry.response.item == item && entry.response.index == index &&
		    (entry.cache_state == State::RequestPrepared || entry.cache_state == State::RequestSent ||
		     entry.cache_state == State::ResponseReceived)) {
			return false;
		}
	}

	// When the count equals the number of slots, _load_index points at one that update() has not
	// passed yet. Passed slots are reused although they still hold data: with 3 slots all passed,
	// a fourth record replaces the first.
	if (_item_counter >= _num_items) {
		return false;
	}

	Item &entry = _items[_load_index];
	entry.response.item = item;
	entry.response.index = index;
	entry.cache_state = State::RequestPrepared;
	_load_index = (_load_index + 1) % _num_items;
	_item_counter++;
	return true;
}

// Serves the record from its slot if it has arrived, and otherwise reads it from the store while
// the caller waits.
bool DatamanCache::loadWait(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length, hrt_abstime timeout)
{
	if (item >= DM_KEY_NUM_KEYS || length > g_per_item_size[item]) {
		VYR_ERR("Length %lu can't fit in data size for item %i", static_cast<unsigned long>(length), item);
		return false;
	}

	if (_num_items == 0) {
		return false;
	}

	bool known = false;

	for (uint32_t i = 0; i < _num_items; i++) {
		const Item &entry = _items[i];

		if (entry.response.item == item && entry.response.index == index) {
			if (entry.cache_state == State::ResponseReceived) {
				memcpy(buffer, entry.response.data, length);
				return true;
			}

			// A match in another state has no data to give yet, but it keeps the record from
			// getting a second slot below.
			known = true;
		}
	}

	// A zero timeout asks for cached data only; it returns before the miss is counted.
	if (timeout == 0) {
		return false;
	}

	perf_count(_cache_miss_perf);

	if (!_client.readSync(item, index, buffer, length, timeout)) {
		return false;
	}

	// Without a free slot the record is not cached, but the caller still gets its data.
	if (!known && _item_counter < _num_items) {
		Item &entry = _items[_load_index];
		entry.response.item = item;
		entry.response.index = index;
		// With a length shorter than the slot, the bytes behind it would otherwise remain from the
		// previous record.
		memset(entry.response.data, 0, sizeof(entry.response.data));
		memcpy(entry.response.data, buffer, length);
		// Already complete, so update() steps past this slot without sending a request.
		entry.cache_state = State::ResponseReceived;
		_load_index = (_load_index + 1) % _num_items;
		_item_counter++;
	}

	return true;
}

bool DatamanCache::writeWait(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length, hrt_abstime timeout)
{
	if (item >= DM_KEY_NUM_KEYS || length > g_per_item_size[item]) {
		VYR_ERR("Length  %lu can't fit in data size for item  %i", static_cast<unsigned long>(length), item);
		return false;
	}

	// The store comes first: the slot changes only after the write is confirmed, so a failed write
	// leaves the cached value alone.
	if (!_client.writeSync(item, index, buffer, length, timeout)) {
		return false;
	}

	for (uint32_t i = 0; i < _num_items; i++) {
		Item &entry = _items[i];

		if (entry.response.item == item && entry.response.index == index &&
		    (entry.cache_state == State::RequestPrepared || entry.cache_state == State::ResponseReceived)) {
			memcpy(entry.response.data, buffer, length);
			// For a slot that was only prepared, this also spares the read that update() would
			// have started.
			entry.cache_state = State::ResponseReceived;
			break;
		}
	}

	return true;
}

// Ends the turn of the current slot and frees it for reuse. Its data stays readable through
// loadWait() until another record takes the slot.
void DatamanCache::changeUpdateIndex()
{
	_update_index = (_update_index + 1) % _num_items;

	if (_item_counter > 0) {
		_item_counter--;
	}
}

// Works on one slot at a time, because _client runs a single operation. A queued record takes at
// least two calls: one sends the request, a later one collects the answer.
void DatamanCache::update()
{
	if (_item_counter == 0) {
		return;
	}

	// Runs before the switch, so an answer that has just arrived is collected in the same call.
	_client.update();

	Item &entry = _items[_update_index];
	bool success = false;

	switch (entry.cache_state) {
	case State::RequestPrepared:
		entry.response.status = 0;

		// A bad item type is refused by readAsync (length check) and ends as an error entry.
		if (_client.readAsync(static_cast<dm_item_t>(entry.response.item), entry.response.index, entry.response.data,
				      entry.response.item < DM_KEY_NUM_KEYS ? g_per_item_size[entry.response.item] : UINT32_MAX)) {
			entry.cache_state = State::RequestSent;

		} else {
			entry.cache_state = State::Error;
		}

		break;

	case State::RequestSent:
		if (_client.lastOperationCompleted(success)) {
			if (success) {
				entry.cache_state = State::ResponseReceived;
				changeUpdateIndex();

			} else {
				entry.response.status = dataman_response_s::STATUS_FAILURE_READ_FAILED;
				entry.cache_state = State::Error;
			}
		}

		break;

	case State::ResponseReceived:
		// Reached when loadWait() or writeWait() filled the slot before its turn; nothing is left
		// to fetch.
		changeUpdateIndex();
		break;

	case State::Idle:
	case State::Error:
		break;
	}

	// Looked up again, because the switch may have moved _update_index. Passing an error slot here
	// keeps one failed record from holding up those queued behind it.
	Item &current = _items[_update_index];

	if (current.cache_state == State::Error) {
		VYR_ERR("Caching: item %u, index %lu, status %u", current.response.item,
			static_cast<unsigned long>(current.response.index), current.response.status);
		changeUpdateIndex();
	}
}
