// ASN.1 descriptor readers: value sizes, printable names, contained types and
// open-type resolution.
#include "asn1_internal.h"

static const char *const asn1_kind_names[] = {
        "SEQUENCE",
        "SEQUENCE_OF",
        "SET",
        "SET_OF",
        "CHOICE",
        "INTEGER",
        "BOOLEAN",
        "BIT_STRING",
        "OCTET_STRING",
        "ENUMERATED",
        "NULL",
        "TAGGED",
        "OBJECT_IDENTIFIER",
        "RELATIVE_OID",
        "REAL",
        "CHAR_STRING",
        "ANY",
        "OBJECT_CLASS",
};

static const char *const asn1_string_names[] = {
        "NumericString", "PrintableString", "VisibleString",  "IA5String",
        "BMPString",     "UniversalString", "UTF8String",     "GeneralString",
        "GraphicString", "TeletexString",   "VideotexString",
};

uint32_t
asn1_body_len(const ASN1Type *t)
{
    uint32_t f = asn1_type_flags(t);
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET:
        return 2 + 4 * (uint32_t)t[1].v;
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF:
        return 1 + ((f & ASN1_F_UB) ? 1 : 0) + 3;
    case ASN1_CHOICE: {
        uint32_t ext = (f & ASN1_F_EXT) ? 1 : 0;
        uint32_t n = (uint32_t)t[1].v + (ext ? (uint32_t)t[2].v : 0);
        return 1 + ext + 3 + 2 * n;
    }
    case ASN1_INTEGER:
    case ASN1_BIT_STRING:
    case ASN1_OCTET_STRING:
        return ((f & ASN1_F_LB) ? 1 : 0) + ((f & ASN1_F_UB) ? 1 : 0);
    case ASN1_ENUMERATED: {
        uint32_t ext = (f & ASN1_F_EXT) ? 1 : 0;
        return 1 + ext + (uint32_t)t[1].v + (ext ? (uint32_t)t[2].v : 0);
    }
    case ASN1_TAGGED:
        return 1;
    case ASN1_CHAR_STRING: {
        int64_t sk = t[1].v;
        if (sk < 0 || sk > 5)
            return 1;
        uint32_t i = 2 + ((f & ASN1_F_LB) ? 1 : 0) + ((f & ASN1_F_UB) ? 1 : 0);
        return i + 2 * (uint32_t)t[i].v;
    }
    case ASN1_OBJECT_CLASS:
        return 1 + 4 * (uint32_t)t[1].v;
    default:
        return 0;
    }
}

const char *
asn1_type_own_name(const ASN1Type *t)
{
    if (!(asn1_type_flags(t) & ASN1_F_NAMED))
        return nullptr;
    return static_cast<const char *>(t[1 + asn1_body_len(t)].p);
}

const ASN1Word *
asn1_type_constraint(const ASN1Type *t)
{
    uint32_t f = asn1_type_flags(t);
    if (!(f & ASN1_F_CONSTRAINT))
        return nullptr;
    uint32_t i = 1 + asn1_body_len(t) + ((f & ASN1_F_NAMED) ? 1 : 0);
    return static_cast<const ASN1Word *>(t[i].p);
}

int64_t
asn1_value_size(const ASN1Type *t)
{
    for (;;) {
        uint32_t f = asn1_type_flags(t);
        switch (asn1_type_kind(t)) {
        case ASN1_SEQUENCE:
        case ASN1_SET:
            return t[2].v;
        case ASN1_CHOICE:
            return t[(f & ASN1_F_EXT) ? 3 : 2].v;
        case ASN1_SEQUENCE_OF:
        case ASN1_SET_OF:
            return (f & ASN1_F_CAPACITY) ? 24 : 16;
        case ASN1_INTEGER:
            return (f & ASN1_F_BIG) ? 24 : 4;
        case ASN1_BOOLEAN:
        case ASN1_ENUMERATED:
            return 4;
        case ASN1_NULL:
            return 1;
        case ASN1_TAGGED:
            if (f & ASN1_F_POINTER)
                return 8;
            t = asn1_tagged_ref(t);
            continue;
        case ASN1_REAL:
            return 8;
        case ASN1_ANY:
            return 24;
        case ASN1_OBJECT_CLASS:
            return 8 * t[1].v;
        case ASN1_BIT_STRING:
        case ASN1_OCTET_STRING:
        case ASN1_OBJECT_IDENTIFIER:
        case ASN1_RELATIVE_OID:
        case ASN1_CHAR_STRING:
            return 16;
        default:
            return -1;
        }
    }
}

const char *
asn1_get_type_name(const ASN1Type *t)
{
    int kind = asn1_type_kind(t);
    if (kind <= ASN1_OBJECT_CLASS) {
        const char *own = asn1_type_own_name(t);
        if (own)
            return own;
    }
    while (asn1_type_kind(t) == ASN1_TAGGED)
        t = asn1_tagged_ref(t);
    kind = asn1_type_kind(t);
    if (kind == ASN1_CHAR_STRING) {
        int64_t sk = t[1].v;
        return (sk >= 0 && sk <= 10) ? asn1_string_names[sk] : "?";
    }
    if (kind == ASN1_ANY || kind > ASN1_OBJECT_CLASS)
        return "?";
    return asn1_kind_names[kind];
}

