/// LTE downlink modulator: turns the MAC's description of one downlink
/// subframe into the resource grid of every transmit antenna and hands it,
/// symbol by symbol, to the cell's transmit stream (TS 36.211 clauses 6.2 to
/// 6.11; coding of the control channels from TS 36.212 clauses 5.3.1, 5.3.3
/// and 5.3.4).
///
/// One modulator per LTE carrier. Cell set-up fills a configuration with
/// lte_dl_mod_config_init(), adjusts it and creates the modulator with
/// lte_dl_mod_init() on the port's transmit stream. The port's downlink job
/// then runs lte_dl_mod_subframe() once per subframe (never two at once for
/// one modulator; modulators of one port may run in parallel), and the stream
/// pulls the symbols through lte_dl_mod_put_symbol().
///
/// Descriptor inconsistencies (MBSFN subframe numbers, control symbol range,
/// PHICH/PDCCH entries out of range, collisions of two channels on one
/// resource element) are programming errors of the caller: the process stops
/// with the failed condition.
#pragma once

#include "libltephy/lte_dl_common.h"
#include "libltephy/lte_subframe.h"
#include "radio/lte_output.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteDlMod LteDlMod;

enum {
    LTE_FS_TYPE_1 = 0, ///< FDD
    LTE_FS_TYPE_2 = 1, ///< TDD
};

enum {
    LTE_CP_NORMAL = 0,
    LTE_CP_EXTENDED = 1,
};

/// Content of a control-channel REG (the allocated_reg maps).
enum {
    REG_TYPE_FREE = 0,
    REG_TYPE_PCFICH = 1,
    REG_TYPE_PHICH = 2,
    REG_TYPE_PDCCH = 3,
};

enum {
    LTE_DL_MOD_MAX_ANT = 8, ///< transmit antennas of one modulator
};

/// Creation record of a modulator, copied whole by lte_dl_mod_init().
typedef struct LteDlModConfig {
    int32_t frame_structure;     ///< LTE_FS_TYPE_1 (FDD) or LTE_FS_TYPE_2 (TDD)
    int32_t cyclic_prefix;       ///< LTE_CP_NORMAL or LTE_CP_EXTENDED
    int32_t uldl_config;         ///< TDD uplink/downlink configuration 0..6
    int32_t special_sf_config;   ///< TDD special subframe configuration 0..9
    int32_t mbsfn_dedicated;     ///< non-zero: MBSFN-dedicated carrier (7.5 kHz, no control region)
    int32_t n_antenna_pbch;      ///< CRS ports: 1, 2 or 4
    int32_t n_rb_dl;             ///< downlink bandwidth, RBs (6..110)
    uint16_t n_id_cell;          ///< physical cell identity 0..503
    float gain;                  ///< linear output gain
    float pss_gain;              ///< relative amplitude of the PSS
    float sss_gain;              ///< relative amplitude of the SSS
    float pcfich_gain;           ///< relative amplitude of the PCFICH
    float pbch_gain;             ///< relative amplitude of the PBCH
    int32_t phich_duration;      ///< 0 normal, 1 extended
    int32_t phich_resource;      ///< Ng index: 0 = 1/6, 1 = 1/2, 2 = 1, 3 = 2
    int32_t p_b;                 ///< 0..3 (TS 36.213 Table 5.2-1)
    int32_t prs_bandwidth;       ///< N_RB^PRS, RBs
    float prs_gain;              ///< relative amplitude of the PRS
    CFloat prs_weights[LTE_DL_MOD_MAX_ANT]; ///< PRS weight of each transmit antenna
    int32_t freq_offset;         ///< carrier centre relative to the stream centre, Hz
} LteDlModConfig;

/// Fills @p cfg with the defaults: FDD, normal CP, 1 CRS port, 25 RBs, cell
/// identity 0, unit gains, normal PHICH duration, Ng = 1, p_b 0, no offset.
void lte_dl_mod_config_init(LteDlModConfig *cfg);

/// Creates a modulator on the transmit stream @p out (which keeps it
/// registered until lte_dl_mod_end()).
/// @return the modulator, or NULL without a message when the configuration is
///         refused: CRS ports other than 1, 2 or 4 or more than the stream's
///         antennas (or a stream of more than 8 antennas), N_RB_DL outside
///         6..110, a cell identity above 503, a TDD configuration outside 0..6
///         or a special subframe configuration outside 0..9, a carrier whose
///         sub-carriers (DC gap included) do not fit the stream's FFT at its
///         frequency offset, a stream of several sub-bands, or exhausted memory. An MBSFN-dedicated carrier that is not FDD with
///         extended CP, or p_b outside 0..3, stops the process.
LteDlMod *lte_dl_mod_init(LteOutput *out, const LteDlModConfig *cfg);

/// Unregisters from the stream and frees everything. NULL is ignored.
void lte_dl_mod_end(LteDlMod *s);

