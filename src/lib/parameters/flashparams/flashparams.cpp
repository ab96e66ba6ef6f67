/*
 * Saving the parameter document to the flash store and importing it back.
 */
#define MODULE_NAME "parameters"

#include "flashfs.h"

#include "../param_internal.h"
#include "../param_persistence_internal.h"
#include "../tinybson/tinybson.h"

#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>
#include <vyr/sem.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Flash import: names not in the table are passed over silently (the flash document was written
// by this firmware or an older one), values count as saved.
int import_callback(bson_decoder_t decoder, bson_node_t node)
{
	if (node->type == BSON_EOO) {
		return 0;
	}

	vyr::param_modify_on_import(node);
	const param_t param = param_find_no_notification(node->name);

	if (param == PARAM_INVALID) {
		return 1;
	}

	const param_type_t type = param_type(param);
	param_value_u value;

	switch (node->type) {
	case BSON_INT32:
		if (type != PARAM_TYPE_INT32) {
			VYR_WARN("unexpected type for %s", node->name);
			return 1;
		}

		value.i = node->i;
		break;

	case BSON_DOUBLE:
		if (type != PARAM_TYPE_FLOAT) {
			VYR_WARN("unexpected type for %s", node->name);
			return 1;
		}

		value.f = static_cast<float>(node->d);

		if (!vyr::param_import_float_usable(node->name, value.f)) {
			return 1;
		}

		break;

	default:
		VYR_ERR("%s unrecognised node type %d", node->name, node->type);
		return 1;
	}

	if (param_set_external(param, &value, true, true) != 0) {
		return -1;
	}

	return 1;
}

int validate_callback(bson_decoder_t decoder, bson_node_t node)
{
	return node->type == BSON_EOO ? 0 : 1;
}

// Decodes the document with the callback: the decoder's final result, or -1 when it cannot
// start or ends before the document's length.
int decode_all(const uint8_t *data, size_t size, bson_decoder_callback callback)
{
	bson_decoder_s decoder;

	if (bson_decoder_init_buf(&decoder, data, size, callback) != 0) {
		return -1;
	}

	int result;

	do {
		result = bson_decoder_next(&decoder);
	} while (result > 0);

	return result == 0 && decoder.total_decoded_size != decoder.total_document_size ? -1 : result;
}

} // namespace

int flash_param_save(param_filter_func filter)
{
	bson_encoder_s encoder;

	if (bson_encoder_init_buf(&encoder, nullptr, 0) != 0) {
		free(bson_encoder_buf_data(&encoder));
		return -ENOMEM;
	}

	if (vyr::param_export_document(&encoder, filter) != 0) {
		free(bson_encoder_buf_data(&encoder));
		return -1;
	}

	uint8_t *document = static_cast<uint8_t *>(bson_encoder_buf_data(&encoder));
	const size_t size = static_cast<size_t>(bson_encoder_buf_size(&encoder));

	// The same document again: leave flash alone (an entry costs flash wear and, on the chip, a
	// stall of the processor's flash while it is programmed).
	const uint8_t *stored;
	size_t stored_size;

	if (parameter_flashfs_read(parameters_token, &stored, &stored_size) == 0 && stored_size == size
	    && memcmp(stored, document, size) == 0) {
		free(document);
		return 0;
	}

	uint8_t *buffer;
	size_t buffer_size = size;
	int ret = parameter_flashfs_alloc(parameters_token, &buffer, &buffer_size);

	if (ret != 0) {
		free(document);
		return ret;
	}

	memcpy(buffer, document, size);
	free(document);
	const int written = parameter_flashfs_write(parameters_token, buffer, size);
	parameter_flashfs_free();
	return written == static_cast<int>(size) ? 0 : -EFBIG;
}

int flash_param_import(void)
{
	// Never while a save rewrites the entry underneath the decoder.
	vyr_mutex_lock(param_file_mutex());

	const uint8_t *data;
	size_t size;
	int result = -1;

	// The document is applied only when all of it decodes: nothing of a damaged one is taken.
	if (parameter_flashfs_read(parameters_token, &data, &size) == 0) {
		result = decode_all(data, size, validate_callback);

		if (result == 0) {
			result = decode_all(data, size, import_callback);
		}
	}

	vyr_mutex_unlock(param_file_mutex());
	return result;
}

bool flash_param_stored(void)
{
	vyr_mutex_lock(param_file_mutex());
	const uint8_t *data;
	size_t size;
	const bool stored = parameter_flashfs_read(parameters_token, &data, &size) == 0;
	vyr_mutex_unlock(param_file_mutex());
	return stored;
}

int flash_param_load(void)
{
	param_reset_all();
	return flash_param_import();
}
