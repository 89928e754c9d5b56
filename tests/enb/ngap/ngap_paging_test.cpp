// NGAP Paging at the ng-eNB (TS 38.413 8.5.1, TS 36.304 7): the test AMF
// pages a 5G-S-TMSI and the LTE cells that serve a listed tracking area
// queue paging records with the UE_ID, identity, cycle, eDRX, wake-up signal
// and access type the request and the UE's paging capability give. On the
// gNB association the NR cells of the listed tracking areas are asked, with
// the UE's DRX, its NR eDRX (TS 38.304 7.4) and its NR paging bands.
#include "ng_test_amf.h"

#include "common/asn1/nr_rrc.h"
#include "enb/lte_mac/common_pdsch.h"

using namespace ng_test;
using rrc_test::Bytes;

namespace
{

// The paged UE: AMF set 0x3C1, AMF pointer 5, 5G-TMSI 0x12345678.
constexpr uint32_t kSet = 0x3C1, kPtr = 5, kTmsi = 0x12345678;

// The 32-bit FCS of TS 36.304 7.3 (generator 0x04C11DB7, most significant
// bit first, register preset to ones, ones complement of the remainder),
// bit by bit.
uint32_t
crc32_ref(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= (uint32_t)p[i] << 24;
        for (int k = 0; k < 8; k++)
            c = (c << 1) ^ (0x04C11DB7u & (0u - (c >> 31)));
    }
    return ~c;
}

struct Rec {
    int cell;
    int ue_id, cycle_exp, edrx_cycle, ptw_start, ptw_end, wus, non_3gpp;
    int kind;
    Bytes id;
};

struct NgPaging : NgTestAmf {
    static inline std::vector<NgapPaging> asked; ///< every request handed to a cell
    static void page(void *opaque, int cell, const NgapPaging *p)
    {
        asked.push_back(*p);
        enb_ngap_page(opaque, cell, p);
    }
    void before_start() override
    {
        asked.clear();
        ng.ops.page = page;
        ng.opaque = enb;
        for (int i = 0; i < 2; i++) {
            ng_cells[i].band = 7;
            ng_cells[i].default_paging_cycle = 7; // rf128
            ng_cells[i].wus_gap_ms = 0;
        }
        ng_cells[1].edrx = 1;
        ng_cells[1].band = 3;
    }
    void TearDown() override
    {
        for (LteCell *c : cells)
            cell_paging_records_free(c);
        NgTestAmf::TearDown();
    }

    /// Every record queued on the cells, then cleared.
    std::vector<Rec> take()
    {
        std::vector<Rec> v;
        for (int c = 0; c < 2; c++) {
            for (int l = 0; l < PAGING_LISTS; l++) {
                ListHead *h = &cells[c]->paging_lists[l];
                if (!h->next)
                    continue;
                PagingRecord *r;
                list_for_each_entry(r, h, link)
                {
                    v.push_back({c, r->ue_id, r->pf_log2, r->edrx_cycle, r->ptw_start, r->ptw_end,
                                 r->wus, r->non_3gpp, r->kind, Bytes(r->id, r->id + r->id_len)});
                }
            }
            cell_paging_records_free(cells[c]);
        }
        return v;
    }

