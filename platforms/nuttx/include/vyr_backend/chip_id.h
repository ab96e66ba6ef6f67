/*
 * The board's identification registers (vyr/chip_id.h): read at their addresses
 * (platforms/nuttx/src/registers); nothing to add here.
 */
#pragma once
