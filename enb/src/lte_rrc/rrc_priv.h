// Helpers shared by the LTE RRC sources.
#pragma once

#include "common/asn1.h"
#include "enb/engine/enb_cn.h"
#include "enb/lte_cell/erab.h"

#include <stdint.h>

typedef struct LteUeCtx LteUeCtx;
typedef struct UECommon UECommon;
typedef struct LteRrc_UL_DCCH_Message LteRrc_UL_DCCH_Message;
typedef struct CellCommon CellCommon;
typedef struct LteRrc_RadioResourceConfigDedicated LteRrc_RadioResourceConfigDedicated;
typedef struct LteRrc_RRCConnectionReestablishmentRequest LteRrc_RRCConnectionReestablishmentRequest;
typedef struct NrRrc_RadioBearerConfig NrRrc_RadioBearerConfig;

/// An NR RadioBearerConfig with the security of its node: the ciphering
/// algorithm, the integrity one when @p integ is not negative, and the key
/// (@p key 0 master, 1 secondary). Freed by the caller.
NrRrc_RadioBearerConfig *rrc_nr_rbc_new(int cipher, int integ, int key);

/// The value of a BIT STRING of at most 64 bits, first bit most significant.
uint64_t rrc_bits_value(const ASN1BitString *b);
/// The contention-resolution identity from the first 6 bytes of the UL-CCCH
/// SDU (made unrecognisable with `dummy_ue_contention_resolution_id`).
void rrc_set_ue_cri(LteUeCtx *ue, const uint8_t *sdu);
/// The reestablishment branch of the UL-CCCH entry.
void enb_recv_rrc_connection_reestablishment_request(
        LteUeCtx *ue, const LteRrc_RRCConnectionReestablishmentRequest *req, const uint8_t *sdu);

/// Segments of one uplink message (segmentNumber-r16 0..15).
enum { UL_SEG_MAX = 16 };

/// How a UL-DCCH SDU reached the RRC: the PDCP PDU around it (header in
/// front, MAC-I behind; null when the SDU did not come straight from PDCP)
/// and whether it is a reassembled message.
typedef struct UlDcchRx {
    const uint8_t *raw; ///< PDCP header and message, the MAC-I behind raw_len bytes
    int raw_len;
    uint8_t reassembled;
} UlDcchRx;

/// The entry steps of one UL-DCCH SDU (decode, log, hook, release guard,
/// count) and its dispatch.
void rrc_ul_dcch_rx(UECommon *ue, const uint8_t *data, int len, const UlDcchRx *rx);
/// Dispatch of a decoded UL-DCCH message by its type.
void rrc_ul_dcch_dispatch(UECommon *ue, const LteRrc_UL_DCCH_Message *msg, const uint8_t *data,
                          int len, const UlDcchRx *rx);

/// Reestablishment completion steps shared with the NB-IoT RRC: whether the
/// new cell serves the old context's PLMN, the release of a refused old
/// context, and the move of the old context (identifier, core-network
/// association, bearers, E-RABs) into the new one, which frees the old one.
int rrc_reest_plmn_served(const LteUeCtx *old, CellCommon *cell);
void rrc_reest_release_old(LteUeCtx *old);
void rrc_reest_move_context(LteUeCtx *ue, LteUeCtx *old);
/// The core-network bearer procedure the old context was running ends as
/// failed (its answer sent); whether one of a 5GC UE's QoS flows keeps a DRB.
void rrc_reest_settle_bearer_procedure(LteUeCtx *ue);
int rrc_reest_has_flow_with_drb(UECommon *c);

/// A reconfiguration of @p reason that could not be sent (its transaction
/// already given back): the core-network procedure that waited for it is
/// answered as when its bearers cannot be configured, and the next deferred
/// procedure starts.
void rrc_reconf_undeliverable(UECommon *ue, int reason);