    struct Opts {
        bool identity = true, tais = true;
        uint32_t tac = kTac;
        int drx = -1;                  ///< PagingDRX index
        int edrx = -1, ptw = -1;       ///< EUTRA-PagingeDRXInformation
        Bytes cap;                     ///< UERadioCapabilityForPagingOfEUTRA
        Bytes nb_cap;                  ///< UERadioCapabilityForPagingOfNB-IoT
        int nb_drx = -1;               ///< NB-IoT-PagingDRX index
        int nb_edrx = -1, nb_ptw = -1; ///< NB-IoT-Paging-eDRXInfo
        bool non_3gpp = false;         ///< PagingOrigin
        int nr_edrx = -1, nr_ptw = -1; ///< NR-PagingeDRXInformation
        Bytes nr_cap;                  ///< UERadioCapabilityForPagingOfNR
    };
    template <typename F> static Opts with(F f)
    {
        Opts o;
        f(o);
        return o;
    }
    static AmfPdu paging(const Opts &o)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 24, asn1_type_ngap_Paging, 1);
        if (o.identity) {
            auto *id = p.add<Ngap_UEPagingIdentity>(115, asn1_type_ngap_UEPagingIdentity, 1);
            id->choice = 0;
            set_bit_string(&id->u.fiveG_S_TMSI.aMFSetID, 10, kSet);
            set_bit_string(&id->u.fiveG_S_TMSI.aMFPointer, 6, kPtr);
            const uint8_t t[4] = {0x12, 0x34, 0x56, 0x78};
            asn1_set_octet_string_bytes(&id->u.fiveG_S_TMSI.fiveG_TMSI, t, 4);
        }
        if (o.drx >= 0)
            *p.add<uint32_t>(50, asn1_type_ngap_PagingDRX, 1) = (uint32_t)o.drx;
        if (o.tais) {
            auto *l = p.add<Ngap_TAIListForPaging>(103, asn1_type_ngap_TAIListForPaging, 1);
            auto *it = grow(l);
            ap_set_plmn(&it->tAI.pLMNIdentity, kPlmn);
            const uint8_t tac[3] = {(uint8_t)(o.tac >> 16), (uint8_t)(o.tac >> 8), (uint8_t)o.tac};
            asn1_set_octet_string_bytes(&it->tAI.tAC, tac, 3);
        }
        if (o.non_3gpp)
            *p.add<uint32_t>(51, asn1_type_ngap_PagingOrigin, 1) = 0;
        if (!o.cap.empty() || !o.nb_cap.empty() || !o.nr_cap.empty()) {
            auto *c = p.add<Ngap_UERadioCapabilityForPaging>(
                    118, asn1_type_ngap_UERadioCapabilityForPaging, 1);
            if (!o.nr_cap.empty()) {
                c->uERadioCapabilityForPagingOfNR_present = 1;
                asn1_set_octet_string_bytes(&c->uERadioCapabilityForPagingOfNR, o.nr_cap.data(),
                                            o.nr_cap.size());
            }
            if (!o.cap.empty()) {
                c->uERadioCapabilityForPagingOfEUTRA_present = 1;
                asn1_set_octet_string_bytes(&c->uERadioCapabilityForPagingOfEUTRA, o.cap.data(),
                                            o.cap.size());
            }
            if (!o.nb_cap.empty()) {
                c->iE_Extensions_present = 1;
                auto *nb = static_cast<ASN1OctetString *>(
                        ngap_add_ie(reinterpret_cast<ApIeList *>(&c->iE_Extensions), 214,
                                    asn1_type_ngap_UERadioCapabilityForPagingOfNB_IoT, 1));
                asn1_set_octet_string_bytes(nb, o.nb_cap.data(), o.nb_cap.size());
            }
        }
        if (o.nb_drx >= 0)
            *p.add<uint32_t>(202, asn1_type_ngap_NB_IoT_PagingDRX, 1) = (uint32_t)o.nb_drx;
        if (o.nb_edrx >= 0) {
            auto *e = p.add<Ngap_NB_IoT_Paging_eDRXInfo>(203, asn1_type_ngap_NB_IoT_Paging_eDRXInfo,
                                                         1);
            e->nB_IoT_Paging_eDRXCycle = (uint32_t)o.nb_edrx;
            if (o.nb_ptw >= 0) {
                e->nB_IoT_Paging_TimeWindow_present = 1;
                e->nB_IoT_Paging_TimeWindow = (uint32_t)o.nb_ptw;
            }
        }
        if (o.nr_edrx >= 0) {
            auto *e = p.add<Ngap_NR_PagingeDRXInformation>(
                    332, asn1_type_ngap_NR_PagingeDRXInformation, 1);
            e->nR_paging_eDRX_Cycle = (uint32_t)o.nr_edrx;
            if (o.nr_ptw >= 0) {
                e->nR_paging_Time_Window_present = 1;
                e->nR_paging_Time_Window = (uint32_t)o.nr_ptw;
            }
        }
        if (o.edrx >= 0) {
            auto *e = p.add<Ngap_EUTRA_PagingeDRXInformation>(
                    223, asn1_type_ngap_EUTRA_PagingeDRXInformation, 1);
            e->eUTRA_paging_eDRX_Cycle = (uint32_t)o.edrx;
            if (o.ptw >= 0) {
                e->eUTRA_paging_Time_Window_present = 1;
                e->eUTRA_paging_Time_Window = (uint32_t)o.ptw;
            }
        }
        return p;
    }
    /// An E-UTRA UERadioPagingInformation around UE-RadioPagingInfo-r12
    /// @p info, with the band list and release-16 mark given.
    static Bytes capability(const std::string &info, const std::string &bands, bool r16)
    {
        const Bytes inner = rrc_test::encode_text(asn1_type_lte_rrc_UE_RadioPagingInfo_r12, info);
        std::string ext;
        if (!bands.empty() || r16) {
            ext = ", nonCriticalExtension { ";
            if (!bands.empty())
                ext += "supportedBandListEUTRAForPaging-r13 { " + bands + " }";
            if (r16)
                ext += std::string(bands.empty() ? "" : ", ") +
                       "nonCriticalExtension { accessStratumRelease-r16 true }";
            ext += " }";
        }
        return rrc_test::encode_text(asn1_type_lte_rrc_UERadioPagingInformation,
                                     "{ criticalExtensions c1: ueRadioPagingInformation-r12: { "
                                     "ue-RadioPagingInfo-r12 '" +
                                             rrc_test::hex(inner) + "'H" + ext + " } }");
    }
    uint64_t drops()
    {
        return cevent_get(&enb_counters, CEV_NG_PAGING_DROPS); // a base-station event
    }
};

