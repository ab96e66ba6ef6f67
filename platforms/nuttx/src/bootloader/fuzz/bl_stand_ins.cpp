/*
 * Replaces the loader's port, tick, LEDs and chip reads with versions that work in memory on one
 * input. port_begin() sets the input and the jump target, cin() hands out the bytes, and cout()
 * collects the answers for port_output(). No time passes: a timer keeps the value it was set to,
 * and delay() returns at once. ports.cpp and timer.cpp define many of the same functions, so they
 * cannot be linked into the same program.
 */
#include "bl_stand_ins.h"

#include "../bl.h"
#include "../bl_platform.h"

#include <vyr/chip_id.h>
#include <vyr/flash_ctrl.h>
#include <vyr/mmio.h>

#include <string.h>

namespace
{

const uint8_t *g_data = nullptr;
size_t g_size = 0;
jmp_buf *g_leave = nullptr;
std::vector<uint8_t> g_output;
uint32_t g_timers[bl::NTIMERS];
uint32_t g_flash_cr[2] = {VYR_FLASH_CR_LOCK, VYR_FLASH_CR_LOCK};

} // namespace

namespace bl_fuzz
{

// Keeps the pointers without copying, so the input and the jump buffer must outlive the run.
void port_begin(const uint8_t *data, size_t size, jmp_buf *leave)
{
	g_data = data;
	g_size = size;
	g_leave = leave;
	g_output.clear();
	memset(g_timers, 0, sizeof(g_timers));
}

const std::vector<uint8_t> &port_output()
{
	return g_output;
}

} // namespace bl_fuzz

namespace bl
{

unsigned bl_type = NONE;
unsigned last_input = NONE;
uint32_t cin_count = 0;

unsigned board_get_devices()
{
	return USB_DEV | SERIAL_DEV;
}

void cinit(const char *config, unsigned interface)
{
}

void cfini()
{
}

int cin(unsigned devices)
{
	// Jumps instead of returning -1, which is why cin_wait() ignores its timeout and cin_word()
	// has no error path.
	if (g_size == 0) {
		longjmp(*g_leave, 1);
	}

	last_input = USB;
	cin_count++;
	g_size--;
	return *g_data++;
}

int cin_wait(unsigned timeout)
{
	return cin(USB_DEV | SERIAL_DEV);
}

bool wait_for_eoc(unsigned timeout)
{
	return cin_wait(timeout) == PROTO_EOC;
}

int cin_word(uint32_t *wp, unsigned timeout)
{
	uint32_t w = 0;

	for (int i = 0; i < 4; i++) {
		// Lowest byte first: 4, 0, 0, 0 gives 4. The cast keeps a top byte of 0x80 or more out of
		// an int's sign bit.
		w |= static_cast<uint32_t>(cin_wait(timeout)) << (8 * i);
	}

	*wp = w;
	return 0;
}

void cout(const uint8_t *buf, size_t len)
{
	if (bl_type != NONE) {
		g_output.insert(g_output.end(), buf, buf + len);
	}
}

uint32_t timer_get(unsigned which)
{
	return which < NTIMERS ? g_timers[which] : 0;
}

void timer_set(unsigned which, uint32_t ms)
{
	if (which < NTIMERS) {
		g_timers[which] = ms;
	}
}

void led_set(led_state state)
{
}

void sys_tick_handler()
{
}

void arch_systic_init()
{
}

void arch_systic_deinit()
{
}

void delay(unsigned ms)
{
}

void led_on(unsigned led)
{
}

void led_off(unsigned led)
{
}

void led_toggle(unsigned led)
{
}

uint32_t get_mcu_id()
{
	return 0x10016450;
}

int get_mcu_desc(int max, char *buffer)
{
	static const char kDesc[] = "STM32H7[4|5]x,V";
	// Leaves out the terminator: at most 15 bytes are copied, and a max of 4 gives STM3.
	const int n = max < static_cast<int>(sizeof(kDesc) - 1) ? max : static_cast<int>(sizeof(kDesc) - 1);
	memcpy(buffer, kDesc, static_cast<size_t>(n));
	return n;
}

// The target never starts the application (jump_to_app).
void clock_deinit()
{
	__builtin_trap();
}

void board_deinit()
{
	__builtin_trap();
}

void arch_setvtor(uint32_t address)
{
	__builtin_trap();
}

void arch_do_jump(uint32_t address)
{
	__builtin_trap();
}

} // namespace bl

// The flash controller's two control registers (lock bits); nothing else is read or written.
uint32_t vyr_getreg32(uint32_t addr)
{
	return addr == VYR_FLASH_CR1 ? g_flash_cr[0] : addr == VYR_FLASH_CR2 ? g_flash_cr[1] : 0;
}

void vyr_putreg32(uint32_t addr, uint32_t value)
{
	if (addr == VYR_FLASH_CR1) {
		g_flash_cr[0] = value;

	} else if (addr == VYR_FLASH_CR2) {
		g_flash_cr[1] = value;
	}
}

void vyr_chip_uid_read(uint32_t words[VYR_CHIP_UID_WORDS])
{
	for (unsigned i = 0; i < VYR_CHIP_UID_WORDS; i++) {
		words[i] = 0x30313233u + i;
	}
}
