// Core-network node selection over hand-built associations: MME by GUMMEI,
// S-TMSI, MME code and weighted PLMN choice (checked with a binomial test by
// scipy), priorities, backups, overload; the AMF twins with slices and NIDs.
#include "network/cn_select.h"

#include "test_util.h"

#include "common/rnd.h"
#include "libcutils/alloc.h"
#include "network/network.h"
#include "network/s1ap.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

const uint8_t kPlmnA[3] = {0x31, 0x04, 0x10};
const uint8_t kPlmnB[3] = {0x00, 0x10, 0x1F};

// A network context holding only what selection reads.
struct Net {
    EnbNetwork net = {};
    std::vector<CnNode *> nodes;
    explicit Net(uint32_t seed = 42)
    {
        init_list_head(&net.cn_list);
        net.rnd = rnd_init(seed);
    }
    ~Net()
    {
        for (CnNode *n : nodes) {
            cn_served_clear(&n->served);
            tvk_free(n);
        }
        rnd_end(net.rnd);
    }
    CnNode *mme(uint8_t capacity, std::vector<uint16_t> groups, std::vector<uint8_t> codes,
                const uint8_t *plmn = kPlmnA, int priority = 0)
    {
        CnNode *n = tvk_new<CnNode>();
        n->type = CN_TYPE_MME;
        n->net = &net;
        n->setup_done = 1;
        n->priority = (uint8_t)priority;
        n->relative_capacity = capacity;
        CnServed *s = &n->served;
        s->plmns = static_cast<uint8_t(*)[3]>(tvk_malloc(3));
        memcpy(s->plmns[0], plmn, 3);
        s->plmn_count = 1;
        s->group_ids = static_cast<uint16_t *>(tvk_malloc(2 * groups.size() + 2));
        for (uint16_t g : groups)
            s->group_ids[s->group_count++] = g;
        s->codes = static_cast<uint8_t *>(tvk_malloc(codes.size() + 1));
        for (uint8_t c : codes)
            s->codes[s->code_count++] = c;
        list_add_tail(&n->link, &net.cn_list);
        nodes.push_back(n);
        return n;
    }
    CnNode *amf(uint8_t capacity, const uint8_t *plmn, std::vector<CnSnssai> slices,
                const uint64_t *nid = nullptr, int type = CN_TYPE_AMF)
    {
        CnNode *n = tvk_new<CnNode>();
        n->type = (CnType)type;
        n->net = &net;
        n->setup_done = 1;
        n->relative_capacity = capacity;
        CnServed *s = &n->served;
        s->plmn_support = tvk_new<CnPlmnSupport>();
        memcpy(s->plmn_support->plmn, plmn, 3);
        if (nid) {
            s->plmn_support->has_nid = 1;
            s->plmn_support->nid = *nid;
        }
        for (const CnSnssai &x : slices)
            s->plmn_support->snssai.item[s->plmn_support->snssai.count++] = x;
        s->plmn_support_count = 1;
        s->guamis = tvk_new<CnGuami>();
        memcpy(s->guamis->plmn, plmn, 3);
        s->guamis->region_id = 1;
        s->guamis->set_id = (uint16_t)(nodes.size() + 1);
        s->guamis->pointer = 1;
        s->guami_count = 1;
        list_add_tail(&n->link, &net.cn_list);
        nodes.push_back(n);
        return n;
    }
};

