/*
 * Circuit breakers: safety checks that the operator may switch off by writing a check's own
 * engage value (a fixed 32-bit constant, below) into the check's INT32 parameter. Any other value
 * leaves the check on, so a breaker is never engaged by accident.
 *
 * Every place that tests a breaker uses the constant named here for it.
 */
#pragma once

#include <stdint.h>

static constexpr int32_t CBRK_BUZZER_KEY = 418526;
static constexpr int32_t CBRK_FLIGHTTERM_KEY = 230117;
static constexpr int32_t CBRK_IO_SAFETY_KEY = 503219;
static constexpr int32_t CBRK_SUPPLY_CHK_KEY = 671943;
static constexpr int32_t CBRK_USB_CHK_KEY = 385702;
static constexpr int32_t CBRK_VTOLARMING_KEY = 159364;

/*
 * True when the INT32 parameter named breaker exists and holds guard_val. Finding the parameter
 * marks it used. A missing parameter, a FLOAT parameter or any other value gives false.
 * Task context (reads the parameter store).
 */
bool circuit_breaker_enabled(const char *breaker, int32_t guard_val);
