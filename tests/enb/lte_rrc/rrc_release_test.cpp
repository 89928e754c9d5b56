// RRC connection release of a connected UE: the local release without a
// core-network context, one release for two triggers, the release with
// redirection (both forms), the inactivity timer, the release-command
// guard and the operator commands (console and remote API).
#include "../s1ap/s1_test_mme.h"
#include "rrc_ue_harness.h"

#include "common/json_parse.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc_release.h"
#include "libcutils/alloc.h"

#include <stdarg.h>

using namespace rrc_test;

namespace
{

// Appends one formatted chunk of console output to the std::string behind opaque, so that several
// chunks written by one command join into a single text.
void
capture(void *opaque, const char *format, va_list ap)
{
    // vsnprintf cuts a chunk at 1023 characters plus the terminator; the messages compared below
    // are far shorter.
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// Fixture with one connected UE. The cell only borrows the redirect table kept here, so the table
// is detached from the cell before its entries are freed.
struct RrcRelease : RrcUeHarness {
    LteUeCtx *ue = nullptr;
    // Owns the decoded carrier infos: set_redirects() fills it and TearDown() frees it. The
    // entries of redirects hold the same pointers without owning them.
    std::vector<LteRrc_RedirectedCarrierInfo *> targets;

    void SetUp() override
    {
        RrcUeHarness::SetUp();
        ue = connected_ue();
    }
    void TearDown() override
    {
        // The cell must stop pointing into redirects before the targets are freed, and the harness
        // teardown then runs on a cell with no table.
        LteCell *c = cells[0];
        c->rrc_redirect = nullptr;
        c->rrc_redirect_count = 0;
        for (LteRrc_RedirectedCarrierInfo *t : targets)
            asn1_free_value(asn1_type_lte_rrc_RedirectedCarrierInfo, t);
        RrcUeHarness::TearDown();
    }

    /// The release messages recorded since the last call.
    std::vector<std::string> releases()
    {
        std::vector<std::string> out;
        for (const Bytes &b : rec.dcch) {
            const std::string t = decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b);
            if (t.find("rrcConnectionRelease") != std::string::npos)
                out.push_back(t);
        }
        // Clearing the whole record makes the next call count new messages only; recorded messages
        // of other kinds are dropped with it.
        rec = DlRecord();
        return out;
    }

    // The cell holds a pointer to this vector's storage, so resizing it anywhere but in
    // set_redirects() would leave the cell with a stale pointer.
    std::vector<LteRrcRedirect> redirects;
    void set_redirects(const std::vector<uint32_t> &earfcns)
    {
        // The full size is set before data() is handed to the cell. The position in earfcns
        // becomes the redirect index: {1300, 1500} gives 1300 index 0 and 1500 index 1.
        redirects.assign(earfcns.size(), LteRrcRedirect{});
        for (size_t i = 0; i < earfcns.size(); i++) {
            void *v = nullptr;
            const std::string t = "eutra: " + std::to_string(earfcns[i]);
            ASSERT_GT(asn1_gser_decode(&v, asn1_type_lte_rrc_RedirectedCarrierInfo, t.c_str(),
                                       t.size(), nullptr),
                      0);
            targets.push_back(static_cast<LteRrc_RedirectedCarrierInfo *>(v));
            redirects[i].target = targets.back();
        }
        cells[0]->rrc_redirect = redirects.data();
        cells[0]->rrc_redirect_count = (int)redirects.size();
    }
};

} // namespace

