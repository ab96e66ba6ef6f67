// Expected frequencies are those of the equal-tempered scale (A = 440 Hz family) rounded to the
// nearest hertz; expected durations are worked out by hand from tempo, length and mode.

#include "tunes.h"

#include <lib/circuit_breaker/circuit_breaker.h>
#include <lib/parameters/param.h>

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include <support/platform_environment.h>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>

#include <string>
#include <vector>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// The fields stand in the order in which get_next_note() gives them: Hz, us of sound, us of
// silence. It stays an aggregate because the tables below fill it with plain braces.
struct Note {
	unsigned frequency;
	unsigned duration;
	unsigned silence;

	// Compares all three values exactly, with no tolerance, so a rounding change of 1 us in the
	// player fails a test. EXPECT_EQ needs it both for single notes and for whole vectors of them.
	bool operator==(const Note &o) const
	{
		return frequency == o.frequency && duration == o.duration && silence == o.silence;
	}
};

// GoogleTest finds this operator because it is in the same namespace as Note; without it a failed
// comparison would print raw bytes.
std::ostream &operator<<(std::ostream &os, const Note &n)
{
	return os << "{" << n.frequency << " Hz, " << n.duration << " us, " << n.silence << " us}";
}

// Every note up to Stop or Error (at most max_notes), and how it ended.
struct Played {
	std::vector<Note> notes;
	Tunes::Status end{Tunes::Status::Continue};
};

// Drives the player as a tone driver would, but without waiting for the notes to sound. A
// repeating tune never ends by itself, so max_notes bounds the loop; when the limit is reached,
// end is still Continue and the player stays in the middle of its tune.
Played play(Tunes &tunes, size_t max_notes = 100)
{
	Played played;

	while (played.notes.size() < max_notes) {
		// The values start nonzero so that the check for zeros after Stop or Error proves that the
		// call wrote them.
		Note n{1, 1, 1};
		played.end = tunes.get_next_note(n.frequency, n.duration, n.silence);

		if (played.end != Tunes::Status::Continue) {
			// EXPECT and not ASSERT, since GoogleTest's fatal assertions only compile in functions
			// that return void.
			EXPECT_EQ(n, (Note{0, 0, 0})) << "an ended tune returns silence";
			break;
		}

		played.notes.push_back(n);
	}

	return played;
}

// Fills only the id, the override flag and the volume. Tests of the custom tone set frequency,
// duration and silence on the returned record.
tune_control_s request(uint8_t tune_id, bool tune_override = false, uint8_t volume = 20)
{
	tune_control_s tc{};
	tc.tune_id = tune_id;
	tc.tune_override = tune_override;
	tc.volume = volume;
	return tc;
}

// Tempo 240: 1/8 = 125000 us, 1/16 = 62500 us; normal mode keeps 1/8 of each note silent.
const Note A6_8{1760, 109375, 15625};
const Note D7_8{2349, 109375, 15625};
const Note C7_8{2093, 109375, 15625};
// An eighth of 62500 is 7812.5: the silence is cut to 7812 and the sound gets the remainder,
// 54688, so the two still add up to the whole note.
const Note D7_16{2349, 54688, 7812};
const Note C7_16{2093, 54688, 7812};

struct TuneCase {
	const char *name;
	uint8_t id;
	std::vector<Note> notes;
};

TEST(Tunes, BuiltInTunesPlayTheirNotes)
{
	const TuneCase cases[] = {
		{
			"startup", tune_control_s::TUNE_ID_STARTUP,
			{A6_8, D7_8, C7_8, A6_8, D7_8, C7_8, A6_8, D7_8, C7_8, D7_16, C7_16, D7_16, C7_16, D7_16, C7_16, D7_16, C7_16}
		},
		// Tempo 200: 1/8 = 150000, 1/4 = 300000.
		{"notify positive", tune_control_s::TUNE_ID_NOTIFY_POSITIVE, {{1319, 131250, 18750}, {1760, 131250, 18750}, {1760, 262500, 37500}}},
		// Tempo 75, whole note in octave 2.
		{"arming warning", tune_control_s::TUNE_ID_ARMING_WARNING, {{392, 2800000, 400000}}},
		// Tempo 255: whole note 941176 us; three octaves down; a whole-note pause.
		{"arming failure", tune_control_s::TUNE_ID_ARMING_FAILURE, {{247, 205883, 29411}, {220, 205883, 29411}, {0, 0, 941176}}},
		// Tempo 100, octave 5, sharps: G#7, A#7, C8 (B# is C).
		{"home set", tune_control_s::TUNE_ID_HOME_SET, {{3322, 350000, 50000}, {3729, 350000, 50000}, {4186, 525000, 75000}}},
		// Defaults (tempo 120, quarter notes, octave 4), legato.
		{"prog ok", tune_control_s::TUNE_ID_PROG_VYRIO_OK, {{1047, 250000, 0}, {1175, 250000, 0}, {1319, 250000, 0}}},
	};

	for (const TuneCase &c : cases) {
		SCOPED_TRACE(c.name);
		// A new player for each case, so no setting or playing tune carries over from the case
		// before.
		Tunes tunes;
		ASSERT_EQ(tunes.set_control(request(c.id)), Tunes::ControlResult::Success);
		const Played played = play(tunes);
		EXPECT_EQ(played.end, Tunes::Status::Stop);
		EXPECT_EQ(played.notes, c.notes);
	}
}

