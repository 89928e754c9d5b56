/// NR downlink modulator of one NR carrier: registered on the transmit
/// sample stream of its RF port as a symbol source, it turns each slot
/// descriptor into the carrier's sub-carriers (SS/PBCH blocks, PDSCH, PDCCH,
/// CSI-RS, PRS), precoded onto the antennas.
///
/// Creation and end run on the main thread (the build itself as one job on
/// the stream's pool); the PDSCH encode jobs run on the stream's pool and the
/// symbol mapping on the stream's threads.
#pragma once

#include "libltephy/lte_mod.h"
#include "libltephy/nr_slot_desc.h"
#include "radio/lte_output.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// SSB frequency positions of one carrier.
#define NR_MOD_MAX_SSB_POS 5
/// Largest antenna count of a modulator.
#define NR_MOD_MAX_ANT 8
/// PBCH REs of one SS/PBCH block, and the length of the PBCH scrambling sequence.
#define NR_PBCH_RE           576
#define NR_PBCH_SCRAMBLE_LEN 6912

/// Creation record (nr_mod_config_init() fills the defaults).
typedef struct NrModConfig {
    int32_t is_uplink;      ///< always 0 for the downlink modulator
    int32_t n_ant;          ///< transmit antennas used
    uint16_t pci;           ///< physical cell identity
    int32_t n_rb;           ///< carrier bandwidth, RBs (11..275)
    uint8_t mu;             ///< carrier numerology
    float gain;             ///< linear amplitude factor
    int64_t rf_freq;        ///< stream centre frequency, Hz
    int32_t carrier_offset; ///< carrier centre from the stream centre, sub-carriers
    LteOutput *stream;      ///< transmit stream
    uint8_t ssb_mu;         ///< SSB numerology
    uint8_t ss_pbch_L;      ///< SSB candidates: 4, 8 or 64
    uint8_t ssb_case_c;     ///< 30 kHz case C instead of case B
    uint8_t narrow_ssb;     ///< 12-RB SSB (144 sub-carriers) instead of 20 RBs
    uint64_t ssb_bitmap;    ///< transmitted candidates
    int32_t ssb_period;     ///< half frames
    int32_t ssb_offset;     ///< half frame of the period with the SSBs
    int32_t ssb_carrier_offset[NR_MOD_MAX_SSB_POS]; ///< SSB centres from the stream centre, SSB
                                                    ///< sub-carriers
    int32_t ssb_count;                              ///< SSB frequency positions used (at most 5)
    float pss_amplitude;
    float ssb_amplitude;
} NrModConfig;

/// A blanked sub-carrier range of the carrier buffer.
typedef struct NrBlankRange {
    uint16_t first;
    uint16_t count;
} NrBlankRange;

/// One PBCH buffer of the ring.
typedef struct NrPbchBuf {
    int32_t ssb_index; ///< -1 when unused
    CFloat re[NR_PBCH_RE];
} NrPbchBuf;

typedef struct NrPschState NrPschState;
typedef struct NrPdcchState NrPdcchState;
typedef struct NrCsiRsState NrCsiRsState;
typedef struct NrPrsState NrPrsState;

/// Per-symbol record of the slot in progress.
typedef struct NrModSymb {
    int64_t phase;    ///< phase index of the symbol, units of 2 pi / fs
    int8_t pbch_idx;  ///< PBCH ring index, -1 without SSB
    int8_t ssb_symb;  ///< symbol within the SSB, 0..3
} NrModSymb;

