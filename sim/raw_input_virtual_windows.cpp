// Windows: the raw-input seam over the virtual module, delivering through the window
// system's own message queue.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "protocol/identity.h"
#include "raw_input_virtual.h"

namespace kestrum {
namespace {

// Offsets are counted from the start of RAWINPUT, header included, so receive() can add them
// straight to the start of a record's bytes.
constexpr std::size_t kHidSizeOffset = offsetof(RAWINPUT, data.hid.dwSizeHid);
constexpr std::size_t kHidCountOffset = offsetof(RAWINPUT, data.hid.dwCount);
constexpr std::size_t kDataOffset = offsetof(RAWINPUT, data.hid.bRawData);

constexpr RawInputLayout kSystemLayout{static_cast<std::uint32_t>(sizeof(RAWINPUTHEADER)),
                                       static_cast<std::uint32_t>(offsetof(RAWINPUT, data)),
                                       static_cast<std::uint32_t>(kDataOffset)};

constexpr RawInputHandle kFirstHandle = 0x52490001;
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;

// The foreground window when it belongs to this process, else null.
HWND own_foreground_window() {
    HWND window = GetForegroundWindow();
    if (window == nullptr) return nullptr;
    // This stays 0 when the window is gone before the query. 0 never equals this process's ID, so
    // the result is then null.
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process == GetCurrentProcessId() ? window : nullptr;
}

void put_u32(std::uint8_t* p, DWORD value) { std::memcpy(p, &value, sizeof value); }

}  // namespace

// A capacity of 0 becomes 1, since with room for no record receive() would drop every report. Both
// sinks capture this, so the destructor takes them off the bench again.
VirtualRawInput::VirtualRawInput(sim::VirtualBench& bench, std::size_t capacity)
    : bench_(bench), capacity_(capacity == 0 ? 1 : capacity), next_handle_(kFirstHandle) {
    bench_.set_input_sink([this](const std::uint8_t* report, std::size_t length) { receive(report, length); });
    bench_.set_plug_sink([this](std::size_t module, bool attached) { plugged(module, attached); });
}

VirtualRawInput::~VirtualRawInput() {
    bench_.set_input_sink({});
    bench_.set_plug_sink({});
}

// The bench calls this with its own lock released. That matters because register_devices() holds
// mutex_ while it asks the bench, which locks the bench's mutex; calling in here with the bench
// locked would take the two in the opposite order and could deadlock.
void VirtualRawInput::plugged(std::size_t module, bool attached) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_ || !notify_ || target_ == 0) return;
    PostMessageW(reinterpret_cast<HWND>(target_), WM_INPUT_DEVICE_CHANGE, attached ? GIDC_ARRIVAL : GIDC_REMOVAL,
                 static_cast<LPARAM>(device_handle(module)));
}

