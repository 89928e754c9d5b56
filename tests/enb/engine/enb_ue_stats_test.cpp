// UE status lines of the display, ue_get over cells and serving cells, and
// the E-RAB list, on hand-built base-station records.
#include "enb/engine/enb_ue_stats.h"

#include "common/cevent.h"
#include "common/json.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/lte_util.h"
#include "common/timer.h"
#include "enb/engine/enb_erab_list.h"
#include "enb/engine/enb_stats.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/nb_cell/nb_ue.h"
#include "enb/s1ap/pdu_session.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

void
capture(void *opaque, const char *format, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

std::string
json_text(JSONValue *v)
{
    char *s = json_to_string(v, nullptr);
    std::string r = s ? s : "";
    tvk_free(s);
    return r;
}

// A base station with one LTE cell (id 1) and a second LTE cell (id 2)
// serving as secondary cell; UEs are added by the tests.
class UeStats : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
        init_list_head(&enb->cell_list);
        init_list_head(&enb->lte_cell_list);
        init_list_head(&enb->nb_cell_list);
        init_list_head(&enb->nr_cell_list);
        enb->tti = 5000;
        for (int i = 0; i < 2; i++) {
            cells[i] = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
            CellCommon *c = &cells[i]->cell_common;
            c->type = CELL_TYPE_LTE;
            c->cell_id = (uint16_t)(i + 1);
            c->enb = enb;
            init_list_head(&c->ue_list);
            list_add_tail(&c->link, &enb->cell_list);
            list_add_tail(&c->kind_link, &enb->lte_cell_list);
        }
        enb->lte_cells = cells;
        enb->lte_cell_count = 2;
        StatusDisplay *d = enb_status_display(enb);
        d->print = capture;
        d->print_opaque = &out;
        d->p.ue.ue_id = -1;
        d->p.ue.cell_id = -1;
    }
    void TearDown() override
    {
        for (LteUeCtx *u : ues) {
            while (!list_empty(&u->c.erab_list)) {
                ListHead *p = u->c.erab_list.next;
                list_del(p);
                tvk_free(list_entry(p, Erab, link));
            }
            for (int k = 0; k < u->c.serv_cell_count; k++)
                tvk_free(u->c.serv_cells[k]);
            tvk_free(u);
        }
        for (LteCell *c : cells)
            tvk_free(c);
        tvk_free(enb);
    }
    LteUeCtx *add_ue(int id, int state, int n_serv = 1)
    {
        LteUeCtx *u = static_cast<LteUeCtx *>(tvk_mallocz(sizeof(LteUeCtx)));
        u->c.type = UE_TYPE_LTE;
        u->c.state = state;
        u->c.enb = enb;
        u->c.enb_ue_id = id;
        u->c.rnti = (uint16_t)(0x40 + id);
        init_list_head(&u->c.erab_list);
        for (int k = 0; k < n_serv; k++) {
            UeServCell *sc = static_cast<UeServCell *>(tvk_mallocz(sizeof(UeServCell)));
            sc->cell = cells[k];
            sc->ue = u;
            sc->serv_cell_index = k;
            sc->active = 1;
            sc->wb_cqi = 15;
            sc->ri = 2;
            u->c.serv_cells[k] = sc;
        }
        u->c.serv_cell_count = n_serv;
        u->c.cell_common = &cells[0]->cell_common;
        list_add_tail(&u->c.link, &cells[0]->cell_common.ue_list);
        ues.push_back(u);
        return u;
    }
    EnbCtx *enb = nullptr;
    LteCell *cells[2] = {};
    std::vector<LteUeCtx *> ues;
    std::string out;
};

std::string
si(int64_t v)
{
    char b[32];
    return lte_format_number_si(b, sizeof(b), v);
}

