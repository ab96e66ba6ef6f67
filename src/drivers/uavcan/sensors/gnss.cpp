/*
 * Translates between GNSS messages on the CAN bus and the system's topics, in both directions.
 * Inbound, the Fix and Fix2 callbacks reduce their messages to a common FixData, which
 * process_fix() turns into a published record; the Auxiliary and RelPosHeading callbacks merely
 * store values that process_fix() merges into a later record. Outbound, update() picks a source of
 * correction records and inject_data() cuts each into messages. init() must run first, since it
 * starts the subscriptions and sets the flags without which no corrections are broadcast. The
 * stored values are kept once for the bridge, while the choice between Fix and Fix2 is kept per
 * channel.
 */
#include "gnss.hpp"

#include <lib/parameters/param.h>
#include <vyr/print.h>
#include <vyr/realtime.h>
#include <vyr_common/log.h>

#include <float.h>
#include <string.h>
#include <matrix/constants.hpp>

namespace
{
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint8_t kRtcm3ProtocolId = 3;
}

UavcanGnssBridge::UavcanGnssBridge(uavcan::NodeCore &node) :
	UavcanSensorBridgeBase("uavcan_gnss", ORB_ID(sensor_gps), 0x85),
	_sub_auxiliary(node),
	_sub_fix(node),
	_sub_fix2(node),
	_sub_gnss_heading(node),
	_pub_moving_baseline_data(node),
	_pub_rtcm_stream(node)
{
}

UavcanGnssBridge::~UavcanGnssBridge()
{
	perf_free(_rtcm_stream_pub_perf);
	perf_free(_moving_baseline_data_pub_perf);
}

int UavcanGnssBridge::init()
{
	// The first subscription that fails ends init with its negative code. The parameters below are
	// then unread, so both correction streams stay off.
	int res = _sub_auxiliary.start(uavcan::bindMethod(this, &UavcanGnssBridge::gnss_auxiliary_sub_cb));

	if (res < 0) {
		VYR_WARN("GNSS auxiliary sub failed %i", res);
		return res;
	}

	res = _sub_fix.start(uavcan::bindMethod(this, &UavcanGnssBridge::gnss_fix_sub_cb));

	if (res < 0) {
		VYR_WARN("GNSS fix sub failed %i", res);
		return res;
	}

	res = _sub_fix2.start(uavcan::bindMethod(this, &UavcanGnssBridge::gnss_fix2_sub_cb));

	if (res < 0) {
		VYR_WARN("GNSS fix2 sub failed %i", res);
		return res;
	}

	res = _sub_gnss_heading.start(uavcan::bindMethod(this, &UavcanGnssBridge::gnss_relative_sub_cb));

	if (res < 0) {
		VYR_WARN("GNSS relative sub failed %i", res);
		return res;
	}

	// Exactly 1 turns a stream on; any other value leaves it off.
	_publish_rtcm_stream = param_value_or("UAVCAN_PUB_RTCM", 0) == 1;
	_publish_moving_baseline_data = param_value_or("UAVCAN_PUB_MBD", 0) == 1;

	// Corrections must never delay the bus's other traffic.
	if (_publish_rtcm_stream) {
		(void)_pub_rtcm_stream.init(uavcan::TransferPriority::Lowest);
		_rtcm_stream_pub_perf = perf_alloc(PC_INTERVAL, "uavcan: gnss: rtcm stream pub");
	}

	if (_publish_moving_baseline_data) {
		(void)_pub_moving_baseline_data.init(uavcan::TransferPriority::Lowest);
		_moving_baseline_data_pub_perf = perf_alloc(PC_INTERVAL, "uavcan: gnss: moving baseline data rtcm stream pub");
	}

	return 0;
}

