// The PDCP status of the S1 status transfers and the UE history: COUNT
// splits for 12-, 15- and 18-bit sequence numbers (TS 36.413 9.2.1.23,
// 9.2.1.32, 9.2.3.x: PDCP-SN and HFN of the COUNT), the receive-status
// bitmaps cut to 4096 bits in the base IE and whole in the extension IEs,
// the items through an aligned-PER round trip, and the history list of
// 16 cells (TS 36.413 9.2.1.42).
#include "common/asn1/s1ap.h"
#include "common/asn1_per.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/s1ap/s1_ho.h"
#include "l2/pdcp.h"
#include "libcutils/alloc.h"
#include "network/ap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A bitmap of @p bits with a pattern that differs in every octet.
Bytes
pattern(int bits)
{
    // Rounds up to whole octets: 100 bits need 13 octets, and 0 bits give an empty vector.
    Bytes b((size_t)(bits + 7) / 8);
    // The octets run 11, 48, 85 and so on modulo 256. Because 37 is odd, a value comes back only
    // after 256 octets, so a shifted or reordered copy shows up in the comparison.
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)(i * 37 + 11);
    return b;
}

// The item through aligned PER and back (the caller frees it).
S1ap_Bearers_SubjectToStatusTransfer_Item *
round_trip(const S1ap_Bearers_SubjectToStatusTransfer_Item *it)
{
    // Checks on the result see just what survived the encoding: the returned item is a new tree,
    // independent of the one passed in. If decoding yields nothing the result is null, which the
    // caller has to test.
    uint8_t *out = nullptr;
    const int64_t n =
            asn1_aper_encode(&out, asn1_type_s1ap_Bearers_SubjectToStatusTransfer_Item, it);
    EXPECT_GT(n, 0);
    void *v = nullptr;
    EXPECT_GT(asn1_aper_decode(&v, asn1_type_s1ap_Bearers_SubjectToStatusTransfer_Item, out,
                               (size_t)n, nullptr),
              0);
    asn1_free(out);
    return static_cast<S1ap_Bearers_SubjectToStatusTransfer_Item *>(v);
}

const void *
ext(const S1ap_Bearers_SubjectToStatusTransfer_Item *it, int id, const ASN1Type *t)
{
    if (!it->iE_Extensions_present)
        return nullptr;
    // The typed extension container is read through the generic ApIeList view, which relies on the
    // two having the same layout. The result still belongs to the item.
    return s1ap_find_ie(reinterpret_cast<const ApIeList *>(&it->iE_Extensions), id, t);
}

Bytes
bits_of(const ASN1BitString *b)
{
    // A length that isn't a multiple of 8 includes the whole last octet, so its unused low bits
    // are part of any comparison.
    return Bytes(b->buf, b->buf + (b->len + 7) / 8);
}

} // namespace

TEST(S1HoStatus, CountSplits)
{
    // {COUNT, SN bits, SN, HFN}: SN = COUNT mod 2^bits, HFN = COUNT div 2^bits.
    struct Case {
        uint32_t count;
        int bits;
        uint32_t sn, hfn;
    } cases[] = {
            {70000, 12, 368, 17},      {70000, 15, 4464, 2},        {70000, 18, 70000, 0},
            {300000, 18, 37856, 1},    {0, 12, 0, 0},               {4095, 12, 4095, 0},
            {4096, 12, 0, 1},          {0xFFFFFFFFu, 12, 4095, 0xFFFFF},
            {0xFFFFFFFFu, 15, 32767, 0x1FFFF}, {0xFFFFFFFFu, 18, 262143, 0x3FFF},
    };
    for (const Case &c : cases) {
        // For 70000 and 12 bits: 17 * 4096 = 69632 leaves 368, hence SN 368 and HFN 17. The
        // all-ones COUNT checks that neither part is cut short at the top of the 32-bit range.
        const S1CountSplit s = s1_count_split(c.count, c.bits);
        EXPECT_EQ(s.sn, c.sn) << c.count << "/" << c.bits;
        EXPECT_EQ(s.hfn, c.hfn) << c.count << "/" << c.bits;
        // The join starts from the table's values, not from the split's result, so an error that
        // both functions share can't cancel out.
        EXPECT_EQ(s1_count_join(c.sn, c.hfn, c.bits), c.count);
    }
}

