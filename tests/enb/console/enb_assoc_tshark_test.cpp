// What the association commands put on the wire, read back by tshark's own
// s1ap and x2ap dissectors: the X2 Setup Request of "x2connect" (received
// by a peer the test plays); the S1 Reset of "s1_reset" with its UE list,
// the eNB Configuration Update of "s1_enb_config_upd" and the PWS
// indications (received by the test MME). No malformed mark, and the values
// the base station put in visible.
#include "../s1ap/attach_fixture.h"

#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "enb/engine/enb_assoc_cmds.h"
#include "libcutils/cutils.h"
#include "network/x2ap.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace
{

// Runs a remote-API handler on @p json; returns the error text ("" none).
std::string
com_call(EnbCtx *enb, ComHandlerFn *handler, const std::string &json)
{
    JSONParseContext *ctx = json_parse_ctx_new(1);
    ComRequest r{};
    r.msg = json_parse_string(ctx, json.c_str());
    r.msg_ctx = ctx;
    r.reply = json_new_object();
    r.opaque = enb;
    r.state = COM_STATE_MAIN;
    handler(&r, COM_CALL_MAIN);
    std::string err = r.error_text ? r.error_text : "";
    tvk_free(r.error_text);
    json_free(r.msg);
    json_free(r.reply);
    json_parse_ctx_free(ctx);
    return err;
}

// The '|'-separated fields of one tshark row.
std::vector<std::string>
fields_of(const std::string &row)
{
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t at; (at = row.find('|', from)) != std::string::npos; from = at + 1)
        f.push_back(row.substr(from, at - from));
    f.push_back(row.substr(from));
    return f;
}

// The distinct values of a ','-separated tshark field, in order of first
// appearance (tshark may list a value once per tree item that holds it).
std::vector<std::string>
distinct(const std::string &field)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    size_t from = 0;
    while (from <= field.size() && !field.empty()) {
        size_t at = field.find(',', from);
        if (at == std::string::npos)
            at = field.size();
        const std::string v = field.substr(from, at - from);
        if (seen.insert(v).second)
            out.push_back(v);
        from = at + 1;
    }
    return out;
}

bool
have_tshark()
{
    return !rrc_test::run("command -v tshark").empty();
}

struct AssocTshark : s1_test::S1TestMme {
    std::string mme_addr() const
    {
        return "127.0.0.1:" + std::to_string(mme_port);
    }
};

