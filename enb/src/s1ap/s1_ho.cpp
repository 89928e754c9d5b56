// S1AP mobility senders: Handover Required, Handover Cancel, Handover
// Notify, Path Switch Request, Handover Failure and eNB Status Transfer, the
// COUNT splits of the status transfers and the UE history.
#include "enb/s1ap/s1_ho.h"

#include "s1ap_ue_priv.h"

#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/ho_status_item.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <initializer_list>
#include <string.h>

namespace
{

constexpr int kHandoverNotification = 2, kHandoverCancel = 4, kEnbStatusTransfer = 24;
constexpr int kIeHandoverType = 1, kIeTargetId = 4, kIeSecurityContext = 40,
              kIeDirectForwardingPath = 79, kIeSourceMmeUeS1apId = 88, kIeStatusItem = 89,
              kIeStatusContainer = 90, kIeSourceToTarget = 104, kIeCsgId = 127,
              kIeInfoListItem = 78, kIeSwitchedDlList = 22, kIeSwitchedDlItem = 23,
              kIeUlCountExt = 179, kIeDlCountExt = 180, kIeRxStatusExt = 181,
              kIeUlCount18 = 217, kIeDlCount18 = 218, kIeRxStatus18 = 219,
              kIePsCellInformation = 288, kIeImsVoiceFallback = 296;

// HandoverType (TS 36.413 9.2.1.13): intralte, then eps-to-5gs as the first
// extension value.
constexpr uint32_t kHandoverIntraLte = 0, kHandoverEpsTo5gs = 5;

// Adds the Cause IE to a list that is being built. On -1 the caller has to drop the whole PDU.
int
add_cause(ApIeList *ies, int group, int value, int crit)
{
    auto *c = static_cast<S1ap_Cause *>(s1ap_add_ie(ies, S1AP_IE_CAUSE, asn1_type_s1ap_Cause, crit));
    if (!c)
        return -1;
    // The choice index is the cause group itself. The value is written through radioNetwork
    // whatever the group, which relies on all arms of the union being enumerations of the same
    // size.
    c->choice = (uint32_t)group;
    c->u.radioNetwork = (uint32_t)value;
    return 0;
}

// Common exit of the senders: logs, frees the partly built PDU together with all IEs added so far,
// and returns -1 so that callers can return its result directly. The PDU may be null, and the
// caller must not use it afterwards.
int
build_failed(LteUeCtx *ue, S1ap_S1AP_PDU *pdu, const char *what)
{
    ue_s1ap_log(ue, LOG_LEVEL_ERROR, "can't build %s\n", what);
    if (pdu)
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    return -1;
}

PdcpEntity *
drb_pdcp(Rb *rb)
{
    return rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

// False for a missing bearer too, so the status transfer can test an E-RAB that has no DRB.
bool
drb_is_am(const Rb *rb)
{
    return rb && rb->params.pdcp.mode == PDCP_MODE_DRB_RLC_AM;
}

// The eNB identity of a target cell: the top bits of its 28-bit identity by
// the eNB type (short macro 18, macro 20, long macro 21, home 28).
uint32_t
enb_id_of_cell(uint32_t cell_id, int enb_type)
{
    // For cell identity 0x1234567, a macro eNB (type 1) shifts by 28 - 20 = 8 and gives 0x12345, a
    // short macro eNB shifts by 10 and gives 0x48D1, and a home eNB keeps all 28 bits. The mask on
    // enb_type keeps the index inside the table.
    static const int bits[4] = {18, 20, 21, 28};
    const int b = bits[enb_type & 3];
    return (cell_id & 0xFFFFFFF) >> (28 - b);
}

// A BIT STRING of @p bits taken from the first bits of @p bitmap
// (@p have bits), the rest zero.
int
set_bitmap(ASN1BitString *out, const uint8_t *bitmap, int have, int bits)
{
    const int octets = (bits + 7) / 8;
    // The zeroed buffer supplies the padding when the bitmap is shorter than the string. It is
    // only a staging copy and is freed before returning.
    auto *buf = static_cast<uint8_t *>(tvk_mallocz((size_t)octets));
    if (!buf)
        return -1;
    // A bitmap longer than the string is cut. With n = 20, two whole octets are copied and the
    // third is masked with 0xFF00 >> 4, whose low octet 0xF0 keeps the first four bits and clears
    // whatever follows them in the source.
    const int n = have < bits ? have : bits;
    memcpy(buf, bitmap, (size_t)(n / 8));
    if (n & 7)
        buf[n / 8] = (uint8_t)(bitmap[n / 8] & (0xFF00 >> (n & 7)));
    const int r = asn1_set_bit_string_bytes(out, buf, (uint64_t)bits);
    tvk_free(buf);
    return r;
}

} // namespace

// There is one slot per eNB: a later call replaces both the function and its argument.
void
enb_s1ap_set_path_switch_done(EnbCtx *enb, S1PathSwitchDoneFn *fn, void *opaque)
{
    enb->s1_path_switch_done = fn;
    enb->s1_path_switch_done_opaque = opaque;
}

/* ---- COUNT values ---- */

S1CountSplit
s1_count_split(uint32_t count, int sn_bits)
{
    // sn_bits must be below 32 for the shifts to be defined. COUNT 0x12345 splits into SN 0x345
    // and HFN 0x12 with 12 bits, SN 0x2345 and HFN 2 with 15 bits, and SN 0x12345 and HFN 0 with
    // 18 bits.
    const uint32_t mask = (1u << sn_bits) - 1;
    return S1CountSplit{count & mask, count >> sn_bits};
}

// Inverse of s1_count_split for the same sn_bits: SN 0x345 and HFN 0x12 with 12 bits give 0x12345
// again. Excess bits of sn are masked off so they cannot spill into the HFN, and HFN bits beyond
// 32 - sn_bits are lost in the shift.
uint32_t
s1_count_join(uint32_t sn, uint32_t hfn, int sn_bits)
{
    return (hfn << sn_bits) + (sn & ((1u << sn_bits) - 1));
}

// Fills one bearer's item from the PDCP state. The base fields always carry the COUNTs split at 12
// bits, and bearers with 15 or 18-bit numbers get the same COUNTs again in extension IEs with the
// matching split. On -1 the item may be half filled, and the caller has to free the PDU that holds
// it.
int
s1_fill_status_item(void *item, int erab_id, const PdcpSnStatus *st)
{
    auto *it = static_cast<S1ap_Bearers_SubjectToStatusTransfer_Item *>(item);
    it->e_RAB_ID = erab_id;
    const S1CountSplit ul = s1_count_split(st->ul_count, 12), dl = s1_count_split(st->dl_count, 12);
    it->uL_COUNTvalue.pDCP_SN = ul.sn;
    it->uL_COUNTvalue.hFN = ul.hfn;
    it->dL_COUNTvalue.pDCP_SN = dl.sn;
    it->dL_COUNTvalue.hFN = dl.hfn;
    const bool bitmap = st->bitmap && st->bitmap_len > 0;
    if (bitmap) {
        it->receiveStatusofULPDCPSDUs_present = 1;
        // The base bitmap has a fixed size of 4096 bits, one for each 12-bit sequence number, so a
        // shorter one is padded with zeros and a longer one is cut.
        if (set_bitmap(&it->receiveStatusofULPDCPSDUs, st->bitmap, st->bitmap_len, 4096) < 0)
            return -1;
    }
    auto *ext = reinterpret_cast<ApIeList *>(&it->iE_Extensions);
    // Adds one COUNT as an extension IE. The 15-bit and 18-bit forms are different ASN.1 types
    // with different field names, hence the two branches; any value other than 15 is treated as
    // 18.
    auto add_count = [&](int id, uint32_t count, int bits) -> int {
        const S1CountSplit s = s1_count_split(count, bits);
        if (bits == 15) {
            auto *v = static_cast<S1ap_COUNTValueExtended *>(
                    s1ap_add_ie(ext, id, asn1_type_s1ap_COUNTValueExtended, 1));
            if (!v)
                return -1;
            v->pDCP_SNExtended = s.sn;
            v->hFNModified = s.hfn;
        } else {
            auto *v = static_cast<S1ap_COUNTvaluePDCP_SNlength18 *>(
                    s1ap_add_ie(ext, id, asn1_type_s1ap_COUNTvaluePDCP_SNlength18, 1));
            if (!v)
                return -1;
            v->pDCP_SNlength18 = s.sn;
            v->hFNforPDCP_SNlength18 = s.hfn;
        }
        return 0;
    };
    // Each direction is decided by its own SN length, since the two can differ: the source
    // receives uplink, so rx_sn_bits governs the UL COUNT and the bitmap, and tx_sn_bits governs
    // the DL COUNT. With rx 18 and tx 12 only the 18-bit UL COUNT and bitmap are added. With 12
    // bits both ways nothing is.
    for (int bits : {15, 18}) {
        if (st->rx_sn_bits == bits) {
            if (add_count(bits == 15 ? kIeUlCountExt : kIeUlCount18, st->ul_count, bits) < 0)
                return -1;
            if (bitmap) {
                auto *b = static_cast<ASN1BitString *>(s1ap_add_ie(
                        ext, bits == 15 ? kIeRxStatusExt : kIeRxStatus18,
                        bits == 15 ? asn1_type_s1ap_ReceiveStatusOfULPDCPSDUsExtended
                                   : asn1_type_s1ap_ReceiveStatusOfULPDCPSDUsPDCP_SNlength18,
                        1));
                // Unlike the base field, the extended bitmap is sent at its own length, neither
                // padded nor cut.
                if (!b || set_bitmap(b, st->bitmap, st->bitmap_len, st->bitmap_len) < 0)
                    return -1;
            }
        }
        if (st->tx_sn_bits == bits &&
            add_count(bits == 15 ? kIeDlCountExt : kIeDlCount18, st->dl_count, bits) < 0)
            return -1;
    }
    // The optional extension list is marked present only if something was added, so an empty list
    // is not encoded.
    it->iE_Extensions_present = ext->count > 0;
    return 0;
}

int
s1_read_status_item(PdcpSnStatus *st, const void *item)
{
    // Ties the shared status reader to S1AP: the IE identifiers, the ASN.1 types and the lookup
    // function it should use. The rest of the reading is in ho_read_status_item, whose result is
    // returned unchanged.
    static const HoStatusItemIes kIes = {kIeUlCountExt,
                                         kIeDlCountExt,
                                         kIeRxStatusExt,
                                         kIeUlCount18,
                                         kIeDlCount18,
                                         kIeRxStatus18,
                                         asn1_type_s1ap_COUNTValueExtended,
                                         asn1_type_s1ap_COUNTvaluePDCP_SNlength18,
                                         asn1_type_s1ap_ReceiveStatusOfULPDCPSDUsExtended,
                                         asn1_type_s1ap_ReceiveStatusOfULPDCPSDUsPDCP_SNlength18,
                                         s1ap_find_ie};
    return ho_read_status_item<S1ap_Bearers_SubjectToStatusTransfer_Item, S1ap_COUNTValueExtended,
                               S1ap_COUNTvaluePDCP_SNlength18>(
            st, static_cast<const S1ap_Bearers_SubjectToStatusTransfer_Item *>(item), kIes);
}

/* ---- UE history ---- */

int
ue_history_add_current_cell(S1ap_UE_HistoryInformation *hist, LteUeCtx *ue)
{
    enum { kMaxCells = 16 };
    const CellCommon *cell = ue->c.cell_common;
    S1ap_LastVisitedCell_Item item;
    memset(&item, 0, sizeof(item));
    item.choice = 0; // e-UTRAN-Cell
    S1ap_LastVisitedEUTRANCellInformation &e = item.u.e_UTRAN_Cell;
    // Both setters store their data inside item, so each error exit up to the insertion has to
    // free its contents.
    if (ap_set_plmn(&e.global_Cell_ID.pLMNidentity, ue->c.enb->plmn) < 0 ||
        set_bit_string(&e.global_Cell_ID.cell_ID, 28, cell->cell_identity & 0xFFFFFFF) < 0) {
        asn1_free_contents(asn1_type_s1ap_LastVisitedCell_Item, &item);
        return -1;
    }
    e.cellType.cell_Size = 2; // medium
    const int64_t ms = ue->c.enb->tti - ue->c.alloc_time;
    // The stay is rounded up to whole seconds and capped at 4095: 1 ms gives 1, 1500 ms gives 2,
    // and a zero or negative difference gives 0.
    const int64_t s = ms > 0 ? (ms + 999) / 1000 : 0;
    e.time_UE_StayedInCell = (uint32_t)(s > 4095 ? 4095 : s);
    // The newest cell is at index 0, so the last element is the oldest and makes room for the new
    // one. Its contents are freed first, because lowering the count takes it out of reach of a
    // later free of the list.
    if (hist->count >= kMaxCells) {
        asn1_free_contents(asn1_type_s1ap_LastVisitedCell_Item, &hist->elems[hist->count - 1]);
        hist->count--;
    }
    // Growing may move the array, so elems is read again only after this call. On failure the list
    // stays consistent, though the oldest entry may already be gone.
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&hist->elems), sizeof(*hist->elems),
                         &hist->capacity, hist->count + 1, 1) < 0) {
        asn1_free_contents(asn1_type_s1ap_LastVisitedCell_Item, &item);
        return -1;
    }
    // The elements are moved bytewise, pointers included. Slot 0 is then overwritten without being
    // freed, because its old contents now belong to slot 1, and item hands its own contents over
    // to the list.
    memmove(&hist->elems[1], &hist->elems[0], sizeof(*hist->elems) * hist->count);
    hist->elems[0] = item;
    hist->count++;
    return 0;
}

