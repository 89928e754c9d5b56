"""Lexer and parser for the subset of ASN.1 (ITU-T X.680 to X.683) that the
3GPP protocol modules use.

The parser builds a syntax tree made of plain Python objects (below); it
resolves nothing. Names are resolved later by the model (model.py), which
needs every module first.
"""

import re


class Asn1Error(Exception):
    pass


# ---------------------------------------------------------------- lexer

class Tok:
    __slots__ = ("kind", "text", "line", "file")

    def __init__(self, kind, text, line, file):
        self.kind = kind  # 'id', 'num', 'bstr', 'hstr', 'cstr', 'punct', 'eof'
        self.text = text
        self.line = line
        self.file = file

    def __repr__(self):
        return "%s:%d:%r" % (self.file, self.line, self.text)


_PUNCT = ["::=", "...", "..", "[[", "]]", "{", "}", "(", ")", "[", "]", ",", ";",
          "|", "^", "<", ">", "@", ".", "!", ":", "&", "-", "'"]
_ID_RE = re.compile(r"&?[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*")
_NUM_RE = re.compile(r"[0-9]+")


def tokenize(text, fname):
    """Splits module text into tokens. Comments (X.680 12.6) are dropped:
    '--' runs to the next '--' or the end of the line; '/*' to '*/'."""
    toks = []
    i = 0
    n = len(text)
    line = 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("--", i):
            j = i + 2
            while j < n and text[j] != "\n":
                if text.startswith("--", j):
                    j += 2
                    break
                j += 1
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                raise Asn1Error("%s:%d: unterminated comment" % (fname, line))
            line += text.count("\n", i, j)
            i = j + 2
            continue
        m = _ID_RE.match(text, i)
        if m:
            toks.append(Tok("id", m.group(0), line, fname))
            i = m.end()
            continue
        m = _NUM_RE.match(text, i)
        if m:
            toks.append(Tok("num", m.group(0), line, fname))
            i = m.end()
            continue
        if c == "'":
            j = text.find("'", i + 1)
            if j < 0 or j + 1 >= n or text[j + 1] not in "BbHh":
                raise Asn1Error("%s:%d: bad bit or hex string" % (fname, line))
            body = re.sub(r"\s", "", text[i + 1:j])
            kind = "bstr" if text[j + 1] in "Bb" else "hstr"
            toks.append(Tok(kind, body, line, fname))
            line += text.count("\n", i, j)
            i = j + 2
            continue
        if c == '"':
            j = i + 1
            buf = []
            while True:
                if j >= n:
                    raise Asn1Error("%s:%d: unterminated string" % (fname, line))
                if text[j] == '"':
                    if j + 1 < n and text[j + 1] == '"':
                        buf.append('"')
                        j += 2
                        continue
                    break
                buf.append(text[j])
                j += 1
            toks.append(Tok("cstr", "".join(buf), line, fname))
            line += text.count("\n", i, j)
            i = j + 1
            continue
        for p in _PUNCT:
            if text.startswith(p, i):
                toks.append(Tok("punct", p, line, fname))
                i += len(p)
                break
        else:
            raise Asn1Error("%s:%d: unexpected character %r" % (fname, line, c))
    toks.append(Tok("eof", "", line, fname))
    return toks


# ---------------------------------------------------------------- syntax tree

class Node:
    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join(
            "%s=%r" % (k, v) for k, v in self.__dict__.items() if v not in (None, [], False)))


class Type(Node):
    """kind: SEQUENCE SET SEQUENCE_OF SET_OF CHOICE INTEGER BOOLEAN BIT_STRING
    OCTET_STRING ENUMERATED NULL OBJECT_IDENTIFIER RELATIVE_OID REAL CHAR_STRING
    REF (type reference, maybe parameterised) FIELD (class field reference)."""

    def __init__(self, kind, line=0):
        self.kind = kind
        self.line = line
        self.constraints = []   # list of Constraint, applied in order
        self.components = None  # SEQUENCE/SET: list of Component
        self.extensible = False
        self.alts = None        # CHOICE: list of (name, Type, is_ext)
        self.items = None       # ENUMERATED: list of (name, number or None, is_ext)
        self.named = None       # INTEGER named numbers / BIT STRING named bits
        self.elem = None        # SEQUENCE_OF element Type
        self.strkind = None     # CHAR_STRING: the string type name
        self.module = None      # REF: optional module qualifier
        self.name = None        # REF: referenced name; FIELD: class name
        self.args = None        # REF: actual parameters (list of Arg)
        self.field = None       # FIELD: list of field names (&a.&b)
        self.tag = None         # (class, number, mode) of a prefixed tag


