/*
 * EstimatorInterface: the door through which the estimator module hands measurements to the
 * navigation filter, and the filter's delayed time horizon.
 *
 * Raw IMU samples are down-sampled to one sample per prediction period and queued; the filter
 * steps on the oldest queued sample (the delayed horizon), so that it runs the longest sensor
 * delay behind real time and every measurement is available when its time is reached. Each
 * other measurement is stamped with its delay-compensated time and queued in a ring of its own
 * (created at its first sample); the filter later takes the newest queued sample that is not
 * newer than the horizon. The output predictor carries the estimate from the horizon to now.
 *
 * Owns the settings record, the status words, the sample rings, the IMU down-sampler and the
 * output predictor. Sample rings are allocated at the first IMU sample (IMU and output rings)
 * or at a sensor's first sample, never in a loop; one owner thread, no locks.
 */
#pragma once

#include <cstdint>

#include <lib/geo/LatLonAlt.hpp>
#include <lib/geo/MapProjection.hpp>
#include <matrix/math.hpp>

#include "RingBuffer.h"
#include "common.h"
#include "imu_down_sampler.hpp"
#include "output_predictor.h"
#include "sensor_range_finder.h"

namespace estimator
{

class EstimatorInterface
{
public:
	static constexpr uint8_t kBufferLengthDefault = 12;

	virtual ~EstimatorInterface();

	EstimatorInterface(const EstimatorInterface &) = delete;
	EstimatorInterface &operator=(const EstimatorInterface &) = delete;

	/* Initialises the interface and the filter at the first IMU sample; true once initialised. */
	virtual bool init(uint64_t timestamp) = 0;

	/* Queues one raw IMU sample: output prediction, down-sampling, drag accumulation. */
	void setIMUData(const imuSample &imu_sample);

	// Queue one measurement each; ignored until the interface is initialised.
	void setGpsData(const gnssSample &gnss_sample);
	void setMagData(const magSample &mag_sample);
	void setBaroData(const baroSample &baro_sample);
	void setAirspeedData(const airspeedSample &airspeed_sample);
	void setRangeData(const sensor::rangeSample &range_sample);
	void setOpticalFlowData(const flowSample &flow);
	void setExtVisionData(const extVisionSample &evdata);
	void setAuxVelData(const auxVelSample &auxvel_sample);
	// Returns whether the flags were queued (not before initialisation, nor within the
	// observation interval of the newest queued flags).
	bool setSystemFlagData(const systemFlagUpdate &system_flags);

	/* The settings record, for the module to bind its parameters to. */
	parameters *getParamHandle() { return &_params; }

	const imuSample &get_imu_sample_delayed() const { return _imu_buffer.get_oldest(); }
	const uint64_t &time_delayed_us() const { return _time_delayed_us; }
	uint64_t time_latest_us() const { return _time_latest_us; }
	float get_dt_ekf_avg() const { return _dt_ekf_avg; }
	bool initialised() const { return _initialised; }

	const OutputPredictor &output_predictor() const { return _output_predictor; }
	OutputPredictor &output_predictor() { return _output_predictor; }

	const filter_control_status_u &control_status() const { return _control_status; }
	const filter_control_status_u &control_status_prev() const { return _control_status_prev; }
	const fault_status_u &fault_status() const { return _fault_status; }
	const innovation_fault_status_u &innov_check_fail_status() const { return _innov_check_fail_status; }
	const information_event_status_u &information_event_status() const { return _information_events; }
	void clear_information_events() { _information_events.value = 0; }

	/* The optical-flow sensor's largest usable rate (rad/s) and ground distances (m). */
	void set_optical_flow_limits(float max_flow_rate, float min_distance, float max_distance)
	{
		_flow_max_rate = max_flow_rate;
		_flow_min_distance = min_distance;
		_flow_max_distance = max_distance;
	}

