// Encoding of RRC messages for transmission.
#include "enb/lte_cell/rrc_pdu.h"

#include "common/asn1_per.h"
#include "enb/lte_cell/enb_config.h"

#include <stdarg.h>
#include <stdio.h>

int
rrc_encode_pdu(EnbCtx *enb, uint8_t **out, const ASN1Type *type, const void *value)
{
    ASN1Error err = {};
    const int64_t len = asn1_uper_encode2(out, type, value, &err);
    // A message that the base station built itself and cannot encode is an
    // internal fault: nothing sensible can be sent instead.
    if (len < 0) {
        const char *name = asn1_get_type_name(type);
        rrc_encode_fatal(enb, &err, "ASN1 encoding error: %s", name ? name : "?");
    }
    return (int)len;
}

void
rrc_encode_fatal(EnbCtx *enb, const ASN1Error *err, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputs(": ", stderr);
    if (err && err->path[0])
        fprintf(stderr, "%s: ", err->path);
    // enb_fatal() closes the log and stops the process.
    enb_fatal(enb, "%s", err ? err->message : "");
}