/// Sets the base amplitude a = g / sqrt(N_sc,total) (N_sc,total: the active
/// sub-carriers of the stream, or this carrier's own before the stream has
/// counted them) and every channel amplitude from it.
/// @return a
float lte_dl_mod_set_gain(LteDlMod *s, float g);

/// lte_dl_mod_set_gain() with the configured gain; the stream calls it when it
/// starts and knows its active sub-carriers.
void lte_dl_mod_gain_cb(void *opaque, int n_active_sc);

/// Passes every symbol this modulator writes through a fading simulator
/// (NULL removes it). The simulator's block counter advances once per
/// subframe (lte_dl_mod_get_chan_sim_block()).
void lte_dl_mod_set_chan_sim(LteDlMod *s, const LteOutputFcsim *sim);
/// Subframes built since the simulator was attached.
int64_t lte_dl_mod_get_chan_sim_block(const LteDlMod *s);

/// Builds one subframe from @p pd (which the modulator does not keep) and
/// gives the stream its symbol layout. Runs on the port's downlink job.
void lte_dl_mod_subframe(LteDlMod *s, const LteDlSubframeDesc *pd);

/// The stream's writer callback: copies symbol @p symbol of every antenna
/// into the stream buffer (copy when first, else add).
void lte_dl_mod_put_symbol(void *opaque, LteOutputBuf *b, int symbol, int stream_index,
                           LteOutputMod *mod);

/// Number of CCEs of the control region for @p n_symb_cch control symbols in
/// subframe @p n_sf: (REGs - 4 - 3 x PHICH groups) / 9, at least 0.
/// @param[out] n_cce the count
void lte_dl_mod_get_n_cce(const LteDlMod *s, int *n_cce, int n_symb_cch, int n_sf);

/// DCI channel coding: CRC-16 of the @p a payload bits XOR the RNTI appended,
/// tail-biting convolutional coding and rate matching to @p e bits.
/// @param[out] out e bits, one per byte
/// @param[in] e coded length (72 x aggregation level for a PDCCH)
/// @param[in] a payload bits (1..128)
/// @param[in] payload packed, most significant bit first
void lte_dl_encode_dci(uint8_t *out, int e, int a, const uint8_t *payload, uint16_t rnti);

/// Weights of the synchronisation signals on each antenna in half-frame
/// @p h (2 n_f + 1 in the second half): 1 antenna: 1; 2: (1, +-1); 4: a row of
/// the 4 x 4 Walsh matrix; the sign/row chosen from h and a fixed pattern.
/// @param[out] w n_ant weights
void lte_sync_antenna_weights(CFloat *w, int n_ant, int h);

/// Maps @p x onto the free REs of one row with the cell's transmit-diversity
/// scheme (TS 36.211 6.3.4.3), scanning @p n_re REs from sub-carrier @p k0 of
/// symbol @p l. Does not mark the REs.
/// @param[in] idx0 index of x[0] within its channel (four-port alternation)
/// @param[in] amp amplitude
/// @return the number of symbols consumed
int lte_dl_map_txd(LteDlMod *s, int k0, int l, const CFloat *x, int n_re, int idx0, float amp);
/// lte_dl_map_txd() with one port, whatever the cell's CRS ports.
int lte_dl_map_1port(LteDlMod *s, int k0, int l, const CFloat *x, int n_re, int idx0, float amp);
/// lte_dl_map_txd() with two ports (SFBC), whatever the cell's CRS ports.
int lte_dl_map_sfbc(LteDlMod *s, int k0, int l, const CFloat *x, int n_re, int idx0, float amp);

/* ---- Inspection (tests, tools) ---- */

/// Grid plane of antenna @p ant: 2 x symbols-per-slot rows of n_sc sub-carriers
/// (lowest frequency first, DC not included), rows back to back.
const CFloat *lte_dl_mod_get_grid(const LteDlMod *s, int ant);
/// Sub-carriers per symbol (N_RB_DL x 12, or x 24 on the 7.5 kHz carrier).
int lte_dl_mod_get_n_sc(const LteDlMod *s);
/// Reserved map of the last subframe: one byte per RE, row by row as the grid.
const uint8_t *lte_dl_mod_get_reserved(const LteDlMod *s);
/// REG map of control symbol @p l (0..3) of the last subframe (REG_TYPE_*).
const uint8_t *lte_dl_mod_get_reg_map(const LteDlMod *s, int l);
/// The symbol layout last given to the stream.
void lte_dl_mod_get_slot(const LteDlMod *s, LteOutputSlot *slot);
/// Base amplitude a of lte_dl_mod_set_gain().
float lte_dl_mod_get_amplitude(const LteDlMod *s);
/// Number of PHICH groups of the cell (before the TDD factor).
int lte_dl_mod_get_phich_groups(const LteDlMod *s);

#ifdef __cplusplus
}
#endif
