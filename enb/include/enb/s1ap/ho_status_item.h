/// The reading of one bearer's PDCP SN status item of a status transfer,
/// shared by S1AP and X2AP: both protocols carry the 12-bit COUNTs and the
/// bitmap in the item and the 15- and 18-bit forms in its extensions, with
/// the same shapes under their own type names and IE identifiers.
#pragma once

#include "common/asn1.h"
#include "enb/s1ap/s1_ho.h"
#include "l2/pdcp.h"
#include "libcutils/alloc.h"
#include "network/ap.h"

#include <initializer_list>
#include <string.h>

/// Copies the receive-status bitmap @p bm (null or empty: none) into @p st
/// (tvk_malloc). @return 0, or -1 when memory runs out.
static inline int
ho_status_copy_bitmap(PdcpSnStatus *st, const ASN1BitString *bm)
{
    if (!bm || bm->len <= 0 || !bm->buf)
        return 0;
    const size_t octets = (size_t)((bm->len + 7) / 8);
    st->bitmap = static_cast<uint8_t *>(tvk_malloc(octets));
    if (!st->bitmap)
        return -1;
    memcpy(st->bitmap, bm->buf, octets);
    st->bitmap_len = (int32_t)bm->len;
    return 0;
}

/// The extension IEs of one protocol's status item.
struct HoStatusItemIes {
    int ul_ext, dl_ext, rx_ext; ///< 15-bit COUNTs and bitmap
    int ul_18, dl_18, rx_18;    ///< 18-bit COUNTs and bitmap
    const ASN1Type *count_ext, *count_18, *rx_ext_type, *rx_18_type;
    void *(*find)(const ApIeList *list, int id, const ASN1Type *type);
};

/// Fills @p st from @p it: the COUNTs of the longest form present and the
/// receive-status bitmap (copied, tvk_malloc). @return 0, or -1 when memory
/// runs out.
template <class Item, class CountExt, class Count18>
int
ho_read_status_item(PdcpSnStatus *st, const Item *it, const HoStatusItemIes &x)
{
    memset(st, 0, sizeof(*st));
    st->ul_count = s1_count_join(it->uL_COUNTvalue.pDCP_SN, it->uL_COUNTvalue.hFN, 12);
    st->dl_count = s1_count_join(it->dL_COUNTvalue.pDCP_SN, it->dL_COUNTvalue.hFN, 12);
    st->tx_sn_bits = st->rx_sn_bits = 12;
    const ASN1BitString *bm =
            it->receiveStatusofULPDCPSDUs_present ? &it->receiveStatusofULPDCPSDUs : nullptr;
    const ApIeList *ext = it->iE_Extensions_present
                                  ? reinterpret_cast<const ApIeList *>(&it->iE_Extensions)
                                  : nullptr;
    if (ext) {
        for (int bits : {15, 18}) {
            const int ul_id = bits == 15 ? x.ul_ext : x.ul_18;
            const int dl_id = bits == 15 ? x.dl_ext : x.dl_18;
            const ASN1Type *ct = bits == 15 ? x.count_ext : x.count_18;
            for (int dir = 0; dir < 2; dir++) {
                const void *v = x.find(ext, dir ? dl_id : ul_id, ct);
                if (!v)
                    continue;
                uint32_t sn, hfn;
                if (bits == 15) {
                    const auto *c = static_cast<const CountExt *>(v);
                    sn = c->pDCP_SNExtended;
                    hfn = c->hFNModified;
                } else {
                    const auto *c = static_cast<const Count18 *>(v);
                    sn = c->pDCP_SNlength18;
                    hfn = c->hFNforPDCP_SNlength18;
                }
                if (dir) {
                    st->dl_count = s1_count_join(sn, hfn, bits);
                    st->tx_sn_bits = (uint8_t)bits;
                } else {
                    st->ul_count = s1_count_join(sn, hfn, bits);
                    st->rx_sn_bits = (uint8_t)bits;
                }
            }
            if (const auto *b = static_cast<const ASN1BitString *>(
                        x.find(ext, bits == 15 ? x.rx_ext : x.rx_18,
                               bits == 15 ? x.rx_ext_type : x.rx_18_type)))
                bm = b;
        }
    }
    return ho_status_copy_bitmap(st, bm);
}