// The LTE line field by field; a mean TA of 12.3 prints as 9.0; "%" gives
// the retransmission percentage; stopped and disconnected UEs print their
// state only.
TEST_F(UeStats, LteLines)
{
    LteUeCtx *u = add_ue(7, UE_STATE_CONNECTED);
    UeServCell *sc = u->c.serv_cells[0];
    sc->ul_crc_ok = 1;
    sc->ul_snr_raw = 20.5f;
    sc->phr_received = 1;
    sc->phr_db = 10;
    sc->path_loss = 95.4f;
    UeCellStats *st = ue_cell_stats_of(&u->c, 0);
    ASSERT_NE(st, nullptr);
    st->dl_mcs = {10, 15, 25, 0, 2};
    st->dl_retx = 1;
    st->dl_tx = 9;
    st->dl_bytes = 1000;
    st->pucch1_snr = 7.5f;
    st->pucch1_snr_valid = 1;
    st->ul_n_layer = {1, 1, 3, 3, 3};
    st->turbo_iter = {1, 4, 10, 4};
    st->ta = {12.3, 12.3, 12.3, 151.29, 1};
    enb_print_ue_line(enb, &u->c, &cells[0]->cell_common, 1000);
    const std::string want_row = "    7 001 0047 1  15  2 12.5    1    9 " +
                                 std::string(5 - si(8000).size(), ' ') + si(8000) +
                                 " 1 20.5  7.5 1.0    -    0    0     0  1/2.5/4  10  95  9.0\n";
    EXPECT_NE(
            out.find("UE_ID  CL RNTI C cqi ri  mcs retx txok brate C  snr puc1  nl  mcs retx rxok "
                     "brate     #its phr  pl   ta\n"),
            std::string::npos)
            << out;
    EXPECT_EQ(out.substr(out.size() - want_row.size()), want_row) << out;

    out.clear();
    enb_status_display(enb)->p.ue.percent = 1;
    enb_status_display(enb)->line_count = 0;
    enb_print_ue_line(enb, &u->c, &cells[0]->cell_common, 1000);
    EXPECT_NE(out.find(" 12.5  10% "), std::string::npos) << out;
    EXPECT_NE(out.find("  -     0 "), std::string::npos) << out; // no UL blocks: "    -"

    out.clear();
    LteUeCtx *s = add_ue(5, UE_STATE_STOPPED);
    LteUeCtx *d = add_ue(6, UE_STATE_DISCONNECTED);
    enb_status_display(enb)->line_count = 3;
    enb_print_ue_line(enb, &s->c, &cells[0]->cell_common, 1000);
    enb_print_ue_line(enb, &d->c, &cells[0]->cell_common, 1000);
    EXPECT_EQ(out, "    5 001 0045 [stopped]\n    6 001 0046 [disconnected]\n");
    // Filters: another UE id, a tx_count the UE does not reach.
    out.clear();
    enb_status_display(enb)->p.ue.ue_id = 8;
    enb_print_ue_line(enb, &u->c, &cells[0]->cell_common, 1000);
    enb_status_display(enb)->p.ue.ue_id = -1;
    enb_status_display(enb)->p.ue.tx_count = 10;
    enb_print_ue_line(enb, &u->c, &cells[0]->cell_common, 1000);
    EXPECT_EQ(out, "");
}

// The NB-IoT line: one carrier, no CQI, RI, PUCCH or PHR columns.
TEST_F(UeStats, NbIotLine)
{
    NbUeCtx *u = static_cast<NbUeCtx *>(tvk_mallocz(sizeof(NbUeCtx)));
    u->c.type = UE_TYPE_NBIOT;
    u->c.state = UE_STATE_CONNECTED;
    u->c.enb_ue_id = 0x21;
    u->c.rnti = 0x1234;
    u->ul_snr_filt = 5.5f;
    u->stats.dl_tx = 2;
    u->stats.dl_bytes = 50;
    enb_status_display(enb)->line_count = 4;
    nb_print_ue_line(enb, &u->c, &cells[1]->cell_common, 1000);
    EXPECT_EQ(out, "   33 002 1234 1   -  -    -    0    2   400 1  5.5    -   -    -    0    0 "
                   "    0        -   -   -    -\n");
    out.clear();
    enb_status_display(enb)->p.ue.cell_id = 1;
    nb_print_ue_line(enb, &u->c, &cells[1]->cell_common, 1000);
    EXPECT_EQ(out, "");
    nb_ue_stats_reset(enb, &cells[1]->cell_common, u);
    EXPECT_EQ(u->stats.dl_tx, 0u);
    EXPECT_EQ(u->stats.reset_tick, 5000);
    tvk_free(u);
}

