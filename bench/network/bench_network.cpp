// Main-thread time per handled Downlink NAS Transport: decode, dispatch to
// the UE, DLInformationTransfer built and queued on SRB1 (and, in the second
// variant, the S1AP answer it asks for built and queued). The PDU is handed
// to the receive dispatcher as the association's event would; the UE side
// drains its bearer outside the measured time.
//
// Signalling attaches per second: the RRC-level test UE and the test MME in
// this process (user-space SCTP on loopback) run RRC connection setup,
// Initial UE Message, Initial Context Setup with one E-RAB, security mode,
// capability transfer, the first reconfiguration and the response, then
// UE Context Release; the UE context is freed outside the measured time.
#include "s1ap/attach_fixture.h"
#include "s1ap/s1_test_mme.h"

#include <benchmark/benchmark.h>

namespace
{

struct BenchEnv : s1_test::S1TestMme {
    void TestBody() override {}
    using S1TestMme::SetUp;
    using S1TestMme::TearDown;
};

void
BM_DownlinkNasTransport(benchmark::State &state)
{
    BenchEnv env;
    env.SetUp();
    if (!env.loop || !env.net_up) {
        state.SkipWithError("the user-space SCTP stack or the test MME could not start");
        return;
    }
    LteUeCtx *ue = env.attach_known(0x4242);
    s1_test::MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(0x4242, ue->c.enb_ue_id).nas({0x07, 0x55, 0x01});
    const s1_test::Bytes b = dl.encode();
    CnNode *node = env.node();
    int64_t n = 0;
    for (auto _ : state) {
        enb_recv_s1ap_pdu(node, b.data(), (int)b.size(), 1);
        if (++n % 32 == 0) {
            state.PauseTiming();
            env.ue_read_dcch(ue);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(n);
    env.TearDown();
}

struct AttachEnv : attach_test::Attach {
    void TestBody() override {}
    using Attach::SetUp;
    using Attach::TearDown;
    /// Sets up; false (the benchmark skipped) when a part could not start.
    bool start(benchmark::State &state)
    {
        SetUp();
        if (loop && net_up && queue_up)
            return true;
        state.SkipWithError("the user-space SCTP stack, the test MME or the test S-GW could not start");
        TearDown();
        return false;
    }
};

void
BM_SignallingAttach(benchmark::State &state)
{
    AttachEnv env;
    if (!env.start(state))
        return;
    uint32_t mme_id = 0x1000;
    int64_t n = 0;
    for (auto _ : state) {
        uint32_t teid = 0;
        LteUeCtx *ue = env.attached_with_erab(mme_id, &teid);
        if (!ue) {
            state.SkipWithError("attach failed");
            break;
        }
        s1_test::MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
        auto *ids = rel.add<S1ap_UE_S1AP_IDs>(99, asn1_type_s1ap_UE_S1AP_IDs, 0);
        ids->choice = 0;
        ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID = mme_id;
        ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID = (uint32_t)ue->c.enb_ue_id;
        auto *cause = rel.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1);
        cause->choice = 2; // nas
        cause->u.nas = 0;  // normal-release
        if (!env.mme_send(rel, true) || env.next().code() != 23) {
            state.SkipWithError("no UE Context Release Complete");
            break;
        }
        state.PauseTiming();
        env.free_all_ues();
        env.seen = env.received();
        state.ResumeTiming();
        mme_id++;
        n++;
    }
    state.SetItemsProcessed(n);
    env.TearDown();
}

// The same with an S1AP answer: the Downlink NAS Transport of an attached
// UE whose radio capability is held asks for it (UECapabilityInfoRequest),
// so the handling also builds and queues a UE Capability Info Indication.
// The network is run and the UE side drained outside the measured time.
void
BM_DownlinkNasTransportWithAnswer(benchmark::State &state)
{
    AttachEnv env;
    if (!env.start(state))
        return;
    uint32_t teid = 0;
    LteUeCtx *ue = env.attached_with_erab(0x4343, &teid);
    if (!ue) {
        state.SkipWithError("attach failed");
        env.TearDown();
        return;
    }
    s1_test::MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(0x4343, ue->c.enb_ue_id).nas({0x27, 0x11, 0x22, 0x33, 0x44, 0x05, 0x07, 0x62});
    dl.enumerated(275, asn1_type_s1ap_UECapabilityInfoRequest, 0); // requested
    const s1_test::Bytes b = dl.encode();
    CnNode *node = env.node();
    const size_t start = env.received();
    int64_t n = 0;
    for (auto _ : state) {
        enb_recv_s1ap_pdu(node, b.data(), (int)b.size(), 1);
        if (++n % 32 == 0) {
            state.PauseTiming();
            const size_t want = start + (size_t)n;
            if (!env.run([&] { return env.received() >= want; })) {
                state.SkipWithError("the answers did not reach the test MME");
                break;
            }
            env.ue_read_dcch(ue);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(n);
    env.TearDown();
}

} // namespace

BENCHMARK(BM_DownlinkNasTransportWithAnswer)
        ->Name("network/dl_nas_transport_with_answer")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignallingAttach)->Name("network/signalling_attach")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownlinkNasTransport)->Name("network/dl_nas_transport")->Unit(benchmark::kMicrosecond);
