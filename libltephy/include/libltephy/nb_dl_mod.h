/// NB-IoT downlink modulator: builds the resource grid of one NB-IoT downlink
/// carrier (one PRB, 12 sub-carriers x 14 symbols, one or two antenna ports)
/// from the NB-IoT cell's per-subframe description and hands it to the
/// transmit stream (TS 36.211 clause 10.2: NPSS, NSSS, NRS, NPBCH, NPDCCH,
/// NPDSCH, NWUS; coding of TS 36.212 clause 6.4).
///
/// One modulator per NB carrier (anchor or non-anchor). The cell fills a
/// configuration with lte_nbdl_mod_config_init(), creates the modulator on
/// its RF port's transmit stream and calls lte_nbdl_mod_subframe() once per
/// millisecond from the port's transmit job. NPDSCH and NPDCCH transmissions
/// that span several subframes live in reference-counted descriptors.
#pragma once

#include "libltephy/nb_subframe.h"
#include "radio/lte_output.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Operation modes (`mode` of LteNbDlModConfig).
enum {
    LTE_NB_MODE_INBAND_SAME_PCI = 0,
    LTE_NB_MODE_INBAND_DIFF_PCI = 1,
    LTE_NB_MODE_GUARD_BAND = 2,
    LTE_NB_MODE_STANDALONE = 3,
};

enum {
    NB_DL_N_SC = 12,           ///< sub-carriers of the carrier
    NB_DL_N_SYMB = 14,         ///< symbols of a subframe
    NB_DL_N_RE = 168,          ///< resource elements of a subframe
    NB_DL_MAX_ANT = 8,         ///< stream antennas the modulator writes
    NPBCH_M_SYMB_PER_SF = 100, ///< NPBCH symbols per subframe
    NPBCH_M_SYMB = 800,        ///< NPBCH symbols of one MIB-NB
};

/// Creation record, copied whole by lte_nbdl_mod_init().
typedef struct LteNbDlModConfig {
    uint8_t n_port;      ///< NRS/NPBCH antenna ports, 1 or 2
    uint16_t n_id_ncell; ///< N_ID^Ncell 0..503
    uint8_t mode;        ///< LTE_NB_MODE_*
    uint8_t crs_4port;   ///< in-band different PCI: the LTE cell's CRS uses four ports
    uint8_t rel13_5;     ///< NPBCH phase rotation and the NPDSCH scrambling variant
    float gain;          ///< carrier amplitude before normalisation
    float npss_gain;     ///< extra factor of the NPSS
    float nsss_gain;     ///< extra factor of the NSSS
    int32_t freq_offset; ///< carrier centre relative to the stream centre, Hz
    int32_t is_nac;      ///< non-anchor carrier (no NPSS, NSSS, NPBCH, NWUS)
} LteNbDlModConfig;

/// NPDSCH transmission of one transport block (reference-counted).
struct NbNpdschDesc {
    int32_t ref_count; ///< references; changed atomically, 1 at creation
    int32_t n_sf;      ///< N_SF, subframes per codeword
    int32_t rep_block; ///< min(R, 4): consecutive repetitions of each subframe
    int32_t l_start;   ///< first symbol 0..3
    int32_t variant;   ///< scrambling variant (SFN-based initialisation)
    int32_t rotate;    ///< per-symbol phase rotation
    uint16_t rnti;
    int32_t sf_idx;  ///< current subframe index within N_SF
    int32_t rep_idx; ///< repetition counter within the block
    int32_t n_bits;  ///< 2 x REs(l_start) x N_SF
    uint8_t *bits;   ///< coded bits, one per byte
    uint8_t *scr;    ///< scrambled bits, one per byte
};

/// One DCI of an NPDCCH descriptor.
typedef struct NbNpdcchDci {
    uint8_t first_ncce; ///< 0 or 1
    uint8_t n_ncce;     ///< 1 or 2
    uint8_t scr_init;   ///< the scrambler has been initialised
    uint8_t rep;        ///< repetition counter modulo 4
    uint8_t scr_sf;     ///< subframe number used for the scrambler
    uint8_t interf_rnd; ///< per-symbol phase rotation
    int32_t n_bits;     ///< coded bits
    uint8_t *bits;      ///< coded bits, one per byte
} NbNpdcchDci;

/// NPDCCH transmission (reference-counted): at most one DCI per NCCE.
struct NbNpdcchDesc {
    int32_t ref_count; ///< references; changed atomically, 1 at creation
    int32_t l_start;   ///< first symbol 0..3
    uint8_t *scr;      ///< scrambling bits of the current four-subframe period
    int32_t n_dci;     ///< 0..2
    NbNpdcchDci dci[2];
};

