// The crash log services: the record's text, check, re-arm, reboot counter, commit to the SD
// card and append to the VOri file, damaged records, and the start-up report.

#include "hardfault_test_support.h"

#include <lib/version/version.h>
#include <support/wait_for.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

using namespace hardfault_test;

namespace
{

// Runs the crash log services on records built by the test support and compares return codes,
// captured console text, the reboot counter and the resulting files with exact expectations. A
// test usually saves a record, calls a service directly or through boot(), and then looks at what
// was left behind. Order matters: console() hands out the text printed since its last call, so a
// bare call drops earlier output, and re-arming uses up the record, so text needed for comparison
// is taken first. Tests with several rounds call boot() before the next record. The helpers
// rebuild expected stack lines, build a small VOri file and parse what was appended to it.
const char *const kCaller = "hardfault_log";

std::string hex(uint32_t v)
{
	char s[16];
	snprintf(s, sizeof(s), "0x%08x", v);
	return s;
}

// Expects each saved stack word to be its own address xored with a fixed pattern, so a word
// printed beside the wrong address or in the wrong order fails. For 0x20002f00 the line is
// "0x20002f00 0x85a58aa5", followed by the marker if there is one.
std::string word_line(uint32_t address, const std::string &marker = "")
{
	return hex(address) + " " + hex(address ^ 0xa5a5a5a5u) + marker;
}

// The record's text written to a file.
std::string text_of(int format, const char *caller = kCaller)
{
	// An in-memory file keeps the text off the simulated SD card. The write is told not to re-arm,
	// so the same record can be written again or committed afterwards.
	const int fd = memfd_create("text", 0);
	// EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
	// function that returns a string.
	EXPECT_EQ(hardfault_write(caller, fd, format, false), 0);
	const std::string text = fd_text(fd);
	close(fd);
	return text;
}

// Finds the first exact match. A missing line marks the test as failed but still returns 0, so the
// caller goes on and its own comparison may fail too.
size_t index_of(const std::vector<std::string> &lines, const std::string &line)
{
	for (size_t i = 0; i < lines.size(); i++) {
		if (lines[i] == line) {
			return i;
		}
	}

	ADD_FAILURE() << "no line \"" << line << "\"";
	return 0;
}

using HardfaultText = Fixture;

TEST_F(HardfaultText, FileOrderGivesTheDumpRegistersStackDetailsThenTheStackWords)
{
	save(exception_record());
	const std::string t = crash_time();
	const std::vector<std::string> lines = lines_of(text_of(HARDFAULT_FILE_FORMAT));

	const std::vector<std::string> head = {
		"[hardfault_log] -- " + t + " Begin Fault Log --",
		"System fault Occurred on: " + t,
		" Type:Hard Fault in file: at line: 0 running task: commander",
		std::string(" FW git-hash: ") + vyr_firmware_version_string(),
		std::string(" Build datetime: ") + vyr_build_date() + " " + vyr_build_time(),
		std::string(" Build url: ") + vyr_build_uri() + " ",
		" Processor registers: from 0x20002e80",
		" r0:0x0000101b r1:0x0000101c r2:0x0000101d r3:0x0000101e r4:0x00001002 r5:0x00001003 r6:0x00001004 r7:0x00001005",
		" r8:0x00001006 r9:0x00001007 r10:0x00001008 r11:0x00001009 r12:0x0000101f sp:0x00001000 lr:0x00001020 pc:0x00001021",
		" xpsr:0x00001022 basepri:0x00001001 control:0x00001034",
		" exe return:0x0000100a",
		" Fault status registers: from NVIC",
		" cfsr:0x00000001 hfsr:0x00000002 dfsr:0x00000003 mmfsr:0x00000004 bfsr:0x00000005 afsr:0x00000006 abfsr:0x00000007",
		" IRQ stack: ",
		"  top:    0x20002f00",
		"  sp:     0x20002e00 Valid",
		"  bottom: 0x20002c00",
		"  size:   0x00000300",
		"  used:   0x00000300", // every saved word is in use, down to the bottom
		" User stack: ",
		"  top:    0x20002800",
		"  sp:     0x20002000 Valid",
		"  bottom: 0x20001800",
		"  size:   0x00001000",
		"  used:   0x00000abc", // down to the lowest saved word, sp - 700
		"Interrupt sp memory region, stack pointer lies within stack",
	};
	// 26 head lines, the last being the interrupt stack's heading, then 351 words, the user
	// stack's heading, 351 words and the closing line. Asserted fatally because the fixed indexes
	// below would otherwise run past the end.
	ASSERT_EQ(lines.size(), head.size() + 351 + 1 + 351 + 1);
	EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())), head);

	// 351 words from sp + 700 downwards, marking the top, the pointer and the bottom.
	const size_t irq = head.size();
	EXPECT_EQ(lines[irq], word_line(0x20002e00 + 700));
	// Words are 4 bytes apart and run downwards from sp + 700, so an address sits at index (sp +
	// 700 - address) / 4. The top is sp + 256, giving 444 / 4 = 111; the pointer gives 700 / 4 =
	// 175; the bottom is sp - 512, giving 1212 / 4 = 303.
	EXPECT_EQ(lines[irq + 111], word_line(0x20002f00, " <-- Interrupt sp top"));
	EXPECT_EQ(lines[irq + 175], word_line(0x20002e00, " <-- Interrupt sp"));
	EXPECT_EQ(lines[irq + 303], word_line(0x20002c00, " <-- Interrupt sp bottom"));
	EXPECT_EQ(lines[irq + 350], word_line(0x20002e00 - 700));

	const size_t user = irq + 351;
	EXPECT_EQ(lines[user], "User sp memory region, stack pointer lies within stack");
	EXPECT_EQ(lines[user + 1], word_line(0x20002000 + 700));
	// One heading line plus index 175. The user stack reaches 2048 bytes to either side of its
	// pointer, beyond the 700 bytes saved, so its top and bottom have no marked line.
	EXPECT_EQ(lines[user + 176], word_line(0x20002000, " <-- User sp"));
	EXPECT_EQ(lines.back(), "[hardfault_log] -- " + t + " END Fault Log --");
}

