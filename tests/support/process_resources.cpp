/*
 * Counts the kernel handles, GDI objects and USER objects the current process holds.
 * kernel_handles and gdi_objects ask the Windows counter first and, when it gives nothing, walk a
 * handle table instead, but only once counts_a_new_object has seen that table rise by one for a
 * fresh object and drop back after its deletion. user_objects falls back to counting windows
 * through enumeration callbacks that share one counter, passed as their LPARAM. The results pair
 * the number with a text naming its source.
 */
#include "process_resources.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace kestrum::test_support {
namespace {

// The system's handle table, as NtQuerySystemInformation(SystemHandleInformation) gives it.
struct SystemHandleEntry {
    // The raw buffer is read through this struct, so order and sizes must match what the system
    // writes: 4 + 1 + 1 + 2 bytes put the pointer at offset 8 without padding.
    ULONG process_id;
    UCHAR object_type;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};
// The array of one only marks where the entries start; count says how many really follow.
struct SystemHandleTable {
    ULONG count;
    SystemHandleEntry entries[1];
};
constexpr ULONG kSystemHandleInformation = 16;
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

long handles_in_system_table() {
    const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    std::vector<unsigned char> buffer(1 << 16);
    // A failing status is taken as a buffer too small: it doubles from 64 KiB, and a query that
    // still fails at 64 MiB ends in -1.
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) break;
        if (buffer.size() >= (1u << 26)) return -1;
        buffer.resize(buffer.size() * 2);
    }
    const auto* table = reinterpret_cast<const SystemHandleTable*>(buffer.data());
    const ULONG self = GetCurrentProcessId();
    long count = 0;
    for (ULONG i = 0; i < table->count; ++i) count += table->entries[i].process_id == self;
    return count;
}

// True when `counter` sees one more after making an object and as many after deleting it.
template <typename Counter, typename Make, typename Drop>
bool counts_a_new_object(Counter counter, Make make, Drop drop) {
    const long before = counter();
    if (before < 0) return false;
    auto object = make();
    if (object == nullptr) return false;
    // Counted before the drop but compared after it, so the object is deleted whatever the count
    // was.
    const long with = counter();
    drop(object);
    return with == before + 1 && counter() == before;
}

long gdi_table_entries() {
    long count = 0;
    // Index 0 would be a null handle. GetObjectType gives 0 for a value that names no object, so
    // each live entry adds one.
    for (std::uintptr_t index = 1; index < 0x10000; ++index) {
        count += GetObjectType(reinterpret_cast<HGDIOBJ>(index)) != 0;
    }
    return count;
}

BOOL CALLBACK count_child(HWND, LPARAM counter) {
    ++*reinterpret_cast<long*>(counter);
    return TRUE;
}

BOOL CALLBACK count_own_window(HWND window, LPARAM counter) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) {
        ++*reinterpret_cast<long*>(counter);
        // EnumWindows gives top-level windows only. EnumChildWindows descends into grandchildren
        // itself, so count_child need not recurse.
        EnumChildWindows(window, count_child, counter);
    }
    return TRUE;
}

long own_windows() {
    long count = 0;
    EnumWindows(count_own_window, reinterpret_cast<LPARAM>(&count));
    return count;
}

}  // namespace

ResourceCount kernel_handles() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
        return {static_cast<long>(count), "GetProcessHandleCount"};
    }
    // Static, so the trial with a new event runs once per process and later calls reuse its
    // verdict.
    static const bool table_works = counts_a_new_object(
        handles_in_system_table, [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); },
        [](HANDLE h) { CloseHandle(h); });
    if (!table_works) return {-1, "neither GetProcessHandleCount nor the system's handle table counts handles here"};
    return {handles_in_system_table(), "the system's handle table (GetProcessHandleCount gives 0)"};
}

ResourceCount gdi_objects() {
    const DWORD count = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    if (count > 0) return {static_cast<long>(count), "GetGuiResources"};
    static const bool table_works = counts_a_new_object(
        gdi_table_entries, [] { return CreateSolidBrush(RGB(1, 2, 3)); }, [](HBRUSH b) { DeleteObject(b); });
    if (!table_works) return {-1, "GetGuiResources gives 0 and the GDI handle table cannot be read"};
    return {gdi_table_entries(), "the process's GDI handle table (GetGuiResources gives 0)"};
}

ResourceCount user_objects() {
    const DWORD count = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    if (count > 0) return {static_cast<long>(count), "GetGuiResources"};
    return {own_windows(), "windows of this process only (GetGuiResources gives 0)"};
}

}  // namespace kestrum::test_support
