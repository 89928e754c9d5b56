// State of the NB-IoT uplink demodulator, shared by its source files.
#pragma once

#include "libltephy/lte_ul_rs.h"
#include "libltephy/nb_ul_demod.h"

#include <stdint.h>

namespace nb_ul
{

struct Cx {
    float re, im;
};

constexpr int C35_LEN = 20480;                      // single-tone RS bits (c_init 35)
constexpr int64_t NB_UL_TAG_375 = (int64_t)1 << 40; // value tag of a 3.75 kHz NPUSCH symbol

// One NPRACH resource and its occasion in progress.
struct NprachRes {
    LteNbNprachResource cfg;
    int32_t n_fft;     // symbol length, internal samples (3.75 or 1.25 kHz)
    int32_t n_symb;    // symbols per group: 5 (formats 0, 1) or 3 (format 2)
    int32_t gpr;       // groups per repetition: 4 or 6
    int32_t set;       // sub-carriers of a hopping set: 12 or 36
    int32_t cp;        // cyclic prefix, internal samples
    int32_t group_len; // prefix and symbols, internal samples
    int32_t n_groups;  // groups per repetition x repetitions
    int32_t stream;    // receive-stream index of its view
    int32_t first_bin; // bin of the resource's first sub-carrier in that view
    float thr, level;
    CFloat *y; // n_groups x n_ant x n_sc combined symbols
    int32_t active;
    int64_t occ_ts;
    int32_t occ_f, occ_sf;
    int32_t next_reg; // next group to register with the stream
    int32_t received; // groups delivered (atomic)
    int32_t ready;    // detections waiting for the next subframe end (atomic)
    int32_t n_det;
    NbNprachDetection det[NB_NPRACH_MAX_DET];
};

} // namespace nb_ul

struct LteNbUlDemod {
    LteNbUlDemodConfig cfg;
    LteInput *in;
    LteInputDemod *reg;
    int32_t n_ant, fft_len, fs, rate_mult;
    int32_t sc_offset; // stream sub-carrier of the carrier's sub-carrier 6
    float frac_offset;
    int32_t n_f, n_sf;
    NbUlResultSlot *subframe_data;
    int32_t disabled; // switched by the remote API while the jobs run: atomic
    int64_t ts; // first sample of the subframe being received
    int64_t sym_phase[14];
    int64_t phase_acc;
    nb_ul::Cx buf[14][NB_UL_MAX_ANT][12];
    // 3.75 kHz single-tone NPUSCH: the 7 symbols of a 2 ms slot, in one of
    // two buffers by the parity of the slot's number (split 7.2 requests the
    // next slot before the current one is decoded). Each symbol carries the
    // number of the slot it belongs to (atomic): a symbol that did not come
    // for the slot being decoded reads as zero. The first sample of each
    // requested slot is kept by its number modulo 4.
    nb_ul::Cx buf375[2][7][NB_UL_MAX_ANT][48];
    int32_t sym375_id[2][7];
    int64_t slot375_ts[4];
    int32_t slot375_id[4];
    int32_t slot375_seq;     // numbers of the slots requested at a subframe start
    int32_t slot375_dec;     // number of the slot decoded at this subframe's end
    int32_t slot375_pending; // symbols registered for the slot in progress
    int32_t slot375_fresh;   // requested in the subframe being received
    // Split 7.2: the slots of 3.75 kHz NPUSCH (on even subframes) are
    // requested when their first subframe is announced.
    int32_t slot375_ahead;
    int64_t slot375_announced_ts;
    int32_t grid375;         // the 48 sub-carriers fit the 3.75 kHz view
    // Views at 3.75 and 1.25 kHz: the carrier's sub-carrier j (of 48 / 144)
    // lies in bin N / 2 + j + base of a view whose fractional offset absorbs
    // the rest of the carrier offset.
    int32_t base375, base125;
    float frac375, frac125;
    uint8_t refuse375[64]; // entries of this subframe refused for their slot phase
    LteUlRsCtx rs;
    int32_t rs_ready;
    uint8_t c35[nb_ul::C35_LEN];
    uint8_t gh[4][20]; // group-hopping bytes per tone class
    int32_t f_ss[4];
    uint8_t cover_idx[20]; // format 2 cover index per slot
    uint8_t srs_mask[10];
    int32_t has_srs;
    nb_ul::Cx dft12[12];
    int32_t warned;
    // NPRACH.
    int32_t n_nprach;
    nb_ul::NprachRes nprach[NB_NPRACH_MAX_RES];
    int32_t nprach_stream;
    uint8_t nprach_f[2][129]; // random hop f(t), t = 0..128, sets of 12 and 36
    int32_t nprach_stream2;   // the 1.25 kHz view (format 2), -1 without
    // Split 7.2: the NPRACH groups of a subframe are registered when the
    // fronthaul announces the subframe to the radio unit, ahead of its air
    // time (its request must carry them), not at the subframe's start.
    int32_t nprach_ahead;
    int64_t nprach_announced_ts; // start of the last subframe registered that way
};

// NPRACH (nb_ul_nprach.cpp): set-up and release, occasion start and symbol
// registration at each subframe start, the long-symbol intake, and the
// hand-over of detections at the subframe end.
int nb_nprach_init(LteNbUlDemod *s);
// e^(-j 2 pi offset t / fs): removes the carrier's phase at sample t.
CFloat nb_ul_carrier_derot(const LteNbUlDemod *s, int64_t t);
// Long symbols of the 3.75 kHz view (NPRACH groups and 3.75 kHz NPUSCH symbols).
void nb_ul_long_symbol(void *opaque, CFloat *buf, int stride, int64_t value, int stream_index,
                       LteInputDemod *reg);

void nb_nprach_end(LteNbUlDemod *s);
void nb_nprach_subframe_start(LteNbUlDemod *s);
// Split 7.2: the uplink subframe (n_f, n_sf) starting at sample time ts is
// about to be announced to the radio unit; its groups are registered now
// (once per subframe).
void nb_nprach_announce(LteNbUlDemod *s, int64_t ts, int n_f, int n_sf);
void nb_nprach_subframe_end(LteNbUlDemod *s, NbUlResultSlot *d);

namespace nb_ul
{
constexpr int SLOT375_IDS = 5120; // 2 ms slots in 1024 frames
// Value of symbol l of 3.75 kHz slot number id.
inline int64_t
slot375_value(int id, int l)
{
    return NB_UL_TAG_375 | ((int64_t)id << 8) | l;
}
} // namespace nb_ul