// Two active serving cells give one UE object with two cell objects, the
// second without UE members; "stats" copies and resets the records and
// marks the display; the UE id filter and the state filter hold.
TEST_F(UeStats, UeGetRows)
{
    LteUeCtx *u = add_ue(3, UE_STATE_CONNECTED, 2);
    add_ue(4, UE_STATE_CONN_SETUP);
    u->c.serv_cells[0]->ul_crc_ok = 1;
    u->c.serv_cells[0]->ul_snr_raw = 17.34f;
    u->ra_ta = 7;
    UeCellStats *st = ue_cell_stats_of(&u->c, 1);
    st->dl_tx = 5;
    st->dl_bytes = 2500;
    st->reset_tick = 4000;
    st->ul_mcs = {3, 9, 24, 0, 4};
    auto run = [&](const char *msg_text, std::string *reply) {
        ComRequest req = {};
        UeGetState state = {};
        JSONParseContext *ctx = json_parse_ctx_new(0);
        req.msg = json_parse_string(ctx, msg_text);
        req.msg_ctx = ctx;
        req.reply = json_new_object();
        req.priv = &state;
        req.opaque = enb;
        req.state = COM_STATE_MAIN;
        for (int i = 0; i < 10; i++) {
            req.wait_mode = 0;
            enb_ue_get(&req, COM_CALL_MAIN);
            if (req.wait_mode == 0)
                break;
        }
        // A refused request gets no reply phase.
        const bool refused = (req.pending & 0x4) != 0;
        if (!refused)
            enb_ue_get(&req, COM_CALL_REPLY);
        enb_ue_get(&req, COM_CALL_RELEASE);
        if (refused)
            json_object_set(req.reply, "refused", json_new_bool(1));
        tvk_free(req.error_text);
        *reply = json_text(req.reply);
        json_free(req.reply);
        json_free(req.msg);
        json_parse_ctx_free(ctx);
    };
    std::string r;
    run("{\"message\":\"ue_get\",\"stats\":true}", &r);
    EXPECT_NE(r.find("\"ue_list\":[{\"enb_ue_id\":3,\"erab_list\":[],\"rnti\":67,\"cells\":["
                     "{\"cell_id\":1,"),
              std::string::npos)
            << r;
    EXPECT_NE(r.find("\"pusch_snr\":17.3"), std::string::npos) << r;
    EXPECT_NE(r.find("{\"cell_id\":2,\"dl_bitrate\":20000,\"ul_bitrate\":0,\"dl_tx\":5,"),
              std::string::npos)
            << r;
    EXPECT_NE(r.find("\"ul_mcs\":6,"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"enb_ue_id\":4"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"pusch_snr\"", r.find("\"cell_id\":2")), std::string::npos) << r;
    // The initial TA of the random access, on the UE's first row only.
    EXPECT_NE(r.find("\"initial_ta\":7}"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"initial_ta\"", r.find("\"cell_id\":2")), std::string::npos) << r;
    EXPECT_EQ(st->dl_tx, 0u);
    EXPECT_EQ(st->reset_tick, 5000);
    EXPECT_EQ(enb_status_display(enb)->ue_get_pending, 1);
    // Without statistics: no counters, no lists.
    run("{\"message\":\"ue_get\"}", &r);
    EXPECT_EQ(r.find("dl_tx"), std::string::npos) << r;
    EXPECT_EQ(r.find("erab_list"), std::string::npos) << r;
    // The MME's identifier once it is known.
    u->mme_ue_id = 0x123456;
    u->mme_ue_id_known = 1;
    run("{\"message\":\"ue_get\"}", &r);
    EXPECT_NE(r.find("\"enb_ue_id\":3,\"mme_ue_id\":1193046,"), std::string::npos) << r;
    u->mme_ue_id_known = 0;
    run("{\"message\":\"ue_get\",\"ue_id\":9}", &r);
    EXPECT_NE(r.find("\"ue_list\":[]"), std::string::npos) << r;
    run("{\"message\":\"ue_get\",\"ue_id\":16777216}", &r);
    EXPECT_EQ(r, "{\"refused\":true}");
}