/// The modulator. Its fields are read by the NR cell and the tests; only the
/// calls below change them.
typedef struct NrMod {
    NrModConfig config;
    /* derived sizes */
    int32_t sample_rate_num; ///< stream rate / 1.92 MHz
    int32_t fs;              ///< internal sample rate, Hz
    int32_t fft_len;         ///< N = 128 sample_rate_num / 2^mu
    int32_t cp_len;          ///< normal CP, 9 sample_rate_num / 2^mu
    int32_t cp_extra;        ///< extra CP of the first symbol of each half subframe
    int32_t symb_stride;     ///< N + CP rounded up to 8
    int32_t n_carriers;      ///< 12 n_rb
    int32_t slots_per_sf;    ///< 2^mu
    int32_t stream_n_ant;
    int32_t stream_width; ///< sub-carriers of the stream's buffers
    int32_t s72;          ///< the stream sends split 7.2 fronthaul messages
    int64_t phase_step;   ///< (-RF centre) mod fs, 0 with split 7.2
    double phase_scale;   ///< 2 pi / fs
    LteModTables mod_tables;
    /* SSB */
    CFloat pss[127];
    CFloat sss[127];
    int16_t *ssb_symb_map; ///< 70 2^ssb_mu entries: -1 or 4 SSB index + symbol
    int32_t ssb_map_len;
    NrPbchBuf *pbch_ring; ///< 4 x ssb_count buffers
    int32_t n_pbch_buf;
    uint8_t mib[NR_MOD_MAX_SSB_POS][3];
    uint8_t k_ssb_msb[NR_MOD_MAX_SSB_POS];
    CFloat *ssb_precoding; ///< L rows of n_ant weights
    uint8_t pbch_scramble[NR_PBCH_SCRAMBLE_LEN];
    int32_t ssb_re_count; ///< 144 or 240
    int32_t ssb_fft_len;
    int32_t ssb_cp_len;
    float ssb_amp_factor; ///< sqrt(2^ssb_mu / 2^mu)
    CFloat *ssb_symb_buf; ///< n_ant x ssb_re_count (rounded up to 8), other SSB numerology only
    int64_t ssb_phase;
    int64_t ssb_phase_of[14 << 4]; ///< phase of each SSB-numerology symbol of the subframe
    /* time */
    int32_t sfn, subframe, slot;
    /* stream registration */
    LteOutputMod *reg;
    int32_t ssb_stream; ///< SSB carrier stream index, -1 when none
    /* options */
    const LteOutputFcsim *fcsim; ///< cell-level fading simulator, or null
    LteOutputFcsim fcsim_copy;
    NrBlankRange *blank;
    int32_t n_blank;
    /* gain */
    int32_t n_active_sc; ///< gain divisor: active sub-carriers of the stream
    float amp;           ///< effective amplitude
    /* PBCH ring position: the ring holds 4 slots of ssb_count buffers */
    int32_t pbch_ring_pos;
    /* the slot in progress: nr_mod_slot_start() to nr_mod_free_slot_cb() */
    int64_t phase;       ///< running phase index, carried from slot to slot
    NrModSymb symb[14];
    uint32_t symb_mask;  ///< symbols with content (atomic OR by the encode jobs)
    LteOutputSlot slot_rec; ///< the record last handed to the stream
    int32_t n_jobs;      ///< encode jobs run by the last slot start
    int64_t fcsim_block; ///< block counter of the fading simulators
    const NrSlotDesc *desc; ///< the descriptor, during nr_mod_slot_start() only
    int32_t n_pdsch;
    NrPschState *pdsch;
    int32_t n_pdcch;
    NrPdcchState *pdcch;
    int32_t n_csi_rs;
    NrCsiRsDesc *csi_rs;    ///< copies (weights point into csi_st)
    NrCsiRsState *csi_st;
    int32_t n_prs;
    NrPrsState *prs;
} NrMod;

/// Fills @p c with the defaults.
void nr_mod_config_init(NrModConfig *c);

/// Builds a modulator on the stream of @p c (as one job on the stream's
/// pool). @return the modulator, or null when n_ant, mu, n_rb, the stream's
/// numerology, width, rate or carrier count do not fit; nothing is then left
/// allocated or registered.
NrMod *nr_mod_init(const NrModConfig *c);

/// Unregisters from the stream and frees everything. Null is ignored.
void nr_mod_end(NrMod *s);

/// Row @p ssb_index of the SSB precoding table: n_ant weights.
void nr_mod_set_ssb_precoding(NrMod *s, int ssb_index, const CFloat *weights);

/// Passes every symbol through a cell-level fading simulator (null removes it).
void nr_mod_set_channel_sim(NrMod *s, const LteOutputFcsim *sim);

/// Replaces the blanked sub-carrier ranges by a copy of @p ranges.
/// @return 0, or -1 on exhausted memory (the old list is then kept)
int nr_mod_set_blank_ranges(NrMod *s, const NrBlankRange *ranges, int count);

/// Time of the next slot.
void nr_mod_set_slot(NrMod *s, int sfn, int subframe, int slot);

/// Sets the effective amplitude from @p gain: divided by the square root of
/// the stream's active sub-carriers, or @p gain itself with split 7.2.
void nr_mod_set_gain(NrMod *s, float gain);