class Component(Node):
    def __init__(self, name, typ, presence="M", default=None, ext=False, group=None):
        self.name = name
        self.type = typ
        self.presence = presence  # 'M', 'O', 'D'
        self.default = default    # Value for DEFAULT
        self.ext = ext            # extension addition
        self.group = group        # extension group number, or None


class Constraint(Node):
    """One parenthesised constraint: root element set, extensible flag,
    additional element set; or a table / contents / WITH COMPONENTS form."""

    def __init__(self):
        self.root = None        # ElemSet
        self.extensible = False
        self.additional = None  # ElemSet


class Elem(Node):
    """kind: value (a), range (a, b with 'MIN'/'MAX'), size (Constraint),
    from (Constraint), containing (Type), table (objset, atnotations),
    union (list of ElemSet), intersection (list), except (a, b), type (Type),
    with_components (ignored), inner (Constraint), all."""

    def __init__(self, kind, a=None, b=None):
        self.kind = kind
        self.a = a
        self.b = b


class Value(Node):
    """kind: num, bool, id (reference or enumerated item), bstr, hstr, cstr,
    null, braced (list of tokens text), oid (list of components), nested
    (module-qualified reference)."""

    def __init__(self, kind, v, line=0):
        self.kind = kind
        self.v = v
        self.line = line


class ObjSetSpec(Node):
    """An object set: root elements, extensible flag, additional elements.
    Elements: ('ref', name, args) | ('obj', ObjDef) | ('param', name)."""

    def __init__(self):
        self.root = []
        self.extensible = False
        self.additional = []


class ObjDef(Node):
    """An object written in the class's WITH SYNTAX (or default syntax):
    field name -> Type or Value."""

    def __init__(self, fields, line=0):
        self.fields = fields
        self.line = line


class ClassDef(Node):
    def __init__(self):
        self.fields = []   # list of ClassField
        self.syntax = None  # list: str literal | ('field', name) | ('opt', list)


class ClassField(Node):
    def __init__(self, name, is_type, typ=None, optional=False, default=None, unique=False):
        self.name = name
        self.is_type = is_type
        self.type = typ
        self.optional = optional
        self.default = default
        self.unique = unique


class Param(Node):
    def __init__(self, governor, name):
        self.governor = governor  # None (a type), a Type, or a class name
        self.name = name


class Arg(Node):
    """An actual parameter, kept as raw pieces: a Type, a Value or an
    ObjSetSpec; which one applies is decided against the formal parameter."""

    def __init__(self, typ=None, value=None, objset=None, line=0):
        self.type = typ
        self.value = value
        self.objset = objset
        self.line = line


class Assignment(Node):
    """kind: type, value, class, objset, object."""

    def __init__(self, kind, name, line, module):
        self.kind = kind
        self.name = name
        self.line = line
        self.module = module
        self.params = None   # list of Param for parameterised assignments
        self.type = None     # type: Type; value: governing Type
        self.value = None    # value: Value
        self.cls = None      # class: ClassDef; objset/object: class name
        self.objset = None   # objset: ObjSetSpec
        self.obj = None      # object: ObjDef (raw tokens until the class is known)
        self.raw = None      # object / objset: token range, parsed once classes are known


class Module(Node):
    def __init__(self, name, fname):
        self.name = name
        self.file = fname
        self.imports = {}      # symbol -> module name
        self.assignments = {}  # name -> Assignment, in module order
        self.order = []
        self.automatic = False
        self.tagging = "EXPLICIT"
        self.extensibility_implied = False


