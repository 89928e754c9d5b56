// Paging records of a cell: paging frame, i_s and list for every nB and T
// recomputed here from TS 36.304 clause 7.1 (and 7.2 for the occasion
// subframes), BR narrowbands (36.304 7.1 PNB) and wake-up-signal groups, one
// record per UE_ID and identity, records switched off by kind.
#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/common_pdsch.h"
#include "libcutils/alloc.h"
#include "network/s1ap.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace
{

// TS 36.304 7.1 with nB given as a fraction of T: nB = T * num / den.
struct Ref {
    int pf, i_s, n, ns;
};

Ref
reference(int t, int num, int den, int ue_id)
{
    // N = min(T, nB), Ns = max(1, nB / T).
    const int nb = t * num / den; // T is at least 32, den at most 256: nB >= 1 for these cells
    const int n = nb < t ? (nb > 0 ? nb : 1) : t;
    const int ns = num / den > 1 ? num / den : 1;
    Ref r;
    r.n = n;
    r.ns = ns;
    r.pf = (t / n) * (ue_id % n);
    r.i_s = (ue_id / n) % ns;
    return r;
}

// 36.304 7.2 subframe patterns (FDD).
int
fdd_subframe(int ns, int i_s)
{
    static const int po[3][4] = {{9, -1, -1, -1}, {4, 9, -1, -1}, {0, 4, 5, 9}};
    return po[ns == 4 ? 2 : ns == 2 ? 1 : 0][i_s];
}

struct PagingCell : ::testing::Test {
    LteCell *cell = nullptr;
    LteRrc_SystemInformationBlockType2 *sib2 = nullptr;

    void SetUp() override
    {
        cell = tvk_new<LteCell>();
        ASSERT_NE(cell, nullptr);
        sib2 = static_cast<LteRrc_SystemInformationBlockType2 *>(
                asn1_new_value(asn1_type_lte_rrc_SystemInformationBlockType2));
        ASSERT_NE(sib2, nullptr);
        cell->bcch.sib2 = sib2;
        set_nb(2); // T
    }
    void TearDown() override
    {
        cell_paging_records_free(cell);
        asn1_free_value(asn1_type_lte_rrc_SystemInformationBlockType2, sib2);
        tvk_free(cell);
    }
    void set_nb(int g)
    {
        sib2->radioResourceConfigCommon.pcch_Config.nB = (uint32_t)g;
    }
    void enable_br(int narrowbands)
    {
        cell->br_enabled = 1;
        auto &rc = sib2->radioResourceConfigCommon;
        rc.pcch_Config_v1310_present = 1;
        rc.pcch_Config_v1310.paging_narrowBands_r13 = (uint32_t)narrowbands;
    }
    int list_of(const PagingRecord *r) const
    {
        for (int i = 0; i < PAGING_LISTS; i++) {
            const ListHead *h = &cell->paging_lists[i];
            if (!h->next)
                continue;
            for (const ListHead *p = h->next; p != h; p = p->next)
                if (p == &r->link)
                    return i;
        }
        return -1;
    }
    int queued() const
    {
        int n = 0;
        for (const ListHead &h : cell->paging_lists)
            if (h.next)
                for (const ListHead *p = h.next; p != &h; p = p->next)
                    n++;
        return n;
    }
};

PagingUeIdentity
s_tmsi(uint8_t mmec, uint32_t m_tmsi)
{
    PagingUeIdentity id = {};
    id.type = PAGING_ID_S_TMSI;
    id.u.s_tmsi.mmec = mmec;
    id.u.s_tmsi.m_tmsi = m_tmsi;
    return id;
}

PagingRecord *
add(LteCell *c, int ue_id, const PagingUeIdentity &id, int cycle_exp, int kind = 0,
    int cn_domain = 0, int wus = 0, int gwus = 255, const PagingEdrx *edrx = nullptr)
{
    return cell_add_paging_record(c, ue_id, &id, cn_domain, kind, edrx, cycle_exp, wus, gwus, 0);
}

TEST_F(PagingCell, WorkedExamples)
{
    // T 128, nB = T, UE_ID 1000: frame 104, i_s 0, list 8.
    set_nb(2);
    PagingRecord *r = add(cell, 1000, s_tmsi(1, 1), 7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pf, 104);
    EXPECT_EQ(r->i_s, 0);
    EXPECT_EQ(list_of(r), 8);
    // T 32, fourT, UE_ID 77: frame 13, i_s 2, FDD subframe 5.
    set_nb(0);
    r = add(cell, 77, s_tmsi(1, 2), 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pf, 13);
    EXPECT_EQ(r->i_s, 2);
    EXPECT_EQ(paging_occasion_subframe(0, 4, r->i_s), 5);
    // T 256, oneEighthT, UE_ID 40: N = 32, frame 64, i_s 0.
    set_nb(5);
    r = add(cell, 40, s_tmsi(1, 3), 8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pf, 64);
    EXPECT_EQ(r->i_s, 0);
    EXPECT_EQ(list_of(r), 0);
}

TEST_F(PagingCell, EveryNbAndCycleFollowsTs36304)
{
    // nB index g: 4T, 2T, T, T/2 .. T/32 as num/den.
    const int num[8] = {4, 2, 1, 1, 1, 1, 1, 1}, den[8] = {1, 1, 1, 2, 4, 8, 16, 32};
    for (int g = 0; g < 8; g++) {
        set_nb(g);
        for (int c = 5; c <= 8; c++) {
            const int t = 1 << c;
            for (int ue_id = 0; ue_id < 1024; ue_id += 7) {
                const Ref ref = reference(t, num[g], den[g], ue_id);
                PagingRecord *r = add(cell, ue_id, s_tmsi(2, (uint32_t)ue_id), c);
                ASSERT_NE(r, nullptr);
                ASSERT_EQ(r->pf, ref.pf) << g << " " << t << " " << ue_id;
                ASSERT_EQ(r->i_s, ref.i_s) << g << " " << t << " " << ue_id;
                ASSERT_EQ(r->pf_log2, c);
                ASSERT_EQ(list_of(r), ref.pf % 32);
                ASSERT_GE(fdd_subframe(ref.ns, ref.i_s), 0);
            }
            cell_paging_records_free(cell);
        }
    }
}

TEST_F(PagingCell, SameIdentityTwiceKeepsOneRecordWithTheLatestDomain)
{
    PagingRecord *a = add(cell, 300, s_tmsi(7, 0xABCDEF01), 7, 0, 0);
    PagingRecord *b = add(cell, 300, s_tmsi(7, 0xABCDEF01), 7, 0, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(b->cn_domain, 1);
    // Another M-TMSI, or another UE_ID: a record of its own.
    add(cell, 300, s_tmsi(7, 0xABCDEF02), 7);
    add(cell, 300 + 128, s_tmsi(7, 0xABCDEF01), 7);
    EXPECT_EQ(queued(), 3);
    // IMSI identities compare by their digits.
    PagingUeIdentity i1 = {}, i2 = {};
    i1.type = i2.type = PAGING_ID_IMSI;
    strcpy(i1.u.imsi, "001010123456789");
    strcpy(i2.u.imsi, "001010123456789");
    EXPECT_TRUE(paging_identity_equal(&i1, &i2));
    i2.u.imsi[14] = '8';
    EXPECT_FALSE(paging_identity_equal(&i1, &i2));
    PagingUeIdentity n1 = {}, n2 = {};
    n1.type = n2.type = PAGING_ID_5G_S_TMSI;
    n1.u.s_tmsi_5g.amf_set_ptr = n2.u.s_tmsi_5g.amf_set_ptr = 0x123456;
    n1.u.s_tmsi_5g.tmsi = n2.u.s_tmsi_5g.tmsi = 99;
    EXPECT_TRUE(paging_identity_equal(&n1, &n2));
    EXPECT_FALSE(paging_identity_equal(&n1, &i1));
}

TEST_F(PagingCell, KindsSwitchedOff)
{
    // No BR paging in the cell: a BR record is not added.
    EXPECT_EQ(add(cell, 5, s_tmsi(1, 5), 7, PAGING_KIND_BR), nullptr);
    // Normal paging off.
    cell->paging_normal_off = 1;
    EXPECT_EQ(add(cell, 5, s_tmsi(1, 5), 7), nullptr);
    enable_br(2);
    EXPECT_NE(add(cell, 5, s_tmsi(1, 5), 7, PAGING_KIND_BR), nullptr);
    EXPECT_EQ(queued(), 1);
}

TEST_F(PagingCell, BrNarrowbandsAndOccasions)
{
    const int narrowbands = 4;
    enable_br(narrowbands);
    set_nb(1); // 2T: Ns = 2
    cell->paging_br_offset = 3;
    for (int c : {5, 7}) {
        const int t = 1 << c;
        for (int ue_id = 0; ue_id < 1024; ue_id += 13) {
            const Ref ref = reference(t, 2, 1, ue_id);
            PagingRecord *r = add(cell, ue_id, s_tmsi(3, (uint32_t)ue_id), c, PAGING_KIND_BR);
            ASSERT_NE(r, nullptr);
            // PNB = floor(UE_ID / (N x Ns)) mod Nn.
            EXPECT_EQ(r->br_nb, (ue_id / (ref.n * ref.ns)) % narrowbands) << ue_id;
            EXPECT_EQ(r->pf, ref.pf);
            const int frame = ((ref.pf - 3) % t + t) % t;
            EXPECT_EQ(r->br_po_frame, frame);
            EXPECT_EQ(r->br_po_sf, fdd_subframe(ref.ns, ref.i_s));
            EXPECT_EQ(list_of(r), frame % 32);
            EXPECT_EQ(r->br_level, 1);
        }
        cell_paging_records_free(cell);
    }
    // nB-v1310 one256thT: with T 256 a single paging frame, N = 1.
    sib2->radioResourceConfigCommon.pcch_Config_v1310.nB_v1310_present = 1;
    sib2->radioResourceConfigCommon.pcch_Config_v1310.nB_v1310 = 2;
    cell->paging_br_offset = 0;
    PagingRecord *r = add(cell, 777, s_tmsi(3, 1), 8, PAGING_KIND_BR);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pf, 0);
    EXPECT_EQ(r->br_nb, 777 % narrowbands);
}

TEST_F(PagingCell, WakeUpSignalGroups)
{
    enable_br(1);
    WusConfig &w = cell->cell_common.wus;
    w.resources = 2;
    w.prob_threshold = 3; // groups above 2 x 3 + 4 = 10
    w.group_mode = 2;
    struct Case {
        int wus, gwus;
        uint8_t level, flag;
    } cases[] = {
            {1, 11, 2, 1}, {1, 10, 1, 0}, {1, 255, 1, 0}, {0, 20, 1, 0},
    };
    int k = 0;
    for (const Case &c : cases) {
        PagingRecord *r = add(cell, 100 + k, s_tmsi(9, (uint32_t)k), 7, PAGING_KIND_BR, 0, c.wus,
                              c.gwus);
        k++;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->br_level, c.level) << c.gwus;
        EXPECT_EQ(r->br_level_flag, c.flag) << c.gwus;
        EXPECT_EQ(r->wus, c.wus);
    }
    // One resource only: no second group.
    w.resources = 1;
    PagingRecord *r = add(cell, 200, s_tmsi(9, 200), 7, PAGING_KIND_BR, 0, 1, 50);
    EXPECT_EQ(r->br_level, 1);
    // The second group setting 1: no level flag.
    w.resources = 2;
    w.group_mode = 1;
    r = add(cell, 201, s_tmsi(9, 201), 7, PAGING_KIND_BR, 0, 1, 50);
    EXPECT_EQ(r->br_level, 2);
    EXPECT_EQ(r->br_level_flag, 0);
}

TEST_F(PagingCell, EdrxRepetitionFactor)
{
    enable_br(1);
    cell->paging_br_rep_exp = 3;
    PagingEdrx long_cycle = {2048, 0, 255}, short_cycle = {512, 0, 100};
    PagingRecord *r = add(cell, 1, s_tmsi(1, 1), 8, PAGING_KIND_BR, 0, 0, 255, &long_cycle);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->br_rep, 8);
    EXPECT_EQ(r->edrx_cycle, 2048);
    r = add(cell, 2, s_tmsi(1, 2), 8, PAGING_KIND_BR, 0, 0, 255, &short_cycle);
    EXPECT_EQ(r->br_rep, 1);
}

} // namespace
