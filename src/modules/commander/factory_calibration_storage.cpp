// Keeps a second copy of calibration parameters in a separate file by exporting them through a
// name filter. The constructor reads the mode once, open() probes the file and stops autosave,
// store() exports, and finish() joins export, change notice and cleanup. The mode is shared at
// file scope, so the storage constructed last decides what an export contains.
#define MODULE_NAME "commander"

#include "factory_calibration_storage.hpp"

#include <lib/parameters/param_persistence.h>
#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <fcntl.h>
#include <string.h>

namespace
{

// The mode the export filter reads (a filter takes no context of its own).
int32_t factory_calibration_mode = 0;

bool starts_with(const char *name, const char *prefix)
{
	return strncmp(name, prefix, strlen(prefix)) == 0;
}

// The length test keeps the pointer inside the name: for "CAL_GYRO0_PRIO" and "_PRIO", 14 - 5
// starts the comparison at index 9.
bool ends_with(const char *name, const char *suffix)
{
	const size_t n = strlen(name);
	const size_t s = strlen(suffix);
	return n >= s && strcmp(name + n - s, suffix) == 0;
}

} // namespace

bool filter_calibration_params(param_t param)
{
	const char *name = param_name(param);
	return name != nullptr && filter_calibration_param_name(name, factory_calibration_mode);
}

bool filter_calibration_param_name(const char *name, int32_t mode)
{
	// A compass is calibrated again where it is mounted: mode 2 leaves it out.
	if (mode == 2 && starts_with(name, "CAL_MAG")) {
		return false;
	}

	if (starts_with(name, "CAL_") && strcmp(name, "CAL_MAG_SIDES") != 0 && !ends_with(name, "_PRIO")) {
		return true;
	}

	return starts_with(name, "TC_");
}

FactoryCalibrationStorage::FactoryCalibrationStorage()
{
	int32_t mode = 0;
	param_get(param_find("SYS_FAC_CAL_MODE"), &mode);
	factory_calibration_mode = mode;
	_enabled = mode > 0;
}

int FactoryCalibrationStorage::open()
{
	if (!_enabled) {
		return 0;
	}

	// Opened without O_CREAT just to test access, so the file must exist. Autosave goes off only
	// after success; a failed open leaves it untouched.
	const int fd = vyr_open(kFactoryCalibrationPath, O_RDWR);

	if (fd < 0) {
		return fd;
	}

	vyr_close(fd);
	VYR_INFO("Storing parameters to factory storage %s", kFactoryCalibrationPath);
	param_control_autosave(false);
	_autosave_off = true;
	return 0;
}

int FactoryCalibrationStorage::store()
{
	if (!_enabled) {
		return 0;
	}

	const int ret = param_export(kFactoryCalibrationPath, filter_calibration_params);

	if (ret != 0) {
		VYR_ERR("param export failed (%i)", ret);
	}

	return ret;
}

bool FactoryCalibrationStorage::finish(bool ok, bool saved)
{
	if (ok && saved && store() != 0) {
		ok = false;
	}

	if (saved) {
		param_notify_changes();
	}

	cleanup();
	return ok;
}

void FactoryCalibrationStorage::cleanup()
{
	// The flag limits this to an autosave that open() switched off, so the destructor's call after
	// finish() does nothing.
	if (_autosave_off) {
		param_control_autosave(true);
		_autosave_off = false;
	}
}
