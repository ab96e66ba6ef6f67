/*
 * The boot loader's platform layer: the two byte ports (USB CDC/ACM and UART) and the rule that
 * picks the port of a connection, the 1 ms tick with its software timers and the LED blinking,
 * word access to the application's flash area through a two-line write cache matched to the
 * chip's 32-byte programming unit, the sector map, the chip identity reads and the hand-over to
 * the application.
 *
 * Everything runs in the boot loader's one task, except sys_tick_handler(), which runs in the
 * SysTick interrupt every millisecond and only counts the timers down and toggles the LED.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bl
{

/* ---- Ports ---- */

/* Ports, as bits of cin()'s `devices` and values of bl_type / last_input. */
enum : unsigned {
	NONE = 0,
	USART = 1,
	USB = 2,
};
constexpr unsigned USB_DEV = 1u << 0;
constexpr unsigned SERIAL_DEV = 1u << 1;

/* Port of the current connection (NONE until the protocol's first success fixes it) and port of
 * the last byte received. */
extern unsigned bl_type;
extern unsigned last_input;

/* Bytes received by cin_wait() since start. */
extern uint32_t cin_count;

/* The ports cin() may read: 7 (bit 0 USB, bit 1 UART). */
unsigned board_get_devices();

/*
 * Opens a port. interface USART: config is "device,baud" (without a baud 115200, without a
 * device /dev/ttyS0); the line is set to 8N1 at the baud rate. interface USB: config is the
 * device up to an optional ','; when the open fails (no computer there yet), every later read
 * tries again. Both are opened for reading and writing without blocking.
 */
void cinit(const char *config, unsigned interface);

/* Closes both ports. */
void cfini();

/*
 * One byte or -1, without waiting. While no connection port is set, or it is USB, the USB port
 * is read first; unless the connection port is USB, the UART next. So the first port that
 * delivers a byte wins the first command; once the connection port is set the other one is no
 * longer read.
 */
int cin(unsigned devices);

/* Waits up to timeout ms for a byte (0: one try); the byte or -1. */
int cin_wait(unsigned timeout);

/* True when the next byte arrives within timeout ms and is the end of command 0x20. */
bool wait_for_eoc(unsigned timeout);

/* Four bytes, least significant first, each within timeout ms, into *wp: 0, or the failed
 * read's result. */
int cin_word(uint32_t *wp, unsigned timeout);

/* Writes to the connection's port only (nothing while bl_type is NONE). */
void cout(const uint8_t *buf, size_t len);

/* ---- Tick and timers ---- */

enum {
	TIMER_BL_WAIT = 0, /* the protocol's overall time-out */
	TIMER_CIN = 1,     /* the wait for one byte */
	TIMER_LED = 2,     /* LED blink interval */
	TIMER_DELAY = 3,   /* delay() */
	NTIMERS = 4,
};

/* Milliseconds left on a timer (0: run out). */
uint32_t timer_get(unsigned which);
void timer_set(unsigned which, uint32_t ms);

enum led_state { LED_BLINK, LED_ON, LED_OFF };

/* Boot-loader LED: blinking (100 ms period), steadily on or off. */
void led_set(led_state state);

/* Every 1 ms: counts the running timers down and, while blinking, toggles the boot-loader LED
 * every 50 ms. Interrupt context. */
void sys_tick_handler();

/* SysTick from the processor clock with a reload of systick_mhz x 1000 (1 ms), its interrupt and
 * counter on / everything off and reload 0. */
void arch_systic_init();
void arch_systic_deinit();

/* Waits ms milliseconds on timer 3. */
void delay(unsigned ms);

/* ---- LEDs ---- */

enum { LED_ACTIVITY = 1, LED_BOOTLOADER = 2 };

/* LEDs 1 and 2 (lit while their pin is low); other numbers do nothing. */
void led_on(unsigned led);
void led_off(unsigned led);
void led_toggle(unsigned led);

/* ---- Flash ---- */

/* Bytes of a sector: 0x20000 for sectors 0..14, 0 from 15 on. */
uint32_t flash_func_sector_size(unsigned sector);

/* Erases sector 1..14 (others are never touched) when force is set or it is not blank. */
void flash_func_erase_sector(unsigned sector, bool force);

/* Cached write at the application's offset: 0, or -1 when a cached line could not be programmed
 * (see fc_write). */
int flash_func_write_word(uint32_t offset, uint32_t word);

/* 0 for an offset that is not a multiple of 4, else the cached read at the application's offset. */
uint32_t flash_func_read_word(uint32_t offset);

/* Writes one word at the application's offset straight to flash (its cached line, or the 32-byte
 * unit as it stands in flash with the word replaced, is programmed at once): 0, or -1 when the
 * flash refuses (a unit that is not erased cannot be programmed again). */
int flash_func_write_word_through(uint32_t offset, uint32_t word);

/* The word at a processor address of flash as the processor reads it (not as the cache holds it);
 * 0xFFFFFFFF outside the flash. */
uint32_t arch_flash_read_word(uint32_t address);

/* Word of the 96-bit unique id at 0x1FF1E800 + offset. */
uint32_t flash_func_read_sn(uint32_t offset);

/* One-time-programmable word: this chip gives none (0). */
uint32_t flash_func_read_otp(uint32_t offset);

/* Resets the line cache, then unlocks / locks both flash banks. */
void arch_flash_unlock();
void arch_flash_lock();

/* Programs length bytes (a multiple of the 32-byte unit, aligned) at a processor address. 0 or
 * a negated errno. */
int arch_flash_write(uint32_t address, const void *buffer, size_t length);

/* ---- Flash line cache (fc_*, used by the flash functions above; open for tests) ---- */

struct flash_cache_line_t {
	uint32_t index;         /* word index last written */
	uint32_t start_address; /* 32-byte aligned processor address; 0xFFFFFFFF = free */
	uint32_t words[8];
};

/* Line 0 holds the application's first 32 bytes; line 1 the line being written. */
extern flash_cache_line_t flash_cache[2];

/*
 * Stores a word for the line at address. A line not cached yet takes line 1 when the write is
 * at its word index 0; a write at another index of an uncached line is dropped (-1). The final
 * write of word 0 of the application (line 0 complete, its index 7) programs line 1 when it is
 * in use and then line 0, which is reset afterwards; -1 when that programming fails.
 */
int fc_write(uint32_t address, uint32_t word);

/* A cached word, or the word in flash. Reading word 7 of line 1 programs that line and resets
 * it; when programming fails the inverted word is returned, so a read-back check fails. */
uint32_t fc_read(uint32_t address);

/* Resets both lines and gives line 0 the application's first address. */
void fc_reset();

/* ---- Chip ---- */

/* The debug unit's IDCODE (0x5C001000). */
uint32_t get_mcu_id();

/* Chip description ("STM32H7[4|5]x,V") into buffer, at most max bytes, no terminator; its
 * length. */
int get_mcu_desc(int max, char *buffer);

/* Vector table offset / main stack pointer from word 0 at address and a branch to word 1. */
void arch_setvtor(uint32_t address);
void arch_do_jump(uint32_t address);

/* The clock tree back to its reset state: internal oscillator, PLLs off, reset values. */
void clock_deinit();

/* The clock tree the boot image runs on (external oscillator, PLL1 at 480 MHz), as the
 * operating system sets it up at start. */
void clock_init();

/* Board hooks (the board's boot-loader files): USB controller and pins at start; USB controller
 * reset with its clock gate cleared, LED and USB pins back to their reset configuration at the
 * hand-over. */
void board_init();
void board_deinit();

} // namespace bl
