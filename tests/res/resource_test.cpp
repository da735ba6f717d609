// Checks the compiled resources linked into this test program: the main
// dialog's template, its initial combo-box list, the icon group, the
// manifest and the version block, read back with the system's resource
// functions and compared field by field.
#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "resource.h"

namespace {

constexpr WORD kLangKorean = MAKELANGID(LANG_KOREAN, SUBLANG_DEFAULT);         // 0x0412
constexpr WORD kLangEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 0x0409
// The system's RT_ constants are pointers made from these numbers and cannot be `constexpr WORD`
// values, so the plain numbers are kept here and `MAKEINTRESOURCEW` is applied at the call.
constexpr WORD kTypeIcon = 3;
constexpr WORD kTypeDialog = 5;
constexpr WORD kTypeGroupIcon = 14;
constexpr WORD kTypeVersion = 16;
constexpr WORD kTypeManifest = 24;
constexpr WORD kTypeDialogInit = 240;

// ---------------------------------------------------------------------------
// Resource access

std::vector<std::uint8_t> load_resource(WORD type, WORD id, WORD language) {
    HMODULE self = GetModuleHandleW(nullptr);
    // `FindResourceExW` takes the type before the name, while `FindResourceW`, used for the
    // manifest below, takes the name first. Both are numbers here, so the compiler would not
    // notice a swap.
    HRSRC found = FindResourceExW(self, MAKEINTRESOURCEW(type), MAKEINTRESOURCEW(id), language);
    // Not found, not loadable and zero length all come back as an empty vector. Callers must check
    // for that before they read.
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(self, found);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    DWORD size = SizeofResource(self, found);
    if (data == nullptr || size == 0) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The bytes are copied because the resource itself lies in the read-only image of the program.
    // The caller owns the copy and may write to it.
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::string utf8(const std::wstring& text) {
    // `WideCharToMultiByte` fails when it is given a length of zero, so the empty string is
    // answered before the call.
    if (text.empty()) return {};
    // The first call only measures. Since the length is passed explicitly, no terminating zero is
    // counted, and n is exactly the size of the result.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// Little-endian reader over one resource; reading past the end sets a flag
// and yields zeros instead of touching memory beyond the resource.
class Reader {
public:
    // Only a reference is kept. The vector must outlive the reader and must not be a temporary.
    explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    // The same 16 bits taken as signed, so 0xFFFF reads as -1.
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }

    std::wstring wide_string() {
        std::wstring text;
        // The terminating zero is consumed but not stored, which leaves the position just behind
        // the string. If it is missing, the read past the end yields zero and clears `ok_`, so the
        // loop still ends.
        for (std::uint16_t c = u16(); c != 0 && ok_; c = u16()) text.push_back(static_cast<wchar_t>(c));
        return text;
    }

    // Counts from the start of the resource: position 30 moves to 32, and 32 stays. At the end of
    // the data it stops without setting the error flag, because missing padding is not an error.
    void align4() {
        while (pos_ % 4 != 0 && pos_ < bytes_.size()) ++pos_;
    }

    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return bytes_.size(); }

private:
    std::uint32_t take(std::size_t n) {
        // A read that does not fit wholly gives zero, not the bytes that were left. The position
        // goes to the end, so the reads that follow fail too and `ok()` stays false.
        if (pos_ + n > bytes_.size()) {
            ok_ = false;
            pos_ = bytes_.size();
            return 0;
        }
        std::uint32_t v = 0;
        // The lowest byte comes first: 0x34 0x12 gives 0x1234. The result has 32 bits, so n must
        // not exceed 4.
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(bytes_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }

    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// ---------------------------------------------------------------------------
// Extended dialog template

// A name-or-ordinal field: an ordinal (0xFFFF then the number), or a string
// (empty for "none").
struct NameOrOrdinal {
    // The flag keeps ordinal 0 apart from an empty string, which would otherwise compare equal. A
    // default object stands for "none".
    bool is_ordinal = false;
    std::uint16_t ordinal = 0;
    std::wstring name;

    static NameOrOrdinal of(std::uint16_t n) { return {true, n, {}}; }
    static NameOrOrdinal of(const std::wstring& s) { return {false, 0, s}; }

    bool operator==(const NameOrOrdinal& o) const {
        return is_ordinal == o.is_ordinal && ordinal == o.ordinal && name == o.name;
    }
};

NameOrOrdinal read_name_or_ordinal(Reader& r) {
    // The first word decides the form: 0xFFFF means that a number follows, zero means there is
    // nothing more, and anything else is already the first character.
    std::uint16_t first = r.u16();
    if (first == 0xFFFF) return NameOrOrdinal::of(r.u16());
    NameOrOrdinal value;
    if (first == 0) return value;
    // This character has been read already, so it is put in front of the rest. For "High" the
    // first word is 'H' and `wide_string()` adds "igh".
    value.name.push_back(static_cast<wchar_t>(first));
    value.name += r.wide_string();
    return value;
}

// GoogleTest prints the two sides of a failed comparison with this operator. An ordinal appears as
// `#0x0080` and a string in quotes, so the two forms cannot be confused.
std::ostream& operator<<(std::ostream& os, const NameOrOrdinal& v) {
    char buf[16];
    if (v.is_ordinal) {
        std::snprintf(buf, sizeof buf, "#0x%04X", v.ordinal);
        return os << buf;
    }
    return os << '"' << utf8(v.name) << '"';
}

struct DialogItem {
    std::uint32_t help_id = 0;
    std::uint32_t ex_style = 0;
    std::uint32_t style = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    // Signed, so that the ID 0xFFFFFFFF stored for the labels compares equal to the -1 in the
    // table below.
    std::int32_t id = 0;
    NameOrOrdinal window_class;
    NameOrOrdinal text;
    std::uint16_t extra_count = 0;

    // A field left out here would no longer be checked by the layout test, which compares whole
    // items with this operator.
    bool operator==(const DialogItem& o) const {
        return help_id == o.help_id && ex_style == o.ex_style && style == o.style && x == o.x && y == o.y &&
               cx == o.cx && cy == o.cy && id == o.id && window_class == o.window_class && text == o.text &&
               extra_count == o.extra_count;
    }
};

// GoogleTest finds this function by its name and uses it to show an item when a comparison fails.
// `dump` uses it as well.
void PrintTo(const DialogItem& item, std::ostream* os) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "id %5d  style 0x%08X ex 0x%08X help %u  at %3d,%3d size %3d x %3d  extra %u  ",
                  static_cast<int>(item.id), static_cast<unsigned>(item.style), static_cast<unsigned>(item.ex_style),
                  static_cast<unsigned>(item.help_id), item.x, item.y, item.cx, item.cy, item.extra_count);
    *os << buf << "class " << item.window_class << "  text " << item.text;
}

struct DialogTemplate {
    std::uint16_t version = 0;
    std::uint16_t signature = 0;
    std::uint32_t help_id = 0;
    std::uint32_t ex_style = 0;
    std::uint32_t style = 0;
    std::uint16_t item_count = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu;
    NameOrOrdinal window_class;
    std::wstring caption;
    std::uint16_t point_size = 0;
    std::uint16_t weight = 0;
    std::uint8_t italic = 0;
    std::uint8_t charset = 0;
    std::wstring face;
    std::vector<DialogItem> items;
    std::size_t end = 0;  // where the last item's data ends
    // Stays false until the parse has reached its end, so a template given up early is not taken
    // for a short one.
    bool complete = false;
};

DialogTemplate parse_dialog(const std::vector<std::uint8_t>& bytes) {
    DialogTemplate t;
    Reader r(bytes);
    t.version = r.u16();
    t.signature = r.u16();
    // Version 1 with signature 0xFFFF marks the extended form. The older template has other fields
    // in another order, so reading on would only yield nonsense. The result keeps `complete`
    // false.
    if (t.version != 1 || t.signature != 0xFFFF) return t;  // not an extended template
    t.help_id = r.u32();
    t.ex_style = r.u32();
    t.style = r.u32();
    t.item_count = r.u16();
    t.x = r.i16();
    t.y = r.i16();
    t.cx = r.i16();
    t.cy = r.i16();
    t.menu = read_name_or_ordinal(r);
    t.window_class = read_name_or_ordinal(r);
    t.caption = r.wide_string();
    // The font fields are in the data only when the style asks for a font. Reading them regardless
    // would take bytes of the first control and shift everything after them.
    if (t.style & (DS_SETFONT | DS_SHELLFONT)) {
        t.point_size = r.u16();
        t.weight = r.u16();
        t.italic = r.u8();
        t.charset = r.u8();
        t.face = r.wide_string();
    }
    for (std::uint16_t i = 0; i < t.item_count && r.ok(); ++i) {
        // Each item begins on a 4-byte boundary, but the strings before it may end on any even
        // position. Without this step the next item would be read two bytes too early.
        r.align4();
        DialogItem item;
        item.help_id = r.u32();
        item.ex_style = r.u32();
        item.style = r.u32();
        item.x = r.i16();
        item.y = r.i16();
        item.cx = r.i16();
        item.cy = r.i16();
        item.id = static_cast<std::int32_t>(r.u32());
        item.window_class = read_name_or_ordinal(r);
        item.text = read_name_or_ordinal(r);
        item.extra_count = r.u16();
        // The creation data is stepped over so that the next item starts in the right place. Only
        // its length is kept and compared.
        for (std::uint16_t k = 0; k < item.extra_count; ++k) r.u8();
        // An item cut off by the end of the data is left out, so the list holds only items that
        // were read whole.
        if (r.ok()) t.items.push_back(item);
    }
    t.end = r.pos();
    // Both conditions are needed: the list may be short, and a read may have failed. `end` lets
    // the layout test measure what is left behind the last item.
    t.complete = r.ok() && t.items.size() == t.item_count;
    return t;
}

std::string dump(const DialogTemplate& t) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "dialog: version %u signature 0x%04X help %u ex 0x%08X style 0x%08X items %u at %d,%d size %d x %d\n"
                  "  font %u pt weight %u italic %u charset %u face \"",
                  t.version, t.signature, static_cast<unsigned>(t.help_id), static_cast<unsigned>(t.ex_style),
                  static_cast<unsigned>(t.style), t.item_count, t.x, t.y, t.cx, t.cy, t.point_size, t.weight, t.italic,
                  t.charset);
    // Face and caption are added to the string and do not go through `buf`, so their length is not
    // limited by its 200 bytes.
    std::string out = buf + utf8(t.face) + "\"  caption \"" + utf8(t.caption) + "\"\n";
    for (std::size_t i = 0; i < t.items.size(); ++i) {
        std::ostringstream line;
        PrintTo(t.items[i], &line);
        std::snprintf(buf, sizeof buf, "  %2zu: ", i + 1);
        out += buf + line.str() + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// The main dialog as it must come out of the resource compiler

constexpr std::uint32_t kLabel = 0x50020000;     // WS_CHILD WS_VISIBLE WS_GROUP SS_LEFT
constexpr std::uint32_t kCombo = 0x50210102;     // ... WS_VSCROLL WS_TABSTOP CBS_DROPDOWN CBS_SORT
constexpr std::uint32_t kButton = 0x50010000;    // ... WS_TABSTOP BS_PUSHBUTTON
constexpr std::uint32_t kTimeEdit = 0x50812080;  // ... WS_BORDER WS_TABSTOP ES_NUMBER ES_AUTOHSCROLL
constexpr std::uint32_t kEchoBox = 0x50010880;   // ... WS_TABSTOP ES_READONLY ES_AUTOHSCROLL

// The numbers by which a dialog template names the system's built-in window classes, in place of a
// class name.
constexpr std::uint16_t kButtonClass = 0x0080;
constexpr std::uint16_t kEditClass = 0x0081;
constexpr std::uint16_t kStaticClass = 0x0082;
constexpr std::uint16_t kComboClass = 0x0085;

struct ExpectedControl {
    int id;
    std::uint16_t atom;
    const wchar_t* text;
    // In dialog units, which the system scales with the dialog's font, and not in pixels.
    short x, y, cx, cy;
    std::uint32_t style;
};

// This text is put together when the program starts, while the table holds plain pointers to
// literals. The table therefore has null in its place, and `expected_text` puts the string in.
const std::wstring kTitleLabel = L"USB I/O Module Test " + std::wstring(22, L'.') + L" Kestrum";

// Entries are matched by position, and the order is also the tab order, so moving a line changes
// what is tested. The IDs run by kind and then by output: High 1001 to 1004, Low 1005 to 1008,
// Blink 1009 to 1012. The uneven spacing of some rows is part of the expected layout.
const ExpectedControl kControls[] = {
    {-1, kStaticClass, nullptr /* kTitleLabel */, 16, 20, 196, 9, kLabel},
    {-1, kStaticClass, L"USB Product ID :", 16, 43, 56, 12, kLabel},
    {1000, kComboClass, L"", 74, 40, 46, 14, kCombo},
    {1001, kButtonClass, L"High", 61, 77, 28, 16, kButton},
    {-1, kStaticClass, L"[ Output 1 ]", 17, 82, 38, 9, kLabel},
    {-1, kStaticClass, L"[ Output 2 ]", 17, 100, 38, 9, kLabel},
    {-1, kStaticClass, L"[ Output 3 ]", 17, 119, 38, 9, kLabel},
    {-1, kStaticClass, L"[ Output 4 ]", 17, 138, 38, 9, kLabel},
    {-1, kStaticClass, L"High/Low Time", 153, 63, 54, 9, kLabel},
    {1002, kButtonClass, L"High", 61, 96, 28, 16, kButton},
    {1003, kButtonClass, L"High", 61, 115, 28, 16, kButton},
    {1004, kButtonClass, L"High", 61, 134, 28, 16, kButton},
    {1005, kButtonClass, L"Low", 92, 77, 28, 16, kButton},
    {1006, kButtonClass, L"Low", 92, 96, 28, 16, kButton},
    {1007, kButtonClass, L"Low", 92, 115, 28, 16, kButton},
    {1008, kButtonClass, L"Low", 92, 134, 28, 16, kButton},
    {1009, kButtonClass, L"Blink", 123, 77, 28, 16, kButton},
    {1010, kButtonClass, L"Blink", 123, 96, 28, 16, kButton},
    {1011, kButtonClass, L"Blink", 123, 115, 28, 16, kButton},
    {1012, kButtonClass, L"Blink", 123, 134, 28, 16, kButton},
    {1013, kEditClass, L"", 154, 78, 22, 13, kTimeEdit},
    {1014, kEditClass, L"", 154, 97, 22, 13, kTimeEdit},
    {1015, kEditClass, L"", 154, 117, 22, 13, kTimeEdit},
    {1016, kEditClass, L"", 154, 135, 22, 13, kTimeEdit},
    {1017, kEditClass, L"", 180, 78, 22, 13, kTimeEdit},
    {1018, kEditClass, L"", 180, 97, 22, 13, kTimeEdit},
    {1019, kEditClass, L"", 180, 117, 22, 13, kTimeEdit},
    {1020, kEditClass, L"", 180, 135, 22, 13, kTimeEdit},
    {-1, kStaticClass, L"\uC810\uBA78\uC2DC\uAC04 : 1~15(\uB2E8\uC704 0.1\uCD08)", 114, 155, 90, 10, kLabel},
    {1021, kButtonClass, L"Search", 126, 38, 44, 16, kButton},
    {1022, kButtonClass, L"Input Request", 46, 170, 60, 18, kButton},
    {1023, kButtonClass, L"Output Reset", 111, 170, 60, 18, kButton},
    {-1, kStaticClass, L"Function Call :", 26, 199, 49, 10, kLabel},
    {-1, kStaticClass, L"Return Value :", 26, 215, 47, 12, kLabel},
    {1026, kEditClass, L"", 78, 199, 121, 12, kEchoBox},
    {1027, kEditClass, L"", 79, 215, 121, 12, kEchoBox},
};
constexpr std::size_t kControlCount = sizeof kControls / sizeof kControls[0];
// Catches a line lost or added in the table while compiling, before a test compares the resource
// with a table of the wrong length.
static_assert(kControlCount == 36, "the main dialog has 36 controls");

std::wstring expected_text(const ExpectedControl& c) { return c.text != nullptr ? c.text : kTitleLabel; }

DialogItem expected_item(const ExpectedControl& c) {
    // Help ID, extended style and extra data are not set, so they stay zero, and the comparison
    // demands zero of the resource too.
    DialogItem item;
    item.style = c.style;
    item.x = c.x;
    item.y = c.y;
    item.cx = c.cx;
    item.cy = c.cy;
    item.id = c.id;
    item.window_class = NameOrOrdinal::of(c.atom);
    item.text = NameOrOrdinal::of(expected_text(c));
    return item;
}

class MainDialogTemplate : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_ = load_resource(kTypeDialog, IDD_KESTRUM_DIALOG, kLangKorean);
        // A failed assertion in `SetUp` skips the test's body, so the tests below can count on a
        // parsed template.
        ASSERT_FALSE(bytes_.empty()) << "dialog 102 (Korean) not found";
        dialog_ = parse_dialog(bytes_);
    }
    void TearDown() override {
        // GoogleTest runs this also when `SetUp` failed. The template is then still the default
        // one, and the dump shows zeros and no controls.
        if (HasFailure()) std::printf("%s", dump(dialog_).c_str());
    }

    std::vector<std::uint8_t> bytes_;
    DialogTemplate dialog_;
};

