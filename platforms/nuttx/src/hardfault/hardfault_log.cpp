/*
 * hardfault_log services: reading and checking the crash record, its text, the reboot counter,
 * re-arming, and the commit to the SD card and the flight log (see vyr_platform/hardfault.h).
 */
#define MODULE_NAME "hardfault"

#include <vyr_platform/hardfault.h>

#include "crashdump_platform.h"
#include "hardfault_internal.h"

#include <lib/version/version.h>
#include <vyr/bbsram.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

namespace
{

// Size of the buffer a Writer formats into. A line holds at most 254 characters of text plus its
// newline; longer ones are cut.
constexpr size_t kLineSize = 256;

// Buffers of one call ("allocated per call": the text is written rarely, from a command task).
struct Work {
	// The two stack copies alone are 2 * 351 words, about 2.8 kB, which is why callers allocate
	// this on the heap and not on a command task's stack.
	fullcontext_s ctx;
	bbsramd_s desc;
	char line[kLineSize];
	char chunk[1024];
};

// A file that exists but was never written has a zero time. Either part being set is enough.
bool written(const bbsramd_s &desc)
{
	return desc.lastwrite.tv_sec != 0 || desc.lastwrite.tv_nsec != 0;
}

// Formats a UTC time; the formats used here all give exactly 19 characters.
int format_time(char *out, size_t size, const struct timespec &ts, const char *format)
{
	struct tm tm;
	const time_t seconds = ts.tv_sec;

	// strftime returns the length without the terminator, or 0 when the text does not fit.
	// 2031-02-03-04:05:06 has 19 characters; a year of five digits would give 20 and is refused,
	// as callers rely on the fixed length.
	if (gmtime_r(&seconds, &tm) == nullptr || strftime(out, size, format, &tm) != 19) {
		return -ENOMEM;
	}

	return 0;
}

int read_desc(int fd, bbsramd_s *desc)
{
	return vyr_ioctl(fd, BBSRAM_GETDESC_IOCTL, reinterpret_cast<unsigned long>(desc));
}

// What is wrong with a record that passed the RAM's check, or null. Its addresses are never
// followed; only its own fields are looked at.
const char *record_problem(const fullcontext_s &ctx)
{
	// The flags crashdump_build can set. Any other bit means the bytes are not such a record.
	const uint8_t known = eRegsPresent | eUserStackPresent | eIntStackPresent | eFaultRegPresent |
			      eInvalidUserStackPtr | eInvalidIntStackPrt;
	const uint8_t flags = ctx.info.flags;

	// crashdump_build sets the fault register and user stack flags on every path, so a record
	// lacking either did not come from it.
	if ((flags & ~known) != 0 || !(flags & eFaultRegPresent) || !(flags & eUserStackPresent)) {
		return "not a crash record";
	}

	// The builder marks an interrupt stack only when it also has saved registers.
	if ((flags & eIntStackPresent) && !(flags & eRegsPresent)) {
		return "inconsistent flags";
	}

	// Both texts are later printed with %s, which would run past the field if the terminator were
	// missing.
	if (memchr(ctx.info.name, '\0', sizeof(ctx.info.name)) == nullptr ||
	    memchr(ctx.info.filename, '\0', sizeof(ctx.info.filename)) == nullptr) {
		return "unterminated text";
	}

	return nullptr;
}

// Shared by the callers that re-arm, which word their own messages. Removing the crash file is
// what arms the log.
int rearm_quiet()
{
	const int ret = vyr_bbsram_unlink(HARDFAULT_PATH);
	// A log without its file is armed already.
	return ret == -ENOENT ? 0 : ret;
}

int report_damaged(const char *caller, const char *reason)
{
	vyr_printf("[%s] Fault Log record is damaged (%s) - cleared\n", caller, reason);
	// Cleared at once, so the same damaged record is not found again at the next start. The caller
	// gets -EBADMSG even if clearing fails.
	const int ret = rearm_quiet();

	if (ret != 0) {
		vyr_printf("[%s] Failed to re arming Fault Log (%d)\n", caller, ret);
	}

	return -EBADMSG;
}

/*
 * Reads the crash record: 0; -ENOENT when none waits (or no crash file); -EBADMSG when it was
 * damaged (reported and cleared); other negatives when the file cannot be read.
 */
int read_record(const char *caller, fullcontext_s *ctx, bbsramd_s *desc)
{
	const int fd = vyr_open(HARDFAULT_PATH, O_RDONLY);

	if (fd < 0) {
		return fd;
	}

	int ret = read_desc(fd, desc);
	const char *problem = nullptr;

	// The descriptor is judged before the contents are read. A file never written is no damage, so
	// it sets ret and not problem; the remaining branches set problem and lead to the record being
	// cleared.
	if (ret == 0) {
		if (desc->flags & BBSRAM_FLAG_WIPED) {
			problem = "lost in the battery-backed RAM";

		} else if (!written(*desc)) {
			ret = -ENOENT;

		} else if (!(desc->flags & BBSRAM_FLAG_CRC_VALID)) {
			problem = "checksum";

		} else if (vyr_read(fd, ctx, sizeof(*ctx)) != static_cast<ssize_t>(sizeof(*ctx))) {
			problem = "truncated";

		} else {
			problem = record_problem(*ctx);
		}
	}

	// Closed before report_damaged unlinks the same path.
	vyr_close(fd);
	return problem != nullptr ? report_damaged(caller, problem) : ret;
}

// Writes lines to a descriptor; the first failure sticks.
class Writer
{
public:
	// Borrows both: the caller closes the descriptor and keeps the buffer, of at least kLineSize
	// bytes, alive.
	Writer(int fd, char *line) : _fd(fd), _line(line) {}

