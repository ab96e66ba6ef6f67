/*
 * The processor's CAN controller FDCAN1 and its message RAM, at register level (names as in the
 * chip's reference manual). Reached by address through vyr/mmio.h; its clock and reset are bits
 * of the clock control (vyr/rcc.h, VYR_RCC_APB1H_FDCAN); its two interrupt lines are vectors of
 * vyr/nvic.h. The CAN kernel clock is 24 MHz.
 *
 * On the board the registers and the message RAM are memory-mapped at these addresses. The host
 * model keeps the controller's rules: configuration registers take writes only while CCCR.INIT
 * and CCCR.CCE are set (another write aborts with a message, where the chip would silently
 * ignore it), the FIFOs and the transmit buffers live in the message RAM at the addresses the
 * configuration gives, flags are cleared by writing 1 (IR) or by reading (the error-logging
 * counter ECR.CEL). The controller sits on the host's CAN bus (vyr/can_model.h).
 */
#pragma once

#include <stdint.h>

#define VYR_FDCAN1_BASE        0x4000a000u
#define VYR_FDCAN_MSGRAM_BASE  0x4000ac00u
#define VYR_FDCAN_MSGRAM_SIZE  10240u
#define VYR_FDCAN_KERNEL_CLOCK_HZ 24000000u

/* Interrupt lines of FDCAN1 (vector numbers). */
#define VYR_IRQ_FDCAN1_IT0 35
#define VYR_IRQ_FDCAN1_IT1 37

/* Register offsets from the controller's base. */
enum vyr_fdcan_reg : uint32_t {
	VYR_FDCAN_CREL = 0x000,
	VYR_FDCAN_ENDN = 0x004,
	VYR_FDCAN_DBTP = 0x00c,
	VYR_FDCAN_TEST = 0x010,
	VYR_FDCAN_RWD = 0x014,
	VYR_FDCAN_CCCR = 0x018,
	VYR_FDCAN_NBTP = 0x01c,
	VYR_FDCAN_TSCC = 0x020,
	VYR_FDCAN_TSCV = 0x024,
	VYR_FDCAN_TOCC = 0x028,
	VYR_FDCAN_TOCV = 0x02c,
	VYR_FDCAN_ECR = 0x040,
	VYR_FDCAN_PSR = 0x044,
	VYR_FDCAN_TDCR = 0x048,
	VYR_FDCAN_IR = 0x050,
	VYR_FDCAN_IE = 0x054,
	VYR_FDCAN_ILS = 0x058,
	VYR_FDCAN_ILE = 0x05c,
	VYR_FDCAN_GFC = 0x080,
	VYR_FDCAN_SIDFC = 0x084,
	VYR_FDCAN_XIDFC = 0x088,
	VYR_FDCAN_XIDAM = 0x090,
	VYR_FDCAN_HPMS = 0x094,
	VYR_FDCAN_NDAT1 = 0x098,
	VYR_FDCAN_NDAT2 = 0x09c,
	VYR_FDCAN_RXF0C = 0x0a0,
	VYR_FDCAN_RXF0S = 0x0a4,
	VYR_FDCAN_RXF0A = 0x0a8,
	VYR_FDCAN_RXBC = 0x0ac,
	VYR_FDCAN_RXF1C = 0x0b0,
	VYR_FDCAN_RXF1S = 0x0b4,
	VYR_FDCAN_RXF1A = 0x0b8,
	VYR_FDCAN_RXESC = 0x0bc,
	VYR_FDCAN_TXBC = 0x0c0,
	VYR_FDCAN_TXFQS = 0x0c4,
	VYR_FDCAN_TXESC = 0x0c8,
	VYR_FDCAN_TXBRP = 0x0cc,
	VYR_FDCAN_TXBAR = 0x0d0,
	VYR_FDCAN_TXBCR = 0x0d4,
	VYR_FDCAN_TXBTO = 0x0d8,
	VYR_FDCAN_TXBCF = 0x0dc,
	VYR_FDCAN_TXBTIE = 0x0e0,
	VYR_FDCAN_TXBCIE = 0x0e4,
	VYR_FDCAN_TXEFC = 0x0f0,
	VYR_FDCAN_TXEFS = 0x0f4,
	VYR_FDCAN_TXEFA = 0x0f8,
};
#define VYR_FDCAN_REGS_SIZE 0x400u