bool VirtualRawInput::device_name(RawInputHandle device, std::string* name) {
    for (std::size_t m = 0; m < bench_.module_count(); ++m) {
        if (device_handle(m) != device) continue;
        *name = bench_.path(m);
        return true;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

RawInputLayout VirtualRawInput::layout() const { return kSystemLayout; }

// The argument checks come before any state changes, so a refused call leaves the earlier
// registration in force. A usage that is not the input collection succeeds without effect, and a
// repeated registration replaces target and flags together.
int VirtualRawInput::register_devices(std::uint16_t usage_page, std::uint16_t usage, std::uint32_t flags,
                                      WindowHandle target) {
    HWND window = reinterpret_cast<HWND>(target);
    if (flags & RIDEV_REMOVE) {
        if (window != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (usb_io_is_input_collection(usage_page, usage)) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Records already announced stay in records_, so WM_INPUT messages still in the queue
            // can be read after the removal.
            registered_ = false;
            input_sink_ = false;
            notify_ = false;
            target_ = 0;
        }
        return TRUE;
    }
    if (window == nullptr && (flags & RIDEV_INPUTSINK)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (window != nullptr && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (usb_io_is_input_collection(usage_page, usage)) {
        std::lock_guard<std::mutex> lock(mutex_);
        registered_ = true;
        input_sink_ = (flags & RIDEV_INPUTSINK) != 0;
        notify_ = (flags & RIDEV_DEVNOTIFY) != 0 && window != nullptr;
        target_ = target;
        if (notify_) {
            // The devices present are announced at once.
            for (std::size_t m = 0; m < bench_.module_count(); ++m) {
                if (bench_.attached(m)) {
                    PostMessageW(window, WM_INPUT_DEVICE_CHANGE, GIDC_ARRIVAL, static_cast<LPARAM>(device_handle(m)));
                }
            }
        }
    }
    return TRUE;
}

void VirtualRawInput::receive(const std::uint8_t* report, std::size_t length) {
    if (report == nullptr || length == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_) return;

    HWND window = reinterpret_cast<HWND>(target_);
    WPARAM origin = RIM_INPUTSINK;
    if (!input_sink_) {
        // Without the sink, input reaches this process only while it is in the foreground.
        HWND foreground = own_foreground_window();
        if (foreground == nullptr) return;
        // A registration without a target follows the focus: the message goes to the window of
        // this process that is in front. With a target, the foreground only decides whether the
        // report gets through.
        if (window == nullptr) window = foreground;
        origin = RIM_INPUT;
    }

    Record record;
    record.handle = next_handle_;
    // The number is spent even if the report is dropped below, so handles may have gaps. After the
    // highest value, counting restarts at kFirstHandle, which keeps 0 from being handed out.
    next_handle_ = next_handle_ + 1 == 0 ? kFirstHandle : next_handle_ + 1;
    // A 9-byte report on 64-bit Windows makes 32 + 9 = 41 bytes; the zero fill covers whatever is
    // not written below.
    record.bytes.assign(kDataOffset + length, 0);

    RAWINPUTHEADER header{};
    header.dwType = RIM_TYPEHID;
    header.dwSize = static_cast<DWORD>(record.bytes.size());
    header.hDevice = reinterpret_cast<HANDLE>(kDeviceHandle);
    header.wParam = origin;
    std::memcpy(record.bytes.data(), &header, sizeof header);
    put_u32(record.bytes.data() + kHidSizeOffset, static_cast<DWORD>(length));
    put_u32(record.bytes.data() + kHidCountOffset, 1);
    std::memcpy(record.bytes.data() + kDataOffset, report, length);

    // A full buffer refuses the new report rather than forgetting one already announced:
    // a posted WM_INPUT always finds its record. A refused report is counted, and the
    // window simply never hears of it, as with a real device whose input overflows.
    if (records_.size() >= capacity_) {
        ++dropped_;
        return;
    }
    // Posting never waits for the window's thread, so it is done under the lock: the
    // messages then arrive in the order the records were made.
    if (!PostMessageW(window, WM_INPUT, origin, static_cast<LPARAM>(record.handle))) {
        ++dropped_;
        return;
    }
    // The window's thread may see the message before this line runs, but get_input_data() then
    // waits for mutex_ and finds the record. Storing it only after a successful post means no
    // record is left that nobody was told about.
    records_.push_back(std::move(record));
    ++posted_;
}

// Meant to be called twice: a null buffer yields the size and returns 0, then a large enough
// buffer receives the record. That copy takes the record out, so a second read of the same handle
// fails with ERROR_INVALID_HANDLE.
std::uint32_t VirtualRawInput::get_input_data(RawInputHandle input, void* buffer, std::uint32_t* size,
                                              std::uint32_t header_size) {
    if (size == nullptr || header_size != sizeof(RAWINPUTHEADER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFailed;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it =
        std::find_if(records_.begin(), records_.end(), [input](const Record& r) { return r.handle == input; });
    if (it == records_.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFailed;
    }
    const auto needed = static_cast<std::uint32_t>(it->bytes.size());
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    // The record stays, so the caller can try again with a larger buffer.
    if (*size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return kFailed;
    }
    std::memcpy(buffer, it->bytes.data(), needed);
    records_.erase(it);
    return needed;
}

std::size_t VirtualRawInput::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

// Counts reports refused by a full buffer or a failed post. Reports that arrive unregistered, or
// without the foreground they need, are not counted.
std::uint64_t VirtualRawInput::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::uint64_t VirtualRawInput::posted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
}

WindowHandle VirtualRawInput::target() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_;
}

}  // namespace kestrum
