// The dialog-init and dialog-template readers, on exact-size heap copies so that a read
// past the end shows under the address sanitizer.
#include "framework/dialog_resources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kestrum::fw;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The resource in a heap block of exactly its size.
struct Resource {
    // An empty resource still gets a one-byte block, so data is a real pointer while size is 0,
    // and the reader has to go by the size alone.
    explicit Resource(const Bytes& bytes)
        : size(bytes.size()), data(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]) {
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

// Low byte first, the order resources use: 0x0403 becomes 03 04.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Appends one complete entry: control ID, message code, 32-bit data length, then the data. The
// header takes 8 bytes, so an entry with "261" and its zero takes 12. The data goes in as given,
// so a caller who wants a closing zero includes it.
void entry(Bytes& b, std::uint16_t id, std::uint16_t code, const std::string& data) {
    put16(b, id);
    put16(b, code);
    put32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}
// An entry whose length field says `length` whatever follows.
void entry_header(Bytes& b, std::uint16_t id, std::uint16_t code, std::uint32_t length) {
    put16(b, id);
    put16(b, code);
    put32(b, length);
}

// The text is cut where dialog_init_text_length says, so the closing zero counted in the entry's
// length does not appear in the result.
std::string text_of(const DialogInitEntry& e) {
    return std::string(reinterpret_cast<const char*>(e.data), dialog_init_text_length(e));
}

// The product list as the program's resource carries it.
Bytes product_list() {
    Bytes b;
    // 17 entries of 12 bytes each, with the two-byte terminator below, make 206 bytes. The
    // truncation test relies on all items being three characters long.
    for (const char* item : {"261", "262", "263", "264", "265", "266", "267", "268", "269", "281", "282", "283", "284",
                             "285", "286", "287", "289"}) {
        entry(b, 1000, 0x0403, std::string(item) + '\0');
    }
    // A control ID of 0 ends the list; no code or length follows it.
    put16(b, 0);
    return b;
}

}  // namespace

TEST(DialogInit, ReadsTheProductListInOrder) {
    const Resource r(product_list());
    std::vector<DialogInitEntry> entries;
    ASSERT_TRUE(parse_dialog_init(r.data.get(), r.size, entries));
    ASSERT_EQ(entries.size(), 17u);
    const char* expected[] = {"261", "262", "263", "264", "265", "266", "267", "268", "269",
                              "281", "282", "283", "284", "285", "286", "287", "289"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].control_id, 1000);
        EXPECT_EQ(entries[i].message, kCbAddString);
        // The length counts the closing zero, so it is 4 for a text of three characters.
        EXPECT_EQ(entries[i].length, 4u);
        EXPECT_EQ(text_of(entries[i]), expected[i]);
    }
}

TEST(DialogInit, MapsOnlyTheAddStringCodes) {
    struct Case {
        std::uint16_t code;
        // The message expected for the code, or 0 when the code has none. 0x0143 itself gives 0,
        // because the input is a resource code and not the message value it stands for.
        std::uint32_t message;
    } cases[] = {{0x0401, 0x0180}, {0x0403, 0x0143}, {0x0143, 0}, {0x1234, 0}, {0, 0}, {0xFFFF, 0}};
    for (const Case& c : cases) EXPECT_EQ(dialog_init_message(c.code), c.message) << std::hex << c.code;
}

TEST(DialogInit, AcceptsWellFormedShapes) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t entries;
    };
    Bytes unknown_code;
    entry(unknown_code, 7, 0x9999, "x");
    put16(unknown_code, 0);
    Bytes no_terminator;
    // With no terminator, the list may still end where the resource does, provided the last entry
    // is complete.
    entry(no_terminator, 1000, 0x0403, std::string("261") + '\0');
    Bytes empty_data;
    entry(empty_data, 1000, 0x0403, "");
    put16(empty_data, 0);
    Bytes trailing_after_end;  // bytes after the terminator are not read
    put16(trailing_after_end, 0);
    trailing_after_end.push_back(0xAB);
    const Case cases[] = {
        {"empty resource", {}, 0},
        {"terminator only", {0, 0}, 0},
        {"unknown message code is kept, not applied", unknown_code, 1},
        {"list ending with the resource", no_terminator, 1},
        {"entry without data", empty_data, 1},
        {"bytes after the terminator", trailing_after_end, 0},
    };
    for (const Case& c : cases) {
        const Resource r(c.bytes);
        std::vector<DialogInitEntry> entries;
        EXPECT_TRUE(parse_dialog_init(r.data.get(), r.size, entries)) << c.name;
        EXPECT_EQ(entries.size(), c.entries) << c.name;
        // Entries point into the resource block instead of holding copies, so the block must
        // outlive them. The upper check allows equality, because an entry may end exactly at the
        // end of the block.
        for (const DialogInitEntry& e : entries) {
            EXPECT_GE(e.data, r.data.get()) << c.name;
            EXPECT_LE(e.data + e.length, r.data.get() + r.size) << c.name;
        }
    }
}

