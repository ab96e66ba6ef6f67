/*
 * Identity and pins of the morvet h743 flight controller.
 *
 * Serial ports: the scripts name them by the labels of the *_CONFIG parameters
 * (etc/init.d/rc.board_serial maps each label to its device and baud-rate parameter):
 *   101 TELEM 1          /dev/ttyS1   SER_TEL1_BAUD
 *   201 GPS 1            /dev/ttyS0   SER_GPS1_BAUD
 *   202 GPS 2            /dev/ttyS2   SER_GPS2_BAUD
 *   300 Radio Controller /dev/ttyS3   (the RC drivers set their own rate)
 * /dev/ttyS4 carries the ESC telemetry of the DShot outputs.
 */
#pragma once

#include "timer_config.h"

#include <vyr/gpio.h>
#include <vyr/rcc.h>
#include <vyr/tim.h>

#include <stdint.h>

/* The processor's UARTs as the OS registers them: GPS 1, TELEM 1, GPS 2, the RC port, ESC
 * telemetry. */
#define BOARD_SERIAL_PORTS {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4"}

/* Hardware architecture name (ver hwcmp), board version number and build target. */
#define BOARD_NAME "MORVET_H743"
#define BOARD_VERSION 54
#define BOARD_TARGET_NAME "MorvetH743v1"

/* USB device identity of the board (its CDC/ACM serial port). */
#define BOARD_USB_VENDORID 0x1209
#define BOARD_USB_PRODUCTID 0x5744

/* LEDs, lit while their pin is low. LED 0 shows board start-up failures, LED 1 the parameter
 * store's. */
#define GPIO_nLED_RED (VYR_GPIO_PORTE | VYR_GPIO_PIN(3) | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_SET)
#define GPIO_nLED_BLUE (VYR_GPIO_PORTE | VYR_GPIO_PIN(4) | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_SET)
#define BOARD_LED0_GPIO GPIO_nLED_RED
#define BOARD_LED1_GPIO GPIO_nLED_BLUE
#define BOARD_NUM_LEDS 2

/* USB supply sense: high while a host powers the USB port. */
#define GPIO_OTGFS_VBUS (VYR_GPIO_PORTA | VYR_GPIO_PIN(9) | VYR_GPIO_INPUT | VYR_GPIO_PULLDOWN)

/* Power switches of the sensor rails and the SD card, on at start. */
#define GPIO_VDD_3V3_SENSORS1_EN (VYR_GPIO_PORTG | VYR_GPIO_PIN(4) | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_SET)
#define GPIO_VDD_3V3_SENSORS2_EN (VYR_GPIO_PORTG | VYR_GPIO_PIN(5) | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_SET)
#define GPIO_VDD_3V3_SD_CARD_EN (VYR_GPIO_PORTC | VYR_GPIO_PIN(2) | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_SET)

/* Power module and brick sensing, SD card detect. */
#define GPIO_nPOWER_IN_A (VYR_GPIO_PORTC | VYR_GPIO_PIN(5) | VYR_GPIO_INPUT | VYR_GPIO_PULLUP)
#define GPIO_nVDD_BRICK_VALID (VYR_GPIO_PORTB | VYR_GPIO_PIN(10) | VYR_GPIO_INPUT | VYR_GPIO_PULLUP)
#define GPIO_SDMMC1_nCD (VYR_GPIO_PORTD | VYR_GPIO_PIN(10) | VYR_GPIO_INPUT | VYR_GPIO_PULLUP)

/* CAN transceiver silent mode, off. */
#define GPIO_CAN1_SILENT_S0 (VYR_GPIO_PORTD | VYR_GPIO_PIN(3) | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_CLEAR)

/*
 * The DroneCAN clock's timer (a 1 MHz count with an interrupt at each overflow): the basic timer
 * TIM7, which has no output pins and which the output timer map (timer_config.cpp: TIM3, TIM4,
 * TIM5, TIM15) leaves free, so the clock never touches the pulses of an output. Fields: base,
 * clock enable register, reset register, the timer's bit in both, input clock in Hz.
 */
#define BOARD_CAN_CLOCK_TIMER {VYR_TIM7_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1LRSTR, VYR_RCC_APB1L_TIM7, 240000000u}

/* Hardware revision sense, read once at start. */
#define GPIO_HW_VER_SENSE (VYR_GPIO_PORTC | VYR_GPIO_PIN(4) | VYR_GPIO_INPUT)

/* Safety switch input. */
#define GPIO_nSAFETY_SWITCH_IN (VYR_GPIO_PORTE | VYR_GPIO_PIN(10) | VYR_GPIO_INPUT | VYR_GPIO_PULLUP)

/* The pins configured at the earliest start; 0 marks an empty slot. */
#define BOARD_GPIO_INIT_COUNT 12
#define BOARD_GPIO_INIT_LIST { \
		GPIO_nLED_RED,               \
		GPIO_nLED_BLUE,              \
		GPIO_OTGFS_VBUS,             \
		GPIO_VDD_3V3_SENSORS1_EN,    \
		GPIO_VDD_3V3_SENSORS2_EN,    \
		GPIO_VDD_3V3_SD_CARD_EN,     \
		GPIO_nPOWER_IN_A,            \
		GPIO_nVDD_BRICK_VALID,       \
		GPIO_SDMMC1_nCD,             \
		GPIO_CAN1_SILENT_S0,         \
		GPIO_HW_VER_SENSE,           \
		GPIO_TONE_ALARM_GPIO,        \
	}

/* Analog inputs on ADC1: the battery's voltage divider on channel 10 and its current sense on
 * channel 11 (BAT1_V_CHANNEL and BAT1_I_CHANNEL of the board defaults). */
#define SYSTEM_ADC_BASE 0x40022000u
#define ADC_BATTERY_VOLTAGE_CHANNEL 10
#define ADC_BATTERY_CURRENT_CHANNEL 11
#define ADC_CHANNELS ((1u << ADC_BATTERY_VOLTAGE_CHANNEL) | (1u << ADC_BATTERY_CURRENT_CHANNEL))

/* DMA-capable memory for drivers and the file system. */
#define BOARD_DMA_ALLOC_POOL_SIZE 5120

/* The SPI bus opened at start for the internal sensors. */
#define BOARD_SPI_BUS_STARTUP 3