TEST_F(MainDialogTemplate, HeaderIsTheExtendedTemplateWithItsStyleFontAndCaption) {
    EXPECT_EQ(dialog_.version, 1u);
    EXPECT_EQ(dialog_.signature, 0xFFFFu);
    EXPECT_EQ(dialog_.help_id, 0u);
    EXPECT_EQ(dialog_.ex_style, 0x00040000u);  // WS_EX_APPWINDOW
    // WS_POPUP WS_VISIBLE WS_CAPTION WS_SYSMENU DS_MODALFRAME DS_SETFONT, nothing else
    EXPECT_EQ(dialog_.style, 0x90C800C0u);
    EXPECT_EQ(dialog_.item_count, kControlCount);
    EXPECT_EQ(dialog_.x, 0);
    EXPECT_EQ(dialog_.y, 0);
    EXPECT_EQ(dialog_.cx, 219);
    EXPECT_EQ(dialog_.cy, 249);
    // An empty value means that the template names no menu, and on the next line no window class,
    // so the standard dialog class is used.
    EXPECT_EQ(dialog_.menu, NameOrOrdinal{});
    EXPECT_EQ(dialog_.window_class, NameOrOrdinal{});
    EXPECT_EQ(dialog_.caption, L"Kestrum");
    // Point size, weight, italic, character set and face were filled only because the style above
    // contains DS_SETFONT. Without that bit they would still be zero or empty.
    EXPECT_EQ(dialog_.point_size, 9u);
    EXPECT_EQ(dialog_.weight, 400u);
    EXPECT_EQ(dialog_.italic, 0u);
    EXPECT_EQ(dialog_.charset, 0u);
    EXPECT_EQ(dialog_.face, L"\uAD74\uB9BC");  // the Korean face Gulim
}