TEST_F(RrcRelease, LocalReleaseOnceForTwoTriggers)
{
    // The first trigger returns 1 because it starts the release; the second finds one under way,
    // returns 0 and must not send another message.
    EXPECT_EQ(enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                          S1AP_CAUSE_RN_USER_INACTIVITY),
              1);
    EXPECT_EQ(enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                          S1AP_CAUSE_RN_USER_INACTIVITY),
              0);
    const auto r = releases();
    ASSERT_EQ(r.size(), 1u);
    // The S1AP cause is not visible to the UE: user inactivity goes out as the plain cause
    // "other".
    EXPECT_NE(r[0].find("releaseCause other"), std::string::npos) << r[0];
    EXPECT_EQ(r[0].find("redirectedCarrierInfo"), std::string::npos) << r[0];
    // The context outlives the sending of the message, with the removal timer running until the
    // delivery is seen.
    EXPECT_TRUE(lte_timer_is_active(&ue->c.removal_timer));
    // The delivery of the release ends the context.
    const int rnti = ue->c.rnti;
    // The RNTI was read beforehand because ue must not be used once this call has let the delivery
    // end the context.
    pump(ue, 100);
    EXPECT_FALSE(exists(rnti));
}

TEST_F(RrcRelease, RedirectionInBothForms)
{
    set_redirects({1300});
    RrcRedirect r{};
    r.info = cells[0]->rrc_redirect[0].target;
    EXPECT_EQ(ue_release_with_redirect(&ue->c, &r, 0), 1);
    auto rel = releases();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_NE(rel[0].find("redirectedCarrierInfo eutra: 1300"), std::string::npos) << rel[0];
    ASSERT_NE(ue->rel.redirect, nullptr);
    EXPECT_NE(ue->rel.redirect, r.info); // the UE keeps its own copy

    // The v9e0 form on another UE: eutra-v9e0 behind the Release 8 maximum.
    LteUeCtx *ue2 = connected_ue();
    LteRrc_RedirectedCarrierInfo_v9e0 v9e0{};
    // 70000 does not fit the Release 8 EARFCN, which ends at 65535. The old field therefore
    // carries 65535 and the late extension has to be present for the real value.
    v9e0.eutra_v9e0 = 70000;
    RrcRedirect r2{};
    r2.form_v9e0 = 1;
    r2.info = &v9e0;
    EXPECT_EQ(ue_release_with_redirect(&ue2->c, &r2, 1), 1);
    rel = releases();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_NE(rel[0].find("redirectedCarrierInfo eutra: 65535"), std::string::npos) << rel[0];
    EXPECT_NE(rel[0].find("lateNonCriticalExtension"), std::string::npos) << rel[0];
}

TEST_F(RrcRelease, InactivityTimerReleases)
{
    ue->inactivity_timer_ms = 50;
    // The new 50 ms period counts from this restart: nothing at 49 ms, the release by 51 ms.
    ue_rrc_guard_restart(&ue->c);
    advance(49);
    EXPECT_TRUE(releases().empty());
    advance(2);
    EXPECT_EQ(releases().size(), 1u);
    EXPECT_FALSE(lte_timer_is_active(&ue->c.inactivity_timer));
}

TEST_F(RrcRelease, ExtendedConnectedTimeHoldsTheInactivityRelease)
{
    // The AMF keeps the UE connected for 2 s: the inactivity timer that
    // fires within that time moves to its end and releases only then.
    ue->inactivity_timer_ms = 50;
    // The time is given in seconds, so 2 holds the UE for 2000 ms, well past the 50 ms inactivity
    // period.
    ngap_set_extended_connected_time(&ue->c, 2);
    ue_rrc_guard_restart(&ue->c);
    advance(60);
    EXPECT_TRUE(releases().empty());
    EXPECT_TRUE(lte_timer_is_active(&ue->c.inactivity_timer));
    // 60 + 1930 = 1990 ms, still inside the 2000 ms; the next 20 ms lead to 2010 and the release.
    advance(1930);
    EXPECT_TRUE(releases().empty());
    advance(20);
    EXPECT_EQ(releases().size(), 1u);
    EXPECT_FALSE(lte_timer_is_active(&ue->c.inactivity_timer));
}

