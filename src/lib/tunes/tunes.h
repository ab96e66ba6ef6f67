/*
 * Tunes: turns tune requests (tune_control records or tune strings) into a sequence of notes,
 * each a frequency, a duration and the silence after it, for a tone driver to play.
 *
 * The tune language, read left to right, letters in either case, blanks skipped:
 *   A to G   a note in the current octave; '#' or '+' after it raises it a semitone, '-' lowers
 *            it; then an optional length (4 = quarter note; none or 0: the current length) and
 *            dots, each adding half of the previous extension.
 *   L n      the current note length (n > 0).
 *   O n      octave n (0 to 6); '<' and '>' step one octave down or up.
 *   N n      note number n (1 to 84) at the current length; N0 is a rest.
 *   P n      a pause of length n (with dots).
 *   T n      tempo n (32 to 255 quarter notes per minute).
 *   MB / MF  repeat the tune without end / play it once;
 *   ML / MN / MS  legato (no gap between notes), normal (1/8 of a note silent), staccato (1/4).
 *
 * A driver calls set_control() (or set_string()) and then get_next_note() after each note until
 * it returns Stop or Error. Not locked: owned by one driver.
 */
#pragma once

#include <vEDO/topics/tune_control.h>

#include <errno.h>
#include <stdint.h>

class Tunes
{
public:
	enum class NoteMode {
		NORMAL = 0,
		LEGATO = 1,
		STACCATO = 2,
	};

	enum class ControlResult {
		Success = 0,
		AlreadyPlaying = 1,       // the requested built-in tune is playing already
		InvalidTune = -EINVAL,    // no such tune
		WouldInterrupt = -EBUSY,  // a tune that may not be interrupted is playing
	};

	enum class Status {
		Continue = 1, // a note was returned; call again after it
		Stop = 0,     // the tune is over (or nothing is playing)
		Error = -1,   // the tune string is malformed; playing stopped
	};

	/* The tone alarm's defaults: quarter notes, NORMAL, octave 4, tempo 120. */
	Tunes();

	/* Defaults that each tune starts from. All tunes are silent while the buzzer's circuit
	 * breaker (CBRK_BUZZER) is engaged when the object is created. */
	Tunes(unsigned default_note_length, NoteMode default_note_mode, unsigned default_octave, unsigned default_tempo);

	/*
	 * Starts the tune of a tune_control request: tune_id 0 plays one custom tone (frequency,
	 * duration and silence of the record), 1 to 19 a built-in tune. The volume is limited to 100.
	 */
	ControlResult set_control(const tune_control_s &tune_control);

	/*
	 * Starts the caller's tune string with the volume (limited to 100). The string is read while
	 * it plays: it must outlive the tune. Success, InvalidTune for a null string, or
	 * WouldInterrupt while another tune plays. A string tune may be interrupted.
	 */
	ControlResult set_string(const char *string, uint8_t volume);

	/*
	 * The next note: frequency (Hz; 0 for a pause), duration (us of sound) and silence (us after
	 * it). Continue with a note; Stop at the end of the tune (all three 0); Error for a malformed
	 * string (all three 0, tune dropped, a warning names the rest of the string).
	 */
	Status get_next_note(unsigned &frequency, unsigned &duration, unsigned &silence);

	/* The same, with the volume of the tune for a sounding note and 0 for a pause. */
	Status get_next_note(unsigned &frequency, unsigned &duration, unsigned &silence, uint8_t &volume);

	/* Built-in tunes by tune_id (index 0, the custom tone, is empty) and whether a request
	 * without tune_override may interrupt each of them. */
	static constexpr unsigned NUMBER_OF_TUNES = tune_control_s::NUMBER_OF_TUNES;
	static const char *const _default_tunes[NUMBER_OF_TUNES];
	static const bool _default_tunes_interruptable[NUMBER_OF_TUNES];

private:
	static constexpr unsigned TUNE_MAX_OCTAVE = 6;
	static constexpr unsigned TUNE_MAX_NOTE = 84;
	static constexpr unsigned TUNE_MIN_TEMPO = 32;
	static constexpr unsigned TUNE_MAX_TEMPO = 255;
	static constexpr int NO_TUNE = -1;
	static constexpr int CUSTOM_TUNE = 0;

	// Semitone offset of A to G from C.
	static constexpr uint8_t _note_tab[] = {9, 11, 0, 2, 4, 5, 7};

	bool playing() const { return _current_tune_id != NO_TUNE; }

	/* Drops the tune and restores the default settings (the repeat flag is left to the caller). */
	void reset_parser();

	// Tempo, octave, note length and mode back to their defaults.
	void reset_note_settings();

	/* Starts the string from its beginning with the default settings. */
	void start_tune(const char *tune);

	Status tune_error(const char *where);
	Status end_of_tune();
	/* Notes that the pass produced time (duration or silence); Continue. */
	Status note_returned(unsigned duration, unsigned silence);

	/* The next character that is not blank, in upper case, without taking it; 0 at the end. */
	char next_char();
	/* Takes the decimal number at the current position (0 when none; saturates). */
	unsigned next_number();
	/* Takes the dots at the current position; their count. */
	unsigned next_dots();

	unsigned note_duration(unsigned &silence, unsigned note_length, unsigned dots) const;
	unsigned rest_duration(unsigned rest_length, unsigned dots) const;
	static unsigned note_frequency(unsigned note);

	const char *_next_tune{nullptr};      // read position
	const char *_tune{nullptr};           // the tune playing
	const char *_tune_start_ptr{nullptr}; // where a repeat starts again

	int _current_tune_id{NO_TUNE};
	bool _repeat{false};
	bool _pass_has_time{false};           // the current pass of the tune returned some time

	unsigned _default_note_length;
	NoteMode _default_note_mode;
	unsigned _default_octave;
	unsigned _default_tempo;

	unsigned _note_length;
	NoteMode _note_mode;
	unsigned _octave;
	unsigned _tempo;

	// The custom tone of a tune_id 0 request, returned once.
	unsigned _duration{0};
	unsigned _frequency{0};
	unsigned _silence{0};
	uint8_t _volume{0};
	bool _using_custom_msg{false};

	bool _tunes_disabled{false};
};
