/// Channel models: a channel-simulation configuration object (named 3GPP
/// test channels and TDL models, or an explicit list of paths) turned into
/// propagation paths for the time-domain and frequency-domain simulators,
/// and the MIMO spatial-correlation models (TS 36.101 Annex B.2.3/B.2.3A).
///
/// Link numbering of a correlation matrix: link (transmit antenna k,
/// receive antenna r) is row and column k * n_rx + r. The simulators, which
/// number their links r * n_tx + t, map each of their links to this order
/// with chan_corr_link().
#pragma once

#include "common/json.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Path types.
enum {
    CHAN_PATH_CONSTANT = 0,       ///< "constant"
    CHAN_PATH_RAYLEIGH = 1,       ///< "rayleigh": classical Doppler spectrum
    CHAN_PATH_RAYLEIGH_GAUSS = 2, ///< "rayleigh_gauss": Gaussian Doppler spectrum
};

/// Named models, in the order of their name table.
enum {
    CHAN_MODEL_AWGN = 0,
    CHAN_MODEL_EPA,
    CHAN_MODEL_EVA,
    CHAN_MODEL_ETU,
    CHAN_MODEL_MBSFN,
    CHAN_MODEL_TDLA30,
    CHAN_MODEL_TDLB100,
    CHAN_MODEL_TDLC300,
    CHAN_MODEL_TDLA,
    CHAN_MODEL_TDLB,
    CHAN_MODEL_TDLC,
    CHAN_MODEL_TDLD,
    CHAN_MODEL_TDLE,
    CHAN_MODEL_STATIC,
    CHAN_MODEL_COUNT,
};

/// Correlation kinds of "mimo_correlation".
enum {
    MIMO_CORR_LOW = 0,
    MIMO_CORR_MEDIUM = 1,
    MIMO_CORR_HIGH = 2,
    MIMO_CORR_CROSS_POL_MEDIUM = 3,
    MIMO_CORR_CROSS_POL_HIGH = 4,
};

/// One propagation path.
typedef struct ChanPath {
    int32_t type;  ///< CHAN_PATH_*
    int32_t delay; ///< in units of 1/rate
    float gain;    ///< linear amplitude
    union {
        CFloat *matrix; ///< constant: n_rx x n_tx matrix, row = receive antenna (owned)
        float doppler;  ///< Rayleigh: maximum Doppler / rate
    };
    union {
        float freq_shift;    ///< constant: frequency shift / rate
        CFloat *correlation; ///< Rayleigh: lower-triangular correlation factor (owned)
    };
} ChanPath;

/// Parses the channel object @p obj into a new path array (*@p out, null
/// with no path). rate is in Hz; delays come out in units of 1/rate.
/// @return the number of paths, or -1 with the error recorded against the
///         offending value.
int chan_paths_parse_checked(ChanPath **out, const JSONValue *obj, int n_tx, int n_rx, int rate,
                             int default_max_paths, int frequency_domain);
/// The same; an error is printed and ends the program (status 10).
int chan_paths_parse(ChanPath **out, const JSONValue *obj, int n_tx, int n_rx, int rate,
                     int default_max_paths, int frequency_domain);
/// Frees each path's matrix or correlation factor, then the array.
void chan_paths_free(ChanPath *paths, int count);

/// A new correlation factor ((n_tx n_rx)^2 complex, lower triangular) from
/// a "mimo_correlation" value (null: "low"). @return null with the error
/// recorded against @p v.
CFloat *mimo_correlation_parse_checked(const JSONValue *v, int n_tx, int n_rx);
CFloat *mimo_correlation_parse(const JSONValue *v, int n_tx, int n_rx);
/// The Cholesky factor of a correlation kind's matrix (never fails for
/// kinds low/medium/high); null for a cross-polarised kind on an antenna
/// count it does not define (odd n_rx, odd n_tx other than 1).
CFloat *gen_mimo_correlation_cross_pol(int n_tx, int n_rx, int kind);
/// The correlation matrix (not factorised, not rounded) of a kind; null as
/// above. Freed with tvk_free.
CFloat *gen_mimo_correlation_matrix(int n_tx, int n_rx, int kind);
/// The 4 x 4 polarisation matrix of the cross-polarised kinds.
void gen_polarization_correlation_matrix(float gamma, int n_tx, int n_rx, float out[16]);
/// Complex lower-triangular Cholesky factorisation of the n x n matrix @p r
/// (lower triangle read) into @p l. @return 0, or -1 on a pivot not above 0.
int chan_cholesky(CFloat *l, const CFloat *r, int n);
/// The n_rx x n_tx line-of-sight matrix rule.
void los_channel_matrix(CFloat *m, int n_rx, int n_tx);

/// Row/column of the correlation factor that drives the simulator link of
/// receive antenna @p r and transmit antenna @p t.
static inline int
chan_corr_link(int r, int t, int n_rx)
{
    return t * n_rx + r;
}

/// log2 by a chord over each sixteenth of the octave (x positive, finite).
float fast_log2(float x);

#ifdef __cplusplus
}
#endif
