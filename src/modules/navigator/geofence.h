/*
 * Geofence: the vehicle's fence as the navigator uses it.
 *
 * Owns the list of usable fences (inclusion and exclusion polygons and circles) built from the
 * fence items in the mission record store, the altitude band of the imported fence file, and the
 * limits relative to home (GF_MAX_HOR_DIST, GF_MAX_VER_DIST). Reads the fence state record and
 * the active fence area through its own store cache, loading asynchronously one step per run()
 * (the navigator's cycle), so that no test ever waits for storage: every vertex comes from the
 * cache with timeout 0. Publishes geofence_status (LOADING while a changed fence is read, READY
 * with the checksum of the fence in use).
 *
 * What it needs of its navigator (home position, global position, land-detected record, the
 * handle for operator texts) comes through GeofenceNavigator, so tests can fill it.
 *
 * Threads: everything runs in the navigator's task, except loadFromFile() (the shell's `fencefile`
 * verb) and printStatus() (the shell's `status`). The import uses blocking store calls of the same
 * client while the loader's asynchronous read may be outstanding; the fence list is rebuilt and
 * printed under one lock. Console lines carry the module name "navigator".
 */
#pragma once

#include <lib/dataman_client/navigation.h>

#include <lib/dataman_client/DatamanClient.hpp>
#include <lib/geo/MapProjection.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/geofence_status.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vyr/sem.h>
#include <vyr_common/atomic.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

/* What the geofence reads of the navigator that owns it; the records live in the navigator. */
class GeofenceNavigator
{
public:
	virtual const home_position_s *get_home_position() = 0;
	virtual const vehicle_global_position_s *get_global_position() = 0;
	virtual const vehicle_land_detected_s *get_land_detected() = 0;
	/* Handle for operator texts on mavlink_log (see mavlink_vasprintf). */
	virtual orb_advert_t *get_mavlink_log_pub() = 0;

protected:
	~GeofenceNavigator() = default;
};

class Geofence : public ModuleParams
{
public:
	/* The fence file on the SD card: loaded at the start and on request. */
	static constexpr char kGeofenceFile[] = "/fs/microsd/etc/geofence.txt";

	/* parent: the navigator's parameter holder; navigator: its records. Builds the store cache
	 * (its client asks the store for an id, waiting up to 1 s) and advertises geofence_status. */
	Geofence(ModuleParams *parent, GeofenceNavigator *navigator);
	~Geofence() override;

	Geofence(const Geofence &) = delete;
	Geofence &operator=(const Geofence &) = delete;

	/* Advances the loader by one step; once per navigator cycle, after that cycle's tests. */
	void run();

	/* Requests a reload of the fence (the mission's geofence_id changed). */
	void updateFence() { _initiate_fence_updated.store(true); }

	/* Inside every usable fence and the altitude band. Every point passes while a changed fence
	 * is being loaded and when there is no usable fence. */
	virtual bool isInsidePolygonOrCircle(double lat, double lon, float altitude);

	/* Horizontal distance to home below GF_MAX_HOR_DIST (true without a limit or a valid home). */
	bool isCloserThanMaxDistToHome(double lat, double lon, float altitude);

	/* Height above home below GF_MAX_VER_DIST (true without a limit or a valid home altitude). */
	bool isBelowMaxAltitude(float altitude);

	/* The three tests above in the order distance, height, fences; stops at the first false. */
	bool checkPointAgainstAllGeofences(double lat, double lon, float altitude);

	/* Whether the limits or GF_ACTION (return mode) need a home position. */
	bool isHomeRequired();

	bool valid() { return true; }

	/* Imports /fs/microsd/etc/geofence.txt (whatever filename says) as one inclusion polygon into
	 * the area not in use, then names it in the fence state record. 0 on success, -1 on failure
	 * (the stored state is unchanged when the failure comes before that last write). */
	int loadFromFile(const char *filename);

	/* One INFO line with the counts of usable fences and the polygons' total vertices. */
	void printStatus();

	int getGeofenceAction() { return _param_gf_action.get(); }
	int getSource() { return _param_gf_source.get(); }
	float getMaxHorDistHome() { return _param_gf_max_hor_dist.get(); }
	bool getPredict() { return _param_gf_predict.get(); }

	/* One usable fence. */
	struct PolygonInfo {
		uint16_t fence_type;    /* NAV_CMD_FENCE_* of the fence (5001 to 5004) */
		uint16_t dataman_index; /* index of its first item */
		union {
			uint16_t vertex_count;
			float circle_radius;
		};
	};

	enum class DatamanState {
		UpdateRequestWait = 0,
		Read = 1,
		ReadWait = 2,
		Load = 3,
		Error = 4
	};

private:
	static constexpr hrt_abstime kImportTimeoutUs = 5000000;

	void _updateFence();
	bool admitted(const PolygonInfo &entry);
	bool checkPointAgainstPolygonCircle(const PolygonInfo &entry, double lat, double lon, float altitude);
	bool insidePolygon(const PolygonInfo &polygon, double lat, double lon, float altitude);
	bool insideCircle(const PolygonInfo &circle, double lat, double lon, float altitude);
	bool readFencePoint(uint16_t index, mission_fence_point_s &point);
	void publishStatus(uint8_t status);
	void operatorText(int severity, const char *text);

	GeofenceNavigator *const _navigator;

	PolygonInfo *_polygons{nullptr};
	int _num_polygons{0};
	vyr_mutex_t _polygons_lock; /* rebuild of the list against printStatus() */

	mission_stats_entry_s _stats{};      /* the last fence state record read */
	mission_stats_entry_s _stats_read{}; /* target of the asynchronous state read */

	DatamanState _dataman_state{DatamanState::UpdateRequestWait};
	DatamanState _error_state{DatamanState::UpdateRequestWait};
	DatamanCache _dataman_cache{"geofence_dm_cache_miss", 0};
	DatamanClient &_dataman_client{_dataman_cache.client()};

	vyr::atomic<float> _altitude_min{0.f};
	vyr::atomic<float> _altitude_max{0.f};

	MapProjection _projection_reference{};

	uint32_t _opaque_id{0};
	bool _fence_updated{true};
	vyr::atomic<bool> _initiate_fence_updated{true};

	vEDO::Publication<geofence_status_s> _geofence_status_pub{ORB_ID(geofence_status)};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::GF_ACTION>) _param_gf_action,
		(ParamInt<vyr::params::GF_SOURCE>) _param_gf_source,
		(ParamFloat<vyr::params::GF_MAX_HOR_DIST>) _param_gf_max_hor_dist,
		(ParamFloat<vyr::params::GF_MAX_VER_DIST>) _param_gf_max_ver_dist,
		(ParamBool<vyr::params::GF_PREDICT>) _param_gf_predict
	)
};
