// Shared inside the base station's X2AP code.
#pragma once

#include "enb/x2ap/enb_x2ap.h"
#include "enb/x2ap/x2_icic.h"

/// The ICIC neighbour table of one LTE cell.
struct IcicCellTable {
    struct LteCell *cell;
    IcicNcell *entries;
    int32_t count;
    int32_t cell_edge_ue_count; ///< the cell's UEs whose ICIC neighbour mask is not empty
};

/// What the base station owns beside the host record.
struct EnbX2apHost {
    X2apHost host;
    X2apCell *cells;
    X2apNeighbour *ncells; ///< every cell's neighbours, one block
    IcicCellTable *icic;   ///< one per LTE cell, in cell-list order
    int32_t icic_count;
    uint8_t inter_enb_synchro; ///< the neighbours' subframes are aligned with ours
};

static inline EnbX2apHost *
enb_x2ap_of(X2apHost *h)
{
    return h ? container_of(h, EnbX2apHost, host) : nullptr;
}

/// X2AP IE identities of the handover procedures (TS 36.423 9.3.7).
enum {
    X2_IE_ADMITTED_ITEM = 0,
    X2_IE_ADMITTED_LIST = 1,
    X2_IE_ERAB_ITEM = 2,
    X2_IE_NOT_ADMITTED_LIST = 3,
    X2_IE_TO_BE_SETUP_ITEM = 4,
    X2_IE_CAUSE = 5,
    X2_IE_NEW_ENB_UE_X2AP_ID = 9,
    X2_IE_OLD_ENB_UE_X2AP_ID = 10,
    X2_IE_TARGET_CELL_ID = 11,
    X2_IE_TARGET_TO_SOURCE = 12,
    X2_IE_UE_CONTEXT_INFORMATION = 14,
    X2_IE_UE_HISTORY_INFORMATION = 15,
    X2_IE_CRITICALITY_DIAGNOSTICS = 17,
    X2_IE_STATUS_LIST = 18,
    X2_IE_STATUS_ITEM = 19,
    X2_IE_GUMMEI_ID = 23,
    X2_IE_CSG_ID = 70,
    X2_IE_CSG_MEMBERSHIP_STATUS = 71,
    X2_IE_RX_STATUS_EXT = 91,
    X2_IE_UL_COUNT_EXT = 92,
    X2_IE_DL_COUNT_EXT = 93,
    X2_IE_MASKED_IMEISV = 98,
    X2_IE_RX_STATUS_18 = 150,
    X2_IE_UL_COUNT_18 = 151,
    X2_IE_DL_COUNT_18 = 152,
    X2_IE_BEARER_TYPE = 171,
    X2_IE_MBR_DL = 196,
    X2_IE_MBR_UL = 197,
    X2_IE_GBR_DL = 198,
    X2_IE_GBR_UL = 199,
    X2_IE_AMBR_DL = 200,
    X2_IE_AMBR_UL = 201,
    X2_IE_NR_RESTRICTION_EPS = 202,
    X2_IE_NR_UE_SECURITY_CAPABILITIES = 248,
    X2_IE_NR_RESTRICTION_5GS = 305,
    X2_IE_EPC_HRL_CONTAINER = 360,
    X2_IE_ETHERNET_TYPE = 369,
    X2_IE_IMS_VOICE_FALLBACK = 408,
    X2_IE_SECURITY_INDICATION = 435,
};

/// X2AP procedure codes of the handover.
enum {
    X2_PROC_HANDOVER_PREPARATION = 0,
    X2_PROC_HANDOVER_CANCEL = 1,
    X2_PROC_SN_STATUS_TRANSFER = 4,
    X2_PROC_UE_CONTEXT_RELEASE = 5,
};

typedef struct PdcpSnStatus PdcpSnStatus;

/// A UE-X2AP-ID IE (12 bits) appended to @p ies with criticality reject.
int x2_add_ue_id(ApIeList *ies, int id, uint32_t v);
/// The value of UE-X2AP-ID IE @p id, or -1 when absent.
int64_t x2_get_ue_id(const ApIeList *ies, int id);
/// The LTE UE of @p x's map with local id @p id, or null.
LteUeCtx *x2_find_lte_ue(XNode *x, int64_t id);
/// An X2AP-layer line of a UE.
void ue_x2ap_log(LteUeCtx *ue, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

/// A value of one module's type re-read as the same type of another module
/// through its aligned PER encoding (newly allocated), or null.
void *x2_convert_value(const ASN1Type *from, const void *value, const ASN1Type *to);
/// Fills an SN status item from a PDCP status: 12-bit COUNTs with the first
/// 4096 bits of the receive status, and for a 15- or 18-bit direction the
/// extension IEs of that length (with the whole bitmap). @return 0 or -1
int x2_fill_status_item(X2ap_E_RABs_SubjectToStatusTransfer_Item *it, int erab_id,
                        const PdcpSnStatus *st);
/// Reads an SN status item into a PDCP status (the bitmap is allocated and
/// owned by @p st). @return 0, or -1 when out of memory
int x2_read_status_item(PdcpSnStatus *st, const X2ap_E_RABs_SubjectToStatusTransfer_Item *it);
/// The UE's stored S1AP Handover Restriction List (aligned PER) into
/// @p ctx: the list converted with its extension IEs renumbered, and the
/// encoding itself as EPCHandoverRestrictionListContainer.
/// @return 1 set, 0 nothing to set (none, or it does not decode), -1 error
int x2ap_set_ho_restriction_list(X2ap_UE_ContextInformation *ctx, const uint8_t *hrl, int len);
/// The UE's history with its serving cell first, as an
/// X2ap_UE_HistoryInformation (caller frees), or null.
void *x2_ue_history_for_request(LteUeCtx *ue);
/// Keeps a received history as the UE's (S1AP form).
void x2_ue_history_store(LteUeCtx *ue, const X2ap_UE_HistoryInformation *hist);
