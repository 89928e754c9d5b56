// PER encode and decode time of large messages: an NR CellGroupConfig and
// RRCReconfiguration (UPER), an S1AP InitialContextSetupRequest and an NGAP
// PDUSessionResourceSetupRequest (APER). The values are random but fixed
// (seeded) fills of every component the constraints allow.
#include "asn1_random.h"

#include "common/asn1.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/s1ap.h"
#include "common/asn1_per.h"

#include <benchmark/benchmark.h>

namespace
{

struct Msg {
    const ASN1Type *type;
    int aligned;
};

// The first seeded fill whose encoding reaches 100 octets (random fills of
// messages with extensible CHOICEs are often tiny).
void *
make_value(const Msg &m)
{
    for (uint64_t seed = 2024;; seed++) {
        asn1_test::Filler fl;
        fl.rng.seed(seed);
        void *v = asn1_new_value(m.type);
        fl.fill(m.type, v);
        uint8_t *out;
        int64_t n = asn1_per_encode(&out, m.type, v, nullptr, m.aligned);
        if (n > 0)
            asn1_free(out);
        if (n >= 100 || seed == 2024 + 500)
            return v;
        asn1_free_value(m.type, v);
    }
}

void
encode(benchmark::State &state, Msg m)
{
    void *v = make_value(m);
    int64_t bytes = 0;
    for (auto _ : state) {
        uint8_t *out;
        bytes = asn1_per_encode(&out, m.type, v, nullptr, m.aligned);
        benchmark::DoNotOptimize(out);
        asn1_free(out);
    }
    state.counters["octets"] = (double)bytes;
    asn1_free_value(m.type, v);
}

void
decode(benchmark::State &state, Msg m)
{
    void *v = make_value(m);
    uint8_t *out;
    int64_t n = asn1_per_encode(&out, m.type, v, nullptr, m.aligned);
    asn1_free_value(m.type, v);
    for (auto _ : state) {
        void *back;
        asn1_per_decode(&back, m.type, out, (size_t)n, nullptr, m.aligned);
        benchmark::DoNotOptimize(back);
        if (back)
            asn1_free_value(m.type, back);
    }
    state.counters["octets"] = (double)n;
    asn1_free(out);
}

const Msg cell_group = {asn1_type_nr_rrc_CellGroupConfig, 0};
const Msg reconfiguration = {asn1_type_nr_rrc_RRCReconfiguration, 0};
const Msg ics_request = {asn1_type_s1ap_InitialContextSetupRequest, 1};
const Msg pdu_setup = {asn1_type_ngap_PDUSessionResourceSetupRequest, 1};

BENCHMARK_CAPTURE(encode, nr_cellgroupconfig, cell_group)->Name("asn1/nr_cellgroupconfig_encode");
BENCHMARK_CAPTURE(decode, nr_cellgroupconfig, cell_group)->Name("asn1/nr_cellgroupconfig_decode");
BENCHMARK_CAPTURE(encode, nr_rrcreconfiguration, reconfiguration)
        ->Name("asn1/nr_rrcreconfiguration_encode");
BENCHMARK_CAPTURE(decode, nr_rrcreconfiguration, reconfiguration)
        ->Name("asn1/nr_rrcreconfiguration_decode");
BENCHMARK_CAPTURE(encode, s1ap_ics, ics_request)->Name("asn1/s1ap_initialcontextsetup_encode");
BENCHMARK_CAPTURE(decode, s1ap_ics, ics_request)->Name("asn1/s1ap_initialcontextsetup_decode");
BENCHMARK_CAPTURE(encode, ngap_pdu, pdu_setup)->Name("asn1/ngap_pdusessionsetup_encode");
BENCHMARK_CAPTURE(decode, ngap_pdu, pdu_setup)->Name("asn1/ngap_pdusessionsetup_decode");

} // namespace
