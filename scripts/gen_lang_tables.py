#!/usr/bin/env python3
"""Generates the text normaliser's language tables.

Usage: gen_lang_tables.py DESIGN.md OUT.cpp

Reads the per-language vocabularies (symbol words, Greek letter names,
character names, degree/number/power/star words, accent keep lists, the
currency scale words and the unit list) from the tables of the design
document given as the first argument, builds the accent-folding table from
its canonical-decomposition rule, checks it against the key ranges the
document lists, and writes the C++ definitions declared in
vask/src/preprocess/lang_tables.h.

Every cell is copied byte for byte; nothing is retyped. Tables are found by
their header rows and distinctive lines, so the script fails loudly when the
document no longer has the expected shape.
"""

import re
import sys
import unicodedata

N_LANGS = 18


def fail(msg):
    sys.exit("gen_lang_tables: " + msg)


def split_row(line):
    line = line.strip()
    if not (line.startswith("|") and line.endswith("|")):
        fail("not a table row: " + line)
    return [c.strip() for c in line[1:-1].split("|")]


def table_after(lines, header_prefix, occurrence=0):
    """Rows (lists of cells) of the markdown table whose header row starts
    with header_prefix; the separator row is skipped."""
    starts = [i for i, l in enumerate(lines) if l.startswith(header_prefix)]
    if len(starts) <= occurrence:
        fail("table not found: " + header_prefix)
    i = starts[occurrence]
    header = split_row(lines[i])
    if not lines[i + 1].startswith("|---"):
        fail("no separator after " + header_prefix)
    rows = []
    j = i + 2
    while j < len(lines) and lines[j].startswith("|"):
        rows.append(split_row(lines[j]))
        j += 1
    return header, rows


def line_with(lines, needle):
    found = [l for l in lines if needle in l]
    if len(found) != 1:
        fail("expected one line containing %r, found %d" % (needle, len(found)))
    return found[0]


def unquote(cell):
    if len(cell) >= 2 and cell[0] == '"' and cell[-1] == '"':
        return cell[1:-1]
    fail("expected a quoted cell: " + cell)


