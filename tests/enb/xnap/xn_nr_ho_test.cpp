// The PLMN and NPN admission of an NR cell for a UE arriving by Xn
// handover (nr_cell_admit_plmn()): the cell's PLMN information entries (a
// plain PLMN, a CAG entry and an SNPN entry) against the GUAMI's PLMN and
// the NPN-MobilityInformation of the source's mobility restriction list.
// The refusal causes are those of the NGAP and XnAP cause lists of TS 38.413
// and TS 38.423: no-radio-resources-available-in-target-cell (NGAP 13,
// XnAP 4), npn-access-denied (NGAP 49, XnAP 57), cag-only-access-denied
// (NGAP 50).
#include "common/asn1/ngap.h"
#include "common/asn1_utils.h"
#include "common/lte_util.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/xnap/xn_ho.h"
#include "libcutils/alloc.h"
#include "network/ap.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

struct Npn {
    int kind = 0;            // 0 none, 1 SNPN, 2 PNI-NPN
    uint64_t nid = 0;        // SNPN: the serving NID (44 bits)
    const char *plmn = "";   // PNI-NPN: the PLMN of the allowed item
    bool restricted = false; // PNI-NPN: pNI-NPN-restricted
    std::vector<uint32_t> cags;
};

// The NPN-MobilityInformation value of @p n (asn1_free_value), or null.
Ngap_NPN_MobilityInformation *
npn_value(const Npn &n)
{
    if (n.kind == 0)
        return nullptr;
    auto *v = static_cast<Ngap_NPN_MobilityInformation *>(
            asn1_new_value(asn1_type_ngap_NPN_MobilityInformation));
    if (n.kind == 1) {
        v->choice = 0;
        asn1_set_bit_string_int(&v->u.sNPN_MobilityInformation.serving_NID, 44, n.nid);
        return v;
    }
    v->choice = 1;
    auto &l = v->u.pNI_NPN_MobilityInformation.allowed_PNI_NPI_List;
    asn1_seq_of_grow(reinterpret_cast<void **>(&l.elems), sizeof(*l.elems), &l.capacity, 1, 1);
    l.count = 1;
    Ngap_Allowed_PNI_NPN_Item &it = l.elems[0];
    uint8_t p[3];
    EXPECT_EQ(lte_parse_plmn(p, n.plmn), 0);
    ap_set_plmn(&it.pLMNIdentity, p);
    it.pNI_NPN_restricted = n.restricted ? 0 : 1;
    auto &cl = it.allowed_CAG_List_per_PLMN;
    asn1_seq_of_grow(reinterpret_cast<void **>(&cl.elems), sizeof(*cl.elems), &cl.capacity,
                     n.cags.size(), 1);
    for (uint32_t c : n.cags)
        asn1_set_bit_string_int(&cl.elems[cl.count++], 32, c);
    return v;
}

TEST(XnNrTarget, PlmnAndNpnAdmission)
{
    // Entry 0: PLMN 00101; entry 1: CAG 0x10 and 0x20 of 00102; entry 2:
    // NID 0x123456789A of 00103.
    PlmnIdentity ids[3] = {};
    ASSERT_EQ(lte_parse_plmn(ids[0].plmn, "00101"), 0);
    ASSERT_EQ(lte_parse_plmn(ids[1].plmn, "00102"), 0);
    ids[1].cag_id_count = 2;
    ids[1].cag_ids[0] = 0x10;
    ids[1].cag_ids[1] = 0x20;
    ASSERT_EQ(lte_parse_plmn(ids[2].plmn, "00103"), 0);
    ids[2].nid_count = 1;
    ids[2].nids[0] = 0x123456789Aull;
    PlmnInfo entries[3] = {};
    for (int e = 0; e < 3; e++) {
        entries[e].ids = &ids[e];
        entries[e].id_count = 1;
        entries[e].tac = e + 1;
        entries[e].npn = e > 0;
    }
    NrCell *cell = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    ASSERT_NE(cell, nullptr);
    cell->plmn_list = entries;
    cell->plmn_count = 3;
    const struct {
        const char *name;
        const char *plmn;
        Npn npn;
        int entry; // admitted entry, -1 refused
        int ngap;  // refusal causes
        int xnap;
    } cases[] = {
            {"PLMN not served", "00104", {}, -1, 13, 4},
            {"plain PLMN", "00101", {}, 0, 0, 0},
            {"plain PLMN, CAGs of another PLMN", "00101", {2, 0, "00102", true, {0x10}}, 0, 0, 0},
            {"CAG cell, no NPN information", "00102", {}, -1, 49, 57},
            {"CAG cell, an allowed CAG", "00102", {2, 0, "00102", true, {0x30, 0x20}}, 1, 0, 0},
            {"CAG cell, no allowed CAG", "00102", {2, 0, "00102", true, {0x30}}, -1, 50, 57},
            {"SNPN, its NID", "00103", {1, 0x123456789Aull, "", false, {}}, 2, 0, 0},
            {"SNPN, another NID", "00103", {1, 0x123456789Bull, "", false, {}}, -1, 49, 57},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        uint8_t plmn[3];
        ASSERT_EQ(lte_parse_plmn(plmn, k.plmn), 0);
        Ngap_NPN_MobilityInformation *npn = npn_value(k.npn);
        int entry = -2, ng = 0, xn = 0;
        const int ok = nr_cell_admit_plmn(plmn, cell, &entry, npn, &ng, &xn);
        if (npn)
            asn1_free_value(asn1_type_ngap_NPN_MobilityInformation, npn);
        EXPECT_EQ(ok, k.entry >= 0 ? 1 : 0);
        EXPECT_EQ(entry, k.entry);
        if (k.entry < 0) {
            EXPECT_EQ(ng, k.ngap);
            EXPECT_EQ(xn, k.xnap);
        }
    }
    tvk_free(cell);
}

} // namespace