uint64_t UavcanGnssBridge::utc_usec(uint8_t time_standard, uint8_t leap_seconds, uint64_t gnss_usec)
{
	// UTC needs no correction, so it is answered before the leap seconds are checked and works
	// even when they are unknown.
	if (time_standard == Fix2::GNSS_TIME_STANDARD_UTC) {
		return gnss_usec;
	}

	if (leap_seconds == Fix2::NUM_LEAP_SECONDS_UNKNOWN) {
		return 0;
	}

	// TAI runs 10 s plus the leap seconds since 1972 ahead of UTC; GPS time runs 19 s behind TAI.
	int64_t offset_s = 0;

	// With 27 leap seconds GPS time is 18 s ahead of UTC and TAI 37 s ahead.
	if (time_standard == Fix2::GNSS_TIME_STANDARD_GPS) {
		offset_s = int64_t(leap_seconds) - 9;

	} else if (time_standard == Fix2::GNSS_TIME_STANDARD_TAI) {
		offset_s = int64_t(leap_seconds) + 10;

	} else {
		return 0;
	}

	// The subtraction is signed so that a stamp smaller than the offset gives 0 instead of
	// wrapping to a huge time: 5 s of GPS time less 18 s is -13 s, hence 0.
	const int64_t utc = int64_t(gnss_usec) - offset_s * int64_t(kUsPerSecond);
	return utc > 0 ? uint64_t(utc) : 0;
}

bool UavcanGnssBridge::unpack_covariance(const float *values, size_t count, float out[3][3])
{
	// The size is spelled out because out is a pointer here, and sizeof(out) would give the
	// pointer's size. Clearing first also supplies the zeros off the diagonal for the short forms.
	memset(out, 0, sizeof(float) * 9);

	switch (count) {
	case 1:
		for (int i = 0; i < 3; i++) { out[i][i] = values[0]; }

		return true;

	case 3:
		for (int i = 0; i < 3; i++) { out[i][i] = values[i]; }

		return true;

	// The values 0 to 5 land on (0,0), (0,1), (0,2), (1,1), (1,2) and (2,2), and each is mirrored
	// below the diagonal.
	case 6: {
			size_t k = 0;

			for (int row = 0; row < 3; row++) {
				for (int col = row; col < 3; col++) {
					out[row][col] = values[k];
					out[col][row] = values[k];
					k++;
				}
			}

			return true;
		}

	case 9:
		for (int row = 0; row < 3; row++) {
			for (int col = 0; col < 3; col++) { out[row][col] = values[row * 3 + col]; }
		}

		return true;

	default:
		return false;
	}
}

void UavcanGnssBridge::gnss_auxiliary_sub_cb(const uavcan::ReceivedDataStructure<Auxiliary> &msg)
{
	// The stamp lets process_fix() judge the age of the dilutions; 0 means that none have arrived
	// yet.
	_last_gnss_auxiliary_timestamp = hrt_absolute_time();
	_last_gnss_auxiliary_hdop = msg.hdop;
	_last_gnss_auxiliary_vdop = msg.vdop;
}

void UavcanGnssBridge::gnss_relative_sub_cb(const uavcan::ReceivedDataStructure<RelPosHeading> &msg)
{
	constexpr float deg_to_rad = float(matrix::kPi) / 180.f;
	// A message without an accuracy marks the heading invalid, which also drops an earlier one
	// that was still waiting to be used.
	_rel_heading_valid = msg.reported_heading_acc_available;
	_rel_heading = msg.reported_heading_deg * deg_to_rad;
	_rel_heading_accuracy = msg.reported_heading_acc_deg * deg_to_rad;
}