TEST(DialogInit, RejectsTruncatedAndOverlongEntriesWithoutReadingPastTheEnd) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes overlong;  // a good entry, then one whose length runs past the end
    entry(overlong, 1000, 0x0403, std::string("261") + '\0');
    entry_header(overlong, 1000, 0x0403, 100);
    overlong.insert(overlong.end(), {'2', '6', '2', 0});
    Bytes huge_length;  // a length that would wrap a 32-bit offset
    // Added to the 8 header bytes in 32 bits, this length would wrap round to 7 and pass a plain
    // bounds check.
    entry_header(huge_length, 1000, 0x0403, 0xFFFFFFFFu);
    Bytes length_one_past;
    // The header promises five bytes and only four follow, the smallest possible overrun.
    entry_header(length_one_past, 1000, 0x0403, 5);
    length_one_past.insert(length_one_past.end(), {'2', '6', '1', 0});
    Bytes half_header;
    put16(half_header, 1000);
    put16(half_header, 0x0403);
    put16(half_header, 4);  // the length field is cut in half
    Bytes half_id = product_list();
    half_id.pop_back();  // the terminator is cut in half
    Bytes header_only;
    entry_header(header_only, 1000, 0x0403, 4);
    const Case cases[] = {
        {"one byte", {0x01}},
        {"id and code only", {0xE8, 0x03, 0x03, 0x04}},
        {"half a length field", half_header},
        {"header without its data", header_only},
        {"length one byte past the end", length_one_past},
        {"second entry overlong", overlong},
        {"length near 2^32", huge_length},
        {"terminator cut in half", half_id},
    };
    for (const Case& c : cases) {
        const Resource r(c.bytes);
        std::vector<DialogInitEntry> entries(3);  // stale contents must go
        EXPECT_FALSE(parse_dialog_init(r.data.get(), r.size, entries)) << c.name;
        // Failure leaves nothing behind, not even the good first entry of the case whose second
        // entry is overlong. A caller never sees part of a list.
        EXPECT_TRUE(entries.empty()) << c.name;
    }
}

TEST(DialogInit, EveryTruncationOfTheProductListIsSafe) {
    const Bytes full = product_list();
    // The loop stops before the full size, so the intact list is not among the cuts.
    for (std::size_t size = 0; size < full.size(); ++size) {
        const Resource r(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size)));
        std::vector<DialogInitEntry> entries;
        const bool ok = parse_dialog_init(r.data.get(), r.size, entries);
        // Only cuts at an entry boundary read as a (shorter) list.
        EXPECT_EQ(ok, size % 12 == 0) << size;
        if (ok) {
            EXPECT_EQ(entries.size(), size / 12) << size;
        }
    }
}

TEST(DialogInit, TextStopsAtTheFirstZeroOrTheEntryEnd) {
    const std::uint8_t data[] = {'2', '6', '1', 0, 'x', 'y'};
    struct Case {
        // Length 6 takes in bytes after the zero, which must not count as text; length 2 ends
        // before the zero, so the entry's end decides.
        std::uint32_t length;
        std::size_t text;
    } cases[] = {{6, 3}, {4, 3}, {3, 3}, {2, 2}, {0, 0}};
    for (const Case& c : cases) {
        DialogInitEntry e;
        e.data = data;
        e.length = c.length;
        EXPECT_EQ(dialog_init_text_length(e), c.text) << c.length;
    }
    // Without a zero byte the text is exactly the entry's bytes (heap copy: nothing after).
    const Resource r(Bytes{'a', 'b', 'c'});
    DialogInitEntry e;
    e.data = r.data.get();
    e.length = 3;
    EXPECT_EQ(dialog_init_text_length(e), 3u);
}

