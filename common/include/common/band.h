/// Band tables and frequency numbering: the E-UTRA operating bands and
/// channel numbers of TS 36.101 (with the satellite bands 253 to 256), the NR
/// operating bands of TS 38.101-1/-2, custom bands added by the
/// configuration, the EARFCN, NR-ARFCN (TS 38.104 5.4.2.1) and GSCN
/// (TS 38.104 5.4.3.1) conversions, the LTE to NR supplementary-uplink band
/// pairs and the TAI-UTC offset.
///
/// Frequencies are in Hz unless a field says otherwise. Lookups search the
/// custom bands first (most recently added first), then the built-in tables,
/// so that a custom band overrides a built-in one of the same number.
///
/// Threads: the custom lists are written only while the configuration is
/// read, on the main thread, before any other thread uses the tables; every
/// other function may be called from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// LTE band flags (LteBand::flags).
enum {
    LTE_BAND_FLAG_NTN = 0x01, ///< satellite band
};

/// One E-UTRA band.
typedef struct LteBand {
    uint16_t band;
    int32_t f_dl_low; ///< F_DL_low, 100 kHz
    int32_t n_dl_min; ///< first downlink EARFCN (N_Offs-DL)
    int32_t n_dl_max; ///< last downlink EARFCN
    int32_t f_ul_low; ///< F_UL_low, 100 kHz; 0 = no uplink
    int32_t n_ul_min; ///< first uplink EARFCN (N_Offs-UL)
    int32_t n_ul_max; ///< last uplink EARFCN
    uint8_t flags;    ///< LTE_BAND_FLAG_*
} LteBand;

/// Parameters of lte_band_set_custom().
typedef struct LteBandParams {
    int32_t n_dl_min;
    int32_t n_dl_max;
    int64_t dl_freq; ///< F_DL_low, Hz (a multiple of 100 kHz)
    int32_t n_ul_min;
    int32_t n_ul_max;
    int64_t ul_freq; ///< F_UL_low, Hz (a multiple of 100 kHz); 0 = no uplink
    uint8_t flags;   ///< LTE_BAND_FLAG_*
} LteBandParams;

/// NR SSB subcarrier-spacing mask bits (NrBand::ssb_scs_mask).
enum {
    NR_SSB_SCS_15 = 0x01,
    NR_SSB_SCS_30 = 0x02,
    NR_SSB_SCS_120 = 0x08,
    NR_SSB_SCS_240 = 0x10,
};

/// NR channel raster (NrBand::raster), named as in the configuration.
enum {
    NR_RASTER_100 = 0,          ///< "100": 100 kHz
    NR_RASTER_15 = 1,           ///< "15": 15 kHz
    NR_RASTER_15_30 = 2,        ///< "15_30": 15 or 30 kHz
    NR_RASTER_15_30_100 = 3,    ///< "15_30_100"
    NR_RASTER_60_120 = 4,       ///< "60_120": 60 or 120 kHz (FR2)
    NR_RASTER_100_ENHANCED = 5, ///< "100_enhanced"
};

/// NR band flags (NrBand::flags).
enum {
    NR_BAND_FLAG_SSB_CASE_C = 0x01,    ///< SSB pattern case C
    NR_BAND_FLAG_MIN_BW_40 = 0x02,     ///< minimum channel bandwidth 40 MHz
    NR_BAND_FLAG_GSCN_STEP_3 = 0x04,   ///< synchronisation-raster step 3 (else 1)
    NR_BAND_FLAG_GSCN_STEP_7 = 0x08,   ///< step 7
    NR_BAND_FLAG_GSCN_STEP_SCS = 0x10, ///< step scaled with the SSB subcarrier spacing
    NR_BAND_FLAG_GSCN_STEP_16 = 0x20,  ///< step 16
    NR_BAND_FLAG_NTN = 0x40,           ///< satellite band
};