	// Formats one line and writes it with its newline. The attribute lets the compiler check the
	// arguments; it counts from 2 because the object itself is argument 1.
	__attribute__((format(printf, 2, 3))) void line(const char *format, ...)
	{
		// After a failure further lines are dropped, so callers can print a whole section and ask
		// for error() once at the end.
		if (_error != 0) {
			return;
		}

		va_list args;
		va_start(args, format);
		int n = vsnprintf(_line, kLineSize - 1, format, args);
		va_end(args);

		if (n < 0) {
			_error = -EINVAL;
			return;
		}

		// vsnprintf returns the length the full text would have had. For 300 characters n is cut
		// to 254, the newline goes to index 254 and 255 bytes are written.
		if (n > static_cast<int>(kLineSize) - 2) {
			n = static_cast<int>(kLineSize) - 2;
		}

		// The newline replaces the terminator, which the write does not need because it is given a
		// length.
		_line[n++] = '\n';

		if (vyr_write(_fd, _line, static_cast<size_t>(n)) != n) {
			_error = -EIO;
		}
	}

	int error() const { return _error; }

private:
	const int _fd;
	char *const _line;
	int _error{0};
};

// Matches the argument type to %lx, as uint32_t is not unsigned long on every platform.
unsigned long hex(uint32_t v) { return static_cast<unsigned long>(v); }

void write_dump_info(Writer &w, const fullcontext_s &ctx, const char *time)
{
	const info_s &info = ctx.info;
	// Process id 0 also counts as a hard fault, even without registers. That covers the idle task
	// and a record built without a task, whose pid stays 0.
	const bool hard_fault = (info.flags & eRegsPresent) || info.pid == 0;
	w.line("System fault Occurred on: %s", time);
	w.line(" Type:%s in file:%s at line: %d running task: %s", hard_fault ? "Hard Fault" : "Assertion failed",
	       info.filename, static_cast<int>(info.lineno), info.name);
	w.line(" FW git-hash: %s", vyr_firmware_version_string());
	w.line(" Build datetime: %s %s", vyr_build_date(), vyr_build_time());
	w.line(" Build url: %s ", vyr_build_uri());
}

void write_registers(Writer &w, const fullcontext_s &ctx)
{
	const info_s &info = ctx.info;

	// An assertion has no saved registers. The fault status registers are then left out of the
	// text too, although the record holds them.
	if (!(info.flags & eRegsPresent)) {
		return;
	}

	const uint32_t *r = info.regs;
	w.line(" Processor registers: from 0x%08x", static_cast<unsigned>(info.current_regs));
	// r0 to r3 and r4 to r11 are two separate runs in the saved frame, each indexed from its own
	// start.
	w.line(" r0:0x%08lx r1:0x%08lx r2:0x%08lx r3:0x%08lx r4:0x%08lx r5:0x%08lx r6:0x%08lx r7:0x%08lx",
	       hex(r[FRAME_R0]), hex(r[FRAME_R0 + 1]), hex(r[FRAME_R0 + 2]), hex(r[FRAME_R0 + 3]), hex(r[FRAME_R4]),
	       hex(r[FRAME_R4 + 1]), hex(r[FRAME_R4 + 2]), hex(r[FRAME_R4 + 3]));
	w.line(" r8:0x%08lx r9:0x%08lx r10:0x%08lx r11:0x%08lx r12:0x%08lx sp:0x%08lx lr:0x%08lx pc:0x%08lx",
	       hex(r[FRAME_R4 + 4]), hex(r[FRAME_R4 + 5]), hex(r[FRAME_R4 + 6]), hex(r[FRAME_R4 + 7]), hex(r[FRAME_R12]),
	       hex(r[FRAME_R13]), hex(r[FRAME_R14]), hex(r[FRAME_R15]));
	w.line(" xpsr:0x%08lx basepri:0x%08lx control:0x%08lx", hex(r[FRAME_XPSR]), hex(r[FRAME_BASEPRI]),
	       hex(r[FRAME_CONTROL]));
	w.line(" exe return:0x%08lx", hex(r[FRAME_EXC_RETURN]));
	w.line(" Fault status registers: from NVIC");
	const uint32_t *f = info.fault_regs;
	w.line(" cfsr:0x%08lx hfsr:0x%08lx dfsr:0x%08lx mmfsr:0x%08lx bfsr:0x%08lx afsr:0x%08lx abfsr:0x%08lx",
	       hex(f[HARDFAULT_CFSR]), hex(f[HARDFAULT_HFSR]), hex(f[HARDFAULT_DFSR]), hex(f[HARDFAULT_MMFSR]),
	       hex(f[HARDFAULT_BFSR]), hex(f[HARDFAULT_AFSR]), hex(f[HARDFAULT_ABFSR]));
}

// The address word i was saved from, matching the order of save_stack: index 0 is sp + 700, index
// 175 is sp and index 350 is sp - 700. Unsigned arithmetic lets it wrap at the ends of the address
// space.
uint32_t address_of(const stack_s &s, int i)
{
	return s.sp + 4u * (HARDFAULT_STACK_WORDS / 2) - 4u * static_cast<uint32_t>(i);
}

// Within [top - size, top): u32 arithmetic, as the record keeps its addresses.
bool in_stack(const stack_s &s, uint32_t address)
{
	// The top itself is excluded: there the difference is 0, and subtracting 1 wraps to the
	// largest value. At the bottom it is size - 1, which passes. Addresses above the top wrap as
	// well and fail.
	return static_cast<uint32_t>(s.top - address) - 1u < s.size;
}

// The deepest saved word the task ever wrote (not the operating system's fill word), as a
// distance from the top; what lies below the saved words is not known.
size_t high_water(const stack_s &s, const uint32_t words[HARDFAULT_STACK_WORDS])
{
	// The last index is the lowest address, so the search climbs from the deepest word and stops
	// at the first one that is in the stack and not the fill word.
	for (int i = HARDFAULT_STACK_WORDS - 1; i >= 0; i--) {
		const uint32_t address = address_of(s, i);

		if (in_stack(s, address) && words[i] != HARDFAULT_STACK_COLOR) {
			// With top 0x20002800 and sp 0x20002000, a used word at index 350 lies at 0x20001d44
			// and gives 0xabc.
			return s.top - address;
		}
	}

	// No saved word inside the stack was in use, so the depth of the pointer itself is the best
	// answer, or 0 when it is outside or at the top.
	return in_stack(s, s.sp) ? s.top - s.sp : 0;
}

void write_stack_detail(Writer &w, const char *name, const stack_s &s, const uint32_t words[HARDFAULT_STACK_WORDS],
			bool invalid)
{
	w.line(" %s stack: ", name);
	w.line("  top:    0x%08lx", hex(s.top));
	w.line("  sp:     0x%08lx %s", hex(s.sp), invalid ? "Invalid" : "Valid");
	w.line("  bottom: 0x%08lx", hex(s.top - s.size));
	w.line("  size:   0x%08lx", hex(s.size));

	// The bounds come from the record and may be nonsense, so the used depth is printed only when
	// they describe a range in RAM. Otherwise the raw base and size are shown.
	if (hardfault_stack_in_ram(s.top, s.size)) {
		w.line("  used:   0x%08zx", high_water(s, words));

	} else {
		w.line("Invalid Stack! (Corrupted TCB)  Stack base:  0x%08lx Stack size:  0x%08lx", hex(s.top - s.size),
		       hex(s.size));
	}
}

void write_stack_words(Writer &w, const char *name, const stack_s &s, const uint32_t words[HARDFAULT_STACK_WORDS],
		       bool invalid)
{
	w.line("%s memory region, stack pointer lies %s stack", name, invalid ? "outside of" : "within");
	char marker[32];

	for (int i = 0; i < HARDFAULT_STACK_WORDS; i++) {
		const uint32_t address = address_of(s, i);
		marker[0] = '\0';

		// One marker per line, the top first: for an empty stack, where sp equals the top, the
		// line says top. A pointer at the bottom is shown as the pointer. The longest marker has
		// 24 characters and fits.
		if (address == s.top) {
			snprintf(marker, sizeof(marker), " <-- %s top", name);

		} else if (address == s.sp) {
			snprintf(marker, sizeof(marker), " <-- %s", name);

		} else if (address == s.top - s.size) {
			snprintf(marker, sizeof(marker), " <-- %s bottom", name);
		}

		w.line("0x%08lx 0x%08lx%s", hex(address), hex(words[i]), marker);
	}
}

int write_text(Work *work, const char *caller, int fd, int format)
{
	const fullcontext_s &ctx = work->ctx;
	const uint8_t flags = ctx.info.flags;
	char time[32];
	// Done before anything is written, so a time that cannot be formatted leaves the output
	// untouched.
	int ret = format_time(time, sizeof(time), work->desc.lastwrite, "%Y-%m-%d-%H:%M:%S");

	if (ret != 0) {
		return ret;
	}

	Writer w(fd, work->line);
	const bool irq = flags & eIntStackPresent;
	const bool user = flags & eUserStackPresent;
	const bool irq_invalid = flags & eInvalidIntStackPrt;
	const bool user_invalid = flags & eInvalidUserStackPtr;

	w.line("[%s] -- %s %s Fault Log --", caller, time, "Begin");

	// On a display the long stack listing comes first, which leaves the summary and registers as
	// the last thing on the console. A file has them at the start, with the listing after them.
	if (format == HARDFAULT_DISPLAY_FORMAT) {
		if (irq) { write_stack_words(w, "Interrupt sp", ctx.info.stacks.interrupt, ctx.istack, irq_invalid); }

		if (user) { write_stack_words(w, "User sp", ctx.info.stacks.user, ctx.ustack, user_invalid); }
	}

	write_dump_info(w, ctx, time);
	write_registers(w, ctx);

	if (irq) { write_stack_detail(w, "IRQ", ctx.info.stacks.interrupt, ctx.istack, irq_invalid); }

	if (user) { write_stack_detail(w, "User", ctx.info.stacks.user, ctx.ustack, user_invalid); }

	if (format == HARDFAULT_FILE_FORMAT) {
		if (irq) { write_stack_words(w, "Interrupt sp", ctx.info.stacks.interrupt, ctx.istack, irq_invalid); }

		if (user) { write_stack_words(w, "User sp", ctx.info.stacks.user, ctx.ustack, user_invalid); }
	}

	w.line("[%s] -- %s %s Fault Log --", caller, time, "END");
	// Reports the first failed line, if there was one; the calls in between need no checks.
	return w.error();
}

// Positioned reads and writes on a descriptor of the file system.
int read_at(int fd, off_t offset, void *buf, size_t len)
{
	if (vyr_lseek(fd, offset, SEEK_SET) != offset) {
		return -EIO;
	}

	return vyr_read(fd, buf, len) == static_cast<ssize_t>(len) ? 0 : -EIO;
}

int write_at(int fd, off_t offset, const void *buf, size_t len)
{
	if (vyr_lseek(fd, offset, SEEK_SET) != offset) {
		return -EIO;
	}

	return vyr_write(fd, buf, len) == static_cast<ssize_t>(len) ? 0 : -EIO;
}

// Writes at the current position in a single call; a short write is an error and is not continued.
int write_all(int fd, const void *buf, size_t len)
{
	return vyr_write(fd, buf, len) == static_cast<ssize_t>(len) ? 0 : -EIO;
}

// Layout of a VOri file as far as appending uses it.
constexpr uint8_t kVoriMagic[7] = {'V', 'O', 'r', 'i', 0x01, 0x12, 0x35};
constexpr off_t kVoriFlagsOffset = 27;
// Three slots of 8 bytes each, so a log can take three appended parts at most.
constexpr off_t kVoriAppendOffsets[3] = {35, 43, 51};
constexpr uint8_t kVoriFlagDataAppended = 0x01;
// The largest data part of one information message.
constexpr size_t kMaxMessageData = 65436;

int append_messages(const char *caller, int vori, int text_fd, char *chunk, size_t chunk_size)
{
	// Seeks to the end for the size and then back to the start, since the caller may hand over a
	// descriptor still positioned behind the text it has just written.
	const off_t text_size = vyr_lseek(text_fd, 0, SEEK_END);

	if (text_size < 0 || vyr_lseek(text_fd, 0, SEEK_SET) != 0) {
		return -EIO;
	}

	size_t remaining = static_cast<size_t>(text_size);
	uint8_t is_continued = 0;

	// A text of 70000 bytes becomes two messages, with 65436 and 4564 bytes of data. The second is
	// marked as continued. An empty text writes no message.
	while (remaining > 0) {
		const size_t data_len = remaining < kMaxMessageData ? remaining : kMaxMessageData;
		char key[40];
		const int key_len = snprintf(key, sizeof(key), "char[%i] hardfault_plain", static_cast<int>(data_len));
		// Counts what follows the size and type bytes: the continued byte, the key length byte,
		// the key and the data. At the largest it is 27 + 65436 + 2 = 65465, which still fits in
		// 16 bits.
		const uint16_t msg_size = static_cast<uint16_t>(key_len + data_len + 2);
		const uint8_t header[5] = {static_cast<uint8_t>(msg_size), static_cast<uint8_t>(msg_size >> 8), 'M',
					   is_continued, static_cast<uint8_t>(key_len)};
		int ret = write_all(vori, header, sizeof(header));

		if (ret == 0) {
			ret = write_all(vori, key, static_cast<size_t>(key_len));
		}

		for (size_t done = 0; ret == 0 && done < data_len;) {
			// The last piece of a message is cut to what is left of it, so the text of the next
			// message is not read early.
			const size_t want = data_len - done < chunk_size ? data_len - done : chunk_size;
			const ssize_t n = vyr_read(text_fd, chunk, want);

			// The size was measured above, so fewer bytes than asked for means the text cannot be
			// read in full.
			if (n != static_cast<ssize_t>(want)) {
				vyr_printf("[%s] read() failed: %i, %i\n", caller, static_cast<int>(n), static_cast<int>(want));
				return -EIO;
			}

			ret = write_all(vori, chunk, want);
			done += want;
		}

		if (ret != 0) {
			return ret;
		}

		remaining -= data_len;
		is_continued = 1;
	}

	return 0;
}

} // namespace