TEST_F(HardfaultText, ConsoleOrderPutsTheStackWordsFirst)
{
	save(exception_record());
	const std::vector<std::string> lines = lines_of(text_of(HARDFAULT_DISPLAY_FORMAT, "boot"));
	ASSERT_GT(lines.size(), 720u);
	EXPECT_EQ(lines[0].rfind("[boot] -- ", 0), 0u);
	EXPECT_EQ(lines[1], "Interrupt sp memory region, stack pointer lies within stack");
	// The opening line and the interrupt heading take 0 and 1, the 351 words take 2 to 352, so the
	// user heading is 353. Its own words end at 704 and the details start at 705.
	EXPECT_EQ(lines[353], "User sp memory region, stack pointer lies within stack");
	EXPECT_EQ(lines[705].rfind("System fault Occurred on: ", 0), 0u);
	// Seven from the end: this heading, its five lines for top, sp, bottom, size and used, then
	// the closing line.
	EXPECT_EQ(index_of(lines, " User stack: "), lines.size() - 7);
	EXPECT_EQ(lines.back().rfind("[boot] -- ", 0), 0u);
}

TEST_F(HardfaultText, AssertionsHardFaultsOfTheIdleTaskAndBrokenStacks)
{
	fullcontext_s dump = assertion_record();
	save(dump);
	std::vector<std::string> lines = lines_of(text_of(HARDFAULT_FILE_FORMAT));
	EXPECT_EQ(lines[2], " Type:Assertion failed in file:navigator.cpp at line: 88 running task: navigator");
	EXPECT_EQ(lines[6], " User stack: ") << "no registers and no interrupt stack";
	EXPECT_EQ(lines[12], "User sp memory region, stack pointer lies within stack");

	// The operating system's fill word below the deepest use.
	for (int i = 300; i < HARDFAULT_STACK_WORDS; i++) {
		// Words 0 to 299 stay in use, so the deepest used word is at sp + 700 - 1196 = sp - 496.
		// With the top at sp + 2048 that makes 2544 bytes, 0x9f0. Fill words must not count as
		// use.
		dump.ustack[i] = HARDFAULT_STACK_COLOR;
	}

	save(dump);
	lines = lines_of(text_of(HARDFAULT_FILE_FORMAT));
	EXPECT_EQ(lines[11], "  used:   0x000009f0") << "top - (sp + 700 - 4 * 299)";

	// The same assertion dump with process id 0 must be titled as a hard fault. With a stack size
	// of 0, the line for the used size gives way to the corrupted-stack message, so the following
	// heading keeps index 12.
	dump.info.pid = 0; // the idle task
	dump.info.stacks.user.size = 0;
	dump.info.flags |= eInvalidUserStackPtr;
	save(dump);
	lines = lines_of(text_of(HARDFAULT_FILE_FORMAT));
	EXPECT_EQ(lines[2].rfind(" Type:Hard Fault in file:", 0), 0u);
	EXPECT_EQ(lines[8], "  sp:     0x20002000 Invalid");
	EXPECT_EQ(lines[11], "Invalid Stack! (Corrupted TCB)  Stack base:  0x20002800 Stack size:  0x00000000");
	EXPECT_EQ(lines[12], "User sp memory region, stack pointer lies outside of stack");
}

