// Message maps: a class lists the messages it handles and the member that handles each.
//
//   class CMyDlg : public CDialog {
//       ...
//       DECLARE_MESSAGE_MAP()
//   };
//   BEGIN_MESSAGE_MAP(CMyDlg, CDialog)
//       ON_WM_PAINT()
//       ON_MESSAGE(WM_INPUT, &CMyDlg::OnRawInput)
//   END_MESSAGE_MAP()
//
// Every entry is a small function generated from the handler's member pointer, which
// calls the handler with its own argument types. A handler whose signature does not fit
// its entry does not compile; no member pointer is ever converted to another type.
// A message no entry of a class matches goes on to the map of its base class, and from
// the root on to the system's default handling.
#pragma once

#include <windows.h>

#include <type_traits>

#define afx_msg

class CCmdTarget;

namespace kestrum::fw {

using MessageThunk = LRESULT (*)(CCmdTarget& target, WPARAM wParam, LPARAM lParam);

// A WM_COMMAND entry of this code matches a command (menu, accelerator, or a button's
// BN_CLICKED) of its ID.
inline constexpr UINT kAnyCommand = 0xFFFFFFFFu;

struct MessageMapEntry {
    UINT message = 0;
    UINT code = 0;                 // WM_COMMAND only: the notification code, or kAnyCommand
    UINT id = 0;                   // WM_COMMAND only: the control or command ID
    MessageThunk thunk = nullptr;  // nullptr ends the map
};

struct MessageMap {
    const MessageMap* (*base)();  // nullptr at the root
    const MessageMapEntry* entries;
};

// Does an entry match this message?
bool entry_matches(const MessageMapEntry& entry, UINT message, WPARAM wParam, LPARAM lParam);

// The class and the signature of a member function pointer.
template <class M>
struct member_function {
    static constexpr bool valid = false;
};
template <class C, class R, class... A>
struct member_function<R (C::*)(A...)> {
    static constexpr bool valid = true;
    using owner = C;
    using signature = R(A...);
};

// True when `M` is a member function of `T` (or of a base of `T`) with signature `Sig`.
template <class T, class M, class Sig>
constexpr bool handler_fits() {
    if constexpr (member_function<M>::valid) {
        return std::is_same_v<typename member_function<M>::signature, Sig> &&
               std::is_base_of_v<typename member_function<M>::owner, T>;
    } else {
        return false;
    }
}

template <class T, auto F>
LRESULT call_void(CCmdTarget& target, WPARAM, LPARAM) {
    (static_cast<T&>(target).*F)();
    return 0;
}

template <class T, auto F>
LRESULT call_message(CCmdTarget& target, WPARAM wParam, LPARAM lParam) {
    return (static_cast<T&>(target).*F)(wParam, lParam);
}

template <class T, auto F>
LRESULT call_timer(CCmdTarget& target, WPARAM wParam, LPARAM) {
    (static_cast<T&>(target).*F)(static_cast<UINT_PTR>(wParam));
    return 0;
}

template <class T, auto F>
LRESULT call_drag_icon(CCmdTarget& target, WPARAM, LPARAM) {
    return reinterpret_cast<LRESULT>((static_cast<T&>(target).*F)());
}

// void OnPaint()
template <class T, auto F>
constexpr MessageMapEntry paint_entry() {
    static_assert(handler_fits<T, decltype(F), void()>(),
                  "ON_WM_PAINT: the handler must be void OnPaint() of the mapped class or a base");
    if constexpr (handler_fits<T, decltype(F), void()>())
        return {WM_PAINT, 0, 0, &call_void<T, F>};
    else
        return {};
}

// void OnTimer(UINT_PTR nIDEvent)
template <class T, auto F>
constexpr MessageMapEntry timer_entry() {
    static_assert(handler_fits<T, decltype(F), void(UINT_PTR)>(),
                  "ON_WM_TIMER: the handler must be void OnTimer(UINT_PTR) of the mapped class or a base");
    if constexpr (handler_fits<T, decltype(F), void(UINT_PTR)>())
        return {WM_TIMER, 0, 0, &call_timer<T, F>};
    else
        return {};
}

// void OnDestroy()
template <class T, auto F>
constexpr MessageMapEntry destroy_entry() {
    static_assert(handler_fits<T, decltype(F), void()>(),
                  "ON_WM_DESTROY: the handler must be void OnDestroy() of the mapped class or a base");
    if constexpr (handler_fits<T, decltype(F), void()>())
        return {WM_DESTROY, 0, 0, &call_void<T, F>};
    else
        return {};
}

// HCURSOR OnQueryDragIcon()
template <class T, auto F>
constexpr MessageMapEntry query_drag_icon_entry() {
    static_assert(handler_fits<T, decltype(F), HCURSOR()>(),
                  "ON_WM_QUERYDRAGICON: the handler must be HCURSOR OnQueryDragIcon() of the mapped class or a base");
    if constexpr (handler_fits<T, decltype(F), HCURSOR()>())
        return {WM_QUERYDRAGICON, 0, 0, &call_drag_icon<T, F>};
    else
        return {};
}

// LRESULT OnMessage(WPARAM, LPARAM)
template <class T, auto F>
constexpr MessageMapEntry message_entry(UINT message) {
    static_assert(handler_fits<T, decltype(F), LRESULT(WPARAM, LPARAM)>(),
                  "ON_MESSAGE: the handler must be LRESULT handler(WPARAM, LPARAM) of the mapped class or a base");
    if constexpr (handler_fits<T, decltype(F), LRESULT(WPARAM, LPARAM)>())
        return {message, 0, 0, &call_message<T, F>};
    else
        return {};
}

// void OnCommand()
template <class T, auto F>
constexpr MessageMapEntry command_entry(UINT id, UINT code) {
    static_assert(handler_fits<T, decltype(F), void()>(),
                  "ON_COMMAND / ON_BN_CLICKED: the handler must be void handler() of the mapped class or a base");
    if constexpr (handler_fits<T, decltype(F), void()>())
        return {WM_COMMAND, code, id, &call_void<T, F>};
    else
        return {};
}

}  // namespace kestrum::fw