TEST(CnSelect, ByGummeiSTmsiAndMmec)
{
    Net t;
    CnNode *a = t.mme(10, {0x8001}, {1});
    CnNode *b = t.mme(10, {0x8002, 0x8003}, {2});
    ApGummei g = {{0x31, 0x04, 0x10}, 0x8003, 2};
    EXPECT_EQ(find_s1_connection_by_gummei(&t.net, &g, -1, 0), b);
    g.mme_code = 1;
    EXPECT_EQ(find_s1_connection_by_gummei(&t.net, &g, -1, 0), nullptr); // group of b, code of a
    g.mme_group_id = 0x8001;
    EXPECT_EQ(find_s1_connection_by_gummei(&t.net, &g, -1, 0), a);

    ApGummei out = {};
    EXPECT_EQ(find_s1_connection_by_s_tmsi(&t.net, kPlmnA, 2, 3, 0, &out), b);
    EXPECT_EQ(out.mme_group_id, 0x8002);
    EXPECT_EQ(out.mme_code, 2);
    EXPECT_EQ(find_s1_connection_by_s_tmsi(&t.net, kPlmnB, 2, 3, 0, &out), nullptr);
    // Overload of the first group only: the next group completes the GUMMEI.
    b->served.overload_action = 2; // reject-rrc-cr-signalling
    b->served.overload_gummeis = tvk_new<ApGummei>();
    *b->served.overload_gummeis = ApGummei{{0x31, 0x04, 0x10}, 0x8002, 2};
    b->served.overload_gummei_count = 1;
    EXPECT_EQ(find_s1_connection_by_s_tmsi(&t.net, kPlmnA, 2, 3, 0, &out), b);
    EXPECT_EQ(out.mme_group_id, 0x8003);
    // Every group overloaded: none.
    cn_served_clear_overload(&b->served);
    b->served.overload_action = 2;
    EXPECT_EQ(find_s1_connection_by_s_tmsi(&t.net, kPlmnA, 2, 3, 0, &out), nullptr);
    EXPECT_EQ(find_s1_connection_by_s_tmsi(&t.net, kPlmnA, 2, 2, 0, &out), b); // mt-Access admitted
    EXPECT_EQ(find_s1_connection_by_mmec(&t.net, 1, 3, &out), a);
    EXPECT_EQ(std::string((char *)out.plmn, 3), std::string((const char *)kPlmnA, 3));
    EXPECT_EQ(find_s1_connection_by_mmec(&t.net, 9, -1, &out), nullptr);
}

TEST(CnSelect, OverloadActions)
{
    // Stored action (S1AP OverloadAction + 1) -> rejected RRC establishment causes.
    const int rejected[8][8] = {
            {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 1, 0}, {0, 0, 0, 1, 1, 1, 1, 0},
            {0, 1, 0, 1, 1, 1, 1, 1}, {1, 0, 0, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 1, 0, 0},
            {1, 0, 0, 1, 1, 1, 1, 0}, {0, 0, 0, 0, 1, 1, 0, 0},
    };
    Net t;
    CnNode *a = t.mme(10, {1}, {1});
    for (int action = 0; action < 8; action++)
        for (int cause = 0; cause < 8; cause++) {
            a->served.overload_action = (uint8_t)action;
            const int cp = action == 7;
            EXPECT_EQ(enb_s1_overload_reject(a, cause, nullptr, cp), rejected[action][cause])
                    << action << " " << cause;
        }
    a->served.overload_action = 7;
    EXPECT_EQ(enb_s1_overload_reject(a, 4, nullptr, 0), 0); // not control-plane CIoT
    // A load reduction of 100 % rejects all the action rejects; near 0 almost nothing.
    a->served.overload_action = 2;
    a->served.overload_reduction = 1.0f;
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(enb_s1_overload_reject(a, 3, nullptr, 0), 1);
    a->served.overload_reduction = 1e-6f;
    int rej = 0;
    for (int i = 0; i < 200; i++)
        rej += enb_s1_overload_reject(a, 3, nullptr, 0);
    EXPECT_LE(rej, 1);
    // NG: action 4 admits only causes 1, 2, 8, 9, 11.
    for (int cause = 0; cause < 12; cause++)
        EXPECT_EQ(enb_ng_overload_reject(a, cause, 4, 0),
                  !(cause == 1 || cause == 2 || cause == 8 || cause == 9 || cause == 11));
}

// The weighted draw: capacities 10 and 30 give about a quarter to the first,
// checked with scipy's exact binomial test.
TEST(CnSelect, WeightedPlmnChoice)
{
    Net t(7);
    CnNode *a = t.mme(10, {1}, {1});
    CnNode *b = t.mme(30, {2}, {2});
    CnNode *zero = t.mme(0, {3}, {3});
    const int n = 4000;
    int first = 0;
    for (int i = 0; i < n; i++) {
        ApGummei g;
        CnNode *c = find_s1_connection_by_plmn(&t.net, kPlmnA, 3, -1, 0, &g);
        ASSERT_TRUE(c == a || c == b);
        first += c == a;
        EXPECT_EQ(g.mme_code, c == a ? 1 : 2);
    }
    // Capacity 0: never by PLMN, still by GUMMEI.
    ApGummei gz = {{0x31, 0x04, 0x10}, 3, 3};
    EXPECT_EQ(find_s1_connection_by_gummei(&t.net, &gz, 3, 0), zero);
    const std::string cmd = "/usr/bin/python3 -c 'import scipy.stats as s; print(s.binomtest(" +
                            std::to_string(first) + ", " + std::to_string(n) +
                            ", 0.25).pvalue)' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    double pvalue = -1;
    if (p) {
        if (fscanf(p, "%lf", &pvalue) != 1)
            pvalue = -1;
        pclose(p);
    }
    if (pvalue < 0)
        NORVEX_SKIP("scipy not available for the binomial test (" << first << "/" << n << ")");
    EXPECT_GT(pvalue, 0.001) << first << " of " << n;
}

