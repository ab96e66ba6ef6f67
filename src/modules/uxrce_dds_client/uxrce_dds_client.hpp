/*
 * uxrce_dds_client: the bridge between the message bus and a DDS agent on a companion computer,
 * over DDS-XRCE on a serial port, in a task of its own ("uxrce_dds_client", priority 100).
 *
 * Once connected it sends the bus topics of its outgoing table to the agent, publishes on the bus
 * what the agent delivers for its incoming table, answers message_format_request with
 * message_format_response, serves the vehicle-command request/reply service, shifts record
 * timestamps into and out of the agent's clock (UXRCE_DDS_SYNCT) and may set the system clock
 * from it (UXRCE_DDS_SYNCC). It reconnects without limit: a lost agent, missed pings or a payload
 * rate that stays zero (UXRCE_DDS_TX_TO / UXRCE_DDS_RX_TO) end the session and a new one is set
 * up after 1 s. One cycle waits at most 10 ms for topic data.
 */
#pragma once

#include "dds_topics.hpp"
#include "vehicle_command_srv.hpp"

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <lib/timesync/Timesync.hpp>
#include <lib/xrce_dds/xrce_session.hpp>
#include <lib/xrce_dds/xrce_transport.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/message_format_request.h>
#include <vEDO/topics/message_format_response.h>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

namespace uxrce_dds
{

// The session clock: the high-resolution timer.
class HrtClock : public xrce::Clock
{
public:
	int64_t now_ms() override { return static_cast<int64_t>(hrt_absolute_time() / 1000); }
	int64_t now_ns() override { return static_cast<int64_t>(hrt_absolute_time()) * 1000; }
};

// A serial port descriptor of the platform, non-blocking.
class FdSerialPort : public xrce::SerialPort
{
public:
	explicit FdSerialPort(int fd) : _fd(fd) {}
	ssize_t read(uint8_t *buffer, size_t size) override;
	ssize_t write(const uint8_t *data, size_t size) override;
	bool wait(bool for_write, int timeout_ms) override;

private:
	int _fd;
};

// The library's serial transport with its port: created by init, freed on re-init.
struct SerialTransportObject {
	SerialTransportObject(int fd, xrce::Clock &clock) : port(fd), transport(port, clock) {}
	FdSerialPort port;
	xrce::SerialTransport transport;
};

/*
 * The agent's time (us) = local time + time_offset_ns / 1000. When it differs from the real-time
 * clock by 5 s or more (either way), sets the real-time clock to it and logs the new time.
 * Returns true when the clock was set.
 */
bool sync_system_clock(int64_t time_offset_ns);

class UxrceddsClient : public ModuleBase<UxrceddsClient>, public ModuleParams
{
public:
	enum class Transport { Serial = 0, Udp = 1 };
	enum class ParticipantConfig { Default = 0, LocalHostOnly = 1, Custom = 2 };

	UxrceddsClient(Transport transport, const char *device, int baudrate, const char *client_namespace);
	~UxrceddsClient() override;

	static int task_spawn(int argc, char *argv[]);
	static UxrceddsClient *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	void run() override;
	int print_status() override;

	// Passes of the connected loop so far.
	uint64_t cycles() const { return perf_event_count(_loop_perf); }

	// The session's request callback: arg is the client.
	static void on_request(xrce::Session &session, xrce::ObjectId object_id, uint16_t request_id,
			       const xrce::SampleIdentity &sample_id, const uint8_t *buffer, size_t length, void *arg);

	// Answers a pending message_format_request (called once per cycle).
	void handleMessageFormatRequest();

	static constexpr size_t MAX_REPLIERS = 5;
	static constexpr size_t STREAM_BUFFER_SIZE = 2048;
	static constexpr uint16_t STREAM_HISTORY = 4;

private:
	bool init();
	bool setupSession(xrce::Session &session);
	void deleteRepliers();
	void deleteSession(xrce::Session &session);
	// One pass of the connected loop: topics out, the session's input, replies, time sync,
	// message-format requests, rates and the connectivity check.
	void cycle(xrce::Session &session);
	void calculateTxRxRate();
	void checkConnectivity(xrce::Session &session);
	void process_requests(xrce::ObjectId object_id, const xrce::SampleIdentity &sample_id, const uint8_t *buffer,
			      size_t length, int64_t time_offset_us);

	static void on_time(xrce::Session &session, int64_t current_ns, int64_t transmit_ns, int64_t received_ns,
			    int64_t originate_ns, void *arg);
	static void on_time_no_sync(xrce::Session &session, int64_t current_ns, int64_t transmit_ns, int64_t received_ns,
				    int64_t originate_ns, void *arg);

	vEDO::Publication<message_format_response_s> _message_format_response_pub{ORB_ID(message_format_response)};
	vEDO::Subscription _message_format_request_sub{ORB_ID(message_format_request)};

	const Transport _transport;
	SerialTransportObject *_transport_serial{nullptr};
	char _device[32] {};
	int32_t _baudrate{921600};
	const char *_client_namespace{nullptr};

	ParticipantConfig _participant_config{ParticipantConfig::Default};
	bool _synchronize_timestamps{true};

	SendTopicsSubs *_subs{nullptr};
	RcvTopicsPubs *_pubs{nullptr};

	xrce::ObjectId _participant_id{};
	uint8_t _output_reliable_stream_buffer[STREAM_BUFFER_SIZE];
	uint8_t _output_data_stream_buffer[STREAM_BUFFER_SIZE];
	uint8_t _input_reliable_stream_buffer[STREAM_BUFFER_SIZE];
	uint8_t _reliable_out{0};
	uint8_t _best_effort_out{0};
	uint8_t _reliable_in{0};
	uint8_t _best_effort_in{0};

	SrvBase *_repliers[MAX_REPLIERS] {};
	uint8_t _num_of_repliers{0};

	xrce::Transport *_comm{nullptr};
	int32_t _fd{-1};

	hrt_abstime _last_status_update{0};
	hrt_abstime _last_ping{0};
	bool _had_ping_reply{false};
	int32_t _num_pings_missed{0};
	int32_t _num_tx_rate_zero{0};
	int32_t _num_rx_rate_zero{0};
	uint32_t _last_num_payload_sent{0};
	uint32_t _last_num_payload_received{0};
	int32_t _last_payload_tx_rate{0};
	int32_t _last_payload_rx_rate{0};
	bool _connected{false};
	bool _session_created{false};
	bool _timesync_converged{false};
	int _poll_errors{0};
	hrt_abstime _last_clock_sync{0};

	Timesync _timesync;
	HrtClock _clock;

	perf_counter_t _loop_perf;
	perf_counter_t _loop_interval_perf;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::UXRCE_DDS_DOM_ID>) _param_uxrce_dds_dom_id,
		(ParamInt<vyr::params::UXRCE_DDS_KEY>) _param_uxrce_key,
		(ParamInt<vyr::params::UXRCE_DDS_PTCFG>) _param_uxrce_dds_ptcfg,
		(ParamInt<vyr::params::UXRCE_DDS_SYNCC>) _param_uxrce_dds_syncc,
		(ParamInt<vyr::params::UXRCE_DDS_SYNCT>) _param_uxrce_dds_synct,
		(ParamInt<vyr::params::UXRCE_DDS_TX_TO>) _param_uxrce_dds_tx_to,
		(ParamInt<vyr::params::UXRCE_DDS_RX_TO>) _param_uxrce_dds_rx_to
	)
};

} // namespace uxrce_dds