_STRING_TYPES = {
    "NumericString": 0, "PrintableString": 1, "VisibleString": 2, "ISO646String": 2,
    "IA5String": 3, "BMPString": 4, "UniversalString": 5, "UTF8String": 6,
    "GeneralString": 7, "GraphicString": 8, "TeletexString": 9, "T61String": 9,
    "VideotexString": 10,
}
STRING_KINDS = _STRING_TYPES


def is_class_name(s):
    """X.680: object class references are written in upper-case letters."""
    return bool(re.fullmatch(r"[A-Z][A-Z0-9]*(?:-[A-Z0-9]+)*", s)) and s not in _RESERVED


_RESERVED = {
    "ABSENT", "ABSTRACT-SYNTAX", "ALL", "APPLICATION", "AUTOMATIC", "BEGIN", "BIT", "BMPString",
    "BOOLEAN", "BY", "CHARACTER", "CHOICE", "CLASS", "COMPONENT", "COMPONENTS", "CONSTRAINED",
    "CONTAINING", "DEFAULT", "DEFINITIONS", "EMBEDDED", "ENCODED", "END", "ENUMERATED",
    "EXCEPT", "EXPLICIT", "EXPORTS", "EXTENSIBILITY", "EXTERNAL", "FALSE", "FROM", "IDENTIFIER",
    "IMPLICIT", "IMPLIED", "IMPORTS", "INCLUDES", "INSTANCE", "INTEGER", "INTERSECTION", "MAX",
    "MIN", "MINUS-INFINITY", "NULL", "OBJECT", "OCTET", "OF", "OPTIONAL", "PATTERN", "PDV",
    "PLUS-INFINITY", "PRESENT", "PRIVATE", "REAL", "RELATIVE-OID", "SEQUENCE", "SET", "SIZE",
    "STRING", "SYNTAX", "TAGS", "TRUE", "TYPE-IDENTIFIER", "UNION", "UNIQUE", "UNIVERSAL",
    "WITH",
}


# ---------------------------------------------------------------- parser

