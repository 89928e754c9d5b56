// UE-associated S1AP signalling between the RRC-level test UE and the test
// MME: Initial UE Message, NAS transport in both directions, the context
// procedures and the refusals.
#include "s1_test_mme.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc.h"

using namespace s1_test;
using rrc_test::Bytes;

namespace
{

const Bytes kAttachNas = {0x07, 0x41, 0x72, 0x0B, 0xF6, 0x00, 0xF1, 0x10, 0x80, 0x01, 0x01};

struct S1apUe : S1TestMme {
};

} // namespace

TEST_F(S1apUe, SetupCompleteSendsInitialUeMessage)
{
    LteUeCtx *ue = attach(kAttachNas, true);
    Pdu p = next();
    ASSERT_NE(p.pdu, nullptr);
    EXPECT_EQ(p.kind(), 0);
    EXPECT_EQ(p.code(), 12);
    EXPECT_EQ(p.criticality(), 1); // ignore
    // IEs in order with their criticalities: eNB-UE-S1AP-ID, NAS-PDU, TAI
    // (reject), EUTRAN-CGI, RRC-Establishment-Cause (ignore), S-TMSI (reject).
    const std::vector<std::pair<int, int>> want = {{8, 0}, {26, 0}, {67, 0}, {100, 1}, {134, 1},
                                                   {96, 0}};
    EXPECT_EQ(p.ie_list(), want);
    EXPECT_EQ(p.enb_ue_id(), ue->c.enb_ue_id);
    EXPECT_EQ(p.nas(), kAttachNas);
    EXPECT_GE(p.stream, 1);
    const auto *st = p.ie<S1ap_S_TMSI>(96, asn1_type_s1ap_S_TMSI);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(Bytes(st->mMEC.buf, st->mMEC.buf + st->mMEC.len), Bytes({0x01}));
    EXPECT_EQ(Bytes(st->m_TMSI.buf, st->m_TMSI.buf + st->m_TMSI.len),
              Bytes({0x12, 0x34, 0x56, 0x78}));
    const auto *cause = p.ie<uint32_t>(134, asn1_type_s1ap_RRC_Establishment_Cause);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(*cause, 4u); // mo-Data
}
