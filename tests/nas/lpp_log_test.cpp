// LPP message text, names, counters and log.
#include "nas/lpp_log.h"

#include "trace_test_util.h"

#include "common/asn1/lpp.h"
#include "common/asn1_per.h"
#include "nas/rrc_log.h"

#include <string.h>

using namespace trace_test;

namespace
{

std::vector<uint8_t>
encode(void *msg)
{
    uint8_t *out = nullptr;
    int64_t n = asn1_uper_encode(&out, asn1_type_lpp_LPP_Message, msg);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> v(out, out + (n > 0 ? n : 0));
    asn1_free(out);
    return v;
}

TEST(LppText, NamesAndCounters)
{
    struct Case {
        int body; ///< -1 none, else the c1 alternative
        int end;  ///< endTransaction
        int ack;  ///< acknowledgement present
        const char *name;
        int row; ///< event, -1 none
    };
    const Case cases[] = {
            {-1, 1, 0, "EndTransaction", CEV_LPP_ACK},
            {-1, 0, 1, "Ack", CEV_LPP_ACK},
            {-1, 0, 0, "Unknown message type", CEV_LPP_ACK},
            {0, 0, 0, "RequestCapabilities", CEV_LPP_REQUEST_CAPABILITIES},
            {5, 1, 0, "ProvideLocationInformation", CEV_LPP_PROVIDE_LOCATION_INFORMATION},
            {7, 0, 0, "Error", CEV_LPP_ERROR},
    };
    CEventCounters ue{}, mme{};
    ASSERT_EQ(cevent_init(&ue, CEVENT_TYPE_UE), 0);
    ASSERT_EQ(cevent_init(&mme, CEVENT_TYPE_MME), 0);
    ue.next = &mme;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *m = static_cast<Lpp_LPP_Message *>(lpp_msg_new());
        ASSERT_NE(m, nullptr);
        m->endTransaction = (uint32_t)c.end;
        m->acknowledgement_present = (uint32_t)c.ack;
        if (c.body >= 0) {
            m->lpp_MessageBody_present = 1;
            m->lpp_MessageBody.choice = 0;
            m->lpp_MessageBody.u.c1.choice = (uint32_t)c.body;
        }
        EXPECT_STREQ(lpp_msg_name(m), c.name);
        const uint32_t before = cevent_get(&ue, c.row), before_mme = cevent_get(&mme, c.row);
        lpp_count_msg(&ue, m);
        EXPECT_EQ(cevent_get(&ue, c.row), before + 1);
        EXPECT_EQ(cevent_get(&mme, c.row), before_mme + 1);
        asn1_free_value(asn1_type_lpp_LPP_Message, m);
    }
    cevent_free(&ue);
    cevent_free(&mme);
}

TEST(LppText, TextWithoutFinalLineFeedAndUndecodable)
{
    auto *m = static_cast<Lpp_LPP_Message *>(lpp_msg_new());
    m->endTransaction = 1;
    std::vector<uint8_t> pdu = encode(m);
    asn1_free_value(asn1_type_lpp_LPP_Message, m);
    char *text = nullptr;
    int n = lpp_msg_to_text(&text, asn1_type_lpp_LPP_Message, pdu.data(), pdu.size(), 2, nullptr);
    ASSERT_GT(n, 0);
    EXPECT_EQ((size_t)n, strlen(text));
    EXPECT_NE(text[n - 1], '\n');
    EXPECT_NE(strstr(text, "endTransaction TRUE"), nullptr) << text;
    EXPECT_NE(strstr(text, "\n    }"), nullptr) << text; // the close at the given level
    asn1_free(text);
    EXPECT_EQ(lpp_msg_to_text(&text, asn1_type_lpp_LPP_Message, pdu.data(), 0, 0, nullptr), -1);
    EXPECT_EQ(text, nullptr);
}

TEST(LppText, LogPrintsNameDumpAndValue)
{
    LogCtx *log = lte_log_new(0);
    ASSERT_NE(log, nullptr);
    LogCapture out;
    out.attach(log);
    auto *m = static_cast<Lpp_LPP_Message *>(lpp_msg_new());
    m->endTransaction = 1;
    std::vector<uint8_t> pdu = encode(m);
    asn1_free_value(asn1_type_lpp_LPP_Message, m);

    lpp_log_msg(log, 5, 1, pdu.data(), (int)pdu.size()); // below debug: nothing
    EXPECT_EQ(out.text(), "");
    lte_log_set_level(log, LOG_LAYER_LPP, LOG_LEVEL_DEBUG);
    lte_log_set_max_size(log, LOG_LAYER_LPP, 0);
    lpp_log_msg(log, 5, 1, pdu.data(), (int)pdu.size());
    std::string t = out.text();
    EXPECT_NE(t.find("EndTransaction\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("endTransaction TRUE"), std::string::npos) << t;
    out.clear();
    lte_log_set_max_size(log, LOG_LAYER_LPP, 32);
    lpp_log_msg(log, 5, 1, pdu.data(), (int)pdu.size());
    t = out.text();
    EXPECT_NE(t.find("        endTransaction TRUE"), std::string::npos) << t;
    out.clear();
    const uint8_t bad[] = {0xff, 0xff, 0xff};
    lpp_log_msg(log, 5, 1, bad, 0);
    t = out.text();
    EXPECT_NE(t.find("can't decode message\n"), std::string::npos) << t;
    out.detach(log);
    lte_log_free(log);
}

TEST(LppText, PlmnFromDigitLists)
{
    Lpp_CellGlobalIdEUTRA_AndUTRA_plmn_Identity p = {};
    uint32_t mcc[] = {2, 0, 8}, mnc2[] = {9, 3}, mnc3[] = {0, 1, 5};
    p.mcc.elems = mcc;
    p.mcc.count = 3;
    p.mnc.elems = mnc2;
    p.mnc.count = 2;
    uint8_t out[3];
    rrc_get_plmn(out, &p);
    EXPECT_EQ(to_hex(out, 3), "20893f"); // MNC3 is 0xF with two MNC digits
    p.mnc.elems = mnc3;
    p.mnc.count = 3;
    rrc_get_plmn(out, &p);
    EXPECT_EQ(to_hex(out, 3), "208015");
}

} // namespace