// "s1_reset" without "all": one item per UE of the association, with the
// MME UE S1AP ID where the base station knew it; with "all" the whole
// interface. Cause misc om-intervention (3) in both.
TEST_F(AssocTshark, S1ResetWithItsUeList)
{
    std::vector<LteUeCtx *> ues;
    for (int i = 0; i < 3; i++) {
        LteUeCtx *ue = ue_alloc(cells[0], -1);
        ASSERT_NE(ue, nullptr);
        ue->cn_node = node();
        ue->cn_ctx = 1;
        ue->mme_ue_id_known = i != 1;
        ue->mme_ue_id = 70000u + (uint32_t)i;
        ues.push_back(ue);
    }
    // A UE on no association is not listed.
    LteUeCtx *other = ue_alloc(cells[0], -1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(com_call(enb, enb_com_s1_reset, "{\"addr\": \"127.0.0.1:1\", \"all\": false}"),
              "unknown S1 server address");
    EXPECT_EQ(com_call(enb, enb_com_s1_reset, "{\"addr\": \"" + mme_addr() + "\", \"all\": false}"),
              "");
    ASSERT_TRUE(wait_rx());
    const s1_test::Pdu part = next();
    ues[0]->cn_ctx = ues[1]->cn_ctx = ues[2]->cn_ctx = 1;
    EXPECT_EQ(com_call(enb, enb_com_s1_reset, "{\"addr\": \"" + mme_addr() + "\", \"all\": true}"),
              "");
    ASSERT_TRUE(wait_rx());
    const s1_test::Pdu all = next();
    EXPECT_EQ(part.stream, 0);
    EXPECT_EQ(all.stream, 0);

    const auto rows = attach_test::tshark_capture(
            {{"s1ap", part.bytes}, {"s1ap", all.bytes}},
            {"s1ap.procedureCode", "s1ap.misc", "s1ap.ResetType", "s1ap.ENB_UE_S1AP_ID",
             "s1ap.MME_UE_S1AP_ID", "s1ap.UE_associatedLogicalS1_ConnectionItem_element",
             "_ws.malformed"});
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), 2u);
    const auto p = fields_of(rows[0]), a = fields_of(rows[1]);
    ASSERT_EQ(p.size(), 7u) << rows[0];
    ASSERT_EQ(a.size(), 7u) << rows[1];
    EXPECT_EQ(p[0], "14") << rows[0];
    EXPECT_EQ(p[1], "3") << rows[0];
    EXPECT_EQ(p[2], "1") << rows[0]; // partOfS1-Interface
    const std::vector<std::string> enb_ids = {std::to_string(ues[0]->c.enb_ue_id),
                                              std::to_string(ues[1]->c.enb_ue_id),
                                              std::to_string(ues[2]->c.enb_ue_id)};
    EXPECT_EQ(distinct(p[3]), enb_ids) << rows[0];
    EXPECT_EQ(distinct(p[4]), (std::vector<std::string>{"70000", "70002"})) << rows[0];
    EXPECT_EQ(std::count(p[5].begin(), p[5].end(), ',') + 1, 3) << "three items: " << rows[0];
    EXPECT_EQ(p[6], "") << "malformed: " << rows[0];
    EXPECT_EQ(a[0], "14") << rows[1];
    EXPECT_EQ(a[1], "3") << rows[1];
    EXPECT_EQ(a[2], "0") << rows[1]; // s1-Interface
    EXPECT_EQ(a[3] + a[4] + a[5], "") << rows[1];
    EXPECT_EQ(a[6], "") << "malformed: " << rows[1];
}

// "s1_enb_config_upd": an eNB Configuration Update (code 29) with the
// supported TAs of the cells and the default paging DRX, and no Global eNB
// ID (that is the S1 Setup's).
TEST_F(AssocTshark, EnbConfigurationUpdate)
{
    s1.enb_name = "norvex-upd";
    s1_cells[0].tac = 0x1234;
    s1_cells[1].tac = 0x0042;
    EXPECT_EQ(com_call(enb, enb_com_s1_enb_config_upd, "{\"addr\": \"127.0.0.2\"}"),
              "unknown S1 server address");
    EXPECT_EQ(com_call(enb, enb_com_s1_enb_config_upd, "{\"addr\": \"" + mme_addr() + "\"}"), "");
    ASSERT_TRUE(wait_rx());
    const s1_test::Pdu u = next();
    s1.enb_name = nullptr;
    EXPECT_EQ(u.kind(), AP_INITIATING_MESSAGE);
    EXPECT_EQ(u.code(), 29);
    const auto rows = attach_test::tshark_capture({{"s1ap", u.bytes}},
                                                  {"s1ap.procedureCode", "s1ap.ENBname", "s1ap.tAC",
                                                   "s1ap.PLMNidentity", "s1ap.PagingDRX",
                                                   "s1ap.macroENB_ID", "_ws.malformed"});
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), 1u);
    const auto f = fields_of(rows[0]);
    ASSERT_EQ(f.size(), 7u) << rows[0];
    EXPECT_EQ(f[0], "29") << rows[0];
    EXPECT_EQ(f[1], "norvex-upd") << rows[0];
    EXPECT_EQ(distinct(f[2]), (std::vector<std::string>{"4660", "66"})) << rows[0];
    EXPECT_EQ(distinct(f[3]), std::vector<std::string>{"00f110"}) << rows[0];
    EXPECT_EQ(f[4], "2") << rows[0]; // v128
    EXPECT_EQ(f[5], "") << rows[0];
    EXPECT_EQ(f[6], "") << "malformed: " << rows[0];
}

