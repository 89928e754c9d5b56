// PER encode and decode time of a representative set of messages: LTE RRC
// (RRCConnectionSetup, RRCConnectionReconfiguration, SIB1, SIB2,
// UECapabilityInformation and UE-EUTRA-Capability, each also large) and NR
// RRC (RRCSetup, CellGroupConfig, RRCReconfiguration) in UPER, an S1AP
// InitialContextSetupRequest and an NGAP PDUSessionResourceSetupRequest in
// APER. The values are random but fixed (seeded) fills of every component
// the constraints allow. The large capability messages are filled deeper
// (the chain of later-release extensions, more list elements and extension
// additions), and the large UECapabilityInformation carries such an
// UE-EUTRA-Capability, encoded, in its E-UTRA container. Decodes also report
// the heap calls and bytes asked for per message ("allocs", "alloc_bytes");
// the time per message is the benchmark's time.
#include "asn1_random.h"
#include "heap_calls.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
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
    int64_t min_octets; ///< smallest encoding accepted from the seeded fills
    bool large = false; ///< filled deeper, capability containers included
};

// A deep fill: large capability messages.
void
deepen(asn1_test::Filler &fl)
{
    fl.ext_depth = 200;
    fl.opt_depth = 200;
    fl.list_depth = 14;
    fl.opt_percent = 50;
    fl.always = "nonCriticalExtension";
}

// The large fill of a seed: UE capability containers of E-UTRA hold the
// encoding of a deeply filled UE-EUTRA-Capability.
void
fill_large(const ASN1Type *t, void *v, uint64_t seed)
{
    asn1_test::Filler fl;
    fl.rng.seed(seed);
    deepen(fl);
    fl.hook = [](asn1_test::Filler &f, const ASN1Type *ty, void *val) {
        if (ty != asn1_type_lte_rrc_UE_CapabilityRAT_Container)
            return false;
        auto *c = static_cast<LteRrc_UE_CapabilityRAT_Container *>(val);
        c->rat_Type = 0; // eutra
        asn1_test::Filler inner;
        inner.rng.seed(f.rng());
        deepen(inner);
        void *cap = asn1_new_value(asn1_type_lte_rrc_UE_EUTRA_Capability);
        inner.fill(asn1_type_lte_rrc_UE_EUTRA_Capability, cap);
        uint8_t *out;
        int64_t n = asn1_uper_encode(&out, asn1_type_lte_rrc_UE_EUTRA_Capability, cap);
        asn1_free_value(asn1_type_lte_rrc_UE_EUTRA_Capability, cap);
        if (n > 0) {
            c->ueCapabilityRAT_Container.buf = out;
            c->ueCapabilityRAT_Container.len = (uint64_t)n;
        }
        return true;
    };
    fl.fill(t, v);
}

void *
fill_seed(const Msg &m, uint64_t seed)
{
    void *v = asn1_new_value(m.type);
    if (m.large) {
        fill_large(m.type, v, seed);
    } else {
        asn1_test::Filler fl;
        fl.rng.seed(seed);
        fl.fill(m.type, v);
    }
    return v;
}

