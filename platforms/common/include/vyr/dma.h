/*
 * DMA streams of the processor, as the operating system's DMA driver hands them out.
 *
 * A stream is allocated for one request line of the DMA multiplexer (the peripheral event that
 * paces the transfer, e.g. a timer's update), set up with a peripheral register address, a memory
 * buffer and a count of items, and started; when the count is done the completion callback runs
 * in interrupt context. Each of the two controllers has 8 streams.
 *
 * On the host no data moves by itself: the model records the transfer so that a test can read
 * the memory a transfer would send (a timer's DShot burst) or fill the memory a transfer would
 * receive (captured edge times), and finish it (vyr/tim_model.h). The model aborts with a message
 * on misuse: setup or free of a running stream, start without setup, a peripheral address whose
 * register does not belong to the stream's request line, a freed or foreign handle.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* DMAMUX1 request lines of the timers used for DShot. */
#define VYR_DMAMUX1_TIM3_CH1 23
#define VYR_DMAMUX1_TIM3_CH2 24
#define VYR_DMAMUX1_TIM3_CH3 25
#define VYR_DMAMUX1_TIM3_CH4 26
#define VYR_DMAMUX1_TIM3_UP  27
#define VYR_DMAMUX1_TIM4_CH1 29
#define VYR_DMAMUX1_TIM4_CH2 30
#define VYR_DMAMUX1_TIM4_CH3 31
#define VYR_DMAMUX1_TIM4_UP  32
#define VYR_DMAMUX1_TIM5_CH1 55
#define VYR_DMAMUX1_TIM5_CH2 56
#define VYR_DMAMUX1_TIM5_CH3 57
#define VYR_DMAMUX1_TIM5_CH4 58
#define VYR_DMAMUX1_TIM5_UP  59

/* Transfer flags. */
#define VYR_DMA_MEM_TO_PERIPH  (1u << 0) /* else peripheral to memory */
#define VYR_DMA_MEM_INCREMENT  (1u << 1)
#define VYR_DMA_SIZE_16        (1u << 2) /* 16-bit items (both sides) */
#define VYR_DMA_SIZE_32        (1u << 3) /* 32-bit items (both sides) */

/* Status handed to the completion callback. */
#define VYR_DMA_STATUS_DONE 0x20u

typedef struct vyr_dma_stream *vyr_dma_handle_t;
typedef void (*vyr_dma_callback_t)(vyr_dma_handle_t handle, uint8_t status, void *arg);

struct vyr_dma_config {
	uint32_t paddr;  /* peripheral register address */
	void *maddr;     /* memory buffer (kept by reference until the transfer ends) */
	uint32_t ndata;  /* items to transfer, 1-65535 */
	uint32_t flags;  /* VYR_DMA_* */
};

/* A free stream of `controller` (1 or 2) for `request`; null when all 8 are taken.
 * Callable from tasks and interrupt handlers. */
vyr_dma_handle_t vyr_dma_alloc(unsigned controller, unsigned request);

/* Returns a stopped stream. */
void vyr_dma_free(vyr_dma_handle_t handle);

/* Sets up the next transfer of a stopped stream: 0, or -EINVAL for a zero or too large count,
 * a null buffer or an item size other than 16 or 32 bits. */
int vyr_dma_setup(vyr_dma_handle_t handle, const struct vyr_dma_config *config);

/* Starts the transfer set up last; callback (may be null) runs once it completes. */
void vyr_dma_start(vyr_dma_handle_t handle, vyr_dma_callback_t callback, void *arg);

/* Stops the stream (a no-op when stopped); its callback is not called. */
void vyr_dma_stop(vyr_dma_handle_t handle);

/* Data cache maintenance around transfers: clean writes a buffer's cached data out before a
 * transfer reads it, invalidate drops cached lines before the processor reads what a transfer
 * wrote. Ranges are rounded out to 32-byte lines. The host's memory is coherent: both do
 * nothing there. */
void vyr_dcache_clean(const void *start, size_t len);
void vyr_dcache_invalidate(const void *start, size_t len);
