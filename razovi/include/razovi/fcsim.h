/// Frequency-domain fading simulator: a MIMO channel computed directly on
/// OFDM subcarriers, symbol by symbol, from constant paths (with a frequency
/// shift) and Rayleigh paths made of sums of sinusoids.
///
/// Per-user weights: every fcsim_inst_update() within one block keeps its
/// own transmit and receive weights for the subcarriers it names, so users
/// served in the same block each see their own weights; subcarriers no user
/// named see the weights of the last call.
#pragma once

#include "common/rnd.h"
#include "razovi/cfloat.h"
#include "razovi/ltechannels.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FCSIM_N_ANTENNA_MAX = 16
};

typedef struct FcsimConfig {
    int32_t n_sc;              ///< subcarriers
    int32_t n_tx;              ///< 1 .. FCSIM_N_ANTENNA_MAX
    int32_t n_rx;              ///< 1 .. FCSIM_N_ANTENNA_MAX
    float scs;                 ///< subcarrier spacing, Hz
    float symbol_duration;     ///< seconds per symbol
    int32_t symbols_per_block; ///< symbols per block
    int32_t seed;              ///< 0: seeded from the system's entropy
} FcsimConfig;

typedef struct FcsimPath {
    int32_t type;   ///< CHAN_PATH_CONSTANT or CHAN_PATH_RAYLEIGH
    CFloat *coef;   ///< symbols_per_block x n_links, unweighted
    float *resp_re; ///< n_sc: gain exp(-j 2 pi k scs tau)
    float *resp_im;
    int64_t last_symbol;
    /* constant path */
    CFloat *matrix; ///< n_links, link r * n_tx + t
    float step;     ///< radians per symbol
    float phase;    ///< radians
    /* Rayleigh path */
    uint32_t *phase_i, *phase_q, *step_i, *step_q; ///< 8 * n_links each
    float scale;
    int32_t identity;
    float *correlation; ///< n_links^2, rows in the channel-model link order
} FcsimPath;

/// A set of weights of one user.
typedef struct FcsimWeights {
    CFloat tx[FCSIM_N_ANTENNA_MAX];
    CFloat rx[FCSIM_N_ANTENNA_MAX];
    int32_t on; ///< any weight differs from 1
} FcsimWeights;

typedef struct FcsimState {
    int32_t ref_count;
    int32_t n_sc, n_tx, n_rx, n_links;
    float scs, symbol_duration;
    int32_t symbols_per_block;
    RndState *rng;
    uint8_t tx_weights_on, rx_weights_on;
    CFloat *tx_weights;       ///< n_tx, the last call's
    CFloat *rx_weights;       ///< n_rx
    float *ramp_re, *ramp_im; ///< n_sc
    float delay;              ///< ns
    int32_t delay_on;
    FcsimPath *paths;
    int32_t n_paths;
    /* per-user weights of the current block: set 0 is the last call's */
    FcsimWeights *wsets;
    int32_t n_wsets, max_wsets;
    uint16_t *sc_wset; ///< n_sc: weight set of each subcarrier
    int64_t wset_block;
} FcsimState;

typedef struct FcsimData {
    int32_t ref_count;
    FcsimState *sim;
    float delay; ///< ns
    CFloat tx_weights[FCSIM_N_ANTENNA_MAX];
    CFloat rx_weights[FCSIM_N_ANTENNA_MAX];
} FcsimData;

FcsimState *fcsim_init(const FcsimConfig *cfg);
/// Replaces the paths (ChanPath delays in ns, frequencies in Hz / 10^9).
/// @return 0, or -1 for a path type other than constant or Rayleigh (no
///         paths are then left).
int init_rayleigh_path(FcsimState *s, const ChanPath *paths, int count);
void fcsim_end(FcsimState *s);
void fcsim_update(FcsimState *s, int64_t block);
void fcsim_inst_update(FcsimData *d, int64_t block, int sc_from1, int sc_to1, int sc_from2,
                       int sc_to2);
void fcsim_inst_update_all(FcsimData *d, int64_t block);
/// out[r * out_stride + i] += gain ramp(f+i) sum_p resp_p(f+i) sum_t
/// coef_p[symbol][r n_tx + t] in[t * in_stride + i], with the weights of
/// subcarrier f+i.
void fcsim_apply(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in, int in_stride,
                 int count, CFloat gain, int symbol, int f);
/// out[(r n_tx + t) * out_stride + i] = the channel of subcarrier f+i.
void fcsim_apply_block(const FcsimState *s, CFloat *out, int out_stride, int count, int symbol,
                       int f);
int fcsim_get_n_tx(const FcsimState *s);
int fcsim_get_n_rx(const FcsimState *s);

/// Cosine and sine of a phase in 2^32 units per turn.
void fcsim_cos_sin(uint32_t phase, float *c, float *sn);

#ifdef __cplusplus
}
#endif