// The pointer is reset after the free, so calling this again for the same UE does nothing.
void
ue_s1_ho_free(LteUeCtx *ue)
{
    if (ue->ue_history) {
        asn1_free_value(asn1_type_s1ap_UE_HistoryInformation, ue->ue_history);
        ue->ue_history = nullptr;
    }
}

/* ---- Handover Required ---- */

namespace
{

// The SourceeNB-ToTargeteNB-TransparentContainer, APER-encoded into @p out.
int
source_to_target_container(LteUeCtx *ue, const S1HoTarget *t, const uint8_t plmn[3],
                           ASN1OctetString *out)
{
    S1ap_SourceeNB_ToTargeteNB_TransparentContainer *c =
            static_cast<S1ap_SourceeNB_ToTargeteNB_TransparentContainer *>(
                    tvk_mallocz(sizeof(S1ap_SourceeNB_ToTargeteNB_TransparentContainer)));
    if (!c)
        return -1;
    // From here on, failures only clear ok and every path runs through the cleanup at the end,
    // which releases the container, the RRC message and the encoded buffer.
    int ret = -1;
    uint8_t *hpi = nullptr, *enc = nullptr;
    // The RRC preparation information is the one part that must have content: a length of zero or
    // less fails the whole container.
    const int len = set_as_config(ue, &hpi, (uint32_t)(t->cell_id & 0xFFFFFFF));
    bool ok = len > 0 && asn1_set_octet_string_bytes(&c->rRC_Container, hpi, (uint64_t)len) == 0;
    // The E-RABs that came with a SecurityIndication carry it on.
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (!ok)
            break;
        if (e->type != CN_BEARER_MME || !e->sec_ind_present)
            continue;
        auto *it = static_cast<S1ap_E_RABInformationListItem *>(s1ap_add_ie(
                reinterpret_cast<ApIeList *>(&c->e_RABInformationList), kIeInfoListItem,
                asn1_type_s1ap_E_RABInformationListItem, 1));
        ok = it != nullptr;
        if (ok) {
            it->e_RAB_ID = e->erab_id;
            auto *si = static_cast<S1ap_SecurityIndication *>(
                    s1ap_add_ie(reinterpret_cast<ApIeList *>(&it->iE_Extensions),
                                S1AP_IE_SECURITY_INDICATION, asn1_type_s1ap_SecurityIndication, 1));
            ok = si != nullptr;
            if (ok) {
                si->integrityProtectionIndication = e->sec_ind;
                it->iE_Extensions_present = 1;
            }
        }
        c->e_RABInformationList_present = 1;
    }
    ok = ok && ap_set_plmn(&c->targetCell_ID.pLMNidentity, plmn) == 0 &&
         set_bit_string(&c->targetCell_ID.cell_ID, 28, (uint32_t)(t->cell_id & 0xFFFFFFF)) == 0;
    // The stored history is copied before the current cell is put in front of it. ue->ue_history
    // itself is not changed, so another attempt after a failed or cancelled handover does not list
    // this cell twice.
    if (ok && ue->ue_history)
        ok = asn1_copy_value(asn1_type_s1ap_UE_HistoryInformation, &c->uE_HistoryInformation,
                             ue->ue_history) == 0;
    ok = ok && ue_history_add_current_cell(&c->uE_HistoryInformation, ue) == 0;
    if (ok && ue->ims_eps_fallback) {
        // The UE came by IMS voice EPS fallback: the target may send it back.
        auto *f = static_cast<uint32_t *>(
                s1ap_add_ie(reinterpret_cast<ApIeList *>(&c->iE_Extensions), kIeImsVoiceFallback,
                            asn1_type_s1ap_IMSvoiceEPSfallbackfrom5G, 1));
        ok = f != nullptr;
        if (f)
            *f = 0; // true
        c->iE_Extensions_present = 1;
    }
    if (ok) {
        const int64_t n = asn1_aper_encode(&enc, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, c);
        // The encoded bytes are handed to out and the buffer is freed below, so the encoder's
        // memory does not outlive this function.
        ok = n > 0 && asn1_set_octet_string_bytes(out, enc, (uint64_t)n) == 0;
    }
    ret = ok ? 0 : -1;
    asn1_free(enc);
    tvk_free(hpi);
    asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, c);
    return ret;
}