TEST(CnSelect, PrioritiesBackupsDcnsAndOverload)
{
    Net t;
    CnNode *low = t.mme(10, {1}, {1}, kPlmnA, 1);
    CnNode *primary = t.mme(10, {2}, {2});
    CnNode *other = t.mme(10, {3}, {3});
    CnNode *backup = t.mme(10, {4}, {4});
    primary->backup = backup;
    backup->is_backup = 1;
    primary->setup_done = 0;
    // The set-up backup takes its primary's place: first in list order.
    ApGummei any = {{0x31, 0x04, 0x10}, 4, 4};
    EXPECT_EQ(find_s1_connection_by_gummei(&t.net, &any, -1, 0), backup);
    any = ApGummei{{0x31, 0x04, 0x10}, 3, 3};
    EXPECT_EQ(find_s1_connection_by_gummei(&t.net, &any, -1, 0), other);
    backup->setup_done = 0;
    other->setup_done = 0;
    // No priority-0 association qualifies: the priority-1 one.
    ApGummei g;
    EXPECT_EQ(find_s1_connection_by_plmn(&t.net, kPlmnA, 3, -1, 0, &g), low);
    other->setup_done = 1;
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(find_s1_connection_by_plmn(&t.net, kPlmnA, 3, -1, 0, &g), other);
    // DCN: the DCN capacity is the weight; an MME without the DCN is skipped.
    other->served.dcns = tvk_new<CnDcn>();
    other->served.dcns[0] = CnDcn{7, 0};
    other->served.dcn_count = 1;
    // Its DCN capacity 0, and the others do not announce the DCN.
    EXPECT_EQ(find_s1_connection_by_plmn(&t.net, kPlmnA, 3, 7, 0, &g), nullptr);
    other->served.dcns[0].capacity = 5;
    EXPECT_EQ(find_s1_connection_by_plmn(&t.net, kPlmnA, 3, 7, 0, &g), other);
    EXPECT_EQ(find_s1_connection_by_plmn(&t.net, kPlmnA, 3, 8, 0, &g), nullptr);
    // Every candidate overloaded for the cause: none.
    other->served.overload_action = 1;
    low->served.overload_action = 1;
    EXPECT_EQ(find_s1_connection_by_plmn(&t.net, kPlmnA, 4, -1, 0, &g), nullptr);
    EXPECT_EQ(find_s1_connection_by_plmn(&t.net, kPlmnA, 3, -1, 0, &g), other);
    EXPECT_EQ(find_s1_connection_by_plmn(&t.net, kPlmnB, 3, -1, 0, &g), nullptr);
}

TEST(CnSelect, SnssaiRules)
{
    const CnSnssai plain{1, 0, 0}, sd5{1, 1, 5}, sd6{1, 1, 6}, embb2{2, 0, 0};
    EXPECT_TRUE(cn_snssai_equal(&plain, &plain));
    EXPECT_FALSE(cn_snssai_equal(&plain, &sd5)); // one with an SD, one without
    EXPECT_FALSE(cn_snssai_equal(&sd5, &sd6));
    EXPECT_TRUE(cn_snssai_equal(&sd5, &sd5));
    CnSnssaiList sup = {2, {plain, sd5}}, req = {1, {sd5}}, empty = {}, req2 = {2, {sd5, embb2}};
    EXPECT_TRUE(enb_snssai_list_supported(&req, &sup));
    EXPECT_TRUE(enb_snssai_list_supported(&empty, &empty));
    EXPECT_TRUE(enb_snssai_list_supported(nullptr, &empty));
    EXPECT_FALSE(enb_snssai_list_supported(&req, &empty));
    EXPECT_FALSE(enb_snssai_list_supported(&req2, &sup));
}

