/// Time-domain channel simulator of one RF port: the transmit samples pass
/// through up to CHAN_SIM_MAX_PATHS propagation paths (each a constant MIMO
/// matrix with an optional frequency shift, or a Rayleigh-fading MIMO process
/// with its own Doppler and spatial correlation, at an integer delay in
/// samples), then a frequency offset per receive antenna (a fixed shift, or
/// the time-varying Doppler of a high-speed train, TS 36.104 Annex B.3 /
/// TS 38.104 Annex G.3), then additive white Gaussian noise per receive
/// antenna.
///
/// Frequencies at this interface are in cycles per sample (Hz divided by
/// the sample rate) unless stated; inside the simulator they are radians per
/// sample. Work is done in pieces of at most CHAN_SIM_PIECE samples on rows
/// allocated at creation.
///
/// Threads: the simulator has no thread, lock or timer. One thread at a time
/// may use a simulator; the caller serialises setters and chan_sim_apply().
/// Different threads may drive it one after the other: noise pools are kept
/// per calling thread (by thread-registry index).
#pragma once

#include "common/rnd.h"
#include "razovi/cfloat.h"
#include "razovi/fading_gen.h"
#include "razovi/gauss_pool.h"
#include "razovi/ltechannels.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CHAN_SIM_MAX_PATHS = 32,    ///< paths a simulator holds
    CHAN_SIM_MAX_ANTENNAS = 16, ///< transmit or receive antennas
    CHAN_SIM_PIECE = 1024,      ///< samples per internal step (coefficient row length)
    CHAN_SIM_MAX_THREADS = 128, ///< noise pools, one per thread-registry index
};

/// Creation record (copied by chan_sim_init()).
typedef struct ChanSimConfig {
    float ref_amplitude; ///< amplitude the noise levels are relative to (1.0: full scale)
    int32_t n_tx;        ///< transmit antennas (inputs), 1 .. CHAN_SIM_MAX_ANTENNAS
    int32_t n_rx;        ///< receive antennas (outputs), 1 .. CHAN_SIM_MAX_ANTENNAS
    int32_t seed;        ///< random seed; 0: from the system's entropy
} ChanSimConfig;

/// State of one receive antenna.
typedef struct ChanSimRx {
    int32_t noise_on;      ///< 0 or 1
    float noise_amplitude; ///< standard deviation of each of the real and imaginary parts
    float freq;            ///< frequency offset, radians per sample
    float phase;           ///< running phase of the offset, radians in [-pi, pi]
} ChanSimRx;

struct ChanSim;

/// The simulator's own copy of one installed path.
typedef struct ChanSimPath {
    struct ChanSim *owner;
    int32_t type;  ///< CHAN_PATH_*
    int32_t delay; ///< samples, 0 or more
    float gain;    ///< linear amplitude
    /* constant path */
    CFloat *matrix;        ///< n_links, link r * n_tx + t: the configured matrix
    CFloat *scaled_matrix; ///< n_links: matrix * gain
    float freq;            ///< frequency shift, radians per sample
    float phase;           ///< running phase of the shift, radians in [-pi, pi]
    /* Rayleigh path */
    int32_t identity;   ///< 1 when the correlation factor is exactly the identity
    float *correlation; ///< n_links x n_links: real parts of the correlation factor,
                        ///< rows and columns in the channel model's link order
    FadingGen *gen;     ///< fading process of every link
    int32_t mixed;      ///< 1 when the generator applies the correlation factor itself
                        ///< (before its interpolation), so the links take its rows as they are
} ChanSimPath;

/// One simulator. Fields are read by tests and status printers; change them
/// only through the functions below.
typedef struct ChanSim {
    float ref_amplitude; ///< from the configuration
    int32_t n_tx;        ///< transmit antennas
    int32_t n_rx;        ///< receive antennas
    ChanSimRx *rx;       ///< n_rx records
    int32_t n_links;     ///< n_tx * n_rx; link (r, t) is r * n_tx + t
    int32_t seed;        ///< from the configuration
    RndState *rng;       ///< the simulator's generator (noise with a seed, fading)
    GaussPool *noise_pools[CHAN_SIM_MAX_THREADS]; ///< per thread index; made on first use
    ChanSimPath *paths;                           ///< installed paths
    int32_t n_paths;                              ///< 0 .. CHAN_SIM_MAX_PATHS
    CFloat **coef;         ///< n_links rows of CHAN_SIM_PIECE: fading coefficients of the
                           ///< current piece, or frequency-shifted inputs
    CFloat **scratch;      ///< n_tx rows of CHAN_SIM_PIECE: correlated coefficients
    int32_t hst_on;        ///< high-speed-train Doppler on
    float hst_time;        ///< position in the high-speed-train cycle, samples
    float hst_half_period; ///< Ds / v, samples
    float hst_dmin;        ///< Dmin / v, samples
    float hst_max_freq;    ///< 2 pi f_d / f_s, radians per sample
} ChanSim;