/* CCCR */
#define VYR_FDCAN_CCCR_INIT (1u << 0)
#define VYR_FDCAN_CCCR_CCE  (1u << 1)
#define VYR_FDCAN_CCCR_ASM  (1u << 2)
#define VYR_FDCAN_CCCR_CSA  (1u << 3)
#define VYR_FDCAN_CCCR_CSR  (1u << 4)
#define VYR_FDCAN_CCCR_MON  (1u << 5)
#define VYR_FDCAN_CCCR_DAR  (1u << 6)
#define VYR_FDCAN_CCCR_TEST (1u << 7)
#define VYR_FDCAN_CCCR_FDOE (1u << 8)
#define VYR_FDCAN_CCCR_BRSE (1u << 9)

/* NBTP: NSJW 31..25, NBRP 24..16, NTSEG1 15..8, NTSEG2 6..0 (each the count minus one). */
#define VYR_FDCAN_NBTP_NSJW_SHIFT 25
#define VYR_FDCAN_NBTP_NBRP_SHIFT 16
#define VYR_FDCAN_NBTP_NTSEG1_SHIFT 8
#define VYR_FDCAN_NBTP_NTSEG2_SHIFT 0
/* DBTP: DBRP 20..16, DTSEG1 12..8, DTSEG2 7..4, DSJW 3..0. */
#define VYR_FDCAN_DBTP_DBRP_SHIFT 16
#define VYR_FDCAN_DBTP_DTSEG1_SHIFT 8
#define VYR_FDCAN_DBTP_DTSEG2_SHIFT 4
#define VYR_FDCAN_DBTP_DSJW_SHIFT 0

/* ECR: TEC 7..0, REC 14..8, RP 15, CEL 23..16 (cleared by reading). */
#define VYR_FDCAN_ECR_TEC_MASK 0xffu
#define VYR_FDCAN_ECR_REC_SHIFT 8
#define VYR_FDCAN_ECR_REC_MASK (0x7fu << 8)
#define VYR_FDCAN_ECR_RP (1u << 15)
#define VYR_FDCAN_ECR_CEL_SHIFT 16
#define VYR_FDCAN_ECR_CEL_MASK (0xffu << 16)

/* PSR: LEC 2..0, ACT 4..3, EP 5, EW 6, BO 7. */
#define VYR_FDCAN_PSR_LEC_MASK 0x7u
#define VYR_FDCAN_PSR_LEC_NONE 0u
#define VYR_FDCAN_PSR_LEC_STUFF 1u
#define VYR_FDCAN_PSR_LEC_ACK 3u
#define VYR_FDCAN_PSR_LEC_NO_CHANGE 7u
#define VYR_FDCAN_PSR_EP (1u << 5)
#define VYR_FDCAN_PSR_EW (1u << 6)
#define VYR_FDCAN_PSR_BO (1u << 7)

/* IR, IE, ILS (one bit per interrupt) */
#define VYR_FDCAN_IR_RF0N (1u << 0)
#define VYR_FDCAN_IR_RF0W (1u << 1)
#define VYR_FDCAN_IR_RF0F (1u << 2)
#define VYR_FDCAN_IR_RF0L (1u << 3)
#define VYR_FDCAN_IR_RF1N (1u << 4)
#define VYR_FDCAN_IR_RF1W (1u << 5)
#define VYR_FDCAN_IR_RF1F (1u << 6)
#define VYR_FDCAN_IR_RF1L (1u << 7)
#define VYR_FDCAN_IR_TC   (1u << 9)
#define VYR_FDCAN_IR_TCF  (1u << 10)
#define VYR_FDCAN_IR_TFE  (1u << 11)
#define VYR_FDCAN_IR_ELO  (1u << 22)
#define VYR_FDCAN_IR_EP   (1u << 23)
#define VYR_FDCAN_IR_EW   (1u << 24)
#define VYR_FDCAN_IR_BO   (1u << 25)
#define VYR_FDCAN_IR_PEA  (1u << 27)

/* ILE */
#define VYR_FDCAN_ILE_EINT0 (1u << 0)
#define VYR_FDCAN_ILE_EINT1 (1u << 1)

/* GFC: RRFE 0, RRFS 1, ANFE 3..2, ANFS 5..4 (0 accept into FIFO 0, 1 into FIFO 1, 2-3 reject). */
#define VYR_FDCAN_GFC_RRFE (1u << 0)
#define VYR_FDCAN_GFC_RRFS (1u << 1)
#define VYR_FDCAN_GFC_ANFE_SHIFT 2
#define VYR_FDCAN_GFC_ANFS_SHIFT 4
#define VYR_FDCAN_GFC_REJECT 2u

