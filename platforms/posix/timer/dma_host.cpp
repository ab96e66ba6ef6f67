/*
 * Host model of the DMA streams: allocation per request line, the recorded transfer, and its
 * completion when a test says so (vyr_dma_model_complete).
 */
#include "chip_models.hpp"

#include <vyr/irq.h>
#include <vyr/tim.h>
#include <vyr/tim_model.h>

#include <errno.h>

// One stream slot; its address is the handle that callers hold. An all-zero slot is free. Use
// moves it from allocated to configured to running, and start refuses a slot that was not set up,
// so a running stream has a valid config.
struct vyr_dma_stream {
	bool allocated;
	unsigned controller;
	unsigned request;
	bool configured;
	bool running;
	vyr_dma_config config;
	vyr_dma_callback_t callback;
	void *arg;
};

namespace vyr
{
namespace chip
{
namespace
{
constexpr unsigned kControllers = 2;
constexpr unsigned kStreams = 8;

// Guarded by the chip lock. Callers number controllers from 1, so controller 2 is row 1.
vyr_dma_stream g_streams[kControllers][kStreams];
// How many of the coming allocations are to fail, whatever streams are free.
unsigned g_fail_allocs = 0;

// The register each request line of the model belongs to: a timer's update request paces
// bursts into its DMA burst register, a channel's request reads its capture register.
struct RequestRegister {
	unsigned request;
	uint32_t paddr;
};

// A request line absent from this table cannot be allocated. TIM4 has no entry for a fourth
// channel, so asking for one ends in a fault.
constexpr RequestRegister kRequests[] = {
	{VYR_DMAMUX1_TIM3_CH1, VYR_TIM3_BASE + VYR_TIM_CCR1}, {VYR_DMAMUX1_TIM3_CH2, VYR_TIM3_BASE + VYR_TIM_CCR2},
	{VYR_DMAMUX1_TIM3_CH3, VYR_TIM3_BASE + VYR_TIM_CCR3}, {VYR_DMAMUX1_TIM3_CH4, VYR_TIM3_BASE + VYR_TIM_CCR4},
	{VYR_DMAMUX1_TIM3_UP, VYR_TIM3_BASE + VYR_TIM_DMAR},
	{VYR_DMAMUX1_TIM4_CH1, VYR_TIM4_BASE + VYR_TIM_CCR1}, {VYR_DMAMUX1_TIM4_CH2, VYR_TIM4_BASE + VYR_TIM_CCR2},
	{VYR_DMAMUX1_TIM4_CH3, VYR_TIM4_BASE + VYR_TIM_CCR3}, {VYR_DMAMUX1_TIM4_UP, VYR_TIM4_BASE + VYR_TIM_DMAR},
	{VYR_DMAMUX1_TIM5_CH1, VYR_TIM5_BASE + VYR_TIM_CCR1}, {VYR_DMAMUX1_TIM5_CH2, VYR_TIM5_BASE + VYR_TIM_CCR2},
	{VYR_DMAMUX1_TIM5_CH3, VYR_TIM5_BASE + VYR_TIM_CCR3}, {VYR_DMAMUX1_TIM5_CH4, VYR_TIM5_BASE + VYR_TIM_CCR4},
	{VYR_DMAMUX1_TIM5_UP, VYR_TIM5_BASE + VYR_TIM_DMAR},
};

const RequestRegister *request_register(unsigned request)
{
	for (const RequestRegister &r : kRequests) {
		if (r.request == request) {
			return &r;
		}
	}

	return nullptr;
}

// Compares the handle with each slot's address and never dereferences it first, so a null or stray
// pointer ends in the fault below. The reference is valid only while the caller holds the chip
// lock.
vyr_dma_stream &checked_stream(vyr_dma_handle_t handle, const char *call)
{
	for (auto &controller : g_streams) {
		for (vyr_dma_stream &s : controller) {
			if (&s == handle) {
				if (!s.allocated) {
					fault("DMA model: %s on a stream that is not allocated", call);
				}

				return s;
			}
		}
	}

	fault("DMA model: %s with a handle that is not a stream", call);
}

struct Completion {
	vyr_dma_callback_t callback;
	vyr_dma_handle_t handle;
	void *arg;
};

// Adapts the three-argument DMA callback to the single-argument form that vyr_run_as_interrupt
// takes.
void run_completion(void *arg)
{
	const Completion *c = static_cast<const Completion *>(arg);
	c->callback(c->handle, VYR_DMA_STATUS_DONE, c->arg);
}

} // namespace

// The timer models use this to find the buffer behind one of their registers. config is written
// only when the result is true.
bool dma_running_locked(uint32_t paddr, vyr_dma_config *config)
{
	for (auto &controller : g_streams) {
		for (vyr_dma_stream &s : controller) {
			if (s.allocated && s.running && s.config.paddr == paddr) {
				*config = s.config;
				return true;
			}
		}
	}

	return false;
}

// Frees every slot, running ones included, without calling a callback. Handles from before the
// reset fault on their next use until their slot is allocated again.
void dma_reset_locked()
{
	for (auto &controller : g_streams) {
		for (vyr_dma_stream &s : controller) {
			s = vyr_dma_stream{};
		}
	}

	g_fail_allocs = 0;
}

} // namespace chip
} // namespace vyr

