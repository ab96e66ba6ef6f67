/*
 * Saving, exporting, importing and loading parameter documents, and their verification (the
 * backup file is written by param_backup.cpp).
 */
#define MODULE_NAME "parameters"

#include "param_internal.h"
#include "param_persistence_internal.h"
#include "tinybson/tinybson.h"

#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>
#include <lib/perf/perf_counter.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/irq.h>
#include <vyr/sem.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/shutdown.h>

#include <errno.h>
#include <float.h>
#include <math.h>
#include <string.h>

namespace
{

constexpr size_t kExportBufferSize = 256;
constexpr int kImportAttempts = 3;
constexpr uint64_t kImportRetryDelayUs = 10000;

// Exported when it differs from the default. A NaN on one side only differs too.
bool float_differs(float user, float deflt)
{
	if (isnan(user) || isnan(deflt)) {
		return isnan(user) != isnan(deflt);
	}

	return fabsf(user - deflt) > FLT_EPSILON;
}

struct ShutdownLockGuard {
	ShutdownLockGuard()
	{
		const int ret = vyr_shutdown_lock();

		if (ret != 0) {
			VYR_ERR("vyr_shutdown_lock() failed (%i)", ret);
		}

		locked = ret == 0;
	}

	~ShutdownLockGuard()
	{
		if (locked) {
			vyr_shutdown_unlock();
		}
	}

	bool locked;
};

/* ---- Import of a file document ---- */

// The first pass of an import: every element is read, none applied.
int validate_import_callback(bson_decoder_t decoder, bson_node_t node)
{
	return node->type == BSON_EOO ? 0 : 1;
}

// Decodes the whole document without applying it: 0 when it is complete (as many bytes decoded
// as its length field gives) and its check record, when it has one, matches; -ENODATA for an
// empty or erased document (without a message); else -1, logged.
int validate_file_document(int fd, int attempt)
{
	bson_decoder_s decoder;

	if (bson_decoder_init_file(&decoder, fd, validate_import_callback) != 0) {
		VYR_ERR("param import bson decoder init failed (attempt %d)", attempt);
		return -1;
	}

	int result;

	do {
		result = bson_decoder_next(&decoder);
	} while (result > 0);

	const unsigned elements = decoder.count_node_double + decoder.count_node_string + decoder.count_node_bindata
				  + decoder.count_node_bool + decoder.count_node_int32 + decoder.count_node_int64;

	// Erased where the first element should be: an empty document. Erased after some elements:
	// a document cut short.
	if (result == -ENODATA && elements == 0) {
		return result;
	}

	if (result != 0) {
		VYR_ERR("param import failed (%d) attempt %d", result, attempt);
		return -1;
	}

	if (decoder.total_decoded_size != decoder.total_document_size) {
		VYR_ERR("BSON document size (%ld) doesn't match bytes decoded (%ld)",
			static_cast<long>(decoder.total_document_size), static_cast<long>(decoder.total_decoded_size));
		return -1;
	}

	return vyr::param_check_file_document(fd) == 0 ? 0 : -1;
}

int import_file_callback(bson_decoder_t decoder, bson_node_t node)
{
	if (node->type == BSON_EOO) {
		return 0;
	}

	vyr::param_modify_on_import(node);
	const param_t param = param_find_no_notification(node->name);

	if (param == PARAM_INVALID) {
		VYR_WARN("ignoring unrecognised parameter '%s'", node->name);
		return 1;
	}

	const param_type_t type = param_type(param);
	param_value_u value;

	switch (node->type) {
	case BSON_INT32:
	case BSON_DOUBLE:
		if ((node->type == BSON_INT32) != (type == PARAM_TYPE_INT32)
		    || (node->type == BSON_DOUBLE) != (type == PARAM_TYPE_FLOAT)) {
			VYR_WARN("unexpected type for %s", node->name);
			return 1;
		}

		if (node->type == BSON_INT32) {
			value.i = node->i;

		} else {
			value.f = static_cast<float>(node->d);

			if (!vyr::param_import_float_usable(node->name, value.f)) {
				return 1;
			}
		}

		param_set_internal(param, &value, true, true);
		return 1;

	default:
		VYR_ERR("import: unrecognised node type for '%s'", node->name);
		return 1;
	}
}

/* ---- Verification ---- */

int verify_callback(bson_decoder_t decoder, bson_node_t node)
{
	if (node->type == BSON_EOO) {
		return 0;
	}

	const param_t param = param_find_no_notification(node->name);

	if (param == PARAM_INVALID) {
		VYR_ERR("verify: invalid parameter '%s'", node->name);
		return -1;
	}

	const param_type_t type = param_type(param);

	switch (node->type) {
	case BSON_DOUBLE: {
			if (type != PARAM_TYPE_FLOAT) {
				VYR_ERR("verify: invalid param type %d for '%s' (BSON_DOUBLE)", type, node->name);
				return -1;
			}

			float current = 0.f;
			param_get(param, &current);
			const float saved = static_cast<float>(node->d);

			if (float_differs(saved, current)) {
				VYR_ERR("verify: '%s' invalid BSON value %.3f (expected %.3f)", node->name,
					static_cast<double>(saved), static_cast<double>(current));
				return -1;
			}

			return 1;
		}

	case BSON_INT32: {
			if (type != PARAM_TYPE_INT32) {
				VYR_ERR("verify: invalid param type %d for '%s' (BSON_INT32)", type, node->name);
				return -1;
			}

			int32_t current = 0;
			param_get(param, &current);

			if (node->i != current) {
				VYR_ERR("verify: '%s' invalid BSON value %li(expected %li)", node->name,
					static_cast<long>(node->i), static_cast<long>(current));
				return -1;
			}

			return 1;
		}

	default:
		VYR_ERR("verify: '%s' invalid node type %d", node->name, node->type);
		return -1;
	}
}

} // namespace