/// A new simulator with one path (constant, delay 0, gain 1, the
/// n_rx x n_tx identity matrix), noise off, frequency offsets 0 and the
/// high-speed train off.
/// @param cfg [in] creation record, copied
/// @return the simulator (free with chan_sim_end()), or null when n_tx or
///         n_rx is outside 1 .. CHAN_SIM_MAX_ANTENNAS, memory runs out or the
///         random generator cannot be seeded
ChanSim *chan_sim_init(const ChanSimConfig *cfg);

/// Frees the simulator, its paths, its generator and every noise pool it
/// made. Null is accepted.
void chan_sim_end(ChanSim *s);

/// Replaces all paths. The array stays the caller's (the simulator copies
/// matrices and correlation factors); delays in samples, frequencies in
/// cycles per sample. Every fading process restarts.
/// @return 0 done; -1 refused with the old paths kept (more than
///         CHAN_SIM_MAX_PATHS paths, a negative delay, an unknown type, a
///         missing matrix or correlation factor); -1 with no paths left (a
///         correlation factor with a non-zero imaginary part, or a fading
///         generator or copy that cannot be made)
int chan_sim_set_paths(ChanSim *s, const ChanPath *paths, int count);

/// Takes over, path by path, the delay of every path and the gain of every
/// constant path (its scaled matrix becomes matrix * gain). Rayleigh gains,
/// matrices, frequencies and fading states stay.
/// @return 0; -1 with nothing changed when count differs from the number of
///         installed paths or a delay is negative
int chan_sim_update_paths(ChanSim *s, const ChanPath *paths, int count);

/// Noise of receive antenna @p r: with @p on, complex Gaussian noise of total
/// power 10^(level/10) * ref_amplitude^2; a level whose amplitude is not above
/// 1e-10 turns the noise off. An r outside 0 .. n_rx - 1 is ignored.
/// @param level_db noise power, dB relative to ref_amplitude^2
void chan_sim_set_noise(ChanSim *s, int r, int on, float level_db);

/// Frequency offset of receive antenna @p r in cycles per sample; the running
/// phase is kept. An r outside 0 .. n_rx - 1 is ignored.
void chan_sim_set_doppler(ChanSim *s, int r, float freq);

/// @return the frequency offset of receive antenna @p r in cycles per
///         sample, 0 for r outside 0 .. n_rx - 1
float chan_sim_get_doppler(const ChanSim *s, int r);

/// High-speed-train Doppler: cos(theta(t)) of TS 36.104 Annex B.3 times the
/// maximum Doppler, evaluated once per piece, sets every receive antenna's
/// frequency offset from the next piece on. The cycle position is not reset.
/// @param half_period Ds / v in samples (above 0 when @p on)
/// @param dmin Dmin / v in samples
/// @param max_doppler f_d / f_s
/// @return 0; -1 with nothing changed when @p on and half_period is not a
///         positive finite number
int chan_sim_set_hst(ChanSim *s, int on, float half_period, float dmin, float max_doppler);

/// @return the largest path delay in samples, 0 with no paths. The caller
///         sizes its transmit history ring from it.
int chan_sim_get_max_delay(const ChanSim *s);

/// @return true when the simulator only mixes and adds noise: high-speed
///         train off, every path constant with delay 0 and frequency 0, every
///         receive antenna's frequency offset 0. The caller then needs no
///         history and may run the simulator inline.
bool chan_sim_is_passthrough(const ChanSim *s);

/// Processes @p count samples of every antenna.
/// @param out [out] n_rx output rows, written from @p out_offset on
/// @param in [in] n_tx transmit history rings of @p ring_len samples each,
///        holding at least the last max-delay + count samples; the block starts
///        at ring position @p in_pos and a path of delay d reads from d
///        positions earlier (wrapping at ring_len)
/// @param gain extra linear gain on every path
/// @param overwrite 1: the outputs get noise (or zeros), the paths, then the
///        frequency offsets and the high-speed-train update; 0: the paths are
///        only added to the outputs' contents
/// Nothing is done for count or ring_len not above 0.
void chan_sim_apply(ChanSim *s, CFloat *const out[], int out_offset, const CFloat *const in[],
                    int in_pos, int ring_len, float gain, int count, int overwrite);

#ifdef __cplusplus
}
#endif