TEST_F(RrcRelease, ReleaseCommandGuardReleasesLocally)
{
    // The timeout warning is logged at the S1AP layer, so the network host needs the log that the
    // test captures, at a level that lets warnings through.
    net->host.log = enb->log;
    lte_log_set_level(enb->log, LOG_LAYER_S1AP, LOG_LEVEL_WARN);
    // With a core-network context the release would normally wait for the MME's command, which is
    // what the guard timer limits.
    ue->cn_ctx = 1;
    // The release request armed the guard: further triggers do nothing.
    lte_timer_start(&ue->c.release_timer, enb->tti + 2000);
    EXPECT_EQ(enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                          S1AP_CAUSE_RN_USER_INACTIVITY),
              0);
    capture_log();
    // The guard was armed for 2000 TTIs of 1 ms: 1999 leaves it running and 2 more pass its end.
    advance(1999);
    EXPECT_TRUE(releases().empty());
    advance(2);
    EXPECT_EQ(logged("UE Context Release Command timeout"), 1);
    EXPECT_EQ(releases().size(), 1u);
    net->host.log = nullptr;
}

TEST_F(RrcRelease, ConsoleCommand)
{
    static const MonCmd rows[] = {
            {"rrc_cnx_release", "RAN_UE_ID [redirect type]", "force RRC connection release",
             enb_mon_rrc_cnx_release, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, capture, &out);
    // Clearing the text first means each result holds the output of that one command, so an empty
    // string stands for silent success.
    auto run = [&](const std::string &line) {
        out.clear();
        mon_exec(mon, line.c_str());
        return out;
    };
    const std::string id = std::to_string(ue->c.enb_ue_id);
    EXPECT_NE(run("rrc_cnx_release").find("Syntax"), std::string::npos);
    EXPECT_EQ(run("rrc_cnx_release 999999"), "UE context not found\n");
    // The redirect type is an index into the cell's table. No table is set yet, so even 0 is out
    // of range.
    EXPECT_EQ(run("rrc_cnx_release " + id + " 0"), "Unknown redirect type 0\n");
    EXPECT_TRUE(releases().empty());
    // Two entries show that the index counts from zero: type 1 must pick 1500, not 1300.
    set_redirects({1300, 1500});
    EXPECT_EQ(run("rrc_cnx_release " + id + " 1"), "");
    auto rel = releases();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_NE(rel[0].find("redirectedCarrierInfo eutra: 1500"), std::string::npos) << rel[0];
    // Without index (or a negative one): plain release.
    LteUeCtx *ue2 = connected_ue();
    EXPECT_EQ(run("rrc_cnx_release " + std::to_string(ue2->c.enb_ue_id) + " -1"), "");
    rel = releases();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].find("redirectedCarrierInfo"), std::string::npos) << rel[0];
    mon_destroy(mon);
}

TEST_F(RrcRelease, RemoteCommand)
{
    JSONParseContext *ctx = json_parse_ctx_new(1);
    // Plays one remote request through the handler in the main state and returns its error text,
    // empty on success. The text is copied before the request's parts are freed.
    auto call = [&](const std::string &json) {
        ComRequest r{};
        r.msg = json_parse_string(ctx, json.c_str());
        r.reply = json_new_object();
        r.opaque = enb;
        r.state = COM_STATE_MAIN;
        enb_com_rrc_cnx_release(&r, COM_CALL_MAIN);
        std::string err = r.error_text ? r.error_text : "";
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    };
    const std::string id = std::to_string(ue->c.enb_ue_id);
    EXPECT_EQ(call("{\"ran_ue_id\": 999999}"), "UE context not found");
    // enb_ue_id is accepted as well as ran_ue_id. The cell has no redirect table in this test, so
    // index 0 is refused.
    EXPECT_EQ(call("{\"enb_ue_id\": " + id + ", \"redirect\": 0}"), "Unknown redirect type 0");
    EXPECT_TRUE(releases().empty());
    // The target comes as text inside the request itself, so this form works without a redirect
    // table in the cell.
    EXPECT_EQ(call("{\"ran_ue_id\": " + id +
                   ", \"redirected_carrier_info\": \"data:text/plain,eutra: 2850\"}"),
              "");
    auto rel = releases();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_NE(rel[0].find("redirectedCarrierInfo eutra: 2850"), std::string::npos) << rel[0];

    LteUeCtx *ue2 = connected_ue();
    EXPECT_EQ(call("{\"ran_ue_id\": " + std::to_string(ue2->c.enb_ue_id) + "}"), "");
    rel = releases();
    ASSERT_EQ(rel.size(), 1u);
    json_parse_ctx_free(ctx);
}

