/*
 * Client of the mission record store (the dataman task) and a cache on top of it.
 *
 * DatamanClient obtains a client id from the store once, at construction, then sends requests on
 * dataman_request and picks its own answers out of dataman_response (matched by client id,
 * request type, item and index). Two ways to use it:
 * - blocking (readSync, writeSync, clearSync): the caller's thread waits for the answer, polling
 *   in 100 ms steps and sending the same request again after each empty step, until the answer
 *   arrives or the timeout (microseconds, from the time the request was sent) has passed;
 * - one asynchronous operation at a time (readAsync, writeAsync, clearAsync), advanced by
 *   update() in the owner's cycle and collected with lastOperationCompleted().
 * The blocking calls do not use the asynchronous state and may run while an asynchronous
 * operation is outstanding: the blocking exchange drops answers that are not its own and the
 * asynchronous operation then sends its request again.
 *
 * DatamanCache keeps a ring of records needed soon, loading them one at a time in the background
 * (load() queues, update() advances by at most one step per call and never waits), so that a
 * cycle reads them with loadWait(..., 0) without blocking.
 *
 * A client and its cache belong to one thread; nothing is locked. Lengths are checked against
 * the item type's record capacity. Messages are logged under "dataman_client".
 */
#pragma once

#include <lib/dataman_client/dataman.h>

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/vEDO.h>
#include <vEDO/topics/dataman_request.h>
#include <vEDO/topics/dataman_response.h>
#include <vyr/fs.h>

#include <stdint.h>

class DatamanClient
{
public:
	DatamanClient();
	~DatamanClient();

	DatamanClient(const DatamanClient &) = delete;
	DatamanClient &operator=(const DatamanClient &) = delete;

	/* Blocking read of length bytes of a record into buffer; false on a length above the item's
	 * capacity (nothing is sent), a timeout or a store failure. */
	bool readSync(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length, hrt_abstime timeout);

	/* Blocking write of the first length bytes of buffer as the record; false as readSync. */
	bool writeSync(dm_item_t item, uint32_t index, const uint8_t *buffer, uint32_t length, hrt_abstime timeout);

	/* Blocking clear of every record of the item type. */
	bool clearSync(dm_item_t item, hrt_abstime timeout);

	/* Starts an asynchronous read into buffer, which must stay valid until the operation has
	 * completed or been aborted; false on a bad length or while another operation is
	 * outstanding. */
	bool readAsync(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length);

	/* Starts an asynchronous write of buffer (kept by pointer and sent again on each resend). */
	bool writeAsync(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length);

	/* Starts an asynchronous clear of the item type. */
	bool clearAsync(dm_item_t item);

	/* Advances the asynchronous operation: takes its answer when it has arrived, otherwise sends
	 * the request again after 100 ms (1 s for a clear). */
	void update();

	/* True once the asynchronous operation has been answered (success: the store's status was
	 * success); the client is then idle again. False (and success false) before that. */
	bool lastOperationCompleted(bool &success);

	/* Forgets the asynchronous operation; a later answer to it is ignored. */
	void abortCurrentOperation();

	/* The id the store gave this client (CLIENT_ID_NOT_SET when it gave none). */
	uint8_t clientId() const { return _client_id; }

	static constexpr uint8_t CLIENT_ID_NOT_SET = 0;

	enum class State : uint8_t {
		Idle = 0,
		RequestSent = 1,
		ResponseReceived = 2
	};

	struct Request {
		hrt_abstime timestamp; /* time the request was last sent */
		dm_function_t request_type;
		dm_item_t item;
		uint32_t index;
		uint8_t *buffer; /* the caller's; not owned */
		uint32_t length;
	};

private:
	static constexpr hrt_abstime kResendIntervalUs = 100000;
	static constexpr hrt_abstime kClearResendIntervalUs = 1000000;
	static constexpr int kPollStepMs = 100;

	bool syncHandler(const dataman_request_s &request, dataman_response_s &response, const hrt_abstime &start_time,
			 hrt_abstime timeout);
	bool checkLength(dm_item_t item, uint32_t length);
	bool startAsync(dm_function_t type, dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length);
	void publishActiveRequest();
	void publishRequest(const dataman_request_s &request);

	State _state{State::Idle};
	Request _active_request{};
	uint8_t _response_status{};

	int32_t _dataman_response_sub{-1};
	/* Shared by every client: ended only when the last client goes (see the destructor). */
	orb_advert_t _dataman_request_pub{nullptr};
	vyr_pollfd _fds{};

	uint8_t _client_id{CLIENT_ID_NOT_SET};

	perf_counter_t _sync_perf{nullptr};
};

class DatamanCache
{
public:
	/* A cache of num_items entries; cache_miss_perf_name names the counter of reads that
	 * missed the cache. Builds its own client (which obtains an id from the store). */
	DatamanCache(const char *cache_miss_perf_name, uint32_t num_items);
	~DatamanCache();

	DatamanCache(const DatamanCache &) = delete;
	DatamanCache &operator=(const DatamanCache &) = delete;

	/* Changes the number of entries, keeping the first min(old, new). The ring positions are not
	 * touched: invalidate() first. On allocation failure the cache stays as it was. */
	void resize(uint32_t num_items);

	/* Every entry back to idle (entries keep their item and index), positions and counter to 0,
	 * the client's asynchronous operation aborted. */
	void invalidate();

	/* Queues a record for background loading; false when the cache has no entries, the record
	 * is already queued, loading or loaded, or every entry is filled and not yet passed. */
	bool load(dm_item_t item, uint32_t index);

	/* Copies a loaded record into buffer. Not loaded: false with timeout 0 (a pure lookup);
	 * otherwise a blocking read of at most timeout us (counted as a cache miss), whose result is
	 * kept in a free entry when the record was not already queued. */
	bool loadWait(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length, hrt_abstime timeout);

	/* Blocking write; on success a queued or loaded copy of the record takes the new bytes. */
	bool writeWait(dm_item_t item, uint32_t index, uint8_t *buffer, uint32_t length, hrt_abstime timeout);

	/* Advances background loading by at most one step of one entry; call every cycle. */
	void update();

	bool isLoading() const { return _item_counter > 0; }
	DatamanClient &client() { return _client; }
	uint32_t size() const { return _num_items; }

	enum class State : uint8_t {
		Idle = 0,
		RequestPrepared = 1,
		RequestSent = 2,
		ResponseReceived = 3,
		Error = 4
	};

	struct Item {
		dataman_response_s response;
		State cache_state;
	};

private:
	void changeUpdateIndex();

	Item *_items{nullptr};
	uint32_t _load_index{0};
	uint32_t _update_index{0};
	uint32_t _item_counter{0};
	uint32_t _num_items{0};

	DatamanClient _client;
	perf_counter_t _cache_miss_perf{nullptr};
};
