/*
 * SimpleAnalyzer: a running average, minimum or maximum of samples for a message that summarises
 * a long interval (HIGH_LATENCY2). The sample count stops growing once it covers the window at
 * the given update rate, so an average then weighs new samples by 1/(n+1) without growing
 * further. A result that is not finite restarts the analyzer.
 *
 * No allocation; 16 bytes. The owner's thread only.
 */
#pragma once

#include <stdint.h>

class SimpleAnalyzer
{
public:
	enum Mode : uint8_t {
		AVERAGE = 0,
		MIN = 1,
		MAX = 2,
	};

	explicit SimpleAnalyzer(Mode mode, float window_s = 60.0f);

	/* No samples; the result is 0 (AVERAGE), FLT_MAX (MIN) or the smallest positive normal float
	 * (MAX, so that only positive samples raise it). */
	void reset();
	/* Adds a sample; update_rate is the rate (Hz) at which samples come. */
	void add_value(float val, float update_rate);
	bool valid() const { return _n > 0; }
	float get() const { return _result; }
	uint32_t count() const { return _n; }

	/* The result times scale, rounded half away from zero and limited to the output's range. */
	void get_scaled(uint8_t &ret, float scale = 1.0f) const;
	void get_scaled(int8_t &ret, float scale = 1.0f) const;

private:
	uint32_t _n{0};
	float _window{60.0f};
	Mode _mode{AVERAGE};
	float _result{0.0f};
};

/* Truncated into the output's range; out-of-range values take the nearest limit, NaN gives 0. */
void convert_limit_safe(float in, uint16_t &out);
void convert_limit_safe(float in, int16_t &out);
