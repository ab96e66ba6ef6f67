/*
 * TunePublisher: plays a tune string received over MAVLink on the vehicle's buzzer by publishing
 * it note by note on tune_control (one record per note, custom tone, volume 20), each note when
 * the previous one and its silence are over. The link's receive loop calls publish_next_tune()
 * on every pass, so the timing follows that loop (about 10 ms).
 *
 * A new tune replaces the one playing at once. Receive thread only.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/tunes/tunes.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/tune_control.h>

#include <stddef.h>

class TunePublisher
{
public:
	static constexpr size_t kTuneBufferSize = 248; // the longest tune string a message carries, terminated
	static constexpr uint8_t kVolume = 20;

	TunePublisher();

	/* Starts the tune (replacing one that plays) with its first note due at now. A string of more
	 * than 247 characters is refused with an ERROR line. */
	void set_tune_string(const char *tune, hrt_abstime now);

	/* Publishes the next note when it is due; the end of the tune (or a malformed rest of it)
	 * stops playing. */
	void publish_next_tune(hrt_abstime now);

	/* Nothing left to play. */
	bool idle() const { return _next_publish_time == 0; }

private:
	static Tunes make_parser();

	Tunes _tunes;
	char _tune_buffer[kTuneBufferSize] {};
	hrt_abstime _next_publish_time{0};
	vEDO::Publication<tune_control_s> _tune_control_pub{ORB_ID(tune_control)};
};