// The 48-bit 5G-S-TMSI: AMF set (10 bits), AMF pointer (6 bits), 5G-TMSI.
const Bytes kId = {(uint8_t)(kSet >> 2), (uint8_t)((kSet & 3) << 6 | kPtr), 0x12, 0x34, 0x56, 0x78};

} // namespace

TEST_F(NgPaging, RecordsInTheServingCellsWithDrxAndEdrx)
{
    // The reference FCS itself: the published check value of this CRC.
    ASSERT_EQ(crc32_ref(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xFC891918u);
    // Both cells serve the tracking area: UE_ID is the 5G-TMSI mod 1024, the
    // cycle the cell's 128 frames.
    ASSERT_TRUE(amf_send(paging(Opts()), false));
    std::vector<Rec> r = take();
    ASSERT_EQ(r.size(), 2u);
    for (int c = 0; c < 2; c++) {
        EXPECT_EQ(r[c].cell, c);
        EXPECT_EQ(r[c].ue_id, (int)(kTmsi % 1024));
        EXPECT_EQ(r[c].cycle_exp, 7);
        EXPECT_EQ(r[c].id, kId);
        EXPECT_EQ(r[c].edrx_cycle, 0);
        EXPECT_EQ(r[c].non_3gpp, 0);
    }
    // The UE's shorter DRX (v32) wins; a longer one (v256) does not.
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) { o.drx = 0; })), false));
    r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cycle_exp, 5);
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) { o.drx = 3; })), false));
    r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cycle_exp, 7);

    // eDRX hfhalf: a 512-frame cycle where the cell allows eDRX (cell 1).
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) { o.edrx = 0; })), false));
    r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cycle_exp, 7);
    EXPECT_EQ(r[1].cycle_exp, 9);
    EXPECT_EQ(r[1].edrx_cycle, 0);
    // hf2 without a paging time window: no eDRX.
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) { o.edrx = 2; })), false));
    r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].edrx_cycle, 0);
    EXPECT_EQ(r[1].cycle_exp, 7);
    // hf4 (4096 frames) with window index 3: the hashed window start
    // (TS 36.304 7.3: the 10 most significant bits of the CRC-32 of the
    // 5G-TMSI), in the eDRX cell only.
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) {
                             o.edrx = 3;
                             o.ptw = 3;
                         })),
                         false));
    r = take();
    ASSERT_EQ(r.size(), 2u);
    const uint8_t be[4] = {0x12, 0x34, 0x56, 0x78};
    const uint32_t h = crc32_ref(be, 4) >> 22, n = 4096 / 1024;
    const int start = (int)((h % n) * 1024 + ((h / n) % 4) * 256);
    EXPECT_EQ(r[0].edrx_cycle, 0);
    EXPECT_EQ(r[1].edrx_cycle, 4096);
    EXPECT_EQ(r[1].ptw_start, start);
    EXPECT_EQ(r[1].ptw_end, (start + 128 * 3 + 127) % 4096);
    EXPECT_EQ(drops(), 0u);
}

