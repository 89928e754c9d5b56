"""Semantic model: resolves the syntax tree of one module set into
descriptors (class D), the information objects and object sets that table
constraints use, and the PER-visible constraints of every type."""

from .parser import (Asn1Error, Constraint, Elem, ObjDef, ObjSetSpec, Parser, STRING_KINDS,
                     Type, Value)

# Descriptor kinds (word 0, bits 27 to 31).
K_SEQUENCE, K_SEQUENCE_OF, K_SET, K_SET_OF, K_CHOICE, K_INTEGER, K_BOOLEAN, K_BIT_STRING, \
    K_OCTET_STRING, K_ENUMERATED, K_NULL, K_TAGGED, K_OID, K_RELATIVE_OID, K_REAL, \
    K_CHAR_STRING, K_ANY, K_OBJECT_CLASS = range(18)

KIND_OF = {
    "SEQUENCE": K_SEQUENCE, "SEQUENCE_OF": K_SEQUENCE_OF, "SET": K_SET, "SET_OF": K_SET_OF,
    "CHOICE": K_CHOICE, "INTEGER": K_INTEGER, "BOOLEAN": K_BOOLEAN, "BIT_STRING": K_BIT_STRING,
    "OCTET_STRING": K_OCTET_STRING, "ENUMERATED": K_ENUMERATED, "NULL": K_NULL,
    "OBJECT_IDENTIFIER": K_OID, "RELATIVE_OID": K_RELATIVE_OID, "REAL": K_REAL,
    "CHAR_STRING": K_CHAR_STRING,
}

# Universal tag numbers (X.680 8.4), kept in the descriptor for completeness.
UNIVERSAL_TAG = {
    K_SEQUENCE: 16, K_SEQUENCE_OF: 16, K_SET: 17, K_SET_OF: 17, K_INTEGER: 2, K_BOOLEAN: 1,
    K_BIT_STRING: 3, K_OCTET_STRING: 4, K_ENUMERATED: 10, K_NULL: 5, K_OID: 6,
    K_RELATIVE_OID: 13, K_REAL: 9,
}
STRING_TAG = {0: 18, 1: 19, 2: 26, 3: 22, 4: 30, 5: 28, 6: 12, 7: 27, 8: 25, 9: 20, 10: 21}

# Permitted alphabets of the known-multiplier strings (X.680 41, X.691 30.1).
DEFAULT_ALPHABET = {
    0: [(32, 32), (48, 57)],
    1: [(32, 32), (39, 41), (43, 58), (61, 61), (63, 63), (65, 90), (97, 122)],
    2: [(32, 126)],
    3: [(0, 127)],
    4: [(0, 65535)],
    5: [(0, 0xFFFFFFFF)],
}

INT32_MIN, INT32_MAX, UINT32_MAX = -(1 << 31), (1 << 31) - 1, (1 << 32) - 1


class D:
    """One descriptor."""
    _serial = 0

    def __init__(self, kind, name=None):
        D._serial += 1
        self.serial = D._serial
        self.kind = kind
        self.name = name          # ASN.1 name when named (type assignment)
        self.module = None
        self.extensible = False
        self.tag = 0
        self.tag_context = False
        # INTEGER / sizes
        self.lb = None
        self.ub = None
        self.big = False
        # SEQUENCE / SET: list of Comp
        self.comps = None
        # CHOICE: list of (name, D); root count
        self.alts = None
        self.nroot = 0
        # ENUMERATED: names; root count
        self.items = None
        # SEQUENCE_OF: element D
        self.elem = None
        # TAGGED: referenced D, pointer flag, explicit flag
        self.ref = None
        self.pointer = False
        self.explicit = False
        # CHAR_STRING
        self.strkind = None
        self.ranges = None
        # BIT/OCTET STRING: contained type
        self.contained = None
        # ANY: table constraint
        self.table = None          # TableConstraint
        # OBJECT_CLASS: list of ClassFieldD
        self.fields = None
        # layout (filled by layout.py)
        self.size = None
        self.align = None
        self.cname = None          # C type name of the value record
        self.sym = None            # symbol of the descriptor
        self.named_bits = None

    def __repr__(self):
        return "D(%d %s)" % (self.kind, self.name or "#%d" % self.serial)


