/*
 * Arm authorization: with COM_ARM_AUTH_REQ set, arming needs the approval of an external
 * authorizer (system id COM_ARM_AUTH_ID). A request goes out as vehicle_command 3001 to the
 * authorizer; its vehicle_command_ack answers. An approval holds for the seconds the authorizer
 * grants (result_param2) from its answer, for every arming in that time.
 *
 * COM_ARM_AUTH_MET 0: arm_auth_check() sends the request and blocks its caller until the answer
 * or COM_ARM_AUTH_TO (polling every 500 us). 1: the first check sends the request and refuses for
 * now; a later check uses the answer. Other values act as 0.
 *
 * Free functions with module state, all called from the commander's thread; texts go to
 * mavlink_log and the console under "ArmAuthorization".
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>

#include <stdint.h>

enum arm_auth_state_t : uint8_t {
	ARM_AUTH_IDLE = 0,
	ARM_AUTH_WAITING_AUTH = 1,
	ARM_AUTH_WAITING_AUTH_WITH_ACK = 2,
	ARM_AUTH_MISSION_APPROVED = 3,
};

enum arm_auth_method_t : uint8_t {
	ARM_AUTH_METHOD_ARM_REQ = 0,
	ARM_AUTH_METHOD_TWO_ARM_REQ = 1,
	ARM_AUTH_METHOD_LAST = 2,
};

/* Reads the parameters, keeps the text handle and the pointer to the vehicle's system id, and
 * subscribes to vehicle_command_ack. Goes back to the idle state. */
void arm_auth_init(orb_advert_t *mavlink_log_pub, uint8_t *system_id);

/* Re-reads COM_ARM_AUTH_TO, COM_ARM_AUTH_MET and COM_ARM_AUTH_ID. */
void arm_auth_param_update();

/* Once per commander cycle: expires an approval, takes the authorizer's answer, times out a
 * request. param_update: parameters changed in this cycle. */
void arm_auth_update(hrt_abstime now, bool param_update = true);

/* The verdict as a vehicle_command_ack result: ACCEPTED (0, authorized), TEMPORARILY_REJECTED
 * (1, asked, answer pending) or DENIED (2). Method 0 may block up to COM_ARM_AUTH_TO. */
uint8_t arm_auth_check();

/* The state (arm_auth_state_t). */
uint8_t arm_auth_state();