TEST(S1HoStatus, ItemsBySnLength)
{
    // The bitmap sizes cover none, exactly the base IE's 4096 bits, more than it can hold, and 100
    // bits, which is shorter than the base IE and ends inside an octet.
    struct Case {
        int bits;        // SN length of both directions
        int bitmap_bits; // receive status bitmap, 0 none
    } cases[] = {{12, 0}, {12, 4096}, {15, 16384}, {18, 8192}, {18, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, bitmap " << c.bitmap_bits);
        Bytes bm = pattern(c.bitmap_bits);
        PdcpSnStatus st = {};
        st.ul_count = 70000;
        // 300000 exceeds 2^18 = 262144, so the downlink HFN is non-zero even for 18-bit SNs, while
        // 70000 gives an uplink HFN of 0 there.
        st.dl_count = 300000;
        st.tx_sn_bits = st.rx_sn_bits = (uint8_t)c.bits;
        st.bitmap = c.bitmap_bits ? bm.data() : nullptr;
        st.bitmap_len = c.bitmap_bits;
        // Allocated on the heap because asn1_free_value() below releases the structure itself as
        // well as its contents.
        auto *it = static_cast<S1ap_Bearers_SubjectToStatusTransfer_Item *>(
                tvk_mallocz(sizeof(S1ap_Bearers_SubjectToStatusTransfer_Item)));
        ASSERT_EQ(s1_fill_status_item(it, 5, &st), 0);
        S1ap_Bearers_SubjectToStatusTransfer_Item *d = round_trip(it);
        asn1_free_value(asn1_type_s1ap_Bearers_SubjectToStatusTransfer_Item, it);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->e_RAB_ID, 5);
        // The base IEs: the 12-bit split of both COUNTs.
        EXPECT_EQ(d->uL_COUNTvalue.pDCP_SN, 70000u % 4096);
        EXPECT_EQ(d->uL_COUNTvalue.hFN, 70000u / 4096);
        EXPECT_EQ(d->dL_COUNTvalue.pDCP_SN, 300000u % 4096);
        EXPECT_EQ(d->dL_COUNTvalue.hFN, 300000u / 4096);
        // The base bitmap: 4096 bits, the first ones of ours, zero after.
        EXPECT_EQ(d->receiveStatusofULPDCPSDUs_present != 0, c.bitmap_bits > 0);
        if (c.bitmap_bits) {
            // The base bitmap has a fixed size, so even the 100-bit case arrives as 4096 bits.
            ASSERT_EQ(d->receiveStatusofULPDCPSDUs.len, 4096u);
            Bytes want(512, 0);
            const int n = c.bitmap_bits < 4096 ? c.bitmap_bits : 4096;
            // Bits count from the most significant one: bit 10 is mask 0x20 of octet 1. For 100
            // bits this copies 12 whole octets and the upper half of the thirteenth, and leaves
            // the rest zero.
            for (int i = 0; i < n; i++)
                if (bm[(size_t)i / 8] & (0x80 >> (i % 8)))
                    want[(size_t)i / 8] |= (uint8_t)(0x80 >> (i % 8));
            EXPECT_EQ(bits_of(&d->receiveStatusofULPDCPSDUs), want);
        }
        // The extension IEs of the longer SNs.
        const auto *ul15 = static_cast<const S1ap_COUNTValueExtended *>(
                ext(d, 179, asn1_type_s1ap_COUNTValueExtended));
        const auto *dl15 = static_cast<const S1ap_COUNTValueExtended *>(
                ext(d, 180, asn1_type_s1ap_COUNTValueExtended));
        const auto *ul18 = static_cast<const S1ap_COUNTvaluePDCP_SNlength18 *>(
                ext(d, 217, asn1_type_s1ap_COUNTvaluePDCP_SNlength18));
        const auto *dl18 = static_cast<const S1ap_COUNTvaluePDCP_SNlength18 *>(
                ext(d, 218, asn1_type_s1ap_COUNTvaluePDCP_SNlength18));
        const auto *bm15 = static_cast<const ASN1BitString *>(
                ext(d, 181, asn1_type_s1ap_ReceiveStatusOfULPDCPSDUsExtended));
        const auto *bm18 = static_cast<const ASN1BitString *>(
                ext(d, 219, asn1_type_s1ap_ReceiveStatusOfULPDCPSDUsPDCP_SNlength18));
        // Only the extensions of the SN length in use may appear, and a bitmap extension
        // additionally needs a bitmap; 12-bit SNs fit the base IEs and get none.
        EXPECT_EQ(ul15 != nullptr, c.bits == 15);
        EXPECT_EQ(dl15 != nullptr, c.bits == 15);
        EXPECT_EQ(ul18 != nullptr, c.bits == 18);
        EXPECT_EQ(dl18 != nullptr, c.bits == 18);
        EXPECT_EQ(bm15 != nullptr, c.bits == 15 && c.bitmap_bits > 0);
        EXPECT_EQ(bm18 != nullptr, c.bits == 18 && c.bitmap_bits > 0);
        if (ul15 && dl15) {
            EXPECT_EQ(ul15->pDCP_SNExtended, 70000u % 32768);
            EXPECT_EQ(ul15->hFNModified, 70000u / 32768);
            EXPECT_EQ(dl15->pDCP_SNExtended, 300000u % 32768);
            EXPECT_EQ(dl15->hFNModified, 300000u / 32768);
        }
        if (ul18 && dl18) {
            EXPECT_EQ(ul18->pDCP_SNlength18, 70000u % 262144);
            EXPECT_EQ(ul18->hFNforPDCP_SNlength18, 70000u / 262144);
            EXPECT_EQ(dl18->pDCP_SNlength18, 300000u % 262144);
            EXPECT_EQ(dl18->hFNforPDCP_SNlength18, 300000u / 262144);
        }
        for (const ASN1BitString *b : {bm15, bm18}) {
            if (!b)
                continue;
            ASSERT_EQ(b->len, (uint64_t)c.bitmap_bits) << "the whole bitmap";
            Bytes got = bits_of(b);
            Bytes want = bm;
            // For 100 bits, 100 & 7 is 4 and 0xFF00 >> 4 cast to an octet is 0xF0. The pattern
            // also fills the four unused low bits, which the bit string doesn't carry, so they are
            // cleared before comparing.
            if (c.bitmap_bits & 7)
                want.back() &= (uint8_t)(0xFF00 >> (c.bitmap_bits & 7));
            EXPECT_EQ(got, want);
        }

        // The target reads back what the source had.
        PdcpSnStatus back;
        ASSERT_EQ(s1_read_status_item(&back, d), 0);
        EXPECT_EQ(back.ul_count, 70000u);
        EXPECT_EQ(back.dl_count, c.bits == 12 ? 300000u : 300000u);
        EXPECT_EQ(back.rx_sn_bits, c.bits);
        EXPECT_EQ(back.tx_sn_bits, c.bits);
        // With 12-bit SNs the base bitmap is the only source, so the reader can't tell how many
        // bits were meant and reports 4096. The longer SNs get their exact length back from the
        // extension.
        EXPECT_EQ(back.bitmap_len, c.bits == 12 && c.bitmap_bits ? 4096 : c.bitmap_bits);
        // The bitmap read back is an allocation of its own that the caller has to free, separate
        // from the decoded item.
        tvk_free(back.bitmap);
        asn1_free_value(asn1_type_s1ap_Bearers_SubjectToStatusTransfer_Item, d);
    }
}

