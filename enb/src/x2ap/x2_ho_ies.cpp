// The X2AP information elements of a handover that have an S1AP twin or a
// PDCP counterpart: the COUNT values and receive status of the SN Status
// Transfer, the Handover Restriction List converted from the one the MME
// gave, and the UE history.
#include "x2ap_priv.h"

#include "common/asn1/s1ap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "enb/s1ap/ho_status_item.h"
#include "enb/s1ap/s1_ho.h"
#include "l2/pdcp.h"
#include "libcutils/alloc.h"

#include <initializer_list>
#include <string.h>

namespace
{

// A BIT STRING of @p bits taken from the first bits of @p bitmap (@p have
// bits), the rest zero.
int
set_bitmap(ASN1BitString *out, const uint8_t *bitmap, int have, int bits)
{
    // The buffer is rounded up to whole octets and zeroed, so every position past the copied bits
    // goes out as 0. With have = 10 and bits = 4096 it is 512 octets, of which only the first two
    // are written.
    const int octets = (bits + 7) / 8;
    auto *buf = static_cast<uint8_t *>(tvk_mallocz((size_t)octets));
    if (!buf)
        return -1;
    const int n = have < bits ? have : bits;
    memcpy(buf, bitmap, (size_t)(n / 8));
    // The last partial octet keeps only its leading bits, because what follows them in the source
    // is not part of the bitmap. For n = 10, n & 7 is 2 and 0xFF00 >> 2 has 0xC0 as its low octet.
    if (n & 7)
        buf[n / 8] = (uint8_t)(bitmap[n / 8] & (0xFF00 >> (n & 7)));
    const int r = asn1_set_bit_string_bytes(out, buf, (uint64_t)bits);
    tvk_free(buf);
    return r;
}

// The cast relies on the container having the layout of ApIeList; nothing checks it at run time.
ApIeList *
ext_list(void *container)
{
    return static_cast<ApIeList *>(container);
}

// The extension IEs of the S1AP Handover Restriction List that X2AP carries
// under other identities (TS 36.413 9.2.1.22, TS 36.423 9.2.3).
struct HrlExt {
    // The s1_ pair finds the value in the S1AP list, the x2_ pair gives the type it is converted
    // to and the identity it is appended under.
    int s1_id;
    int x2_id;
    const ASN1Type *s1_type;
    const ASN1Type *x2_type;
};

} // namespace

// Converts by encoding the value as one type and decoding the same octets as the other, so it is
// only valid for types whose aligned PER encodings agree. Returns null when either half fails;
// otherwise the caller owns the result and must free it with the type it was converted to.
void *
x2_convert_value(const ASN1Type *from, const void *value, const ASN1Type *to)
{
    uint8_t *enc = nullptr;
    const int64_t n = asn1_aper_encode(&enc, from, value);
    void *out = nullptr;
    if (n > 0 && (asn1_aper_decode(&out, to, enc, (size_t)n, nullptr) < 0 || !out)) {
        // A failed decode can still leave a partly built value behind, which is released here so
        // that the caller sees either a whole value or null.
        if (out)
            asn1_free_value(to, out);
        out = nullptr;
    }
    asn1_free(enc);
    return out;
}

/* ---- COUNT values ---- */