/* What Fix and Fix2 carry alike; no heading and unknown interference figures. */
template<typename FixMessage>
UavcanGnssBridge::FixData UavcanGnssBridge::common_fix_data(int node_id, const FixMessage &msg)
{
	// The zeroed start leaves both covariances marked invalid and fix_type at 0; the calling
	// callback fills these in.
	FixData fix{};
	fix.node_id = node_id;
	fix.time_standard = msg.gnss_time_standard;
	fix.leap_seconds = msg.num_leap_seconds;
	fix.gnss_usec = msg.gnss_timestamp.usec;
	fix.latitude_deg_1e8 = msg.latitude_deg_1e8;
	fix.longitude_deg_1e8 = msg.longitude_deg_1e8;
	fix.height_msl_mm = msg.height_msl_mm;
	fix.height_ellipsoid_mm = msg.height_ellipsoid_mm;

	for (int i = 0; i < 3; i++) { fix.ned_velocity[i] = msg.ned_velocity[i]; }

	fix.sats_used = msg.sats_used;
	fix.pdop = msg.pdop;
	fix.heading = NAN;
	fix.heading_offset = NAN;
	fix.heading_accuracy = NAN;
	fix.noise_per_ms = -1;
	fix.jamming_indicator = -1;
	fix.jamming_state = 0;
	fix.spoofing_state = 0;
	return fix;
}

void UavcanGnssBridge::gnss_fix_sub_cb(const uavcan::ReceivedDataStructure<Fix> &msg)
{
	const int node_id = uavcan_bridge::node_of(msg);
	const int channel = get_channel_index_for_node(node_id);

	// A negative index means that the node has no channel, so there is no flag to look up and Fix
	// is let through.
	if (channel >= 0 && _channel_using_fix2[channel]) {
		return;
	}

	FixData fix = common_fix_data(node_id, msg);
	fix.fix_type = msg.status;
	fix.pos_cov_valid = unpack_covariance(msg.position_covariance.begin(), msg.position_covariance.size(), fix.pos_cov);
	fix.vel_cov_valid = unpack_covariance(msg.velocity_covariance.begin(), msg.velocity_covariance.size(), fix.vel_cov);
	process_fix(fix);
}

void UavcanGnssBridge::gnss_fix2_sub_cb(const uavcan::ReceivedDataStructure<Fix2> &msg)
{
	const int node_id = uavcan_bridge::node_of(msg);
	const int channel = get_channel_index_for_node(node_id);

	// The flag makes the warning appear once per channel and is never cleared here. While the node
	// has no channel it cannot be set, and a later Fix2 message does it.
	if (channel >= 0 && !_channel_using_fix2[channel]) {
		VYR_WARN("GNSS Fix2 msg detected for ch %d; disabling Fix msg for this node", channel);
		_channel_using_fix2[channel] = true;
	}

	FixData fix = common_fix_data(node_id, msg);
	// Differential and RTK modes override the plain status. RTK with a sub mode other than float
	// or fixed falls through to the status as sent.
	if (msg.mode == Fix2::MODE_DGPS) {
		fix.fix_type = sensor_gps_s::FIX_TYPE_RTCM_CODE_DIFFERENTIAL;

	} else if (msg.mode == Fix2::MODE_RTK && msg.sub_mode == Fix2::SUB_MODE_RTK_FLOAT) {
		fix.fix_type = sensor_gps_s::FIX_TYPE_RTK_FLOAT;

	} else if (msg.mode == Fix2::MODE_RTK && msg.sub_mode == Fix2::SUB_MODE_RTK_FIXED) {
		fix.fix_type = sensor_gps_s::FIX_TYPE_RTK_FIXED;

	} else {
		fix.fix_type = msg.status;
	}

	// Only the scalar and the two diagonals are used; full 6x6 forms (21 or 36 elements) are not.
	const auto &cov = msg.covariance;

	// A single value serves as the variance of every axis, for position and velocity alike.
	if (cov.size() == 1) {
		for (int i = 0; i < 3; i++) {
			fix.pos_cov[i][i] = cov[0];
			fix.vel_cov[i][i] = cov[0];
		}

		fix.pos_cov_valid = true;
		fix.vel_cov_valid = true;

	} else if (cov.size() == 6) {
		// Elements 0 to 2 are the position variances and 3 to 5 the velocity variances. Any other
		// length leaves both valid flags false, which process_fix() reports as -1.
		for (int i = 0; i < 3; i++) {
			fix.pos_cov[i][i] = cov[i];
			fix.vel_cov[i][i] = cov[i + 3];
		}

		fix.pos_cov_valid = true;
		fix.vel_cov_valid = true;
	}


	// A receiver without a relative heading carries its heading and interference figures in the
	// optional ECEF element's fields.
	if (!msg.ecef_position_velocity.empty() && !_rel_heading_valid) {
		const auto &ecef = msg.ecef_position_velocity[0];
		fix.heading = ecef.velocity_xyz[0];
		fix.heading_offset = ecef.velocity_xyz[1];
		fix.heading_accuracy = ecef.velocity_xyz[2];
		// Going through unsigned types keeps exactly the low 32 bits before they are read as
		// signed, so 0xFFFFFFFF gives -1, the same value that common_fix_data() uses for unknown.
		fix.noise_per_ms = int32_t(uint32_t(uint64_t(ecef.position_xyz_mm[0]) & 0xFFFFFFFFu));
		fix.jamming_indicator = int32_t(uint32_t(uint64_t(ecef.position_xyz_mm[1]) & 0xFFFFFFFFu));
		// Two states share one field: 0x0203 gives jamming state 2 and spoofing state 3.
		fix.jamming_state = uint8_t((uint64_t(ecef.position_xyz_mm[2]) >> 8) & 0xFFu);
		fix.spoofing_state = uint8_t(uint64_t(ecef.position_xyz_mm[2]) & 0xFFu);
	}

	process_fix(fix);
}