TEST_F(MainDialogTemplate, ControlsMatchTheLayoutInTabOrder) {
    ASSERT_TRUE(dialog_.complete) << "template truncated or malformed";
    // Has to be an assertion that stops the test, because the loop indexes both lists up to the
    // same count.
    ASSERT_EQ(dialog_.items.size(), kControlCount);
    for (std::size_t i = 0; i < kControlCount; ++i) {
        EXPECT_EQ(dialog_.items[i], expected_item(kControls[i])) << "control " << i + 1;
    }
    // Nothing follows the last control but alignment padding.
    EXPECT_LE(bytes_.size() - dialog_.end, 3u);
}

TEST_F(MainDialogTemplate, NoControlUsesTheDialogManagersOwnIdsOrDefaultButtonStyle) {
    for (const DialogItem& item : dialog_.items) {
        // The dialog manager itself sends IDOK for Enter and IDCANCEL for Esc. A control with one
        // of these IDs would be triggered by the key without being clicked.
        EXPECT_NE(item.id, IDOK);
        EXPECT_NE(item.id, IDCANCEL);
        if (item.window_class == NameOrOrdinal::of(kButtonClass)) {
            // The low four bits of a button's style hold its kind: 0 is a plain push button, 1 the
            // default one that Enter presses.
            EXPECT_EQ(item.style & 0x0F, static_cast<std::uint32_t>(BS_PUSHBUTTON)) << "id " << item.id;
        }
    }
}