// Checks only that the strings are well formed, so a changed melody needs no change here. Ids
// start at 1 because 0 is the custom tone, which has no string.
TEST(Tunes, EveryBuiltInTuneParses)
{
	for (uint8_t id = 1; id < tune_control_s::NUMBER_OF_TUNES; id++) {
		// The cast makes the trace show a number; a uint8_t would be printed as a character.
		SCOPED_TRACE(int(id));
		Tunes tunes;
		vyr_test::StdoutCapture capture;
		ASSERT_EQ(tunes.set_control(request(id, true)), Tunes::ControlResult::Success);
		// Some built-in tunes repeat without end, so the run is cut at 60 notes. For the same
		// reason the next check rules out Error instead of asking for Stop.
		const Played played = play(tunes, 60);
		EXPECT_NE(played.end, Tunes::Status::Error);
		EXPECT_FALSE(played.notes.empty());
		EXPECT_EQ(capture.text(), "");
	}
}

TEST(Tunes, RepeatingTunesStartOverWithTheirSettings)
{
	// Tune 7: "MBNT100a8" - N without a number is a rest at the default tempo and length
	// (a quarter at 120), then tempo 100 and one note; an empty step ends each pass.
	Tunes tunes;
	ASSERT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_BATTERY_WARNING_SLOW)), Tunes::ControlResult::Success);
	// A quarter at tempo 120 is 60 s / 120 = 500000 us. A rest has no sound, so all of it is in
	// the silence field.
	const Note rest{0, 0, 500000};
	// An eighth at tempo 100 is 300000 us, of which 37500 are silent.
	const Note a8{1760, 262500, 37500};
	const Played played = play(tunes, 6);
	// Six results are two passes of three. The empty step that ends a pass comes with Continue, so
	// a driver must accept a note whose values are all 0.
	EXPECT_EQ(played.notes, (std::vector<Note> {rest, a8, {0, 0, 0}, rest, a8, {0, 0, 0}}));

	// A pass starts again from the defaults: the octave raised after the note is not kept.
	Tunes shifted;
	ASSERT_EQ(shifted.set_string("MBa>", 50), Tunes::ControlResult::Success);
	const Note a4{1760, 437500, 62500};
	EXPECT_EQ(play(shifted, 4).notes, (std::vector<Note> {a4, {0, 0, 0}, a4, {0, 0, 0}}));
}

// These strings only change settings, so a pass takes no time. The player must end such a tune
// instead of starting it over for ever; the empty note list shows that the very first call already
// returns Stop.
TEST(Tunes, ARepeatingStringWithoutNotesStops)
{
	for (const char *s : {"MB", "MBL8O3", "MB T100"}) {
		SCOPED_TRACE(s);
		Tunes tunes;
		ASSERT_EQ(tunes.set_string(s, 50), Tunes::ControlResult::Success);
		const Played played = play(tunes, 10);
		EXPECT_EQ(played.end, Tunes::Status::Stop);
		EXPECT_TRUE(played.notes.empty());
	}
}

struct StringCase {
	const char *name;
	const char *tune;
	Note note;
};

