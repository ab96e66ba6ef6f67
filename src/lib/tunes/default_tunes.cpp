// The built-in tunes, indexed by tune_control_s::TUNE_ID_*.

#include "tunes.h"

const char *const Tunes::_default_tunes[NUMBER_OF_TUNES] = {
	"",                                              // TUNE_ID_STOP: custom tone
	"MFT240L8 O4aO5dc O4aO5dc O4aO5dc L16dcdcdcdc",  // TUNE_ID_STARTUP
	"MBT200a8a8a8PaaaP",                             // TUNE_ID_ERROR
	"MFT200e8a8a",                                   // TUNE_ID_NOTIFY_POSITIVE
	"MFT200e8e",                                     // TUNE_ID_NOTIFY_NEUTRAL
	"MFT200e8c8e8c8e8c8",                            // TUNE_ID_NOTIFY_NEGATIVE
	"MNT75L1O2G",                                    // TUNE_ID_ARMING_WARNING
	"MBNT100a8",                                     // TUNE_ID_BATTERY_WARNING_SLOW
	"MBNT255a8a8a8a8a8a8a8a8a8a8a8a8a8a8a8a8",       // TUNE_ID_BATTERY_WARNING_FAST
	"MFT255L4AAAL1F#",                               // TUNE_ID_GPS_WARNING
	"MFT255L4<<<BAP",                                // TUNE_ID_ARMING_FAILURE
	"MFT255L16agagagag",                             // TUNE_ID_PARACHUTE_RELEASE
	"MFT100a8",                                      // TUNE_ID_SINGLE_BEEP
	"MFT100L4>G#6A#6B#4",                            // TUNE_ID_HOME_SET
	"MFAGPAG",                                       // TUNE_ID_SD_INIT
	"MNBG",                                          // TUNE_ID_SD_ERROR
	"MLL32CP8MB",                                    // TUNE_ID_PROG_VYRIO
	"MLL8CDE",                                       // TUNE_ID_PROG_VYRIO_OK
	"ML<<CP4CP4CP4CP4CP4",                           // TUNE_ID_PROG_VYRIO_ERR
	"MFT255a8g8f8e8c8<b8a8g4",                       // TUNE_ID_POWER_OFF
};

const bool Tunes::_default_tunes_interruptable[NUMBER_OF_TUNES] = {
	true,  // TUNE_ID_STOP
	true,  // TUNE_ID_STARTUP
	true,  // TUNE_ID_ERROR
	true,  // TUNE_ID_NOTIFY_POSITIVE
	true,  // TUNE_ID_NOTIFY_NEUTRAL
	true,  // TUNE_ID_NOTIFY_NEGATIVE
	false, // TUNE_ID_ARMING_WARNING
	true,  // TUNE_ID_BATTERY_WARNING_SLOW
	true,  // TUNE_ID_BATTERY_WARNING_FAST
	false, // TUNE_ID_GPS_WARNING
	false, // TUNE_ID_ARMING_FAILURE
	false, // TUNE_ID_PARACHUTE_RELEASE
	false, // TUNE_ID_SINGLE_BEEP
	false, // TUNE_ID_HOME_SET
	false, // TUNE_ID_SD_INIT
	false, // TUNE_ID_SD_ERROR
	false, // TUNE_ID_PROG_VYRIO
	false, // TUNE_ID_PROG_VYRIO_OK
	true,  // TUNE_ID_PROG_VYRIO_ERR
	false, // TUNE_ID_POWER_OFF
};