TEST_F(NgPaging, CapabilityBandsCategoryAndAccessType)
{
    // Category 0 (ue-Category-v1250): UE_ID mod 1024 and the cell's second
    // paging kind; the band list keeps cell 1 (band 3) only; the non-3GPP
    // origin reaches a release-16 UE.
    const Bytes cap = capability("{ ue-Category-v1250 0 }", "3, 20", true);
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) {
                             o.cap = cap;
                             o.non_3gpp = true;
                         })),
                         false));
    std::vector<Rec> r = take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cell, 1);
    EXPECT_EQ(r[0].ue_id, (int)(kTmsi % 1024));
    EXPECT_EQ(r[0].kind, (int)PAGING_KIND_SECOND);
    EXPECT_EQ(r[0].non_3gpp, 1);
    // Without the release-16 mark the origin is not passed on.
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) {
                             o.cap = capability("{ ue-Category-v1250 0 }", "", false);
                             o.non_3gpp = true;
                         })),
                         false));
    r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].non_3gpp, 0);
    EXPECT_EQ(r[1].non_3gpp, 0);
    // Category M1 (ue-CategoryDL-v1310): UE_ID mod 16384, bandwidth-reduced
    // paging, which these cells do not run: asked of both, queued nowhere.
    asked.clear();
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) {
                             o.cap = capability("{ ue-CategoryDL-v1310 m1 }", "", false);
                         })),
                         false));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].ue_category, 2);
    EXPECT_EQ(asked[0].ue_identity_index, kTmsi % 16384);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(drops(), 0u);
}

// An NB-IoT carrier among the cells (cell 1 announced as one): UE_ID mod
// 16384, the UE's NB-IoT DRX when shorter than the carrier's 128 frames, the
// NB-IoT eDRX window (12 hashed bits, 256-frame window steps) and the
// capability's NB-IoT part (multi-carrier paging: category 3).
TEST_F(NgPaging, NbIotCarrierCycleEdrxAndCapability)
{
    ng_cells[1].nb = 1;
    const Bytes info =
            rrc_test::encode_text(asn1_type_lte_rrc_UE_RadioPagingInfo_NB_r13,
                                  "{ ue-Category-NB-r13 nb1, multiCarrierPaging-r14 true }");
    const Bytes nb_cap = rrc_test::encode_text(
            asn1_type_lte_rrc_UERadioPagingInformation_NB,
            "{ criticalExtensions c1: ueRadioPagingInformation-r13: { ue-RadioPagingInfo-r13 '" +
                    rrc_test::hex(info) + "'H } }");
    asked.clear();
    // nB-IoT-Paging-eDRXCycle index 1 is 4096 frames; window index 2.
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) {
                             o.nb_cap = nb_cap;
                             o.nb_drx = 0;
                             o.nb_edrx = 1;
                             o.nb_ptw = 2;
                         })),
                         false));
    ASSERT_EQ(asked.size(), 2u);
    const NgapPaging &lte = asked[0], &nb = asked[1];
    EXPECT_EQ(lte.ue_identity_index, kTmsi % 1024);
    EXPECT_EQ(lte.edrx.cycle, 0u);
    EXPECT_EQ(nb.ue_identity_index, kTmsi % 16384);
    EXPECT_EQ(nb.ue_category, 3);
    EXPECT_EQ(nb.cycle_exponent, 5);
    const uint8_t be[4] = {0x12, 0x34, 0x56, 0x78};
    const uint32_t h = crc32_ref(be, 4) >> 20, n = 4096 / 1024;
    const uint32_t start = (h % n) * 1024 + ((h / n) % 4) * 256;
    EXPECT_EQ(nb.edrx.cycle, 4096u);
    EXPECT_EQ(nb.edrx.start, start);
    EXPECT_EQ(nb.edrx.end, (start + 256 * 2 + 255) % 4096);
    // An NB-IoT part that does not decode: ignored, nothing asked.
    asked.clear();
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) { o.nb_cap = Bytes{0xFF, 0xFF}; })), false));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(drops(), 1u);
    take();
}