namespace vyr
{

bool param_import_float_usable(const char *name, float value)
{
	if (!isfinite(value)) {
		VYR_WARN("ignoring %s: not a finite number", name);
		return false;
	}

	return true;
}

int param_export_document(bson_encoder_t encoder, param_filter_func filter)
{
	const ParamBitset held = param_user_config().containedAsBitset();

	for (param_t p = 0; p < param_count(); p++) {
		if (!held[p] || (filter != nullptr && !filter(p))) {
			continue;
		}

		param_value_u user;
		param_value_u deflt;
		{
			IrqGuard irq;
			user = param_user_config().get(p);
		}
		{
			IrqGuard irq;
			deflt = param_runtime_defaults().get(p);
		}

		int ret = 0;

		switch (param_type(p)) {
		case PARAM_TYPE_INT32:
			if (user.i != deflt.i) {
				ret = bson_encoder_append_int32(encoder, param_name(p), user.i);
			}

			break;

		case PARAM_TYPE_FLOAT:
			if (float_differs(user.f, deflt.f)) {
				ret = bson_encoder_append_double(encoder, param_name(p), static_cast<double>(user.f));
			}

			break;

		default:
			VYR_ERR("%s unrecognized parameter type %d, skipping export", param_name(p), param_type(p));
			break;
		}

		if (ret != 0) {
			VYR_ERR("BSON append failed for '%s'", param_name(p));
			return -1;
		}
	}

	if (bson_encoder_fini(encoder) != 0) {
		VYR_ERR("BSON encoder finalize failed");
		return -1;
	}

	return 0;
}

int param_export_internal(int fd, param_filter_func filter)
{
	const off_t pos = vyr_lseek(fd, 0, SEEK_SET);

	if (pos != 0) {
		VYR_ERR("export seek failed %d", static_cast<int>(pos));
		return -1;
	}

	uint8_t buffer[kExportBufferSize];
	bson_encoder_s encoder;

	if (bson_encoder_init_buf_file(&encoder, fd, buffer, sizeof(buffer)) != 0) {
		return -1;
	}

	return param_export_document(&encoder, filter);
}

int param_import_internal(int fd)
{
	// A document is applied only once all of it has been read without a fault: a file cut short
	// or damaged changes nothing, instead of its first part being applied.
	int result = -1;

	for (int attempt = 1; attempt <= kImportAttempts; attempt++) {
		if (attempt > 1) {
			const off_t pos = vyr_lseek(fd, 0, SEEK_SET);

			if (pos != 0) {
				VYR_ERR("import lseek failed (%d)", static_cast<int>(pos));
			}

			vyr_usleep(kImportRetryDelayUs);
		}

		result = validate_file_document(fd, attempt);

		if (result == 0) {
			break;
		}
	}

	if (result == -ENODATA) {
		return 0; // an empty or erased document: nothing to import
	}

	if (result != 0 || vyr_lseek(fd, 0, SEEK_SET) != 0) {
		return -1;
	}

	bson_decoder_s decoder;

	if (bson_decoder_init_file(&decoder, fd, import_file_callback) != 0) {
		return -1;
	}

	do {
		result = bson_decoder_next(&decoder);
	} while (result > 0);

	if (result != 0 || decoder.total_decoded_size != decoder.total_document_size) {
		// Read back unlike the first pass (the card failed in between): what was applied stays.
		VYR_ERR("param import failed (%d)", result);
		return -1;
	}

	VYR_INFO("BSON document size %ld bytes, decoded %ld bytes (INT32:%u, FLOAT:%u)",
		 static_cast<long>(decoder.total_document_size), static_cast<long>(decoder.total_decoded_size),
		 decoder.count_node_int32, decoder.count_node_double);
	return 0;
}

int param_verify(int fd)
{
	if (vyr_lseek(fd, 0, SEEK_SET) != 0) {
		VYR_ERR("verify: seek failed");
		return -1;
	}

	bson_decoder_s decoder;

	if (bson_decoder_init_file(&decoder, fd, verify_callback) != 0) {
		VYR_ERR("verify: failed (%d)", -1);
		return -1;
	}

	int result;

	do {
		result = bson_decoder_next(&decoder);
	} while (result > 0);

	if (result == -ENODATA) {
		VYR_ERR("verify: no BSON data");

	} else if (result != 0) {
		VYR_ERR("verify: failed (%d)", result);

	} else if (decoder.total_decoded_size != decoder.total_document_size) {
		VYR_ERR("BSON document size (%ld) doesn't match bytes decoded (%ld)",
			static_cast<long>(decoder.total_document_size), static_cast<long>(decoder.total_decoded_size));
		result = -1;
	}

	return result;
}

} // namespace vyr

