// One fuzz input through the RRC message log: the first octet picks the
// channel type (index into rrc_fuzz_types, modulo its size), the rest is the
// PDU, logged with the hex dump and the decoded value and printed at once.
// Shared by the libFuzzer driver and the unit test that replays its seeds.
#pragma once

#include "common/asn1/lte_rrc.h"
#include "nas/rrc_log.h"

#include <stdio.h>

namespace rrc_fuzz
{

// The order of make_rrc_corpus.py's FUZZ_TYPES.
inline const ASN1Type *const types[] = {
        asn1_type_lte_rrc_BCCH_BCH_Message,    asn1_type_lte_rrc_BCCH_DL_SCH_Message,
        asn1_type_lte_rrc_PCCH_Message,        asn1_type_lte_rrc_MCCH_Message,
        asn1_type_lte_rrc_DL_CCCH_Message,     asn1_type_lte_rrc_UL_CCCH_Message,
        asn1_type_lte_rrc_DL_DCCH_Message,     asn1_type_lte_rrc_UL_DCCH_Message,
        asn1_type_lte_rrc_BCCH_BCH_Message_NB, asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB,
        asn1_type_lte_rrc_PCCH_Message_NB,     asn1_type_lte_rrc_DL_CCCH_Message_NB,
        asn1_type_lte_rrc_UL_CCCH_Message_NB,  asn1_type_lte_rrc_DL_DCCH_Message_NB,
        asn1_type_lte_rrc_UL_DCCH_Message_NB,
};
inline constexpr size_t type_count = sizeof(types) / sizeof(types[0]);

/// Logs and prints one input into @p log (a context without writer thread).
inline void
run_one(LogCtx *log, const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return;
    const ASN1Type *type = types[data[0] % type_count];
    rrc_log_msg(log, data[0] & 1, 1, 0, type, data + 1, (int)(size - 1));
}

/// A log context for the fuzz inputs: RRC at debug with payload dumps and
/// values, written to /dev/null.
inline LogCtx *
new_log()
{
    LogCtx *log = lte_log_new(0);
    if (!log)
        return nullptr;
    log->file = fopen("/dev/null", "w");
    lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    lte_log_set_max_size(log, LOG_LAYER_RRC, 64);
    lte_log_set_option(log, LOG_LAYER_RRC, LOG_OPT_PAYLOAD, 1);
    return log;
}

} // namespace rrc_fuzz
