/*
 * Register model of the processor's CAN controller FDCAN1 (vyr/fdcan.h) on the host's CAN bus.
 *
 * Modelled: classic CAN frames; the configuration protection (INIT, CCE), the clock-stop
 * handshake (CSR, CSA), nominal bit timing (the bit rate on the bus follows NBTP with the 24 MHz
 * kernel clock), the message RAM with its standard and extended filter lists, RX FIFO 0 and 1
 * (blocking or overwrite mode, watermark, lost-message flag), the TX buffers in FIFO mode with
 * add, cancel, transmission-occurred and cancellation-finished bits, error counters, the
 * error-logging counter (cleared by reading ECR), the last error code (7 after a read of PSR),
 * warning, passive and bus-off (bus-off sets INIT; clearing INIT starts the recovery), and the
 * two interrupt lines with IE, ILS and ILE.
 *
 * Refused with a message (abort), where the chip would behave in ways this board never uses or
 * silently ignore a write: a configuration register written outside INIT and CCE, CAN FD frames
 * or bit-rate switching, test, monitoring, restricted and no-retransmission modes, dedicated TX
 * buffers or queue mode, RX buffers, the TX event FIFO, a message RAM section past the RAM's end,
 * an add request that is not the FIFO's put index, an acknowledgement outside the FIFO's fill.
 *
 * Interrupts: while a line is asserted (a flag set in IR and enabled in IE, routed to the line by
 * ILS, the line on in ILE), its vector's handler runs (vyr/nvic.h) from the bus's pump, again as
 * long as the line stays asserted; a handler that never clears its cause aborts the program
 * after 1000 runs in a row (on the chip the processor would hang in it).
 *
 * Locking: the model's state is guarded by its bus's lock.
 */
#pragma once

#include "can_bus.hpp"

#include <vyr/fdcan.h>

#include <stdint.h>

namespace vyr
{
namespace can
{

class FdcanModel : public Controller
{
public:
	static constexpr uint32_t kRamWords = VYR_FDCAN_MSGRAM_SIZE / 4;
	static constexpr unsigned kTxBuffers = 32;

	FdcanModel();
	~FdcanModel() override;

	/* Register and message RAM access by offset (mmio handlers; take the bus lock). */
	uint32_t read_register(uint32_t offset);
	void write_register(uint32_t offset, uint32_t value);
	uint32_t read_ram(uint32_t offset);
	void write_ram(uint32_t offset, uint32_t value);

	/* Power-on values of every register and of the controller's state (a reset pulse from the
	 * clock control); the message RAM keeps its contents, as on the chip, and the test settings
	 * below stay. */
	void reset();

	/* Tests: CSA stays set whatever CSR says (the clock-stop handshake never finishes). */
	void hold_clock_stop_ack(bool hold);
	/* Tests: INIT cannot be set (the initialisation request never finishes). */
	void refuse_init(bool refuse);

	struct Counts {
		uint32_t transmitted; // frames acknowledged
		uint32_t received;    // frames stored in an RX FIFO
		uint32_t rejected;    // frames the filters rejected
		uint32_t lost;        // frames lost to a full FIFO
	};
	Counts counts();

protected:
	bool offer(BusFrame &frame) override;
	void transmitted(uint64_t now_us) override;
	void transmit_failed(uint64_t now_us) override;
	void received(const BusFrame &frame, uint64_t now_us) override;
	void error_counted(bool ack_error) override;
	void state_changed() override;
	bool auto_recovery() const override { return false; }
	void service() override;

private:
	struct RxFifo {
		uint32_t config; // RXFnC
		unsigned get;
		unsigned put;
		unsigned fill;
	};

	struct TxSlot {
		BusFrame frame;
	};

	[[noreturn]] void refuse(const char *what, uint32_t value) const;
	bool configuring() const;
	void check_configuration() const;
	uint32_t bitrate_from_nbtp() const;
	uint32_t rx_element_bytes(unsigned fifo) const;
	uint32_t tx_element_bytes() const;
	unsigned tx_fifo_size() const;
	void write_cccr(uint32_t value, uint64_t now_us);
	void add_requests(uint32_t bits);
	void cancel_requests(uint32_t bits);
	void cancel_now(unsigned index);
	void advance_tx_get();
	uint32_t rx_status(unsigned fifo) const;
	void acknowledge(unsigned fifo, uint32_t index);
	int filter(const BusFrame &frame) const;
	void store(unsigned fifo, const BusFrame &frame);
	void raise(uint32_t ir_bits);
	bool line_asserted(unsigned line) const;
	void check_ram_range(const char *what, uint32_t start, uint32_t bytes) const;

	// Registers.
	uint32_t _cccr{0};
	uint32_t _nbtp{0};
	uint32_t _dbtp{0};
	uint32_t _rwd{0};
	uint32_t _tscc{0};
	uint32_t _tocc{0};
	uint32_t _tdcr{0};
	uint32_t _ir{0};
	uint32_t _ie{0};
	uint32_t _ils{0};
	uint32_t _ile{0};
	uint32_t _gfc{0};
	uint32_t _sidfc{0};
	uint32_t _xidfc{0};
	uint32_t _xidam{0};
	uint32_t _rxbc{0};
	uint32_t _rxesc{0};
	uint32_t _txbc{0};
	uint32_t _txesc{0};
	uint32_t _txefc{0};
	uint32_t _txbrp{0};
	uint32_t _txbto{0};
	uint32_t _txbcf{0};
	uint32_t _txbtie{0};
	uint32_t _txbcie{0};
	uint32_t _txbcr{0};  // cancellations waiting for the frame on the wire
	uint32_t _psr_lec{0};
	uint32_t _cel{0};
	RxFifo _rx[2] {};

	// TX FIFO: buffers from _tx_get, _tx_count of them (holes of cancelled ones included).
	unsigned _tx_get{0};
	unsigned _tx_count{0};
	TxSlot _tx[kTxBuffers] {};

	uint32_t _ram[kRamWords] {};
	bool _was_warning{false};
	bool _was_passive{false};
	bool _was_bus_off{false};
	bool _hold_csa{false};
	bool _refuse_init{false};
	Counts _counts{};
};

/* The host's CAN1 bus and the processor's FDCAN1 on it (created at first use). */
Bus &host_can_bus();
FdcanModel &fdcan1();

} // namespace can
} // namespace vyr