/// One NR band; an uplink (or downlink) range of 0 to 0 means none.
typedef struct NrBand {
    uint16_t band;
    int32_t ul_min;       ///< 100 kHz
    int32_t ul_max;       ///< 100 kHz
    int32_t dl_min;       ///< 100 kHz
    int32_t dl_max;       ///< 100 kHz
    uint8_t ssb_scs_mask; ///< NR_SSB_SCS_*
    uint8_t raster;       ///< NR_RASTER_*
    uint16_t flags;       ///< NR_BAND_FLAG_*
} NrBand;

/* ---- Custom bands (main thread, while the configuration is read) ---- */

/// Adds or replaces the custom LTE band @p band.
/// @return 0, or -1 when @p band is outside 1 to 256, a maximum EARFCN is
/// below its minimum, a frequency is not a multiple of 100 kHz, or out of
/// memory.
int lte_band_set_custom(int band, const LteBandParams *params);
/// Adds or replaces a custom NR band. @return 0, or -1 when out of memory.
int nr_band_set_custom(const NrBand *record);
/// Frees both custom lists.
void lte_band_custom_free(void);

/* ---- LTE ---- */

/// The EARFCN ranges of @p band (outputs may be null). @return 0 or -1.
int lte_band_get_earfcn_range(int band, int *dl_min, int *dl_max, int *ul_min, int *ul_max);
/// Copies the record of @p band. @return 0 or -1 when unknown.
int lte_band_get_info(LteBand *out, int band);
/// Carrier frequency of @p earfcn: the first band whose downlink range holds
/// it, else the first band with an uplink whose uplink range holds it; that
/// band is stored through @p band when not null. @return Hz, or 0 when no
/// band holds it.
int64_t lte_earfcn_to_freq(int *band, int earfcn);
/// EARFCN of @p freq (truncated to 100 kHz) in @p band, downlink range
/// first. @return the EARFCN, or -1.
int lte_freq_to_earfcn(int64_t freq, int band);
/// Uplink EARFCN paired with the downlink @p earfcn in @p band (0: the first
/// band whose downlink range holds it). @return the EARFCN, or -1.
int lte_earfcn_dl_to_ul(int earfcn, int band);
/// 1 for a satellite band, else 0 (also for an unknown band).
int lte_band_is_ntn(int band);
/// The NR band whose uplink reuses LTE band @p lte_band, or 0.
int lte_band_to_nr_sul_band(int lte_band);

/* ---- NR ---- */

/// Copies the record of @p band. @return 0, or -1 when unknown.
int nr_band_get_info(NrBand *out, int band);
/// 1 when the band is known and both its downlink and uplink minimum start
/// at 17.3 GHz or above (a range of 0 counts as high).
int nr_band_is_fr2(int band);
/// 1 when the band is known and its uplink minimum equals its downlink minimum.
int nr_band_is_tdd(int band);
/// 1 for a known satellite band.
int nr_band_is_ntn(int band);
/// Frequency of an NR-ARFCN (global raster). @return Hz, 0 above 3279165 or
/// below 0.
int64_t nr_arfcn_to_freq(int arfcn);
/// NR-ARFCN of @p freq (truncating). @return the NR-ARFCN, or -1 outside
/// 0 to 100 GHz.
int nr_freq_to_arfcn(int64_t freq);
/// SSB frequency of a GSCN. @return Hz, or 0 for a GSCN not on the raster.
int64_t nr_gscn_to_freq(int gscn);

/* ---- Time ---- */

/// TAI minus UTC in milliseconds now: 10000 plus the leap seconds inserted
/// since 1972 (from the system's leap-second list, or the built-in list when
/// the system has none). Computed once, without touching the process's
/// time zone; thread-safe.
int64_t lte_get_tai_utc_offset_ms(void);
/// TAI minus UTC in milliseconds at the UTC time @p utc_s (seconds since the
/// epoch), from the same list; 10000 before 1972.
int64_t lte_tai_utc_offset_at_ms(int64_t utc_s);
/// The wall clock in milliseconds since the epoch plus the TAI-UTC offset.
int64_t lte_get_tai_time_ms(void);
/// @p tai_ms minus the TAI-UTC offset.
int64_t lte_tai_to_utc_ms(int64_t tai_ms);

#ifdef __cplusplus
}
#endif