	/* The range finder's shortest and longest valid distance (m). */
	void set_rangefinder_limits(float min_distance, float max_distance) { _range_sensor.setLimits(min_distance, max_distance); }

	// Local origin: the latitude and longitude reference of the local north-east frame and the
	// altitude of its zero down position. Not set until a source or command sets it.
	const MapProjection &global_origin() const { return _local_origin_lat_lon; }
	bool global_origin_valid() const { return _local_origin_lat_lon.isInitialized(); }
	float getEkfGlobalOriginAltitude() const { return _local_origin_alt; }

	/*
	 * The output predictor's position of the body origin (not the IMU) in the local frame: north
	 * and east around the local origin (or latitude and longitude 0 when none is set), down from
	 * the origin altitude (0 when none is set), m.
	 */
	Vector3f getPosition() const;

	// Dead reckoning: true while no aiding has corrected the solution for longer than allowed.
	bool horizontal_deadreckon_time_exceeded() const { return _horizontal_deadreckon_time_exceeded; }
	bool vertical_position_deadreckon_time_exceeded() const { return _vertical_position_deadreckon_time_exceeded; }
	bool vertical_velocity_deadreckon_time_exceeded() const { return _vertical_velocity_deadreckon_time_exceeded; }

	// Aiding-source counts: the number of active sources of each kind, from the control flags.
	int getNumberOfActiveHorizontalAidingSources() const;
	int getNumberOfActiveHorizontalPositionAidingSources() const;
	int getNumberOfActiveHorizontalVelocityAidingSources() const;
	int getNumberOfActiveVerticalPositionAidingSources() const;
	int getNumberOfActiveVerticalVelocityAidingSources() const;

	bool isHorizontalAidingActive() const { return getNumberOfActiveHorizontalAidingSources() > 0; }
	bool isHorizontalPositionAidingActive() const { return getNumberOfActiveHorizontalPositionAidingSources() > 0; }
	bool isVerticalPositionAidingActive() const { return getNumberOfActiveVerticalPositionAidingSources() > 0; }
	bool isVerticalVelocityAidingActive() const { return getNumberOfActiveVerticalVelocityAidingSources() > 0; }
	bool isVerticalAidingActive() const { return isVerticalPositionAidingActive() || isVerticalVelocityAidingActive(); }

	// Whether a source other than the one of `aiding_flag` is active in the group.
	bool isOtherSourceOfHorizontalAidingThan(bool aiding_flag) const;
	bool isOtherSourceOfHorizontalPositionAidingThan(bool aiding_flag) const;
	bool isOtherSourceOfHorizontalVelocityAidingThan(bool aiding_flag) const;
	bool isOtherSourceOfVerticalPositionAidingThan(bool aiding_flag) const;

	// Whether the source of `aiding_flag` is active and the only one of its group.
	bool isOnlyActiveSourceOfHorizontalAiding(bool aiding_flag) const;
	bool isOnlyActiveSourceOfHorizontalPositionAiding(bool aiding_flag) const;
	bool isOnlyActiveSourceOfHorizontalVelocityAiding(bool aiding_flag) const;
	bool isOnlyActiveSourceOfVerticalPositionAiding(bool aiding_flag) const;

	uint8_t imu_buffer_length() const { return _imu_buffer_length; }
	uint8_t obs_buffer_length() const { return _obs_buffer_length; }
	uint32_t min_obs_interval_us() const { return _min_obs_interval_us; }

	/*
	 * Ring lengths for a longest sensor delay (ms) and a prediction period (us): the IMU ring
	 * covers the delay, ceil(delay / period), and the observation rings round(1.5 delay / period)
	 * but no more than the IMU ring. Both lie in [2, 255] whatever the settings: at least two
	 * observation slots keep the minimum observation interval defined, and 255 is what the
	 * rings' 8-bit indexes hold.
	 */
	static void bufferLengths(float delay_max_ms, int32_t predict_us, uint8_t *imu_length, uint8_t *obs_length);

protected:
	EstimatorInterface();

