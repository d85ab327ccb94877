// Writes src/unicode_tables.cpp: rowpeek's uppercase mapping and White_Space tables for
// Unicode 13.0, built from the @unicode/unicode-13.0.0 package.
//
//   cd tools && npm ci && node gen_unicode_tables.mjs           # rewrite the C++ source
//   cd tools && npm ci && node gen_unicode_tables.mjs --check   # fail if it is out of date
//
// The output is committed, so building rowpeek never needs Node.js.

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import simpleUpper from '@unicode/unicode-13.0.0/Simple_Case_Mapping/Uppercase/code-points.mjs';
import specialUpper from '@unicode/unicode-13.0.0/Special_Casing/Uppercase/code-points.mjs';
import whiteSpace from '@unicode/unicode-13.0.0/Binary_Property/White_Space/code-points.mjs';

// What Unicode 13.0 is known to hold. A different package version or a slip in how the
// data is read shows up here instead of as a quietly wrong table.
const EXPECTED_MAPPED = 1485;
const EXPECTED_MULTI = 102;
const EXPECTED_WHITE_SPACE = 25;

const OUTPUT = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'unicode_tables.cpp');

function fail(message) {
    console.error(`gen_unicode_tables: ${message}`);
    process.exit(1);
}

const hex = (cp) => 'U+' + cp.toString(16).toUpperCase().padStart(4, '0');
const isScalar = (cp) =>
    Number.isInteger(cp) && cp >= 0 && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);

// ---------------------------------------------------------------------------------------
// The full uppercase mapping: code point -> array of code points (only real changes).

function buildMappings() {
    const mappings = new Map();
    for (const [cp, upper] of simpleUpper) {
        if (!isScalar(cp) || !isScalar(upper)) fail(`bad simple mapping ${cp} -> ${upper}`);
        if (upper !== cp) mappings.set(cp, [upper]);
    }

    // This module holds only the unconditional SpecialCasing lines: the language- and
    // context-dependent ones (lt, tr, az, Final_Sigma, ...) live in sibling modules named
    // Uppercase--<condition>, which are deliberately not imported. Guard that assumption,
    // since a conditional rule slipping in would uppercase text wrongly for everyone.
    for (const [cp, upper] of specialUpper) {
        if (!isScalar(cp) || !Array.isArray(upper) || !upper.every(isScalar)) {
            fail(`bad special mapping for ${hex(cp)}`);
        }
        // Only conditional rules delete a character (Lithuanian dot above after i/j).
        if (upper.length === 0) fail(`${hex(cp)} maps to nothing: a conditional rule leaked in`);
        // U+0130 is listed because its lowercase is special; its uppercase is itself.
        if (upper.length === 1 && upper[0] === cp) continue;
        if (upper.length === 1) {
            // A one-to-one special entry would have to agree with the simple mapping.
            if (simpleUpper.get(cp) !== upper[0]) fail(`${hex(cp)}: special and simple disagree`);
            continue;
        }
        mappings.set(cp, upper);
    }

    // Spot checks against well-known conditional rules: none of them may have taken effect.
    const expectSame = (cp, want, why) => {
        const got = (mappings.get(cp) ?? []).map(hex).join(' ');
        if (got !== want.map(hex).join(' ')) fail(`${hex(cp)} maps to [${got}]: ${why}`);
    };
    expectSame(0x0069, [0x0049], 'Turkish/Azeri i -> U+0130 is conditional');
    expectSame(0x0130, [], 'U+0130 is already uppercase');
    expectSame(0x0307, [], 'dropping the dot above is Lithuanian only');
    expectSame(0x00df, [0x0053, 0x0053], 'sharp s uppercases to SS');
    expectSame(0x0390, [0x0399, 0x0308, 0x0301], 'the unconditional Greek entry must win');

    let multi = 0;
    for (const [cp, upper] of mappings) {
        if (upper.length > 1) multi += 1;
        // Uppercasing twice must change nothing more; otherwise the data was read wrongly
        // (for instance lower- and uppercase tables swapped).
        for (const u of upper) {
            if (mappings.has(u)) fail(`${hex(cp)} maps to ${hex(u)}, which maps again`);
        }
    }
    if (mappings.size !== EXPECTED_MAPPED || multi !== EXPECTED_MULTI) {
        fail(
            `expected ${EXPECTED_MAPPED} mapped code points (${EXPECTED_MULTI} to several), ` +
                `found ${mappings.size} (${multi})`,
        );
    }
    return { mappings, multi };
}

