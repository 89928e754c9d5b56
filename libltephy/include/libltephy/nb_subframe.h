/// Records exchanged between the NB-IoT cell and the NB-IoT physical layer:
/// the downlink subframe description of one carrier and the uplink subframe
/// description with its NPUSCH entries and NPRACH detections. The NB-IoT
/// cell owns and fills them and extends them after the fields listed.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteNbDlMod LteNbDlMod;
typedef struct NbNpdschDesc NbNpdschDesc;
typedef struct NbNpdcchDesc NbNpdcchDesc;
typedef struct NbNpuschDesc NbNpuschDesc;

/// `sf_type` of an NbDlSubframeDesc.
enum {
    LTE_NB_SF_NONE = 0,
    LTE_NB_SF_NPDSCH_START = 1,
    LTE_NB_SF_NPDSCH_CONT = 2,
    LTE_NB_SF_NPDCCH_START = 3,
    LTE_NB_SF_NPDCCH_CONT = 4,
    LTE_NB_SF_NPBCH = 5,
    LTE_NB_SF_NWUS = 6,
};

/// One NPDCCH of an NPDCCH start subframe.
typedef struct NbNpdcchEntry {
    uint8_t first_ncce; ///< first NCCE, 0 or 1
    uint8_t aggr;       ///< aggregation level (NCCE count) 1 or 2
    uint16_t rnti;      ///< RNTI
    uint8_t dci_len;    ///< DCI length in bits
    uint8_t rep_phase;  ///< repetition phase
    uint8_t phase_sf;   ///< subframe used for the scrambler
    uint8_t interf_rnd; ///< interference randomisation (per-DCI phase rotation)
    uint8_t dci[4];     ///< DCI bits, most significant bit first
} NbNpdcchEntry;

/// NB-IoT downlink content of one carrier and subframe.
typedef struct NbDlSubframeDesc {
    ListHead link;         ///< position in the RF port's NB-IoT subframe list
    LteNbDlMod *modulator; ///< the carrier's modulator
    uint16_t frame;        ///< frame number (bits 0..9), hyperframe low bits (bits 10..11)
    uint8_t subframe;      ///< subframe number
    uint8_t port_tag;      ///< tag of the RF port's per-subframe record
    uint8_t usable;        ///< the subframe is a valid NB-IoT DL subframe
    int32_t ntn_value;     ///< NTN Doppler value, else 0
    int32_t sf_type;       ///< LTE_NB_SF_*
    union {
        /// LTE_NB_SF_NPDSCH_START.
        struct {
            uint16_t tb_len;      ///< bytes
            uint8_t *data;        ///< tb_len + 3 bytes, owned by the descriptor
            uint16_t rnti;        ///< RNTI (65535 SI, 65534 P-RNTI)
            uint8_t n_sf;         ///< N_SF
            uint16_t rep_block;   ///< min(N_Rep, 4)
            uint8_t start_symb;   ///< l_start
            uint8_t bcch;         ///< SIB1-NB or SI
            uint8_t interf_rnd;   ///< interference randomisation
            NbNpdschDesc *npdsch; ///< reference taken for this descriptor
        } npdsch_start;
        /// LTE_NB_SF_NPDSCH_CONT.
        struct {
            NbNpdschDesc *npdsch; ///< the transmission in progress
        } npdsch_cont;
        /// LTE_NB_SF_NPDCCH_START.
        struct {
            uint8_t start_symb;      ///< l_start
            int32_t npdcch_count;    ///< 1 or 2
            NbNpdcchEntry npdcch[2]; ///< the NPDCCHs
            NbNpdcchDesc *desc;      ///< reference taken for this descriptor
        } npdcch_start;
        /// LTE_NB_SF_NPDCCH_CONT.
        struct {
            NbNpdcchDesc *desc; ///< the NPDCCH in progress
        } npdcch_cont;
        /// LTE_NB_SF_NPBCH: the MIB-NB (34 bits, most significant bit first).
        uint8_t mib_nb[5];
        /// LTE_NB_SF_NWUS.
        struct {
            uint16_t rep_index;  ///< repetition index
            uint16_t po_frame;   ///< paging-occasion frame
            uint8_t po_subframe; ///< paging-occasion subframe
            uint8_t group;       ///< group byte of the carrier
            uint8_t flag;        ///< flag byte of the carrier: cyclic-shift field (0..9)
        } nwus;
    } u;
    uint8_t mute;      ///< nothing is emitted in this subframe
    uint8_t has_data;  ///< the subframe carries NPDCCH or NPDSCH (NRS present)
    float freq_offset; ///< frequency shift of the subframe, Hz
} NbDlSubframeDesc;

