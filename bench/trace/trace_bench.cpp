// RRC and NAS message logs: what rrc_log_msg() and nas_log_pdu() cost
// their caller (below debug: one comparison; at debug: a copy of the PDU
// into a message handed to the writer thread, no decoding), and what the
// writer spends on the detailed print of a UECapabilityInformation with its
// containers, a 5GS Registration request and an EPS Attach accept carrying
// an ESM message container.
#include "common/asn1/lte_rrc.h"
#include "nas/nas_print.h"
#include "nas/rrc_log.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t>
from_hex(const char *hex)
{
    std::vector<uint8_t> v;
    std::string h = hex;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return v;
}

// UL-DCCH UECapabilityInformation: an E-UTRA capability with
// featureGroupIndicators and an NR capability container.
const char kCapInfo[] = "3a0200b81000001800040000000805020102";

void
bm_log_msg_caller(benchmark::State &state)
{
    const int debug = (int)state.range(0);
    LogCtx *log = lte_log_new(1);
    lte_log_open_file(log, "/dev/null");
    lte_log_set_level(log, LOG_LAYER_RRC, debug ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO);
    lte_log_set_max_size(log, LOG_LAYER_RRC, 0);
    lte_log_begin(log);
    std::vector<uint8_t> pdu = from_hex(kCapInfo);
    for (auto _ : state)
        rrc_log_msg(log, 1, 1, 1, asn1_type_lte_rrc_UL_DCCH_Message, pdu.data(), (int)pdu.size());
    state.SetItemsProcessed(state.iterations());
    lte_log_free(log);
}
BENCHMARK(bm_log_msg_caller)->Name("trace/rrc_log_msg_caller")->Arg(0)->Arg(1);

void
bm_print_capability(benchmark::State &state)
{
    LogCtx *log = lte_log_new(0); // printed at once, on this thread
    lte_log_open_file(log, "/dev/null");
    lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    lte_log_set_max_size(log, LOG_LAYER_RRC, 64);
    std::vector<uint8_t> pdu = from_hex(kCapInfo);
    for (auto _ : state)
        rrc_log_msg(log, 1, 1, 1, asn1_type_lte_rrc_UL_DCCH_Message, pdu.data(), (int)pdu.size());
    state.SetItemsProcessed(state.iterations());
    lte_log_free(log);
}
BENCHMARK(bm_print_capability)
        ->Name("trace/print_ue_capability_information")
        ->Unit(benchmark::kMicrosecond);

// 5GS Registration request: registration type and ngKSI, 5G-GUTI, 5GMM
// capability, UE security capability, UE status.
const char kRegistrationRequest[] = "7e004171000bf200f110014001123456781001072e02e0e02b0102";
// EPS Attach accept: T3412, TAI list, ESM message container holding an
// Activate default EPS bearer context request, T3402 value.
const char kAttachAccept[] = "07420121060000f1100001"
                             "0010"
                             "5201c1"
                             "0109"
                             "0403696e74"
                             "05010a000001"
                             "1721";

void
bm_nas_log_pdu_caller(benchmark::State &state)
{
    const int debug = (int)state.range(0);
    LogCtx *log = lte_log_new(1);
    lte_log_open_file(log, "/dev/null");
    lte_log_set_level(log, LOG_LAYER_NAS, debug ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO);
    lte_log_set_max_size(log, LOG_LAYER_NAS, 0);
    lte_log_begin(log);
    std::vector<uint8_t> pdu = from_hex(kRegistrationRequest);
    for (auto _ : state)
        nas_log_pdu(log, 1, 1, pdu.data(), (int)pdu.size());
    state.SetItemsProcessed(state.iterations());
    lte_log_free(log);
}
BENCHMARK(bm_nas_log_pdu_caller)->Name("trace/nas_log_pdu_caller")->Arg(0)->Arg(1);

void
bm_nas_print(benchmark::State &state, const char *hex)
{
    LogCtx *log = lte_log_new(0); // printed at once, on this thread
    lte_log_open_file(log, "/dev/null");
    lte_log_set_level(log, LOG_LAYER_NAS, LOG_LEVEL_DEBUG);
    lte_log_set_max_size(log, LOG_LAYER_NAS, 64);
    std::vector<uint8_t> pdu = from_hex(hex);
    for (auto _ : state)
        nas_log_pdu(log, 1, 0, pdu.data(), (int)pdu.size());
    state.SetItemsProcessed(state.iterations());
    lte_log_free(log);
}
BENCHMARK_CAPTURE(bm_nas_print, registration_request, kRegistrationRequest)
        ->Name("trace/nas_print_registration_request")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_nas_print, attach_accept, kAttachAccept)
        ->Name("trace/nas_print_attach_accept")
        ->Unit(benchmark::kMicrosecond);

} // namespace