// The system's dialog manager builds the window from the same template.
INT_PTR CALLBACK quiet_dialog_proc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

std::wstring window_text(HWND window) {
    // Zeroed, so a window without text gives an empty string. A text longer than 255 characters
    // would be cut.
    wchar_t buf[256] = {};
    GetWindowTextW(window, buf, 256);
    return buf;
}

TEST(MainDialogWindow, SystemCreatesAllControlsInTemplateOrder) {
    // Makes a modeless dialog, so the call returns at once and no message loop is needed. All
    // controls exist by the time it returns.
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_KESTRUM_DIALOG), nullptr,
                                     quiet_dialog_proc, 0);
    ASSERT_NE(dialog, nullptr) << "CreateDialogParamW failed, error " << GetLastError();
    EXPECT_EQ(window_text(dialog), L"Kestrum");

    // Indexed by class number minus 0x80: a combo box, 0x85, is entry 5. The two empty entries are
    // 0x83 and 0x84, which no control in the table uses.
    const wchar_t* class_names[] = {L"Button", L"Edit", L"Static", L"", L"", L"ComboBox"};
    std::size_t i = 0;
    // The first child is the one created first, so this walk follows the template. Only direct
    // children are visited: the edit field inside the combo box belongs to the combo box and is
    // not counted.
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT), ++i) {
        // Goes on counting instead of leaving the loop, so that the check after it reports the
        // true number of children, while the table is not read past its end.
        if (i >= kControlCount) continue;
        const ExpectedControl& c = kControls[i];
        EXPECT_EQ(GetDlgCtrlID(child), c.id) << "child " << i + 1;
        wchar_t cls[64] = {};
        GetClassNameW(child, cls, 64);
        // Compared without regard to case, as Windows itself treats class names.
        EXPECT_EQ(_wcsicmp(cls, class_names[c.atom - kButtonClass]), 0)
            << "child " << i + 1 << " has class " << utf8(cls);
        EXPECT_EQ(window_text(child), expected_text(c)) << "child " << i + 1;
    }
    EXPECT_EQ(i, kControlCount);
    DestroyWindow(dialog);
}

