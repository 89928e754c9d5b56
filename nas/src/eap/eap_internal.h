// The message and attribute tables shared by the EAP codec and its trace text.
#pragma once

#include "nas/eap.h"

#include <stddef.h>
#include <stdint.h>

/// One EAP-AKA attribute as the tables describe it.
typedef struct EapAttrDesc {
    uint8_t type;
    const char *name;
    uint8_t units;       ///< fixed attribute length in 4-octet units, 0 variable
    uint8_t reserved;    ///< zero octets before a fixed value
    int8_t value_len;    ///< fixed value octets (0 presence only), -1 variable
    uint8_t bits;        ///< variable: the actual length counts bits (AT_RES)
    uint8_t u16;         ///< the 2-octet value is a uint16_t field
    uint32_t value_off;  ///< the value field in EapMsg
    int32_t present_off; ///< the presence flag in EapMsg, -1 none
} EapAttrDesc;

/// An attribute of one message.
typedef struct EapAttrRef {
    const EapAttrDesc *attr; ///< null ends the list
    uint8_t optional;
} EapAttrRef;

/// The attribute of @p type, null when unknown.
const EapAttrDesc *eap_attr_find(int type);