// Appends an element to an NGAP SEQUENCE OF (zeroed). Null when out of memory.
template <typename L>
auto
seq_push(L *l) -> decltype(l->elems)
{
    // Growing can move the array, so a pointer returned earlier must not be used after the next
    // push to the same list.
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) < 0)
        return nullptr;
    return &l->elems[l->count++];
}

// The history as NG-RAN nodes read it: the current cell first (an E-UTRAN
// cell, its S1AP form in octets), then the stored entries: E-UTRAN cells as
// they are, NR cells from the NGAP form they were stored in, other kinds
// dropped; at most 16.
int
nr_history(LteUeCtx *ue, Ngap_UEHistoryInformation *h)
{
    enum {
        kMaxCells = 16
    };
    // The current cell goes in before the loop, so it holds the first place and counts towards the
    // limit of 16, leaving at most 15 stored entries.
    if (add_last_visited_cell_nr(h, ue) < 0)
        return -1;
    const auto *st = static_cast<const S1ap_UE_HistoryInformation *>(ue->ue_history);
    // The limit is tested on the output list, so stored entries that are dropped use up no place.
    for (uint64_t i = 0; st && i < st->count && h->count < kMaxCells; i++) {
        const S1ap_LastVisitedCell_Item &in = st->elems[i];
        if (in.choice == 0) {
            Ngap_LastVisitedCellItem *it = seq_push(h);
            if (!it)
                return -1;
            it->lastVisitedCellInformation.choice = 1; // eUTRANCell
            uint8_t *enc = nullptr;
            // NGAP carries an E-UTRAN cell as an octet string holding its S1AP encoding, so the
            // entry is encoded on its own here instead of being copied field by field.
            const int64_t n = asn1_aper_encode(
                    &enc, asn1_type_s1ap_LastVisitedEUTRANCellInformation, &in.u.e_UTRAN_Cell);
            const int r =
                    n > 0 ? asn1_set_octet_string_bytes(
                                    &it->lastVisitedCellInformation.u.eUTRANCell, enc, (uint64_t)n)
                          : -1;
            asn1_free(enc);
            if (r < 0)
                return -1;
        } else if (in.choice == 3) {
            void *v = nullptr;
            // The stored octets are decoded before a place is taken in the output list. An entry
            // that can't be read therefore leaves no blank element behind, while running out of
            // memory further down fails the whole history.
            if (asn1_aper_decode(&v, asn1_type_ngap_LastVisitedNGRANCellInformation,
                                 in.u.nG_RAN_Cell.buf, in.u.nG_RAN_Cell.len, nullptr) < 0 ||
                !v) {
                if (v)
                    asn1_free_value(asn1_type_ngap_LastVisitedNGRANCellInformation, v);
                continue; // not readable: left out
            }
            Ngap_LastVisitedCellItem *it = seq_push(h);
            const int r = it ? asn1_copy_value(asn1_type_ngap_LastVisitedNGRANCellInformation,
                                               &it->lastVisitedCellInformation.u.nGRANCell, v)
                             : -1;
            if (it)
                it->lastVisitedCellInformation.choice = 0; // nGRANCell
            asn1_free_value(asn1_type_ngap_LastVisitedNGRANCellInformation, v);
            if (r < 0)
                return -1;
        }
    }
    return 0;
}

