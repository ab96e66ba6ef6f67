// The pieces of the receiver's inputs that stand alone, on the test clock: the Open Drone ID
// translations, the joining of status text chunks and the tune player's timing.
#include "mavlink_statustext_handler.h"
#include <lib/open_drone_id/open_drone_id_translations.h>
#include "tune_publisher.h"

#include <support/platform_environment.h>
#include <support/topic_watch.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/tune_control.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using namespace open_drone_id_translations;

TEST(OpenDroneIdTranslations, AccuraciesAgesAndTypesMapToTheirCodes)
{
	// The rows sit on or just under the bounds, and the three scales do not change at the same
	// values. At 29.9 the vertical code is already 2 while the horizontal one is still 9, and at
	// 30.0 the horizontal code drops to 0 while the vertical stays 2.
	const struct {
		float value;
		uint8_t hor, ver, speed;
	} accuracies[] = {
		{0.29f, 12, 6, 4}, {0.5f, 12, 6, 3}, {0.99f, 12, 6, 3}, {1.0f, 11, 5, 2}, {2.99f, 11, 5, 2},
		{3.0f, 10, 4, 1}, {9.99f, 10, 4, 1}, {10.0f, 9, 3, 0}, {24.9f, 9, 3, 0}, {29.9f, 9, 2, 0},
		{30.0f, 0, 2, 0}, {44.9f, 0, 2, 0}, {45.0f, 0, 1, 0}, {149.0f, 0, 1, 0}, {150.0f, 0, 0, 0},
	};

	for (const auto &c : accuracies) {
		EXPECT_EQ(odidHorAccForEph(c.value), c.hor) << c.value;
		EXPECT_EQ(odidVerAccForEpv(c.value), c.ver) << c.value;
		EXPECT_EQ(odidSpeedAccForVariance(c.value), c.speed) << c.value;
	}

	// The bound itself belongs to the coarser code: 0.29 gives 4 in the table above, 0.3 gives 3.
	EXPECT_EQ(odidSpeedAccForVariance(0.3f), 3);

	// Up to 1.5 s the code is the number of whole tenths of a second plus one: 199999 us holds one
	// whole tenth and gives 2, 1499999 us holds fourteen and gives 15. From 1500000 us on the code
	// is 0, so 0 stands for too old and a fresh age of 0 must give 1.
	const struct {
		uint64_t age_us;
		uint8_t code;
	} ages[] = {{0, 1}, {99999, 1}, {100000, 2}, {199999, 2}, {1000000, 11}, {1499999, 15}, {1500000, 0}, {60000000, 0}};

	for (const auto &c : ages) {
		EXPECT_EQ(odidTimeForElapsed(c.age_us), c.code) << c.age_us;
	}

	// Two different results cover the types without a class of their own: 0, 43 and 255 expect 15,
	// whereas 6, 26, 35 and 42 expect 0. Merging the two into one default would break either
	// group.
	const struct {
		uint8_t mav_type;
		uint8_t code;
	} types[] = {
		{0, 15}, {43, 15}, {255, 15}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {13, 2}, {14, 2}, {15, 2}, {29, 2},
		{19, 4}, {22, 4}, {25, 4}, {16, 5}, {17, 7}, {8, 8}, {7, 10}, {28, 11}, {37, 11}, {9, 12}, {10, 14},
		{11, 15}, {12, 15}, {35, 0}, {6, 0}, {26, 0}, {42, 0},
	};

	for (const auto &c : types) {
		// The cast makes the stream print a number; a uint8_t would come out as a character.
		EXPECT_EQ(odidTypeForMavType(c.mav_type), c.code) << "MAV_TYPE " << int(c.mav_type);
	}
}

// ---- status texts ----

mavlink_statustext_t chunk(const std::string &text, uint16_t id, uint8_t seq, uint8_t severity = 4)
{
	mavlink_statustext_t st{};
	st.severity = severity;
	// A text of 50 characters or more fills the field and leaves no terminator, as on the wire.
	// Shorter texts stay terminated because the struct starts zeroed.
	memcpy(st.text, text.data(), text.size() < sizeof(st.text) ? text.size() : sizeof(st.text));
	st.id = id;
	st.chunk_seq = seq;
	return st;
}

// What the handler publishes for a sequence of messages, in order.
std::vector<std::string> feed(MavlinkStatustextHandler &handler, const std::vector<mavlink_statustext_t> &messages)
{
	// One message can yield two texts, first the unfinished one it ends and then its own. Both are
	// read through log_message(), so the first must be copied out before should_publish_current()
	// is asked.
	std::vector<std::string> published;

	for (const mavlink_statustext_t &m : messages) {
		if (handler.should_publish_previous(m)) {
			published.push_back(handler.log_message().text);
		}

		if (handler.should_publish_current(m, hrt_absolute_time())) {
			published.push_back(handler.log_message().text);
		}
	}

	return published;
}