/// The stream's start callback: learns the active sub-carriers and sets the
/// configured gain again.
void nr_mod_gain_cb(void *opaque, int n_active_sc);

/// Samples of @p count slots from slot @p first (of the subframe pair counted
/// from a half-subframe boundary).
int nr_mod_get_slot_samples(const NrMod *s, int first, int count);

/// Starts a slot: copies the lists of @p d, runs one encode job per PDSCH
/// record, CORESET and PRS record on the stream's pool (waiting for all),
/// sets the per-symbol phases and SSB content and hands the slot record to
/// the stream. @p d may be freed when it returns.
void nr_mod_slot_start(NrMod *s, const NrSlotDesc *d);

/// Symbol callback of the stream.
void nr_mod_symbol_cb(void *opaque, LteOutputBuf *b, int symbol, int stream_index,
                      LteOutputMod *mod);
/// Frees the per-slot copies of the slot in progress (none: nothing).
void nr_mod_free_slot_state(NrMod *s);
/// End-of-slot callback of the stream: frees the slot's copies and
/// advances the modulator's time.
void nr_mod_free_slot_cb(void *opaque);

/* ---- PDSCH ---- */

/// Per-codeword state of a PDSCH record.
typedef struct NrPschCw {
    int32_t n_layers;
    int32_t qm;
    uint32_t c_init;
    int32_t g; ///< coded bits
    void *idx; ///< modulation-symbol indexes (bytes, 16-bit with 1024QAM)
} NrPschCw;

/// What the encode job prepares for the symbol mapping of one PDSCH record.
typedef struct NrPschState {
    NrPdschDesc d;        ///< copy of the record
    NrRbRange *ranges;    ///< owned copy of the ranges
    int32_t rb_lo, rb_hi; ///< span of the allocation [lo, hi)
    int32_t n_ant;
    uint8_t dmrs_mark[14];   ///< 1 first DMRS symbol, 2 its second symbol
    uint16_t dmrs_mask;      ///< bit l: DMRS symbol l
    int32_t dmrs_first_symb; ///< first DMRS symbol
    uint8_t ptrs_mark[14];
    int32_t ptrs_k_rb;    ///< k_ref^RB
    int32_t ptrs_k_re;    ///< k_ref^RE
    int32_t ptrs_n_re;    ///< PT-RS REs per PT-RS symbol
    uint8_t *ptrs_bits;   ///< sequence bits over the span
    uint8_t *re_map;      ///< 12 n_prb bytes per symbol of the record
    uint8_t map_used[14]; ///< the symbol's data REs follow the map
    int32_t data_re[14];
    int32_t cum_re[15]; ///< data REs before each symbol (relative to the first)
    int32_t total_re;
    float beta_dmrs;
    CFloat *prec;     ///< n_ant x n_layer, then the negated copy with PRG alternation
    int32_t prg_log2; ///< -1 without PRG alternation
    NrPschCw cw[NR_PDSCH_MAX_CW];
    int32_t n_csi_rs;
    const NrCsiRsDesc *csi_rs;            ///< the slot's CSI-RS resources for rate matching
    int32_t fc_stride; ///< with the record's own fading simulator: sub-carriers of each of the
                       ///< n_ant rows a symbol is built in (carrier RB 0 .. span end)
    int32_t sfn, subframe, slot_in_frame; ///< time of the slot (n_s = slot_in_frame)
} NrPschState;

/// Encodes @p d into @p st (job body). @p csi_rs / @p n_csi_rs are the slot's
/// CSI-RS resources (read when the record rate matches around them).
/// @return 0, or -1 on exhausted memory
int nr_psch_encode_start(NrMod *s, NrPschState *st, const NrPdschDesc *d, const NrCsiRsDesc *csi_rs,
                         int n_csi_rs);

/// Adds the record's REs of symbol @p l (absolute, 0..13) into @p buf: n_ant
/// rows of @p stride values, index 0 the carrier's first sub-carrier, each
/// value times @p factor. With the record's own fading simulator the REs are
/// built in a buffer of the calling thread and its ranges pass through the
/// simulator into @p buf (as many rows as the simulator's receive antennas).
/// Data symbol indexes are scrambled in place: call it once per symbol. The
/// symbols of one record may be added on different threads at once: the
/// record is only read, apart from each symbol's own indexes.
void nr_psch_add_data(const NrMod *s, NrPschState *st, CFloat *buf, int stride, int l,
                      CFloat factor);