// The NGAP SourceNGRANNode-ToTargetNGRANNode-TransparentContainer of a
// handover to an NR cell through the 5G core (TS 38.413 9.3.1.29): the NR
// HandoverPreparationInformation, one E-RAB item per DRB with DL forwarding
// proposed, the target's NR-CGI and the history.
int
source_to_target_container_nr(LteUeCtx *ue, const S1HoTarget *t, const uint8_t plmn[3],
                              ASN1OctetString *out)
{
    auto *c = static_cast<Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *>(
            asn1_new_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer));
    if (!c)
        return -1;
    uint8_t *hpi = nullptr, *enc = nullptr;
    // Returns the length of the message and leaves the buffer in hpi, which is freed below on
    // success and failure alike.
    const int len = nr_ho_prep_info_for_eps(ue, &hpi);
    bool ok = len > 0 && asn1_set_octet_string_bytes(&c->rRCContainer, hpi, (uint64_t)len) == 0;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (!ok)
            break;
        // Unlike the LTE container, which lists only E-RABs with a SecurityIndication, this one
        // lists each MME E-RAB that has a DRB, because the count is compared with the DRBs below.
        if (e->type != CN_BEARER_MME || !e->drb)
            continue;
        Ngap_E_RABInformationItem *it = seq_push(&c->e_RABInformationList);
        ok = it != nullptr;
        if (it) {
            it->e_RAB_ID = e->erab_id;
            it->dLForwarding_present = 1;
            it->dLForwarding = 0; // dl-forwarding-proposed
        }
    }
    // Every DRB belongs to an E-RAB: the target sets up one bearer per item.
    if (ok && (int)c->e_RABInformationList.count != rbs_count_drbs(&ue->c.rbs)) {
        ue_s1ap_log(ue, LOG_LEVEL_ERROR, "handover to NR: %d E-RABs for %d DRBs\n",
                    (int)c->e_RABInformationList.count, rbs_count_drbs(&ue->c.rbs));
        ok = false;
    }
    // Set from the count, so a UE without any listed E-RAB sends no list at all.
    c->e_RABInformationList_present = c->e_RABInformationList.count > 0;
    c->targetCell_ID.choice = 0; // nR-CGI
    // The NR cell identity is 36 bits wide, so the mask has to be 64-bit. The 28-bit mask used for
    // LTE cells would drop the upper eight bits.
    ok = ok && ap_set_plmn(&c->targetCell_ID.u.nR_CGI.pLMNIdentity, plmn) == 0 &&
         asn1_set_bit_string_int(&c->targetCell_ID.u.nR_CGI.nRCellIdentity, 36,
                                 t->cell_id & UINT64_C(0xFFFFFFFFF)) == 0;
    ok = ok && nr_history(ue, &c->uEHistoryInformation) == 0;
    if (ok) {
        const int64_t n = asn1_aper_encode(
                &enc, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, c);
        ok = n > 0 && asn1_set_octet_string_bytes(out, enc, (uint64_t)n) == 0;
    }
    asn1_free(enc);
    asn1_free(hpi);
    asn1_free_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, c);
    return ok ? 0 : -1;
}

} // namespace

