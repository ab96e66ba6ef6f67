#include <vyr_common/log.h>

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vEDO/topics/log_message.h>
#include <vyr_common/atomic.h>

#include <stdio.h>
#include <string.h>

const char *const __vyr_log_level_str[VYR_LOG_LEVEL_PANIC + 1] = {"DEBUG", "INFO", "WARN", "ERROR", "PANIC"};

namespace
{

// Severity of each level on the MAVLink scale.
constexpr uint8_t kLevelSeverity[VYR_LOG_LEVEL_PANIC + 1] = {7, 6, 4, 3, 0};

// Set once by vyr_log_initialize(); null before that, so early lines are only printed.
vyr::atomic<orb_advert_t> g_log_message_pub{nullptr};

// True while this thread publishes a line: a line the bus logs about that publication is
// printed but not published again.
thread_local bool t_publishing = false;

int clamp_level(int level)
{
	return level > VYR_LOG_LEVEL_PANIC ? VYR_LOG_LEVEL_PANIC : level;
}

// Length of what snprintf wrote into a buffer of size bytes, given its result.
size_t written_length(int result, size_t size)
{
	if (result < 0 || size == 0) {
		return 0;
	}

	return (size_t)result >= size ? size - 1 : (size_t)result;
}

__attribute__((format(printf, 3, 0)))
void publish_line(int level, const char *module, const char *fmt, va_list args)
{
	orb_advert_t pub = g_log_message_pub.load();

	if (pub == nullptr || t_publishing) {
		return;
	}

	t_publishing = true;

	log_message_s msg{};
	msg.severity = kLevelSeverity[level];
	const size_t size = sizeof(msg.text);
	size_t pos = written_length(snprintf(msg.text, size, "[%s] ", module), size);

	if (pos < size - 1) {
		vsnprintf(msg.text + pos, size - pos, fmt, args);
	}

	msg.text[size - 1] = '\0';
	msg.timestamp = hrt_absolute_time();
	(void)orb_publish(ORB_ID(log_message), pub, &msg);

	t_publishing = false;
}

} // namespace

void vyr_log_initialize(void)
{
	if (g_log_message_pub.load() != nullptr) {
		return;
	}

	log_message_s msg{};
	msg.severity = kLevelSeverity[VYR_LOG_LEVEL_INFO];
	strncpy(msg.text, "initialized vEDO logging", sizeof(msg.text) - 1);
	msg.timestamp = hrt_absolute_time();

	t_publishing = true;
	orb_advert_t pub = orb_advertise(ORB_ID(log_message), &msg);
	t_publishing = false;

	g_log_message_pub.store(pub);
}

void vyr_log_vmodulename(int level, const char *module, const char *fmt, va_list args)
{
	if (level <= VYR_LOG_LEVEL_DEBUG) {
		return;
	}

	level = clamp_level(level);

	constexpr size_t TEXT_MAX = VYR_LOG_LINE_SIZE - 1;
	char line[VYR_LOG_LINE_SIZE];

	// The arguments are formatted twice: into the console line and into the published text.
	va_list args_pub;
	va_copy(args_pub, args);

	// Each part is limited to what is left of the 127 usable bytes.
	size_t pos = written_length(snprintf(line, TEXT_MAX + 1, "%-5s ", __vyr_log_level_str[level]), TEXT_MAX + 1);
	pos += written_length(snprintf(line + pos, TEXT_MAX + 1 - pos, "[%s] ", module), TEXT_MAX + 1 - pos);

	if (pos < TEXT_MAX) {
		pos += written_length(vsnprintf(line + pos, TEXT_MAX + 1 - pos, fmt, args), TEXT_MAX + 1 - pos);
	}

	// The newline ends the text, or replaces its last character when the text was cut.
	if (pos > TEXT_MAX - 1) {
		pos = TEXT_MAX - 1;
	}

	line[pos++] = '\n';
	line[pos] = '\0';
	vyr_write_stdout(line, pos);

	publish_line(level, module, fmt, args_pub);
	va_end(args_pub);
}

void vyr_log_modulename(int level, const char *module, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vyr_log_vmodulename(level, module, fmt, args);
	va_end(args);
}

void vyr_log_raw(int level, const char *fmt, ...)
{
	if (level <= VYR_LOG_LEVEL_DEBUG) {
		return;
	}

	// At most 127 characters and the terminating zero.
	char text[VYR_LOG_LINE_SIZE];
	va_list args;
	va_start(args, fmt);
	const int n = vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);

	if (n < 0) {
		return;
	}

	size_t len = (size_t)n;

	if (len >= sizeof(text)) {
		// Cut: keep the line ending when the caller meant to end a line.
		len = sizeof(text) - 1;
		const size_t fmt_len = strlen(fmt);

		if (fmt_len > 0 && fmt[fmt_len - 1] == '\n') {
			text[len - 1] = '\n';
		}
	}

	vyr_write_stdout(text, len);
}