int
x2_fill_status_item(X2ap_E_RABs_SubjectToStatusTransfer_Item *it, int erab_id,
                    const PdcpSnStatus *st)
{
    it->e_RAB_ID = erab_id;
    // The 12-bit form is filled whatever SN length the bearer uses; the longer forms are added as
    // extensions below. A COUNT of 0x12345 splits into SN 0x345 and HFN 0x12 with 12 bits, but
    // into SN 0x2345 and HFN 2 with 15.
    const S1CountSplit ul = s1_count_split(st->ul_count, 12), dl = s1_count_split(st->dl_count, 12);
    it->uL_COUNTvalue.pDCP_SN = ul.sn;
    it->uL_COUNTvalue.hFN = ul.hfn;
    it->dL_COUNTvalue.pDCP_SN = dl.sn;
    it->dL_COUNTvalue.hFN = dl.hfn;
    const bool bitmap = st->bitmap && st->bitmap_len > 0;
    if (bitmap) {
        it->receiveStatusofULPDCPSDUs_present = 1;
        // This field is given 4096 bits, one for each 12-bit SN, so a shorter bitmap is padded
        // with zeros and a longer one is cut.
        if (set_bitmap(&it->receiveStatusofULPDCPSDUs, st->bitmap, st->bitmap_len, 4096) < 0)
            return -1;
    }
    ApIeList *ext = ext_list(&it->iE_Extensions);
    auto add_count = [&](int id, uint32_t count, int bits) -> int {
        const S1CountSplit s = s1_count_split(count, bits);
        if (bits == 15) {
            auto *v = static_cast<X2ap_COUNTValueExtended *>(
                    x2ap_add_ie(ext, id, asn1_type_x2ap_COUNTValueExtended, 1));
            if (!v)
                return -1;
            v->pDCP_SNExtended = s.sn;
            v->hFNModified = s.hfn;
        } else {
            auto *v = static_cast<X2ap_COUNTvaluePDCP_SNlength18 *>(
                    x2ap_add_ie(ext, id, asn1_type_x2ap_COUNTvaluePDCP_SNlength18, 1));
            if (!v)
                return -1;
            v->pDCP_SNlength18 = s.sn;
            v->hFNforPDCP_SNlength18 = s.hfn;
        }
        return 0;
    };
    // The two directions are matched separately: the receive SN length selects the uplink COUNT
    // and bitmap, the transmit length the downlink COUNT. With rx 15 and tx 18 the first pass adds
    // the uplink IEs and the second the downlink one; a 12-bit bearer adds nothing.
    for (int bits : {15, 18}) {
        if (st->rx_sn_bits == bits) {
            if (bitmap) {
                auto *b = static_cast<ASN1BitString *>(x2ap_add_ie(
                        ext, bits == 15 ? X2_IE_RX_STATUS_EXT : X2_IE_RX_STATUS_18,
                        bits == 15 ? asn1_type_x2ap_ReceiveStatusOfULPDCPSDUsExtended
                                   : asn1_type_x2ap_ReceiveStatusOfULPDCPSDUsPDCP_SNlength18,
                        1));
                // Unlike the basic field, the extended bitmap goes out at its own length, without
                // padding.
                if (!b || set_bitmap(b, st->bitmap, st->bitmap_len, st->bitmap_len) < 0)
                    return -1;
            }
            if (add_count(bits == 15 ? X2_IE_UL_COUNT_EXT : X2_IE_UL_COUNT_18, st->ul_count, bits) <
                0)
                return -1;
        }
        if (st->tx_sn_bits == bits &&
            add_count(bits == 15 ? X2_IE_DL_COUNT_EXT : X2_IE_DL_COUNT_18, st->dl_count, bits) < 0)
            return -1;
    }
    // Set only when something was added, so that a plain 12-bit item carries no empty extension
    // container.
    it->iE_Extensions_present = ext->count > 0;
    return 0;
}

int
x2_read_status_item(PdcpSnStatus *st, const X2ap_E_RABs_SubjectToStatusTransfer_Item *it)
{
    // The S1AP and X2AP items differ in IE identities and types, so the shared reader takes them
    // from this table. The initializers are positional and must follow the member order of
    // HoStatusItemIes.
    static const HoStatusItemIes kIes = {X2_IE_UL_COUNT_EXT,
                                         X2_IE_DL_COUNT_EXT,
                                         X2_IE_RX_STATUS_EXT,
                                         X2_IE_UL_COUNT_18,
                                         X2_IE_DL_COUNT_18,
                                         X2_IE_RX_STATUS_18,
                                         asn1_type_x2ap_COUNTValueExtended,
                                         asn1_type_x2ap_COUNTvaluePDCP_SNlength18,
                                         asn1_type_x2ap_ReceiveStatusOfULPDCPSDUsExtended,
                                         asn1_type_x2ap_ReceiveStatusOfULPDCPSDUsPDCP_SNlength18,
                                         x2ap_find_ie};
    return ho_read_status_item<X2ap_E_RABs_SubjectToStatusTransfer_Item, X2ap_COUNTValueExtended,
                               X2ap_COUNTvaluePDCP_SNlength18>(st, it, kIes);
}

/* ---- Handover Restriction List ---- */