int
enb_send_s1ap_handover_required(LteUeCtx *ue, const S1HoTarget *t)
{
    TVK_ASSERT(!ue->c.cn_5gc);
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    // Step 1: the UE becomes the source of an S1 handover. Towards NR the
    // core network changes: no PDCP numbers cross to the NR PDCP.
    ue->ho_type = HO_TYPE_S1;
    // The state is set before the message is built, and the failure path below puts it back.
    ue->ho_state = HO_SOURCE_ONGOING;
    ue->ho_phase = HO_PHASE_PREPARATION;
    ue->ho_inter_system = t->nr ? 1 : 0;
    ue->ho_nr_target = t->nr ? 1 : 0;
    // Stays 0 until the message has been sent, so a failed build never looks like a running
    // preparation.
    ue->ho_prep = 0;
    ue_abort_cn_bearer_procs(c, 1, 0);

    static const uint8_t none[3] = {0xff, 0xff, 0xff};
    // Without a known PLMN, or with one that is all 0xff, the target is taken to be in the UE's
    // current PLMN. The choice is made once because the target identity, the selected TAI and the
    // container must agree.
    const uint8_t *plmn = t->plmn_known && memcmp(t->plmn, none, 3) ? t->plmn : ue->plmn;
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_HANDOVER_PREPARATION,
                                      asn1_type_s1ap_HandoverRequired, 0);
    bool ok = pdu != nullptr;
    ApIeList *ies = ok ? s1ap_pdu_ies(pdu) : nullptr;
    // Each step runs only while ok holds, so ies is not touched when the PDU could not be
    // allocated, and the first failure skips the rest of the build.
    ok = ok && s1ap_add_ue_ids(ies, ue, 0) == 0;
    if (ok) {
        auto *ht = static_cast<uint32_t *>(
                s1ap_add_ie(ies, kIeHandoverType, asn1_type_s1ap_HandoverType, 0));
        ok = ht != nullptr;
        if (ht)
            *ht = t->nr ? kHandoverEpsTo5gs : kHandoverIntraLte;
    }
    ok = ok && add_cause(ies, S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_UNSPECIFIED, 1) == 0;
    if (ok) {
        auto *tid = static_cast<S1ap_TargetID *>(
                s1ap_add_ie(ies, kIeTargetId, asn1_type_s1ap_TargetID, 0));
        ok = tid != nullptr;
        if (ok && t->nr) {
            // targetgNgRanNode-ID: the gNB identity is the top bits of the
            // 36-bit NR cell identity, 3-octet 5GS TAC.
            tid->choice = 3;
            S1ap_TargetNgRanNode_ID &g = tid->u.targetgNgRanNode_ID;
            g.global_RAN_NODE_ID.choice = 0; // gNB
            S1ap_Global_GNB_ID &gg = g.global_RAN_NODE_ID.u.gNB.global_gNB_ID;
            // The gNB identity may be 22 to 32 bits long, and any other length is read as 32. For
            // cell identity 0x123456789, a length of 24 shifts by 12 and gives 0x123456, while the
            // fallback shifts by 4 and gives 0x12345678.
            const int bits = t->gnb_id_len >= 22 && t->gnb_id_len <= 32 ? t->gnb_id_len : 32;
            gg.gNB_ID.choice = 0;
            ok = ap_set_plmn(&gg.pLMN_Identity, plmn) == 0 &&
                 asn1_set_bit_string_int(&gg.gNB_ID.u.gNB_ID, bits,
                                         (t->cell_id & UINT64_C(0xFFFFFFFFF)) >> (36 - bits)) ==
                         0 &&
                 ap_set_plmn(&g.selected_TAI.pLMNidentity, plmn) == 0 &&
                 set_octet_string(&g.selected_TAI.fiveGSTAC, 3, t->tac & 0xFFFFFF) == 0;
        } else if (ok) {
            tid->choice = 0; // targeteNB-ID
            ApGlobalEnbId g = {};
            memcpy(g.plmn, plmn, 3);
            g.enb_type = t->enb_type & 3;
            // The type picks both the choice of the identity and how many bits of the cell
            // identity it takes, so the two must come from the same enb_type.
            g.enb_id = enb_id_of_cell((uint32_t)t->cell_id, t->enb_type);
            ok = s1ap_set_global_enb_id(&tid->u.targeteNB_ID.global_ENB_ID, &g) == 0 &&
                 ap_set_plmn(&tid->u.targeteNB_ID.selected_TAI.pLMNidentity, plmn) == 0 &&
                 ap_set_octet_string_u16(&tid->u.targeteNB_ID.selected_TAI.tAC, t->tac & 0xFFFF) ==
                         0;
        }
    }
    // The direct path is announced only within LTE; towards NR the IE is left out even if
    // direct_path is set.
    if (ok && t->direct_path && !t->nr) {
        auto *d = static_cast<uint32_t *>(s1ap_add_ie(ies, kIeDirectForwardingPath,
                                                      asn1_type_s1ap_Direct_Forwarding_Path_Availability,
                                                      1));
        ok = d != nullptr;
        if (d)
            *d = 0; // directPathAvailable
    }
    if (ok) {
        auto *o = static_cast<ASN1OctetString *>(s1ap_add_ie(
                ies, kIeSourceToTarget, asn1_type_s1ap_Source_ToTarget_TransparentContainer, 0));
        // The container is opaque to the MME, and its format follows the target: NGAP coding for
        // an NR cell, S1AP coding for an LTE cell.
        ok = o && (t->nr ? source_to_target_container_nr(ue, t, plmn, o)
                         : source_to_target_container(ue, t, plmn, o)) == 0;
    }
    // A negative csg_id means that the target has no CSG. The access mode is added only for a
    // hybrid cell, on top of its CSG identity.
    if (ok && !t->nr && t->csg_id >= 0) {
        ok = s1ap_add_csg_id(ies, (uint32_t)t->csg_id, 1) == 0;
        if (ok && t->csg_hybrid)
            ok = s1ap_add_cell_access_mode(ies, 1) == 0;
    }
    // When the build failed, the send is not attempted and build_failed frees the PDU. Once
    // ue_s1ap_send has been called, the PDU is not touched here again, whatever the result.
    if (!ok || ue_s1ap_send(ue, ok ? pdu : nullptr) < 0) {
        if (!ok)
            build_failed(ue, pdu, "handover required");
        else
            ue_s1ap_log(ue, LOG_LEVEL_ERROR, "can't send handover required: no MME\n");
        // The UE goes back to no handover, so that a new attempt can start from the beginning. The
        // preparation timer has not been started yet and needs no stopping.
        ue->ho_state = HO_NONE;
        ue->ho_phase = HO_PHASE_NONE;
        ue->ho_inter_system = 0;
        ue->ho_nr_target = 0;
        return -1;
    }
    // Step 7: the preparation runs.
    ue->ho_prep = 1;
    // Started only after a successful send: the timer limits the wait for the MME's answer and is
    // set as an absolute tick of the eNB's timer wheel.
    lte_timer_start(&ue->ho_timer, enb->wheel.tick + enb->ho_timers.s1_t_reloc_prep);
    return 0;
}

