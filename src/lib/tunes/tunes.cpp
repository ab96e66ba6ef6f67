// Turns tune requests into a sequence of tones that a caller fetches one at a time. A request,
// through set_control() or set_string(), selects either a single custom tone or a string of note
// commands and sets the volume. Each get_next_note() call then resumes at the shared cursor
// _next_tune, applies setting commands such as octave, tempo and length as it meets them, and
// returns at the first note or rest. Those settings last until the pass ends, and a repeating tune
// starts again from the defaults. The end of a tune that does not repeat, or a command that can't
// be parsed, clears the parser, so the next call reports Stop.
#define MODULE_NAME "tunes"

#include "tunes.h"

#include <lib/circuit_breaker/circuit_breaker.h>
#include <vyr_common/log.h>

#include <math.h>

namespace
{

// Microseconds of a whole note at a tempo of one quarter note per minute.
constexpr unsigned WHOLE_NOTE_US_AT_TEMPO_1 = 240'000'000u;

// Numbers in a tune string saturate here; every command refuses or clamps values this large.
constexpr unsigned NUMBER_LIMIT = 1'000'000u;

constexpr uint8_t limit_volume(uint8_t volume)
{
	return volume > tune_control_s::VOLUME_LEVEL_MAX ? tune_control_s::VOLUME_LEVEL_MAX : volume;
}

} // namespace

Tunes::Tunes() : Tunes(4, NoteMode::NORMAL, 4, 120) {}

// Only the octave is clamped here. A default tempo or note length of 0 is accepted, and the
// duration functions guard their divisions against it.
Tunes::Tunes(unsigned default_note_length, NoteMode default_note_mode, unsigned default_octave,
	     unsigned default_tempo) :
	_default_note_length(default_note_length),
	_default_note_mode(default_note_mode),
	_default_octave(default_octave > TUNE_MAX_OCTAVE ? TUNE_MAX_OCTAVE : default_octave),
	_default_tempo(default_tempo)
{
	// The breaker's state is stored here, and get_next_note() tests the stored result instead of
	// asking the breaker again.
	_tunes_disabled = circuit_breaker_enabled("CBRK_BUZZER", CBRK_BUZZER_KEY);
	reset_parser();
}

void Tunes::reset_note_settings()
{
	_note_length = _default_note_length;
	_note_mode = _default_note_mode;
	_octave = _default_octave;
	_tempo = _default_tempo;
}

// Leaves _repeat and _volume alone, so callers that end or replace a tune clear _repeat
// themselves.
void Tunes::reset_parser()
{
	_next_tune = nullptr;
	_tune = nullptr;
	_tune_start_ptr = nullptr;
	_using_custom_msg = false;
	_current_tune_id = NO_TUNE;
	reset_note_settings();
}

// Keeps the pointer and does not copy the text, so the string must stay valid while it plays. Also
// used to begin another pass, which is why _repeat is not touched here.
void Tunes::start_tune(const char *tune)
{
	_tune = tune;
	_tune_start_ptr = tune;
	_next_tune = tune;
	_pass_has_time = false;
	reset_note_settings();
}

Tunes::ControlResult Tunes::set_control(const tune_control_s &tune_control)
{
	const unsigned tune_id = tune_control.tune_id;

	if (tune_id >= NUMBER_OF_TUNES) {
		return ControlResult::InvalidTune;
	}

	// The table is indexed only while playing, because _current_tune_id is NO_TUNE after a reset.
	if (playing() && !tune_control.tune_override && !_default_tunes_interruptable[_current_tune_id]) {
		return ControlResult::WouldInterrupt;
	}

	// Applies even with tune_override set: a built-in tune asked for again goes on instead of
	// restarting. Custom tones are exempt, since two of them can differ in pitch and length.
	if (playing() && tune_id != CUSTOM_TUNE && static_cast<int>(tune_id) == _current_tune_id) {
		return ControlResult::AlreadyPlaying;
	}

	_repeat = false;
	// Must come before the new request is stored, as it clears _using_custom_msg and the tune id.
	reset_parser();
	_volume = limit_volume(tune_control.volume);

	if (tune_id == CUSTOM_TUNE) {
		_frequency = tune_control.frequency;
		_duration = tune_control.duration;
		_silence = tune_control.silence;
		_using_custom_msg = true;

	} else {
		start_tune(_default_tunes[tune_id]);
	}

	_current_tune_id = static_cast<int>(tune_id);
	return ControlResult::Success;
}

