// Folds samples into one running result, which reset() starts at a value that suits the mode.
// get_scaled() reads it as an 8-bit integer, and the separate convert_limit_safe() functions limit
// any float to 16 bits.
#define MODULE_NAME "mavlink"

#include "simple_analyzer.h"

#include <vyr_common/log.h>

#include <float.h>
#include <math.h>

namespace
{

float int_round(float v)
{
	// Only shifts by a half; the caller's cast drops the fraction: 2.5 becomes 3.0, -1.6 becomes
	// -2.1 and then -2.
	return v >= 0.0f ? v + 0.5f : v - 0.5f;
}

} // namespace

SimpleAnalyzer::SimpleAnalyzer(Mode mode, float window_s) :
	_window(window_s),
	_mode(mode)
{
	reset();
}

void SimpleAnalyzer::reset()
{
	_n = 0;

	switch (_mode) {
	case AVERAGE:
		_result = 0.0f;
		break;

	case MIN:
		_result = FLT_MAX;
		break;

	case MAX:
		_result = FLT_MIN;
		break;

	default:
		VYR_ERR("SimpleAnalyzer: Unknown mode.");
	}
}

void SimpleAnalyzer::add_value(float val, float update_rate)
{
	switch (_mode) {
	case AVERAGE:
		// An average of 2 over 3 samples and a new 6 give (2 x 3 + 6) / 4 = 3.
		_result = (_result * static_cast<float>(_n) + val) / static_cast<float>(_n + 1u);
		break;

	case MIN:
		if (val < _result) {
			_result = val;
		}

		break;

	case MAX:
		if (val > _result) {
			_result = val;
		}

		break;
	}

	// At 10 Hz and 60 s the count stops at 600.
	if (static_cast<float>(_n) < update_rate * _window && update_rate > 1.0f) {
		_n++;
	}

	if (!isfinite(_result)) {
		reset();
	}
}

void SimpleAnalyzer::get_scaled(uint8_t &ret, float scale) const
{
	const float v = int_round(_result * scale);
	// Limited before the cast, which is undefined for values out of range.
	ret = v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

void SimpleAnalyzer::get_scaled(int8_t &ret, float scale) const
{
	const float v = int_round(_result * scale);
	ret = v <= -128.0f ? -128 : v >= 127.0f ? 127 : static_cast<int8_t>(v);
}

void convert_limit_safe(float in, uint16_t &out)
{
	out = isnan(in) ? 0 : in > 65535.0f ? UINT16_MAX : in < 0.0f ? 0 : static_cast<uint16_t>(in);
}

void convert_limit_safe(float in, int16_t &out)
{
	out = isnan(in) ? 0 : in > 32767.0f ? INT16_MAX : in < -32768.0f ? INT16_MIN : static_cast<int16_t>(in);
}
