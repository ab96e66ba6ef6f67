/*
 * GNSS: position and velocity, fused against the state of LPE_GPS_DELAY ago. The first
 * initialisation sets the altitude origin and, without one, the global origin of the local frame.
 */
#define MODULE_NAME "local_position_estimator"

#include "../BlockLocalPositionEstimator.hpp"

namespace
{
constexpr uint32_t REQ_GPS_INIT_COUNT = 10;
constexpr uint32_t GPS_TIMEOUT = 1000000;   // us
}

void BlockLocalPositionEstimator::gpsInit()
{
	const sensor_gps_s &gps = _sub_gps.get();
	const uint8_t nSat = gps.satellites_used;
	const float eph = gps.eph;
	const float epv = gps.epv;
	const uint8_t fix_type = gps.fix_type;

	// A poor fix restarts the count, so the samples averaged below, at least 11, are consecutive
	// good ones. gpsCorrect does not repeat these checks; there the reported accuracy acts through
	// R.
	if (nSat < 6 || eph > _param_lpe_eph_max.get() || epv > _param_lpe_epv_max.get() || fix_type < 3) {
		_gpsStats.reset();
		return;
	}

	// Kept in double: near 47 degrees a float steps by about 3.8e-6 degrees, roughly 0.4 m on the
	// ground.
	Vector<double, n_y_gps> y;

	if (gpsMeasure(y) != 0) {
		_gpsStats.reset();
		return;
	}

	if (_gpsStats.getCount() > REQ_GPS_INIT_COUNT) {
		const double gpsLat = _gpsStats.getMean()(0);
		const double gpsLon = _gpsStats.getMean()(1);
		const float gpsAlt = static_cast<float>(_gpsStats.getMean()(2));

		_sensorTimeout &= ~SENSOR_GPS;
		_sensorFault &= ~SENSOR_GPS;
		_gpsStats.reset();

		// The origins are set on the first initialisation. One that follows a timeout only clears
		// the sensor flags, so the local frame does not jump when GNSS returns.
		if (!_receivedGps) {
			_receivedGps = true;
			// z points down, so adding it takes off the height already flown: at 500 m with z =
			// -20 the origin is 480 m. gpsCorrect then turns 500 m back into -20.
			_gpsAltOrigin = gpsAlt + _x(X_z);

			if (!_map_ref.isInitialized()) {
				// The origin is where the vehicle was when the estimate's position was zero.
				double lat = gpsLat;
				double lon = gpsLon;
				// reproject needs a reference, so the map is first centred on the vehicle and then
				// moved to the point found. With an estimate of x = 30 m north, that point lies 30
				// m south of the vehicle.
				_map_ref.initReference(gpsLat, gpsLon, hrt_absolute_time());
				_map_ref.reproject(-_x(X_x), -_x(X_y), lat, lon);
				_map_ref.initReference(lat, lon, hrt_absolute_time());

				_time_origin = _timeStamp;
				// Overwrites the altitude origin baroInit may have set, since this one is above
				// mean sea level.
				_altOrigin = _gpsAltOrigin;
				_altOriginInitialized = true;
				_altOriginGlobal = true;

				info("%sglobal origin init (gps) : lat %6.2f lon %6.2f alt %5.1f m", msg_label, lat, lon,
				     static_cast<double>(_gpsAltOrigin));
			}

			console("%sgps init lat %6.2f lon %6.2f alt %5.1f m", msg_label, gpsLat, gpsLon, static_cast<double>(gpsAlt));
		}
	}
}

int BlockLocalPositionEstimator::gpsMeasure(Vector<double, n_y_gps> &y)
{
	const sensor_gps_s &gps = _sub_gps.get();
	y.setZero();
	y(0) = gps.latitude_deg;
	y(1) = gps.longitude_deg;
	y(2) = gps.altitude_msl_m;
	y(3) = static_cast<double>(gps.vel_n_m_s);
	y(4) = static_cast<double>(gps.vel_e_m_s);
	y(5) = static_cast<double>(gps.vel_d_m_s);
	_gpsStats.update(y);
	// Stamped with the estimator's own time, where the barometer uses its sample's. gpsInit gets
	// here only past its quality checks, so poor fixes do not refresh it.
	_time_last_gps = _timeStamp;
	return 0;
}