TEST(StatustextHandler, ChunksAreJoinedAndGapsMarked)
{
	const std::string a(50, 'a');
	const std::string b10(10, 'b');
	const std::string c(50, 'c');
	const std::string d(50, 'd');

	// A chunk of 50 characters means that more may follow, a shorter one ends the text, and id 0
	// marks a text without further chunks. The cut case sends 150 characters and keeps 126, which
	// leaves 26 of the d's. In the case with ids 7 and 9, the new id closes the waiting text with
	// a mark, and starting at sequence 1 puts another mark in front.
	const struct {
		const char *name;
		std::vector<mavlink_statustext_t> messages;
		std::vector<std::string> published;
	} cases[] = {
		{"single chunk keeps 49 characters", {chunk(a, 0, 0)}, {std::string(49, 'a')}},
		{"a short single chunk", {chunk("hello", 0, 0)}, {"hello"}},
		{"60 characters in two chunks", {chunk(a, 7, 0), chunk(b10, 7, 1)}, {a + b10}},
		{"a full chunk waits for more", {chunk(a, 7, 0)}, {}},
		{"the last chunk lost, another text comes", {chunk(a, 7, 0), chunk("next", 8, 0)},
			{a + "[ missing ... ]", "next"}},
		{"a chunk lost in the middle", {chunk(a, 7, 0), chunk(b10, 7, 2)}, {a + "[ missing ... ]" + b10}},
		{"cut at 126 characters", {chunk(a, 7, 0), chunk(c, 7, 1), chunk(d, 7, 2)},
			{(a + c + d).substr(0, 126)}},
		{"a new text whose first chunk was lost starts from the gap",
			{chunk(a, 7, 0), chunk(c, 9, 1), chunk(b10, 9, 2)},
			{a + "[ missing ... ]", "[ missing ... ]" + c + b10}},
		{"a single chunk ends a waiting text", {chunk(a, 7, 0), chunk("x", 0, 0)}, {a + "[ missing ... ]", "x"}},
	};

	for (const auto &c : cases) {
		// Each case gets a fresh handler, since a case such as the waiting full chunk leaves a
		// text open that would spill into the next one.
		MavlinkStatustextHandler handler;
		EXPECT_EQ(feed(handler, c.messages), c.published) << c.name;
	}
}

TEST(StatustextHandler, TimeAndSeverityComeFromTheFirstChunk)
{
	MavlinkStatustextHandler handler;
	const hrt_abstime first = hrt_absolute_time();
	// Fifty characters fill the chunk, so nothing is published yet, but the time and severity 2
	// must be kept from here on.
	EXPECT_FALSE(handler.should_publish_current(chunk(std::string(50, 'a'), 3, 0, 2), first));
	// Moving the clock makes the two chunks differ in time, so the check below can tell which one
	// the timestamp came from.
	vyr_test_clock_advance(5000);
	EXPECT_TRUE(handler.should_publish_current(chunk("b", 3, 1, 6), hrt_absolute_time()));
	EXPECT_EQ(handler.log_message().timestamp, first);
	EXPECT_EQ(handler.log_message().severity, 2);
}

// ---- tunes ----

class TuneTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Reads off whatever earlier tests left on the topic; otherwise notes() would count their
		// records as this test's.
		tune_control_s old;

		while (sub.update(&old)) {}
	}

	// The notes published so far.
	std::vector<tune_control_s> notes()
	{
		// Reading consumes the records, so a second call returns only what was published in
		// between.
		std::vector<tune_control_s> out;
		tune_control_s note;

		while (sub.update(&note)) {
			out.push_back(note);
		}

		return out;
	}

	// The notes of a tune that plays once, as the shared parser gives them.
	static std::vector<tune_control_s> expected(const char *tune)
	{
		// The octave, length and tempo defaults matter for strings that do not set them, such as
		// the one in the replacement test without an octave. Only frequency, duration and silence
		// are filled in here.
		Tunes parser(4, Tunes::NoteMode::NORMAL, 4, 120);
		parser.set_string(tune, TunePublisher::kVolume);
		std::vector<tune_control_s> out;
		unsigned frequency, duration, silence;

		while (parser.get_next_note(frequency, duration, silence) == Tunes::Status::Continue) {
			tune_control_s note{};
			note.frequency = static_cast<uint16_t>(frequency);
			note.duration = duration;
			note.silence = silence;
			out.push_back(note);
		}

		return out;
	}

	vEDO::Subscription sub{ORB_ID(tune_control)};
};