/// Frees what nr_psch_encode_start() allocated.
void nr_psch_free(NrPschState *st);

/* ---- Reserved-RE maps (PDSCH here, PUSCH in the demodulator) ----
 * A map holds 12 n_prb bytes per symbol (0 data, 1 reserved) for the REs of
 * the allocation's ranges, symbols counted from @p first_symb. */

/// Reserves the REs of CSI-RS resource @p cm.
void nr_mark_csi_rs_re(uint8_t *map, const NrRbRange *ranges, int n_ranges, int first_symb,
                       int n_symb, const NrCsiRsDesc *cm);
/// Reserves the LTE CRS REs of @p crs.
void nr_mark_lte_crs(uint8_t *map, const NrRbRange *ranges, int n_ranges, int first_symb,
                     int n_symb, const NrLteCrs *crs);
/// nr_mark_lte_crs() unless the LTE subframe is MBSFN.
void nr_mark_lte_crs_unless_mbsfn(uint8_t *map, const NrRbRange *ranges, int n_ranges,
                                  int first_symb, int n_symb, const NrLteCrs *crs, int sfn,
                                  int subframe);
/// Reserves the RBs of each pattern in its symbols.
void nr_mark_rm_patterns(uint8_t *map, const NrRbRange *ranges, int n_ranges, int first_symb,
                         int n_symb, const NrRmPattern *p, int count);

/// Pair-map entries of nr_add_precoded_map(): any other value carries one
/// RE, bit 0 choosing the second RE of the pair (1) or the first (0).
enum {
    NR_PAIR_BOTH = 0,   ///< both REs take a value
    NR_PAIR_FIRST = 2,  ///< only the first RE
    NR_PAIR_SECOND = 1, ///< only the second RE
    NR_PAIR_NONE = 257, ///< both skipped
};

/// Adds precoded values into @p n_ant antenna rows (@p ant_stride apart),
/// walking @p map_len RE pairs from @p buf. Antenna a's values are
/// values[a re_step + n], taken in order as the map uses REs.
/// @return the number of values consumed per antenna
int nr_add_precoded_map(CFloat *buf, int ant_stride, int n_ant, const CFloat *values, int re_step,
                        const uint16_t *pair_map, int map_len);

/// Adds one QPSK value times weights[a weight_step] into buf[a stride] for
/// a < count: its components are table[bits[0] ^ sign_mask] and
/// table[bits[1] ^ sign_mask] (table: +1/sqrt(2), -1/sqrt(2)).
void nr_add_qpsk_precoded(CFloat *buf, int stride, int count, const CFloat *weights,
                          int weight_step, const float *table, const uint8_t *bits, int sign_mask);

/// k_ref^RE of TS 38.211 Table 7.4.1.2.2-1: @p dmrs_type 0/1, @p port
/// (0..3 type 1, 0..5 type 2), @p re_offset 0..3.
int nr_ptrs_k_ref_re(int dmrs_type, int port, int re_offset);

/// Passes sub-carriers [first, first + count) of @p src (n_tx rows of
/// @p src_stride) through fading instance @p d into @p dst (n_rx rows of
/// @p dst_stride), adding.
void nr_fcsim_apply_range(const FcsimData *d, CFloat *dst, int dst_stride, const CFloat *src,
                          int src_stride, int first, int count, int symbol);

/* ---- PDCCH ---- */

/// One DCI of a CORESET, ready to map.
typedef struct NrPdcchDciState {
    CFloat *sym;       ///< 54 AL QPSK values
    int32_t n_per_symb; ///< values per CORESET symbol: 54 AL / duration
    int32_t *bundles;  ///< REG bundles, ascending
    int32_t n_bundles;
} NrPdcchDciState;

/// What the encode job prepares for the mapping of one CORESET.
struct NrPdcchState {
    NrPdcchGroup g;        ///< copy of the record (ranges and entries: the copies below)
    NrRbRange *ranges;
    NrPdcchEntry *entries;
    int32_t ok;            ///< 0: the layout was refused, nothing is mapped
    int32_t n_prb_layout;  ///< PRBs the bundles are laid over (24 for 15 or 20 PRBs)
    int32_t bundle_size;   ///< L, REGs
    int32_t n_prb_per_reg_bundle;
    int32_t bundles_per_cce;
    int32_t n_reg_bundle;
    int32_t *bundle_start; ///< first PRB of each bundle, CORESET order
    int32_t *bundle_end;   ///< end of the range the bundle lies in
    int32_t end_rb;        ///< one past the CORESET's last PRB
    int32_t dmrs_len;      ///< DMRS sequence bits
    NrPdcchDciState *dci;
};