// The hidden "!enb_pws_restart" and "!enb_pws_failure" from the request's
// lists to the test MME: every cell, TAI and emergency area given, and the
// global eNB ID, in tshark's reading.
TEST_F(AssocTshark, PwsIndicationsFromTheRequest)
{
    const std::string enb_id = "{\"plmn\": \"00101\", \"enb_id\": 107221}"; // 0x1A2D5
    const std::string cells_json =
            "[{\"plmn\": \"00101\", \"cell_id\": 27447553}, {\"plmn\": \"310410\", "
            "\"cell_id\": 268435455}]";
    EXPECT_EQ(com_call(enb, enb_com_enb_pws_restart,
                       "{\"addr\": \"" + mme_addr() + "\", \"enb\": " + enb_id +
                               ", \"cell_id_list\": " + cells_json +
                               ", \"tai_list\": [{\"plmn\": \"00101\", \"tac\": 4660}, "
                               "{\"plmn\": \"00101\", \"tac\": 65535}], "
                               "\"emergency_area_id_list\": [1193046, 0]}"),
              "");
    ASSERT_TRUE(wait_rx());
    const s1_test::Pdu restart = next();
    // A list entry out of range: nothing sent.
    EXPECT_EQ(com_call(enb, enb_com_enb_pws_failure,
                       "{\"addr\": \"" + mme_addr() + "\", \"enb\": " + enb_id +
                               ", \"cell_id_list\": [{\"plmn\": \"00101\", \"cell_id\": "
                               "268435456}]}"),
              "Ignoring enb_pws_failure\n");
    EXPECT_EQ(com_call(enb, enb_com_enb_pws_failure,
                       "{\"addr\": \"" + mme_addr() + "\", \"enb\": " + enb_id +
                               ", \"cell_id_list\": " + cells_json + "}"),
              "");
    ASSERT_TRUE(wait_rx());
    const s1_test::Pdu failure = next();
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(restart.stream, 0);
    EXPECT_EQ(failure.stream, 0);
    const auto rows = attach_test::tshark_capture(
            {{"s1ap", restart.bytes}, {"s1ap", failure.bytes}},
            {"s1ap.procedureCode", "s1ap.pLMNidentity", "s1ap.CellIdentity", "s1ap.macroENB_ID",
             "s1ap.tAC", "s1ap.EmergencyAreaID", "_ws.malformed", "e212.ecgi.mcc",
             "e212.ecgi.mnc"});
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), 2u);
    const auto r = fields_of(rows[0]), f = fields_of(rows[1]);
    ASSERT_EQ(r.size(), 9u) << rows[0];
    ASSERT_EQ(f.size(), 9u) << rows[1];
    EXPECT_EQ(r[0], "49") << rows[0];
    // The 28-bit cell identities; the 20-bit eNB ID left-aligned.
    EXPECT_EQ(r[2], "0x01a2d101,0x0fffffff") << rows[0];
    EXPECT_EQ(r[3], "1a2d50") << rows[0];
    EXPECT_EQ(distinct(r[4]), (std::vector<std::string>{"4660", "65535"})) << rows[0];
    EXPECT_EQ(r[5], "123456,000000") << rows[0];
    // The PLMN digits in order, two per octet, low nibble first (a filler
    // before a two-digit MNC), and tshark's own reading of the cells' PLMNs.
    EXPECT_EQ(distinct(r[1]), (std::vector<std::string>{"00f110", "134001"})) << rows[0];
    EXPECT_EQ(r[7], "1,310") << rows[0];
    EXPECT_EQ(r[8], "1,410") << rows[0];
    EXPECT_EQ(r[6], "") << "malformed: " << rows[0];
    EXPECT_EQ(f[0], "51") << rows[1];
    EXPECT_EQ(f[2], "0x01a2d101,0x0fffffff") << rows[1];
    EXPECT_EQ(f[3], "1a2d50") << rows[1];
    EXPECT_EQ(f[4] + f[5], "") << rows[1];
    EXPECT_EQ(f[6], "") << "malformed: " << rows[1];
    EXPECT_EQ(f[7], "1,310") << rows[1];
    EXPECT_EQ(f[8], "1,410") << rows[1];
}

