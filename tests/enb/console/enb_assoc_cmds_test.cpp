// S1 Reset from the operator with many UEs on the MME (the test MME of
// s1_test_mme.h receives it), and the PWS indications of S1AP and NGAP read
// back by tshark's own dissectors.
#include "enb/engine/enb_assoc_cmds.h"

#include "../s1ap/attach_fixture.h"

#include "common/asn1/ngap.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "common/proto_config.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "libcutils/cutils.h"
#include "network/x2ap.h"

#include <gtest/gtest.h>

namespace
{

// Exercises the base station's operator commands for its core-network and peer associations. The
// fixture tests send S1 messages to the test MME and decode what arrives, call remote-API handlers
// in-process through com_call, and run console commands on a monitor whose output mon_capture
// gathers into a string. They then check the reply text, the console text and the node state.
// These tests change enb->net directly, by flags on its host and by nodes they add, and put the
// flags back before they end. Two further tests without the fixture encode PWS messages for tshark
// to decode and parse a configuration text.
struct AssocCmds : s1_test::S1TestMme {
    // @p n UEs on the association, alternating over the two cells; every
    // third one without a known MME UE S1AP ID.
    std::vector<LteUeCtx *> add_ues(int n)
    {
        std::vector<LteUeCtx *> v;
        for (int i = 0; i < n; i++) {
            LteUeCtx *ue = ue_alloc(cells[i % 2], -1);
            // A failed allocation ends the loop early and returns a shorter list, so a caller has
            // to check the size before relying on n UEs.
            if (!ue)
                break;
            // This pointer ties the UE to the association: the reset test later clears it to get
            // an association without UEs.
            ue->cn_node = node();
            ue->cn_ctx = 1;
            // Indices 0, 3, 6 and so on are unknown, so both cells hold a mix of known and unknown
            // UEs.
            ue->mme_ue_id_known = i % 3 != 0;
            // The number is set even where the identifier counts as unknown, so a test can get the
            // creation index back as mme_ue_id - 1000.
            ue->mme_ue_id = 1000u + (uint32_t)i;
            v.push_back(ue);
        }
        return v;
    }
};

TEST_F(AssocCmds, PartialResetListsTheFirst256)
{
    // 300 UEs exceed the 256 items that one partial reset lists, which leaves 44 that must stay
    // untouched.
    const std::vector<LteUeCtx *> ues = add_ues(300);
    ASSERT_EQ(ues.size(), 300u);
    // A last argument of 0 asks for a partial reset, and the return value is the number of UEs
    // listed. Further down, 1 resets the whole interface and returns 0.
    ASSERT_EQ(enb_s1_reset_send(enb, node(), 0), ENB_S1_RESET_MAX_ITEMS);
    ASSERT_TRUE(wait_rx());
    s1_test::Pdu p = next();
    ASSERT_EQ(p.kind(), AP_INITIATING_MESSAGE);
    EXPECT_EQ(p.code(), 14);
    EXPECT_EQ(p.cause(), std::make_pair(4, 3)); // misc, om-intervention
    const auto *rt = p.ie<S1ap_ResetType>(92, asn1_type_s1ap_ResetType);
    ASSERT_NE(rt, nullptr);
    // Choice 1 is the list of single UE connections; the whole-interface reset further down gives
    // choice 0.
    ASSERT_EQ(rt->choice, 1u);
    // The list is viewed through the generic IE list type, so its count can be read and
    // s1ap_get_ie_at can fetch the items by position.
    const auto *list = reinterpret_cast<const ApIeList *>(&rt->u.partOfS1_Interface);
    ASSERT_EQ(list->count, 256u);
    // The cells in order, each with its UEs in list order: the 150 UEs of
    // cell 0, then the first 106 of cell 1.
    std::vector<LteUeCtx *> order;
    // add_ues alternated the cells, so grouping by cell gives creation indices 0, 2, ... 298 and
    // then 1, 3, ... 299. Position 150 is UE 1, and the last listed position, 255, is UE 211.
    for (int c = 0; c < 2; c++)
        for (LteUeCtx *u : ues)
            if (u->c.cell_common == &cells[c]->cell_common)
                order.push_back(u);
    for (int i = 0; i < 256; i++) {
        const auto *item = static_cast<const S1ap_UE_associatedLogicalS1_ConnectionItem *>(
                s1ap_get_ie_at(list, 91, asn1_type_s1ap_UE_associatedLogicalS1_ConnectionItem, i));
        ASSERT_NE(item, nullptr);
        LteUeCtx *u = order[(size_t)i];
        EXPECT_EQ(item->eNB_UE_S1AP_ID, (uint32_t)u->c.enb_ue_id);
        // The expected presence follows from the creation index, because the reset has already
        // cleared mme_ue_id_known on the listed UEs. Position 1, for example, holds k = 2, so its
        // item must carry the MME identifier 1002.
        const int k = (int)(u->mme_ue_id - 1000u);
        // A UE whose MME identifier is unknown is still listed, by its eNB identifier alone, with
        // the optional field absent.
        EXPECT_EQ(item->mME_UE_S1AP_ID_present != 0, k % 3 != 0) << i;
        if (item->mME_UE_S1AP_ID_present) {
            EXPECT_EQ(item->mME_UE_S1AP_ID, u->mme_ue_id);
        }
        // Only the flag is dropped; the stored number has to survive the reset, since the
        // comparison above still reads it.
        EXPECT_FALSE(u->mme_ue_id_known) << i;
    }
    // The UEs after the 256th are left as they are.
    for (size_t i = 256; i < order.size(); i++)
        EXPECT_EQ(order[i]->mme_ue_id_known != 0, (order[i]->mme_ue_id - 1000u) % 3 != 0);

    const auto rows = attach_test::tshark_capture(
            {{"s1ap", p.bytes}}, {"s1ap.procedureCode", "s1ap.ENB_UE_S1AP_ID", "_ws.malformed"});
    // Without tshark an empty result is accepted and these checks are passed over. With tshark
    // installed, an empty result fails on the row count.
    if (!rrc_test::run("command -v tshark").empty() || !rows.empty()) {
        ASSERT_EQ(rows.size(), 1u);
        const std::string &r = rows[0];
        // A row separates its columns by '|' and repeated values within a column by ','.
        EXPECT_EQ(r.rfind("14|", 0), 0u) << r;
        // Each identifier shows twice in tshark's field list.
        EXPECT_EQ(std::count(r.begin(), r.end(), ','), 2 * 256 - 1) << r;
        // The malformed marker is the last column requested, so a row that ends in '|' has it
        // empty.
        EXPECT_EQ(r.back(), '|') << r;
    }

    // A reset of the whole interface: every UE forgets its identifier.
    ASSERT_EQ(enb_s1_reset_send(enb, node(), 1), 0);
    ASSERT_TRUE(wait_rx());
    s1_test::Pdu all = next();
    EXPECT_EQ(all.code(), 14);
    const auto *rt2 = all.ie<S1ap_ResetType>(92, asn1_type_s1ap_ResetType);
    ASSERT_NE(rt2, nullptr);
    EXPECT_EQ(rt2->choice, 0u);
    // This loop covers the 44 UEs that the partial reset left alone as well as the 256 it listed.
    for (LteUeCtx *u : ues)
        EXPECT_FALSE(u->mme_ue_id_known);
    // Without a UE left on the association a partial reset sends nothing.
    for (LteUeCtx *u : ues)
        u->cn_node = nullptr;
    // The result is -1 here, not a count of 0, so a caller can tell that no message went out.
    EXPECT_EQ(enb_s1_reset_send(enb, node(), 0), -1);
}

// Output hook for a monitor: opaque must point to a std::string that outlives the monitor's use of
// it. Each call appends its formatted text, so the output of several prints builds up until the
// test clears the string. Text from a single call is cut at 511 characters.
void
mon_capture(void *opaque, const char *format, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// Runs a remote-API handler; returns the error ("" none) and the reply.
std::string
com_call(EnbCtx *enb, ComHandlerFn *handler, const std::string &json, std::string *reply = nullptr)
{
    JSONParseContext *ctx = json_parse_ctx_new(1);
    ComRequest r{};
    r.msg = json_parse_string(ctx, json.c_str());
    r.msg_ctx = ctx;
    r.reply = json_new_object();
    r.opaque = enb;
    // The request is presented as already being in its main state, matching the COM_CALL_MAIN call
    // below, so the handler runs synchronously and the reply can be read as soon as it returns.
    r.state = COM_STATE_MAIN;
    handler(&r, COM_CALL_MAIN);
    // The text is copied before error_text is freed below; a null pointer, meaning no error,
    // becomes the empty string.
    std::string err = r.error_text ? r.error_text : "";
    if (reply) {
        // The serialised reply is a separate allocation that is freed here, once copied. If
        // serialising gives null, the caller gets an empty string.
        char *t = json_to_string(r.reply, 0);
        *reply = t ? t : "";
        tvk_free(t);
    }
    tvk_free(r.error_text);
    json_free(r.msg);
    json_free(r.reply);
    json_parse_ctx_free(ctx);
    return err;
}

// Both NG associations of one AMF (NR cells and LTE cells on the 5G core)
// follow one address; the MME associations all reconnect, also when off.
TEST_F(AssocCmds, NgPairsAndS1Reconnect)
{
    EnbNetwork *en = enb->net;
    // With both flags on, adding one AMF address is expected to create two nodes, one of each AMF
    // type; the ngadd check near the end relies on this.
    en->host.has_nr = 1;
    en->host.has_lte_5gc = 1;
    CnConfig cfg = {};
    lte_parse_host_port(&cfg.addr, "127.0.0.1:47001", NGAP_PORT);
    cfg.bind_addr = sctp_test::loopback(0);
    // Both nodes take the same address and differ only in type, which is why the commands below
    // must act on the pair.
    CnNode *gnb = cn_node_new(en, &cfg, CN_TYPE_AMF);
    CnNode *ng_enb = cn_node_new(en, &cfg, CN_TYPE_AMF_NG_ENB);
    std::string reply;
    EXPECT_EQ(com_call(enb, enb_com_ng, "{}", &reply), "");
    EXPECT_NE(reply.find("\"ng_list\":[{\"address\":\"127.0.0.1:47001\",\"state\":\"off\"},"
                         "{\"ng_enb\":true,\"address\":\"127.0.0.1:47001\",\"state\":\"off\"}]"),
              std::string::npos)
            << reply;
    // A set-up AMF: its name and PLMN support items on the console and in the list.
    gnb->setup_done = 1;
    gnb->name = tvk_strdup("amf1");
    gnb->served.plmn_support = static_cast<CnPlmnSupport *>(tvk_mallocz(sizeof(CnPlmnSupport)));
    // The digits are stored in reading order, high nibble first, and F pads a two-digit MNC: 00 10
    // 1F reads 001, 01, F and is printed as 00101.
    const uint8_t plmn[3] = {0x00, 0x10, 0x1F};
    memcpy(gnb->served.plmn_support[0].plmn, plmn, 3);
    gnb->served.plmn_support_count = 1;
    // The row with a null name ends the command table.
    static const MonCmd rows[] = {
            {"ng", "", "show the NG connection status", enb_mon_ng, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    // Console handlers get the same enb pointer that com_call passes to the API handlers in
    // r.opaque.
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, mon_capture, &out);
    mon_exec(mon, "ng");
    EXPECT_EQ(out, "gNB NG connection state:\n"
                   "  - server=127.0.0.1:47001 state=setup_done name=amf1 PLMN=00101\n"
                   "ng-eNB NG connection state:\n"
                   "  - server=127.0.0.1:47001 state=off\n");
    mon_destroy(mon);
    EXPECT_EQ(com_call(enb, enb_com_ng, "{}", &reply), "");
    EXPECT_NE(reply.find("{\"address\":\"127.0.0.1:47001\",\"state\":\"setup_done\",\"name\":"
                         "\"amf1\",\"plmn\":[\"00101\"]}"),
              std::string::npos)
            << reply;
    // The flag was set by hand and is cleared by hand, so the connect below starts from a node
    // that is not set up.
    gnb->setup_done = 0;
    EXPECT_EQ(com_call(enb, enb_com_ngconnect, "{\"address\": \"127.0.0.1:47001\"}"), "");
    // Only leaving the off state is checked, for both nodes; whether the SCTP connection completes
    // plays no part here.
    EXPECT_NE(gnb->sctp.state, SCTP_STATE_OFF);
    EXPECT_NE(ng_enb->sctp.state, SCTP_STATE_OFF);
    EXPECT_EQ(com_call(enb, enb_com_ngdisconnect, "{\"address\": \"127.0.0.1:47001\"}"), "");
    EXPECT_EQ(gnb->sctp.state, SCTP_STATE_OFF);
    EXPECT_EQ(ng_enb->sctp.state, SCTP_STATE_OFF);
    EXPECT_EQ(com_call(enb, enb_com_ngdisconnect, "{\"address\": \"127.0.0.1:47002\"}"),
              "unknown server address");
    EXPECT_EQ(com_call(enb, enb_com_ngadd, "{\"amf_addr\": \"127.0.0.1:47001\"}"),
              "a NG connection is already defined for this address");
    EXPECT_EQ(com_call(enb, enb_com_ngdelete, "{\"addr\": \"127.0.0.1:47001\"}"), "");
    // After the delete, gnb and ng_enb must not be used any more, so the nodes are looked up by
    // type and address instead.
    EXPECT_EQ(cn_node_find(en, CN_TYPE_AMF, &cfg.addr), nullptr);
    EXPECT_EQ(cn_node_find(en, CN_TYPE_AMF_NG_ENB, &cfg.addr), nullptr);
    EXPECT_EQ(com_call(enb, enb_com_ngdelete, "{\"addr\": \"127.0.0.1:47001\"}"),
              "no NG connection is defined for this address");
    // An added pair, created off.
    EXPECT_EQ(com_call(enb, enb_com_ngadd, "{\"amf_addr\": \"127.0.0.1:47003\"}"), "");
    // From here cfg serves only as the lookup key for the new address; the nodes themselves come
    // from the command.
    lte_parse_host_port(&cfg.addr, "127.0.0.1:47003", NGAP_PORT);
    ASSERT_NE(cn_node_find(en, CN_TYPE_AMF, &cfg.addr), nullptr);
    ASSERT_NE(cn_node_find(en, CN_TYPE_AMF_NG_ENB, &cfg.addr), nullptr);
    EXPECT_EQ(cn_node_find(en, CN_TYPE_AMF, &cfg.addr)->sctp.state, SCTP_STATE_OFF);
    EXPECT_EQ(com_call(enb, enb_com_ngdelete, "{\"addr\": \"127.0.0.1:47003\"}"), "");
    en->host.has_nr = 0;
    en->host.has_lte_5gc = 0;

    // The MME: off, then every MME association reconnects, the off one too.
    EXPECT_EQ(com_call(enb, enb_com_s1disconnect, "{}"), "");
    EXPECT_EQ(node()->sctp.state, SCTP_STATE_OFF);
    EXPECT_EQ(com_call(enb, enb_com_s1connect, "{}"), "");
    EXPECT_NE(node()->sctp.state, SCTP_STATE_OFF);
}

// An address without a port takes the protocol's registered SCTP port:
// added or connected, listed, and deleted or switched off under it.
TEST_F(AssocCmds, AddressWithoutPortTakesTheDefaultPort)
{
    struct Case {
        ComHandlerFn *add, *list, *remove;
        const char *add_json;
        const char *remove_json;
        // Text searched for in the list reply, expected after the add and, except for M2, gone
        // after the removal.
        const char *listed;
    };
    // The JSON holds bare addresses, so the port in the listed text can only come from the
    // default: 36412 for S1AP, 38412 for NGAP, 36422 for X2AP, 38422 for XnAP and 36443 for M2AP.
    // Removal uses the bare address too, so it finds its entry only if it applies the same
    // default.
    static const Case cases[] = {
            {enb_com_s1add, enb_com_s1, enb_com_s1delete, "{\"mme_addr\": \"127.0.0.9\"}",
             "{\"addr\": \"127.0.0.9\"}", "\"address\":\"127.0.0.9:36412\""},
            {enb_com_ngadd, enb_com_ng, enb_com_ngdelete, "{\"amf_addr\": \"127.0.0.9\"}",
             "{\"addr\": \"127.0.0.9\"}", "\"address\":\"127.0.0.9:38412\""},
            {enb_com_x2connect, enb_com_x2, enb_com_x2disconnect, "{\"addr\": \"127.0.0.9\"}",
             "{\"addr\": \"127.0.0.9\"}", "\"addr\":\"127.0.0.9:36422\""},
            {enb_com_xnconnect, enb_com_xn, enb_com_xndisconnect, "{\"addr\": \"127.0.0.9\"}",
             "{\"addr\": \"127.0.0.9\"}", "\"addr\":\"127.0.0.9:38422\""},
            {enb_com_m2connect, enb_com_m2, enb_com_m2disconnect, "{\"addr\": \"127.0.0.9\"}", "{}",
             "\"address\":\"127.0.0.9:36443\""},
    };
    EnbNetwork *en = enb->net;
    en->host.has_nr = 1;
    // Xn needs an NG association that reported its PLMNs; M2 a cell with an
    // MBMS service area.
    CnConfig amf = {};
    lte_parse_host_port(&amf.addr, "127.0.0.1:47011", NGAP_PORT);
    amf.bind_addr = sctp_test::loopback(0);
    CnNode *ng = cn_node_new(en, &amf, CN_TYPE_AMF);
    ng->setup_done = 1;
    // The support item stays zero-filled, and the Xn connects below are expected to succeed with
    // it.
    ng->served.plmn_support = static_cast<CnPlmnSupport *>(tvk_mallocz(sizeof(CnPlmnSupport)));
    ng->served.plmn_support_count = 1;
    MbmsCellConfig mbms = {};
    mbms.n_sai = 1;
    // The cell borrows a pointer to a local variable, so it has to be cleared again before this
    // test returns.
    cells[0]->mbms = &mbms;
    for (const Case &c : cases) {
        // The loop body is shared, so the trace names the case in a failure message.
        SCOPED_TRACE(c.add_json);
        EXPECT_EQ(com_call(enb, c.add, c.add_json), "");
        std::string reply;
        EXPECT_EQ(com_call(enb, c.list, "{}", &reply), "");
        EXPECT_NE(reply.find(c.listed), std::string::npos) << reply;
        EXPECT_EQ(com_call(enb, c.remove, c.remove_json), "");
        // Disconnecting M2 keeps its entry in the list with state off, whereas the other four
        // protocols drop the entry altogether.
        if (c.list == enb_com_m2) {
            EXPECT_EQ(com_call(enb, c.list, "{}", &reply), "");
            EXPECT_NE(reply.find("\"state\":\"off\""), std::string::npos) << reply;
        } else {
            EXPECT_EQ(com_call(enb, c.list, "{}", &reply), "");
            EXPECT_EQ(reply.find(c.listed), std::string::npos) << reply;
        }
    }
    // The console's connect commands, the same way.
    static const MonCmd rows[] = {
            {"x2connect", "peer_addr", "x", enb_mon_x2connect, nullptr},
            {"x2disconnect", "peer_addr", "x", enb_mon_x2disconnect, nullptr},
            {"xnconnect", "peer_addr", "x", enb_mon_xnconnect, nullptr},
            {"xndisconnect", "peer_addr", "x", enb_mon_xndisconnect, nullptr},
            {"m2connect", "[server_addr]", "x", enb_mon_m2connect, nullptr},
            {"m2disconnect", "", "x", enb_mon_m2disconnect, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, mon_capture, &out);
    struct ConsoleCase {
        const char *connect, *disconnect;
        ComHandlerFn *list;
        const char *listed;
    };
    static const ConsoleCase console[] = {
            {"x2connect 127.0.0.8", "x2disconnect 127.0.0.8", enb_com_x2,
             "\"addr\":\"127.0.0.8:36422\""},
            {"xnconnect 127.0.0.8", "xndisconnect 127.0.0.8", enb_com_xn,
             "\"addr\":\"127.0.0.8:38422\""},
            {"m2connect 127.0.0.8", "m2disconnect", enb_com_m2, "\"address\":\"127.0.0.8:36443\""},
    };
    // A successful console command prints nothing, so any text in out is a failure. The result is
    // checked through the remote API's list, which ties the two interfaces to the same state.
    for (const ConsoleCase &c : console) {
        SCOPED_TRACE(c.connect);
        out.clear();
        mon_exec(mon, c.connect);
        EXPECT_EQ(out, "");
        std::string reply;
        EXPECT_EQ(com_call(enb, c.list, "{}", &reply), "");
        EXPECT_NE(reply.find(c.listed), std::string::npos) << reply;
        mon_exec(mon, c.disconnect);
        EXPECT_EQ(out, "");
    }
    mon_destroy(mon);
    cells[0]->mbms = nullptr;
    EXPECT_EQ(com_call(enb, enb_com_ngdelete, "{\"addr\": \"127.0.0.1:47011\"}"), "");
    en->host.has_nr = 0;
}

// The X2 and Xn lines of a set-up peer with its served cells, on the
// console and through the remote API.
TEST_F(AssocCmds, X2AndXnPeerLines)
{
    EnbNetwork *en = enb->net;
    // Builds a peer that looks set up without any connection: it fills in the remote address, the
    // identity and two served cells, which the listing commands then read.
    auto peer = [&](XType type, const char *addr, int kind) {
        XNode *x = x_node_new(en, type);
        // The addresses passed in have no port, so the fallback for the protocol applies: 36422
        // for X2 and 38422 for Xn.
        lte_parse_host_port(&x->sctp.remote_addr, addr, type == X_TYPE_X2AP ? 36422 : 38422);
        x->setup_done = 1;
        const uint8_t plmn[3] = {0x00, 0x10, 0x1F};
        memcpy(x->peer_plmn, plmn, 3);
        x->peer_enb_id = 0x1A2D1;
        for (int i = 0; i < 2; i++) {
            auto *c = static_cast<XServedCell *>(tvk_mallocz(sizeof(XServedCell)));
            c->kind = kind;
            memcpy(c->plmn, plmn, 3);
            // The cell identity is the node identifier shifted left by 8 bits plus a cell number:
            // 0x1A2D1 becomes 0x1A2D100, and the first cell is 0x1A2D101, which is 27447553 in the
            // JSON reply.
            c->cell_id = 0x1A2D101u + (uint32_t)i;
            // The same value appears as 0x0012 on the X2 line, as 0x000012 on the Xn line, where a
            // TAC has 24 bits, and as 18 in JSON.
            c->tac = 0x12;
            // The Xn listing prints this same field as the SSB frequency, ssb_arfcn on the console
            // and ssb_nr_arfcn in JSON.
            c->dl_earfcn = 3350 + i;
            c->pci = 7 + i;
            // Adding at the tail keeps creation order, which the expected output depends on: PCI 7
            // comes before PCI 8.
            list_add_tail(&c->link, &x->ncells);
        }
        return x;
    };
    XNode *x2 = peer(X_TYPE_X2AP, "127.0.0.5", 0);
    XNode *xn = peer(X_TYPE_XnAP, "127.0.0.6", 1);
    en->host.has_nr = 1;
    static const MonCmd rows[] = {
            {"x2", "", "list X2 connections", enb_mon_x2, nullptr},
            {"xn", "", "list Xn connections", enb_mon_xn, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, mon_capture, &out);
    mon_exec(mon, "x2");
    EXPECT_EQ(out, "  - server=127.0.0.5:36422 state=setup_done PLMN=00101 eNB_ID=0x1a2d1\n"
                   "  PLMN   Cell_ID   TAC    dl_earfcn pci\n"
                   "  00101  0x1a2d101 0x0012      3350   7\n"
                   "  00101  0x1a2d102 0x0012      3351   8\n");
    out.clear();
    mon_exec(mon, "xn");
    EXPECT_EQ(out, "peer=127.0.0.6:38422 state=setup_done PLMN=00101 RAN_ID=0x1a2d1\n"
                   "  PLMN    Cell_ID   TAC      ssb_arfcn  pci\n"
                   "  00101   0x1a2d101 0x000012      3350    7\n"
                   "  00101   0x1a2d102 0x000012      3351    8\n");
    mon_destroy(mon);
    std::string reply;
    EXPECT_EQ(com_call(enb, enb_com_x2, "{}", &reply), "");
    EXPECT_NE(reply.find("\"peers\":[{\"addr\":\"127.0.0.5:36422\",\"cells\":[{\"cell_id\":"
                         "27447553,\"tac\":18,\"dl_earfcn\":3350,\"pci\":7},"),
              std::string::npos)
            << reply;
    // The closing brackets in the pattern check that the state comes after the cells and ends the
    // last peer in the list.
    EXPECT_NE(reply.find("\"state\":\"setup_done\"}]"), std::string::npos) << reply;
    EXPECT_EQ(com_call(enb, enb_com_xn, "{}", &reply), "");
    EXPECT_NE(reply.find("\"ssb_nr_arfcn\":3351"), std::string::npos) << reply;
    en->host.has_nr = 0;
    for (XNode *x : {x2, xn}) {
        // The test allocated these cells, so it frees them before their node. Each one is unlinked
        // first, so the list head never points at freed memory.
        while (!list_empty(&x->ncells)) {
            XServedCell *c = list_first_entry(&x->ncells, XServedCell, link);
            list_del(&c->link);
            tvk_free(c);
        }
        x_node_free(x);
    }
}

// Builds a restart and a failure indication for each of the two protocols, encodes them, and lets
// tshark decode the bytes, so an error shared by the project's own encoder and decoder would still
// show.
TEST(AssocPws, S1apAndNgapIndicationsReadByTshark)
{
    // The second cell identity, 0xFFFFFFF, is the largest 28-bit value and so tests the full width
    // of the field.
    const EnbPwsItem cells[2] = {{{0x00, 0x10, 0x1F}, 0x1A2D001}, {{0x00, 0x10, 0x1F}, 0xFFFFFFF}};
    const EnbPwsItem tais[1] = {{{0x00, 0x10, 0x1F}, 0x1234}};
    const uint32_t em[2] = {0x123456, 1};
    ApGlobalEnbId enb_id = {{0x00, 0x10, 0x1F}, 1, 0x1A2D0};
    // A first argument of 1 builds the restart indication and 0 the failure indication. The
    // expected procedure codes are 49 and 51 for S1AP, 34 and 33 for NGAP.
    S1ap_S1AP_PDU *r = enb_s1ap_pws_pdu(1, &enb_id, cells, 2, tais, 1, em, 2);
    // The failure indications are given cells only: no tracking areas, and a null emergency area
    // list with count -1.
    S1ap_S1AP_PDU *f = enb_s1ap_pws_pdu(0, &enb_id, cells, 1, nullptr, 0, nullptr, -1);
    // NR cell identities have 36 bits, so this largest value needs a 64-bit constant.
    const EnbPwsItem nr_cells[1] = {{{0x00, 0x10, 0x1F}, 0xFFFFFFFFFull}};
    const EnbPwsItem nr_tais[1] = {{{0x00, 0x10, 0x1F}, 0xABCDEF}};
    // The 32 is the length of the gNB identifier in bits, and the value after it uses the full
    // length.
    LteGlobalNodeId gnb = {{0x00, 0x10, 0x1F}, 32, 0x89ABCDEF};
    Ngap_NGAP_PDU *nr = enb_ngap_pws_pdu(1, &gnb, nr_cells, 1, nr_tais, 1, nullptr, -1);
    Ngap_NGAP_PDU *nf = enb_ngap_pws_pdu(0, &gnb, nr_cells, 1, nullptr, 0, nullptr, -1);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(nr, nullptr);
    ASSERT_NE(nf, nullptr);
    // Returns the aligned PER bytes of a PDU, or an empty vector when encoding fails. The encoder
    // allocates the buffer, so it is freed on both paths once the bytes are copied.
    auto enc = [](const ASN1Type *t, const void *v) {
        uint8_t *out = nullptr;
        const int64_t n = asn1_aper_encode(&out, t, v);
        s1_test::Bytes b;
        if (n > 0)
            b.assign(out, out + n);
        asn1_free(out);
        return b;
    };
    const auto br = enc(asn1_type_s1ap_S1AP_PDU, r), bf = enc(asn1_type_s1ap_S1AP_PDU, f);
    const auto bnr = enc(asn1_type_ngap_NGAP_PDU, nr), bnf = enc(asn1_type_ngap_NGAP_PDU, nf);
    // The PDUs are freed before the check on the encoded bytes, because a failing ASSERT returns
    // at once and would leak them.
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, r);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, f);
    asn1_free_value(asn1_type_ngap_NGAP_PDU, nr);
    asn1_free_value(asn1_type_ngap_NGAP_PDU, nf);
    ASSERT_FALSE(br.empty() || bf.empty() || bnr.empty() || bnf.empty());
    // Setting PWS_HEX in the environment prints the four encodings in hex, for decoding them by
    // hand.
    if (getenv("PWS_HEX"))
        printf("%s\n%s\n%s\n%s\n", s1_test::to_hex(br).c_str(), s1_test::to_hex(bf).c_str(),
               s1_test::to_hex(bnr).c_str(), s1_test::to_hex(bnf).c_str());
    const auto rows =
            attach_test::tshark_capture({{"s1ap", br}, {"s1ap", bf}, {"ngap", bnr}, {"ngap", bnf}},
                                        {"s1ap.procedureCode", "ngap.procedureCode", "s1ap.cell_ID",
                                         "s1ap.tAC", "s1ap.EmergencyAreaID", "ngap.NRCellIdentity",
                                         "ngap.tAC", "ngap.gNB_ID", "_ws.malformed"});
    // Encoding has already been checked by this point, so a missing tshark skips only the
    // dissector checks.
    if (rrc_test::run("command -v tshark").empty())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), 4u);
    for (const auto &row : rows)
        EXPECT_EQ(row.back(), '|') << "malformed: " << row;
    // An S1AP row has an empty NGAP column, hence 49 followed by two bars; an NGAP row starts with
    // a bar because its S1AP column is empty.
    EXPECT_EQ(rows[0].rfind("49||", 0), 0u) << rows[0];
    // The tracking area 0x1234 shows as decimal 4660, and the two emergency areas as three-byte
    // hex values, so 1 becomes 000001.
    EXPECT_NE(rows[0].find("|4660|123456,000001|"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[1].rfind("51||", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("|34|", 0), 0u) << rows[2];
    // The columns are the NR cell identity, the TAC 0xABCDEF as decimal 11259375, and the gNB
    // identifier in hex.
    EXPECT_NE(rows[2].find("|0x0000000fffffffff|11259375|89abcdef|"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[3].rfind("|33|", 0), 0u) << rows[3];
}

} // namespace

namespace
{

// The configuration's peer lists and MBMS gateway: an entry without a port
// takes the protocol's port, an entry with one keeps it.
TEST(AssocConfigPorts, PeerEntriesWithoutPortTakeTheDefaultPort)
{
    JSONParseContext *ctx = json_parse_ctx_new(1);
    // Each peer list pairs an entry without a port with one that has its own, so a default that
    // overwrote a given port would show up as well as a missing one. The remaining keys make up a
    // configuration that enb_parse_config is expected to accept.
    const std::string text =
            "{ gtp_addr: '10.0.0.1', mme_list: [{mme_addr: '10.0.0.2'}], amf_list: [{amf_addr: "
            "'10.0.0.3'}], enb_id: 1, x2_peers: ['10.0.1.1', '10.0.1.2:5000'], xn_peers: "
            "['10.0.2.1', '10.0.2.2:5001'], mbmsgw_addr: '10.0.3.1', cell_list: [{dl_earfcn: "
            "3350, n_id_cell: 1, root_sequence_index: 204, n_rb_dl: 50, cyclic_prefix: "
            "'normal', cipher_algo_pref: [], integ_algo_pref: [2, 1], pdsch_dedicated: {}, "
            "cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101'], plmn_list_5gc: "
            "[{plmn_ids: [{plmn: '00101', reserved: false}], tac: 1}]}] }";
    JSONValue *root = json_parse(ctx, text.c_str(), "t.cfg", 1, 1);
    ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
    EnbConfig *cfg = enb_parse_config(root);
    ASSERT_NE(cfg, nullptr);
    // The 16 extra bytes leave room for a colon and the port after the longest address text.
    char a[INET6_ADDRSTRLEN + 16];
    // The count is asserted before indexing, so a parser that drops an entry stops the test here
    // and not in a read past the list.
    ASSERT_EQ(cfg->x2_peer_count, 2);
    EXPECT_STREQ(lte_sockaddr_to_str(a, sizeof a, &cfg->x2_peers[0]), "10.0.1.1:36422");
    EXPECT_STREQ(lte_sockaddr_to_str(a, sizeof a, &cfg->x2_peers[1]), "10.0.1.2:5000");
    ASSERT_EQ(cfg->xn_peer_count, 2);
    EXPECT_STREQ(lte_sockaddr_to_str(a, sizeof a, &cfg->xn_peers[0]), "10.0.2.1:38422");
    EXPECT_STREQ(lte_sockaddr_to_str(a, sizeof a, &cfg->xn_peers[1]), "10.0.2.2:5001");
    // The gateway is a single address, not a list, and takes the M2AP port 36443.
    EXPECT_STREQ(lte_sockaddr_to_str(a, sizeof a, &cfg->mbmsgw_addr), "10.0.3.1:36443");
    enb_config_free(cfg);
    json_free(root);
    json_parse_ctx_free(ctx);
}

} // namespace