TEST(DialogTemplate, ReadsTheExtendedHeader) {
    Bytes b;
    // The words 1 and 0xFFFF mark the extended form. The whole header comes to 26 bytes: two
    // words, three 32-bit fields and five more words.
    put16(b, 1);
    put16(b, 0xFFFF);
    put32(b, 0);           // help ID
    put32(b, 0x00040000);  // extended style
    put32(b, 0x90C800C0);  // style
    put16(b, 36);
    put16(b, 0);
    put16(b, 0);
    put16(b, 219);
    put16(b, 249);
    const Resource r(b);
    DialogTemplateHeader h;
    ASSERT_TRUE(parse_dialog_template_header(r.data.get(), r.size, h));
    EXPECT_TRUE(h.extended);
    EXPECT_EQ(h.style, 0x90C800C0u);
    EXPECT_EQ(h.ex_style, 0x00040000u);
    EXPECT_EQ(h.item_count, 36);
    EXPECT_EQ(h.x, 0);
    EXPECT_EQ(h.y, 0);
    EXPECT_EQ(h.cx, 219);
    EXPECT_EQ(h.cy, 249);
    // Position 0,0 and a style without any of the placement bits make this a dialog the framework
    // centres.
    EXPECT_TRUE(framework_centres_dialog(h));

    // One byte short of the header.
    const Resource cut(Bytes(b.begin(), b.end() - 1));
    // 25 of the 26 bytes are there; the last field, the height, is cut in half.
    EXPECT_FALSE(parse_dialog_template_header(cut.data.get(), cut.size, h));
}

TEST(DialogTemplate, ReadsTheClassicHeader) {
    Bytes b;
    // The classic form has no marker and starts directly with the style. Its header is 18 bytes:
    // two 32-bit fields and five words.
    put32(b, 0x80C80880);  // style with DS_CENTER
    put32(b, 0);
    put16(b, 3);
    // Positions are signed: -5 is stored as 0xFFFB and must not come back as 65531.
    put16(b, static_cast<std::uint16_t>(-5));
    put16(b, 7);
    put16(b, 100);
    put16(b, 50);
    const Resource r(b);
    DialogTemplateHeader h;
    ASSERT_TRUE(parse_dialog_template_header(r.data.get(), r.size, h));
    EXPECT_FALSE(h.extended);
    EXPECT_EQ(h.style, 0x80C80880u);
    EXPECT_EQ(h.item_count, 3);
    EXPECT_EQ(h.x, -5);
    EXPECT_EQ(h.y, 7);
    EXPECT_EQ(h.cx, 100);
    EXPECT_EQ(h.cy, 50);

    // Up to three bytes are too few even to tell the two forms apart; 17 is one byte short of a
    // classic header.
    for (std::size_t size : {0u, 1u, 3u, 17u}) {
        const Resource cut(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size)));
        EXPECT_FALSE(parse_dialog_template_header(cut.data.get(), cut.size, h)) << size;
    }
}

TEST(DialogTemplate, CentresOnlyDialogsAtTheOriginWithoutPlacementStyles) {
    struct Case {
        std::int16_t x, y;
        std::uint32_t style;
        bool centred;
    } cases[] = {
        {0, 0, 0x90C800C0, true},
        {0, 0, 0x90C800C0 | kDsCenter, false},  // the system centres it itself
        {0, 0, 0x90C800C0 | kDsCenterMouse, false},
        {0, 0, 0x90C800C0 | kDsAbsAlign, false},
        {1, 0, 0x90C800C0, false},
        {0, 1, 0x90C800C0, false},
    };
    for (const Case& c : cases) {
        DialogTemplateHeader h;
        h.x = c.x;
        h.y = c.y;
        h.style = c.style;
        EXPECT_EQ(framework_centres_dialog(h), c.centred) << c.x << "," << c.y << " " << std::hex << c.style;
    }
}

TEST(DialogTemplate, CentredOriginKeepsTheWindowStartInsideTheArea) {
    struct Case {
        int start, extent, window, origin;
    } cases[] = {
        {0, 1024, 384, 320}, {0, 1024, 385, 319}, {100, 800, 200, 400}, {0, 300, 400, 0}, {-1280, 1280, 280, -780},
    };
    // The origin is start + (extent - window) / 2, but never before start. A window of 385 in 1024
    // leaves 639, halved and rounded down to 319; one of 400 in 300 would begin at -50 and is held
    // at 0. An area may start below zero, as on a monitor left of the primary one: -1280 + 500 =
    // -780.
    for (const Case& c : cases) EXPECT_EQ(centred_origin(c.start, c.extent, c.window), c.origin);
}