// ---------------------------------------------------------------------------
// Initial list of the product-ID combo box

// One readable line per entry: "control message length: data", then "end"
// for the terminating zero and a note of anything after it.
std::vector<std::string> describe_dialog_init(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> lines;
    Reader r(bytes);
    for (;;) {
        // An entry is a control ID and a message of 16 bits each, a 32-bit length and then that
        // many bytes of data. The first product reads `1000 0x0403 4: 261\x00`.
        const std::uint16_t control = r.u16();
        // The data ran out where an entry or the closing zero should be. This must be tested
        // before the zero check, because a failed read also yields zero.
        if (!r.ok()) {
            lines.push_back("truncated");
            return lines;
        }
        if (control == 0) break;
        const std::uint16_t message = r.u16();
        const std::uint32_t length = r.u32();
        char head[48];
        std::snprintf(head, sizeof head, "%u 0x%04X %u:", control, message, static_cast<unsigned>(length));
        std::string line = std::string(head) + ' ';
        // The length comes from the data and may be larger than what is left. Testing `ok()` ends
        // the loop at the first failed read instead of running on to the stated length.
        for (std::uint32_t i = 0; i < length && r.ok(); ++i) {
            const std::uint8_t c = r.u8();
            if (c >= 0x20 && c < 0x7F) {
                line += static_cast<char>(c);
            } else {
                std::snprintf(head, sizeof head, "\\x%02X", c);
                line += head;
            }
        }
        lines.push_back(line);
    }
    lines.push_back("end");
    // The list stops at the zero ID, so anything behind it is only noticed by comparing the
    // position with the size.
    if (r.pos() != r.size()) lines.push_back(std::to_string(r.size() - r.pos()) + " bytes after the end");
    return lines;
}