// The NGAP PWS indications as the "!gnb_pws_*" commands build them: every
// NR cell with its PLMN, the TAIs and emergency areas of the restart, and
// the global gNB ID of both, in tshark's reading.
TEST(AssocTsharkNgap, PwsIndications)
{
    const EnbPwsItem nr_cells[2] = {{{0x00, 0x10, 0x1F}, 0x123456789ull},
                                    {{0x31, 0x04, 0x10}, 0xFFFFFFFFFull}};
    const EnbPwsItem tais[1] = {{{0x00, 0x10, 0x1F}, 0x000102}};
    const uint32_t em[1] = {0xABCDEF};
    LteGlobalNodeId gnb = {{0x00, 0x10, 0x1F}, 24, 0xABCDE};
    Ngap_NGAP_PDU *r = enb_ngap_pws_pdu(1, &gnb, nr_cells, 2, tais, 1, em, 1);
    Ngap_NGAP_PDU *f = enb_ngap_pws_pdu(0, &gnb, nr_cells, 2, nullptr, 0, nullptr, -1);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(f, nullptr);
    std::vector<std::pair<std::string, s1_test::Bytes>> frames;
    for (Ngap_NGAP_PDU *pdu : {r, f}) {
        uint8_t *out = nullptr;
        const int64_t n = asn1_aper_encode(&out, asn1_type_ngap_NGAP_PDU, pdu);
        ASSERT_GT(n, 0);
        frames.push_back({"ngap", s1_test::Bytes(out, out + n)});
        asn1_free(out);
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
    }
    const auto rows = attach_test::tshark_capture(
            frames,
            {"ngap.procedureCode", "ngap.NRCellIdentity", "e212.nrcgi.mcc", "e212.nrcgi.mnc",
             "ngap.tAC", "ngap.EmergencyAreaID", "ngap.gNB_ID", "_ws.malformed"});
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), 2u);
    const auto a = fields_of(rows[0]), b = fields_of(rows[1]);
    ASSERT_EQ(a.size(), 8u) << rows[0];
    ASSERT_EQ(b.size(), 8u) << rows[1];
    for (const auto *x : {&a, &b}) {
        EXPECT_EQ((*x)[1], "0x0000000123456789,0x0000000fffffffff") << rows[0] << "\n" << rows[1];
        EXPECT_EQ((*x)[2], "1,310");
        EXPECT_EQ((*x)[3], "1,410");
        EXPECT_EQ((*x)[6], "0abcde"); // 24 bits
        EXPECT_EQ((*x)[7], "") << "malformed";
    }
    EXPECT_EQ(a[0], "34") << rows[0]; // PWSRestartIndication
    EXPECT_EQ(a[4], "258") << rows[0];
    EXPECT_EQ(a[5], "abcdef") << rows[0];
    EXPECT_EQ(b[0], "33") << rows[1]; // PWSFailureIndication
    EXPECT_EQ(b[4] + b[5], "") << rows[1];
}