// The long form: six GBR members only for GBR E-RABs, with the RE values
// from the primary cell's efficiencies; connecting UEs list nothing.
TEST_F(UeStats, ErabList)
{
    LteUeCtx *u = add_ue(3, UE_STATE_CONNECTED);
    u->c.serv_cells[0]->dl_bits_per_re = 3.0f;
    u->c.serv_cells[0]->ul_bits_per_re = 0.5f;
    Erab *g = new_cn_bearer_mme(5, &u->c.erab_list);
    g->qci = 1;
    g->gbr = 1;
    g->dl_gbr = 1000000;
    g->ul_gbr = 64000;
    g->dl_mbr = 2000000;
    g->ul_mbr = 128000;
    Erab *n = new_cn_bearer_mme(6, &u->c.erab_list);
    n->qci = 9;
    LteUeCtx *c = add_ue(4, UE_STATE_CONN_SETUP);
    new_cn_bearer_mme(5, &c->c.erab_list)->qci = 9;
    ComRequest req = {};
    ErabRecordList l = {};
    req.reply = json_new_object();
    req.priv = &l;
    req.opaque = enb;
    enb_com_erab_get(&req, COM_CALL_MAIN);
    enb_com_erab_get(&req, COM_CALL_REPLY);
    const std::string r = json_text(req.reply);
    EXPECT_EQ(r,
              "{\"erab_list\":[{\"erab_id\":5,\"qci\":1,\"dl_total_bytes\":0,\"ul_total_bytes\":0,"
              "\"enb_ue_id\":3,\"dl_mbr\":2000000,\"dl_gbr\":1000000,\"dl_gbr_re\":333333,"
              "\"ul_mbr\":128000,\"ul_gbr\":64000,\"ul_gbr_re\":128000},"
              "{\"erab_id\":6,\"qci\":9,\"dl_total_bytes\":0,\"ul_total_bytes\":0,"
              "\"enb_ue_id\":3}],\"timestamp\":5000}");
    json_free(req.reply);
}