// A quarter is 500000 us, 437500 of sound and 62500 of silence. Dots lengthen only the sound: one
// dot gives 437500 + 218750 = 656250, a second adds 109375 for 765625, and the silence stays
// 62500. Note numbers count semitones from 1 at C of octave 0, so A in octave 4 is 4 * 12 + 9 + 1
// = 58 and the B of octave 6 is 84.
TEST(Tunes, TempoOctaveLengthModeAndAccidentals)
{
	// Defaults: tempo 120 (whole note 2 s), quarter notes, octave 4, normal mode.
	const StringCase cases[] = {
		{"defaults", "a", {1760, 437500, 62500}},
		{"upper case", "A", {1760, 437500, 62500}},
		{"length after the note", "a8", {1760, 218750, 31250}},
		{"length command", "L8a", {1760, 218750, 31250}},
		{"blanks are skipped", " a \t 8 ", {1760, 218750, 31250}},
		{"tempo", "T60a", {1760, 875000, 125000}},
		{"octave", "O5a", {3520, 437500, 62500}},
		{"octave up", ">a", {3520, 437500, 62500}},
		{"octave down", "<a", {880, 437500, 62500}},
		{"octave down stops at 0", "O0<a", {110, 437500, 62500}},
		{"octave limited to 6", "O9a", {7040, 437500, 62500}},
		{"octave up stops at 6", "O6>a", {7040, 437500, 62500}},
		{"sharp", "a#", {1865, 437500, 62500}},
		{"plus", "a+", {1865, 437500, 62500}},
		{"flat", "a-", {1661, 437500, 62500}},
		{"sharp stops at note 84", "O6b#", {7902, 437500, 62500}},
		{"flat stops at note 1", "O0c-", {65, 437500, 62500}},
		{"dot", "a4.", {1760, 656250, 62500}},
		{"two dots", "a4..", {1760, 765625, 62500}},
		{"staccato", "MSa", {1760, 375000, 125000}},
		{"legato", "MLa", {1760, 500000, 0}},
		{"normal after legato", "MLMNa", {1760, 437500, 62500}},
		{"note number", "N58", {1760, 437500, 62500}},
		{"highest note number", "N84", {7902, 437500, 62500}},
		{"note number at the current length", "L2N46", {880, 875000, 125000}},
		{"note number 0 is a rest", "N0", {0, 0, 500000}},
		{"pause", "P8", {0, 0, 250000}},
		{"pause without length is a whole note", "P", {0, 0, 2000000}},
		{"dotted pause", "P4.", {0, 0, 750000}},
		{"slowest tempo", "T32L1a", {1760, 6562500, 937500}},
	};

	for (const StringCase &c : cases) {
		SCOPED_TRACE(c.name);
		Tunes tunes;
		ASSERT_EQ(tunes.set_string(c.tune, 50), Tunes::ControlResult::Success);
		const Played played = play(tunes);
		EXPECT_EQ(played.end, Tunes::Status::Stop);
		// The list must hold exactly one note: commands such as T, O, L or M give no step of their
		// own, and the tune is not repeated.
		EXPECT_EQ(played.notes, std::vector<Note> {c.note});
	}
}

// notes_before counts the notes returned before the bad command is reached; message is the
// complete console output, compared exactly.
struct ErrorCase {
	const char *name;
	const char *tune;
	size_t notes_before;
	const char *message;
};

// The warning quotes the string from the letter of the bad command, not from its bad number:
// "T31a", not "31a". The huge tempo shows that a number saturates; if it wrapped around, it could
// land between 32 and 255 and be accepted.
TEST(Tunes, MalformedStringsStopWithAWarning)
{
	const ErrorCase cases[] = {
		{"unknown command", "aX8", 1, "WARN  [tunes] Tune error at: X8\n"},
		{"note length 0", "L0a", 0, "WARN  [tunes] Tune error at: L0a\n"},
		{"tempo too low", "T31a", 0, "WARN  [tunes] Tune error at: T31a\n"},
		{"tempo too high", "T256a", 0, "WARN  [tunes] Tune error at: T256a\n"},
		{"tempo without number", "Ta", 0, "WARN  [tunes] Tune error at: Ta\n"},
		{"huge number", "T99999999999999999999a", 0, "WARN  [tunes] Tune error at: T99999999999999999999a\n"},
		{"unknown mode", "MXa", 0, "WARN  [tunes] Tune error at: MXa\n"},
		{"mode at the end", "aM", 1, "WARN  [tunes] Tune error at: M\n"},
		{"note number too high", "N85", 0, "WARN  [tunes] Tune error at: N85\n"},
		{"stray accidental", "#a", 0, "WARN  [tunes] Tune error at: #a\n"},
		{"letter beyond G", "H", 0, "WARN  [tunes] Tune error at: H\n"},
		{"non-ASCII byte", "a\xc3\xa9", 1, "WARN  [tunes] Tune error at: \xc3\xa9\n"},
	};

	for (const ErrorCase &c : cases) {
		SCOPED_TRACE(c.name);
		Tunes tunes;
		// A malformed string is still accepted here, because it is parsed only as its notes are
		// fetched.
		ASSERT_EQ(tunes.set_string(c.tune, 50), Tunes::ControlResult::Success);
		vyr_test::StdoutCapture capture;
		const Played played = play(tunes);
		EXPECT_EQ(played.end, Tunes::Status::Error);
		EXPECT_EQ(played.notes.size(), c.notes_before);
		EXPECT_EQ(capture.text(), c.message);

		// The tune is dropped: nothing more plays, and a new tune may start without override.
		EXPECT_EQ(play(tunes).end, Tunes::Status::Stop);
		// This also shows that the error left the player able to start a well-formed string.
		EXPECT_EQ(tunes.set_string("a", 50), Tunes::ControlResult::Success);
	}
}