TEST_F(TuneTest, NotesArePublishedOneAtATimeWhenDue)
{
	TunePublisher player;
	const hrt_abstime start = hrt_absolute_time();
	// Quarter notes at tempo 120: 500 ms each, of which 1/8 is silent in the normal mode.
	const char tune[] = "T120L4CEG";
	const std::vector<tune_control_s> want = expected(tune);
	ASSERT_EQ(want.size(), 3u);
	player.set_tune_string(tune, start);
	EXPECT_TRUE(notes().empty()) << "nothing before the first call";

	player.publish_next_tune(start);
	// At tempo 120 a beat lasts 60 / 120 = 0.5 s, which is where the 500000 us for note and
	// silence together come from.
	std::vector<tune_control_s> first = notes();
	ASSERT_EQ(first.size(), 1u);
	EXPECT_EQ(first[0].frequency, want[0].frequency);
	EXPECT_EQ(first[0].duration + first[0].silence, 500000u);
	EXPECT_GT(first[0].silence, 0u);
	EXPECT_EQ(first[0].volume, TunePublisher::kVolume);
	EXPECT_EQ(first[0].tune_id, 0);
	EXPECT_FALSE(first[0].tune_override);
	EXPECT_EQ(first[0].timestamp, start);

	// One microsecond short of the due time, to pin the bound from below; the next step adds the
	// missing one.
	vyr_test_clock_advance(499999);
	player.publish_next_tune(hrt_absolute_time());
	EXPECT_TRUE(notes().empty()) << "the next note waits for the first and its silence";

	vyr_test_clock_advance(1);
	player.publish_next_tune(hrt_absolute_time());
	// The second call at the same time must add nothing, because the note just published has moved
	// the due time on by another 500000 us.
	player.publish_next_tune(hrt_absolute_time());
	std::vector<tune_control_s> second = notes();
	ASSERT_EQ(second.size(), 1u) << "one note per due time";
	EXPECT_EQ(second[0].frequency, want[1].frequency);
	EXPECT_NE(want[1].frequency, want[0].frequency);

	vyr_test_clock_advance(500000);
	player.publish_next_tune(hrt_absolute_time());
	std::vector<tune_control_s> third = notes();
	ASSERT_EQ(third.size(), 1u);
	EXPECT_EQ(third[0].frequency, want[2].frequency);
	// The last note has been published but is still sounding, so the player becomes idle only when
	// that note's time is over.
	EXPECT_FALSE(player.idle());

	vyr_test_clock_advance(500000);
	player.publish_next_tune(hrt_absolute_time());
	EXPECT_TRUE(notes().empty());
	EXPECT_TRUE(player.idle()) << "the end of the tune";
}

TEST_F(TuneTest, ANewTuneReplacesThePlayingOneAtOnce)
{
	TunePublisher player;
	// A whole note at tempo 60 lasts 4 s, so 10 ms later the old tune is still deep in its first
	// note.
	player.set_tune_string("MBT60L1CCCC", hrt_absolute_time()); // repeats for ever, whole notes
	player.publish_next_tune(hrt_absolute_time());
	ASSERT_EQ(notes().size(), 1u);

	vyr_test_clock_advance(10000);
	player.set_tune_string("T200L8A", hrt_absolute_time());
	player.publish_next_tune(hrt_absolute_time());
	std::vector<tune_control_s> replaced = notes();
	ASSERT_EQ(replaced.size(), 1u) << "the new tune's first note does not wait for the old note";
	EXPECT_EQ(replaced[0].frequency, expected("T200L8A")[0].frequency);
	EXPECT_EQ(replaced[0].duration, expected("T200L8A")[0].duration);

	// Ten seconds is past the end of the new note (0.15 s at tempo 200) and past the time when the
	// old tune's second note would have come.
	vyr_test_clock_advance(10000000);
	player.publish_next_tune(hrt_absolute_time());
	EXPECT_TRUE(notes().empty()) << "the repeating tune is gone";
	EXPECT_TRUE(player.idle());
}

TEST_F(TuneTest, AStringTooLongOrMalformedPlaysNothingMore)
{
	vyr_log_initialize(); // console lines also go to log_message
	vyr_test::LogLines log;
	TunePublisher player;
	// 248 characters is one more than the player takes; the string is refused as a whole, not cut.
	const std::string too_long(248, 'C');
	player.set_tune_string(too_long.c_str(), hrt_absolute_time());
	player.publish_next_tune(hrt_absolute_time());
	EXPECT_TRUE(notes().empty());
	EXPECT_TRUE(log.contains("Tune string too long.")) << log.text();

	// 3 + 244 = 247 characters, the longest string accepted.
	const std::string longest = "L64" + std::string(244, 'C');
	player.set_tune_string(longest.c_str(), hrt_absolute_time());
	player.publish_next_tune(hrt_absolute_time());
	EXPECT_EQ(notes().size(), 1u) << "247 characters fit";

	player.set_tune_string("C%", hrt_absolute_time());
	player.publish_next_tune(hrt_absolute_time());
	ASSERT_EQ(notes().size(), 1u);
	// One second outlasts the note before the bad character, so the parser has to go on to it.
	vyr_test_clock_advance(1000000);
	player.publish_next_tune(hrt_absolute_time());
	EXPECT_TRUE(notes().empty());
	EXPECT_TRUE(player.idle()) << "a malformed rest ends the tune";
}

} // namespace