// Common end of both fix callbacks: converts the units, derives accuracies and course, sets the
// system clock if that is still due, merges the stored dilutions and relative heading, and
// publishes. It changes bridge state as well, because a relative heading is used up here.
void UavcanGnssBridge::process_fix(FixData &fix)
{
	const hrt_abstime now = hrt_absolute_time();

	sensor_gps_s report{};
	report.device_id = device_id_for_node(fix.node_id);
	report.timestamp = now;
	// 4739770000 becomes 47.3977 degrees. The arithmetic is in double because a float near 47
	// degrees has steps of about 0.4 m on the ground.
	report.latitude_deg = double(fix.latitude_deg_1e8) * 1e-8;
	report.longitude_deg = double(fix.longitude_deg_1e8) * 1e-8;
	report.altitude_msl_m = double(fix.height_msl_mm) * 0.001;
	report.altitude_ellipsoid_m = double(fix.height_ellipsoid_mm) * 0.001;

	if (fix.pos_cov_valid) {
		// The worse of the two horizontal axes counts: variances of 4 and 9 give an eph of 3. A
		// variance that is not above zero is reported as -1, unknown.
		const float horizontal = fmaxf(fix.pos_cov[0][0], fix.pos_cov[1][1]);
		const float vertical = fix.pos_cov[2][2];
		report.eph = horizontal > 0.f ? sqrtf(horizontal) : -1.f;
		report.epv = vertical > 0.f ? sqrtf(vertical) : -1.f;

	} else {
		report.eph = -1.f;
		report.epv = -1.f;
	}

	const float vn = fix.ned_velocity[0];
	const float ve = fix.ned_velocity[1];
	const float vd = fix.ned_velocity[2];

	if (fix.vel_cov_valid) {
		report.s_variance_m_s = fmaxf(fmaxf(fix.vel_cov[0][0], fix.vel_cov[1][1]), fix.vel_cov[2][2]);
		const float ground_speed_sq = vn * vn + ve * ve;

		// The course's variance from the velocity's; unknown while the vehicle does not move.
		if (ground_speed_sq > FLT_EPSILON) {
			// This carries the velocity covariance through atan2(ve, vn). Moving north at 2 m/s
			// with an east variance of 0.04 gives 0.04 * 4 / 16 = 0.01 rad squared. The speed
			// check above keeps the division away from zero.
			report.c_variance_rad = (fix.vel_cov[0][0] * ve * ve + fix.vel_cov[1][1] * vn * vn
						 - 2.f * fix.vel_cov[0][1] * vn * ve) / (ground_speed_sq * ground_speed_sq);

		} else {
			report.c_variance_rad = -1.f;
		}

	} else {
		report.s_variance_m_s = -1.f;
		report.c_variance_rad = -1.f;
	}

	report.vel_n_m_s = vn;
	report.vel_e_m_s = ve;
	report.vel_d_m_s = vd;
	report.vel_m_s = sqrtf(vn * vn + ve * ve + vd * vd);
	// East comes first, so 0 is north and +pi/2 is east; the range is -pi to pi.
	report.cog_rad = atan2f(ve, vn);
	report.vel_ned_valid = true;
	report.timestamp_time_relative = 0;
	report.fix_type = fix.fix_type;

	report.time_utc_usec = utc_usec(fix.time_standard, fix.leap_seconds, fix.gnss_usec);

	// The clock needs a known UTC time and a fix type of at least 2. The flag is set only on
	// success, so a failed attempt is repeated with the next suitable fix.
	if (report.time_utc_usec != 0 && report.fix_type >= 2 && !_system_clock_set) {
		timespec ts{};
		ts.tv_sec = time_t(report.time_utc_usec / kUsPerSecond);
		ts.tv_nsec = long((report.time_utc_usec % kUsPerSecond) * 1000);

		if (vyr_realtime_set(&ts) == 0) {
			_system_clock_set = true;

		} else {
			VYR_ERR("failed to set system clock");
		}
	}

	report.satellites_used = fix.sats_used;

	// Auxiliary's dilutions while they are recent (a time stamp ahead of now counts as recent).
	if (_last_gnss_auxiliary_timestamp != 0 && (now < _last_gnss_auxiliary_timestamp
			|| now - _last_gnss_auxiliary_timestamp <= AUXILIARY_TIMEOUT_US)) {
		report.hdop = _last_gnss_auxiliary_hdop;
		report.vdop = _last_gnss_auxiliary_vdop;

	} else {
		// Without recent Auxiliary values the fix's own PDOP stands in for the horizontal
		// dilution, and the vertical one is 0.
		report.hdop = fix.pdop;
		report.vdop = 0.f;
	}

	// Any other fix type leaves the stored heading waiting for a later record. As long as it
	// waits, gnss_fix2_sub_cb() skips the ECEF fields, so the heading published from the else
	// branch is NAN.
	if (_rel_heading_valid && report.fix_type == sensor_gps_s::FIX_TYPE_RTK_FIXED) {
		report.heading = _rel_heading;
		report.heading_offset = NAN;
		report.heading_accuracy = _rel_heading_accuracy;

		// Consumed: the next record needs a new RelPosHeading.
		_rel_heading = NAN;
		_rel_heading_accuracy = NAN;
		_rel_heading_valid = false;

	} else {
		report.heading = fix.heading;
		report.heading_offset = fix.heading_offset;
		report.heading_accuracy = fix.heading_accuracy;
	}

	report.noise_per_ms = fix.noise_per_ms;
	report.jamming_indicator = fix.jamming_indicator;
	report.jamming_state = fix.jamming_state;
	report.spoofing_state = fix.spoofing_state;
	report.selected_rtcm_instance = _selected_rtcm_instance;
	report.rtcm_injection_rate = _rtcm_injection_rate;

	publish(fix.node_id, &report);
}