int hardfault_append_to_vori(const char *caller, const char *vori_path, int text_fd)
{
	const int vori = vyr_open(vori_path, O_RDWR);

	if (vori < 0) {
		return vori;
	}

	char *chunk = new (std::nothrow) char[1024];
	// From here each step runs only while ret is 0, so every outcome reaches the one cleanup at
	// the end.
	int ret = chunk != nullptr ? 0 : -ENOMEM;
	uint8_t header[8];

	if (ret == 0 && read_at(vori, 0, header, sizeof(header)) != 0) {
		vyr_printf("[%s] Reading VOri header failed\n", caller);
		ret = -EIO;
	}

	// Eight bytes are read but only the seven of the magic are compared; the eighth may have any
	// value.
	if (ret == 0 && memcmp(header, kVoriMagic, sizeof(kVoriMagic)) != 0) {
		ret = -EINVAL;
	}

	// Look for a free offset before changing anything, so that a full file stays as it was.
	off_t free_slot = -1;

	// Takes the first free slot; a read error also ends the search.
	for (size_t i = 0; ret == 0 && free_slot < 0 && i < 3; i++) {
		uint8_t offset[8];
		ret = read_at(vori, kVoriAppendOffsets[i], offset, sizeof(offset));

		if (ret == 0 && memcmp(offset, "\0\0\0\0\0\0\0\0", 8) == 0) {
			free_slot = kVoriAppendOffsets[i];
		}
	}

	if (ret == 0 && free_slot < 0) {
		vyr_printf("[%s] Cannot append more data to VOri (no offsets left)\n", caller);
		ret = -ENOSPC;
	}

	uint8_t flags = 0;

	if (ret == 0) {
		// The flags byte is read first so that its other bits survive when the appended bit is
		// added.
		ret = read_at(vori, kVoriFlagsOffset, &flags, 1);
	}

	// The old end of the file is where the new messages will start, and it is what goes into the
	// free slot.
	const off_t append_at = ret == 0 ? vyr_lseek(vori, 0, SEEK_END) : -1;

	if (ret == 0 && append_at < 0) {
		ret = static_cast<int>(append_at);
	}

	if (ret == 0) {
		flags |= kVoriFlagDataAppended;
		ret = write_at(vori, kVoriFlagsOffset, &flags, 1);
	}

	if (ret == 0) {
		uint8_t offset[8];

		// Stored with the lowest byte first, whatever the processor's byte order: 100 becomes 0x64
		// followed by seven zero bytes.
		for (int b = 0; b < 8; b++) {
			offset[b] = static_cast<uint8_t>(static_cast<uint64_t>(append_at) >> (8 * b));
		}

		ret = write_at(vori, free_slot, offset, sizeof(offset));
	}

	// The header writes moved the file position, and append_messages writes wherever it stands.
	if (ret == 0 && vyr_lseek(vori, append_at, SEEK_SET) != append_at) {
		ret = -EIO;
	}

	if (ret == 0) {
		ret = append_messages(caller, vori, text_fd, chunk, 1024);
	}

	delete[] chunk;
	vyr_close(vori);
	return ret;
}

