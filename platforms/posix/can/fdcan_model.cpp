/*
 * Plays the FDCAN1 controller at register level as one node of the simulated bus. A register
 * access takes the bus lock, brings the wire up to now and works on the stored registers; a write
 * then tells the bus that something may have changed. In the other direction the bus calls the
 * protocol hooks with the lock held: they move the FIFO indices, copy frames to the message RAM
 * and set interrupt flags. Handlers run later from service(), with the lock released. Use that the
 * model does not cover ends the process through refuse() with a message.
 */
#include "fdcan_model.hpp"

#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/nvic.h>

#include <stdio.h>
#include <stdlib.h>

namespace vyr
{
namespace can
{
namespace
{
constexpr uint32_t kCrel = 0x32141218u;
constexpr uint32_t kEndn = 0x87654321u;
constexpr uint32_t kNbtpReset = 0x06000a03u;
constexpr uint32_t kDbtpReset = 0x00000a33u;
constexpr uint32_t kXidamReset = 0x1fffffffu;
constexpr uint32_t kToccReset = 0xffff0000u;
constexpr unsigned kMaxHandlerRuns = 1000;

// CCCR bits software may write outside configuration (the rest need INIT and CCE).
constexpr uint32_t kCccrFree = VYR_FDCAN_CCCR_INIT | VYR_FDCAN_CCCR_CCE | VYR_FDCAN_CCCR_CSR;
// Modes this board never uses: restricted, monitoring, no retransmission, test, FD, rate switch.
constexpr uint32_t kCccrUnmodelled = VYR_FDCAN_CCCR_ASM | VYR_FDCAN_CCCR_MON | VYR_FDCAN_CCCR_DAR |
				     VYR_FDCAN_CCCR_TEST | VYR_FDCAN_CCCR_FDOE | VYR_FDCAN_CCCR_BRSE;

// Data bytes per message RAM element, indexed by the 3-bit size code of RXESC or TXESC.
constexpr uint32_t kDataBytes[8] = {8, 12, 16, 20, 24, 32, 48, 64};

uint32_t field(uint32_t value, unsigned shift, uint32_t mask)
{
	return (value >> shift) & mask;
}

// Type 0 is a range with both ends included, 1 a pair of identifiers, 2 a filter (id1) with a mask
// (id2). With id1 0x120 and id2 0x7f0, type 2 takes 0x120 to 0x12f. Type 3 matches nothing.
bool std_match(uint32_t element, uint32_t id)
{
	const uint32_t type = element >> VYR_FDCAN_SFT_SHIFT;
	const uint32_t id1 = field(element, VYR_FDCAN_SFID1_SHIFT, 0x7ff);
	const uint32_t id2 = element & 0x7ff;

	switch (type) {
	case 0: return id >= id1 && id <= id2;
	case 1: return id == id1 || id == id2;
	case 2: return (id & id2) == (id1 & id2);
	default: return false;
	}
}

// Types 1 and 2 work as for standard identifiers. Types 0 and 3 are both ranges, but only type 0
// applies the XIDAM mask to the identifier first.
bool ext_match(uint32_t f0, uint32_t f1, uint32_t id, uint32_t xidam)
{
	const uint32_t type = f1 >> VYR_FDCAN_EFT_SHIFT;
	const uint32_t id1 = f0 & VYR_FDCAN_ELEM_EXTID_MASK;
	const uint32_t id2 = f1 & VYR_FDCAN_ELEM_EXTID_MASK;

	switch (type) {
	case 0: return (id & xidam) >= id1 && (id & xidam) <= id2;
	case 1: return id == id1 || id == id2;
	case 2: return (id & id2) == (id1 & id2);
	default: return id >= id1 && id <= id2;
	}
}
} // namespace

// The controller is on no bus yet, so this reset takes the path without a lock; fdcan1() attaches
// it afterwards.
FdcanModel::FdcanModel() : Controller("FDCAN1", true)
{
	reset();
}

FdcanModel::~FdcanModel()
{
	// The detach has to happen here: by the time the base destructor runs, the hooks the bus calls
	// are no longer this class's.
	if (bus() != nullptr) {
		bus()->detach(*this);
	}
}

// Callers count on this not returning: read_register, for one, has no value to return after it.
void FdcanModel::refuse(const char *what, uint32_t value) const
{
	fprintf(stderr, "FDCAN1 model: %s (0x%08x)\n", what, static_cast<unsigned>(value));
	abort();
}

// Back to the power-on state, with INIT set and so off the wire. The message RAM and the two
// switches set by hold_clock_stop_ack and refuse_init keep their values. The clock control calls
// this with the chip lock held, so the bus lock is taken inside the chip lock.
void FdcanModel::reset()
{
	Bus *b = bus();

	auto apply = [this]() {
		_cccr = VYR_FDCAN_CCCR_INIT;
		_nbtp = kNbtpReset;
		_dbtp = kDbtpReset;
		_rwd = 0;
		_tscc = 0;
		_tocc = kToccReset;
		_tdcr = 0;
		_ir = 0;
		_ie = 0;
		_ils = 0;
		_ile = 0;
		_gfc = 0;
		_sidfc = 0;
		_xidfc = 0;
		_xidam = kXidamReset;
		_rxbc = 0;
		_rxesc = 0;
		_txbc = 0;
		_txesc = 0;
		_txefc = 0;
		_txbrp = 0;
		_txbto = 0;
		_txbcf = 0;
		_txbtie = 0;
		_txbcie = 0;
		_txbcr = 0;
		_psr_lec = VYR_FDCAN_PSR_LEC_NO_CHANGE;
		_cel = 0;
		_rx[0] = RxFifo{};
		_rx[1] = RxFifo{};
		_tx_get = 0;
		_tx_count = 0;
		_counts = Counts{};
		// state_changed compares against these; a value left from before the reset would show up
		// as a change that did not happen.
		_was_warning = false;
		_was_passive = false;
		_was_bus_off = false;
		reset_protocol();
	};

	if (b != nullptr) {
		Bus::Lock lock(*b);
		// Attempts up to this moment are still counted with the old registers and counters.
		b->catch_up(b->now_locked());
		apply();
		b->touch(b->now_locked());

	} else {
		apply();
	}
}

// While held, CCCR reads show CSA even when no clock stop is requested.
void FdcanModel::hold_clock_stop_ack(bool hold)
{
	Bus::Lock lock(*bus());
	_hold_csa = hold;
}

// While set, write_cccr drops a request to enter INIT, so the driver reads CCCR back without it.
// An INIT that is already set stays.
void FdcanModel::refuse_init(bool refuse)
{
	Bus::Lock lock(*bus());
	_refuse_init = refuse;
}

FdcanModel::Counts FdcanModel::counts()
{
	Bus::Lock lock(*bus());
	// Without this, attempts and frames that ended since the last look at the bus would be absent
	// from the copy.
	bus()->catch_up(bus()->now_locked());
	return _counts;
}

bool FdcanModel::configuring() const
{
	return (_cccr & (VYR_FDCAN_CCCR_INIT | VYR_FDCAN_CCCR_CCE)) == (VYR_FDCAN_CCCR_INIT | VYR_FDCAN_CCCR_CCE);
}

// The register fields hold each value minus one, and a bit is one sync quantum plus both segments.
// Fields NBRP 0, NTSEG1 10 and NTSEG2 3 give 1 * (1 + 11 + 4) = 16 kernel clocks a bit. Half the
// divisor is added to round to the nearest rate, since controllers hear each other only at the
// same one.
uint32_t FdcanModel::bitrate_from_nbtp() const
{
	const uint32_t brp = field(_nbtp, VYR_FDCAN_NBTP_NBRP_SHIFT, 0x1ff) + 1;
	const uint32_t tseg1 = field(_nbtp, VYR_FDCAN_NBTP_NTSEG1_SHIFT, 0xff) + 1;
	const uint32_t tseg2 = field(_nbtp, VYR_FDCAN_NBTP_NTSEG2_SHIFT, 0x7f) + 1;
	const uint32_t quanta = brp * (1 + tseg1 + tseg2);
	return (VYR_FDCAN_KERNEL_CLOCK_HZ + quanta / 2) / quanta;
}

// Eight header bytes come before the data. Size code 0 makes a 16-byte element, code 7 one of 72
// bytes. RXESC keeps the code of FIFO 1 four bits above that of FIFO 0.
uint32_t FdcanModel::rx_element_bytes(unsigned fifo) const
{
	return 8 + kDataBytes[(_rxesc >> (fifo * 4)) & 7];
}

uint32_t FdcanModel::tx_element_bytes() const
{
	return 8 + kDataBytes[_txesc & 7];
}

unsigned FdcanModel::tx_fifo_size() const
{
	return field(_txbc, VYR_FDCAN_TXBC_TFQS_SHIFT, 0x3f);
}

// start is an SA field left in its place in the register, which reads as a byte offset into the
// message RAM.
void FdcanModel::check_ram_range(const char *what, uint32_t start, uint32_t bytes) const
{
	if (start + bytes > VYR_FDCAN_MSGRAM_SIZE) {
		refuse(what, start);
	}
}

// Called when INIT is cleared, because the registers may be written in any order and only have to
// fit together then. filter and store index the message RAM without a check of their own, so the
// starts and lengths they use must pass here first.
void FdcanModel::check_configuration() const
{
	if (field(_txbc, VYR_FDCAN_TXBC_NDTB_SHIFT, 0x3f) != 0 || (_txbc & VYR_FDCAN_TXBC_TFQM) != 0) {
		refuse("dedicated TX buffers and queue mode are not modelled", _txbc);
	}

	if (tx_fifo_size() > kTxBuffers) {
		refuse("TX FIFO larger than 32 elements", _txbc);
	}

	if ((_rxbc & VYR_FDCAN_SA_MASK) != 0 || (_txefc & (0x3fu << 16)) != 0) {
		refuse("RX buffers and the TX event FIFO are not modelled", _rxbc | _txefc);
	}

	const uint32_t lss = field(_sidfc, VYR_FDCAN_SIDFC_LSS_SHIFT, 0xff);
	const uint32_t lse = field(_xidfc, VYR_FDCAN_XIDFC_LSE_SHIFT, 0x7f);

	if (lss > 128 || lse > 64) {
		refuse("filter list longer than the controller allows", lss > 128 ? _sidfc : _xidfc);
	}

	check_ram_range("standard filter list past the message RAM", _sidfc & VYR_FDCAN_SA_MASK, lss * 4);
	check_ram_range("extended filter list past the message RAM", _xidfc & VYR_FDCAN_SA_MASK, lse * 8);

	for (unsigned f = 0; f < 2; f++) {
		const uint32_t c = f == 0 ? _rx[0].config : _rx[1].config;
		const uint32_t size = field(c, VYR_FDCAN_RXFC_S_SHIFT, 0x7f);

		if (size > 64) {
			refuse("RX FIFO larger than 64 elements", c);
		}

		check_ram_range("RX FIFO past the message RAM", c & VYR_FDCAN_SA_MASK, size * rx_element_bytes(f));
	}

	check_ram_range("TX buffers past the message RAM", _txbc & VYR_FDCAN_SA_MASK, tx_fifo_size() * tx_element_bytes());
}

// Catching up first makes the counters, flags and FIFO levels include what happened on the wire
// until now. Reads of ECR and PSR also change state: they reset the error-logging counter and the
// last error code.
uint32_t FdcanModel::read_register(uint32_t offset)
{
	Bus::Lock lock(*bus());
	bus()->catch_up(bus()->now_locked());

	switch (offset) {
	case VYR_FDCAN_CREL: return kCrel;
	case VYR_FDCAN_ENDN: return kEndn;
	case VYR_FDCAN_DBTP: return _dbtp;
	case VYR_FDCAN_TEST: return 0;
	case VYR_FDCAN_RWD: return _rwd;

	case VYR_FDCAN_CCCR: {
			uint32_t v = _cccr;

			// A clock stop request is acknowledged at once, so a driver polling for CSA sees it on
			// its first read.
			if (_hold_csa || (v & VYR_FDCAN_CCCR_CSR)) {
				v |= VYR_FDCAN_CCCR_CSA;
			}

			return v;
		}

	case VYR_FDCAN_NBTP: return _nbtp;
	case VYR_FDCAN_TSCC: return _tscc;
	case VYR_FDCAN_TSCV: return 0;
	case VYR_FDCAN_TOCC: return _tocc;
	case VYR_FDCAN_TOCV: return 0xffff;

	case VYR_FDCAN_ECR: {
			// The fields are narrower than the counters: TEC stops at 255 and REC at 127, with RP
			// telling that the receive counter reached 128. A count of 130 reads as REC 127 with
			// RP set.
			const unsigned t = tec() > 255 ? 255 : tec();
			const unsigned r = rec() > 127 ? 127 : rec();
			const uint32_t v = t | (r << VYR_FDCAN_ECR_REC_SHIFT) | (rec() >= 128 ? VYR_FDCAN_ECR_RP : 0) |
					   (_cel << VYR_FDCAN_ECR_CEL_SHIFT);
			_cel = 0; // the error-logging counter restarts at every read
			return v;
		}

	case VYR_FDCAN_PSR: {
			// The data-phase error code at bit 8 stays at "no change", as no FD frames are
			// modelled.
			uint32_t v = _psr_lec | (VYR_FDCAN_PSR_LEC_NO_CHANGE << 8);

			if (error_passive()) { v |= VYR_FDCAN_PSR_EP; }

			if (error_warning()) { v |= VYR_FDCAN_PSR_EW; }

			if (bus_off()) { v |= VYR_FDCAN_PSR_BO; }

			if (online() && !bus_off()) { v |= 1u << 3; } // ACT: idle

			// A second read with no traffic in between reports "no change", which lets a driver
			// tell a new error from one it has seen.
			_psr_lec = VYR_FDCAN_PSR_LEC_NO_CHANGE;
			return v;
		}

	case VYR_FDCAN_TDCR: return _tdcr;
	case VYR_FDCAN_IR: return _ir;
	case VYR_FDCAN_IE: return _ie;
	case VYR_FDCAN_ILS: return _ils;
	case VYR_FDCAN_ILE: return _ile;
	case VYR_FDCAN_GFC: return _gfc;
	case VYR_FDCAN_SIDFC: return _sidfc;
	case VYR_FDCAN_XIDFC: return _xidfc;
	case VYR_FDCAN_XIDAM: return _xidam;
	case VYR_FDCAN_HPMS: return 0;
	case VYR_FDCAN_NDAT1: return 0;
	case VYR_FDCAN_NDAT2: return 0;
	case VYR_FDCAN_RXF0C: return _rx[0].config;
	case VYR_FDCAN_RXF0S: return rx_status(0);
	case VYR_FDCAN_RXF0A: return 0;
	case VYR_FDCAN_RXBC: return _rxbc;
	case VYR_FDCAN_RXF1C: return _rx[1].config;
	case VYR_FDCAN_RXF1S: return rx_status(1);
	case VYR_FDCAN_RXF1A: return 0;
	case VYR_FDCAN_RXESC: return _rxesc;
	case VYR_FDCAN_TXBC: return _txbc;

	case VYR_FDCAN_TXFQS: {
			const unsigned size = tx_fifo_size();

			// Also keeps the modulo below from dividing by zero.
			if (size == 0) {
				return 0;
			}

			// With 4 elements, get index 3 and 2 in use, the put index is (3 + 2) % 4 = 1 and the
			// free level is 2.
			const unsigned put = (_tx_get + _tx_count) % size;
			return (size - _tx_count) | (_tx_get << VYR_FDCAN_TXFQS_TFGI_SHIFT) | (put << VYR_FDCAN_TXFQS_TFQPI_SHIFT) |
			       (_tx_count == size ? VYR_FDCAN_TXFQS_TFQF : 0);
		}

	case VYR_FDCAN_TXESC: return _txesc;
	case VYR_FDCAN_TXBRP: return _txbrp;
	case VYR_FDCAN_TXBAR: return 0;
	case VYR_FDCAN_TXBCR: return _txbcr;
	case VYR_FDCAN_TXBTO: return _txbto;
	case VYR_FDCAN_TXBCF: return _txbcf;
	case VYR_FDCAN_TXBTIE: return _txbtie;
	case VYR_FDCAN_TXBCIE: return _txbcie;
	case VYR_FDCAN_TXEFC: return _txefc;
	case VYR_FDCAN_TXEFS: return 0;
	case VYR_FDCAN_TXEFA: return 0;
	default: refuse("read of a register the controller does not have", offset);
	}
}

// The wire is caught up before the change, so that what already happened ran under the old
// settings, and touched after it, so that the bus takes the new ones from now. Configuration
// registers share one path through protected_reg and return early; the rest have their own effects
// in the second switch.
void FdcanModel::write_register(uint32_t offset, uint32_t value)
{
	Bus::Lock lock(*bus());
	const uint64_t now = bus()->now_locked();
	bus()->catch_up(now);

	// Registers that only take writes in configuration (INIT and CCE set).
	uint32_t *protected_reg = nullptr;

	switch (offset) {
	case VYR_FDCAN_DBTP: protected_reg = &_dbtp; break;
	case VYR_FDCAN_RWD: protected_reg = &_rwd; break;
	case VYR_FDCAN_NBTP: protected_reg = &_nbtp; break;
	case VYR_FDCAN_TSCC: protected_reg = &_tscc; break;
	case VYR_FDCAN_TOCC: protected_reg = &_tocc; break;
	case VYR_FDCAN_TDCR: protected_reg = &_tdcr; break;
	case VYR_FDCAN_GFC: protected_reg = &_gfc; break;
	case VYR_FDCAN_SIDFC: protected_reg = &_sidfc; break;
	case VYR_FDCAN_XIDFC: protected_reg = &_xidfc; break;
	case VYR_FDCAN_XIDAM: protected_reg = &_xidam; break;
	case VYR_FDCAN_RXF0C: protected_reg = &_rx[0].config; break;
	case VYR_FDCAN_RXBC: protected_reg = &_rxbc; break;
	case VYR_FDCAN_RXF1C: protected_reg = &_rx[1].config; break;
	case VYR_FDCAN_RXESC: protected_reg = &_rxesc; break;
	case VYR_FDCAN_TXBC: protected_reg = &_txbc; break;
	case VYR_FDCAN_TXESC: protected_reg = &_txesc; break;
	case VYR_FDCAN_TXEFC: protected_reg = &_txefc; break;
	default: break;
	}

	if (protected_reg != nullptr) {
		if (!configuring()) {
			refuse("configuration register written without INIT and CCE (the chip ignores it)", offset);
		}

		*protected_reg = value;

		if (offset == VYR_FDCAN_RXF0C || offset == VYR_FDCAN_RXF1C) {
			RxFifo &f = _rx[offset == VYR_FDCAN_RXF0C ? 0 : 1];
			// The indices belong to the old size; a get index of 5 would lie outside a FIFO now
			// set to 4 elements.
			f.get = f.put = f.fill = 0;

		} else if (offset == VYR_FDCAN_TXBC) {
			// Requests still pending are dropped with the old layout, for the same reason.
			_tx_get = 0;
			_tx_count = 0;
			_txbrp = 0;
		}

		bus()->touch(now);
		return;
	}

	bool interrupt_change = false;

	switch (offset) {
	case VYR_FDCAN_CCCR: write_cccr(value, now); break;
	case VYR_FDCAN_TEST:
		if (value != 0) {
			refuse("test modes are not modelled", value);
		}

		break;

	case VYR_FDCAN_IR:
		// Writing 1 clears a flag, 0 leaves it. Flags record events, not levels: a new-message
		// flag cleared while elements remain in the FIFO is set again only by the next stored
		// frame.
		_ir &= ~value;
		interrupt_change = true;
		break;

	case VYR_FDCAN_IE: _ie = value & 0x3fffffffu; interrupt_change = true; break;
	case VYR_FDCAN_ILS: _ils = value & 0x3fffffffu; interrupt_change = true; break;
	case VYR_FDCAN_ILE: _ile = value & 3u; interrupt_change = true; break;
	case VYR_FDCAN_RXF0A: acknowledge(0, value & 0x3f); break;
	case VYR_FDCAN_RXF1A: acknowledge(1, value & 0x3f); break;

	case VYR_FDCAN_TXBAR:
		if (_cccr & VYR_FDCAN_CCCR_CCE) {
			refuse("TX add request while CCE is set (the chip ignores it)", value);
		}

		add_requests(value);
		break;

	case VYR_FDCAN_TXBCR: cancel_requests(value); break;
	case VYR_FDCAN_TXBTIE: _txbtie = value; break;
	case VYR_FDCAN_TXBCIE: _txbcie = value; break;
	// Accepted without effect: they serve the RX buffers and the TX event FIFO, which
	// check_configuration refuses.
	case VYR_FDCAN_NDAT1:
	case VYR_FDCAN_NDAT2:
	case VYR_FDCAN_TXEFA:
		break;

	case VYR_FDCAN_CREL:
	case VYR_FDCAN_ENDN:
	case VYR_FDCAN_TSCV:
	case VYR_FDCAN_TOCV:
	case VYR_FDCAN_ECR:
	case VYR_FDCAN_PSR:
	case VYR_FDCAN_HPMS:
	case VYR_FDCAN_RXF0S:
	case VYR_FDCAN_RXF1S:
	case VYR_FDCAN_TXFQS:
	case VYR_FDCAN_TXBRP:
	case VYR_FDCAN_TXBTO:
	case VYR_FDCAN_TXBCF:
	case VYR_FDCAN_TXEFS:
		refuse("write to a read-only register", offset);

	default: refuse("write to a register the controller does not have", offset);
	}

	// A handler's own writes are looked at when it returns; others need the pump.
	if (interrupt_change && !vyr_in_interrupt() && (line_asserted(0) || line_asserted(1))) {
		// A flag that was set while masked fires as soon as IE and ILE let it through, without a
		// new raise().
		request_service();
	}

	bus()->touch(now);
}

// Entering configuration takes two writes: INIT|CCE written while INIT is clear sets only INIT,
// and the same value written again sets CCE. Clearing INIT checks the configuration and puts the
// controller on the wire.
void FdcanModel::write_cccr(uint32_t value, uint64_t now_us)
{
	const bool was_init = (_cccr & VYR_FDCAN_CCCR_INIT) != 0;
	bool init = (value & VYR_FDCAN_CCCR_INIT) != 0;

	if (init && !was_init && _refuse_init) {
		init = false;
	}

	uint32_t next = _cccr & ~kCccrFree;

	if (configuring()) {
		if (value & kCccrUnmodelled) {
			refuse("CCCR mode not modelled (restricted, monitoring, no retransmission, test or FD)", value);
		}

		// CSA is left out here and in the comparison below because reads add it on their own; a
		// driver that writes back what it read must not store it or be refused for it.
		next = value & ~(kCccrFree | VYR_FDCAN_CCCR_CSA);

	} else if ((value & ~(kCccrFree | VYR_FDCAN_CCCR_CSA)) != (_cccr & ~(kCccrFree | VYR_FDCAN_CCCR_CSA))) {
		refuse("CCCR mode bits written without INIT and CCE (the chip ignores it)", value);
	}

	next |= value & VYR_FDCAN_CCCR_CSR;

	if (init) {
		next |= VYR_FDCAN_CCCR_INIT;

		// CCE can be set only while INIT is set; it goes with INIT.
		if ((value & VYR_FDCAN_CCCR_CCE) && was_init) {
			next |= VYR_FDCAN_CCCR_CCE;
		}
	}

	_cccr = next;

	if (was_init && !init) {
		// Has to pass before going online, since from then on the bus may deliver frames that are
		// filtered and stored by these registers.
		check_configuration();
		set_online(true, bitrate_from_nbtp(), now_us);

		if (bus_off()) {
			// Cleared INIT after bus-off: the recovery sequence starts.
			start_recovery(now_us);
		}

	} else if (!was_init && init) {
		// INIT stops the protocol engine at once: a frame on the wire is cut off.
		bus()->abandon_attempt(*this, now_us);
		// write_register has already caught the bus up to now_us, as abandon_attempt requires.
		set_online(false, 0, now_us);
	}
}

// Takes requests strictly in FIFO order, several in one write if they follow on from each other.
// With 4 elements, get index 3 and an empty FIFO, bits 0b1001 are taken as slot 3, then slot 0.
// The frame is copied out of the message RAM here, so later writes to the element do not alter
// what is sent.
void FdcanModel::add_requests(uint32_t bits)
{
	const unsigned size = tx_fifo_size();

	while (bits != 0) {
		const unsigned put = size == 0 ? 0 : (_tx_get + _tx_count) % size;

		if (size == 0 || _tx_count == size || !(bits & (1u << put))) {
			refuse("TX add request that is not the FIFO's put index (or the FIFO is full)", bits);
		}

		const uint32_t base = (_txbc & VYR_FDCAN_SA_MASK) + put * tx_element_bytes();
		const uint32_t t0 = _ram[base / 4];
		const uint32_t t1 = _ram[base / 4 + 1];

		if (t1 & (VYR_FDCAN_ELEM_FDF | VYR_FDCAN_ELEM_BRS)) {
			refuse("CAN FD frames are not modelled", t1);
		}

		BusFrame &f = _tx[put].frame;
		f.extended = (t0 & VYR_FDCAN_ELEM_XTD) != 0;
		f.remote = (t0 & VYR_FDCAN_ELEM_RTR) != 0;
		// A standard identifier sits in the upper bits of the 29-bit identifier field.
		f.id = f.extended ? (t0 & VYR_FDCAN_ELEM_EXTID_MASK) : ((t0 >> VYR_FDCAN_ELEM_STDID_SHIFT) & 0x7ffu);
		const uint32_t dlc = field(t1, VYR_FDCAN_ELEM_DLC_SHIFT, 0xf);
		// Codes 9 to 15 also mean 8 bytes in a classic CAN frame.
		f.dlc = uint8_t(dlc > 8 ? 8 : dlc);

		for (unsigned i = 0; i < 8; i++) {
			// Bytes are packed lowest first: byte 5 is bits 8 to 15 of the second data word. All
			// eight can be read whatever the DLC, as the smallest element has room for them.
			f.data[i] = uint8_t(_ram[base / 4 + 2 + i / 4] >> (8 * (i % 4)));
		}

		_txbrp |= 1u << put;
		// The slot may carry the result of its previous frame.
		_txbto &= ~(1u << put);
		_txbcf &= ~(1u << put);
		_tx_count++;
		bits &= ~(1u << put);
	}
}

// Bits without a pending request are ignored. Only the slot at the get index can be on the wire,
// as offer() hands out no other.
void FdcanModel::cancel_requests(uint32_t bits)
{
	for (unsigned i = 0; i < kTxBuffers; i++) {
		const uint32_t bit = 1u << i;

		if (!(bits & bit) || !(_txbrp & bit)) {
			continue;
		}

		if (i == _tx_get && bus()->transmitting(*this)) {
			// On the wire: it goes out, or is cancelled when the attempt fails.
			_txbcr |= bit;

		} else {
			cancel_now(i);
		}
	}
}

// The pending bit must be cleared before advance_tx_get runs, which stops at the first slot still
// pending.
void FdcanModel::cancel_now(unsigned index)
{
	const uint32_t bit = 1u << index;
	_txbrp &= ~bit;
	_txbcr &= ~bit;
	_txbcf |= bit;

	if (_txbcie & bit) {
		raise(VYR_FDCAN_IR_TCF);
	}

	advance_tx_get();
}

// A slot cancelled behind the head stays counted as used until the head passes it. With slots 0 to
// 2 queued and 1 cancelled, the count stays 3; once 0 is sent, the get index moves to 2 and the
// count to 1. size is not 0 here, since requests are refused without a FIFO and a TXBC write
// empties it.
void FdcanModel::advance_tx_get()
{
	const unsigned size = tx_fifo_size();

	while (_tx_count > 0 && !(_txbrp & (1u << _tx_get))) {
		_tx_get = (_tx_get + 1) % size;
		_tx_count--;
	}
}

uint32_t FdcanModel::rx_status(unsigned fifo) const
{
	const RxFifo &f = _rx[fifo];
	const unsigned size = field(f.config, VYR_FDCAN_RXFC_S_SHIFT, 0x7f);
	// The message-lost bit mirrors the IR flag, so clearing that flag clears it here too.
	const uint32_t lost = fifo == 0 ? VYR_FDCAN_IR_RF0L : VYR_FDCAN_IR_RF1L;
	return f.fill | (f.get << VYR_FDCAN_RXFS_GI_SHIFT) | (f.put << VYR_FDCAN_RXFS_PI_SHIFT) |
	       (size > 0 && f.fill == size ? VYR_FDCAN_RXFS_F : 0) | ((_ir & lost) ? VYR_FDCAN_RXFS_RFL : 0);
}

// Acknowledging an index releases all elements from the get index up to it. With 8 elements, get
// index 6 and index 1, taken is (1 + 8 - 6) % 8 + 1 = 4: elements 6, 7, 0 and 1. An empty FIFO
// refuses any index, as taken is at least 1.
void FdcanModel::acknowledge(unsigned fifo, uint32_t index)
{
	RxFifo &f = _rx[fifo];
	const unsigned size = field(f.config, VYR_FDCAN_RXFC_S_SHIFT, 0x7f);
	const unsigned taken = size == 0 ? 0 : (index + size - f.get) % size + 1;

	if (size == 0 || index >= size || taken > f.fill) {
		refuse("RX FIFO acknowledgement outside the FIFO's fill", index);
	}

	f.get = (index + 1) % size;
	f.fill -= taken;
}

// The first enabled element that matches decides, so the order of the list matters; GFC settles
// the frames that no element decided. Remote frames may be rejected before the list is looked at.
int FdcanModel::filter(const BusFrame &frame) const
{
	// Which FIFO takes the frame: 0, 1, or -1 for rejected.
	if (frame.remote && (_gfc & (frame.extended ? VYR_FDCAN_GFC_RRFE : VYR_FDCAN_GFC_RRFS))) {
		return -1;
	}

	if (!frame.extended) {
		const uint32_t count = field(_sidfc, VYR_FDCAN_SIDFC_LSS_SHIFT, 0xff);
		const uint32_t start = (_sidfc & VYR_FDCAN_SA_MASK) / 4;

		for (uint32_t i = 0; i < count; i++) {
			const uint32_t e = _ram[start + i];
			const uint32_t config = field(e, VYR_FDCAN_SFEC_SHIFT, 7);

			if (config != 0 && std_match(e, frame.id)) {
				// Codes 5 and 6 choose the FIFO just as 1 and 2 do.
				switch (config) {
				case 1:
				case 5: return 0;
				case 2:
				case 6: return 1;
				case 3: return -1;
				case 4: continue; // priority only: no storage decision
				default: refuse("filter element storing into an RX buffer (not modelled)", e);
				}
			}
		}

		const uint32_t anfs = field(_gfc, VYR_FDCAN_GFC_ANFS_SHIFT, 3);
		// Values 2 and 3 both reject.
		return anfs == 0 ? 0 : anfs == 1 ? 1 : -1;
	}

	const uint32_t count = field(_xidfc, VYR_FDCAN_XIDFC_LSE_SHIFT, 0x7f);
	const uint32_t start = (_xidfc & VYR_FDCAN_SA_MASK) / 4;

	for (uint32_t i = 0; i < count; i++) {
		// An extended element takes two words, a standard one a single word.
		const uint32_t f0 = _ram[start + 2 * i];
		const uint32_t f1 = _ram[start + 2 * i + 1];
		const uint32_t config = f0 >> VYR_FDCAN_EFEC_SHIFT;

		if (config != 0 && ext_match(f0, f1, frame.id, _xidam)) {
			switch (config) {
			case 1:
			case 5: return 0;
			case 2:
			case 6: return 1;
			case 3: return -1;
			case 4: continue;
			default: refuse("filter element storing into an RX buffer (not modelled)", f0);
			}
		}
	}

	const uint32_t anfe = field(_gfc, VYR_FDCAN_GFC_ANFE_SHIFT, 3);
	return anfe == 0 ? 0 : anfe == 1 ? 1 : -1;
}

void FdcanModel::store(unsigned fifo, const BusFrame &frame)
{
	RxFifo &f = _rx[fifo];
	const unsigned size = field(f.config, VYR_FDCAN_RXFC_S_SHIFT, 0x7f);

	// A FIFO without elements cannot hold the frame, which counts as rejected rather than lost.
	if (size == 0) {
		_counts.rejected++;
		return;
	}

	const uint32_t new_message = fifo == 0 ? VYR_FDCAN_IR_RF0N : VYR_FDCAN_IR_RF1N;
	const uint32_t watermark = fifo == 0 ? VYR_FDCAN_IR_RF0W : VYR_FDCAN_IR_RF1W;
	const uint32_t full = fifo == 0 ? VYR_FDCAN_IR_RF0F : VYR_FDCAN_IR_RF1F;
	const uint32_t lost = fifo == 0 ? VYR_FDCAN_IR_RF0L : VYR_FDCAN_IR_RF1L;

	if (f.fill == size) {
		// In blocking mode the new frame is dropped and the stored ones stay.
		if (!(f.config & VYR_FDCAN_RXFC_OM)) {
			_counts.lost++;
			raise(lost);
			return;
		}

		// Overwrite mode: the oldest element makes room.
		f.get = (f.get + 1) % size;
		f.fill--;
	}

	const uint32_t base = (f.config & VYR_FDCAN_SA_MASK) / 4 + f.put * (rx_element_bytes(fifo) / 4);
	_ram[base] = (frame.extended ? (VYR_FDCAN_ELEM_XTD | (frame.id & VYR_FDCAN_ELEM_EXTID_MASK))
		      : ((frame.id & 0x7ffu) << VYR_FDCAN_ELEM_STDID_SHIFT)) | (frame.remote ? VYR_FDCAN_ELEM_RTR : 0);
	// The other fields of this word, such as the timestamp, are left at 0.
	_ram[base + 1] = uint32_t(frame.dlc) << VYR_FDCAN_ELEM_DLC_SHIFT;

	for (unsigned w = 0; w < 2; w++) {
		uint32_t word = 0;

		for (unsigned b = 0; b < 4; b++) {
			word |= uint32_t(frame.data[w * 4 + b]) << (8 * b);
		}

		_ram[base + 2 + w] = word;
	}

	f.put = (f.put + 1) % size;
	f.fill++;
	_counts.received++;
	uint32_t flags = new_message;

	const uint32_t wm = field(f.config, VYR_FDCAN_RXFC_WM_SHIFT, 0x7f);

	// Fires only when the level reaches the mark from below. With a mark of 3, the third frame
	// sets the flag and the fourth does not, until an acknowledgement has brought the level under
	// 3 again. A mark of 0 turns it off.
	if (wm != 0 && f.fill == wm) {
		flags |= watermark;
	}

	if (f.fill == size) {
		flags |= full;
	}

	raise(flags);
}

// Flags are recorded even while masked. The handler cannot run from here, as the bus lock is held,
// so an active line only asks for service().
void FdcanModel::raise(uint32_t ir_bits)
{
	_ir |= ir_bits;

	if (line_asserted(0) || line_asserted(1)) {
		request_service();
	}
}

bool FdcanModel::line_asserted(unsigned line) const
{
	if (!(_ile & (1u << line))) {
		return false;
	}

	const uint32_t routed = line == 0 ? ~_ils : _ils;
	return (_ir & _ie & routed) != 0;
}

// Only the oldest request competes for the wire, even if a later one has a lower identifier.
// Nothing changes here, so a failed frame is offered again as it was.
bool FdcanModel::offer(BusFrame &frame)
{
	const unsigned size = tx_fifo_size();

	if (_tx_count == 0 || size == 0 || (_cccr & VYR_FDCAN_CCCR_INIT)) {
		return false;
	}

	frame = _tx[_tx_get].frame;
	return true;
}

void FdcanModel::transmitted(uint64_t)
{
	// Kept from before advance_tx_get moves the index, as the interrupt check below is about the
	// slot just sent.
	const uint32_t bit = 1u << _tx_get;
	_txbrp &= ~bit;
	_txbcr &= ~bit;
	_txbto |= bit;
	_psr_lec = VYR_FDCAN_PSR_LEC_NONE;
	_counts.transmitted++;
	advance_tx_get();

	if (_txbtie & bit) {
		raise(VYR_FDCAN_IR_TC);
	}
}

// Carries out a cancellation that arrived while the frame was on the wire. Without one, the frame
// stays at the head for the next attempt.
void FdcanModel::transmit_failed(uint64_t)
{
	if (_txbcr & (1u << _tx_get)) {
		cancel_now(_tx_get);
	}
}

void FdcanModel::received(const BusFrame &frame, uint64_t)
{
	// Set before filtering: a frame that no FIFO takes was still received without error.
	_psr_lec = VYR_FDCAN_PSR_LEC_NONE;
	const int fifo = filter(frame);

	if (fifo < 0) {
		_counts.rejected++;
		return;
	}

	store(unsigned(fifo), frame);
}

// Errors other than a missing acknowledgement are reported as stuff errors. The logging counter
// stops at 255, and the next error raises ELO instead.
void FdcanModel::error_counted(bool ack_error)
{
	_psr_lec = ack_error ? VYR_FDCAN_PSR_LEC_ACK : VYR_FDCAN_PSR_LEC_STUFF;

	if (_cel == 0xff) {
		raise(VYR_FDCAN_IR_ELO);

	} else {
		_cel++;
	}
}

// Flags mark a change in either direction. A transmit counter going from 88 to 96 raises EW, a
// further step to 104 does not, and falling back to 95 raises it again.
void FdcanModel::state_changed()
{
	uint32_t flags = 0;

	if (error_warning() != _was_warning) {
		flags |= VYR_FDCAN_IR_EW;
	}

	if (error_passive() != _was_passive) {
		flags |= VYR_FDCAN_IR_EP;
	}

	if (bus_off() != _was_bus_off) {
		flags |= VYR_FDCAN_IR_BO;

		if (bus_off()) {
			// Bus-off stops the controller: INIT is set, the driver clears it to recover.
			_cccr = (_cccr & ~VYR_FDCAN_CCCR_CCE) | VYR_FDCAN_CCCR_INIT;
			set_online(false, 0, bus()->now_locked());
		}
	}

	_was_warning = error_warning();
	_was_passive = error_passive();
	_was_bus_off = bus_off();
	raise(flags);
}

// Lines are sampled under the lock but handlers run without it, because their register accesses
// take it themselves. A line still asserted after its handler runs it again, as a level interrupt
// would, until no dispatch reports a run.
void FdcanModel::service()
{
	for (unsigned runs = 0;; runs++) {
		bool line0;
		bool line1;

		{
			Bus::Lock lock(*bus());
			line0 = line_asserted(0);
			line1 = line_asserted(1);
		}

		bool ran = false;

		if (line0) {
			ran = vyr_nvic_dispatch(VYR_IRQ_FDCAN1_IT0) || ran;
		}

		if (line1) {
			ran = vyr_nvic_dispatch(VYR_IRQ_FDCAN1_IT1) || ran;
		}

		if (!ran) {
			return;
		}

		// A handler that leaves its flag set would otherwise keep this loop going for ever.
		if (runs == kMaxHandlerRuns) {
			refuse("an interrupt line stays asserted after its handler ran 1000 times in a row", _ir);
		}
	}
}

// No catch-up is needed: a driver learns of new elements from the FIFO status, and that read has
// already stored them.
uint32_t FdcanModel::read_ram(uint32_t offset)
{
	Bus::Lock lock(*bus());
	return _ram[(offset % VYR_FDCAN_MSGRAM_SIZE) / 4];
}

// The bus is not touched, as TX elements count only once requested through TXBAR. A changed filter
// element applies from the next frame received.
void FdcanModel::write_ram(uint32_t offset, uint32_t value)
{
	Bus::Lock lock(*bus());
	_ram[(offset % VYR_FDCAN_MSGRAM_SIZE) / 4] = value;
}

} // namespace can
} // namespace vyr
