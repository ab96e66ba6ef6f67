/*
 * The store's announcements: parameter_update, the parameter hash and the status report.
 */
#define MODULE_NAME "parameters"

#include "param_store.h"

#include <vEDO/Publication.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vyr/crc32.h>
#include <vyr/sem.h>
#include <vyr_common/log.h>

#include <string.h>

namespace vyr
{
namespace
{

// Atomic because several tasks may announce at once; fetch_add returns the old value, so the first
// record carries 0 and each call takes the next number.
atomic<uint32_t> param_instance{0};

// Publishing may come from any task at once; the publication handle is not shared-safe, so
// calls are serialised. The handle is created on first use and never destroyed (parameter_update
// stays advertised until reboot).
struct Notifier {
	Notifier() { vyr_mutex_init(&lock); }
	vyr_mutex_t lock;
	vEDO::Publication<parameter_update_s> *publication{nullptr};
} notifier;

uint32_t event_count(atomic<perf_counter_t> &counter)
{
	return static_cast<uint32_t>(perf_event_count(counter.load()));
}

} // namespace

} // namespace vyr

using namespace vyr;

void param_notify_changes(void)
{
	parameter_update_s record{};
	record.instance = param_instance.fetch_add(1);
	{
		// Keeps the four counts close to one moment. The guard ends with this block, before the
		// mutex below, which may block.
		IrqGuard irq;
		record.get_count = event_count(param_counters.get);
		record.set_count = event_count(param_counters.set);
		record.find_count = event_count(param_counters.find);
		record.export_count = event_count(param_counters.export_);
	}
	record.active = static_cast<uint16_t>(param_count_used());
	// The number of entries the user layer holds, not how many changed since the last
	// announcement.
	record.changed = static_cast<uint16_t>(param_user_config_layer().size());
	record.custom_default = static_cast<uint16_t>(param_runtime_defaults_layer().size());
	record.timestamp = hrt_absolute_time();

	vyr_mutex_lock(&notifier.lock);

	// Tested under the lock, so two tasks making the first announcement together cannot both
	// create a publication.
	if (notifier.publication == nullptr) {
		notifier.publication = new vEDO::Publication<parameter_update_s>(ORB_ID(parameter_update));
	}

	// Without a publication this record is dropped, and the next call tries to create one again.
	if (notifier.publication != nullptr) {
		notifier.publication->publish(record);
	}

	vyr_mutex_unlock(&notifier.lock);
}

// Chains one CRC over name and value in table order, so equal hashes need the same used parameters
// in the same order. Reading through the layer keeps these reads out of the get counter.
uint32_t param_hash_check(void)
{
	uint32_t crc = 0;

	for (param_t p = 0; p < PARAM_COUNT; p++) {
		// A parameter that becomes used changes the hash even if its value stays the same; a
		// volatile one never affects it.
		if (!param_used(p) || param_is_volatile(p)) {
			continue;
		}

		const char *name = parameters[p].name;
		const param_value_u value = param_user_config().get(p);
		crc = crc32part(reinterpret_cast<const uint8_t *>(name), strlen(name), crc);
		// The value goes in as its bytes lie in memory, so the result depends on the processor's
		// byte order.
		crc = crc32part(reinterpret_cast<const uint8_t *>(&value), sizeof(value), crc);
	}

	return crc;
}

void param_print_status(void)
{
	const DynamicSparseLayer &user = param_user_config_layer();
	const DynamicSparseLayer &defaults = param_runtime_defaults_layer();

	VYR_INFO("summary: %d/%d (used/total)", static_cast<int>(param_count_used()), static_cast<int>(param_count()));
	VYR_INFO("storage array: %d/%d elements (%zu bytes total)", user.size(), user.capacity(), user.byteSize());
	VYR_INFO("storage array (custom defaults): %d/%d elements (%zu bytes total)", defaults.size(),
		 defaults.capacity(), defaults.byteSize());

	const ParamAutosaveHandler *autosave = param_autosave_handler();
	VYR_INFO("auto save: %s", (autosave != nullptr && autosave->enabled()) ? "on" : "off");

	// Zero stands for both no handler and no save attempt yet; either way the line about the last
	// save is left out.
	const uint64_t last_save = autosave != nullptr ? autosave->last_save_time_us() : 0;

	if (last_save > 0) {
		const hrt_abstime now = hrt_absolute_time();
		// The times are unsigned, so a save time later than now would wrap to a huge age; it shows
		// as 0 instead. A difference of 2500000 microseconds prints as 2.500.
		const double ago_s = now > last_save ? static_cast<double>(now - last_save) * 1e-6 : 0.0;
		VYR_INFO("last auto save: %.3f seconds ago", ago_s);
	}

	perf_print_counter(param_counters.find.load());
	perf_print_counter(param_counters.get.load());
	perf_print_counter(param_counters.set.load());
	perf_print_counter(param_counters.export_.load());
}