/// One NPRACH detection written by the NB-IoT uplink demodulator.
typedef struct NbNprachDetection {
    uint8_t n_init;   ///< initial subcarrier (preamble index)
    uint8_t cfg_id;   ///< NPRACH resource index (coverage level)
    int16_t ta;       ///< timing advance, units of 16 Ts
    uint16_t frame;   ///< start frame of the preamble
    uint8_t subframe; ///< start subframe
    float snr;        ///< dB
    float power;      ///< dB, before the carrier's receive offset
} NbNprachDetection;

/// One NPUSCH subframe to receive, with its results.
typedef struct NbNpuschRxEntry {
    NbNpuschDesc *npusch;  ///< reference to the HARQ process's descriptor
    uint8_t continuation;  ///< 0 on the first subframe (the fields below are set)
    int32_t harq_ack;      ///< 1 format 2 (HARQ-ACK), 0 data
    uint8_t n_sc_ru_idx;   ///< 0..3 (1, 3, 6, 12 tones)
    uint8_t first_sc;      ///< first subcarrier I_sc
    uint8_t scs_15k;       ///< 1 = 15 kHz, 0 = 3.75 kHz
    uint8_t n_ru;          ///< N_RU (data)
    uint8_t n_rep;         ///< N_Rep
    int32_t mod;           ///< modulation (data)
    uint8_t group_hop_off; ///< group hopping off
    uint8_t ue_option;     ///< per-UE option
    uint16_t rnti;         ///< RNTI
    uint8_t rv;            ///< redundancy version (data)
    uint8_t ndi;           ///< new-data value (data)
    int32_t tb_len;        ///< transport block size, bytes (data)
    int32_t max_iter;      ///< maximum turbo iterations
    uint8_t capture;       ///< a capture buffer is attached
    void *capture_buf;     ///< received samples
    void *result_ctx;      ///< the cell's result context (last subframe)
    uint8_t *data;         ///< tb_len + 3 bytes (last data subframe)
    // Results.
    int32_t n_captured; ///< captured samples
    uint8_t crc_ok;     ///< data: CRC correct
    float snr;          ///< dB
    float epre;         ///< dB, before the carrier's receive offset
    uint8_t ack;        ///< HARQ-ACK bit
    uint8_t sr;         ///< SR bit
    uint8_t ta_valid;   ///< ta is valid
    float ta;           ///< timing advance
    uint8_t done;       ///< the results above were written by this subframe
    uint8_t dtx;        ///< format 2: nothing received
} NbNpuschRxEntry;

/// Called after each uplink subframe: (opaque, frame, subframe, timestamp).
typedef void NbUlDoneFn(void *opaque, int frame, int subframe, int64_t timestamp);

/// The uplink work of one NB-IoT subframe and its results (five per carrier,
/// slot x serving the uplink subframes x modulo 5).
typedef struct NbUlResultSlot {
    uint8_t subframe;          ///< UL subframe number
    int32_t n_npusch;          ///< NPUSCH entry count
    NbNpuschRxEntry *npusch;   ///< NPUSCH entries
    int32_t nprach_capacity;   ///< room in nprach
    int32_t n_nprach;          ///< NPRACH detections written
    NbNprachDetection *nprach; ///< NPRACH detections
    int32_t npusch_capacity;   ///< room in npusch
    NbUlDoneFn *done;          ///< completion callback
    void *done_opaque;         ///< its argument
} NbUlResultSlot;

#ifdef __cplusplus
}
#endif
