// A test UE transmitter for the LTE uplink, written from TS 36.211 and
// TS 36.212 independently of the receivers: PUSCH with UCI multiplexing
// (HARQ-ACK, RI, CQI), the UL-SCH channel interleaver, scrambling with the
// UCI placeholders, modulation, transform precoding and the DMRS with its
// cyclic shift. The output is the frequency-domain grid of the cell's band,
// which the tests pass through a channel into the demodulator's symbol
// intake.
//
// Turbo coding of the data, the (32, O) basis and the convolutional code of
// large CQI payloads come from the coding library (tested on their own);
// everything this model decides about placement, sizes and patterns is
// written here. The PUCCH and SRS transmitter lives beside it
// (ul_tx_pucch_model.h) in its own namespace.
#pragma once

#include <complex>
#include <stdint.h>
#include <vector>

namespace pusch_tx
{

using cd = std::complex<double>;

struct Cell {
    int n_rb_ul = 25;
    int n_id = 0;
    int cp_ext = 0;
};

struct Pusch {
    int n_sf = 0;
    std::vector<std::pair<int, int>> ranges;  // PRB ranges {start, len}
    std::vector<std::pair<int, int>> ranges1; // slot 1 ranges with intra-subframe hopping
    int seq_hopping = 0;                      // 0 none, 1 group hopping, 2 sequence hopping
    int shortened = 0;
    int mod = 1;             // 0 pi/2-BPSK, 1 QPSK, 2 16QAM, 3 64QAM, 4 256QAM
    std::vector<uint8_t> tb; // transport block bytes (empty: UCI only)
    int rv = 0;
    int rnti = 0x1234;
    int cs_field = 0;     // DCI cyclic-shift field
    int cyclic_shift = 0; // cell cyclicShift
    int delta_ss = 0;
    int beta_ack = 9, beta_ri = 6, beta_cqi = 10;
    std::vector<uint8_t> ack, ri, cqi; // payload bits
    int cqi_pre_ri = 0;                // CQI size used for UCI-only sizing (0: cqi.size())
    int bundling = 0;                  // 1..4: TDD HARQ-ACK bundling row (bundling count)
    double amp = 1.0;                  // amplitude of every RE
};

// What the model placed, for the tests' expectations.
struct PuschInfo {
    int m = 0, n_d = 0, qm = 0;
    int q_ack = 0, q_ri = 0, q_cqi = 0, g = 0;
    std::vector<uint8_t> coded; // the N_d M Q_m bits before scrambling (placeholders as sent)
};

// Gold sequence c(n), n = 0..len - 1 (TS 36.211 7.2).
std::vector<uint8_t> gold(uint32_t c_init, int len);

// Phi tables of TS 36.211 Tables 5.5.1.2-1 and 5.5.1.2-2 (30 rows each),
// needed for allocations of 1 and 2 RBs.
void set_phi_tables(const std::vector<std::vector<int>> &phi12,
                    const std::vector<std::vector<int>> &phi24);

// Base sequence r_u,v(n) of n_rb RBs (TS 36.211 5.5.1), from the phi tables
// (read from the test data) for 1 and 2 RBs and the Zadoff-Chu rule above.
std::vector<cd> base_sequence(int n_rb, int u, int v);

// Modulation mapper (TS 36.211 7.1): one symbol per qm bits.
cd modulate(const uint8_t *b, int mod, int index);

// Coded-symbol counts of TS 36.212 5.2.2.6 (one transport block or none).
int q_prime_ack_ri(const Pusch &p, int o, double beta, int m, int n_d, int n_symb_slot);
int q_prime_cqi(const Pusch &p, int o_cqi, int q_ri, int m, int n_d, int n_symb_slot);

// The subframe's grid: 2 N_symb symbols of 12 n_rb_ul subcarriers (symbol major).
std::vector<cd> build_pusch(const Cell &cell, const Pusch &p, PuschInfo *info);

} // namespace pusch_tx