TEST(DialogInit, ListsTheSeventeenProductsAsAddStringEntries) {
    const char* items[] = {"261", "262", "263", "264", "265", "266", "267", "268", "269",
                           "281", "282", "283", "284", "285", "286", "287", "289"};
    std::vector<std::uint8_t> expected;
    for (const char* item : items) {
        // Written byte by byte, lowest first: 0xE8 0x03 is 0x03E8, or 1000. 0x0403 is the 16-bit
        // Windows value of the add-string message, which this kind of resource uses. The four data
        // bytes are three digits and a zero.
        const std::uint8_t entry[] = {0xE8,
                                      0x03,  // control 1000
                                      0x03,
                                      0x04,  // message 0x0403
                                      4,
                                      0,
                                      0,
                                      0,  // four bytes of data
                                      static_cast<std::uint8_t>(item[0]),
                                      static_cast<std::uint8_t>(item[1]),
                                      static_cast<std::uint8_t>(item[2]),
                                      0};
        expected.insert(expected.end(), entry, entry + sizeof entry);
    }
    // With 17 entries of 12 bytes each, these two bytes bring the list to 206.
    expected.push_back(0);  // a zero control ID ends the list
    expected.push_back(0);

    const std::vector<std::uint8_t> actual = load_resource(kTypeDialogInit, IDD_KESTRUM_DIALOG, kLangKorean);
    ASSERT_FALSE(actual.empty()) << "dialog-init 102 (Korean) not found";
    // The readable form comes first because a failure then names the entry that differs. The
    // comparison of the raw bytes after it is the exact one.
    EXPECT_EQ(describe_dialog_init(actual), describe_dialog_init(expected));
    EXPECT_EQ(actual, expected);
}

// ---------------------------------------------------------------------------
// Icon group

#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colour_count;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    // In an .ico file this place holds a 4-byte offset. In the resource it is the ID of a separate
    // icon resource, which the test loads with it.
    WORD id;
};
#pragma pack(pop)
// The fields add up to 4 + 2 + 2 + 4 + 2 = 14 bytes. Without the packing the compiler would round
// the size up to 16, and each entry after the first would be read from the wrong place.
static_assert(sizeof(GroupIconEntry) == 14, "group icon entries are packed");