const ASN1Type *
asn1_get_contained_type(const ASN1Type *t)
{
    int kind = asn1_type_kind(t);
    if (kind != ASN1_BIT_STRING && kind != ASN1_OCTET_STRING)
        return nullptr;
    const ASN1Word *c = asn1_type_constraint(t);
    if (!c || c[0].v != 1)
        return nullptr;
    return static_cast<const ASN1Type *>(c[1].p);
}

// Value of key number `key` in the chain, or null when the path is missing.
static const void *
asn1_key_value(const ASN1SeqChain *chain, const ASN1Word **pw, const ASN1Type **vtype)
{
    const ASN1Word *w = *pw;
    int64_t levels = (w++)->v;
    const ASN1SeqChain *node = chain;
    for (int64_t i = 0; i < levels && node; i++)
        node = node->prev;
    const ASN1Type *type = node ? node->type : nullptr;
    const void *value = node ? node->value : nullptr;
    bool ok = node != nullptr;
    for (;;) {
        uint32_t step = (uint32_t)(w++)->v;
        uint32_t idx = step & 0x7FFFFFFFu;
        if (ok) {
            int k = asn1_type_kind(type);
            if ((k != ASN1_SEQUENCE && k != ASN1_SET) || idx >= asn1_seq_count(type)) {
                ok = false;
            } else {
                const ASN1Component *c = asn1_seq_components(type) + idx;
                if (!asn1_component_present(c, value)) {
                    ok = false;
                } else {
                    value = static_cast<const uint8_t *>(value) +
                            ((uint32_t)c->flags.v & ASN1_C_OFFSET_MASK);
                    type = static_cast<const ASN1Type *>(c->type.p);
                }
            }
        }
        if (step & 0x80000000u)
            break;
    }
    *pw = w;
    *vtype = type;
    return ok ? value : nullptr;
}

const ASN1Type *
asn1_get_open_type(const ASN1SeqChain *chain, const ASN1Type *t)
{
    if (asn1_type_kind(t) != ASN1_ANY)
        return nullptr;
    const ASN1Word *rec = asn1_type_constraint(t);
    if (!rec || rec[0].v != 0 || rec[4].v <= 0)
        return nullptr;
    const ASN1Type *cls = static_cast<const ASN1Type *>(rec[1].p);
    int64_t nfields = cls[1].v;
    int64_t want = rec[2].v;
    const void *const *objs = static_cast<const void *const *>(rec[3].p);
    int64_t nobjs = rec[4].v;
    int64_t nkeys = rec[5].v;
    const ASN1Component *fields = reinterpret_cast<const ASN1Component *>(cls + 2);
    const void *const *match = nullptr;
    // The keys' values do not depend on the object: found once, then every
    // object's fields are compared with them.
    constexpr int64_t KEYS_AT_ONCE = 8;
    if (nkeys <= KEYS_AT_ONCE) {
        const void *cur[KEYS_AT_ONCE];
        int64_t fi[KEYS_AT_ONCE];
        const ASN1Word *w = rec + 6;
        for (int64_t k = 0; k < nkeys; k++) {
            const ASN1Type *vtype;
            cur[k] = asn1_key_value(chain, &w, &vtype);
            fi[k] = (w++)->v;
            if (!cur[k] || fi[k] < 0 || fi[k] >= nfields || !((uint32_t)fields[fi[k]].flags.v & 1))
                return nullptr; // no object matches
        }
        for (int64_t o = 0; o < nobjs; o++) {
            const void *const *obj = objs + o * nfields;
            bool ok = true;
            for (int64_t k = 0; k < nkeys && ok; k++) {
                const void *ov = obj[fi[k]] ? obj[fi[k]] : fields[fi[k]].aux.p;
                const ASN1Type *ftype = static_cast<const ASN1Type *>(fields[fi[k]].type.p);
                ok = ov && ftype && asn1_compare_value(ftype, ov, cur[k]) == 0;
            }
            if (!ok)
                continue;
            if (match)
                return nullptr; // ambiguous
            match = obj;
        }
        nobjs = 0; // done
    }
    for (int64_t o = 0; o < nobjs; o++) {
        const void *const *obj = objs + o * nfields;
        const ASN1Word *w = rec + 6;
        bool ok = true;
        for (int64_t k = 0; k < nkeys; k++) {
            const ASN1Type *vtype;
            const void *cur = asn1_key_value(chain, &w, &vtype);
            int64_t fi = (w++)->v;
            if (!ok)
                continue;
            if (!cur || fi < 0 || fi >= nfields || !((uint32_t)fields[fi].flags.v & 1)) {
                ok = false;
                continue;
            }
            const void *ov = obj[fi] ? obj[fi] : fields[fi].aux.p;
            const ASN1Type *ftype = static_cast<const ASN1Type *>(fields[fi].type.p);
            if (!ov || !ftype || asn1_compare_value(ftype, ov, cur) != 0)
                ok = false;
        }
        if (!ok)
            continue;
        if (match)
            return nullptr; // ambiguous
        match = obj;
    }
    if (!match || want < 0 || want >= nfields)
        return nullptr;
    if (match[want])
        return static_cast<const ASN1Type *>(match[want]);
    return static_cast<const ASN1Type *>(fields[want].type.p);
}