function utf8(codePoints) {
    return [...Buffer.from(String.fromCodePoint(...codePoints), 'utf8')];
}

// ---------------------------------------------------------------------------------------
// Table layout. Each distinct uppercase string is stored once in a byte pool; entry i
// spans pool[offsets[i], offsets[i + 1]), and entry 0 is the empty string ("no mapping").
// A two-stage table turns a code point into an entry index: stage 1 picks a block by the
// high bits, stage 2 (deduplicated blocks) holds the entry index for each low-bit value.
// Stage 1 only reaches the highest mapped code point; the look-up answers "no mapping"
// above that without touching memory.

function buildTables(mappings) {
    const maxMapped = Math.max(...mappings.keys());
    const pool = [];
    const offsets = [0, 0];
    const entryOf = new Map([['', 0]]);
    const entryForCp = new Map();
    for (const cp of [...mappings.keys()].sort((a, b) => a - b)) {
        const key = mappings.get(cp).join(',');
        if (!entryOf.has(key)) {
            entryOf.set(key, offsets.length - 1);
            pool.push(...utf8(mappings.get(cp)));
            offsets.push(pool.length);
        }
        entryForCp.set(cp, entryOf.get(key));
    }
    if (pool.length > 0xffff || offsets.length > 0xffff) fail('pool too large for 16-bit indices');

    let best = null;
    for (let shift = 4; shift <= 9; shift++) {
        const size = 1 << shift;
        const blocks = [];
        const blockOf = new Map();
        const stage1 = [];
        for (let start = 0; start <= maxMapped; start += size) {
            const block = [];
            for (let cp = start; cp < start + size; cp++) block.push(entryForCp.get(cp) ?? 0);
            const key = block.join(',');
            if (!blockOf.has(key)) {
                blockOf.set(key, blocks.length);
                blocks.push(block);
            }
            stage1.push(blockOf.get(key));
        }
        const stage1Type = blocks.length <= 0x100 ? 'std::uint8_t' : 'std::uint16_t';
        const bytes = stage1.length * (blocks.length <= 0x100 ? 1 : 2) + blocks.length * size * 2;
        // Ties go to the smaller shift: later candidates must be strictly smaller.
        if (best === null || bytes < best.bytes) {
            best = { shift, stage1, stage1Type, stage2: blocks.flat(), blockCount: blocks.length, bytes };
        }
    }
    const totalBytes = best.bytes + pool.length + offsets.length * 2;
    return { ...best, pool, offsets, maxMapped, totalBytes };
}

function whiteSpaceRanges() {
    const cps = [...whiteSpace].sort((a, b) => a - b);
    if (cps.length !== EXPECTED_WHITE_SPACE || !cps.every(isScalar)) {
        fail(`expected ${EXPECTED_WHITE_SPACE} White_Space code points, found ${cps.length}`);
    }
    const ranges = [];
    for (const cp of cps) {
        const last = ranges[ranges.length - 1];
        if (last && last[1] + 1 === cp) last[1] = cp;
        else ranges.push([cp, cp]);
    }
    return ranges;
}

// ---------------------------------------------------------------------------------------
// C++ output.

const cppHex = (n, width) => '0x' + n.toString(16).toUpperCase().padStart(width, '0');

// Numbers laid out in rows that fit the 100-column limit, 4-space indented.
function numberRows(values, width) {
    const cell = width + 2 + 2; // "0x" + digits + ", "
    const perRow = Math.floor((100 - 4) / cell);
    const rows = [];
    for (let i = 0; i < values.length; i += perRow) {
        rows.push('    ' + values.slice(i, i + perRow).map((v) => cppHex(v, width)).join(', ') + ',');
    }
    return rows.join('\n');
}

// The pool as adjacent string literals of \x escapes; every byte is escaped so that no
// escape can run into a following hex digit.
function poolLiteral(bytes) {
    const perRow = Math.floor((100 - 4 - 2) / 4);
    const rows = [];
    for (let i = 0; i < bytes.length; i += perRow) {
        const chunk = bytes.slice(i, i + perRow);
        rows.push('    "' + chunk.map((b) => '\\x' + b.toString(16).toUpperCase().padStart(2, '0')).join('') + '"');
    }
    return rows.join('\n');
}