TEST(IconGroup, HoldsNineImagesBySizeWithinColourDepth) {
    std::vector<std::uint8_t> group = load_resource(kTypeGroupIcon, IDR_MAINFRAME, kLangKorean);
    ASSERT_GE(group.size(), 6u) << "icon group 128 (Korean) not found";
    Reader r(group);
    EXPECT_EQ(r.u16(), 0u);
    EXPECT_EQ(r.u16(), 1u);  // icons, not cursors
    const std::uint16_t count = r.u16();
    ASSERT_EQ(count, 9u);
    // A header of three words and nine entries of 14 bytes make 132 bytes, with nothing left over.
    // This also keeps the copies in the loop within the data.
    ASSERT_EQ(group.size(), 6u + count * sizeof(GroupIconEntry));

    struct Image {
        int size, bpp;
    };
    const Image order[] = {{48, 4}, {32, 4}, {16, 4}, {48, 8}, {32, 8}, {16, 8}, {48, 24}, {32, 24}, {16, 24}};
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("image " + std::to_string(i + 1));
        GroupIconEntry e;
        // Copied out, since an entry at offset 6 + 14 * i need not be aligned for a direct access
        // to its fields.
        std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
        EXPECT_EQ(e.width, order[i].size);
        EXPECT_EQ(e.height, order[i].size);
        // The field is one byte and cannot hold 256, so images of 8 bits and more have 0 here.
        EXPECT_EQ(e.colour_count, order[i].bpp == 4 ? 16 : 0);
        EXPECT_EQ(e.planes, 1);
        EXPECT_EQ(e.bit_count, order[i].bpp);

        // The image itself: a DIB of double height (colour bits, then the AND mask).
        std::vector<std::uint8_t> image = load_resource(kTypeIcon, e.id, kLangKorean);
        ASSERT_EQ(image.size(), e.bytes);
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER h;
        std::memcpy(&h, image.data(), sizeof h);
        EXPECT_EQ(h.biSize, sizeof h);
        EXPECT_EQ(h.biWidth, order[i].size);
        EXPECT_EQ(h.biHeight, 2 * order[i].size);
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, order[i].bpp);
        EXPECT_EQ(h.biCompression, static_cast<DWORD>(BI_RGB));
        const std::size_t n = static_cast<std::size_t>(order[i].size);
        // Four bytes for each colour: 4 << 4 is 64 bytes for 16 colours, 4 << 8 is 1024 for 256.
        // Images of 24 bits have no palette.
        const std::size_t palette = order[i].bpp <= 8 ? (std::size_t{4} << order[i].bpp) : 0;
        // Rows are padded to a multiple of four bytes. The mask has one bit for each pixel, so a
        // row of 48 needs 6 bytes and takes 8, and a row of 16 needs 2 and takes 4.
        const std::size_t colour_row = (n * order[i].bpp / 8 + 3) / 4 * 4;
        const std::size_t mask_row = (n / 8 + 3) / 4 * 4;
        const std::size_t mask_offset = sizeof h + palette + colour_row * n;
        // For 16 x 16 in 16 colours: 40 header + 64 palette + 16 * 8 colour + 16 * 4 mask = 296
        // bytes. The check must hold before `transparent` indexes into the mask.
        ASSERT_EQ(image.size(), mask_offset + mask_row * n);

        // Rows are stored bottom up; 1 in the mask is transparent. The
        // board's rounded corner is see-through, its middle is not.
        auto transparent = [&](std::size_t x, std::size_t y) {
            // Row y counted from the top is stored as row n - 1 - y, and the leftmost pixel is the
            // highest bit of its byte. x = 10 is byte 1, mask 0x20.
            return (image[mask_offset + (n - 1 - y) * mask_row + x / 8] & (0x80 >> (x % 8))) != 0;
        };
        EXPECT_TRUE(transparent(0, 0));
        EXPECT_TRUE(transparent(n - 1, n - 1));
        EXPECT_FALSE(transparent(n / 2, n / 2));
    }
}

TEST(IconGroup, SystemLoadsEachSize) {
    for (int size : {16, 32, 48}) {
        HICON icon = static_cast<HICON>(
            LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr) << size;
        ICONINFO info = {};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm = {};
        GetObjectW(info.hbmMask, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, size);
        // `GetIconInfo` hands out two new bitmaps that the caller must delete. The colour one is
        // null for a black-and-white icon, whose mask bitmap then holds both halves.
        if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
}

// ---------------------------------------------------------------------------
// Manifest

TEST(Manifest, DependsOnCommonControlsSixForThisArchitecture) {
    // Manifest number 1 is the one Windows reads when it starts a program.
    std::vector<std::uint8_t> bytes = load_resource(kTypeManifest, 1, kLangEnglishUs);
    ASSERT_FALSE(bytes.empty()) << "manifest 1 (0x0409) not found";
    const std::string xml(bytes.begin(), bytes.end());
    // The test is linked with the resources it checks, so its own pointer size tells which
    // architecture the manifest must name.
    const std::string arch = sizeof(void*) == 8 ? "amd64" : "x86";

    const std::string wanted[] = {
        "<dependentAssembly>",
        "type=\"win32\"",
        "name=\"Microsoft.Windows.Common-Controls\"",
        "version=\"6.0.0.0\"",
        "processorArchitecture=\"" + arch + "\"",
        "publicKeyToken=\"6595b64144ccf1df\"",
        "language=\"*\"",
    };
    for (const std::string& w : wanted) EXPECT_NE(xml.find(w), std::string::npos) << w << "\n" << xml;
    // The first and the last occurrence are at the same place only if the tag does not appear a
    // second time.
    EXPECT_EQ(xml.find("<dependency>"), xml.rfind("<dependency>")) << "exactly one dependency\n" << xml;
}

BOOL CALLBACK count_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
    // The last argument carries the address of the caller's vector, which must outlive the
    // enumeration. Returning TRUE asks for the next language.
    reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
    return TRUE;
}