int hardfault_record_waiting(const char *caller)
{
	Work *work = new (std::nothrow) Work;

	if (work == nullptr) {
		return -ENOMEM;
	}

	const int ret = read_record(caller, &work->ctx, &work->desc);
	delete work;
	// A damaged record has been cleared by read_record, so for the caller it is the same as none
	// waiting.
	return ret == 0 ? 1 : (ret == -ENOENT || ret == -EBADMSG ? 0 : ret);
}

int hardfault_rearm(const char *caller)
{
	const int ret = rearm_quiet();

	if (ret != 0) {
		vyr_printf("[%s] Failed to re arming Fault Log (%d)\n", caller, ret);
		return -EIO;
	}

	vyr_printf("[%s] Fault Log is Armed\n", caller);
	return 0;
}

// Returns the new count, which is 0 after a reset, or -EIO.
int hardfault_increment_reboot(const char *caller, bool reset)
{
	const int fd = vyr_open(HARDFAULT_REBOOT_PATH, O_RDWR);

	if (fd < 0) {
		vyr_printf("[%s] Failed to open Fault reboot count file [%s] (%d)\n", caller, HARDFAULT_REBOOT_PATH, fd);
		return -EIO;
	}

	uint8_t bytes[4] {};
	// A reset does not need the old value, so it does not fail on a counter that cannot be read.
	int ret = reset ? 0 : read_at(fd, 0, bytes, sizeof(bytes));
	int32_t count = 0;

	if (ret == 0) {
		if (!reset) {
			// Lowest byte first: 02 00 00 00 is 2 and becomes 3. The bytes are widened to unsigned
			// before the shift, so the top one cannot be shifted into a sign bit.
			count = static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
						     static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
			// A damaged counter starts again rather than going negative or wrapping.
			count = count < 0 || count == INT32_MAX ? 1 : count + 1;
		}

		for (int b = 0; b < 4; b++) {
			bytes[b] = static_cast<uint8_t>(static_cast<uint32_t>(count) >> (8 * b));
		}

		ret = write_at(fd, 0, bytes, sizeof(bytes));
	}

	vyr_close(fd);

	if (ret != 0) {
		vyr_printf("[%s] Failed to update Fault reboot count file [%s] (%d)\n", caller, HARDFAULT_REBOOT_PATH, ret);
		return -EIO;
	}

	return count;
}