TEST(CnSelect, AmfSelection)
{
    Net t;
    const CnSnssai s1{1, 0, 0}, s2{2, 1, 0x10};
    const uint64_t nid = 0x123456789AB;
    CnNode *only_s1 = t.amf(10, kPlmnA, {s1});
    CnNode *both = t.amf(10, kPlmnA, {s1, s2});
    CnNode *npn = t.amf(10, kPlmnA, {s1, s2}, &nid);
    CnNode *ngenb = t.amf(10, kPlmnA, {s1, s2}, nullptr, CN_TYPE_AMF_NG_ENB);
    CnSnssaiList want2 = {1, {s2}};
    CnGuami g;
    // Not chosen by PLMN without the requested slice; the NID item serves only its NPN.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(find_ng_connection_by_plmn(&t.net, CN_TYPE_AMF, kPlmnA, nullptr, &want2, 3, &g),
                  both);
    EXPECT_EQ(g.set_id, both->served.guamis[0].set_id);
    EXPECT_EQ(find_ng_connection_by_plmn(&t.net, CN_TYPE_AMF, kPlmnA, &nid, &want2, 3, &g), npn);
    const uint64_t other_nid = 1;
    EXPECT_EQ(find_ng_connection_by_plmn(&t.net, CN_TYPE_AMF, kPlmnA, &other_nid, nullptr, 3, &g),
              nullptr);
    EXPECT_EQ(
            find_ng_connection_by_plmn(&t.net, CN_TYPE_AMF_NG_ENB, kPlmnA, nullptr, &want2, 3, &g),
            ngenb);
    // Capacity 0 is never chosen by PLMN.
    both->relative_capacity = 0;
    EXPECT_EQ(find_ng_connection_by_plmn(&t.net, CN_TYPE_AMF, kPlmnA, nullptr, &want2, 3, &g),
              nullptr);
    CnNode *c = find_ng_connection_by_plmn(&t.net, CN_TYPE_AMF, kPlmnA, nullptr, nullptr, 3, &g);
    EXPECT_EQ(c, only_s1);
    both->relative_capacity = 10;
    // By S-TMSI, AMF identifiers and GUAMI.
    const CnGuami gb = both->served.guamis[0];
    EXPECT_EQ(find_ng_connection_by_s_tmsi(&t.net, CN_TYPE_AMF, kPlmnA, gb.set_id, gb.pointer,
                                           &want2, 3, &g),
              both);
    EXPECT_EQ(find_ng_connection_by_s_tmsi(&t.net, CN_TYPE_AMF, kPlmnB, gb.set_id, gb.pointer,
                                           &want2, 3, &g),
              nullptr);
    EXPECT_EQ(find_ng_connection_by_amf_id(&t.net, CN_TYPE_AMF, gb.set_id, gb.pointer, -1, &g),
              both);
    EXPECT_EQ(find_ng_connection_by_guami(&t.net, CN_TYPE_AMF, nullptr, -1, &gb), both);
    CnGuami wrong = gb;
    wrong.region_id = 9;
    EXPECT_EQ(find_ng_connection_by_guami(&t.net, CN_TYPE_AMF, nullptr, -1, &wrong), nullptr);
    // Overload for one slice list only: its entry decides for requests it supports.
    both->served.overload_slices = tvk_new<CnNgOverloadSlice>();
    both->served.overload_slices[0].snssai = CnSnssaiList{1, {s2}};
    both->served.overload_slices[0].action = 2; // rejects causes 3 to 7
    both->served.overload_slice_count = 1;
    EXPECT_EQ(enb_ng_overload_reject_for_slices(both, 3, &want2), 1);
    CnSnssaiList want1 = {1, {s1}};
    EXPECT_EQ(enb_ng_overload_reject_for_slices(both, 3, &want1), 0);
    EXPECT_EQ(find_ng_connection_by_s_tmsi(&t.net, CN_TYPE_AMF, kPlmnA, gb.set_id, gb.pointer,
                                           &want2, 3, &g),
              nullptr);
    // By AMF identifiers the default action applies, slices are not considered.
    EXPECT_EQ(find_ng_connection_by_amf_id(&t.net, CN_TYPE_AMF, gb.set_id, gb.pointer, 3, &g),
              both);
}

} // namespace