/* SIDFC: FLSSA 15..2 (byte offset in the message RAM), LSS 23..16. XIDFC: FLESA 15..2, LSE 22..16. */
#define VYR_FDCAN_SIDFC_LSS_SHIFT 16
#define VYR_FDCAN_XIDFC_LSE_SHIFT 16
#define VYR_FDCAN_SA_MASK 0xfffcu

/* RXFnC: FnSA 15..2, FnS 22..16, FnWM 30..24, FnOM 31 (overwrite). */
#define VYR_FDCAN_RXFC_S_SHIFT 16
#define VYR_FDCAN_RXFC_WM_SHIFT 24
#define VYR_FDCAN_RXFC_OM (1u << 31)
/* RXFnS: FnFL 6..0, FnGI 13..8, FnPI 21..16, FnF 24, RFnL 25. */
#define VYR_FDCAN_RXFS_FL_MASK 0x7fu
#define VYR_FDCAN_RXFS_GI_SHIFT 8
#define VYR_FDCAN_RXFS_GI_MASK (0x3fu << 8)
#define VYR_FDCAN_RXFS_PI_SHIFT 16
#define VYR_FDCAN_RXFS_F (1u << 24)
#define VYR_FDCAN_RXFS_RFL (1u << 25)

/* TXBC: TBSA 15..2, NDTB 21..16, TFQS 29..24, TFQM 30 (1 = queue in id order, 0 = FIFO). */
#define VYR_FDCAN_TXBC_NDTB_SHIFT 16
#define VYR_FDCAN_TXBC_TFQS_SHIFT 24
#define VYR_FDCAN_TXBC_TFQM (1u << 30)
/* TXFQS: TFFL 5..0, TFGI 12..8, TFQPI 20..16, TFQF 21. */
#define VYR_FDCAN_TXFQS_TFFL_MASK 0x3fu
#define VYR_FDCAN_TXFQS_TFGI_SHIFT 8
#define VYR_FDCAN_TXFQS_TFQPI_SHIFT 16
#define VYR_FDCAN_TXFQS_TFQPI_MASK (0x1fu << 16)
#define VYR_FDCAN_TXFQS_TFQF (1u << 21)

/* RXESC, TXESC: data field size code per element (0 = 8 bytes). */

/* Message RAM elements. Word 0 of TX and RX elements: */
#define VYR_FDCAN_ELEM_ESI (1u << 31)
#define VYR_FDCAN_ELEM_XTD (1u << 30)
#define VYR_FDCAN_ELEM_RTR (1u << 29)
#define VYR_FDCAN_ELEM_STDID_SHIFT 18
#define VYR_FDCAN_ELEM_EXTID_MASK 0x1fffffffu
/* Word 1: DLC 19..16, BRS 20, FDF 21; TX: EFC 23, MM 31..24; RX: RXTS 15..0, FIDX 30..24, ANMF 31. */
#define VYR_FDCAN_ELEM_DLC_SHIFT 16
#define VYR_FDCAN_ELEM_DLC_MASK (0xfu << 16)
#define VYR_FDCAN_ELEM_BRS (1u << 20)
#define VYR_FDCAN_ELEM_FDF (1u << 21)
#define VYR_FDCAN_ELEM_EFC (1u << 23)
#define VYR_FDCAN_ELEM_MM_SHIFT 24
#define VYR_FDCAN_ELEM_FIDX_SHIFT 24
#define VYR_FDCAN_ELEM_ANMF (1u << 31)

/* Standard filter element: SFT 31..30, SFEC 29..27, SFID1 26..16, SFID2 10..0.
 * Extended filter element: word 0 EFEC 31..29, EFID1 28..0; word 1 EFT 31..30, EFID2 28..0.
 * Types: 0 range, 1 dual id, 2 classic (id and mask), 3 disabled (standard) / range without
 * XIDAM (extended). Element configurations: 0 disabled, 1 store in FIFO 0, 2 in FIFO 1, 3 reject. */
#define VYR_FDCAN_SFT_SHIFT 30
#define VYR_FDCAN_SFEC_SHIFT 27
#define VYR_FDCAN_SFID1_SHIFT 16
#define VYR_FDCAN_EFEC_SHIFT 29
#define VYR_FDCAN_EFT_SHIFT 30
#define VYR_FDCAN_FILTER_CLASSIC 2u
#define VYR_FDCAN_FILTER_STORE_FIFO0 1u