TEST_F(NgPaging, UnservedAreasAndMalformedRequests)
{
    // A tracking area no cell serves: nothing queued, nothing sent, no drop.
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) { o.tac = kTac + 1; })), false));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(drops(), 0u);
    // Missing identity, missing TAI list, undecodable capability: ignored.
    const Bytes junk = {0xFF, 0xFF, 0xFF};
    const Opts bad[] = {with([](Opts &o) { o.identity = false; }),
                        with([](Opts &o) { o.tais = false; }),
                        with([&](Opts &o) { o.cap = junk; })};
    uint64_t n = 0;
    for (const Opts &o : bad) {
        ASSERT_TRUE(amf_send(paging(o), false));
        EXPECT_EQ(drops(), ++n);
        EXPECT_TRUE(take().empty());
    }
    EXPECT_EQ(pending(), 0u) << "paging is never answered";
    EXPECT_EQ(logged("ignored paging"), 3);
}

namespace
{

// The gNB association of a base station with three stand-alone NR cells:
// two in the test tracking area (band 78 with eDRX, band 1 without), one in
// another; the base station's NR paging is played by the test.
struct NgGnbPaging : NgPaging {
    NgTaEntry nr_tas[2] = {};
    NgapNrCell nr[3] = {};
    static inline std::vector<std::pair<int, NgapPaging>> nr_asked;
    static inline int lte_asked = 0;
    bool gnb_only() override
    {
        return true;
    }
    void before_start() override
    {
        nr_asked.clear();
        lte_asked = 0;
        ng.ops.page = [](void *, int, const NgapPaging *) { lte_asked++; };
        ng.ops.page_nr = [](void *, int c, const NgapPaging *p) { nr_asked.push_back({c, *p}); };
        memcpy(ng.gnb_plmn, kPlmn, 3);
        ng.gnb_id = 0x2ABCDE;
        ng.gnb_id_bits = 22;
        ng.gnb_name = "gnb-test";
        ng.nr_default_paging_drx = 2;
        for (int i = 0; i < 2; i++) {
            nr_tas[i].tac = kTac + (uint32_t)i;
            memcpy(nr_tas[i].plmns[0], kPlmn, 3);
            nr_tas[i].plmn_count = 1;
            nr_tas[i].snssai.count = 1;
            nr_tas[i].snssai.item[0].sst = 1;
        }
        const uint16_t bands[3] = {78, 1, 78};
        for (int i = 0; i < 3; i++) {
            nr[i].cell_id = 0x123456789ull + (uint64_t)i;
            nr[i].tas = &nr_tas[i == 2 ? 1 : 0];
            nr[i].ta_count = 1;
            nr[i].rat = -1;
            nr[i].bands[0] = bands[i];
            nr[i].band_count = 1;
        }
        nr[0].edrx = 1;
        ng.nr_cells = nr;
        ng.nr_cell_count = 3;
    }
    void TearDown() override
    {
        NgTestAmf::TearDown();
    }
    /// The cells asked by the last request, then cleared.
    std::vector<int> cells_asked()
    {
        std::vector<int> v;
        for (auto &a : nr_asked)
            v.push_back(a.first);
        return v;
    }
    static Bytes nr_capability(const std::string &bands)
    {
        return rrc_test::encode_text(asn1_type_nr_rrc_UERadioPagingInformation,
                                     "{ criticalExtensions c1: ueRadioPagingInformation: { "
                                     "supportedBandListNRForPaging { " +
                                             bands + " } } }");
    }
};

} // namespace