TEST(Manifest, IsTheOnlyManifestInTheProgram) {
    std::vector<WORD> languages;
    EnumResourceLanguagesW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTypeManifest), MAKEINTRESOURCEW(1),
                           count_language, reinterpret_cast<LONG_PTR>(&languages));
    // Comparing the whole list finds a second manifest 1 in another language, which loading one
    // given language would not show.
    EXPECT_EQ(languages, std::vector<WORD>{kLangEnglishUs});
    // Number 2 is the one used for DLLs, so a program should not have it. The name comes before
    // the type in this function.
    EXPECT_EQ(FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(kTypeManifest)), nullptr);
}

// ---------------------------------------------------------------------------
// Version block

class VersionBlock : public ::testing::Test {
protected:
    void SetUp() override {
        // VerQueryValueW wants a writable copy of the block.
        block_ = load_resource(kTypeVersion, 1, kLangKorean);
        ASSERT_FALSE(block_.empty()) << "version block 1 (Korean) not found";
    }

    std::wstring string_value(const wchar_t* name) {
        // The folder name is language and code page in hex, 0x0409 and 0x04E4. It has to agree
        // with the translation pair checked in the last test, as that is how other programs find
        // the strings.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
        void* value = nullptr;
        UINT length = 0;
        // A missing string gets a text of its own, so the tests can tell it from a string that is
        // there but empty.
        if (!VerQueryValueW(block_.data(), path.c_str(), &value, &length) || value == nullptr) return L"<missing>";
        // The pointer leads into `block_`. Returning a string copies the text, so the result does
        // not depend on the block.
        return static_cast<const wchar_t*>(value);
    }

    std::vector<std::uint8_t> block_;
};

TEST_F(VersionBlock, FixedPartIsVersion1001ForAWindowsApplication) {
    void* value = nullptr;
    UINT length = 0;
    // The path "\" stands for the fixed part, which holds numbers only and does not depend on a
    // language.
    ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, value, sizeof info);
    EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
    // Each half-word is one part of the version: 0x0001 and 0x0000 here, 0x0000 and 0x0001 in the
    // lower word, together 1.0.0.1.
    EXPECT_EQ(info.dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(info.dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(info.dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(info.dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(info.dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(info.dwFileFlags, 0u);
    EXPECT_EQ(info.dwFileOS, 4u);    // VOS__WINDOWS32
    EXPECT_EQ(info.dwFileType, 1u);  // VFT_APP
    EXPECT_EQ(info.dwFileSubtype, 0u);
}

TEST_F(VersionBlock, StringTableIsUsEnglishCodePage1252) {
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // One pair of 16-bit words. A second translation would make it 8 bytes, and `translation` has
    // room for one pair only.
    ASSERT_EQ(length, 4u);
    WORD translation[2];
    std::memcpy(translation, value, sizeof translation);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04E4);

    struct {
        const wchar_t* name;
        const wchar_t* text;  // nullptr: any text, but not empty
    } const strings[] = {
        {L"FileVersion", KESTRUM_VERSION_WIDE},
        {L"ProductVersion", KESTRUM_VERSION_WIDE},
        {L"InternalName", L"Kestrum.exe"},
        {L"OriginalFilename", L"Kestrum.exe"},
        {L"CompanyName", nullptr},
        {L"FileDescription", nullptr},
        {L"LegalCopyright", nullptr},
        {L"ProductName", nullptr},
    };
    for (const auto& s : strings) {
        const std::wstring got = string_value(s.name);
        // Strings with a fixed text must match exactly. For the others the test only demands that
        // they are present and not empty, so their wording can change without touching it.
        if (s.text != nullptr) {
            EXPECT_EQ(got, s.text) << utf8(s.name);
        } else {
            EXPECT_NE(got, L"<missing>") << utf8(s.name);
            EXPECT_NE(got, L"") << utf8(s.name);
        }
    }
}

}  // namespace