TEST(S1HoStatus, UeHistoryKeepsSixteenCurrentFirst)
{
    auto enb = std::make_unique<EnbCtx>();
    auto cell = std::make_unique<CellCommon>();
    auto ue = std::make_unique<LteUeCtx>();
    const uint8_t plmn[3] = {0x00, 0x10, 0x1F};
    memcpy(enb->plmn, plmn, 3);
    cell->cell_identity = 0x1A2D001;
    ue->c.enb = enb.get();
    ue->c.cell_common = cell.get();

    S1ap_UE_HistoryInformation h = {};
    // 16 cells visited before, identities 1 (most recent) .. 16.
    for (uint32_t id = 16; id >= 1; id--) {
        // Every call puts its cell at the front, so adding 16 first and 1 last leaves identity 1
        // as the most recent. Equal tti and alloc_time make these stays zero seconds long.
        cell->cell_identity = id;
        enb->tti = 0;
        ue->c.alloc_time = 0;
        ASSERT_EQ(ue_history_add_current_cell(&h, ue.get()), 0);
    }
    ASSERT_EQ(h.count, 16u);
    // Now 1.5 s in the current cell: 2 s (rounded up).
    cell->cell_identity = 0x1A2D001;
    // The stay is the difference between tti and alloc_time in milliseconds: 2500 - 1000 = 1500
    // ms, reported as 2 s.
    ue->c.alloc_time = 1000;
    enb->tti = 2500;
    ASSERT_EQ(ue_history_add_current_cell(&h, ue.get()), 0);
    // The list was already full, so the oldest entry, identity 16, has to drop out; the entries
    // after the current cell are then 1 to 15.
    ASSERT_EQ(h.count, 16u);
    auto cell_of = [&](size_t i) {
        uint8_t p[3];
        uint32_t id = 0;
        EXPECT_EQ(h.elems[i].choice, 0u);
        s1ap_get_eutran_cgi(p, &id, &h.elems[i].u.e_UTRAN_Cell.global_Cell_ID);
        EXPECT_EQ(memcmp(p, plmn, 3), 0);
        return id;
    };
    EXPECT_EQ(cell_of(0), 0x1A2D001u);
    EXPECT_EQ(h.elems[0].u.e_UTRAN_Cell.time_UE_StayedInCell, 2u);
    EXPECT_EQ(h.elems[0].u.e_UTRAN_Cell.cellType.cell_Size, 2u); // medium
    for (size_t i = 1; i < 16; i++)
        EXPECT_EQ(cell_of(i), (uint32_t)i) << "entry " << i;
    // A long stay is capped at 4095 s.
    enb->tti = 5000000;
    ASSERT_EQ(ue_history_add_current_cell(&h, ue.get()), 0);
    EXPECT_EQ(h.elems[0].u.e_UTRAN_Cell.time_UE_StayedInCell, 4095u);
    // The list encodes (SIZE (1..16)).
    uint8_t *out = nullptr;
    EXPECT_GT(asn1_aper_encode(&out, asn1_type_s1ap_UE_HistoryInformation, &h), 0);
    asn1_free(out);
    // The list itself is a local variable, so just its contents are freed.
    asn1_free_contents(asn1_type_s1ap_UE_HistoryInformation, &h);
}