// The NR cells of the listed tracking area are asked (not the third, of
// another area, nor any LTE cell), with the 5G-S-TMSI, the UE's PagingDRX as
// a cycle exponent (-1: the cells' default) and the non-3GPP origin; the
// UE's NR paging bands keep the cells that have one.
TEST_F(NgGnbPaging, NrCellsOfTheTrackingAreasAndBands)
{
    ASSERT_TRUE(amf_send(paging(Opts()), false));
    EXPECT_EQ(cells_asked(), (std::vector<int>{0, 1}));
    for (auto &[c, q] : nr_asked) {
        EXPECT_EQ(q.amf_set_ptr, kSet << 6 | kPtr);
        EXPECT_EQ(q.tmsi, kTmsi);
        EXPECT_EQ(q.cycle_exponent, -1);
        EXPECT_EQ(q.edrx.cycle, 0u);
        EXPECT_EQ(q.non_3gpp, 0);
    }
    nr_asked.clear();
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) {
                             o.drx = 1; // v64
                             o.non_3gpp = true;
                             o.tac = kTac + 1;
                         })),
                         false));
    ASSERT_EQ(cells_asked(), (std::vector<int>{2}));
    EXPECT_EQ(nr_asked[0].second.cycle_exponent, 6);
    EXPECT_EQ(nr_asked[0].second.non_3gpp, 1);
    // The UE pages on band 1 only (and on band 257, of no cell).
    struct Case {
        std::string bands;
        std::vector<int> cells;
    } cases[] = {{"1, 257", {1}}, {"257", {}}, {"78, 1", {0, 1}}};
    for (const Case &k : cases) {
        nr_asked.clear();
        ASSERT_TRUE(
                amf_send(paging(with([&](Opts &o) { o.nr_cap = nr_capability(k.bands); })), false));
        EXPECT_EQ(cells_asked(), k.cells) << k.bands;
    }
    // An NR capability that does not decode (its band list cut): ignored.
    nr_asked.clear();
    Bytes cut = nr_capability("1, 3");
    cut.resize(1);
    malformed_contents = true;
    ASSERT_TRUE(amf_send(paging(with([&](Opts &o) { o.nr_cap = cut; })), false));
    malformed_contents = false;
    EXPECT_TRUE(nr_asked.empty());
    EXPECT_EQ(drops(), 1u);
    EXPECT_EQ(logged("ignored paging"), 1);
    EXPECT_EQ(lte_asked, 0);
    EXPECT_EQ(pending(), 0u) << "paging is never answered";
}

// NR eDRX (NR-PagingeDRXInformation), only where the cell allows it: a
// cycle of 1024 frames or less as it is; a longer one with its paging
// hyperframe and window (TS 38.304 7.4: the 13 most significant bits of the
// CRC-32 of the 5G-TMSI, 128-frame steps); without a window none.
TEST_F(NgGnbPaging, NrEdrxWhereTheCellAllowsIt)
{
    const uint8_t be[4] = {0x12, 0x34, 0x56, 0x78};
    const uint32_t h = crc32_ref(be, 4) >> 19;
    struct Case {
        int cycle, ptw;
        uint32_t frames, start, end;
    } cases[] = {
            {1, -1, 512, 0, 0},                                    // hfhalf
            {2, 7, 1024, 0, 0},                                    // hf1: no window needed
            {4, -1, 0, 0, 0},                                      // hf4 without window
            {4, 5, 4096, (h % 4) * 1024 + ((h / 4) % 8) * 128, 0}, // hf4, 6 x 128 frames
            {12, 31, 1048576, (h % 1024) * 1024 + ((h / 1024) % 8) * 128, 0},
    };
    for (Case &k : cases) {
        if (k.frames > 1024)
            k.end = (k.start + 128 * (uint32_t)k.ptw + 127) % k.frames;
        SCOPED_TRACE(k.cycle);
        nr_asked.clear();
        ASSERT_TRUE(amf_send(paging(with([&](Opts &o) {
                                 o.nr_edrx = k.cycle;
                                 o.nr_ptw = k.ptw;
                             })),
                             false));
        ASSERT_EQ(cells_asked(), (std::vector<int>{0, 1}));
        const PagingEdrx &e = nr_asked[0].second.edrx;
        EXPECT_EQ(e.cycle, k.frames);
        EXPECT_EQ(e.start, k.start);
        EXPECT_EQ(e.end, k.end);
        EXPECT_EQ(nr_asked[1].second.edrx.cycle, 0u) << "a cell without eDRX";
    }
    EXPECT_EQ(drops(), 0u);
}