/* ---- Handover Cancel and Notify ---- */

int
enb_send_s1ap_handover_cancel(LteUeCtx *ue, int reason)
{
    // The marks of the preparation are cleared first, so they are gone even if the message can't
    // be built or sent.
    ue->ho_prep = 0;
    ue->ho_nr_target = 0;
    ue->ho_inter_system = 0;
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, kHandoverCancel,
                                      asn1_type_s1ap_HandoverCancel, 0);
    if (!pdu)
        return build_failed(ue, pdu, "handover cancel");
    // tS1relocprep-expiry (9), tS1relocoverall-expiry (8), unspecified.
    const int cause = reason == HO_CANCEL_RELOC_PREP      ? 9
                      : reason == HO_CANCEL_RELOC_OVERALL ? 8
                                                          : S1AP_CAUSE_RN_UNSPECIFIED;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // The cancel is sent under the UE's normal pair of S1AP identities, with one radio network
    // cause.
    if (s1ap_add_ue_ids(ies, ue, 0) < 0 ||
        add_cause(ies, S1AP_CAUSE_GROUP_RADIO_NETWORK, cause, 1) < 0)
        return build_failed(ue, pdu, "handover cancel");
    return ue_s1ap_send(ue, pdu);
}

// PSCellInformation (ignore) of an LTE UE with an NR leg: the NR-CGI of the
// leg's cell (the gNB PLMN, 36-bit identity). 0 without a leg, -1 on failure.
static int
add_pscell_information(ApIeList *ies, LteUeCtx *ue)
{
    // The leg is the UE's dual connectivity peer. Its cell is cast to NrCell, so the cell type has
    // to be checked first, and a peer that is not NR or has no cell counts as no leg.
    const UECommon *peer = ue_get_mrdc_peer(&ue->c);
    if (!peer || peer->type != UE_TYPE_NR || !peer->cell_common ||
        peer->cell_common->type != CELL_TYPE_NR)
        return 0;
    const auto *nc = reinterpret_cast<const NrCell *>(peer->cell_common);
    auto *ps = static_cast<S1ap_PSCellInformation *>(
            s1ap_add_ie(ies, kIePsCellInformation, asn1_type_s1ap_PSCellInformation, 1));
    // The IE is already in the list at this point, so a failure here means that the caller has to
    // discard the whole PDU, which both callers do through build_failed.
    if (!ps || ap_set_plmn(&ps->nCGI.pLMNIdentity, ue->c.enb->gnb_plmn) < 0)
        return -1;
    return asn1_set_bit_string_int(&ps->nCGI.nRCellIdentity, 36,
                                   nc->nr_cell_identity & UINT64_C(0xFFFFFFFFF)) < 0
                   ? -1
                   : 0;
}

int
enb_send_s1ap_handover_notify(LteUeCtx *ue)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, kHandoverNotification,
                                      asn1_type_s1ap_HandoverNotify, 1);
    if (!pdu)
        return build_failed(ue, pdu, "handover notify");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // The cell and the TAI are those of the UE's context in this eNB, where it has arrived, and
    // tell the MME where the UE is now.
    if (s1ap_add_ue_ids(ies, ue, 0) < 0 || s1ap_add_ue_cgi(ies, ue, 1) < 0 ||
        s1ap_add_ue_tai(ies, ue, 1) < 0 || add_pscell_information(ies, ue) < 0)
        return build_failed(ue, pdu, "handover notify");
    return ue_s1ap_send(ue, pdu);
}