class Parser:
    def __init__(self, toks, class_names):
        self.toks = toks
        self.pos = 0
        self.class_names = class_names  # every class reference of every module

    # -- token helpers
    def peek(self, k=0):
        return self.toks[min(self.pos + k, len(self.toks) - 1)]

    def next(self):
        t = self.toks[self.pos]
        self.pos += 1
        return t

    def at(self, text, k=0):
        t = self.peek(k)
        return t.kind in ("id", "punct") and t.text == text

    def accept(self, text):
        if self.at(text):
            self.pos += 1
            return True
        return False

    def expect(self, text):
        t = self.next()
        if t.text != text or t.kind not in ("id", "punct"):
            self.fail("expected %r, found %r" % (text, t.text), t)
        return t

    def ident(self):
        t = self.next()
        if t.kind != "id":
            self.fail("expected a name, found %r" % t.text, t)
        return t.text

    def fail(self, msg, t=None):
        t = t or self.peek()
        raise Asn1Error("%s:%d: %s" % (t.file, t.line, msg))

    # -- module
    def module(self):
        t = self.peek()
        m = Module(self.ident(), t.file)
        if self.at("{"):
            self.skip_braced()
        self.expect("DEFINITIONS")
        while not self.at("::="):
            w = self.ident()
            if w in ("AUTOMATIC", "EXPLICIT", "IMPLICIT"):
                m.tagging = w
                m.automatic = w == "AUTOMATIC"
                self.expect("TAGS")
            elif w == "EXTENSIBILITY":
                self.expect("IMPLIED")
                m.extensibility_implied = True
            else:
                self.fail("unexpected %r in module header" % w)
        self.expect("::=")
        self.expect("BEGIN")
        if self.accept("EXPORTS"):
            while not self.accept(";"):
                self.next()
        if self.accept("IMPORTS"):
            syms = []
            while not self.accept(";"):
                if self.accept("FROM"):
                    src = self.ident()
                    if self.at("{"):
                        self.skip_braced()
                    for s in syms:
                        m.imports[s] = src
                    syms = []
                elif self.accept(","):
                    pass
                else:
                    s = self.ident()
                    if self.at("{") and self.at("}", 1):
                        self.pos += 2
                    syms.append(s)
        while not self.at("END"):
            a = self.assignment(m)
            if a.name in m.assignments:
                self.fail("%s defined twice" % a.name)
            m.assignments[a.name] = a
            m.order.append(a.name)
        self.expect("END")
        return m

    def skip_braced(self):
        self.expect("{")
        depth = 1
        while depth:
            t = self.next()
            if t.kind == "eof":
                self.fail("unbalanced braces")
            if t.kind == "punct" and t.text == "{":
                depth += 1
            elif t.kind == "punct" and t.text == "}":
                depth -= 1

    def braced_tokens(self):
        """Returns the tokens inside a braced block and moves past it."""
        start = self.pos
        self.skip_braced()
        return self.toks[start + 1:self.pos - 1]

    # -- assignments
    def assignment(self, m):
        t = self.peek()
        name = self.ident()
        params = None
        if self.at("{"):
            params = self.formal_params()
        if self.accept("::="):
            if self.at("CLASS"):
                a = Assignment("class", name, t.line, m.name)
                a.cls = self.class_def()
                return a
            a = Assignment("type", name, t.line, m.name)
            a.params = params
            a.type = self.type()
            return a
        # name Governor ::= value | object | object set
        gt = self.peek()
        if gt.kind == "id" and gt.text in self.class_names and self.at("::=", 1):
            cls = self.ident()
            self.expect("::=")
            kind = "objset" if name[0].isupper() else "object"
            a = Assignment(kind, name, t.line, m.name)
            a.params = params
            a.cls = cls
            a.raw = self.braced_tokens()
            return a
        a = Assignment("value", name, t.line, m.name)
        a.params = params
        a.type = self.type()
        self.expect("::=")
        a.value = self.value()
        return a

    def formal_params(self):
        self.expect("{")
        ps = []
        while True:
            first = self.ident()
            if self.accept(":"):
                gov = first
                ps.append(Param(gov, self.ident()))
            else:
                ps.append(Param(None, first))
            if self.accept("}"):
                return ps
            self.expect(",")

    # -- classes
    def class_def(self):
        self.expect("CLASS")
        self.expect("{")
        c = ClassDef()
        while True:
            fname = self.ident()
            if not fname.startswith("&"):
                self.fail("bad class field %r" % fname)
            is_type = fname[1].isupper()
            f = ClassField(fname, is_type)
            if not self.at(",") and not self.at("}") and not self.at("OPTIONAL") \
                    and not self.at("DEFAULT") and not self.at("UNIQUE"):
                f.type = self.type()
            while True:
                if self.accept("UNIQUE"):
                    f.unique = True
                elif self.accept("OPTIONAL"):
                    f.optional = True
                elif self.accept("DEFAULT"):
                    f.default = self.type() if is_type else self.value()
                else:
                    break
            c.fields.append(f)
            if self.accept("}"):
                break
            self.expect(",")
        if self.accept("WITH"):
            self.expect("SYNTAX")
            self.expect("{")
            c.syntax = self.syntax_list("}")
        return c

    def syntax_list(self, end):
        items = []
        while not self.accept(end):
            if self.accept("["):
                items.append(("opt", self.syntax_list("]")))
            else:
                t = self.next()
                if t.kind == "id" and t.text.startswith("&"):
                    items.append(("field", t.text))
                else:
                    items.append(t.text)
        return items

    # -- types
    def type(self):
        t = self.peek()
        tag = None
        if self.at("[") and not self.at("[["):
            self.next()
            cls = "CONTEXT"
            if self.peek().text in ("UNIVERSAL", "APPLICATION", "PRIVATE"):
                cls = self.next().text
            num = int(self.next().text)
            self.expect("]")
            mode = None
            if self.peek().text in ("IMPLICIT", "EXPLICIT"):
                mode = self.next().text
            tag = (cls, num, mode)
        ty = self.builtin_or_ref()
        ty.line = t.line
        if tag:
            ty.tag = tag
        while self.at("("):
            ty.constraints.append(self.constraint())
        return ty

    def builtin_or_ref(self):
        t = self.next()
        w = t.text
        if t.kind != "id":
            self.fail("expected a type, found %r" % w, t)
        if w in ("SEQUENCE", "SET"):
            if self.at("{"):
                ty = Type(w)
                self.component_list(ty)
                return ty
            ty = Type(w + "_OF")
            if self.at("SIZE"):
                # SEQUENCE SIZE (...) OF
                c = Constraint()
                c.root = ("elems", [self.size_elem()])
                ty.constraints.append(c)
            elif self.at("("):
                ty.constraints.append(self.constraint())
            self.expect("OF")
            if self.peek().kind == "id" and self.peek(1).kind == "id" \
                    and self.peek().text[0].islower() and not self.at("<", 1):
                self.next()  # named element: SEQUENCE OF name Type
            ty.elem = self.type()
            return ty
        if w == "CHOICE":
            ty = Type("CHOICE")
            self.choice_list(ty)
            return ty
        if w == "ENUMERATED":
            ty = Type("ENUMERATED")
            self.enum_list(ty)
            return ty
        if w == "INTEGER":
            ty = Type("INTEGER")
            if self.at("{"):
                ty.named = self.named_numbers()
            return ty
        if w == "BOOLEAN":
            return Type("BOOLEAN")
        if w == "NULL":
            return Type("NULL")
        if w == "REAL":
            return Type("REAL")
        if w == "BIT":
            self.expect("STRING")
            ty = Type("BIT_STRING")
            if self.at("{"):
                ty.named = self.named_numbers()
            return ty
        if w == "OCTET":
            self.expect("STRING")
            return Type("OCTET_STRING")
        if w == "OBJECT":
            self.expect("IDENTIFIER")
            return Type("OBJECT_IDENTIFIER")
        if w == "RELATIVE-OID":
            return Type("RELATIVE_OID")
        if w in ("UTCTime", "GeneralizedTime"):
            # X.680 46, 47: useful types, VisibleString underneath (X.691 32)
            ty = Type("CHAR_STRING")
            ty.strkind = "VisibleString"
            ty.useful = w
            return ty
        if w in _STRING_TYPES:
            ty = Type("CHAR_STRING")
            ty.strkind = w
            return ty
        if w in ("ANY", "EXTERNAL", "EMBEDDED", "CHARACTER", "INSTANCE", "TYPE-IDENTIFIER"):
            self.fail("unsupported type %s" % w, t)
        # reference: Module.Type, Type, Type {args}, CLASS.&field
        if self.at(".") and self.peek(1).kind == "id" and self.peek(1).text.startswith("&"):
            self.next()
            ty = Type("FIELD")
            ty.name = w
            ty.field = [self.ident()]
            while self.at(".") and self.peek(1).text.startswith("&"):
                self.next()
                ty.field.append(self.ident())
            return ty
        ty = Type("REF")
        if self.at(".") and self.peek(1).kind == "id":
            self.next()
            ty.module = w
            w = self.ident()
        ty.name = w
        if self.at("{"):
            ty.args = self.actual_params()
        return ty

    def named_numbers(self):
        self.expect("{")
        out = []
        while True:
            n = self.ident()
            self.expect("(")
            out.append((n, self.value()))
            self.expect(")")
            if self.accept("}"):
                return out
            self.expect(",")

    def component_list(self, ty):
        self.expect("{")
        ty.components = []
        part = 0  # 0 root, 1 extensions, 2 second root
        group = 0
        if self.accept("}"):
            return
        while True:
            if self.accept("..."):
                if self.at("!"):
                    self.next()
                    self.value()
                if part == 0:
                    part = 1
                    ty.extensible = True
                elif part == 1:
                    part = 2
                else:
                    self.fail("third extension marker")
            elif self.accept("[["):
                if part != 1:
                    self.fail("extension group outside the extensions")
                if self.peek().kind == "num" and self.at(":", 1):
                    self.pos += 2
                group += 1
                first = True
                while True:
                    c = self.component()
                    c.ext = True
                    c.group = group
                    ty.components.append(c)
                    first = False
                    if self.accept("]]"):
                        break
                    self.expect(",")
                del first
            else:
                c = self.component()
                c.ext = part == 1
                ty.components.append(c)
            if self.accept("}"):
                return
            self.expect(",")

    def component(self):
        t = self.peek()
        if self.at("COMPONENTS"):
            self.fail("COMPONENTS OF is not supported")
        name = self.ident()
        if not name[0].islower():
            self.fail("bad component name %r" % name, t)
        c = Component(name, self.type())
        if self.accept("OPTIONAL"):
            c.presence = "O"
        elif self.accept("DEFAULT"):
            c.presence = "D"
            c.default = self.value()
        return c

    def choice_list(self, ty):
        self.expect("{")
        ty.alts = []
        part = 0
        while True:
            if self.accept("..."):
                if self.at("!"):
                    self.next()
                    self.value()
                if part:
                    self.fail("second extension marker in CHOICE")
                part = 1
                ty.extensible = True
            elif self.accept("[["):
                if self.peek().kind == "num" and self.at(":", 1):
                    self.pos += 2
                ty.groups = getattr(ty, "groups", 0) + 1
                while True:
                    n = self.ident()
                    ty.alts.append((n, self.type(), True))
                    if self.accept("]]"):
                        break
                    self.expect(",")
            else:
                n = self.ident()
                ty.alts.append((n, self.type(), part == 1))
            if self.accept("}"):
                return
            self.expect(",")

    def enum_list(self, ty):
        self.expect("{")
        ty.items = []
        part = 0
        while True:
            if self.accept("..."):
                if self.at("!"):
                    self.next()
                    self.value()
                part = 1
                ty.extensible = True
            else:
                n = self.ident()
                num = None
                if self.accept("("):
                    num = self.value()
                    self.expect(")")
                ty.items.append((n, num, part == 1))
            if self.accept("}"):
                return
            self.expect(",")

    # -- constraints
    def constraint(self):
        self.expect("(")
        c = Constraint()
        if self.at("{"):
            # table constraint: ({ObjSet}) or ({ObjSet}{@a.b})
            objset = self.objset_ref_braced()
            ats = []
            if self.at("{"):
                self.next()
                while True:
                    ats.append(self.at_notation())
                    if self.accept("}"):
                        break
                    self.expect(",")
            c.root = ("table", objset, ats)
            self.expect(")")
            return c
        if self.accept("CONTAINING"):
            ty = self.type()
            if self.accept("ENCODED"):
                self.fail("ENCODED BY is not supported")
            c.root = ("containing", ty)
            self.expect(")")
            return c
        if self.at("WITH"):
            # WITH COMPONENTS / WITH COMPONENT: an inner subtype constraint
            # that PER does not see.
            self.next()
            self.next()
            self.skip_braced() if self.at("{") else self.constraint()
            c.root = ("with_components",)
            self.expect(")")
            return c
        c.root = self.elem_set()
        if self.accept(","):
            self.expect("...")
            c.extensible = True
            if self.accept("!"):
                self.value()
            if self.accept(","):
                c.additional = self.elem_set()
        self.expect(")")
        return c

    def objset_ref_braced(self):
        self.expect("{")
        name = self.ident()
        self.expect("}")
        return name

    def at_notation(self):
        self.expect("@")
        level = 0
        absolute = True
        while self.accept("."):
            absolute = False
            level += 1
        if self.at("..", 0):
            # '@..x' lexes as '..'
            pass
        path = [self.ident()]
        while self.accept("."):
            path.append(self.ident())
        return (absolute, max(level - 1, 0), path)

    def elem_set(self):
        """Union of intersections of elements."""
        parts = [self.intersection()]
        while self.at("|") or self.at("UNION"):
            self.next()
            parts.append(self.intersection())
        return ("elems", parts) if len(parts) > 1 else ("elems", parts)

    def intersection(self):
        parts = [self.elem()]
        while self.at("^") or self.at("INTERSECTION"):
            self.next()
            parts.append(self.elem())
        if self.accept("EXCEPT"):
            parts.append(Elem("except", self.elem()))
        if len(parts) == 1:
            return parts[0]
        return Elem("intersection", parts)

    def size_elem(self):
        self.expect("SIZE")
        return Elem("size", self.constraint())

    def elem(self):
        if self.at("SIZE"):
            return self.size_elem()
        if self.accept("FROM"):
            return Elem("from", self.constraint())
        if self.at("("):
            return Elem("inner", self.constraint())
        if self.accept("ALL"):
            if self.accept("EXCEPT"):
                return Elem("except_all", self.elem())
            return Elem("all")
        if self.accept("PATTERN"):
            self.value()
            return Elem("all")
        if self.at("CONTAINING"):
            self.next()
            return Elem("containing", self.type())
        if self.at("INCLUDES"):
            self.next()
            return Elem("type", self.type())
        lo = self.bound_value()
        if self.at("<"):
            self.next()
            lo = ("excl", lo)
        if self.accept(".."):
            excl_hi = self.accept("<")
            hi = self.bound_value()
            return Elem("range", lo, ("excl", hi) if excl_hi else hi)
        if isinstance(lo, Value) and lo.kind == "typeref":
            # a type used as a constraint (contained subtype)
            return Elem("type", lo.v)
        return Elem("value", lo)

    def bound_value(self):
        if self.accept("MIN"):
            return "MIN"
        if self.accept("MAX"):
            return "MAX"
        t = self.peek()
        if t.kind == "id" and t.text[0].isupper() and t.text not in ("TRUE", "FALSE", "NULL",
                                                                     "PLUS-INFINITY",
                                                                     "MINUS-INFINITY"):
            return Value("typeref", self.type(), t.line)
        return self.value()

    # -- values
    def value(self):
        t = self.next()
        if t.kind == "num":
            if self.at(".") and self.peek(1).kind == "num":
                self.next()
                frac = self.next().text
                return Value("real", float(t.text + "." + frac), t.line)
            return Value("num", int(t.text), t.line)
        if t.kind == "punct" and t.text == "-":
            v = self.value()
            if v.kind == "num":
                return Value("num", -v.v, t.line)
            if v.kind == "real":
                return Value("real", -v.v, t.line)
            return Value("neg", v, t.line)
        if t.kind in ("bstr", "hstr", "cstr"):
            return Value(t.kind, t.text, t.line)
        if t.kind == "id":
            if t.text == "TRUE":
                return Value("bool", True, t.line)
            if t.text == "FALSE":
                return Value("bool", False, t.line)
            if t.text == "NULL":
                return Value("null", None, t.line)
            if self.at(".") and self.peek(1).kind == "id" and t.text[0].isupper():
                self.next()
                return Value("id", self.ident(), t.line)
            return Value("id", t.text, t.line)
        if t.kind == "punct" and t.text == "{":
            self.pos -= 1
            return Value("braced", self.braced_tokens(), t.line)
        self.fail("expected a value, found %r" % t.text, t)

    # -- parameters
    def actual_params(self):
        self.expect("{")
        args = []
        while True:
            t = self.peek()
            if self.at("{"):
                # an object set (or a braced value)
                toks = self.braced_tokens()
                args.append(Arg(objset=toks, line=t.line))
            elif t.kind == "num" or (t.kind == "punct" and t.text == "-"):
                args.append(Arg(value=self.value(), line=t.line))
            elif t.kind == "id" and t.text[0].islower():
                args.append(Arg(value=self.value(), line=t.line))
            else:
                args.append(Arg(typ=self.type(), line=t.line))
            if self.accept("}"):
                return args
            self.expect(",")


def prescan_class_names(toks):
    """Names assigned a CLASS in one token stream."""
    out = set()
    for i in range(len(toks) - 2):
        if toks[i].kind == "id" and toks[i + 1].text == "::=" and toks[i + 2].text == "CLASS":
            out.add(toks[i].text)
    return out


def parse_files(paths):
    """Parses module files; returns the list of Module (in file order)."""
    streams = []
    for p in paths:
        with open(p, encoding="utf-8", errors="replace") as f:
            text = f.read()
        streams.append((p, tokenize(text, p)))
    classes = set()
    for _, toks in streams:
        classes |= prescan_class_names(toks)
    mods = []
    for p, toks in streams:
        ps = Parser(toks, classes)
        while ps.peek().kind != "eof":
            mods.append(ps.module())
    return mods, classes
