/*
 * The automatic save of changed parameters: a work item on lp_default that saves shortly after a
 * change, at most once per 2 s, and never while the vehicle is armed.
 *
 * From the request until the save is done (or dropped) the autosave holds the shutdown lock, so
 * a reset or the orderly end waits for a change that was made but not yet written (within the
 * shutdown's 5 s bound) instead of losing it. During a shutdown a failed save is not retried: the
 * reset goes on with the failure's message.
 */
#define MODULE_NAME "parameters"

#include "param_internal.h"
#include "param_persistence_internal.h"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param_persistence.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vyr/irq.h>
#include <vyr/sem.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/shutdown.h>

namespace vyr
{
namespace
{

// A save after a quiet period follows the change this soon (several changes in a row then go
// into one save)...
constexpr hrt_abstime kQuickDelayUs = 300000;
// ...but two save attempts are at least this far apart.
constexpr hrt_abstime kMinIntervalUs = 2000000;
// While armed the save is looked at again this often.
constexpr uint32_t kArmedRetryUs = 1000000;
constexpr int kMaxRetries = 3;

thread_local int suppress_depth = 0;

class ParamAutosave final : public ScheduledWorkItem, public ParamAutosaveHandler
{
public:
	ParamAutosave() : ScheduledWorkItem("parameters", wq_configurations::lp_default) { vyr_mutex_init(&_hold_lock); }
	~ParamAutosave() override
	{
		ScheduleClear();
		_scheduled.store(false);
		release_shutdown_lock_when_idle();
		vyr_mutex_destroy(&_hold_lock);
	}

	void request() override
	{
		if (ParamAutosaveSuppress::active()) {
			return;
		}

		hrt_abstime delay;
		{
			IrqGuard irq;

			if (_scheduled.load() || _disabled.load()) {
				return;
			}

			const hrt_abstime now = hrt_absolute_time();
			const hrt_abstime last = _last_timestamp.load();

			if (now < last) {
				delay = kMinIntervalUs;

			} else if (now - last >= kMinIntervalUs - kQuickDelayUs) {
				delay = kQuickDelayUs;

			} else {
				delay = kMinIntervalUs - (now - last);
			}

			_scheduled.store(true);
		}

		hold_shutdown_lock();
		ScheduleDelayed(static_cast<uint32_t>(delay));
	}

	bool enabled() const override { return !_disabled.load(); }
	uint64_t last_save_time_us() const override { return _last_timestamp.load(); }

	void enable(bool enable)
	{
		{
			IrqGuard irq;
			_disabled.store(!enable);

			if (!enable) {
				// A save dropped here must not block later requests.
				ScheduleClear();
				_scheduled.store(false);
			}
		}

		release_shutdown_lock_when_idle();
	}

private:
	void Run() override
	{
		actuator_armed_s armed{};

		if (_armed_sub.copy(&armed) && armed.armed) {
			// Flash programming stalls the processor: never in flight. The scheduled mark
			// stays, so changes meanwhile wait for this save.
			ScheduleDelayed(kArmedRetryUs);
			return;
		}

		bool disabled;
		{
			IrqGuard irq;
			_last_timestamp.store(hrt_absolute_time());
			_scheduled.store(false);
			disabled = _disabled.load();
		}

		if (!disabled) {
			save();
		}

		// A change made during the save asked for the next one, which keeps the lock.
		release_shutdown_lock_when_idle();
	}

	void save()
	{
		const int ret = param_save_default(false);

		if (ret == 0) {
			_retry_count = 0;

		} else if (_retry_count < kMaxRetries && !vyr_shutdown_in_progress()) {
			VYR_INFO("param auto save unavailable (%i), retrying..", ret);
			_retry_count++;
			request();

		} else {
			VYR_ERR("param auto save failed (%i)", ret);
			_retry_count = 0;
		}
	}

	void hold_shutdown_lock()
	{
		vyr_mutex_lock(&_hold_lock);

		if (!_holding_shutdown_lock) {
			_holding_shutdown_lock = vyr_shutdown_lock() == 0;
		}

		vyr_mutex_unlock(&_hold_lock);
	}

	// Releases the lock unless a save is scheduled. A request that comes in meanwhile marks
	// itself scheduled before it takes the lock, so it either keeps this hold or takes its own.
	void release_shutdown_lock_when_idle()
	{
		vyr_mutex_lock(&_hold_lock);

		if (_holding_shutdown_lock && !_scheduled.load()) {
			vyr_shutdown_unlock();
			_holding_shutdown_lock = false;
		}

		vyr_mutex_unlock(&_hold_lock);
	}

	atomic<bool> _scheduled{false};
	atomic<hrt_abstime> _last_timestamp{0}; // time of the last save attempt
	int _retry_count{0};                    // only touched by Run()
	atomic<bool> _disabled{false};
	vyr_mutex_t _hold_lock;               // guards the hold of the shutdown lock
	bool _holding_shutdown_lock{false};
	vEDO::Subscription _armed_sub{ORB_ID(actuator_armed)};
};

ParamAutosave *autosave{nullptr};

} // namespace

ParamAutosaveSuppress::ParamAutosaveSuppress() { suppress_depth++; }
ParamAutosaveSuppress::~ParamAutosaveSuppress() { suppress_depth--; }
bool ParamAutosaveSuppress::active() { return suppress_depth > 0; }

void param_autosave_deinit()
{
	if (autosave != nullptr) {
		param_set_autosave_handler(nullptr);
		delete autosave;
		autosave = nullptr;
	}
}

} // namespace vyr

int param_autosave_init(void)
{
	using namespace vyr;

	if (autosave != nullptr) {
		return 0;
	}

	autosave = new ParamAutosave();

	if (autosave == nullptr) {
		return -1;
	}

	if (!autosave->attached()) {
		VYR_ERR("autosave: no work queue");
		delete autosave;
		autosave = nullptr;
		return -1;
	}

	param_set_autosave_handler(autosave);
	return 0;
}

void param_control_autosave(bool enable)
{
	if (vyr::autosave != nullptr) {
		vyr::autosave->enable(enable);
	}
}