int
enb_send_s1ap_location_reporting_failure_indication(LteUeCtx *ue)
{
    S1ap_S1AP_PDU *pdu =
            s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_LOCATION_REPORTING_FAILURE_INDICATION,
                         asn1_type_s1ap_LocationReportingFailureIndication, 1);
    if (!pdu)
        return build_failed(ue, pdu, "location reporting failure indication");
    // Without a handover the failure is put down to the radio interface. During one, the cause
    // names the kind of handover, and ho_nr_target separates a move to 5GS from one within EPS, so
    // the answer depends on the UE's handover state at the time of the call.
    int cause = S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
    if (ue->ho_type == HO_TYPE_S1)
        cause = ue->ho_nr_target ? S1AP_CAUSE_RN_S1_INTER_SYSTEM_HANDOVER_TRIGGERED
                                 : S1AP_CAUSE_RN_S1_INTRA_SYSTEM_HANDOVER_TRIGGERED;
    else if (ue->ho_type == HO_TYPE_X2)
        cause = S1AP_CAUSE_RN_X2_HANDOVER_TRIGGERED;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    if (s1ap_add_ue_ids(ies, ue, 0) < 0 ||
        add_cause(ies, S1AP_CAUSE_GROUP_RADIO_NETWORK, cause, 1) < 0)
        return build_failed(ue, pdu, "location reporting failure indication");
    return ue_s1ap_send(ue, pdu);
}

/* ---- Path Switch Request ---- */

int
enb_send_s1ap_path_switch_request(LteUeCtx *ue)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_PATH_SWITCH_REQUEST,
                                      asn1_type_s1ap_PathSwitchRequest, 0);
    if (!pdu)
        return build_failed(ue, pdu, "path switch request");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // Only the eNB identity goes first here. The MME identity follows further down as the source
    // MME UE S1AP ID, because this eNB is taking over a UE that the MME knows through the source
    // eNB.
    bool ok = s1ap_add_enb_ue_s1ap_id(ies, (uint32_t)ue->c.enb_ue_id & ENB_UE_ID_MASK, 0) == 0;
    auto *list = ok ? static_cast<ApIeList *>(s1ap_add_ie(ies, kIeSwitchedDlList,
                                                          asn1_type_s1ap_E_RABToBeSwitchedDLList, 0))
                    : nullptr;
    ok = list != nullptr;
    // One local address serves all the E-RABs, and only the TEID differs. If there is none, the
    // first bearer to be listed fails the request.
    const struct sockaddr_storage *local = erab_local_address(&ue->c, ue->cn_node);
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (!ok)
            break;
        // E-RABs without an S1-U tunnel here are not listed, so the request does not ask the MME
        // to switch them.
        if (e->type != CN_BEARER_MME || !e->tunnel[0])
            continue;
        auto *it = static_cast<S1ap_E_RABToBeSwitchedDLItem *>(
                s1ap_add_ie(list, kIeSwitchedDlItem, asn1_type_s1ap_E_RABToBeSwitchedDLItem, 0));
        // The item carries this eNB's own address and the TEID of its receiving tunnel, to which
        // the core network is to send downlink packets from now on.
        ok = it && local &&
             s1ap_set_gtp_endpoint(&it->transportLayerAddress, &it->gTP_TEID, local,
                                   static_cast<const GtpuTunnel *>(e->tunnel[0])->teid) == 0;
        if (ok) {
            it->e_RAB_ID = e->erab_id;
            if (e->sec_ind_present) {
                auto *si = static_cast<S1ap_SecurityIndication *>(s1ap_add_ie(
                        reinterpret_cast<ApIeList *>(&it->iE_Extensions),
                        S1AP_IE_SECURITY_INDICATION, asn1_type_s1ap_SecurityIndication, 1));
                ok = si != nullptr;
                if (si) {
                    si->integrityProtectionIndication = e->sec_ind;
                    it->iE_Extensions_present = 1;
                }
            }
        }
    }
    // The list must hold at least one E-RAB, so a UE with nothing to switch ends in the failure
    // path and no request is sent.
    ok = ok && list->count > 0;
    if (ok) {
        auto *src = static_cast<uint32_t *>(
                s1ap_add_ie(ies, kIeSourceMmeUeS1apId, asn1_type_s1ap_MME_UE_S1AP_ID, 0));
        ok = src != nullptr;
        if (src)
            *src = ue->mme_ue_id;
    }
    ok = ok && s1ap_add_ue_cgi(ies, ue, 1) == 0 && s1ap_add_ue_tai(ies, ue, 1) == 0;
    if (ok) {
        auto *sc = static_cast<S1ap_UESecurityCapabilities *>(s1ap_add_ie(
                ies, S1AP_IE_UE_SECURITY_CAPABILITIES, asn1_type_s1ap_UESecurityCapabilities, 1));
        // The capabilities are sent so that the MME can compare them with its own stored copy,
        // which reveals a change made on the way between the eNBs.
        ok = sc && set_bit_string(&sc->encryptionAlgorithms, 16, ue->sec_caps_eea) == 0 &&
             set_bit_string(&sc->integrityProtectionAlgorithms, 16, ue->sec_caps_eia) == 0;
    }
    // The cast is valid for an LTE cell only. With another cell type the pointer is null and the
    // CSG part is skipped.
    const LteCell *cell = ue->c.cell_common->type == CELL_TYPE_LTE
                                  ? reinterpret_cast<const LteCell *>(ue->c.cell_common)
                                  : nullptr;
    if (ok && cell && cell->csg_id >= 0) {
        ok = s1ap_add_csg_id(ies, (uint32_t)cell->csg_id, 1) == 0;
        // A cell that has a CSG identity but does not set the CSG indication is a hybrid cell.
        // Non-members may use it too, so the access mode and the UE's membership are sent as well.
        // A closed cell sends the identity alone.
        if (ok && !cell->csg_indication)
            ok = s1ap_add_cell_access_mode(ies, 1) == 0 &&
                 s1ap_add_csg_membership_status(ies, ue->ho_csg_member, 1) == 0;
    }
    // The NR capabilities are optional and are sent only if this UE's context holds them.
    if (ok && ue->nr_sec_present) {
        auto *nr = static_cast<S1ap_NRUESecurityCapabilities *>(
                s1ap_add_ie(ies, S1AP_IE_NR_UE_SECURITY_CAPABILITIES,
                            asn1_type_s1ap_NRUESecurityCapabilities, 1));
        ok = nr && set_bit_string(&nr->nRencryptionAlgorithms, 16, ue->nr_sec_enc_algos) == 0 &&
             set_bit_string(&nr->nRintegrityProtectionAlgorithms, 16, ue->nr_sec_int_algos) == 0;
    }
    ok = ok && add_pscell_information(ies, ue) == 0;
    if (!ok)
        return build_failed(ue, pdu, "path switch request");
    return ue_s1ap_send(ue, pdu);
}