int param_save_default(bool blocking)
{
	vyr_mutex_t *file_mutex = param_file_mutex();

	if (blocking) {
		vyr_mutex_lock(file_mutex);

	} else if (vyr_mutex_trylock(file_mutex) != 0) {
		return -EAGAIN;
	}

	const ShutdownLockGuard shutdown_lock;

	perf_begin(param_export_perf());
	const int result = flash_param_save(nullptr);
	perf_end(param_export_perf());

	if (result != 0) {
		VYR_ERR("param export failed (%d)", result);

	} else {
		param_mark_all_saved();
		// Written by a task of its own: nothing here waits on the SD card.
		vyr::param_backup_request();
	}

	// The file lock goes first, then (by the guard) the shutdown lock.
	vyr_mutex_unlock(file_mutex);
	return result;
}

int param_load_default(void)
{
	return flash_param_load();
}

int param_import(int fd)
{
	return fd < 0 ? flash_param_import() : vyr::param_import_internal(fd);
}

int param_load(int fd)
{
	if (fd < 0) {
		return flash_param_load();
	}

	{
		// Emptying the store is part of the load, not a change to save.
		vyr::ParamAutosaveSuppress suppress;

		for (param_t p = 0; p < param_count(); p++) {
			param_reset_no_notification(p);
		}
	}

	param_notify_changes();
	return vyr::param_import_internal(fd);
}

int param_export(const char *filename, param_filter_func filter)
{
	const ShutdownLockGuard shutdown_lock;

	if (vyr_mutex_trylock(param_file_mutex()) != 0) {
		VYR_ERR("param_export: file lock failed (already locked)");
		return -1;
	}

	// A file that cannot be opened is an error of its own: the values are not put anywhere else.
	int result = filename != nullptr ? vyr_open(filename, O_RDWR | O_CREAT, 0666) : -EINVAL;

	if (result >= 0) {
		const int fd = result;
		perf_begin(param_export_perf());
		result = vyr::param_export_internal(fd, filter) == 0 ? 0 : -1;
		perf_end(param_export_perf());
		vyr_close(fd);

	} else {
		VYR_ERR("cannot open '%s': %s", filename != nullptr ? filename : "", strerror(-result));
	}

	vyr_mutex_unlock(param_file_mutex());
	return result;
}

int param_set_default_file(const char *filename)
{
	const char *backup_file = param_get_backup_file();

	if (filename != nullptr && backup_file != nullptr && strcmp(filename, backup_file) == 0) {
		VYR_ERR("default file can't be the same as the backup file %s", backup_file);
		return -1;
	}

	return 0;
}

const char *param_get_default_file(void)
{
	return nullptr;
}