class Comp:
    def __init__(self, name, d, presence, ext=False, group=None, default=None):
        self.name = name
        self.d = d
        self.presence = presence  # 'M', 'O', 'D'
        self.ext = ext
        self.group = group
        self.first = False
        self.last = False
        self.default = default    # resolved default value (python form)
        self.offset = None
        self.flag_offset = None


class ClassFieldD:
    def __init__(self, name, is_type, d, optional, default):
        self.name = name
        self.is_type = is_type
        self.d = d
        self.optional = optional
        self.default = default  # python value for a value field


class InfoObject:
    def __init__(self, cls, fields, name=None):
        self.cls = cls        # ClassD (a D of kind OBJECT_CLASS)
        self.fields = fields  # field name -> D (type field) or python value
        self.name = name


class ObjectSet:
    def __init__(self, cls, objects, name=None, extensible=False):
        self.cls = cls
        self.objects = objects
        self.name = name
        self.extensible = extensible
        self.sym = None


class TableConstraint:
    def __init__(self, cls, field_index, objset, keys):
        self.cls = cls
        self.field_index = field_index
        self.objset = objset
        self.keys = keys  # list of (levels, [component indexes], class field index)
        self.sym = None


class Scope:
    """Name lookup: a module of the set, plus the bindings of the formal
    parameters of the parameterised assignment being expanded."""

    def __init__(self, model, module, bindings=None):
        self.model = model
        self.module = module
        self.bindings = bindings or {}

    def find(self, name):
        m = self.module
        seen = set()
        while True:
            a = m.assignments.get(name)
            if a is not None:
                return a, m
            src = m.imports.get(name)
            if src is None or src in seen:
                return None, None
            seen.add(src)
            m = self.model.modules.get(src)
            if m is None:
                raise Asn1Error("%s: module %s (imported for %s) is not in the set"
                                % (self.module.name, src, name))


