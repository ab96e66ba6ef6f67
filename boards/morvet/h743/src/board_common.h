/*
 * Board services the platform and the drivers call: start-up hooks, the DMA-capable memory
 * pool, the USB supply sense and the pins driven safe before a reset.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Earliest board hook, before the operating system runs: output pins low, the board's initial
 * pins configured. */
void stm32_boardinitialize(void);

/*
 * Board start-up, run by the shell before the start-up script: the platform services
 * (vyr_platform_init), then the DMA pool, the LEDs, the crash log, the start-up SPI bus, the
 * flash parameter store and the board manifest. A failed step is printed (and shown on a LED)
 * and the next one runs. Always returns 0.
 */
int board_app_initialize(uintptr_t arg);

/*
 * The platform services in their order: console buffer, high-resolution timer, CPU load,
 * general-call reset of every I2C bus, work-queue manager, parameters, message bus, log
 * publication. Returns 0.
 */
int vyr_platform_init(void);

/* Frees every I2C bus of the board's table and sends the general-call reset (0x06 to address
 * 0, at 100 kHz), so that no device is left half-way through a transfer from before the reset. */
void board_i2c_reset_all(void);

/* Applies the board manifest (storage partitions). Returns 0 or the manifest's error. */
int vyr_platform_configure(void);

/* Configures count pin descriptors; 0 entries are skipped. */
void vyr_gpio_init(const uint32_t list[], int count);

/* The board's initial pin list (BOARD_GPIO_INIT_COUNT entries). */
const uint32_t *board_gpio_init_list(void);

/*
 * Drives the timer output pins low as plain outputs, so that no motor sees a pulse while the
 * processor resets or starts. status >= 0 (a reset follows) also waits 100 ms for the ESCs to
 * see the line idle.
 */
void board_on_reset(int status);

/* The DMA-capable pool: BOARD_DMA_ALLOC_POOL_SIZE bytes in 128-byte granules aligned to 64
 * bytes. board_dma_alloc_init sets it up (0, or -ENOMEM when the pool cannot be set up). */
int board_dma_alloc_init(void);
/* size bytes from the pool, or null (no pool, size 0, or no room). Thread-safe. */
void *board_dma_alloc(size_t size);
/* Returns an allocation of size bytes to the pool; null is ignored. */
void board_dma_free(void *ptr, size_t size);
/* Pool size, bytes in use and the most ever in use. Returns 0. */
int board_get_dma_usage(uint16_t *dma_total, uint16_t *dma_used, uint16_t *dma_peak_used);

/* The file system's DMA buffers, from the same pool. */
void *fat_dma_alloc(size_t size);
void fat_dma_free(void *memory, size_t size);

/* 0 when the USB supply is present, 1 otherwise. */
int board_read_VBUS_state(void);