/// Fills @p cfg with the defaults: one port, standalone, anchor, N_ID 0,
/// all gains 1.0, no offset, rel13_5 0.
void lte_nbdl_mod_config_init(LteNbDlModConfig *cfg);

/// Creates a modulator on the transmit stream @p out.
/// @return the modulator, or NULL when n_port is not 1 or 2, the stream has
///         fewer antennas than n_port (or more than NB_DL_MAX_ANT), N_ID^Ncell
///         is above 503, the mode is above 3, the carrier does not fit the
///         stream's FFT, or memory is exhausted
LteNbDlMod *lte_nbdl_mod_init(LteOutput *out, const LteNbDlModConfig *cfg);
/// Unregisters from the stream and frees everything. NULL is ignored.
void lte_nbdl_mod_end(LteNbDlMod *s);

/// Base amplitude = g / sqrt(max(active sub-carriers of the stream, 12)).
/// @return the amplitude
float lte_nbdl_mod_set_gain(LteNbDlMod *s, float g);
/// Stores an output tap attribute (read back with lte_nbdl_mod_get_tap()).
/// The transmit stream takes no per-symbol attribute (neither the symbol
/// callback's buffer record nor the subframe layout carries one), so the
/// value is kept here only, for the owner to read.
void lte_nbdl_mod_set_tap(LteNbDlMod *s, int attr);
int lte_nbdl_mod_get_tap(const LteNbDlMod *s);

/// Switches the NRS on or off. Only a non-anchor carrier may switch it off.
/// @return 0, or -1 (with a message on standard error, nothing changed) when
///         asked to switch off the NRS of an anchor carrier
int lte_nbdl_mod_nrs_switch(LteNbDlMod *s, int on);

/// Passes every symbol through a fading simulator (NULL removes it); its
/// block counter advances once per subframe.
void lte_nbdl_mod_set_chan_sim(LteNbDlMod *s, const LteOutputFcsim *sim);
int64_t lte_nbdl_mod_get_chan_sim_block(const LteNbDlMod *s);

/// New zeroed descriptor with one reference, or NULL on exhausted memory.
NbNpdschDesc *lte_nbdl_mod_npdsch_alloc(void);
void lte_nbdl_mod_npdsch_incref(NbNpdschDesc *d);
/// Drops a reference; the last one frees the bit buffers and the descriptor.
/// Dropping more references than were taken stops the process.
void lte_nbdl_mod_npdsch_decref(NbNpdschDesc *d);
NbNpdcchDesc *lte_nbdl_mod_npdcch_alloc(void);
void lte_nbdl_mod_npdcch_incref(NbNpdcchDesc *d);
void lte_nbdl_mod_npdcch_decref(NbNpdcchDesc *d);

/// Builds the grid of one subframe and gives the stream its symbol layout.
/// Content inconsistencies (a count of mapped symbols that does not match)
/// are programming errors and stop the process.
void lte_nbdl_mod_subframe(LteNbDlMod *s, const NbDlSubframeDesc *d);

/// The stream's writer callback: the 12 sub-carriers of every antenna.
void lte_nbdl_mod_put_symbol(void *opaque, LteOutputBuf *b, int symbol, int stream_index,
                             LteOutputMod *mod);

/* ---- Inspection (tests, tools) ---- */

/// Grid of antenna @p ant: 14 rows of 12 sub-carriers (l x 12 + k).
const CFloat *lte_nbdl_mod_get_grid(const LteNbDlMod *s, int ant);
/// One byte per RE (l x 12 + k): 1 where LTE CRS (@p with_nrs 0) or LTE CRS
/// and NRS (@p with_nrs 1) are.
const uint8_t *lte_nbdl_mod_get_mask(const LteNbDlMod *s, int with_nrs);
/// Data REs of a subframe starting at symbol @p l_start (0..3).
int lte_nbdl_mod_get_n_re(const LteNbDlMod *s, int l_start);
/// Free REs of symbol @p l in NCCE half @p ncce (0: sub-carriers 0..5, 1: 6..11).
int lte_nbdl_mod_get_ncce_re(const LteNbDlMod *s, int l, int ncce);
float lte_nbdl_mod_get_amplitude(const LteNbDlMod *s);
/// The symbol layout last given to the stream.
void lte_nbdl_mod_get_slot(const LteNbDlMod *s, LteOutputSlot *slot);
/// Sub-carrier offset of the carrier (its sub-carrier 6) and the fractional offset.
void lte_nbdl_mod_get_offset(const LteNbDlMod *s, int *sc_offset, float *frac);

#ifdef __cplusplus
}
#endif
