/*
 * What a pilot checks on a flight, as plain values: where the vehicle is (the world's truth and the
 * estimator's belief, both as geographic positions) and whether a hover held its point. No console
 * and no process here: the flight tests of the host world and of the HIL simulator feed the same
 * checks from their own sources.
 */
#pragma once

#include "console_session.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace vyr_test
{

/* A position on the earth: degrees, and metres above mean sea level. */
struct GeoPosition {
	double lat_deg{NAN};
	double lon_deg{NAN};
	double alt_m{NAN};

	bool valid() const { return isfinite(lat_deg) && isfinite(lon_deg) && isfinite(alt_m); }
};

/* North, east and down in metres. */
struct Ned {
	double n{0};
	double e{0};
	double d{0};

	double horizontal() const { return sqrt(n * n + e * e); }
	double length() const { return sqrt(n * n + e * e + d * d); }
};

/* Where to is seen from from, on a sphere of the earth's mean radius: exact to millimetres over the
 * few hundred metres a test flies. */
inline Ned ned_between(const GeoPosition &from, const GeoPosition &to)
{
	constexpr double kEarthRadius_m = 6371000.0;
	constexpr double kDegToRad = M_PI / 180.0;
	Ned out;
	out.n = (to.lat_deg - from.lat_deg) * kDegToRad * kEarthRadius_m;
	out.e = (to.lon_deg - from.lon_deg) * kDegToRad * kEarthRadius_m * cos(from.lat_deg * kDegToRad);
	out.d = from.alt_m - to.alt_m;
	return out;
}

/* The numbers on the line of a text that starts with label (an empty list when there is none). */
inline std::vector<double> numbers_after(const std::string &text, const std::string &label)
{
	std::vector<double> values;
	const std::string all = "\n" + text;
	const size_t at = all.find("\n" + label);

	if (at == std::string::npos) {
		return values;
	}

	const char *p = all.c_str() + at + 1 + label.size();

	for (;;) {
		char *end = nullptr;
		const double v = strtod(p, &end);

		if (end == p) {
			return values;
		}

		values.push_back(v);
		p = end;
	}
}

/* The host world's position from what `hostsim status` printed ("position: <lat> <lon> <alt> m"). */
inline GeoPosition world_position(const std::string &status)
{
	const std::vector<double> v = numbers_after(status, "position: ");
	return v.size() == 3 ? GeoPosition{v[0], v[1], v[2]} : GeoPosition{};
}

/* The estimator's global position from a vehicle_global_position record (invalid unless both its
 * horizontal and its vertical parts are). */
inline GeoPosition estimated_position(const Record &r)
{
	if (!r.found() || r.text("lat_lon_valid") != "True" || r.text("alt_valid") != "True") {
		return GeoPosition{};
	}

	return GeoPosition{strtod(r.text("lat").c_str(), nullptr), strtod(r.text("lon").c_str(), nullptr),
			   strtod(r.text("alt").c_str(), nullptr)};
}

/*
 * A hover seen from outside: samples of the true and the estimated position over a span of the
 * firmware's time. The held point is the true position of the first sample; the vehicle holds it
 * when no later true position is farther from it than a tolerance, and the estimate is good when
 * it never strays from the truth by more than another.
 */
class HoverCheck
{
public:
	/* A sample at time_us of the firmware's clock; samples with an invalid position are counted
	 * as such and otherwise left out. */
	void add(uint64_t time_us, const GeoPosition &truth, const GeoPosition &estimate)
	{
		if (!truth.valid() || !estimate.valid()) {
			_invalid++;
			return;
		}

		if (_samples == 0) {
			_first_us = time_us;
			_held = truth;
		}

		_last_us = time_us;
		_samples++;
		const double drift = ned_between(_held, truth).length();
		const double error = ned_between(truth, estimate).length();
		_max_drift_m = drift > _max_drift_m ? drift : _max_drift_m;
		_max_error_m = error > _max_error_m ? error : _max_error_m;
		const double height = truth.alt_m;
		_min_alt_m = _samples == 1 || height < _min_alt_m ? height : _min_alt_m;
		_max_alt_m = _samples == 1 || height > _max_alt_m ? height : _max_alt_m;
	}

	int samples() const { return _samples; }
	int invalid_samples() const { return _invalid; }
	/* From the first to the last valid sample, seconds of the firmware's clock. */
	double span_s() const { return _samples == 0 ? 0.0 : static_cast<double>(_last_us - _first_us) * 1e-6; }
	const GeoPosition &held_point() const { return _held; }
	/* The largest distance of the true position from the held point. */
	double max_drift_m() const { return _max_drift_m; }
	/* The largest distance of the estimate from the truth. */
	double max_estimate_error_m() const { return _max_error_m; }
	/* The lowest and highest true altitude (metres above mean sea level). */
	double min_alt_m() const { return _min_alt_m; }
	double max_alt_m() const { return _max_alt_m; }

private:
	int _samples{0};
	int _invalid{0};
	uint64_t _first_us{0};
	uint64_t _last_us{0};
	GeoPosition _held;
	double _max_drift_m{0};
	double _max_error_m{0};
	double _min_alt_m{NAN};
	double _max_alt_m{NAN};
};

} // namespace vyr_test