TEST_F(HardfaultText, WriteRefusesOtherFormatsReportsAMissingRecordAndCanRearm)
{
	// No record exists yet, so getting -EINVAL here shows that the format is checked before the
	// record is looked for. The console text below also shows that this refusal prints nothing;
	// only the missing record is reported.
	EXPECT_EQ(hardfault_write(kCaller, _console, 2, false), -EINVAL);
	EXPECT_EQ(hardfault_write(kCaller, _console, HARDFAULT_FILE_FORMAT, false), -ENOENT);
	EXPECT_EQ(console(), "[hardfault_log] Failed to Write Fault Log (-2)\n");

	save(exception_record());
	const int fd = memfd_create("text", 0);
	EXPECT_EQ(hardfault_write(kCaller, fd, HARDFAULT_FILE_FORMAT, true), 0);
	close(fd);
	EXPECT_EQ(hardfault_check_status(kCaller), -ENOENT) << "re-armed";
}

using HardfaultCheck = Fixture;

TEST_F(HardfaultCheck, AnswersWhetherARecordWaits)
{
	// Three answers are told apart: 1 for a file that held no record and has just been re-armed,
	// -ENOENT when the log is already armed, and 0 when a valid record waits.
	EXPECT_EQ(hardfault_check_status(kCaller), 1);
	EXPECT_EQ(console(), "[hardfault_log] Fault Log info File No 4 Length 3180 flags:0x01 state:0\n"
		  "[hardfault_log] Fault Log is Armed\n") << "a file without a record is re-armed";
	EXPECT_EQ(hardfault_check_status(kCaller), -ENOENT);
	EXPECT_EQ(console(), "[hardfault_log] Fault Log is Armed\n");

	// INT_MAX as the limit keeps the reboot count from ever passing it, so this start cannot print
	// a dump.
	boot(INT_MAX, false);
	save(exception_record());
	console();
	EXPECT_EQ(hardfault_check_status(kCaller), 0);
	EXPECT_EQ(console(), "[hardfault_log] Fault Log info File No 4 Length 3180 flags:0x01 state:0\n"
		  "[hardfault_log] Fault Logged on " + crash_time() + " - Valid\n");
}

TEST_F(HardfaultCheck, TheRebootCounterCountsAndResets)
{
	EXPECT_EQ(hardfault_increment_reboot(kCaller, false), 1);
	EXPECT_EQ(hardfault_increment_reboot(kCaller, false), 2);
	EXPECT_EQ(reboot_count(), 2);
	EXPECT_EQ(hardfault_increment_reboot(kCaller, true), 0);
	EXPECT_EQ(reboot_count(), 0);
	EXPECT_EQ(hardfault_increment_reboot(kCaller, false), 1);
}

// A VOri file: the header bytes appending relies on, and some log data.
std::string vori_file()
{
	// The bytes touched when appending are the flag byte at 27 and three 8-byte offsets at 35, 43
	// and 51, which stay zero here to mean unused. Log data fills 59 to 119, so the whole file is
	// 120 bytes long.
	std::string v(120, '\0');
	const char magic[] = {'V', 'O', 'r', 'i', 0x01, 0x12, 0x35};
	memcpy(&v[0], magic, sizeof(magic));
	v[7] = 0x01;
	v[26] = 0x40;
	v[27] = 0x02; // another incompatible flag already set

	for (size_t i = 59; i < v.size(); i++) {
		v[i] = static_cast<char>('a' + i % 26);
	}

	return v;
}

// Reads eight bytes as a little-endian number, from the highest address down so that the first
// byte ends up lowest. The cast to uint8_t stops a char above 0x7f from being sign-extended over
// the higher bits.
uint64_t u64_at(const std::string &s, size_t offset)
{
	uint64_t v = 0;

	for (int b = 7; b >= 0; b--) {
		v = v << 8 | static_cast<uint8_t>(s[offset + static_cast<size_t>(b)]);
	}

	return v;
}

// One parsed message of the appended part. On disk the order is a two-byte size, the type, the
// continuation flag, a one-byte key length, the key and the data; the key length is not kept
// because key.size() gives it.
struct Message {
	uint16_t msg_size;
	char type;
	uint8_t is_continued;
	std::string key;
	std::string data;
};