// Inside the class: declares the class's map.
#define DECLARE_MESSAGE_MAP()                                    \
protected:                                                       \
    static const ::kestrum::fw::MessageMap* GetThisMessageMap(); \
    const ::kestrum::fw::MessageMap* GetMessageMap() const override;

// Defines the map of `theClass`, whose unmatched messages go on to `baseClass`.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                                         \
    const ::kestrum::fw::MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); }                   \
    const ::kestrum::fw::MessageMap* theClass::GetThisMessageMap() {                                                   \
        using ThisClass [[maybe_unused]] = theClass;                                                                   \
        using TheBaseClass = baseClass;                                                                                \
        static_assert(std::is_base_of_v<TheBaseClass, ThisClass>, "BEGIN_MESSAGE_MAP: the base must be a base class"); \
        static const ::kestrum::fw::MessageMapEntry entries[] = {
#define END_MESSAGE_MAP()                                                                  \
    ::kestrum::fw::MessageMapEntry {}                                                      \
    }                                                                                      \
    ;                                                                                      \
    static const ::kestrum::fw::MessageMap map{&TheBaseClass::GetThisMessageMap, entries}; \
    return &map;                                                                           \
    }

// void OnPaint()
#define ON_WM_PAINT() ::kestrum::fw::paint_entry<ThisClass, &ThisClass::OnPaint>(),
// void OnTimer(UINT_PTR nIDEvent)
#define ON_WM_TIMER() ::kestrum::fw::timer_entry<ThisClass, &ThisClass::OnTimer>(),
// void OnDestroy()
#define ON_WM_DESTROY() ::kestrum::fw::destroy_entry<ThisClass, &ThisClass::OnDestroy>(),
// HCURSOR OnQueryDragIcon()
#define ON_WM_QUERYDRAGICON() ::kestrum::fw::query_drag_icon_entry<ThisClass, &ThisClass::OnQueryDragIcon>(),
// LRESULT handler(WPARAM, LPARAM)
#define ON_MESSAGE(message, memberFxn) ::kestrum::fw::message_entry<ThisClass, memberFxn>(message),
// void handler(): a menu or accelerator command, or a button's click, of this ID
#define ON_COMMAND(id, memberFxn) ::kestrum::fw::command_entry<ThisClass, memberFxn>(id, ::kestrum::fw::kAnyCommand),
// void handler(): BN_CLICKED from the button of this ID
#define ON_BN_CLICKED(id, memberFxn) ::kestrum::fw::command_entry<ThisClass, memberFxn>(id, BN_CLICKED),

// The framework's command ID of Help.
#ifndef ID_HELP
#define ID_HELP 0xE146
#endif

// The root of every class with a message map.
class CCmdTarget {
public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    // Runs the first matching entry of this object's maps, most derived class first.
    // Returns false when no entry matches; *result then stays untouched.
    bool RouteMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

protected:
    static const ::kestrum::fw::MessageMap* GetThisMessageMap();
    virtual const ::kestrum::fw::MessageMap* GetMessageMap() const;
};