// The first seeded fill whose encoding reaches the message's size (random
// fills of messages with extensible CHOICEs are often tiny); after 500
// seeds, the largest one seen.
void *
make_value(const Msg &m)
{
    uint64_t best_seed = 2024;
    int64_t best = -1;
    for (uint64_t seed = 2024; seed <= 2024 + 500; seed++) {
        void *v = fill_seed(m, seed);
        uint8_t *out;
        int64_t n = asn1_per_encode(&out, m.type, v, nullptr, m.aligned);
        if (n > 0)
            asn1_free(out);
        if (n >= m.min_octets)
            return v;
        asn1_free_value(m.type, v);
        if (n > best) {
            best = n;
            best_seed = seed;
        }
    }
    return fill_seed(m, best_seed);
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
    if (n <= 0) {
        state.SkipWithError("the value does not encode");
        return;
    }
    // one counted decode (the heap calls and bytes of one message)
    void *back;
    heap_calls = heap_bytes = 0;
    counting = true;
    int64_t used = asn1_per_decode(&back, m.type, out, (size_t)n, nullptr, m.aligned);
    counting = false;
    if (used < 0) {
        state.SkipWithError("the encoding does not decode");
        asn1_free(out);
        return;
    }
    asn1_free_value(m.type, back);
    long calls = heap_calls, bytes = heap_bytes;
    for (auto _ : state) {
        asn1_per_decode(&back, m.type, out, (size_t)n, nullptr, m.aligned);
        benchmark::DoNotOptimize(back);
        if (back)
            asn1_free_value(m.type, back);
    }
    state.counters["octets"] = (double)n;
    state.counters["allocs"] = (double)calls;
    state.counters["alloc_bytes"] = (double)bytes;
    asn1_free(out);
}

const Msg lte_setup = {asn1_type_lte_rrc_RRCConnectionSetup, 0, 60};
const Msg lte_reconfiguration = {asn1_type_lte_rrc_RRCConnectionReconfiguration, 0, 300};
const Msg lte_sib1 = {asn1_type_lte_rrc_SystemInformationBlockType1, 0, 60};
const Msg lte_sib2 = {asn1_type_lte_rrc_SystemInformationBlockType2, 0, 60};
// the first random fill that the seeds give (83 octets)
const Msg lte_ue_capability = {asn1_type_lte_rrc_UECapabilityInformation, 0, 1000};
// the capability container's contents, as the base station decodes them
// (86 octets)
const Msg lte_ue_eutra_capability = {asn1_type_lte_rrc_UE_EUTRA_Capability, 0, 1000};
const Msg lte_ue_capability_large = {asn1_type_lte_rrc_UECapabilityInformation, 0, 600, true};
const Msg lte_ue_eutra_capability_large = {asn1_type_lte_rrc_UE_EUTRA_Capability, 0, 350, true};
const Msg nr_setup = {asn1_type_nr_rrc_RRCSetup, 0, 100};
const Msg cell_group = {asn1_type_nr_rrc_CellGroupConfig, 0, 100};
const Msg reconfiguration = {asn1_type_nr_rrc_RRCReconfiguration, 0, 100};
const Msg ics_request = {asn1_type_s1ap_InitialContextSetupRequest, 1, 100};
const Msg pdu_setup = {asn1_type_ngap_PDUSessionResourceSetupRequest, 1, 100};

#define ASN1_BENCH(name, msg)                                            \
    BENCHMARK_CAPTURE(encode, name, msg)->Name("asn1/" #name "_encode"); \
    BENCHMARK_CAPTURE(decode, name, msg)->Name("asn1/" #name "_decode")

ASN1_BENCH(lte_rrcconnectionsetup, lte_setup);
ASN1_BENCH(lte_rrcconnectionreconfiguration, lte_reconfiguration);
ASN1_BENCH(lte_sib1, lte_sib1);
ASN1_BENCH(lte_sib2, lte_sib2);
ASN1_BENCH(lte_uecapabilityinformation, lte_ue_capability);
ASN1_BENCH(lte_ue_eutra_capability, lte_ue_eutra_capability);
ASN1_BENCH(lte_uecapabilityinformation_large, lte_ue_capability_large);
ASN1_BENCH(lte_ue_eutra_capability_large, lte_ue_eutra_capability_large);
ASN1_BENCH(nr_rrcsetup, nr_setup);
ASN1_BENCH(nr_cellgroupconfig, cell_group);
ASN1_BENCH(nr_rrcreconfiguration, reconfiguration);
ASN1_BENCH(s1ap_initialcontextsetup, ics_request);
ASN1_BENCH(ngap_pdusessionsetup, pdu_setup);

} // namespace