void UavcanGnssBridge::update()
{
	handle_inject_data_topic();
}

void UavcanGnssBridge::handle_inject_data_topic()
{
	const hrt_abstime now = hrt_absolute_time();

	// The count is divided by the time that really passed, since the call may come later than the
	// window's end: 30 records in 6 s give 5 per second. Between windows the last rate stays in
	// the published records.
	if (now - _last_rate_measurement > RATE_WINDOW_US) {
		const hrt_abstime elapsed = now - _last_rate_measurement;
		_rtcm_injection_rate = float(double(_rtcm_injection_rate_message_count) * 1e6 / double(elapsed));
		_rtcm_injection_rate_message_count = 0;
		_last_rate_measurement = now;
	}

	unsigned forwarded = 0;
	gps_inject_data_s record;

	// Without corrections for a while: take the first instance that has fresh ones.
	if (now - _last_rtcm_injection_time > RTCM_SELECT_TIMEOUT_US) {
		// Instance 0 wins when both are fresh. update() has already taken the record from the
		// subscription, so it must be forwarded right here or be lost. If neither instance is
		// fresh, the earlier selection stays.
		for (uint8_t i = 0; i < 2; i++) {
			vEDO::Subscription &sub = _orb_inject_data_sub[i];

			if (sub.advertised() && sub.update(&record) && now - record.timestamp < RTCM_SELECT_TIMEOUT_US) {
				_selected_rtcm_instance = i;
				inject_data(record);
				forwarded++;
				break;
			}
		}
	}

	vEDO::Subscription &selected = _orb_inject_data_sub[_selected_rtcm_instance];

	// A record forwarded during selection counts towards the limit, so one call never sends more
	// than 8; what remains is left to a later call. The other instance is not read again until the
	// selected one has been silent for the timeout.
	while (forwarded < MAX_RTCM_PER_CYCLE && selected.update(&record)) {
		inject_data(record);
		forwarded++;
	}
}

