/*
 * Parameters of older firmware, renamed or converted while a saved document is imported.
 */
#define MODULE_NAME "parameters"

#include "param_persistence_internal.h"

#include <lib/parameters/param.h>
#include <vyr_common/log.h>

#include <stdio.h>
#include <string.h>

namespace
{

void rename_node(bson_node_t node, const char *name)
{
	snprintf(node->name, sizeof(node->name), "%s", name);
}

int set_int(const char *name, int32_t value)
{
	return param_set(param_find_no_notification(name), &value);
}

} // namespace

namespace vyr
{

void param_modify_on_import(bson_node_t node)
{
	// The airspeed mode became "use airspeed", with the meaning inverted.
	if (node->type == BSON_INT32 && strcmp(node->name, "FW_ARSP_MODE") == 0) {
		VYR_INFO("copying and inverting %s -> %s", "FW_ARSP_MODE", "FW_USE_AIRSPD");
		rename_node(node, "FW_USE_AIRSPD");
		node->i = node->i == 0 ? 1 : 0;
		return;
	}

	// The engaged airspeed-check breaker means: no airspeed sensor.
	if (node->type == BSON_INT32 && strcmp(node->name, "CBRK_AIRSPD_CHK") == 0) {
		if (node->i == CBRK_AIRSPD_CHK_KEY) {
			VYR_INFO("copying %s -> %s", "CBRK_AIRSPD_CHK", "SYS_HAS_NUM_ASPD");
			rename_node(node, "SYS_HAS_NUM_ASPD");
			node->i = 0;
		}

		return;
	}

	// The estimator group became one enable parameter per estimator.
	if (node->type == BSON_INT32 && strcmp(node->name, "SYS_MC_EST_GROUP") == 0) {
		switch (node->i) {
		case 1: {
				const bool lpe_failed = set_int("LPE_EN", 1) != 0;
				const bool att_failed = set_int("ATT_EN", 1) != 0;
				// Without both replacements the main estimator stays on.
				set_int("VOZ2_EN", (lpe_failed || att_failed) ? 1 : 0);
				break;
			}

		case 2:
			set_int("LPE_EN", 0);
			set_int("ATT_EN", 0);
			set_int("VOZ2_EN", 1);
			break;

		case 3: {
				set_int("LPE_EN", 0);
				const bool att_failed = set_int("ATT_EN", 1) != 0;
				set_int("VOZ2_EN", att_failed ? 1 : 0);
				break;
			}

		default:
			break;
		}

		return;
	}

	if (strcmp(node->name, "ASPD_FALLBACK_GW") == 0) {
		VYR_INFO("copying %s -> %s", "ASPD_FALLBACK_GW", "ASPD_FALLBACK");
		rename_node(node, "ASPD_FALLBACK");
		return;
	}

	// Logging mode -1 (logging off) became a logging backend of 0.
	if (node->type == BSON_INT32 && strcmp(node->name, "SDLOG_MODE") == 0 && node->i == -1) {
		VYR_INFO("migrating %s -> %s", "SDLOG_MODE", "SDLOG_BACKEND");
		node->i = 0;
		set_int("SDLOG_BACKEND", 0);
	}
}

} // namespace vyr