void
mon_capture(void *opaque, const char *format, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// Console "x2connect" towards a peer the test plays: the X2 Setup Request
// announces this eNB, its cell and its GU group.
TEST_F(AssocTshark, X2SetupOfX2connect)
{
    X2apHost x2 = {};
    memcpy(x2.enb_id.plmn, s1_test::kPlmn, 3);
    x2.enb_id.enb_type = 1;
    x2.enb_id.enb_id = 0x1A2D0;
    X2apCell cell = {};
    cell.pci = 7;
    cell.cell_id = 0x1A2D001;
    cell.tac = 0x0102;
    memcpy(cell.plmns[0], s1_test::kPlmn, 3);
    cell.plmn_count = 1;
    cell.n_antenna = 2;
    cell.csg_id = -1;
    cell.dl_earfcn = 3350;
    cell.ul_earfcn = 21350;
    cell.n_rb_dl = 50;
    cell.n_rb_ul = 50;
    x2.cells = &cell;
    x2.cell_count = 1;
    x2.gu_groups = static_cast<X2apGuGroup *>(tvk_mallocz(sizeof(X2apGuGroup)));
    memcpy(x2.gu_groups[0].plmn, s1_test::kPlmn, 3);
    x2.gu_groups[0].mme_group_id = 0x8001;
    x2.gu_group_count = 1;
    enb_x2ap_install(real_net, &x2);

    sctp_test::ServerSide peer;
    const int port = s1_test::g_next_port++;
    const auto pa = sctp_test::loopback(port);
    SctpServer *psrv = sctp_server_listen(loop->set, &pa, 3, sctp_test::Owner::log_cb,
                                          sctp_test::ServerSide::accept, &peer);
    ASSERT_NE(psrv, nullptr);
    static const MonCmd rows[] = {
            {"x2connect", "peer_addr", "start an X2 connection", enb_mon_x2connect, nullptr},
            {"x2disconnect", "peer_addr", "stop an X2 connection", enb_mon_x2disconnect, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, mon_capture, &out);
    const std::string a = "127.0.0.1:" + std::to_string(port);
    mon_exec(mon, ("x2connect " + a).c_str());
    EXPECT_EQ(out, "");
    const bool got = run([&] { return !peer.owner.messages.empty(); });
    s1_test::Bytes setup;
    if (got)
        setup.assign(peer.owner.messages[0].begin(), peer.owner.messages[0].end());
    mon_exec(mon, ("x2disconnect " + a).c_str());
    EXPECT_EQ(out, "");
    run([] { return false; }, 50);
    mon_destroy(mon);
    sctp_server_free(psrv);
    real_net->x2ap = nullptr;
    tvk_free(x2.gu_groups);
    ASSERT_TRUE(got) << "no X2 Setup Request at the peer";

    const auto r = attach_test::tshark_capture(
            {{"x2ap", setup}},
            {"x2ap.procedureCode", "x2ap.macro_eNB_ID", "x2ap.pCI", "x2ap.eUTRANcellIdentifier",
             "x2ap.tAC", "x2ap.uL_EARFCN", "x2ap.dL_EARFCN", "x2ap.mME_Group_ID",
             "x2ap.pLMN_Identity", "_ws.malformed"});
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(r.size(), 1u);
    const auto f = fields_of(r[0]);
    ASSERT_EQ(f.size(), 10u) << r[0];
    EXPECT_EQ(f[0], "6") << r[0];      // x2Setup
    EXPECT_EQ(f[1], "1a2d00") << r[0]; // 20 bits, left-aligned
    EXPECT_EQ(f[2], "7") << r[0];
    EXPECT_EQ(f[3], "1a2d0010") << r[0]; // 28 bits, left-aligned
    EXPECT_EQ(f[4], "258") << r[0];      // 0x0102
    EXPECT_EQ(f[5], "21350") << r[0];
    EXPECT_EQ(f[6], "3350") << r[0];
    EXPECT_EQ(f[7], "32769") << r[0]; // 0x8001
    for (const std::string &p : distinct(f[8]))
        EXPECT_EQ(p, "00f110") << r[0];
    EXPECT_EQ(f[9], "") << "malformed: " << r[0];
}

} // namespace
