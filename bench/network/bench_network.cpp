// Main-thread time per handled Downlink NAS Transport: decode, dispatch to
// the UE, DLInformationTransfer built and queued on SRB1. The PDU is handed
// to the receive dispatcher as the association's event would; the UE side
// drains its bearer outside the measured time.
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

} // namespace

BENCHMARK(BM_DownlinkNasTransport)->Name("network/dl_nas_transport")->Unit(benchmark::kMicrosecond);
