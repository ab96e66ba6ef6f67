/*
 * Factory calibration storage: with SYS_FAC_CAL_MODE above 0 a calibration also exports its
 * results into the board's separate calibration file "/fs/mtd_caldata", which survives a
 * parameter reset. Mode 1 exports every sensor's calibration, mode 2 all but the magnetometers'
 * (a compass is calibrated again in the vehicle, where its surroundings are).
 *
 * A calibration that saves parameters opens the storage before it collects data (parameter
 * autosave is off from open() to cleanup(), so the flash and the export stay alike), stores
 * after its last save and cleans up at the end, whatever happened. Worker thread only.
 */
#pragma once

#include <lib/parameters/param.h>

static constexpr const char kFactoryCalibrationPath[] = "/fs/mtd_caldata";

class FactoryCalibrationStorage
{
public:
	FactoryCalibrationStorage();
	~FactoryCalibrationStorage() { cleanup(); }

	FactoryCalibrationStorage(const FactoryCalibrationStorage &) = delete;
	FactoryCalibrationStorage &operator=(const FactoryCalibrationStorage &) = delete;

	/* 0 when disabled or the file is readable and writable (autosave then off); otherwise the
	 * negated error of opening it. */
	int open();

	/* Exports the calibration parameters to the file: 0 (also when disabled) or the export's
	 * error ("param export failed (%i)" logged). */
	int store();

	/* Autosave back on when it was switched off; harmless to call twice. */
	void cleanup();

	/* The end of a calibration's saving: stores when ok and something was saved (a failed export
	 * makes the result false), announces the parameter changes when something was saved (also
	 * after a failure: saved slots stay saved), cleans up. The final ok. */
	bool finish(bool ok, bool saved);

private:
	bool _enabled{false};
	bool _autosave_off{false};
};

/* The export filter: every CAL_* but CAL_MAG_SIDES and the *_PRIO ones, and every TC_*; with
 * mode 2 none of CAL_MAG*. The mode is the one the last FactoryCalibrationStorage read. */
bool filter_calibration_params(param_t param);

/* The same rule on a name, for a mode. */
bool filter_calibration_param_name(const char *name, int32_t mode);
