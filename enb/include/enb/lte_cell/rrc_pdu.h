/// Encoding of RRC messages for transmission.
///
/// Reentrant; the caller owns the value and the result.
#pragma once

#include "common/asn1.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;

/// Encodes an RRC value in unaligned PER into a new buffer.
/// @param enb [in] base station (may be null)
/// @param out [out] the bytes (freed with asn1_free())
/// @param type [in] the value's descriptor  @param value [in] the value
/// @return the length in bytes. An encoding failure prints
///         "ASN1 encoding error: %s" and stops the process.
int rrc_encode_pdu(EnbCtx *enb, uint8_t **out, const ASN1Type *type, const void *value);
/// Prints a failed encoding on standard error: the formatted text, ": ",
/// the failing component's path and ": " when the error has one, the
/// error's message and a new line; then writes the pending log lines and
/// stops the process.
[[noreturn]] void rrc_encode_fatal(EnbCtx *enb, const ASN1Error *err, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