Tunes::ControlResult Tunes::set_string(const char *string, uint8_t volume)
{
	if (string == nullptr) {
		return ControlResult::InvalidTune;
	}

	// Unlike set_control(), this refuses while anything is playing, interruptable or not.
	if (playing()) {
		return ControlResult::WouldInterrupt;
	}

	_repeat = false;
	reset_parser();
	_volume = limit_volume(volume);
	start_tune(string);
	// A caller's string plays like a custom tone: any request may interrupt it.
	_current_tune_id = CUSTOM_TUNE;
	return ControlResult::Success;
}

Tunes::Status Tunes::get_next_note(unsigned &frequency, unsigned &duration, unsigned &silence, uint8_t &volume)
{
	const Status status = get_next_note(frequency, duration, silence);
	// Rests, the end of a tune and errors all leave frequency at 0 and so report volume 0.
	volume = (frequency != 0 && duration != 0) ? _volume : 0;
	return status;
}

Tunes::Status Tunes::get_next_note(unsigned &frequency, unsigned &duration, unsigned &silence)
{
	frequency = 0;
	duration = 0;
	silence = 0;

	if (_tunes_disabled) {
		_repeat = false;
		reset_parser();
		return Status::Stop;
	}

	if (_using_custom_msg) {
		// The flag is cleared so that the tone is returned once; the next call finds no string and
		// stops.
		_using_custom_msg = false;
		frequency = _frequency;
		duration = _duration;
		silence = _silence;
		return Status::Continue;
	}

	if (_next_tune == nullptr) {
		// Nothing (more) to play: a custom tone was returned, or no tune was started.
		_repeat = false;
		reset_parser();
		return Status::Stop;
	}

	for (;;) {
		const char c = next_char();
		// Taken after next_char() has skipped blanks, so an error message starts at the command
		// itself.
		const char *const command = _next_tune;

		if (c == '\0') {
			return end_of_tune();
		}

		_next_tune++;

		switch (c) {
		case '<':
			if (_octave > 0) {
				_octave--;
			}

			break;

		case '>':
			if (_octave < TUNE_MAX_OCTAVE) {
				_octave++;
			}

			break;

		case 'A':
		case 'B':
		case 'C':
		case 'D':
		case 'E':
		case 'F':
		case 'G': {
				unsigned note = _note_tab[c - 'A'] + 12 * _octave + 1;
				const char accidental = next_char();

				if (accidental == '#' || accidental == '+') {
					_next_tune++;

					if (note < TUNE_MAX_NOTE) {
						note++;
					}

				} else if (accidental == '-') {
					_next_tune++;

					if (note > 1) {
						note--;
					}
				}

				// A length after the note applies to this note only; a missing one or 0 falls back
				// to the L setting.
				unsigned note_length = next_number();

				if (note_length == 0) {
					note_length = _note_length;
				}

				frequency = note_frequency(note);
				duration = note_duration(silence, note_length, next_dots());
				return note_returned(duration, silence);
			}

		case 'L': {
				const unsigned note_length = next_number();

				if (note_length == 0) {
					return tune_error(command);
				}

				_note_length = note_length;
				break;
			}

		case 'M': {
				const char mode = next_char();

				// The cursor must not step past the terminator when the string ends right after M.
				if (mode != '\0') {
					_next_tune++;
				}

				switch (mode) {
				case 'B': _repeat = true; break;

				case 'F': _repeat = false; break;

				case 'L': _note_mode = NoteMode::LEGATO; break;

				case 'N': _note_mode = NoteMode::NORMAL; break;

				case 'S': _note_mode = NoteMode::STACCATO; break;

				default: return tune_error(command);
				}

				break;
			}

		case 'N': {
				const unsigned note = next_number();

				if (note > TUNE_MAX_NOTE) {
					return tune_error(command);
				}

				// N0, or N without a number, is a rest of the current L length, whereas P without
				// a number rests for a whole note.
				if (note == 0) {
					silence = rest_duration(_note_length, next_dots());
					return note_returned(0, silence);
				}

				frequency = note_frequency(note);
				duration = note_duration(silence, _note_length, next_dots());
				return note_returned(duration, silence);
			}

		case 'O': {
				const unsigned octave = next_number();
				_octave = octave > TUNE_MAX_OCTAVE ? TUNE_MAX_OCTAVE : octave;
				break;
			}

		case 'P': {
				const unsigned rest_length = next_number();
				silence = rest_duration(rest_length, next_dots());
				return note_returned(0, silence);
			}

		case 'T': {
				const unsigned tempo = next_number();

				if (tempo < TUNE_MIN_TEMPO || tempo > TUNE_MAX_TEMPO) {
					return tune_error(command);
				}

				_tempo = tempo;
				break;
			}

		default:
			return tune_error(command);
		}
	}
}