void UavcanGnssBridge::inject_data(const gps_inject_data_s &record)
{
	// The length is capped at the buffer's size, so a record that claims more cannot cause a read
	// past its end.
	const size_t len = record.len <= sizeof(record.data) ? record.len : sizeof(record.data);

	if (_publish_rtcm_stream) {
		(void)publish_rtcm_stream(record.data, len);
	}

	if (_publish_moving_baseline_data) {
		(void)publish_moving_baseline_data(record.data, len);
	}

	// Both lines run even when no stream is enabled or a broadcast failed: the rate counts records
	// taken in, not messages sent, and the time stamp keeps the current instance selected.
	_rtcm_injection_rate_message_count++;
	_last_rtcm_injection_time = hrt_absolute_time();
}

bool UavcanGnssBridge::publish_rtcm_stream(const uint8_t *data, size_t len)
{
	RTCMStream msg{};
	msg.protocol_id = kRtcm3ProtocolId;
	const size_t piece = RTCMStream().data.capacity();

	// A record longer than one message is split in order: with a capacity of 128, 300 bytes go out
	// as 128, 128 and 44. An empty record sends nothing and still returns true.
	for (size_t offset = 0; offset < len; offset += piece) {
		const size_t n = len - offset < piece ? len - offset : piece;
		msg.data.assign(data + offset, n);

		// A failed broadcast gives up the rest of the record; pieces already sent are not taken
		// back.
		if (_pub_rtcm_stream.broadcast(msg) < 0) {
			return false;
		}

		perf_count(_rtcm_stream_pub_perf);
	}

	return true;
}

// Splits a record just as publish_rtcm_stream() does, but sets no protocol id.
bool UavcanGnssBridge::publish_moving_baseline_data(const uint8_t *data, size_t len)
{
	MovingBaselineData msg{};
	const size_t piece = MovingBaselineData().data.capacity();

	for (size_t offset = 0; offset < len; offset += piece) {
		const size_t n = len - offset < piece ? len - offset : piece;
		msg.data.assign(data + offset, n);

		if (_pub_moving_baseline_data.broadcast(msg) < 0) {
			return false;
		}

		perf_count(_moving_baseline_data_pub_perf);
	}

	return true;
}

void UavcanGnssBridge::print_status() const
{
	UavcanSensorBridgeBase::print_status();

	// A counter exists only if init() enabled its stream, so either may be null here.
	if (_rtcm_stream_pub_perf != nullptr) {
		perf_print_counter(_rtcm_stream_pub_perf);
	}

	if (_moving_baseline_data_pub_perf != nullptr) {
		perf_print_counter(_moving_baseline_data_pub_perf);
	}
}