class Model:
    def __init__(self, set_name, modules):
        self.set_name = set_name
        self.modules = {m.name: m for m in modules}
        self.module_order = [m.name for m in modules]
        self.named = {}        # (module, name) -> D
        self.instances = {}    # instantiation key -> D
        self.values = {}       # (module, name) -> python value
        self.classes = {}      # (module, name) -> D (OBJECT_CLASS)
        self.objects = {}      # (module, name) -> InfoObject
        self.objsets = {}      # (module, name) -> ObjectSet
        self.all = []          # every D in creation order
        self.tables = []
        self.objset_list = []
        self.object_count = 0
        self.containing = 0
        self.ext_groups = 0
        self._class_names = None
        self.objset_memo = {}

    # ------------------------------------------------------------ helpers
    def class_names(self):
        if self._class_names is None:
            self._class_names = _class_names_of(self)
        return self._class_names

    def new(self, kind, name=None, module=None):
        d = D(kind, name)
        d.module = module
        self.all.append(d)
        return d

    def build(self):
        """Resolves every assignment of every module."""
        for mname in self.module_order:
            m = self.modules[mname]
            sc = Scope(self, m)
            for name in m.order:
                a = m.assignments[name]
                if a.params:
                    continue
                if a.kind == "type":
                    self.named_type(a, m)
                elif a.kind == "value":
                    self.value_of(a, m)
                elif a.kind == "class":
                    self.class_d(a, m)
                elif a.kind == "objset":
                    self.objset_named(a, m)
                elif a.kind == "object":
                    self.object_named(a, m)
            del sc
        return self

    # ------------------------------------------------------------ values
    def value_of(self, a, m):
        key = (m.name, a.name)
        if key in self.values:
            v = self.values[key]
            if v is _PENDING:
                raise Asn1Error("%s: value %s refers to itself" % (m.name, a.name))
            return v
        self.values[key] = _PENDING
        sc = Scope(self, m)
        d = self.resolve(a.type, sc, [])
        v = self.eval_value(a.value, d, sc)
        self.values[key] = v
        return v

    def eval_value(self, v, d, sc):
        """Python form of a value of type d: int (INTEGER, BOOLEAN as 0/1,
        ENUMERATED as its index), ('bits', bytes, nbits), ('octets', bytes),
        ('chars', str), None (NULL)."""
        base = self.underlying(d) if d is not None else None
        k = base.kind if base is not None else None
        if v.kind == "num":
            if k == K_REAL:
                return float(v.v)
            return v.v
        if v.kind == "real":
            return v.v
        if v.kind == "bool":
            return 1 if v.v else 0
        if v.kind == "null":
            return None
        if v.kind == "cstr":
            return ("chars", v.v)
        if v.kind == "bstr":
            if k == K_OCTET_STRING:
                bits = v.v + "0" * (-len(v.v) % 8)
                return ("octets", bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))
            n = len(v.v)
            bits = v.v + "0" * (-n % 8)
            return ("bits", bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)), n)
        if v.kind == "hstr":
            h = v.v + "0" * (len(v.v) % 2)
            data = bytes.fromhex(h)
            if k == K_BIT_STRING:
                return ("bits", data, len(v.v) * 4)
            return ("octets", data)
        if v.kind == "id":
            name = v.v
            if k == K_ENUMERATED:
                for i, item in enumerate(base.items):
                    if item == name:
                        return i
            if k == K_INTEGER and base.named_bits:
                for nn, num in base.named_bits:
                    if nn == name:
                        return num
            if name in sc.bindings:
                kind, payload, _ = sc.bindings[name]
                if kind != "value":
                    raise Asn1Error("%s: %s is not a value parameter" % (sc.module.name, name))
                return payload
            a, am = sc.find(name)
            if a is None or a.kind != "value":
                raise Asn1Error("%s:%d: unknown value %s" % (sc.module.name, v.line, name))
            return self.value_of(a, am)
        if v.kind == "neg":
            x = self.eval_value(v.v, d, sc)
            return -x
        if v.kind == "braced":
            if not v.v and k in (K_SEQUENCE_OF, K_SET_OF):
                return ("list", [])
            if k == K_BIT_STRING and all(t.kind == "id" or t.text == "," for t in v.v):
                # named-bit list
                bitsset = []
                for t in v.v:
                    if t.kind == "id":
                        for nn, num in base.named_bits or []:
                            if nn == t.text:
                                bitsset.append(num)
                                break
                        else:
                            raise Asn1Error("unknown named bit %s" % t.text)
                n = max(bitsset) + 1 if bitsset else 0
                data = bytearray((n + 7) // 8)
                for b in bitsset:
                    data[b // 8] |= 0x80 >> (b % 8)
                return ("bits", bytes(data), n)
            raise Asn1Error("%s:%d: unsupported braced value" % (sc.module.name, v.line))
        raise Asn1Error("%s:%d: unsupported value" % (sc.module.name, v.line))

    # ------------------------------------------------------------ types
    def underlying(self, d):
        while d.kind == K_TAGGED:
            d = d.ref
        return d

    def named_type(self, a, m):
        key = (m.name, a.name)
        d = self.named.get(key)
        if d is not None:
            return d
        t = a.type
        sc = Scope(self, m)
        if t.kind == "REF" and not t.constraints and t.tag is None:
            d = self.new(K_TAGGED, a.name, m.name)
            self.named[key] = d
            d.ref = self.resolve(t, sc, [])
            return d
        if t.kind in ("SEQUENCE", "SET", "CHOICE", "SEQUENCE_OF", "SET_OF"):
            # these may refer to themselves: register before the body
            d = self.new(KIND_OF[t.kind], a.name, m.name)
            self.named[key] = d
            self.fill(d, t, sc, [])
            return d
        self.named[key] = _PENDING_D
        d = self.resolve(t, sc, [], name=a.name)
        self.named[key] = d
        return d

    def resolve(self, t, sc, ctx, name=None):
        """Descriptor of Type t in scope sc. ctx is the stack of enclosing
        SEQUENCE syntax nodes of the current assignment (for @ notation)."""
        if t.kind == "REF":
            base = self.ref(t, sc)
            if not t.constraints:
                if name is None:
                    return base
                d = self.new(K_TAGGED, name, sc.module.name)
                d.ref = base
                return d
            # a constrained reference: a new descriptor of the same kind
            u = self.underlying(base)
            d = self.clone(u, name, sc.module.name)
            self.apply_constraints(d, t.constraints, sc, ctx)
            return d
        if t.kind == "FIELD":
            return self.field_type(t, sc, ctx, name)
        d = self.new(KIND_OF[t.kind], name, sc.module.name)
        self.fill(d, t, sc, ctx)
        return d

    def clone(self, u, name, module):
        d = self.new(u.kind, name, module)
        for attr in ("extensible", "lb", "ub", "big", "comps", "alts", "nroot", "items",
                     "elem", "strkind", "ranges", "contained", "table", "named_bits",
                     "ref", "pointer"):
            setattr(d, attr, getattr(u, attr))
        d.tag = u.tag
        d.clone_of = u
        return d

    def ref(self, t, sc):
        name = t.name
        if name in sc.bindings and not t.args:
            kind, payload, _ = sc.bindings[name]
            if kind != "type":
                raise Asn1Error("%s: parameter %s is not a type" % (sc.module.name, name))
            return payload
        if t.module:
            m = self.modules.get(t.module)
            if m is None:
                raise Asn1Error("unknown module %s" % t.module)
            a, am = m.assignments.get(name), m
        else:
            a, am = sc.find(name)
        if a is None or a.kind != "type":
            raise Asn1Error("%s:%d: unknown type %s" % (sc.module.name, t.line, name))
        if a.params:
            if not t.args:
                raise Asn1Error("%s:%d: %s needs parameters" % (sc.module.name, t.line, name))
            return self.instantiate(a, am, t.args, sc)
        d = self.named_type(a, am)
        if d is _PENDING_D:
            raise Asn1Error("%s: type %s refers to itself" % (am.name, name))
        return d

    def instantiate(self, a, am, args, sc):
        if len(args) != len(a.params):
            raise Asn1Error("%s: %s takes %d parameters" % (sc.module.name, a.name,
                                                            len(a.params)))
        bindings = {}
        key = [id(a)]
        suffix = []
        for p, arg in zip(a.params, args):
            if p.governor is None:
                if p.name[0].isupper() and arg.type is not None:
                    d = self.resolve(arg.type, sc, [])
                    bindings[p.name] = ("type", d, sc)
                    key.append(("t", d.serial))
                    suffix.append(d.name or "")
                else:
                    raise Asn1Error("%s:%d: unsupported parameter %s" % (sc.module.name, arg.line,
                                                                         p.name))
            elif p.governor in self.class_names():
                toks = arg.objset
                if toks is None:
                    if arg.type is not None and arg.type.kind == "REF":
                        toks = [_FakeTok(arg.type.name)]
                    else:
                        raise Asn1Error("%s:%d: object set expected" % (sc.module.name, arg.line))
                cls = self.class_by_name(p.governor, Scope(self, am))
                os_ = self.objset_from_tokens(toks, cls, sc)
                bindings[p.name] = ("objset", os_, sc)
                key.append(("o", id(os_)))
                suffix.append(os_.name or (toks[0].text if len(toks) == 1 else ""))
            else:
                if arg.value is not None:
                    v = self.eval_value(arg.value, None, sc)
                elif arg.type is not None and arg.type.kind == "REF":
                    v = self.eval_value(Value("id", arg.type.name), None, sc)
                else:
                    raise Asn1Error("%s:%d: value expected" % (sc.module.name, arg.line))
                bindings[p.name] = ("value", v, sc)
                key.append(("v", v))
                suffix.append(str(v))
        key = tuple(key)
        d = self.instances.get(key)
        if d is not None:
            return d
        nsc = Scope(self, am, bindings)
        t = a.type
        if t.kind in ("SEQUENCE", "SET", "CHOICE", "SEQUENCE_OF", "SET_OF"):
            d = self.new(KIND_OF[t.kind], a.name, am.name)
            self.instances[key] = d
            self.fill(d, t, nsc, [])
        else:
            d = self.resolve(t, nsc, [], name=a.name)
            self.instances[key] = d
        d.inst_suffix = "_".join(x for x in suffix if x)
        return d

    def fill(self, d, t, sc, ctx):
        """Fills descriptor d from the built-in Type t."""
        k = d.kind
        if k in UNIVERSAL_TAG:
            d.tag = UNIVERSAL_TAG[k]
        if k in (K_SEQUENCE, K_SET):
            d.extensible = t.extensible
            ctx = ctx + [t]
            root, ext = [], []
            for c in t.components:
                cd = self.resolve(c.type, sc, ctx)
                comp = Comp(c.name, cd, c.presence, c.ext, c.group)
                if c.presence == "D" and c.ext:
                    raise Asn1Error("%s: DEFAULT extension addition %s is not supported"
                                    % (sc.module.name, c.name))
                if c.presence == "D":
                    comp.default = self.eval_value(c.default, cd, sc)
                (ext if c.ext else root).append(comp)
            groups = {}
            for comp in ext:
                if comp.group is not None:
                    groups.setdefault(comp.group, []).append(comp)
                else:
                    comp.first = comp.last = False
            for g in groups.values():
                g[0].first = True
                g[-1].last = True
                self.ext_groups += 1
            if k == K_SET:
                # X.691 9.2: SET components in the canonical order of their tags
                tags = {id(c): self.ast_tag(c.type, sc) for c in t.components}
                order = {c.name: i for i, c in enumerate(t.components)}
                key = {c.name: tags[id(c)] for c in t.components}
                root.sort(key=lambda comp: (key[comp.name], order[comp.name]))
            d.comps = root + ext
        elif k in (K_SEQUENCE_OF, K_SET_OF):
            d.elem = self.resolve(t.elem, sc, ctx)
            d.lb, d.ub = 0, None
            self.apply_constraints(d, t.constraints, sc, ctx)
            return
        elif k == K_CHOICE:
            d.extensible = t.extensible
            root = [(n, self.resolve(at, sc, ctx)) for n, at, e in t.alts if not e]
            ext = [(n, self.resolve(at, sc, ctx)) for n, at, e in t.alts if e]
            d.alts = root + ext
            d.nroot = len(root)
            self.ext_groups += getattr(t, "groups", 0)
        elif k == K_ENUMERATED:
            d.extensible = t.extensible
            root = [(n, num) for n, num, e in t.items if not e]
            ext = [(n, num) for n, num, e in t.items if e]
            if any(num is not None for _, num in root):
                # X.691 14.1: root items are sorted by their values
                vals = []
                nxt = 0
                used = {self.eval_value(num, None, sc) for _, num in root if num is not None}
                for n, num in root:
                    if num is None:
                        while nxt in used:
                            nxt += 1
                        used.add(nxt)
                        vals.append((nxt, n))
                    else:
                        vals.append((self.eval_value(num, None, sc), n))
                root = [(n, None) for _, n in sorted(vals)]
            d.items = [n for n, _ in root] + [n for n, _ in ext]
            d.nroot = len(root)
        elif k == K_INTEGER:
            if t.named:
                d.named_bits = [(n, self.eval_value(v, None, sc)) for n, v in t.named]
        elif k == K_BIT_STRING:
            d.lb = 0
            if t.named:
                d.named_bits = [(n, self.eval_value(v, None, sc)) for n, v in t.named]
        elif k == K_OCTET_STRING:
            d.lb = 0
        elif k == K_CHAR_STRING:
            d.strkind = STRING_KINDS[t.strkind]
            d.tag = STRING_TAG[d.strkind]
            if d.strkind <= 5:
                d.lb = 0
                d.ranges = list(DEFAULT_ALPHABET[d.strkind])
        self.apply_constraints(d, t.constraints, sc, ctx)

    def ast_tag(self, t, sc):
        """(class rank, number) of the outermost tag of a syntax Type."""
        rank = {"UNIVERSAL": 0, "APPLICATION": 1, "CONTEXT": 2, "PRIVATE": 3}
        if t.tag is not None:
            return (rank[t.tag[0]], t.tag[1])
        if t.kind == "REF":
            if t.name in sc.bindings:
                return (0, 0)
            a, am = sc.find(t.name)
            if a is None or a.kind != "type":
                return (0, 0)
            return self.ast_tag(a.type, Scope(self, am))
        if t.kind == "CHAR_STRING":
            return (0, STRING_TAG[STRING_KINDS[t.strkind]])
        k = KIND_OF.get(t.kind)
        return (0, UNIVERSAL_TAG.get(k, 0))

    # ------------------------------------------------------------ constraints
    def apply_constraints(self, d, cons, sc, ctx):
        for c in cons:
            self.apply_constraint(d, c, sc, ctx)
        if d.kind == K_INTEGER:
            self.settle_integer(d)

    def settle_integer(self, d):
        lb, ub = d.lb, d.ub
        if lb is None or ub is None:
            d.big = True
        elif d.extensible:
            d.big = not (lb >= INT32_MIN and ub <= INT32_MAX)
        else:
            d.big = not ((lb >= 0 and ub <= UINT32_MAX) or (lb >= INT32_MIN and ub <= INT32_MAX))

    def apply_constraint(self, d, c, sc, ctx):
        root = c.root
        if root[0] == "with_components":
            return
        if root[0] == "containing":
            if d.kind not in (K_BIT_STRING, K_OCTET_STRING):
                raise Asn1Error("CONTAINING on a type that is not a string")
            d.contained = self.resolve(root[1], sc, [])
            self.containing += 1
            return
        if root[0] == "table":
            return  # handled by field_type
        k = self.underlying(d).kind
        if k == K_INTEGER:
            rng = self.value_range(root, sc)
            if rng is None:
                return
            lo, hi = rng
            if d.lb is not None and lo is not None:
                lo = max(lo, d.lb)
            elif lo is None:
                lo = d.lb
            if d.ub is not None and hi is not None:
                hi = min(hi, d.ub)
            elif hi is None:
                hi = d.ub
            d.lb, d.ub = lo, hi
            d.extensible = c.extensible
        elif k in (K_BIT_STRING, K_OCTET_STRING, K_SEQUENCE_OF, K_SET_OF, K_CHAR_STRING):
            # look for SIZE and FROM elements in the root
            for e in _elems(root):
                if e.kind == "size":
                    rng = self.value_range(e.a.root, sc)
                    if rng is not None:
                        lo, hi = rng
                        d.lb = max(lo or 0, d.lb or 0)
                        if hi is not None:
                            d.ub = hi if d.ub is None else min(hi, d.ub)
                        d.extensible = e.a.extensible
                elif e.kind == "from" and k == K_CHAR_STRING and d.strkind <= 5:
                    d.ranges = self.alphabet(e.a, sc)
                elif e.kind == "containing" and k in (K_BIT_STRING, K_OCTET_STRING):
                    d.contained = self.resolve(e.a, sc, [])
                    self.containing += 1
                elif e.kind in ("all", "with_components"):
                    pass
                elif e.kind == "type":
                    pass
                elif e.kind == "value" and k in (K_BIT_STRING, K_OCTET_STRING):
                    pass
                else:
                    raise Asn1Error("%s: unsupported constraint %s on %s" %
                                    (sc.module.name, e.kind, d))

    def value_range(self, es, sc):
        """(lo, hi) bounds of a value element set: the hull of its values and
        ranges (None for an unbounded end); None when it has no value element."""
        pairs = []
        for e in _elems(es):
            if e.kind == "value":
                v = self.bound(e.a, sc)
                pairs.append((v, v))
            elif e.kind == "range":
                pairs.append((self.bound(e.a, sc), self.bound(e.b, sc)))
            elif e.kind == "inner":
                r = self.value_range(e.a.root, sc)
                if r is not None:
                    pairs.append(r)
        if not pairs:
            return None
        lo = None if any(a is None for a, _ in pairs) else min(a for a, _ in pairs)
        hi = None if any(b is None for _, b in pairs) else max(b for _, b in pairs)
        return lo, hi

    def bound(self, v, sc):
        if v == "MIN" or v == "MAX":
            return None
        if isinstance(v, tuple) and v[0] == "excl":
            raise Asn1Error("exclusive range bounds are not supported")
        x = self.eval_value(v, None, sc)
        if not isinstance(x, int):
            raise Asn1Error("%s: non-integer bound" % sc.module.name)
        return x

    def alphabet(self, c, sc):
        chars = set()
        ranges = []
        for e in _elems(c.root):
            if e.kind == "value":
                v = self.eval_value(e.a, None, sc)
                for ch in v[1]:
                    chars.add(ord(ch))
            elif e.kind == "range":
                a = self.eval_value(e.a, None, sc)[1]
                b = self.eval_value(e.b, None, sc)[1]
                ranges.append((ord(a), ord(b)))
        for ch in chars:
            ranges.append((ch, ch))
        ranges.sort()
        merged = []
        for a, b in ranges:
            if merged and a <= merged[-1][1] + 1:
                merged[-1] = (merged[-1][0], max(b, merged[-1][1]))
            else:
                merged.append((a, b))
        return merged

    # ------------------------------------------------------------ classes
    def class_by_name(self, name, sc):
        a, am = sc.find(name)
        if a is None or a.kind != "class":
            raise Asn1Error("%s: unknown class %s" % (sc.module.name, name))
        return self.class_d(a, am)

    def class_d(self, a, m):
        key = (m.name, a.name)
        d = self.classes.get(key)
        if d is not None:
            return d
        d = self.new(K_OBJECT_CLASS, a.name, m.name)
        self.classes[key] = d
        d.fields = []
        d.syntax = a.cls.syntax
        sc = Scope(self, m)
        for f in a.cls.fields:
            fd = self.resolve(f.type, sc, []) if f.type is not None else None
            default = None
            if f.default is not None:
                if f.is_type:
                    fd = self.resolve(f.default, sc, [])
                else:
                    default = self.eval_value(f.default, fd, sc)
            d.fields.append(ClassFieldD(f.name, f.is_type, fd, f.optional or
                                        f.default is not None, default))
            d.fields[-1].has_default = f.default is not None
        return d

    def field_index(self, cls, name):
        for i, f in enumerate(cls.fields):
            if f.name == name:
                return i
        raise Asn1Error("class %s has no field %s" % (cls.name, name))

    def field_type(self, t, sc, ctx, name):
        cls = self.class_by_name(t.name, sc)
        if len(t.field) != 1:
            raise Asn1Error("%s: chained field references are not supported" % sc.module.name)
        fi = self.field_index(cls, t.field[0])
        f = cls.fields[fi]
        table = None
        for c in t.constraints:
            if c.root[0] == "table":
                table = c.root
        if not f.is_type:
            # a fixed-type value field: the field's type; the table
            # constraint on it is not PER-visible
            if name is None:
                return f.d
            d = self.new(K_TAGGED, name, sc.module.name)
            d.ref = f.d
            return d
        d = self.new(K_ANY, name, sc.module.name)
        if table is None:
            return d
        _, osname, ats = table
        os_ = self.objset_by_name(osname, cls, sc)
        keys = []
        for absolute, level, path in ats:
            if absolute:
                levels = len(ctx) - 1
            else:
                levels = level
            if levels < 0 or levels >= len(ctx):
                raise Asn1Error("%s: bad @ notation" % sc.module.name)
            seq = ctx[len(ctx) - 1 - levels]
            steps = []
            kfield = None
            cur = seq
            for j, pname in enumerate(path):
                order = [c for c in cur.components if not c.ext] + \
                        [c for c in cur.components if c.ext]
                idx = next((i for i, c in enumerate(order) if c.name == pname), None)
                if idx is None:
                    raise Asn1Error("%s: @%s: no component %s" % (sc.module.name,
                                                                  ".".join(path), pname))
                steps.append(idx)
                ct = order[idx].type
                if j + 1 < len(path):
                    cur = ct
                    if cur.kind not in ("SEQUENCE", "SET"):
                        raise Asn1Error("%s: @ path through a non-SEQUENCE" % sc.module.name)
                else:
                    if ct.kind != "FIELD":
                        raise Asn1Error("%s: @%s is not a class field" % (sc.module.name,
                                                                          pname))
                    kfield = self.field_index(cls, ct.field[0])
            keys.append((levels, steps, kfield))
        d.table = TableConstraint(cls, fi, os_, keys)
        self.tables.append(d.table)
        return d

    # ------------------------------------------------------------ objects
    def objset_by_name(self, name, cls, sc):
        if name in sc.bindings:
            kind, payload, _ = sc.bindings[name]
            if kind != "objset":
                raise Asn1Error("%s: %s is not an object set" % (sc.module.name, name))
            return payload
        a, am = sc.find(name)
        if a is None or a.kind != "objset":
            raise Asn1Error("%s: unknown object set %s" % (sc.module.name, name))
        return self.objset_named(a, am)

    def objset_named(self, a, m):
        key = (m.name, a.name)
        os_ = self.objsets.get(key)
        if os_ is not None:
            if os_ is _PENDING:
                raise Asn1Error("%s: object set %s refers to itself" % (m.name, a.name))
            return os_
        if a.params:
            raise Asn1Error("%s: parameterised object sets are not supported" % m.name)
        self.objsets[key] = _PENDING
        sc = Scope(self, m)
        cls = self.class_by_name(a.cls, sc)
        os_ = self.objset_from_tokens(a.raw, cls, sc, a.name)
        self.objsets[key] = os_
        return os_

    def objset_from_tokens(self, toks, cls, sc, name=None):
        p = Parser(list(toks) + [_eof(toks)], set())
        objs = []
        seen = set()
        extensible = False

        def add(o):
            if id(o) not in seen:
                seen.add(id(o))
                objs.append(o)

        while p.peek().kind != "eof":
            if p.accept("..."):
                extensible = True
            elif p.at("{"):
                raw = p.braced_tokens()
                add(self.object_from_tokens(raw, cls, sc))
            else:
                t = p.next()
                if t.kind != "id":
                    p.fail("unexpected %r in object set" % t.text, t)
                if t.text[0].isupper():
                    sub = self.objset_by_name(t.text, cls, sc)
                    extensible = extensible or sub.extensible
                    for o in sub.objects:
                        add(o)
                else:
                    add(self.object_by_name(t.text, sc))
            if not (p.accept("|") or p.accept(",") or p.accept("UNION")):
                if p.peek().kind != "eof":
                    p.fail("unexpected %r in object set" % p.peek().text)
        key = (id(cls), tuple(id(o) for o in objs))
        os_ = self.objset_memo.get(key)
        if os_ is None:
            os_ = ObjectSet(cls, objs, name, extensible)
            self.objset_memo[key] = os_
            self.objset_list.append(os_)
        return os_

    def object_by_name(self, name, sc):
        a, am = sc.find(name)
        if a is None or a.kind != "object":
            raise Asn1Error("%s: unknown object %s" % (sc.module.name, name))
        return self.object_named(a, am)

    def object_named(self, a, m):
        key = (m.name, a.name)
        o = self.objects.get(key)
        if o is not None:
            return o
        sc = Scope(self, m)
        cls = self.class_by_name(a.cls, sc)
        o = self.object_from_tokens(a.raw, cls, sc, a.name)
        self.objects[key] = o
        return o

    def object_from_tokens(self, toks, cls, sc, name=None):
        p = Parser(list(toks) + [_eof(toks)], set())
        raw = {}
        if cls.syntax is None:
            # default syntax: &field value, ...
            while p.peek().kind != "eof":
                fname = p.ident()
                raw[fname] = self.parse_field_setting(p, cls, fname)
                p.accept(",")
        else:
            if not self.match_syntax(p, cls, cls.syntax, raw, optional=False):
                p.fail("object does not match the class syntax")
            if p.peek().kind != "eof":
                p.fail("unexpected %r in object" % p.peek().text)
        fields = {}
        for fname, setting in raw.items():
            fi = self.field_index(cls, fname)
            f = cls.fields[fi]
            if f.is_type:
                fields[fname] = self.resolve(setting, sc, [])
            else:
                fields[fname] = self.eval_value(setting, f.d, sc)
        for f in cls.fields:
            if f.name not in fields and not f.optional:
                raise Asn1Error("%s: object %s lacks %s" % (sc.module.name, name or "", f.name))
        self.object_count += 1
        return InfoObject(cls, fields, name)

    def parse_field_setting(self, p, cls, fname):
        f = cls.fields[self.field_index(cls, fname)]
        return p.type() if f.is_type else p.value()

    def match_syntax(self, p, cls, items, raw, optional):
        start = p.pos
        for it in items:
            if isinstance(it, tuple) and it[0] == "opt":
                self.match_syntax(p, cls, it[1], raw, optional=True)
            elif isinstance(it, tuple) and it[0] == "field":
                if p.peek().kind == "eof":
                    if optional:
                        p.pos = start
                        return False
                    p.fail("missing %s" % it[1])
                raw[it[1]] = self.parse_field_setting(p, cls, it[1])
            else:
                if not p.at(it):
                    if optional and p.pos == start:
                        return False
                    p.fail("expected %r" % it)
                p.next()
        return True


class _Pending:
    pass


_PENDING = _Pending()
_PENDING_D = _Pending()


class _FakeTok:
    def __init__(self, text):
        self.kind = "id"
        self.text = text
        self.line = 0
        self.file = "?"


def _eof(toks):
    from .parser import Tok
    last = toks[-1] if toks else None
    return Tok("eof", "", last.line if last else 0, last.file if last else "?")


def _elems(es):
    """Flattens an element set ('elems', [...]) into its elements (union
    members; intersections contribute their first element)."""
    out = []
    if es is None:
        return out
    for e in es[1]:
        if isinstance(e, Elem) and e.kind == "intersection":
            # SIZE ^ FROM and the like: each member constrains its own aspect
            out.extend(x for x in e.a if x.kind != "except")
        else:
            out.append(e)
    return out


def _class_names_of(model):
    names = set()
    for m in model.modules.values():
        for a in m.assignments.values():
            if a.kind == "class":
                names.add(a.name)
    return names
