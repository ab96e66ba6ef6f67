/*
 * Start-up of a board image (the application, the boot loader): the vector table at the start
 * of the image's flash area (the processor starts the boot loader through its first two words
 * after a reset, the boot loader the application), and the reset handler, which lays
 * out memory as the C++ code expects (initialised data copied from flash, zeroed data cleared,
 * static constructors run) and hands over to the board's OS with the command table.
 * Every other exception waits in a loop for the watchdog; the OS installs its own table.
 */
#include <stddef.h>
#include <stdint.h>

#include <vyr/start.h>

// Placed by the linker script (board_image.ld).
extern "C" {
extern uint32_t _vyr_stack_top;
extern uint32_t _vyr_data_load;
extern uint32_t _vyr_data_start;
extern uint32_t _vyr_data_end;
extern uint32_t _vyr_bss_start;
extern uint32_t _vyr_bss_end;
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
}

// The image's own handle for the C++ run time: destructors of function-local statics register
// against it (the image is never unloaded, so they never run).
extern "C" {
void *__dso_handle = &__dso_handle;
}

namespace
{

[[noreturn]] void vyr_reset_handler()
{
	// Word copies: the linker script aligns both ends of each region to 4 bytes.
	const uint32_t *src = &_vyr_data_load;

	for (uint32_t *dst = &_vyr_data_start; dst < &_vyr_data_end;) {
		*dst++ = *src++;
	}

	for (uint32_t *dst = &_vyr_bss_start; dst < &_vyr_bss_end;) {
		*dst++ = 0;
	}

	for (void (**ctor)(void) = __init_array_start; ctor < __init_array_end; ++ctor) {
		(*ctor)();
	}

	vyr_os_start(g_vyr_builtins, g_vyr_builtin_count);
}

[[noreturn]] void vyr_unexpected_exception()
{
	for (;;) {
	}
}

using vector_t = void (*)();

// Initial stack pointer, then the processor's 15 exception vectors (reset first).
constexpr size_t kVectors = 16;

} // namespace

extern "C" __attribute__((section(".vectors"), used)) const vector_t g_vyr_vectors[kVectors] = {
	reinterpret_cast<vector_t>(&_vyr_stack_top),
	vyr_reset_handler,
	vyr_unexpected_exception, // NMI
	vyr_unexpected_exception, // hard fault
	vyr_unexpected_exception, // memory management fault
	vyr_unexpected_exception, // bus fault
	vyr_unexpected_exception, // usage fault
	nullptr, nullptr, nullptr, nullptr,
	vyr_unexpected_exception, // supervisor call
	vyr_unexpected_exception, // debug monitor
	nullptr,
	vyr_unexpected_exception, // pending supervisor call
	vyr_unexpected_exception, // system tick
};
