// Compact summaries of SEQUENCE descriptors for the PER encoder and decoder:
// the root components in one array, with the scalar ones ready to be coded
// inline (their kind, bounds and bit-field width taken from their
// descriptors once, not at every value).
#include "asn1_per_internal.h"

#include "libcutils/alloc.h"

// Room for every SEQUENCE and SET descriptor of all the module sets (about
// 7,000) at a quarter load.
static Asn1SummaryTable<PerSeqPlan, 1u << 15> plan_table;

static uint32_t
bit_count(uint32_t v)
{
    return v ? 32 - (uint32_t)__builtin_clz(v) : 0;
}

void
per_leaf_of(const ASN1Type *t, PerSeqOp *op)
{
    uint32_t f = asn1_type_flags(t);
    bool ext = f & ASN1_F_EXT;
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET:
        op->leaf = PER_LEAF_SEQ;
        op->child = nullptr;
        return;
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF: {
        uint64_t esize;
        const ASN1Type *et;
        asn1_seq_of_elem(t, &esize, &et);
        uint32_t ek = asn1_type_kind(et);
        if (ek == ASN1_SEQUENCE || ek == ASN1_SET) {
            op->leaf = PER_LEAF_SEQOF;
            op->child = nullptr;
        }
        return;
    }
    case ASN1_NULL:
        op->leaf = PER_LEAF_NULL;
        return;
    case ASN1_BOOLEAN:
        op->leaf = PER_LEAF_BOOL;
        return;
    case ASN1_ENUMERATED: {
        int64_t nroot = t[1].v;
        if (nroot < 1 || nroot > 65536)
            return;
        op->b.lb = 0;
        op->b.range = (uint32_t)(nroot - 1);
        break;
    }
    case ASN1_INTEGER: {
        if ((f & ASN1_F_BIG) || !(f & ASN1_F_LB) || !(f & ASN1_F_UB))
            return;
        int64_t lb = t[1].v, ub = t[2].v;
        // ordered bounds of the 32-bit range (a non-negative lb then has a
        // non-negative ub, so signed and unsigned values agree): a value lies
        // within them exactly when its offset from lb is at most the range
        if (lb < INT32_MIN || ub > INT32_MAX || lb > ub)
            return;
        op->b.lb = (uint32_t)lb;
        op->b.range = (uint32_t)(ub - lb);
        break;
    }
    default:
        return;
    }
    uint32_t nbits = bit_count(op->b.range) + (ext ? 1 : 0);
    if (nbits > 32)
        return;
    op->leaf = PER_LEAF_RANGE;
    op->nbits = (uint8_t)nbits;
    op->ext = ext ? 1 : 0;
}

const PerSeqPlan *
per_seq_plan(const ASN1Type *t, PerSeqPlan **temp)
{
    *temp = nullptr;
    if (const PerSeqPlan *p = plan_table.find(t))
        return p;
    uint32_t n = asn1_seq_count(t);
    const ASN1Component *c = asn1_seq_components(t);
    uint32_t root = n;
    while (root > 0 && ((uint32_t)c[root - 1].flags.v & ASN1_C_EXT))
        root--;
    if (root > 65535)
        return nullptr; // beyond any generated SEQUENCE
    // Kept for the life of the process, like the descriptors it sums up, in
    // one block laid out in the order the walks read it: the record, the
    // mandatory bits, the presence-bit list, the components, the extension
    // slots (at most one per addition), the additions' flag offsets.
    size_t words = root ? (root + 63) / 64 : 1; // mand[0] is always there
    size_t at_mand = sizeof(PerSeqPlan);
    size_t at_opt = at_mand + words * 8;
    size_t at_ops = at_opt + (size_t)root * sizeof(PerOptBit);
    size_t at_slots = at_ops + (size_t)n * sizeof(PerSeqOp);
    size_t at_aux = at_slots + (size_t)(n - root) * sizeof(PerExtSlot);
    PerSeqPlan *p = static_cast<PerSeqPlan *>(tvk_mallocz(at_aux + (size_t)(n - root) * 4));
    if (!p)
        return nullptr;
    uint8_t *base = reinterpret_cast<uint8_t *>(p);
    uint64_t *mand = reinterpret_cast<uint64_t *>(base + at_mand);
    PerOptBit *opt = reinterpret_cast<PerOptBit *>(base + at_opt);
    PerSeqOp *ops = reinterpret_cast<PerSeqOp *>(base + at_ops);
    PerExtSlot *slot = reinterpret_cast<PerExtSlot *>(base + at_slots);
    uint32_t *ext_aux = reinterpret_cast<uint32_t *>(base + at_aux);
    p->type = t;
    p->n = n;
    p->root = root;
    p->ext = (asn1_type_flags(t) & ASN1_F_EXT) ? 1 : 0;
    p->mand = mand;
    p->opt = opt;
    p->op = ops;
    p->slots = slot;
    p->ext_aux = ext_aux;
    for (uint32_t i = root; i < n; i++)
        ext_aux[i - root] = (uint32_t)c[i].aux.v;
    // a slot is a single addition, or a group from its first member to its
    // last
    for (uint32_t i = root; i < n;) {
        uint32_t last = i;
        bool group = (uint32_t)c[i].flags.v & ASN1_C_GROUP_FIRST;
        if (group) {
            while (last + 1 < n && !((uint32_t)c[last].flags.v & ASN1_C_GROUP_LAST))
                last++;
        }
        PerExtSlot *sl = &slot[p->nslots++];
        sl->first = i;
        sl->count = (uint16_t)(last - i + 1);
        sl->group = group ? 1 : 0;
        i = last + 1;
    }
    for (uint32_t i = 0; i < n; i++) {
        PerSeqOp *op = &ops[i];
        op->off = asn1_comp_offset(&c[i]);
        op->pres = (uint8_t)asn1_comp_presence(&c[i]);
        op->type = asn1_comp_type(&c[i]);
        op->name = static_cast<const char *>(c[i].name.p);
        if (i < root && op->pres == ASN1_C_MANDATORY)
            mand[i / 64] |= 1ull << (i % 64);
        if (i < root && op->pres != ASN1_C_MANDATORY) {
            PerOptBit *o = &opt[p->nopt++];
            o->aux = op->pres == ASN1_C_OPTIONAL ? (uint32_t)c[i].aux.v : 0;
            o->index = (uint16_t)i;
            o->pres = op->pres;
        }
        per_leaf_of(op->type, op);
    }
    p->opt_only = root <= 64 && p->nopt + p->ext <= 64 ? 1 : 0;
    for (uint32_t k = 0; k < p->nopt; k++) {
        if (opt[k].pres != ASN1_C_OPTIONAL)
            p->opt_only = 0;
    }
    PerSeqPlan *in = plan_table.insert(p);
    if (!in) {
        *temp = p; // no room: the caller's for one walk
        return p;
    }
    if (in != p)
        tvk_free(p); // another thread was first
    return in;
}

const PerSeqPlan *
per_seq_plan_find_child(const PerSeqOp *op, PerSeqPlan **temp)
{
    const ASN1Type *t = op->type;
    if (op->leaf == PER_LEAF_SEQOF) {
        uint64_t esize;
        asn1_seq_of_elem(op->type, &esize, &t);
    }
    const PerSeqPlan *p = per_seq_plan(t, temp);
    if (p && !*temp) {
        std::atomic_ref<const PerSeqPlan *> child(const_cast<PerSeqOp *>(op)->child);
        child.store(p, std::memory_order_release);
    }
    return p;
}

void
per_seq_plan_free(PerSeqPlan *temp)
{
    tvk_free(temp);
}
