// The NB-IoT RRC test base: an anchor carrier and its non-anchor carrier
// made from the shipped configuration (standalone placement) on top of a
// base-station test fixture with the test MME, the helpers that play the
// UE's Msg3 and read the DL-CCCH and SRB1bis messages, and tshark's
// reading of NB-IoT RRC PDUs.
#pragma once

#include "enb/nb_cell/nb_rrc.h"

#include "../s1ap/s1_test_mme.h"
#include "test_util.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_utils.h"
#include "common/json.h"
#include "common/json_parse.h"
#include "enb/lte_cell/enb_config.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace nb_rrc_test
{

using rrc_test::Bytes;
using rrc_test::decode_text;
using rrc_test::encode_text;
using rrc_test::flat;

inline std::string
sh(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// tshark's decoding of PDUs (one per frame, DLT 147) as @p proto: the
// protocol tree text, with expert infos.
inline std::string
tshark_tree(const std::vector<Bytes> &pdus, const char *proto)
{
    const std::string path = testing::TempDir() + "nb_rrc_" + std::to_string(getpid()) + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return "";
    const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 147};
    fwrite(gh, 4, 6, f);
    uint32_t ts = 0;
    for (const Bytes &p : pdus) {
        const uint32_t rh[4] = {ts++, 0, (uint32_t)p.size(), (uint32_t)p.size()};
        fwrite(rh, 4, 4, f);
        fwrite(p.data(), 1, p.size(), f);
    }
    fclose(f);
    const std::string out = sh("tshark -r " + path + " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"" +
                               proto + "\",\"0\",\"\",\"0\",\"\"' -V 2>&1");
    unlink(path.c_str());
    return out;
}

inline bool
have_tshark()
{
    static const bool have = !sh("command -v tshark").empty();
    return have;
}

const char *const kSetupCompleteText =
        "{ message c1: rrcConnectionSetupComplete-r13: { rrc-TransactionIdentifier 0, "
        "criticalExtensions rrcConnectionSetupComplete-r13: { selectedPLMN-Identity-r13 1, "
        "dedicatedInfoNAS-r13 '0741720BF600F110000201030003E605F07000001000050215D011D1'H } } }";

inline std::string
conn_request_nb_text(const std::string &id, const char *cause, bool ecr, bool multi_carrier)
{
    return std::string("{ message c1: rrcConnectionRequest-r13: { criticalExtensions "
                       "rrcConnectionRequest-r13: { ue-Identity-r13 ") +
           id + ", establishmentCause-r13 " + cause + ", multiToneSupport-r13 true" +
           (multi_carrier ? ", multiCarrierSupport-r13 true" : "") +
           ", earlyContentionResolution-r14 " + (ecr ? "TRUE" : "FALSE") +
           ", cqi-NPDCCH-r14 noMeasurements, spare '00000000000000000'B } } }";
}

template <class Base> struct NbRrcT : Base {
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    NbCell *nb = nullptr;
    NbCell *nac = nullptr;

    void SetUp() override
    {
        Base::SetUp();
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
            return;
        const std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
        ASSERT_FALSE(text.empty());
        const std::string path = testing::TempDir() + "nb_rrc_" + std::to_string(getpid()) + ".cfg";
        FILE *o = fopen(path.c_str(), "w");
        ASSERT_NE(o, nullptr);
        fputs(text.c_str(), o);
        fclose(o);
        ctx = json_parse_ctx_new(1);
        json_parse_ctx_define(ctx, "NB_MODE=2");
        root = json_read_file(ctx, path.c_str());
        unlink(path.c_str());
        ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        JSONValue *cl = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cl); i++)
            json_merge_linked(json_array_get(cl, i), json_object_get(root, "cell_default"));
        JSONValue *n = json_array_get(json_object_get(root, "nb_cell_list"), 0);
        json_merge_linked(n, json_object_get(root, "nb_cell_default"));
        cfg = enb_parse_config(root);
        ASSERT_NE(cfg, nullptr);
        nb = lte_nbcell_init(this->enb, cfg, &cfg->nb_cells[0]);
        ASSERT_NE(nb, nullptr);
        ASSERT_GE(cfg->nb_cells[0].non_anchor_count, 1);
        nac = lte_nbcell_nac_init(nb, &cfg->nb_cells[0], &cfg->nb_cells[0].non_anchors[0]);
        ASSERT_NE(nac, nullptr);
        nb_build_sib1(nb);
        init_list_head(&this->enb->nb_cell_list);
        list_add_tail(&nb->cell_common.kind_link, &this->enb->nb_cell_list);
        list_add_tail(&nac->cell_common.kind_link, &this->enb->nb_cell_list);
        lte_log_set_level(this->enb->log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    }

    void TearDown() override
    {
        if (nb) {
            CellCommon *cm = &nb->cell_common;
            while (!list_empty(&cm->ue_list)) {
                UECommon *u = list_first_entry(&cm->ue_list, UECommon, link);
                enb_nbue_free(nb_ue(u));
            }
            list_del_init(&cm->kind_link);
            if (nac) {
                list_del_init(&nac->cell_common.kind_link);
                lte_nbcell_end(nac);
                nac = nullptr;
            }
            lte_nbcell_end(nb);
            nb = nullptr;
        }
        if (cfg)
            enb_config_free(cfg);
        if (root)
            json_free(root);
        if (ctx)
            json_parse_ctx_free(ctx);
        Base::TearDown();
    }

    int64_t counter(int id)
    {
        return cevent_get(&nb->cell_common.counters, id);
    }

    /// A UE whose RAR went out: waiting for its Msg3.
    NbUeCtx *msg3_ue()
    {
        NbUeCtx *ue = nb_ue_alloc(nb, -1, 0);
        EXPECT_NE(ue, nullptr);
        if (ue)
            enb_set_ue_state(&ue->c, UE_STATE_RECV_MSG3);
        return ue;
    }

    /// The Msg3 SDU: report octet @p dv, then the message.
    void send_msg3(NbUeCtx *ue, uint8_t dv, const Bytes &msg)
    {
        Bytes sdu{dv};
        sdu.insert(sdu.end(), msg.begin(), msg.end());
        enb_recv_rrc_connection_request_nb(ue, sdu.data(), (int)sdu.size());
    }

    std::vector<Bytes> ccch(NbUeCtx *ue)
    {
        std::vector<Bytes> out;
        uint8_t buf[2048];
        int k;
        while ((k = rbs_ccch_pop(&ue->c.rbs, buf, (int)sizeof buf)) >= 0)
            out.emplace_back(buf, buf + k);
        return out;
    }

    std::string dl_ccch_text(const Bytes &b)
    {
        return flat(decode_text(asn1_type_lte_rrc_DL_CCCH_Message_NB, b));
    }

    /// The DL-DCCH messages queued on SRB1bis (which has no PDCP).
    std::vector<Bytes> srb1bis(NbUeCtx *ue)
    {
        std::vector<Bytes> out;
        Rb *rb = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2);
        if (!rb)
            return out;
        RbSdu *sdu;
        list_for_each_entry(sdu, &rb->pdcp.no_entity.tx_fifo, link)
                out.emplace_back(sdu->p->data, sdu->p->data + sdu->p->len);
        return out;
    }

    std::string dl_dcch_text(const Bytes &b)
    {
        return flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message_NB, b));
    }

    /// A UE through RRCConnectionSetup-NB and its completion (Initial UE
    /// Message read at the MME). @return the MME's UE identifier for it
    NbUeCtx *connected_ue(bool multi_carrier = false)
    {
        NbUeCtx *ue = msg3_ue();
        send_msg3(ue, 0,
                  encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                              conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false,
                                                   multi_carrier)));
        ccch(ue);
        const Bytes sc = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, kSetupCompleteText);
        nb_recv_ul_dcch(ue, sc.data(), (int)sc.size());
        s1_test::Pdu init = this->next();
        EXPECT_EQ(init.code(), 12);
        return ue;
    }

    /// Advances the base station's clock by @p ms and runs its timers.
    void advance(int ms)
    {
        this->enb->tti += ms;
        lte_timer_wheel_run(&this->enb->wheel, this->enb->tti + 1);
    }
};

} // namespace nb_rrc_test
