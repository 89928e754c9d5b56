// Cell service and UE lookup for the core-network associations, on an LTE
// cell and an NB-IoT anchor set up with the test MME: which association
// type serves which kind of cell, and which UE an association knows by its
// MME UE S1AP ID or AMF UE NGAP ID.
#include "enb/engine/enb_cn.h"

#include "../nb_cell/nb_rrc_fixture.h"

#include "enb/nb_cell/nb_ue.h"
#include "enb/nr_cell/nr_cell.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

using EnbCn = nb_rrc_test::NbRrcT<s1_test::S1TestMme>;

TEST_F(EnbCn, CellServedByTypeAndPlmn)
{
    CellCommon *lte = &cells[0]->cell_common;
    CellCommon *nbc = &nb->cell_common;
    // The MME served the test PLMN in its set-up response.
    ASSERT_TRUE(node()->setup_done);
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_MME), 1);
    EXPECT_EQ(enb_cn_cell_is_served(nbc, CN_TYPE_MME), 1);
    // No AMF: neither NG type serves, and CN_TYPE_AMF never serves an
    // E-UTRA cell whatever its lists say.
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_AMF_NG_ENB), 0);
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_AMF), 0);
    // An association of the NG types set up for the test PLMN.
    CnNode *assoc = node();
    assoc->type = CN_TYPE_AMF_NG_ENB;
    const uint8_t plmn[3] = {0x00, 0xf1, 0x10};
    CnPlmnSupport support = {};
    memcpy(support.plmn, plmn, 3);
    CnServed saved = assoc->served;
    assoc->served.plmn_support = &support;
    assoc->served.plmn_support_count = 1;
    PlmnIdentity id = {};
    memcpy(id.plmn, plmn, 3);
    PlmnInfo info = {};
    info.ids = &id;
    info.id_count = 1;
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_AMF_NG_ENB), 0) << "no 5GC list";
    lte->plmn_5gc = &info;
    lte->plmn_5gc_count = 1;
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_AMF_NG_ENB), 1);
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_AMF), 0);
    // An NR cell is served only by CN_TYPE_AMF, through its own PLMN list.
    NrCell nr = {};
    nr.cell_common.type = CELL_TYPE_NR;
    nr.cell_common.enb = enb;
    nr.plmn_list = &info;
    nr.plmn_count = 1;
    EXPECT_EQ(enb_cn_cell_is_served(&nr.cell_common, CN_TYPE_AMF), 0) << "type NG-eNB";
    assoc->type = CN_TYPE_AMF;
    EXPECT_EQ(enb_cn_cell_is_served(&nr.cell_common, CN_TYPE_AMF), 1);
    EXPECT_EQ(enb_cn_cell_is_served(&nr.cell_common, CN_TYPE_MME), 0);
    EXPECT_EQ(enb_cn_cell_is_served(&nr.cell_common, CN_TYPE_AMF_NG_ENB), 0);
    memcpy(id.plmn, "\x00\xf2\x20", 3);
    EXPECT_EQ(enb_cn_cell_is_served(&nr.cell_common, CN_TYPE_AMF), 0) << "other PLMN";
    lte->plmn_5gc = nullptr;
    lte->plmn_5gc_count = 0;
    assoc->served = saved;
    assoc->type = CN_TYPE_MME;
    // Only a completed set-up counts.
    assoc->setup_done = 0;
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_MME), 0);
    EXPECT_EQ(enb_cn_cell_is_served(nbc, CN_TYPE_MME), 0);
    assoc->setup_done = 1;
    // A cell whose PLMN the MME does not serve.
    PlmnEntry other = {};
    memcpy(other.plmn, "\x00\xf2\x20", 3);
    PlmnEntry *own = lte->plmn_list;
    lte->plmn_list = &other;
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_MME), 0);
    lte->plmn_list = own;
    EXPECT_EQ(enb_cn_cell_is_served(lte, CN_TYPE_MME), 1);
}

TEST_F(EnbCn, UeByCoreNetworkId)
{
    LteUeCtx *lte = attach_known(0x77);
    ASSERT_NE(lte, nullptr);
    CnNode *assoc = node();
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, assoc, 0x77), lte);
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, assoc, 0x78), nullptr);
    // An NB-IoT UE of the same MME, searched after the LTE cells.
    NbUeCtx *nbue = msg3_ue();
    ASSERT_NE(nbue, nullptr);
    nbue->l.cn_node = assoc;
    nbue->l.mme_ue_id = 0x78;
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, assoc, 0x78), nullptr) << "identifier not known yet";
    nbue->l.mme_ue_id_known = 1;
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, assoc, 0x78), &nbue->l);
    // Another association does not know them.
    CnNode other = {};
    other.type = CN_TYPE_MME;
    other.net = assoc->net;
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, &other, 0x77), nullptr);
    // 5GC UEs of an ng-eNB association: LTE and NB-IoT alike, by their AMF
    // UE NGAP ID (40 bits); the MME association does not see them.
    CnNode amf = {};
    amf.type = CN_TYPE_AMF_NG_ENB;
    amf.net = assoc->net;
    nbue->l.c.cn_5gc = 1;
    nbue->l.cn_node = &amf;
    nbue->l.amf_ue_id = UINT64_C(0xAB00000078);
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, &amf, UINT64_C(0xAB00000078)), nullptr);
    nbue->l.amf_ue_id_known = 1;
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, &amf, UINT64_C(0xAB00000078)), &nbue->l);
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, &amf, 0x78), nullptr);
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, assoc, 0x78), nullptr);
    // The NR type: no NR UE context carries a core-network link.
    amf.type = CN_TYPE_AMF;
    EXPECT_EQ(enb_find_ue_by_cn_ue_id(enb, &amf, UINT64_C(0xAB00000078)), nullptr);
    nbue->l.cn_node = nullptr;
}

} // namespace
