// Encoding of RRC messages for transmission.
#include "enb/lte_cell/rrc_pdu.h"

#include "common/asn1_per.h"
#include "enb/lte_cell/enb_config.h"

int
rrc_encode_pdu(EnbCtx *enb, uint8_t **out, const ASN1Type *type, const void *value)
{
    ASN1Error err = {};
    const int64_t len = asn1_uper_encode2(out, type, value, &err);
    // A message that the base station built itself and cannot encode is an
    // internal fault: nothing sensible can be sent instead.
    if (len < 0) {
        if (err.path[0])
            enb_fatal(enb, "ASN1 encoding error: %s: %s", err.path, err.message);
        enb_fatal(enb, "ASN1 encoding error: %s", err.message);
    }
    return (int)len;
}
