/*
 * Operator texts of the commander: each goes to mavlink_log with its severity and to the console
 * under "commander" (info as INFO, the others as WARN). A trailing tab marks a text also sent as
 * an event; it is kept in the mavlink_log text and dropped on the console.
 */
#pragma once

#include <vEDO/vEDO.h>

void commander_text(orb_advert_t *mavlink_log_pub, int severity, const char *fmt, ...)
__attribute__((format(printf, 3, 4)));

/* The console's line on the preflight checks' answer: "Preflight check: OK" or "... FAILED". */
void preflight_check_text(bool pass);