def cpp_str(s):
    out = []
    for ch in s:
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif ord(ch) < 0x20:
            fail("control character in a cell")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def by_code(rows, codes, ncols):
    """Maps each language code to its row's cells after the code column."""
    got = {}
    for r in rows:
        if len(r) != ncols + 1:
            fail("row has %d cells, expected %d: %r" % (len(r), ncols + 1, r))
        got[r[0]] = r[1:]
    if sorted(got) != sorted(codes):
        fail("language rows differ from the language list: %r" % sorted(got))
    return [got[c] for c in codes]


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_lang_tables.py DESIGN.md OUT.cpp")
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")

    # Language order.
    _, rows = table_after(lines, "| value | code | language |")
    if [int(r[0]) for r in rows] != list(range(N_LANGS)):
        fail("language values are not 0..17")
    codes = [r[1] for r in rows]

    # Symbols: two tables of five symbols each.
    sym_chars = []
    sym_words = [[] for _ in codes]
    sym_headers = [i for i, l in enumerate(lines)
                   if l.startswith("| code |") and ("(U+00D7)" in l or "(U+2248)" in l)]
    if len(sym_headers) != 2:
        fail("symbol tables not found")
    for i in sym_headers:
        header, rows = table_after(lines[i:], lines[i])
        for cell in header[1:]:
            m = re.search(r"\(U\+([0-9A-F]{4,6})\)$", cell)
            if not m:
                fail("symbol header cell: " + cell)
            sym_chars.append(int(m.group(1), 16))
        for lang, cells in enumerate(by_code(rows, codes, len(header) - 1)):
            sym_words[lang].extend(cells)
    if len(sym_chars) != 10:
        fail("expected 10 symbols")

    # Greek letter names: bullet lines "- en, fr, ...: name, name, ...".
    greek = [None] * N_LANGS
    for l in lines:
        m = re.match(r"^- ([a-z]{2}(?:, [a-z]{2})*): (.*)$", l)
        if not m:
            continue
        names = [n.strip() for n in m.group(2).split(",")]
        if len(names) != 24:
            continue
        for code in m.group(1).split(", "):
            if code not in codes:
                fail("unknown code in Greek list: " + code)
            greek[codes.index(code)] = names
    if any(g is None for g in greek):
        fail("Greek names missing for some language")

    # Plus-minus, about, love, star.
    _, rows = table_after(lines, "| code | plus-minus")
    words4 = by_code(rows, codes, 4)

    # Character names @ + = : / - . _
    _, rows = table_after(lines, "| code | @ | + | = |")
    special = by_code(rows, codes, 8)

    # Accent keep lists.
    _, rows = table_after(lines, "| code | letters that stay unchanged |")
    keep = [""] * N_LANGS
    for r in rows:
        letters = r[1].split(" ")
        if any(len(x) != 1 for x in letters):
            fail("keep list cell: " + r[1])
        keep[codes.index(r[0])] = "".join(letters)

    # Degree and number-sign words.
    _, rows = table_after(lines, "| code | degree, singular |")
    degree = by_code(rows, codes, 3)

    # Power words.
    _, rows = table_after(lines, "| code | power template |")
    power = by_code(rows, codes, 3)

    # Star-rating templates.
    _, rows = table_after(lines, "| code | short template")
    stars = by_code(rows, codes, 3)
    for s in stars:
        if s[2] not in ("rating, total", "total, rating"):
            fail("star value order: " + s[2])

    # Per-mille template and Korean particles.
    m = re.search(r'A ‰ after digits in zh text becomes the template "([^"]*)"',
                  line_with(lines, "A ‰ after digits in zh text"))
    if not m:
        fail("per-mille template not found")
    per_mille = m.group(1)
    m = re.search(r'The two particles are "([^"]+)" and "([^"]+)"',
                  line_with(lines, "The two particles are"))
    if not m:
        fail("Korean particles not found")
    particles = (m.group(1), m.group(2))

    # Currency scale words of the word-rewriting joins.
    _, rows = table_after(lines, "| language | scale words |")
    scale = {}
    for r in rows:
        scale[r[0]] = re.findall(r'"([^"]*)"', r[1])
    if list(scale) != codes[:5]:
        fail("scale words must be given for the first five languages")

    # Unit list of the in-word symbol speller.
    l = line_with(lines, "Unit list of `spell_symbols`")
    units = re.findall(r'"([^"]*)"', l)
    m = re.search(r"(\d+) entries", l)
    if not m or int(m.group(1)) != len(units):
        fail("unit list count")

    # Accent table from its decomposition rule.
    l = line_with(lines, "except the 35 Latin-1 letters")
    m = re.search(r"except the 35 Latin-1 letters ((?:\S )+\S)\.", l)
    if not m:
        fail("accent exceptions not found")
    exceptions = set(m.group(1).split(" "))
    if len(exceptions) != 35:
        fail("expected 35 accent exceptions")
    accents = []
    for cp in range(0xCC, 0x1EF9 + 1):
        ch = chr(cp)
        if ch in exceptions:
            continue
        d = unicodedata.normalize("NFD", ch)
        if len(d) < 2 or not ("A" <= d[0] <= "Z" or "a" <= d[0] <= "z"):
            continue
        if all(unicodedata.category(c).startswith("M") for c in d[1:]):
            accents.append((cp, d[0]))
    m = re.search(r"a list of (\d+) pairs", l)
    if not m or int(m.group(1)) != len(accents):
        fail("accent table has %d pairs" % len(accents))
    keys_line = line_with(lines, "Its keys are exactly the code points")
    m = re.search(r"Its keys are exactly the code points (.*?)\. Examples", keys_line)
    if not m:
        fail("accent key ranges not found")
    listed = set()
    for part in re.split(r", | and ", m.group(1)):
        r = re.fullmatch(r"U\+([0-9A-F]+)(?: to U\+([0-9A-F]+))?", part.strip())
        if not r:
            fail("accent key range: " + part)
        lo = int(r.group(1), 16)
        hi = int(r.group(2), 16) if r.group(2) else lo
        listed.update(range(lo, hi + 1))
    if listed != {cp for cp, _ in accents}:
        fail("accent keys differ from the listed ranges")
    for ex in re.findall(r"(\S) to ([A-Za-z])\b", keys_line.split("Examples:")[1]):
        if dict(accents).get(ord(ex[0])) != ex[1]:
            fail("accent example %s to %s" % ex)

    # Output.
    o = []
    w = o.append
    w("// Generated by scripts/gen_lang_tables.py; do not edit by hand.")
    w("// Per-language vocabularies of the text normaliser, in Lang order.")
    w("")
    w('#include "vask/src/preprocess/lang_tables.h"')
    w("")
    w("namespace vask::preprocess::tables {")
    w("")

    def arr1(name, values):
        w("const std::string_view %s[kLangCount] = {" % name)
        for code, v in zip(codes, values):
            w("    %s,  // %s" % (cpp_str(v), code))
        w("};")
        w("")

    def arr2(name, n, rows_):
        w("const std::string_view %s[kLangCount][%d] = {" % (name, n))
        for code, row in zip(codes, rows_):
            if len(row) != n:
                fail("%s row of %s has %d entries" % (name, code, len(row)))
            w("    {  // %s" % code)
            for v in row:
                w("        %s," % cpp_str(v))
            w("    },")
        w("};")
        w("")

    arr1("kCodes", codes)
    w("const char32_t kSymbolChars[kSymbolCount] = {")
    w("    " + ", ".join("0x%04X" % c for c in sym_chars) + ",")
    w("};")
    w("")
    arr2("kSymbolWords", 10, sym_words)
    arr2("kGreekNames", 24, greek)
    arr1("kPlusMinus", [r[0] for r in words4])
    arr1("kAbout", [r[1] for r in words4])
    arr1("kLove", [r[2] for r in words4])
    arr1("kStar", [r[3] for r in words4])
    arr2("kSpecialChars", 8, special)
    w("const std::u32string_view kFoldKeep[kLangCount] = {")
    for code, k in zip(codes, keep):
        w("    U%s,  // %s" % (cpp_str(k), code))
    w("};")
    w("")
    arr1("kDegreeSingular", [r[0] for r in degree])
    arr1("kDegreePlural", [r[1] for r in degree])
    arr1("kNumberSign", [r[2] for r in degree])
    arr1("kPowerTemplate", [unquote(r[0]) for r in power])
    none = "(none)"
    arr1("kSquareWord", ["" if r[1] == none else r[1] for r in power])
    arr1("kCubeWord", ["" if r[2] == none else r[2] for r in power])
    arr1("kStarShort", [unquote(r[0]) for r in stars])
    arr1("kStarLong", [unquote(r[1]) for r in stars])
    w("const bool kStarTotalFirst[kLangCount] = {")
    for code, r in zip(codes, stars):
        w("    %s,  // %s" % ("true" if r[2] == "total, rating" else "false", code))
    w("};")
    w("")
    w("const std::string_view kPerMilleTemplate = %s;" % cpp_str(per_mille))
    w("const std::string_view kTopicParticleAfterConsonant = %s;" % cpp_str(particles[0]))
    w("const std::string_view kTopicParticleAfterVowel = %s;" % cpp_str(particles[1]))
    w("")
    for code in codes[:5]:
        w("static const std::string_view kScale_%s[] = {%s};" %
          (code, ", ".join(cpp_str(s) for s in scale[code])))
    w("const std::span<const std::string_view> kScaleWords[kRewriteLangCount] = {")
    w("    " + ", ".join("kScale_%s" % c for c in codes[:5]) + ",")
    w("};")
    w("")
    w("const std::string_view kUnits[kUnitCount] = {")
    for i in range(0, len(units), 8):
        w("    " + " ".join(cpp_str(u) + "," for u in units[i:i + 8]))
    w("};")
    w("")
    w("const AccentPair kAccents[kAccentCount] = {")
    for i in range(0, len(accents), 6):
        w("    " + " ".join("{0x%04X, '%s'}," % (cp, b) for cp, b in accents[i:i + 6]))
    w("};")
    w("")
    w("}  // namespace vask::preprocess::tables")

    counts = {"kSymbolCount": 10, "kUnitCount": len(units), "kAccentCount": len(accents)}
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(o) + "\n")
    print("wrote %s (%s)" % (sys.argv[2], ", ".join("%s=%d" % kv for kv in counts.items())))


if __name__ == "__main__":
    main()