void BlockLocalPositionEstimator::gpsCorrect()
{
	Vector<double, n_y_gps> y_global;

	if (gpsMeasure(y_global) != 0) {
		return;
	}

	float px = 0.f;
	float py = 0.f;
	_map_ref.project(y_global(0), y_global(1), px, py);

	Vector<float, n_y_gps> y;
	y(Y_gps_x) = px;
	y(Y_gps_y) = py;
	// The difference is taken in double and only then narrowed; the sign turns height into the
	// down axis.
	y(Y_gps_z) = -static_cast<float>(y_global(2) - static_cast<double>(_gpsAltOrigin));
	y(Y_gps_vx) = static_cast<float>(y_global(3));
	y(Y_gps_vy) = static_cast<float>(y_global(4));
	y(Y_gps_vz) = static_cast<float>(y_global(5));

	Matrix<float, n_y_gps, n_x> C;
	C.setZero();
	C(Y_gps_x, X_x) = 1;
	C(Y_gps_y, X_y) = 1;
	C(Y_gps_z, X_z) = 1;
	C(Y_gps_vx, X_vx) = 1;
	C(Y_gps_vy, X_vy) = 1;
	C(Y_gps_vz, X_vz) = 1;

	const sensor_gps_s &gps = _sub_gps.get();
	// Despite their names these are standard deviations, squared into R below. A reported 3 m over
	// a parameter of 1 m gives a variance of 9; a reported 0.5 m gives 1.
	const float var_xy = fmaxf(gps.eph, _param_lpe_gps_xy.get());
	const float var_z = fmaxf(gps.epv, _param_lpe_gps_z.get());
	const float var_vxy = fmaxf(gps.s_variance_m_s, _param_lpe_gps_vxy.get());
	const float var_vz = fmaxf(gps.s_variance_m_s, _param_lpe_gps_vz.get());

	SquareMatrix<float, n_y_gps> R;
	R.setZero();
	R(0, 0) = var_xy * var_xy;
	R(1, 1) = var_xy * var_xy;
	R(2, 2) = var_z * var_z;
	R(3, 3) = var_vxy * var_vxy;
	R(4, 4) = var_vxy * var_vxy;
	R(5, 5) = var_vz * var_vz;

	// The receiver's solution is late: compare it with the state of that time.
	uint8_t i_hist = 0;

	// Leaves with neither a correction nor a fault change when no history index is available for
	// the delay.
	if (getDelayPeriods(_param_lpe_gps_delay.get(), &i_hist) < 0) {
		return;
	}

	const Vector<float, n_x> x0 = _xDelay.get(i_hist);

	Innovation<n_y_gps> innov;
	innovate(y, C, R, x0, innov);

	estimator_innovations_s &innovations = _pub_innov.get();
	estimator_innovations_s &variances = _pub_innov_var.get();
	innovations.gps_hpos[0] = innov.r(0);
	innovations.gps_hpos[1] = innov.r(1);
	innovations.gps_vpos = innov.r(2);
	innovations.gps_hvel[0] = innov.r(3);
	innovations.gps_hvel[1] = innov.r(4);
	innovations.gps_vvel = innov.r(5);
	variances.gps_hpos[0] = innov.S(0, 0);
	variances.gps_hpos[1] = innov.S(1, 1);
	variances.gps_vpos = innov.S(2, 2);
	variances.gps_hvel[0] = innov.S(3, 3);
	variances.gps_hvel[1] = innov.S(4, 4);
	variances.gps_vvel = innov.S(5, 5);

	// GNSS is trusted far beyond the usual bound: only a gross disagreement is a fault.
	if (innov.beta / BETA_TABLE[n_y_gps] > 1.0e2f) {
		if (setFault(SENSOR_GPS)) {
			critical("%sgps fault %3g %3g %3g %3g %3g %3g", msg_label,
				 static_cast<double>(innov.r(0) * innov.r(0) / innov.S_I(0, 0)),
				 static_cast<double>(innov.r(1) * innov.r(1) / innov.S_I(1, 1)),
				 static_cast<double>(innov.r(2) * innov.r(2) / innov.S_I(2, 2)),
				 static_cast<double>(innov.r(3) * innov.r(3) / innov.S_I(3, 3)),
				 static_cast<double>(innov.r(4) * innov.r(4) / innov.S_I(4, 4)),
				 static_cast<double>(innov.r(5) * innov.r(5) / innov.S_I(5, 5)));
		}

	} else if (clearFault(SENSOR_GPS)) {
		info("%sGPS OK", msg_label);
	}

	// Corrected even while faulty.
	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::gpsCheckTimeout()
{
	if (_timeStamp - _time_last_gps > GPS_TIMEOUT) {
		// Without this test the message and the reset would repeat on every check until GNSS
		// returns.
		if (!(_sensorTimeout & SENSOR_GPS)) {
			_sensorTimeout |= SENSOR_GPS;
			_gpsStats.reset();
			critical("%sGPS timeout ", msg_label);
		}
	}
}