Tunes::Status Tunes::note_returned(unsigned duration, unsigned silence)
{
	if (duration != 0 || silence != 0) {
		_pass_has_time = true;
	}

	return Status::Continue;
}

Tunes::Status Tunes::end_of_tune()
{
	// A repeating tune starts over, unless a whole pass took no time at all: repeating that
	// would have the driver call back at once, without end.
	if (_repeat && _pass_has_time) {
		// This Continue carries no tone: all outputs are still 0, and the first note of the new
		// pass comes with the next call.
		start_tune(_tune_start_ptr);
		return Status::Continue;
	}

	_repeat = false;
	reset_parser();
	return Status::Stop;
}

Tunes::Status Tunes::tune_error(const char *where)
{
	VYR_WARN("Tune error at: %s", where);
	_repeat = false;
	reset_parser();
	return Status::Error;
}

// Returns the next significant character in upper case without consuming it; callers advance
// _next_tune themselves. The unsigned cast keeps bytes above 0x7f from comparing as negative and
// being skipped as blanks.
char Tunes::next_char()
{
	// Blanks and control characters between and inside commands are ignored.
	while (*_next_tune != '\0' && (static_cast<unsigned char>(*_next_tune) <= ' ' || *_next_tune == 0x7f)) {
		_next_tune++;
	}

	const char c = *_next_tune;
	return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Returns 0 both for a written 0 and for no digits at all. Blanks between digits are skipped too,
// so "1 6" reads as 16. Saturating after each digit keeps the multiplication from overflowing.
unsigned Tunes::next_number()
{
	unsigned number = 0;

	for (char c = next_char(); c >= '0' && c <= '9'; c = next_char()) {
		number = number * 10 + static_cast<unsigned>(c - '0');

		if (number > NUMBER_LIMIT) {
			number = NUMBER_LIMIT;
		}

		_next_tune++;
	}

	return number;
}

unsigned Tunes::next_dots()
{
	unsigned dots = 0;

	while (next_char() == '.') {
		_next_tune++;
		dots++;
	}

	return dots;
}

// The silence is cut from the note's own period, and dots then lengthen only the sounding part. At
// tempo 120 a quarter note has 500000 us: in NORMAL mode 62500 us are silent and 437500 us sound,
// and one dot adds 218750 us for 656250 us. A note_length larger than the whole note's
// microseconds gives 0.
unsigned Tunes::note_duration(unsigned &silence, unsigned note_length, unsigned dots) const
{
	const unsigned whole_note_us = (_tempo == 0) ? 0 : WHOLE_NOTE_US_AT_TEMPO_1 / _tempo;
	unsigned period = whole_note_us / (note_length == 0 ? 1 : note_length);

	switch (_note_mode) {
	case NoteMode::NORMAL:
		silence = period / 8;
		break;

	case NoteMode::STACCATO:
		silence = period / 4;
		break;

	case NoteMode::LEGATO:
	default:
		silence = 0;
		break;
	}

	period -= silence;

	// Each dot adds half of the previous extension, so the total stays below twice the undotted
	// time, and the loop ends once the extension reaches 0, however many dots follow.
	for (unsigned extension = period / 2; dots > 0 && extension > 0; dots--, extension /= 2) {
		period += extension;
	}

	return period;
}

unsigned Tunes::rest_duration(unsigned rest_length, unsigned dots) const
{
	const unsigned whole_note_us = (_tempo == 0) ? 0 : WHOLE_NOTE_US_AT_TEMPO_1 / _tempo;
	unsigned period = whole_note_us / (rest_length == 0 ? 1 : rest_length);

	for (unsigned extension = period / 2; dots > 0 && extension > 0; dots--, extension /= 2) {
		period += extension;
	}

	return period;
}

// Twelve steps double the frequency: note 34 gives 440 Hz, note 47 gives 932 Hz.
unsigned Tunes::note_frequency(unsigned note)
{
	// Equal temperament around note 46 = 880 Hz, to the nearest hertz.
	return static_cast<unsigned>(lround(880.0 * exp2((static_cast<double>(note) - 46.0) / 12.0)));
}
