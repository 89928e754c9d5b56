// shortMAC-I and resumeMAC-I: the RRC integrity algorithm over the UPER
// encoding of VarShortMAC-Input, with COUNT, BEARER and DIRECTION all ones.
#include "common/asn1.h"
#include "l2_asn1/lte_short_mac.h"
#include "l2_asn1/nr_short_mac.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "l2/crypto.h"
#include "l2/rb_rrc.h"
#include "libcutils/assert.h"

// Encodes the input, runs the RRC integrity algorithm over it and keeps the last two of the four
// MAC octets: 12 34 56 78 gives 0x5678.
static uint16_t
short_mac_over(const Rbs *rbs, const ASN1Type *type, const void *value)
{
    uint8_t *buf = nullptr;
    int64_t buf_len = asn1_uper_encode(&buf, type, value);
    TVK_ASSERT(buf_len > 0);
    uint8_t mac_i[4];
    // The length is given in bits but counts whole octets, so the padding bits of the last encoded
    // octet are covered too.
    crypto_integrity_compute(rbs->sec.rrc_integrity, mac_i, buf, (uint32_t)(buf_len * 8),
                             0xFFFFFFFFu, 31, 1);
    asn1_free(buf);
    return (uint16_t)(mac_i[2] << 8 | mac_i[3]);
}

uint16_t
lte_compute_short_mac_i(const Rbs *rbs, uint32_t cell_id, uint16_t pci, uint16_t crnti)
{
    // Without an RRC integrity context there is nothing to compute with, and the result is 0.
    if (!rbs->sec.rrc_integrity)
        return 0;
    Lte_Short_Mac_VarShortMAC_Input in{};
    TVK_ASSERT(set_bit_string(&in.cellIdentity, 28, cell_id & 0x0FFFFFFFu) == 0);
    in.physCellId = pci;
    TVK_ASSERT(set_bit_string(&in.c_RNTI, 16, crnti) == 0);
    uint16_t r = short_mac_over(rbs, asn1_type_lte_short_mac_VarShortMAC_Input, &in);
    // The bit strings own separate buffers that are needed until encoding is done.
    asn1_free(in.cellIdentity.buf);
    asn1_free(in.c_RNTI.buf);
    return r;
}

uint16_t
nr_compute_short_mac_i(const Rbs *rbs, uint64_t cell_id, uint16_t pci, uint16_t crnti)
{
    if (!rbs->sec.rrc_integrity)
        return 0;
    Nr_Short_Mac_VarShortMAC_Input in{};
    in.sourcePhysCellId = pci;
    // The NR cell identity has 36 bits, against 28 in LTE, hence the 64-bit argument and mask.
    TVK_ASSERT(asn1_set_bit_string_int(&in.targetCellIdentity, 36, cell_id & 0xFFFFFFFFFull) == 0);
    in.source_c_RNTI = crnti;
    uint16_t r = short_mac_over(rbs, asn1_type_nr_short_mac_VarShortMAC_Input, &in);
    asn1_free(in.targetCellIdentity.buf);
    return r;
}