// The scheduler-statistics lines of the MAC log: every 100 TTIs with the
// MAC option "sched" at debug level, the reason line only when fewer than
// 95 % of the attempts scheduled; a new interval each time.
TEST_F(UeStats, SchedulerLogLines)
{
    char d[] = "/tmp/norvex_schedlog_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string path = std::string(d) + "/log.txt";
    LogCtx *log = lte_log_new(0);
    lte_log_open_file(log, path.c_str());
    lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    log->options[LOG_LAYER_MAC] |= LOG_OPT_VERBOSE;
    CellCommon *c = &cells[0]->cell_common;
    c->log = log;
    int32_t fail[CELL_STATS_REASONS] = {};
    fail[8] = 1; // rb
    enb->tti = 0;
    cell_print_sched_stats(c); // starts the interval
    for (int t = 0; t < 100; t++) {
        cells[0]->stats_blk.dl_tx++;
        cells[0]->stats_blk.dl_bytes += 125; // 1000 bits per TTI: 1M bit/s
        cell_stats_add_sched(c, 1, 10, 0.5, 1, 2, fail);
        enb->tti++;
        cell_print_sched_stats(c);
    }
    // 99 TTIs later nothing more is printed; the snapshot restarted.
    EXPECT_EQ(cells[0]->stats_blk.log.iter_dl.count, 0);
    c->log = nullptr;
    lte_log_free(log);
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    EXPECT_NE(text.find("brate=1.00M iter=2.0 sched=1.0 rbdat=10  rbuse=50.0%\n"),
              std::string::npos)
            << text;
    // rb: 1 of 2 attempts per TTI is 50 %.
    EXPECT_NE(text.find("ss=0.0 cce=0.0 an=0.0 csi=0.0 gap=0.0 drx=0.0 hrq=0.0 rb=50  dat=0.0 "
                        "hd=0.0 rep=0.0 slc=0.0 otr=0.0\n"),
              std::string::npos)
            << text;
    EXPECT_EQ(text.find("UL"), std::string::npos);
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

// QoS flows of a 5GC UE's PDU sessions: one record per flow in session
// order, the four GBR members only for a GBR flow, "sd" only when present;
// an EPC UE's E-RAB never appears in "qos_flow_list" and a session never in
// "erab_list"; ue_get lists the short form under "ran_ue_id".
TEST_F(UeStats, QosFlowList)
{
    cells[0]->cell_common.plmn_5gc_count = 1;
    LteUeCtx *u = add_ue(9, UE_STATE_CONNECTED);
    u->c.cn_5gc = 1;
    u->amf_ue_id = 0x1234567890ull;
    u->amf_ue_id_known = 1;
    PduSession *ps = static_cast<PduSession *>(tvk_mallocz(sizeof(PduSession)));
    ps->type = CN_BEARER_AMF;
    ps->id = 5;
    ps->snssai.sst = 1;
    ps->snssai.sd_present = 1;
    ps->snssai.sd = 0x123456;
    init_list_head(&ps->flow_list);
    list_add_tail(&ps->link, &u->c.erab_list);
    QosFlow *f[2];
    for (int i = 0; i < 2; i++) {
        f[i] = static_cast<QosFlow *>(tvk_mallocz(sizeof(QosFlow)));
        f[i]->qfi = (uint8_t)(i + 1);
        list_add_tail(&f[i]->link, &ps->flow_list);
    }
    f[0]->five_qi = 9;
    f[1]->five_qi = 1;
    f[1]->gbr = 1;
    f[1]->mfbr_dl = 3000000;
    f[1]->gfbr_dl = 1000000;
    f[1]->mfbr_ul = 500000;
    f[1]->gfbr_ul = 200000;
    LteUeCtx *epc = add_ue(10, UE_STATE_CONNECTED);
    new_cn_bearer_mme(5, &epc->c.erab_list)->qci = 9;

    auto get = [&](ComHandlerFn *h, void *priv) {
        ComRequest req = {};
        req.reply = json_new_object();
        req.priv = priv;
        req.opaque = enb;
        h(&req, COM_CALL_MAIN);
        h(&req, COM_CALL_REPLY);
        h(&req, COM_CALL_RELEASE);
        const std::string r = json_text(req.reply);
        json_free(req.reply);
        return r;
    };
    QosFlowRecordList ql = {};
    EXPECT_EQ(get(enb_com_qos_flow_get, &ql),
              "{\"qos_flow_list\":[{\"pdu_session_id\":5,\"dl_total_bytes\":0,"
              "\"ul_total_bytes\":0,\"sst\":1,\"sd\":1193046,\"ran_ue_id\":9,"
              "\"qfi_list\":[{\"qfi\":1,\"5qi\":9}]},"
              "{\"pdu_session_id\":5,\"dl_total_bytes\":0,\"ul_total_bytes\":0,\"sst\":1,"
              "\"sd\":1193046,\"ran_ue_id\":9,\"qfi_list\":[{\"qfi\":2,\"5qi\":1,"
              "\"dl_mbr\":3000000,\"dl_gbr\":1000000,\"ul_mbr\":500000,\"ul_gbr\":200000}]}],"
              "\"timestamp\":5000}");
    ErabRecordList el = {};
    EXPECT_EQ(get(enb_com_erab_get, &el),
              "{\"erab_list\":[{\"erab_id\":5,\"qci\":9,\"dl_total_bytes\":0,"
              "\"ul_total_bytes\":0,\"enb_ue_id\":10}],\"timestamp\":5000}");
    // Without an SD, and on a cell that serves no 5G core, nothing.
    ps->snssai.sd_present = 0;
    UeGetState st = {};
    ComRequest req = {};
    JSONParseContext *ctx = json_parse_ctx_new(0);
    req.msg = json_parse_string(ctx, "{\"message\":\"ue_get\",\"stats\":true,\"ue_id\":9}");
    req.msg_ctx = ctx;
    req.reply = json_new_object();
    req.priv = &st;
    req.opaque = enb;
    req.state = COM_STATE_MAIN;
    for (int i = 0; i < 10; i++) {
        req.wait_mode = 0;
        enb_ue_get(&req, COM_CALL_MAIN);
        if (req.wait_mode == 0)
            break;
    }
    enb_ue_get(&req, COM_CALL_REPLY);
    enb_ue_get(&req, COM_CALL_RELEASE);
    const std::string r = json_text(req.reply);
    EXPECT_NE(r.find("{\"ue_list\":[{\"ran_ue_id\":9,\"amf_ue_id\":78187493520,"
                     "\"qos_flow_list\":[{\"pdu_session_id\":5,\"dl_total_bytes\":0,"
                     "\"ul_total_bytes\":0,\"sst\":1},{\"pdu_session_id\":5,"
                     "\"dl_total_bytes\":0,\"ul_total_bytes\":0,\"sst\":1}],\"rnti\":73,"
                     "\"cells\":[{\"cell_id\":1,"),
              std::string::npos)
            << r;
    json_free(req.reply);
    json_free(req.msg);
    json_parse_ctx_free(ctx);
    cells[0]->cell_common.plmn_5gc_count = 0;
    QosFlowRecordList none = {};
    EXPECT_EQ(get(enb_com_qos_flow_get, &none), "{\"qos_flow_list\":[],\"timestamp\":5000}");
    for (QosFlow *x : f) {
        list_del(&x->link);
        tvk_free(x);
    }
}

// "stats" on one connection, phase by phase: the first reply carries no
// interval members; the next one the interval's counters and bit rates,
// "mbms_bitrate" only while the cell's MBMS byte counter grows; a second
// request while one is pending is refused; closing the connection unlinks
// its snapshots from the cells.
TEST_F(UeStats, StatsIntervalsOfOneConnection)
{
    cevent_init(&enb->counters, CEVENT_TYPE_ENB);
    for (LteCell *c : cells) {
        cevent_init(&c->cell_common.counters, CEVENT_TYPE_ENB_CELL);
        c->dl_mod_cfg.n_rb_dl = 50;
        c->ul_demod_cfg.n_rb_ul = 50;
    }
    ComStatsConnData conn = {};
    JSONParseContext *ctx = json_parse_ctx_new(0);
    auto begin = [&](ComRequest *req, const char *text) {
        *req = ComRequest{};
        req->msg = json_parse_string(ctx, text);
        req->msg_ctx = ctx;
        req->reply = json_new_object();
        req->opaque = enb;
        req->conn_data = &conn;
        req->state = COM_STATE_BEGIN;
        enb_com_stats(req, COM_CALL_BEGIN);
    };
    auto finish = [&](ComRequest *req) {
        std::string r;
        if (req->pending & 0x4) {
            r = std::string("error: ") + (req->error_text ? req->error_text : "");
        } else {
            req->state = COM_STATE_MAIN;
            for (int i = 0; i < 4; i++) {
                req->wait_mode = 0;
                enb_com_stats(req, COM_CALL_MAIN);
                if (req->wait_mode == 0)
                    break;
                enb->tti += req->wait_delay; // the retry comes after the delay
            }
            enb_com_stats(req, COM_CALL_REPLY);
            r = json_text(req->reply);
        }
        enb_com_stats(req, COM_CALL_RELEASE);
        tvk_free(req->error_text);
        json_free(req->reply);
        json_free(req->msg);
        return r;
    };
    auto linked = [](LteCell *c) {
        int n = 0;
        for (ListHead *p = c->stats_blk.list.next; p != &c->stats_blk.list; p = p->next)
            n++;
        return n;
    };
    ComRequest req;
    begin(&req, "{\"message\":\"stats\",\"initial_delay\":0}");
    std::string r = finish(&req);
    EXPECT_EQ(r.find("dl_tx"), std::string::npos) << r;
    EXPECT_NE(r.find("\"cells\":{\"1\":{"), std::string::npos) << r;
    EXPECT_NE(r.find("\"duration\":0"), std::string::npos) << r;
    EXPECT_EQ(linked(cells[0]), 2); // the MAC log's and this connection's

    // One second: 12500 bytes and 10 blocks DL, 5000 MBMS bytes.
    CellCommon *c0 = &cells[0]->cell_common;
    for (int t = 0; t < 1000; t++) {
        cell_stats_add_sched(c0, 1, 10, 0.2, 1, 1, nullptr);
        cell_stats_add_tti_counts(c0);
        enb->tti++;
    }
    cells[0]->stats_blk.dl_bytes += 12500;
    cells[0]->stats_blk.dl_tx += 10;
    MbmsCellConfig mbms = {};
    cells[0]->mbms = &mbms;
    mbms.tx_bytes += 5000;
    begin(&req, "{\"message\":\"stats\"}");
    ComRequest second;
    begin(&second, "{\"message\":\"stats\"}");
    EXPECT_EQ(finish(&second), "error: Request pending");
    r = finish(&req);
    EXPECT_NE(r.find("\"1\":{\"dl_bitrate\":100000,\"ul_bitrate\":0,\"dl_tx\":10,"),
              std::string::npos)
            << r;
    EXPECT_NE(r.find("\"dl_use_min\":0.2,\"dl_use_max\":0.2,\"dl_use_avg\":0.2,"
                     "\"dl_data_use_min\":0.2,\"dl_data_use_max\":0.2,\"dl_data_use_avg\":0.2,"),
              std::string::npos)
            << r;
    EXPECT_NE(r.find("\"mbms_bitrate\":40000"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"mbms_bitrate\"", r.find("\"2\":{")), std::string::npos) << r;
    EXPECT_NE(r.find("\"duration\":1"), std::string::npos) << r;

    // The MBMS counter did not grow: no "mbms_bitrate".
    enb->tti += 500;
    begin(&req, "{\"message\":\"stats\"}");
    r = finish(&req);
    EXPECT_EQ(r.find("mbms_bitrate"), std::string::npos) << r;
    EXPECT_NE(r.find("\"duration\":0.5"), std::string::npos) << r;

    ComRequest closed = {};
    closed.opaque = enb;
    closed.conn_data = &conn;
    enb_com_stats(&closed, COM_CALL_CLOSED);
    EXPECT_EQ(conn.hook_state, nullptr);
    EXPECT_EQ(linked(cells[0]), 1);
    EXPECT_EQ(linked(cells[1]), 1);
    cells[0]->mbms = nullptr;
    json_parse_ctx_free(ctx);
    for (LteCell *c : cells)
        cevent_free(&c->cell_common.counters);
    cevent_free(&enb->counters);
}

// kpi_get over a per-QCI table: nothing without "integrity"; with it one
// object per QCI that has DL latency samples or a DL or UL throughput
// duration, the first value of an entry never reported.
TEST_F(UeStats, KpiIntegrity)
{
    auto get = [&](const char *text) {
        JSONParseContext *ctx = json_parse_ctx_new(0);
        ComRequest req = {};
        req.msg = json_parse_string(ctx, text);
        req.msg_ctx = ctx;
        req.reply = json_new_object();
        req.opaque = enb;
        enb_com_kpi_get(&req, COM_CALL_MAIN);
        std::string r = (req.pending & 0x4)
                                ? std::string("error: ") + (req.error_text ? req.error_text : "")
                                : json_text(req.reply);
        tvk_free(req.error_text);
        json_free(req.reply);
        json_free(req.msg);
        json_parse_ctx_free(ctx);
        return r;
    };
    EXPECT_EQ(get("{\"integrity\":true}"), "error: KPIs not activated");
    enb->kpi_integrity = static_cast<uint8_t *>(tvk_mallocz(ENB_KPI_INTEGRITY_SIZE));
    ASSERT_EQ(ENB_KPI_INTEGRITY_SIZE, 255 * 9 * 8);
    int64_t *t = reinterpret_cast<int64_t *>(enb->kpi_integrity);
    const int64_t q1[9] = {99, 40, 4, 1000, 5000, 10, 0, 0, 0};
    const int64_t q9[9] = {0, 0, 0, 0, 0, 0, 2000, 300, 3};
    memcpy(t + 1 * 9, q1, sizeof(q1));
    memcpy(t + 9 * 9, q9, sizeof(q9));
    t[5 * 9] = 77; // only the unreported value
    EXPECT_EQ(get("{}"), "{}");
    EXPECT_EQ(get("{\"integrity\":false}"), "{}");
    EXPECT_EQ(get("{\"integrity\":true}"),
              "{\"integrity\":[{\"qci\":1,\"dl_latency\":{\"duration\":40,\"samples\":4},"
              "\"dl_throughput\":{\"duration\":1000,\"bytes\":5000,\"samples\":10},"
              "\"ul_throughput\":{\"duration\":0,\"bytes\":0,\"samples\":0}},"
              "{\"qci\":9,\"dl_latency\":{\"duration\":0,\"samples\":0},"
              "\"dl_throughput\":{\"duration\":0,\"bytes\":0,\"samples\":0},"
              "\"ul_throughput\":{\"duration\":2000,\"bytes\":300,\"samples\":3}}]}");
    tvk_free(enb->kpi_integrity);
    enb->kpi_integrity = nullptr;
}

// ue_get on an NB-IoT carrier: one row per connected UE with its core
// network id and initial TA; with "stats" the counters over the measured
// duration, no CQI, RI or bandwidth-part members, and the record reset.
TEST_F(UeStats, UeGetNbIotRows)
{
    CellCommon *nb = static_cast<CellCommon *>(tvk_mallocz(sizeof(CellCommon)));
    nb->type = CELL_TYPE_NBIOT;
    nb->cell_id = 3;
    nb->enb = enb;
    init_list_head(&nb->ue_list);
    list_add_tail(&nb->kind_link, &enb->nb_cell_list);
    NbUeCtx *u[2];
    for (int i = 0; i < 2; i++) {
        u[i] = static_cast<NbUeCtx *>(tvk_mallocz(sizeof(NbUeCtx)));
        u[i]->c.type = UE_TYPE_NBIOT;
        u[i]->c.enb_ue_id = 0x21 + i;
        u[i]->c.rnti = (uint16_t)(0x1234 + i);
        init_list_head(&u[i]->c.erab_list);
        list_add_tail(&u[i]->c.link, &nb->ue_list);
    }
    u[0]->c.state = UE_STATE_CONNECTED;
    u[1]->c.state = UE_STATE_CONN_SETUP; // not listed
    u[0]->ra_ta = 5;
    u[0]->l.mme_ue_id = 77;
    u[0]->l.mme_ue_id_known = 1;
    u[0]->stats.ul_tx = 4;
    u[0]->stats.ul_bytes = 250;
    u[0]->stats.reset_tick = 4000;
    ComRequest req = {};
    UeGetState st = {};
    JSONParseContext *ctx = json_parse_ctx_new(0);
    req.msg = json_parse_string(ctx, "{\"message\":\"ue_get\",\"stats\":true}");
    req.msg_ctx = ctx;
    req.reply = json_new_object();
    req.priv = &st;
    req.opaque = enb;
    req.state = COM_STATE_MAIN;
    int calls = 0;
    do {
        req.wait_mode = 0;
        enb_ue_get(&req, COM_CALL_MAIN);
        calls++;
    } while (req.wait_mode == 1 && calls < 10);
    EXPECT_EQ(calls, 4); // two LTE cells, one carrier, then the end
    enb_ue_get(&req, COM_CALL_REPLY);
    enb_ue_get(&req, COM_CALL_RELEASE);
    EXPECT_EQ(json_text(req.reply),
              "{\"ue_list\":[{\"enb_ue_id\":33,\"mme_ue_id\":77,\"erab_list\":[],\"rnti\":4660,"
              "\"cells\":[{\"cell_id\":3,\"dl_bitrate\":0,\"ul_bitrate\":2000,\"dl_tx\":0,"
              "\"ul_tx\":4,\"dl_err\":0,\"ul_err\":0,\"dl_retx\":0,\"ul_retx\":0,"
              "\"initial_ta\":5}]}]}");
    EXPECT_EQ(u[0]->stats.ul_tx, 0u);
    EXPECT_EQ(u[0]->stats.reset_tick, 5000);
    json_free(req.reply);
    json_free(req.msg);
    json_parse_ctx_free(ctx);
    for (NbUeCtx *x : u)
        tvk_free(x);
    list_del(&nb->kind_link);
    tvk_free(nb);
}

// A ue_get with statistics between two ticks of the ue display: the next
// tick prints only the warning on stderr and leaves the records alone; the
// tick after prints the lines again.
TEST_F(UeStats, DisplaySkipsAPeriodAfterUeGet)
{
    lte_timer_wheel_init(&enb->wheel, 1024, 0);
    lte_timer_init(
            &enb->wheel, &enb->status_timer, [](void *, Timer *) {}, enb);
    enb->status_type = DISPLAY_UE;
    enb->status_period = 1000;
    LteUeCtx *u = add_ue(7, UE_STATE_CONNECTED);
    ue_cell_stats_of(&u->c, 0)->dl_tx = 3;
    enb_status_display(enb)->ue_get_pending = 1;
    testing::internal::CaptureStderr();
    enb_status_display_tick(enb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning, remote API ue_get (stats = true) pending...\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(enb_status_display(enb)->ue_get_pending, 0);
    EXPECT_EQ(ue_cell_stats_of(&u->c, 0)->dl_tx, 3u);
    testing::internal::CaptureStderr();
    enb_status_display_tick(enb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(out.find("    7 001 0047 1  15  2    -    0    3 "), std::string::npos) << out;
    EXPECT_EQ(ue_cell_stats_of(&u->c, 0)->dl_tx, 0u);
    lte_timer_stop(&enb->status_timer);
    lte_timer_wheel_end(&enb->wheel);
}

} // namespace