// The error must end the repetition too; otherwise the "a" before the bad letter would sound again
// on the next call.
TEST(Tunes, ARepeatingTuneWithAnErrorStopsRepeating)
{
	Tunes tunes;
	ASSERT_EQ(tunes.set_string("MBaQ", 50), Tunes::ControlResult::Success);
	// Keeps the expected warning out of the test's own output; its text is checked in the test
	// above.
	vyr_test::StdoutCapture capture;
	const Played played = play(tunes);
	EXPECT_EQ(played.end, Tunes::Status::Error);
	EXPECT_EQ(played.notes.size(), 1u);
	EXPECT_EQ(play(tunes).end, Tunes::Status::Stop);
}

// One player goes through the whole sequence, so each step depends on the tune and the position
// that the steps before it left.
TEST(Tunes, RequestsAreCheckedAgainstThePlayingTune)
{
	Tunes tunes;
	EXPECT_EQ(tunes.set_control(request(25)), Tunes::ControlResult::InvalidTune);
	// The count itself is the first id past the end of the table.
	EXPECT_EQ(tunes.set_control(request(tune_control_s::NUMBER_OF_TUNES)), Tunes::ControlResult::InvalidTune);

	// Tune 10 may not be interrupted without override, not even by the stop request.
	ASSERT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_ARMING_FAILURE)), Tunes::ControlResult::Success);
	Note n{};
	ASSERT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence), Tunes::Status::Continue);
	EXPECT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_NOTIFY_POSITIVE)), Tunes::ControlResult::WouldInterrupt);
	EXPECT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_STOP)), Tunes::ControlResult::WouldInterrupt);
	// set_string() has no override, so it has to wait until such a tune ends.
	EXPECT_EQ(tunes.set_string("a", 50), Tunes::ControlResult::WouldInterrupt);
	// An unknown id is reported as InvalidTune even while an uninterruptible tune plays, so the id
	// is checked before the right to interrupt.
	EXPECT_EQ(tunes.set_control(request(25)), Tunes::ControlResult::InvalidTune);

	// The rejected requests left tune 10 playing where it was.
	ASSERT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence), Tunes::Status::Continue);
	// The second note of tune 10. At tempo 255 a quarter is 941176 / 4 = 235294 us, of which 29411
	// are silent.
	EXPECT_EQ(n, (Note{220, 205883, 29411}));

	// With override it is replaced.
	ASSERT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_NOTIFY_POSITIVE, true)), Tunes::ControlResult::Success);
	ASSERT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence), Tunes::Status::Continue);
	EXPECT_EQ(n.frequency, 1319u);

	// The same interruptible tune again: already playing; another one replaces it.
	EXPECT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_NOTIFY_POSITIVE)), Tunes::ControlResult::AlreadyPlaying);
	// Override does not restart a built-in tune that is already playing.
	EXPECT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_NOTIFY_POSITIVE, true)), Tunes::ControlResult::AlreadyPlaying);
	ASSERT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_STARTUP)), Tunes::ControlResult::Success);
	ASSERT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence), Tunes::Status::Continue);
	EXPECT_EQ(n, A6_8);

	// Once a non-interruptible tune has ended, any request is taken.
	ASSERT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_SINGLE_BEEP, true)), Tunes::ControlResult::Success);
	// Playing up to Stop is what frees the player; the request below carries no override and would
	// be refused before that.
	EXPECT_EQ(play(tunes).end, Tunes::Status::Stop);
	EXPECT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_NOTIFY_NEUTRAL)), Tunes::ControlResult::Success);
}

