/*
 * Shared inside the crash log code.
 */
#pragma once

/* 1 when a valid crash record waits, 0 when none does (a damaged one is reported under the
 * caller's name and cleared), or a negated errno when the crash file cannot be read. */
int hardfault_record_waiting(const char *caller);
