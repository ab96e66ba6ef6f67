#define MODULE_NAME "mavlink"

#include "tune_publisher.h"

#include <vyr_common/log.h>

#include <string.h>

Tunes TunePublisher::make_parser()
{
	return Tunes(4, Tunes::NoteMode::NORMAL, 4, 120);
}

TunePublisher::TunePublisher() :
	_tunes(make_parser())
{
}

void TunePublisher::set_tune_string(const char *tune, hrt_abstime now)
{
	const size_t length = strnlen(tune, kTuneBufferSize);

	if (length >= kTuneBufferSize) {
		VYR_ERR("Tune string too long.");
		return;
	}

	// The parser refuses a new string while one plays: a fresh parser drops the old tune (and its
	// settings) before the buffer it reads from changes.
	_tunes = make_parser();
	memcpy(_tune_buffer, tune, length);
	_tune_buffer[length] = '\0';
	_tunes.set_string(_tune_buffer, kVolume);
	_next_publish_time = now;
}

void TunePublisher::publish_next_tune(hrt_abstime now)
{
	if (_next_publish_time == 0 || now < _next_publish_time) {
		return;
	}

	unsigned frequency = 0;
	unsigned duration = 0;
	unsigned silence = 0;
	uint8_t volume = 0;

	if (_tunes.get_next_note(frequency, duration, silence, volume) == Tunes::Status::Continue) {
		tune_control_s note{};
		note.timestamp = now;
		note.frequency = static_cast<uint16_t>(frequency);
		note.duration = duration;
		note.silence = silence;
		note.tune_id = 0; // a custom tone
		note.tune_override = false;
		note.volume = volume;
		_tune_control_pub.publish(note);
		_next_publish_time = now + duration + silence;

	} else {
		_next_publish_time = 0;
	}
}
