/// The DL HARQ process of a UE serving cell (DlDataTransfer) and its
/// transport-block records.
///
/// Threading: main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /// DL HARQ processes a serving cell holds at most (TDD configuration 5
    /// uses 15; bandwidth-reduced TDD up to 16).
    LTE_DL_HARQ_MAX = 16,
};

/// DlDataTransfer::state.
enum {
    DL_DT_FREE = 0,
    DL_DT_WAIT_TX = 1,       ///< a bandwidth-reduced block waiting for its transmission time
    DL_DT_WAIT_ACK = 2,      ///< transmitted, waiting for HARQ-ACK
    DL_DT_WAIT_RETX = 4,     ///< waiting for retransmission
};

/// DlDataTransfer::sps_kind.
enum {
    DL_DT_SPS_NONE = 0,    ///< dynamic
    DL_DT_SPS_TX = 1,      ///< SPS transmission (SPS C-RNTI; DCI 1A retransmissions with NDI 1)
    DL_DT_SPS_RELEASE = 2, ///< SPS release
};

/// Multi-block DL sequence of a bandwidth-reduced UE: blocks sent with a
/// planned common HARQ-ACK timing (or bundled under one HARQ-ACK).
typedef struct BrDlSeq {
    uint8_t in_progress;   ///< a sequence is running
    uint8_t bundle_mode;   ///< the blocks share one HARQ-ACK
    int8_t planned;        ///< blocks of the sequence
    int8_t sent;           ///< blocks sent so far
    int8_t bundle_pos;     ///< position of the next block in its bundle (0..3)
    int8_t delay;          ///< HARQ-ACK delay of blocks outside bundle mode
    int32_t ack_tti;       ///< common HARQ-ACK TTI of the bundle
    int32_t last_start;    ///< PDSCH start TTI of the last planned block
    int8_t cache_res[3];   ///< HARQ-ACK resources reserved for the bundle, -1 empty
    uint8_t cache_off[3];  ///< their offset indices
} BrDlSeq;

/// One transport block of a DL HARQ process.
typedef struct DlTbRecord {
    uint8_t *buf;           ///< reference-counted PDU block (tvk_ref_alloc: data 16 bytes in)
    int32_t len;            ///< transport block size in bytes; 0: no block
    uint8_t ndi;            ///< new-data indicator, toggled for every new block
    uint8_t mcs;            ///< MCS index of the first transmission
    uint8_t rv_idx;         ///< 0 for a new block; stepped by the HARQ-ACK handling
    uint8_t n_layer;        ///< layers of the block
    int32_t n_tx;           ///< transmissions made; 0 before the first
    int16_t code_rate;      ///< code rate in 1/256
    uint8_t scell_act_sent; ///< the block carries an SCell activation/deactivation element
    int32_t scell_act_bits; ///< the bitmap that element carried
} DlTbRecord;

/// One DL HARQ process (variable name dldt); an array of them in each
/// UeServCell with its count.
typedef struct DlDataTransfer {
    int32_t state;         ///< DL_DT_*
    uint8_t n_codeword;    ///< codewords of the last transmission (1 or 2)
    uint8_t cw_to_tb[2];   ///< block carried by codeword 0 and 1
    uint16_t ack_tti;      ///< subframe number (0..10239) of the HARQ-ACK of the last transmission;
                           ///< bandwidth-reduced: transmission time of the next repetition
    uint8_t sf;            ///< subframe index 0..9 of the last transmission
    uint8_t slot_pos;      ///< bandwidth-reduced: position in its HARQ-ACK slot, modulo 4
    uint8_t first_cce;     ///< first CCE of the DCI; SPS: SPS HARQ-ACK resource index;
                           ///< bandwidth-reduced: HARQ-ACK resource position
    uint8_t n_rb;          ///< RBs of the allocation; a retransmission keeps the count
    int8_t prb_offset;     ///< bandwidth-reduced: first PRB relative to the narrowband (-2..5)
    uint8_t narrowband;    ///< bandwidth-reduced: narrowband index
    uint8_t wide_window;   ///< bandwidth-reduced: PRBs found in the wide window
    uint16_t rep_sent;     ///< bandwidth-reduced: repetitions sent
    uint16_t rep_total;    ///< bandwidth-reduced: PDSCH repetition count R
    uint8_t tx_scheme;     ///< bandwidth-reduced: 0 port0, 1 div, 3 mimo, 7 ue_mimo
    uint8_t pmi;           ///< bandwidth-reduced, scheme 3
    uint8_t scrambling_id; ///< bandwidth-reduced, scheme 7
    uint8_t antenna_port;  ///< bandwidth-reduced, scheme 7
    uint16_t ack_time;     ///< bandwidth-reduced: TTI of the HARQ-ACK
    uint8_t ack_delay;     ///< bandwidth-reduced: k from the last PDSCH subframe to the HARQ-ACK
    uint8_t sps_kind;      ///< DL_DT_SPS_*
    DlTbRecord tb[2];      ///< block 0 and block 1
    int32_t drx_rtt_start; ///< DRX: TTI after the HARQ-ACK plus 4
    int32_t drx_rtt_end;   ///< DRX: TTI at which the HARQ RTT window ends
    uint8_t icic_size;     ///< RB count of the ICIC portion used
    uint8_t icic_tag;      ///< 0 unrestricted, 1 cell-centre portion, 2 cell-edge portion
    uint64_t icic_mask[2]; ///< the mask the allocation was restricted by (128-bit set)
} DlDataTransfer;

#ifdef __cplusplus
}
#endif