function render(t, mappedCount, multiCount, wsRanges) {
    const stage1Width = t.stage1Type === 'std::uint8_t' ? 2 : 4;
    return `// Generated by tools/gen_unicode_tables.mjs from the Unicode 13.0 character data.
// Do not edit by hand: change the generator and run it again (see the top of that script).
//
// The tables below are derived from the Unicode Character Database (UnicodeData.txt,
// SpecialCasing.txt and PropList.txt of Unicode 13.0.0), Copyright © 1991-2020 Unicode, Inc.,
// and are used under the Unicode License v3, whose full text is in LICENSE.Unicode at the
// top of the source tree and in the package's copyright file.
// Unicode and the Unicode Logo are registered trademarks of Unicode, Inc. in the U.S. and
// other countries.
//
// The uppercase tables take ${t.totalBytes} bytes: ${t.blockCount} distinct blocks of ${1 << t.shift} code points,
// ${t.offsets.length - 2} distinct uppercase strings in a ${t.pool.length}-byte pool.

#include "unicode_tables.h"

#include <cstdint>
#include <iterator>

namespace rowpeek::unicode {

static_assert(mapped_code_points == ${mappedCount}, "header and tables disagree");
static_assert(multi_code_point_mappings == ${multiCount}, "header and tables disagree");
static_assert(max_mapped_code_point == ${cppHex(t.maxMapped, 4)}, "header and tables disagree");

namespace {

constexpr unsigned kShift = ${t.shift};
constexpr char32_t kLowMask = (char32_t{1} << kShift) - 1;

// clang-format off

// Stage 1: block number for each run of ${1 << t.shift} code points up to max_mapped_code_point.
constexpr ${t.stage1Type} kStage1[${t.stage1.length}] = {
${numberRows(t.stage1, stage1Width)}
};

// Stage 2: entry index for each code point of each distinct block (block 0 is empty).
constexpr std::uint16_t kStage2[${t.stage2.length}] = {
${numberRows(t.stage2, 4)}
};

// Entry i is kPool[kOffsets[i], kOffsets[i + 1]); entry 0 is empty.
constexpr std::uint16_t kOffsets[${t.offsets.length}] = {
${numberRows(t.offsets, 4)}
};

// Uppercase strings, UTF-8 encoded, so the caller can append them as they are.
constexpr char kPool[${t.pool.length + 1}] =
${poolLiteral(t.pool)};

struct Range {
    char32_t first;
    char32_t last;
};

// White_Space, as sorted inclusive ranges.
constexpr Range kWhiteSpace[${wsRanges.length}] = {
${wsRanges.map(([a, b]) => `    {${cppHex(a, 4)}, ${cppHex(b, 4)}},`).join('\n')}
};

// clang-format on

static_assert(std::size(kStage1) == (max_mapped_code_point >> kShift) + 1);
static_assert(std::size(kStage2) % (std::size_t{1} << kShift) == 0);
static_assert(std::size(kStage2) >> kShift <= ${t.stage1Type === 'std::uint8_t' ? '0x100' : '0x10000'});

}  // namespace

std::string_view upper_mapping(char32_t cp) noexcept {
    if (cp > max_mapped_code_point) return {};
    const std::size_t block = kStage1[cp >> kShift];
    const std::size_t entry = kStage2[(block << kShift) | (cp & kLowMask)];
    const std::size_t begin = kOffsets[entry];
    return {kPool + begin, kOffsets[entry + 1] - begin};
}

bool is_white_space(char32_t cp) noexcept {
    for (const Range& range : kWhiteSpace) {
        if (cp < range.first) return false;
        if (cp <= range.last) return true;
    }
    return false;
}

}  // namespace rowpeek::unicode
`;
}

// ---------------------------------------------------------------------------------------

const args = process.argv.slice(2);
if (args.some((a) => a !== '--check')) fail(`usage: node gen_unicode_tables.mjs [--check]`);

const { mappings, multi } = buildMappings();
const tables = buildTables(mappings);
const text = render(tables, mappings.size, multi, whiteSpaceRanges());

if (args.includes('--check')) {
    let current = '';
    try {
        current = readFileSync(OUTPUT, 'utf8');
    } catch {
        // A missing file is simply out of date.
    }
    if (current !== text) fail('src/unicode_tables.cpp is out of date: run node gen_unicode_tables.mjs');
    console.log('src/unicode_tables.cpp is up to date');
} else {
    writeFileSync(OUTPUT, text);
    console.log(
        `wrote src/unicode_tables.cpp: ${mappings.size} mapped code points (${multi} to several), ` +
            `${tables.totalBytes} bytes of uppercase tables (block shift ${tables.shift})`,
    );
}