/// Encodes CORESET @p idx of the slot (job body): the DCIs' CRC, polar
/// coding, scrambling and QPSK, and their REG bundles.
/// @return 0; -1 when the CORESET layout is refused (15 or 20 PRBs in more
///         than one range, a size that is not a multiple of 6, a range that
///         is not a whole number of bundles) or memory is exhausted: the
///         CORESET then transmits nothing
int nr_pdcch_encode_start(NrMod *s, int idx);

/// Adds the CORESET's DMRS and DCIs of symbol @p l into @p buf (n_ant rows of
/// @p stride, index 0 the carrier's first sub-carrier).
void nr_pdcch_add_symbol(const NrMod *s, const NrPdcchState *st, CFloat *buf, int stride, int l,
                         CFloat factor);

/// Frees what nr_pdcch_encode_start() allocated.
void nr_pdcch_free(NrPdcchState *st);

/// The DCI code word before scrambling: payload (@p a bits, first bit most
/// significant), CRC-24C with 24 leading ones and the RNTI on its last 16
/// bits, polar coding into @p e bits. @p a below 12 is padded with zeros.
void nr_pdcch_encode_dci(uint8_t *out, int e, const uint8_t *payload, int a, uint16_t rnti);

/* ---- PBCH ---- */

/// PBCH of the symbol @p t (0 .. 14 2^ssb_mu - 1) of the current subframe:
/// builds the PBCH of every SSB position when @p t is the first symbol of an
/// SSB. @param[out] ssb_symb symbol within the SSB (0 when none)
/// @return the PBCH ring index, -1 when the symbol carries no SSB
int scramble_pbch_data(NrMod *s, int *ssb_symb, int t);

/// The 32-bit PBCH payload of position @p k before interleaving (bit 31 sent
/// first) for the current time.
uint32_t nr_pbch_payload(const NrMod *s, int k, int ssb_index);

/* ---- UCI ---- */

/// Channel coding of @p a UCI bits (1..1706, one per byte) into @p e bits
/// for modulation order @p qm (TS 38.212 5.3.3, 6.3.1).
void nr_encode_uci_polar(uint8_t *out, int e, const uint8_t *in, int a, int qm);

/* ---- CSI-RS and PRS ---- */

/// Per-slot copy data of a CSI-RS resource.
struct NrCsiRsState {
    uint16_t symb_mask; ///< bit l: symbol l carries the resource
    int32_t rb_limit;   ///< min(n_rb, first RB + RB count)
    int32_t seq_len;    ///< sequence bits up to the limit
    int32_t fl, tl;     ///< CDM lengths in frequency and time
    CFloat *weights;    ///< owned copy: per port, n_ant weights
};

/// Cover w_f(k') and w_t(l') of cover index @p s of a CDM type (TS 38.211
/// Tables 7.4.1.5.3-2 to 7.4.1.5.3-5): +1 or -1.
int nr_csi_rs_wf(int cdm_type, int s, int k_prime);
int nr_csi_rs_wt(int cdm_type, int s, int l_prime);

/// Adds (NZP) or zeroes (ZP) the REs of CSI-RS resource @p cm in symbol @p l.
void nr_csi_rs_add_symbol(const NrMod *s, const NrCsiRsDesc *cm, const NrCsiRsState *cs,
                          CFloat *buf, int stride, int l, CFloat factor);

/// A PRS resource of the slot.
struct NrPrsState {
    NrPrsDesc d;
    int32_t comb_row; ///< 0..3 for comb 2, 4, 6, 12
};

/// k' of TS 38.211 Table 7.4.1.7.3-1 for comb row 0..3 and symbol 0..11 of
/// the resource.
int nr_prs_k_prime(int comb_row, int l);

/// Adds the PRS REs of symbol @p l.
void nr_prs_add_symbol(const NrMod *s, const NrPrsState *p, CFloat *buf, int stride, int l,
                       CFloat factor);

#ifdef __cplusplus
}
#endif