TEST(Tunes, CustomToneIsPlayedOnceWithItsVolume)
{
	Tunes tunes;
	// The id used above as the stop request is also that of the custom tone; the three values set
	// below give it something to play.
	tune_control_s tc = request(tune_control_s::TUNE_ID_STOP, false, 150);
	tc.frequency = 1000;
	tc.duration = 200000;
	tc.silence = 50000;
	ASSERT_EQ(tunes.set_control(tc), Tunes::ControlResult::Success);

	Note n{};
	uint8_t volume = 0;
	ASSERT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence, volume), Tunes::Status::Continue);
	EXPECT_EQ(n, (Note{1000, 200000, 50000}));
	EXPECT_EQ(volume, 100) << "limited to the highest level";

	EXPECT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence, volume), Tunes::Status::Stop);
	// The volume was 100 after the call before, so the 0 was written by the call that returned
	// Stop.
	EXPECT_EQ(volume, 0);

	// A custom tone may be replaced by a second one before it was played.
	ASSERT_EQ(tunes.set_control(tc), Tunes::ControlResult::Success);
	tc.frequency = 500;
	// Unlike a built-in tune, the same id sent again is not answered with AlreadyPlaying: the new
	// record takes the place of the old one.
	ASSERT_EQ(tunes.set_control(tc), Tunes::ControlResult::Success);
	ASSERT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence), Tunes::Status::Continue);
	EXPECT_EQ(n.frequency, 500u);
}

TEST(Tunes, VolumeIsGivenForSoundingNotesOnly)
{
	Tunes tunes;
	ASSERT_EQ(tunes.set_string("aP8", 30), Tunes::ControlResult::Success);
	Note n{};
	uint8_t volume = 0;
	ASSERT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence, volume), Tunes::Status::Continue);
	EXPECT_EQ(volume, 30);
	ASSERT_EQ(tunes.get_next_note(n.frequency, n.duration, n.silence, volume), Tunes::Status::Continue);
	// An eighth at tempo 120 is 250000 us. Its volume must be 0 although the tune's is 30.
	EXPECT_EQ(n, (Note{0, 0, 250000}));
	EXPECT_EQ(volume, 0);
	EXPECT_EQ(tunes.set_string(nullptr, 30), Tunes::ControlResult::InvalidTune);
}

TEST(Tunes, EngagedBuzzerBreakerSilencesEveryTune)
{
	const param_t p = param_find("CBRK_BUZZER");
	ASSERT_NE(p, PARAM_INVALID);
	int32_t value = CBRK_BUZZER_KEY;
	ASSERT_EQ(param_set(p, &value), 0);

	// The breaker is read in the constructor, so the parameter has to be set before this line.
	Tunes tunes;
	// A silenced player still reports Success; the requester cannot tell from the result that
	// nothing will sound.
	ASSERT_EQ(tunes.set_control(request(tune_control_s::TUNE_ID_STARTUP)), Tunes::ControlResult::Success);
	EXPECT_TRUE(play(tunes).notes.empty());

	// The custom tone does not come from a tune string, so it is checked separately.
	tune_control_s tone = request(tune_control_s::TUNE_ID_STOP);
	tone.frequency = 1000;
	tone.duration = 1000;
	ASSERT_EQ(tunes.set_control(tone), Tunes::ControlResult::Success);
	const Played played = play(tunes);
	EXPECT_EQ(played.end, Tunes::Status::Stop);
	EXPECT_TRUE(played.notes.empty());

	// Puts the parameter back before the next player is created, and for the tests that run after
	// this one in the same process.
	ASSERT_EQ(param_reset(p), 0);

	// A player created with the breaker released plays again.
	Tunes later;
	ASSERT_EQ(later.set_control(request(tune_control_s::TUNE_ID_STARTUP)), Tunes::ControlResult::Success);
	// The complete startup tune: nine eighths and eight sixteenths.
	EXPECT_EQ(play(later).notes.size(), 17u);
}

// A driver may ask for notes before any request; a fresh player answers Stop with all values 0.
TEST(Tunes, NothingPlaysWithoutARequest)
{
	Tunes tunes;
	const Played played = play(tunes);
	EXPECT_EQ(played.end, Tunes::Status::Stop);
	EXPECT_TRUE(played.notes.empty());
}

} // namespace