// Returns 0 when a valid record waits, 1 when the crash file held none or a damaged one, and a
// negative error otherwise, including -ENOENT when there is no crash file, which is the armed
// state.
int hardfault_check_status(const char *caller)
{
	const int fd = vyr_open(HARDFAULT_PATH, O_RDONLY);

	if (fd < 0) {
		if (fd == -ENOENT) {
			vyr_printf("[%s] Fault Log is Armed\n", caller);

		} else {
			vyr_printf("[%s] Failed to open Fault Log file [%s] (%d)\n", caller, HARDFAULT_PATH, fd);
		}

		return fd;
	}

	bbsramd_s desc{};
	const int state = read_desc(fd, &desc);
	vyr_close(fd);

	if (state < 0) {
		vyr_printf("[%s] Failed to open Fault Log file [%s] (%d)\n", caller, HARDFAULT_PATH, state);
		return state;
	}

	vyr_printf("[%s] Fault Log info File No %u Length %u flags:0x%02x state:%d\n", caller,
		   static_cast<unsigned>(desc.fileno), static_cast<unsigned>(desc.len), static_cast<unsigned>(desc.flags),
		   state);

	Work *work = new (std::nothrow) Work;

	if (work == nullptr) {
		return -ENOMEM;
	}

	// Opens the file again and makes the full check; the descriptor printed above says nothing yet
	// about the contents. A damaged record is cleared on the way.
	int ret = read_record(caller, &work->ctx, &work->desc);

	if (ret == 0) {
		char time[32];
		ret = format_time(time, sizeof(time), work->desc.lastwrite, "%Y-%m-%d-%H:%M:%S");

		if (ret == 0) {
			vyr_printf("[%s] Fault Logged on %s - Valid\n", caller, time);
		}

	} else if (ret == -ENOENT) {
		// The file exists but was never written. Re-arming removes it, so a second call would
		// return -ENOENT.
		ret = hardfault_rearm(caller) == 0 ? 1 : -EIO;

	} else if (ret == -EBADMSG) {
		ret = 1; // reported and cleared: nothing waits
	}

	delete work;
	return ret;
}