/* ---- Through the MME (the test MME on the user-space SCTP stack) ---- */

namespace
{

struct RrcReleaseS1 : s1_test::S1TestMme {
    // Unlike releases(), this leaves the record untouched, so it can be asked repeatedly while
    // time advances.
    bool release_sent()
    {
        for (const Bytes &b : rec.dcch)
            if (decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b).find("rrcConnectionRelease") !=
                std::string::npos)
                return true;
        return false;
    }
};

// S1AP procedure codes, compared with those of the PDUs the MME receives.
constexpr int kUeContextReleaseRequest = 18;
constexpr int kUplinkNasTransport = 13;

} // namespace

TEST_F(RrcReleaseS1, OneRequestWithItsCauseThenTheGuard)
{
    LteUeCtx *ue = attach_known(77);
    ue->cn_ctx = 1; // the MME answered the Initial UE Message
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    // Drops what the attach sent, so that release_sent() sees only what follows the triggers.
    rec = DlRecord();
    EXPECT_EQ(enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                          S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE),
              1);
    EXPECT_EQ(enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                          S1AP_CAUSE_RN_USER_INACTIVITY),
              0);
    s1_test::Pdu p = next();
    EXPECT_EQ(p.code(), kUeContextReleaseRequest);
    // Group 0 is the radio network and 26 the failure in the radio interface procedure: the first
    // trigger's cause is sent, not the second's user inactivity (20).
    EXPECT_EQ(p.cause(), std::make_pair(0, 26));
    EXPECT_EQ(p.mme_ue_id(), 77);
    // With a core-network context the UE hears nothing yet; the request goes to the MME and the
    // guard waits for its command.
    EXPECT_FALSE(release_sent());
    EXPECT_TRUE(lte_timer_is_active(&ue->c.release_timer));
    // The MME stays silent: after 2000 ms the UE is released locally.
    lte_log_set_level(enb->log, LOG_LAYER_S1AP, LOG_LEVEL_WARN);
    capture_log();
    advance(1999);
    EXPECT_FALSE(release_sent());
    advance(2);
    EXPECT_EQ(logged("UE Context Release Command timeout"), 1);
    EXPECT_TRUE(release_sent());
    EXPECT_TRUE(received() == seen); // nothing more to the MME
}

TEST_F(RrcReleaseS1, InactivityCausesAndUplinkNas)
{
    LteUeCtx *ue = attach_known(78);
    ue->cn_ctx = 1;
    // ULInformationTransfer: its NAS PDU in Uplink NAS Transport.
    ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                 "{ message c1: ulInformationTransfer: { criticalExtensions c1: "
                                 "ulInformationTransfer-r8: { dedicatedInfoType dedicatedInfoNAS: "
                                 "'0748'H } } }"));
    s1_test::Pdu nas = next();
    EXPECT_EQ(nas.code(), kUplinkNasTransport);
    EXPECT_EQ(nas.nas(), (Bytes{0x07, 0x48}));
    // A stopped UE whose inactivity timer fires: radio connection lost.
    ue->inactivity_timer_ms = 10;
    // The state decides the cause when the timer fires: stopped gives 21, connected gives 20 as
    // with ue2 below.
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    ue_rrc_guard_restart(&ue->c);
    advance(11);
    s1_test::Pdu p = next();
    EXPECT_EQ(p.code(), kUeContextReleaseRequest);
    EXPECT_EQ(p.cause(), std::make_pair(0, 21));
    // A connected one: user inactivity.
    LteUeCtx *ue2 = attach_known(79);
    ue2->cn_ctx = 1;
    ue2->inactivity_timer_ms = 10;
    ue_rrc_guard_restart(&ue2->c);
    advance(11);
    s1_test::Pdu p2 = next();
    EXPECT_EQ(p2.code(), kUeContextReleaseRequest);
    EXPECT_EQ(p2.cause(), std::make_pair(0, 20));
}