/* ---- Handover Failure ---- */

void
enb_send_s1ap_handover_failure(CnNode *node, uint16_t stream, const S1apErrorReport *r)
{
    // Takes the MME node and stream and not a UE, so a refusal can be sent when no context was
    // created for the handover.
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_UNSUCCESSFUL_OUTCOME,
                                      S1AP_PROC_HANDOVER_RESOURCE_ALLOCATION,
                                      asn1_type_s1ap_HandoverFailure, 0);
    if (!pdu)
        return;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // Without an MME UE identity in the report, 0 is sent in its place, as the message needs the
    // IE.
    bool ok = s1ap_add_mme_ue_s1ap_id(ies, r->mme_ue_id ? *r->mme_ue_id : 0, 1) == 0 &&
              add_cause(ies, (int)r->cause_group, (int)r->cause_value, 1) == 0;
    if (ok && r->diag_present && r->diag.ie_count > 0) {
        ApCritDiag d = {};
        d.ie_count = r->diag.ie_count;
        // The whole array is copied, whatever ie_count says, so the array in the report must be at
        // least as large as the one in ApCritDiag.
        memcpy(d.ies, r->diag.ies, sizeof(d.ies));
        ok = s1ap_add_criticality_diagnostics(ies, &d) == 0;
    }
    if (ok) {
        // A stream number beyond what the association offers is lowered to the last one: with 10
        // outgoing streams, stream 12 becomes 9. A count of 0 leaves the number as it is.
        if (node->out_streams && stream >= node->out_streams)
            stream = (uint16_t)(node->out_streams - 1);
        enb_send_s1ap_pdu(node, pdu, stream);
    }
    // Unlike ue_s1ap_send, enb_send_s1ap_pdu leaves the PDU with the caller, so it is freed here
    // whether or not it was sent.
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
}

/* ---- eNB Status Transfer ---- */

int
enb_send_s1ap_enb_status_transfer(LteUeCtx *ue)
{
    // A first pass looks for a bearer to report, so that no message is built with an empty list.
    // Its conditions must match those of the second pass. Only RLC AM bearers count, since their
    // PDCP status is the one preserved across a handover.
    bool any = false;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type == CN_BEARER_MME && !e->ho_released && drb_is_am(e->drb) &&
            drb_pdcp(e->drb))
            any = true;
    }
    // The result has three values: 0 when there is nothing to report, 1 when the message was sent
    // and -1 on failure. A caller must not take 0 for an error.
    if (!any)
        return 0;
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, kEnbStatusTransfer,
                                      asn1_type_s1ap_ENBStatusTransfer, 1);
    if (!pdu)
        return build_failed(ue, pdu, "eNB status transfer");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    bool ok = s1ap_add_ue_ids(ies, ue, 0) == 0;
    auto *cont = ok ? static_cast<S1ap_ENB_StatusTransfer_TransparentContainer *>(
                              s1ap_add_ie(ies, kIeStatusContainer,
                                          asn1_type_s1ap_ENB_StatusTransfer_TransparentContainer, 0))
                    : nullptr;
    ok = cont != nullptr;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (!ok)
            break;
        if (e->type != CN_BEARER_MME || e->ho_released || !drb_is_am(e->drb))
            continue;
        PdcpEntity *pe = drb_pdcp(e->drb);
        if (!pe)
            continue;
        PdcpSnStatus st;
        // Zeroed first so that the bitmap is null if pdcp_get_status sets none, which the free
        // below depends on.
        memset(&st, 0, sizeof(st));
        pdcp_get_status(pe, &st);
        auto *it = static_cast<S1ap_Bearers_SubjectToStatusTransfer_Item *>(s1ap_add_ie(
                reinterpret_cast<ApIeList *>(&cont->bearers_SubjectToStatusTransferList),
                kIeStatusItem, asn1_type_s1ap_Bearers_SubjectToStatusTransfer_Item, 1));
        ok = it && s1_fill_status_item(it, e->erab_id, &st) == 0;
        // The bitmap belongs to this loop once the status is read. The item holds its own copy, so
        // it is freed here for each bearer, also when filling the item failed and before the next
        // check of ok leaves the loop.
        tvk_free(st.bitmap);
    }
    if (!ok)
        return build_failed(ue, pdu, "eNB status transfer");
    return ue_s1ap_send(ue, pdu) == 0 ? 1 : -1;
}