int hardfault_write(const char *caller, int fd, int format, bool rearm)
{
	if (format != HARDFAULT_FILE_FORMAT && format != HARDFAULT_DISPLAY_FORMAT) {
		return -EINVAL;
	}

	Work *work = new (std::nothrow) Work;
	int ret = work != nullptr ? read_record(caller, &work->ctx, &work->desc) : -ENOMEM;

	if (ret == 0) {
		ret = write_text(work, caller, fd, format);
	}

	// Only after the whole text went out. A failed write keeps the record for another try.
	if (ret == 0 && rearm) {
		ret = rearm_quiet();

		if (ret != 0) {
			vyr_printf("[%s] Failed to re-arm Fault Log (%d)\n", caller, ret);
		}
	}

	if (ret != 0) {
		vyr_printf("[%s] Failed to Write Fault Log (%d)\n", caller, ret);
	}

	delete work;
	return ret;
}

int hardfault_commit(const char *caller)
{
	Work *work = new (std::nothrow) Work;

	if (work == nullptr) {
		return -ENOMEM;
	}

	// Read here for the time in the file name; hardfault_write reads the record again for itself.
	int ret = read_record(caller, &work->ctx, &work->desc);

	if (ret == -ENOENT) {
		vyr_printf("[%s] Nothing to save\n", caller);
	}

	char name[40];
	char path[64];

	if (ret == 0) {
		char time[32];
		ret = format_time(time, sizeof(time), work->desc.lastwrite, "%Y_%m_%d_%H_%M_%S");

		// 6 characters of prefix, 19 of time and 4 of suffix make 29, so any other length means a
		// wrong or cut name.
		if (ret == 0 && snprintf(name, sizeof(name), "fault_%s.log", time) != 29) {
			ret = -ENOMEM;
		}
	}

	int fd = -1;

	if (ret == 0) {
		snprintf(path, sizeof(path), "/fs/microsd/%s", name);
		// Truncated: a commit repeated after a failed one writes the same record again.
		fd = vyr_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);

		if (fd < 0) {
			vyr_printf("[%s] Failed to open Fault Log file [%s] (%d)\n", caller, path, fd);
			ret = fd;
		}
	}

	if (ret == 0) {
		vyr_printf("[%s] Saving Fault Log file %s\n", caller, path);
		// Does not re-arm: the record has to stay until the rest of the commit is through.
		ret = hardfault_write(caller, fd, HARDFAULT_FILE_FORMAT, false);
		vyr_printf("[%s] Done saving Fault Log file\n", caller);
	}

	// The text is on the card by now, so problems with the flight log are kept in append and
	// printed, but do not fail the commit or stop the re-arming.
	if (ret == 0) {
		char vori_path[HARDFAULT_VORI_PATH_SIZE] {};
		const int vfd = vyr_open(HARDFAULT_VORI_PATH, O_RDONLY);
		int append = vfd;

		if (vfd >= 0) {
			// The path file has a fixed size, so anything less than all of it is an error.
			append = vyr_read(vfd, vori_path, sizeof(vori_path)) == static_cast<ssize_t>(sizeof(vori_path)) ? 0 : -EIO;
			vyr_close(vfd);
		}

		if (append == 0 && vori_path[0] == '\0') {
			vyr_printf("[%s] No VOri to append to\n", caller);

		} else {
			// A path that is not terminated in its 64 bytes, or not absolute, is not followed.
			if (append == 0 && (memchr(vori_path, '\0', sizeof(vori_path)) == nullptr || vori_path[0] != '/')) {
				append = -EBADMSG;
			}

			if (append == 0) {
				vyr_printf("[%s] Appending to VOri %s\n", caller, vori_path);
				// Reads the text back through the descriptor it was written with, which is why
				// that file is opened for reading as well.
				append = hardfault_append_to_vori(caller, vori_path, fd);
			}

			if (append == 0) {
				vyr_printf("[%s] Successfully appended to VOri\n", caller);

			} else {
				vyr_printf("[%s] Failed to append to VOri (%i)\n", caller, append);
			}
		}
	}

	// Closed before the record is given up below.
	if (fd >= 0) {
		vyr_close(fd);
	}

	// The last step, and only after success: if the text could not be saved, the record stays and
	// the commit can be repeated.
	if (ret == 0) {
		ret = hardfault_rearm(caller);
	}

	delete work;
	return ret;
}

int hardfault_store_filename(const char *log_file)
{
	const size_t len = log_file != nullptr ? strlen(log_file) : 0;

	// The terminator has to fit too, so the longest name accepted has 63 characters for a size of
	// 64.
	if (log_file == nullptr || len >= HARDFAULT_VORI_PATH_SIZE) {
		VYR_ERR("VOri file name too long (%s, %i>=%i)", log_file ? log_file : "", static_cast<int>(len),
			HARDFAULT_VORI_PATH_SIZE);
		return -EINVAL;
	}

	const int fd = vyr_open(HARDFAULT_VORI_PATH, O_WRONLY);

	if (fd < 0) {
		return fd;
	}

	// Includes the terminator, which separates a short path from the remains of a longer one
	// stored earlier.
	const ssize_t n = vyr_write(fd, log_file, len + 1);
	vyr_close(fd);
	// A negative result is passed on as it is; a short write becomes -EIO.
	return n == static_cast<ssize_t>(len + 1) ? 0 : (n < 0 ? static_cast<int>(n) : -EIO);
}