int
x2ap_set_ho_restriction_list(X2ap_UE_ContextInformation *ctx, const uint8_t *hrl, int len)
{
    // Returns 1 when the list was added, 0 when there is none or it does not decode, and -1 when
    // building the X2AP form failed.
    if (!hrl || len <= 0)
        return 0;
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_s1ap_HandoverRestrictionList, hrl, (size_t)len, nullptr) <
                0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_s1ap_HandoverRestrictionList, v);
        return 0;
    }
    auto *s1 = static_cast<S1ap_HandoverRestrictionList *>(v);
    int ret = -1;
    // The root of both lists is the same SEQUENCE: everything but the
    // extensions goes across through its encoding.
    const uint32_t had_ext = s1->iE_Extensions_present;
    // The extensions carry different identities in the two protocols, so they are hidden from the
    // encoder here and converted one at a time below.
    s1->iE_Extensions_present = 0;
    auto *x2 = static_cast<X2ap_HandoverRestrictionList *>(x2_convert_value(
            asn1_type_s1ap_HandoverRestrictionList, s1, asn1_type_x2ap_HandoverRestrictionList));
    // The flag goes back before the value is freed, so that the free sees the value as it was
    // decoded.
    s1->iE_Extensions_present = had_ext;
    if (x2) {
        static const HrlExt map[] = {
                {261, 202, asn1_type_s1ap_NRrestrictioninEPSasSecondaryRAT,
                 asn1_type_x2ap_NRrestrictioninEPSasSecondaryRAT},
                {287, 305, asn1_type_s1ap_NRrestrictionin5GS, asn1_type_x2ap_NRrestrictionin5GS},
                {282, 301, asn1_type_s1ap_CNTypeRestrictions, asn1_type_x2ap_CNTypeRestrictions},
                {290, 332, asn1_type_s1ap_PLMNidentity, asn1_type_x2ap_PLMN_Identity},
                {270, 358, asn1_type_s1ap_UnlicensedSpectrumRestriction,
                 asn1_type_x2ap_UnlicensedSpectrumRestriction},
        };
        const ApIeList *s1ext =
                had_ext ? reinterpret_cast<const ApIeList *>(&s1->iE_Extensions) : nullptr;
        ApIeList *x2ext = ext_list(&x2->iE_Extensions);
        bool ok = true;
        for (const HrlExt &m : map) {
            const void *sv = s1ext ? s1ap_find_ie(s1ext, m.s1_id, m.s1_type) : nullptr;
            // An extension the MME did not send is simply left out; only a failed conversion or
            // append ends the loop.
            if (!sv)
                continue;
            void *xv = x2_convert_value(m.s1_type, sv, m.x2_type);
            if (!xv || s1ap_ie_list_append(x2ext, xv, m.x2_id, m.x2_type, 1) < 0) {
                ok = false;
                break;
            }
        }
        // Set on the failure path as well, so that x2 is consistent with its extension list when
        // it is freed.
        x2->iE_Extensions_present = x2ext->count > 0;
        if (ok) {
            ok = asn1_copy_value(asn1_type_x2ap_HandoverRestrictionList,
                                 &ctx->handoverRestrictionList, x2) == 0;
            ctx->handoverRestrictionList_present = ok;
        }
        if (ok) {
            // The MME's octets also travel unchanged. A target that can decode them, as
            // take_restrictions does, uses them in preference to the converted list.
            auto *c = static_cast<ASN1OctetString *>(
                    x2ap_add_ie(ext_list(&ctx->iE_Extensions), X2_IE_EPC_HRL_CONTAINER,
                                asn1_type_x2ap_EPCHandoverRestrictionListContainer, 1));
            ret = c && asn1_set_octet_string_bytes(c, hrl, (uint64_t)len) == 0 ? 1 : -1;
            ctx->iE_Extensions_present = 1;
        }
        if (x2)
            asn1_free_value(asn1_type_x2ap_HandoverRestrictionList, x2);
    }
    asn1_free_value(asn1_type_s1ap_HandoverRestrictionList, s1);
    return ret;
}

/* ---- UE history ---- */

void *
x2_ue_history_for_request(LteUeCtx *ue)
{
    // The current cell is added to a duplicate, or to an empty history if there is none, so
    // preparing a request does not alter ue->ue_history. The caller owns the returned X2AP value;
    // null means that some step failed.
    void *hist = ue->ue_history
                         ? asn1_dup_value(asn1_type_s1ap_UE_HistoryInformation, ue->ue_history)
                         : tvk_mallocz(sizeof(S1ap_UE_HistoryInformation));
    if (!hist)
        return nullptr;
    auto *h = static_cast<S1ap_UE_HistoryInformation *>(hist);
    void *x2 = nullptr;
    if (ue_history_add_current_cell(h, ue) == 0)
        x2 = x2_convert_value(asn1_type_s1ap_UE_HistoryInformation, h,
                              asn1_type_x2ap_UE_HistoryInformation);
    asn1_free_value(asn1_type_s1ap_UE_HistoryInformation, h);
    return x2;
}

void
x2_ue_history_store(LteUeCtx *ue, const X2ap_UE_HistoryInformation *hist)
{
    if (!hist || hist->count == 0)
        return;
    // Converted before anything is released, so a failed conversion leaves what the UE already
    // holds in place.
    void *s1 = x2_convert_value(asn1_type_x2ap_UE_HistoryInformation, hist,
                                asn1_type_s1ap_UE_HistoryInformation);
    if (!s1)
        return;
    ue_s1_ho_free(ue);
    ue->ue_history = s1;
}