// Walks back-to-back messages from the offset to the end of the file. It stops when fewer than the
// five fixed bytes are left, so an untouched log gives an empty list.
std::vector<Message> messages_at(const std::string &file, size_t offset)
{
	std::vector<Message> out;

	while (offset + 5 <= file.size()) {
		Message m;
		m.msg_size = static_cast<uint16_t>(static_cast<uint8_t>(file[offset]) | static_cast<uint8_t>(file[offset + 1]) << 8);
		m.type = file[offset + 2];
		m.is_continued = static_cast<uint8_t>(file[offset + 3]);
		const size_t key_len = static_cast<uint8_t>(file[offset + 4]);
		m.key = file.substr(offset + 5, key_len);
		// msg_size leaves out the three bytes of size and type but counts the continuation flag
		// and the key length byte, hence the 2 here and the 3 when stepping to the next message.
		const size_t data_len = m.msg_size - key_len - 2;
		m.data = file.substr(offset + 5 + key_len, data_len);
		out.push_back(m);
		offset += 3 + m.msg_size;
	}

	return out;
}

using HardfaultCommit = Fixture;

TEST_F(HardfaultCommit, WritesTheFaultFileAppendsItToTheVoriAndRearms)
{
	const std::string vori = vori_file();
	write_host("/fs/microsd/log/flight.vori", vori);
	ASSERT_EQ(hardfault_store_filename("/fs/microsd/log/flight.vori"), 0);
	save(exception_record());
	// Taken before the commit, which re-arms the log and leaves no record to produce the text
	// from.
	const std::string text = text_of(HARDFAULT_FILE_FORMAT);
	const std::string name = "/fs/microsd/fault_" + crash_time("%Y_%m_%d_%H_%M_%S") + ".log";
	console();

	EXPECT_EQ(hardfault_commit(kCaller), 0);
	EXPECT_EQ(console(), "[hardfault_log] Saving Fault Log file " + name + "\n"
		  "[hardfault_log] Done saving Fault Log file\n"
		  "[hardfault_log] Appending to VOri /fs/microsd/log/flight.vori\n"
		  "[hardfault_log] Successfully appended to VOri\n"
		  "[hardfault_log] Fault Log is Armed\n");
	EXPECT_EQ(read_host(name), text);

	const std::string after = read_host("/fs/microsd/log/flight.vori");
	ASSERT_GT(after.size(), vori.size());
	// 0x02 was set beforehand and appending adds 0x01. The first free offset then holds 120, the
	// old file size, which is where the appended message starts, and the second stays 0.
	EXPECT_EQ(static_cast<uint8_t>(after[27]), 0x03) << "data appended, the other flag kept";
	EXPECT_EQ(u64_at(after, 35), vori.size());
	EXPECT_EQ(u64_at(after, 43), 0u);
	std::string unchanged = after.substr(0, vori.size());
	// Undoes the two expected changes, the flag byte and the eight bytes of the first offset, so
	// that the comparison covers the rest of the old contents.
	unchanged[27] = vori[27];

	for (size_t i = 35; i < 43; i++) { unchanged[i] = 0; }

	EXPECT_EQ(unchanged, vori) << "nothing else of the log changed";

	const std::vector<Message> m = messages_at(after, vori.size());
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].type, 'M');
	EXPECT_EQ(m[0].is_continued, 0);
	EXPECT_EQ(m[0].key, "char[" + std::to_string(text.size()) + "] hardfault_plain");
	EXPECT_EQ(m[0].msg_size, m[0].key.size() + text.size() + 2);
	EXPECT_EQ(m[0].data, text);

	// A successful commit uses up the record, so a second one finds nothing and returns -ENOENT.
	EXPECT_EQ(hardfault_check_status(kCaller), -ENOENT);
	EXPECT_EQ(hardfault_commit(kCaller), -ENOENT);
	EXPECT_NE(console().find("[hardfault_log] Nothing to save\n"), std::string::npos);
}