vyr_dma_handle_t vyr_dma_alloc(unsigned controller, unsigned request)
{
	vyr::chip::Lock lock;

	if (controller < 1 || controller > vyr::chip::kControllers) {
		vyr::chip::fault("DMA model: no controller %u", controller);
	}

	// Checked before the forced failures, so a wrong request faults even while failures are armed
	// and does not use one up.
	if (vyr::chip::request_register(request) == nullptr) {
		vyr::chip::fault("DMA model: request line %u is not modelled", request);
	}

	// With a count of 2, the next two calls return null and the third searches for a slot again.
	// Callers see the same null as when all eight streams of the controller are taken.
	if (vyr::chip::g_fail_allocs > 0) {
		vyr::chip::g_fail_allocs--;
		return nullptr;
	}

	for (vyr_dma_stream &s : vyr::chip::g_streams[controller - 1]) {
		if (!s.allocated) {
			s = vyr_dma_stream{};
			s.allocated = true;
			s.controller = controller;
			s.request = request;
			return &s;
		}
	}

	return nullptr;
}

void vyr_dma_free(vyr_dma_handle_t handle)
{
	vyr::chip::Lock lock;
	vyr_dma_stream &s = vyr::chip::checked_stream(handle, "free");

	// The owner has to stop the stream or let it complete first; otherwise the slot could be
	// handed out while a transfer still points at the old buffer.
	if (s.running) {
		vyr::chip::fault("DMA model: free of a running stream (request %u)", s.request);
	}

	s = vyr_dma_stream{};
}

int vyr_dma_setup(vyr_dma_handle_t handle, const vyr_dma_config *config)
{
	vyr::chip::Lock lock;
	vyr_dma_stream &s = vyr::chip::checked_stream(handle, "setup");

	if (s.running) {
		vyr::chip::fault("DMA model: setup of a running stream (request %u)", s.request);
	}

	// Keeps only the width flags, so direction and other flags do not disturb the comparison
	// below.
	const uint32_t size = config->flags & (VYR_DMA_SIZE_16 | VYR_DMA_SIZE_32);

	// A count of 65535 passes and 65536 is refused. The return comes before the slot is touched,
	// so an earlier setup stays in force.
	if (config->ndata == 0 || config->ndata > 65535 || config->maddr == nullptr ||
	    (size != VYR_DMA_SIZE_16 && size != VYR_DMA_SIZE_32)) {
		return -EINVAL;
	}

	// The lookup cannot be null here: allocation admits only lines from the table. A stream on
	// TIM3's update request, for example, must name TIM3's DMAR address.
	if (vyr::chip::request_register(s.request)->paddr != config->paddr) {
		vyr::chip::fault("DMA model: request line %u does not serve peripheral address 0x%08x", s.request,
		      static_cast<unsigned>(config->paddr));
	}

	// Copies the description but not the data: maddr still points at the caller's buffer, which
	// has to live as long as the transfer can be used.
	s.config = *config;
	s.configured = true;
	return 0;
}

void vyr_dma_start(vyr_dma_handle_t handle, vyr_dma_callback_t callback, void *arg)
{
	vyr::chip::Lock lock;
	vyr_dma_stream &s = vyr::chip::checked_stream(handle, "start");

	// The configured flag survives completion and stop, so the same transfer can be started again
	// without another setup.
	if (!s.configured || s.running) {
		vyr::chip::fault("DMA model: start of a stream that is %s (request %u)", s.running ? "running" : "not set up",
		      s.request);
	}

	s.callback = callback;
	s.arg = arg;
	s.running = true;
}

void vyr_dma_stop(vyr_dma_handle_t handle)
{
	vyr::chip::Lock lock;
	// Stopping an idle stream is allowed. The callback is not run, and the setup is kept.
	vyr::chip::checked_stream(handle, "stop").running = false;
}

// Nothing to do on the host: the models reach the buffers through ordinary memory accesses, as the
// driver does.
void vyr_dcache_clean(const void *, size_t)
{
}

void vyr_dcache_invalidate(const void *, size_t)
{
}

// Ends the running transfer of a request line and runs its callback. No data is moved here; a test
// that wants captured values in the buffer writes them first with vyr_tim_model_esc_reply.
int vyr_dma_model_complete(unsigned request)
{
	vyr::chip::Completion completion{};

	{
		vyr::chip::Lock lock;
		vyr_dma_stream *found = nullptr;

		for (auto &controller : vyr::chip::g_streams) {
			for (vyr_dma_stream &s : controller) {
				// The search does not stop at a match, so with two running streams on one request
				// the last slot is completed.
				if (s.allocated && s.running && s.request == request) {
					found = &s;
				}
			}
		}

		if (found == nullptr) {
			return -ENODATA;
		}

		// Cleared before the callback runs, because the callback may set up and start this stream
		// again, and both calls fault on a running one.
		found->running = false;
		completion = vyr::chip::Completion{found->callback, found, found->arg};
	}

	// The lock is released by now, so the callback can call the DMA functions, which take it
	// themselves.
	if (completion.callback != nullptr) {
		vyr_run_as_interrupt(vyr::chip::run_completion, &completion);
	}

	return 0;
}

int vyr_dma_model_find(unsigned request, vyr_dma_view *view)
{
	vyr::chip::Lock lock;

	for (auto &controller : vyr::chip::g_streams) {
		for (vyr_dma_stream &s : controller) {
			// Finds idle streams too, unlike dma_running_locked; the running and configured fields
			// of the view tell them apart.
			if (s.allocated && s.request == request) {
				*view = vyr_dma_view{s.controller, s.request, s.configured, s.running, s.config};
				return 0;
			}
		}
	}

	return -ENODATA;
}

unsigned vyr_dma_model_allocated(void)
{
	vyr::chip::Lock lock;
	unsigned n = 0;

	for (auto &controller : vyr::chip::g_streams) {
		for (const vyr_dma_stream &s : controller) {
			n += s.allocated ? 1 : 0;
		}
	}

	return n;
}

void vyr_dma_model_fail_next_allocs(unsigned count)
{
	vyr::chip::Lock lock;
	// Replaces the count left from an earlier call; 0 cancels it.
	vyr::chip::g_fail_allocs = count;
}