	/* Sizes the IMU and output rings for the current settings; false on allocation failure. */
	bool initialise_interface(uint64_t timestamp);

	/* Averages raw IMU samples into drag samples (called from setIMUData). */
	void setDragData(const imuSample &imu);

	parameters _params{};

	uint8_t _obs_buffer_length{kBufferLengthDefault};
	uint8_t _imu_buffer_length{kBufferLengthDefault};

	float _dt_ekf_avg{0.01f};          // filtered prediction interval, s

	uint64_t _time_delayed_us{0};      // time of the oldest IMU ring sample, the filter's horizon
	uint64_t _time_latest_us{0};       // time of the newest raw IMU sample

	OutputPredictor _output_predictor{};

	RingBuffer<imuSample> _imu_buffer{kBufferLengthDefault};

	RingBuffer<gnssSample> *_gps_buffer{nullptr};
	RingBuffer<magSample> *_mag_buffer{nullptr};
	RingBuffer<baroSample> *_baro_buffer{nullptr};
	RingBuffer<airspeedSample> *_airspeed_buffer{nullptr};
	RingBuffer<sensor::rangeSample> *_range_buffer{nullptr};
	RingBuffer<flowSample> *_flow_buffer{nullptr};
	RingBuffer<extVisionSample> *_ext_vision_buffer{nullptr};
	RingBuffer<auxVelSample> *_auxvel_buffer{nullptr};
	RingBuffer<systemFlagUpdate> *_system_flag_buffer{nullptr};
	RingBuffer<dragSample> *_drag_buffer{nullptr};

	uint64_t _time_last_gps_buffer_push{0};
	uint64_t _time_last_gnss_yaw_buffer_push{0};
	uint64_t _time_last_mag_buffer_push{0};
	uint64_t _time_last_baro_buffer_push{0};
	uint64_t _time_last_range_buffer_push{0};
	uint64_t _time_last_ext_vision_buffer_push{0};

	uint32_t _min_obs_interval_us{0};  // shortest spacing of queued observations, us

	dragSample _drag_down_sampled{};   // sums of the samples being averaged
	uint8_t _drag_sample_count{0};
	float _drag_sample_time_dt{0.f};

	ImuDownSampler _imu_down_sampler{_params.voz2_predict_us};

	bool _imu_updated{false};          // a down-sampled sample was queued since the last filter step
	bool _initialised{false};

	// status words
	filter_control_status_u _control_status{};
	filter_control_status_u _control_status_prev{};
	fault_status_u _fault_status{};
	innovation_fault_status_u _innov_check_fail_status{};
	information_event_status_u _information_events{};

	HeightSensor _height_sensor_ref{HeightSensor::UNKNOWN};
	PositionSensor _position_sensor_ref{PositionSensor::GNSS};

	MapProjection _local_origin_lat_lon{};
	float _local_origin_alt{NAN};      // m above mean sea level

	bool _horizontal_deadreckon_time_exceeded{true};
	bool _vertical_position_deadreckon_time_exceeded{true};
	bool _vertical_velocity_deadreckon_time_exceeded{true};

	sensor::SensorRangeFinder _range_sensor{};

	float _flow_max_rate{1.f};         // rad/s
	float _flow_min_distance{0.f};     // m
	float _flow_max_distance{10.f};    // m

private:
	/*
	 * Queues a copy of `sample` stamped `delay_us` plus half a prediction period earlier, in the
	 * ring `buffer` (created with `length` entries at the first sample). A sample closer than the
	 * minimum observation interval to the newest queued one is dropped, as is one whose delayed
	 * time would lie before the clock's start. True when queued.
	 */
	template<typename T>
	bool queueObservation(RingBuffer<T> *&buffer, uint8_t length, const T &sample, float delay_ms);
};

} // namespace estimator