TEST_F(HardfaultCommit, AVoriThatCannotTakeTheTextStaysAsItIsAndTheCommitStillSucceeds)
{
	std::string full = vori_file();

	for (size_t offset : {35, 43, 51}) {
		// One nonzero byte in each of the three offsets is enough to mark it as taken, leaving no
		// place for a fourth append.
		full[offset] = 0x10;
	}

	std::string not_vori = vori_file();
	not_vori[6] = 0x36;

	struct Case {
		const char *name;
		std::string vori;
		const char *message;
	} cases[] = {
		{"all offsets in use", full, "[hardfault_log] Cannot append more data to VOri (no offsets left)\n"
		 "[hardfault_log] Failed to append to VOri (-28)\n"},
		{"not a VOri file", not_vori, "[hardfault_log] Failed to append to VOri (-22)\n"},
		{"too short for a header", "VOri", "[hardfault_log] Reading VOri header failed\n"
		 "[hardfault_log] Failed to append to VOri (-5)\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		boot(INT_MAX, false);
		write_host("/fs/microsd/log/flight.vori", c.vori);
		ASSERT_EQ(hardfault_store_filename("/fs/microsd/log/flight.vori"), 0);
		save(exception_record());
		const std::string name = "/fs/microsd/fault_" + crash_time("%Y_%m_%d_%H_%M_%S") + ".log";
		console();

		// The fault file on the SD card decides the result. A failed append is only printed, with
		// its negative errno (-28 ENOSPC, -22 EINVAL, -5 EIO), and the log is still re-armed.
		EXPECT_EQ(hardfault_commit(kCaller), 0);
		EXPECT_NE(console().find(c.message), std::string::npos);
		// Compares the whole file: a refused append must not leave a changed flag, offset or
		// partial message behind.
		EXPECT_EQ(read_host("/fs/microsd/log/flight.vori"), c.vori);
		EXPECT_FALSE(read_host(name).empty());
		EXPECT_EQ(hardfault_check_status(kCaller), -ENOENT) << "re-armed";
	}
}

TEST_F(HardfaultCommit, WithoutAVoriNameTheTextGoesOnlyToTheSdCard)
{
	save(exception_record());
	const std::string name = "/fs/microsd/fault_" + crash_time("%Y_%m_%d_%H_%M_%S") + ".log";
	EXPECT_EQ(hardfault_commit(kCaller), 0);
	EXPECT_NE(console().find("[hardfault_log] No VOri to append to\n"), std::string::npos);
	EXPECT_FALSE(read_host(name).empty());
}

TEST_F(HardfaultCommit, LargeTextsAreSplitIntoContinuedMessages)
{
	const std::string vori = vori_file();
	write_host("/fs/microsd/log/flight.vori", vori);
	std::string text(70000, ' ');

	for (size_t i = 0; i < text.size(); i++) {
		// The pattern repeats every 71 characters, and 65436 leaves a remainder of 45, so a second
		// message that started the text over, or slipped by a few characters, would not match when
		// the parts are joined.
		text[i] = static_cast<char>('0' + i % 71);
	}

	write_host("/fs/microsd/text.log", text);
	const int fd = vyr_open("/fs/microsd/text.log", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(hardfault_append_to_vori(kCaller, "/fs/microsd/log/flight.vori", fd), 0);
	vyr_close(fd);

	const std::vector<Message> m = messages_at(read_host("/fs/microsd/log/flight.vori"), vori.size());
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(m[0].is_continued, 0);
	EXPECT_EQ(m[0].key, "char[65436] hardfault_plain");
	// The size field has 16 bits, so 70000 characters cannot fit in one message. The first has a
	// 27-character key, 65436 characters of data and 2 fixed bytes, 65465 in all; the other 4564
	// characters go into the second, whose key is one digit shorter.
	EXPECT_EQ(m[0].msg_size, 27 + 65436 + 2);
	EXPECT_EQ(m[1].is_continued, 1);
	EXPECT_EQ(m[1].key, "char[4564] hardfault_plain");
	EXPECT_EQ(m[1].msg_size, 26 + 4564 + 2);
	EXPECT_EQ(m[0].data + m[1].data, text);
}

TEST_F(HardfaultCommit, TheLoggerMayStorePathsOfAtMost63Characters)
{
	// The directory part has 16 characters, so 47 more make 63, which with the terminator fills
	// the 64-byte slot exactly.
	const std::string longest = "/fs/microsd/log/" + std::string(47, 'x');
	ASSERT_EQ(longest.size(), 63u);
	EXPECT_EQ(hardfault_store_filename(longest.c_str()), 0);
	EXPECT_EQ(hardfault_store_filename((longest + "y").c_str()), -EINVAL);
	EXPECT_NE(console().find("VOri file name too long (" + longest + "y, 64>=64)"), std::string::npos);

	char stored[64];
	const int fd = vyr_open(HARDFAULT_VORI_PATH, O_RDONLY);
	// Read back after the longer path was refused, so this also shows that the refusal left the
	// stored path alone. The 64 bytes include the terminator that the string built from the buffer
	// relies on.
	ASSERT_EQ(vyr_read(fd, stored, sizeof(stored)), 64);
	vyr_close(fd);
	EXPECT_EQ(std::string(stored), longest);
}

using HardfaultBadInput = Fixture;

TEST_F(HardfaultBadInput, ADamagedRecordIsReportedAndClearedAtStartNeverShownOrCounted)
{
	struct Case {
		const char *name;
		// A plain function pointer, so the lambdas capture nothing and get the fixture as an
		// argument.
		void (*damage)(Fixture *f);
		const char *reason;
	} cases[] = {
		{"a flipped bit in the RAM", [](Fixture * f) {
			vyr_bbsram_detach();
			std::fstream image(f->host("/board/bbsram.bin"), std::ios::in | std::ios::out | std::ios::binary);
			// Counts the 3180 bytes of the crash file back from the end of a 4096-byte image and
			// goes 500 bytes in, to position 1416. A single byte is overwritten there after the
			// RAM has been detached from its image.
			image.seekp(4096 - 3180 + 500);
			image.put('\x55');
		}, "lost in the battery-backed RAM"},
		{"a cut RAM image", [](Fixture * f) {
			vyr_bbsram_detach();
			// Cutting at 2500 keeps only the first 1584 of the last 3180 bytes.
			std::filesystem::resize_file(f->host("/board/bbsram.bin"), 2500);
		}, "lost in the battery-backed RAM"},
		{"garbage with a good checksum", [](Fixture *) {
			const std::string junk(sizeof(fullcontext_s), '\x5a');
			// Written through the file interface, unlike the two cases above that alter the image
			// itself, so the stored bytes are intact and only their content can give the damage
			// away.
			const int fd = vyr_open(HARDFAULT_PATH, O_WRONLY);
			vyr_write(fd, junk.data(), junk.size());
			vyr_close(fd);
		}, "not a crash record"},
		{"an unterminated task name", [](Fixture *) {
			fullcontext_s dump = exception_record();
			// Fills the name to its last byte, leaving no terminator in an otherwise good record.
			memset(dump.info.name, 'n', sizeof(dump.info.name));
			vyr_bbsram_savepanic(HARDFAULT_FILENO, &dump, sizeof(dump));
		}, "unterminated text"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(boot(INT_MAX, false), 0);
		save(exception_record());
		c.damage(this);
		console();

		// With a limit of 0, a valid record would be counted to 1 and dumped at this very start.
		// The missing dump and the count of 0 therefore show that damage is found before counting.
		EXPECT_EQ(boot(0, false), 0) << "nothing waits";
		const std::string out = console();
		EXPECT_NE(out.find(std::string("[boot] Fault Log record is damaged (") + c.reason + ") - cleared\n"),
			  std::string::npos) << out;
		EXPECT_EQ(out.find("There is a hard fault logged"), std::string::npos);
		EXPECT_EQ(out.find("Fault Log --"), std::string::npos) << "never shown";
		EXPECT_EQ(reboot_count(), 0);
		EXPECT_EQ(hardfault_commit(kCaller), -ENOENT) << "cleared";
		EXPECT_EQ(boot(0, false), 0);
		EXPECT_EQ(console().find("damaged"), std::string::npos) << "reported once";
	}

	// Checked once after all the cases: neither the log directory nor the card's root may hold
	// anything produced from a damaged record.
	EXPECT_TRUE(std::filesystem::is_empty(host("/fs/microsd/log")));
	size_t files = 0;

	for (const auto &entry : std::filesystem::directory_iterator(host("/fs/microsd"))) {
		files += entry.path().filename().string().rfind("fault_", 0) == 0;
	}

	EXPECT_EQ(files, 0u) << "nothing committed";
}

TEST_F(HardfaultBadInput, CheckAndCommitReportAndClearADamagedRecord)
{
	const std::string junk(sizeof(fullcontext_s), '\x5a');
	const int fd = vyr_open(HARDFAULT_PATH, O_WRONLY);
	ASSERT_EQ(vyr_write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
	vyr_close(fd);
	// Answers 1, as for a file without a record, since the log has just been cleared. The commit
	// below reports the same damage as -EBADMSG and stops before it names a file to save.
	EXPECT_EQ(hardfault_check_status(kCaller), 1);
	EXPECT_NE(console().find("[hardfault_log] Fault Log record is damaged (not a crash record) - cleared\n"),
		  std::string::npos);

	boot(INT_MAX, false);
	const int fd2 = vyr_open(HARDFAULT_PATH, O_WRONLY);
	ASSERT_EQ(vyr_write(fd2, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
	vyr_close(fd2);
	EXPECT_EQ(hardfault_commit(kCaller), -EBADMSG);
	EXPECT_EQ(console().find("Saving"), std::string::npos);
}

TEST_F(HardfaultBadInput, AVoriPathThatIsNotTerminatedIsNotFollowed)
{
	const int fd = vyr_open(HARDFAULT_VORI_PATH, O_WRONLY);
	// Fills all 64 bytes of the slot without a terminator. The append fails with -74, EBADMSG,
	// before any path is printed, while the commit still returns 0 because the fault text itself
	// was saved.
	ASSERT_EQ(vyr_write(fd, std::string(64, '/').data(), 64), 64);
	vyr_close(fd);
	save(exception_record());
	EXPECT_EQ(hardfault_commit(kCaller), 0);
	const std::string out = console();
	EXPECT_NE(out.find("[hardfault_log] Failed to append to VOri (-74)\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("Appending to VOri"), std::string::npos);
}

using HardfaultBoot = Fixture;

TEST_F(HardfaultBoot, WithoutARecordStartUpSaysNothing)
{
	EXPECT_EQ(boot(2, true), 0);
	EXPECT_EQ(console(), "");
	EXPECT_EQ(reboot_count(), 0);
}

// Starts 1 and 2 print only the notice, as the count must exceed the limit of 2; start 3 also
// dumps the record and gives the count. The rfind(..., 0) comparison checks that the notice comes
// first.
TEST_F(HardfaultBoot, ARecordIsCountedAtEachStartAndShownOnceTheCountPassesTheLimit)
{
	save(exception_record());

	for (int start = 1; start <= 3; start++) {
		SCOPED_TRACE(start);
		EXPECT_EQ(boot(2, true), 1);
		const std::string out = console();
		EXPECT_EQ(out.rfind("[boot] There is a hard fault logged. Hold down the SPACE BAR, while booting to review!\n", 0), 0u);
		EXPECT_EQ(reboot_count(), start);
		const bool shown = start > 2;
		EXPECT_EQ(out.find("[boot] -- ") != std::string::npos, shown);
		EXPECT_EQ(out.find("[boot] There were 3 reboots with Hard fault that were not committed to disk\n") != std::string::npos,
			  shown);
	}

	set_reboot_count(10);
	EXPECT_EQ(boot(INT_MAX, true), 1);
	EXPECT_EQ(console(), "[boot] There is a hard fault logged. Hold down the SPACE BAR, while booting to review!\n");
}

TEST_F(HardfaultBoot, TheCounterStartsAgainPast31999WithoutShowingTheRecord)
{
	save(exception_record());
	// The next start would make the count 32000. It is reset to 0 and -ENOSPC returned instead,
	// and although the limit of 0 would call for a dump, none is printed.
	set_reboot_count(31999);
	EXPECT_EQ(boot(0, true), -ENOSPC);
	EXPECT_EQ(reboot_count(), 0);
	EXPECT_EQ(console().find("Fault Log --"), std::string::npos);
	EXPECT_EQ(hardfault_check_status(kCaller), 0) << "the record still waits";
}

// Supplies the console input for boots that look for a key: keys() uses a pseudo-terminal, which
// counts as someone typing, and piped() uses a pipe, which does not. A test uses one of them,
// after saving the record and before boot().
class HardfaultBootWithKeys : public Fixture
{
protected:
	void TearDown() override
	{
		// Set before joining, so the thread also ends when the boot left keys unread. The join
		// must come before the object goes away: the thread uses its members, and destroying a
		// joinable std::thread terminates the program.
		_done.store(true);

		if (_hang_up.joinable()) {
			_hang_up.join();
		}

		if (_pipe >= 0) {
			close(_pipe);
		}

		Fixture::TearDown();
	}

	// Keys typed on the console's terminal (raw), waiting there when the boot looks. Once the
	// boot has read them all the terminal hangs up: the console input ends.
	void keys(const std::string &typed)
	{
		const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
		ASSERT_GE(terminal, 0);
		ASSERT_EQ(grantpt(terminal), 0);
		ASSERT_EQ(unlockpt(terminal), 0);
		char name[128];
		ASSERT_EQ(ptsname_r(terminal, name, sizeof(name)), 0);
		const int console = open(name, O_RDWR | O_NOCTTY);
		ASSERT_GE(console, 0);
		termios raw{};
		ASSERT_EQ(tcgetattr(console, &raw), 0);
		// Raw mode delivers each key at once and unchanged. In the usual line mode, keys without a
		// newline would be held back and a carriage return could be turned into a newline.
		cfmakeraw(&raw);
		ASSERT_EQ(tcsetattr(console, TCSANOW, &raw), 0);
		ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
		// Bytes written to the terminal side can take a moment to reach the console side. Without
		// this wait the boot might look too early and see no key, or only some of them.
		ASSERT_TRUE(vyr_test::wait_for([&] { return waiting(console) == static_cast<int>(typed.size()); }));
		const int fds[3] = {console, -1, -1};
		ASSERT_EQ(vyr_set_stdio(fds), 0);

		// Owns both descriptors from here on and closes them once the queue is empty, the query
		// fails or the test ends. Closing any earlier could lose keys the boot has yet to read;
		// not closing would leave a menu waiting for input forever.
		_hang_up = std::thread([this, terminal, console] {
			while (!_done.load() && waiting(console) > 0) {
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}

			close(terminal);
			close(console);
		});
	}

	// A script's lines on a pipe, the console input: no key held down.
	void piped(const std::string &text)
	{
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
		// With the only write end closed, reading past the text gives end of file, which unread()
		// needs in order to stop.
		close(p[1]);
		const int fds[3] = {p[0], -1, -1};
		ASSERT_EQ(vyr_set_stdio(fds), 0);
		_pipe = p[0];
	}

	// What is left of the console input.
	std::string unread()
	{
		std::string rest;
		char c;

		while (read(_pipe, &c, 1) == 1) {
			rest += c;
		}

		return rest;
	}

	// Number of bytes ready to read, or -1 if the query fails. Callers wait for an exact count or
	// for more than 0, so a failure is not taken for waiting input.
	static int waiting(int fd)
	{
		int n = 0;
		return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
	}

	// Atomic because the test's thread sets it while the hang-up thread polls it.
	std::atomic<bool> _done{false};
	std::thread _hang_up;
	int _pipe{-1};
};

// Moves on by one character after each match, so overlapping matches would count too.
int count(const std::string &text, const std::string &what)
{
	int n = 0;

	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
		n++;
	}

	return n;
}

TEST_F(HardfaultBootWithKeys, AKeyHaltsTheBootInAMenuThatDumpsClearsAndContinues)
{
	save(exception_record());
	// The space halts the boot, D dumps, C clears and B continues. Three menus are expected, one
	// answered by each letter, so the space, carriage return and newline bring up no menu of their
	// own.
	keys(" D\r\nCB");
	EXPECT_EQ(boot(2, true), 1);
	const std::string out = console();
	const std::string menu = "\nEnter B - Continue booting\nEnter C - Clear the fault log\nEnter D - Dump fault log\n\n?>";
	EXPECT_NE(out.find("[boot] There were 1 reboots with Hard fault that were not committed to disk - Boot halted Due to Key Press\n"),
		  std::string::npos);
	EXPECT_EQ(count(out, menu), 3);
	EXPECT_EQ(count(out, "Begin Fault Log"), 2) << "shown for the key, then by D";
	EXPECT_NE(out.find("?>D\n"), std::string::npos);
	EXPECT_NE(out.find("?>C\n[boot] Fault Log is Armed\n"), std::string::npos);
	EXPECT_NE(out.find("?>B\n"), std::string::npos);
	// This start had raised the count to 1, as its message says; clearing the log from the menu
	// sets it back to 0.
	EXPECT_EQ(reboot_count(), 0);
	EXPECT_EQ(hardfault_check_status(kCaller), -ENOENT);
}

TEST_F(HardfaultBootWithKeys, OtherKeysShowTheMenuAgainAndTheEndOfInputContinuesTheBoot)
{
	save(exception_record());
	keys("xq");
	EXPECT_EQ(boot(2, true), 1);
	const std::string out = console();
	// One menu on halting and one more after each of x and q. The hang-up then ends the input,
	// which must continue the boot without clearing the record.
	EXPECT_EQ(count(out, "Enter B - Continue booting"), 3) << out;
	EXPECT_EQ(hardfault_check_status(kCaller), 0) << "still there";
}

TEST_F(HardfaultBootWithKeys, PipedInputIsNoKeyPressAndIsLeftForTheShell)
{
	save(exception_record());
	piped("echo @@PROBE@@\n");
	EXPECT_EQ(boot(2, true), 1);
	const std::string out = console();
	EXPECT_EQ(out.find("Enter B"), std::string::npos) << out;
	EXPECT_EQ(out.find("Fault Log --"), std::string::npos) << "shown only past the counter's limit";
	// The boot must not consume a single byte of the script, even though input was waiting when it
	// looked.
	EXPECT_EQ(unread(), "echo @@PROBE@@\n");
	EXPECT_EQ(reboot_count(), 1);
}

TEST_F(HardfaultBootWithKeys, WithoutThePromptAKeyOnlyShowsTheRecord)
{
	save(exception_record());
	keys("x");
	// The count is 1 and the limit 2, so only the key can have caused the dump. With the prompt
	// off there is no menu, and the message ends without the note about halting.
	EXPECT_EQ(boot(2, false), 1);
	const std::string out = console();
	EXPECT_NE(out.find("Begin Fault Log"), std::string::npos);
	EXPECT_NE(out.find("[boot] There were 1 reboots with Hard fault that were not committed to disk\n"), std::string::npos);
	EXPECT_EQ(out.find("Enter B"), std::string::npos);
}

} // namespace