namespace
{

// Write-Replace Warning and PWS Cancel at the ng-eNB: the base station's
// warning hook is played by the test (the cells' broadcast has its own
// tests), the answers are read here.
struct NgWarning : NgTestAmf {
    static inline std::vector<int> calls;
    static inline uint64_t cancel_mask = 0;
    void before_start() override
    {
        calls.clear();
        ng.ops.warning = [](void *, int kill, const Ngap_NGAP_PDU *) -> uint64_t {
            calls.push_back(kill);
            return kill ? cancel_mask : 1;
        };
    }
    static AmfPdu request(int code, bool with_period, bool with_serial)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, code,
                 code == 51 ? asn1_type_ngap_WriteReplaceWarningRequest
                            : asn1_type_ngap_PWSCancelRequest,
                 0);
        set_bit_string(p.add<ASN1BitString>(35, asn1_type_ngap_MessageIdentifier, 0), 16, 0x1112);
        if (with_serial)
            set_bit_string(p.add<ASN1BitString>(95, asn1_type_ngap_SerialNumber, 0), 16, 0x4002);
        if (code == 51 && with_period)
            *p.add<uint32_t>(87, asn1_type_ngap_RepetitionPeriod, 0) = 10;
        if (code == 51)
            *p.add<uint32_t>(47, asn1_type_ngap_NumberOfBroadcastsRequested, 0) = 1;
        return p;
    }
    /// The 28-bit cell identities of an E-UTRA CGI list, with the PLMN checked.
    template <typename L> static std::vector<uint32_t> cells_of(const L &l)
    {
        std::vector<uint32_t> v;
        for (uint64_t i = 0; i < l.count; i++) {
            uint8_t plmn[3];
            ap_get_plmn(plmn, &l.elems[i].eUTRA_CGI.pLMNIdentity);
            EXPECT_EQ(memcmp(plmn, kPlmn, 3), 0);
            v.push_back((uint32_t)get_bit_string(&l.elems[i].eUTRA_CGI.eUTRACellIdentity));
        }
        return v;
    }
};

} // namespace

TEST_F(NgWarning, AnsweredWithTheCellsAndRefusedWithoutMandatoryIes)
{
    const std::vector<uint32_t> both = {ng_cells[0].cell_id, ng_cells[1].cell_id};
    ASSERT_TRUE(amf_send(request(51, true, true), true, 1));
    NgPdu r = next();
    ASSERT_EQ(r.kind(), 1);
    EXPECT_EQ(r.code(), 51);
    EXPECT_EQ(r.stream, 0);
    ASSERT_NE(r.ie<ASN1BitString>(35, asn1_type_ngap_MessageIdentifier), nullptr);
    EXPECT_EQ(get_bit_string(r.ie<ASN1BitString>(95, asn1_type_ngap_SerialNumber)), 0x4002u);
    const auto *done =
            r.ie<Ngap_BroadcastCompletedAreaList>(13, asn1_type_ngap_BroadcastCompletedAreaList);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->choice, 0u);
    EXPECT_EQ(cells_of(done->u.cellIDBroadcastEUTRA), both);
    EXPECT_EQ(calls, std::vector<int>{0});

    // PWS Cancel: the cells the hook stopped, none listed when none did.
    cancel_mask = 2;
    ASSERT_TRUE(amf_send(request(32, false, true), true, 1));
    NgPdu c1 = next();
    EXPECT_EQ(c1.code(), 32);
    const auto *gone =
            c1.ie<Ngap_BroadcastCancelledAreaList>(12, asn1_type_ngap_BroadcastCancelledAreaList);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(gone->u.cellIDCancelledEUTRA.count, 1u);
    EXPECT_EQ(cells_of(gone->u.cellIDCancelledEUTRA), std::vector<uint32_t>{ng_cells[1].cell_id});
    EXPECT_EQ(gone->u.cellIDCancelledEUTRA.elems[0].numberOfBroadcasts, 0u);
    cancel_mask = 0;
    ASSERT_TRUE(amf_send(request(32, false, true), true, 1));
    NgPdu c2 = next();
    EXPECT_EQ(c2.ie<Ngap_BroadcastCancelledAreaList>(12, asn1_type_ngap_BroadcastCancelledAreaList),
              nullptr);

    // A missing mandatory IE: Error Indication naming it, the hook untouched.
    calls.clear();
    ASSERT_TRUE(amf_send(request(51, false, true), true, 1));
    NgPdu e1 = next();
    EXPECT_EQ(e1.code(), 9);
    EXPECT_EQ(logged("ignoring write replacing warning request"), 1);
    ASSERT_TRUE(amf_send(request(32, false, false), true, 1));
    NgPdu e2 = next();
    EXPECT_EQ(e2.code(), 9);
    EXPECT_EQ(logged("ignoring PWS cancel request"), 1);
    EXPECT_TRUE(calls.empty());
}
